// Stages 5 to 7 on a board-sized grid: 4,000 × 4,000 cells at a 25 µm step,
// a rectangular zone cut by a few thousand round pads and tracks, with their
// clearance already in the field. Thread counts 1 and 8 show the parallel
// share of each stage.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "pour/geometry.hpp"
#include "pour/stages.hpp"

namespace {

using namespace pour;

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
  const auto block = g.cellRange(shapeBounds(cap), g.clampDist);
  if (!block) return;
  for (std::uint64_t j = block->j0; j <= block->j1; ++j) {
    for (std::uint64_t i = block->i0; i <= block->i1; ++i) {
      const double d = g.clamp(capDistance(cap, g.sampleX(i), g.sampleY(j)));
      float& v = b.field[j * g.nx + i];
      v = std::fmin(v, static_cast<float>(d));
    }
  }
}

const Board& board() {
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
    const double w = static_cast<double>(kSide - 5) * kStep;
    out.field.resize(g.n);
    for (std::uint64_t j = 0; j < g.ny; ++j) {
      for (std::uint64_t i = 0; i < g.nx; ++i) {
        const double x = g.sampleX(i), y = g.sampleY(j);
        out.field[j * g.nx + i] = static_cast<float>(g.clamp(std::fmin(std::fmin(x, w - x), std::fmin(y, w - y))));
      }
    }
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> pos(0, w), pad(150'000, 900'000), len(-4e6, 4e6);
    // Pads of the other nets, with clearance, and tracks between them.
    for (int n = 0; n < 3000; ++n) {
      const double x = pos(rng), y = pos(rng);
      carve(out, Cap{x, y, x, y, pad(rng)});
    }
    for (int n = 0; n < 1500; ++n) {
      const double x = pos(rng), y = pos(rng);
      const bool horizontal = n % 2 == 0;
      carve(out, Cap{x, y, x + (horizontal ? len(rng) : 0), y + (horizontal ? 0 : len(rng)), 200'000});
    }
    // Same-net vias: most regions touch one; the rest become islands.
    for (int n = 0; n < 400; ++n) {
      const double x = pos(rng), y = pos(rng);
      out.same.push_back(SameItem{"via" + std::to_string(n % 50), Cap{x, y, x, y, 150'000}});
    }
    return out;
  }();
  return b;
}

template <class F>
void inArena(benchmark::State& state, F&& f) {
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  arena.execute(std::forward<F>(f));
}

void BM_LabelRegions(benchmark::State& state) {
  const Board& b = board();
  std::size_t runs = 0;
  inArena(state, [&] {
    for (auto _ : state) {
      RegionLabels l = labelRegions(b.field.data(), b.grid.nx, b.grid.ny);
      runs = l.parent.size();
      benchmark::DoNotOptimize(l);
    }
  });
  state.counters["runs"] = static_cast<double>(runs);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.grid.n));
}

void BM_RemoveIslands(benchmark::State& state) {
  const Board& b = board();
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
  const IslandResult r = removeIslands(b.grid, field.data(), l, b.same);
  const std::vector<ContourLoop> loops =
      traceContours(field.data(), b.grid.nx, b.grid.ny, b.grid.ox, b.grid.oy, b.grid.step);
  std::size_t polys = 0;
  inArena(state, [&] {
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<ContourLoop> copy = loops;
      state.ResumeTiming();
      std::vector<FillPoly> p = buildFillPolys(std::move(copy), b.grid, l, r.touches);
      polys = p.size();
      benchmark::DoNotOptimize(p);
    }
  });
  state.counters["polys"] = static_cast<double>(polys);
}

BENCHMARK(BM_LabelRegions)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveIslands)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TraceContours)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildFillPolys)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
