/*
 * Dispatches signed distance and bounding boxes over the two shape kinds, capsule or rotated
 * rectangle, and tests points against polygon rings by counting ray crossings.
 */
#include "pour/geometry.hpp"

#include <variant>

namespace pour {

double shapeDistance(const Shape& shape, double x, double y) {
  if (const Cap* c = std::get_if<Cap>(&shape)) return capDistance(*c, x, y);
  return rectDistance(std::get<Rect>(shape), x, y);
}

Bounds shapeBounds(const Shape& shape) {
  if (const Cap* c = std::get_if<Cap>(&shape)) {
    return Bounds{std::fmin(c->ax, c->bx) - c->r, std::fmin(c->ay, c->by) - c->r, std::fmax(c->ax, c->bx) + c->r,
                  std::fmax(c->ay, c->by) + c->r};
  }
  const Rect& r = std::get<Rect>(shape);
  const double radius = std::hypot(r.hw, r.hh);
  return Bounds{r.cx - radius, r.cy - radius, r.cx + radius, r.cy + radius};
}

bool pointInPoly(const Ring& ring, double x, double y) {
  bool inside = false;
  const std::size_t n = ring.size();
  // j starts at the last vertex, so the first edge closes the ring; with n == 0 the loop never
  // runs.
  for (std::size_t i = 0, j = n == 0 ? 0 : n - 1; i < n; j = i++) {
    const Point& pi = ring[i];
    const Point& pj = ring[j];
    // The straddle test guarantees pi.y != pj.y, so the division is never by zero.
    if ((y < pi.y) != (y < pj.y) && x < pi.x + (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y)) inside = !inside;
  }
  return inside;
}

}  // namespace pour
