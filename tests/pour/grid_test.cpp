// The fill grid: box clipping, grid set-up, cell ranges, clamping and the
// constant-field fill.
#include "pour/grid.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace pour {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

Input zoneOf(std::vector<Point> pts, double w = 1e6, double h = 2e6) {
  Input in;
  in.zone.pts = std::move(pts);
  in.board = {w, h, 0};
  return in;
}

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

TEST(MakeGrid, ClampDistanceCopyIsRoundedToNearestFloat) {
  const PourGrid g = makeGrid({0, 0, 5'000, 5'000}, 1'000.1);
  EXPECT_EQ(g.clampDist, 4 * 1'000.1);
  EXPECT_EQ(g.clampDistF, static_cast<float>(4 * 1'000.1));
}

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
  ASSERT_EQ(g.nx, 15u);
  struct Case {
    const char* name;
    Bounds box;
    double margin;
    std::optional<CellBlock> want;
  };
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

TEST(Fields, ZeroFieldIsZeroAndCounted) {
  const std::uint64_t before = detail::liveFieldCells();
  {
    Field f = zeroField(100'003);
    EXPECT_EQ(detail::liveFieldCells(), before + 100'003);
    for (std::uint64_t k = 0; k < 100'003; ++k) ASSERT_EQ(f[k], 0.0f) << k;
  }
  EXPECT_EQ(detail::liveFieldCells(), before);
}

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

}  // namespace
}  // namespace pour
