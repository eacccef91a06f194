#pragma once
// Small fixtures for the fill's stage tests: a grid laid out by hand, and a
// field drawn as text.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pour/grid.hpp"

namespace pour::fixture {

// A grid with its origin, step and size given directly (the driver derives
// them from the zone box); clampDist follows the step as in a real fill.
inline PourGrid gridAt(double ox, double oy, double step, std::uint64_t nx, std::uint64_t ny) {
  PourGrid g;
  g.ox = ox;
  g.oy = oy;
  g.step = step;
  g.nx = nx;
  g.ny = ny;
  g.n = nx * ny;
  g.clampDist = 4 * step;
  g.clampDistF = static_cast<float>(g.clampDist);
  return g;
}

// A field drawn as text, one string per row, all of one width: '#' is a cell
// inside (value `in`), anything else a cell outside (value `out`).
struct Art {
  std::vector<float> cells;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
};

inline Art art(const std::vector<std::string>& rows, float in, float out) {
  Art a;
  a.ny = rows.size();
  a.nx = rows.empty() ? 0 : rows[0].size();
  for (const std::string& r : rows) {
    EXPECT_EQ(r.size(), a.nx);
    for (char c : r) a.cells.push_back(c == '#' ? in : out);
  }
  return a;
}

}  // namespace pour::fixture
