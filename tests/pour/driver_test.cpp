// The fill driver: limits, the empty reply, the stage plan with its
// cancellation checks and field lifetimes, the timing lines and the totals.
#include "pour/driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pour/grid.hpp"
#include "pour/stages.hpp"
#include "pour/trace.hpp"
#include "support/arenas.hpp"

namespace pour {
namespace {

using detail::StageTable;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Infinity and NaN probe the finiteness checks of every numeric limit.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Refusals are compared as strings, so these texts must match validateInput's exactly, byte for
// byte.
const char* const kPointCount = "영역 꼭짓점 수";
const char* const kPointRange = "영역 꼭짓점 범위";
const char* const kBoard = "기판 크기";
const char* const kWidths = "간격·폭 값";
const char* const kStep = "격자 간격";
const char* const kSpokes = "다리 수";
const char* const kShapes = "모양이 너무 많다";
const char* const kCells = "격자 칸 수가 한도(150백만)를 넘는다";

// The stage lines a normal run writes, in order; the 3b, 3c and 3d lines appear only in the
// thin-piece tests.
const std::vector<std::string> kNineLabels = {"1 영역·가장자리", "2 장애물", "3a f 합침",  "3 얇은조각", "4 다리",
                                              "5 섬 라벨",       "5b 닿음·섬", "6 윤곽", "7 다각형"};

// A 1,000 × 1,000 nm zone well inside a 1 mm board, sampled every 1,000 nm.
Input smallInput() {
  // The zone is a 1,000 nm square far inside the board, and 1,000 nm is the smallest accepted
  // step.
  Input in;
  in.zone.pts = {{10'000, 20'000}, {11'000, 20'000}, {11'000, 21'000}, {10'000, 21'000}};
  in.board = {1e6, 1e6, 0};
  in.step = 1'000;
  return in;
}

std::vector<Point> pointsInBox(std::size_t n) {
  // Ten points per row, 100 nm apart, rows 10 nm apart, all near the small zone, so only the count
  // varies between cases.
  std::vector<Point> pts;
  for (std::size_t i = 0; i < n; ++i) {
    pts.push_back({10'000.0 + static_cast<double>(i % 10) * 100, 20'000.0 + static_cast<double>(i / 10) * 10});
  }
  return pts;
}

class CaptureSink final : public TraceSink {
 public:
  // Always on, so every line the driver formats is captured.
  bool enabled() override { return true; }
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Counts UTF-8 code points by skipping continuation bytes (top bits 10); a three-byte Hangul
// syllable counts as one.
std::size_t scalarValues(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The labels of captured lines; fails the test on a line of the wrong shape.
std::vector<std::string> labelsOf(const std::vector<std::string>& lines) {
  // Two spaces, "[pour]", the label, then a number with exactly one decimal and " ms" and a
  // newline.
  static const std::regex shape(R"(^  \[pour\] +(\S.*?) +([0-9]+\.[0-9]) ms\n$)");
  std::vector<std::string> labels;
  for (const std::string& line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, shape)) {
      ADD_FAILURE() << "bad trace line: [" << line << "]";
      continue;
    }
    // Every line is 36 code points: indent 2, "[pour]" 6, space, a 14-column label, space, an
    // 8-column number, space, "ms" 2, newline.
    EXPECT_EQ(scalarValues(line), 2u + 6 + 1 + 14 + 1 + 8 + 1 + 2 + 1) << line;
    labels.push_back(m[1]);
  }
  return labels;
}

using fixture::inArena;

// counter equals generation, so the run is current and never cancelled; the default empty table
// runs the real stages.
Result<FillOutput> run(const Input& in, const StageTable& stages = {}, TraceSink* sink = nullptr) {
  std::atomic<std::uint64_t> counter{7};
  const std::uint64_t generation = 7;
  return inArena(4, [&] { return detail::run_plan(in, counter, generation, stages, sink); });
}

// ---------------------------------------------------------------- limits

struct LimitCase {
  // Printed on failure.
  std::string name;
  std::function<void(Input&)> change;
  // The expected refusal, or nullptr for an input that must pass.
  const char* want;  // nullptr: accepted
};

std::vector<LimitCase> limitCases() {
  // Every bound is inclusive: 3 to 200 points, coordinates within ±1e9, step 1,000 to 1e7, spokes
  // 0 to 8; non-finite values are refused wherever they appear.
  std::vector<LimitCase> cases = {
      {"3 points", [](Input& in) { in.zone.pts = pointsInBox(3); }, nullptr},
      {"200 points", [](Input& in) { in.zone.pts = pointsInBox(200); }, nullptr},
      {"2 points", [](Input& in) { in.zone.pts = pointsInBox(2); }, kPointCount},
      {"201 points", [](Input& in) { in.zone.pts = pointsInBox(201); }, kPointCount},
      {"no points", [](Input& in) { in.zone.pts.clear(); }, kPointCount},

      {"x at 1e9", [](Input& in) { in.zone.pts[1].x = 1e9; }, nullptr},
      {"y at -1e9", [](Input& in) { in.zone.pts[1].y = -1e9; }, nullptr},
      {"x past 1e9", [](Input& in) { in.zone.pts[1].x = 1'000'000'001; }, kPointRange},
      {"y past -1e9", [](Input& in) { in.zone.pts[2].y = -1'000'000'001; }, kPointRange},
      {"x infinite", [](Input& in) { in.zone.pts[0].x = kInf; }, kPointRange},
      {"y NaN in the last point", [](Input& in) { in.zone.pts[3].y = kNaN; }, kPointRange},

      {"board r 0", [](Input& in) { in.board.r = 0.0; }, nullptr},
      {"board r -0", [](Input& in) { in.board.r = -0.0; }, nullptr},
      {"board r negative", [](Input& in) { in.board.r = -1e-9; }, kBoard},
      {"board r infinite", [](Input& in) { in.board.r = kInf; }, kBoard},
      {"board r NaN", [](Input& in) { in.board.r = kNaN; }, kBoard},
      {"board w 0", [](Input& in) { in.board.w = 0; }, kBoard},
      {"board w 2e9", [](Input& in) { in.board.w = 2e9; }, nullptr},
      {"board h past 2e9", [](Input& in) { in.board.h = 2'000'000'001; }, kBoard},
      {"board h negative", [](Input& in) { in.board.h = -5; }, kBoard},
      {"board w NaN", [](Input& in) { in.board.w = kNaN; }, kBoard},

      {"step 1000", [](Input& in) { in.step = 1'000; }, nullptr},
      {"step 1e7", [](Input& in) { in.step = 10'000'000; }, nullptr},
      {"step 999.5", [](Input& in) { in.step = 999.5; }, kStep},
      {"step past 1e7", [](Input& in) { in.step = 10'000'001; }, kStep},
      {"step NaN", [](Input& in) { in.step = kNaN; }, kStep},

      {"spokes 0", [](Input& in) { in.zone.spokes = 0; }, nullptr},
      {"spokes 8", [](Input& in) { in.zone.spokes = 8; }, nullptr},
      {"spokes 9", [](Input& in) { in.zone.spokes = 9; }, kSpokes},

      {"400,000 items", [](Input& in) { in.spokePads.resize(400'000); }, nullptr},
      {"400,001 items", [](Input& in) { in.spokePads.resize(400'001); }, kShapes},
      {"400,001 items over all four lists",
       [](Input& in) {
         // The shape limit counts the four lists together: 100,000 × 3 + 100,001 is one over
         // 400,000.
         in.relief.resize(100'000);
         in.others.resize(100'000);
         in.same.resize(100'000);
         in.spokePads.resize(100'001);
       },
       kShapes},

      // 10,000 × 15,000 cells: exactly the limit.
      {"exactly 150,000,000 cells",
       [](Input& in) {
         in.zone.pts = {{0, 0}, {9'995'000, 0}, {9'995'000, 14'995'000}};
         in.board = {2e9, 2e9, 0};
       },
       nullptr},
      {"one row more",
       [](Input& in) {
         // 1,000 nm more height is one row more, 10,000 × 15,001 cells, past the limit.
         in.zone.pts = {{0, 0}, {9'995'000, 0}, {9'995'000, 14'996'000}};
         in.board = {2e9, 2e9, 0};
       },
       kCells},
      {"a part of a row more",
       [](Input& in) {
         // Half a nanometre still adds a whole row: a partial row counts as one.
         in.zone.pts = {{0, 0}, {9'995'000, 0}, {9'995'000, 14'995'000.5}};
         in.board = {2e9, 2e9, 0};
       },
       kCells},
      {"counted on the box clipped to the board",
       [](Input& in) {
         // The zone reaches far outside the board, but only the part inside counts, which stays
         // within the limit.
         in.zone.pts = {{-1e9, -1e9}, {9'995'000, -1e9}, {9'995'000, 14'995'000}};
         in.board = {2e9, 2e9, 0};
       },
       nullptr},
      {"zone wholly off the board with the smallest step",
       [](Input& in) {
         // Wholly off the board there are no cells to count, so even this huge zone passes.
         in.zone.pts = {{-1e9, -1e9}, {-1e6, -1e9}, {-1e6, 1e9}};
         in.board = {2e9, 2e9, 0};
       },
       nullptr},
  };
  // The four widths share one rule, each checked on its own.
  const std::pair<const char*, double Input::*> fields[] = {{"clearance", &Input::clearance},
                                                            {"edge", &Input::edge}};
  const std::pair<const char*, double ZoneIn::*> zoneFields[] = {{"minWidth", &ZoneIn::minWidth},
                                                                 {"spokeW", &ZoneIn::spokeW}};
  // Widths from 0 to 1e8 are accepted; -1, one past 1e8, NaN and infinity are refused.
  const std::pair<double, const char*> values[] = {
      {0, nullptr}, {100'000'000, nullptr}, {-1, kWidths}, {100'000'001, kWidths}, {kNaN, kWidths}, {kInf, kWidths}};
  for (const auto& [value, want] : values) {
    for (const auto& [name, member] : fields) {
      cases.push_back({std::string(name) + " " + std::to_string(value),
                       [member, value](Input& in) { in.*member = value; }, want});
    }
    for (const auto& [name, member] : zoneFields) {
      cases.push_back({std::string(name) + " " + std::to_string(value),
                       [member, value](Input& in) { in.zone.*member = value; }, want});
    }
  }
  return cases;
}

TEST(DriverLimits, EachBoundAndJustPastIt) {
  for (const LimitCase& c : limitCases()) {
    Input in = smallInput();
    c.change(in);
    const char* got = detail::validateInput(in);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.name << " refused with " << got;
    } else {
      EXPECT_STREQ(got, c.want) << c.name;
    }
  }
}

// Checks run in the order of this list: point count, point range, board, widths, step, spokes,
// shapes, cells.
TEST(DriverLimits, FirstFailingCheckWins) {
  // One breaking change per check, in the order the checks run.
  const std::vector<std::pair<const char*, std::function<void(Input&)>>> breaks = {
      {kPointCount, [](Input& in) { in.zone.pts.resize(2); }},
      {kPointRange, [](Input& in) { in.zone.pts.back().x = kNaN; }},
      {kBoard, [](Input& in) { in.board.r = -1; }},
      {kWidths, [](Input& in) { in.edge = -1; }},
      {kStep, [](Input& in) { in.step = 999.5; }},
      {kSpokes, [](Input& in) { in.zone.spokes = 9; }},
      {kShapes, [](Input& in) { in.spokePads.resize(400'001); }},
      {kCells,
       [](Input& in) {
         // A 1e9 × 1e9 zone at step 1,000 needs about 1e12 cells, far past the cell limit.
         in.zone.pts = {{0, 0}, {1e9, 0}, {1e9, 1e9}, {0, 1e9}};
         in.board = {2e9, 2e9, 0};
       }},
  };
  for (std::size_t a = 0; a < breaks.size(); ++a) {
    for (std::size_t b = a + 1; b < breaks.size(); ++b) {
      Input in = smallInput();
      breaks[b].second(in);  // the later check first, so the earlier change has the last word
      breaks[a].second(in);
      // For every pair, only the earlier check's message comes back.
      EXPECT_STREQ(detail::validateInput(in), breaks[a].first) << a << " before " << b;
    }
  }
}

TEST(DriverLimits, RefusalIsTheWholeReplyAndWritesNoTrace) {
  // Two faults at once; only the first check's message is the reply.
  Input in = smallInput();
  in.zone.pts.resize(2);
  in.board.w = 0;
  CaptureSink sink;
  bool stageRan = false;
  StageTable stages;
  // The wrapper still calls the real builder, so the only thing observed is whether stage 1 was
  // reached.
  stages.zoneEdge = [&](const Input& i, const PourGrid& g) {
    stageRan = true;
    return buildZoneField(i, g);
  };
  const Result<FillOutput> r = run(in, stages, &sink);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kPointCount);
  // Validation comes before the first stage and before any trace line.
  EXPECT_FALSE(stageRan);
  EXPECT_THAT(sink.lines, IsEmpty());
}

// ---------------------------------------------------------------- grid and empty reply

TEST(DriverEmptyReply, ZoneOffTheBoardRunsNothing) {
  struct Case {
    const char* name;
    std::vector<Point> pts;
  };
  // An edge shared with the board counts as off it too.
  const Case cases[] = {
      {"wholly left of the board", {{-1e9, -1e9}, {-1e6, -1e9}, {-1e6, 1e9}}},
      {"wholly below the board", {{0, 3e6}, {1e6, 3e6}, {1e6, 4e6}}},
      {"touching the board along its left side", {{-1e6, 0}, {0, 0}, {0, 1e6}}},
  };
  for (const Case& c : cases) {
    Input in = smallInput();
    in.zone.pts = c.pts;
    // A 2e6 board, so the "below" case sits beyond the board's far edge.
    in.board = {2e6, 2e6, 0};
    CaptureSink sink;
    bool stageRan = false;
    StageTable stages;
    stages.zoneEdge = [&](const Input& i, const PourGrid& g) {
      stageRan = true;
      return buildZoneField(i, g);
    };
    const Result<FillOutput> r = run(in, stages, &sink);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    // The empty output has step and cells of 0, even though the input step is 1,000.
    EXPECT_EQ(r.value(), FillOutput{}) << c.name;
    EXPECT_EQ(r.value().step, 0.0) << c.name;
    EXPECT_EQ(r.value().cells, 0.0) << c.name;
    EXPECT_FALSE(stageRan) << c.name;
    EXPECT_THAT(sink.lines, IsEmpty()) << c.name;
  }
}

TEST(DriverGrid, SmallBoxGivesSixBySixCells) {
  PourGrid seen;
  StageTable stages;
  stages.zoneEdge = [&](const Input& i, const PourGrid& g) {
    seen = g;
    return buildZoneField(i, g);
  };
  // The real stages run; the wrapper only records the grid stage 1 receives.
  const Result<FillOutput> r = run(smallInput(), stages);
  ASSERT_TRUE(r.ok()) << r.error();
  // The 1,000 nm zone at step 1,000 spans 6 cells each way, 36 in all.
  EXPECT_EQ(seen.nx, 6u);
  EXPECT_EQ(seen.ny, 6u);
  EXPECT_EQ(seen.n, 36u);
  // The origin sits 2,000 nm, two steps, before the zone's lower corner of 10,000 and 20,000.
  EXPECT_EQ(seen.ox, 8'000.0);
  EXPECT_EQ(seen.oy, 18'000.0);
  EXPECT_EQ(seen.step, 1'000.0);
  // Here 4,000 is four steps; the float copy must hold the same value.
  EXPECT_EQ(seen.clampDist, 4'000.0);
  EXPECT_EQ(seen.clampDistF, 4'000.0f);

  // No polygons come back for this zone, so only step and cells differ from an empty output.
  FillOutput want;
  want.step = 1'000;
  want.cells = 36;
  EXPECT_EQ(r.value(), want);
}

// ---------------------------------------------------------------- totals

TEST(DriverTotals, SpokeCountComesFromStageFour) {
  struct Case {
    bool thermal;
    std::size_t pads;
    std::uint32_t spokes;
    std::uint32_t want;
  };
  // With thermal on the count is pads × spokes, 3 × 4 = 12; thermal off, no pads or no spokes
  // gives 0.
  const Case cases[] = {{true, 3, 4, 12}, {true, 1, 8, 8}, {false, 3, 4, 0}, {true, 0, 4, 0}, {true, 3, 0, 0}};
  for (const Case& c : cases) {
    Input in = smallInput();
    in.zone.thermal = c.thermal;
    in.zone.spokes = c.spokes;
    in.spokePads.resize(c.pads);
    const Result<FillOutput> r = run(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().spokes, c.want) << c.thermal << " " << c.pads << " " << c.spokes;
  }
}

TEST(DriverTotals, PolygonsIslandsAndAreaInListOrder) {
  // Summed from 0 in list order: (0 + 1) + 1e16 rounds to 1e16, so the total
  // is exactly 0; summed backwards it would be 1.
  std::vector<FillPoly> polys(3);
  // Areas chosen so the summing order shows in the result.
  polys[0].area = 1;
  polys[1].area = 1e16;
  polys[2].area = -1e16;
  polys[1].touches = {"pad-1"};
  StageTable stages;
  // Stub stages replace the real ones; their results must reach the reply unchanged.
  stages.touches = [](const PourGrid&, float*, const RegionLabels&, const std::vector<SameItem>&) {
    IslandResult r;
    r.islands = 5;
    return r;
  };
  stages.polygons = [&](std::vector<ContourLoop>, const PourGrid&, const RegionLabels&, const TouchMap&) {
    return polys;
  };
  // 24 comes back although thermal is off: the reply takes this stage's count as it is.
  stages.spokes = [](const Input&, const PourGrid&, float*, const float*, const float*) -> std::uint32_t {
    return 24;
  };
  Input in = smallInput();
  // The reply echoes the input step, and 1,000.5 still gives 36 cells.
  in.step = 1'000.5;
  const Result<FillOutput> r = run(in, stages);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().polys, polys);
  EXPECT_EQ(r.value().area, 0.0);
  EXPECT_EQ(r.value().islands, 5u);
  EXPECT_EQ(r.value().spokes, 24u);
  EXPECT_EQ(r.value().step, 1'000.5);
  EXPECT_EQ(r.value().cells, 36.0);
}

// Pads, relief, obstacles and same-net shapes make every stage do real work, and the two replies
// must be equal.
TEST(DriverTotals, SameReplyOnOneAndEightThreads) {
  Input in = smallInput();
  in.zone.pts = {{0, 0}, {400'000, 10'000}, {300'000, 350'000}, {20'000, 200'000}};
  in.zone.thermal = true;
  in.zone.spokes = 4;
  in.zone.minWidth = 5'000;
  in.spokePads = {{100'000, 100'000, 20'000, 20'000}};
  in.relief = {Cap{100'000, 100'000, 100'000, 100'000, 10'000}};
  in.others = {{Rect{200'000, 150'000, 30'000, 10'000, 1, 0}, 5'000}};
  in.same = {{"pad-1", Cap{100'000, 100'000, 100'000, 100'000, 10'000}}};
  std::atomic<std::uint64_t> counter{1};
  const std::uint64_t generation = 1;
  const Result<FillOutput> one = inArena(1, [&] { return pour_compute(in, counter, generation); });
  const Result<FillOutput> eight = inArena(8, [&] { return pour_compute(in, counter, generation); });
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_TRUE(eight.ok()) << eight.error();
  EXPECT_EQ(one.value(), eight.value());
}

TEST(DriverTotals, NeckBesideAHugeRectWithNearlyUnitAxes) {
  // A keep-out rectangle 1.8 km tall whose cosine was rounded (c² + s² is
  // 1 − 8.5e-10) ends just above a thin neck: its bottom side, as the
  // formula places it, lies about 770 nm below where a unit pair would put
  // it, and the row between the two belongs to the carve. The neck removal
  // then cuts one row more or less, so the outline's vertex and the area
  // show whether every sample took the formula's value.
  Input in;
  in.zone.pts = {{0, 0}, {60'000, 0}, {60'000, 40'000}, {0, 40'000}};
  in.zone.minWidth = 10'818.704683558783;
  in.board = {1e6, 1e6, 0};
  in.step = 1000;
  in.others = {{Rect{30'000, -900'013'032'300.06335, 1'000'000, 900'013'042'583.54004, 0.99999999957291485, 0}, 0},
               {Cap{17'030.900996984707, 21'415.313924713919, 44'339.295222811081, 21'415.313924713919, 1000}, 0}};
  in.same = {{"all", Rect{30'000, 20'000, 40'000, 30'000, 1, 0}}};
  // The result must hold for every thread count the fixture offers.
  for (const int threads : fixture::threadCounts()) {
    std::atomic<std::uint64_t> counter{1};
    const std::uint64_t generation = 1;
    const Result<FillOutput> out = inArena(threads, [&] { return pour_compute(in, counter, generation); });
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out.value().polys.size(), 1u) << threads << " threads";
    // Exact equality: one row more or less in the neck removal would change this area.
    EXPECT_EQ(out.value().area, 1'410'540'033.0) << threads << " threads";
    const std::vector<Point>& outer = out.value().polys[0].outer;
    ASSERT_GE(outer.size(), 3u);
    EXPECT_EQ(outer[2].x, 19'889.0) << threads << " threads";
    EXPECT_EQ(outer[2].y, 15'000.0) << threads << " threads";
  }
}

// ---------------------------------------------------------------- stage plan

// The real stages, each wrapped to log its name and the live field cells at
// its start, and to run `after(name)` once it is done.
struct Recorder {
  std::vector<std::string> called;
  // Live field cells at each stage's start, relative to base.
  std::map<std::string, std::uint64_t> liveAtStart;
  std::function<void(const std::string&)> after = [](const std::string&) {};
  // Taken when the recorder is made, so field cells alive before the run do not count.
  std::uint64_t base = detail::liveFieldCells();
  // When set, the thin stage reports its three inner marks without doing the real pass.
  bool fullThinPass = false;

  void enter(const std::string& name) {
    called.push_back(name);
    liveAtStart[name] = detail::liveFieldCells() - base;
  }

  StageTable table() {
    // A default StageTable holds the real stages, as run's default argument relies on; each
    // wrapper calls its real stage between enter and after.
    StageTable real;
    StageTable t;
    // The wrappers keep this, so the recorder must outlive every run of the table.
    t.zoneEdge = [this, real](const Input& in, const PourGrid& g) {
      enter("zone");
      Field f = real.zoneEdge(in, g);
      after("zone");
      return f;
    };
    t.obstacles = [this, real](const Input& in, const PourGrid& g, float* zone) {
      enter("obstacles");
      CarvedFields f = real.obstacles(in, g, zone);
      after("obstacles");
      return f;
    };
    t.thinNecks = [this, real](const Input& in, const PourGrid& g, float* f, NeckBlockers blockers,
                               const ThinMarkFn& reached) {
      enter("thin");
      if (fullThinPass) {
        // Reporting the marks makes the driver write the 3b, 3c and 3d lines without a real
        // removal.
        reached(ThinMark::Blocked);
        reached(ThinMark::FirstDistances);
        reached(ThinMark::Eroded);
      } else {
        real.thinNecks(in, g, f, std::move(blockers), reached);
      }
      after("thin");
    };
    t.spokes = [this, real](const Input& in, const PourGrid& g, float* f, const float* z, const float* o) {
      enter("spokes");
      const std::uint32_t n = real.spokes(in, g, f, z, o);
      after("spokes");
      return n;
    };
    t.islandLabels = [this, real](const float* f, std::uint64_t nx, std::uint64_t ny) {
      enter("labels");
      RegionLabels l = real.islandLabels(f, nx, ny);
      after("labels");
      return l;
    };
    t.touches = [this, real](const PourGrid& g, float* f, const RegionLabels& l, const std::vector<SameItem>& s) {
      enter("touches");
      IslandResult r = real.touches(g, f, l, s);
      after("touches");
      return r;
    };
    t.contours = [this, real](const float* f, std::uint64_t nx, std::uint64_t ny, double ox, double oy,
                              double step) {
      enter("contours");
      std::vector<ContourLoop> c = real.contours(f, nx, ny, ox, oy, step);
      after("contours");
      return c;
    };
    t.polygons = [this, real](std::vector<ContourLoop> loops, const PourGrid& g, const RegionLabels& l,
                              const TouchMap& m) {
      enter("polygons");
      std::vector<FillPoly> p = real.polygons(std::move(loops), g, l, m);
      after("polygons");
      return p;
    };
    return t;
  }
};

// Stage 2 merges the fields and records the blockers as it goes (the "3a"
// line stays, in its place), so there is no merge stage of its own.
const std::vector<std::string> kAllStages = {"zone",   "obstacles", "thin",     "spokes",
                                             "labels", "touches",   "contours", "polygons"};

TEST(DriverTraceLines, OneLinePerStagePointInPlanOrder) {
  const std::vector<std::string> withBlocked = {"1 영역·가장자리", "2 장애물", "3a f 합침", "3b blocked",
                                                "3 얇은조각",      "4 다리",   "5 섬 라벨", "5b 닿음·섬",
                                                "6 윤곽",          "7 다각형"};
  const std::vector<std::string> full = {"1 영역·가장자리", "2 장애물", "3a f 합침", "3b blocked",
                                         "3c d1",           "3d eroded", "3 얇은조각", "4 다리",
                                         "5 섬 라벨",       "5b 닿음·섬", "6 윤곽",    "7 다각형"};
  struct Case {
    const char* name;
    double minWidth;
    bool fullThinPass;
    bool thermal;
    std::vector<std::string> want;
  };
  // A minimum width of 1,990 is under two 1,000 nm steps and adds no lines; 2,000 adds the 3b
  // line, and the full pass adds 3c and 3d too; spokes add none.
  const Case cases[] = {
      {"no thin-piece removal", 0, false, false, kNineLabels},
      {"minimum width under two steps", 1'990, false, false, kNineLabels},
      {"spokes drawn", 0, false, true, kNineLabels},
      {"removal with nothing blocked", 2'000, false, false, withBlocked},
      {"removal in full", 2'000, true, false, full},
  };
  for (const Case& c : cases) {
    Input in = smallInput();
    in.zone.minWidth = c.minWidth;
    in.zone.thermal = c.thermal;
    in.zone.spokes = 4;
    // One 300 nm pad in the zone's centre.
    in.spokePads = {{10'500, 20'500, 300, 300}};
    Recorder rec;
    rec.fullThinPass = c.fullThinPass;
    CaptureSink sink;
    const Result<FillOutput> r = run(in, rec.table(), &sink);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_THAT(labelsOf(sink.lines), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(DriverTraceLines, SinkThatIsOffGetsNothing) {
  class OffSink final : public TraceSink {
   public:
    bool enabled() override {
      ++asked;
      return false;
    }
    void write(std::string_view) override { ++written; }
    int asked = 0;
    int written = 0;
  } sink;
  ASSERT_TRUE(run(smallInput(), {}, &sink).ok());
  // enabled is asked once per run; once it says no, nothing is written.
  EXPECT_EQ(sink.asked, 1);
  EXPECT_EQ(sink.written, 0);
}

TEST(DriverCancellation, EndsAtTheFirstCheckAfterTheCounterMoves) {
  struct Case {
    const char* bumpIn;  // stage after which a newer request arrives
    bool fullThinPass;
    std::size_t stagesRun;
    std::vector<std::string> lines;
    bool completes;
  };
  const std::vector<std::string> n = kNineLabels;
  // A stage that sees the counter move gets no line of its own: the check runs before its line;
  // the marks written inside the thin stage still appear when the full pass runs.
  const Case cases[] = {
      {"zone", false, 1, {}, false},
      {"obstacles", false, 2, {n[0]}, false},
      {"thin", false, 3, {n[0], n[1], n[2]}, false},
      {"thin", true, 3, {n[0], n[1], n[2], "3b blocked", "3c d1", "3d eroded"}, false},
      {"spokes", false, 4, {n[0], n[1], n[2], n[3]}, false},
      {"labels", false, 5, {n[0], n[1], n[2], n[3], n[4]}, false},
      {"touches", false, 6, {n[0], n[1], n[2], n[3], n[4], n[5]}, false},
      // Past the check after stage 5b the fill always completes.
      {"contours", false, 8, n, true},
      {"polygons", false, 8, n, true},
  };
  for (const Case& c : cases) {
    Input in = smallInput();
    // A relief shape makes the obstacle stage keep relief data.
    in.relief = {Cap{10'500, 20'500, 10'500, 20'500, 100}};
    std::atomic<std::uint64_t> counter{41};
    const std::uint64_t generation = 41;
    Recorder rec;
    rec.fullThinPass = c.fullThinPass;
    rec.after = [&](const std::string& name) {
      // Bumping makes the request stale, as a newer request would.
      if (name == c.bumpIn) counter.fetch_add(1);
    };
    CaptureSink sink;
    const StageTable stages = rec.table();
    const Result<FillOutput> r =
        inArena(4, [&] { return detail::run_plan(in, counter, generation, stages, &sink); });
    EXPECT_EQ(r.ok(), c.completes) << c.bumpIn;
    if (!c.completes) {
      EXPECT_EQ(r.error(), "취소됨") << c.bumpIn;
    }
    EXPECT_THAT(labelsOf(sink.lines), ElementsAreArray(c.lines)) << c.bumpIn;
    const std::vector<std::string> ran(kAllStages.begin(), kAllStages.begin() + c.stagesRun);
    EXPECT_EQ(rec.called, ran) << c.bumpIn;
    // Cancelled or not, every field made during the run is freed before it returns.
    EXPECT_EQ(detail::liveFieldCells(), rec.base) << c.bumpIn << ": fields left behind";
  }
}

TEST(DriverCancellation, StaleFromTheStartRunsOnlyStageOne) {
  // The counter is already past the generation, yet stage 1 runs before the first check.
  std::atomic<std::uint64_t> counter{9};
  const std::uint64_t generation = 8;
  Recorder rec;
  CaptureSink sink;
  const StageTable stages = rec.table();
  const Result<FillOutput> r = inArena(2, [&] { return detail::run_plan(smallInput(), counter, generation, stages, &sink); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCancelledText);
  EXPECT_EQ(rec.called, std::vector<std::string>{"zone"});
  EXPECT_THAT(sink.lines, IsEmpty());
}

TEST(DriverFieldLifetimes, EachFieldGoesRightAfterItsLastReader) {
  // Live fields at the start of each stage, counted in grids of N cells.
  // Stage 2 keeps its obstacle and relief values band by band, so whether
  // there are relief shapes or not, only the zone and fill fields are alive
  // until stage 4 has read the zone field for the last time.
  struct Case {
    const char* name;
    bool relief;
    std::map<std::string, std::uint64_t> want;
  };
  const Case cases[] = {
      {"with relief shapes",
       true,
       {{"zone", 0}, {"obstacles", 1}, {"thin", 2}, {"spokes", 2},
        {"labels", 1}, {"touches", 1}, {"contours", 1}, {"polygons", 0}}},
      {"without relief shapes",
       false,
       {{"zone", 0}, {"obstacles", 1}, {"thin", 2}, {"spokes", 2},
        {"labels", 1}, {"touches", 1}, {"contours", 1}, {"polygons", 0}}},
  };
  for (const Case& c : cases) {
    Input in = smallInput();
    if (c.relief) in.relief = {Cap{10'500, 20'500, 10'500, 20'500, 100}};
    Recorder rec;
    ASSERT_TRUE(run(in, rec.table()).ok());
    std::map<std::string, std::uint64_t> want;
    // Each grid is the 6 × 6 field of the small input, 36 cells.
    for (const auto& [stage, grids] : c.want) want[stage] = grids * 36;
    EXPECT_EQ(rec.liveAtStart, want) << c.name;
    EXPECT_EQ(detail::liveFieldCells(), rec.base) << c.name;
  }
}

// ---------------------------------------------------------------- line format

TEST(TraceFormat, LabelAndNumberColumns) {
  struct Case {
    std::string label;
    double ms;
    std::string want;
  };
  // Labels are right-aligned in 14 code points and numbers in 8 columns with one decimal; an empty
  // label takes 14 spaces.
  const Case cases[] = {
      // 5 scalar values: 9 spaces of padding; 12.3 takes 4 of the 8 columns.
      {"2 장애물", 12.34, "  [pour]          2 장애물     12.3 ms\n"},
      {"1 영역·가장자리", 0.0, "  [pour]      1 영역·가장자리      0.0 ms\n"},
      {"3c d1", 0.05, "  [pour]          3c d1      0.1 ms\n"},
      {"exactly14chars", 999999.94, "  [pour] exactly14chars 999999.9 ms\n"},
      // Neither a long label nor a long number is cut.
      {"a label of twenty ch", 12345678.25, "  [pour] a label of twenty ch 12345678.2 ms\n"},
      {"", 1.0, "  [pour]                     1.0 ms\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTraceLine(c.label, c.ms), c.want) << c.label;
}

TEST(TraceFormat, MillisecondsFromSecondsAndNanoseconds) {
  using namespace std::chrono;
  // Seconds and nanoseconds are added as seconds, then multiplied by 1,000.
  EXPECT_EQ(durationMs(seconds(0)), 0.0);
  EXPECT_EQ(durationMs(nanoseconds(2'000'000)), 2.0);
  EXPECT_EQ(durationMs(seconds(1) + nanoseconds(500'000)), (1.0 + 500'000 / 1e9) * 1000);
  EXPECT_EQ(durationMs(seconds(3) + nanoseconds(123'456'789)), (3.0 + 123'456'789 / 1e9) * 1000);
}

TEST(TraceFormat, WritingIsNotBilledToTheNextStage) {
  // The sink is slow; the stage after it did nothing and must read ~0 ms.
  class SlowSink final : public TraceSink {
   public:
    bool enabled() override { return true; }
    void write(std::string_view line) override {
      lines.emplace_back(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::vector<std::string> lines;
  } sink;
  // Marks measure from the previous mark, so the 20 ms sleep falls in the first line.
  StageClock clock(&sink);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.mark("first");
  clock.mark("second");
  ASSERT_EQ(sink.lines.size(), 2u);
  // The last 12 characters are the 8-column number and " ms\n".
  const auto ms = [](const std::string& line) { return std::stod(line.substr(line.size() - 12, 8)); };
  EXPECT_GE(ms(sink.lines[0]), 20.0);
  // The second mark must not include the 300 ms the sink spent writing the first line.
  EXPECT_LT(ms(sink.lines[1]), 300.0);
}

// ---------------------------------------------------------------- stderr and POUR_TRACE

// Points fd 2 somewhere else for the lifetime of the object.
class StderrSwap {
 public:
  // fd 2 is duplicated first so the destructor can put it back; a negative fd leaves stderr
  // closed.
  explicit StderrSwap(int fd) : saved_(dup(STDERR_FILENO)) {
    if (fd >= 0) {
      dup2(fd, STDERR_FILENO);
    } else {
      close(STDERR_FILENO);
    }
  }
  // Restores the saved stderr and closes the spare copy.
  ~StderrSwap() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrSwap(const StderrSwap&) = delete;
  StderrSwap& operator=(const StderrSwap&) = delete;

 private:
  int saved_;
};

Result<FillOutput> computeSmall() {
  std::atomic<std::uint64_t> counter{3};
  const std::uint64_t generation = 3;
  return inArena(2, [&] { return pour_compute(smallInput(), counter, generation); });
}

std::string computeCapturingStderr() {
  // A temporary file catches what the fill writes to fd 2.
  FILE* file = std::tmpfile();
  std::string text;
  {
    StderrSwap swap(fileno(file));
    EXPECT_TRUE(computeSmall().ok());
  }
  // Read back only after the swap is undone, from the start of the file.
  std::rewind(file);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
  std::fclose(file);
  return text;
}

// Each piece keeps its newline, as labelsOf's pattern requires.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

TEST(PourTrace, PresenceOfTheVariableAloneSwitchesItOnEachCall) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Any value, even empty, "0" or "off", turns tracing on; unset between cases shows the variable
  // is read again on each call.
  const Case cases[] = {{nullptr, false}, {"", true}, {nullptr, false}, {"0", true}, {"off", true}, {nullptr, false}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("POUR_TRACE");
    } else {
      setenv("POUR_TRACE", c.value, 1);
    }
    const std::string text = computeCapturingStderr();
    if (c.on) {
      EXPECT_THAT(labelsOf(splitLines(text)), ElementsAreArray(kNineLabels)) << c.value;
    } else {
      // With tracing off nothing at all reaches stderr.
      EXPECT_EQ(text, "");
    }
  }
  unsetenv("POUR_TRACE");
}

TEST(PourTrace, UnwritableStderrDoesNotFailTheFill) {
  setenv("POUR_TRACE", "", 1);
  {
    // A pipe nobody reads: writing raises EPIPE, and SIGPIPE must not reach
    // the process.
    int fds[2];
    // The read end is closed at once, so any write to the pipe fails.
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    StderrSwap swap(fds[1]);
    // After dup2, fd 2 holds the only write end.
    close(fds[1]);
    EXPECT_TRUE(computeSmall().ok());
  }
  // SIGPIPE must not be left pending after the failed writes.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  {
    StderrSwap swap(-1);  // closed
    EXPECT_TRUE(computeSmall().ok());
  }
  {
    // Every write to /dev/full fails, so the trace lines cannot be written, yet the fill must
    // still succeed.
    const int devFull = open("/dev/full", O_WRONLY);
    ASSERT_GE(devFull, 0);
    StderrSwap swap(devFull);
    close(devFull);
    EXPECT_TRUE(computeSmall().ok());
  }
  // Unset so later tests start with tracing off.
  unsetenv("POUR_TRACE");
}

}  // namespace
}  // namespace pour
