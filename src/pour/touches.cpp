#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <limits>
#include <unordered_set>
#include <variant>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#include "pour/geometry.hpp"
#include "pour/row_window.hpp"
#include "pour/row_writer.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kRowGrain = 16;

// Run ids per task of the island marking.
constexpr std::size_t kIdGrain = std::size_t{1} << 16;

// A rotated box holding every sample point whose shape distance can come out
// at 0 or below: centre, axis (ux, uy) and half extents a along it and b
// across it, grown by a margin that outweighs the rounding of the distance
// formulas many times over (1e-9 of every number that enters them, and a
// hundredth of a step), then stretched by the factor by which the axis may
// fall short of a unit vector: a rectangle's (c, s) up to axesStretch, a
// capsule's direction, divided by its computed length, by a few ulps, which
// the margin covers. Not usable when the shape is too far out or its numbers
// do not describe a rotation: the whole cell block is scanned then.
RotatedBox touchBox(const PourGrid& grid, const Shape& shape) {
  RotatedBox box;
  double cx = 0, cy = 0, ux = 1, uy = 0, a = 0, b = 0, scale = 0, stretch = 1;
  if (const Cap* cap = std::get_if<Cap>(&shape)) {
    if (!windowable({cap->ax, cap->ay, cap->bx, cap->by, cap->r})) return box;
    const double dx = cap->bx - cap->ax;
    const double dy = cap->by - cap->ay;
    const double len = std::hypot(dx, dy);
    cx = (cap->ax + cap->bx) / 2;
    cy = (cap->ay + cap->by) / 2;
    if (len > 0) {
      ux = dx / len;
      uy = dy / len;
    }
    a = len / 2 + cap->r;
    b = cap->r;
    scale = std::fabs(cap->ax) + std::fabs(cap->ay) + std::fabs(cap->bx) + std::fabs(cap->by) + std::fabs(cap->r);
  } else {
    const Rect& r = std::get<Rect>(shape);
    if (!windowable({r.cx, r.cy, r.hw, r.hh}) || !unitAxes(r)) return box;
    cx = r.cx;
    cy = r.cy;
    ux = r.c;
    uy = -r.s;
    a = r.hw;
    b = r.hh;
    scale = std::fabs(r.cx) + std::fabs(r.cy) + std::fabs(r.hw) + std::fabs(r.hh);
    stretch = axesStretch(r);
  }
  const double margin = 1e-9 * scale + 0.01 * grid.step;
  return rotatedBox(cx, cy, ux, uy, (a + margin) * stretch, (b + margin) * stretch);
}

// The regions an item (or a band of its rows) has reached, each once. With
// `marks`, one zero byte per run id that only this scan uses, a lookup is
// one byte; without, the list is searched, and a set takes over once an
// item reaches many regions.
class Reached {
 public:
  explicit Reached(std::uint8_t* marks = nullptr) : marks_(marks) {}
  bool has(std::uint32_t label) const {
    if (marks_ != nullptr) return marks_[label] != 0;
    if (set_.empty()) return std::find(list_.begin(), list_.end(), label) != list_.end();
    return set_.count(label) != 0;
  }
  void add(std::uint32_t label) {
    list_.push_back(label);
    if (marks_ != nullptr) {
      marks_[label] = 1;
    } else if (!set_.empty()) {
      set_.insert(label);
    } else if (list_.size() > kListMax) {
      set_.insert(list_.begin(), list_.end());
    }
  }
  const std::vector<std::uint32_t>& list() const { return list_; }
  std::vector<std::uint32_t> take() { return std::move(list_); }
  // Empties the list and leaves every mark at zero again.
  void clear() {
    if (marks_ != nullptr) {
      for (std::uint32_t label : list_) marks_[label] = 0;
    }
    list_.clear();
    set_.clear();
  }

 private:
  static constexpr std::size_t kListMax = 32;
  std::uint8_t* marks_;
  std::vector<std::uint32_t> list_;
  std::unordered_set<std::uint32_t> set_;
};

// An item's cell block, or a band of its rows.
struct Piece {
  std::uint32_t item = 0;
  CellBlock block;
};

// Adds to `reached` the regions the shape reaches within the block: a cell
// of a region counts when its sample point lies on or inside the shape.
// Walking the runs that meet each row's window visits exactly the cells
// where regionAt would find a region and the shape may hold the sample point.
void scanBlock(const PourGrid& grid, const RegionLabels& labels, const Shape& shape, const RotatedBox& box,
               const CellBlock& blk, Reached& reached) {
  for (std::uint64_t j = blk.j0; j <= blk.j1; ++j) {
    const double y = grid.sampleY(j);
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;
    rowWindow(grid, box, blk, y, w0, w1);
    if (w0 >= w1) continue;
    const auto& row = labels.rows[j];
    auto it = std::lower_bound(row.begin(), row.end(), w0,
                               [](const RowRun& run, std::uint64_t col) { return run.end < col; });
    for (; it != row.end() && it->start < w1; ++it) {
      const std::uint32_t label = labels.parent[it->id];
      // Once this item has touched a region, more hits there add nothing.
      if (reached.has(label)) continue;
      const std::uint64_t from = std::max<std::uint64_t>(it->start, w0);
      const std::uint64_t to = std::min<std::uint64_t>(it->end, w1 - 1);
      for (std::uint64_t i = from; i <= to; ++i) {
        if (shapeDistance(shape, grid.sampleX(i), y) <= 0) {
          reached.add(label);
          break;
        }
      }
    }
  }
}

}  // namespace

void clearDeadRuns(float* fillField, std::uint64_t nx, const RegionLabels& labels,
                   const std::vector<std::uint8_t>& islandFlags, float value) {
  const auto& rows = labels.rows;
  const auto& parent = labels.parent;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows.size(), kRowGrain),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
                        float* cells = fillField + j * nx;
                        for (const RowRun& run : rows[j]) {
                          if (islandFlags[parent[run.id]] == 0) continue;
                          fillCells(cells + run.start, run.end - run.start + 1, value);
                        }
                      }
                    },
                    tbb::simple_partitioner());
}

IslandResult removeIslands(const PourGrid& grid, float* fillField, const RegionLabels& labels,
                           const std::vector<SameItem>& same) {
  return detail::removeIslandsWith(grid, fillField, labels, same, detail::TouchScanSplit{});
}

namespace detail {

IslandResult removeIslandsWith(const PourGrid& grid, float* fillField, const RegionLabels& labels,
                               const std::vector<SameItem>& same, const TouchScanSplit& split) {
  IslandResult result;
  const auto& parent = labels.parent;

  const auto boxOf = [&grid, &split](const Shape& sh, const CellBlock& b) {
    return b.i1 - b.i0 + 1 >= split.windowColumns ? touchBox(grid, sh) : RotatedBox{};
  };
  // One byte per run: scratch marks during a scan on this thread, then
  // touched regions, then the island flags.
  std::vector<std::uint8_t> flags(parent.size(), 0);

  // The sets order the ids byte-wise and hold each once, whatever order
  // they arrive in.
  if (grid.n < split.parallelCells) {
    Reached reached(flags.data());
    for (const SameItem& item : same) {
      const std::optional<CellBlock> block = grid.cellRange(shapeBounds(item.sh), 0);
      if (!block) continue;
      scanBlock(grid, labels, item.sh, boxOf(item.sh, *block), *block, reached);
      for (std::uint32_t label : reached.list()) result.touches[label].insert(item.id);
      reached.clear();
    }
  } else {
    // Each item's block cut into bands of rows, scanned in parallel; every
    // band keeps its own list, so what is found does not depend on who ran
    // which band.
    std::vector<Piece> pieces;
    std::vector<RotatedBox> boxes(same.size());
    for (std::size_t n = 0; n < same.size(); ++n) {
      const std::optional<CellBlock> block = grid.cellRange(shapeBounds(same[n].sh), 0);
      if (!block) continue;
      boxes[n] = boxOf(same[n].sh, *block);
      const std::uint64_t bandRows = std::max<std::uint64_t>(split.bandRows, 1);
      for (std::uint64_t j = block->j0; j <= block->j1; j += bandRows) {
        CellBlock band = *block;
        band.j0 = j;
        band.j1 = std::min(block->j1, j + bandRows - 1);
        pieces.push_back(Piece{static_cast<std::uint32_t>(n), band});
        if (band.j1 == block->j1) break;
      }
    }
    std::vector<std::vector<std::uint32_t>> found(pieces.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t p = r.begin(); p != r.end(); ++p) {
                          const Piece& piece = pieces[p];
                          Reached reached;
                          scanBlock(grid, labels, same[piece.item].sh, boxes[piece.item], piece.block, reached);
                          found[p] = reached.take();
                        }
                      });
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      for (std::uint32_t label : found[p]) result.touches[label].insert(same[pieces[p].item].id);
    }
  }

  for (const auto& entry : result.touches) flags[entry.first] = 1;
  const auto mark = [&parent, &flags](const tbb::blocked_range<std::size_t>& r, std::uint32_t count) {
    for (std::size_t x = r.begin(); x != r.end(); ++x) {
      const bool island = parent[x] == x && flags[x] == 0;
      flags[x] = island ? 1 : 0;
      count += island ? 1 : 0;
    }
    return count;
  };
  const tbb::blocked_range<std::size_t> ids(0, parent.size(), kIdGrain);
  result.islands = parent.size() <= kIdGrain ? mark(ids, 0)
                                             : tbb::parallel_reduce(ids, std::uint32_t{0}, mark, std::plus<>(),
                                                                    tbb::simple_partitioner());
  // A removed cell reads like one far outside the zone.
  if (result.islands > 0) clearDeadRuns(fillField, grid.nx, labels, flags, -grid.clampDistF);
  return result;
}

}  // namespace detail

}  // namespace pour
