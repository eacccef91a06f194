/*
 * Finds which columns of one grid row a rotated box can reach, clamped to a cell block. The
 * helpers screen coordinates and rotation pairs before a box is built. rowWindow needs a box from
 * rotatedBox and falls back to the whole block when that box is not usable.
 */
#include "pour/row_window.hpp"

#include <cmath>
#include <limits>

namespace pour {

namespace {

constexpr double kWindowSlack = 2;

// min and max into an accumulator; the corners are finite, so these are
// plain single instructions.
double lesser(double acc, double x) { return x < acc ? x : acc; }
double greater(double acc, double x) { return x > acc ? x : acc; }

}  // namespace

bool windowable(std::initializer_list<double> values) {
  for (double v : values) {
    if (!(std::fabs(v) <= kWindowLimit)) return false;
  }
  return true;
}

bool unitAxes(const Rect& r) { return std::fabs(r.c * r.c + r.s * r.s - 1) <= 1e-9; }

double axesStretch(const Rect& r) { return 1 + 2 * (std::fabs(r.c * r.c + r.s * r.s - 1) + 0x1p-50); }

RotatedBox rotatedBox(double cx, double cy, double ux, double uy, double a, double b) {
  RotatedBox box;
  if (!(a >= 0 && b >= 0)) return box;
  // The across axis: (ux, uy) turned a quarter turn.
  const double nx = -uy;
  const double ny = ux;
  const double corner[4][2] = {
      {cx + ux * a + nx * b, cy + uy * a + ny * b},
      {cx - ux * a + nx * b, cy - uy * a + ny * b},
      {cx - ux * a - nx * b, cy - uy * a - ny * b},
      {cx + ux * a - nx * b, cy + uy * a - ny * b},
  };
  for (int k = 0; k < 4; ++k) {
    box.corner[k][0] = corner[k][0];
    box.corner[k][1] = corner[k][1];
  }
  box.usable = true;
  return box;
}

void rowWindow(const PourGrid& grid, const RotatedBox& box, const CellBlock& block, double y, std::uint64_t& w0,
               std::uint64_t& w1) {
  w0 = block.i0;
  w1 = block.i1 + 1;
  if (!box.usable) return;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int k = 0; k < 4; ++k) {
    const double* p = box.corner[k];
    const double* q = box.corner[(k + 1) % 4];
    // Only edges whose ends lie on both sides of the row count; a horizontal edge lying on the row
    // adds both its ends.
    if ((p[1] <= y && y <= q[1]) || (q[1] <= y && y <= p[1])) {
      if (p[1] == q[1]) {
        lo = lesser(lesser(lo, p[0]), q[0]);
        hi = greater(greater(hi, p[0]), q[0]);
      } else {
        // The edge's crossing with the row. For example, p=(0,0), q=(10,20) and y=5 give x=2.5.
        const double x = p[0] + (q[0] - p[0]) * ((y - p[1]) / (q[1] - p[1]));
        lo = lesser(lo, x);
        hi = greater(hi, x);
      }
    }
  }
  // lo stays infinite when no edge spans y, which includes a NaN y.
  if (!(lo <= hi)) {
    w0 = w1 = block.i0;  // the row misses the box
    return;
  }
  // For example, lo=1000, ox=0 and step=100 give column 10, less the slack: 8.
  const double first = std::floor((lo - grid.ox) / grid.step) - kWindowSlack;
  const double last = std::ceil((hi - grid.ox) / grid.step) + kWindowSlack;
  const double i0 = static_cast<double>(block.i0);
  const double i1 = static_cast<double>(block.i1);
  if (last < i0 || first > i1) {
    w0 = w1 = block.i0;
    return;
  }
  // Clamped to the block's columns, with w1 one past the last.
  w0 = first > i0 ? saturateU64(first) : block.i0;
  w1 = (last < i1 ? saturateU64(last) : block.i1) + 1;
}

}  // namespace pour
