#pragma once
// Distances and bounds of the shapes a fill works with. Every stage that
// measures against a pad, track or outline goes through these, so they fix
// the arithmetic once: f64 throughout, hypot from the C library, and min/max
// that drop a NaN operand (fmin/fmax).
#include <cmath>

#include "pour/grid.hpp"
#include "pour/records.hpp"

namespace pour {

// The vector from the point of the segment a-b nearest to p, to p. Its
// length is segmentDistance; callers that only need to know whether p is far
// away can compare its squared length first.
struct Offset {
  double dx = 0;
  double dy = 0;
};

inline Offset segmentOffset(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  const double l2 = dx * dx + dy * dy;
  if (l2 == 0) return Offset{px - ax, py - ay};
  double t = ((px - ax) * dx + (py - ay) * dy) / l2;
  if (t < 0) {
    t = 0;
  } else if (t > 1) {
    t = 1;
  }
  return Offset{px - (ax + t * dx), py - (ay + t * dy)};
}

// Distance from p to the segment a-b (to a itself when a == b).
inline double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const Offset o = segmentOffset(px, py, ax, ay, bx, by);
  return std::hypot(o.dx, o.dy);
}

// Signed distance to a capsule: negative inside, 0 on its outline.
inline double capDistanceFromOffset(const Cap& c, const Offset& o) { return std::hypot(o.dx, o.dy) - c.r; }

inline double capDistance(const Cap& c, double x, double y) {
  return capDistanceFromOffset(c, segmentOffset(x, y, c.ax, c.ay, c.bx, c.by));
}

// How far (x, y) lies beyond the rectangle's sides, along its own axes:
// qx beyond the sides at ±hw, qy beyond those at ±hh (negative inside).
inline Offset rectExcess(const Rect& r, double x, double y) {
  const double dx = x - r.cx;
  const double dy = y - r.cy;
  const double u = dx * r.c - dy * r.s;
  const double v = dx * r.s + dy * r.c;
  return Offset{std::fabs(u) - r.hw, std::fabs(v) - r.hh};
}

// Signed distance to a rotated rectangle: the Euclidean distance outside,
// minus the distance to the nearest side inside.
inline double rectDistanceFromExcess(const Offset& q) {
  return std::hypot(std::fmax(q.dx, 0.0), std::fmax(q.dy, 0.0)) + std::fmin(std::fmax(q.dx, q.dy), 0.0);
}

inline double rectDistance(const Rect& r, double x, double y) { return rectDistanceFromExcess(rectExcess(r, x, y)); }

// Signed distance from (x, y) to the shape, positive outside.
double shapeDistance(const Shape& shape, double x, double y);

// A box holding the shape. A rect's box is that of its circumscribed circle,
// so it does not depend on the angle.
Bounds shapeBounds(const Shape& shape);

// Even-odd test of (x, y) against the closed ring; an empty ring holds
// nothing. Points on the outline fall to one side or the other depending on
// the direction of the edge, as usual for this test.
bool pointInPoly(const Ring& ring, double x, double y);

}  // namespace pour
