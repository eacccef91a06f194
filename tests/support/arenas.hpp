#pragma once
// Running a piece of the fill on a chosen number of threads, for tests that
// compare the bytes it gives across thread counts.
#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

namespace pour::fixture {

// f() inside an arena of `threads` threads; returns what f returns.
template <class F>
auto inArena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

// One thread, two, and every thread the machine has.
inline std::vector<int> threadCounts() {
  return {1, 2, std::max(2, static_cast<int>(std::thread::hardware_concurrency()))};
}

}  // namespace pour::fixture
