#pragma once
// Squared Euclidean distances on the cell grid, in cells squared, from every
// cell to the nearest source cell of a byte mask (source: byte == 1).
//
// Two forms. Windows up to kMaxBoundedWindow cells use a bounded computation
// on 8-bit run lengths and 16-bit results: exact wherever a source lies within
// w rows and w columns, kBoundedFar elsewhere. Larger windows use an exact
// two-pass transform stored as f32. A caller that only compares distances up
// to (w - 1)² gets the same answers from either form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pour {

// Largest window served by the bounded form: run lengths up to 40 stay below
// the byte marker 255 and squared distances up to 2·40² below 65,535.
inline constexpr std::uint64_t kMaxBoundedWindow = 40;
// A bounded-form cell with no source inside its window.
inline constexpr std::uint16_t kBoundedFar = 65'535;
// Stand-in for "no source" in the exact form; results without any source in
// the mask come out at about this value or more.
inline constexpr double kExactFar = 1e12;

class CellDistances {
 public:
  enum class Form { Exact, Bounded };

  static CellDistances exact(std::unique_ptr<float[]> values);
  static CellDistances bounded(std::unique_ptr<std::uint16_t[]> values);

  Form form() const { return exact_ ? Form::Exact : Form::Bounded; }

  // The squared distance of cell k as a real number.
  double at(std::uint64_t k) const {
    return exact_ ? static_cast<double>(exact_[k]) : static_cast<double>(bounded_[k]);
  }

  const float* exactValues() const { return exact_.get(); }
  const std::uint16_t* boundedValues() const { return bounded_.get(); }

 private:
  std::unique_ptr<float[]> exact_;
  std::unique_ptr<std::uint16_t[]> bounded_;
};

// One-dimensional squared distance transform of n samples:
// d[q] = min over p of (q - p)² + f[p], by the lower envelope of parabolas.
// v (n entries) and z (n + 1 entries) are scratch.
void edt1d(const double* f, std::size_t n, double* d, std::int32_t* v, double* z);

// Squared distances of `mask` (nx·ny bytes, row order). The window w selects
// the form: bounded when w ≤ kMaxBoundedWindow, exact otherwise. Parallel
// loops run on the caller's task arena; the result does not depend on how the
// work is split.
CellDistances cellDistances(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny, std::uint64_t w);

// ---- Row runs and disc tests ------------------------------------------------
//
// A caller that only asks whether some source lies within a squared distance
// r2 of a cell needs no distances at all: with each row's column distance to
// its nearest source (a run, capped just above the widest span), the question
// becomes a byte compare on each of the 2T + 1 rows around the cell, row m ± t
// having a source within spans[t] columns, spans[t] being the largest whole r
// with r² + t² ≤ r2.

// Largest cap of the row runs: shifts of up to 32 columns make every run up
// to 63 exact.
inline constexpr std::uint8_t kMaxRunCap = 64;

// Padded row buffers of sourceRuns, reused from row to row.
class RunScratch {
 public:
  explicit RunScratch(std::uint64_t nx);

 private:
  friend void sourceRuns(const std::uint8_t* mask, std::uint64_t nx, std::uint8_t cap, std::uint8_t* out,
                         RunScratch& scratch);
  std::uint64_t nx_;
  std::unique_ptr<std::uint8_t[]> a_;
  std::unique_ptr<std::uint8_t[]> b_;
};

// out[i] = min(cap, |i − s|) over the sources s of one row of nx cells (mask
// byte 1); cap everywhere when the row has none. 1 ≤ cap ≤ kMaxRunCap, and
// nx at most the scratch's width.
void sourceRuns(const std::uint8_t* mask, std::uint64_t nx, std::uint8_t cap, std::uint8_t* out,
                RunScratch& scratch);

// The disc of squared radius r2 row by row: spans[t] = the largest whole r
// with r² + t² ≤ r2, for t = 0 up to the largest t with t² ≤ r2. Empty when
// r2 < 0; r2 must stay below kMaxRunCap².
std::vector<std::uint8_t> discSpans(double r2);

// near[i] = 1 when a source lies within the disc around cell (i, m), else 0.
// runs holds ny rows of nx runs from sourceRuns with a cap above spans[0];
// rows off the grid hold no source.
void discNear(const std::uint8_t* runs, std::uint64_t nx, std::uint64_t ny, std::uint64_t m,
              const std::vector<std::uint8_t>& spans, std::uint8_t* near);

// The same with the run rows handed in one by one: window[T + t] is the run
// row t rows away from the cell's row (−T ≤ t ≤ T, T = spans.size() − 1),
// null for a row off the grid. With `wanted` (one bit per cell, bit i % 8 of
// byte i / 8), only the cells whose bit is set get a meaningful byte: the
// test skips sixteen cells none of which is wanted, and stops on sixteen
// cells once every wanted one is near.
void discNearWindow(const std::uint8_t* const* window, const std::vector<std::uint8_t>& spans, std::uint64_t nx,
                    std::uint8_t* near, const std::uint8_t* wanted = nullptr);

namespace detail {
// The two forms on their own, so tests and benchmarks can set them side by
// side. boundedDistances needs w ≤ kMaxBoundedWindow.
CellDistances exactDistances(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny);
CellDistances boundedDistances(const std::uint8_t* mask, std::uint64_t nx, std::uint64_t ny, std::uint64_t w);
}  // namespace detail

}  // namespace pour
