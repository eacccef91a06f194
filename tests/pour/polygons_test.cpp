// Contours of the fill field and the polygons made from them: marching
// squares, the loop walk, simplification, rounding, holes and the final order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"
#include "support/arenas.hpp"
#include "support/pour_grids.hpp"
#include "support/standard_board.hpp"

namespace pour {
namespace {

// Also the scale of blobField values: one cell of distance becomes S, so those fields run from -4
// S to 4 S.
constexpr double S = 100'000;  // grid step of the drawn fields, nm
// With kIn and kOut at ±S/2, a crossing at t = f0 / (f0 - f1) comes out as 50000 / 100000 = 0.5.
constexpr float kIn = 50'000.0f;
constexpr float kOut = -50'000.0f;

using fixture::Art;
// '#' inside, '.' outside. With ±step/2 every crossing sits mid-edge.
Art art(const std::vector<std::string>& rows) { return fixture::art(rows, kIn, kOut); }

// Counts come first and the origin last, the reverse of fixture::gridAt's order, so most calls can
// leave the origin at 0 and the step at S.
PourGrid gridFor(std::uint64_t nx, std::uint64_t ny, double step = S, double ox = 0, double oy = 0) {
  return fixture::gridAt(ox, oy, step, nx, ny);
}

using fixture::inArena;
using fixture::threadCounts;

// Byte for byte, which is stricter than ==: 0.0 and -0.0 differ, while NaN coordinates with the
// same bits count as equal.
bool sameBits(const Ring& a, const Ring& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Point)) == 0;
}

// Loops must agree in count, order, insideIndex and every bit of every point, so the same loops
// found in another order fail.
bool sameLoops(const std::vector<ContourLoop>& a, const std::vector<ContourLoop>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t n = 0; n < a.size(); ++n) {
    if (a[n].insideIndex != b[n].insideIndex || !sameBits(a[n].pts, b[n].pts)) return false;
  }
  return true;
}

// Smooth blobs: the field is positive inside circles of random size, with
// distances that give the contour realistic, non-midpoint crossings.
std::vector<float> blobField(std::mt19937& rng, std::uint64_t nx, std::uint64_t ny, int blobs, double maxR = 0) {
  // The radius cap defaults to a fifth of the shorter side, e.g. 18 cells on a 120 × 90 grid.
  if (maxR == 0) maxR = static_cast<double>(std::min(nx, ny)) / 5;
  std::uniform_real_distribution<double> x(0, static_cast<double>(nx)), y(0, static_cast<double>(ny)), r(0.3, maxR);
  std::vector<double> cx(blobs), cy(blobs), cr(blobs), sign(blobs);
  for (int b = 0; b < blobs; ++b) {
    cx[b] = x(rng);
    cy[b] = y(rng);
    // Blobs 3, 7, 11 and so on are holes.
    cr[b] = r(rng);
    sign[b] = b % 4 == 3 ? -1 : 1;  // some blobs cut holes
  }
  std::vector<float> f(nx * ny);
  for (std::uint64_t j = 0; j < ny; ++j) {
    for (std::uint64_t i = 0; i < nx; ++i) {
      // A cell far from every blob keeps -4 cells and is outside.
      double v = -4;
      for (int b = 0; b < blobs; ++b) {
        // d is how far, in cells, the point lies inside blob b's rim; it is negative outside it.
        const double d = cr[b] - std::hypot(static_cast<double>(i) - cx[b], static_cast<double>(j) - cy[b]);
        // Copper blobs raise v to the deepest depth, and a hole blob pulls v to -d or below. Blobs
        // apply in order, so a copper blob after a hole can fill it again: max(-2, 1) = 1.
        v = sign[b] > 0 ? std::max(v, d) : std::min(v, -d);
      }
      // Clamped in cells, then scaled: v = 1.5 becomes 150000, and v = -9 becomes -400000.
      f[j * nx + i] = static_cast<float>(std::clamp(v, -4.0, 4.0) * S);
    }
  }
  return f;
}

// ------------------------------------------------------------ references

// Marching squares straight from the table, one square at a time.
std::vector<Segment> referenceSegments(const std::vector<float>& f, std::uint64_t nx, std::uint64_t ny) {
  static const std::map<int, std::vector<std::string>> table = {
      {1, {"TL"}}, {2, {"RT"}}, {3, {"RL"}}, {4, {"BR"}}, {5, {"TL", "BR"}}, {6, {"BT"}},  {7, {"BL"}},
      {8, {"LB"}}, {9, {"TB"}}, {10, {"RT", "LB"}}, {11, {"RB"}}, {12, {"LR"}}, {13, {"TR"}}, {14, {"LT"}}};
  std::vector<Segment> out;
  for (std::uint64_t j = 0; j + 1 < ny; ++j) {
    for (std::uint64_t i = 0; i + 1 < nx; ++i) {
      // Only strictly positive values are inside, so 0, -0 and NaN are all outside, since NaN > 0
      // is false.
      const auto in = [&](std::uint64_t ci, std::uint64_t cj) { return f[cj * nx + ci] > 0; };
      const int code = (in(i, j) ? 1 : 0) + (in(i + 1, j) ? 2 : 0) + (in(i + 1, j + 1) ? 4 : 0) +
                       (in(i, j + 1) ? 8 : 0);
      const auto it = table.find(code);
      if (it == table.end()) continue;
      // The default branch is R: the vertical edge owned by the square's top-right point.
      const auto side = [&](char c) -> std::uint64_t {
        switch (c) {
          case 'T': return 2 * (j * nx + i);
          case 'B': return 2 * ((j + 1) * nx + i);
          case 'L': return 2 * (j * nx + i) + 1;
          default: return 2 * (j * nx + i + 1) + 1;
        }
      };
      // Pieces go out in table order, square by square along each row, and rows top to bottom.
      // squareSegments must give this same order.
      for (const std::string& s : it->second) out.push_back({side(s[0]), side(s[1])});
    }
  }
  return out;
}

// Finds the zero crossing on edge e by linear interpolation between its ends. An even edge runs
// from point k to k + 1 and an odd one from k to k + nx. With f0 = 1 and f1 = -3, t = 1/4 and x =
// (i + 0.25)·step + ox.
Point referencePoint(const std::vector<float>& f, std::uint64_t nx, const PourGrid& g, std::uint64_t e) {
  const std::uint64_t k = e / 2;
  const std::uint64_t other = e % 2 == 0 ? k + 1 : k + nx;
  const double f0 = f[k];
  const double f1 = f[other];
  // Only edges that carry a piece get here, so exactly one end is inside. For finite ends this
  // puts t between 0 and 1.
  const double t = f0 / (f0 - f1);
  const double i = static_cast<double>(k % nx);
  const double j = static_cast<double>(k / nx);
  if (e % 2 == 0) return {(i + t) * g.step + g.ox, j * g.step + g.oy};
  return {i * g.step + g.ox, (j + t) * g.step + g.oy};
}

// The walk as plainly as it can be written: ordered map, key list, visited set.
std::vector<ContourLoop> referenceTrace(const std::vector<float>& f, const PourGrid& g,
                                       std::size_t bound = 50'000'000) {
  std::map<std::uint64_t, std::uint64_t> next;
  std::vector<std::uint64_t> keys;
  for (const Segment& s : referenceSegments(f, g.nx, g.ny)) {
    // keys keeps first-seen order. A repeated start edge overwrites its successor but is listed
    // only once.
    if (!next.count(s.from)) keys.push_back(s.from);
    next[s.from] = s.to;
  }
  std::set<std::uint64_t> visited;
  std::vector<ContourLoop> loops;
  for (std::uint64_t start : keys) {
    if (visited.count(start)) continue;
    std::uint64_t current = start;
    Ring pts;
    bool abandoned = false;
    // A loop of L points pushes its last point while pts.size() is L - 1. So it survives when
    // bound ≥ L and is cut short when bound < L.
    while (!visited.count(current) && pts.size() < bound) {
      visited.insert(current);
      pts.push_back(referencePoint(f, g.nx, g, current));
      const auto it = next.find(current);
      if (it == next.end()) {
        abandoned = true;
        break;
      }
      current = it->second;
    }
    // A later walk over the rest of a cut or open path runs into a visited edge that is not its
    // own start. It is dropped as well, so no part of that path is returned.
    if (abandoned || current != start || pts.size() < 3) continue;
    const std::uint64_t s = start / 2;
    // insideIndex is the start edge's first point when that point is inside. Otherwise it is the
    // edge's other end, which must then be the inside one.
    loops.push_back({pts, f[s] > 0 ? s : (start % 2 == 0 ? s + 1 : s + g.nx)});
  }
  return loops;
}

// Douglas–Peucker step over the span lo..hi. Indices may reach p.size(), which wraps to p[0] so
// the last span closes the ring. It marks the point farthest from chord a–b when that point lies
// strictly beyond eps, then recurses on both halves.
void referenceMark(const Ring& p, std::size_t lo, std::size_t hi, double eps, std::vector<bool>& keep) {
  if (hi - lo < 2) return;
  const Point& a = p[lo % p.size()];
  const Point& b = p[hi % p.size()];
  std::size_t best = 0;
  double bestDist = -1;
  for (std::size_t k = lo + 1; k < hi; ++k) {
    const double d = segmentDistance(p[k].x, p[k].y, a.x, a.y, b.x, b.y);
    // Strict > in both tests: a point at exactly eps is dropped, and among equal distances the
    // first one wins.
    if (d > eps && d > bestDist) {
      bestDist = d;
      best = k;
    }
  }
  // best stays 0 when no point passes, because candidates start at lo + 1 ≥ 1.
  if (best == 0) return;
  keep[best] = true;
  referenceMark(p, lo, best, eps, keep);
  referenceMark(p, best, hi, eps, keep);
}

// Keeps p0 and the point farthest from it, then simplifies p0..far and far..p0. If every point
// coincides, far stays 1 and only p0 and p1 survive.
Ring referenceSimplify(const Ring& p, double eps) {
  std::size_t far = 1;
  double farDist = -1;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const double d = std::hypot(p[i].x - p[0].x, p[i].y - p[0].y);
    if (d > farDist) {
      farDist = d;
      far = i;
    }
  }
  std::vector<bool> keep(p.size(), false);
  keep[0] = keep[far] = true;
  referenceMark(p, 0, far, eps, keep);
  referenceMark(p, far, p.size(), eps, keep);
  Ring out;
  // Kept points come out in their ring order, starting at p0.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (keep[i]) out.push_back(p[i]);
  }
  return out;
}

// One empty row per grid row. The tests expect no cell to carry a region, so cleaned rings get no
// label.
RegionLabels noRegions(std::uint64_t ny) {
  RegionLabels l;
  l.rows.resize(ny);
  return l;
}

// ------------------------------------------------------------ stage 6

TEST(SquareSegments, EveryCodeGivesItsPiecesInTableOrder) {
  // Square (0, 0) of a 2 × 2 grid: T = 0, L = 1, R = 3, B = 4.
  struct Case {
    int code;
    std::vector<Segment> want;
  };
  // For example, code 2 (top-right inside) gives the piece R→T = {3, 0}, and code 10 gives R→T,
  // then L→B.
  const std::vector<Case> cases = {
      {0, {}},         {1, {{0, 1}}},          {2, {{3, 0}}},  {3, {{3, 1}}},  {4, {{4, 3}}},
      {5, {{0, 1}, {4, 3}}}, {6, {{4, 0}}}, {7, {{4, 1}}}, {8, {{1, 4}}}, {9, {{0, 4}}},
      {10, {{3, 0}, {1, 4}}}, {11, {{3, 4}}}, {12, {{1, 3}}}, {13, {{0, 3}}}, {14, {{1, 0}}}, {15, {}},
  };
  // The field is row-major, so index 2 is the bottom-left corner (bit 8) and index 3 the
  // bottom-right one (bit 4).
  for (const Case& c : cases) {
    // Corner order in the code: top-left, top-right, bottom-right, bottom-left.
    const std::vector<float> f = {c.code & 1 ? kIn : kOut, c.code & 2 ? kIn : kOut, c.code & 8 ? kIn : kOut,
                                  c.code & 4 ? kIn : kOut};
    // Row j = 0 is the only row of squares in a 2 × 2 grid.
    EXPECT_EQ(squareSegments(f.data(), 2, 0), c.want) << "code " << c.code;
  }
}

// Cells are kIn, 0 or kOut, so zero values are checked as outside too. Rows joined in order must
// equal the whole-grid reference piece for piece.
TEST(SquareSegments, MatchesTheTableOnRandomFields) {
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    const std::uint64_t nx = 2 + rng() % 30, ny = 2 + rng() % 30;
    std::vector<float> f(nx * ny);
    for (float& v : f) v = rng() % 2 ? kIn : (rng() % 2 ? 0.0f : kOut);
    std::vector<Segment> got;
    for (std::uint64_t j = 0; j + 1 < ny; ++j) {
      const auto row = squareSegments(f.data(), nx, j);
      got.insert(got.end(), row.begin(), row.end());
    }
    EXPECT_EQ(got, referenceSegments(f, nx, ny)) << "round " << round;
  }
}

// Only the centre cell (index 4 of the 3 × 3 grid) is inside. Its four crossings sit mid-edge
// around it, and the loop runs clockwise on screen, which gives a positive area.
TEST(TraceContours, SingleCellGivesFourPointsLeftAboveRightBelow) {
  const Art a = art({"...", ".#.", "..."});
  const auto loops = traceContours(a.cells.data(), a.nx, a.ny, 0, 0, S);
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].pts, (Ring{{0.5 * S, S}, {S, 0.5 * S}, {1.5 * S, S}, {S, 1.5 * S}}));
  EXPECT_EQ(loops[0].insideIndex, 4u);
  EXPECT_GT(ringArea(loops[0].pts), 0);
}

TEST(TraceContours, CrossingsAreInterpolatedInDouble) {
  // f0 = 1, f1 = -3 on the edge right of the centre: t = 1/4.
  std::vector<float> f(9, -1.0f);
  f[4] = 1.0f;
  f[5] = -3.0f;
  const auto loops = traceContours(f.data(), 3, 3, 10.0, 20.0, 1000.0);
  ASSERT_EQ(loops.size(), 1u);
  // The other crossings have ends -1 and 1, so t = 1/2. pts[0] is the left crossing, at x =
  // 0.5·1000 + 10, and pts[2] is the right one.
  EXPECT_EQ(loops[0].pts[2], (Point{(1 + 0.25) * 1000.0 + 10.0, 1 * 1000.0 + 20.0}));
  EXPECT_EQ(loops[0].pts[0], (Point{(0 + 0.5) * 1000.0 + 10.0, 1020.0}));
}

TEST(TraceContours, Shapes) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::size_t loops;
    std::vector<int> areaSigns;  // sign of each loop's area, in order
  };
  // Positive area marks a copper outline and negative a hole. When every border cell is inside,
  // only the inner hole closes, so its single loop is negative.
  const std::vector<Case> cases = {
      {"no inside cell", {"....", "....", "...."}, 0, {}},
      {"diagonal neighbours give two rings", {"....", ".#..", "..#.", "...."}, 2, {1, 1}},
      {"saddle the other way", {"....", "..#.", ".#..", "...."}, 2, {1, 1}},
      {"a frame gives its outline and a hole", {".....", ".###.", ".#.#.", ".###.", "....."}, 2, {1, -1}},
      // Inside cells on the grid's border leave the walk open: it is dropped.
      {"open walk along the border is dropped", {"#..", "...", "..."}, 0, {}},
      {"region along the whole border", {"###", "#.#", "###"}, 1, {-1}},
      {"grid of one row has no squares", {"#.#"}, 0, {}},
  };
  for (const Case& c : cases) {
    const Art a = art(c.rows);
    const auto loops = traceContours(a.cells.data(), a.nx, a.ny, 0, 0, S);
    ASSERT_EQ(loops.size(), c.loops) << c.name;
    for (std::size_t n = 0; n < loops.size(); ++n) {
      EXPECT_EQ(ringArea(loops[n].pts) > 0 ? 1 : -1, c.areaSigns[n]) << c.name << " loop " << n;
      // Even for a hole loop, insideIndex names a cell that is inside.
      EXPECT_GT(a.cells[loops[n].insideIndex], 0) << c.name << " loop " << n;
    }
  }
}

// Grids from 2 × 2 to 71 × 71 with odd steps and origins. Even rounds use smooth blobs and odd
// rounds use noise.
TEST(TraceContours, MatchesPlainWalkOnRandomFields) {
  std::mt19937 rng(5150);
  for (int round = 0; round < 24; ++round) {
    const std::uint64_t nx = 2 + rng() % 70, ny = 2 + rng() % 70;
    const PourGrid g = gridFor(nx, ny, static_cast<double>(1000 + rng() % 5000), -123456.5, 98765.25);
    std::vector<float> f;
    if (round % 2 == 0) {
      f = blobField(rng, nx, ny, 1 + static_cast<int>(rng() % 12));
    } else {
      // Noise, with every kind of outside value and border cells.
      const float outside[] = {-1.0f, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
      f.resize(nx * ny);
      for (float& v : f) v = rng() % 2 ? static_cast<float>(1 + rng() % 999) : outside[rng() % 4];
    }
    const auto got = traceContours(f.data(), nx, ny, g.ox, g.oy, g.step);
    EXPECT_TRUE(sameLoops(got, referenceTrace(f, g))) << "round " << round;
  }
}

// Fields whose contours take the paths the walk must get right. Values are
// whole multiples of small numbers so crossings land all over the edges.
struct FieldCase {
  const char* name;
  std::uint64_t nx, ny;
  std::vector<float> f;
};

// The generator is seeded anew on every call, so each call returns the same fields. Noise draws
// first, and the blobs use the generator state left after it.
std::vector<FieldCase> contourFields() {
  std::mt19937 rng(4242);
  std::vector<FieldCase> cases;
  // value(i, j) is called in row-major order, which fixes the draws of any case that uses rng.
  const auto make = [&](const char* name, std::uint64_t nx, std::uint64_t ny, auto&& value) {
    std::vector<float> f(nx * ny);
    for (std::uint64_t j = 0; j < ny; ++j) {
      for (std::uint64_t i = 0; i < nx; ++i) f[j * nx + i] = value(i, j);
    }
    cases.push_back({name, nx, ny, std::move(f)});
  };
  // Thousands of loops of a few cells, many of them touching the border
  // (open walks), and every kind of outside value.
  make("noise", 301, 187, [&](std::uint64_t, std::uint64_t) {
    const float outside[] = {-7.0f, 0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()};
    // Two cells in five are inside, with values from 1 to 97.
    return rng() % 5 < 2 ? static_cast<float>(1 + rng() % 97) : outside[rng() % 4];
  });
  // Saddles everywhere: diagonal neighbours only.
  make("checkerboard", 64, 40, [](std::uint64_t i, std::uint64_t j) { return (i + j) % 2 == 0 ? 3.0f : -5.0f; });
  // Rings within rings: holes with copper in them, loops that span many rows.
  make("nested rings", 160, 150, [](std::uint64_t i, std::uint64_t j) {
    // The sign flips every π / 0.45 ≈ 7 cells of radius, giving bands around (80.3, 74.6).
    const double r = std::hypot(static_cast<double>(i) - 80.3, static_cast<double>(j) - 74.6);
    return static_cast<float>(std::sin(r * 0.45) * 100.0);
  });
  // One long outline that winds down and up through every row of squares.
  make("comb", 97, 120, [](std::uint64_t i, std::uint64_t j) {
    // Teeth in every fourth column, from row 2 to row 117, hang from the spine on row 1. Row 118
    // lengthens every second tooth by one cell. Inside values vary with the column, so crossings
    // do not all fall mid-edge.
    const bool tooth = i % 4 == 1 && j >= 2 && j + 2 < 120;
    const bool spine = j == 1 && i >= 1 && i + 1 < 97;
    const bool base = j + 2 == 120 && i % 8 == 1 && i + 4 < 97;
    return tooth || spine || base ? 2.5f + static_cast<float>(i % 3) : -1.5f;
  });
  // A band along the border and blobs inside: open walks beside closed ones.
  make("border band", 90, 70, [&](std::uint64_t i, std::uint64_t j) {
    // A band two cells wide runs along every side, with values from 1 to 11. Inside it, discs of
    // radius 4.5 repeat on tiles of 17 × 13 cells.
    if (i < 2 || j < 2 || i + 2 >= 90 || j + 2 >= 70) return static_cast<float>(1 + (i * 7 + j * 3) % 11);
    return std::hypot(static_cast<double>(i % 17) - 8, static_cast<double>(j % 13) - 6) < 4.5 ? 4.0f : -4.0f;
  });
  // Strips along all four borders: long open walks, both with and against
  // the order in which pieces are found; one closed loop among them.
  make("border strips", 80, 60, [](std::uint64_t i, std::uint64_t j) {
    // Strips on the left, bottom, right and top edges, one to three cells wide. A 10 × 10 block in
    // the middle gives the closed loop.
    const bool in = (i == 0 && j >= 5 && j < 40) || (i <= 1 && j >= 44 && j < 58) ||
                    (j == 59 && i >= 10 && i < 50) || (i == 79 && j >= 20 && j < 55) || (j == 0 && i >= 30 && i < 70) ||
                    (j <= 2 && i >= 3 && i < 20) || (i >= 30 && i < 40 && j >= 20 && j < 30);
    return in ? 2.0f + static_cast<float>(j % 3) : -3.0f;
  });
  // 90 blobs of radius up to 30 cells on a 400 × 300 grid.
  std::vector<float> blobs = blobField(rng, 400, 300, 90, 30);
  cases.push_back({"blobs", 400, 300, std::move(blobs)});
  return cases;
}

TEST(TraceContours, MatchesPlainWalkOnEveryThreadCountAndChunkSize) {
  // Small chunks cut loops into many parts that must be joined again; a
  // chunk of one piece leaves no loop whole.
  const std::uint32_t chunks[] = {1, 7, 64, 1u << 15};
  for (const FieldCase& c : contourFields()) {
    const PourGrid g = gridFor(c.nx, c.ny, 2500, -1.25e6, 3.5e5);
    const auto want = referenceTrace(c.f, g);
    // Each field must give loops, or a match would prove nothing.
    ASSERT_FALSE(want.empty()) << c.name;
    for (const int threads : threadCounts()) {
      EXPECT_TRUE(sameLoops(inArena(threads, [&] { return traceContours(c.f.data(), c.nx, c.ny, g.ox, g.oy, g.step); }),
                            want))
          << c.name << " on " << threads << " threads";
      for (const std::uint32_t chunk : chunks) {
        const auto got = inArena(threads, [&] {
          // Given the bound referenceTrace uses by default, so only the chunking differs.
          return detail::traceContoursWith(c.f.data(), c.nx, c.ny, g.ox, g.oy, g.step, 50'000'000, chunk);
        });
        EXPECT_TRUE(sameLoops(got, want)) << c.name << " on " << threads << " threads, chunks of " << chunk;
      }
    }
  }
}

TEST(TraceContours, WalkBoundDropsLongerLoopsWhole) {
  // Loops of 4 (one cell), 6 (two cells), 8 and 12 points, and one long
  // outline; bounds just below, at and above each length.
  const Art a = art({
      "..............",
      ".#..##..###...",
      "..........#...",
      ".####.........",
      ".#..#..######.",
      ".####..#....#.",
      ".......######.",
      "..............",
  });
  const PourGrid g = gridFor(a.nx, a.ny);
  std::set<std::size_t> lengths;
  // The distinct loop lengths. At least four are needed so the sweep passes several cut-offs.
  for (const ContourLoop& l : referenceTrace(a.cells, g)) lengths.insert(l.pts.size());
  ASSERT_GE(lengths.size(), 4u);
  // Bounds run from 0 to one past the longest loop. The reference with the same bound is expected,
  // so each loop must vanish whole below its length and appear at and above it.
  for (std::size_t bound = 0; bound <= *lengths.rbegin() + 1; ++bound) {
    const auto want = referenceTrace(a.cells, g, bound);
    for (const std::uint32_t chunk : {1u, 5u, 1u << 15}) {
      const auto got = detail::traceContoursWith(a.cells.data(), a.nx, a.ny, g.ox, g.oy, g.step, bound, chunk);
      EXPECT_TRUE(sameLoops(got, want)) << "bound " << bound << ", chunks of " << chunk;
    }
  }
}

// ------------------------------------------------------------ stage 7 kernels

TEST(SimplifyRing, MarksOnlyPointsStrictlyFartherThanEps) {
  // p0 = (0, 0) and its farthest point (10000, 0): p1 is measured against
  // the x axis; p3 and p4 both lie 4000 away on the way back.
  const auto ring = [](double d) { return Ring{{0, 0}, {5000, d}, {10000, 0}, {6000, -4000}, {2000, -4000}}; };
  struct Case {
    const char* name;
    Ring in;
    Ring want;
  };
  // In the first case p1 lies 1000 from the axis, not strictly beyond eps, so it goes, while p3
  // and p4 at 4000 stay. For collinear points, (3000, 3000) is farthest from (0, 0). (3000, 0)
  // lies about 2121 from that chord and stays, and the run along the x axis then has distance 0.
  const std::vector<Case> cases = {
      {"exactly eps goes", ring(1000), {{0, 0}, {10000, 0}, {6000, -4000}, {2000, -4000}}},
      {"farther stays", ring(1000.5), ring(1000.5)},
      {"coincident points keep p0 and p1", Ring(5, Point{7, 7}), {{7, 7}, {7, 7}}},
      {"collinear points go",
       {{0, 0}, {1000, 0}, {2000, 0}, {3000, 0}, {3000, 3000}, {0, 3000}},
       {{0, 0}, {3000, 0}, {3000, 3000}, {0, 3000}}},
  };
  // eps is 1000 in every case.
  for (const Case& c : cases) EXPECT_EQ(simplifyRing(c.in, 1000), c.want) << c.name;
}

TEST(SimplifyRing, FirstOfEqualFarthestPointsWins) {
  // (25, 0) and (24, 7) are both 25 from p0 and each lies within eps of the
  // chord to the other: whichever splits the ring first keeps its place.
  const Ring in = {{0, 0}, {25, 0}, {24, 7}, {0, 20}, {0, 10}};
  // far is (25, 0), the first point at 25. On the way back, the chord from (25, 0) to (0, 0) puts
  // (24, 7) at 7, (0, 20) at 20 and (0, 10) at 10. Only (0, 20) is beyond 10, and after that split
  // (24, 7) is about 4.8 away and (0, 10) is 0.
  EXPECT_EQ(simplifyRing(in, 10), (Ring{{0, 0}, {25, 0}, {0, 20}}));
}

TEST(SimplifyRing, MatchesRecursiveVersionOnRandomRings) {
  std::mt19937 rng(31337);
  std::uniform_real_distribution<double> noise(-1500, 1500);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = 5 + rng() % 200;
    Ring ring;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = 6.283185307179586 * static_cast<double>(k) / static_cast<double>(n);
      // Radii are 20000 ± 1500. Every third round snaps the noise to multiples of 500, so equal
      // distances and ties are common.
      const double r = 20000 + (round % 3 == 0 ? std::round(noise(rng) / 500) * 500 : noise(rng));
      ring.push_back({r * std::cos(a), r * std::sin(a)});
    }
    EXPECT_EQ(simplifyRing(ring, 1000), referenceSimplify(ring, 1000)) << "round " << round;
  }
}

TEST(SimplifyRing, NearTiesAgreeWithHypot) {
  // Distances that squared lengths alone cannot settle: exactly eps, one
  // unit in the last place either side, equal and nearly equal maxima.
  const double e = 1000;
  // 800 plus or minus one ulp, for offsets (-600, y) whose hypot is exactly 1000 when y = 800.
  const double up = std::nextafter(800.0, 1e9), down = std::nextafter(800.0, 0.0);
  const auto ring = [](double d) { return Ring{{0, 0}, {5000, d}, {10000, 0}, {6000, -4000}, {2000, -4000}}; };
  // Point 1 lies beyond the chord's end: its offset is (-600, y).
  const auto past = [](double y) { return Ring{{0, 0}, {-600, y}, {30000, 0}, {15000, -20000}}; };
  struct Case {
    const char* name;
    Ring in;
    double eps;
    std::optional<Ring> want;  // checked against the plain version in any case
  };
  // Cases without a written result rely only on agreeing bit for bit with referenceSimplify.
  const std::vector<Case> cases = {
      {"exactly eps on an axis goes", ring(e), e, Ring{{0, 0}, {10000, 0}, {6000, -4000}, {2000, -4000}}},
      {"one ulp above eps stays", ring(std::nextafter(e, 2 * e)), e, ring(std::nextafter(e, 2 * e))},
      {"one ulp below eps goes", ring(std::nextafter(e, 0.0)), e, Ring{{0, 0}, {10000, 0}, {6000, -4000}, {2000, -4000}}},
      {"hypot of 600 and 800 is eps", past(800), e, Ring{{0, 0}, {30000, 0}, {15000, -20000}}},
      {"and a hair more is not", past(up), e, past(up)},
      {"and a hair less", past(down), e, Ring{{0, 0}, {30000, 0}, {15000, -20000}}},
      {"equal distances from the chord, first wins",
       {{0, 0}, {2000, 3000}, {8000, 3000}, {10000, 0}, {5000, -9000}},
       e,
       std::nullopt},
      {"equal distances on both sides of the chord",
       {{0, 0}, {2000, -3000}, {8000, 3000}, {10000, 0}, {5000, -9000}},
       e,
       std::nullopt},
      {"equal farthest from the first point",
       {{0, 0}, {3000, 4000}, {4000, 3000}, {5000, 0}, {0, 5000}, {-3000, 4000}},
       e,
       std::nullopt},
      {"farthest points one ulp apart",
       {{0, 0}, {3000, 4000}, {3000, std::nextafter(4000.0, 1e9)}, {4000, 3000}, {1000, 100}},
       e,
       std::nullopt},
      {"collinear run and a run at exactly eps",
       {{0, 0}, {1000, 0}, {2000, 0}, {3000, 0}, {10000, 0}, {10000, 5000}, {7000, 6000}, {5000, 6000}, {3000, 6000},
        {0, 5000}},
       e,
       std::nullopt},
      {"coordinates near 1e15",
       {{1e15, -1e15}, {1e15 + 5000, -1e15 + 1000}, {1e15 + 10000, -1e15}, {1e15 + 5000, -1e15 - 7000},
        {1e15 + 1000, -1e15 - 1000.0625}},
       e,
       std::nullopt},
      {"squares too large to trust",
       {{0, 0}, {5e150, 1e150}, {1e151, 0}, {5e150, -7e150}, {1e150, -1e150}},
       1e150,
       std::nullopt},
      {"squares that overflow",
       {{0, 0}, {5e160, 1e160}, {1e161, 0}, {5e160, -7e160}, {1e160, -1e160}},
       1e160,
       std::nullopt},
      {"tiny eps", {{0, 0}, {5e-150, 1e-150}, {1e-149, 0}, {5e-150, -7e-150}, {1e-150, -1e-150}}, 1e-150,
       std::nullopt},
      {"eps zero keeps every point off the chord", ring(1e-300), 0, std::nullopt},
      {"NaN and infinite points",
       {{0, 0}, {5000, std::numeric_limits<double>::quiet_NaN()}, {10000, 0}, {std::numeric_limits<double>::infinity(), 5},
        {2000, -4000}, {1000, 10}},
       e,
       std::nullopt},
      // hypot(inf, NaN) is inf, though the squared length is NaN.
      {"a point at infinity and NaN is the farthest",
       {{0, 0}, {5000, 20}, {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()},
        {10000, 0}, {2000, -4000}},
       e,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const Ring got = simplifyRing(c.in, c.eps);
    EXPECT_TRUE(sameBits(got, referenceSimplify(c.in, c.eps))) << c.name;
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.name;
    }
  }
}

TEST(SimplifyRing, MatchesRecursiveVersionNearTies) {
  // Polygons at any angle whose sides carry points displaced from the side
  // by eps give or take a few ulps, often several at the same distance, so
  // that many spans are decided by hypot's last bits.
  std::mt19937 rng(1618);
  std::uniform_real_distribution<double> u(0, 1);
  const double eps = 1000;
  for (int round = 0; round < 400; ++round) {
    const int corners = 3 + static_cast<int>(rng() % 5);
    const double turn = 6.283185307179586 * u(rng);
    const double r = 20000 + 200000 * u(rng);
    // Every fourth round moves the polygon near x = 1e12, where doubles are spaced about 1e-4
    // apart.
    const double cx = round % 4 == 0 ? 1e12 * u(rng) : 0;
    std::vector<Point> key;
    for (int k = 0; k < corners; ++k) {
      const double a = turn + 6.283185307179586 * k / corners;
      key.push_back({cx + r * std::cos(a), r * std::sin(a)});
    }
    Ring ring;
    for (int k = 0; k < corners; ++k) {
      const Point a = key[k], b = key[(k + 1) % corners];
      ring.push_back(a);
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      // The unit normal of side a–b. Points between corners sit at fraction t along the side and
      // are pushed d along the normal, to the other side one time in four.
      const double nx = -(b.y - a.y) / len, ny = (b.x - a.x) / len;
      const int between = static_cast<int>(rng() % 6);
      // d = eps·(1 + k·2^-52) with k from -3 to 3, i.e. within a few units in the last place of
      // 1000. It is redrawn one time in three, so runs of equal distance occur.
      double d = eps * (1 + static_cast<double>(static_cast<int>(rng() % 7) - 3) * 0x1p-52);
      for (int m = 1; m <= between; ++m) {
        if (rng() % 3 == 0) d = eps * (1 + static_cast<double>(static_cast<int>(rng() % 7) - 3) * 0x1p-52);
        const double t = static_cast<double>(m) / (between + 1);
        const double side = rng() % 4 == 0 ? -1 : 1;
        ring.push_back({a.x + t * (b.x - a.x) + side * d * nx, a.y + t * (b.y - a.y) + side * d * ny});
      }
    }
    EXPECT_TRUE(sameBits(simplifyRing(ring, eps), referenceSimplify(ring, eps))) << "round " << round;
  }
}

TEST(SimplifyRing, MatchesRecursiveVersionOnTracedLoops) {
  // Crossings in the middle of 2 µm edges put many points exactly eps from
  // their chords, the way real outlines do.
  std::mt19937 rng(777);
  for (int round = 0; round < 6; ++round) {
    const std::uint64_t nx = 120, ny = 90;
    std::vector<float> f = blobField(rng, nx, ny, 25, 20);
    if (round % 2 == 0) {
      // Even rounds set every value to ±1000, so every crossing has t = 0.5 and lies 1000 from a
      // grid point.
      for (float& v : f) v = v > 0 ? 1000.0f : -1000.0f;
    }
    const PourGrid g = gridFor(nx, ny, 2000, 0.5, -0.25);
    for (const ContourLoop& l : referenceTrace(f, g)) {
      // Loops under five points are skipped, since cleanLoop leaves those unsimplified.
      if (l.pts.size() < 5) continue;
      EXPECT_TRUE(sameBits(simplifyRing(l.pts, 1000), referenceSimplify(l.pts, 1000))) << "round " << round;
    }
  }
}

TEST(RoundToWhole, HalvesGoUpAndNothingIsMinusZero) {
  struct Case {
    double in, want;
  };
  // Halves round up: 12.5 → 13 and -12.5 → -12. -0.3 and -0.5 give +0, never -0. 1e15 + 0.5 is
  // exact in double and goes to 1e15 + 1.
  const std::vector<Case> cases = {{12.5, 13},  {-12.5, -12}, {-2.5, -2},   {2.4999999, 2}, {-2.5000001, -3},
                                   {7, 7},      {-0.3, 0},    {-0.0, 0},    {0.5, 1},       {-0.5, 0},
                                   {1e15 + 0.5, 1e15 + 1}};
  for (const Case& c : cases) {
    const double got = roundToWhole(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    if (got == 0) {
      EXPECT_FALSE(std::signbit(got)) << c.in;
    }
  }
  // A nonzero negative result keeps its sign: -1.2 gives -1.
  EXPECT_TRUE(std::signbit(roundToWhole(-1.2)));
}

// Shoelace half sum with y pointing down: the empty ring and collinear points give 0.
TEST(RingArea, SignFollowsTheWalkWithYDown) {
  EXPECT_EQ(ringArea({}), 0);
  EXPECT_EQ(ringArea({{0, 0}, {10, 0}, {10, 10}}), 50);   // clockwise on screen: copper
  EXPECT_EQ(ringArea({{0, 0}, {10, 10}, {10, 0}}), -50);  // the other way: a hole
  EXPECT_EQ(ringArea({{0, 0}, {10, 0}, {20, 0}}), 0);
}

TEST(CleanLoop, RoundsDedupesAndDropsDegenerateRings) {
  struct Case {
    const char* name;
    Ring in;
    std::optional<Ring> want;
  };
  // cleanLoop rounds each point with roundToWhole, drops a point equal to the one before and a
  // last point equal to the first, and rejects rings of under three points or zero area. For
  // example, 10.5 → 11, -0.5 → 0, and (0.2, 0.1) → (0, 0) repeats the first point.
  const std::vector<Case> cases = {
      {"rounded square", {{0.4, 0.4}, {10.5, 0.2}, {10.5, 9.5}, {-0.5, 10}}, Ring{{0, 0}, {11, 0}, {11, 10}, {0, 10}}},
      {"repeats after rounding go",
       {{0, 0}, {0.2, 0.1}, {10, 0}, {10, 10}},
       Ring{{0, 0}, {10, 0}, {10, 10}}},
      {"last equal to first goes", {{0, 0}, {10, 0}, {10, 10}, {0.3, -0.2}}, Ring{{0, 0}, {10, 0}, {10, 10}}},
      {"collapses to a point", {{0.1, 0.1}, {0.2, 0.3}, {0.4, 0.1}, {0.3, 0.4}}, std::nullopt},
      {"two points left", {{0, 0}, {0.1, 0}, {5, 5}, {5.2, 5}}, std::nullopt},
      {"zero area", {{0, 0}, {10, 0}, {20, 0}}, std::nullopt},
  };
  const RegionLabels none = noRegions(1);
  for (const Case& c : cases) {
    // Each loop gets insideIndex 0 and nx = 1, and the empty labels give no region.
    const auto got = cleanLoop(ContourLoop{c.in, 0}, 1, none);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->pts, *c.want) << c.name;
    EXPECT_EQ(got->area, ringArea(*c.want)) << c.name;
    EXPECT_FALSE(got->label.has_value()) << c.name;
  }
}

// With five points, (5000, 5000) is farthest from (0, 0). On the way back, (100, 2500) lies 100
// from the side x = 0, within the eps of 1000 that referencePolys uses, so it goes.
TEST(CleanLoop, LongLoopsAreSimplifiedShortOnesNot) {
  // Four points never go through the simplification, however close.
  const Ring four = {{0, 0}, {500, 100}, {1000, 0}, {500, 1000}};
  EXPECT_EQ(cleanLoop(ContourLoop{four, 0}, 1, noRegions(1))->pts, four);
  // With a fifth point the middle one of a straight side goes.
  const Ring five = {{0, 0}, {5000, 0}, {5000, 5000}, {0, 5000}, {100, 2500}};
  EXPECT_EQ(cleanLoop(ContourLoop{five, 0}, 1, noRegions(1))->pts,
            (Ring{{0, 0}, {5000, 0}, {5000, 5000}, {0, 5000}}));
}

TEST(CleanLoop, LabelIsTheRegionOfTheInsideCell) {
  // With nx = 3, cells 0, 2 and 5 are inside. Cell 5 (column 2, row 1) joins cell 2, giving label
  // 1. Cell 4 is outside and gets no label. The ring's points play no part in the label.
  const Art a = art({"#.#", "..#"});
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  const Ring tri = {{0, 0}, {10, 0}, {10, 10}};
  EXPECT_EQ(cleanLoop(ContourLoop{tri, 5}, a.nx, l)->label, std::optional<std::uint32_t>(1));
  EXPECT_EQ(cleanLoop(ContourLoop{tri, 0}, a.nx, l)->label, std::optional<std::uint32_t>(0));
  EXPECT_EQ(cleanLoop(ContourLoop{tri, 4}, a.nx, l)->label, std::nullopt);
}

// Clockwise on screen with y down. holeSquare walks the same corners the other way round.
Ring square(double x0, double y0, double side) {  // positive area
  return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}};
}
Ring holeSquare(double x0, double y0, double side) {  // negative area
  return {{x0, y0}, {x0, y0 + side}, {x0 + side, y0 + side}, {x0 + side, y0}};
}
// No label, and the area of the ring as given.
FillRing fillRing(Ring pts) {
  const double a = ringArea(pts);
  return FillRing{std::move(pts), std::nullopt, a};
}

// Holes given to the smallest outer ring holding both their test points,
// judged point by point with pointInPoly.
std::vector<std::vector<Ring>> bruteForceHoles(const std::vector<OuterRing>& outers,
                                               const std::vector<FillRing>& rings) {
  // Only rings of negative area are holes. On equal areas the earliest outer keeps the hole,
  // because of the strict <. A hole that no outer holds at both points is dropped, and holes are
  // appended in ring order.
  std::vector<std::vector<Ring>> want(outers.size());
  for (const FillRing& h : rings) {
    if (h.area >= 0) continue;
    const Point a = h.pts[0], b = h.pts[h.pts.size() / 2];
    long best = -1;
    for (std::size_t o = 0; o < outers.size(); ++o) {
      if (!pointInPoly(outers[o].outer, a.x, a.y) || !pointInPoly(outers[o].outer, b.x, b.y)) continue;
      if (best < 0 || outers[o].area < outers[static_cast<std::size_t>(best)].area) best = static_cast<long>(o);
    }
    if (best >= 0) want[static_cast<std::size_t>(best)].push_back(h.pts);
  }
  return want;
}

// A hole of three points whose test points (the first, and number 3/2 = 1)
// are p and q.
FillRing holeThrough(Point p, Point q) {
  // Equal points would make a degenerate triangle, so q moves 7 to the right.
  if (q == p) q.x += 7;
  // Returns the first of four triangles with negative area. The offsets (5, 3) and (3, -5) are
  // perpendicular, so they cannot both lie along p→q.
  for (const Point d : {Point{5, 3}, Point{3, -5}}) {
    for (const double sign : {1.0, -1.0}) {
      Ring r = {p, q, {p.x + sign * d.x, p.y + sign * d.y}};
      const double a = ringArea(r);
      if (a < 0) return FillRing{std::move(r), std::nullopt, a};
    }
  }
  ADD_FAILURE() << "no hole through the two points";
  return {};
}

TEST(AssignHoles, SmallestContainingOuterRingTakesTheHole) {
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    std::vector<std::size_t> holesPerOuter;
  };
  const std::vector<Case> cases = {
      {"smallest of nested outers", {square(0, 0, 100), square(10, 10, 50), holeSquare(20, 20, 10)}, {0, 1}},
      {"smaller outer later in the list", {square(10, 10, 50), square(0, 0, 100), holeSquare(20, 20, 10)}, {1, 0}},
      {"earliest of equal areas", {square(0, 0, 100), square(0, 0, 100), holeSquare(20, 20, 10)}, {1, 0}},
      {"holes come in ring order, before or after their outer",
       {holeSquare(20, 20, 10), square(0, 0, 100), holeSquare(50, 50, 10)},
       {2}},
      {"hole outside every outer is dropped", {square(0, 0, 10), holeSquare(20, 20, 5)}, {0}},
      // The hole's test points are its first (20, 20) and its third (30, 30);
      // a smaller ring holding only one of them does not get it.
      {"middle point alone is not enough",
       {square(0, 0, 100), square(25, 25, 10), holeSquare(20, 20, 10)},
       {1, 0}},
      {"first point alone is not enough",
       {square(0, 0, 100), square(15, 15, 10), holeSquare(20, 20, 10)},
       {1, 0}},
      // The second hole lies within the first, yet still goes to the big ring.
      {"an outer ring's own holes play no part",
       {square(0, 0, 100), holeSquare(10, 10, 80), square(20, 20, 40), holeSquare(70, 70, 5)},
       {2, 0}},
  };
  for (const Case& c : cases) {
    std::vector<FillRing> rings;
    for (const Ring& r : c.rings) rings.push_back(fillRing(r));
    // outerRings keeps the rings of positive area in their order. assignHoles then fills each
    // outer's holes from the same list.
    std::vector<OuterRing> outers = outerRings(rings);
    ASSERT_EQ(outers.size(), c.holesPerOuter.size()) << c.name;
    assignHoles(outers, rings);
    for (std::size_t n = 0; n < outers.size(); ++n) {
      EXPECT_EQ(outers[n].holes.size(), c.holesPerOuter[n]) << c.name << " outer " << n;
    }
  }
}

TEST(AssignHoles, MatchesBruteForceOnRandomRings) {
  std::mt19937 rng(8080);
  for (int round = 0; round < 50; ++round) {
    std::vector<FillRing> rings;
    for (int n = 0; n < 30; ++n) {
      const auto pick = [&](unsigned m) { return static_cast<double>(rng() % m); };
      const double x = pick(1000), y = pick(1000), s = 1 + pick(400);
      // One ring in three is an outer square of side 1 to 400. The rest are holes of side s/8,
      // between 0.125 and 50.
      rings.push_back(fillRing(rng() % 3 == 0 ? square(x, y, s) : holeSquare(x, y, s / 8)));
    }
    std::vector<OuterRing> outers = outerRings(rings);
    const auto want = bruteForceHoles(outers, rings);
    assignHoles(outers, rings);
    for (std::size_t o = 0; o < outers.size(); ++o) EXPECT_EQ(outers[o].holes, want[o]) << "round " << round;
  }
}

TEST(AssignHoles, TestPointsOnAndJustOffTheOuterBoxAgreeWithPointInPoly) {
  // Outer rings short and long (the long ones take the banded test), slanted
  // so their crossings are rounded; hole test points on each side of the
  // outer ring's box, a hair inside and outside it, and at its corners.
  for (const std::size_t n : {std::size_t{5}, std::size_t{200}}) {
    Ring outer;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = -6.283185307179586 * static_cast<double>(k) / static_cast<double>(n);
      // Coordinates are snapped to multiples of 1000 around (3e6, 2e6), with radii of 997 and 991
      // thousand so edges slant. The walk runs at negative angles and is reversed if its area is
      // negative.
      outer.push_back({3e6 + 1000.0 * std::round(std::cos(a) * 997), 2e6 + 1000.0 * std::round(std::sin(a) * 991)});
    }
    if (ringArea(outer) < 0) std::reverse(outer.begin(), outer.end());
    std::vector<FillRing> rings = {fillRing(outer)};
    double x0 = outer[0].x, x1 = x0, y0 = outer[0].y, y1 = y0;
    for (const Point& p : outer) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const double ym = (y0 + y1) / 2, xm = (x0 + x1) / 2;
    // The box's sides, one ulp outside and one ulp inside each, and the middle. Paired with the y
    // values, these give corners, side points and the centre.
    for (const double x : {x0, x1, std::nextafter(x0, 0.0), std::nextafter(x1, 1e300), std::nextafter(x0, 1e300),
                           std::nextafter(x1, 0.0), xm}) {
      for (const double y : {y0, y1, std::nextafter(y0, 0.0), std::nextafter(y1, 1e300), std::nextafter(y1, 0.0),
                             std::nextafter(y0, 1e300), ym}) {
        // Each position is used once as the first test point and once as the middle one (index 3 /
        // 2 = 1), with the centre as the other.
        rings.push_back(holeThrough({x, y}, {xm, ym}));
        rings.push_back(holeThrough({xm, ym}, {x, y}));
      }
    }
    std::vector<OuterRing> outers = outerRings(rings);
    const auto want = bruteForceHoles(outers, rings);
    assignHoles(outers, rings);
    EXPECT_EQ(outers[0].holes, want[0]) << n << " points";
    // Makes sure some holes land inside at all.
    EXPECT_GT(want[0].size(), 0u);
  }
}

TEST(AssignHoles, LongOutlinesAgreeWithPointInPoly) {
  // Long wiggly outlines take the banded test; holes are placed on their
  // corners, on their edges, on level edges and anywhere around.
  std::mt19937 rng(6502);
  std::uniform_real_distribution<double> u(0, 1);
  for (int round = 0; round < 20; ++round) {
    std::vector<FillRing> rings;
    std::vector<Ring> outlines;
    for (int o = 0; o < 3; ++o) {
      // Each of the three outlines has 64 to 363 points, with a new radius at every point. Centres
      // are 300 apart and radii reach 400, so outlines can overlap.
      const std::size_t n = 64 + rng() % 300;
      const double cx = 500 + 300 * o, cy = 500;
      Ring ring;
      for (std::size_t k = 0; k < n; ++k) {
        const double a = -6.283185307179586 * static_cast<double>(k) / static_cast<double>(n);
        const double r = std::round(100 + 300 * u(rng));
        // Every few points a level step, so level edges are common.
        const double y = k % 5 == 4 ? ring.back().y : std::round(cy + r * std::sin(a));
        ring.push_back({std::round(cx + r * std::cos(a)), y});
      }
      if (ringArea(ring) < 0) std::reverse(ring.begin(), ring.end());
      outlines.push_back(ring);
      rings.push_back(fillRing(ring));
    }
    // A comb: every tooth spans the full height, too many band entries to
    // index, so it is tested edge by edge.
    Ring comb;
    for (int t = 0; t < 60; ++t) {
      comb.push_back({100.0 + 4 * t, 100});
      comb.push_back({102.0 + 4 * t, 100});
      comb.push_back({102.0 + 4 * t, 900});
      comb.push_back({104.0 + 4 * t, 900});
    }
    // A bar along y = 950 closes the outline from the last tooth back to x = 100.
    comb.push_back({344, 950});
    comb.push_back({100, 950});
    if (ringArea(comb) < 0) std::reverse(comb.begin(), comb.end());
    outlines.push_back(comb);
    rings.push_back(fillRing(comb));

    for (int h = 0; h < 300; ++h) {
      const Ring& on = outlines[rng() % outlines.size()];
      const std::size_t k = rng() % on.size();
      const Point& a = on[k];
      const Point& b = on[(k + 1) % on.size()];
      Point p;
      // The first test point is a vertex, a rounded edge midpoint or anywhere in 1400 × 1000. The
      // second lies within 20 of it.
      switch (rng() % 3) {
        case 0: p = a; break;
        case 1: p = {std::round((a.x + b.x) / 2), std::round((a.y + b.y) / 2)}; break;
        default: p = {std::round(1400 * u(rng)), std::round(1000 * u(rng))}; break;
      }
      const Point q = {p.x + std::round(40 * u(rng)) - 20, p.y + std::round(40 * u(rng)) - 20};
      rings.push_back(holeThrough(p, q));
    }
    std::vector<OuterRing> outers = outerRings(rings);
    // Holes never become outers, so only the three outlines and the comb are outers.
    ASSERT_EQ(outers.size(), 4u);
    const auto want = bruteForceHoles(outers, rings);
    assignHoles(outers, rings);
    for (std::size_t o = 0; o < outers.size(); ++o) EXPECT_EQ(outers[o].holes, want[o]) << "round " << round;
  }
}

TEST(MakeFillPolys, AreaTouchesAndBox) {
  std::vector<OuterRing> outers;
  outers.push_back(OuterRing{square(10, 20, 100), {holeSquare(30, 30, 10), holeSquare(60, 60, 20)}, 7u, 10000});
  // Its shoelace area is 18.5, yet 20.5 comes out: the stored area is used as given.
  outers.push_back(OuterRing{{{5, 1}, {9, 4}, {2, 8}}, {}, 3u, 20.5});
  outers.push_back(OuterRing{square(0, 0, 1), {}, std::nullopt, 1});
  TouchMap touches;
  // A label's touches come out sorted. The entry for label 1 belongs to no ring.
  touches[7] = {"b", "a", "ab"};
  touches[1] = {"unused"};
  const auto polys = makeFillPolys(outers, touches);
  ASSERT_EQ(polys.size(), 3u);
  // Hole areas are taken away as magnitudes: 10000 - (10² + 20²).
  EXPECT_EQ(polys[0].area, 10000 - (100 + 400));
  EXPECT_EQ(polys[0].touches, (std::vector<std::string>{"a", "ab", "b"}));
  // Min x, min y, max x and max y of the outer ring.
  EXPECT_EQ(polys[0].box, (std::array<double, 4>{10, 20, 110, 120}));
  EXPECT_EQ(polys[0].holes.size(), 2u);
  EXPECT_EQ(polys[1].area, 20.5);
  EXPECT_TRUE(polys[1].touches.empty());  // label without an entry
  EXPECT_EQ(polys[1].box, (std::array<double, 4>{2, 1, 9, 8}));
  EXPECT_TRUE(polys[2].touches.empty());  // no label at all
}

// ------------------------------------------------------------ stages 6 and 7 together

TEST(BuildFillPolys, RegionInsideAHoleIsAPolygonOfItsOwn) {
  const Art a = art({
      ".........",
      ".#######.",
      ".#.....#.",
      ".#.###.#.",
      ".#.....#.",
      ".#######.",
      ".........",
  });
  const PourGrid g = gridFor(a.nx, a.ny);
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  TouchMap touches;
  touches[0] = {"gnd"};
  const auto polys =
      buildFillPolys(traceContours(a.cells.data(), a.nx, a.ny, g.ox, g.oy, g.step), g, l, touches);
  // The frame with its hole, and the bar in the middle.
  ASSERT_EQ(polys.size(), 2u);

  // The frame: corners cut, straight sides reduced to their ends.
  EXPECT_EQ(polys[0].outer, (Ring{{0.5 * S, S},
                                  {S, 0.5 * S},
                                  {7 * S, 0.5 * S},
                                  {7.5 * S, S},
                                  {7.5 * S, 5 * S},
                                  {7 * S, 5.5 * S},
                                  {S, 5.5 * S},
                                  {0.5 * S, 5 * S}}));
  ASSERT_EQ(polys[0].holes.size(), 1u);
  // Outer 7 × 5 = 35 less four corner triangles of 0.125 gives 34.5. Take away this hole of 14.5
  // and 20 remains.
  EXPECT_EQ(ringArea(polys[0].holes[0]), -14.5 * S * S);
  EXPECT_EQ(polys[0].area, 20 * S * S);  // 20 cells of the frame
  EXPECT_EQ(polys[0].touches, std::vector<std::string>{"gnd"});
  EXPECT_EQ(polys[0].box, (std::array<double, 4>{0.5 * S, 0.5 * S, 7.5 * S, 5.5 * S}));

  // The bar in the middle has its own polygon and no touches.
  EXPECT_TRUE(polys[1].holes.empty());
  // 3 × 1 cells less four corners of 0.125.
  EXPECT_EQ(polys[1].area, 2.5 * S * S);
  EXPECT_TRUE(polys[1].touches.empty());
  EXPECT_EQ(polys[1].box, (std::array<double, 4>{2.5 * S, 2.5 * S, 5.5 * S, 3.5 * S}));
}

TEST(BuildFillPolys, SortedByBoxCornerKeepingDiscoveryOrderOnTies) {
  const Ring a = {{0, 0}, {10, 0}, {10, 10}};
  const Ring b = {{0, 0}, {20, 0}, {20, 5}, {0, 5}};
  const Ring c = {{-5, 3}, {0, 3}, {0, 8}};
  const Ring d = {{0, -1}, {5, -1}, {5, 4}};
  const PourGrid g = gridFor(1, 1);
  const RegionLabels none = noRegions(1);
  const auto outers = [&](std::vector<Ring> rings) {
    std::vector<ContourLoop> loops;
    for (Ring& r : rings) loops.push_back({std::move(r), 0});
    std::vector<Ring> got;
    for (const FillPoly& p : buildFillPolys(std::move(loops), g, none, {})) got.push_back(p.outer);
    return got;
  };
  // Boxes start at c (-5, 3), d (0, -1), a (0, 0) and b (0, 0). Sorting goes by x, then y, and a
  // and b tie, so they keep their input order.
  EXPECT_EQ(outers({a, b, c, d}), (std::vector<Ring>{c, d, a, b}));
  EXPECT_EQ(outers({b, a, c, d}), (std::vector<Ring>{c, d, b, a}));
}

TEST(BuildFillPolys, NothingInsideGivesNoPolygon) {
  const Art a = art({"....", "....", "...."});
  const PourGrid g = gridFor(a.nx, a.ny);
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  EXPECT_TRUE(buildFillPolys(traceContours(a.cells.data(), a.nx, a.ny, g.ox, g.oy, g.step), g, l, {}).empty());

  // Also when every region was removed as an island first.
  Art b = art({"....", ".##.", "...."});
  const RegionLabels lb = labelRegions(b.cells.data(), b.nx, b.ny);
  // removeIslands clears b's only region. g is 4 × 3, the size of b.
  EXPECT_EQ(removeIslands(g, b.cells.data(), lb, {}).islands, 1u);
  EXPECT_TRUE(traceContours(b.cells.data(), b.nx, b.ny, g.ox, g.oy, g.step).empty());
}

TEST(BuildFillPolys, SingleCellIsASmallFourPointPolygon) {
  const Art a = art({"...", ".#.", "..."});
  const PourGrid g = gridFor(3, 3, 1000, 0.25, 0.25);
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  std::vector<float> f = a.cells;
  // ±500 with a step of 1000 puts each crossing 500 from a grid point.
  for (float& v : f) v = v > 0 ? 500.0f : -500.0f;
  const auto polys = buildFillPolys(traceContours(f.data(), 3, 3, g.ox, g.oy, g.step), g, l, {});
  ASSERT_EQ(polys.size(), 1u);
  // 500.25 and 1000.25 round to 500 and 1000.
  EXPECT_EQ(polys[0].outer, (Ring{{500, 1000}, {1000, 500}, {1500, 1000}, {1000, 1500}}));
  // A diamond with diagonals of 1000: 1000·1000 / 2.
  EXPECT_EQ(polys[0].area, 500000);
}

// Stage 7 as plainly as it can be written: the recursive simplification,
// holes by brute force, polygons one by one, then the stable sort.
std::vector<FillPoly> referencePolys(const std::vector<ContourLoop>& loops, const PourGrid& g,
                                     const RegionLabels& labels, const TouchMap& touches) {
  std::vector<FillRing> rings;
  for (const ContourLoop& l : loops) {
    // eps is 1000, and loops under five points are left as they are.
    Ring pts = l.pts.size() >= 5 ? referenceSimplify(l.pts, 1000) : l.pts;
    Ring ring;
    for (const Point& p : pts) {
      const Point q{roundToWhole(p.x), roundToWhole(p.y)};
      // Rounded points that repeat the previous one are skipped.
      if (ring.empty() || !(ring.back() == q)) ring.push_back(q);
    }
    // A closing point equal to the first is removed.
    if (ring.size() >= 2 && ring.front() == ring.back()) ring.pop_back();
    if (ring.size() < 3 || ringArea(ring) == 0) continue;
    const double area = ringArea(ring);
    // The label is the region at the inside cell's column insideIndex % nx, row insideIndex / nx.
    rings.push_back({ring, regionAt(labels, l.insideIndex % g.nx, l.insideIndex / g.nx), area});
  }
  std::vector<OuterRing> outers = outerRings(rings);
  const auto holes = bruteForceHoles(outers, rings);
  std::vector<FillPoly> polys;
  for (std::size_t o = 0; o < outers.size(); ++o) {
    FillPoly p;
    p.outer = outers[o].outer;
    p.holes = holes[o];
    double holeArea = 0;
    // Hole areas are negative, so their magnitudes are summed.
    for (const Ring& h : p.holes) holeArea += std::fabs(ringArea(h));
    p.area = outers[o].area - holeArea;
    if (outers[o].label && touches.count(*outers[o].label)) {
      const auto& ids = touches.at(*outers[o].label);
      p.touches.assign(ids.begin(), ids.end());
    }
    p.box = {p.outer[0].x, p.outer[0].y, p.outer[0].x, p.outer[0].y};
    for (const Point& q : p.outer) {
      p.box[0] = std::min(p.box[0], q.x), p.box[1] = std::min(p.box[1], q.y);
      p.box[2] = std::max(p.box[2], q.x), p.box[3] = std::max(p.box[3], q.y);
    }
    polys.push_back(std::move(p));
  }
  // By box min x, then min y. The stable sort keeps discovery order on ties.
  std::stable_sort(polys.begin(), polys.end(), [](const FillPoly& a, const FillPoly& b) {
    return a.box[0] != b.box[0] ? a.box[0] < b.box[0] : a.box[1] < b.box[1];
  });
  return polys;
}

TEST(BuildFillPolys, MatchesPlainVersionOnEveryThreadCount) {
  for (const FieldCase& c : contourFields()) {
    const PourGrid g = gridFor(c.nx, c.ny, 2500, -1.25e6, 3.5e5);
    const RegionLabels labels = labelRegions(c.f.data(), c.nx, c.ny);
    // Touches for every third region, so some polygons have none.
    TouchMap touches;
    for (std::uint32_t x = 0; x < labels.parent.size(); ++x) {
      // Only roots (parent[x] == x) get entries, and ids with x % 3 == 1 are left without touches.
      if (labels.parent[x] == x && x % 3 != 1) touches[x] = {"n" + std::to_string(x % 5), "gnd"};
    }
    // Loops come from the reference trace, so only stage 7 is compared.
    const auto loops = referenceTrace(c.f, g);
    const auto want = referencePolys(loops, g, labels, touches);
    for (const int threads : threadCounts()) {
      EXPECT_EQ(inArena(threads, [&] { return buildFillPolys(loops, g, labels, touches); }), want)
          << c.name << " on " << threads << " threads";
    }
  }
}

TEST(Contours, GeneratedBoardsMatchThePlainVersions) {
  // Real fills up to stage 5b; stages 6 and 7 are checked against the plain
  // versions on the field and labels the driver hands them.
  for (const boards::NamedBoard& c : boards::comparisonBoards()) {
    for (const int threads : threadCounts()) {
      std::size_t loopsSeen = 0;
      detail::StageTable stages;
      // The hooks compare each stage with the plain version, then hand back the result of the code
      // under test, so the run goes on.
      stages.contours = [&](const float* f, std::uint64_t nx, std::uint64_t ny, double ox, double oy, double step) {
        std::vector<ContourLoop> got = traceContours(f, nx, ny, ox, oy, step);
        const std::vector<float> field(f, f + nx * ny);
        EXPECT_TRUE(sameLoops(got, referenceTrace(field, gridFor(nx, ny, step, ox, oy))))
            << c.name << " on " << threads << " threads";
        loopsSeen += got.size();
        return got;
      };
      stages.polygons = [&](std::vector<ContourLoop> loops, const PourGrid& g, const RegionLabels& labels,
                            const TouchMap& touches) {
        const std::vector<FillPoly> want = referencePolys(loops, g, labels, touches);
        std::vector<FillPoly> got = buildFillPolys(std::move(loops), g, labels, touches);
        EXPECT_EQ(got, want) << c.name << " on " << threads << " threads";
        return got;
      };
      // counter and generation are passed fixed at 0.
      const std::atomic<std::uint64_t> counter{0};
      const std::uint64_t generation = 0;
      const Result<FillOutput> out =
          inArena(threads, [&] { return detail::run_plan(c.in, counter, generation, stages, nullptr); });
      ASSERT_TRUE(out.ok()) << c.name;
      if (c.name == "standard board") {
        // The standard board must give more than 100 loops in total over the run.
        EXPECT_GT(loopsSeen, 100u);
      }
    }
  }
}

TEST(Contours, SameBytesOnOneAndEightThreads) {
  std::mt19937 rng(2718);
  const std::uint64_t nx = 900, ny = 700;
  const PourGrid g = gridFor(nx, ny, 2500, 1e6, 2e6);
  const std::vector<float> f = blobField(rng, nx, ny, 160, 40);
  const RegionLabels l = labelRegions(f.data(), nx, ny);
  const auto run = [&](int threads) {
    return inArena(threads, [&] {
      auto loops = traceContours(f.data(), nx, ny, g.ox, g.oy, g.step);
      // The loops are copied before being moved into buildFillPolys, so both stages' outputs can
      // be compared.
      auto copy = loops;
      return std::make_pair(std::move(copy), buildFillPolys(std::move(loops), g, l, {}));
    });
  };
  const auto one = run(1);
  const auto eight = run(8);
  EXPECT_TRUE(sameLoops(one.first, eight.first));
  EXPECT_EQ(one.second, eight.second);
  // At least 11 polygons, so the comparison covers a busy field.
  EXPECT_GT(one.second.size(), 10u);
}

}  // namespace
}  // namespace pour
