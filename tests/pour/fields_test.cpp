// Stages 1 and 2: the zone field with its board term, and the keep-out
// fields. The fast kernels are checked bit for bit against plain per-cell
// versions that measure every edge and every item at every sample.
#include <gtest/gtest.h>
#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pour/geometry.hpp"
#include "pour/grid.hpp"
#include "pour/row_writer.hpp"
#include "pour/stages.hpp"
#include "pour/thin_necks.hpp"
#include "support/arenas.hpp"
#include "support/near_unit_rects.hpp"
#include "support/pour_grids.hpp"
#include "support/standard_board.hpp"

namespace pour {
namespace {

using fixture::inArena;

PourGrid gridAt(double ox, double oy, double step, std::uint64_t nx, std::uint64_t ny) {
  return fixture::gridAt(ox, oy, step, nx, ny);
}

// The value at the sample nearest (x, y).
float at(const PourGrid& g, const float* f, double x, double y) {
  const auto i = static_cast<std::uint64_t>(std::llround((x - g.ox) / g.step));
  const auto j = static_cast<std::uint64_t>(std::llround((y - g.oy) / g.step));
  EXPECT_LT(i, g.nx);
  EXPECT_LT(j, g.ny);
  return f[j * g.nx + i];
}

double refClamp(const PourGrid& g, double v) { return v > g.clampDist ? g.clampDist : std::max(v, -g.clampDist); }

// Every edge at every sample, crossings counted without sorting, the board
// term at every sample.
float referenceZoneCell(const Input& in, const PourGrid& g, std::uint64_t i, std::uint64_t j) {
  const std::vector<Point>& p = in.zone.pts;
  const std::size_t n = p.size();
  const Board& b = in.board;
  const double y = static_cast<double>(j) * g.step + g.oy;
  const double x = static_cast<double>(i) * g.step + g.ox;
  double dmin = std::numeric_limits<double>::infinity();
  std::size_t left = 0;
  for (std::size_t e = 0; e < n; ++e) {
    const Point& a = p[e];
    const Point& c = p[(e + 1) % n];
    dmin = std::min(dmin, segmentDistance(x, y, a.x, a.y, c.x, c.y));
    if ((a.y > y) != (c.y > y) && a.x + ((c.x - a.x) * (y - a.y)) / (c.y - a.y) <= x) ++left;
  }
  const float dist = static_cast<double>(g.clampDistF) > dmin ? static_cast<float>(dmin) : g.clampDistF;
  float v = left % 2 == 1 ? dist : -dist;
  const double qx = b.r - b.w / 2 + std::fabs(x - b.w / 2);
  const double qy = b.r - b.h / 2 + std::fabs(y - b.h / 2);
  const double sd = std::hypot(std::fmax(qx, 0.0), std::fmax(qy, 0.0)) + std::fmin(std::fmax(qx, qy), 0.0) - b.r;
  const double term = refClamp(g, -sd - in.edge);
  if (static_cast<double>(v) > term) v = static_cast<float>(term);
  return v;
}

std::vector<float> referenceZoneField(const Input& in, const PourGrid& g) {
  std::vector<float> out(g.n);
  for (std::uint64_t j = 0; j < g.ny; ++j) {
    for (std::uint64_t i = 0; i < g.nx; ++i) out[j * g.nx + i] = referenceZoneCell(in, g, i, j);
  }
  return out;
}

// Every item at every sample.
std::vector<float> referenceCarve(const PourGrid& g, const std::vector<Carve>& items) {
  std::vector<float> out(g.n, g.clampDistF);
  for (std::uint64_t j = 0; j < g.ny; ++j) {
    for (std::uint64_t i = 0; i < g.nx; ++i) {
      float& v = out[j * g.nx + i];
      for (const Carve& item : items) {
        const double d = refClamp(g, shapeDistance(item.sh, static_cast<double>(i) * g.step + g.ox,
                                                   static_cast<double>(j) * g.step + g.oy) -
                                         item.c);
        if (static_cast<double>(v) > d) v = static_cast<float>(d);
      }
    }
  }
  return out;
}

// Stage 2 as written: every item over every cell of its block, list order,
// the full formula. Cheaper than referenceCarve on large grids with many
// small items, and just as plain.
std::vector<float> referenceCarveBlocks(const PourGrid& g, const std::vector<Carve>& items) {
  std::vector<float> out(g.n, g.clampDistF);
  for (const Carve& item : items) {
    const std::optional<CellBlock> b = g.cellRange(shapeBounds(item.sh), item.c + g.clampDist);
    if (!b) continue;
    for (std::uint64_t j = b->j0; j <= b->j1; ++j) {
      for (std::uint64_t i = b->i0; i <= b->i1; ++i) {
        float& v = out[j * g.nx + i];
        const double d = refClamp(g, shapeDistance(item.sh, static_cast<double>(i) * g.step + g.ox,
                                                   static_cast<double>(j) * g.step + g.oy) -
                                         item.c);
        if (static_cast<double>(v) > d) v = static_cast<float>(d);
      }
    }
  }
  return out;
}

// Byte equality, so that -0 against +0 and NaN payloads count as faults.
::testing::AssertionResult sameBytes(const float* got, const std::vector<float>& want) {
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (std::memcmp(&got[k], &want[k], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "cell " << k << ": got " << got[k] << ", want " << want[k];
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameBytes(const float* a, const float* b, std::uint64_t n) {
  if (std::memcmp(a, b, n * sizeof(float)) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fields differ";
}

// Random zones, boards and obstacles. Half of the coordinates are snapped
// to the sample lattice so that samples land on vertices, on horizontal
// edges and on crossings, and some vertices repeat.
struct Randomizer {
  std::mt19937_64 rng;
  explicit Randomizer(std::uint64_t seed) : rng(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  bool coin() { return std::bernoulli_distribution(0.5)(rng); }
  double coord(double lo, double hi, double step, bool snap) {
    const double v = uniform(lo, hi);
    return snap ? std::round(v / step) * step : v;
  }

  Shape shape(double lo, double hi, double step) {
    if (coin()) {
      const double ax = coord(lo, hi, step, true), ay = coord(lo, hi, step, true);
      const double bx = coin() ? ax : coord(lo, hi, step, false), by = coord(lo, hi, step, false);
      return Cap{ax, ay, bx, by, coin() ? 0.0 : uniform(0, 6 * step)};
    }
    const double a = uniform(0, 6.283185307179586);
    return Rect{coord(lo, hi, step, true), coord(lo, hi, step, false), uniform(0, 8 * step),
                uniform(0, 3 * step), std::cos(a), std::sin(a)};
  }

  Input input() {
    static const double kSteps[] = {1000, 1000.1, 777.7, 2500};
    Input in;
    in.step = kSteps[std::uniform_int_distribution<int>(0, 3)(rng)];
    const double s = in.step;
    in.board = {uniform(20, 60) * s, uniform(20, 60) * s, coin() ? 0.0 : uniform(0, 10 * s)};
    in.edge = coin() ? 0.0 : uniform(0, 3 * s);
    in.clearance = uniform(0, 3 * s);
    const int points = std::uniform_int_distribution<int>(3, 12)(rng);
    const bool snap = coin();
    for (int k = 0; k < points; ++k) {
      if (k > 0 && std::bernoulli_distribution(0.1)(rng)) {
        in.zone.pts.push_back(in.zone.pts.back());
      } else {
        in.zone.pts.push_back({coord(-10 * s, 70 * s, s, snap), coord(-10 * s, 70 * s, s, snap)});
      }
    }
    const int others = std::uniform_int_distribution<int>(0, 30)(rng);
    for (int k = 0; k < others; ++k) {
      in.others.push_back(Carve{shape(-20 * s, 80 * s, s), coin() ? 0.0 : uniform(0, 3 * s)});
    }
    const int relief = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int k = 0; k < relief; ++k) in.relief.push_back(shape(-20 * s, 80 * s, s));
    return in;
  }
};

TEST(ZoneField, MatchesPlainReferenceOnRandomInputs) {
  Randomizer r(0x5eed0001);
  int ran = 0;
  for (int n = 0; n < 200; ++n) {
    const Input in = r.input();
    const Bounds box = zoneBox(in);
    if (box.empty()) continue;
    const PourGrid g = makeGrid(box, in.step);
    ++ran;
    const Field f = buildZoneField(in, g);
    ASSERT_TRUE(sameBytes(f.get(), referenceZoneField(in, g))) << "input " << n;
  }
  EXPECT_GT(ran, 100);
}

TEST(ObstacleFields, MatchPlainReferenceOnRandomInputs) {
  Randomizer r(0x5eed0002);
  for (int n = 0; n < 200; ++n) {
    const Input in = r.input();
    const PourGrid g = makeGrid(Bounds{0, 0, in.board.w, in.board.h}, in.step);
    const ObstacleFields f = buildObstacleFields(in, g);
    ASSERT_TRUE(sameBytes(f.obstacle.get(), referenceCarve(g, in.others))) << "input " << n;
    if (in.relief.empty()) {
      EXPECT_EQ(f.relief, nullptr);
      continue;
    }
    std::vector<Carve> rings;
    for (const Shape& sh : in.relief) rings.push_back(Carve{sh, in.clearance});
    ASSERT_NE(f.relief, nullptr);
    ASSERT_TRUE(sameBytes(f.relief.get(), referenceCarve(g, rings))) << "input " << n;
  }
}

struct SampleCase {
  std::string name;
  double x, y;
  float want;  // compared by bytes: +0 and -0 differ
};

void expectSamples(const PourGrid& g, const float* f, const std::vector<SampleCase>& cases) {
  for (const SampleCase& c : cases) {
    const float got = at(g, f, c.x, c.y);
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.name << ": got " << got << ", want " << c.want;
  }
}

// A 100 µm square zone well inside a large board; the grid reaches far
// enough around it for samples beyond clampDist on both sides.
TEST(ZoneField, SignAndDistanceAwayFromTheBoardEdge) {
  Input in;
  in.step = 1000;
  in.board = {1e6, 1e6, 0};
  in.zone.pts = {{200'000, 200'000}, {300'000, 200'000}, {300'000, 300'000}, {200'000, 300'000}};
  const PourGrid g = gridAt(150'000, 150'000, 1000, 201, 201);
  const Field f = buildZoneField(in, g);
  expectSamples(g, f.get(),
                {
                    {"deep inside", 250'000, 250'000, 4000.0f},
                    {"far outside", 160'000, 160'000, -4000.0f},
                    {"one step inside", 201'000, 250'000, 1000.0f},
                    {"one step outside", 199'000, 250'000, -1000.0f},
                    // x on a crossing counts it: the left side is inside, the
                    // right side has passed both crossings; both hold 0.
                    {"on the left side", 200'000, 250'000, 0.0f},
                    {"on the right side", 300'000, 250'000, -0.0f},
                    // A vertex on the row lies on the smaller-y side.
                    {"on the top side", 250'000, 200'000, 0.0f},
                    {"on the bottom side", 250'000, 300'000, -0.0f},
                });
}

TEST(ZoneField, VertexOnTheRowCrossesOnce) {
  Input in;
  in.step = 1000;
  in.board = {1e6, 1e6, 0};
  in.zone.pts = {{250'000, 200'000}, {300'000, 250'000}, {250'000, 300'000}, {200'000, 250'000}};
  const PourGrid g = gridAt(150'000, 150'000, 1000, 201, 201);
  const Field f = buildZoneField(in, g);
  expectSamples(g, f.get(),
                {
                    {"centre, on the row of two vertices", 250'000, 250'000, 4000.0f},
                    {"left of the left vertex", 190'000, 250'000, -4000.0f},
                    {"right of the right vertex", 310'000, 250'000, -4000.0f},
                    {"left vertex itself", 200'000, 250'000, 0.0f},
                });
}

TEST(ZoneField, RepeatedVertexChangesNothing) {
  Input in;
  in.step = 1000;
  in.board = {1e6, 1e6, 0};
  in.zone.pts = {{200'000, 200'000}, {300'000, 210'000}, {260'000, 300'000}};
  const PourGrid g = gridAt(180'000, 180'000, 1000, 141, 141);
  const Field plain = buildZoneField(in, g);
  for (std::size_t k = 0; k < 3; ++k) {
    Input twice = in;
    twice.zone.pts.insert(twice.zone.pts.begin() + static_cast<std::ptrdiff_t>(k), in.zone.pts[k]);
    const Field f = buildZoneField(twice, g);
    EXPECT_TRUE(sameBytes(f.get(), plain.get(), g.n)) << "vertex " << k << " repeated";
  }
}

struct BoardCase {
  std::string name;
  double edge, r;
  double x, y;
  float want;
};

// A zone much larger than the 100 × 80 µm board, so only the board term
// shapes the field near the board.
TEST(ZoneField, BoardTerm) {
  const double cornerOut = std::hypot(5000.0, 5000.0) - 5000;
  const double cornerNear = std::hypot(4000.0, 4000.0) - 5000;
  const std::vector<BoardCase> cases = {
      {"just inside a side", 0, 0, 1000, 40'000, 1000.0f},
      {"on a side", 0, 0, 0, 40'000, -0.0f},
      {"just outside a side", 0, 0, -1000, 40'000, -1000.0f},
      {"far outside, clamped", 0, 0, -6000, 40'000, -4000.0f},
      {"deep inside", 0, 0, 50'000, 40'000, 4000.0f},
      {"near two sides, nearer one wins", 0, 0, 98'000, 3000, 2000.0f},
      {"sharp corner", 0, 0, 0, 0, -0.0f},
      {"edge kept inside", 500, 0, 1000, 40'000, 500.0f},
      {"edge on a side", 500, 0, 0, 40'000, -500.0f},
      {"edge deep inside", 500, 0, 50'000, 40'000, 4000.0f},
      {"rounded corner point", 0, 5000, 0, 0, static_cast<float>(-cornerOut)},
      {"inside the corner's bend", 0, 5000, 1000, 1000, static_cast<float>(-cornerNear)},
      {"where the bend meets a side", 0, 5000, 5000, 1000, 1000.0f},
      {"corner circle's centre", 0, 5000, 5000, 5000, 4000.0f},
      {"rounded corner far off, clamped", 0, 5000, -8000, -8000, -4000.0f},
  };
  const PourGrid g = gridAt(-10'000, -10'000, 1000, 131, 111);
  for (const BoardCase& c : cases) {
    Input in;
    in.step = 1000;
    in.board = {100'000, 80'000, c.r};
    in.edge = c.edge;
    in.zone.pts = {{-50'000, -50'000}, {150'000, -50'000}, {150'000, 130'000}, {-50'000, 130'000}};
    const Field f = buildZoneField(in, g);
    const float got = at(g, f.get(), c.x, c.y);
    EXPECT_EQ(std::memcmp(&got, &c.want, sizeof got), 0) << c.name << ": got " << got << ", want " << c.want;
    EXPECT_TRUE(sameBytes(f.get(), referenceZoneField(in, g))) << c.name;
  }
}

int allThreads() { return tbb::info::default_concurrency(); }

Field zoneFieldOn(int threads, const Input& in, const PourGrid& g) {
  return inArena(threads, [&] { return buildZoneField(in, g); });
}

// The small standard board, then generated boards that reach for the
// awkward outlines: strongly concave stars, self-crossing point sets, combs
// with thin gaps, many-sided discs over a side, outlines partly off the
// board, repeated vertices, off-lattice steps, board radius from 0 to most
// of a side, edge 0.
TEST(ZoneField, MatchesPlainReferenceOnGeneratedBoardsOnAnyThreadCount) {
  std::vector<std::pair<std::string, Input>> inputs = {{"standard board", boards::standardBoard(200'000)}};
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    inputs.emplace_back("generated board " + std::to_string(seed), boards::randomBoard(seed, 20'000));
  }
  int ran = 0;
  for (const auto& [name, in] : inputs) {
    const Bounds box = zoneBox(in);
    if (box.empty()) continue;
    const PourGrid g = makeGrid(box, in.step);
    const std::vector<float> want = referenceZoneField(in, g);
    for (const int threads : {1, 2, allThreads()}) {
      const Field f = zoneFieldOn(threads, in, g);
      ASSERT_TRUE(sameBytes(f.get(), want)) << name << ", " << threads << " threads";
    }
    ++ran;
  }
  EXPECT_GT(ran, 30);
}

// The board's corner radius and edge gap at their extremes, under a concave
// zone that reaches over the top and right sides of the board.
TEST(ZoneField, BoardRadiusAndEdgeGapExtremes) {
  struct Case {
    std::string name;
    double r, edge;
  };
  const std::vector<Case> cases = {
      {"square corners, no gap", 0, 0},
      {"square corners with a gap", 0, 2500},
      {"small radius, no gap", 3000, 0},
      {"radius of half the short side", 20'000, 700},
      {"radius past half the short side", 45'000, 0},
      {"gap past the middle of the board", 5000, 25'000},
  };
  Input base;
  base.step = 1000;
  base.board = {60'000, 40'000, 0};
  for (int k = 0; k < 24; ++k) {
    const double a = k * 6.283185307179586 / 24;
    const double rad = k % 2 == 0 ? 30'000 : 12'000;
    Point p{50'000 + rad * std::cos(a), 8000 + rad * std::sin(a)};
    if (k % 4 == 0) p = {std::round(p.x / 1000) * 1000, std::round(p.y / 1000) * 1000};  // on sample rows
    base.zone.pts.push_back(p);
  }
  const PourGrid g = makeGrid(zoneBox(base), base.step);
  for (const Case& c : cases) {
    Input in = base;
    in.board.r = c.r;
    in.edge = c.edge;
    const std::vector<float> want = referenceZoneField(in, g);
    for (const int threads : {1, 2, allThreads()}) {
      const Field f = zoneFieldOn(threads, in, g);
      EXPECT_TRUE(sameBytes(f.get(), want)) << c.name << ", " << threads << " threads";
    }
  }
}

// Fields this large are written with streaming stores. Sampled rows (the
// first and last few, where the board term covers whole rows, and a spread
// of others) against the reference, and the whole field the same on one and
// on all threads.
TEST(ZoneField, LargeFieldMatchesReferenceOnSampledRows) {
  const Input in = boards::standardBoard(9e6);
  const PourGrid g = makeGrid(zoneBox(in), in.step);
  ASSERT_GE(g.n, kStreamCells);
  const Field one = zoneFieldOn(1, in, g);
  const Field all = zoneFieldOn(allThreads(), in, g);
  EXPECT_TRUE(sameBytes(one.get(), all.get(), g.n));
  for (std::uint64_t j = 0; j < g.ny; j = (j < 6 || j + 7 >= g.ny) ? j + 1 : std::min(j + 37, g.ny - 6)) {
    for (std::uint64_t i = 0; i < g.nx; ++i) {
      const float want = referenceZoneCell(in, g, i, j);
      ASSERT_EQ(std::memcmp(&all[j * g.nx + i], &want, sizeof want), 0) << "cell " << i << ", row " << j;
    }
  }
}

// A capsule from (0, 0) to (10 µm, 0) with radius 2 µm; samples every µm.
TEST(ObstacleFields, CapsuleKeepsItsClearance) {
  const PourGrid g = gridAt(-10'000, -10'000, 1000, 31, 21);
  struct Case {
    double c;
    std::vector<SampleCase> samples;
  };
  const std::vector<Case> cases = {
      {0,
       {{"on the axis", 5000, 0, -2000.0f},
        {"on the outline", 5000, 2000, 0.0f},
        {"outside", 5000, 3000, 1000.0f},
        {"far away", 5000, 9000, 4000.0f},
        {"deep inside is not clamped past the radius", 0, 0, -2000.0f}}},
      {1000,
       {{"on the outline", 5000, 2000, -1000.0f},
        {"at the clearance", 5000, 3000, 0.0f},
        {"beyond the clearance", 5000, 4000, 1000.0f},
        {"round end", 14'000, 0, 1000.0f}}},
  };
  for (const Case& c : cases) {
    Input in;
    in.step = 1000;
    in.others = {Carve{Cap{0, 0, 10'000, 0, 2000}, c.c}};
    const ObstacleFields f = buildObstacleFields(in, g);
    SCOPED_TRACE(c.c);
    expectSamples(g, f.obstacle.get(), c.samples);
    EXPECT_EQ(f.relief, nullptr);
  }
}

TEST(ObstacleFields, ItemsOffOrPartlyOffTheGrid) {
  const PourGrid g = gridAt(0, 0, 1000, 20, 20);
  struct Case {
    std::string name;
    Carve item;
    bool touches;
  };
  const std::vector<Case> cases = {
      {"wholly left", Carve{Cap{-30'000, 5000, -20'000, 5000, 1000}, 1000}, false},
      {"wholly below", Carve{Rect{5000, 60'000, 3000, 3000, 1, 0}, 0}, false},
      // Its shape misses the grid, but its clearance reaches in.
      {"clearance reaches in", Carve{Cap{-6000, 5000, -6000, 8000, 1000}, 3000}, true},
      {"across the left side", Carve{Cap{-5000, 5000, 5000, 5000, 2000}, 0}, true},
      {"over the bottom-right corner", Carve{Rect{19'000, 19'000, 4000, 2000, 0.6, 0.8}, 500}, true},
  };
  for (const Case& c : cases) {
    Input in;
    in.step = 1000;
    in.others = {c.item};
    const ObstacleFields f = buildObstacleFields(in, g);
    const std::vector<float> want = referenceCarve(g, in.others);
    EXPECT_TRUE(sameBytes(f.obstacle.get(), want)) << c.name;
    const bool lowered = std::any_of(want.begin(), want.end(), [&](float v) { return v < g.clampDistF; });
    EXPECT_EQ(lowered, c.touches) << c.name;
  }
}

// Samples far from an item skip its hypot; these items put samples exactly
// at, just inside and just outside that reach, or make the reach itself odd.
TEST(ObstacleFields, FarSamplesMatchTheFullFormula) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PourGrid g = gridAt(-20'000, -20'000, 1000, 41, 41);
  struct Case {
    std::string name;
    Carve item;
  };
  const std::vector<Case> cases = {
      {"reach on the lattice", Carve{Cap{0, 0, 0, 0, 1000}, 1000}},
      {"reach a hair past the lattice", Carve{Cap{0, 0, 5000, 0, 1000.0000001}, 999.9999999}},
      {"reach on the lattice around a 45° track's ends", Carve{Cap{0, 0, -7000, -7000, 1000}, 1000}},
      {"reach a hair inside the lattice beside a steep track",
       Carve{Cap{-6000.0000001, -15'000, -6000, 15'000, 0}, 1999.9999999}},
      {"rect reach on the lattice", Carve{Rect{0, 0, 3000, 2000, 1, 0}, 1000}},
      {"huge radius, far centre", Carve{Cap{-1e12 - 9000, 0, -1e12 - 9000, 0, 1e12}, 0}},
      {"huge rect", Carve{Rect{0, -1e12 - 5000, 1e12, 1e12, 1, 0}, 500}},
      {"negative clearance", Carve{Cap{0, 0, 8000, 8000, 3000}, -2000}},
      {"clearance cancelling the reach", Carve{Rect{0, 0, 3000, 3000, 0.6, 0.8}, -4000}},
      {"zero-size rect", Carve{Rect{1000, 1000, 0, 0, 1, 0}, 2000}},
      {"NaN radius", Carve{Cap{0, 0, 1000, 0, nan}, 0}},
      {"deep inside, boundary on the lattice", Carve{Cap{0, 0, 0, 0, 12'000}, 3000}},
      {"deep inside a track", Carve{Cap{-15'000, 1000, 15'000, 1000, 7000}, 500}},
      {"square rect, diagonals tie", Carve{Rect{0, 0, 7000, 7000, 1, 0}, 0}},
      {"rect inside with clearance", Carve{Rect{500, 0, 9000, 6000, 0.8, 0.6}, 2500}},
      {"cosine and sine not a unit pair", Carve{Rect{0, 0, 3000, 2000, 1.2, 0.9}, 500}},
      {"negative half width", Carve{Rect{0, 0, -6000, 2000, 1, 0}, 1000}},
      // Deep cores: the rows and columns next to a core's edge hold values
      // just above -clampDist, which the core must leave to the formula.
      {"core of a long track, its edge between two rows", Carve{Cap{-15'000, 0, 15'000, 0, 5'300}, 500}},
      {"core of a 45° track", Carve{Cap{-10'000, -10'000, 10'000, 10'000, 6'000}, 0}},
      {"core of a short track: mostly its round ends", Carve{Cap{0, 300, 1'000, 300, 7'000}, 0}},
      {"core of a round pad", Carve{Cap{500, -500, 500, -500, 9'500}, 250}},
      {"rect core with a clearance past clampDist", Carve{Rect{0, 0, 9'000, 6'000, 0.6, 0.8}, 5'000}},
      // (6000, 4000) lies 1163 nm off a corner: not deep, though it lies
      // within the clearance's reach past clampDist (1090 nm) of each side's line.
      {"rect core beside a corner", Carve{Rect{0, 0, 4'950, 3'500, 1, 0}, 5'100}},
      {"rect core, edges on the lattice", Carve{Rect{0, 0, 8'000, 6'000, 1, 0}, 0}},
      {"rect core, cosine and sine not a unit pair", Carve{Rect{0, 0, 12'000, 9'000, 1.2, 0.9}, 500}},
  };
  for (const Case& c : cases) {
    std::vector<float> field(g.n, g.clampDistF);
    carveShapes(g, field.data(), {c.item});
    EXPECT_TRUE(sameBytes(field.data(), referenceCarve(g, {c.item}))) << c.name;
  }
}

// Ring samples take sqrt of the squared length instead of hypot only where
// both give the same f32. These samples are built to sit right at an f32
// rounding boundary, where the two do round apart: each must keep hypot's.
TEST(ObstacleFields, RingValuesWhereSquareRootAndHypotRoundApart) {
  // The sample at the origin is the only one that matters; a point capsule
  // at -(dx, dy) puts its offset at exactly (dx, dy).
  const PourGrid g = gridAt(0, 0, 1000, 3, 3);
  std::mt19937_64 rng(0x5eed0004);
  std::uniform_real_distribution<double> value(-3900, 3900), radius(0, 3000), side(0.1, 0.9);
  int apart = 0;
  for (int n = 0; n < 4000 && apart < 40; ++n) {
    // A value halfway between two neighbouring floats, and a length that
    // reaches it as closely as doubles allow.
    const float f = static_cast<float>(value(rng));
    const double mid = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 1e9f))) / 2;
    const double r = std::round(radius(rng));
    const double c = std::round(radius(rng) / 3);
    const double len = mid + r + c;
    if (!(len > 0)) continue;
    const double dx = len * side(rng);
    const double dy = std::sqrt(len * len - dx * dx);
    const float viaSqrt = static_cast<float>((std::sqrt(dx * dx + dy * dy) - r) - c);
    const float viaHypot = static_cast<float>((std::hypot(dx, dy) - r) - c);
    if (std::memcmp(&viaSqrt, &viaHypot, sizeof(float)) == 0) continue;
    ++apart;
    std::vector<float> field(g.n, g.clampDistF);
    const std::vector<Carve> items = {Carve{Cap{-dx, -dy, -dx, -dy, r}, c}};
    carveShapes(g, field.data(), items);
    ASSERT_EQ(std::memcmp(&field[0], &viaHypot, sizeof(float)), 0)
        << "dx=" << dx << " dy=" << dy << " r=" << r << " c=" << c << ": got " << field[0] << ", want " << viaHypot;
    EXPECT_TRUE(sameBytes(field.data(), referenceCarve(g, items)));
  }
  EXPECT_GE(apart, 40);
}

// Samples beside a track's body take the distance to its line, with no
// division and no square root, only where that surely rounds to the
// formula's f32. Tilted tracks put the sample at an f32 rounding boundary,
// or a hair either side of ±clampDist, near the origin and a metre from it
// (where rounding is coarser), with the foot of the sample sometimes exactly
// on an end of the track, where the body stops.
TEST(ObstacleFields, TrackBodyValuesAtRoundingBoundaries) {
  std::mt19937_64 rng(0x5eed0006);
  std::uniform_real_distribution<double> unit(0, 1);
  int apart = 0;
  int atClamp = 0;
  for (int n = 0; n < 3000; ++n) {
    const double base = n % 2 == 0 ? 0.0 : 1e9;
    const PourGrid g = gridAt(base - 1000, base - 1000, 1000, 3, 3);  // sample 4 at (base, base)
    const double r = std::round(unit(rng) * 3000);
    const double c = std::round(unit(rng) * 1000);
    double value = 0;
    if (n % 5 == 0) {
      // A hair inside or outside ±clampDist.
      value = (unit(rng) < 0.5 ? -1 : 1) * (g.clampDist + (unit(rng) - 0.5) * (base == 0 ? 1e-9 : 1e-4));
    } else {
      const float f = static_cast<float>((unit(rng) * 2 - 1) * 3900);
      value = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 1e9f))) / 2;
    }
    const double h = value + r + c;
    if (!(h > 0)) continue;
    const double a = unit(rng) * 6.283185307179586;
    const double ux = std::cos(a), uy = std::sin(a);
    const double fx = base + uy * h, fy = base - ux * h;  // the foot: h from the sample across the track
    const double back = n % 3 == 0 ? 0.0 : unit(rng) * 20'000;
    const double ahead = n % 7 == 0 ? 0.0 : unit(rng) * 20'000;
    const Cap cap{fx - ux * back, fy - uy * back, fx + ux * ahead, fy + uy * ahead, r};
    // What the formula gives, and what the line's distance gives.
    const auto f32 = [](double v) { return static_cast<float>(v); };
    const float formula = f32(refClamp(g, capDistance(cap, base, base) - c));
    const double dx = cap.bx - cap.ax, dy = cap.by - cap.ay;
    const double line = std::fabs((base - cap.ax) * dy - (base - cap.ay) * dx) * (1 / std::sqrt(dx * dx + dy * dy));
    const float viaLine = f32(refClamp(g, (line - r) - c));
    if (std::memcmp(&formula, &viaLine, sizeof(float)) != 0) ++apart;
    if (std::fabs(std::fabs(value) - g.clampDist) < 1e-3) ++atClamp;
    std::vector<float> field(g.n, g.clampDistF);
    const std::vector<Carve> items = {Carve{cap, c}};
    carveShapes(g, field.data(), items);
    ASSERT_EQ(std::memcmp(&field[4], &formula, sizeof(float)), 0)
        << "case " << n << ": got " << field[4] << ", want " << formula << " (line's: " << viaLine << ")";
    ASSERT_TRUE(sameBytes(field.data(), referenceCarve(g, items))) << "case " << n;
  }
  EXPECT_GE(apart, 100);
  EXPECT_GE(atClamp, 100);
}

TEST(ObstacleFields, RotatedRectAtEveryAngle) {
  const PourGrid g = gridAt(-20'000, -20'000, 1000, 41, 41);
  for (int deg = 0; deg < 360; deg += 15) {
    const double a = deg * 3.141592653589793 / 180;
    Input in;
    in.step = 1000;
    in.others = {Carve{Rect{300, -200, 9000, 1500, std::cos(a), std::sin(a)}, 1200}};
    const ObstacleFields f = buildObstacleFields(in, g);
    EXPECT_TRUE(sameBytes(f.obstacle.get(), referenceCarve(g, in.others))) << deg << "°";
  }
}

TEST(ObstacleFields, RectWithAxesThatAreNoRotationFollowsTheFormula) {
  // Only a cosine and a sine make a rotation. Other pairs (scaled or sheared
  // projections) still get the formula's value at every sample of the
  // item's block; the block is what a rotation would reach, so samples past
  // it keep clampDist even where a stretched shape would lower them.
  const PourGrid g = gridAt(-20'000, -20'000, 1000, 41, 41);
  struct Case {
    double c, s;
  };
  const Case cases[] = {{0, 0}, {2, 0}, {0.5, 0.5}, {3, -4}, {1e-3, 1e3}, {1e6, 1e6}, {-1e9, 2}, {1, 1e-8}};
  for (const Case& k : cases) {
    for (double clearance : {0.0, 1200.0, 9000.0}) {
      Input in;
      in.step = 1000;
      in.others = {Carve{Rect{300, -200, 9000, 1500, k.c, k.s}, clearance},
                   Carve{Rect{1e12, 1e12, 1e12, 1e12, k.c, k.s}, clearance}};
      const ObstacleFields f = buildObstacleFields(in, g);
      EXPECT_TRUE(sameBytes(f.obstacle.get(), referenceCarveBlocks(g, in.others)))
          << "c " << k.c << " s " << k.s << " clearance " << clearance;
    }
  }
}

TEST(ObstacleFields, RectsWithNearlyUnitAxesFollowTheFormula) {
  // Axes that are a rotation only to within a rounding scale the formula's
  // projections by c² + s²: over a half-size of 1e11 nm and more that moves
  // the outline by whole steps, and windows and cores must follow it. Each
  // case puts a side or a corner of such rectangles through the grid, with
  // no clearance, a small one, and one past clampDist (two crossing boxes
  // for its core), and a short track beside them.
  fixture::NearUnitRects gen(0x5eed0013);
  int lowered = 0;
  for (int n = 0; n < 400; ++n) {
    const double step = n % 4 == 0 ? 777.7 : 1000;
    const PourGrid g = gridAt(-10 * step, -10 * step, step, 31, 27);
    std::vector<Carve> items;
    const int rects = 1 + gen.pick(3);
    for (int k = 0; k < rects; ++k) {
      const double clearances[] = {0, gen.uniform(0, 3 * step), gen.uniform(4 * step, 9 * step)};
      items.push_back(Carve{gen.near(g), clearances[gen.pick(3)]});
    }
    if (gen.coin()) {
      const double y = g.oy + gen.uniform(0, 26) * step;
      items.push_back(Carve{Cap{g.ox + 5 * step, y, g.ox + 25 * step, y, step}, 0});
    }
    std::vector<float> field(g.n, g.clampDistF);
    carveShapes(g, field.data(), items);
    const std::vector<float> want = referenceCarve(g, items);
    ASSERT_TRUE(sameBytes(field.data(), want)) << "case " << n;
    lowered += std::count_if(want.begin(), want.end(), [&](float v) { return v < g.clampDistF; }) > 0 ? 1 : 0;
  }
  EXPECT_GT(lowered, 300);
}

TEST(ObstacleFields, OverlapKeepsTheSmallerValueInAnyOrder) {
  const PourGrid g = gridAt(0, 0, 1000, 30, 30);
  Input in;
  in.step = 1000;
  in.others = {Carve{Cap{5000, 15'000, 25'000, 15'000, 1000}, 500},
               Carve{Rect{15'000, 15'000, 2000, 8000, 1, 0}, 0},
               Carve{Cap{15'000, 16'000, 15'000, 16'000, 3000}, 2000}};
  const ObstacleFields forward = buildObstacleFields(in, g);
  std::reverse(in.others.begin(), in.others.end());
  const ObstacleFields backward = buildObstacleFields(in, g);
  EXPECT_TRUE(sameBytes(forward.obstacle.get(), backward.obstacle.get(), g.n));
  EXPECT_TRUE(sameBytes(forward.obstacle.get(), referenceCarve(g, in.others)));
  // Where all three reach, the deepest one decides: 3 µm inside the round
  // pad plus its 2 µm clearance is past the clamp.
  EXPECT_EQ(at(g, forward.obstacle.get(), 15'000, 16'000), -4000.0f);
  EXPECT_EQ(at(g, forward.obstacle.get(), 15'000, 10'000), -2000.0f);
}

// A cell already at -clampDist cannot be lowered further and is passed
// over; one a hair above it still takes a deeper item's value.
TEST(ObstacleFields, CellsJustAboveTheFloorAreStillLowered) {
  const PourGrid g = gridAt(-2000, -2000, 1000, 5, 5);
  struct Case {
    std::string name;
    double firstRadius, secondRadius;  // point capsules at the origin: value -radius there
    float want;
  };
  const std::vector<Case> cases = {
      {"deeper second item", 3'999.5, 3'999.8, -3'999.8f},
      {"deeper first item", 3'999.8, 3'999.5, -3'999.8f},
      {"first at the floor", 4'000, 3'999.9, -4'000.0f},
      {"second past the floor", 3'999.99, 4'500, -4'000.0f},
  };
  for (const Case& c : cases) {
    const std::vector<Carve> items = {Carve{Cap{0, 0, 0, 0, c.firstRadius}, 0},
                                      Carve{Cap{0, 0, 0, 0, c.secondRadius}, 0}};
    std::vector<float> field(g.n, g.clampDistF);
    carveShapes(g, field.data(), items);
    EXPECT_EQ(at(g, field.data(), 0, 0), c.want) << c.name;
    EXPECT_TRUE(sameBytes(field.data(), referenceCarve(g, items))) << c.name;
  }
}

TEST(ObstacleFields, ReliefRingsUseTheZoneClearance) {
  const PourGrid g = gridAt(0, 0, 1000, 30, 30);
  Input in;
  in.step = 1000;
  in.clearance = 1500;
  in.others = {Carve{Cap{3000, 3000, 3000, 3000, 1000}, 0}};

  const ObstacleFields none = buildObstacleFields(in, g);
  EXPECT_EQ(none.relief, nullptr);

  in.relief = {Cap{20'000, 20'000, 20'000, 20'000, 2000}};
  const ObstacleFields one = buildObstacleFields(in, g);
  ASSERT_NE(one.relief, nullptr);
  expectSamples(g, one.relief.get(),
                {{"pad centre", 20'000, 20'000, -3500.0f},
                 {"pad outline", 22'000, 20'000, -1500.0f},
                 {"outer rim of the ring", 20'000, 16'000, 500.0f},
                 {"far from the pad", 5000, 25'000, 4000.0f},
                 {"at the obstacle, which is not its business", 3000, 3000, 4000.0f}});
  // The relief pad leaves the obstacle field alone.
  EXPECT_TRUE(sameBytes(one.obstacle.get(), none.obstacle.get(), g.n));
}

TEST(Fields, CarveShapesWithNoItemsLeavesTheField) {
  const PourGrid g = gridAt(0, 0, 1000, 9, 9);
  std::vector<float> field(g.n, 7.0f);
  carveShapes(g, field.data(), {});
  EXPECT_TRUE(std::all_of(field.begin(), field.end(), [](float v) { return v == 7.0f; }));
}

TEST(Fields, SameBytesOnOneAndEightThreads) {
  Randomizer r(0x5eed0003);
  Input in = r.input();
  in.step = 1000.1;
  in.board = {400'000, 300'000, 20'000};
  in.edge = 700;
  in.zone.pts.clear();
  for (int k = 0; k < 60; ++k) {
    const double a = k * 6.283185307179586 / 60;
    const double rad = (k % 2 == 0 ? 150'000 : 110'000);
    in.zone.pts.push_back({200'000 + rad * std::cos(a), 150'000 + rad * std::sin(a)});
  }
  in.others.clear();
  for (int k = 0; k < 3000; ++k) in.others.push_back(Carve{r.shape(-10'000, 410'000, 1000), r.uniform(0, 2000)});
  in.relief.clear();
  for (int k = 0; k < 50; ++k) in.relief.push_back(r.shape(0, 400'000, 1000));
  const PourGrid g = makeGrid(zoneBox(in), in.step);

  auto run = [&](int threads) {
    struct Out {
      Field zone;
      ObstacleFields obstacles;
    } out;
    inArena(threads, [&] {
      out.zone = buildZoneField(in, g);
      out.obstacles = buildObstacleFields(in, g);
    });
    return out;
  };
  const auto one = run(1);
  const auto eight = run(8);
  EXPECT_TRUE(sameBytes(one.zone.get(), eight.zone.get(), g.n));
  EXPECT_TRUE(sameBytes(one.obstacles.obstacle.get(), eight.obstacles.obstacle.get(), g.n));
  ASSERT_NE(one.obstacles.relief, nullptr);
  EXPECT_TRUE(sameBytes(one.obstacles.relief.get(), eight.obstacles.relief.get(), g.n));
}

// ---- stage 2 as the fill runs it ------------------------------------------------

// The smaller of two reals; a NaN operand yields the other.
float refMin(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

using CarveFn = std::vector<float> (*)(const PourGrid&, const std::vector<Carve>&);

// What carveAndMerge must leave: the zone lowered to the obstacles, the fill
// field, and the blockers with whether there are any.
struct StageTwo {
  std::vector<float> zone, fill;
  std::vector<std::uint8_t> blocked;
  bool any = false;
};

StageTwo expectedStageTwo(const Input& in, const PourGrid& g, const std::vector<float>& zone, CarveFn carve) {
  const std::vector<float> obstacle = carve(g, in.others);
  std::vector<Carve> rings;
  for (const Shape& sh : in.relief) rings.push_back(Carve{sh, in.clearance});
  const std::vector<float> relief = in.relief.empty() ? std::vector<float>(g.n, g.clampDistF) : carve(g, rings);
  StageTwo want;
  for (std::uint64_t k = 0; k < g.n; ++k) {
    want.zone.push_back(refMin(zone[k], obstacle[k]));
    want.fill.push_back(refMin(want.zone[k], relief[k]));
    want.blocked.push_back(obstacle[k] <= 0 || (!in.relief.empty() && relief[k] <= 0) ? 1 : 0);
    want.any = want.any || want.blocked[k] == 1;
  }
  return want;
}

// The blockers in the layout the input's removal reads: nothing, a 0/1
// mask, or per row the columns to the nearest blocker capped at `cap`.
::testing::AssertionResult sameBlockers(const Input& in, const PourGrid& g, const NeckBlockers& got,
                                        const StageTwo& want) {
  const BlockerLayout layout = blockerLayout(thinNeckParams(in.zone.minWidth, in.step));
  if (got.form != layout.form || got.cap != layout.cap) return ::testing::AssertionFailure() << "layout";
  if (layout.form == NeckBlockers::Form::None) {
    if (got.cells != nullptr) return ::testing::AssertionFailure() << "blockers kept though the removal does not run";
    return ::testing::AssertionSuccess();
  }
  if (got.any != want.any) return ::testing::AssertionFailure() << "any: got " << got.any;
  if ((got.copper != nullptr) != (layout.form == NeckBlockers::Form::Runs)) {
    return ::testing::AssertionFailure() << "copper bits kept for the wrong layout";
  }
  if (got.copper != nullptr) {
    const std::uint64_t rowBytes = (g.nx + 7) / 8;
    for (std::uint64_t j = 0; j < g.ny; ++j) {
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        const bool bit = (got.copper[j * rowBytes + i / 8] >> (i % 8) & 1) != 0;
        if (bit != (want.fill[j * g.nx + i] > 0)) {
          return ::testing::AssertionFailure() << "copper bit at " << i << "," << j << ": got " << bit;
        }
      }
    }
  }
  for (std::uint64_t j = 0; j < g.ny; ++j) {
    for (std::uint64_t i = 0; i < g.nx; ++i) {
      std::uint64_t wantByte = want.blocked[j * g.nx + i];
      if (layout.form == NeckBlockers::Form::Runs) {
        wantByte = layout.cap;
        for (std::uint64_t u = 0; u < g.nx; ++u) {
          if (want.blocked[j * g.nx + u] == 1) wantByte = std::min<std::uint64_t>(wantByte, u > i ? u - i : i - u);
        }
      }
      if (got.cells[j * g.nx + i] != wantByte) {
        return ::testing::AssertionFailure() << "blockers at " << i << "," << j << ": got "
                                             << int(got.cells[j * g.nx + i]) << ", want " << wantByte;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// carveAndMerge on 1, 2 and 8 threads, each against `want`.
void expectStageTwo(const Input& in, const PourGrid& g, const std::vector<float>& zone, const StageTwo& want,
                    const std::string& name) {
  for (int threads : {1, 2, 8}) {
    std::vector<float> z = zone;
    const CarvedFields got = inArena(threads, [&] { return carveAndMerge(in, g, z.data()); });
    EXPECT_TRUE(sameBytes(z.data(), want.zone)) << name << ", zone, " << threads << " threads";
    EXPECT_TRUE(sameBytes(got.fill.get(), want.fill)) << name << ", fill, " << threads << " threads";
    EXPECT_TRUE(sameBlockers(in, g, got.blockers, want)) << name << ", " << threads << " threads";
  }
}

TEST(CarveAndMerge, MatchesPlainReferenceOnRandomInputs) {
  Randomizer r(0x5eed0005);
  // No removal, a gate that fails (rc < 1), row runs (small and widest
  // bounded window), and the exact transform's mask (rc 40: w = 41).
  const double widths[] = {0, 1.5, 3, 20, 78, 80};
  int ran = 0;
  for (int n = 0; n < 120; ++n) {
    Input in = r.input();
    in.zone.minWidth = widths[n % 6] * in.step;
    const Bounds box = zoneBox(in);
    if (box.empty()) continue;
    ++ran;
    const PourGrid g = makeGrid(box, in.step);
    const Field zf = buildZoneField(in, g);
    const std::vector<float> zone(zf.get(), zf.get() + g.n);
    expectStageTwo(in, g, zone, expectedStageTwo(in, g, zone, referenceCarve), "input " + std::to_string(n));
  }
  EXPECT_GT(ran, 60);
}

TEST(CarveAndMerge, StandardBoardMatchesTheReference) {
  struct Case {
    std::string name;
    Input in;
  };
  std::vector<Case> cases;
  cases.push_back({"the whole board at 200 k cells", boards::standardBoard(200e3)});
  // A 12 × 9 mm window of the board at its 40 M-cell step: items are many
  // cells wide there, so their deep cores and rings take most samples, and
  // most items lie off the grid.
  Input window = boards::standardBoard(40e6);
  window.zone.pts = {{70 * boards::kMm, 50 * boards::kMm},
                     {82 * boards::kMm, 50 * boards::kMm},
                     {82 * boards::kMm, 59 * boards::kMm},
                     {70 * boards::kMm, 59 * boards::kMm}};
  cases.push_back({"a window at the 40 M-cell step", window});
  Input noRelief = boards::standardBoard(150e3, 2);
  noRelief.relief.clear();
  noRelief.zone.minWidth = 0;
  cases.push_back({"no relief, no removal", noRelief});
  for (const Case& c : cases) {
    const PourGrid g = makeGrid(zoneBox(c.in), c.in.step);
    ASSERT_LT(g.n, 400'000u) << c.name;
    const Field zf = buildZoneField(c.in, g);
    const std::vector<float> zone(zf.get(), zf.get() + g.n);
    expectStageTwo(c.in, g, zone, expectedStageTwo(c.in, g, zone, referenceCarveBlocks), c.name);
  }
}

TEST(CarveAndMerge, RectsWithNearlyUnitAxesOnAnyThreadCount) {
  // The fill's own pass over such rectangles, as obstacles and as relief
  // pads, on 1, 2 and 8 threads, with a neck removal that reads the
  // blockers they leave.
  fixture::NearUnitRects gen(0x5eed0014);
  for (int n = 0; n < 60; ++n) {
    Input in;
    in.step = 1000;
    in.board = {60'000, 50'000, 0};
    in.clearance = gen.uniform(0, 2000);
    in.zone.pts = {{0, 0}, {60'000, 0}, {60'000, 50'000}, {0, 50'000}};
    in.zone.minWidth = (n % 3 == 0 ? 0 : n % 3 == 1 ? 11 : 90) * in.step;
    const PourGrid g = makeGrid(zoneBox(in), in.step);
    for (int k = 0; k < 3; ++k) in.others.push_back(Carve{gen.near(g), gen.coin() ? 0 : gen.uniform(0, 9000)});
    in.relief.push_back(gen.near(g));
    const Field zf = buildZoneField(in, g);
    const std::vector<float> zone(zf.get(), zf.get() + g.n);
    expectStageTwo(in, g, zone, expectedStageTwo(in, g, zone, referenceCarve), "input " + std::to_string(n));
  }
}

}  // namespace
}  // namespace pour
