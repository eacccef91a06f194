// Squared distances in cells: the 1-D envelope, the exact two-pass form and
// the bounded window form, each against a brute-force minimum.
#include "pour/distance_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/arenas.hpp"

namespace pour {
namespace {

using Mask = std::vector<std::uint8_t>;

// Quadratic reference: d[q] is the minimum over every p of (q − p)² + f[p], starting from
// infinity, so an empty input gives an empty result.
std::vector<double> bruteEdt1d(const std::vector<double>& f) {
  std::vector<double> d(f.size(), std::numeric_limits<double>::infinity());
  for (std::size_t q = 0; q < f.size(); ++q) {
    for (std::size_t p = 0; p < f.size(); ++p) {
      const double dq = static_cast<double>(q) - static_cast<double>(p);
      d[q] = std::min(d[q], dq * dq + f[p]);
    }
  }
  return d;
}

// Supplies edt1d's scratch buffers: v holds n int32 values and z holds n + 1 doubles.
std::vector<double> runEdt1d(const std::vector<double>& f) {
  std::vector<double> d(f.size());
  std::vector<std::int32_t> v(f.size());
  std::vector<double> z(f.size() + 1);
  edt1d(f.data(), f.size(), d.data(), v.data(), z.data());
  return d;
}

// Smallest squared distance to a source whose column and row offsets are both
// at most `window`; -1 when there is none.
double bruteSquared(const Mask& mask, std::uint64_t nx, std::uint64_t ny, std::uint64_t i, std::uint64_t j,
                    std::uint64_t window) {
  // -1 marks "no source" because every real squared distance is at least 0; only bytes equal to 1
  // count, and the unsigned offsets are taken larger minus smaller so they never wrap.
  double best = -1;
  for (std::uint64_t v = 0; v < ny; ++v) {
    for (std::uint64_t u = 0; u < nx; ++u) {
      if (mask[v * nx + u] != 1) continue;
      const std::uint64_t du = u > i ? u - i : i - u;
      const std::uint64_t dv = v > j ? v - j : j - v;
      if (du > window || dv > window) continue;
      // Example: a source 3 columns and 4 rows away gives 9 + 16 = 25, kept only when both 3 and 4
      // are within the window.
      const double s = static_cast<double>(du * du + dv * dv);
      if (best < 0 || s < best) best = s;
    }
  }
  return best;
}

// The same seed always gives the same mask, so failures can be replayed.
Mask randomMask(std::uint64_t nx, std::uint64_t ny, double density, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution source(density);
  // Bytes other than 0 and 1 are no sources; mix a few in.
  std::uniform_int_distribution<int> junk(0, 9);
  Mask m(nx * ny);
  // A cell is a source with probability density; of the rest, about one in ten becomes 2, a byte
  // that must count as no source.
  for (auto& b : m) b = source(rng) ? 1 : (junk(rng) == 0 ? 2 : 0);
  return m;
}

TEST(Edt1d, MatchesBruteForceOnRandomLines) {
  std::mt19937 rng(7);
  // Lengths 1 to 3 reach the envelope's smallest cases; 257 is just past a power of two.
  for (std::size_t n : {1u, 2u, 3u, 17u, 64u, 257u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<double> f(n);
      std::uniform_int_distribution<int> kind(0, 3);
      std::uniform_int_distribution<int> small(0, 400);
      for (auto& x : f) {
        const int k = kind(rng);
        // Values are 0, kExactFar, or an integer up to 400; all sums stay whole numbers that
        // double holds exactly, so results can be compared with EXPECT_EQ.
        x = k == 0 ? 0.0 : k == 1 ? kExactFar : static_cast<double>(small(rng));
      }
      EXPECT_EQ(runEdt1d(f), bruteEdt1d(f)) << "n=" << n << " round=" << round;
    }
  }
}

TEST(Edt1d, HandlesInputsFarAboveTheSentinels) {
  // Column results of a very tall grid exceed 1e12: their meeting points fall
  // below -1e12 and above +1e12, and the envelope must stay in bounds.
  const std::vector<std::vector<double>> cases = {
      {5e12, 0},
      {4e12, 3e12, 0, 2e12},
      {0, 5e12},
      {0, 9e14, 9e14, 0},
      {9e14, 0, 1, 9e14, 9e14},
  };
  // Exact equality with the brute force shows no value was lost or clamped for these large inputs.
  for (const auto& f : cases) EXPECT_EQ(runEdt1d(f), bruteEdt1d(f));
}

TEST(CellDistances, FormFollowsTheWindow) {
  const Mask m = randomMask(20, 20, 0.05, 1);
  // The window picks the form: up to kMaxBoundedWindow gives Bounded, one more gives Exact.
  EXPECT_EQ(cellDistances(m.data(), 20, 20, 1).form(), CellDistances::Form::Bounded);
  EXPECT_EQ(cellDistances(m.data(), 20, 20, kMaxBoundedWindow).form(), CellDistances::Form::Bounded);
  EXPECT_EQ(cellDistances(m.data(), 20, 20, kMaxBoundedWindow + 1).form(), CellDistances::Form::Exact);
}

struct GridCase {
  std::uint64_t nx, ny;
  double density;
};

// Sizes off the 16-line groups, single rows and columns, sparse and dense.
const GridCase kGrids[] = {{1, 1, 0.5},  {1, 33, 0.05}, {33, 1, 0.05}, {16, 16, 0.02}, {37, 23, 0.01},
                           {37, 23, 0.2}, {50, 41, 0.002}, {90, 7, 0.03}, {5, 120, 0.03}};

TEST(CellDistances, ExactFormMatchesBruteForce) {
  std::uint32_t seed = 100;
  for (const GridCase& g : kGrids) {
    const Mask m = randomMask(g.nx, g.ny, g.density, ++seed);
    const CellDistances d = detail::exactDistances(m.data(), g.nx, g.ny);
    ASSERT_EQ(d.form(), CellDistances::Form::Exact);
    for (std::uint64_t j = 0; j < g.ny; ++j) {
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        // A window of all ones in 64 bits is no limit at all, making the brute force a plain
        // nearest-source search.
        const double want = bruteSquared(m, g.nx, g.ny, i, j, ~std::uint64_t{0});
        const double got = d.at(j * g.nx + i);
        if (want < 0) {
          // With no source anywhere only a floor is required, so the far value is not pinned to
          // one number.
          EXPECT_GE(got, 0.99e12) << g.nx << "x" << g.ny << " at " << i << "," << j;
        } else {
          EXPECT_EQ(got, want) << g.nx << "x" << g.ny << " at " << i << "," << j;
        }
      }
    }
  }
}

TEST(CellDistances, EmptyMaskIsFarEverywhere) {
  // A mask of zeros has no source at all.
  const Mask m(30 * 20, 0);
  const CellDistances exact = detail::exactDistances(m.data(), 30, 20);
  const CellDistances bounded = detail::boundedDistances(m.data(), 30, 20, 5);
  for (std::uint64_t k = 0; k < m.size(); ++k) {
    EXPECT_GE(exact.at(k), 0.99e12);
    // The bounded form uses one fixed far value, checked exactly.
    EXPECT_EQ(bounded.at(k), kBoundedFar);
  }
}

TEST(CellDistances, BoundedFormIsTheMinimumOverItsWindow) {
  std::uint32_t seed = 200;
  // From the smallest window up to the widest the bounded form accepts.
  for (std::uint64_t w : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}, kMaxBoundedWindow}) {
    for (const GridCase& g : kGrids) {
      const Mask m = randomMask(g.nx, g.ny, g.density, ++seed);
      const CellDistances d = detail::boundedDistances(m.data(), g.nx, g.ny, w);
      ASSERT_EQ(d.form(), CellDistances::Form::Bounded);
      for (std::uint64_t j = 0; j < g.ny; ++j) {
        for (std::uint64_t i = 0; i < g.nx; ++i) {
          const double want = bruteSquared(m, g.nx, g.ny, i, j, w);
          // A source outside the window counts as none, even when it is the nearest one in the
          // grid.
          EXPECT_EQ(d.at(j * g.nx + i), want < 0 ? kBoundedFar : want)
              << "w=" << w << " " << g.nx << "x" << g.ny << " at " << i << "," << j;
        }
      }
    }
  }
}

TEST(CellDistances, BoundedFormFitsItsWidestWindow) {
  // One source in a corner of an 81 x 81 grid: the far corner is 40 columns
  // and 40 rows away, the largest value the window can hold.
  const std::uint64_t n = 2 * kMaxBoundedWindow + 1;
  Mask m(n * n, 0);
  m[0] = 1;
  const CellDistances d = detail::boundedDistances(m.data(), n, n, kMaxBoundedWindow);
  // 40² + 40² = 1600 + 1600 = 3200.
  EXPECT_EQ(d.at(kMaxBoundedWindow * n + kMaxBoundedWindow), 3200);
  // One column more is 41 columns away, past the window, so it reads far although the source is
  // still near in squared terms.
  EXPECT_EQ(d.at(kMaxBoundedWindow * n + kMaxBoundedWindow + 1), kBoundedFar);
  EXPECT_EQ(d.at(n * n - 1), kBoundedFar);
}

// Windows 3 and 40 take the bounded form and 60 the exact one, so both forms must give the same
// values whatever the thread count.
TEST(CellDistances, SameBytesOnOneAndEightThreads) {
  const std::uint64_t nx = 301, ny = 187;
  const Mask m = randomMask(nx, ny, 0.003, 42);
  // Values are copied out inside the arena, so the comparison below involves only plain vectors.
  const auto run = [&](int threads, std::uint64_t w) {
    std::vector<double> out(nx * ny);
    fixture::inArena(threads, [&] {
      const CellDistances d = cellDistances(m.data(), nx, ny, w);
      for (std::uint64_t k = 0; k < out.size(); ++k) out[k] = d.at(k);
    });
    return out;
  };
  for (std::uint64_t w : {std::uint64_t{3}, std::uint64_t{40}, std::uint64_t{60}}) {
    EXPECT_EQ(run(1, w), run(8, w)) << "w=" << w;
  }
}

// ---- row runs and disc tests ---------------------------------------------------

std::vector<std::uint8_t> bruteRuns(const std::uint8_t* row, std::uint64_t nx, std::uint8_t cap) {
  // Every cell starts at cap and is lowered only by a source byte equal to 1, so with cap 5 a
  // source 7 cells away still reads 5.
  std::vector<std::uint8_t> out(nx, cap);
  for (std::uint64_t i = 0; i < nx; ++i) {
    for (std::uint64_t s = 0; s < nx; ++s) {
      if (row[s] != 1) continue;
      const std::uint64_t d = s > i ? s - i : i - s;
      if (d < out[i]) out[i] = static_cast<std::uint8_t>(d);
    }
  }
  return out;
}

TEST(SourceRuns, MatchBruteForceForEveryCap) {
  // Widths around the 64-cell blocks; one scratch, wider than every row,
  // serves them all, as it does a worker's rows.
  RunScratch scratch(1'100);
  std::uint32_t seed = 300;
  // Widths straddle 64 and 128 so partial and whole blocks are both covered.
  for (std::uint64_t nx : {1u, 2u, 5u, 63u, 64u, 65u, 127u, 128u, 200u, 1'000u}) {
    // Density 0 gives rows with no source, 1.0 rows where every cell is a source.
    for (double density : {0.0, 0.004, 0.03, 0.3, 1.0}) {
      const Mask row = randomMask(nx, 1, density, ++seed);
      // Cap 1 allows only 0 or 1; caps up to 64 reach a whole block.
      for (int cap : {1, 2, 3, 7, 8, 9, 41, 63, 64}) {
        std::vector<std::uint8_t> got(nx);
        sourceRuns(row.data(), nx, static_cast<std::uint8_t>(cap), got.data(), scratch);
        EXPECT_EQ(got, bruteRuns(row.data(), nx, static_cast<std::uint8_t>(cap)))
            << "nx=" << nx << " density=" << density << " cap=" << cap;
      }
    }
  }
}

TEST(SourceRuns, SourcesAtTheRowEndsAndLongGaps) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> row;
    int cap;
  };
  std::vector<std::uint8_t> ends(130, 0);
  // Sources only at both ends leave a 128-cell gap between them.
  ends.front() = ends.back() = 1;
  std::vector<std::uint8_t> lone(150, 0);
  lone[75] = 1;
  std::vector<std::uint8_t> notOne(70, 2);
  const Case cases[] = {
      {"first and last cell, a gap wider than any shift", ends, 64},
      {"one source in the middle, runs reach past two blocks", lone, 64},
      {"one source, capped short", lone, 5},
      {"bytes other than 1 are no sources", notOne, 10},
  };
  for (const Case& c : cases) {
    // Here the scratch is sized to the row exactly, with no spare room.
    RunScratch scratch(c.row.size());
    std::vector<std::uint8_t> got(c.row.size());
    sourceRuns(c.row.data(), c.row.size(), static_cast<std::uint8_t>(c.cap), got.data(), scratch);
    EXPECT_EQ(got, bruteRuns(c.row.data(), c.row.size(), static_cast<std::uint8_t>(c.cap))) << c.name;
  }
}

// For each row offset t with t² ≤ r2, the span is the widest column offset r with r² + t² ≤ r2;
// e.g. r2 = 25 gives 5, 4, 4, 4, 3, 0 (at t = 3, 16 + 9 = 25 still fits), and a negative r2 gives
// no rows.
TEST(DiscSpans, WidestColumnOffsetPerRowOffset) {
  struct Case {
    double r2;
    std::vector<std::uint8_t> spans;
  };
  const Case cases[] = {
      {-1, {}},
      {0, {0}},
      {0.99, {0}},
      {1, {1, 0}},  // r² + t² ≤ r2 holds on the boundary
      {2.25, {1, 1}},  // rc = 1: need
      {4, {2, 1, 0}},  // rc = 1: reach
      {25, {5, 4, 4, 4, 3, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(discSpans(c.r2), c.spans) << c.r2;
  // The widest disc of the bounded window, checked row by row.
  const std::vector<std::uint8_t> wide = discSpans(40.0 * 40.0);
  // 40² = 1600, so offsets 0 to 40 give 41 rows.
  ASSERT_EQ(wide.size(), 41u);
  for (std::uint64_t t = 0; t < wide.size(); ++t) {
    const std::uint64_t r = wide[t];
    // Each span fits, and one column more would not: maximal in every row.
    EXPECT_LE(r * r + t * t, 1600u) << t;
    EXPECT_GT((r + 1) * (r + 1) + t * t, 1600u) << t;
  }
}

TEST(DiscNear, MatchesBruteForceOnRandomMasks) {
  std::uint32_t seed = 400;
  for (double r2 : {0.0, 1.0, 2.25, 4.0, 12.25, 30.0, 90.25, 1600.0}) {
    const std::vector<std::uint8_t> spans = discSpans(r2);
    // Runs are capped one past the widest span, so a capped run always reads as out of reach; r2 =
    // 25 gives cap 6.
    const auto cap = static_cast<std::uint8_t>(spans.front() + 1);
    for (const GridCase& g : kGrids) {
      const Mask m = randomMask(g.nx, g.ny, g.density, ++seed);
      std::vector<std::uint8_t> runs(g.nx * g.ny);
      RunScratch scratch(g.nx);
      for (std::uint64_t j = 0; j < g.ny; ++j)
        sourceRuns(m.data() + j * g.nx, g.nx, cap, runs.data() + j * g.nx, scratch);
      std::vector<std::uint8_t> near(g.nx);
      // A few cells wanted at random, whole 16-cell stretches of none too:
      // a wanted cell must still read true.
      std::vector<std::uint8_t> wanted((g.nx + 7) / 8);
      std::vector<std::uint8_t> nearWanted(g.nx);
      std::mt19937 pick(seed);
      for (std::uint64_t j = 0; j < g.ny; ++j) {
        discNear(runs.data(), g.nx, g.ny, j, spans, near.data());
        // About a quarter of the bytes are zeroed, giving stretches of cells nobody wants.
        for (auto& b : wanted) b = static_cast<std::uint8_t>(pick() % 4 == 0 ? 0 : pick());
        // Holds 2T + 1 rows of runs centred on row j, where T is spans.size() − 1; rows outside
        // the grid are nullptr.
        std::vector<const std::uint8_t*> window(2 * spans.size() - 1);
        for (std::uint64_t k = 0; k < window.size(); ++k) {
          const std::uint64_t v = j + k;  // row j + (k − T)
          const std::uint64_t reach = spans.size() - 1;
          // v counts from j rather than j − T so the sum stays unsigned; with T = 2 and j = 0, k =
          // 0 and 1 fall before the grid and get nullptr, k = 2 is row 0.
          window[k] = v >= reach && v - reach < g.ny ? runs.data() + (v - reach) * g.nx : nullptr;
        }
        discNearWindow(window.data(), spans, g.nx, nearWanted.data(), wanted.data());
        for (std::uint64_t i = 0; i < g.nx; ++i) {
          const double d = bruteSquared(m, g.nx, g.ny, i, j, ~std::uint64_t{0});
          // Near means a source exists and its squared distance is at most r2, boundary included.
          const int want = d >= 0 && d <= r2 ? 1 : 0;
          EXPECT_EQ(near[i], want) << "r2=" << r2 << " " << g.nx << "x" << g.ny << " at " << i << "," << j;
          // Unwanted cells of nearWanted are not checked; only wanted ones must match.
          if ((wanted[i / 8] >> (i % 8) & 1) != 0) {
            EXPECT_EQ(nearWanted[i], want) << "wanted, r2=" << r2 << " " << g.nx << "x" << g.ny << " at " << i
                                           << "," << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pour
