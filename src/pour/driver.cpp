#include "pour/driver.hpp"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "pour/grid.hpp"
#include "pour/stages.hpp"
#include "pour/trace.hpp"

namespace pour {

namespace {

// Refusal texts, shown to the user verbatim.
constexpr const char* kBadPointCount = "영역 꼭짓점 수";
constexpr const char* kBadPointRange = "영역 꼭짓점 범위";
constexpr const char* kBadBoard = "기판 크기";
constexpr const char* kBadWidths = "간격·폭 값";
constexpr const char* kBadStep = "격자 간격";
constexpr const char* kBadSpokes = "다리 수";
constexpr const char* kTooManyShapes = "모양이 너무 많다";
constexpr const char* kTooManyCells = "격자 칸 수가 한도(150백만)를 넘는다";

// Stage labels of the timing lines.
constexpr std::string_view kLabelZone = "1 영역·가장자리";
constexpr std::string_view kLabelObstacles = "2 장애물";
constexpr std::string_view kLabelMerge = "3a f 합침";
constexpr std::string_view kLabelBlocked = "3b blocked";
constexpr std::string_view kLabelFirstDistances = "3c d1";
constexpr std::string_view kLabelEroded = "3d eroded";
constexpr std::string_view kLabelThin = "3 얇은조각";
constexpr std::string_view kLabelSpokes = "4 다리";
constexpr std::string_view kLabelRegions = "5 섬 라벨";
constexpr std::string_view kLabelIslands = "5b 닿음·섬";
constexpr std::string_view kLabelContours = "6 윤곽";
constexpr std::string_view kLabelPolygons = "7 다각형";

constexpr std::size_t kMinPoints = 3;
constexpr std::size_t kMaxPoints = 200;
constexpr double kMaxCoordinate = 1'000'000'000.0;
constexpr double kMaxBoardSide = 2'000'000'000.0;
constexpr double kMaxWidth = 100'000'000.0;
constexpr double kMinStep = 1'000.0;
constexpr double kMaxStep = 10'000'000.0;
constexpr std::uint32_t kMaxSpokes = 8;
constexpr std::size_t kMaxItems = 400'000;

// Every comparison is written so that NaN fails it.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

std::string_view thinLabel(ThinMark mark) {
  switch (mark) {
    case ThinMark::Blocked:
      return kLabelBlocked;
    case ThinMark::FirstDistances:
      return kLabelFirstDistances;
    case ThinMark::Eroded:
      return kLabelEroded;
  }
  return kLabelBlocked;
}

}  // namespace

const char* detail::validateInput(const Input& input) {
  const auto& pts = input.zone.pts;
  if (pts.size() < kMinPoints || pts.size() > kMaxPoints) return kBadPointCount;
  for (const Point& p : pts) {
    if (!within(p.x, -kMaxCoordinate, kMaxCoordinate) || !within(p.y, -kMaxCoordinate, kMaxCoordinate)) {
      return kBadPointRange;
    }
  }
  const Board& b = input.board;
  if (!(within(b.w, 0, kMaxBoardSide) && b.w > 0 && within(b.h, 0, kMaxBoardSide) && b.h > 0 &&
        std::isfinite(b.r) && b.r >= 0)) {
    return kBadBoard;
  }
  for (double v : {input.clearance, input.edge, input.zone.minWidth, input.zone.spokeW}) {
    if (!within(v, 0, kMaxWidth)) return kBadWidths;
  }
  if (!within(input.step, kMinStep, kMaxStep)) return kBadStep;
  if (input.zone.spokes > kMaxSpokes) return kBadSpokes;
  const std::size_t items = input.relief.size() + input.others.size() + input.same.size() + input.spokePads.size();
  if (items > kMaxItems) return kTooManyShapes;
  const Bounds box = zoneBox(input);
  if (!box.empty()) {
    const double cols = std::ceil((box.x1 - box.x0) / input.step) + 5;
    const double rows = std::ceil((box.y1 - box.y0) / input.step) + 5;
    if (!(cols * rows <= kMaxCells)) return kTooManyCells;
  }
  return nullptr;
}

Result<FillOutput> detail::run_plan(const Input& input, const std::atomic<std::uint64_t>& counter,
                                    const std::uint64_t& generation, const StageTable& stages, TraceSink* sink) {
  if (const char* refusal = validateInput(input)) return Result<FillOutput>::fail(refusal);

  StageClock clock(sink);

  const Bounds box = zoneBox(input);
  if (box.empty()) return FillOutput{};
  const PourGrid grid = makeGrid(box, input.step);

  // Only the value matters: a newer request has moved the counter on.
  const auto superseded = [&] { return counter.load(std::memory_order_relaxed) != generation; };
  const auto cancelled = [] { return Result<FillOutput>::fail(kCancelledText); };

  // Fields are held here and released (reset) right after their last reader;
  // an early return releases whatever is still held.
  Field zoneField = stages.zoneEdge(input, grid);
  if (superseded()) return cancelled();
  clock.mark(kLabelZone);

  // Stage 2 carves the keep-out fields band by band and, while each band is
  // in cache, merges it (3a) and records the thin-neck blockers (3b). Later
  // stages read the obstacles only through min(zone, obstacle), so zoneField
  // is lowered to that in place and no obstacle or relief field outlives its
  // band.
  CarvedFields carved = stages.obstacles(input, grid, zoneField.get());
  if (superseded()) return cancelled();
  clock.mark(kLabelObstacles);
  clock.mark(kLabelMerge);
  Field fillField = std::move(carved.fill);

  // The blockers go with the call, released once the removal is done.
  stages.thinNecks(input, grid, fillField.get(), std::move(carved.blockers),
                   [&clock](ThinMark mark) { clock.mark(thinLabel(mark)); });
  if (superseded()) return cancelled();
  clock.mark(kLabelThin);

  // min(spoke, z, z) with z = min(zone, obstacle) is min(spoke, zone,
  // obstacle), ties and all: the first operand holding the least value wins
  // either way.
  const std::uint32_t spokes = stages.spokes(input, grid, fillField.get(), zoneField.get(), zoneField.get());
  zoneField.reset();
  if (superseded()) return cancelled();
  clock.mark(kLabelSpokes);

  const RegionLabels labels = stages.islandLabels(fillField.get(), grid.nx, grid.ny);
  if (superseded()) return cancelled();
  clock.mark(kLabelRegions);

  const IslandResult islands = stages.touches(grid, fillField.get(), labels, input.same);
  if (superseded()) return cancelled();
  clock.mark(kLabelIslands);

  // From here on the fill always completes.
  std::vector<ContourLoop> loops = stages.contours(fillField.get(), grid.nx, grid.ny, grid.ox, grid.oy, grid.step);
  fillField.reset();
  clock.mark(kLabelContours);

  FillOutput out;
  out.polys = stages.polygons(std::move(loops), grid, labels, islands.touches);
  double area = 0;
  for (const FillPoly& p : out.polys) area += p.area;
  clock.mark(kLabelPolygons);

  out.islands = islands.islands;
  out.step = input.step;
  out.cells = static_cast<double>(grid.n);
  out.area = area;
  out.spokes = spokes;
  return out;
}

Result<FillOutput> pour_compute(const Input& input, const std::atomic<std::uint64_t>& counter,
                                const std::uint64_t& generation) {
  static const detail::StageTable realStages;
  StderrTraceSink sink;
  return detail::run_plan(input, counter, generation, realStages, &sink);
}

}  // namespace pour
