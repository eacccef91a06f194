#pragma once
// What the fill's benchmarks share: the thread-count argument, and the
// yardstick they report against, one parallel copy of an f32 field of the
// same cell count, timed on the same arena in the same run, so a stage's time
// reads as a number of field copies whatever the machine's load.
#include <benchmark/benchmark.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "main/pour_service.hpp"

namespace bench {

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The arena size given by argument `index`: that many threads, or with 0 the
// size of the program's own compute pool.
inline int threadsArg(const benchmark::State& state, int index) {
  const std::int64_t threads = state.range(index);
  return threads == 0 ? static_cast<int>(host::worker_count()) : static_cast<int>(threads);
}

// Two f32 fields of n cells and one parallel copy between them, in chunks of
// 65,536 cells as the fill's own whole-field loops are. warm() and ms() run
// their loops in the calling thread's arena: call them from inside the arena
// or pool being measured, warm() first.
class FieldCopy {
 public:
  explicit FieldCopy(std::uint64_t n) : n_(n), src_(new float[n]), dst_(new float[n]) {}

  // Writes every cell of both fields, so that no copy pays for first touches.
  void warm() {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_, kChunk), [&](const tbb::blocked_range<std::uint64_t>& r) {
      for (std::uint64_t k = r.begin(); k < r.end(); ++k) {
        src_[k] = static_cast<float>(k & 1023);
        dst_[k] = 0;
      }
    });
  }

  // Milliseconds of one copy.
  double ms() {
    const auto t0 = std::chrono::steady_clock::now();
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n_, kChunk), [&](const tbb::blocked_range<std::uint64_t>& r) {
      std::memcpy(dst_.get() + r.begin(), src_.get() + r.begin(), (r.end() - r.begin()) * sizeof(float));
    });
    const double took = msSince(t0);
    benchmark::DoNotOptimize(dst_.get());
    benchmark::ClobberMemory();
    return took;
  }

 private:
  static constexpr std::uint64_t kChunk = 65'536;
  std::uint64_t n_;
  std::unique_ptr<float[]> src_;
  std::unique_ptr<float[]> dst_;
};

// Median milliseconds of nine copies between two warm fields of n cells on
// `arena`.
inline double copyMs(tbb::task_arena& arena, std::uint64_t n) {
  FieldCopy copy(n);
  std::vector<double> times;
  arena.execute([&] {
    copy.warm();
    for (int round = 0; round < 9; ++round) times.push_back(copy.ms());
  });
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// A stage's median and quickest milliseconds over `times`, and the median as
// a multiple of `copy`, the milliseconds of one field copy.
inline void report(benchmark::State& state, std::vector<double> times, double copy) {
  std::sort(times.begin(), times.end());
  state.counters["ms"] = times[times.size() / 2];
  state.counters["min ms"] = times.front();
  state.counters["/copy"] = times[times.size() / 2] / copy;
  state.counters["copy ms"] = copy;
}

}  // namespace bench
