// Squared distances in cells: the 1-D envelope, the exact two-pass form and
// the bounded window form, each against a brute-force minimum.
#include "pour/distance_transform.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

namespace pour {
namespace {

using Mask = std::vector<std::uint8_t>;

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
  double best = -1;
  for (std::uint64_t v = 0; v < ny; ++v) {
    for (std::uint64_t u = 0; u < nx; ++u) {
      if (mask[v * nx + u] != 1) continue;
      const std::uint64_t du = u > i ? u - i : i - u;
      const std::uint64_t dv = v > j ? v - j : j - v;
      if (du > window || dv > window) continue;
      const double s = static_cast<double>(du * du + dv * dv);
      if (best < 0 || s < best) best = s;
    }
  }
  return best;
}

Mask randomMask(std::uint64_t nx, std::uint64_t ny, double density, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution source(density);
  // Bytes other than 0 and 1 are no sources; mix a few in.
  std::uniform_int_distribution<int> junk(0, 9);
  Mask m(nx * ny);
  for (auto& b : m) b = source(rng) ? 1 : (junk(rng) == 0 ? 2 : 0);
  return m;
}

TEST(Edt1d, MatchesBruteForceOnRandomLines) {
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 3u, 17u, 64u, 257u}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<double> f(n);
      std::uniform_int_distribution<int> kind(0, 3);
      std::uniform_int_distribution<int> small(0, 400);
      for (auto& x : f) {
        const int k = kind(rng);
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
  for (const auto& f : cases) EXPECT_EQ(runEdt1d(f), bruteEdt1d(f));
}

TEST(CellDistances, FormFollowsTheWindow) {
  const Mask m = randomMask(20, 20, 0.05, 1);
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
        const double want = bruteSquared(m, g.nx, g.ny, i, j, ~std::uint64_t{0});
        const double got = d.at(j * g.nx + i);
        if (want < 0) {
          EXPECT_GE(got, 0.99e12) << g.nx << "x" << g.ny << " at " << i << "," << j;
        } else {
          EXPECT_EQ(got, want) << g.nx << "x" << g.ny << " at " << i << "," << j;
        }
      }
    }
  }
}

TEST(CellDistances, EmptyMaskIsFarEverywhere) {
  const Mask m(30 * 20, 0);
  const CellDistances exact = detail::exactDistances(m.data(), 30, 20);
  const CellDistances bounded = detail::boundedDistances(m.data(), 30, 20, 5);
  for (std::uint64_t k = 0; k < m.size(); ++k) {
    EXPECT_GE(exact.at(k), 0.99e12);
    EXPECT_EQ(bounded.at(k), kBoundedFar);
  }
}

TEST(CellDistances, BoundedFormIsTheMinimumOverItsWindow) {
  std::uint32_t seed = 200;
  for (std::uint64_t w : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{5}, kMaxBoundedWindow}) {
    for (const GridCase& g : kGrids) {
      const Mask m = randomMask(g.nx, g.ny, g.density, ++seed);
      const CellDistances d = detail::boundedDistances(m.data(), g.nx, g.ny, w);
      ASSERT_EQ(d.form(), CellDistances::Form::Bounded);
      for (std::uint64_t j = 0; j < g.ny; ++j) {
        for (std::uint64_t i = 0; i < g.nx; ++i) {
          const double want = bruteSquared(m, g.nx, g.ny, i, j, w);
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
  EXPECT_EQ(d.at(kMaxBoundedWindow * n + kMaxBoundedWindow), 3200);
  EXPECT_EQ(d.at(kMaxBoundedWindow * n + kMaxBoundedWindow + 1), kBoundedFar);
  EXPECT_EQ(d.at(n * n - 1), kBoundedFar);
}

TEST(CellDistances, SameBytesOnOneAndEightThreads) {
  const std::uint64_t nx = 301, ny = 187;
  const Mask m = randomMask(nx, ny, 0.003, 42);
  const auto run = [&](int threads, std::uint64_t w) {
    tbb::task_arena arena(threads);
    std::vector<double> out(nx * ny);
    arena.execute([&] {
      const CellDistances d = cellDistances(m.data(), nx, ny, w);
      for (std::uint64_t k = 0; k < out.size(); ++k) out[k] = d.at(k);
    });
    return out;
  };
  for (std::uint64_t w : {std::uint64_t{3}, std::uint64_t{40}, std::uint64_t{60}}) {
    EXPECT_EQ(run(1, w), run(8, w)) << "w=" << w;
  }
}

}  // namespace
}  // namespace pour
