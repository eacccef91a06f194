#pragma once
// The sample grid of one fill and the flat f32 fields laid over it.
//
// Cell (i, j) samples the point (i·step + ox, j·step + oy); fields are stored
// row by row, index k = j·nx + i. A field value is a signed distance in nm,
// positive where copper may lie; only values > 0 count as inside.
#include <cstdint>
#include <memory>
#include <optional>

#include "pour/records.hpp"

namespace pour {

// Releases a field and keeps the live-cell tally honest.
struct FieldDeleter {
  std::uint64_t cells = 0;
  std::uint64_t capacity = 0;  // bytes of the pooled block behind it; 0 for heap memory
  void operator()(float* p) const noexcept;
};

// N f32 cells in row order; released as soon as its last reader is done.
using Field = std::unique_ptr<float[], FieldDeleter>;

// A box [x0, x1] × [y0, y1] in nm; empty unless x0 < x1 and y0 < y1.
struct Bounds {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return !(x0 < x1) || !(y0 < y1); }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Inclusive block of cells, columns i0..i1 and rows j0..j1.
struct CellBlock {
  std::uint64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
  friend bool operator==(const CellBlock&, const CellBlock&) = default;
};

struct PourGrid {
  double ox = 0;  // sample point of column 0
  double oy = 0;  // sample point of row 0
  double step = 0;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  std::uint64_t n = 0;  // nx·ny
  double clampDist = 0;  // 4·step: every stored distance lies within ±clampDist
  float clampDistF = 0;  // the same, rounded to nearest f32

  double sampleX(std::uint64_t i) const { return static_cast<double>(i) * step + ox; }
  double sampleY(std::uint64_t j) const { return static_cast<double>(j) * step + oy; }

  // clampDist above clampDist, -clampDist below -clampDist; NaN stays NaN.
  double clamp(double v) const {
    if (v > clampDist) return clampDist;
    return v < -clampDist ? -clampDist : v;
  }

  // Cells a box grown by `margin` can touch, or nothing when that block is
  // empty. Computed in f64 and converted with saturation, so any box — even
  // one far off the grid or with NaN corners — gives indices inside the grid.
  std::optional<CellBlock> cellRange(const Bounds& box, double margin) const;
};

// f64 → u64 rounding toward zero, saturating: NaN and anything below 0 give 0,
// anything at or above 2^64 gives the largest value.
std::uint64_t saturateU64(double v);

// The zone's bounding box clipped to the board. NaN coordinates are ignored;
// no points at all give +inf/-inf, an empty box.
Bounds zoneBox(const Input& input);

// The grid for a non-empty zone box. Its samples reach two steps beyond the
// box on the low side and at least two on the high side.
PourGrid makeGrid(const Bounds& zone, double step);

// A new field of n cells, all 0. Aborts when the memory cannot be had: the
// cell limit of the validation is what keeps a fill within memory. Memory of a
// released field is reused (see field_pool.hpp), so zeroing it may take a
// parallel pass on the caller's task arena.
Field zeroField(std::uint64_t n);

// A new field of n cells, all equal to v (an all-zero field when v == 0).
// Runs its parallel loop on the caller's task arena.
Field fillConstant(std::uint64_t n, float v);

// A new field of n cells whose contents are unspecified: for a stage that
// writes every cell itself, so no pass is spent zeroing it first.
Field newField(std::uint64_t n);

// Releases a byte-per-cell mask.
struct CellBytesDeleter {
  std::uint64_t capacity = 0;  // as in FieldDeleter
  void operator()(std::uint8_t* p) const noexcept;
};

// n bytes of scratch (one per cell for the masks of a fill); contents
// unspecified.
using CellBytes = std::unique_ptr<std::uint8_t[], CellBytesDeleter>;
CellBytes newCellBytes(std::uint64_t n);

namespace detail {
// Cells held by live fields in this process; lets tests check lifetimes.
std::uint64_t liveFieldCells();
}  // namespace detail

}  // namespace pour
