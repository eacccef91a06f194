#pragma once
// The stages of one fill, one entry function each, in the order the driver
// runs them. Each stage reads the grid and the fields handed to it; the
// driver owns every field and releases it after its last reader.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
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

// The blockers of the thin-neck removal: cells where obstacleField ≤ 0 or
// reliefField ≤ 0. Stage 2 records them while each band is still in cache,
// in the layout the removal will read; `cells` is null when the removal does
// not run.
struct NeckBlockers {
  enum class Form {
    None,
    Runs,  // byte = min(cap, columns to the nearest blocker of the same row)
    Mask,  // byte = 1 at a blocker, 0 elsewhere
  };
  Form form = Form::None;
  std::uint8_t cap = 0;
  CellBytes cells;
  // Runs only: the cells of fillField above 0, a bit each, row by row in
  // rows of (nx + 7) / 8 bytes (bit i % 8 of byte i / 8), so the removal can
  // erode without reading the field it is cutting.
  CellBytes copper;
  bool any = false;  // whether any cell is a blocker

  bool blockedAt(std::uint64_t k) const { return form == Form::Runs ? cells[k] == 0 : cells[k] == 1; }
};

// Stage 2 together with the merge (3a) and the blockers (3b). Only
// min(zoneField, obstacleField) is ever read later, so no obstacle or relief
// field outlives its band: zoneField is lowered to it in place, and `fill`
// is min(zoneField, obstacleField, reliefField).
struct CarvedFields {
  Field fill;
  NeckBlockers blockers;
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

// Stage 2 as the fill runs it: carves `others` and the relief rings band by
// band into scratch rows and, while a band is in cache, lowers zoneField to
// min(zone, obstacle) in place, writes the fill field and records the
// blockers the thin-neck removal of this input needs. Bands of 8 rows on the
// caller's task arena.
CarvedFields carveAndMerge(const Input& input, const PourGrid& grid, float* zoneField);

// Stage 2 on its own: keep-out distances of `others` and, when present, the
// relief rings, as whole fields.
ObstacleFields buildObstacleFields(const Input& input, const PourGrid& grid);

// One keep-out pass of stage 2: lowers each cell of `field` to
// clamp(shapeDistance − c) of every item that reaches it, c being the item's
// clearance. The cells must start at clampDist or below (a keep-out field
// starts at clampDist): samples outside an item's reach are not visited.
// Runs in bands of 8 rows on the caller's task arena.
void carveShapes(const PourGrid& grid, float* field, const std::vector<Carve>& items);

// Stage 3a on its own: fillField from the three fields (reliefField may be
// null).
Field mergeFields(const PourGrid& grid, const float* zoneField, const float* obstacleField,
                  const float* reliefField);

// Stage 3 as the fill runs it: lowers fillField where copper is narrower
// than zone.minWidth, measured from the blockers that stage 2 recorded
// (released on the way). Calls `reached` at each of its inner points it gets
// to, in order.
void cutThinNecks(const Input& input, const PourGrid& grid, float* fillField, NeckBlockers blockers,
                  const ThinMarkFn& reached);

// Stage 3 from whole obstacle and relief fields (reliefField may be null):
// records the blockers, then as cutThinNecks.
void removeThinNecks(const Input& input, const PourGrid& grid, float* fillField, const float* obstacleField,
                     const float* reliefField, const ThinMarkFn& reached);

// Stage 4: thermal spokes raised into fillField; returns the spoke count.
// Only cells under the bars are visited: every fill value must be at least
// −clampDist (or NaN), as the earlier stages leave it. A null obstacleField
// reads as clampDist everywhere; it may also be the zoneField itself.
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

// The kernels of stages 5 to 7, public for their tests and benchmarks.

// The maximal runs of inside cells of one row of nx cells, left to right;
// ids are left at 0 (labelRegions numbers them).
std::vector<RowRun> rowRuns(const float* row, std::uint64_t nx);

// Root of run x in the union-find forest, halving the path on the way.
std::uint32_t findRoot(std::vector<std::uint32_t>& parent, std::uint32_t x);

// Label of the region holding cell (i, j) when labelling ran, if it was
// inside then. Requires j < ny.
std::optional<std::uint32_t> regionAt(const RegionLabels& labels, std::uint64_t i, std::uint64_t j);

// Sets every cell of every run whose region is flagged to `value`, one task
// per block of rows.
void clearDeadRuns(float* fillField, std::uint64_t nx, const RegionLabels& labels,
                   const std::vector<std::uint8_t>& islandFlags, float value);

// A contour piece crossing one square: enters through edge `from`, leaves
// through `to`. Edge 2k runs from cell k to its right neighbour, 2k + 1 from
// cell k to the one below.
struct Segment {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// The pieces of the squares between rows j and j + 1, left to right.
std::vector<Segment> squareSegments(const float* fillField, std::uint64_t nx, std::uint64_t j);

// A cleaned ring: whole-nm points, non-zero signed area, and the region of
// the cell its loop started beside.
struct FillRing {
  Ring pts;
  std::optional<std::uint32_t> label;
  double area = 0;
};

// A ring around copper with the holes given to it; area is its own.
struct OuterRing {
  Ring outer;
  std::vector<Ring> holes;
  std::optional<std::uint32_t> label;
  double area = 0;
};

// Douglas–Peucker on a closed ring: a point stays when it lies farther than
// eps from the chord that would replace it.
Ring simplifyRing(const Ring& pts, double eps);

// Signed shoelace area, positive for a clockwise ring on screen (y down).
double ringArea(const Ring& pts);

// Half up to the next whole number; never -0.
double roundToWhole(double v);

// One loop simplified, rounded and measured; nothing when it degenerates.
std::optional<FillRing> cleanLoop(const ContourLoop& loop, std::uint64_t nx, const RegionLabels& labels);

// The rings of positive area, in ring order, without holes yet.
std::vector<OuterRing> outerRings(const std::vector<FillRing>& rings);

// Gives each negative ring to the smallest outer ring holding two of its
// points (earliest on equal areas); a hole nobody holds is dropped.
void assignHoles(std::vector<OuterRing>& outers, const std::vector<FillRing>& rings);

// One polygon per outer ring, in order, with its region's touches.
std::vector<FillPoly> makeFillPolys(std::vector<OuterRing> outers, const TouchMap& touches);

namespace detail {

// The stage entry points the driver calls; defaults are the real stages.
// Tests swap single entries to steer the plan.
struct StageTable {
  std::function<Field(const Input&, const PourGrid&)> zoneEdge = buildZoneField;
  std::function<CarvedFields(const Input&, const PourGrid&, float*)> obstacles = carveAndMerge;
  std::function<void(const Input&, const PourGrid&, float*, NeckBlockers, const ThinMarkFn&)> thinNecks =
      cutThinNecks;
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

// traceContours with the longest walk it keeps and the number of pieces it
// searches per task handed in, so tests can reach the bound and cut small
// fields into many parts.
std::vector<ContourLoop> traceContoursWith(const float* fillField, std::uint64_t nx, std::uint64_t ny, double ox,
                                           double oy, double step, std::uint64_t maxLoopPoints,
                                           std::uint32_t chunkPieces);

// labelRegions with the cells per block of rows handed in (at least one row
// per block), so tests can put a seam between any two rows.
RegionLabels labelRegionsWith(const float* fillField, std::uint64_t nx, std::uint64_t ny, std::uint64_t blockCells);

// How removeIslands shares out its touch scan; the defaults are the ones it
// uses. Tests set them to reach every path on small grids.
struct TouchScanSplit {
  // Grids of fewer cells are scanned on the calling thread, item by item;
  // larger ones in bands of bandRows rows of each item's block, in parallel.
  std::uint64_t parallelCells = std::uint64_t{1} << 16;
  std::uint64_t bandRows = 32;
  // Blocks narrower than this are scanned whole: working out a column
  // window for each row would cost more than the cells it passes over.
  std::uint64_t windowColumns = 64;
};

IslandResult removeIslandsWith(const PourGrid& grid, float* fillField, const RegionLabels& labels,
                               const std::vector<SameItem>& same, const TouchScanSplit& split);

// The text of the first limit the input breaks, or nullptr when it is fine.
const char* validateInput(const Input& input);

// pour_compute with its stages and trace sink handed in (sink null: no
// trace). Same contract as pour_compute otherwise.
Result<FillOutput> run_plan(const Input& input, const std::atomic<std::uint64_t>& counter,
                            const std::uint64_t& generation, const StageTable& stages, TraceSink* sink);

}  // namespace detail

}  // namespace pour
