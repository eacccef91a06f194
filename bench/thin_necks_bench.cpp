// The merge and the thin-neck removal on a 4,000 x 4,000 cell grid (16 M
// cells): copper everywhere except around 6,000 round obstacles of 2 to 12
// cells radius, as a dense board region sampled at a fine step.
//
// BM_Merge: stage 3a alone. BM_ThinNecks/<rc>: the whole removal from whole
// obstacle fields at a removal radius of rc cells (rc up to 39: disc tests on
// row runs; above: the exact transform). BM_CutThinNecks/<rc>: the removal as
// the fill runs it, from the blockers stage 2 has recorded.
// BM_Distances/<w>: one transform of the blocker mask, w ≤ 40 bounded, else
// exact. Threads: the default arena (all cores).
// BM_StandardCutThinNecks/<threads>: the removal of the standard board at
// ~40 M cells from the blockers its stage 2 records (0: the program's pool
// size).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include "field_copy.hpp"
#include "pour/distance_transform.hpp"
#include "pour/grid.hpp"
#include "pour/stages.hpp"
#include "pour/thin_necks.hpp"
#include "support/standard_board.hpp"

namespace {

constexpr std::uint64_t kSide = 4'000;
// Cell step in the grid's length unit. Obstacle distances are cell counts times kStep, and
// minWidth is 2·rc·kStep, so the benchmark argument rc counts cells.
constexpr double kStep = 5'000;

// Inputs shared by every benchmark. zone stays at the clamp everywhere, so the merged fill depends
// only on obstacle. fill holds the merged field that each removal restarts from, and blocked holds
// 1 where obstacle ≤ 0.
struct Scene {
  pour::PourGrid grid;
  std::vector<float> zone, obstacle, fill;
  std::vector<std::uint8_t> blocked;
};

// Built once, in a function-local static on the first call, so the setup cost lies outside every
// timed loop and all benchmarks read the same constant data.
const Scene& scene() {
  static const Scene s = [] {
    Scene t;
    t.grid.step = kStep;
    t.grid.nx = t.grid.ny = kSide;
    t.grid.n = kSide * kSide;
    // Four cells, i.e. 20,000. Zone and obstacle both start at this value, which marks a cell as
    // no nearer than the clamp to anything.
    t.grid.clampDist = 4 * kStep;
    t.grid.clampDistF = static_cast<float>(t.grid.clampDist);
    const float c = t.grid.clampDistF;
    t.zone.assign(t.grid.n, c);
    t.obstacle.assign(t.grid.n, c);
    // A fixed seed makes every run place the same 6,000 discs.
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> pos(0, static_cast<int>(kSide) - 1), radius(2, 12);
    for (int d = 0; d < 6'000; ++d) {
      const int cx = pos(rng), cy = pos(rng), r = radius(rng);
      // The box reaches r+4 cells past the centre. A cell beyond it on either axis lies more than
      // 4 cells outside the disc edge, so its value would exceed the clamp and could not lower the
      // stored value.
      for (int j = cy - r - 4; j <= cy + r + 4; ++j) {
        for (int i = cx - r - 4; i <= cx + r + 4; ++i) {
          if (i < 0 || j < 0 || i >= static_cast<int>(kSide) || j >= static_cast<int>(kSide)) continue;
          // Signed distance in cells from the disc edge, negative inside. For example, the centre
          // cell of an r = 5 disc gives −5, i.e. −25,000, which the next lines clamp to −20,000.
          const double dist = std::sqrt(double((i - cx) * (i - cx) + (j - cy) * (j - cy))) - r;
          const float v = static_cast<float>(dist * kStep);
          float& cell = t.obstacle[static_cast<std::uint64_t>(j) * kSide + static_cast<std::uint64_t>(i)];
          // Keeping the minimum joins overlapping discs. Values are clamped below at −clampDist,
          // and since each cell starts at +clampDist, no stored value ever exceeds it.
          if (v < cell) cell = v < -c ? -c : v;
        }
      }
    }
    // The merged field becomes the baseline copy that each removal iteration restores.
    const pour::Field merged = pour::mergeFields(t.grid, t.zone.data(), t.obstacle.data(), nullptr);
    t.fill.assign(merged.get(), merged.get() + t.grid.n);
    t.blocked.resize(t.grid.n);
    // Cells on or inside an obstacle edge: the input both for the stage-2 blocker rows and for the
    // distance transform.
    for (std::uint64_t k = 0; k < t.grid.n; ++k) t.blocked[k] = t.obstacle[k] <= 0 ? 1 : 0;
    return t;
  }();
  return s;
}

// Times mergeFields alone on the fixed scene. Items are cells per iteration.
void BM_Merge(benchmark::State& state) {
  const Scene& s = scene();
  for (auto _ : state) {
    pour::Field f = pour::mergeFields(s.grid, s.zone.data(), s.obstacle.data(), nullptr);
    benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.grid.n));
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThinNecks(benchmark::State& state) {
  const Scene& s = scene();
  // rc in cells. For example, rc = 10 gives minWidth = 2·10·5,000 = 100,000.
  const double rc = static_cast<double>(state.range(0));
  pour::Input in;
  in.step = kStep;
  in.zone.minWidth = 2 * rc * kStep;
  std::vector<float> fill(s.grid.n);
  std::uint64_t cut = 0;
  for (auto _ : state) {
    // removeThinNecks edits fill in place, so each iteration restores the merged field with timing
    // paused.
    state.PauseTiming();
    std::memcpy(fill.data(), s.fill.data(), s.fill.size() * sizeof(float));
    state.ResumeTiming();
    pour::removeThinNecks(in, s.grid, fill.data(), s.obstacle.data(), nullptr, [](pour::ThinMark) {});
    benchmark::DoNotOptimize(fill.data());
  }
  // Counted once after the loop and outside timing: the cells the last iteration changed relative
  // to the merged field.
  for (std::uint64_t k = 0; k < s.grid.n; ++k) cut += fill[k] != s.fill[k] ? 1 : 0;
  state.counters["cut_cells"] = static_cast<double>(cut);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.grid.n));
}
// Arguments 39 and 41 sit on either side of the switch the header describes, between disc tests on
// row runs and the exact transform.
BENCHMARK(BM_ThinNecks)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Arg(39)->Arg(41)->Arg(80)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CutThinNecks(benchmark::State& state) {
  const Scene& s = scene();
  const double rc = static_cast<double>(state.range(0));
  pour::Input in;
  in.step = kStep;
  in.zone.minWidth = 2 * rc * kStep;
  // Params and layout come from the same minWidth and step that cutThinNecks receives, so the
  // recorded blockers match what it expects.
  const pour::ThinNeckParams params = pour::thinNeckParams(in.zone.minWidth, in.step);
  const pour::BlockerLayout layout = pour::blockerLayout(params);
  // The blockers as stage 2 records them, row by row.
  std::vector<std::uint8_t> blockers(s.grid.n);
  // Each copper row takes copperRowBytes(kSide) bytes, and the buffer holds kSide such rows back
  // to back.
  const std::uint64_t copperBytes = pour::copperRowBytes(kSide);
  std::vector<std::uint8_t> copper(copperBytes * kSide);
  {
    // One scratch object is reused for every row.
    pour::RunScratch scratch(kSide);
    for (std::uint64_t j = 0; j < kSide; ++j) {
      pour::storeBlockerRow(s.blocked.data() + j * kSide, kSide, layout, blockers.data() + j * kSide, scratch);
      pour::copperRow(s.fill.data() + j * kSide, kSide, copper.data() + j * copperBytes);
    }
  }
  std::vector<float> fill(s.grid.n);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(fill.data(), s.fill.data(), s.fill.size() * sizeof(float));
    // cutThinNecks takes the blockers by move, so a fresh NeckBlockers is allocated and filled
    // with timing paused on every iteration.
    pour::NeckBlockers b;
    b.form = layout.form;
    b.cap = layout.cap;
    b.cells = pour::newCellBytes(s.grid.n);
    std::memcpy(b.cells.get(), blockers.data(), blockers.size());
    // Copper bytes are supplied only for the Runs form.
    if (layout.form == pour::NeckBlockers::Form::Runs) {
      b.copper = pour::newCellBytes(copper.size());
      std::memcpy(b.copper.get(), copper.data(), copper.size());
    }
    b.any = true;
    state.ResumeTiming();
    pour::cutThinNecks(in, s.grid, fill.data(), std::move(b), [](pour::ThinMark) {});
    benchmark::DoNotOptimize(fill.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.grid.n));
}
BENCHMARK(BM_CutThinNecks)->Arg(2)->Arg(5)->Arg(10)->Arg(20)->Arg(39)->Arg(41)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Distances(benchmark::State& state) {
  const Scene& s = scene();
  // The bound passed to cellDistances. Per the header, w ≤ 40 runs the bounded transform and
  // anything larger the exact one.
  const auto w = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    const pour::CellDistances d = pour::cellDistances(s.blocked.data(), kSide, kSide, w);
    // Passing the result's address keeps the transform from being optimised away.
    benchmark::DoNotOptimize(&d);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.grid.n));
}
BENCHMARK(BM_Distances)->Arg(3)->Arg(11)->Arg(21)->Arg(40)->Arg(41)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandardCutThinNecks(benchmark::State& state) {
  // Static, so the ~40 M-cell board is built once for all thread arguments.
  static const pour::Input board = pour::boards::standardBoard(40e6);
  const pour::PourGrid g = pour::makeGrid(pour::zoneBox(board), board.step);
  // The arena size comes from the benchmark argument. Per the header, 0 selects the program's pool
  // size.
  tbb::task_arena arena(bench::threadsArg(state, 0));
  // Owned copies of stage 2's outputs, from which each iteration rebuilds a NeckBlockers to move
  // into cutThinNecks.
  struct Stage2 {
    std::vector<float> fill;
    std::vector<std::uint8_t> cells, copper;
    pour::NeckBlockers::Form form;
    std::uint8_t cap;
    bool any;
  };
  // Runs only on the first call, outside the arena and outside timing, and later thread arguments
  // reuse its result.
  static const Stage2 s2 = [&] {
    pour::Field zone = pour::buildZoneField(board, g);
    const pour::CarvedFields f = pour::carveAndMerge(board, g, zone.get());
    // Row bytes times rows. Copper is copied only when stage 2 produced it.
    const std::uint64_t copperBytes = pour::copperRowBytes(g.nx) * g.ny;
    Stage2 out{std::vector<float>(f.fill.get(), f.fill.get() + g.n),
               std::vector<std::uint8_t>(f.blockers.cells.get(), f.blockers.cells.get() + g.n),
               f.blockers.copper != nullptr
                   ? std::vector<std::uint8_t>(f.blockers.copper.get(), f.blockers.copper.get() + copperBytes)
                   : std::vector<std::uint8_t>(),
               f.blockers.form, f.blockers.cap, f.blockers.any};
    return out;
  }();
  // Allocated once and refilled from s2.fill before each timed run.
  pour::Field fill = pour::newField(g.n);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(fill.get(), s2.fill.data(), g.n * sizeof(float));
    pour::NeckBlockers b;
    b.form = s2.form;
    b.cap = s2.cap;
    b.any = s2.any;
    b.cells = pour::newCellBytes(g.n);
    std::memcpy(b.cells.get(), s2.cells.data(), g.n);
    if (!s2.copper.empty()) {
      b.copper = pour::newCellBytes(s2.copper.size());
      std::memcpy(b.copper.get(), s2.copper.data(), s2.copper.size());
    }
    state.ResumeTiming();
    // Running inside the arena bounds cutThinNecks's parallel work to the arena's thread count.
    arena.execute([&] { pour::cutThinNecks(board, g, fill.get(), std::move(b), [](pour::ThinMark) {}); });
    benchmark::DoNotOptimize(fill.get());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g.n));
}
// One thread against the program's pool size.
BENCHMARK(BM_StandardCutThinNecks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
