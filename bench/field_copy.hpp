#pragma once
// The yardstick of the fill's benchmarks: one parallel copy of an f32 field
// of the same cell count, timed on the same arena in the same run, so a
// stage's time reads as a number of field copies whatever the machine's load.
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

namespace bench {

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Median milliseconds of a parallel copy between two warm f32 fields of n
// cells, in chunks of 65,536 cells.
inline double copyMs(tbb::task_arena& arena, std::uint64_t n) {
  const std::unique_ptr<float[]> src(new float[n]), dst(new float[n]);
  constexpr std::uint64_t kChunk = 65'536;
  std::vector<double> times;
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kChunk), [&](const tbb::blocked_range<std::uint64_t>& r) {
      for (std::uint64_t k = r.begin(); k < r.end(); ++k) src[k] = dst[k] = static_cast<float>(k & 1023);
    });
    for (int round = 0; round < 9; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kChunk), [&](const tbb::blocked_range<std::uint64_t>& r) {
        std::memcpy(dst.get() + r.begin(), src.get() + r.begin(), (r.end() - r.begin()) * sizeof(float));
      });
      times.push_back(msSince(t0));
      benchmark::DoNotOptimize(dst.get());
    }
  });
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace bench
