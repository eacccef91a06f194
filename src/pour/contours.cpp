#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kRowGrain = 16;

// A walk longer than this is given up (and its edges stay used).
constexpr std::size_t kMaxLoopPoints = 50'000'000;

// A piece by its row of squares and its place in that row's list.
struct Link {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t row = kNone;
  std::uint32_t index = 0;
  friend bool operator==(const Link&, const Link&) = default;
};

// Where the zero level crosses edge e, by linear interpolation between its
// two cells.
Point edgePoint(const float* fillField, std::uint64_t nx, double ox, double oy, double step, std::uint64_t e) {
  const std::uint64_t k = e / 2;
  const double i = static_cast<double>(k % nx);
  const double j = static_cast<double>(k / nx);
  const bool horizontal = e % 2 == 0;
  const double f0 = static_cast<double>(fillField[k]);
  const double f1 = static_cast<double>(fillField[horizontal ? k + 1 : k + nx]);
  const double t = f0 / (f0 - f1);
  if (horizontal) return Point{(i + t) * step + ox, j * step + oy};
  return Point{i * step + ox, (j + t) * step + oy};
}

}  // namespace

std::vector<Segment> squareSegments(const float* fillField, std::uint64_t nx, std::uint64_t j) {
  std::vector<Segment> out;
  const float* top = fillField + j * nx;
  const float* bottom = top + nx;
  const std::uint64_t rowT = 2 * (j * nx);
  const std::uint64_t rowB = 2 * ((j + 1) * nx);
  bool tl = top[0] > 0;
  bool bl = bottom[0] > 0;
  for (std::uint64_t i = 0; i + 1 < nx; ++i) {
    const bool tr = top[i + 1] > 0;
    const bool br = bottom[i + 1] > 0;
    const unsigned code = (tl ? 1u : 0u) | (tr ? 2u : 0u) | (br ? 4u : 0u) | (bl ? 8u : 0u);
    tl = tr;
    bl = br;
    if (code == 0 || code == 15) continue;
    const std::uint64_t T = rowT + 2 * i;
    const std::uint64_t B = rowB + 2 * i;
    const std::uint64_t L = rowT + 2 * i + 1;
    const std::uint64_t R = rowT + 2 * (i + 1) + 1;
    // Inside corners lie to the right of each piece, walking from → to.
    switch (code) {
      case 1: out.push_back({T, L}); break;
      case 2: out.push_back({R, T}); break;
      case 3: out.push_back({R, L}); break;
      case 4: out.push_back({B, R}); break;
      case 5: out.push_back({T, L}); out.push_back({B, R}); break;  // saddle: corners stay apart
      case 6: out.push_back({B, T}); break;
      case 7: out.push_back({B, L}); break;
      case 8: out.push_back({L, B}); break;
      case 9: out.push_back({T, B}); break;
      case 10: out.push_back({R, T}); out.push_back({L, B}); break;  // saddle
      case 11: out.push_back({R, B}); break;
      case 12: out.push_back({L, R}); break;
      case 13: out.push_back({T, R}); break;
      case 14: out.push_back({L, T}); break;
      default: break;
    }
  }
  return out;
}

std::vector<ContourLoop> traceContours(const float* fillField, std::uint64_t nx, std::uint64_t ny, double ox,
                                       double oy, double step) {
  if (nx < 2 || ny < 2) return {};
  const std::uint64_t squareRows = ny - 1;

  // Per row of squares: its pieces in square order (the key order of the
  // successor map, row after row) and their indices sorted by entry edge.
  std::vector<std::vector<Segment>> rows(squareRows);
  std::vector<std::vector<std::uint32_t>> byFrom(squareRows);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, squareRows, kRowGrain),
                    [&rows, &byFrom, fillField, nx](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
                        rows[j] = squareSegments(fillField, nx, j);
                        const auto& segs = rows[j];
                        auto& order = byFrom[j];
                        order.resize(segs.size());
                        for (std::size_t n = 0; n < segs.size(); ++n) order[n] = static_cast<std::uint32_t>(n);
                        std::sort(order.begin(), order.end(),
                                  [&segs](std::uint32_t a, std::uint32_t b) { return segs[a].from < segs[b].from; });
                      }
                    },
                    tbb::simple_partitioner());

  // Every edge is entered from at most one square: the inside corners lie on
  // the right of each piece, so the square on the far side of an edge leaves
  // through it. An edge id therefore names at most one piece, and the map
  // never has a key replaced.
  const auto findIn = [&rows, &byFrom](std::uint64_t row, std::uint64_t e) -> std::optional<std::uint32_t> {
    const auto& segs = rows[row];
    const auto& order = byFrom[row];
    const auto it = std::lower_bound(order.begin(), order.end(), e,
                                     [&segs](std::uint32_t n, std::uint64_t edge) { return segs[n].from < edge; });
    if (it == order.end() || segs[*it].from != e) return std::nullopt;
    return *it;
  };

  // The piece that leaves through each piece's exit edge, found in parallel
  // (each task writes its own rows only). A horizontal edge on cell row r is
  // the top of square row r and the bottom of square row r - 1; a vertical
  // one lies in square row r only.
  std::vector<std::vector<Link>> next(squareRows);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, squareRows, kRowGrain),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
                        const auto& segs = rows[j];
                        auto& links = next[j];
                        links.resize(segs.size());
                        for (std::size_t n = 0; n < segs.size(); ++n) {
                          const std::uint64_t e = segs[n].to;
                          const std::uint64_t row = (e / 2) / nx;
                          Link link;
                          if (row < squareRows) {
                            if (auto hit = findIn(row, e)) link = Link{static_cast<std::uint32_t>(row), *hit};
                          }
                          if (link.row == Link::kNone && e % 2 == 0 && row >= 1 && row - 1 < squareRows) {
                            if (auto hit = findIn(row - 1, e)) link = Link{static_cast<std::uint32_t>(row - 1), *hit};
                          }
                          links[n] = link;
                        }
                      }
                    },
                    tbb::simple_partitioner());
  std::vector<std::vector<std::uint32_t>>().swap(byFrom);

  // Only keys can start a loop, and a walk that reaches an edge without a
  // successor is dropped there, so a visited mark per piece is all it needs.
  std::vector<std::vector<std::uint8_t>> visited(squareRows);
  for (std::uint64_t j = 0; j < squareRows; ++j) visited[j].assign(rows[j].size(), 0);
  std::vector<ContourLoop> loops;
  for (std::uint64_t j = 0; j < squareRows; ++j) {
    for (std::size_t local = 0; local < rows[j].size(); ++local) {
      if (visited[j][local] != 0) continue;
      // The walk's current edge is the entry edge of piece `at`.
      const Link start{static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(local)};
      Link at = start;
      std::vector<Point> pts;
      bool open = false;
      while (pts.size() < kMaxLoopPoints) {
        if (visited[at.row][at.index] != 0) break;
        visited[at.row][at.index] = 1;
        pts.push_back(edgePoint(fillField, nx, ox, oy, step, rows[at.row][at.index].from));
        const Link to = next[at.row][at.index];
        if (to.row == Link::kNone) {
          open = true;
          break;
        }
        at = to;
      }
      if (open || !(at == start) || pts.size() < 3) continue;

      const std::uint64_t edge = rows[j][local].from;
      const std::uint64_t s = edge / 2;
      const std::uint64_t inside = fillField[s] > 0 ? s : (edge % 2 == 0 ? s + 1 : s + nx);
      loops.push_back(ContourLoop{std::move(pts), inside});
    }
  }
  return loops;
}

}  // namespace pour
