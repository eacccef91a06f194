// Stage 2: the keep-out fields. Every obstacle lowers obstacleField to its
// clamped distance minus its clearance; the relief pads do the same in a
// field of their own, so that the spokes of stage 4 may cross their rings.
// The fill itself never holds either field whole: it carves them band by band
// into scratch rows and merges each band into the zone and fill fields while
// the band is still in cache.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/partitioner.h>

#include "pour/geometry.hpp"
#include "pour/row_window.hpp"
#include "pour/row_writer.hpp"
#include "pour/simd.hpp"
#include "pour/stages.hpp"
#include "pour/thin_necks.hpp"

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

// clamp((hypot(dx, dy) − r) − c) as lower() uses it, given len2 = dx² + dy².
// sqrt(len2) stands in for hypot when every real within `e` of the result
// rounds to the same f32 and lies strictly inside ±clampDist: the true value
// is within `e` (sqrt of the rounded sum and the library's hypot differ by a
// few ulps of the length, and each subtraction adds an ulp of its operands;
// e allows 64 ulps of their sum), so storing either value gives the same
// f32, and where lower() would decide differently the cell already holds
// that f32. Lengths near the bottom of the double range, where the squares
// lose precision, always take hypot.
template <typename Hypot>
double ringValue(const PourGrid& grid, double len2, double r, double c, Hypot hypot) {
  if (len2 >= 0x1p-900) {
    const double s = std::sqrt(len2);
    const double v = (s - r) - c;
    const double e = 0x1p-46 * (s + std::fabs(r) + std::fabs(c));
    const double lo = v - e;
    const double hi = v + e;
    if (lo > -grid.clampDist && hi < grid.clampDist &&
        std::bit_cast<std::uint32_t>(static_cast<float>(lo)) == std::bit_cast<std::uint32_t>(static_cast<float>(hi))) {
      return v;
    }
  }
  return grid.clamp((hypot() - r) - c);
}

void lower(float& cell, double v) {
  if (static_cast<double>(cell) > v) cell = static_cast<float>(v);
}

// min and max into an accumulator that is never NaN; a NaN operand leaves it
// as it is, as fmin and fmax would, but these compile to single instructions.
inline double lesser(double acc, double x) { return x < acc ? x : acc; }
inline double greater(double acc, double x) { return x > acc ? x : acc; }

// Cells per block of the plain row loops: fixed-size blocks through local
// copies vectorise without alias checks or a remainder loop.
constexpr std::uint64_t kBlock = 16;

// cells[i] = min(cells[i], v) over n cells, a NaN cell left as it is.
void lowerCells(float* cells, std::uint64_t n, float v) {
  std::uint64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    float block[kBlock];
    std::memcpy(block, cells + i, sizeof block);
    for (std::uint64_t k = 0; k < kBlock; ++k) block[k] = v < block[k] ? v : block[k];
    std::memcpy(cells + i, block, sizeof block);
  }
  for (; i < n; ++i) cells[i] = v < cells[i] ? v : cells[i];
}

// The x interval of a row where slope·(x − x0) lies in
// [ry·alpha + lo, ry·alpha + hi], ry being the row's height above the item's
// anchor, with the divisions done once per item: x0 + ry·m + [c0, c1]. A
// zero slope keeps everything or nothing, and anything NaN leaves nothing.
struct Slab {
  enum class Kind { Never, Flat, Sloped };
  Kind kind = Kind::Never;
  double x0 = 0, m = 0, c0 = 0, c1 = 0;
  double alpha = 0, lo = 0, hi = 0;
};

Slab makeSlab(double slope, double x0, double alpha, double lo, double hi) {
  Slab s;
  s.x0 = x0;
  s.alpha = alpha;
  s.lo = lo;
  s.hi = hi;
  if (slope > 0) {
    s.kind = Slab::Kind::Sloped;
    s.m = alpha / slope;
    s.c0 = lo / slope;
    s.c1 = hi / slope;
  } else if (slope < 0) {
    s.kind = Slab::Kind::Sloped;
    s.m = alpha / slope;
    s.c0 = hi / slope;
    s.c1 = lo / slope;
  } else if (slope == 0) {
    s.kind = Slab::Kind::Flat;
  }
  return s;
}

// The slab's interval on the row at ry, intersected into [from, to].
void applySlab(const Slab& s, double ry, double& from, double& to) {
  double first = 1;
  double last = 0;
  if (s.kind == Slab::Kind::Sloped) {
    const double base = s.x0 + ry * s.m;
    first = base + s.c0;
    last = base + s.c1;
  } else if (s.kind == Slab::Kind::Flat && ry * s.alpha + s.lo <= 0 && 0 <= ry * s.alpha + s.hi) {
    return;
  }
  if (!(first <= last)) {
    from = std::numeric_limits<double>::infinity();
    to = -from;
    return;
  }
  from = greater(from, first);
  to = lesser(to, last);
}

// A convex region of an item, row by row: a capsule (the segment
// a + t·(dx, dy), 0 ≤ t ≤ 1, grown by h), or one box, or two crossing boxes,
// in the frame of a rectangle's projections |dx·c − dy·s| ≤ a[k] and
// |dx·s + dy·c| ≤ b[k] around (ax, ay), the same projections the
// rectangle's formula takes.
//
// As a deep core it is where every sample of an item surely gets
// -clampDist: the item's shape grown by its clearance and then shrunk by
// clampDist, less a margin. Its samples are lowered without the formula. As
// a near region it holds every sample within the item's far radius, grown
// by the margin; samples outside it are not visited. Every one of those
// roundings is a few ulps of a number that enters it: the distance formula
// (of the item's coordinates and extents, and of the sample's, which lie
// within those plus the clearance and clampDist), the span arithmetic below
// (its slopes worked out once per item: an endpoint is off by a few ulps of
// the terms of its constraint, and taken across the constraint's line that
// is a few ulps of the coordinates) and the column arithmetic. The margin is
// 1e-9 of the sum of all those numbers (rectScale, capScale), millions of
// ulps of each, and a hundredth of a step on top: a sample a span takes in,
// or leaves out, lies at most a rounding error beyond the region's edge,
// far inside the margin. A rectangle's core is drawn in the very frame of
// its formula's projections, so axes that are a rotation only to within a
// rounding scale both alike and need no more.
struct DeepCore {
  enum class Kind { None, Cap, Rect };
  Kind kind = Kind::None;
  double ax = 0, ay = 0;
  // Cap: the ends a and e = a + (dx, dy), h² and the slabs of the part
  // beside the segment (when it has a length).
  double ex = 0, ey = 0, h = 0, h2 = 0;
  bool body = false;
  Slab along, across;
  // Rect: its boxes.
  Slab u[2], v[2];
  int boxes = 0;
};

double coreMargin(const PourGrid& grid, double scale) { return 1e-9 * scale + 0.01 * grid.step; }

// The scale of coreMargin for a rectangle: every number its formula, its
// core's slabs and its box take in, and the clearance and clampDist they
// are grown or shrunk by (the samples near it lie within these too).
double rectScale(const PourGrid& grid, const Rect& r, double c) {
  return std::fabs(r.cx) + std::fabs(r.cy) + std::fabs(r.hw) + std::fabs(r.hh) + std::fabs(c) + grid.clampDist;
}

// The same for a capsule: its ends, radius, clearance and clampDist.
double capScale(const PourGrid& grid, const Cap& cap, double c) {
  return std::fabs(cap.ax) + std::fabs(cap.ay) + std::fabs(cap.bx) + std::fabs(cap.by) + std::fabs(cap.r) +
         std::fabs(c) + grid.clampDist;
}

// A rotated box holding every sample whose formula value can come below
// clampDist: those whose offset from the rectangle, along both of its axes,
// is at most t, the square root of its farSquared (past it they are far).
// The box reaches t plus the margin beyond the sides, stretched for axes
// that are a rotation only to within a rounding (axesStretch), so that
// neither that scale nor the rounding of the projections and of the box's
// corners (a few ulps of the numbers of rectScale) leaves a sample the
// formula lowers outside it. (Capsules take the capsule of that radius
// instead: see capNear.)
RotatedBox rectBox(const PourGrid& grid, const Rect& r, double c, double far2) {
  const double t = std::sqrt(far2);
  if (!windowable({r.cx, r.cy, r.hw, r.hh, t}) || !unitAxes(r)) return {};
  const double reach = t + coreMargin(grid, rectScale(grid, r, c) + t);
  const double stretch = axesStretch(r);
  return rotatedBox(r.cx, r.cy, r.c, -r.s, (r.hw + reach) * stretch, (r.hh + reach) * stretch);
}

// The capsule around a + t·(dx, dy) of radius h; none unless h > 0.
DeepCore capsuleRegion(double ax, double ay, double dx, double dy, double h) {
  DeepCore core;
  if (!(h > 0)) return core;
  core.kind = DeepCore::Kind::Cap;
  core.ax = ax;
  core.ay = ay;
  core.ex = ax + dx;
  core.ey = ay + dy;
  core.h = h;
  core.h2 = h * h;
  const double l2 = dx * dx + dy * dy;
  core.body = l2 > 0;
  if (core.body) {
    // Projection on the segment within it, and distance from its line ≤ h.
    const double hl = h * std::sqrt(l2);
    core.along = makeSlab(dx, ax, -dy, 0, l2);
    core.across = makeSlab(dy, ax, dx, -hl, hl);
  }
  return core;
}

DeepCore capCore(const PourGrid& grid, const Cap& cap, double c) {
  const double h = cap.r + c - grid.clampDist - coreMargin(grid, capScale(grid, cap, c));
  if (!windowable({cap.ax, cap.ay, cap.bx, cap.by, cap.r, c})) return {};
  return capsuleRegion(cap.ax, cap.ay, cap.bx - cap.ax, cap.by - cap.ay, h);
}

// Every sample within sqrt(far2) of the capsule's segment; none (every
// sample of the block near) when the numbers are too large for a window.
DeepCore capNear(const PourGrid& grid, const Cap& cap, double c, double far2) {
  const double t = std::sqrt(far2);
  if (!windowable({cap.ax, cap.ay, cap.bx, cap.by, t})) return {};
  return capsuleRegion(cap.ax, cap.ay, cap.bx - cap.ax, cap.by - cap.ay, t + coreMargin(grid, capScale(grid, cap, c) + t));
}

DeepCore rectCore(const PourGrid& grid, const Rect& r, double c) {
  DeepCore core;
  if (!windowable({r.cx, r.cy, r.hw, r.hh, c}) || !unitAxes(r)) return core;
  core.ax = r.cx;
  core.ay = r.cy;
  const double margin = coreMargin(grid, rectScale(grid, r, c));
  const double g = c - grid.clampDist - margin;
  double a[2] = {0, 0};
  double b[2] = {0, 0};
  if (g > 0) {
    // The clearance reaches past clampDist: inside the rectangle the value
    // is at most -c, and within g of a side it is at most g − c. The
    // rectangle grown by g along one axis at a time stays within both.
    a[0] = r.hw + g;
    b[0] = r.hh;
    a[1] = r.hw;
    b[1] = r.hh + g;
    core.boxes = 2;
  } else {
    // Inside the rectangle the value is the larger excess minus c.
    const double e = grid.clampDist - c + margin;
    a[0] = r.hw - e;
    b[0] = r.hh - e;
    core.boxes = 1;
  }
  for (int k = 0; k < core.boxes; ++k) {
    core.u[k] = makeSlab(r.c, r.cx, r.s, -a[k], a[k]);
    core.v[k] = makeSlab(r.s, r.cx, -r.c, -b[k], b[k]);
  }
  core.kind = DeepCore::Kind::Rect;  // an empty box gives empty spans
  return core;
}

// The x interval [lo, hi] of row y inside the region; lo > hi (or NaN) when
// the row misses it.
void coreSpan(const DeepCore& core, double y, double& lo, double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  const double ry = y - core.ay;
  if (core.kind == DeepCore::Kind::Rect) {
    for (int k = 0; k < core.boxes; ++k) {
      double from = -std::numeric_limits<double>::infinity();
      double to = -from;
      applySlab(core.u[k], ry, from, to);
      applySlab(core.v[k], ry, from, to);
      // Both boxes lie in the rectangle grown by g with rounded corners (in
      // the frame of the projections), which is convex: the row's span
      // between them lies in it too.
      if (!(from <= to)) continue;
      lo = lesser(lo, from);
      hi = greater(hi, to);
    }
    return;
  }
  if (core.kind != DeepCore::Kind::Cap) return;
  // The round ends, then the part beside the segment; the region is convex,
  // so the row meets it in one interval.
  const double ends[2][2] = {{core.ax, core.ay}, {core.ex, core.ey}};
  for (const auto& e : ends) {
    const double v = y - e[1];
    if (std::fabs(v) < core.h) {
      const double half = std::sqrt(core.h2 - v * v);
      lo = lesser(lo, e[0] - half);
      hi = greater(hi, e[0] + half);
    }
  }
  if (core.body) {
    double from = -std::numeric_limits<double>::infinity();
    double to = -from;
    applySlab(core.along, ry, from, to);
    applySlab(core.across, ry, from, to);
    if (from <= to) {
      lo = lesser(lo, from);
      hi = greater(hi, to);
    }
  }
}

// The columns of [w0, w1) whose samples lie inside the region's span of row
// y: [d0, d1), empty when d0 >= d1.
void deepWindow(const PourGrid& grid, const DeepCore& core, double y, std::uint64_t w0, std::uint64_t w1,
                std::uint64_t& d0, std::uint64_t& d1) {
  d0 = d1 = w0;
  if (core.kind == DeepCore::Kind::None || w0 >= w1) return;
  double lo = 0;
  double hi = 0;
  coreSpan(core, y, lo, hi);
  if (!(lo <= hi)) return;
  const double first = greater(static_cast<double>(w0), std::ceil((lo - grid.ox) / grid.step));
  const double last = lesser(static_cast<double>(w1 - 1), std::floor((hi - grid.ox) / grid.step));
  if (!(first <= last)) return;
  d0 = saturateU64(first);
  d1 = saturateU64(last) + 1;
}

// The columns of the block's row y that may lie near an item with the given
// near region: [w0, w1), every column of the block when it has none.
void nearWindow(const PourGrid& grid, const DeepCore& near, const CellBlock& b, double y, std::uint64_t& w0,
                std::uint64_t& w1) {
  w0 = b.i0;
  w1 = b.i1 + 1;
  if (near.kind == DeepCore::Kind::None) return;
  std::uint64_t n0 = 0;
  std::uint64_t n1 = 0;
  deepWindow(grid, near, y, w0, w1, n0, n1);
  w0 = n0;
  w1 = n1;
}

// Rows first..last of a band, the band's row `top` at `rows` (nx cells per
// row): where one item is carved.
struct BandRows {
  float* rows;
  std::uint64_t top;
  std::uint64_t first;
  std::uint64_t last;
};

// Lowers cells [from, to) of the row at height y to the item's values,
// `nearValue` giving one sample's value. Cells already at -clampDist, the
// lowest value a clamped distance rounds to, are passed over.
template <typename NearValue>
void carveRunScalar(const PourGrid& grid, float* row, std::uint64_t from, std::uint64_t to, double y,
                    NearValue nearValue) {
  const float lowest = -grid.clampDistF;
  for (std::uint64_t i = from; i < to; ++i) {
    if (row[i] <= lowest) continue;
    lower(row[i], nearValue(grid.sampleX(i), y));
  }
}

// Lowers the block's rows first..last to the item's clamped distance.
// `carveRun(row, from, to, y)` lowers one run of samples by the formula (or
// to clampDist itself where its cheap test finds a sample far). Samples
// outside the row's window (`window(y, w0, w1)`) are far: lowering a cell to
// clampDist changes nothing, so they are not visited. Samples inside the
// item's deep core are lowered to -clampDist without the formula.
template <typename Window, typename CarveRun>
void carveItem(const PourGrid& grid, const BandRows& band, Window window, const DeepCore& core, CarveRun carveRun) {
  const float lowest = -grid.clampDistF;
  for (std::uint64_t j = band.first; j <= band.last; ++j) {
    const double y = grid.sampleY(j);
    float* row = band.rows + (j - band.top) * grid.nx;
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    window(y, w0, w1);
    std::uint64_t d0 = 0;
    std::uint64_t d1 = 0;
    deepWindow(grid, core, y, w0, w1, d0, d1);
    carveRun(row, w0, d0, y);
    // Lowering to -clampDist stores -clampDist as f32 into every cell above
    // it and leaves the others (a NaN too): a plain minimum.
    lowerCells(row + d0, d1 - d0, lowest);
    carveRun(row, d1, w1, y);
  }
}

// The constants of one capsule's formula, as segmentOffset and the callers
// below compute them, and those of its body lanes (CapLanes::evaluateBody):
// invLen = 1 / |d|, and slack = 2^-46·K, K bounding the magnitudes that
// enter the body lanes' error; slack is NaN where there are no body lanes.
struct CapTerms {
  double ax, ay, dx, dy, l2, r, c, far2, deep2, invLen, slack;
};

// Within a capsule's body, where a sample projects onto the segment itself,
// its distance is the distance to the segment's line: |cross| / |d| with
// cross = (px − ax)·dy − (py − ay)·dx. The body lanes take that, with no
// division and no square root, and keep it only where it surely gives the
// formula's f32, as ringValue does for sqrt against hypot.
//
// Why their value v' = (|cross'|·invLen − r) − c is within
// E = 2^-46·(s' + K) of the formula's value v (u = 2^-53; s' = |cross'|·invLen;
// K = 2(|px|max + |py|max + |ax| + |ay|) + |dx| + |dy| + |r| + |c| over the
// item's block, so |qx| + |qy| ≤ K for q = p − a):
// - The lanes run only where along = (px − ax)·dx + (py − ay)·dy, computed
//   with the formula's own operations, lies in [0, l2]: there the formula's
//   t is not clamped. The exact projection may still fall just past an end
//   (along is off by at most 4u(|qx| + |qy|)(|dx| + |dy|)), which puts the
//   distance to the segment at most 6u(|qx| + |qy|) + 4u|d| above the
//   distance to its line.
// - The formula's foot point a + t·d is off the exact one by as much again
//   plus 2u(|ax| + |ay| + |dx| + |dy|) of rounding; its subtractions and
//   hypot add 3u·s. Its s is within 8u(K + s) of the true distance.
// - cross' is within 3u(|qx||dy| + |qy||dx|) of the exact cross product and
//   invLen within 4u of 1/|d|: s' is within 9u(|qx| + |qy|) + 4u|d| + 5u·s
//   of the true distance.
// - Both then subtract r and c, each adding u(s + |r| + |c|).
// That is under 30u·(K + s) in all, and E allows 128u·(K + s'). So when
// every real within E of v' rounds to one f32 strictly inside ±clampDist,
// that f32 is the formula's, and where lower() would compare differently
// the cell already holds it; when v' − E > clampDist the formula's value
// is above clampDist too and clamps to it, and likewise below −clampDist.
// Every other lane (and a NaN anywhere) goes to the scalar formula.
// Capsules whose numbers are too large for a window, or so short that l2
// loses precision, have no body lanes.
double bodySlack(const PourGrid& grid, const CellBlock& b, double ax, double ay, double dx, double dy, double l2,
                 double r, double c) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double xs = std::fmax(std::fabs(grid.sampleX(b.i0)), std::fabs(grid.sampleX(b.i1)));
  const double ys = std::fmax(std::fabs(grid.sampleY(b.j0)), std::fabs(grid.sampleY(b.j1)));
  if (!(l2 >= 0x1p-900) || !windowable({xs, ys, ax, ay, dx, dy, r, c})) return nan;
  return 0x1p-46 * (2 * (xs + ys + std::fabs(ax) + std::fabs(ay)) + std::fabs(dx) + std::fabs(dy) + std::fabs(r) +
                    std::fabs(c));
}

#if POUR_SSE2
// A capsule's formula for two samples of one row in SSE2 lanes. Each lane
// takes exactly the operations of the scalar formula (segmentOffset, the far
// and deep tests, ringValue's guard), so a lane's value is the scalar one; a
// lane whose ring value the guard refuses, or that meets a NaN, is marked
// for the scalar formula instead.
class CapLanes {
 public:
  using Values = __m128d;
  using Final = __m128d;  // all ones in a final lane

  CapLanes(const PourGrid& grid, const CapTerms& k, double y)
      : step_(_mm_set1_pd(grid.step)),
        ox_(_mm_set1_pd(grid.ox)),
        ax_(_mm_set1_pd(k.ax)),
        ay_(_mm_set1_pd(k.ay)),
        dx_(_mm_set1_pd(k.dx)),
        dy_(_mm_set1_pd(k.dy)),
        l2_(_mm_set1_pd(k.l2)),
        py_(_mm_set1_pd(y)),
        alongY_(_mm_set1_pd((y - k.ay) * k.dy)),
        far2_(_mm_set1_pd(k.far2)),
        deep2_(_mm_set1_pd(k.deep2)),
        r_(_mm_set1_pd(k.r)),
        c_(_mm_set1_pd(k.c)),
        absR_(_mm_set1_pd(std::fabs(k.r))),
        absC_(_mm_set1_pd(std::fabs(k.c))),
        cd_(_mm_set1_pd(grid.clampDist)),
        minusCd_(_mm_set1_pd(-grid.clampDist)),
        crossY_(_mm_set1_pd((y - k.ay) * k.dx)),
        invLen_(_mm_set1_pd(k.invLen)),
        slack_(_mm_set1_pd(k.slack)),
        point_(k.l2 == 0),
        body_(!std::isnan(k.slack)) {}

  bool hasBody() const { return body_; }

  // The values of columns i and i + 1 (both below 2^31) by the body's
  // distance to the line (see bodySlack), and which of them are final; false
  // when either sample does not project onto the segment (or is NaN), and
  // then the lanes are left to evaluate().
  bool evaluateBody(std::uint64_t i, __m128d& value, __m128d& ok) const {
    const __m128i idx = _mm_set_epi32(0, 0, static_cast<std::int32_t>(i + 1), static_cast<std::int32_t>(i));
    const __m128d px = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(idx), step_), ox_);
    const __m128d qx = _mm_sub_pd(px, ax_);
    const __m128d along = _mm_add_pd(_mm_mul_pd(qx, dx_), alongY_);
    if (_mm_movemask_pd(_mm_and_pd(_mm_cmpge_pd(along, _mm_setzero_pd()), _mm_cmple_pd(along, l2_))) != 3) {
      return false;
    }
    const __m128d cross = _mm_sub_pd(_mm_mul_pd(qx, dy_), crossY_);
    const __m128d len = _mm_mul_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), cross), invLen_);
    const __m128d v = _mm_sub_pd(_mm_sub_pd(len, r_), c_);
    const __m128d e = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(0x1p-46), len), slack_);
    const __m128d lo = _mm_sub_pd(v, e);
    const __m128d hi = _mm_add_pd(v, e);
    const __m128d far = _mm_cmpgt_pd(lo, cd_);
    const __m128d deep = _mm_cmplt_pd(hi, minusCd_);
    __m128d guard = _mm_and_pd(_mm_cmpgt_pd(lo, minusCd_), _mm_cmplt_pd(hi, cd_));
    const __m128i sameF32 = _mm_cmpeq_epi32(_mm_castps_si128(_mm_cvtpd_ps(lo)), _mm_castps_si128(_mm_cvtpd_ps(hi)));
    guard = _mm_and_pd(guard, _mm_castsi128_pd(_mm_shuffle_epi32(sameF32, _MM_SHUFFLE(1, 1, 0, 0))));
    ok = _mm_or_pd(_mm_or_pd(far, deep), guard);
    value = _mm_or_pd(_mm_and_pd(far, cd_),
                      _mm_andnot_pd(far, _mm_or_pd(_mm_and_pd(deep, minusCd_), _mm_andnot_pd(deep, v))));
    return true;
  }

  // The values of columns i and i + 1 (both below 2^31), and which of them
  // are final.
  void evaluate(std::uint64_t i, __m128d& value, __m128d& ok) const {
    const __m128i idx = _mm_set_epi32(0, 0, static_cast<std::int32_t>(i + 1), static_cast<std::int32_t>(i));
    const __m128d px = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(idx), step_), ox_);
    __m128d ox;
    __m128d oy;
    if (point_) {
      ox = _mm_sub_pd(px, ax_);
      oy = _mm_sub_pd(py_, ay_);
    } else {
      const __m128d one = _mm_set1_pd(1.0);
      __m128d t = _mm_div_pd(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(px, ax_), dx_), alongY_), l2_);
      t = _mm_andnot_pd(_mm_cmplt_pd(t, _mm_setzero_pd()), t);  // t < 0: +0
      const __m128d over = _mm_cmpgt_pd(t, one);
      t = _mm_or_pd(_mm_and_pd(over, one), _mm_andnot_pd(over, t));  // t > 1: 1
      ox = _mm_sub_pd(px, _mm_add_pd(ax_, _mm_mul_pd(t, dx_)));
      oy = _mm_sub_pd(py_, _mm_add_pd(ay_, _mm_mul_pd(t, dy_)));
    }
    const __m128d len2 = _mm_add_pd(_mm_mul_pd(ox, ox), _mm_mul_pd(oy, oy));
    const __m128d far = _mm_cmpgt_pd(len2, far2_);
    const __m128d deep = _mm_cmplt_pd(len2, deep2_);
    const __m128d len = _mm_sqrt_pd(len2);
    const __m128d v = _mm_sub_pd(_mm_sub_pd(len, r_), c_);
    const __m128d e = _mm_mul_pd(_mm_set1_pd(0x1p-46), _mm_add_pd(_mm_add_pd(len, absR_), absC_));
    const __m128d lo = _mm_sub_pd(v, e);
    const __m128d hi = _mm_add_pd(v, e);
    __m128d guard = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(lo, minusCd_), _mm_cmplt_pd(hi, cd_)),
                               _mm_cmpge_pd(len2, _mm_set1_pd(0x1p-900)));
    const __m128i sameF32 = _mm_cmpeq_epi32(_mm_castps_si128(_mm_cvtpd_ps(lo)), _mm_castps_si128(_mm_cvtpd_ps(hi)));
    guard = _mm_and_pd(guard, _mm_castsi128_pd(_mm_shuffle_epi32(sameF32, _MM_SHUFFLE(1, 1, 0, 0))));
    ok = _mm_or_pd(_mm_or_pd(far, deep), guard);
    value = _mm_or_pd(_mm_and_pd(far, cd_),
                      _mm_andnot_pd(far, _mm_or_pd(_mm_and_pd(deep, minusCd_), _mm_andnot_pd(deep, v))));
  }

 private:
  __m128d step_, ox_, ax_, ay_, dx_, dy_, l2_, py_, alongY_, far2_, deep2_, r_, c_, absR_, absC_, cd_, minusCd_,
      crossY_, invLen_, slack_;
  bool point_;
  bool body_;
};

// lower() on two cells without a branch for the lanes marked final: where a
// cell, widened, is above the value, the value rounded to f32 replaces it.
// Returns the lanes left to the scalar formula.
inline int lowerPair(float* cells, __m128d value, __m128d ok) {
  const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cells));
  const __m128d above = _mm_and_pd(ok, _mm_cmpgt_pd(_mm_cvtps_pd(_mm_castsi128_ps(old)), value));
  const __m128i take = _mm_shuffle_epi32(_mm_castpd_si128(above), _MM_SHUFFLE(2, 2, 2, 0));
  const __m128i lowered = _mm_castps_si128(_mm_cvtpd_ps(value));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cells),
                   _mm_or_si128(_mm_and_si128(take, lowered), _mm_andnot_si128(take, old)));
  return ~_mm_movemask_pd(ok) & 3;
}
#else
// The same two lanes in plain doubles, one operation of the SSE2 form for
// each: every lane takes the same values, the same tests and the same
// refusals, and so stores the same bytes.
class CapLanes {
 public:
  struct Values {
    double lane[2];
  };
  struct Final {
    bool lane[2];
  };

  CapLanes(const PourGrid& grid, const CapTerms& k, double y)
      : k_(k),
        step_(grid.step),
        ox_(grid.ox),
        cd_(grid.clampDist),
        py_(y),
        alongY_((y - k.ay) * k.dy),
        crossY_((y - k.ay) * k.dx),
        point_(k.l2 == 0),
        body_(!std::isnan(k.slack)) {}

  bool hasBody() const { return body_; }

  // As the SSE2 form's evaluateBody.
  bool evaluateBody(std::uint64_t i, Values& value, Final& ok) const {
    double qx[2];
    bool onSegment = true;
    for (std::uint64_t l = 0; l < 2; ++l) {
      qx[l] = column(i + l) - k_.ax;
      const double along = qx[l] * k_.dx + alongY_;
      onSegment = onSegment && along >= 0 && along <= k_.l2;
    }
    if (!onSegment) return false;
    for (std::uint64_t l = 0; l < 2; ++l) {
      const double cross = qx[l] * k_.dy - crossY_;
      const double len = std::fabs(cross) * k_.invLen;
      const double v = (len - k_.r) - k_.c;
      const double e = 0x1p-46 * len + k_.slack;
      const double lo = v - e;
      const double hi = v + e;
      settle(lo > cd_, hi < -cd_, guarded(lo, hi), v, value.lane[l], ok.lane[l]);
    }
    return true;
  }

  // As the SSE2 form's evaluate.
  void evaluate(std::uint64_t i, Values& value, Final& ok) const {
    for (std::uint64_t l = 0; l < 2; ++l) {
      const double px = column(i + l);
      double ox = px - k_.ax;
      double oy = py_ - k_.ay;
      if (!point_) {
        double t = ((px - k_.ax) * k_.dx + alongY_) / k_.l2;
        t = t < 0 ? 0.0 : t;  // t < 0: +0, as the mask leaves it
        t = t > 1 ? 1.0 : t;
        ox = px - (k_.ax + t * k_.dx);
        oy = py_ - (k_.ay + t * k_.dy);
      }
      const double len2 = ox * ox + oy * oy;
      const double len = std::sqrt(len2);
      const double v = (len - k_.r) - k_.c;
      const double e = 0x1p-46 * ((len + std::fabs(k_.r)) + std::fabs(k_.c));
      const double lo = v - e;
      const double hi = v + e;
      settle(len2 > k_.far2, len2 < k_.deep2, len2 >= 0x1p-900 && guarded(lo, hi), v, value.lane[l], ok.lane[l]);
    }
  }

 private:
  // Column indices stay below 2^31 here, as the SSE2 form's int32 lanes need.
  double column(std::uint64_t i) const { return static_cast<double>(i) * step_ + ox_; }

  // Whether every real in [lo, hi] rounds to one f32 strictly inside
  // ±clampDist; only then are the f32 conversions taken (out of range they
  // would be undefined), and a NaN fails the first tests.
  bool guarded(double lo, double hi) const {
    return lo > -cd_ && hi < cd_ &&
           std::bit_cast<std::uint32_t>(static_cast<float>(lo)) == std::bit_cast<std::uint32_t>(static_cast<float>(hi));
  }

  void settle(bool far, bool deep, bool guard, double v, double& value, bool& ok) const {
    ok = far || deep || guard;
    value = far ? cd_ : deep ? -cd_ : v;
  }

  CapTerms k_;
  double step_, ox_, cd_, py_, alongY_, crossY_;
  bool point_;
  bool body_;
};

// As the SSE2 form's lowerPair: a final lane whose cell, widened, is above
// the value takes the value rounded to f32; returns the lanes refused.
inline int lowerPair(float* cells, const CapLanes::Values& value, const CapLanes::Final& ok) {
  int refused = 0;
  for (int l = 0; l < 2; ++l) {
    if (!ok.lane[l]) {
      refused |= 1 << l;
    } else if (static_cast<double>(cells[l]) > value.lane[l]) {
      cells[l] = static_cast<float>(value.lane[l]);
    }
  }
  return refused;
}
#endif

// carveRunScalar for a capsule, two samples per step.
template <typename NearValue>
void carveCapRun(const PourGrid& grid, const CapTerms& k, float* row, std::uint64_t from, std::uint64_t to, double y,
                 NearValue nearValue) {
  const float lowest = -grid.clampDistF;
  std::uint64_t i = from;
  const auto refusedLanes = [&](std::uint64_t at, int refused) {
    for (std::uint64_t l = 0; l < 2; ++l) {
      float& cell = row[at + l];
      if ((refused >> l & 1) != 0 && cell > lowest) lower(cell, nearValue(grid.sampleX(at + l), y));
    }
  };
  // Column indices go through int32 lanes; validation keeps a row far below.
  if (to <= static_cast<std::uint64_t>(INT32_MAX)) {
    const CapLanes lanes(grid, k, y);
    const bool body = lanes.hasBody();
    for (; i + 2 <= to; i += 2) {
      if (row[i] <= lowest && row[i + 1] <= lowest) continue;
      CapLanes::Values value;
      CapLanes::Final ok;
      if (!body || !lanes.evaluateBody(i, value, ok)) lanes.evaluate(i, value, ok);
      const int refused = lowerPair(row + i, value, ok);
      if (refused != 0) refusedLanes(i, refused);
    }
  }
  carveRunScalar(grid, row, i, to, y, nearValue);
}

void carveCap(const PourGrid& grid, const BandRows& band, const CellBlock& b, const Cap& cap, double c) {
  const double far2 = farSquared(cap.r + c + grid.clampDist, std::fabs(cap.r) + std::fabs(c) + grid.clampDist);
  // Inside a track, deeper than clampDist past its clearance, the value is
  // -clampDist: most of a thin track's samples need no hypot either.
  const double deep2 = deepSquared(cap.r + c - grid.clampDist, std::fabs(cap.r) + std::fabs(c) + grid.clampDist);
  const auto nearValue = [&](double x, double y) {
    const Offset o = segmentOffset(x, y, cap.ax, cap.ay, cap.bx, cap.by);
    const double len2 = o.dx * o.dx + o.dy * o.dy;
    if (len2 > far2) return grid.clampDist;
    if (len2 < deep2) return -grid.clampDist;
    return ringValue(grid, len2, cap.r, c, [&] { return std::hypot(o.dx, o.dy); });
  };
  const double dx = cap.bx - cap.ax;
  const double dy = cap.by - cap.ay;
  const double l2 = dx * dx + dy * dy;
  const CapTerms terms{cap.ax, cap.ay, dx, dy, l2, cap.r, c, far2, deep2, 1 / std::sqrt(l2),
                       bodySlack(grid, b, cap.ax, cap.ay, dx, dy, l2, cap.r, c)};
  const DeepCore near = capNear(grid, cap, c, far2);
  carveItem(
      grid, band, [&](double y, std::uint64_t& w0, std::uint64_t& w1) { nearWindow(grid, near, b, y, w0, w1); },
      capCore(grid, cap, c), [&](float* row, std::uint64_t from, std::uint64_t to, double y) {
        carveCapRun(grid, terms, row, from, to, y, nearValue);
      });
}

void carveRect(const PourGrid& grid, const BandRows& band, const CellBlock& b, const Rect& rect, double c) {
  const double far2 = farSquared(c + grid.clampDist, std::fabs(c) + grid.clampDist);
  // Outside, within c − clampDist of the rectangle, the value is -clampDist.
  const double deep2 = deepSquared(c - grid.clampDist, std::fabs(c) + grid.clampDist);
  const auto nearValue = [&](double x, double y) {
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
    const double len2 = mx * mx + my * my;
    if (len2 > far2) return grid.clampDist;
    if (len2 < deep2) return -grid.clampDist;
    // Outside, the excess term is min(positive, 0) = +0 and adds nothing.
    return ringValue(grid, len2, 0.0, c, [&] { return rectDistanceFromExcess(q); });
  };
  const RotatedBox box = rectBox(grid, rect, c, far2);
  carveItem(
      grid, band, [&](double y, std::uint64_t& w0, std::uint64_t& w1) { rowWindow(grid, box, b, y, w0, w1); },
      rectCore(grid, rect, c), [&](float* row, std::uint64_t from, std::uint64_t to, double y) {
        carveRunScalar(grid, row, from, to, y, nearValue);
      });
}

// The items of one pass that reach the grid, in list order, and for every
// group of bands the items reaching into it, in list order too (cells take
// the first of equal values, so the order must hold within a band). A group
// is one band unless the table would grow far beyond the item and band
// counts (items spanning very many bands of a tall, narrow grid).
class BandIndex {
 public:
  BandIndex(const PourGrid& grid, const std::vector<Carve>& items) : items_(items) {
    ranges_.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      const Carve& item = items[k];
      if (std::optional<CellBlock> b = grid.cellRange(shapeBounds(item.sh), item.c + grid.clampDist)) {
        ranges_.push_back(ItemRange{*b, k});
      }
    }
    bands_ = (grid.ny + kBandRows - 1) / kBandRows;
    if (ranges_.empty()) return;
    const std::uint64_t budget = std::max<std::uint64_t>(kMinIndexEntries, 4 * (ranges_.size() + bands_));
    while (entries() > budget) group_ *= 2;
    const std::uint64_t groups = (bands_ + group_ - 1) / group_;
    first_.assign(groups + 1, 0);
    for (const ItemRange& ir : ranges_) {
      for (std::uint64_t g = firstGroup(ir); g <= lastGroup(ir); ++g) ++first_[g + 1];
    }
    for (std::uint64_t g = 0; g < groups; ++g) first_[g + 1] += first_[g];
    members_.resize(first_[groups]);
    std::vector<std::uint64_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t m = 0; m < ranges_.size(); ++m) {
      for (std::uint64_t g = firstGroup(ranges_[m]); g <= lastGroup(ranges_[m]); ++g) {
        members_[next[g]++] = static_cast<std::uint32_t>(m);
      }
    }
  }

  std::uint64_t bands() const { return bands_; }
  bool empty() const { return ranges_.empty(); }

  // Whether any item reaches rows top..bottom of band `band`.
  bool reaches(std::uint64_t band, std::uint64_t top, std::uint64_t bottom) const {
    if (ranges_.empty()) return false;
    const std::uint64_t g = band / group_;
    for (std::uint64_t m = first_[g]; m != first_[g + 1]; ++m) {
      const CellBlock& b = ranges_[members_[m]].block;
      if (b.j1 >= top && b.j0 <= bottom) return true;
    }
    return false;
  }

  // Carves every item reaching into band `band` (rows top..bottom, row
  // `top` at `rows`), in list order.
  void carve(const PourGrid& grid, std::uint64_t band, std::uint64_t top, std::uint64_t bottom,
             float* rows) const {
    if (ranges_.empty()) return;
    const std::uint64_t g = band / group_;
    for (std::uint64_t m = first_[g]; m != first_[g + 1]; ++m) {
      const ItemRange& ir = ranges_[members_[m]];
      const CellBlock& b = ir.block;
      if (b.j1 < top || b.j0 > bottom) continue;
      const BandRows where{rows, top, std::max(b.j0, top), std::min(b.j1, bottom)};
      const Carve& item = items_[ir.index];
      if (const Cap* cap = std::get_if<Cap>(&item.sh)) {
        carveCap(grid, where, b, *cap, item.c);
      } else {
        carveRect(grid, where, b, std::get<Rect>(item.sh), item.c);
      }
    }
  }

 private:
  // Below this many entries the table is always one group per band.
  static constexpr std::uint64_t kMinIndexEntries = 1 << 20;

  std::uint64_t firstGroup(const ItemRange& ir) const { return ir.block.j0 / kBandRows / group_; }
  std::uint64_t lastGroup(const ItemRange& ir) const { return ir.block.j1 / kBandRows / group_; }
  std::uint64_t entries() const {
    std::uint64_t total = 0;
    for (const ItemRange& ir : ranges_) total += lastGroup(ir) - firstGroup(ir) + 1;
    return total;
  }

  const std::vector<Carve>& items_;
  std::vector<ItemRange> ranges_;
  std::uint64_t bands_ = 0;
  std::uint64_t group_ = 1;
  std::vector<std::uint64_t> first_;
  std::vector<std::uint32_t> members_;
};

// Every relief pad gets a ring of the zone's own clearance.
std::vector<Carve> reliefRings(const Input& input) {
  std::vector<Carve> rings;
  rings.reserve(input.relief.size());
  for (const Shape& sh : input.relief) rings.push_back(Carve{sh, input.clearance});
  return rings;
}

// Band-local rows of one worker: the obstacle and relief values of one band
// and one row of blocker bytes. Reused from band to band.
struct BandScratch {
  explicit BandScratch(std::uint64_t nx)
      : obstacle(kBandRows * nx), relief(kBandRows * nx), blocked(nx), runs(nx) {}
  std::vector<float> obstacle;
  std::vector<float> relief;
  std::vector<std::uint8_t> blocked;
  RunScratch runs;
};

}  // namespace

void carveShapes(const PourGrid& grid, float* field, const std::vector<Carve>& items) {
  const BandIndex index(grid, items);
  if (index.empty()) return;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, index.bands(), 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny, top + kBandRows) - 1;
          index.carve(grid, band, top, bottom, field + top * grid.nx);
        }
      },
      tbb::simple_partitioner());
}

ObstacleFields buildObstacleFields(const Input& input, const PourGrid& grid) {
  ObstacleFields out;
  out.obstacle = fillConstant(grid.n, grid.clampDistF);
  carveShapes(grid, out.obstacle.get(), input.others);
  if (!input.relief.empty()) {
    out.relief = fillConstant(grid.n, grid.clampDistF);
    carveShapes(grid, out.relief.get(), reliefRings(input));
  }
  return out;
}

CarvedFields carveAndMerge(const Input& input, const PourGrid& grid, float* zoneField) {
  const BlockerLayout layout = blockerLayout(thinNeckParams(input.zone.minWidth, input.step));
  const BandIndex obstacles(grid, input.others);
  const std::vector<Carve> rings = reliefRings(input);
  const BandIndex reliefs(grid, rings);
  const std::uint64_t nx = grid.nx;
  const float clampF = grid.clampDistF;

  CarvedFields out;
  out.fill = newField(grid.n);
  out.blockers.form = layout.form;
  out.blockers.cap = layout.cap;
  if (layout.form != NeckBlockers::Form::None) out.blockers.cells = newCellBytes(grid.n);
  const std::uint64_t copperBytes = copperRowBytes(nx);
  if (layout.form == NeckBlockers::Form::Runs) out.blockers.copper = newCellBytes(copperBytes * grid.ny);
  float* fill = out.fill.get();
  std::uint8_t* blockers = out.blockers.cells.get();
  std::uint8_t* copper = out.blockers.copper.get();
  std::atomic<bool> anyBlocked{false};

  tbb::enumerable_thread_specific<BandScratch> scratch([nx] { return BandScratch(nx); });
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, obstacles.bands(), 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        BandScratch& s = scratch.local();
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny, top + kBandRows) - 1;
          const std::uint64_t cells = (bottom - top + 1) * nx;
          fillCells(s.obstacle.data(), cells, clampF);
          obstacles.carve(grid, band, top, bottom, s.obstacle.data());
          // A band no relief ring reaches reads the relief as clampDist
          // everywhere, the same as having no relief field at all.
          const bool relief = reliefs.reaches(band, top, bottom);
          if (relief) {
            fillCells(s.relief.data(), cells, clampF);
            reliefs.carve(grid, band, top, bottom, s.relief.data());
          }
          bool found = false;
          for (std::uint64_t j = top; j <= bottom; ++j) {
            const std::uint64_t k = j * nx;
            const float* o = s.obstacle.data() + (j - top) * nx;
            const float* rl = relief ? s.relief.data() + (j - top) * nx : nullptr;
            found |= mergeBandRow(zoneField + k, o, rl, clampF, fill + k, nx,
                                  blockers != nullptr ? s.blocked.data() : nullptr,
                                  copper != nullptr ? copper + j * copperBytes : nullptr);
            if (blockers != nullptr) storeBlockerRow(s.blocked.data(), nx, layout, blockers + k, s.runs);
          }
          if (found) anyBlocked.store(true, std::memory_order_relaxed);
        }
      },
      tbb::simple_partitioner());
  out.blockers.any = anyBlocked.load(std::memory_order_relaxed);
  return out;
}

}  // namespace pour
