#include "pour/geometry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace pour {
namespace {

struct SegCase {
  std::string name;
  double px, py, ax, ay, bx, by;
  double want;
};

TEST(SegmentDistance, Table) {
  const std::vector<SegCase> cases = {
      {"foot inside the segment", 5, 3, 0, 0, 10, 0, 3},
      {"before a takes a", -3, 4, 0, 0, 10, 0, 5},
      {"beyond b takes b", 13, -4, 0, 0, 10, 0, 5},
      {"on the segment", 7, 0, 0, 0, 10, 0, 0},
      {"zero length is the point", 3, 4, 1, 1, 1, 1, std::hypot(2.0, 3.0)},
      {"diagonal", 0, 10, 0, 0, 10, 10, std::hypot(5.0, 5.0)},
      {"reversed ends", -3, 4, 10, 0, 0, 0, 5},
  };
  for (const SegCase& c : cases) {
    EXPECT_DOUBLE_EQ(segmentDistance(c.px, c.py, c.ax, c.ay, c.bx, c.by), c.want) << c.name;
  }
}

struct ShapeCase {
  std::string name;
  Shape sh;
  double x, y;
  double want;
};

TEST(ShapeDistance, Table) {
  const Cap cap{0, 0, 10, 0, 2};
  const Rect box{0, 0, 4, 2, 1, 0};
  const Rect turned{0, 0, 4, 2, 0, 1};  // 90°: long side along y
  const std::vector<ShapeCase> cases = {
      {"cap outside", cap, 5, 5, 3},
      {"cap on outline", cap, 5, 2, 0},
      {"cap inside", cap, 5, 0.5, -1.5},
      {"cap round end", cap, 13, 4, 3},
      {"rect outside a side", box, 6, 0, 2},
      {"rect outside a corner", box, 7, 6, 5},
      {"rect on a side", box, 4, 1, 0},
      {"rect inside, nearest side", box, 3, 0, -1},
      {"rect centre", box, 0, 0, -2},
      {"turned rect, x is the short axis", turned, 3, 0, 1},
      {"turned rect, y is the long axis", turned, 0, 5, 1},
  };
  for (const ShapeCase& c : cases) EXPECT_DOUBLE_EQ(shapeDistance(c.sh, c.x, c.y), c.want) << c.name;
}

// Slow but plain: the rectangle's four corners, the nearest side by
// segmentDistance, and the sign from an inside test in the rectangle frame.
double referenceRectDistance(const Rect& r, double x, double y) {
  auto corner = [&](double u, double v) {
    // u, v in the rectangle frame back to the board frame (inverse rotation).
    return Point{r.cx + u * r.c + v * r.s, r.cy - u * r.s + v * r.c};
  };
  const Point p[4] = {corner(-r.hw, -r.hh), corner(r.hw, -r.hh), corner(r.hw, r.hh), corner(-r.hw, r.hh)};
  double d = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 4; ++k) {
    const Point& a = p[k];
    const Point& b = p[(k + 1) % 4];
    d = std::min(d, segmentDistance(x, y, a.x, a.y, b.x, b.y));
  }
  const double u = (x - r.cx) * r.c - (y - r.cy) * r.s;
  const double v = (x - r.cx) * r.s + (y - r.cy) * r.c;
  const bool inside = std::fabs(u) < r.hw && std::fabs(v) < r.hh;
  return inside ? -d : d;
}

TEST(ShapeDistance, RotatedRectMatchesCornerReference) {
  std::mt19937_64 rng(20261212);
  std::uniform_real_distribution<double> pos(-50, 50), half(0.5, 20), ang(0, 6.283185307179586);
  for (int n = 0; n < 2000; ++n) {
    const double a = ang(rng);
    const Rect r{pos(rng), pos(rng), half(rng), half(rng), std::cos(a), std::sin(a)};
    const double x = pos(rng), y = pos(rng);
    EXPECT_NEAR(rectDistance(r, x, y), referenceRectDistance(r, x, y), 1e-9) << n;
    EXPECT_EQ(shapeDistance(Shape{r}, x, y), rectDistance(r, x, y));
  }
}

TEST(ShapeBounds, CapAndRect) {
  EXPECT_EQ(shapeBounds(Shape{Cap{10, -5, 2, 7, 3}}), (Bounds{-1, -8, 13, 10}));
  const double rad = std::hypot(3.0, 4.0);
  // The box is the circumscribed circle's, whatever the angle.
  for (double a : {0.0, 0.3, 1.5707963267948966, 2.5}) {
    EXPECT_EQ(shapeBounds(Shape{Rect{100, 200, 3, 4, std::cos(a), std::sin(a)}}),
              (Bounds{100 - rad, 200 - rad, 100 + rad, 200 + rad}))
        << a;
  }
}

struct PolyCase {
  std::string name;
  Ring ring;
  double x, y;
  bool want;
};

TEST(PointInPoly, Table) {
  const Ring square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Ring notch = {{0, 0}, {10, 0}, {10, 10}, {6, 10}, {6, 4}, {4, 4}, {4, 10}, {0, 10}};
  const std::vector<PolyCase> cases = {
      {"empty ring", {}, 0, 0, false},
      {"inside", square, 5, 5, true},
      {"outside right", square, 11, 5, false},
      {"outside above", square, 5, -1, false},
      {"in the notch", notch, 5, 6, false},
      {"beside the notch", notch, 2, 6, true},
      {"below the notch", notch, 5, 2, true},
      // The closing edge (last point back to the first) counts like any other.
      {"closing edge crossed", Ring{{0, 10}, {0, 0}, {10, 0}, {10, 10}}, 5, 5, true},
      // Left side x = 0 with x not < 0: counted as inside; right side is not.
      {"on the left side", square, 0, 5, true},
      {"on the right side", square, 10, 5, false},
      // Vertex rows: y == y_i lies on the larger-y side of the test.
      {"row of the top edge", square, 5, 0, true},
      {"row of the bottom edge", square, 5, 10, false},
      {"clockwise ring", Ring{{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 5, 5, true},
  };
  for (const PolyCase& c : cases) EXPECT_EQ(pointInPoly(c.ring, c.x, c.y), c.want) << c.name;
}

}  // namespace
}  // namespace pour
