// Stage 2: the keep-out fields. Every obstacle lowers obstacleField to its
// clamped distance minus its clearance; the relief pads do the same in a
// field of their own, so that the spokes of stage 4 may cross their rings.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"

namespace pour {

namespace {

// Rows per band: a band is one task and writes only its own rows.
constexpr std::uint64_t kBandRows = 8;

struct ItemRange {
  CellBlock block;
  std::size_t index = 0;
};

// Lowers the block's rows first..last of `field` to the item's clamped
// distance. The shape's kind is settled once per item, not per cell.
template <typename DistanceFn>
void carveRows(const PourGrid& grid, float* field, const CellBlock& b, std::uint64_t first, std::uint64_t last,
               double c, DistanceFn distance) {
  for (std::uint64_t j = first; j <= last; ++j) {
    const double y = grid.sampleY(j);
    float* row = field + j * grid.nx;
    for (std::uint64_t i = b.i0; i <= b.i1; ++i) {
      const double v = grid.clamp(distance(grid.sampleX(i), y) - c);
      if (static_cast<double>(row[i]) > v) row[i] = static_cast<float>(v);
    }
  }
}

}  // namespace

void carveShapes(const PourGrid& grid, float* field, const std::vector<Carve>& items) {
  std::vector<ItemRange> ranges;
  ranges.reserve(items.size());
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Carve& item = items[k];
    if (std::optional<CellBlock> b = grid.cellRange(shapeBounds(item.sh), item.c + grid.clampDist)) {
      ranges.push_back(ItemRange{*b, k});
    }
  }
  if (ranges.empty()) return;

  const std::uint64_t bands = (grid.ny + kBandRows - 1) / kBandRows;
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, bands, 1),
      [&](const tbb::blocked_range<std::uint64_t>& r) {
        for (std::uint64_t band = r.begin(); band != r.end(); ++band) {
          const std::uint64_t top = band * kBandRows;
          const std::uint64_t bottom = std::min(grid.ny, top + kBandRows) - 1;
          for (const ItemRange& ir : ranges) {
            const CellBlock& b = ir.block;
            if (b.j1 < top || b.j0 > bottom) continue;
            const std::uint64_t first = std::max(b.j0, top);
            const std::uint64_t last = std::min(b.j1, bottom);
            const Carve& item = items[ir.index];
            if (const Cap* cap = std::get_if<Cap>(&item.sh)) {
              carveRows(grid, field, b, first, last, item.c,
                        [cap](double x, double y) { return capDistance(*cap, x, y); });
            } else {
              const Rect& rect = std::get<Rect>(item.sh);
              carveRows(grid, field, b, first, last, item.c,
                        [&rect](double x, double y) { return rectDistance(rect, x, y); });
            }
          }
        }
      },
      tbb::simple_partitioner());
}

ObstacleFields buildObstacleFields(const Input& input, const PourGrid& grid) {
  ObstacleFields out;
  out.obstacle = fillConstant(grid.n, grid.clampDistF);
  carveShapes(grid, out.obstacle.get(), input.others);
  if (!input.relief.empty()) {
    // Every relief pad gets a ring of the zone's own clearance.
    std::vector<Carve> rings;
    rings.reserve(input.relief.size());
    for (const Shape& sh : input.relief) rings.push_back(Carve{sh, input.clearance});
    out.relief = fillConstant(grid.n, grid.clampDistF);
    carveShapes(grid, out.relief.get(), rings);
  }
  return out;
}

}  // namespace pour
