#include "pour/spokes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/column_spans.hpp"
#include "pour/simd.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kBandRows = 8;
constexpr std::uint64_t kMergeChunk = 65'536;
constexpr double kTwoPi = 6.283185307179586;

// min/max where a NaN operand yields the other one; on a tie the first
// operand wins, so ±0 come out the same on every run.
template <typename T>
T minNum(T a, T b) {
  return (b < a || a != a) ? b : a;
}
template <typename T>
T maxNum(T a, T b) {
  return (b > a || a != a) ? b : a;
}

#if POUR_SSE2
// Two f32 cells to and from the low half of a vector (memcpy keeps the
// access legal; it compiles to one 64-bit move).
__m128 loadTwo(const float* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return _mm_castpd_ps(_mm_set_sd(d));
}
void storeTwo(float* p, __m128 v) {
  double d;
  _mm_store_sd(&d, _mm_castps_pd(v));
  std::memcpy(p, &d, sizeof d);
}
#endif

// Raises columns box.i0..box.i1 of rows j0..j1 under one bar. Cell i of row
// j is rowAt(j)[i - base]: the whole field, or a band's scratch that starts
// at column `base`.
template <typename RowAt>
void stampRows(const RowAt& rowAt, std::uint64_t base, const SpokeBox& box, const SpokeBar& bar,
               const PourGrid& grid, std::uint64_t j0, std::uint64_t j1) {
  // Hoisted so the per-cell work is a handful of multiply-adds; each is the
  // same rounded product the plain formula would compute.
  const double along = (bar.length + bar.halfWidth) * 0.5;
  const double mid = (bar.length - bar.halfWidth) * 0.5;
#if POUR_SSE2
  // Two cells at a time, each lane doing the scalar loop's operations in
  // the same order, and the choices made by masks instead of branches.
  const __m128d vStep = _mm_set1_pd(grid.step);
  const __m128d vOx = _mm_set1_pd(grid.ox);
  const __m128d vBarX = _mm_set1_pd(bar.x);
  const __m128d vCos = _mm_set1_pd(bar.cos);
  const __m128d vSin = _mm_set1_pd(bar.sin);
  const __m128d vAlong = _mm_set1_pd(along);
  const __m128d vMid = _mm_set1_pd(mid);
  const __m128d vHalfWidth = _mm_set1_pd(bar.halfWidth);
  const __m128d vHigh = _mm_set1_pd(grid.clampDist);
  const __m128d vLow = _mm_set1_pd(-grid.clampDist);
  const __m128d vSign = _mm_set1_pd(-0.0);
  const __m128d vTwo = _mm_set1_pd(2.0);
  const auto select = [](__m128d mask, __m128d yes, __m128d no) {
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
  };
#endif
  for (std::uint64_t j = j0; j <= j1; ++j) {
    const double dy = grid.sampleY(j) - bar.y;
    const double dySin = dy * bar.sin;
    const double dyCos = dy * bar.cos;
    float* row = rowAt(j);
    std::uint64_t i = box.i0;
#if POUR_SSE2
    const __m128d vDySin = _mm_set1_pd(dySin);
    const __m128d vDyCos = _mm_set1_pd(dyCos);
    // Column numbers as f64 are exact, so stepping them by 2 is too.
    __m128d column = _mm_set_pd(static_cast<double>(i + 1), static_cast<double>(i));
    for (; i + 1 <= box.i1; i += 2, column = _mm_add_pd(column, vTwo)) {
      const __m128d dx = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(column, vStep), vOx), vBarX);
      const __m128d u = _mm_add_pd(_mm_mul_pd(dx, vCos), vDySin);
      const __m128d v = _mm_sub_pd(vDyCos, _mm_mul_pd(dx, vSin));
      const __m128d a = _mm_sub_pd(vAlong, _mm_andnot_pd(vSign, _mm_sub_pd(u, vMid)));
      const __m128d b = _mm_sub_pd(vHalfWidth, _mm_andnot_pd(vSign, v));
      // minNum(a, b), then the clamp; a NaN stays NaN through the clamp.
      const __m128d least = select(_mm_or_pd(_mm_cmplt_pd(b, a), _mm_cmpunord_pd(a, a)), b, a);
      const __m128d value =
          select(_mm_cmpgt_pd(least, vHigh), vHigh, select(_mm_cmplt_pd(least, vLow), vLow, least));
      float* cells = row + (i - base);
      const __m128 old = loadTwo(cells);
      const __m128d raise = _mm_cmpgt_pd(value, _mm_cvtps_pd(old));
      // The two 64-bit lane masks narrowed to the two low 32-bit lanes.
      const __m128 raise32 = _mm_shuffle_ps(_mm_castpd_ps(raise), _mm_castpd_ps(raise), _MM_SHUFFLE(2, 0, 2, 0));
      storeTwo(cells, _mm_or_ps(_mm_and_ps(raise32, _mm_cvtpd_ps(value)), _mm_andnot_ps(raise32, old)));
    }
#endif
    for (; i <= box.i1; ++i) {
      const double dx = grid.sampleX(i) - bar.x;
      const double u = dx * bar.cos + dySin;
      const double v = dyCos - dx * bar.sin;
      const double value = grid.clamp(minNum(along - std::fabs(u - mid), bar.halfWidth - std::fabs(v)));
      float& cell = row[i - base];
      if (value > static_cast<double>(cell)) cell = static_cast<float>(value);
    }
  }
}

// Boxes per band of kBandRows rows, in list order (compressed rows): a band
// visits only the boxes that reach into it instead of the whole list. The
// table is no larger than the rows the boxes cover, which the stamp walks
// anyway.
struct BandMembers {
  std::vector<std::uint64_t> first;  // band b's boxes: members[first[b]..first[b + 1])
  std::vector<std::size_t> members;
};

BandMembers bandMembers(const std::vector<SpokeBox>& boxes, std::uint64_t bands) {
  BandMembers t;
  t.first.assign(bands + 1, 0);
  for (const SpokeBox& b : boxes) {
    for (std::uint64_t band = b.j0 / kBandRows; band <= b.j1 / kBandRows; ++band) ++t.first[band + 1];
  }
  for (std::uint64_t band = 0; band < bands; ++band) t.first[band + 1] += t.first[band];
  t.members.resize(t.first[bands]);
  std::vector<std::uint64_t> next(t.first.begin(), t.first.end() - 1);
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    for (std::uint64_t band = boxes[k].j0 / kBandRows; band <= boxes[k].j1 / kBandRows; ++band) {
      t.members[next[band]++] = k;
    }
  }
  return t;
}

#if POUR_SSE2
// minNum on four lanes: the same selection, bit for bit.
__m128 minNum4(__m128 a, __m128 b) {
  const __m128 takeB = _mm_or_ps(_mm_cmplt_ps(b, a), _mm_cmpunord_ps(a, a));
  return _mm_or_ps(_mm_and_ps(takeB, b), _mm_andnot_ps(takeB, a));
}
#endif

// The three bounds of the merge, read per cell (one) or for four cells at
// once (four). The obstacle field may be missing (clampDist everywhere) or
// be the zone field itself, which adds nothing: the NaN-dropping minimum of
// a value with itself is that value, bit for bit.
struct ThreeBounds {
  const float* spoke;
  const float* zone;
  const float* obstacle;
  float one(std::uint64_t k) const { return minNum(minNum(spoke[k], zone[k]), obstacle[k]); }
#if POUR_SSE2
  __m128 four(std::uint64_t k) const {
    return minNum4(minNum4(_mm_loadu_ps(spoke + k), _mm_loadu_ps(zone + k)), _mm_loadu_ps(obstacle + k));
  }
#endif
};

struct NoObstacle {
  const float* spoke;
  const float* zone;
  float obstacle;
  float one(std::uint64_t k) const { return minNum(minNum(spoke[k], zone[k]), obstacle); }
#if POUR_SSE2
  __m128 four(std::uint64_t k) const {
    return minNum4(minNum4(_mm_loadu_ps(spoke + k), _mm_loadu_ps(zone + k)), _mm_set1_ps(obstacle));
  }
#endif
};

struct ZoneTwice {
  const float* spoke;
  const float* zone;
  float one(std::uint64_t k) const { return minNum(spoke[k], zone[k]); }
#if POUR_SSE2
  __m128 four(std::uint64_t k) const { return minNum4(_mm_loadu_ps(spoke + k), _mm_loadu_ps(zone + k)); }
#endif
};

// fill = max(fill, least) over `count` cells, least being the smallest of
// the cell's bounds. Four cells at a time where SSE2 is there; a cell that
// does not rise is stored back unchanged, so that loop has no branch on the
// data.
template <typename Bounds>
void raiseCells(float* fill, const Bounds& bounds, std::uint64_t count) {
  std::uint64_t k = 0;
#if POUR_SSE2
  for (; k + 4 <= count; k += 4) {
    const __m128 m = bounds.four(k);
    const __m128 f = _mm_loadu_ps(fill + k);
    const __m128 rise = _mm_cmplt_ps(f, m);
    _mm_storeu_ps(fill + k, _mm_or_ps(_mm_and_ps(rise, m), _mm_andnot_ps(rise, f)));
  }
#endif
  for (; k < count; ++k) {
    const float m = bounds.one(k);
    if (fill[k] < m) fill[k] = m;
  }
}

// The merge of `count` cells: fill = max(fill, min(spoke, zone, obstacle)),
// a null obstacle reading as noObstacle.
void mergeRun(float* fill, const float* spoke, const float* zone, const float* obstacle, float noObstacle,
              std::uint64_t count) {
  if (obstacle == nullptr) {
    raiseCells(fill, NoObstacle{spoke, zone, noObstacle}, count);
  } else if (obstacle == zone) {
    raiseCells(fill, ZoneTwice{spoke, zone}, count);
  } else {
    raiseCells(fill, ThreeBounds{spoke, zone, obstacle}, count);
  }
}

}  // namespace

SpokeBars buildSpokeBars(const Input& input, const PourGrid& grid) {
  SpokeBars out;
  const std::uint32_t spokes = input.zone.spokes;
  if (spokes == 0) return out;
  const double halfWidth = 0.5 * input.zone.spokeW;
  const double cd = grid.clampDist;
  const double lastCol = static_cast<double>(grid.nx - 1);
  const double lastRow = static_cast<double>(grid.ny - 1);
  const double count = static_cast<double>(spokes);
  for (const SpokePad& pad : input.spokePads) {
    const double longSide = maxNum(pad.w, pad.h) * 0.75;
    const double length = (longSide + input.clearance) + input.zone.spokeW;
    for (std::uint32_t q = 0; q < spokes; ++q) {
      const double theta = (static_cast<double>(q) * kTwoPi) / count;
      const double c = std::cos(theta);
      const double s = std::sin(theta);
      const double ex = pad.x + length * c;
      const double ey = pad.y + length * s;
      const double i0 = maxNum(0.0, std::floor((minNum(pad.x, ex) - halfWidth - cd - grid.ox) / grid.step));
      const double i1 = minNum(lastCol, std::ceil((maxNum(pad.x, ex) + halfWidth + cd - grid.ox) / grid.step));
      const double j0 = maxNum(0.0, std::floor((minNum(pad.y, ey) - halfWidth - cd - grid.oy) / grid.step));
      const double j1 = minNum(lastRow, std::ceil((maxNum(pad.y, ey) + halfWidth + cd - grid.oy) / grid.step));
      if (j0 > j1 || i0 > i1) continue;
      out.boxes.push_back({saturateU64(i0), saturateU64(i1), saturateU64(j0), saturateU64(j1)});
      out.bars.push_back({pad.x, pad.y, c, s, length, halfWidth});
    }
  }
  return out;
}

void spokeStampPass(float* spokeField, const std::vector<SpokeBox>& boxes, const std::vector<SpokeBar>& bars,
                    const PourGrid& grid) {
  if (boxes.empty()) return;
  const std::uint64_t bands = (grid.ny + kBandRows - 1) / kBandRows;
  const BandMembers table = bandMembers(boxes, bands);

  // Each task owns whole bands, so no row is written by two tasks.
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        const auto rowAt = [&](std::uint64_t j) { return spokeField + j * grid.nx; };
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny - 1, top + kBandRows - 1);
          for (std::uint64_t m = table.first[band]; m != table.first[band + 1]; ++m) {
            const std::size_t k = table.members[m];
            const SpokeBox& box = boxes[k];
            stampRows(rowAt, 0, box, bars[k], grid, std::max(box.j0, top), std::min(box.j1, bottom));
          }
        }
      },
      tbb::simple_partitioner());
}

void spokeMergePass(float* fillField, const float* spokeField, const float* zoneField, const float* obstacleField,
                    std::uint64_t n) {
  const std::uint64_t chunks = (n + kMergeChunk - 1) / kMergeChunk;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, chunks, 1),
      [=](const tbb::blocked_range<std::uint64_t>& r) {
        const std::uint64_t begin = r.begin() * kMergeChunk;
        const std::uint64_t end = std::min(n, r.end() * kMergeChunk);
        mergeRun(fillField + begin, spokeField + begin, zoneField + begin, obstacleField + begin, 0, end - begin);
      },
      tbb::simple_partitioner());
}

std::uint32_t spokeCount(const Input& input) {
  if (!input.zone.thermal || input.spokePads.empty()) return 0;
  // Validation keeps pads × 8 far below 2^32.
  return static_cast<std::uint32_t>(input.spokePads.size()) * input.zone.spokes;
}

namespace {

// The stamp and the merge on only the cells under the bars' boxes. Outside
// every box the spoke field would hold −clampDist, so the merge's minimum is
// at most −clampDist there and no fill value (never below −clampDist) would
// rise. Each band of rows takes the union of its boxes' columns, stamps its
// bars into scratch laid out on that union, and merges those cells at once.
void raiseUnderBars(const PourGrid& grid, float* fillField, const float* zoneField, const float* obstacleField,
                    const SpokeBars& bars) {
  const std::uint64_t nx = grid.nx;
  const std::uint64_t bands = (grid.ny + kBandRows - 1) / kBandRows;
  const BandMembers table = bandMembers(bars.boxes, bands);
  const float low = -grid.clampDistF;

  struct Span {
    std::uint64_t lo, hi;  // columns, inclusive
    std::uint64_t at;      // where the span starts in a scratch row
  };

  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        std::vector<Span> spans;
        std::vector<float> scratch;
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t begin = table.first[band];
          const std::uint64_t end = table.first[band + 1];
          if (begin == end) continue;
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny - 1, top + kBandRows - 1);

          spans.clear();
          for (std::uint64_t m = begin; m != end; ++m) {
            const SpokeBox& b = bars.boxes[table.members[m]];
            spans.push_back({b.i0, b.i1, 0});
          }
          joinColumnSpans(spans);
          std::uint64_t width = 0;
          for (Span& s : spans) {
            s.at = width;
            width += s.hi - s.lo + 1;
          }

          scratch.assign((bottom - top + 1) * width, low);
          for (std::uint64_t m = begin; m != end; ++m) {
            const std::size_t k = table.members[m];
            const SpokeBox& box = bars.boxes[k];
            // The span holding this box: the last one starting at or before it.
            const Span& s = *std::prev(std::upper_bound(spans.begin(), spans.end(), box.i0,
                                                        [](std::uint64_t i, const Span& x) { return i < x.lo; }));
            const auto rowAt = [&](std::uint64_t j) { return scratch.data() + (j - top) * width + s.at; };
            stampRows(rowAt, s.lo, box, bars.bars[k], grid, std::max(box.j0, top), std::min(box.j1, bottom));
          }

          for (std::uint64_t j = top; j <= bottom; ++j) {
            const float* spoke = scratch.data() + (j - top) * width;
            const std::uint64_t row = j * nx;
            for (const Span& s : spans) {
              const std::uint64_t k = row + s.lo;
              mergeRun(fillField + k, spoke + s.at, zoneField + k, obstacleField != nullptr ? obstacleField + k : nullptr,
                       grid.clampDistF, s.hi - s.lo + 1);
            }
          }
        }
      },
      tbb::simple_partitioner());
}

}  // namespace

std::uint32_t drawSpokes(const Input& input, const PourGrid& grid, float* fillField, const float* zoneField,
                         const float* obstacleField) {
  if (!input.zone.thermal || input.spokePads.empty()) return 0;
  const SpokeBars bars = buildSpokeBars(input, grid);
  if (!bars.boxes.empty()) raiseUnderBars(grid, fillField, zoneField, obstacleField, bars);
  return spokeCount(input);
}

}  // namespace pour
