#pragma once
// Generated fill inputs for benchmarks and for byte-for-byte comparison runs.
//
// standardBoard: a realistic two-layer board, 160 × 120 mm with one ground
// zone over all of it, at a grid step chosen for a given number of cells.
// randomBoard: an input that reaches for the unusual paths of the fill
// (concave and partly off-board outlines, repeated vertices, degenerate
// shapes, items off the grid, odd ids, every thin-neck and spoke mode).
//
// Both are pure functions of their arguments: the generator is our own
// splitmix64 with our own mapping to doubles (the standard library's
// distributions differ between library versions), and every other number
// comes from + − × ÷ and the C library's cos, sin, exp and log.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pour/grid.hpp"
#include "pour/records.hpp"

namespace pour::boards {

inline constexpr double kMm = 1'000'000.0;  // nm

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // [0, 1) with 53 random bits.
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // Spread evenly over the orders of magnitude between lo and hi (both > 0).
  double logUniform(double lo, double hi) { return lo * std::exp(std::log(hi / lo) * unit()); }
  // 0 .. n − 1 (0 when n is 0); the modulo bias is irrelevant here.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  // lo .. hi inclusive.
  int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo + 1))); }
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

// Cells of the grid a fill lays over `box` (non-empty) at `step`, computed
// as the driver's cell limit computes it.
inline double gridCells(const Bounds& box, double step) {
  return (std::ceil((box.x1 - box.x0) / step) + 5) * (std::ceil((box.y1 - box.y0) / step) + 5);
}

// Cells of the fill of `in`; 0 when its zone misses the board.
inline double gridCells(const Input& in) {
  const Bounds box = zoneBox(in);
  return box.empty() ? 0 : gridCells(box, in.step);
}

// The smallest whole-nm step the driver accepts (1,000 .. 10,000,000) whose
// grid over `box` has at most `targetCells` cells; the largest step when even
// that has more.
inline double stepForCells(const Bounds& box, double targetCells) {
  double lo = 1'000;
  double hi = 10'000'000;
  if (gridCells(box, lo) <= targetCells) return lo;
  if (gridCells(box, hi) > targetCells) return hi;
  while (hi - lo > 1) {  // cells(lo) > target >= cells(hi); cells never grow with the step
    const double mid = std::floor((lo + hi) / 2);
    if (gridCells(box, mid) <= targetCells) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

namespace detail {

// A rotation as the (c, s) pair of a rectangle shape.
struct Turn {
  double c = 1;
  double s = 0;
};

// Quarter turns are exact; the rest are the C library's cos and sin.
inline Turn turnAt(double radians) { return Turn{std::cos(radians), std::sin(radians)}; }
inline Turn quarterTurn(std::uint64_t k) {
  static constexpr Turn kQuarter[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  return kQuarter[k % 4];
}

// Board offset of the point (u, v) of a shape turned by `t` (the inverse of
// the rectangle's u = dx·c − dy·s, v = dx·s + dy·c).
inline Point turnedOffset(Turn t, double u, double v) { return Point{u * t.c + v * t.s, -u * t.s + v * t.c}; }

inline constexpr double kTwoPi = 6.283185307179586;

// ---------------------------------------------------------------- standard board

// A pad of a footprint in the footprint's own frame.
struct PadAt {
  double u = 0, v = 0, hw = 0, hh = 0;
};

// Land patterns the signal pads come from, with their share of placements.
struct Footprint {
  std::vector<PadAt> pads;
  double weight = 0;
};

inline const std::vector<Footprint>& signalFootprints() {
  static const std::vector<Footprint> kAll = [] {
    std::vector<Footprint> f;
    const auto twoPads = [](double pitch, double hw, double hh) {
      return std::vector<PadAt>{{-pitch / 2, 0, hw, hh}, {pitch / 2, 0, hw, hh}};
    };
    const auto dualRow = [](int perRow, double pitch, double rowGap, double hw, double hh) {
      std::vector<PadAt> pads;
      for (int row = 0; row < 2; ++row) {
        for (int k = 0; k < perRow; ++k) {
          const double u = (k - (perRow - 1) / 2.0) * pitch;
          pads.push_back({u, row == 0 ? -rowGap / 2 : rowGap / 2, hw, hh});
        }
      }
      return pads;
    };
    f.push_back({twoPads(1.0 * kMm, 0.25 * kMm, 0.275 * kMm), 30});  // 0402
    f.push_back({twoPads(1.6 * kMm, 0.4 * kMm, 0.45 * kMm), 25});    // 0603
    f.push_back({twoPads(2.0 * kMm, 0.5 * kMm, 0.65 * kMm), 15});    // 0805
    f.push_back({{{-0.95 * kMm, 1.0 * kMm, 0.3 * kMm, 0.35 * kMm},   // SOT-23
                  {0.95 * kMm, 1.0 * kMm, 0.3 * kMm, 0.35 * kMm},
                  {0, -1.0 * kMm, 0.3 * kMm, 0.35 * kMm}},
                 12});
    f.push_back({dualRow(4, 1.27 * kMm, 5.4 * kMm, 0.3 * kMm, 0.75 * kMm), 12});  // SOIC-8
    f.push_back({dualRow(8, 0.65 * kMm, 5.8 * kMm, 0.2 * kMm, 0.7 * kMm), 6});    // TSSOP-16
    return f;
  }();
  return kAll;
}

// Coarse 1 mm occupancy of the board, so parts are mostly placed apart.
class Occupancy {
 public:
  Occupancy(double w, double h)
      : nx_(static_cast<std::int64_t>(std::ceil(w / kMm))),
        ny_(static_cast<std::int64_t>(std::ceil(h / kMm))),
        used_(static_cast<std::size_t>(nx_ * ny_), 0) {}

  // Whether the disc of radius r around (x, y) meets no used square; marks
  // them when `take`.
  bool visit(double x, double y, double r, bool take) {
    const std::int64_t i0 = clampX(std::floor((x - r) / kMm)), i1 = clampX(std::floor((x + r) / kMm));
    const std::int64_t j0 = clampY(std::floor((y - r) / kMm)), j1 = clampY(std::floor((y + r) / kMm));
    bool free = true;
    for (std::int64_t j = j0; j <= j1; ++j) {
      for (std::int64_t i = i0; i <= i1; ++i) {
        std::uint8_t& cell = used_[static_cast<std::size_t>(j * nx_ + i)];
        free = free && cell == 0;
        if (take) cell = 1;
      }
    }
    return free;
  }

 private:
  std::int64_t clampX(double v) const { return clampTo(v, nx_ - 1); }
  std::int64_t clampY(double v) const { return clampTo(v, ny_ - 1); }
  static std::int64_t clampTo(double v, std::int64_t hi) {
    if (v < 0) return 0;
    return v > static_cast<double>(hi) ? hi : static_cast<std::int64_t>(v);
  }
  std::int64_t nx_, ny_;
  std::vector<std::uint8_t> used_;
};

// Most parts sit square to the board; about one in five at any angle.
inline Turn partTurn(SplitMix64& rng) {
  if (rng.chance(0.8)) return quarterTurn(rng.below(4));
  return turnAt(rng.uniform(0, kTwoPi));
}

// A placed pad in board coordinates, centre on whole nanometres.
struct PlacedPad {
  Rect rect;
  double reach = 0;  // radius of a disc holding the pad
};

inline std::vector<PlacedPad> placePads(double cx, double cy, Turn t, const std::vector<PadAt>& pads) {
  std::vector<PlacedPad> out;
  for (const PadAt& p : pads) {
    const Point o = turnedOffset(t, p.u, p.v);
    out.push_back({Rect{std::round(cx + o.x), std::round(cy + o.y), p.hw, p.hh, t.c, t.s}, std::hypot(p.hw, p.hh)});
  }
  return out;
}

// Tries a few spots for a part and takes the first that overlaps nothing
// placed so far (or the last one tried, so the count is always met).
template <class Make>
std::vector<PlacedPad> placePart(SplitMix64& rng, Occupancy& occ, double w, double h, double margin, Make make) {
  std::vector<PlacedPad> pads;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const double cx = std::round(rng.uniform(margin, w - margin));
    const double cy = std::round(rng.uniform(margin, h - margin));
    pads = make(cx, cy);
    bool free = true;
    for (const PlacedPad& p : pads) free = free && occ.visit(p.rect.cx, p.rect.cy, p.reach + 0.2 * kMm, false);
    if (free) break;
  }
  for (const PlacedPad& p : pads) occ.visit(p.rect.cx, p.rect.cy, p.reach + 0.2 * kMm, true);
  return pads;
}

// The eight track directions, 45° apart, as whole-nm steps of length `len`.
inline Point trackStep(int dir, double len) {
  const double d = std::round(len * 0.7071067811865476);
  switch (((dir % 8) + 8) % 8) {
    case 0:
      return {len, 0};
    case 1:
      return {d, d};
    case 2:
      return {0, len};
    case 3:
      return {-d, d};
    case 4:
      return {-len, 0};
    case 5:
      return {-d, -d};
    case 6:
      return {0, -len};
    default:
      return {d, -d};
  }
}

// A polyline of 45° segments starting at `from`, kept `margin` inside the
// board; each segment is a capsule of radius r.
inline std::vector<Cap> trackChain(SplitMix64& rng, Point from, int segments, double r, double w, double h,
                                   double margin, double minLen, double maxLen) {
  std::vector<Cap> caps;
  int dir = static_cast<int>(rng.below(8));
  Point at = from;
  const auto inside = [&](Point p) { return p.x >= margin && p.x <= w - margin && p.y >= margin && p.y <= h - margin; };
  for (int s = 0; s < segments; ++s) {
    if (s > 0) {
      static constexpr int kTurns[] = {0, 0, 1, -1, 2, -2};
      dir += kTurns[rng.below(6)];
    }
    // Short segments are the common case.
    const double u = rng.unit();
    double len = std::round(minLen + (maxLen - minLen) * u * u * u);
    bool placed = false;
    for (int shrink = 0; shrink < 6 && !placed; ++shrink, len = std::max(minLen, std::round(len / 2))) {
      for (int k = 0; k < 8 && !placed; ++k) {
        const Point d = trackStep(dir + k, len);
        const Point to{at.x + d.x, at.y + d.y};
        if (!inside(to)) continue;
        dir += k;
        caps.push_back(Cap{at.x, at.y, to.x, to.y, r});
        at = to;
        placed = true;
      }
    }
    if (!placed) break;
  }
  return caps;
}

template <class T>
const T& pick(SplitMix64& rng, const std::vector<std::pair<T, double>>& weighted) {
  double total = 0;
  for (const auto& [value, weight] : weighted) total += weight;
  double x = rng.uniform(0, total);
  for (const auto& [value, weight] : weighted) {
    if (x < weight) return value;
    x -= weight;
  }
  return weighted.back().first;
}

}  // namespace detail

// What standardBoard puts on its board.
struct StandardCounts {
  static constexpr std::size_t kTracks = 1'400;
  static constexpr std::size_t kVias = 400;
  static constexpr std::size_t kSignalPads = 500;
  static constexpr std::size_t kGroundPads = 300;
  static constexpr std::size_t kGroundTracks = 60;
};

// A realistic two-layer board at about `targetCells` grid cells (never more,
// unless the coarsest step the driver accepts still gives more).
//
// 160 × 120 mm, 1 mm corner radius, one zone over the whole board with a
// 0.3 mm edge gap and 0.25 mm clearance. In `others`: 1,400 track segments
// (0.15–0.4 mm wide, 1–25 mm long, at multiples of 45°, in routed chains),
// 400 vias and 500 SMD pads of common land patterns (about one part in five
// turned to an arbitrary angle), with gaps of 0.2–0.25 mm. 300 ground pads
// are relief shapes, same-net items ("GND-P<k>") and spoke pads (4 spokes of
// 0.3 mm); 60 ground track segments ("GND-T<k>") are same-net items too.
// minWidth is 0.25 mm. Every coordinate is a whole number of nanometres.
inline Input standardBoard(double targetCells, std::uint64_t seed = 1) {
  using namespace detail;
  const double w = 160 * kMm;
  const double h = 120 * kMm;
  SplitMix64 rng(seed);
  Input in;
  in.board = {w, h, 1 * kMm};
  in.zone.pts = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  in.zone.minWidth = 0.25 * kMm;
  in.zone.thermal = true;
  in.zone.spokes = 4;
  in.zone.spokeW = 0.3 * kMm;
  in.clearance = 0.25 * kMm;
  in.edge = 0.3 * kMm;
  in.step = stepForCells(zoneBox(in), targetCells);

  const auto gap = [&rng] { return rng.chance(0.7) ? 0.2 * kMm : 0.25 * kMm; };
  Occupancy occ(w, h);

  // Ground pads first: through-hole pins, passive-sized pads and the larger
  // pads under power parts.
  std::vector<Point> groundCentres;
  for (std::size_t k = 0; k < StandardCounts::kGroundPads; ++k) {
    const double kind = rng.unit();
    Shape shape;
    SpokePad spoke;
    if (kind < 0.35) {
      static const std::vector<std::pair<double, double>> kRadii = {
          {0.75 * kMm, 1}, {0.8 * kMm, 2}, {0.9 * kMm, 1}, {1.0 * kMm, 1}};
      const double r = pick(rng, kRadii);
      const std::vector<PlacedPad> at = placePart(rng, occ, w, h, 3 * kMm, [&](double x, double y) {
        return std::vector<PlacedPad>{{Rect{x, y, r, r, 1, 0}, r}};
      });
      const Rect& p = at.front().rect;
      shape = Cap{p.cx, p.cy, p.cx, p.cy, r};
      spoke = {p.cx, p.cy, 2 * r, 2 * r};
    } else {
      const bool large = kind >= 0.8;
      const double hw = large ? std::round(rng.uniform(0.9, 1.5) * 1000) * 1000 : 0.4 * kMm;
      const double hh = large ? std::round(rng.uniform(0.6, 1.2) * 1000) * 1000 : 0.45 * kMm;
      const Turn t = partTurn(rng);
      const std::vector<PlacedPad> at = placePart(rng, occ, w, h, 3 * kMm, [&](double x, double y) {
        return placePads(x, y, t, {{0, 0, hw, hh}});
      });
      const Rect& p = at.front().rect;
      shape = p;
      // Spoke pads are given square to the board: a quarter-turned pad
      // swaps its sides.
      const bool swapped = t.c == 0;
      spoke = {p.cx, p.cy, 2 * (swapped ? hh : hw), 2 * (swapped ? hw : hh)};
    }
    in.relief.push_back(shape);
    in.same.push_back({"GND-P" + std::to_string(k + 1), shape});
    in.spokePads.push_back(spoke);
    groundCentres.push_back({spoke.x, spoke.y});
  }

  // Signal pads of whole parts, the last part cut short to meet the count.
  std::vector<std::pair<std::size_t, double>> footprintWeights;
  for (std::size_t f = 0; f < signalFootprints().size(); ++f) {
    footprintWeights.emplace_back(f, signalFootprints()[f].weight);
  }
  std::vector<Point> signalCentres;
  std::vector<Carve> pads;
  while (pads.size() < StandardCounts::kSignalPads) {
    const Footprint& fp = signalFootprints()[pick(rng, footprintWeights)];
    const Turn t = partTurn(rng);
    const std::vector<PlacedPad> at =
        placePart(rng, occ, w, h, 5 * kMm, [&](double x, double y) { return placePads(x, y, t, fp.pads); });
    const double c = gap();
    for (const PlacedPad& p : at) {
      if (pads.size() == StandardCounts::kSignalPads) break;
      pads.push_back({p.rect, c});
      signalCentres.push_back({p.rect.cx, p.rect.cy});
    }
  }

  // Tracks in chains of 1–6 segments, most leaving a signal pad, some ending
  // on a via; the remaining vias are scattered.
  static const std::vector<std::pair<double, double>> kTrackWidths = {
      {0.15 * kMm, 15}, {0.2 * kMm, 35}, {0.25 * kMm, 25}, {0.3 * kMm, 15}, {0.4 * kMm, 10}};
  static const std::vector<std::pair<double, double>> kViaRadii = {{0.3 * kMm, 6}, {0.25 * kMm, 2}, {0.4 * kMm, 2}};
  const auto via = [&](Point p) { return Carve{Cap{p.x, p.y, p.x, p.y, pick(rng, kViaRadii)}, gap()}; };
  std::vector<Carve> tracks;
  std::vector<Carve> vias;
  while (tracks.size() < StandardCounts::kTracks) {
    Point from;
    if (rng.chance(0.6)) {
      from = signalCentres[rng.below(signalCentres.size())];
    } else {
      from = {std::round(rng.uniform(2 * kMm, w - 2 * kMm)), std::round(rng.uniform(2 * kMm, h - 2 * kMm))};
    }
    const double r = pick(rng, kTrackWidths) / 2;
    const double c = gap();
    const std::size_t room = StandardCounts::kTracks - tracks.size();
    const int segments = static_cast<int>(std::min<std::size_t>(room, static_cast<std::size_t>(rng.between(1, 6))));
    const std::vector<Cap> chain = trackChain(rng, from, segments, r, w, h, 1 * kMm, 1 * kMm, 25 * kMm);
    for (const Cap& seg : chain) tracks.push_back({seg, c});
    if (!chain.empty() && vias.size() < StandardCounts::kVias && rng.chance(0.25)) {
      vias.push_back(via({chain.back().bx, chain.back().by}));
    }
  }
  while (vias.size() < StandardCounts::kVias) {
    vias.push_back(via({std::round(rng.uniform(2 * kMm, w - 2 * kMm)), std::round(rng.uniform(2 * kMm, h - 2 * kMm))}));
  }
  in.others = std::move(tracks);
  in.others.insert(in.others.end(), vias.begin(), vias.end());
  in.others.insert(in.others.end(), pads.begin(), pads.end());

  // Ground tracks leave ground pads in short chains.
  static const std::vector<std::pair<double, double>> kGroundWidths = {{0.3 * kMm, 1}, {0.4 * kMm, 1}, {0.5 * kMm, 1}};
  std::size_t groundTracks = 0;
  while (groundTracks < StandardCounts::kGroundTracks) {
    const Point from = groundCentres[rng.below(groundCentres.size())];
    const std::size_t room = StandardCounts::kGroundTracks - groundTracks;
    const int segments = static_cast<int>(std::min<std::size_t>(room, static_cast<std::size_t>(rng.between(1, 2))));
    const double r = pick(rng, kGroundWidths) / 2;
    for (const Cap& seg : trackChain(rng, from, segments, r, w, h, 1 * kMm, 1 * kMm, 8 * kMm)) {
      in.same.push_back({"GND-T" + std::to_string(++groundTracks), seg});
    }
  }
  return in;
}

// ---------------------------------------------------------------- random board

namespace detail {

// Ids that sort and compare awkwardly: duplicates, prefixes of each other,
// an empty one, non-ASCII text (precomposed and combining), and characters
// the reply must escape.
inline const std::vector<std::string>& awkwardIds() {
  static const std::vector<std::string> kIds = {
      "GND",  "GND-1",  "GND-10",     "GND-1 ",   "GND-P1",   "GND-P12",          "gnd",
      "",     "접지",   "접지-1",     "\xCE\xA9", "\xC3\xA9", "e\xCC\x81",        "pad \"A\"",
      "b\\s", "tab\tx", "line\nfeed", "\x01\x1f", "\x7f",     "\xF0\x9F\x98\x80", "GND/\xF0\x9F\x98\x80",
      "a",    "ab",     "abc",        "~"};
  return kIds;
}

// Where random items go: the zone box grown by a fifth on every side, and
// now and then somewhere far off the grid.
struct Spread {
  Bounds box;
  double step = 0;

  Point point(SplitMix64& rng) const {
    if (rng.chance(0.04)) return {rng.uniform(-9e8, 9e8), rng.uniform(-9e8, 9e8)};
    const double gx = (box.x1 - box.x0) * 0.2;
    const double gy = (box.y1 - box.y0) * 0.2;
    return {rng.uniform(box.x0 - gx, box.x1 + gx), rng.uniform(box.y0 - gy, box.y1 + gy)};
  }
  // A feature size from a fraction of a cell to a few millimetres (less on
  // small zones).
  double size(SplitMix64& rng) const {
    const double lo = std::max(50.0, 0.05 * step);
    const double hi = std::max(2 * lo, std::min(3 * kMm, 0.1 * std::min(box.x1 - box.x0, box.y1 - box.y0)));
    return rng.logUniform(lo, hi);
  }
};

inline Turn anyTurn(SplitMix64& rng) {
  if (rng.chance(0.3)) return quarterTurn(rng.below(4));
  return turnAt(rng.uniform(0, kTwoPi));
}

inline Shape randomShape(SplitMix64& rng, const Spread& spread) {
  const Point a = spread.point(rng);
  if (rng.chance(0.5)) {
    Point b = a;  // equal ends: a disc
    if (!rng.chance(0.15)) {
      const double len = spread.size(rng) * rng.uniform(1, 10);
      const Turn t = rng.chance(0.5) ? turnAt(static_cast<double>(rng.below(8)) * kTwoPi / 8) : anyTurn(rng);
      b = {a.x + len * t.c, a.y + len * t.s};
    }
    const double r = rng.chance(0.05) ? 0 : spread.size(rng) / 2;
    return Cap{a.x, a.y, b.x, b.y, r};
  }
  const Turn t = anyTurn(rng);
  const double hw = rng.chance(0.04) ? 0 : spread.size(rng) / 2;
  const double hh = rng.chance(0.04) ? 0 : spread.size(rng) / 2;
  return Rect{a.x, a.y, hw, hh, t.c, t.s};
}

// The centre and the board-axis size a pad's spokes start from.
inline SpokePad spokePadOf(const Shape& shape) {
  if (const Cap* c = std::get_if<Cap>(&shape)) {
    return {(c->ax + c->bx) / 2, (c->ay + c->by) / 2, 2 * c->r + std::fabs(c->bx - c->ax),
            2 * c->r + std::fabs(c->by - c->ay)};
  }
  const Rect& r = std::get<Rect>(shape);
  return {r.cx, r.cy, 2 * r.hw, 2 * r.hh};
}

inline std::vector<Point> randomOutline(SplitMix64& rng, const Board& board) {
  std::vector<Point> pts;
  const double w = board.w;
  const double h = board.h;
  const double cx = rng.uniform(0.2, 0.8) * w;
  const double cy = rng.uniform(0.2, 0.8) * h;
  switch (rng.below(6)) {
    case 0: {  // a rectangle, from well inside the board to beyond it
      const double inset = rng.uniform(-0.1, 0.3);
      const double x0 = w * inset, x1 = w * (1 - rng.uniform(-0.1, 0.3));
      const double y0 = h * rng.uniform(-0.1, 0.3), y1 = h * (1 - rng.uniform(-0.1, 0.3));
      pts = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
      break;
    }
    case 1: {  // a star: strongly concave
      const int n = rng.between(3, 200);
      const double rad = rng.uniform(0.2, 0.7) * std::min(w, h);
      for (int k = 0; k < n; ++k) {
        const double a = (k + rng.uniform(0, 0.9)) * kTwoPi / n;
        const double rk = rad * rng.uniform(0.15, 1.0);
        pts.push_back({cx + rk * std::cos(a), cy + rk * std::sin(a)});
      }
      break;
    }
    case 2: {  // points in any order: the outline may cross itself
      const int n = rng.between(3, 30);
      for (int k = 0; k < n; ++k) pts.push_back({rng.uniform(-0.1, 1.1) * w, rng.uniform(-0.1, 1.1) * h});
      break;
    }
    case 3: {  // a comb: square teeth with thin gaps between them
      const int teeth = rng.between(1, 45);
      const double x0 = rng.uniform(0, 0.2) * w, x1 = rng.uniform(0.8, 1.0) * w;
      const double y0 = rng.uniform(0, 0.3) * h, y1 = rng.uniform(0.7, 1.0) * h;
      const double mid = (y0 + y1) / 2;
      const double pitch = (x1 - x0) / teeth;
      pts.push_back({x0, y1});
      for (int t = 0; t < teeth; ++t) {
        const double gapW = pitch * rng.uniform(0.02, 0.5);
        const double tx = x0 + t * pitch;
        pts.push_back({tx, y0});
        pts.push_back({tx + pitch - gapW, y0});
        pts.push_back({tx + pitch - gapW, mid});
        pts.push_back({tx + pitch, mid});
      }
      pts.back() = {x1, y0};
      pts.push_back({x1, y1});
      break;
    }
    case 4: {  // a many-sided disc, often reaching over an edge
      const int n = rng.between(16, 200);
      const double rad = rng.uniform(0.1, 0.8) * std::max(w, h);
      for (int k = 0; k < n; ++k) {
        const double a = k * kTwoPi / n;
        pts.push_back({cx + rad * std::cos(a), cy + rad * std::sin(a)});
      }
      break;
    }
    default: {  // the board with chamfered corners, slightly inset
      const double in = rng.uniform(0, 0.05) * std::min(w, h);
      const double ch = rng.uniform(0, 0.2) * std::min(w, h);
      pts = {{in + ch, in},         {w - in - ch, in}, {w - in, in + ch}, {w - in, h - in - ch},
             {w - in - ch, h - in}, {in + ch, h - in}, {in, h - in - ch}, {in, in + ch}};
      break;
    }
  }
  if (rng.chance(0.15)) {  // partly off the board
    const double dx = rng.uniform(-0.4, 0.4) * w;
    const double dy = rng.uniform(-0.4, 0.4) * h;
    for (Point& p : pts) p = {p.x + dx, p.y + dy};
  } else if (rng.chance(0.03)) {  // wholly off it: the empty reply
    for (Point& p : pts) p.x += 3 * w;
  }
  if (rng.chance(0.15)) {  // repeated vertices
    const int repeats = rng.between(1, 10);
    for (int k = 0; k < repeats && pts.size() < 200; ++k) {
      const std::size_t at = rng.below(pts.size());
      pts.insert(pts.begin() + static_cast<std::ptrdiff_t>(at), pts[at]);
    }
  }
  if (rng.chance(0.5)) {
    for (Point& p : pts) p = {std::round(p.x), std::round(p.y)};
  }
  return pts;
}

}  // namespace detail

// An input for comparison runs, at most about `targetCells` cells (exactly
// at most targetCells when that is 1,000 or more, unless the board is so
// small that the finest step the driver accepts gives fewer). Always passes
// the driver's validation; its zone may still miss the board entirely (the
// empty reply), now and then.
inline Input randomBoard(std::uint64_t seed, double targetCells) {
  using namespace detail;
  SplitMix64 rng(seed * 0x2545F4914F6CDD1DULL + 0x1234567ULL);
  Input in;
  in.board.w = std::round(rng.logUniform(2 * kMm, 250 * kMm));
  in.board.h = std::round(rng.logUniform(2 * kMm, 250 * kMm));
  if (rng.chance(0.3)) {
    in.board.w += rng.unit();
    in.board.h += rng.unit();
  }
  const double shortSide = std::min(in.board.w, in.board.h);
  const double radiusMode = rng.unit();
  in.board.r = radiusMode < 0.25 ? 0 : radiusMode < 0.9 ? rng.uniform(0, 3 * kMm) : rng.uniform(0, 0.7) * shortSide;
  in.zone.pts = randomOutline(rng, in.board);

  const Bounds box = zoneBox(in);
  if (box.empty()) {
    in.step = std::round(rng.logUniform(1'000, 1e7));
  } else {
    in.step = stepForCells(box, targetCells);
    if (rng.chance(0.4) && in.step + 1 <= 1e7) in.step += rng.unit();  // a step off whole nm
  }
  const double step = in.step;

  in.clearance = rng.chance(0.1) ? 0 : rng.uniform(0.02, 0.6) * kMm;
  in.edge = rng.chance(0.1) ? 0 : rng.uniform(0, 1) * std::min(2 * kMm, 0.1 * shortSide);

  // The thin-neck removal off, below its gate, typical, and with a removal
  // radius beyond 40 cells.
  const double neckMode = rng.unit();
  if (neckMode < 0.2) {
    in.zone.minWidth = 0;
  } else if (neckMode < 0.4) {
    in.zone.minWidth = rng.uniform(0, 2 * step);
  } else if (neckMode < 0.85) {
    in.zone.minWidth = rng.uniform(0.1, 0.5) * kMm;
  } else {
    in.zone.minWidth = std::min(1e8, rng.uniform(81, 100) * step);
  }
  in.zone.thermal = rng.chance(0.75);
  in.zone.spokes = static_cast<std::uint32_t>(rng.below(9));
  const double spokeMode = rng.unit();
  in.zone.spokeW = spokeMode < 0.1   ? 0
                   : spokeMode < 0.8 ? rng.uniform(0.1, 0.8) * kMm
                                     : std::min(1e8, rng.logUniform(1 * kMm, 60 * kMm));

  const Spread spread{box.empty() ? Bounds{0, 0, in.board.w, in.board.h} : box, step};

  // Up to 3,000 obstacles, fewer on small zones so that some copper is left.
  const double roomFor = (spread.box.x1 - spread.box.x0) * (spread.box.y1 - spread.box.y0) / (kMm * kMm) * 0.3;
  const double wanted = std::min(rng.logUniform(1, 3'000), std::max(1.0, roomFor));
  const std::size_t others = rng.chance(0.05) ? 0 : static_cast<std::size_t>(wanted);
  for (std::size_t k = 0; k < others; ++k) {
    const double gapMode = rng.unit();
    const double c = gapMode < 0.1 ? 0 : gapMode < 0.97 ? rng.uniform(0.02, 0.4) * kMm : rng.uniform(1, 10) * kMm;
    in.others.push_back({randomShape(rng, spread), c});
  }

  const auto upTo = [&](int most) { return static_cast<std::size_t>(std::min<double>(most, std::max(1.0, roomFor))); };
  const std::size_t relief = rng.chance(0.3) ? 0 : static_cast<std::size_t>(rng.between(1, 300)) % upTo(300) + 1;
  const bool groundIds = rng.chance(0.5);
  const bool noSame = rng.chance(0.06);
  const std::vector<std::string>& ids = awkwardIds();
  for (std::size_t k = 0; k < relief; ++k) {
    const Shape pad = randomShape(rng, spread);
    in.relief.push_back(pad);
    if (!rng.chance(0.1)) in.spokePads.push_back(spokePadOf(pad));
    if (noSame) continue;
    std::string id = groundIds ? "GND-P" + std::to_string(rng.below(relief) + 1) : ids[rng.below(ids.size())];
    in.same.push_back({std::move(id), pad});
  }
  if (!noSame) {
    const std::size_t extra = static_cast<std::size_t>(rng.between(0, 100)) % (upTo(100) + 1);
    for (std::size_t k = 0; k < extra; ++k) {
      in.same.push_back({ids[rng.below(ids.size())], randomShape(rng, spread)});
    }
    // Long same-net tracks across the zone, so that most regions have
    // something to touch.
    const int across = rng.chance(0.7) ? rng.between(1, 4) : 0;
    const Bounds& b = spread.box;
    for (int k = 0; k < across; ++k) {
      const Point a{rng.uniform(b.x0, b.x1), rng.uniform(b.y0, b.y1)};
      const Point e{rng.uniform(b.x0, b.x1), rng.uniform(b.y0, b.y1)};
      in.same.push_back({ids[rng.below(ids.size())], Cap{a.x, a.y, e.x, e.y, spread.size(rng) / 2}});
    }
  }
  const std::size_t strayPads = rng.chance(0.7) ? 0 : static_cast<std::size_t>(rng.between(1, 20));
  for (std::size_t k = 0; k < strayPads; ++k) in.spokePads.push_back(spokePadOf(randomShape(rng, spread)));
  return in;
}

// A fill input with the name a comparison test reports it by.
struct NamedBoard {
  std::string name;
  Input in;
};

// The boards the stage tests fill end to end and check stage by stage: two
// standard boards (the second with other parts and another cell count) and
// four generated ones.
inline std::vector<NamedBoard> comparisonBoards() {
  std::vector<NamedBoard> out = {{"standard board", standardBoard(200e3)},
                                 {"standard board, seed 2", standardBoard(120e3, 2)}};
  for (std::uint64_t seed = 1; seed <= 4; ++seed) out.push_back({"random board", randomBoard(seed, 60e3)});
  return out;
}

}  // namespace pour::boards
