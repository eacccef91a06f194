#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include "pour/geometry.hpp"
#include "pour/simd.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

// Simplification tolerance: points within this of their chord go.
constexpr double kSimplifyEps = 1'000.0;

// Loops this short keep every point.
constexpr std::size_t kMinSimplifyPoints = 5;

struct Span {
  std::size_t lo;
  std::size_t hi;
};

// Rings shorter than this, or reached by fewer holes, are tested edge by
// edge; an index costs about as much to build as a few dozen such tests.
constexpr std::size_t kIndexMinPoints = 64;
constexpr std::size_t kIndexMinHoles = 16;

// Most band entries a ring index may hold per ring point.
constexpr std::size_t kMaxEntriesPerPoint = 16;

// pointInPoly for many points against one long ring. Only edges that cross
// a point's row can change the even-odd count, so the edges are sorted into
// bands of rows and a test looks at one band, judging each edge there with
// exactly pointInPoly's expression; the answer is the same bit for bit.
class RingIndex {
 public:
  explicit RingIndex(const Ring& ring) : ring_(ring) {
    const std::size_t n = ring.size();
    minY_ = ring[0].y;
    maxY_ = ring[0].y;
    for (const Point& p : ring) {
      minY_ = std::fmin(minY_, p.y);
      maxY_ = std::fmax(maxY_, p.y);
    }
    bands_ = std::max<std::size_t>(1, n / 2);
    bandH_ = (maxY_ - minY_) / static_cast<double>(bands_);
    if (!(bandH_ > 0) || !std::isfinite(bandH_)) {
      bands_ = 1;
      bandH_ = 1;
    }
    // A ring that doubles back across many bands (a comb, say) would need
    // far more entries than points; such a ring is tested edge by edge.
    std::size_t entries = 0;
    forEachEdge([&](std::size_t b0, std::size_t b1, std::uint32_t) { entries += b1 - b0 + 1; });
    if (entries > kMaxEntriesPerPoint * n) {
      plain_ = true;
      return;
    }
    // Two passes: count per band, then place (compressed rows).
    start_.assign(bands_ + 1, 0);
    forEachEntry([this](std::size_t band, std::uint32_t) { ++start_[band + 1]; });
    for (std::size_t b = 0; b < bands_; ++b) start_[b + 1] += start_[b];
    edges_.resize(start_[bands_]);
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    forEachEntry([&](std::size_t band, std::uint32_t edge) { edges_[fill[band]++] = edge; });
  }

  bool contains(double x, double y) const {
    if (plain_) return pointInPoly(ring_, x, y);
    // Below every point or at or above the highest one, no edge qualifies
    // (this also keeps NaN out).
    if (!(y >= minY_) || !(y < maxY_)) return false;
    const std::size_t n = ring_.size();
    const std::size_t b = bandOf(y);
    bool inside = false;
    for (std::size_t k = start_[b]; k < start_[b + 1]; ++k) {
      const std::size_t i = edges_[k];
      const Point& pi = ring_[i];
      const Point& pj = ring_[i == 0 ? n - 1 : i - 1];
      if ((y < pi.y) != (y < pj.y) && x < pi.x + (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y)) inside = !inside;
    }
    return inside;
  }

 private:
  // Monotone in y, so an edge whose y-span holds y is filed under y's band.
  std::size_t bandOf(double y) const {
    const double t = (y - minY_) / bandH_;
    if (!(t > 0)) return 0;
    if (t >= static_cast<double>(bands_ - 1)) return bands_ - 1;
    return static_cast<std::size_t>(t);
  }

  // Calls f(first band, last band, edge) for every edge that is not level;
  // a level edge never counts and is left out.
  template <class F>
  void forEachEdge(F&& f) const {
    const std::size_t n = ring_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const Point& pi = ring_[i];
      const Point& pj = ring_[i == 0 ? n - 1 : i - 1];
      if (!(pi.y != pj.y)) continue;
      f(bandOf(std::fmin(pi.y, pj.y)), bandOf(std::fmax(pi.y, pj.y)), static_cast<std::uint32_t>(i));
    }
  }

  // Calls f(band, edge) for every band an edge's y-span reaches.
  template <class F>
  void forEachEntry(F&& f) const {
    forEachEdge([&f](std::size_t b0, std::size_t b1, std::uint32_t edge) {
      for (std::size_t b = b0; b <= b1; ++b) f(b, edge);
    });
  }

  const Ring& ring_;
  bool plain_ = false;
  double minY_ = 0, maxY_ = 0, bandH_ = 1;
  std::size_t bands_ = 1;
  std::vector<std::size_t> start_;
  std::vector<std::uint32_t> edges_;
};

}  // namespace

namespace {

// How far apart two squared lengths must be, relatively, before comparing
// them says how the hypot values of the same offsets compare. The sum of two
// squares is off by a few units in the last place, and so is hypot; this
// margin is thousands of times that.
constexpr double kSquareMargin = 1e-12;

// Squared lengths in this range are far from overflow and far above the
// subnormals, so the relative error above holds for them.
constexpr double kSquareLow = 1e-200;
constexpr double kSquareHigh = 1e200;

// Rings whose first two spans are both longer than this mark them in
// separate tasks.
constexpr std::size_t kParallelRing = 4096;

// The largest of a range of squared lengths, and whether any of them is NaN
// or too large to compare safely. Both combine in any order, so long ranges
// are measured in parallel.
struct Squares {
  double most = -1;
  bool plain = false;
};

// Ranges longer than this are measured by several tasks.
constexpr std::size_t kParallelScan = 16384;

Squares join(Squares a, Squares b) { return Squares{a.most > b.most ? a.most : b.most, a.plain || b.plain}; }

// Adds one squared length to acc.
inline void take(Squares& acc, double q) {
  if (!(q <= kSquareHigh)) acc.plain = true;  // NaN, or too large to square safely
  acc.most = q > acc.most ? q : acc.most;
}

// `range(a, b)` measures points [a, b); long ranges are cut among tasks.
template <class F>
Squares squaresOver(std::size_t lo, std::size_t hi, const F& range) {
  if (hi - lo <= kParallelScan) return range(lo, hi);
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(lo, hi, kParallelScan / 4), Squares{},
      [&](const tbb::blocked_range<std::size_t>& r, Squares acc) { return join(acc, range(r.begin(), r.end())); },
      join);
}

// Squared offsets of points [lo, hi) from the segment a-b, into sq: the
// arithmetic of segmentOffset, operation for operation (so bit for bit), two
// points per step where SSE2 is there.
Squares segmentSquares(const double* xs, const double* ys, std::size_t lo, std::size_t hi, const Point& a,
                       const Point& b, double* sq) {
  Squares acc;
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double l2 = dx * dx + dy * dy;
  std::size_t k = lo;
  if (l2 == 0) {
    for (; k < hi; ++k) {
      const double ex = xs[k] - a.x;
      const double ey = ys[k] - a.y;
      sq[k] = ex * ex + ey * ey;
      take(acc, sq[k]);
    }
    return acc;
  }
#if POUR_SSE2
  const __m128d vax = _mm_set1_pd(a.x), vay = _mm_set1_pd(a.y);
  const __m128d vdx = _mm_set1_pd(dx), vdy = _mm_set1_pd(dy), vl2 = _mm_set1_pd(l2);
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), high = _mm_set1_pd(kSquareHigh);
  __m128d most = _mm_set1_pd(-1.0);
  __m128d safe = _mm_castsi128_pd(_mm_set1_epi32(-1));
  for (; k + 2 <= hi; k += 2) {
    const __m128d px = _mm_loadu_pd(xs + k), py = _mm_loadu_pd(ys + k);
    __m128d t = _mm_div_pd(_mm_add_pd(_mm_mul_pd(_mm_sub_pd(px, vax), vdx), _mm_mul_pd(_mm_sub_pd(py, vay), vdy)),
                           vl2);
    t = _mm_andnot_pd(_mm_cmplt_pd(t, zero), t);  // below 0: 0 (NaN stays)
    const __m128d over = _mm_cmpgt_pd(t, one);    // above 1: 1
    t = _mm_or_pd(_mm_and_pd(over, one), _mm_andnot_pd(over, t));
    const __m128d ox = _mm_sub_pd(px, _mm_add_pd(vax, _mm_mul_pd(t, vdx)));
    const __m128d oy = _mm_sub_pd(py, _mm_add_pd(vay, _mm_mul_pd(t, vdy)));
    const __m128d q = _mm_add_pd(_mm_mul_pd(ox, ox), _mm_mul_pd(oy, oy));
    _mm_storeu_pd(sq + k, q);
    safe = _mm_and_pd(safe, _mm_cmple_pd(q, high));
    most = _mm_max_pd(q, most);  // a NaN q leaves `most` as it is
  }
  double lanes[2];
  _mm_storeu_pd(lanes, most);
  acc.most = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
  acc.plain = _mm_movemask_pd(safe) != 3;
#endif
  for (; k < hi; ++k) {
    const Offset o = segmentOffset(xs[k], ys[k], a.x, a.y, b.x, b.y);
    sq[k] = o.dx * o.dx + o.dy * o.dy;
    take(acc, sq[k]);
  }
  return acc;
}

// The point farthest from p0 by hypot, the first of equal ones, 1 when none
// compares (all NaN). `sq` is scratch of n entries.
std::size_t farthestFromFirst(const Ring& pts, std::vector<double>& sq) {
  const std::size_t n = pts.size();
  const Point& p0 = pts[0];
  const Squares all = squaresOver(1, n, [&](std::size_t lo, std::size_t hi) {
    Squares acc;
    for (std::size_t i = lo; i < hi; ++i) {
      const double dx = pts[i].x - p0.x;
      const double dy = pts[i].y - p0.y;
      sq[i] = dx * dx + dy * dy;
      take(acc, sq[i]);
    }
    return acc;
  });
  const double most = all.most;
  const bool plain = all.plain;
  // Only points within the margin of the largest square can hold the
  // largest hypot.
  const double cut = plain || most < kSquareLow ? -1 : most * (1 - kSquareMargin);
  std::size_t far = 1;
  double farDist = -1;
  for (std::size_t i = 1; i < n; ++i) {
    if (!plain && !(sq[i] >= cut)) continue;
    const double d = std::hypot(pts[i].x - p0.x, pts[i].y - p0.y);
    if (d > farDist) {
      farDist = d;
      far = i;
    }
  }
  return far;
}

// Marks the points of spans of one ring. Within a span, only a point whose
// squared offset comes within the margin of the largest one can be the
// farthest; when even the largest lies surely within eps, no point is. hypot
// is taken only for the points that remain, and they are compared exactly as
// a scan of all of them would compare them.
class SpanMarker {
 public:
  SpanMarker(const Ring& pts, double eps, std::vector<std::uint8_t>& keep)
      : pts_(pts), n_(pts.size()), eps_(eps), keep_(keep), sq_(pts.size() + 1),
        squares_(eps >= 1e-100 && eps <= 1e100), within_(eps * eps * (1 - kSquareMargin)) {
    if (squares_) {
      xs_.resize(n_);
      ys_.resize(n_);
      for (std::size_t k = 0; k < n_; ++k) {
        xs_[k] = pts[k].x;
        ys_[k] = pts[k].y;
      }
    }
  }

  std::vector<double>& scratch() { return sq_; }

  // Marks what the span (lo, hi) keeps. Spans hold disjoint points, so the
  // two halves of a long span are marked by separate tasks.
  void mark(std::size_t lo0, std::size_t hi0) {
    std::vector<Span> stack{{lo0, hi0}};
    while (!stack.empty()) {
      const Span s = stack.back();
      stack.pop_back();
      const std::size_t best = farthest(s);
      if (best == 0) continue;
      keep_[best] = 1;
      if (best - s.lo > kParallelSpan && s.hi - best > kParallelSpan) {
        tbb::parallel_invoke([&] { mark(s.lo, best); }, [&] { mark(best, s.hi); });
        continue;
      }
      stack.push_back({best, s.hi});
      stack.push_back({s.lo, best});
    }
  }

 private:
  // Spans longer than this on both sides of a split go to separate tasks.
  static constexpr std::size_t kParallelSpan = 4096;

  // Index n stands for p0 again, closing the ring.
  const Point& at(std::size_t k) const { return pts_[k % n_]; }

  // The point of the span farthest from its chord by more than eps, the
  // first of equal ones; 0 when there is none.
  std::size_t farthest(const Span& s) {
    if (s.hi - s.lo < 2) return 0;
    const Point& a = at(s.lo);
    const Point& b = at(s.hi);
    double cut = -1;  // every point is measured
    if (squares_) {
      const Squares all = squaresOver(s.lo + 1, s.hi, [&](std::size_t lo, std::size_t hi) {
        return segmentSquares(xs_.data(), ys_.data(), lo, hi, a, b, sq_.data());
      });
      if (!all.plain) {
        if (all.most < within_) return 0;  // every point lies surely within eps
        cut = all.most * (1 - kSquareMargin);
      }
    }
    std::size_t best = 0;
    double bestDist = eps_;
    for (std::size_t k = s.lo + 1; k < s.hi; ++k) {
      if (cut >= 0 && !(sq_[k] >= cut)) continue;
      const double d = segmentDistance(pts_[k].x, pts_[k].y, a.x, a.y, b.x, b.y);
      if (d > bestDist) {
        bestDist = d;
        best = k;
      }
    }
    return best;
  }

  const Ring& pts_;
  const std::size_t n_;
  const double eps_;
  std::vector<std::uint8_t>& keep_;
  std::vector<double> sq_;  // squared offsets, by point index
  std::vector<double> xs_;  // the points' coordinates, apart
  std::vector<double> ys_;
  const bool squares_;      // eps lets squares be compared safely
  const double within_;     // squares below this lie surely within eps
};

}  // namespace

Ring simplifyRing(const Ring& pts, double eps) {
  const std::size_t n = pts.size();
  if (n < 3) return pts;
  std::vector<std::uint8_t> keep(n, 0);
  SpanMarker marker(pts, eps, keep);
  const std::size_t far = farthestFromFirst(pts, marker.scratch());
  keep[0] = 1;
  keep[far] = 1;
  if (far > kParallelRing && n - far > kParallelRing) {
    tbb::parallel_invoke([&] { marker.mark(0, far); }, [&] { marker.mark(far, n); });
  } else {
    marker.mark(0, far);
    marker.mark(far, n);
  }

  Ring out;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i] != 0) out.push_back(pts[i]);
  }
  return out;
}

double ringArea(const Ring& pts) {
  const std::size_t n = pts.size();
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Point& a = pts[k];
    const Point& b = pts[k + 1 == n ? 0 : k + 1];
    sum += a.x * b.y - a.y * b.x;
  }
  return sum / 2;
}

double roundToWhole(double v) {
  const double f = std::floor(v);
  const double r = v - f >= 0.5 ? f + 1 : f;
  return r + 0.0;  // turns -0 into +0
}

std::optional<FillRing> cleanLoop(const ContourLoop& loop, std::uint64_t nx, const RegionLabels& labels) {
  Ring pts = loop.pts.size() >= kMinSimplifyPoints ? simplifyRing(loop.pts, kSimplifyEps) : loop.pts;
  for (Point& p : pts) p = Point{roundToWhole(p.x), roundToWhole(p.y)};

  Ring ring;
  ring.reserve(pts.size());
  for (const Point& p : pts) {
    if (ring.empty() || !(ring.back() == p)) ring.push_back(p);
  }
  if (ring.size() >= 2 && ring.front() == ring.back()) ring.pop_back();
  if (ring.size() < 3) return std::nullopt;

  const double area = ringArea(ring);
  if (area == 0) return std::nullopt;
  return FillRing{std::move(ring), regionAt(labels, loop.insideIndex % nx, loop.insideIndex / nx), area};
}

std::vector<OuterRing> outerRings(const std::vector<FillRing>& rings) {
  std::vector<OuterRing> outers;
  for (const FillRing& r : rings) {
    if (r.area > 0) outers.push_back(OuterRing{r.pts, {}, r.label, r.area});
  }
  return outers;
}

namespace {

// A ring's box, for a pre-test that only ever answers "surely not inside".
struct RingBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double slack = 0;  // how far a computed crossing may stray beyond [x0, x1]
  bool usable = false;
};

RingBox boxOf(const Ring& ring) {
  RingBox b;
  if (ring.empty()) return b;
  b.x0 = b.x1 = ring[0].x;
  b.y0 = b.y1 = ring[0].y;
  for (const Point& p : ring) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return b;
    b.x0 = std::min(b.x0, p.x);
    b.x1 = std::max(b.x1, p.x);
    b.y0 = std::min(b.y0, p.y);
    b.y1 = std::max(b.y1, p.y);
  }
  b.slack = 1e-9 * (std::fabs(b.x0) + std::fabs(b.x1));
  b.usable = true;
  return b;
}

// False only where pointInPoly is false too. No edge crosses a row outside
// [y0, y1). Right of every crossing no edge counts; left of every crossing
// all that cross the row count, and a closed ring crosses any row an even
// number of times. A computed crossing strays from its edge's x-span by a few
// rounding steps only, well within the slack.
bool mayHold(const RingBox& b, double x, double y) {
  if (!b.usable) return true;
  return y >= b.y0 && y < b.y1 && x >= b.x0 - b.slack && x <= b.x1 + b.slack;
}

// For each ring, the outer ring that takes it as a hole; outers.size() for
// rings that are not holes and for holes no outer ring holds. Holes are
// judged in parallel; each judgement is the plain scan over the outer rings.
std::vector<std::size_t> holeOwners(const std::vector<OuterRing>& outers, const std::vector<FillRing>& rings) {
  const std::size_t none = outers.size();
  std::vector<std::size_t> owner(rings.size(), none);
  std::vector<std::size_t> holes;
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (rings[r].area < 0) holes.push_back(r);
  }
  if (holes.empty() || outers.empty()) return owner;

  std::vector<RingBox> boxes(outers.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outers.size(), 64),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t o = r.begin(); o != r.end(); ++o) boxes[o] = boxOf(outers[o].outer);
                    });
  // A long outline that many holes reach gets an index: one region's outline
  // may be tested by thousands of holes. Built before the holes are judged,
  // in parallel; the answers are the same with or without it.
  std::vector<std::unique_ptr<RingIndex>> index(outers.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outers.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t o = r.begin(); o != r.end(); ++o) {
                        if (outers[o].outer.size() < kIndexMinPoints) continue;
                        std::size_t reached = 0;
                        for (const std::size_t h : holes) {
                          const Point& first = rings[h].pts.front();
                          if (mayHold(boxes[o], first.x, first.y) && ++reached >= kIndexMinHoles) break;
                        }
                        if (reached >= kIndexMinHoles) index[o] = std::make_unique<RingIndex>(outers[o].outer);
                      }
                    });
  const auto holds = [&](std::size_t o, const Point& p) {
    if (!mayHold(boxes[o], p.x, p.y)) return false;
    if (!index[o]) return pointInPoly(outers[o].outer, p.x, p.y);
    return index[o]->contains(p.x, p.y);
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, holes.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t h = r.begin(); h != r.end(); ++h) {
                        const Ring& pts = rings[holes[h]].pts;
                        const Point& first = pts.front();
                        const Point& middle = pts[pts.size() / 2];
                        std::size_t chosen = none;
                        for (std::size_t o = 0; o < outers.size(); ++o) {
                          if (chosen != none && !(outers[o].area < outers[chosen].area)) continue;
                          if (holds(o, first) && holds(o, middle)) chosen = o;
                        }
                        owner[holes[h]] = chosen;
                      }
                    });
  return owner;
}

}  // namespace

void assignHoles(std::vector<OuterRing>& outers, const std::vector<FillRing>& rings) {
  const std::vector<std::size_t> owner = holeOwners(outers, rings);
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (owner[r] != outers.size()) outers[owner[r]].holes.push_back(rings[r].pts);
  }
}

std::vector<FillPoly> makeFillPolys(std::vector<OuterRing> outers, const TouchMap& touches) {
  std::vector<FillPoly> polys(outers.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outers.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t n = r.begin(); n != r.end(); ++n) {
                        OuterRing& o = outers[n];
                        FillPoly& p = polys[n];
                        double holeArea = 0;
                        for (const Ring& h : o.holes) holeArea += std::fabs(ringArea(h));
                        p.area = o.area - holeArea;
                        if (o.label) {
                          const auto it = touches.find(*o.label);
                          if (it != touches.end()) p.touches.assign(it->second.begin(), it->second.end());
                        }
                        double x0 = o.outer[0].x, y0 = o.outer[0].y, x1 = x0, y1 = y0;
                        for (const Point& q : o.outer) {
                          x0 = std::fmin(x0, q.x);
                          y0 = std::fmin(y0, q.y);
                          x1 = std::fmax(x1, q.x);
                          y1 = std::fmax(y1, q.y);
                        }
                        p.box = {x0, y0, x1, y1};
                        p.outer = std::move(o.outer);
                        p.holes = std::move(o.holes);
                      }
                    });
  return polys;
}

// Loops are cleaned in parallel, each on its own, longest first so that no
// long loop is left for the end; the rings are kept in loop order.
std::vector<FillPoly> buildFillPolys(std::vector<ContourLoop> loops, const PourGrid& grid,
                                     const RegionLabels& labels, const TouchMap& touches) {
  std::vector<std::optional<FillRing>> cleaned(loops.size());
  std::vector<std::size_t> order(loops.size());
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::sort(order.begin(), order.end(), [&loops](std::size_t a, std::size_t b) {
    return loops[a].pts.size() > loops[b].pts.size() || (loops[a].pts.size() == loops[b].pts.size() && a < b);
  });
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, order.size(), 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k) {
                        const std::size_t n = order[k];
                        cleaned[n] = cleanLoop(loops[n], grid.nx, labels);
                        Ring().swap(loops[n].pts);  // the raw points are done with
                      }
                    });
  std::vector<FillRing> rings;
  rings.reserve(cleaned.size());
  for (std::optional<FillRing>& r : cleaned) {
    if (r) rings.push_back(std::move(*r));
  }
  std::vector<std::optional<FillRing>>().swap(cleaned);

  // As outerRings, but the points move: only holes are read from `rings`
  // from here on.
  std::vector<OuterRing> outers;
  for (FillRing& r : rings) {
    if (r.area > 0) outers.push_back(OuterRing{std::move(r.pts), {}, r.label, r.area});
  }
  const std::vector<std::size_t> owner = holeOwners(outers, rings);
  for (std::size_t r = 0; r < rings.size(); ++r) {
    if (owner[r] != outers.size()) outers[owner[r]].holes.push_back(std::move(rings[r].pts));
  }
  std::vector<FillRing>().swap(rings);
  std::vector<FillPoly> polys = makeFillPolys(std::move(outers), touches);
  std::stable_sort(polys.begin(), polys.end(), [](const FillPoly& a, const FillPoly& b) {
    if (a.box[0] != b.box[0]) return a.box[0] < b.box[0];
    return a.box[1] < b.box[1];
  });
  return polys;
}

}  // namespace pour
