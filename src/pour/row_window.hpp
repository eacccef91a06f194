#pragma once
// Which columns of a grid row a shape can reach: a rotated box around the
// shape, and the span of each row it covers. Stages that visit a shape's
// cells use it to pass over the samples of its cell block that lie surely
// out of its reach.
#include <cstdint>
#include <initializer_list>

#include "pour/grid.hpp"

namespace pour {

// Coordinates beyond this (nm) get no window: the rounding of the window's
// own arithmetic would start to approach a step.
inline constexpr double kWindowLimit = 1e12;

// Whether every value is within kWindowLimit (NaN is not).
bool windowable(std::initializer_list<double> values);

// A sample's offsets along a rectangle's axes are its (c, -s) and (s, c)
// projections; they are a rotation only when (c, s) is a unit pair. A page
// sends a cosine and a sine, rounded: pairs within 1e-9 of a unit pair get
// windows and cores (stretched by axesStretch where they are built on the
// axes), anything else is measured by the formula alone, at every sample of
// its block.
bool unitAxes(const Rect& r);

// The factor by which a box built on a rectangle's axes with rotatedBox must
// grow to hold everything the formula's projections reach. Those are the
// offset turned and scaled by sqrt(k), k = c² + s², so a box with half
// extents A and B on (c, -s) holds exactly |u| ≤ k·A and |v| ≤ k·B: reaching
// |u| ≤ R takes A ≥ R/k. With δ ≥ |k − 1|, R·(1 + 2δ) is enough, since
// (1 − δ)(1 + 2δ) ≥ 1 + δ/2 while δ ≤ 1/2 (unitAxes keeps δ near 1e-9).
// δ is the computed |c² + s² − 1| plus 2^-50, more than the rounding of
// that sum and of the product with R. Over a half-size of 1e12 and δ of
// 1e-9 the difference is a micrometre, a whole step or more.
double axesStretch(const Rect& r);

// A box centred on (cx, cy) with unit axis (ux, uy), half extents a along it
// and b across it, held as its four corners in order around it. Not usable
// (every column is reached) when a or b is negative or NaN.
struct RotatedBox {
  bool usable = false;
  double corner[4][2] = {};
};

RotatedBox rotatedBox(double cx, double cy, double ux, double uy, double a, double b);

// The columns of the row at y, within the block's [i0, i1], that may hold a
// sample point inside the box: [w0, w1), empty when w0 >= w1. The window is
// two columns wider on each side than the box, against the rounding of its
// own arithmetic.
void rowWindow(const PourGrid& grid, const RotatedBox& box, const CellBlock& block, double y, std::uint64_t& w0,
               std::uint64_t& w1);

}  // namespace pour
