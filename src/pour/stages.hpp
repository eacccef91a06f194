#pragma once
// The stages of one fill, one entry function each, in the order the driver
// runs them. Each stage reads the grid and the fields handed to it; the
// driver owns every field and releases it after its last reader.
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pour/grid.hpp"
#include "pour/records.hpp"
#include "pour/result.hpp"
#include "pour/trace.hpp"

namespace pour {

// Stage 2 output. `relief` is null when the input has no relief shapes;
// readers then take clampDist everywhere.
struct ObstacleFields {
  Field obstacle;
  Field relief;
};

// Points inside the thin-neck removal that get a timing line of their own.
enum class ThinMark { Blocked, FirstDistances, Eroded };
using ThinMarkFn = std::function<void(ThinMark)>;

// One maximal run of inside cells of a row, columns start..end inclusive.
struct RowRun {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t id = 0;
  friend bool operator==(const RowRun&, const RowRun&) = default;
};

// Regions of inside cells, 4-connected. rows[j] lists the runs of row j;
// after labelling parent[id] is the region label (its smallest run id).
struct RegionLabels {
  std::vector<std::vector<RowRun>> rows;
  std::vector<std::uint32_t> parent;
};

// Region label → ids of the same-net items it touches, byte-wise ordered.
// Only ever looked up by label; its iteration order must not reach a result.
using TouchMap = std::unordered_map<std::uint32_t, std::set<std::string>>;

struct IslandResult {
  TouchMap touches;
  std::uint32_t islands = 0;  // regions removed for touching no same-net item
};

// A closed contour, first point not repeated; insideIndex is an inside cell
// at its first edge.
struct ContourLoop {
  std::vector<Point> pts;
  std::uint64_t insideIndex = 0;
};

// Stage 1: signed distance to the zone outline, lowered near the board edge.
Field buildZoneField(const Input& input, const PourGrid& grid);

// Stage 2: keep-out distances of `others` and, when present, the relief rings.
ObstacleFields buildObstacleFields(const Input& input, const PourGrid& grid);

// One keep-out pass of stage 2: lowers each cell of `field` to
// clamp(shapeDistance − c) of every item that reaches it, c being the item's
// clearance. Runs in bands of 8 rows on the caller's task arena.
void carveShapes(const PourGrid& grid, float* field, const std::vector<Carve>& items);

// Stage 3a: fillField from the three fields (reliefField may be null).
Field mergeFields(const PourGrid& grid, const float* zoneField, const float* obstacleField,
                  const float* reliefField);

// Stage 3: lowers fillField where copper is narrower than zone.minWidth.
// Calls `reached` at each of its inner points it gets to, in order.
void removeThinNecks(const Input& input, const PourGrid& grid, float* fillField, const float* obstacleField,
                     const float* reliefField, const ThinMarkFn& reached);

// Stage 4: thermal spokes raised into fillField; returns the spoke count.
std::uint32_t drawSpokes(const Input& input, const PourGrid& grid, float* fillField, const float* zoneField,
                         const float* obstacleField);

// Stage 5: regions of the inside cells of fillField.
RegionLabels labelRegions(const float* fillField, std::uint64_t nx, std::uint64_t ny);

// Stage 5b: which same-net items each region touches; regions touching none
// are cleared from fillField and counted.
IslandResult removeIslands(const PourGrid& grid, float* fillField, const RegionLabels& labels,
                           const std::vector<SameItem>& same);

// Stage 6: outlines of the inside cells.
std::vector<ContourLoop> traceContours(const float* fillField, std::uint64_t nx, std::uint64_t ny, double ox,
                                       double oy, double step);

// Stage 7: the reply's polygons in their final order.
std::vector<FillPoly> buildFillPolys(std::vector<ContourLoop> loops, const PourGrid& grid,
                                     const RegionLabels& labels, const TouchMap& touches);

namespace detail {

// The stage entry points the driver calls; defaults are the real stages.
// Tests swap single entries to steer the plan.
struct StageTable {
  std::function<Field(const Input&, const PourGrid&)> zoneEdge = buildZoneField;
  std::function<ObstacleFields(const Input&, const PourGrid&)> obstacles = buildObstacleFields;
  std::function<Field(const PourGrid&, const float*, const float*, const float*)> merge = mergeFields;
  std::function<void(const Input&, const PourGrid&, float*, const float*, const float*, const ThinMarkFn&)>
      thinNecks = removeThinNecks;
  std::function<std::uint32_t(const Input&, const PourGrid&, float*, const float*, const float*)> spokes =
      drawSpokes;
  std::function<RegionLabels(const float*, std::uint64_t, std::uint64_t)> islandLabels = labelRegions;
  std::function<IslandResult(const PourGrid&, float*, const RegionLabels&, const std::vector<SameItem>&)>
      touches = removeIslands;
  std::function<std::vector<ContourLoop>(const float*, std::uint64_t, std::uint64_t, double, double, double)>
      contours = traceContours;
  std::function<std::vector<FillPoly>(std::vector<ContourLoop>, const PourGrid&, const RegionLabels&,
                                      const TouchMap&)>
      polygons = buildFillPolys;
};

// The text of the first limit the input breaks, or nullptr when it is fine.
const char* validateInput(const Input& input);

// pour_compute with its stages and trace sink handed in (sink null: no
// trace). Same contract as pour_compute otherwise.
Result<FillOutput> run_plan(const Input& input, const std::atomic<std::uint64_t>& counter,
                            const std::uint64_t& generation, const StageTable& stages, TraceSink* sink);

}  // namespace detail

}  // namespace pour
