// The generated boards of the benchmarks and comparison runs: the same
// arguments give the same input, every input passes the driver's limits,
// the standard board has what it advertises at the cell count asked for, and
// a small one fills the same on 1 and 4 threads.
#include "support/standard_board.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "pour/driver.hpp"
#include "pour/stages.hpp"
#include "pour/thin_necks.hpp"
#include "pour/wire.hpp"
#include "support/arenas.hpp"
#include "support/input_json.hpp"

namespace pour {
namespace {

using boards::kMm;
using boards::StandardCounts;

bool isDisc(const Cap& c) { return c.ax == c.bx && c.ay == c.by; }

// The second argument of standardBoard and the first of randomBoard act as seeds: equal values
// must give equal inputs, and a changed value must give a different input.
TEST(StandardBoard, SameArgumentsSameInput) {
  EXPECT_EQ(boards::standardBoard(1e6, 7), boards::standardBoard(1e6, 7));
  // Only the carved items are compared here, so a new seed is required to change them, whatever it
  // does to the rest of the input.
  EXPECT_NE(boards::standardBoard(1e6, 7).others, boards::standardBoard(1e6, 8).others);
  for (std::uint64_t seed : {1, 2, 99}) {
    EXPECT_EQ(boards::randomBoard(seed, 1e5), boards::randomBoard(seed, 1e5)) << seed;
  }
  EXPECT_NE(boards::randomBoard(1, 1e5), boards::randomBoard(2, 1e5));
}

// The lower bound loosens for small targets: at 5,000 cells the grid may land anywhere from 4,850
// to 5,000 cells, at 40 M it must reach 39.96 M.
TEST(StandardBoard, LandsJustBelowTheCellTarget) {
  struct Case {
    double target;
    double lowest;  // fraction of the target the grid must reach
  };
  for (const Case c : {Case{5'000, 0.97}, Case{200'000, 0.995}, Case{40e6, 0.999}, Case{150e6, 0.999}}) {
    const Input in = boards::standardBoard(c.target);
    const double cells = boards::gridCells(in);
    EXPECT_LE(cells, c.target) << c.target;
    EXPECT_GE(cells, c.lowest * c.target) << c.target;
    // The standard board always gets a whole-number step; a fractional step is one of the unusual
    // paths only the random board is meant to reach.
    EXPECT_EQ(in.step, std::floor(in.step)) << c.target;
    // validateInput returns nullptr when the input passes the driver's limits.
    EXPECT_EQ(detail::validateInput(in), nullptr) << c.target;
  }
}

TEST(StandardBoard, HasTheAdvertisedItems) {
  const Input in = boards::standardBoard(40e6);
  EXPECT_EQ(in.board, (Board{160 * kMm, 120 * kMm, 1 * kMm}));
  // The zone polygon is the full board rectangle, listed corner by corner.
  EXPECT_EQ(in.zone.pts, (std::vector<Point>{{0, 0}, {160 * kMm, 0}, {160 * kMm, 120 * kMm}, {0, 120 * kMm}}));
  EXPECT_EQ(in.edge, 0.3 * kMm);
  EXPECT_EQ(in.zone.minWidth, 0.25 * kMm);
  EXPECT_TRUE(in.zone.thermal);
  EXPECT_EQ(in.zone.spokes, 4u);
  EXPECT_EQ(in.zone.spokeW, 0.3 * kMm);

  // Inclusive on all four sides, so items touching the board edge still count as on the board.
  const auto onBoard = [&](double x, double y) { return x >= 0 && x <= in.board.w && y >= 0 && y <= in.board.h; };
  std::size_t tracks = 0, vias = 0, pads = 0, turnedPads = 0;
  std::set<std::pair<double, double>> padCentres;
  for (const Carve& item : in.others) {
    // Every carved item's c lies between 0.2 and 0.25 mm, whatever its shape.
    EXPECT_GE(item.c, 0.2 * kMm);
    EXPECT_LE(item.c, 0.25 * kMm);
    if (const Cap* cap = std::get_if<Cap>(&item.sh)) {
      EXPECT_TRUE(onBoard(cap->ax, cap->ay) && onBoard(cap->bx, cap->by));
      // Capsules with coinciding ends are counted as vias and skip the track checks below.
      if (isDisc(*cap)) {
        ++vias;
        continue;
      }
      ++tracks;
      const double dx = std::fabs(cap->bx - cap->ax), dy = std::fabs(cap->by - cap->ay);
      // Tracks run at multiples of 45°: horizontal (dy 0), vertical (dx 0) or diagonal (|dx| equal
      // to |dy|).
      EXPECT_TRUE(dx == 0 || dy == 0 || dx == dy) << "not a 45° multiple: " << dx << ", " << dy;
      const double len = std::hypot(dx, dy);
      // One unit of slack on each end of the 1 to 25 mm length range absorbs rounding in hypot.
      EXPECT_GE(len, 1 * kMm - 1);
      EXPECT_LE(len, 25 * kMm + 1);
      EXPECT_GE(2 * cap->r, 0.15 * kMm);
      EXPECT_LE(2 * cap->r, 0.4 * kMm);
    } else {
      const Rect& r = std::get<Rect>(item.sh);
      ++pads;
      // (c, s) must be a unit pair to within 1e-15; a pad counts as turned only when neither
      // component is zero.
      EXPECT_NEAR(r.c * r.c + r.s * r.s, 1.0, 1e-15);
      turnedPads += r.c != 0 && r.s != 0;
      EXPECT_TRUE(onBoard(r.cx, r.cy));
      padCentres.insert({r.cx, r.cy});
    }
  }
  EXPECT_EQ(tracks, StandardCounts::kTracks);
  EXPECT_EQ(vias, StandardCounts::kVias);
  EXPECT_EQ(pads, StandardCounts::kSignalPads);
  // More than 20 turned pads, yet fewer than half of all signal pads.
  EXPECT_GT(turnedPads, 20u);  // some parts at arbitrary angles
  EXPECT_LT(turnedPads, pads / 2);

  // relief and spokePads hold one entry per ground pad. same holds the ground pads first, then the
  // ground tracks.
  ASSERT_EQ(in.relief.size(), StandardCounts::kGroundPads);
  ASSERT_EQ(in.spokePads.size(), StandardCounts::kGroundPads);
  ASSERT_EQ(in.same.size(), StandardCounts::kGroundPads + StandardCounts::kGroundTracks);
  for (std::size_t k = 0; k < in.relief.size(); ++k) {
    // Ground pad k is named "GND-P" with a 1-based number, and its shape is the k-th relief shape.
    EXPECT_EQ(in.same[k].id, "GND-P" + std::to_string(k + 1));
    EXPECT_EQ(in.same[k].sh, in.relief[k]);
    const SpokePad& sp = in.spokePads[k];
    EXPECT_TRUE(onBoard(sp.x, sp.y));
    padCentres.insert({sp.x, sp.y});
  }
  // The ground tracks follow the pads in same, named "GND-T1" onward; each must be a capsule with
  // distinct ends.
  for (std::size_t k = 0; k < StandardCounts::kGroundTracks; ++k) {
    const SameItem& item = in.same[StandardCounts::kGroundPads + k];
    EXPECT_EQ(item.id, "GND-T" + std::to_string(k + 1));
    ASSERT_TRUE(std::holds_alternative<Cap>(item.sh));
    EXPECT_FALSE(isDisc(std::get<Cap>(item.sh)));
  }
  // Parts are placed apart, not piled on each other.
  EXPECT_GE(padCentres.size(), (StandardCounts::kSignalPads + StandardCounts::kGroundPads) * 99 / 100);
}

TEST(RandomBoard, EveryInputPassesTheLimitsWithinItsCellTarget) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    // The seed's remainder mod 4 picks the target: 0 → 1,000, 1 → 20,000, 2 → 300,000, 3 → 3 M
    // cells. Each target is checked against a 10% margin, looser than the standard board's hard
    // ceiling.
    const double target = seed % 4 == 0 ? 1'000 : seed % 4 == 1 ? 20'000 : seed % 4 == 2 ? 300'000 : 3e6;
    const Input in = boards::randomBoard(seed, target);
    EXPECT_EQ(detail::validateInput(in), nullptr) << "seed " << seed;
    EXPECT_LE(boards::gridCells(in), 1.1 * target) << "seed " << seed;
  }
}

// Over a few hundred seeds the generator reaches each unusual path it is
// there for; a change that loses one shows here.
TEST(RandomBoard, ReachesTheUnusualPaths) {
  // count inserts its label even when the case is false. seen.size() therefore counts labels, and
  // the check against 22 at the end catches a label that is dropped or misspelled.
  std::map<std::string, int> seen;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    const Input in = boards::randomBoard(seed, 100'000);
    const Bounds box = zoneBox(in);
    const auto count = [&](const char* what, bool yes) { seen[what] += yes ? 1 : 0; };
    // rc is measured in cells. runs false with a positive minWidth is what "gate shut" means
    // below.
    const ThinNeckParams neck = thinNeckParams(in.zone.minWidth, in.step);
    count("empty zone box", box.empty());
    count("zone partly off the board",
          !box.empty() && std::any_of(in.zone.pts.begin(), in.zone.pts.end(), [&](Point p) {
            return p.x < 0 || p.y < 0 || p.x > in.board.w || p.y > in.board.h;
          }));
    bool repeated = false;
    // Only neighbouring pairs are compared, so a closing vertex equal to the first is not counted
    // as repeated.
    for (std::size_t k = 0; k + 1 < in.zone.pts.size(); ++k)
      repeated = repeated || in.zone.pts[k] == in.zone.pts[k + 1];
    count("repeated vertex", repeated);
    count("many vertices", in.zone.pts.size() > 100);
    count("step off whole nm", in.step != std::floor(in.step));
    count("no thin-neck removal", in.zone.minWidth == 0);
    count("thin-neck gate shut", in.zone.minWidth > 0 && !neck.runs);
    count("removal radius beyond 40 cells", neck.rc > 40);
    count("thermal off", !in.zone.thermal);
    count("0 spokes", in.zone.spokes == 0);
    count("8 spokes", in.zone.spokes == 8);
    count("spoke width 0", in.zone.spokeW == 0);
    count("spoke width over 10 mm", in.zone.spokeW > 10 * kMm);
    count("no relief", in.relief.empty());
    count("no same", in.same.empty());
    count("no others", in.others.empty());
    bool disc = false, turned = false, farOff = false;
    for (const Carve& item : in.others) {
      if (const Cap* c = std::get_if<Cap>(&item.sh)) {
        disc = disc || isDisc(*c);
        // Only a capsule's first end is looked at; it must lie more than three times the larger
        // board side from x = 0.
        farOff = farOff || std::fabs(c->ax) > 3 * std::max(in.board.w, in.board.h);
      } else {
        const Rect& r = std::get<Rect>(item.sh);
        // Besides both components being nonzero, |c| must differ from 1.
        turned = turned || (r.c != 0 && r.s != 0 && std::fabs(r.c) != 1);
      }
    }
    count("capsule with equal ends", disc);
    count("rectangle at any angle", turned);
    count("item far off the grid", farOff);
    std::set<std::string> ids;
    bool duplicate = false, nonAscii = false, prefix = false;
    for (const SameItem& s : in.same) {
      duplicate = duplicate || !ids.insert(s.id).second;
      // Any byte with its top bit set marks the id as non-ASCII.
      nonAscii = nonAscii || std::any_of(s.id.begin(), s.id.end(), [](char ch) { return (ch & 0x80) != 0; });
    }
    for (const std::string& id : ids) {
      // In a sorted set, any id that is a prefix of some other id is a prefix of its immediate
      // successor, so checking only the next id suffices. The empty id is skipped, since it is a
      // prefix of everything.
      const auto next = ids.upper_bound(id);
      prefix = prefix || (next != ids.end() && !id.empty() && next->compare(0, id.size(), id) == 0);
    }
    count("duplicate ids", duplicate);
    count("non-ASCII id", nonAscii);
    count("id a prefix of another", prefix);
  }
  for (const auto& [what, times] : seen) EXPECT_GT(times, 0) << what;
  EXPECT_EQ(seen.size(), 22u);
}

// A small standard board fills to a real reply, the same bytes on 1 and on 4
// threads; at 2 M cells the step is fine enough for the thin-neck removal.
TEST(StandardBoard, SmallBoardFillsTheSameOnOneAndFourThreads) {
  // The thin-neck removal stays gated at 200,000 cells and runs at 2 M cells, as the last check of
  // the loop requires.
  for (double cells : {200'000.0, 2e6}) {
    const Input in = boards::standardBoard(cells);
    std::atomic<std::uint64_t> counter{3};
    const std::uint64_t generation = 3;
    // Runs the whole plan inside an arena of the given thread count, with a default StageTable and
    // a null last argument.
    const auto fillOn = [&](int threads) {
      return fixture::inArena(threads,
                              [&] { return detail::run_plan(in, counter, generation, detail::StageTable{}, nullptr); });
    };
    const Result<FillOutput> one = fillOn(1);
    const Result<FillOutput> four = fillOn(4);
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_TRUE(four.ok()) << four.error();
    EXPECT_FALSE(one.value().polys.empty());
    // Four spokes per ground pad, matching the standard board's zone.spokes of 4.
    EXPECT_EQ(one.value().spokes, StandardCounts::kGroundPads * 4);
    // The filled copper must cover more than 30% of the board's area.
    EXPECT_GT(one.value().area, 0.3 * in.board.w * in.board.h) << cells;
    // The serialized replies are compared, so every byte of the output must agree between 1 and 4
    // threads.
    EXPECT_EQ(writeReply(one.value()), writeReply(four.value())) << cells;
    EXPECT_EQ(thinNeckParams(in.zone.minWidth, in.step).runs, cells > 1e6);
  }
}

// The argument object of board-gen reads back, through the command's own
// decoder, as the very input it was written from: every double to the bit,
// ids with quotes, control characters and non-ASCII text intact.
TEST(BoardJson, ReadsBackAsTheSameInput) {
  std::vector<Input> inputs = {boards::standardBoard(40e6)};
  for (std::uint64_t seed = 1; seed <= 60; ++seed) inputs.push_back(boards::randomBoard(seed, 50'000));
  Input edgeValues = boards::randomBoard(1, 1'000);
  // -0.0 compares equal to 0.0, so the bit comparisons below are what check its sign. 5e-324 is
  // the smallest positive double.
  edgeValues.board.r = -0.0;
  edgeValues.clearance = 5e-324;
  edgeValues.edge = 1e16;
  // The largest 32-bit unsigned value.
  edgeValues.zone.spokes = 4'294'967'295U;
  edgeValues.zone.pts[0] = {0.1, -1e-7};
  // The explicit length keeps the bytes after the embedded NUL, including the literal's
  // terminating NUL, in the id.
  edgeValues.same.push_back({std::string("nul\0inside", 11), Cap{}});
  inputs.push_back(edgeValues);

  // Copies the double's bytes, so values that == cannot tell apart, such as -0.0 and 0.0, compare
  // differently.
  const auto bits = [](double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (const Input& in : inputs) {
    const std::string text = boards::fillRequestJson(in);
    // The request must fit on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    rapidjson::Document doc;
    doc.Parse<kJsonParseFlags>(text.data(), text.size());
    ASSERT_FALSE(doc.HasParseError()) << text.substr(0, 200);
    Result<PourReq> req = decodePourReq(doc);
    ASSERT_TRUE(req.ok()) << req.error();
    ASSERT_TRUE(std::holds_alternative<Fill>(req.value()));
    const Input& back = std::get<Fill>(req.value()).input;
    EXPECT_EQ(back, in);
    EXPECT_EQ(bits(back.board.r), bits(in.board.r));
    EXPECT_EQ(bits(back.clearance), bits(in.clearance));
  }
}

}  // namespace
}  // namespace pour
