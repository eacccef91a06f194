// Thermal spokes: the bars of each pad, the band stamp, the merge into the
// fill, the gate and the count — each checked against a plain sequential
// version on random inputs as well as on small hand-worked fixtures.
#include "pour/spokes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include "pour/stages.hpp"
#include "support/arenas.hpp"
#include "support/pour_grids.hpp"
#include "support/standard_board.hpp"

namespace pour {
namespace {

// Stands in for a pad width, height or centre coordinate. Every C library min and max call here
// uses fmin/fmax, which pass over a single NaN operand, so a NaN size falls back to the other
// dimension.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used only to turn the expected spoke angles from degrees to radians.
constexpr double kPi = 3.141592653589793;

// ------------------------------------------------------------ references
// Written straight from the algorithm: no bands, no hoisting, the C
// library's fmin/fmax for the NaN-ignoring minimum and maximum.

struct RefBar {
  // Cell rectangle, inclusive at both ends, that the bar may reach once widened by halfWidth and
  // clampDist. It is paired with the bar so the reference keeps the same order and count as the
  // parallel boxes and bars vectors of SpokeBars.
  SpokeBox box;
  SpokeBar bar;
};

// Builds one entry per spoke of each pad, in pad order then spoke order, and drops spokes whose
// box falls off the grid. For the cross fixture (8,000 pad, clearance 0, spokeW 1,000): L = 6,000,
// length = (6,000 + 0) + 1,000 = 7,000, halfWidth 500.
std::vector<RefBar> refBars(const Input& in, const PourGrid& g) {
  std::vector<RefBar> out;
  const double halfWidth = 0.5 * in.zone.spokeW;
  for (const SpokePad& p : in.spokePads) {
    // fmax picks the defined side when one of w or h is NaN. L is computed before the spokes
    // check, but nothing is pushed for a pad with zero spokes.
    const double L = std::fmax(p.w, p.h) * 0.75;
    if (in.zone.spokes == 0) continue;
    // The parentheses fix the rounding order. The bars must equal buildSpokeBars bit for bit, so
    // (L + clearance) + spokeW cannot be regrouped.
    const double length = (L + in.clearance) + in.zone.spokeW;
    for (std::uint32_t q = 0; q < in.zone.spokes; ++q) {
      // Spoke q sits at q/spokes of a full turn, starting along +x. With 4 spokes the angles are
      // 0, π/2, π and 3π/2, so the ends lie at +x, +y, −x and −y.
      const double theta = (static_cast<double>(q) * 6.283185307179586) / static_cast<double>(in.zone.spokes);
      const double ex = p.x + length * std::cos(theta);
      const double ey = p.y + length * std::sin(theta);
      // The three terms are subtracted one at a time, left to right. BoxTermsAreTakenOffOneByOne
      // depends on this order. A NaN centre makes ex NaN too, so fmin gives NaN and the fmax with
      // 0 turns it into column 0.
      const double i0 = std::fmax(0, std::floor((std::fmin(p.x, ex) - halfWidth - g.clampDist - g.ox) / g.step));
      // Clipped to the last column. For the clipped fixture's −x spoke (pad x 1,000, end −3,500),
      // this gives ceil((1,000 + 500 + 4,000)/1,000) = 6, while i0 = floor(−8) is raised to 0.
      const double i1 = std::fmin(static_cast<double>(g.nx - 1),
                                  std::ceil((std::fmax(p.x, ex) + halfWidth + g.clampDist - g.ox) / g.step));
      const double j0 = std::fmax(0, std::floor((std::fmin(p.y, ey) - halfWidth - g.clampDist - g.oy) / g.step));
      const double j1 = std::fmin(static_cast<double>(g.ny - 1),
                                  std::ceil((std::fmax(p.y, ey) + halfWidth + g.clampDist - g.oy) / g.step));
      // A bar wholly beyond an edge yields a clipped low bound above the high one. For example,
      // for a pad at x −30,000, i1 = ceil(−21) while i0 is held at 0. Such a spoke gets no entry.
      if (j0 > j1 || i0 > i1) continue;
      // Both box ends are already whole numbers within [0, n−1] here, so the conversion only
      // changes the type.
      out.push_back({{saturateU64(i0), saturateU64(i1), saturateU64(j0), saturateU64(j1)},
                     {p.x, p.y, std::cos(theta), std::sin(theta), length, halfWidth}});
    }
  }
  return out;
}

// Every cell starts at −clampDistF. Each bar raises the cells of its box to its own value, so
// overlapping bars keep the largest value, which is the union of the bars.
std::vector<float> refStamp(const std::vector<RefBar>& bars, const PourGrid& g) {
  std::vector<float> f(g.n, -g.clampDistF);
  for (const RefBar& rb : bars) {
    const SpokeBar& b = rb.bar;
    for (std::uint64_t j = rb.box.j0; j <= rb.box.j1; ++j) {
      for (std::uint64_t i = rb.box.i0; i <= rb.box.i1; ++i) {
        // The cell centre in board units. Box indices are whole cells, so px and py fall exactly
        // on grid points.
        const double px = static_cast<double>(i) * g.step + g.ox;
        const double py = static_cast<double>(j) * g.step + g.oy;
        const double dx = px - b.x;
        const double dy = py - b.y;
        // u is the distance along the bar from the pad centre, and v is the signed distance across
        // it.
        const double u = dx * b.cos + dy * b.sin;
        const double v = dy * b.cos - dx * b.sin;
        // The first term is the distance to the nearer end of the span from −halfWidth to length.
        // For length 7,000 and halfWidth 1,500, its centre is at 2,750 and its half-extent is
        // 4,250. So u = 0 gives 1,500, and u = 7,000 gives 0. The second term is the distance to
        // the nearer long side.
        double value = std::fmin((b.length + b.halfWidth) * 0.5 - std::fabs(u - (b.length - b.halfWidth) * 0.5),
                                 b.halfWidth - std::fabs(v));
        // A NaN value fails the > test, and fmax then turns it into −clampDist. So a NaN centre or
        // length never raises a cell.
        value = value > g.clampDist ? g.clampDist : std::fmax(value, -g.clampDist);
        float& cell = f[j * g.nx + i];
        // The double value is compared before narrowing to float. Strict > leaves the cell alone
        // on a tie, so the first writer's bits stay.
        if (value > static_cast<double>(cell)) cell = static_cast<float>(value);
      }
    }
  }
  return f;
}

// Raises each fill cell to the smallest of the three bounds: the spoke value cut by the zone
// outline and by the obstacle clearance. The fill is never lowered.
void refMerge(std::vector<float>& fill, const std::vector<float>& spoke, const std::vector<float>& zone,
              const std::vector<float>& obstacle) {
  for (std::size_t k = 0; k < fill.size(); ++k) {
    // fmin skips NaN operands, so one or two NaN bounds are ignored. If all three are NaN, m is
    // NaN and the comparison below fails.
    const float m = std::fmin(std::fmin(spoke[k], zone[k]), obstacle[k]);
    // A NaN fill cell also fails this test, so it stays NaN.
    if (fill[k] < m) fill[k] = m;
  }
}

// ------------------------------------------------------------ helpers

PourGrid gridOf(double ox, double oy, double step, std::uint64_t nx, std::uint64_t ny) {
  // clampDistF and clampDist come from this grid. The fixtures below expect −4,000 at step 1,000.
  return fixture::gridAt(ox, oy, step, nx, ny);
}

// Marks the zone thermal and sets only the spoke fields, clearance and pads. Other Input fields
// keep their defaults. GateAndCount overrides thermal afterwards.
Input thermalInput(std::uint32_t spokes, double spokeW, double clearance, std::vector<SpokePad> pads) {
  Input in;
  in.zone.thermal = true;
  in.zone.spokes = spokes;
  in.zone.spokeW = spokeW;
  in.clearance = clearance;
  in.spokePads = std::move(pads);
  return in;
}

// Starts from the same −clampDistF field as refStamp, so the two results can be compared byte for
// byte. It copies the cells out before the Field goes out of scope.
std::vector<float> stamped(const Input& in, const PourGrid& g) {
  const SpokeBars bars = buildSpokeBars(in, g);
  Field f = fillConstant(g.n, -g.clampDistF);
  spokeStampPass(f.get(), bars.boxes, bars.bars, g);
  return std::vector<float>(f.get(), f.get() + g.n);
}

// Compares bit patterns, not values. Matching NaNs count as equal, while +0 and −0 differ, which
// is stricter than ==.
bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

using fixture::inArena;

// A random field within ±clampDist, with a NaN now and then.
std::vector<float> randomField(std::mt19937_64& rng, const PourGrid& g, bool withNaN) {
  // Values span ±clampDist, the range the earlier stages leave. About one cell in 50 becomes NaN
  // when withNaN is set.
  std::uniform_real_distribution<double> val(-g.clampDist, g.clampDist);
  std::uniform_int_distribution<int> pick(0, 49);
  std::vector<float> f(g.n);
  for (float& c : f) c = (withNaN && pick(rng) == 0) ? std::numeric_limits<float>::quiet_NaN()
                                                     : static_cast<float>(val(rng));
  return f;
}

// Random pads in and around the grid, some straddling its edges, a few with
// NaN sizes; spokes 0..8, widths up to a few steps.
Input randomInput(std::mt19937_64& rng, const PourGrid& g) {
  // The pad spread reaches 30% of the grid's size past each edge, so bars straddle borders or miss
  // the grid entirely.
  const double w = static_cast<double>(g.nx) * g.step;
  const double h = static_cast<double>(g.ny) * g.step;
  std::uniform_real_distribution<double> px(g.ox - 0.3 * w, g.ox + 1.3 * w);
  std::uniform_real_distribution<double> py(g.oy - 0.3 * h, g.oy + 1.3 * h);
  std::uniform_real_distribution<double> size(0, 6 * g.step);
  std::uniform_real_distribution<double> width(0, 3 * g.step);
  std::uniform_int_distribution<int> spokes(0, 8);
  std::uniform_int_distribution<int> pads(1, 12);
  std::uniform_int_distribution<int> pick(0, 19);
  // spokeW and clearance both draw from the 0 to 3 step range. As arguments of one call their draw
  // order is unspecified, but every comparison uses this same Input on both sides. Zero spokes is
  // possible, giving an input that draws nothing.
  Input in = thermalInput(static_cast<std::uint32_t>(spokes(rng)), width(rng), width(rng), {});
  const int count = pads(rng);
  for (int k = 0; k < count; ++k) {
    SpokePad p{px(rng), py(rng), size(rng), size(rng)};
    // About one pad in 20 gets a NaN width, exercising the fmax fallback to the height.
    if (pick(rng) == 0) p.w = kNaN;
    in.spokePads.push_back(p);
  }
  return in;
}

// Small grids, 5 to 45 cells a side, with steps of 1,000 to 3,000 and origins far from zero.
PourGrid randomGrid(std::mt19937_64& rng) {
  std::uniform_int_distribution<std::uint64_t> cells(5, 45);  // row counts off and on the band size
  std::uniform_real_distribution<double> origin(-50'000, 50'000);
  std::uniform_real_distribution<double> step(1'000, 3'000);
  return gridOf(origin(rng), origin(rng), step(rng), cells(rng), cells(rng));
}

// ------------------------------------------------------------ bars

TEST(SpokeBars, DirectionsStartAlongPlusXAndTurnTowardPlusY) {
  // Each case lists, in spoke order, the angle expected for each spoke.
  struct Case {
    std::uint32_t spokes;
    std::vector<double> degrees;
  };
  const Case cases[] = {
      {1, {0}},
      {3, {0, 120, 240}},
      {4, {0, 90, 180, 270}},
      {8, {0, 45, 90, 135, 180, 225, 270, 315}},
  };
  const PourGrid g = gridOf(0, 0, 1'000, 40, 40);
  for (const Case& c : cases) {
    // A single pad in mid-grid, so no spoke is clipped and the bar count equals the spoke count.
    const SpokeBars bars = buildSpokeBars(thermalInput(c.spokes, 1'000, 0, {{20'000, 20'000, 2'000, 2'000}}), g);
    ASSERT_EQ(bars.bars.size(), c.degrees.size()) << c.spokes;
    ASSERT_EQ(bars.boxes.size(), c.degrees.size()) << c.spokes;
    for (std::size_t q = 0; q < c.degrees.size(); ++q) {
      const double rad = c.degrees[q] * kPi / 180;
      // A tolerance is needed because the angle is computed differently here than in the code
      // under test.
      EXPECT_NEAR(bars.bars[q].cos, std::cos(rad), 1e-12) << c.spokes << " spoke " << q;
      EXPECT_NEAR(bars.bars[q].sin, std::sin(rad), 1e-12) << c.spokes << " spoke " << q;
    }
  }
}

TEST(SpokeBars, LengthWidthAndCellBox) {
  // length = (max(w, h)·0.75 + clearance) + spokeW; the box spans the segment
  // widened by halfWidth and clampDist (4 steps) and is clipped to the grid.
  struct Case {
    const char* name;
    SpokePad pad;
    std::uint32_t spokes;
    double length;
    std::vector<SpokeBox> boxes;
  };
  // The clipped case traced: L = 3,000 and length 4,500. The +x end at 5,500 gives columns
  // floor(−3.5)→0 to ceil(10) = 10. Rows run from floor(33.5) = 33 to ceil(42.5) = 43, clipped to
  // 39.
  const Case cases[] = {
      // end at 24,500: columns floor(15.5)..ceil(29), rows floor(15.5)..ceil(24.5)
      {"one bar along +x", {20'000, 20'000, 2'000, 4'000}, 1, 4'500, {{15, 29, 15, 25}}},
      {"NaN width: the height decides", {20'000, 20'000, kNaN, 4'000}, 1, 4'500, {{15, 29, 15, 25}}},
      {"NaN height: the width decides", {20'000, 20'000, 4'000, kNaN}, 1, 4'500, {{15, 29, 15, 25}}},
      {"clipped at column 0 and the last row", {1'000, 38'000, 4'000, 2'000}, 2, 4'500,
       {{0, 10, 33, 39}, {0, 6, 33, 39}}},
      {"wholly outside: no entries", {-30'000, 20'000, 4'000, 2'000}, 4, 4'500, {}},
  };
  const PourGrid g = gridOf(0, 0, 1'000, 40, 40);
  for (const Case& c : cases) {
    // spokeW 1,000 gives halfWidth 500, and clearance is 500 for every case.
    const SpokeBars bars = buildSpokeBars(thermalInput(c.spokes, 1'000, 500, {c.pad}), g);
    EXPECT_EQ(bars.boxes, c.boxes) << c.name;
    ASSERT_EQ(bars.bars.size(), c.boxes.size()) << c.name;
    for (const SpokeBar& b : bars.bars) {
      // Exact equality holds because the example lengths and halfWidths are exactly representable.
      EXPECT_EQ(b.length, c.length) << c.name;
      EXPECT_EQ(b.halfWidth, 500) << c.name;
      EXPECT_EQ(b.x, c.pad.x) << c.name;
      EXPECT_EQ(b.y, c.pad.y) << c.name;
    }
  }
}

TEST(SpokeBars, BoxTermsAreTakenOffOneByOne) {
  // 17,000.1 − 0.1 is exactly 17,000, so column 13; taking off
  // clampDist first, or halfWidth + clampDist at once, rounds below and
  // gives column 12.
  const PourGrid g = gridOf(0, 0, 1'000, 40, 40);
  // The pad is 4,000 square, so length = 3,000 + 0 + 0.2. The other bounds come out as
  // ceil(24.0004) = 25 for columns and floor(15.9999) = 15 to ceil(24.0001) = 25 for rows.
  const SpokeBars bars = buildSpokeBars(thermalInput(1, 0.2, 0, {{17'000.1, 20'000, 4'000, 4'000}}), g);
  ASSERT_EQ(bars.boxes.size(), 1u);
  EXPECT_EQ(bars.boxes[0], (SpokeBox{13, 25, 15, 25}));
}

TEST(SpokeBars, MatchReferenceOnRandomInputs) {
  std::mt19937_64 rng(0x5b0c35);
  for (int iter = 0; iter < 300; ++iter) {
    const PourGrid g = randomGrid(rng);
    const Input in = randomInput(rng, g);
    const SpokeBars got = buildSpokeBars(in, g);
    const std::vector<RefBar> want = refBars(in, g);
    ASSERT_EQ(got.boxes.size(), want.size()) << iter;
    ASSERT_EQ(got.bars.size(), want.size()) << iter;
    for (std::size_t k = 0; k < want.size(); ++k) {
      // Exact equality on boxes and bars. The code under test must round the same way as refBars,
      // not merely come close.
      EXPECT_EQ(got.boxes[k], want[k].box) << iter << " bar " << k;
      EXPECT_EQ(got.bars[k], want[k].bar) << iter << " bar " << k;
    }
  }
}

// ------------------------------------------------------------ stamp

TEST(SpokeStamp, BarValueIsDistanceToNearestSide) {
  // One bar along +x from the pad at cell (10, 10): halfWidth 1,500, length
  // (3,000 + 1,000) + 3,000 = 7,000, so it runs from x − 1,500 to x + 7,000.
  const PourGrid g = gridOf(0, 0, 1'000, 24, 21);
  // Step 1,000 puts every expected value on a whole number of thousands. Exact float comparison
  // works because cos 0 and sin 0 are exact.
  const std::vector<float> f = stamped(thermalInput(1, 3'000, 1'000, {{10'000, 10'000, 4'000, 2'000}}), g);
  struct Case {
    const char* name;
    std::uint64_t i, j;
    float want;
  };
  const Case cases[] = {
      {"pad centre is halfWidth, not 0", 10, 10, 1'500},
      {"one step behind the centre", 9, 10, 500},
      {"two steps behind: past the back end", 8, 10, -500},
      {"far end", 17, 10, 0},
      {"one step beyond the far end", 18, 10, -1'000},
      {"one step across", 11, 11, 500},
      {"two steps across", 12, 12, -500},
      {"clamped far across", 14, 16, -4'000},
      {"outside the box keeps the start value", 0, 0, -4'000},
  };
  // Worked example for the clamped case (14, 16): v = 6,000 gives 1,500 − 6,000 = −4,500, which is
  // clamped to −4,000.
  for (const Case& c : cases) EXPECT_EQ(f[c.j * g.nx + c.i], c.want) << c.name;
}

TEST(SpokeStamp, FourSpokesMakeACross) {
  const PourGrid g = gridOf(0, 0, 1'000, 31, 31);
  // halfWidth 500. Along an arm, cell d = 6 has along-distance 3,750 − |6,000 − 3,250| = 1,000, so
  // its value is min(1,000, 500) > 0. Cell d = 7 reaches 0.
  const std::vector<float> f = stamped(thermalInput(4, 1'000, 0, {{15'000, 15'000, 8'000, 8'000}}), g);
  // length 7,000: each arm holds the centre row or column out to 6 steps.
  for (int d = 1; d <= 6; ++d) {
    for (auto [i, j] : {std::pair{15 + d, 15}, {15, 15 + d}, {15 - d, 15}, {15, 15 - d}}) {
      EXPECT_GT(f[static_cast<std::uint64_t>(j) * g.nx + static_cast<std::uint64_t>(i)], 0) << i << "," << j;
    }
    const std::uint64_t diag = static_cast<std::uint64_t>(15 + d);
    // On the diagonal, each arm's across-distance is d steps, so 500 − 1,000·d is negative for
    // every arm.
    EXPECT_LE(f[diag * g.nx + diag], 0) << "diagonal " << d;
  }
  EXPECT_LE(f[15 * g.nx + 15 + 8], 0) << "past the +x end";
}

TEST(SpokeStamp, OverlappingBarsOfTwoPadsJoin) {
  const PourGrid g = gridOf(0, 0, 1'000, 30, 20);
  const SpokePad a{8'000, 10'000, 6'000, 6'000};
  const SpokePad b{16'000, 10'500, 6'000, 6'000};
  // Each pad alone has length 4,500 + 500 + 2,000 = 7,000. Pad a's +x arm reaches x 15,000, well
  // past the −x arm of b ending at 9,000, so the two overlap.
  const std::vector<float> fa = stamped(thermalInput(4, 2'000, 500, {a}), g);
  const std::vector<float> fb = stamped(thermalInput(4, 2'000, 500, {b}), g);
  const std::vector<float> both = stamped(thermalInput(4, 2'000, 500, {a, b}), g);
  int overlap = 0;
  for (std::uint64_t k = 0; k < g.n; ++k) {
    // Stamping keeps the per-cell maximum from a common −clampDist start, so two pads must give
    // the cellwise maximum of their separate stamps.
    EXPECT_EQ(both[k], std::max(fa[k], fb[k])) << k;
    if (fa[k] > 0 && fb[k] > 0) ++overlap;
  }
  EXPECT_GT(overlap, 0) << "the fixture's bars should overlap";
}

TEST(SpokeStamp, EmptyListsLeaveTheField) {
  const PourGrid g = gridOf(0, 0, 1'000, 9, 9);
  // 3.0 is a value no stamp of nothing could produce, so any write would show.
  Field f = fillConstant(g.n, 3.0f);
  spokeStampPass(f.get(), {}, {}, g);
  for (std::uint64_t k = 0; k < g.n; ++k) EXPECT_EQ(f[k], 3.0f);
}

TEST(SpokeStamp, MatchesReferenceOnRandomInputs) {
  std::mt19937_64 rng(0x7a3b);
  for (int iter = 0; iter < 300; ++iter) {
    const PourGrid g = randomGrid(rng);
    const Input in = randomInput(rng, g);
    const std::vector<float> got = stamped(in, g);
    const std::vector<float> want = refStamp(refBars(in, g), g);
    // Byte equality requires the banded stamp to reproduce the reference's arithmetic exactly,
    // including the NaN to −clampDist path.
    ASSERT_TRUE(sameBytes(got, want)) << "iteration " << iter;
  }
}

// ------------------------------------------------------------ merge

TEST(SpokeMerge, RaisesFillToTheSmallestOfTheThree) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float fill, spoke, zone, obstacle, want;
  };
  const Case cases[] = {
      {"spoke is the smallest", -5, 3, 7, 9, 3},
      {"zone outline cuts the bar", -5, 3, -2, 9, -2},
      {"obstacle clearance cuts the bar", -5, 3, 7, -4, -4},
      {"fill already higher stays", 6, 3, 7, 9, 6},
      {"never lowers", 1, -3, -3, -3, 1},
      {"NaN zone is ignored", -5, 3, nan, 9, 3},
      {"NaN spoke and obstacle are ignored", -5, nan, 2, nan, 2},
      {"all NaN: unchanged", -5, nan, nan, nan, -5},
  };
  for (const Case& c : cases) {
    float fill = c.fill;
    // One cell at a time: a count of 1 runs the pass over just these four floats.
    spokeMergePass(&fill, &c.spoke, &c.zone, &c.obstacle, 1);
    EXPECT_EQ(fill, c.want) << c.name;
  }
  // A NaN fill cell compares false with everything and keeps its NaN.
  float fill = nan;
  const float three = 3;
  spokeMergePass(&fill, &three, &three, &three, 1);
  EXPECT_TRUE(std::isnan(fill));
}

TEST(SpokeMerge, MatchesReferenceOnRandomFields) {
  std::mt19937_64 rng(0x3e76e);
  for (int iter = 0; iter < 20; ++iter) {
    // Sizes across the chunk boundary of the parallel loop.
    const PourGrid g = gridOf(0, 0, 1'000, 300 + static_cast<std::uint64_t>(iter), 219 + 2 * static_cast<std::uint64_t>(iter));
    // NaN cells can appear in all four fields, so the pass must follow refMerge's fmin and strict
    // < rules.
    std::vector<float> fill = randomField(rng, g, true);
    const std::vector<float> spoke = randomField(rng, g, true);
    const std::vector<float> zone = randomField(rng, g, true);
    const std::vector<float> obstacle = randomField(rng, g, true);
    std::vector<float> want = fill;
    refMerge(want, spoke, zone, obstacle);
    spokeMergePass(fill.data(), spoke.data(), zone.data(), obstacle.data(), g.n);
    ASSERT_TRUE(sameBytes(fill, want)) << "iteration " << iter;
  }
}

// ------------------------------------------------------------ whole stage

struct StageRun {
  std::vector<float> fill;
  std::uint32_t count;
};

// fill is taken by value, so each run works on its own copy and the caller's field stays unchanged
// for comparison.
StageRun runStage(const Input& in, const PourGrid& g, std::vector<float> fill, const std::vector<float>& zone,
                  const std::vector<float>& obstacle) {
  const std::uint32_t count = drawSpokes(in, g, fill.data(), zone.data(), obstacle.data());
  return {std::move(fill), count};
}

TEST(SpokeStage, GateAndCount) {
  // Fill, zone and obstacle values lie within ±clampDist as the earlier
  // stages leave them; a stage that draws nothing must not touch the fill.
  const PourGrid g = gridOf(0, 0, 1'000, 30, 30);
  std::mt19937_64 rng(11);
  // No NaNs here, so an unchanged fill compares byte-equal to the original.
  const std::vector<float> fill = randomField(rng, g, false);
  // A field at clampDistF everywhere leaves the spoke field as the only bound in the merge.
  const std::vector<float> high(g.n, g.clampDistF);
  const SpokePad inside{15'000, 15'000, 4'000, 4'000};
  const SpokePad outside{-90'000, 15'000, 4'000, 4'000};
  const SpokePad nanCentre{kNaN, 15'000, 4'000, 4'000};
  struct Case {
    const char* name;
    bool thermal;
    std::uint32_t spokes;
    std::vector<SpokePad> pads;
    std::uint32_t count;
    bool changes;
  };
  // The count is pads × spokes whenever the zone is thermal, even for pads that draw nothing. A
  // spoke field left at −clampDist cannot raise a fill already within ±clampDist.
  const Case cases[] = {
      {"solid zone with pads", false, 4, {inside, inside}, 0, false},
      {"thermal without pads", true, 4, {}, 0, false},
      {"no spokes per pad", true, 0, {inside, inside}, 0, false},
      {"pad wholly off the grid still counts", true, 4, {outside}, 4, false},
      {"pad with a NaN centre draws nothing but counts", true, 3, {nanCentre}, 3, false},
      {"three pads of eight", true, 8, {inside, outside, inside}, 24, true},
      {"one spoke", true, 1, {inside}, 1, true},
  };
  for (const Case& c : cases) {
    Input in = thermalInput(c.spokes, 2'000, 500, c.pads);
    // Restores the case's gate, since thermalInput always sets thermal.
    in.zone.thermal = c.thermal;
    const StageRun r = runStage(in, g, fill, high, high);
    EXPECT_EQ(r.count, c.count) << c.name;
    EXPECT_EQ(spokeCount(in), c.count) << c.name;
    EXPECT_EQ(!sameBytes(r.fill, fill), c.changes) << c.name;
  }
}

// Pad values: L = 6,000 and length = 6,000 + 0 + 2,000 = 8,000, halfWidth 1,000.
TEST(SpokeStage, BarsCrossTheReliefAndStopAtZoneAndClearance) {
  // Pad at cell (15, 15) with 4 spokes reaching 8 steps (value 0 at the far
  // end). The relief ring makes the fill negative everywhere; only the zone
  // and obstacle fields bound the bars. The zone outline runs along column
  // 20; an other-net clearance covers rows 9..11 of column 15, across the −y
  // bar.
  const PourGrid g = gridOf(0, 0, 1'000, 31, 31);
  const float cd = g.clampDistF;
  std::vector<float> zone(g.n, cd);
  std::vector<float> obstacle(g.n, cd);
  for (std::uint64_t j = 0; j < g.ny; ++j) {
    for (std::uint64_t i = 21; i < g.nx; ++i) zone[j * g.nx + i] = -cd;
    // Column 20 holds exactly 0. The merge can then raise the −2,000 fill only to 0, which the > 0
    // test counts as outside.
    zone[j * g.nx + 20] = 0;
  }
  // −1,000 lies below the −y bar's values here (1,000 at cell row 10), so the obstacle sets the
  // merged value in those rows.
  for (std::uint64_t j = 9; j <= 11; ++j) obstacle[j * g.nx + 15] = -1'000;
  // The −2,000 fill lies below every bar value in range, so wherever a bar reaches, the merge
  // decides the cell.
  const std::vector<float> fill(g.n, -2'000);
  const Input in = thermalInput(4, 2'000, 0, {{15'000, 15'000, 8'000, 8'000}});
  const StageRun r = runStage(in, g, fill, zone, obstacle);
  EXPECT_EQ(r.count, 4u);
  const auto at = [&](std::uint64_t i, std::uint64_t j) { return r.fill[j * g.nx + i]; };
  struct Case {
    const char* name;
    std::uint64_t i, j;
    bool inside;
  };
  const Case cases[] = {
      {"pad centre", 15, 15, true},
      {"+x bar crosses the relief", 17, 15, true},
      {"+x bar up to the outline", 19, 15, true},
      {"+x bar at the outline", 20, 15, false},
      {"+x bar beyond the outline", 22, 15, false},
      {"+y bar to its last inside cell", 15, 22, true},
      {"-x bar to its last inside cell", 8, 15, true},
      {"-x bar end is 0: outside", 7, 15, false},
      {"-y bar before the clearance", 15, 12, true},
      {"-y bar inside the clearance", 15, 10, false},
      {"-y bar beyond the clearance", 15, 8, true},
      {"between the bars", 18, 18, false},
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.i, c.j) > 0, c.inside) << c.name << " value " << at(c.i, c.j);
  // At (15, 10) the bar value is min(4,500 − 1,500, 1,000) = 1,000, the obstacle is −1,000, and
  // the fill is −2,000. It rises to −1,000.
  EXPECT_EQ(at(15, 10), -1'000) << "held at the obstacle's value";
}

TEST(SpokeStage, ReleasesItsSpokeField) {
  const PourGrid g = gridOf(0, 0, 1'000, 40, 40);
  std::vector<float> fill(g.n, 0);
  const std::vector<float> high(g.n, g.clampDistF);
  // Reads detail::liveFieldCells before the call and again after. An equal count means any field
  // the stage made is released by the time it returns.
  const std::uint64_t before = detail::liveFieldCells();
  drawSpokes(thermalInput(4, 1'000, 0, {{20'000, 20'000, 4'000, 4'000}}), g, fill.data(), high.data(), high.data());
  EXPECT_EQ(detail::liveFieldCells(), before);
}

TEST(SpokeStage, MatchesReferenceOnRandomInputs) {
  std::mt19937_64 rng(0x4d1a);
  for (int iter = 0; iter < 150; ++iter) {
    const PourGrid g = randomGrid(rng);
    const Input in = randomInput(rng, g);
    const std::vector<float> fill = randomField(rng, g, true);
    const std::vector<float> zone = randomField(rng, g, true);
    const std::vector<float> obstacle = randomField(rng, g, true);
    const StageRun got = runStage(in, g, fill, zone, obstacle);
    std::vector<float> want = fill;
    refMerge(want, refStamp(refBars(in, g), g), zone, obstacle);
    ASSERT_TRUE(sameBytes(got.fill, want)) << "iteration " << iter;
    // The count depends only on pads and spokes per pad, not on how many bars land on the grid.
    EXPECT_EQ(got.count, static_cast<std::uint32_t>(in.spokePads.size()) * in.zone.spokes) << iter;
  }
}

TEST(SpokeStage, SameBytesOnOneAndEightThreads) {
  // A grid large enough for the parallel loops to split. 200 pads with 6 spokes each gives the
  // expected 1,200.
  const PourGrid g = gridOf(-3'000, -2'000, 1'000, 400, 301);
  std::mt19937_64 rng(0xd37);
  Input in = thermalInput(6, 2'500, 800, {});
  std::uniform_real_distribution<double> px(-10'000, 410'000);
  std::uniform_real_distribution<double> py(-10'000, 310'000);
  for (int k = 0; k < 200; ++k) in.spokePads.push_back({px(rng), py(rng), 5'000, 3'000});
  const std::vector<float> fill = randomField(rng, g, false);
  const std::vector<float> zone = randomField(rng, g, false);
  const std::vector<float> obstacle = randomField(rng, g, false);
  // inArena runs the stage inside a TBB arena of the given thread count. The two outputs must
  // agree byte for byte.
  const StageRun one = inArena(1, [&] { return runStage(in, g, fill, zone, obstacle); });
  const StageRun eight = inArena(8, [&] { return runStage(in, g, fill, zone, obstacle); });
  EXPECT_TRUE(sameBytes(one.fill, eight.fill));
  EXPECT_FALSE(sameBytes(one.fill, fill)) << "the fixture should draw something";
  EXPECT_EQ(one.count, 1'200u);
}

// How the stage is handed its obstacle field: its own, none (clampDist
// everywhere), or the zone field passed a second time.
enum class ObstacleForm { Own, None, ZoneTwice };

// A label and form for each obstacle case, so failures name which hand-off broke.
struct FormCase {
  const char* name;
  ObstacleForm form;
};
constexpr FormCase kForms[] = {
    {"own obstacle field", ObstacleForm::Own},
    {"no obstacle field", ObstacleForm::None},
    {"zone field twice", ObstacleForm::ZoneTwice},
};

// The stage on `threads` threads, and the plain full-grid stamp and merge it
// must match, for one obstacle form.
void expectStageMatchesReference(const Input& in, const PourGrid& g, const std::vector<float>& fill,
                                 const std::vector<float>& zone, const std::vector<float>& obstacle, ObstacleForm form,
                                 int threads, const std::string& what) {
  // None passes a null pointer, which the reference models as clampDistF everywhere. ZoneTwice
  // passes the same pointer as zone, so the stage must cope with zone and obstacle aliasing.
  const float* obstacleArg = form == ObstacleForm::Own ? obstacle.data()
                             : form == ObstacleForm::None ? nullptr
                                                          : zone.data();
  const std::vector<float> obstacleRef = form == ObstacleForm::Own    ? obstacle
                                         : form == ObstacleForm::None ? std::vector<float>(g.n, g.clampDistF)
                                                                      : zone;
  std::vector<float> want = fill;
  refMerge(want, refStamp(refBars(in, g), g), zone, obstacleRef);
  std::vector<float> got = fill;
  const std::uint32_t count =
      inArena(threads, [&] { return drawSpokes(in, g, got.data(), zone.data(), obstacleArg); });
  EXPECT_TRUE(sameBytes(got, want)) << what;
  EXPECT_EQ(count, spokeCount(in)) << what;
}

// On a machine with one or two cores this repeats an earlier thread count, which is harmless.
int allThreads() { return tbb::info::default_concurrency(); }

// Random pads in and around the grid (bars over its border, wholly off it,
// NaN sizes), crowds of pads whose bars overlap, bars wider than the clamp
// distance (their middle clamps) and pads of infinite size, against random
// fields with NaN cells; every obstacle form, on 1, 2 and all threads.
TEST(SpokeStage, MatchesReferenceForEveryObstacleFormOnAnyThreadCount) {
  std::mt19937_64 rng(0x0b57ac1e);
  for (int iter = 0; iter < 60; ++iter) {
    const PourGrid g = randomGrid(rng);
    Input in = randomInput(rng, g);
    if (iter % 3 == 0) {
      // A crowd: many pads within a few steps of each other.
      std::uniform_real_distribution<double> near(-3 * g.step, 3 * g.step);
      const SpokePad centre = in.spokePads.front();
      for (int k = 0; k < 20; ++k) {
        in.spokePads.push_back({centre.x + near(rng), centre.y + near(rng), centre.w, centre.h});
      }
    }
    // A spoke width of 8 to 12 steps gives a halfWidth of 4 to 6 steps.
    if (iter % 4 == 1) in.zone.spokeW = std::uniform_real_distribution<double>(8, 12)(rng) * g.step;
    // An infinite height makes L and length infinite. Where a sine or cosine is exactly 0, inf·0
    // makes the end coordinate NaN.
    if (iter % 5 == 2) in.spokePads.front().h = std::numeric_limits<double>::infinity();
    const std::vector<float> fill = randomField(rng, g, true);
    const std::vector<float> zone = randomField(rng, g, true);
    const std::vector<float> obstacle = randomField(rng, g, true);
    for (const FormCase& f : kForms) {
      // Each form runs on one thread, two threads and all threads against the same reference.
      for (const int threads : {1, 2, allThreads()}) {
        expectStageMatchesReference(in, g, fill, zone, obstacle, f.form, threads,
                                    "iteration " + std::to_string(iter) + ", " + f.name + ", " +
                                        std::to_string(threads) + " threads");
      }
    }
  }
}

// Where the bar value is exactly +0 (its far end) and the other bounds are
// ±0, every path picks the same zero: on a tie the spoke value wins the
// minimum, and an equal fill value stays as it was.
TEST(SpokeStage, SignedZeroTiesOnEveryPath) {
  const PourGrid g = gridOf(0, 0, 1'000, 24, 21);
  const Input in = thermalInput(1, 3'000, 1'000, {{10'000, 10'000, 4'000, 2'000}});
  // Cell (17, 10) is the far end of the +x bar from the stamp test, where the bar value is exactly
  // +0.
  const std::uint64_t farEnd = 10 * g.nx + 17;
  struct Case {
    const char* name;
    ObstacleForm form;
    float fill, zone, obstacle, want;
  };
  const Case cases[] = {
      {"spoke +0 beats zone -0", ObstacleForm::Own, -4'000, -0.0f, 0.0f, 0.0f},
      {"fill -0 equal to +0 stays", ObstacleForm::Own, -0.0f, 0.0f, 0.0f, -0.0f},
      {"zone twice: spoke +0 beats zone -0", ObstacleForm::ZoneTwice, -4'000, -0.0f, 0.0f, 0.0f},
      {"zone twice: fill -0 stays", ObstacleForm::ZoneTwice, -0.0f, 0.0f, 0.0f, -0.0f},
      {"no obstacle: spoke +0 beats zone -0", ObstacleForm::None, -4'000, -0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    std::vector<float> fill(g.n, c.fill);
    const std::vector<float> zone(g.n, c.zone);
    const std::vector<float> obstacle(g.n, c.obstacle);
    const float* obstacleArg = c.form == ObstacleForm::Own    ? obstacle.data()
                               : c.form == ObstacleForm::None ? nullptr
                                                              : zone.data();
    drawSpokes(in, g, fill.data(), zone.data(), obstacleArg);
    // memcmp tells +0 from −0, which EXPECT_EQ on floats would treat as equal.
    EXPECT_EQ(std::memcmp(&fill[farEnd], &c.want, sizeof(float)), 0) << c.name << ": got " << fill[farEnd];
  }
}

// The small standard board with the fields its earlier stages leave.
TEST(SpokeStage, SmallStandardBoardMatchesReference) {
  // The board's earlier stages run in order below: zone field, obstacle fields, their merge, and
  // thin-neck removal with a callback that discards its marks.
  const Input in = boards::standardBoard(200'000);
  const PourGrid g = makeGrid(zoneBox(in), in.step);
  const Field zoneField = buildZoneField(in, g);
  const ObstacleFields obstacles = buildObstacleFields(in, g);
  Field fillField = mergeFields(g, zoneField.get(), obstacles.obstacle.get(), obstacles.relief.get());
  removeThinNecks(in, g, fillField.get(), obstacles.obstacle.get(), obstacles.relief.get(), [](ThinMark) {});
  // Copies each field into a vector, so every form and thread count starts from the same cells
  // while the Fields keep ownership of theirs.
  const auto copy = [&](const float* f) { return std::vector<float>(f, f + g.n); };
  const std::vector<float> fill = copy(fillField.get());
  const std::vector<float> zone = copy(zoneField.get());
  const std::vector<float> obstacle = copy(obstacles.obstacle.get());
  for (const FormCase& f : kForms) {
    for (const int threads : {1, 2, allThreads()}) {
      expectStageMatchesReference(in, g, fill, zone, obstacle, f.form, threads,
                                  std::string(f.name) + ", " + std::to_string(threads) + " threads");
    }
  }
}

}  // namespace
}  // namespace pour
