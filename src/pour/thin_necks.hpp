#pragma once
// Thin-neck removal: the numbers it works with, and the removal with its
// distance transform handed in (so the two transform forms can be compared).
#include <cstdint>

#include "pour/distance_transform.hpp"
#include "pour/grid.hpp"
#include "pour/stages.hpp"

namespace pour {

struct ThinNeckParams {
  bool runs = false;      // minWidth > 0 and rc ≥ 1 (false for NaN)
  double rc = 0;          // removal radius in cells, not rounded
  std::uint64_t w = 0;    // window of the transforms, ceil(rc + 1)
  double need = 0;        // (rc + 0.5)²: a fill cell further than this from every blocker survives erosion
  double reach = 0;       // (rc + 1)²: a fill cell further than this from every survivor is cut
  float cut = 0;          // value written into cut cells, -0.5·step
};

ThinNeckParams thinNeckParams(double minWidth, double step);

namespace detail {

using DistanceFn = CellDistances (*)(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny,
                                     std::uint64_t w);

// The removal past its gate (params.runs must hold), measuring with `distances`.
void removeThinNecksWith(const PourGrid& grid, float* fillField, const float* obstacleField,
                         const float* reliefField, const ThinNeckParams& params, const ThinMarkFn& reached,
                         DistanceFn distances);

}  // namespace detail

}  // namespace pour
