// Region labelling and island removal: row runs, the union-find over them,
// which same-net items touch which region, and the clearing of the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"
#include "support/arenas.hpp"
#include "support/near_unit_rects.hpp"
#include "support/pour_grids.hpp"
#include "support/standard_board.hpp"

namespace pour {
namespace {

// Only the sign matters to the code under test: a cell is inside exactly when its value is above
// zero, so these two just need opposite signs.
constexpr float kIn = 1000.0f;
constexpr float kOut = -1000.0f;
// NaN fails every comparison, so `!(v > 0)` puts it outside together with 0 and -0.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A field drawn as text: '#' inside, '.' outside; every row the same width.
using fixture::Art;
// Draws with kIn for '#' and kOut for '.', so every test field uses the same two magnitudes.
Art art(const std::vector<std::string>& rows) { return fixture::art(rows, kIn, kOut); }

// A 1 µm grid with its first sample at the origin.
PourGrid gridFor(std::uint64_t nx, std::uint64_t ny) {
  // Step 1000 puts sample i at x = 1000·i, so cell (i, j) samples (1000·i, 1000·j); removed cells
  // are expected to read -clampDistF, here -4000.
  PourGrid g;
  g.ox = 0;
  g.oy = 0;
  g.step = 1000;
  g.nx = nx;
  g.ny = ny;
  g.n = nx * ny;
  g.clampDist = 4000;
  g.clampDistF = 4000.0f;
  return g;
}

using fixture::inArena;
using fixture::threadCounts;

// ------------------------------------------------------------ references

// Run id of every cell (-1 outside), numbered row by row, left to right.
std::vector<long long> naiveRunIds(const std::vector<float>& f, std::uint64_t nx, std::uint64_t ny) {
  // Numbering is global: `next` carries over from row to row. A cell continues its left
  // neighbour's run or opens a new one, so row ".##.#" gives -1, 0, 0, -1, 1.
  std::vector<long long> id(f.size(), -1);
  long long next = 0;
  for (std::uint64_t j = 0; j < ny; ++j) {
    for (std::uint64_t i = 0; i < nx; ++i) {
      const std::uint64_t k = j * nx + i;
      if (!(f[k] > 0)) continue;
      // At i == 0 the left cell belongs to the previous row, so the `i > 0` guard keeps a run from
      // wrapping across rows.
      id[k] = (i > 0 && id[k - 1] >= 0) ? id[k - 1] : next++;
    }
  }
  return id;
}

// The runs of every row, read off the per-cell run ids.
std::vector<std::vector<RowRun>> naiveRows(const std::vector<float>& f, std::uint64_t nx, std::uint64_t ny) {
  // Run ids within a row are consecutive and their cells contiguous, so a cell whose id matches
  // the last run only moves that run's end.
  const std::vector<long long> id = naiveRunIds(f, nx, ny);
  std::vector<std::vector<RowRun>> rows(ny);
  for (std::uint64_t j = 0; j < ny; ++j) {
    for (std::uint64_t i = 0; i < nx; ++i) {
      const long long r = id[j * nx + i];
      if (r < 0) continue;
      const auto col = static_cast<std::uint32_t>(i);
      if (!rows[j].empty() && rows[j].back().id == r) {
        rows[j].back().end = col;
      } else {
        rows[j].push_back(RowRun{col, col, static_cast<std::uint32_t>(r)});
      }
    }
  }
  return rows;
}

// Region label of every cell by flood fill over the four direct neighbours:
// the smallest run id found in the region. -1 outside.
std::vector<long long> floodLabels(const std::vector<float>& f, std::uint64_t nx, std::uint64_t ny) {
  // Breadth-first search over edge neighbours only, so diagonal cells stay apart. Each region
  // takes the smallest run id among its cells, which is the first run met in row-major order and
  // the convention the labelled output is expected to follow.
  const std::vector<long long> run = naiveRunIds(f, nx, ny);
  std::vector<long long> label(f.size(), -1);
  std::vector<char> seen(f.size(), 0);
  for (std::uint64_t k0 = 0; k0 < f.size(); ++k0) {
    if (run[k0] < 0 || seen[k0]) continue;
    std::vector<std::uint64_t> members;
    std::deque<std::uint64_t> queue{k0};
    // Marking on enqueue rather than on pop keeps a cell from entering the queue twice.
    seen[k0] = 1;
    long long smallest = run[k0];
    while (!queue.empty()) {
      const std::uint64_t k = queue.front();
      queue.pop_front();
      members.push_back(k);
      smallest = std::min(smallest, run[k]);
      const std::uint64_t i = k % nx;
      const std::uint64_t j = k / nx;
      const auto visit = [&](std::uint64_t n) {
        if (run[n] >= 0 && !seen[n]) {
          seen[n] = 1;
          queue.push_back(n);
        }
      };
      if (i > 0) visit(k - 1);
      if (i + 1 < nx) visit(k + 1);
      if (j > 0) visit(k - nx);
      if (j + 1 < ny) visit(k + nx);
    }
    for (std::uint64_t k : members) label[k] = smallest;
  }
  return label;
}

// Flattens the run-based labels into one value per cell so they compare directly with floodLabels.
std::vector<long long> labelsByRegionAt(const RegionLabels& l, std::uint64_t nx, std::uint64_t ny) {
  std::vector<long long> out(nx * ny, -1);
  for (std::uint64_t j = 0; j < ny; ++j) {
    for (std::uint64_t i = 0; i < nx; ++i) {
      if (auto r = regionAt(l, i, j)) out[j * nx + i] = *r;
    }
  }
  return out;
}

using OrderedTouches = std::map<std::uint32_t, std::vector<std::string>>;

// Region keys come out in ascending order; ids keep the order the TouchMap gives, so comparing
// with the reference's sorted sets also checks that order.
OrderedTouches ordered(const TouchMap& m) {
  OrderedTouches out;
  for (const auto& [label, ids] : m) out[label] = std::vector<std::string>(ids.begin(), ids.end());
  return out;
}

// Touched ids per region label, the number of regions removed, and the field after removal.
struct IslandOutcome {
  OrderedTouches touches;
  std::uint32_t islands = 0;
  std::vector<float> field;
};

// Every cell of every item's block, each with the flood-fill label.
IslandOutcome referenceIslands(const PourGrid& g, std::vector<float> f, const std::vector<SameItem>& same) {
  const std::vector<long long> label = floodLabels(f, g.nx, g.ny);
  std::map<std::uint32_t, std::set<std::string>> touches;
  for (const SameItem& item : same) {
    const auto block = g.cellRange(shapeBounds(item.sh), 0);
    // No block means no sample to test, and the item then touches no region.
    if (!block) continue;
    for (std::uint64_t j = block->j0; j <= block->j1; ++j) {
      for (std::uint64_t i = block->i0; i <= block->i1; ++i) {
        const long long l = label[j * g.nx + i];
        // `<= 0` lets a sample exactly on the outline count; a NaN distance fails the comparison
        // and counts as no touch.
        if (l >= 0 && shapeDistance(item.sh, g.sampleX(i), g.sampleY(j)) <= 0) {
          touches[static_cast<std::uint32_t>(l)].insert(item.id);
        }
      }
    }
  }
  IslandOutcome out;
  std::set<long long> dead;
  // A set counts each dead region once however many cells it has; outside cells (-1) are never
  // added, so they are never written below.
  for (long long l : label) {
    if (l >= 0 && touches.count(static_cast<std::uint32_t>(l)) == 0) dead.insert(l);
  }
  out.islands = static_cast<std::uint32_t>(dead.size());
  for (std::size_t k = 0; k < f.size(); ++k) {
    // The f32 copy of the clamp distance is written, so removed cells compare bit for bit with the
    // fast path.
    if (dead.count(label[k])) f[k] = -g.clampDistF;
  }
  for (const auto& [l, ids] : touches) out.touches[l] = std::vector<std::string>(ids.begin(), ids.end());
  out.field = std::move(f);
  return out;
}

// removeIslands writes into f's buffer, so the moved-out vector is the field after removal.
IslandOutcome fastIslands(const PourGrid& g, std::vector<float> f, const std::vector<SameItem>& same) {
  const RegionLabels labels = labelRegions(f.data(), g.nx, g.ny);
  IslandResult r = removeIslands(g, f.data(), labels, same);
  return IslandOutcome{ordered(r.touches), r.islands, std::move(f)};
}

bool sameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  // Byte comparison treats NaN as equal to itself and tells 0 from -0, which `==` on vectors would
  // not.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Inside with probability `density`; outside cells are a mix of the values
// that all count as outside.
std::vector<float> randomField(std::mt19937& rng, std::uint64_t n, double density) {
  // Inside values fall in [1, 3001); outside cells draw one of the four outside encodings with
  // equal odds.
  std::uniform_real_distribution<double> u(0, 1);
  const float outside[] = {kOut, 0.0f, -0.0f, kNaN};
  std::vector<float> f(n);
  for (float& v : f) {
    v = u(rng) < density ? static_cast<float>(1 + u(rng) * 3000) : outside[rng() % 4];
  }
  return f;
}

Shape randomShape(std::mt19937& rng, double w, double h) {
  // Coordinates run 3000 past each side of the grid, so some shapes lie partly or wholly off it.
  std::uniform_real_distribution<double> x(-3000, w + 3000), y(-3000, h + 3000), r(0, 4000), a(0, 6.283185307179586);
  // A coin flip picks a cap or a rect whose axis is the unit vector at angle t.
  if (rng() % 2 == 0) return Cap{x(rng), y(rng), x(rng), y(rng), r(rng)};
  const double t = a(rng);
  return Rect{x(rng), y(rng), r(rng), r(rng), std::cos(t), std::sin(t)};
}

// ------------------------------------------------------------ stage 5

TEST(RowRuns, FindsMaximalRunsOfCellsAboveZero) {
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  };
  const std::vector<Case> cases = {
      {"empty row", {}, {}},
      {"all outside", {kOut, kOut, kOut}, {}},
      {"all inside", {kIn, kIn, kIn}, {{0, 2}}},
      {"single cells at both ends", {kIn, kOut, kOut, kIn}, {{0, 0}, {3, 3}}},
      {"runs split by one cell", {kOut, kIn, kIn, kOut, kIn, kOut}, {{1, 2}, {4, 4}}},
      {"zero, minus zero and NaN are outside", {kIn, 0.0f, kIn, -0.0f, kIn, kNaN, kIn}, {{0, 0}, {2, 2}, {4, 4}, {6, 6}}},
      {"tiny positive is inside", {std::numeric_limits<float>::denorm_min(), kIn}, {{0, 1}}},
  };
  // Only start and end are compared; the id field is not checked here.
  for (const Case& c : cases) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    for (const RowRun& r : rowRuns(c.row.data(), c.row.size())) got.emplace_back(r.start, r.end);
    EXPECT_EQ(got, c.runs) << c.name;
  }
}

TEST(RowRuns, RunsAcrossWordBoundariesMatchACellByCellScan) {
  // The scan reads 64 cells at a time: runs that end on, start on or span
  // the edges between those words, and rows ending on or just past one.
  std::mt19937 rng(6401);
  const float outside[] = {kOut, 0.0f, -0.0f, kNaN};
  // Widths straddle 64, 128 and 192 and include a single cell.
  for (std::uint64_t nx : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 191u, 300u}) {
    std::vector<std::vector<float>> rows;
    rows.emplace_back(nx, kIn);
    rows.emplace_back(nx, kOut);
    std::vector<float> edges(nx, kOut);  // single cells on both sides of each word edge
    // For nx = 129 this sets cells 63, 65 and 127 inside, leaving a one-cell gap after each word's
    // last cell.
    for (std::uint64_t i = 63; i < nx; i += 64) {
      edges[i] = kIn;
      if (i + 1 < nx) edges[i + 1] = outside[i % 4];
      if (i + 2 < nx) edges[i + 2] = kIn;
    }
    rows.push_back(edges);
    std::vector<float> holes(nx, kIn);  // one outside cell at each word edge
    // The gap at 64 holds 0.0f and the one at 128 holds -0.0f, so each outside encoding is hit at
    // a word edge.
    for (std::uint64_t i = 64; i < nx; i += 64) holes[i] = outside[(i / 64) % 4];
    rows.push_back(holes);
    for (double density : {0.1, 0.5, 0.95}) rows.push_back(randomField(rng, nx, density));
    for (const std::vector<float>& row : rows) {
      // With ny = 1 the reference yields exactly one row.
      std::vector<RowRun> want = naiveRows(row, nx, 1)[0];
      for (RowRun& r : want) r.id = 0;  // rowRuns leaves the numbering to labelRegions
      EXPECT_EQ(rowRuns(row.data(), nx), want) << "row of " << nx;
    }
  }
}

TEST(FindRoot, HalvesThePathItWalks) {
  // A chain 4 → 3 → 2 → 1 → 0: each step points the node at its grandparent.
  std::vector<std::uint32_t> parent = {0, 0, 1, 2, 3};
  // From 4: parent[4] becomes parent[3] = 2 and the walk jumps to 2; parent[2] becomes parent[1] =
  // 0 and it jumps to 0, the root. Nodes 3 and 1 are skipped and left as they were.
  EXPECT_EQ(findRoot(parent, 4), 0u);
  EXPECT_EQ(parent, (std::vector<std::uint32_t>{0, 0, 0, 2, 2}));
  // A root is its own parent, so the walk stops at once.
  EXPECT_EQ(findRoot(parent, 0), 0u);
}

TEST(LabelRegions, LabelsAreTheSmallestRunIdOfEachRegion) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    // Expected labels are run ids, so each case also fixes how runs are numbered.
    std::vector<std::vector<int>> labels;  // per cell, -1 outside
  };
  const std::vector<Case> cases = {
      {"no inside cell", {"...", "..."}, {{-1, -1, -1}, {-1, -1, -1}}},
      {"diagonal neighbours stay apart", {"#.", ".#"}, {{0, -1}, {-1, 1}}},
      // Both arms start in the top row (runs 0 and 1) and meet lower down.
      {"U shape joins under its arms",
       {"#.#", "#.#", "###"},
       {{0, -1, 0}, {0, -1, 0}, {0, 0, 0}}},
      // The left arm starts lower (run 1) and meets the rest first through
      // run 3; the region still takes the id of its topmost run.
      {"label comes from the topmost row",
       {"..#", "#.#", "###"},
       {{-1, -1, 0}, {0, -1, 0}, {0, 0, 0}}},
      {"separate regions keep their own labels",
       {"##..#", ".....", "#.###"},
       {{0, 0, -1, -1, 1}, {-1, -1, -1, -1, -1}, {2, -1, 3, 3, 3}}},
      {"one row", {"#.##"}, {{0, -1, 1, 1}}},
      {"one column", {"#", "#", ".", "#"}, {{0}, {0}, {-1}, {2}}},
      // A staircase that only joins through ever later runs.
      {"W shape", {"#.#.#", "#.#.#", "#####"}, {{0, -1, 0, -1, 0}, {0, -1, 0, -1, 0}, {0, 0, 0, 0, 0}}},
  };
  // Every cell is checked, outside ones included, so a stray label on an outside cell fails too.
  for (const Case& c : cases) {
    const Art a = art(c.rows);
    const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
    ASSERT_EQ(l.rows.size(), a.ny) << c.name;
    for (std::uint64_t j = 0; j < a.ny; ++j) {
      for (std::uint64_t i = 0; i < a.nx; ++i) {
        const auto got = regionAt(l, i, j);
        const int want = c.labels[j][i];
        if (want < 0) {
          EXPECT_FALSE(got.has_value()) << c.name << " at " << i << "," << j;
        } else {
          EXPECT_EQ(got, std::optional<std::uint32_t>(static_cast<std::uint32_t>(want)))
              << c.name << " at " << i << "," << j;
        }
      }
    }
  }
}

TEST(LabelRegions, EmptyGridAndNoInsideCellGiveNoRuns) {
  // A null field is allowed when the grid has no cells.
  const RegionLabels none = labelRegions(nullptr, 0, 0);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_TRUE(none.parent.empty());

  const Art a = art({"....", "...."});
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  // rows has one entry per grid row even when empty, while parent has one per run and so stays
  // empty.
  EXPECT_EQ(l.rows.size(), 2u);
  EXPECT_TRUE(l.parent.empty());
  // Columns 4 and 5 lie past the width and still give no region.
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_FALSE(regionAt(l, i, 1).has_value());
}

TEST(LabelRegions, RunsAreNumberedRowByRow) {
  const Art a = art({"#.#", ".##", "#.."});
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  // Run 2 (row 1, columns 1–2) shares column 2 with run 1 and is joined to it; runs 0 and 3 meet
  // it only diagonally and stay their own roots.
  const std::vector<std::vector<RowRun>> want = {{{0, 0, 0}, {2, 2, 1}}, {{1, 2, 2}}, {{0, 0, 3}}};
  EXPECT_EQ(l.rows, want);
  EXPECT_EQ(l.parent, (std::vector<std::uint32_t>{0, 1, 1, 3}));
}

TEST(RegionAt, OutsideCellsAndColumnsPastTheLastRunHaveNoRegion) {
  const Art a = art({"..##..#."});
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  struct Case {
    std::uint64_t i;
    std::optional<std::uint32_t> want;
  };
  // Row "..##..#." has run 0 at columns 2–3 and run 1 at column 6; column 1000 is far past the
  // width.
  const std::vector<Case> cases = {{0, std::nullopt}, {1, std::nullopt}, {2, 0u}, {3, 0u}, {4, std::nullopt},
                                   {6, 1u}, {7, std::nullopt}, {1000, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(regionAt(l, c.i, 0), c.want) << "column " << c.i;
}

TEST(LabelRegions, MatchesFloodFillOnRandomFields) {
  std::mt19937 rng(20261212);
  struct Shape2 {
    std::uint64_t nx, ny;
    double density;
  };
  // Includes 1×1, a single column and a single row, and densities on both sides of where regions
  // merge into large ones.
  const std::vector<Shape2> sizes = {{1, 1, 0.5}, {1, 40, 0.6}, {40, 1, 0.6}, {17, 23, 0.3},
                                     {64, 64, 0.55}, {64, 64, 0.75}, {101, 37, 0.9}};
  for (const Shape2& s : sizes) {
    for (int round = 0; round < 5; ++round) {
      const std::vector<float> f = randomField(rng, s.nx * s.ny, s.density);
      const RegionLabels l = labelRegions(f.data(), s.nx, s.ny);
      EXPECT_EQ(labelsByRegionAt(l, s.nx, s.ny), floodLabels(f, s.nx, s.ny))
          << s.nx << "x" << s.ny << " density " << s.density << " round " << round;
      EXPECT_EQ(l.rows, naiveRows(f, s.nx, s.ny)) << s.nx << "x" << s.ny << " round " << round;
      // Every parent entry is flattened onto a root.
      for (std::uint32_t p : l.parent) EXPECT_EQ(l.parent[p], p);
    }
  }
}

TEST(LabelRegions, BlockSeamsMatchFloodFill) {
  // Blocks of rows are joined on their own and then across the seams
  // between them; one row per block puts a seam everywhere. The shapes wind
  // across many seams before they meet, so a region's smallest id is found
  // only through roots of later blocks.
  struct Case {
    const char* name;
    std::vector<std::string> rows;
  };
  const std::vector<Case> drawn = {
      {"serpentine", {"#######", "......#", "#######", "#......", "#######", "......#", "#######"}},
      {"comb joined at the bottom", {"#.#.#.#", "#.#.#.#", "#.#.#.#", "#.#.#.#", "#######"}},
      {"spiral",
       {"#########", "#.......#", "#.#####.#", "#.#...#.#", "#.#.#.#.#", "#.#.#...#", "#.#.#####", "#.#......",
        "#.#######"}},
      {"staircase of diagonal cells", {"#....", ".#...", "..#..", "...#.", "....#"}},
      {"late arm joins the first region", {"#....#", "#....#", "#....#", "#....#", "######", "......"}},
  };
  std::mt19937 rng(5151);
  struct Field {
    std::string name;
    std::vector<float> cells;
    std::uint64_t nx, ny;
  };
  std::vector<Field> fields;
  for (const Case& c : drawn) {
    Art a = art(c.rows);
    fields.push_back({c.name, a.cells, a.nx, a.ny});
  }
  for (double density : {0.45, 0.6, 0.75}) {
    fields.push_back({"random " + std::to_string(density), randomField(rng, 37 * 41, density), 37, 41});
  }
  for (const Field& f : fields) {
    const std::vector<long long> want = floodLabels(f.cells, f.nx, f.ny);
    const std::vector<std::vector<RowRun>> wantRows = naiveRows(f.cells, f.nx, f.ny);
    // The last argument is a block size in cells; 1000 rows exceeds every field's height here, so
    // that pass has one block and no seam.
    for (std::uint64_t rowsPerBlock : {1u, 2u, 3u, 1000u}) {
      for (const int threads : threadCounts()) {
        const RegionLabels l =
            inArena(threads, [&] { return detail::labelRegionsWith(f.cells.data(), f.nx, f.ny, rowsPerBlock * f.nx); });
        const std::string where = f.name + ", " + std::to_string(rowsPerBlock) + " rows per block, " +
                                  std::to_string(threads) + " threads";
        EXPECT_EQ(l.rows, wantRows) << where;
        EXPECT_EQ(labelsByRegionAt(l, f.nx, f.ny), want) << where;
        for (std::uint32_t p : l.parent) EXPECT_EQ(l.parent[p], p) << where;
      }
    }
  }
}

// ------------------------------------------------------------ stage 5b

SameItem capItem(std::string id, double x, double y, double r) { return SameItem{std::move(id), Cap{x, y, x, y, r}}; }

TEST(RemoveIslands, TouchesAndRemovals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<SameItem> same;
    OrderedTouches touches;
    // In "U shape" the arms and base form one region and the lone bottom-left cell is the single
    // island; in "rect items count too" the rect covers cell (3, 0) only, so region 0 goes.
    std::uint32_t islands;
    std::vector<std::string> after;  // the field afterwards, drawn the same way
  };
  // Cell (i, j) samples (1000·i, 1000·j).
  const std::vector<Case> cases = {
      {"no inside cell", {"...", "..."}, {capItem("a", 1000, 1000, 5000)}, {}, 0, {"...", "..."}},
      {"empty list removes every region", {"#.#", "...", "##."}, {}, {}, 3, {"...", "...", "..."}},
      {"diagonal cells are kept or removed on their own",
       {"#.", ".#"},
       {capItem("p", 0, 0, 100)},
       {{0, {"p"}}},
       1,
       {"#.", ".."}},
      {"box wholly off the grid touches nothing", {"##"}, {capItem("far", -50000, -50000, 100)}, {}, 1, {".."}},
      {"shape over outside cells only touches nothing",
       {"#..", "..."},
       {capItem("gap", 2000, 1000, 400)},
       {},
       1,
       {"...", "..."}},
      {"sample point on the outline counts", {".#."}, {capItem("edge", 1000, 2000, 2000)}, {{0, {"edge"}}}, 0, {".#."}},
      {"just outside the outline does not", {".#."}, {capItem("near", 1000, 2001, 2000)}, {}, 1, {"..."}},
      {"an item reaching two regions is listed in both",
       {"#.#"},
       {capItem("wide", 1000, 0, 1000)},
       {{0, {"wide"}}, {1, {"wide"}}},
       0,
       {"#.#"}},
      {"covering many cells lists the id once; a repeated id once too",
       {"###", "###"},
       {capItem("big", 1000, 500, 5000), capItem("big", 0, 0, 10)},
       {{0, {"big"}}},
       0,
       {"###", "###"}},
      {"ids come out byte-wise whatever the list order",
       {"##"},
       {capItem("pad10", 0, 0, 10), capItem("\xea\xb0\x80", 0, 0, 10), capItem("Pad", 0, 0, 10),
        capItem("pad1", 0, 0, 10), capItem("pad", 0, 0, 10), capItem("z", 0, 0, 10)},
       {{0, {"Pad", "pad", "pad1", "pad10", "z", "\xea\xb0\x80"}}},
       0,
       {"##"}},
      {"U shape: a touch on one arm keeps both",
       {"#.#", "#.#", "###", "...", "#.."},
       {capItem("arm", 2000, 0, 10)},
       {{0, {"arm"}}},
       1,
       {"#.#", "#.#", "###", "...", "..."}},
      {"NaN distance is no touch", {"#"}, {SameItem{"nan", Cap{nan, 0, 0, 0, 10}}}, {}, 1, {"."}},
      {"rect items count too",
       {"#..#"},
       {SameItem{"r", Rect{3000, 0, 500, 500, 1, 0}}},
       {{1, {"r"}}},
       1,
       {"...#"}},
  };
  for (const Case& c : cases) {
    Art a = art(c.rows);
    const PourGrid g = gridFor(a.nx, a.ny);
    // The sample on the outline: cell (1, 0) is at (1000, 0), exactly 2000 from the centre (1000,
    // 2000); moving the centre to y = 2001 puts it 1 outside.
    const IslandOutcome got = fastIslands(g, a.cells, c.same);
    EXPECT_EQ(got.touches, c.touches) << c.name;
    EXPECT_EQ(got.islands, c.islands) << c.name;
    Art want = art(c.after);
    // Kept cells are untouched; removed ones read exactly -clampDist.
    for (std::size_t k = 0; k < want.cells.size(); ++k) {
      if (!(want.cells[k] > 0) && a.cells[k] > 0) want.cells[k] = -g.clampDistF;
      if (!(want.cells[k] > 0) && !(a.cells[k] > 0)) want.cells[k] = a.cells[k];
    }
    // The comparison is bytewise, so a cell written with any other value fails, even one that is
    // also negative.
    EXPECT_TRUE(sameBytes(got.field, want.cells)) << c.name;
  }
}

TEST(RemoveIslands, RemovedCellsHoldExactlyMinusClampDist) {
  Art a = art({"#.#"});
  // An inside value other than kIn shows the written value does not depend on what was there.
  a.cells[0] = 3.5f;
  a.cells[1] = kNaN;  // an outside cell is never written
  PourGrid g = gridFor(3, 1);
  // The double does not fit a float exactly; its f32 copy rounds to 4000, which is the value
  // expected below.
  g.clampDist = 4000.0000001;  // the f32 copy is what lands in the field
  g.clampDistF = static_cast<float>(g.clampDist);
  // An empty list touches nothing, so both cells become islands.
  const IslandOutcome got = fastIslands(g, a.cells, {});
  EXPECT_EQ(got.islands, 2u);
  EXPECT_EQ(got.field[0], -4000.0f);
  EXPECT_TRUE(std::isnan(got.field[1]));
  EXPECT_EQ(got.field[2], -4000.0f);
}

TEST(RemoveIslands, MatchesCellByCellReferenceOnRandomFields) {
  std::mt19937 rng(777);
  for (int round = 0; round < 30; ++round) {
    // Widths and heights fall between 5 and 64 cells.
    const std::uint64_t nx = 5 + rng() % 60;
    const std::uint64_t ny = 5 + rng() % 60;
    const PourGrid g = gridFor(nx, ny);
    // Density cycles 0.35, 0.55, 0.75 as round % 3 goes 0, 1, 2.
    const std::vector<float> f = randomField(rng, nx * ny, 0.35 + 0.4 * (round % 3) / 2.0);
    std::vector<SameItem> same;
    const std::size_t items = rng() % 12;
    for (std::size_t n = 0; n < items; ++n) {
      // Only five distinct ids, so items often share one and the per-region lists must hold it
      // once.
      same.push_back(SameItem{"id" + std::to_string(rng() % 5),
                              randomShape(rng, static_cast<double>(nx) * 1000, static_cast<double>(ny) * 1000)});
    }
    const IslandOutcome want = referenceIslands(g, f, same);
    const IslandOutcome got = fastIslands(g, f, same);
    EXPECT_EQ(got.touches, want.touches) << "round " << round;
    EXPECT_EQ(got.islands, want.islands) << "round " << round;
    EXPECT_TRUE(sameBytes(got.field, want.field)) << "round " << round;
  }
}

// The ways removeIslands can share out its scan: as shipped, and each path
// forced on a small grid.
struct NamedSplit {
  const char* name;
  detail::TouchScanSplit split;
};
// Built once on first use and shared by every test that walks the splits.
const std::vector<NamedSplit>& splits() {
  // Each entry pairs a label for failure messages with the split passed to removeIslandsWith; the
  // empty braces give the default split.
  static const std::vector<NamedSplit> all = {
      {"as shipped", {}},
      {"bands of 3 rows, windows everywhere", {0, 3, 1}},
      {"one row per band, no windows", {0, 1, std::uint64_t{1} << 40}},
      {"on the calling thread, windows everywhere", {std::uint64_t{1} << 40, 32, 1}},
  };
  return all;
}

// Same as fastIslands except that the scan is forced to the given split.
IslandOutcome fastIslandsWith(const PourGrid& g, std::vector<float> f, const std::vector<SameItem>& same,
                              const detail::TouchScanSplit& split) {
  const RegionLabels labels = labelRegions(f.data(), g.nx, g.ny);
  IslandResult r = detail::removeIslandsWith(g, f.data(), labels, same, split);
  return IslandOutcome{ordered(r.touches), r.islands, std::move(f)};
}

TEST(RemoveIslands, EveryWayOfSplittingTheScanMatchesCellByCellReference) {
  // The fast scan looks only near each shape, band by band. First items
  // where "near" is easy to get wrong, or cannot be worked out and the whole
  // box is scanned, each alone over a field of small regions; then random
  // mixes of items.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Cosine and sine of 30 degrees, the axis of the turned rect below.
  const double c30 = std::cos(0.5235987755982988);
  const double s30 = std::sin(0.5235987755982988);
  struct Case {
    std::string name;
    std::vector<SameItem> same;
  };
  const std::vector<std::pair<const char*, Shape>> odd = {
      {"dot exactly on a sample", Cap{7000, 5000, 7000, 5000, 0}},
      {"disc whose outline passes through samples", Cap{10000, 10000, 10000, 10000, 3000}},
      {"long diagonal track over many bands of rows", Cap{-2000, -1000, 47000, 69000, 600}},
      {"steep track", Cap{20000, -5000, 21000, 80000, 400}},
      {"horizontal track along a row of samples", Cap{3000, 12000, 30000, 12000, 0}},
      {"axis-aligned rect with sides on samples", Rect{15000, 20000, 4000, 3000, 1, 0}},
      {"rect turned 30 degrees", Rect{25000, 30000, 9000, 2500, c30, s30}},
      {"rect turned 90 degrees", Rect{25000, 30000, 9000, 2500, 0, 1}},
      {"thin rect of zero height", Rect{20000, 40000, 8000, 0, 1, 0}},
      {"rect with negative half width", Rect{20000, 40000, -1000, 3000, 1, 0}},
      {"rect whose axis is not a unit pair", Rect{20000, 40000, 3000, 3000, 2, 0}},
      {"rect whose axis is NaN", Rect{20000, 40000, 3000, 3000, nan, 0}},
      {"track too far out for a window", Cap{-1e13, 30000, 1e13, 30000, 2500}},
      {"track with a NaN end", Cap{1000, 1000, nan, 9000, 2000}},
  };
  std::vector<Case> cases;
  // Each odd shape is tried alone under id "x", so any wrong touch points at that shape.
  for (const auto& [name, sh] : odd) cases.push_back({name, {SameItem{"x", sh}}});
  std::mt19937 rng(31337);
  for (int round = 0; round < 8; ++round) {
    Case c{"random mix " + std::to_string(round), {}};
    const int items = 1 + static_cast<int>(rng() % 10);
    // Random mixes draw ids from four names, so repeated ids across items are common.
    for (int n = 0; n < items; ++n) c.same.push_back(SameItem{"id" + std::to_string(rng() % 4), randomShape(rng, 50000, 70000)});
    cases.push_back(c);
  }
  // One grid and field serve every case, so the reference is computed once per case and reused for
  // every split and thread count.
  const PourGrid g = gridFor(50, 70);
  const std::vector<float> f = randomField(rng, g.n, 0.55);
  for (const Case& c : cases) {
    // The reference scans every cell in the item's box, so it does not depend on how the fast scan
    // bounds its search.
    const IslandOutcome want = referenceIslands(g, f, c.same);
    for (const NamedSplit& s : splits()) {
      for (const int threads : threadCounts()) {
        const std::string where = c.name + ", " + s.name + ", " + std::to_string(threads) + " threads";
        const IslandOutcome got = inArena(threads, [&] { return fastIslandsWith(g, f, c.same, s.split); });
        EXPECT_EQ(got.touches, want.touches) << where;
        EXPECT_EQ(got.islands, want.islands) << where;
        EXPECT_TRUE(sameBytes(got.field, want.field)) << where;
      }
    }
  }
}

TEST(RemoveIslands, RectsWithNearlyUnitAxesTouchWhatTheFormulaSays) {
  // Same-net rectangles whose axes are a rotation only to within a rounding,
  // with half-sizes up to the window limit and a side or corner through a
  // field of small regions: the box the scan looks in must reach as far as
  // the formula's projections, scaled by c² + s², do.
  fixture::NearUnitRects gen(0x5eed0015);
  std::mt19937 rng(4711);
  const PourGrid g = gridFor(40, 36);
  for (int n = 0; n < 150; ++n) {
    const std::vector<float> f = randomField(rng, g.n, 0.5);
    std::vector<SameItem> same;
    // Ids are distinct per item here, so a touch is credited to the rect that made it.
    for (int k = 0; k < 1 + gen.pick(2); ++k) same.push_back(SameItem{"r" + std::to_string(k), gen.near(g)});
    const IslandOutcome want = referenceIslands(g, f, same);
    for (const NamedSplit& s : splits()) {
      for (const int threads : threadCounts()) {
        const std::string where = "case " + std::to_string(n) + ", " + s.name + ", " + std::to_string(threads) + " threads";
        const IslandOutcome got = inArena(threads, [&] { return fastIslandsWith(g, f, same, s.split); });
        // ASSERT stops at the first mismatch instead of flooding the log over 150 cases.
        ASSERT_EQ(got.touches, want.touches) << where;
        ASSERT_EQ(got.islands, want.islands) << where;
        ASSERT_TRUE(sameBytes(got.field, want.field)) << where;
      }
    }
  }
}

TEST(RemoveIslands, AnItemOverManyRegionsListsEachOnce) {
  // Single inside cells two apart: every one is a region, and one big item
  // reaches hundreds of them, some of them from several bands of rows;
  // there are more than a band's scan keeps in a plain list.
  const std::uint64_t nx = 60, ny = 90;
  // Inside cells at every even (i, j) give 30 × 45 = 1350 single-cell regions, none touching
  // another.
  std::vector<float> f(nx * ny, kOut);
  for (std::uint64_t j = 0; j < ny; j += 2) {
    for (std::uint64_t i = 0; i < nx; i += 2) f[j * nx + i] = kIn;
  }
  // Cells 10 and 12 of row 10 are already inside; filling 11 joins them into one three-cell
  // region.
  f[10 * nx + 11] = kIn;  // one region of three cells, 10..12 on row 10
  f[10 * nx + 12] = kIn;
  const PourGrid g = gridFor(nx, ny);
  // The two "big" items share an id, so each region they reach lists "big" once; the long track
  // crosses every band of rows.
  const std::vector<SameItem> same = {SameItem{"big", Cap{30000, 45000, 30000, 45000, 40000}},
                                      SameItem{"bar", Rect{20000, 40000, 25000, 30000, 1, 0}},
                                      SameItem{"big", Cap{0, 0, 59000, 89000, 1000}}};
  const IslandOutcome want = referenceIslands(g, f, same);
  for (const NamedSplit& s : splits()) {
    const IslandOutcome got = fastIslandsWith(g, f, same, s.split);
    EXPECT_EQ(got.touches, want.touches) << s.name;
    EXPECT_EQ(got.islands, want.islands) << s.name;
    EXPECT_TRUE(sameBytes(got.field, want.field)) << s.name;
  }
  // These bounds make sure the case really covers many touched and many removed regions.
  EXPECT_GT(want.touches.size(), 500u);
  EXPECT_GT(want.islands, 100u);
}

TEST(Islands, GeneratedBoardsMatchThePlainVersions) {
  // Real fills up to stage 5; stages 5 and 5b are checked against flood
  // fill and the cell-by-cell scan on the field the driver hands them, and
  // the labels once more with a seam every three rows.
  for (const boards::NamedBoard& c : boards::comparisonBoards()) {
    for (const int threads : threadCounts()) {
      const std::string where = c.name + " on " + std::to_string(threads) + " threads";
      std::uint32_t regions = 0;
      detail::StageTable stages;
      // Each hook checks the stage against the reference and returns the real result, so the run
      // carries on with what the code under test produced.
      stages.islandLabels = [&](const float* f, std::uint64_t nx, std::uint64_t ny) {
        const std::vector<float> field(f, f + nx * ny);
        const std::vector<long long> want = floodLabels(field, nx, ny);
        RegionLabels got = labelRegions(f, nx, ny);
        EXPECT_EQ(got.rows, naiveRows(field, nx, ny)) << where;
        EXPECT_EQ(labelsByRegionAt(got, nx, ny), want) << where;
        // A block of three rows puts a seam every three rows; rows and parents must match the
        // default labelling exactly.
        const RegionLabels seams = detail::labelRegionsWith(f, nx, ny, 3 * nx);
        EXPECT_EQ(seams.rows, got.rows) << where;
        EXPECT_EQ(seams.parent, got.parent) << where;
        // parent is flattened, so counting entries that are their own parent counts regions.
        for (std::size_t x = 0; x < got.parent.size(); ++x) regions += got.parent[x] == x ? 1 : 0;
        return got;
      };
      stages.touches = [&](const PourGrid& g, float* f, const RegionLabels& labels, const std::vector<SameItem>& same) {
        // The reference gets a copy taken before removeIslands writes into f, so both start from
        // the same field.
        const IslandOutcome want = referenceIslands(g, std::vector<float>(f, f + g.n), same);
        IslandResult got = removeIslands(g, f, labels, same);
        EXPECT_EQ(ordered(got.touches), want.touches) << where;
        EXPECT_EQ(got.islands, want.islands) << where;
        EXPECT_TRUE(sameBytes(std::vector<float>(f, f + g.n), want.field)) << where;
        return got;
      };
      const std::atomic<std::uint64_t> counter{0};
      const std::uint64_t generation = 0;
      const Result<FillOutput> out =
          inArena(threads, [&] { return detail::run_plan(c.in, counter, generation, stages, nullptr); });
      ASSERT_TRUE(out.ok()) << where;
      // Only the standard board is expected to be big enough to exceed these counts, which show
      // the checks above ran on real work.
      if (c.name == "standard board") {
        EXPECT_GT(regions, 100u) << where;
        EXPECT_GT(out.value().islands, 10u) << where;
      }
    }
  }
}

TEST(ClearDeadRuns, WritesOnlyFlaggedRegions) {
  Art a = art({"##.#", "....", "#.##"});
  const RegionLabels l = labelRegions(a.cells.data(), a.nx, a.ny);
  // Four runs: row 0 has run 0 (columns 0–1) and run 1 (column 3); row 2 has run 2 (column 0) and
  // run 3 (columns 2–3).
  ASSERT_EQ(l.parent.size(), 4u);
  // One flag per run id, the same length as parent.
  std::vector<std::uint8_t> flags(4, 0);
  flags[1] = 1;  // run 1 is the right cell of row 0
  flags[3] = 1;
  clearDeadRuns(a.cells.data(), a.nx, l, flags, -7.0f);
  // Only runs 1 and 3 change: row 0 column 3 and row 2 columns 2–3 read -7; inside cells of
  // unflagged runs and all outside cells keep their values.
  const std::vector<float> want = {kIn, kIn, kOut, -7.0f, kOut, kOut, kOut, kOut, kIn, kOut, -7.0f, -7.0f};
  EXPECT_TRUE(sameBytes(a.cells, want));
}

TEST(Islands, SameBytesOnOneAndEightThreads) {
  std::mt19937 rng(4242);
  // Large enough that labelling and the scan are shared out across threads.
  const std::uint64_t nx = 700, ny = 500;
  const PourGrid g = gridFor(nx, ny);
  const std::vector<float> f = randomField(rng, nx * ny, 0.6);
  std::vector<SameItem> same;
  // Forty shapes over seven ids, spread over and past the grid.
  for (int n = 0; n < 40; ++n) same.push_back(SameItem{"n" + std::to_string(n % 7), randomShape(rng, 700000, 500000)});

  const auto run = [&](int threads) {
    return inArena(threads, [&] {
      // Each run works on its own copy of the field, so the second run starts from the same input.
      std::vector<float> field = f;
      RegionLabels l = labelRegions(field.data(), nx, ny);
      IslandResult r = removeIslands(g, field.data(), l, same);
      return std::make_tuple(l.rows, l.parent, ordered(r.touches), r.islands, field);
    });
  };
  const auto one = run(1);
  const auto eight = run(8);
  EXPECT_EQ(std::get<0>(one), std::get<0>(eight));
  EXPECT_EQ(std::get<1>(one), std::get<1>(eight));
  EXPECT_EQ(std::get<2>(one), std::get<2>(eight));
  EXPECT_EQ(std::get<3>(one), std::get<3>(eight));
  EXPECT_TRUE(sameBytes(std::get<4>(one), std::get<4>(eight)));
  // At least one island must go, so the field comparison covers written cells and not only
  // untouched ones.
  EXPECT_GT(std::get<3>(one), 0u);
}

}  // namespace
}  // namespace pour
