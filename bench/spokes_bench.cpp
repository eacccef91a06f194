// Thermal spokes on a 4,000 × 4,000 grid (step 50 µm, a 200 mm board):
// the bar set-up with the band stamp, the merge into the fill, and the whole
// stage, for a few pad counts. Pads are 1.6 mm squares with 4 spokes of
// 0.3 mm and 0.2 mm clearance, so each bar box is about 45 × 14 cells.
// BM_StandardSpokes: the stage on the standard board at ~40 M cells, with
// the zone, obstacle and fill fields its earlier stages make (the bars'
// boxes cover a few percent of the cells there).
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "field_copy.hpp"
#include "pour/grid.hpp"
#include "pour/spokes.hpp"
#include "pour/stages.hpp"
#include "support/pour_grids.hpp"
#include "support/standard_board.hpp"

namespace {

constexpr std::uint64_t kSide = 4'000;
constexpr double kStep = 50'000;

pour::PourGrid bigGrid() { return pour::fixture::gridAt(-2 * kStep, -2 * kStep, kStep, kSide, kSide); }

pour::Input padsInput(std::int64_t pads) {
  pour::Input in;
  in.zone.thermal = true;
  in.zone.spokes = 4;
  in.zone.spokeW = 300'000;
  in.clearance = 200'000;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> pos(0, static_cast<double>(kSide - 5) * kStep);
  for (std::int64_t k = 0; k < pads; ++k) in.spokePads.push_back({pos(rng), pos(rng), 1'600'000, 1'600'000});
  return in;
}

// A field of values spread over ±clampDist, as the earlier stages leave them.
pour::Field spreadField(const pour::PourGrid& g, std::uint32_t seed) {
  pour::Field f = pour::zeroField(g.n);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> val(-g.clampDistF, g.clampDistF);
  for (std::uint64_t k = 0; k < g.n; ++k) f[k] = val(rng);
  return f;
}

// range(0) pads; range(1) arena threads, 0 for the program's pool size (one
// thread shows the kernel's own speed on a busy machine).
void BM_BarsAndStamp(benchmark::State& state) {
  const pour::PourGrid g = bigGrid();
  const pour::Input in = padsInput(state.range(0));
  pour::Field spoke = pour::fillConstant(g.n, -g.clampDistF);
  tbb::task_arena arena(bench::threadsArg(state, 1));
  std::uint64_t cells = 0;
  for (auto _ : state) {
    arena.execute([&] {
      const pour::SpokeBars bars = pour::buildSpokeBars(in, g);
      pour::spokeStampPass(spoke.get(), bars.boxes, bars.bars, g);
      if (cells == 0) {
        for (const pour::SpokeBox& b : bars.boxes) cells += (b.i1 - b.i0 + 1) * (b.j1 - b.j0 + 1);
      }
    });
    benchmark::DoNotOptimize(spoke.get());
  }
  state.counters["box_cells"] = static_cast<double>(cells);
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BarsAndStamp)
    ->ArgsProduct({{500, 2'000, 20'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Merge(benchmark::State& state) {
  const pour::PourGrid g = bigGrid();
  pour::Field fill = spreadField(g, 1);
  const pour::Field spoke = spreadField(g, 2);
  const pour::Field zone = spreadField(g, 3);
  const pour::Field obstacle = spreadField(g, 4);
  for (auto _ : state) {
    pour::spokeMergePass(fill.get(), spoke.get(), zone.get(), obstacle.get(), g.n);
    benchmark::DoNotOptimize(fill.get());
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(g.n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole stage: spoke field, bars, stamp, merge and release.
void BM_DrawSpokes(benchmark::State& state) {
  const pour::PourGrid g = bigGrid();
  const pour::Input in = padsInput(state.range(0));
  pour::Field fill = spreadField(g, 1);
  const pour::Field zone = spreadField(g, 3);
  const pour::Field obstacle = spreadField(g, 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pour::drawSpokes(in, g, fill.get(), zone.get(), obstacle.get()));
  }
}
BENCHMARK(BM_DrawSpokes)->Arg(2'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): arena threads, 0 for the program's pool size.
void BM_StandardSpokes(benchmark::State& state) {
  struct Fields {
    pour::Input in = pour::boards::standardBoard(40e6);
    pour::PourGrid g = pour::makeGrid(pour::zoneBox(in), in.step);
    pour::Field zone = pour::buildZoneField(in, g);
    pour::ObstacleFields obstacles = pour::buildObstacleFields(in, g);
    pour::Field fill = pour::mergeFields(g, zone.get(), obstacles.obstacle.get(), obstacles.relief.get());
  };
  static Fields f;
  tbb::task_arena arena(bench::threadsArg(state, 0));
  for (auto _ : state) {
    arena.execute([&] {
      benchmark::DoNotOptimize(pour::drawSpokes(f.in, f.g, f.fill.get(), f.zone.get(), f.obstacles.obstacle.get()));
    });
  }
}
BENCHMARK(BM_StandardSpokes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
