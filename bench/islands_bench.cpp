// Stages 5 (region labels) and 5b (touches and islands) on the standard
// board at ~40 M cells, on the field the driver hands them, against the
// versions they replaced (kept below as `before`), in the same run. Each
// time is also given as a multiple of one parallel copy of an f32 field of
// the same cell count on the same arena.
//
//   Labels/before/1, Labels/now/1      one thread
//   Labels/before/0, Labels/now/0      the program's pool size
//   Touches/...                        the same for stage 5b (the field is
//                                      restored, untimed, before each run)
//   SmallLabels/..., SmallTouches/...  both stages of sixteen random boards of
//                                      ~3,000 cells and the standard board at
//                                      ~5,000, where fixed costs dominate
//
// The first run of each stage also checks that both versions agree.
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "field_copy.hpp"
#include "pour/geometry.hpp"
#include "pour/stages.hpp"
#include "support/standard_board.hpp"

namespace {

using namespace pour;

// ------------------------------------------------------------ before

namespace before {

// Each parallel task takes at most 16 rows, because the simple partitioner splits the row range
// until a piece is no larger than this grain.
constexpr std::uint64_t kRowGrain = 16;

// Finds each row's runs of positive cells in parallel, then numbers the runs row by row and joins
// runs in adjacent rows whose columns overlap. It returns the runs and, per run id, its region's
// root id.
RegionLabels labelRegions(const float* fillField, std::uint64_t nx, std::uint64_t ny) {
  RegionLabels labels;
  labels.rows.resize(ny);
  auto& rows = labels.rows;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, ny, kRowGrain),
                    [&rows, fillField, nx](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t j = r.begin(); j != r.end(); ++j) {
                        // Each task builds its row's runs locally and moves them into its own
                        // slot, so no two tasks write the same vector.
                        std::vector<RowRun> runs;
                        const float* row = fillField + j * nx;
                        std::uint64_t i = 0;
                        while (i < nx) {
                          // Zero, negative and NaN cells all fail `> 0`, so none of them starts or
                          // extends a run.
                          if (!(row[i] > 0)) {
                            ++i;
                            continue;
                          }
                          const std::uint64_t start = i;
                          while (i + 1 < nx && row[i + 1] > 0) ++i;
                          // Both ends are inclusive: a run over columns 3 to 5 is stored as {3,
                          // 5}. Its id is assigned after all rows are done.
                          runs.push_back(RowRun{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i), 0});
                          ++i;
                        }
                        rows[j] = std::move(runs);
                      }
                    },
                    tbb::simple_partitioner());
  // Ids are handed out in row-major order, so within a row they increase from left to right, and
  // every id in a row is larger than every id in the row above.
  std::uint32_t next = 0;
  for (auto& row : rows) {
    for (RowRun& run : row) run.id = next++;
  }
  auto& parent = labels.parent;
  parent.resize(next);
  for (std::uint32_t x = 0; x < next; ++x) parent[x] = x;
  for (std::uint64_t r = 1; r < ny; ++r) {
    const auto& above = rows[r - 1];
    const auto& below = rows[r];
    std::size_t a = 0;
    std::size_t b = 0;
    while (a < above.size() && b < below.size()) {
      const RowRun& ra = above[a];
      const RowRun& rb = below[b];
      // This tests whether two inclusive column spans overlap, so runs that only touch diagonally
      // stay apart. Above {2,5} and below {6,9} fail because 6 <= 5 is false; above {2,5} and
      // below {4,7} are joined.
      if (ra.start <= rb.end && rb.start <= ra.end) {
        const std::uint32_t rootA = findRoot(parent, ra.id);
        const std::uint32_t rootB = findRoot(parent, rb.id);
        // The smaller root becomes the parent, so each region's root is its first run in row-major
        // order.
        if (rootA != rootB) parent[std::max(rootA, rootB)] = std::min(rootA, rootB);
      }
      // The run that ends first cannot overlap any later run of the other row, so the sweep
      // advances it. On equal ends the run below advances. Example: above {2,5} and below {0,1} do
      // not overlap, and since 5 < 1 is false the sweep moves to the next run below.
      if (ra.end < rb.end) {
        ++a;
      } else {
        ++b;
      }
    }
  }
  // Flattening leaves every entry holding its root directly. The code below relies on this: it
  // reads `parent[id]` as the label, and it treats `parent[x] == x` as marking a root.
  for (std::uint32_t x = 0; x < next; ++x) parent[x] = findRoot(parent, x);
  return labels;
}

void scanItem(const PourGrid& grid, const RegionLabels& labels, const SameItem& item, TouchMap& map,
              std::vector<std::uint8_t>& seen, std::vector<std::uint32_t>& reached) {
  // With a margin of 0 the block covers only the shape's bounds. When it misses the grid there is
  // nothing to scan.
  const std::optional<CellBlock> block = grid.cellRange(shapeBounds(item.sh), 0);
  if (!block) return;
  reached.clear();
  for (std::uint64_t j = block->j0; j <= block->j1; ++j) {
    const auto& row = labels.rows[j];
    const double y = grid.sampleY(j);
    // The runs in a row are sorted by column, so this finds the first run that ends at or after
    // the block's left column.
    auto it = std::lower_bound(row.begin(), row.end(), block->i0,
                               [](const RowRun& run, std::uint64_t col) { return run.end < col; });
    for (; it != row.end() && it->start <= block->i1; ++it) {
      const std::uint32_t label = labels.parent[it->id];
      // Once a region has been credited to this item, its other runs need no cell tests.
      if (seen[label] != 0) continue;
      const std::uint64_t from = std::max<std::uint64_t>(it->start, block->i0);
      const std::uint64_t to = std::min<std::uint64_t>(it->end, block->i1);
      for (std::uint64_t i = from; i <= to; ++i) {
        // A sample counts when it lies inside the shape or on its boundary.
        if (shapeDistance(item.sh, grid.sampleX(i), y) <= 0) {
          map[label].insert(item.id);
          seen[label] = 1;
          reached.push_back(label);
          break;
        }
      }
    }
  }
  // Only the flags this item set are cleared. The cost stays in proportion to the item's reach,
  // and every flag is zero again before the next item.
  for (std::uint32_t label : reached) seen[label] = 0;
}

// Records which same items touch each region, then treats every root that no item touches as an
// island and clears it from the field.
IslandResult removeIslands(const PourGrid& grid, float* fillField, const RegionLabels& labels,
                           const std::vector<SameItem>& same) {
  IslandResult result;
  const auto& parent = labels.parent;
  // One vector serves twice: first as the per-item seen marks, which scanItem returns to zero,
  // then as the flags for the dead regions.
  std::vector<std::uint8_t> flags(parent.size(), 0);
  std::vector<std::uint32_t> reached;
  for (const SameItem& item : same) scanItem(grid, labels, item, result.touches, flags, reached);
  for (std::size_t x = 0; x < parent.size(); ++x) {
    // Only roots are counted, so each region is counted once.
    if (parent[x] != x || result.touches.count(static_cast<std::uint32_t>(x)) != 0) continue;
    flags[x] = 1;
    ++result.islands;
  }
  // When no region is dead, the field is left untouched.
  if (result.islands > 0) clearDeadRuns(fillField, grid.nx, labels, flags, -grid.clampDistF);
  return result;
}

}  // namespace before

// ------------------------------------------------------------ the board

struct Captured {
  // The grid is recorded when stage 5b runs.
  PourGrid grid;
  std::vector<float> field;  // as stage 5 gets it
  // These are the input's same items, which stage 5b tests against the regions.
  std::vector<SameItem> same;
};

// The field and grid stage 5 gets when `in` is filled; an empty field when
// the fill has none (or fails).
Captured capture(const Input& in) {
  Captured out;
  out.same = in.same;
  detail::StageTable stages;
  // The field is copied here, before stage 5b changes it in place, and is then labelled as usual
  // so the fill goes on.
  stages.islandLabels = [&out](const float* f, std::uint64_t nx, std::uint64_t ny) {
    out.field.assign(f, f + nx * ny);
    return labelRegions(f, nx, ny);
  };
  stages.touches = [&out](const PourGrid& g, float* f, const RegionLabels& l, const std::vector<SameItem>& s) {
    out.grid = g;
    return removeIslands(g, f, l, s);
  };
  const std::atomic<std::uint64_t> counter{0};
  // Any failure of the fill empties the field, even after the hooks have run, so callers test for
  // emptiness.
  if (!detail::run_plan(in, counter, 0, stages, nullptr).ok()) out.field.clear();
  return out;
}

const Captured& standard() {
  static const Captured c = [] {
    Captured out = capture(boards::standardBoard(40e6));
    // Aborting here means the large benchmarks never run on an empty field.
    if (out.field.empty()) std::abort();
    return out;
  }();
  return c;
}

std::map<std::uint32_t, std::set<std::string>> ordered(const TouchMap& m) {
  return std::map<std::uint32_t, std::set<std::string>>(m.begin(), m.end());
}

void agreeOrAbort(bool same, const char* what) {
  if (same) return;
  std::fprintf(stderr, "%s: the two versions disagree\n", what);
  std::abort();
}

void BM_Labels(benchmark::State& state) {
  const Captured& c = standard();
  // An argument of 1 times the current stage; any other value times the `before` version.
  const bool now = state.range(0) == 1;
  tbb::task_arena arena(bench::threadsArg(state, 1));
  const double copy = bench::copyMs(arena, c.grid.n);
  // Because the lambda is a static initialiser, the agreement check runs once per process, outside
  // the arena, on the first call of any argument pair.
  static const bool checked = [&] {
    const RegionLabels a = before::labelRegions(c.field.data(), c.grid.nx, c.grid.ny);
    const RegionLabels b = labelRegions(c.field.data(), c.grid.nx, c.grid.ny);
    agreeOrAbort(a.rows == b.rows && a.parent == b.parent, "labels");
    return true;
  }();
  benchmark::DoNotOptimize(checked);
  std::vector<double> times;
  std::size_t runs = 0;
  arena.execute([&] {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      RegionLabels l = now ? labelRegions(c.field.data(), c.grid.nx, c.grid.ny)
                           : before::labelRegions(c.field.data(), c.grid.nx, c.grid.ny);
      const double ms = bench::msSince(t0);
      // The manual time is in seconds, and it covers only the stage call.
      state.SetIterationTime(ms / 1000);
      times.push_back(ms);
      // The parent vector holds one entry per run, so its size is the run count.
      runs = l.parent.size();
      state.PauseTiming();
      // The row vectors are freed here, after the time has been taken, so no run's time includes
      // freeing them.
      RegionLabels().rows.swap(l.rows);
      state.ResumeTiming();
    }
  });
  bench::report(state, times, copy);
  state.counters["runs"] = static_cast<double>(runs);
}

void BM_Touches(benchmark::State& state) {
  const Captured& c = standard();
  const bool now = state.range(0) == 1;
  tbb::task_arena arena(bench::threadsArg(state, 1));
  const double copy = bench::copyMs(arena, c.grid.n);
  // Both versions only read the labels, so they are built once, untimed.
  const RegionLabels l = labelRegions(c.field.data(), c.grid.nx, c.grid.ny);
  std::vector<float> field(c.field.size());
  static const bool checked = [&] {
    // Each version writes islands out of its own copy, so both start from the same field and their
    // results can be compared byte for byte.
    std::vector<float> fa = c.field, fb = c.field;
    const IslandResult a = before::removeIslands(c.grid, fa.data(), l, c.same);
    const IslandResult b = removeIslands(c.grid, fb.data(), l, c.same);
    agreeOrAbort(ordered(a.touches) == ordered(b.touches) && a.islands == b.islands &&
                     std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(float)) == 0,
                 "touches");
    return true;
  }();
  benchmark::DoNotOptimize(checked);
  std::vector<double> times;
  std::uint32_t islands = 0;
  std::size_t touched = 0;
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      // Stage 5b writes into the field, so every run starts from the captured field.
      std::memcpy(field.data(), c.field.data(), field.size() * sizeof(float));
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      IslandResult r = now ? removeIslands(c.grid, field.data(), l, c.same)
                           : before::removeIslands(c.grid, field.data(), l, c.same);
      const double ms = bench::msSince(t0);
      state.SetIterationTime(ms / 1000);
      times.push_back(ms);
      islands = r.islands;
      touched = r.touches.size();
    }
  });
  bench::report(state, times, copy);
  state.counters["islands"] = islands;
  state.counters["touched regions"] = static_cast<double>(touched);
  state.counters["items"] = static_cast<double>(c.same.size());
}

// ------------------------------------------------------------ small fills

const std::vector<Captured>& smallBoards() {
  static const std::vector<Captured> boards = [] {
    std::vector<Input> inputs;
    // These sixteen boards come from seeds 1 to 16. Together with the standard board below they
    // make at most seventeen.
    for (std::uint64_t seed = 1; seed <= 16; ++seed) inputs.push_back(boards::randomBoard(seed, 3'000));
    inputs.push_back(boards::standardBoard(5'000));
    std::vector<Captured> out;
    for (const Input& in : inputs) {
      Captured c = capture(in);
      // Boards whose fill yields no field are dropped, so the `boards` counter gives the number
      // actually run.
      if (!c.field.empty()) out.push_back(std::move(c));
    }
    return out;
  }();
  return boards;
}

// Microseconds for both stages' runs over all the small boards.
void BM_SmallLabels(benchmark::State& state) {
  const std::vector<Captured>& boards = smallBoards();
  const bool now = state.range(0) == 1;
  tbb::task_arena arena(bench::threadsArg(state, 1));
  arena.execute([&] {
    for (auto _ : state) {
      for (const Captured& c : boards) {
        RegionLabels l = now ? labelRegions(c.field.data(), c.grid.nx, c.grid.ny)
                             : before::labelRegions(c.field.data(), c.grid.nx, c.grid.ny);
        benchmark::DoNotOptimize(l);
      }
    }
  });
  state.counters["boards"] = static_cast<double>(boards.size());
}

void BM_SmallTouches(benchmark::State& state) {
  const std::vector<Captured>& boards = smallBoards();
  const bool now = state.range(0) == 1;
  std::vector<RegionLabels> labels;
  // The labels are built untimed, once per board, and are only read inside the loop.
  for (const Captured& c : boards) labels.push_back(labelRegions(c.field.data(), c.grid.nx, c.grid.ny));
  std::vector<std::vector<float>> fields(boards.size());
  tbb::task_arena arena(bench::threadsArg(state, 1));
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      // Removing islands changes each field, so all of them are reset, untimed, before each
      // iteration.
      for (std::size_t n = 0; n < boards.size(); ++n) fields[n] = boards[n].field;
      state.ResumeTiming();
      for (std::size_t n = 0; n < boards.size(); ++n) {
        const Captured& c = boards[n];
        IslandResult r = now ? removeIslands(c.grid, fields[n].data(), labels[n], c.same)
                             : before::removeIslands(c.grid, fields[n].data(), labels[n], c.same);
        benchmark::DoNotOptimize(r);
      }
    }
  });
  state.counters["boards"] = static_cast<double>(boards.size());
}

// {now, threads}: both versions on one thread and on the program's pool size.
void bothVersions(benchmark::internal::Benchmark* b) {
  // This registers four argument pairs: both versions, each on one thread and on the program's
  // pool size.
  b->ArgNames({"now", "threads"})->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0});
}

// Each large case runs a fixed 15 iterations, and the time reported is the manual stage time.
BENCHMARK(BM_Labels)->Apply(bothVersions)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Touches)->Apply(bothVersions)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
// The small cases leave the iteration count and timing to the library's defaults.
BENCHMARK(BM_SmallLabels)->Apply(bothVersions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallTouches)->Apply(bothVersions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
