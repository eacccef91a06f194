#pragma once
// Rectangles whose axes (c, s) are a rotation only to within a rounding:
// |c² + s² − 1| from 1e-16 to 1e-9, of either sign, as a page sends when it
// rounds its cosines. Their half-sizes reach the window limit, and each is
// placed so that a side or a corner runs through the grid, where a window or
// core that falls short of the formula's reach by (extent)·|c² + s² − 1|
// would leave samples uncarved or carve them wrongly.
#include <cmath>
#include <random>

#include "pour/grid.hpp"
#include "pour/records.hpp"

namespace pour::fixture {

class NearUnitRects {
 public:
  explicit NearUnitRects(std::uint64_t seed) : rng_(seed) {}

  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  bool coin() { return std::bernoulli_distribution(0.5)(rng_); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // 10^e for e uniform in [lo, hi].
  double logUniform(double lo, double hi) { return std::pow(10.0, uniform(lo, hi)); }

  // A rectangle with such axes whose outline passes within a few steps of a
  // random point of the grid.
  Rect near(const PourGrid& g) {
    // Most of them near the top of the range, where the outline moves most.
    const double skew = (coin() ? 1 : -1) * (pick(4) == 0 ? logUniform(-16, -9) : logUniform(-10, -9));
    const double f = std::sqrt(1 + skew);
    double c = 0;
    double s = 0;
    const int turn = pick(3);
    if (turn == 0) {
      // Axis-aligned: one of the pair is exactly zero.
      const double axes[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
      const int k = pick(4);
      c = axes[k][0] * f;
      s = axes[k][1] * f;
    } else {
      // Any angle, or one a hair off an axis, whose long sides cross the
      // rows at a shallow slant.
      const double a = turn == 1 ? uniform(0, 6.283185307179586)
                                 : pick(4) * 1.5707963267948966 + (coin() ? 1 : -1) * logUniform(-9, -3);
      c = std::cos(a) * f;
      s = std::sin(a) * f;
    }
    // One half-size at least 1e9, half the time past 1e11, the other
    // anything from a step up.
    double hw = coin() ? logUniform(9, 11.9) : logUniform(11, 11.9);
    double hh = logUniform(3, 11.9);
    if (coin()) std::swap(hw, hh);
    // Unit directions of the formula's two projections: u = dx·c − dy·s and
    // v = dx·s + dy·c.
    const double k = std::sqrt(c * c + s * s);
    const double ux = c / k, uy = -s / k;
    const double vx = s / k, vy = c / k;
    // A sample point of the grid, and a side (or two, at a corner) that
    // passes it at anything from a thousandth of a nanometre to a few steps,
    // on either side: the outline's shift then lands between rows as often
    // as not.
    const double px = g.sampleX(static_cast<std::uint64_t>(pick(static_cast<int>(g.nx))));
    const double py = g.sampleY(static_cast<std::uint64_t>(pick(static_cast<int>(g.ny))));
    const auto beside = [&](double half) {
      const double off = (coin() ? 1 : -1) * logUniform(-3, std::log10(3 * g.step));
      return (coin() ? 1 : -1) * (half + off);
    };
    const int where = pick(3);
    const double along = where == 1 ? uniform(-hw, hw) : beside(hw);
    const double across = where == 0 ? uniform(-hh, hh) : beside(hh);
    return Rect{px - ux * along - vx * across, py - uy * along - vy * across, hw, hh, c, s};
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace pour::fixture
