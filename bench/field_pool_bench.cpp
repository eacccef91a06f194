// Field memory: pooled blocks against plain calloc/free, measured in the same
// run, at 40 M cells (the page's cell budget).
//
// BM_FieldSequence: the requests and releases of one fill in the driver's
// order, each field or mask written once in parallel as its stage would.
//   mode 0 "calloc": calloc/malloc and free, as the fill did before pooling;
//   mode 1 "pool warm": fills that follow each other, blocks reused;
//   mode 2 "pool cold": the first fill after the pool has been trimmed.
// BM_WholeFill: the real fill of the standard board on the same modes (mode 0
// bypasses the pool), with each stage's milliseconds as counters.
// BM_SmallFill: the standard board at a few thousand cells, whose fields the
// pool leaves on the heap.
//
// Second argument: arena threads, 0 for the program's pool size.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "field_copy.hpp"
#include "pour/field_pool.hpp"
#include "pour/grid.hpp"
#include "pour/records.hpp"
#include "pour/stages.hpp"
#include "pour/trace.hpp"
#include "support/standard_board.hpp"

namespace {

constexpr std::uint64_t kCells = 40'000'000;
constexpr std::uint64_t kChunk = 65'536;

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Page faults per iteration, as a counter.
void reportFaults(benchmark::State& state, long before) {
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(minorFaults() - before), benchmark::Counter::kAvgIterations);
}

const char* modeName(std::int64_t mode) {
  switch (mode) {
    case 0:
      return "calloc";
    case 1:
      return "pool warm";
    default:
      return "pool cold";
  }
}

// Writes every element once in parallel, as a stage that fills its output.
template <typename T>
void writeAll(T* p, std::uint64_t n, T v) {
  const std::uint64_t chunks = (n + kChunk - 1) / kChunk;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c != r.end(); ++c) {
      std::fill(p + c * kChunk, p + std::min(n, (c + 1) * kChunk), v);
    }
  });
}

// The fill's memory as it was: every field fresh from calloc (so fresh pages
// from the kernel), masks from malloc, each freed after its last reader.
struct Plain {
  template <typename T>
  struct Deleter {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  template <typename T>
  using Ptr = std::unique_ptr<T[], Deleter<T>>;
  static Ptr<float> zero(std::uint64_t n) { return Ptr<float>(static_cast<float*>(std::calloc(n, sizeof(float)))); }
  static Ptr<float> fresh(std::uint64_t n) { return zero(n); }
  static Ptr<float> constant(std::uint64_t n, float v) {
    Ptr<float> f = zero(n);
    writeAll(f.get(), n, v);
    return f;
  }
  template <typename T>
  static Ptr<T> scratch(std::uint64_t n) {
    return Ptr<T>(static_cast<T*>(std::malloc(n * sizeof(T))));
  }
};

struct Pooled {
  static pour::Field zero(std::uint64_t n) { return pour::zeroField(n); }
  static pour::Field fresh(std::uint64_t n) { return pour::newField(n); }
  static pour::Field constant(std::uint64_t n, float v) { return pour::fillConstant(n, v); }
  template <typename T>
  static pour::CellBytes scratch(std::uint64_t n) {
    return pour::newCellBytes(n * sizeof(T));
  }
};

// One fill's requests in the driver's order. A sparse stage (the zone field)
// writes a few rows; the others write every cell.
template <typename A>
void fillSequence(std::uint64_t n) {
  auto zone = A::zero(n);
  for (std::uint64_t k = 0; k < n; k += n / 64) zone[k] = 1.0f;
  auto obstacle = A::constant(n, 4.0f);
  auto relief = A::constant(n, 4.0f);
  auto fill = A::fresh(n);
  writeAll(fill.get(), n, 1.0f);
  {
    auto blocked = A::template scratch<std::uint8_t>(n);
    writeAll(reinterpret_cast<std::uint8_t*>(blocked.get()), n, std::uint8_t{1});
    auto distances = A::template scratch<std::uint16_t>(n);
    writeAll(reinterpret_cast<std::uint16_t*>(distances.get()), n, std::uint16_t{7});
    auto eroded = A::template scratch<std::uint8_t>(n);
    writeAll(reinterpret_cast<std::uint8_t*>(eroded.get()), n, std::uint8_t{1});
  }
  relief.reset();
  {
    auto spokes = A::constant(n, -4.0f);
    benchmark::DoNotOptimize(spokes.get());
  }
  zone.reset();
  obstacle.reset();
  benchmark::DoNotOptimize(fill.get());
}

void BM_FieldSequence(benchmark::State& state) {
  const std::int64_t mode = state.range(0);
  tbb::task_arena arena(bench::threadsArg(state, 1));
  pour::detail::trimFieldPool();
  const long faults = minorFaults();
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      pour::detail::trimFieldPool();
      state.ResumeTiming();
    }
    arena.execute([&] {
      if (mode == 0) {
        fillSequence<Plain>(kCells);
      } else {
        fillSequence<Pooled>(kCells);
      }
    });
  }
  reportFaults(state, faults);
  pour::detail::trimFieldPool();
  state.SetLabel(modeName(mode));
}

// Adds up each stage's milliseconds from the fill's timing lines.
class StageTotals final : public pour::TraceSink {
 public:
  bool enabled() override { return true; }
  // "  [pour] " + label + " " + milliseconds + " ms": keyed by the label's
  // first word ("1", "3a", ...).
  void write(std::string_view line) override {
    std::istringstream words{std::string(line.substr(line.find("] ") + 2))};
    std::string label, word, number;
    words >> label;
    while (words >> word && word != "ms") number = word;
    totals[label] += std::strtod(number.c_str(), nullptr);
  }
  std::map<std::string, double> totals;
};

void runFills(benchmark::State& state, const pour::Input& in) {
  const std::int64_t mode = state.range(0);
  tbb::task_arena arena(bench::threadsArg(state, 1));
  const pour::detail::StageTable stages;
  const std::atomic<std::uint64_t> counter{0};
  const std::uint64_t generation = 0;
  StageTotals totals;
  pour::detail::trimFieldPool();
  pour::detail::setFieldPoolBypass(mode == 0);
  const long faults = minorFaults();
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      pour::detail::trimFieldPool();
      state.ResumeTiming();
    }
    arena.execute([&] {
      const auto out = pour::detail::run_plan(in, counter, generation, stages, &totals);
      benchmark::DoNotOptimize(out.ok());
    });
  }
  reportFaults(state, faults);
  pour::detail::setFieldPoolBypass(false);
  pour::detail::trimFieldPool();
  for (const auto& [label, ms] : totals.totals) {
    state.counters["ms_" + label] = benchmark::Counter(ms, benchmark::Counter::kAvgIterations);
  }
  state.SetLabel(modeName(mode));
}

void BM_WholeFill(benchmark::State& state) {
  static const pour::Input in = pour::boards::standardBoard(static_cast<double>(kCells));
  runFills(state, in);
}

void BM_SmallFill(benchmark::State& state) {
  static const pour::Input in = pour::boards::standardBoard(5'000);
  runFills(state, in);
}

// {mode, threads} for every mode on the given thread count.
void modesOn(benchmark::internal::Benchmark* b, std::int64_t threads) {
  for (std::int64_t mode : {0, 1, 2}) b->Args({mode, threads});
}
void allThreads(benchmark::internal::Benchmark* b) { modesOn(b, 0); }
void oneThread(benchmark::internal::Benchmark* b) { modesOn(b, 1); }

BENCHMARK(BM_FieldSequence)->Apply(allThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FieldSequence)->Apply(oneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
// A whole fill on one thread takes seconds: a fixed count keeps the run short.
BENCHMARK(BM_WholeFill)->Apply(allThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4);
BENCHMARK(BM_WholeFill)->Apply(oneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_SmallFill)->Apply(allThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallFill)->Apply(oneThread)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
