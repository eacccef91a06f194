#pragma once
// Thermal spokes: straight copper bars from a thermally relieved pad across
// its relief ring to the pour. The bars are drawn into a field of their own
// and then merged into fillField, bounded by the zone and obstacle fields.
#include <cstdint>
#include <vector>

#include "pour/grid.hpp"
#include "pour/records.hpp"

namespace pour {

// One bar: a rectangle along (cos, sin) from halfWidth behind the pad
// centre (x, y) to `length` ahead of it, 2·halfWidth wide.
struct SpokeBar {
  double x = 0, y = 0;
  double cos = 0, sin = 0;
  double length = 0;
  double halfWidth = 0;
  friend bool operator==(const SpokeBar&, const SpokeBar&) = default;
};

// Inclusive cells a bar can raise: columns i0..i1, rows j0..j1, all inside
// the grid.
struct SpokeBox {
  std::uint64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
  friend bool operator==(const SpokeBox&, const SpokeBox&) = default;
};

// Boxes and bars share their index; pad by pad, spoke by spoke. A spoke
// whose box misses the grid has no entry.
struct SpokeBars {
  std::vector<SpokeBox> boxes;
  std::vector<SpokeBar> bars;
};

// The bars of every pad of input.spokePads (the thermal gate is not looked
// at here).
SpokeBars buildSpokeBars(const Input& input, const PourGrid& grid);

// Raises spokeField under every bar to the clamped bar value, in bands of 8
// rows on the caller's task arena. Every box must lie inside the grid.
void spokeStampPass(float* spokeField, const std::vector<SpokeBox>& boxes, const std::vector<SpokeBar>& bars,
                    const PourGrid& grid);

// fillField[k] = max(fillField[k], min(spokeField[k], zoneField[k],
// obstacleField[k])) over the n cells, NaN operands of the min ignored and a
// NaN fill cell left alone. The stage itself runs the same merge on only the
// cells under the bars.
void spokeMergePass(float* fillField, const float* spokeField, const float* zoneField, const float* obstacleField,
                    std::uint64_t n);

// Spokes counted for the reply: pads × spokes per pad when the zone is
// thermal and has pads, else 0; bars that miss the grid count too.
std::uint32_t spokeCount(const Input& input);

}  // namespace pour
