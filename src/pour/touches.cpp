#include <algorithm>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

constexpr std::uint64_t kRowGrain = 16;

// Records in `map` every region the item reaches: a cell of a region counts
// when its sample point lies on or inside the shape. `seen` holds one byte
// per run id, all zero on entry and again on return; in between it marks the
// regions this item has already touched.
void scanItem(const PourGrid& grid, const RegionLabels& labels, const SameItem& item, TouchMap& map,
              std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& reached) {
  const std::optional<CellBlock> block = grid.cellRange(shapeBounds(item.sh), 0);
  if (!block) return;
  reached.clear();
  for (std::uint64_t j = block->j0; j <= block->j1; ++j) {
    const auto& row = labels.rows[j];
    const double y = grid.sampleY(j);
    // Walking the runs that meet the block visits exactly the cells where
    // regionAt would find a region, without a search per cell.
    auto it = std::lower_bound(row.begin(), row.end(), block->i0,
                               [](const RowRun& run, std::uint64_t col) { return run.end < col; });
    for (; it != row.end() && it->start <= block->i1; ++it) {
      const std::uint32_t label = labels.parent[it->id];
      // Once this item has touched a region, more hits there add nothing.
      if (seen[label] != 0) continue;
      const std::uint64_t from = std::max<std::uint64_t>(it->start, block->i0);
      const std::uint64_t to = std::min<std::uint64_t>(it->end, block->i1);
      for (std::uint64_t i = from; i <= to; ++i) {
        if (shapeDistance(item.sh, grid.sampleX(i), y) <= 0) {
          map[label].insert(item.id);
          seen[label] = 1;
          reached.push_back(label);
          break;
        }
      }
    }
  }
  for (std::uint32_t label : reached) seen[label] = 0;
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
                          std::fill(cells + run.start, cells + run.end + 1, value);
                        }
                      }
                    },
                    tbb::simple_partitioner());
}

IslandResult removeIslands(const PourGrid& grid, float* fillField, const RegionLabels& labels,
                           const std::vector<SameItem>& same) {
  IslandResult result;
  const auto& parent = labels.parent;
  // One byte per run: scratch marks during the scan, island flags after it.
  std::vector<std::uint8_t> flags(parent.size(), 0);
  std::vector<std::uint32_t> reached;
  for (const SameItem& item : same) scanItem(grid, labels, item, result.touches, flags, reached);

  for (std::size_t x = 0; x < parent.size(); ++x) {
    if (parent[x] != x || result.touches.count(static_cast<std::uint32_t>(x)) != 0) continue;
    flags[x] = 1;
    ++result.islands;
  }
  // A removed cell reads like one far outside the zone.
  if (result.islands > 0) clearDeadRuns(fillField, grid.nx, labels, flags, -grid.clampDistF);
  return result;
}

}  // namespace pour
