// Stage 3a (merge) and the thin-neck removal: the numbers of the removal,
// fixtures for its thresholds, a brute-force reference of the opening on
// random fields, and the transform form and thread count not mattering.
#include "pour/thin_necks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pour/distance_transform.hpp"
#include "pour/grid.hpp"
#include "pour/stages.hpp"
#include "support/arenas.hpp"
#include "support/pour_grids.hpp"
#include "support/standard_board.hpp"

namespace pour {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using fixture::inArena;

// Quiet NaN used as an operand in the merge and copper cases.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
// Grid step used by every grid here unless a test passes another.
constexpr double kStep = 1'000;

// Grids start at the origin, so a cell's index alone gives its position.
PourGrid gridOf(std::uint64_t nx, std::uint64_t ny, double step = kStep) {
  return fixture::gridAt(0, 0, step, nx, ny);
}

// Same bytes, so -0 and +0 (and NaN payloads) are told apart.
std::vector<std::uint32_t> bitsOf(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

// Inverse of rc = minWidth / (2·step). For example, rc 2.5 at step 3,000 gives 15,000, the width
// used in GateWindowAndThresholds.
double minWidthFor(double rc, double step = kStep) { return rc * step * 2; }

// ---- merge ---------------------------------------------------------------

TEST(MergeFields, CellCases) {
  // One cell per case. c is that grid's clampDistF, which the merge uses when no relief field is
  // given.
  const PourGrid g = gridOf(1, 1);
  const float c = g.clampDistF;
  struct Case {
    const char* name;
    float zone, obstacle;
    bool hasRelief;
    float relief;
    float want;
  };
  const Case cases[] = {
      {"zone smallest", -100, 50, true, 70, -100},
      {"obstacle smallest", 300, -20, true, 70, -20},
      {"relief smallest", 300, 200, true, -5, -5},
      {"no relief: clampDist stands in", c, c, false, 0, c},
      {"no relief: obstacle below clampDist", c, 10, false, 0, 10},
      {"NaN operand yields the other", kNaNf, 40, true, 60, 40},
      {"NaN obstacle", 40, kNaNf, false, 0, 40},
      {"NaN relief", 40, 30, true, kNaNf, 30},
  };
  for (const Case& k : cases) {
    const float relief = k.relief;
    // The relief is copied to a local so a pointer to it can be passed; a null pointer means no
    // relief.
    const Field f = mergeFields(g, &k.zone, &k.obstacle, k.hasRelief ? &relief : nullptr);
    EXPECT_EQ(f[0], k.want) << k.name;
  }
}

// s is drawn from 0..19, so about 1 cell in 20 each is +0, -0 or exactly range; the rest are
// uniform in [-range, range].
std::vector<float> randomField(std::uint64_t n, float range, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-range, range);
  std::uniform_int_distribution<int> special(0, 19);
  std::vector<float> f(n);
  for (auto& x : f) {
    const int s = special(rng);
    x = s == 0 ? 0.0f : s == 1 ? -0.0f : s == 2 ? range : value(rng);
  }
  return f;
}

TEST(MergeFields, MatchesCellwiseMinimumAcrossChunks) {
  // More than one 65,536-cell chunk, with a ragged last chunk.
  const PourGrid g = gridOf(401, 333);
  const std::vector<float> zone = randomField(g.n, g.clampDistF, 1);
  const std::vector<float> obstacle = randomField(g.n, g.clampDistF, 2);
  const std::vector<float> relief = randomField(g.n, g.clampDistF, 3);
  for (bool withRelief : {false, true}) {
    const Field f = mergeFields(g, zone.data(), obstacle.data(), withRelief ? relief.data() : nullptr);
    // ASSERT_EQ compares with ==, so this loop does not tell -0 from +0; BandRowMatchesCellByCell
    // checks the bytes.
    for (std::uint64_t k = 0; k < g.n; ++k) {
      const float r = withRelief ? relief[k] : g.clampDistF;
      const float want = std::min(std::min(zone[k], obstacle[k]), r);
      ASSERT_EQ(f[k], want) << "k=" << k << " relief=" << withRelief;
      if (!withRelief) {
        // Every field value is at most clampDistF, so without relief the clamp never lowers the
        // minimum of zone and obstacle.
        ASSERT_EQ(f[k], std::min(zone[k], obstacle[k]));
      }
    }
  }
}

// The band kernel of the fill against the merge, blockers and copper bits
// worked out cell by cell: every row length up to three blocks (ragged tails
// spanning two copper bytes), NaN, ±0 and clampDist cells, with and without
// relief, blockers and copper bits. Zone cells the obstacle does not lower
// must keep their bytes, -0 included.
TEST(MergeFields, BandRowMatchesCellByCell) {
  // c is the clamp value passed to mergeBandRow and the value that leaves an obstacle cell alone.
  const float c = 400;
  const float pool[] = {kNaNf, 0.0f, -0.0f, c, -c, 5, -5, 1e-30f, -1e-30f};
  std::mt19937 rng(77);
  // About half the cells come from the pool of special values, the other half uniform in [-c, c].
  std::uniform_int_distribution<int> pick(0, 2 * static_cast<int>(std::size(pool)) - 1);
  std::uniform_real_distribution<float> value(-c, c);
  const auto cell = [&] {
    const int k = pick(rng);
    return k < static_cast<int>(std::size(pool)) ? pool[k] : value(rng);
  };
  // refMin skips NaN on either side. On a tie it returns a, so an obstacle equal to the zone, or
  // ±0 against ∓0, keeps the zone's own bytes.
  const auto refMin = [](float a, float b) { return std::isnan(a) ? b : std::isnan(b) ? a : b < a ? b : a; };
  for (std::uint64_t n = 0; n <= 48; ++n) {
    for (int mode = 0; mode < 8; ++mode) {
      const bool withRelief = (mode & 1) != 0;
      const bool withMask = (mode & 2) != 0;
      const bool withCopper = (mode & 4) != 0;
      std::vector<float> zone(n), obstacle(n), relief(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        zone[i] = cell();
        // Every third obstacle cell is c, so runs of zone cells the obstacle never lowers are
        // always present.
        obstacle[i] = i % 3 == 0 ? c : cell();  // runs the obstacle leaves alone
        relief[i] = cell();
      }
      std::vector<float> z = zone;
      // Fill, mask and copper start with marker values (123, 9, 0xAA), and copper gets one guard
      // byte past the row, so stray or missing writes show.
      std::vector<float> fill(n, 123);
      std::vector<std::uint8_t> mask(n, 9);
      std::vector<std::uint8_t> copper(copperRowBytes(n) + 1, 0xAA);
      // The zone row z is lowered by the obstacle in place. fill gets the minimum with the relief
      // (or c), mask gets a blocker flag per cell, and copper gets one bit per cell. mask and
      // copper are optional.
      const bool any = mergeBandRow(z.data(), obstacle.data(), withRelief ? relief.data() : nullptr, c, fill.data(),
                                    n, withMask ? mask.data() : nullptr, withCopper ? copper.data() : nullptr);
      bool wantAny = false;
      const std::string where = "n=" + std::to_string(n) + " mode=" + std::to_string(mode);
      for (std::uint64_t i = 0; i < n; ++i) {
        const float wz = refMin(zone[i], obstacle[i]);
        const float wf = refMin(wz, withRelief ? relief[i] : c);
        ASSERT_EQ(bitsOf({z[i]}), bitsOf({wz})) << where << " zone " << i;
        ASSERT_EQ(bitsOf({fill[i]}), bitsOf({wf})) << where << " fill " << i;
        // A NaN obstacle or relief is not a blocker, since NaN ≤ 0 is false.
        const bool blocked = obstacle[i] <= 0 || (withRelief && relief[i] <= 0);
        wantAny = wantAny || blocked;
        if (withMask) {
          ASSERT_EQ(mask[i], blocked ? 1 : 0) << where << " mask " << i;
        }
        if (withCopper) {
          // Cell i's bit is bit i % 8, counted from the low end, of byte i / 8. It is set only
          // when the merged fill is above zero, so NaN and ±0 give 0.
          ASSERT_EQ((copper[i / 8] >> (i % 8) & 1) != 0, wf > 0) << where << " copper " << i;
        }
      }
      if (withCopper) {
        // The unused high bits of the last byte must be cleared, not left at the 0xAA pattern.
        for (std::uint64_t i = n; i % 8 != 0; ++i) ASSERT_EQ(copper[i / 8] >> (i % 8) & 1, 0) << where << " pad " << i;
        EXPECT_EQ(copper[copperRowBytes(n)], 0xAA) << where << ": wrote past the row's bytes";
      }
      if (withMask) {
        // any reports a blocker only when a mask is written. Without one it stays false and the
        // mask bytes are untouched.
        EXPECT_EQ(any, wantAny) << where;
      } else {
        EXPECT_FALSE(any) << where;
        EXPECT_EQ(mask, std::vector<std::uint8_t>(n, 9)) << where;
      }
    }
  }
}

// The copper bits of the stand-alone removal, eight cells per byte: every
// value that is not copper (NaN of either sign, ±0, negatives) and the
// smallest that is, at every position of a byte, for every row length up to
// three bytes.
TEST(CopperRow, BitsAreTheCellsAboveZero) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The smallest positive float, which must still count as copper.
  constexpr float kTiny = std::numeric_limits<float>::denorm_min();
  const float pool[] = {kNaNf, -kNaNf, 0.0f, -0.0f, kTiny, -kTiny, 5, -5, kInf, -kInf};
  for (std::uint64_t n = 0; n <= 24; ++n) {
    for (std::size_t turn = 0; turn < std::size(pool); ++turn) {
      std::vector<float> fill(n);
      // Rotating the pool by turn puts every special value at every bit position of a byte.
      for (std::uint64_t i = 0; i < n; ++i) fill[i] = pool[(i + turn) % std::size(pool)];
      std::vector<std::uint8_t> bits(copperRowBytes(n) + 1, 0xAA);
      copperRow(fill.data(), n, bits.data());
      const std::string where = "n=" + std::to_string(n) + " turn=" + std::to_string(turn);
      for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ((bits[i / 8] >> (i % 8) & 1) != 0, fill[i] > 0) << where << " cell " << i << " = " << fill[i];
      }
      for (std::uint64_t i = n; i % 8 != 0; ++i) ASSERT_EQ(bits[i / 8] >> (i % 8) & 1, 0) << where << " pad " << i;
      EXPECT_EQ(bits[copperRowBytes(n)], 0xAA) << where << ": wrote past the row's bytes";
    }
  }
}

// ---- the numbers of the removal ---------------------------------------------

TEST(ThinNeckParams, GateWindowAndThresholds) {
  struct Case {
    double minWidth, step;
    bool runs;
    std::uint64_t w;
  };
  // rc = minWidth / (2·step), and the removal runs only from rc 1 up. In each running case the
  // listed w equals ceil(rc) + 1, for example rc 1.5 → 3 and rc 39.001 → 41.
  const Case cases[] = {
      {0, kStep, false, 1},
      {1.99 * kStep, kStep, false, 2},
      {2 * kStep, kStep, true, 2},  // rc = 1
      {3 * kStep, kStep, true, 3},  // rc = 1.5
      {78 * kStep, kStep, true, 40},  // rc = 39: widest bounded window
      {78.002 * kStep, kStep, true, 41},  // rc just above 39: exact form
      {-5 * kStep, kStep, false, 0},
      {std::nan(""), kStep, false, 0},
  };
  for (const Case& c : cases) {
    const ThinNeckParams p = thinNeckParams(c.minWidth, c.step);
    // w is compared only for running cases; the w listed for gated cases is not checked.
    EXPECT_EQ(p.runs, c.runs) << c.minWidth;
    if (c.runs) {
      EXPECT_EQ(p.w, c.w) << c.minWidth;
    }
  }
  // rc = 15,000 / (2·3,000) = 2.5, so need = (rc + 0.5)² = 9, reach = (rc + 1)² = 12.25, and cut =
  // -step / 2 = -1,500. These are the thresholds referenceRemoval uses.
  const ThinNeckParams p = thinNeckParams(5 * 3'000, 3'000);
  EXPECT_EQ(p.rc, 2.5);
  EXPECT_EQ(p.w, 4u);
  EXPECT_EQ(p.need, 9.0);
  EXPECT_EQ(p.reach, 12.25);
  EXPECT_EQ(p.cut, -1'500.0f);
}

// ---- reference ------------------------------------------------------------

// The opening stated directly: a fill cell keeps its copper when some fill
// cell lying more than rc + 0.5 cells from every blocker lies within rc + 1
// cells of it. Without blockers nothing changes.
std::vector<float> referenceRemoval(const PourGrid& g, std::vector<float> fill, const std::vector<float>& obstacle,
                                    const std::vector<float>* relief, double rc, float cut) {
  // A cell is a blocker when its obstacle, or its relief if given, is at or below zero; the fill
  // alone never makes a blocker.
  const auto blocker = [&](std::uint64_t k) { return obstacle[k] <= 0 || (relief && (*relief)[k] <= 0); };
  // Squared distance in cells between two row-major indices.
  const auto sq = [&](std::uint64_t a, std::uint64_t b) {
    const double di = static_cast<double>(a % g.nx) - static_cast<double>(b % g.nx);
    const double dj = static_cast<double>(a / g.nx) - static_cast<double>(b / g.nx);
    return di * di + dj * dj;
  };
  std::vector<std::uint64_t> blockers;
  for (std::uint64_t k = 0; k < g.n; ++k)
    if (blocker(k)) blockers.push_back(k);
  if (blockers.empty()) return fill;
  std::vector<std::uint64_t> survivors;
  for (std::uint64_t k = 0; k < g.n; ++k) {
    // The negated test also skips NaN fill, so only cells above zero count as copper.
    if (!(fill[k] > 0)) continue;
    bool far = true;
    // Cells strictly farther than rc + 0.5 from every blocker survive the erosion; this is the
    // test d1 > need.
    for (std::uint64_t b : blockers) far = far && sq(k, b) > (rc + 0.5) * (rc + 0.5);
    if (far) survivors.push_back(k);
  }
  std::vector<float> out = fill;
  for (std::uint64_t k = 0; k < g.n; ++k) {
    if (!(fill[k] > 0)) continue;
    bool kept = false;
    // Dilation step: a copper cell is kept when some survivor lies within rc + 1 (d2 ≤ reach).
    // Every other copper cell is set to cut, while non-copper cells keep their values.
    for (std::uint64_t e : survivors) kept = kept || sq(k, e) <= (rc + 1) * (rc + 1);
    if (!kept) out[k] = cut;
  }
  return out;
}

// Fill and obstacle fields with disc-shaped blockers and outside patches.
struct RandomScene {
  PourGrid grid;
  std::vector<float> fill, obstacle, relief;
};

// All three fields start at clampDist. Each disc picks one of four kinds, and a later disc
// overwrites earlier ones cell by cell. For example, a kind 2 patch over an obstacle disc leaves
// the obstacle at -500 but the fill at -1,000.
RandomScene randomScene(std::uint64_t nx, std::uint64_t ny, int discs, std::uint32_t seed) {
  RandomScene s{gridOf(nx, ny), {}, {}, {}};
  const float c = s.grid.clampDistF;
  s.fill.assign(s.grid.n, c);
  s.obstacle.assign(s.grid.n, c);
  s.relief.assign(s.grid.n, c);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> x(0, static_cast<double>(nx)), y(0, static_cast<double>(ny));
  // Radii run from 0.4 to 3.5 cells, so some discs cover a single cell or none at all.
  std::uniform_real_distribution<double> radius(0.4, 3.5);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int d = 0; d < discs; ++d) {
    const double cx = x(rng), cy = y(rng), r = radius(rng);
    const int k = kind(rng);
    for (std::uint64_t j = 0; j < ny; ++j) {
      for (std::uint64_t i = 0; i < nx; ++i) {
        const double dx = static_cast<double>(i) - cx, dy = static_cast<double>(j) - cy;
        if (dx * dx + dy * dy > r * r) continue;
        const std::uint64_t cell = j * nx + i;
        // obstacle / relief blockers lower the fill too, as the merge would;
        // zone-outside patches lower the fill only; some cells land on 0.
        if (k == 0) s.obstacle[cell] = s.fill[cell] = -500;
        if (k == 1) s.relief[cell] = s.fill[cell] = 0;
        if (k == 2) s.fill[cell] = -1'000;
        if (k == 3) s.fill[cell] = 0;
      }
    }
  }
  return s;
}

// Works on a copy of the fill and derives the parameters from rc, expecting the removal to run.
// The distance function is a parameter, so the exact and bounded forms can be compared on the same
// scene.
std::vector<float> runStage(const RandomScene& s, double rc, bool withRelief, detail::DistanceFn distances,
                            std::vector<ThinMark>* marks = nullptr) {
  std::vector<float> fill = s.fill;
  const ThinNeckParams p = thinNeckParams(minWidthFor(rc, s.grid.step), s.grid.step);
  EXPECT_TRUE(p.runs);
  detail::removeThinNecksWith(
      s.grid, fill.data(), s.obstacle.data(), withRelief ? s.relief.data() : nullptr, p,
      [marks](ThinMark m) {
        if (marks) marks->push_back(m);
      },
      distances);
  return fill;
}

// Ignores its last argument and always takes the exact transform; it serves as the reference form
// of the distances.
CellDistances alwaysExact(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny, std::uint64_t) {
  return detail::exactDistances(mask, nx, ny);
}

TEST(ThinNecks, MatchesReferenceOnRandomScenes) {
  std::uint32_t seed = 10;
  for (double rc : {1.0, 1.5, 2.7, 4.0, 6.25, 40.5}) {
    for (bool withRelief : {false, true}) {
      for (int discs : {3, 12, 40}) {
        // The seed is advanced for every scene, so no two combinations share a scene.
        const RandomScene s = randomScene(37, 29, discs, ++seed);
        const ThinNeckParams p = thinNeckParams(minWidthFor(rc), kStep);
        const std::vector<float> want =
            referenceRemoval(s.grid, s.fill, s.obstacle, withRelief ? &s.relief : nullptr, rc, p.cut);
        EXPECT_EQ(bitsOf(runStage(s, rc, withRelief, cellDistances)), bitsOf(want))
            << "rc=" << rc << " relief=" << withRelief << " discs=" << discs;
      }
    }
  }
}

// The removal as the fill runs it (disc tests on row runs up to the widest
// bounded window, the exact transform past it), on 1, 2 and 8 threads.
std::vector<float> removeAsTheFillDoes(const RandomScene& s, double rc, bool withRelief, int threads,
                                       std::vector<ThinMark>* marks = nullptr) {
  // Only step and minWidth are set, so removeThinNecks derives the parameters itself, as it does
  // inside the fill.
  std::vector<float> fill = s.fill;
  Input in;
  in.step = s.grid.step;
  in.zone.minWidth = minWidthFor(rc, s.grid.step);
  inArena(threads, [&] {
    removeThinNecks(in, s.grid, fill.data(), s.obstacle.data(), withRelief ? s.relief.data() : nullptr,
                    [marks](ThinMark m) {
                      if (marks) marks->push_back(m);
                    });
  });
  return fill;
}

TEST(ThinNecks, DiscTestsMatchReferenceOnRandomScenes) {
  std::uint32_t seed = 500;
  // rc 39 is the widest bounded window (w = 40); 39.2 and 40.5 take the
  // exact transform.
  for (double rc : {1.0, 1.5, 2.7, 4.0, 6.25, 9.5, 20.0, 39.0, 39.2, 40.5}) {
    for (bool withRelief : {false, true}) {
      // Zero discs exercises the path where no blocker exists and the fill must come back
      // unchanged.
      for (int discs : {0, 3, 12, 40}) {
        const RandomScene s = randomScene(83, 37, discs, ++seed);  // rows longer than a 64-cell block
        const ThinNeckParams p = thinNeckParams(minWidthFor(rc), kStep);
        const std::vector<float> want =
            referenceRemoval(s.grid, s.fill, s.obstacle, withRelief ? &s.relief : nullptr, rc, p.cut);
        for (int threads : {1, 2, 8}) {
          ASSERT_EQ(bitsOf(removeAsTheFillDoes(s, rc, withRelief, threads)), bitsOf(want))
              << "rc=" << rc << " relief=" << withRelief << " discs=" << discs << " threads=" << threads;
        }
      }
    }
  }
}

// Tall scenes, so the removal's bands (each eroding the rows its discs
// reach beyond it) meet many times, against the exact transform.
TEST(ThinNecks, DiscTestsAcrossBandsMatchTheExactTransform) {
  std::uint32_t seed = 700;
  for (double rc : {1.0, 2.7, 6.25, 20.0, 39.0}) {
    const RandomScene s = randomScene(97, 401, 500, ++seed);
    // At 97 × 401 cells with 500 discs, the exact transform replaces the brute-force reference,
    // which would compare every copper cell with every blocker.
    const std::vector<float> want = runStage(s, rc, true, alwaysExact);
    for (int threads : {1, 2, 8}) {
      EXPECT_EQ(bitsOf(removeAsTheFillDoes(s, rc, true, threads)), bitsOf(want))
          << "rc=" << rc << " threads=" << threads;
    }
  }
}

TEST(ThinNecks, ExactFormGivesTheSameCutUpToTheWidestWindow) {
  std::uint32_t seed = 50;
  for (double rc : {1.0, 2.2, 3.0, 9.5, 20.0, 39.0}) {
    const RandomScene s = randomScene(120, 90, 60, ++seed);
    // Up to rc 39, the bounded distances and the exact transform must give identical bytes.
    EXPECT_EQ(bitsOf(runStage(s, rc, true, cellDistances)), bitsOf(runStage(s, rc, true, alwaysExact)))
        << "rc=" << rc;
  }
}

TEST(ThinNecks, SameBytesOnOneAndEightThreads) {
  const RandomScene s = randomScene(420, 260, 300, 77);
  // rc 3 lies within the bounded window, while rc 45 lies beyond it and takes the exact transform.
  for (double rc : {3.0, 45.0}) {
    const auto run = [&](int threads) {
      std::vector<float> out;
      inArena(threads, [&] {
        // The merge runs inside the arena too, so it is also exercised at each thread count before
        // the removal.
        const Field merged = mergeFields(s.grid, s.fill.data(), s.obstacle.data(), s.relief.data());
        RandomScene t = s;
        t.fill.assign(merged.get(), merged.get() + s.grid.n);
        out = runStage(t, rc, true, cellDistances);
      });
      return bitsOf(out);
    };
    EXPECT_EQ(run(1), run(8)) << "rc=" << rc;
  }
}

// ---- fixtures -------------------------------------------------------------

// A small scene drawn as text, one string per row:
//   '#' blocker (obstacle and fill -700), 'o' fill, '.' outside (-1,000),
//   '0' fill exactly 0, 'r' relief blocker (fill 0).
struct Drawn {
  PourGrid grid;
  std::vector<float> fill, obstacle, relief;
  bool hasRelief = false;
};

// The grid's width is the first row's length, and its height is the row count.
Drawn draw(const std::vector<std::string>& rows) {
  Drawn d;
  d.grid = gridOf(rows.front().size(), rows.size());
  const float c = d.grid.clampDistF;
  for (const std::string& row : rows) {
    for (char ch : row) {
      d.fill.push_back(ch == 'o' ? c : ch == '#' ? -700 : ch == '.' ? -1'000 : 0);
      d.obstacle.push_back(ch == '#' ? -700 : c);
      d.relief.push_back(ch == 'r' ? -10 : c);
      // The relief is passed only when an 'r' appears, so other scenes exercise the path without
      // relief.
      d.hasRelief = d.hasRelief || ch == 'r';
    }
  }
  return d;
}

// The scene after the removal, with 'x' where copper was cut.
std::vector<std::string> afterRemoval(const std::vector<std::string>& rows, double rc,
                                      std::vector<ThinMark>* marks = nullptr,
                                      detail::DistanceFn distances = cellDistances) {
  Drawn d = draw(rows);
  const ThinNeckParams p = thinNeckParams(minWidthFor(rc), kStep);
  detail::removeThinNecksWith(
      d.grid, d.fill.data(), d.obstacle.data(), d.hasRelief ? d.relief.data() : nullptr, p,
      [marks](ThinMark m) {
        if (marks) marks->push_back(m);
      },
      distances);
  std::vector<std::string> out = rows;
  for (std::uint64_t k = 0; k < d.grid.n; ++k) {
    // Marks only cells equal to cut (-500 here). No drawn value (-700, -1,000, 0, clampDist)
    // equals it, so no cell is marked by accident.
    if (d.fill[k] == p.cut) out[k / d.grid.nx][k % d.grid.nx] = 'x';
  }
  return out;
}

std::vector<std::string> afterRemovalAsTheFillDoes(const std::vector<std::string>& rows, double rc) {
  Drawn d = draw(rows);
  Input in;
  in.step = kStep;
  in.zone.minWidth = minWidthFor(rc);
  removeThinNecks(in, d.grid, d.fill.data(), d.obstacle.data(), d.hasRelief ? d.relief.data() : nullptr,
                  [](ThinMark) {});
  std::vector<std::string> out = rows;
  // The cut is recomputed from the same width and step, since removeThinNecks does not return its
  // parameters.
  const float cut = thinNeckParams(in.zone.minWidth, kStep).cut;
  for (std::uint64_t k = 0; k < d.grid.n; ++k) {
    if (d.fill[k] == cut) out[k / d.grid.nx][k % d.grid.nx] = 'x';
  }
  return out;
}

TEST(ThinNecks, Fixtures) {
  struct Case {
    const char* name;
    double rc;
    std::vector<std::string> before, after;
  };
  // Trace of the first case at rc 2 (need 6.25, reach 9): strip rows 1–2 lie within 2 cells of the
  // blocker row, so they do not survive, while row 3 cells from column 10 do. Cell (8, 2) is 2² +
  // 1² = 5 from survivor (10, 3) and keeps its copper; cell (7, 2), at 3² + 1² = 10, is cut.
  const Case cases[] = {
      {"a strip along a blocker is measured from the blocker's side only; it keeps copper only near "
       "cells eroded elsewhere",
       2.0,
       {"################",
        "oooooooooooooooo",
        "oooooooooooooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo"},
       {"################",
        "xxxxxxxxoooooooo",
        "xxxxxxxxoooooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo",
        "..........oooooo"}},
      {"nothing far enough from the blockers: every fill cell is cut", 2.0,
       {"oo#oo", "o#o#o"}, {"xx#xx", "x#x#x"}},
      {"a relief ring blocks like an obstacle", 1.0, {"ororoooo"}, {"xrxroooo"}},
      {"d1 equal to need (rc 1.5: 2 cells, need 4) is not eroded; cells at 0 neither erode nor get cut",
       1.5,
       {"#oo00000"},
       {"#xx00000"}},
      {"one column further, d1 = 9 > need: the far cell erodes and keeps both", 1.5, {"#ooo0000"},
       {"#ooo0000"}},
      {"d2 equal to reach (rc 2: 3 cells, reach 9) keeps copper", 2.0,
       {"o..ooooo", "#......."}, {"o..ooooo", "#......."}},
      {"d2 = 16 > reach: cut", 2.0, {"o...oooo", "#......."}, {"x...oooo", "#......."}},
      {"every fill cell further than need from the blockers: all eroded, nothing cut", 1.0,
       {"#.......", "..oooooo", "..oooooo"}, {"#.......", "..oooooo", "..oooooo"}},
  };
  // Each fixture must come out the same with bounded distances, with the exact transform, and
  // through the stage entry.
  for (const Case& c : cases) {
    EXPECT_EQ(afterRemoval(c.before, c.rc), c.after) << c.name;
    EXPECT_EQ(afterRemoval(c.before, c.rc, nullptr, alwaysExact), c.after) << c.name << " (exact form)";
    EXPECT_EQ(afterRemovalAsTheFillDoes(c.before, c.rc), c.after) << c.name << " (disc tests)";
  }
}

TEST(ThinNecks, CutWritesHalfAStepNotTheClampDistance) {
  Drawn d = draw({"o#o#o"});
  // rc = 6,000 / (2·3,000) = 1, and every copper cell in "o#o#o" lies next to a blocker, so all
  // three are cut.
  const ThinNeckParams p = thinNeckParams(2 * 3'000, 3'000);
  // The grid is swapped after draw so its step matches p; the 'o' cells keep the positive value
  // draw gave them.
  d.grid = gridOf(5, 1, 3'000);
  detail::removeThinNecksWith(d.grid, d.fill.data(), d.obstacle.data(), nullptr, p, [](ThinMark) {},
                              cellDistances);
  EXPECT_EQ(d.fill[0], -1'500.0f);
  EXPECT_NE(d.fill[0], -d.grid.clampDistF);
}

// ---- the stage entry: its gate and its inner points ----------------------------

struct EntryCase {
  const char* name;
  double minWidth;
  std::vector<std::string> scene;
  std::vector<ThinMark> marks;
  bool changed;
};

TEST(RemoveThinNecks, GateAndInnerPoints) {
  // A one-cell-wide row of copper between two blocker rows, cut once the removal runs.
  const std::vector<std::string> neck = {"#######", "ooooooo", "#######"};
  // Outside cells ('.') lower only the fill, not the obstacle, so this scene has no blocker at
  // all.
  const std::vector<std::string> outlineNeck = {".......", "ooooooo", "......."};
  const std::vector<EntryCase> cases = {
      {"minWidth 0: untouched, no inner point", 0, neck, {}, false},
      {"minWidth 1.99 steps: rc below 1, untouched", 1.99 * kStep, neck, {}, false},
      {"minWidth 2 steps: runs in full", 2 * kStep, neck,
       {ThinMark::Blocked, ThinMark::FirstDistances, ThinMark::Eroded}, true},
      {"no blocker: the outline alone makes no neck", 6 * kStep, outlineNeck, {ThinMark::Blocked}, false},
  };
  for (const EntryCase& c : cases) {
    Drawn d = draw(c.scene);
    const std::vector<float> before = d.fill;
    Input in;
    in.step = kStep;
    in.zone.minWidth = c.minWidth;
    std::vector<ThinMark> marks;
    // The mark sequence shows how far the stage went: none when gated, only Blocked when no
    // blocker is found, and all three stages on a full run.
    removeThinNecks(in, d.grid, d.fill.data(), d.obstacle.data(), nullptr,
                    [&marks](ThinMark m) { marks.push_back(m); });
    EXPECT_EQ(marks, c.marks) << c.name;
    // Bytes are compared, so even a sign change of a zero counts as a change.
    EXPECT_EQ(bitsOf(d.fill) != bitsOf(before), c.changed) << c.name;
  }
}

// ---- the standard board ----------------------------------------------------------

// A 12 × 9 mm window of the standard board at its 40 M-cell step, where the
// board's 0.25 mm minimum width is about 11 cells: the blockers stage 2
// records as it carves, cut by cutThinNecks, against the removal from whole
// obstacle and relief fields measured with the exact transform.
TEST(ThinNecks, StandardBoardWindowMatchesTheExactTransform) {
  Input in = boards::standardBoard(40e6);
  in.zone.pts = {{30 * boards::kMm, 20 * boards::kMm},
                 {42 * boards::kMm, 20 * boards::kMm},
                 {42 * boards::kMm, 29 * boards::kMm},
                 {30 * boards::kMm, 29 * boards::kMm}};
  const PourGrid g = makeGrid(zoneBox(in), in.step);
  // Keeps the window small enough for the exact-transform reference.
  ASSERT_LT(g.n, 400'000u);
  const Field zone = buildZoneField(in, g);
  const ObstacleFields obstacles = buildObstacleFields(in, g);
  // The standard board's own minimum width, 0.25 mm.
  const double board = in.zone.minWidth;
  // The widths go from 2 steps (rc 1, the smallest that runs), through the board's width and three
  // times it, to 78 steps (rc 39, the widest bounded window) and 90 steps (rc 45, past it).
  for (double minWidth : {2 * in.step, board, 3 * board, 78 * in.step, 90 * in.step}) {
    in.zone.minWidth = minWidth;
    const ThinNeckParams p = thinNeckParams(minWidth, in.step);
    ASSERT_TRUE(p.runs);
    // The reference merges the whole zone, obstacle and relief fields, then removes thin necks
    // with the exact transform.
    const Field merged = mergeFields(g, zone.get(), obstacles.obstacle.get(), obstacles.relief.get());
    std::vector<float> want(merged.get(), merged.get() + g.n);
    detail::removeThinNecksWith(g, want.data(), obstacles.obstacle.get(), obstacles.relief.get(), p,
                                [](ThinMark) {}, alwaysExact);
    if (minWidth == board) {
      EXPECT_GT(std::count(want.begin(), want.end(), p.cut), 100) << "the board's own width cuts copper";
    }
    for (int threads : {1, 2, 8}) {
      // A fresh copy of the zone field for each run, since carveAndMerge takes it through a
      // mutable pointer.
      std::vector<float> z(zone.get(), zone.get() + g.n);
      std::vector<ThinMark> marks;
      const std::vector<float> got = inArena(threads, [&] {
        CarvedFields carved = carveAndMerge(in, g, z.data());
        // The blockers are moved into cutThinNecks, so carved.blockers is not used after this
        // call.
        cutThinNecks(in, g, carved.fill.get(), std::move(carved.blockers),
                     [&marks](ThinMark m) { marks.push_back(m); });
        return std::vector<float>(carved.fill.get(), carved.fill.get() + g.n);
      });
      EXPECT_EQ(bitsOf(got), bitsOf(want)) << "minWidth=" << minWidth << " threads=" << threads;
      EXPECT_THAT(marks, ElementsAre(ThinMark::Blocked, ThinMark::FirstDistances, ThinMark::Eroded));
    }
  }
}

}  // namespace
}  // namespace pour
