#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>

#include "pour/geometry.hpp"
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

// Rings shorter than this are tested edge by edge.
constexpr std::size_t kIndexMinPoints = 64;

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

Ring simplifyRing(const Ring& pts, double eps) {
  const std::size_t n = pts.size();
  if (n < 3) return pts;
  const Point& p0 = pts[0];
  std::size_t far = 1;
  double farDist = -1;
  for (std::size_t i = 1; i < n; ++i) {
    const double d = std::hypot(pts[i].x - p0.x, pts[i].y - p0.y);
    if (d > farDist) {
      farDist = d;
      far = i;
    }
  }

  std::vector<std::uint8_t> keep(n, 0);
  keep[0] = 1;
  keep[far] = 1;
  // Index n stands for p0 again, closing the ring.
  const auto at = [&](std::size_t k) -> const Point& { return pts[k % n]; };
  std::vector<Span> stack{{far, n}, {0, far}};
  while (!stack.empty()) {
    const Span s = stack.back();
    stack.pop_back();
    if (s.hi - s.lo < 2) continue;
    const Point& a = at(s.lo);
    const Point& b = at(s.hi);
    std::size_t best = 0;
    double bestDist = eps;
    for (std::size_t k = s.lo + 1; k < s.hi; ++k) {
      const double d = segmentDistance(pts[k].x, pts[k].y, a.x, a.y, b.x, b.y);
      if (d > bestDist) {
        bestDist = d;
        best = k;
      }
    }
    if (best == 0) continue;
    keep[best] = 1;
    stack.push_back({best, s.hi});
    stack.push_back({s.lo, best});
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

void assignHoles(std::vector<OuterRing>& outers, const std::vector<FillRing>& rings) {
  // Long outlines get an index on their first test; one region's outline
  // may be tested by thousands of holes.
  std::vector<std::unique_ptr<RingIndex>> index(outers.size());
  const auto holds = [&](std::size_t o, const Point& p) {
    const Ring& ring = outers[o].outer;
    if (ring.size() < kIndexMinPoints) return pointInPoly(ring, p.x, p.y);
    if (!index[o]) index[o] = std::make_unique<RingIndex>(ring);
    return index[o]->contains(p.x, p.y);
  };
  for (const FillRing& hole : rings) {
    if (!(hole.area < 0)) continue;
    const Point& first = hole.pts.front();
    const Point& middle = hole.pts[hole.pts.size() / 2];
    std::size_t chosen = outers.size();
    for (std::size_t o = 0; o < outers.size(); ++o) {
      if (chosen != outers.size() && !(outers[o].area < outers[chosen].area)) continue;
      if (holds(o, first) && holds(o, middle)) chosen = o;
    }
    if (chosen != outers.size()) outers[chosen].holes.push_back(hole.pts);
  }
}

std::vector<FillPoly> makeFillPolys(std::vector<OuterRing> outers, const TouchMap& touches) {
  std::vector<FillPoly> polys;
  polys.reserve(outers.size());
  for (OuterRing& o : outers) {
    FillPoly p;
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
    polys.push_back(std::move(p));
  }
  return polys;
}

std::vector<FillPoly> buildFillPolys(std::vector<ContourLoop> loops, const PourGrid& grid,
                                     const RegionLabels& labels, const TouchMap& touches) {
  std::vector<FillRing> rings;
  for (ContourLoop& loop : loops) {
    if (std::optional<FillRing> r = cleanLoop(loop, grid.nx, labels)) rings.push_back(std::move(*r));
    Ring().swap(loop.pts);  // the raw points are done with
  }
  std::vector<OuterRing> outers = outerRings(rings);
  assignHoles(outers, rings);
  std::vector<FillPoly> polys = makeFillPolys(std::move(outers), touches);
  std::stable_sort(polys.begin(), polys.end(), [](const FillPoly& a, const FillPoly& b) {
    if (a.box[0] != b.box[0]) return a.box[0] < b.box[0];
    return a.box[1] < b.box[1];
  });
  return polys;
}

}  // namespace pour
