// Stage 2: the keep-out fields. Every obstacle lowers obstacleField to its
// clamped distance minus its clearance; the relief pads do the same in a
// field of their own, so that the spokes of stage 4 may cross their rings.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

// Rows per band: a band is one task and writes only its own rows.
constexpr std::uint64_t kBandRows = 8;

struct ItemRange {
  CellBlock block;
  std::size_t index = 0;
};

// Squared offset length past which an item's clamped value is surely
// +clampDist, so the sample needs no hypot: `reach` is the distance at which
// the clamp starts, and the margin, relative to every term that enters the
// sum, outweighs the rounding of the squared length, of hypot and of the
// subtractions. Past it the cell gets exactly what the full formula gives.
// Infinity (never skip) when the threshold is not a positive finite number.
double farSquared(double reach, double scale) {
  const double t = reach + 1e-9 * scale;
  if (!(t > 0)) return std::numeric_limits<double>::infinity();
  return t * t;
}

// The mirror of farSquared: below this squared offset length the clamped
// value is surely -clampDist. -1 (never) when there is no such radius or it
// is too large to square safely.
double deepSquared(double reach, double scale) {
  const double t = reach - 1e-9 * scale;
  if (!(t > 0) || t > 1e150) return -1;
  return t * t;
}

void lower(float& cell, double v) {
  if (static_cast<double>(cell) > v) cell = static_cast<float>(v);
}

// Coordinates beyond this (nm) are not worth a column window: the rounding
// of the window's own arithmetic would start to approach a step.
constexpr double kWindowLimit = 1e12;
// Columns added on each side of a row's window against that rounding.
constexpr double kWindowSlack = 2;

// A rotated box holding every point within `t` of an item, t being the
// square root of its farSquared: centre, unit axes u and n = (-u.y, u.x),
// half extents a along u and b along n. Samples outside it are far.
struct NearBox {
  double cx = 0, cy = 0, ux = 1, uy = 0, a = 0, b = 0;
  bool usable = false;
};

bool windowable(std::initializer_list<double> values) {
  for (double v : values) {
    if (!(std::fabs(v) <= kWindowLimit)) return false;
  }
  return true;
}

NearBox capBox(const Cap& cap, double far2) {
  NearBox box;
  const double t = std::sqrt(far2);
  if (!windowable({cap.ax, cap.ay, cap.bx, cap.by, t})) return box;
  const double dx = cap.bx - cap.ax;
  const double dy = cap.by - cap.ay;
  const double len = std::hypot(dx, dy);
  box.cx = (cap.ax + cap.bx) / 2;
  box.cy = (cap.ay + cap.by) / 2;
  if (len > 0) {
    box.ux = dx / len;
    box.uy = dy / len;
  }
  box.a = len / 2 + t;
  box.b = t;
  box.usable = true;
  return box;
}

NearBox rectBox(const Rect& r, double far2) {
  NearBox box;
  const double t = std::sqrt(far2);
  // The sample's offsets along the rectangle's axes are (c, -s) and (s, c)
  // projections; they are a rotation only when (c, s) is a unit pair.
  if (!windowable({r.cx, r.cy, r.hw, r.hh, t}) || !(std::fabs(r.c * r.c + r.s * r.s - 1) <= 1e-9)) return box;
  box.cx = r.cx;
  box.cy = r.cy;
  box.ux = r.c;
  box.uy = -r.s;
  box.a = r.hw + t;
  box.b = r.hh + t;
  box.usable = box.a >= 0 && box.b >= 0;
  return box;
}

// The columns of row y, within [i0, i1], that may lie near the item:
// [w0, w1), empty when w0 >= w1. Conservative by kWindowSlack columns.
void rowWindow(const PourGrid& grid, const NearBox& box, const CellBlock& b, double y, std::uint64_t& w0,
               std::uint64_t& w1) {
  w0 = b.i0;
  w1 = b.i1 + 1;
  if (!box.usable) return;
  const double nx = -box.uy;
  const double ny = box.ux;
  const double corner[4][2] = {
      {box.cx + box.ux * box.a + nx * box.b, box.cy + box.uy * box.a + ny * box.b},
      {box.cx - box.ux * box.a + nx * box.b, box.cy - box.uy * box.a + ny * box.b},
      {box.cx - box.ux * box.a - nx * box.b, box.cy - box.uy * box.a - ny * box.b},
      {box.cx + box.ux * box.a - nx * box.b, box.cy + box.uy * box.a - ny * box.b},
  };
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (int k = 0; k < 4; ++k) {
    const double* p = corner[k];
    const double* q = corner[(k + 1) % 4];
    if ((p[1] <= y && y <= q[1]) || (q[1] <= y && y <= p[1])) {
      if (p[1] == q[1]) {
        lo = std::fmin(lo, std::fmin(p[0], q[0]));
        hi = std::fmax(hi, std::fmax(p[0], q[0]));
      } else {
        const double x = p[0] + (q[0] - p[0]) * ((y - p[1]) / (q[1] - p[1]));
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
      }
    }
  }
  if (!(lo <= hi)) {
    w0 = w1 = b.i0;  // the row misses the box: every sample is far
    return;
  }
  const double first = std::floor((lo - grid.ox) / grid.step) - kWindowSlack;
  const double last = std::ceil((hi - grid.ox) / grid.step) + kWindowSlack;
  const double i0 = static_cast<double>(b.i0);
  const double i1 = static_cast<double>(b.i1);
  if (last < i0 || first > i1) {
    w0 = w1 = b.i0;
    return;
  }
  w0 = first > i0 ? saturateU64(first) : b.i0;
  w1 = (last < i1 ? saturateU64(last) : b.i1) + 1;
}

// Lowers the block's rows first..last of `field` to the item's clamped
// distance. `nearValue` gives a sample's value, or clampDist itself when
// its cheap test finds the sample far; samples outside the row's window
// of the item's NearBox are far without a test.
template <typename NearValue>
void carveItem(const PourGrid& grid, float* field, const CellBlock& b, std::uint64_t first, std::uint64_t last,
               const NearBox& box, NearValue nearValue) {
  for (std::uint64_t j = first; j <= last; ++j) {
    const double y = grid.sampleY(j);
    float* row = field + j * grid.nx;
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    rowWindow(grid, box, b, y, w0, w1);
    std::uint64_t i = b.i0;
    for (; i < w0; ++i) lower(row[i], grid.clampDist);
    for (; i < w1; ++i) lower(row[i], nearValue(grid.sampleX(i), y));
    for (; i <= b.i1; ++i) lower(row[i], grid.clampDist);
  }
}

void carveCap(const PourGrid& grid, float* field, const CellBlock& b, std::uint64_t first, std::uint64_t last,
              const Cap& cap, double c) {
  const double far2 = farSquared(cap.r + c + grid.clampDist, std::fabs(cap.r) + std::fabs(c) + grid.clampDist);
  // Inside a track, deeper than clampDist past its clearance, the value is
  // -clampDist: most of a thin track's samples need no hypot either.
  const double deep2 = deepSquared(cap.r + c - grid.clampDist, std::fabs(cap.r) + std::fabs(c) + grid.clampDist);
  carveItem(grid, field, b, first, last, capBox(cap, far2), [&](double x, double y) {
    const Offset o = segmentOffset(x, y, cap.ax, cap.ay, cap.bx, cap.by);
    const double len2 = o.dx * o.dx + o.dy * o.dy;
    if (len2 > far2) return grid.clampDist;
    if (len2 < deep2) return -grid.clampDist;
    return grid.clamp(capDistanceFromOffset(cap, o) - c);
  });
}

void carveRect(const PourGrid& grid, float* field, const CellBlock& b, std::uint64_t first, std::uint64_t last,
               const Rect& rect, double c) {
  const double far2 = farSquared(c + grid.clampDist, std::fabs(c) + grid.clampDist);
  carveItem(grid, field, b, first, last, rectBox(rect, far2), [&](double x, double y) {
    const Offset q = rectExcess(rect, x, y);
    if (q.dx <= 0 && q.dy <= 0) {
      // Inside: the hypot term is hypot(±0, ±0) = +0, and +0 plus the
      // larger (negative or zero) excess is that excess, or +0.
      const double m = q.dx > q.dy ? q.dx : q.dy;
      return grid.clamp((m < 0 ? m : 0.0) - c);
    }
    // Only the square of the part beyond the sides matters here; a NaN
    // stays NaN and so never counts as far.
    const double mx = q.dx <= 0 ? 0.0 : q.dx;
    const double my = q.dy <= 0 ? 0.0 : q.dy;
    if (mx * mx + my * my > far2) return grid.clampDist;
    return grid.clamp(rectDistanceFromExcess(q) - c);
  });
}

}  // namespace

void carveShapes(const PourGrid& grid, float* field, const std::vector<Carve>& items) {
  std::vector<ItemRange> ranges;
  ranges.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Carve& item = items[k];
    if (std::optional<CellBlock> b = grid.cellRange(shapeBounds(item.sh), item.c + grid.clampDist)) {
      ranges.push_back(ItemRange{*b, k});
    }
  }
  if (ranges.empty()) return;

  const std::uint64_t bands = (grid.ny + kBandRows - 1) / kBandRows;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny, top + kBandRows) - 1;
          for (const ItemRange& ir : ranges) {
            const CellBlock& b = ir.block;
            if (b.j1 < top || b.j0 > bottom) continue;
            const std::uint64_t first = std::max(b.j0, top);
            const std::uint64_t last = std::min(b.j1, bottom);
            const Carve& item = items[ir.index];
            if (const Cap* cap = std::get_if<Cap>(&item.sh)) {
              carveCap(grid, field, b, first, last, *cap, item.c);
            } else {
              carveRect(grid, field, b, first, last, std::get<Rect>(item.sh), item.c);
            }
          }
        }
      },
      tbb::simple_partitioner());
}

ObstacleFields buildObstacleFields(const Input& input, const PourGrid& grid) {
  ObstacleFields out;
  out.obstacle = fillConstant(grid.n, grid.clampDistF);
  carveShapes(grid, out.obstacle.get(), input.others);
  if (!input.relief.empty()) {
    // Every relief pad gets a ring of the zone's own clearance.
    std::vector<Carve> rings;
    rings.reserve(input.relief.size());
    for (const Shape& sh : input.relief) rings.push_back(Carve{sh, input.clearance});
    out.relief = fillConstant(grid.n, grid.clampDistF);
    carveShapes(grid, out.relief.get(), rings);
  }
  return out;
}

}  // namespace pour
