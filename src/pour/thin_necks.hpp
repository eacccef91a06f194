#pragma once
// Thin-neck removal: the numbers it works with, the row kernels that stage 2
// runs on each band while it is in cache (merge and blockers), and the
// removal with its distance transform handed in (so the transform forms can
// be compared with each other and with the disc tests on row runs).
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

// How the removal wants its blockers: none when it does not run; row runs
// when its window allows disc tests (every distance it compares is then at
// most w ≤ kMaxBoundedWindow); a plain mask for the exact transform.
struct BlockerLayout {
  NeckBlockers::Form form = NeckBlockers::Form::None;
  std::uint8_t cap = 0;  // Runs: one more than the widest span of the erosion disc
};

BlockerLayout blockerLayout(const ThinNeckParams& params);

// ---- row kernels ------------------------------------------------------------

// Over n cells: fill = min(zone, obstacle, relief), a NaN operand yielding
// the other and relief standing at `noRelief` when null.
void mergeRow(const float* zone, const float* obstacle, const float* relief, float noRelief, float* fill,
              std::uint64_t n);

// One row of a band of the fill, in one pass over its n cells: zone lowered
// in place to min(zone, obstacle), fill = min(that, relief) as mergeRow has
// it, and, unless null, mask as blockedRow and copper as copperRow have them.
// Returns whether any cell is a blocker (false when mask is null).
bool mergeBandRow(float* zone, const float* obstacle, const float* relief, float noRelief, float* fill,
                  std::uint64_t n, std::uint8_t* mask, std::uint8_t* copper);

// mask[i] = 1 where obstacle ≤ 0 or relief ≤ 0 (relief may be null), else 0,
// over n cells. Returns whether any cell is a blocker.
bool blockedRow(const float* obstacle, const float* relief, std::uint64_t n, std::uint8_t* mask);

// One row of blockers in the given layout from its blocked mask (nx bytes).
void storeBlockerRow(const std::uint8_t* mask, std::uint64_t nx, const BlockerLayout& layout, std::uint8_t* out,
                     RunScratch& scratch);

// Bytes per row of NeckBlockers::copper.
inline std::uint64_t copperRowBytes(std::uint64_t nx) { return (nx + 7) / 8; }

// One row of copper bits from n fill cells: bit i set where fill[i] > 0.
void copperRow(const float* fill, std::uint64_t n, std::uint8_t* bits);

namespace detail {

using DistanceFn = CellDistances (*)(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny,
                                     std::uint64_t w);

// The removal past its gate (params.runs must hold), from whole fields,
// measuring with `distances`.
void removeThinNecksWith(const PourGrid& grid, float* fillField, const float* obstacleField,
                         const float* reliefField, const ThinNeckParams& params, const ThinMarkFn& reached,
                         DistanceFn distances);

// The removal past its early exit, from a blocker mask (released after the
// first transform), measuring with `distances`.
void removeByDistances(const PourGrid& grid, float* fillField, CellBytes blocked, const ThinNeckParams& params,
                       const ThinMarkFn& reached, DistanceFn distances);

// The removal past its early exit by disc tests on row runs, from blockers
// in the Runs layout (with their copper bits), released when it is done.
// Needs params.w ≤ kMaxBoundedWindow and a cap above the erosion disc's
// widest span.
void removeByRuns(const PourGrid& grid, float* fillField, NeckBlockers blockers, const ThinNeckParams& params,
                  const ThinMarkFn& reached);

}  // namespace detail

}  // namespace pour
