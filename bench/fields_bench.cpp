// The zone field and the keep-out fields on a 4,000 × 4,000-cell grid
// (a 40 mm square zone sampled every 10 µm), on one thread and on the
// program's pool size.
//
// BM_ZoneField: a 200-point outline, board edge with rounded corners.
// BM_ObstacleFields: 15,000 obstacles (tracks and rotated pads with their
// gaps) and 300 relief pads, as two whole fields.
// BM_CarveAndMerge: the same carving as the fill runs it, merged band by
// band into the zone field and a fill field, with the thin-neck blockers of
// a 0.25 mm minimum width.
// BM_StandardZoneField: the zone field of the standard board at ~40 M cells
// (a rectangle over the whole board: nearly every cell is plain ±clampDist).
// BM_StandardCarveAndMerge: stage 2 of the fill of that board (its items
// cluster unevenly over the bands).
// All report cells/second.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "field_copy.hpp"
#include "pour/grid.hpp"
#include "pour/records.hpp"
#include "pour/stages.hpp"
#include "support/standard_board.hpp"

namespace {

constexpr double kStep = 10'000;                 // 10 µm
constexpr double kSide = 4000 * kStep - 5 * kStep;  // the grid adds 5 cells

pour::Input boardInput() {
  pour::Input in;
  in.step = kStep;
  in.board = {kSide + 2'000'000, kSide + 2'000'000, 1'000'000};
  in.edge = 300'000;
  in.clearance = 200'000;
  // A wavy 200-point outline around the middle of the board.
  const double cx = in.board.w / 2, cy = in.board.h / 2;
  for (int k = 0; k < 200; ++k) {
    const double a = k * 6.283185307179586 / 200;
    const double rad = kSide / 2 * (0.85 + 0.1 * std::sin(7 * a));
    in.zone.pts.push_back({cx + rad * std::cos(a), cy + rad * std::sin(a)});
  }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> pos(0, in.board.w), len(-2'500'000, 2'500'000), ang(0, 6.283185307179586);
  for (int k = 0; k < 10'000; ++k) {  // tracks: 0.25 mm wide, up to 5 mm long
    const double ax = pos(rng), ay = pos(rng);
    in.others.push_back(pour::Carve{pour::Cap{ax, ay, ax + len(rng), ay + len(rng), 125'000}, 200'000});
  }
  for (int k = 0; k < 5'000; ++k) {  // pads: 1.5 × 0.8 mm at any angle
    const double a = ang(rng);
    in.others.push_back(
        pour::Carve{pour::Rect{pos(rng), pos(rng), 750'000, 400'000, std::cos(a), std::sin(a)}, 200'000});
  }
  for (int k = 0; k < 300; ++k) {  // round relief pads, 1.2 mm across
    const double x = pos(rng), y = pos(rng);
    in.relief.push_back(pour::Cap{x, y, x, y, 600'000});
  }
  return in;
}

const pour::Input& input() {
  static const pour::Input in = boardInput();
  return in;
}

pour::PourGrid grid() { return pour::makeGrid(pour::zoneBox(input()), kStep); }

const pour::Input& standard() {
  static const pour::Input board = pour::boards::standardBoard(40e6);
  return board;
}

pour::PourGrid gridOf(const pour::Input& in) { return pour::makeGrid(pour::zoneBox(in), in.step); }

void countCells(benchmark::State& state, const pour::PourGrid& g) {
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(g.n), benchmark::Counter::kIsIterationInvariantRate);
}

void zoneField(benchmark::State& state, const pour::Input& in, const pour::PourGrid& g) {
  tbb::task_arena arena(bench::threadsArg(state, 0));
  for (auto _ : state) {
    arena.execute([&] {
      pour::Field f = pour::buildZoneField(in, g);
      benchmark::DoNotOptimize(f.get());
    });
  }
  countCells(state, g);
}

// Stage 2 lowers the zone field in place: each run starts from an untimed
// copy of it.
void carveAndMerge(benchmark::State& state, const pour::Input& in, const pour::PourGrid& g) {
  tbb::task_arena arena(bench::threadsArg(state, 0));
  const pour::Field zone = arena.execute([&] { return pour::buildZoneField(in, g); });
  pour::Field work = pour::newField(g.n);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.get(), zone.get(), g.n * sizeof(float));
    state.ResumeTiming();
    arena.execute([&] {
      pour::CarvedFields f = pour::carveAndMerge(in, g, work.get());
      benchmark::DoNotOptimize(f.fill.get());
    });
  }
  countCells(state, g);
}

void BM_ZoneField(benchmark::State& state) { zoneField(state, input(), grid()); }

void BM_StandardZoneField(benchmark::State& state) { zoneField(state, standard(), gridOf(standard())); }

void BM_ObstacleFields(benchmark::State& state) {
  const pour::PourGrid g = grid();
  tbb::task_arena arena(bench::threadsArg(state, 0));
  for (auto _ : state) {
    arena.execute([&] {
      pour::ObstacleFields f = pour::buildObstacleFields(input(), g);
      benchmark::DoNotOptimize(f.obstacle.get());
    });
  }
  countCells(state, g);
}

void BM_CarveAndMerge(benchmark::State& state) {
  pour::Input in = input();
  in.zone.minWidth = 250'000;
  carveAndMerge(state, in, grid());
}

void BM_StandardCarveAndMerge(benchmark::State& state) { carveAndMerge(state, standard(), gridOf(standard())); }

// Argument: arena threads, 0 for the program's pool size.
BENCHMARK(BM_ZoneField)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandardZoneField)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObstacleFields)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CarveAndMerge)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StandardCarveAndMerge)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
