#include <cstddef>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kRowGrain = 16;

// A walk longer than this is given up (and its edges stay used).
constexpr std::size_t kMaxLoopPoints = 50'000'000;

// Successor map from edge id to edge id that remembers the order in which
// its keys first arrived; the walk starts loops in that order. Open
// addressing over a power-of-two table: the hash never reaches the result.
class SuccessorMap {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  void put(std::uint64_t from, std::uint64_t to) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t s = slotOf(from);
    if (slots_[s] != kNone) {
      targets_[slots_[s]] = to;
      return;
    }
    slots_[s] = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(from);
    targets_.push_back(to);
  }

  // Position of `from` in the key list, or kNone.
  std::uint32_t find(std::uint64_t from) const {
    if (slots_.empty()) return kNone;
    return slots_[slotOf(from)];
  }

  std::size_t size() const { return keys_.size(); }
  std::uint64_t key(std::size_t pos) const { return keys_[pos]; }
  std::uint64_t target(std::size_t pos) const { return targets_[pos]; }

 private:
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
  }

  // The slot holding `from`, or the empty slot where it would go.
  std::size_t slotOf(std::uint64_t from) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = static_cast<std::size_t>(mix(from)) & mask;
    while (slots_[s] != kNone && keys_[slots_[s]] != from) s = (s + 1) & mask;
    return s;
  }

  void grow() {
    const std::size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    slots_.assign(size, kNone);
    const std::size_t mask = size - 1;
    for (std::size_t pos = 0; pos < keys_.size(); ++pos) {
      std::size_t s = static_cast<std::size_t>(mix(keys_[pos])) & mask;
      while (slots_[s] != kNone) s = (s + 1) & mask;
      slots_[s] = static_cast<std::uint32_t>(pos);
    }
  }

  std::vector<std::uint32_t> slots_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> targets_;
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
  std::vector<std::vector<Segment>> rows(squareRows);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, squareRows, kRowGrain),
                    [&rows, fillField, nx](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) rows[j] = squareSegments(fillField, nx, j);
                    },
                    tbb::simple_partitioner());

  // Rows are folded in row order and let go of at once: the pieces of a
  // large field are held twice only one row at a time.
  SuccessorMap next;
  for (auto& row : rows) {
    for (const Segment& s : row) next.put(s.from, s.to);
    std::vector<Segment>().swap(row);
  }
  rows.clear();

  // Only keys can start a loop, and a walk that reaches an edge without a
  // successor is dropped there, so a visited mark per key is all it needs.
  std::vector<std::uint8_t> visited(next.size(), 0);
  std::vector<ContourLoop> loops;
  for (std::size_t startPos = 0; startPos < next.size(); ++startPos) {
    if (visited[startPos] != 0) continue;
    const std::uint64_t start = next.key(startPos);
    std::uint64_t current = start;
    std::vector<Point> pts;
    bool open = false;
    while (pts.size() < kMaxLoopPoints) {
      const std::uint32_t pos = next.find(current);
      if (pos == SuccessorMap::kNone) {
        open = true;
        break;
      }
      if (visited[pos] != 0) break;
      visited[pos] = 1;
      pts.push_back(edgePoint(fillField, nx, ox, oy, step, current));
      current = next.target(pos);
    }
    if (open || current != start || pts.size() < 3) continue;

    const std::uint64_t s = start / 2;
    const std::uint64_t inside = fillField[s] > 0 ? s : (start % 2 == 0 ? s + 1 : s + nx);
    loops.push_back(ContourLoop{std::move(pts), inside});
  }
  return loops;
}

}  // namespace pour
