// The fill grid: box clipping, grid set-up, cell ranges, clamping, the
// constant-field fill and the pool of field memory behind it.
#include "pour/grid.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "pour/field_pool.hpp"
#include "pour/stages.hpp"
#include "support/standard_board.hpp"

namespace pour {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Builds an Input holding only a zone ring and a board of w by h; the third board value stays 0.
// The default board is twice as tall as wide so clipping on x and y can be told apart.
Input zoneOf(std::vector<Point> pts, double w = 1e6, double h = 2e6) {
  Input in;
  in.zone.pts = std::move(pts);
  in.board = {w, h, 0};
  return in;
}

// Negative values, −0, −∞ and NaN all give 0; fractions drop toward zero (2.9 gives 2); 2^52
// passes through exactly; 2^64 and anything above it, ∞ included, gives the largest uint64.
TEST(SaturateU64, ConvertsTowardZeroAndSaturates) {
  struct Case {
    double v;
    std::uint64_t want;
  };
  const Case cases[] = {
      {0.0, 0},          {-0.0, 0},           {-1.0, 0},       {-kInf, 0},  {kNaN, 0},
      {1.0, 1},          {2.9, 2},            {4503599627370496.0, 4503599627370496ULL},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
      {18446744073709551616.0, kMaxU64},                  // 2^64
      {1e300, kMaxU64},  {kInf, kMaxU64},
  };
  for (const Case& c : cases) EXPECT_EQ(saturateU64(c.v), c.want) << c.v;
}

// The box is the points' min and max, each clipped to [0, w] × [0, h]. A NaN is skipped per
// coordinate, so in the NaN case x0 comes from 12 and y0 from 7. Only the low side is raised to 0,
// so a zone left of the board gives x0 = 0 > x1 = −5e8. Zero width also counts as empty, and no
// points leave the inverted infinite start box.
TEST(ZoneBox, ClipsToBoardAndIgnoresNaN) {
  struct Case {
    const char* name;
    Input in;
    Bounds want;
    bool empty;
  };
  const Case cases[] = {
      {"inside", zoneOf({{10, 20}, {30, 5}, {15, 40}}), {10, 5, 30, 40}, false},
      {"clipped low to 0", zoneOf({{-10, -20}, {30, 5}, {15, 40}}), {0, 0, 30, 40}, false},
      {"clipped high to board", zoneOf({{10, 20}, {3e6, 5}, {15, 4e6}}), {10, 5, 1e6, 2e6}, false},
      {"NaN coordinates ignored", zoneOf({{kNaN, 20}, {30, kNaN}, {15, 40}, {12, 7}}), {12, 7, 30, 40}, false},
      {"wholly left of the board", zoneOf({{-1e9, 0}, {-5e8, 0}, {-5e8, 1e6}}), {0, 0, -5e8, 1e6}, true},
      {"touches the board along a line", zoneOf({{-100, 0}, {0, 0}, {0, 100}}), {0, 0, 0, 100}, true},
      {"no points", zoneOf({}), {kInf, kInf, -kInf, -kInf}, true},
  };
  for (const Case& c : cases) {
    const Bounds got = zoneBox(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(got.empty(), c.empty) << c.name;
  }
}

// All three cases fit nx = ceil(width / step) + 5. In case 2 the width is 1,500 and the step
// 1,000, so ceil(1.5) + 5 = 7 cells. The last sample is then 14,000, which lies in [x1 + 2·step,
// x1 + 3·step) = [13,500, 14,500).
TEST(MakeGrid, MarginsAndSizes) {
  struct Case {
    Bounds box;
    double step;
    std::uint64_t nx, ny;
  };
  const Case cases[] = {
      {{10'000, 20'000, 11'000, 21'000}, 1'000, 6, 6},     // whole steps
      {{10'000, 20'000, 11'500, 20'001}, 1'000, 7, 6},     // partial steps round up
      {{0, 0, 9'995'000, 14'995'000}, 1'000, 10'000, 15'000},
  };
  for (const Case& c : cases) {
    const PourGrid g = makeGrid(c.box, c.step);
    EXPECT_EQ(g.nx, c.nx);
    EXPECT_EQ(g.ny, c.ny);
    EXPECT_EQ(g.n, c.nx * c.ny);
    EXPECT_EQ(g.step, c.step);
    EXPECT_EQ(g.ox, c.box.x0 - 2 * c.step);
    EXPECT_EQ(g.oy, c.box.y0 - 2 * c.step);
    EXPECT_EQ(g.clampDist, 4 * c.step);
    // Samples reach two steps below the box and at least two above it.
    EXPECT_EQ(g.sampleX(2), c.box.x0);
    EXPECT_GE(g.sampleX(g.nx - 1), c.box.x1 + 2 * c.step);
    EXPECT_GE(g.sampleY(g.ny - 1), c.box.y1 + 2 * c.step);
    EXPECT_LT(g.sampleX(g.nx - 1), c.box.x1 + 3 * c.step);
  }
}

// 4 × 1000.1 = 4000.4 has no exact float. The float copy must equal the double clamp distance cast
// to float, not a value worked out again in float.
TEST(MakeGrid, ClampDistanceCopyIsRoundedToNearestFloat) {
  const PourGrid g = makeGrid({0, 0, 5'000, 5'000}, 1'000.1);
  EXPECT_EQ(g.clampDist, 4 * 1'000.1);
  EXPECT_EQ(g.clampDistF, static_cast<float>(4 * 1'000.1));
}

// With step 1,000 the clamp distance is 4,000. Values inside ±4,000 pass unchanged, values beyond
// it and both infinities stop at the bound, and NaN stays NaN.
TEST(PourGridClamp, KeepsValuesWithinClampDistance) {
  const PourGrid g = makeGrid({0, 0, 5'000, 5'000}, 1'000);
  struct Case {
    double v, want;
  };
  const Case cases[] = {{5'000, 4'000}, {4'000, 4'000}, {3'999.5, 3'999.5}, {0, 0},
                        {-4'000, -4'000}, {-4'000.5, -4'000}, {kInf, 4'000}, {-kInf, -4'000}};
  for (const Case& c : cases) EXPECT_EQ(g.clamp(c.v), c.want) << c.v;
  EXPECT_TRUE(std::isnan(g.clamp(kNaN)));
}

TEST(CellRange, BlocksSaturationClippingAndSkips) {
  // ox = oy = -2000, 15 × 15 cells, cell i samples x = 1000·i − 2000.
  const PourGrid g = makeGrid({0, 0, 10'000, 10'000}, 1'000);
  // 10,000 / 1,000 = 10 steps plus 5 gives 15 cells, so indices run 0..14.
  ASSERT_EQ(g.nx, 15u);
  struct Case {
    const char* name;
    Bounds box;
    double margin;
    std::optional<CellBlock> want;
  };
  // CellBlock reads as x first, x last, y first, y last, all inclusive. Example: x 500..1,500 maps
  // to sample positions 2.5..3.5 and widens to columns 2..4. With a 3,000 margin, x −9,000..−5,000
  // becomes −12,000..−2,000, i.e. positions −10..0, which clips to column 0 alone.
  const Case cases[] = {
      {"on sample points", {0, 0, 1'000, 1'000}, 0, CellBlock{2, 3, 2, 3}},
      {"between samples rounds outward", {500, 1'200, 1'500, 1'700}, 0, CellBlock{2, 4, 3, 4}},
      {"margin grows both sides", {0, 0, 1'000, 1'000}, 1'500, CellBlock{0, 5, 0, 5}},
      {"below the grid saturates at 0", {-1e9, -3'000, 1'000, 0}, 0, CellBlock{0, 3, 0, 2}},
      {"beyond the grid clips at n-1", {9'000, 9'000, 1e12, 1e300}, 0, CellBlock{11, 14, 11, 14}},
      {"larger than 2^64 cells", {-1e300, -1e300, 1e300, 1e300}, 0, CellBlock{0, 14, 0, 14}},
      {"touches column 0 only", {-5'000, 0, -2'000, 1'000}, 0, CellBlock{0, 0, 2, 3}},
      {"wholly left", {-9'000, 0, -5'000, 1'000}, 0, std::nullopt},
      {"wholly right", {1e6, 0, 2e6, 1'000}, 0, std::nullopt},
      {"wholly above", {0, -9'000, 1'000, -5'000}, 0, std::nullopt},
      {"wholly below", {0, 20'000, 1'000, 30'000}, 0, std::nullopt},
      {"pulled in by the margin", {-9'000, 0, -5'000, 1'000}, 3'000, CellBlock{0, 0, 0, 6}},
      {"inverted box", {5'000, 0, 1'000, 1'000}, 0, std::nullopt},
      // A NaN corner must not turn into an index off the grid.
      {"NaN corners widen to the edges", {kNaN, kNaN, kNaN, kNaN}, 0, CellBlock{0, 14, 0, 14}},
  };
  for (const Case& c : cases) EXPECT_EQ(g.cellRange(c.box, c.margin), c.want) << c.name;
}

// 100,003 is an odd count, so no whole-chunk shortcut covers it. The live-cell counter must rise
// by exactly that while f is held and fall back when f leaves scope.
TEST(Fields, ZeroFieldIsZeroAndCounted) {
  const std::uint64_t before = detail::liveFieldCells();
  {
    Field f = zeroField(100'003);
    EXPECT_EQ(detail::liveFieldCells(), before + 100'003);
    for (std::uint64_t k = 0; k < 100'003; ++k) ASSERT_EQ(f[k], 0.0f) << k;
  }
  EXPECT_EQ(detail::liveFieldCells(), before);
}

// The sizes sit one below, at and one above multiples of 65,536, plus 0, so a chunked fill that
// skips or overruns a tail shows up. Cells are compared with memcmp so that NaN, which never
// compares equal, can be checked bit for bit. The four-thread arena lets the chunks run in
// parallel.
TEST(Fields, FillConstantCoversEveryChunkExactly) {
  const std::uint64_t sizes[] = {0, 1, 65'535, 65'536, 65'537, 131'071, 131'072, 131'073, 3 * 65'536 + 7};
  const float values[] = {0.0f, -4'000.0f, 1.5f, std::numeric_limits<float>::quiet_NaN()};
  tbb::task_arena arena(4);
  arena.execute([&] {
    for (std::uint64_t n : sizes) {
      for (float v : values) {
        const std::uint64_t before = detail::liveFieldCells();
        {
          Field f = fillConstant(n, v);
          ASSERT_NE(f.get(), nullptr);
          EXPECT_EQ(detail::liveFieldCells(), before + n);
          std::uint64_t wrong = 0;
          for (std::uint64_t k = 0; k < n; ++k) wrong += std::memcmp(&f[k], &v, sizeof v) != 0;
          EXPECT_EQ(wrong, 0u) << "n=" << n << " v=" << v;
        }
        EXPECT_EQ(detail::liveFieldCells(), before);
      }
    }
  });
}

// ---------------------------------------------------------------- field pool

using namespace std::chrono_literals;

// Cells of a field large enough to be pooled, and of one a huge page larger.
constexpr std::uint64_t kPooledCells = std::uint64_t{1} << 20;  // 4 MiB
// Byte size of a kPooledCells float field, 2^20 × 4 = 4 MiB. Byte masks of this size draw from the
// same pool as the fields.
constexpr std::uint64_t kBlock = kPooledCells * sizeof(float);

// Each test starts from an empty pool whose reaper waits an hour, so nothing
// is trimmed behind its back unless it asks.
class FieldPool : public ::testing::Test {
 protected:
  // The trim must come before the checks so idle blocks left by earlier tests are gone. A nonzero
  // liveBytes here means some earlier code still holds a pooled block.
  void SetUp() override {
    detail::trimFieldPool();
    detail::setFieldPoolIdleDelay(1h);
    const detail::FieldPoolStats s = detail::fieldPoolStats();
    ASSERT_EQ(s.liveBytes, 0u);
    ASSERT_EQ(s.idleBytes, 0u);
  }
  // Leaves no idle blocks behind and sets a 2,000 ms delay for whatever runs next.
  void TearDown() override {
    detail::trimFieldPool();
    detail::setFieldPoolIdleDelay(2000ms);
  }
};

// Writes a pattern no constant fill produces into every cell.
void scribble(float* f, std::uint64_t n) {
  // k % 977 + 0.25 is never 0 and has a fractional part, so neither a zero fill nor any single
  // constant matches every cell.
  for (std::uint64_t k = 0; k < n; ++k) f[k] = static_cast<float>(k % 977) + 0.25f;
}

// The second number in /proc/self/statm is resident pages, turned into bytes with the page size.
// Returns 0 if the file can't be opened or read.
std::uint64_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  const int got = f != nullptr ? std::fscanf(f, "%llu %llu", &size, &resident) : 0;
  if (f != nullptr) std::fclose(f);
  return got == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Polls `done` for up to ten seconds.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Each request's temporary handle is destroyed at the end of its own statement. That puts the
// block back in the pool before the next request, so all four should get the same address.
TEST_F(FieldPool, EveryKindOfRequestReusesTheBlockLastReleased) {
  // Fields and byte masks of the same size share blocks, whatever asked first.
  const detail::FieldPoolStats start = detail::fieldPoolStats();
  void* block = nullptr;
  {
    Field f = newField(kPooledCells);
    block = f.get();
  }
  EXPECT_EQ(detail::fieldPoolStats().idleBytes, kBlock);
  for (const char* kind : {"zeroField", "fillConstant", "newCellBytes", "newField"}) {
    const std::string k = kind;
    void* got = nullptr;
    if (k == "zeroField") {
      got = zeroField(kPooledCells).get();
    } else if (k == "fillConstant") {
      got = fillConstant(kPooledCells, 3.0f).get();
    } else if (k == "newCellBytes") {
      got = newCellBytes(kBlock).get();
    } else {
      got = newField(kPooledCells).get();
    }
    EXPECT_EQ(got, block) << kind;
  }
  const detail::FieldPoolStats end = detail::fieldPoolStats();
  // Only the first newField maps memory; the four later requests each count one reuse.
  EXPECT_EQ(end.maps - start.maps, 1u);
  EXPECT_EQ(end.reuses - start.reuses, 4u);
  EXPECT_EQ(end.liveBytes, 0u);
}

TEST_F(FieldPool, ReusedBlocksHoldExactlyWhatWasAskedFor) {
  // A reused block holds the last user's cells: zeroField and fillConstant
  // must still set every one of them, across chunk edges, on several threads.
  const std::uint64_t sizes[] = {3 * 65'536 + 7, kPooledCells + 3};
  const float values[] = {0.0f, -4'000.0f, std::numeric_limits<float>::quiet_NaN()};
  tbb::task_arena arena(4);
  arena.execute([&] {
    for (std::uint64_t n : sizes) {
      for (float v : values) {
        void* block = nullptr;
        {
          // The scribble leaves junk in the block, which goes idle as f leaves scope and is handed
          // to the next request of the same size.
          Field f = newField(n);
          scribble(f.get(), n);
          block = f.get();
        }
        {
          Field z = zeroField(n);
          // If zeroField landed on another block, the check below would prove nothing about reused
          // memory.
          ASSERT_EQ(z.get(), block) << n;
          std::uint64_t wrong = 0;
          // signbit rejects −0.0, which compares equal to 0.0 but is not the all-zero pattern.
          for (std::uint64_t k = 0; k < n; ++k) wrong += z[k] != 0.0f || std::signbit(z[k]);
          EXPECT_EQ(wrong, 0u) << "zeroField n=" << n;
          scribble(z.get(), n);
        }
        Field c = fillConstant(n, v);
        ASSERT_EQ(c.get(), block) << n;
        std::uint64_t wrong = 0;
        for (std::uint64_t k = 0; k < n; ++k) wrong += std::memcmp(&c[k], &v, sizeof v) != 0;
        EXPECT_EQ(wrong, 0u) << "fillConstant n=" << n << " v=" << v;
      }
    }
  });
}

// The requests of one fill, in the driver's order, at n cells.
void fillLikeSequence(std::uint64_t n) {
  // At kPooledCells, the four fields below and spokes are 4 MiB each. The masks are 1, 2 and 1
  // MiB. That makes eight requests per call.
  Field zone = zeroField(n);
  Field obstacle = fillConstant(n, 4.0f);
  Field relief = fillConstant(n, 4.0f);
  Field fill = newField(n);
  {
    CellBytes blocked = newCellBytes(n);
    CellBytes distances = newCellBytes(2 * n);
    CellBytes eroded = newCellBytes(n);
    std::memset(blocked.get(), 1, n);
    std::memset(distances.get(), 1, 2 * n);
    std::memset(eroded.get(), 1, n);
  }
  relief.reset();
  Field spokes = fillConstant(n, -4.0f);
  spokes.reset();
  zone.reset();
  obstacle.reset();
}

TEST_F(FieldPool, AFillThatFollowsAnotherMapsNothingNew) {
  const std::uint64_t cellsBefore = detail::liveFieldCells();
  const detail::FieldPoolStats start = detail::fieldPoolStats();
  fillLikeSequence(kPooledCells);
  const detail::FieldPoolStats first = detail::fieldPoolStats();
  // Within the first fill the relief field's block already served the spokes.
  EXPECT_EQ(first.reuses - start.reuses, 1u);
  // The first call maps seven blocks: four fields and three masks. spokes then takes relief's idle
  // 4 MiB block, which is the one reuse.
  EXPECT_EQ(first.maps - start.maps, 7u);
  for (int fill = 0; fill < 3; ++fill) fillLikeSequence(kPooledCells);
  const detail::FieldPoolStats later = detail::fieldPoolStats();
  EXPECT_EQ(later.maps, first.maps);
  // Three more calls of eight requests each all reuse idle blocks: 24 reuses and no new maps.
  EXPECT_EQ(later.reuses - first.reuses, 3 * 8u);
  EXPECT_EQ(later.liveBytes, 0u);
  EXPECT_EQ(later.idleBytes, first.idleBytes);
  EXPECT_EQ(detail::liveFieldCells(), cellsBefore);
}

// The cases fit an eighth: a 4 MiB block serves a 3.75 MiB request, which is 0.25 MiB short. It
// does not serve a 3 MiB request, which is 1 MiB short. A 16 MiB mask is too large for a 4 MiB
// field, and no block serves a request larger than itself.
TEST_F(FieldPool, AnIdleBlockServesOnlyRequestsWithinAnEighthOfItsSize) {
  struct Case {
    const char* name;
    std::uint64_t held, asked;
    bool reused;
  };
  const Case cases[] = {
      {"same size", kBlock, kBlock, true},
      {"a slightly smaller grid", kBlock, kBlock - kBlock / 16, true},
      {"a quarter smaller", kBlock, kBlock - kBlock / 4, false},
      {"a mask after a field", 4 * kBlock, kBlock, false},
      {"anything larger", kBlock, kBlock + 1, false},
      {"smallest pooled size", detail::kPooledMinBytes, detail::kPooledMinBytes, true},
  };
  for (const Case& c : cases) {
    detail::trimFieldPool();
    // The temporary is released at the end of the statement, so held is an address kept only for
    // comparison, and its block is now idle.
    void* held = newCellBytes(c.held).get();
    const std::uint64_t reuses = detail::fieldPoolStats().reuses;
    CellBytes asked = newCellBytes(c.asked);
    EXPECT_EQ(asked.get() == held, c.reused) << c.name;
    EXPECT_EQ(detail::fieldPoolStats().reuses - reuses, c.reused ? 1u : 0u) << c.name;
  }
}

TEST_F(FieldPool, AMissKeepsThePoolWithinTheMostEverInUse) {
  // `held` blocks of kBlock are taken together and released; then a request
  // no idle block fits. The pool may keep idle blocks only while they and
  // the new block stay within what was in use at once before.
  struct Case {
    const char* name;
    int held;
    std::uint64_t asked;
    std::uint64_t idleAfter;
  };
  // Case 1: 3 × 4 MiB were in use. A 1 MiB request plus two kept blocks is 9 MiB, within 12; three
  // kept blocks would be 13, so one is unmapped. Case 2: 8 + 4 = 12 keeps one block. Case 3: 12
  // MiB exceeds the former 8 MiB, so both blocks go.
  const Case cases[] = {
      {"a mask keeps the fields it has room for", 3, kBlock / 4, 2 * kBlock},
      {"a larger block gives back what it must", 3, 2 * kBlock, kBlock},
      {"larger than everything before", 2, 3 * kBlock, 0},
  };
  for (const Case& c : cases) {
    detail::trimFieldPool();
    {
      std::vector<CellBytes> blocks;
      for (int i = 0; i < c.held; ++i) blocks.push_back(newCellBytes(kBlock));
    }
    const detail::FieldPoolStats before = detail::fieldPoolStats();
    ASSERT_EQ(before.idleBytes, c.held * kBlock) << c.name;
    CellBytes asked = newCellBytes(c.asked);
    const detail::FieldPoolStats after = detail::fieldPoolStats();
    EXPECT_EQ(after.idleBytes, c.idleAfter) << c.name;
    // Each held block that is not still idle afterwards must have been unmapped.
    EXPECT_EQ(after.unmaps - before.unmaps, c.held - c.idleAfter / kBlock) << c.name;
    // The max with liveBytes allows for a new block that alone exceeds the earlier peak, as in the
    // third case.
    EXPECT_LE(after.liveBytes + after.idleBytes, std::max<std::uint64_t>(c.held * kBlock, after.liveBytes))
        << c.name;
  }
}

// zeroField counts its exact cells, 5 above a pooled size. A byte mask adds nothing to the cell
// count even though it is pooled.
TEST_F(FieldPool, LiveCellsCountFieldsHandedOutNotPooledMemory) {
  const std::uint64_t base = detail::liveFieldCells();
  Field a = newField(kPooledCells);
  Field b = zeroField(kPooledCells + 5);
  CellBytes mask = newCellBytes(kBlock);  // not a field: not counted
  EXPECT_EQ(detail::liveFieldCells(), base + 2 * kPooledCells + 5);
  a.reset();
  EXPECT_EQ(detail::liveFieldCells(), base + kPooledCells + 5);
  b.reset();
  EXPECT_EQ(detail::liveFieldCells(), base);
  // a's and b's blocks are idle; the mask is still live.
  EXPECT_EQ(detail::fieldPoolStats().idleBlocks, 2u);
  Field c = fillConstant(kPooledCells, 1.0f);
  EXPECT_EQ(detail::liveFieldCells(), base + kPooledCells);
}

// Each request is one cell or byte under the pooled minimum or small, and the bypassed request is
// 4 MiB. None of them should map a pooled block or leave one idle.
TEST_F(FieldPool, SmallRequestsAndTheBypassStayOffThePool) {
  const detail::FieldPoolStats start = detail::fieldPoolStats();
  {
    Field small = zeroField(detail::kPooledMinBytes / sizeof(float) - 1);
    CellBytes bytes = newCellBytes(detail::kPooledMinBytes - 1);
    Field constant = fillConstant(1'000, 2.0f);
    EXPECT_EQ(constant[999], 2.0f);
    detail::setFieldPoolBypass(true);
    Field large = zeroField(kPooledCells);
    EXPECT_EQ(large[kPooledCells - 1], 0.0f);
    detail::setFieldPoolBypass(false);
  }
  const detail::FieldPoolStats end = detail::fieldPoolStats();
  EXPECT_EQ(end.maps, start.maps);
  EXPECT_EQ(end.idleBytes, 0u);
  // A pooled block released while the bypass is on still goes back to the pool.
  Field pooled = newField(kPooledCells);
  detail::setFieldPoolBypass(true);
  pooled.reset();
  detail::setFieldPoolBypass(false);
  EXPECT_EQ(detail::fieldPoolStats().idleBytes, kBlock);
}

TEST_F(FieldPool, IdleBlocksGoBackToTheSystemAfterTheDelay) {
  // 64 MiB, written in full so every page is resident before release.
  constexpr std::uint64_t kBig = std::uint64_t{64} << 20;
  const std::uint64_t unmapsBefore = detail::fieldPoolStats().unmaps;
  std::uint64_t residentHeld = 0;
  {
    CellBytes big = newCellBytes(kBig);
    std::memset(big.get(), 7, kBig);
    residentHeld = residentBytes();
  }
  // Kept while the delay has not passed.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(detail::fieldPoolStats().idleBytes, kBig);
  // Resident memory must not have fallen by a quarter of the block, so the idle block still holds
  // its pages.
  EXPECT_GT(residentBytes() + kBig / 4, residentHeld);

  // Shortening the delay lets the reaper unmap; eventually waits for it instead of guessing a
  // sleep.
  detail::setFieldPoolIdleDelay(20ms);
  EXPECT_TRUE(eventually([&] { return detail::fieldPoolStats().unmaps > unmapsBefore; }));
  EXPECT_EQ(detail::fieldPoolStats().idleBytes, 0u);
  const std::uint64_t residentAfter = residentBytes();
  // After the unmap, resident memory must drop by more than three quarters of the block.
  EXPECT_LT(residentAfter + kBig * 3 / 4, residentHeld) << residentHeld << " -> " << residentAfter;
}

TEST_F(FieldPool, ConcurrentFillsNeverShareABlock) {
  // Threads ask for and release fields of mixed sizes while the reaper trims
  // behind them; each checks that nobody else wrote into its fields.
  detail::setFieldPoolIdleDelay(1ms);
  const std::uint64_t cellsBefore = detail::liveFieldCells();
  constexpr int kThreads = 6;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      tbb::task_arena arena(2);
      arena.execute([&] {
        for (int round = 0; round < 20; ++round) {
          // Sizes cycle through 1, 2 and 3 × 2^18 cells, so blocks freed by one thread fit
          // requests from others. mark is unique per thread and round.
          const std::uint64_t n = (std::uint64_t{1} << 18) * static_cast<std::uint64_t>(1 + (t + round) % 3);
          const float mark = static_cast<float>(t * 100 + round);
          Field zero = zeroField(n);
          Field own = fillConstant(n, mark);
          CellBytes mask = newCellBytes(n);
          std::memset(mask.get(), t, n);
          bad[t] += std::any_of(zero.get(), zero.get() + n, [](float v) { return v != 0.0f; });
          std::fill(zero.get(), zero.get() + n, mark);
          // The yield gives other threads a chance to take or trim blocks before the checks.
          std::this_thread::yield();
          bad[t] += std::any_of(own.get(), own.get() + n, [mark](float v) { return v != mark; });
          bad[t] += std::any_of(zero.get(), zero.get() + n, [mark](float v) { return v != mark; });
          bad[t] += std::any_of(mask.get(), mask.get() + n, [t](std::uint8_t v) { return v != t; });
        }
      });
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  EXPECT_EQ(detail::liveFieldCells(), cellsBefore);
  EXPECT_EQ(detail::fieldPoolStats().liveBytes, 0u);
  // Once every field is released, the 1 ms reaper must in time return every idle block.
  EXPECT_TRUE(eventually([] { return detail::fieldPoolStats().idleBytes == 0; }));
}

TEST_F(FieldPool, AForkedChildMapsAndUnmapsItsOwnBlocks) {
  // The child has no reaper, so it must not keep blocks; the parent's pool
  // carries on as before.
  { Field warm = newField(kPooledCells); }
  const detail::FieldPoolStats atFork = detail::fieldPoolStats();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A hung child is killed after 20 seconds, so the parent's waitpid still returns.
    alarm(20);
    int status = 0;
    {
      Field f = newField(kPooledCells);
      CellBytes b = newCellBytes(kBlock);
      Field z = zeroField(kPooledCells);
      f[0] = 1.0f;
      b[0] = 1;
      status |= z[kPooledCells - 1] != 0.0f ? 1 : 0;
    }
    // It may give back idle blocks it inherited, never keep its own.
    const detail::FieldPoolStats s = detail::fieldPoolStats();
    // Status bits: 1 is a bad zero fill, 2 is a map count other than three, 4 is unmaps not
    // matching its own three plus any inherited idle blocks it dropped, and 8 is bytes kept idle
    // or live.
    status |= s.maps - atFork.maps != 3 ? 2 : 0;
    status |= s.unmaps - atFork.unmaps != 3 + (atFork.idleBlocks - s.idleBlocks) ? 4 : 0;
    status |= s.idleBytes > atFork.idleBytes || s.liveBytes != 0 ? 8 : 0;
    // _exit leaves without running exit handlers or gtest's own shutdown in the child.
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  { Field again = newField(kPooledCells); }
  // The parent's warm block is still idle after the fork, so the next request is exactly one more
  // reuse.
  EXPECT_EQ(detail::fieldPoolStats().reuses, atFork.reuses + 1);
}

TEST_F(FieldPool, AFillOnReusedMemoryGivesTheSameReply) {
  // A stage that read a cell of newField or newCellBytes before writing it
  // would pass on fresh, zeroed pages and go wrong on a reused block. Every
  // size a fill asks for is offered here full of junk first.
  const Input in = boards::standardBoard(300'000);
  const PourGrid g = makeGrid(zoneBox(in), in.step);
  const detail::StageTable stages;
  const std::atomic<std::uint64_t> counter{0};
  const std::uint64_t generation = 0;
  tbb::task_arena arena(4);
  const auto fill = [&] {
    return arena.execute([&] { return detail::run_plan(in, counter, generation, stages, nullptr); });
  };
  // The reference run bypasses the pool so every block is freshly mapped.
  detail::setFieldPoolBypass(true);
  const Result<FillOutput> fresh = fill();
  detail::setFieldPoolBypass(false);
  ASSERT_TRUE(fresh.ok());
  for (const int junk : {0xFF, 0x5A}) {  // NaN cells; large positive cells
    detail::trimFieldPool();
    {
      std::vector<CellBytes> blocks;
      // Ten blocks of 4, 2 or 1 bytes per cell times g.n match the field and mask sizes a fill
      // requests. Releasing them at the end of the scope leaves them idle and full of junk.
      for (const std::uint64_t perCell : {4, 4, 4, 4, 4, 2, 2, 1, 1, 1}) {
        blocks.push_back(newCellBytes(perCell * g.n));
        std::memset(blocks.back().get(), junk, perCell * g.n);
      }
    }
    const std::uint64_t reuses = detail::fieldPoolStats().reuses;
    const Result<FillOutput> reused = fill();
    ASSERT_TRUE(reused.ok());
    // At least one reuse shows that the fill really received junk-filled blocks.
    EXPECT_GT(detail::fieldPoolStats().reuses, reuses);
    EXPECT_TRUE(reused.value() == fresh.value()) << "junk " << junk;
  }
}

// 2^58 cells are 2^60 bytes, and the largest uint64 count of cells overflows 64 bits once
// multiplied by four. The expected message carries the count asked for, in cells for fields and in
// bytes for masks.
TEST(FieldPoolDeathTest, MemoryThatCannotBeHadEndsTheProgramWithItsSize) {
  // Far beyond any address space, or more bytes than 64 bits can count.
  EXPECT_DEATH(newField(std::uint64_t{1} << 58), "pour: 칸 288230376151711744개의 메모리를 얻지 못했다");
  EXPECT_DEATH(zeroField(kMaxU64), "pour: 칸 18446744073709551615개의 메모리를 얻지 못했다");
  EXPECT_DEATH(newCellBytes(std::uint64_t{1} << 60),
               "pour: 1152921504606846976바이트의 메모리를 얻지 못했다");
}

}  // namespace
}  // namespace pour
