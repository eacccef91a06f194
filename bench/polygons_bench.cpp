// Stages 5 to 7 on a board-sized grid: 4,000 × 4,000 cells at a 25 µm step,
// a rectangular zone cut by a few thousand round pads and tracks, with their
// clearance already in the field. Thread counts 1 and 8 show the parallel
// share of each stage.
//
// Stages 6 and 7 also on the standard board at ~40 M cells, as the driver
// hands them their inputs, on one thread and on the program's pool size
// (argument 0), each with its multiple of one parallel copy of an f32 field
// of the same cell count, measured in the same run.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "field_copy.hpp"
#include "pour/geometry.hpp"
#include "pour/stages.hpp"
#include "support/standard_board.hpp"

namespace {

using namespace pour;

// Builds one synthetic board once and times four stage functions on it, each inside a TBB arena
// sized from the benchmark argument. Inputs a stage needs from earlier stages are computed once,
// outside the timed loop. Anything a stage mutates or consumes (the field, the contour loops) is
// copied each iteration with timing paused. The standard-board inputs come from one real driver
// run whose contour and polygon stage hooks are swapped for wrappers that record their arguments
// before calling the real stages.
constexpr std::uint64_t kSide = 4000;
constexpr double kStep = 25'000;

struct Board {
  PourGrid grid;
  std::vector<float> field;  // as stage 4 leaves it
  std::vector<SameItem> same;
};

// Lowers the field to the distance from a capsule minus its radius, within
// the capsule's reach of the clamp distance.
void carve(Board& b, const Cap& cap) {
  const PourGrid& g = b.grid;
  // Only cells within clampDist of the capsule's bounds can change; when none are in reach the
  // function returns without touching the field.
  const auto block = g.cellRange(shapeBounds(cap), g.clampDist);
  if (!block) return;
  for (std::uint64_t j = block->j0; j <= block->j1; ++j) {
    for (std::uint64_t i = block->i0; i <= block->i1; ++i) {
      const double d = g.clamp(capDistance(cap, g.sampleX(i), g.sampleY(j)));
      float& v = b.field[j * g.nx + i];
      // Taking the minimum makes overlapping capsules combine as a union of obstacles, so the
      // order of carving does not matter.
      v = std::fmin(v, static_cast<float>(d));
    }
  }
}

const Board& board() {
  // A function-local static, so the board is built once per process, with thread-safe
  // initialisation; the first benchmark to call board() pays for it.
  static const Board b = [] {
    Board out;
    PourGrid& g = out.grid;
    g.step = kStep;
    g.ox = -2 * kStep;
    g.oy = -2 * kStep;
    g.nx = kSide;
    g.ny = kSide;
    g.n = kSide * kSide;
    g.clampDist = 4 * kStep;
    g.clampDistF = static_cast<float>(g.clampDist);
    // The zone is the square from 0 to w on both axes, w = 3,995 × 25,000 = 99,875,000. The field
    // starts as the distance to the nearest zone edge: positive inside, negative outside, then
    // clamped.
    const double w = static_cast<double>(kSide - 5) * kStep;
    out.field.resize(g.n);
    for (std::uint64_t j = 0; j < g.ny; ++j) {
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        const double x = g.sampleX(i), y = g.sampleY(j);
        out.field[j * g.nx + i] = static_cast<float>(g.clamp(std::fmin(std::fmin(x, w - x), std::fmin(y, w - y))));
      }
    }
    // A fixed seed gives the same board on every run, so counters such as runs, islands and loops
    // compare between runs.
    std::mt19937 rng(1);
    // Pad radii already include clearance, as the board's field expects. Track offsets of up to
    // ±4e6 may run past the zone edge, which carve() tolerates because it works only on the cells
    // in reach.
    std::uniform_real_distribution<double> pos(0, w), pad(150'000, 900'000), len(-4e6, 4e6);
    // Pads of the other nets, with clearance, and tracks between them.
    for (int n = 0; n < 3000; ++n) {
      const double x = pos(rng), y = pos(rng);
      carve(out, Cap{x, y, x, y, pad(rng)});
    }
    for (int n = 0; n < 1500; ++n) {
      const double x = pos(rng), y = pos(rng);
      // Tracks alternate between horizontal (even n) and vertical (odd n).
      const bool horizontal = n % 2 == 0;
      carve(out, Cap{x, y, x + (horizontal ? len(rng) : 0), y + (horizontal ? 0 : len(rng)), 200'000});
    }
    // Same-net vias: most regions touch one; the rest become islands.
    for (int n = 0; n < 400; ++n) {
      const double x = pos(rng), y = pos(rng);
      // Names repeat every 50 vias, so each of the 50 names is shared by 8 vias.
      out.same.push_back(SameItem{"via" + std::to_string(n % 50), Cap{x, y, x, y, 150'000}});
    }
    return out;
  }();
  return b;
}

template <class F>
void inArena(benchmark::State& state, F&& f) {
  // The arena is sized by bench::threadsArg from the benchmark argument, which is 1 or 8 for the
  // grid benchmarks. The parallel work inside the stages then runs with at most that many threads.
  tbb::task_arena arena(bench::threadsArg(state, 0));
  arena.execute(std::forward<F>(f));
}

void BM_LabelRegions(benchmark::State& state) {
  const Board& b = board();
  std::size_t runs = 0;
  inArena(state, [&] {
    for (auto _ : state) {
      RegionLabels l = labelRegions(b.field.data(), b.grid.nx, b.grid.ny);
      // The number of parent entries is the run count that labelRegions produced, reported as the
      // runs counter.
      runs = l.parent.size();
      benchmark::DoNotOptimize(l);
    }
  });
  state.counters["runs"] = static_cast<double>(runs);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.grid.n));
}

void BM_RemoveIslands(benchmark::State& state) {
  const Board& b = board();
  // removeIslands only reads the labels, so they are built once here. The field is written, so
  // each iteration restores it from b.field with timing paused.
  const RegionLabels l = labelRegions(b.field.data(), b.grid.nx, b.grid.ny);
  std::vector<float> field;
  std::uint32_t islands = 0;
  inArena(state, [&] {
    for (auto _ : state) {
      state.PauseTiming();
      field = b.field;
      state.ResumeTiming();
      IslandResult r = removeIslands(b.grid, field.data(), l, b.same);
      islands = r.islands;
      benchmark::DoNotOptimize(r);
    }
  });
  state.counters["islands"] = islands;
}

void BM_TraceContours(benchmark::State& state) {
  const Board& b = board();
  std::size_t loops = 0;
  inArena(state, [&] {
    for (auto _ : state) {
      std::vector<ContourLoop> c = traceContours(b.field.data(), b.grid.nx, b.grid.ny, b.grid.ox, b.grid.oy,
                                                 b.grid.step);
      loops = c.size();
      benchmark::DoNotOptimize(c);
    }
  });
  state.counters["loops"] = static_cast<double>(loops);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.grid.n));
}

void BM_BuildFillPolys(benchmark::State& state) {
  const Board& b = board();
  const RegionLabels l = labelRegions(b.field.data(), b.grid.nx, b.grid.ny);
  std::vector<float> field = b.field;
  // The inputs are chained as the driver chains them: labels, then island removal on a copy of the
  // field, then contours of the cleaned field. The resulting touches and loops feed
  // buildFillPolys.
  const IslandResult r = removeIslands(b.grid, field.data(), l, b.same);
  const std::vector<ContourLoop> loops =
      traceContours(field.data(), b.grid.nx, b.grid.ny, b.grid.ox, b.grid.oy, b.grid.step);
  std::size_t polys = 0;
  inArena(state, [&] {
    for (auto _ : state) {
      state.PauseTiming();
      // buildFillPolys takes its loops by value and they are moved in, so each iteration needs a
      // fresh copy.
      std::vector<ContourLoop> copy = loops;
      state.ResumeTiming();
      std::vector<FillPoly> p = buildFillPolys(std::move(copy), b.grid, l, r.touches);
      polys = p.size();
      benchmark::DoNotOptimize(p);
    }
  });
  state.counters["polys"] = static_cast<double>(polys);
}

// ---------------------------------------------------------------- standard board

// What stages 6 and 7 of a fill of the standard board get from the driver.
struct Captured {
  PourGrid grid;
  std::vector<float> field;
  RegionLabels labels;
  TouchMap touches;
  std::vector<ContourLoop> loops;
};

const Captured& standard() {
  static const Captured c = [] {
    Captured out;
    detail::StageTable stages;
    stages.contours = [&out](const float* f, std::uint64_t nx, std::uint64_t ny, double ox, double oy, double step) {
      // The field is copied here because the contour stage receives it only as a raw pointer that
      // does not outlive the run.
      out.field.assign(f, f + nx * ny);
      return traceContours(f, nx, ny, ox, oy, step);
    };
    stages.polygons = [&out](std::vector<ContourLoop> loops, const PourGrid& g, const RegionLabels& labels,
                             const TouchMap& touches) {
      out.grid = g;
      out.labels = labels;
      out.touches = touches;
      // The loops are copied before they are moved into the real stage below.
      out.loops = loops;
      return buildFillPolys(std::move(loops), g, labels, touches);
    };
    const std::atomic<std::uint64_t> counter{0};
    // Uses counter 0, generation 0 and no trace sink. A failed fill aborts the process, because
    // both standard benchmarks would otherwise time empty inputs.
    if (!detail::run_plan(boards::standardBoard(40e6), counter, 0, stages, nullptr).ok()) std::abort();
    return out;
  }();
  return c;
}

void BM_StandardContours(benchmark::State& state) {
  const Captured& c = standard();
  tbb::task_arena arena(bench::threadsArg(state, 0));
  // copyMs times a parallel copy of the same cell count on this arena; bench::report expresses
  // each stage time as a multiple of it.
  const double copy = bench::copyMs(arena, c.grid.n);
  std::vector<double> times;
  std::size_t loops = 0;
  arena.execute([&] {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<ContourLoop> l =
          traceContours(c.field.data(), c.grid.nx, c.grid.ny, c.grid.ox, c.grid.oy, c.grid.step);
      const double ms = bench::msSince(t0);
      // Manual time covers only the stage call between t0 and now, so the copy and free around it
      // do not count.
      state.SetIterationTime(ms / 1000);
      times.push_back(ms);
      loops = l.size();
      state.PauseTiming();
      // Swapping with an empty vector frees the loops inside the paused section rather than at the
      // next assignment.
      std::vector<ContourLoop>().swap(l);
      state.ResumeTiming();
    }
  });
  bench::report(state, times, copy);
  state.counters["loops"] = static_cast<double>(loops);
}

void BM_StandardPolygons(benchmark::State& state) {
  const Captured& c = standard();
  tbb::task_arena arena(bench::threadsArg(state, 0));
  const double copy = bench::copyMs(arena, c.grid.n);
  std::vector<double> times;
  std::size_t polys = 0;
  arena.execute([&] {
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<ContourLoop> loops = c.loops;
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<FillPoly> p = buildFillPolys(std::move(loops), c.grid, c.labels, c.touches);
      const double ms = bench::msSince(t0);
      state.SetIterationTime(ms / 1000);
      times.push_back(ms);
      polys = p.size();
      state.PauseTiming();
      std::vector<FillPoly>().swap(p);
      state.ResumeTiming();
    }
  });
  bench::report(state, times, copy);
  state.counters["polys"] = static_cast<double>(polys);
}

BENCHMARK(BM_LabelRegions)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveIslands)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceContours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildFillPolys)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
// Nine fixed iterations per argument; Arg(0) runs on the program's pool size and Arg(1) on one
// thread.
BENCHMARK(BM_StandardContours)->Arg(1)->Arg(0)->Iterations(9)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StandardPolygons)->Arg(1)->Arg(0)->Iterations(9)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
