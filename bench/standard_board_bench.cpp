// The whole fill of the standard board (tests/support/standard_board.hpp):
// a 160 × 120 mm two-layer board with one ground zone, at ~40 M cells (the
// page's cell budget) and at ~150 M cells (the cell limit).
//
// Every stage is timed through the driver's own stage points (a TraceSink
// handed to detail::run_plan; counters are named by the stage labels), and
// every time is also given as a multiple of one parallel copy of an f32
// field of the same cell count, measured on the same pool in the same run:
// that ratio stays comparable between machines and between busy and idle
// moments of a shared one.
//
//   StandardBoard/40M/allCPUs    fills on a pool of the program's size
//   StandardBoard/40M/oneCPU     fills on a pool of one thread; also reports
//                                the one-CPU → all-CPU speed-up
//   StandardBoard/40M/peakMemory peak resident memory of one fill, measured
//                                in a fresh child process
//   (the same three for 150M)
//   SmallFill/...                fills of a few thousand cells, where fixed
//                                costs dominate
//
// Pick sizes with --benchmark_filter (e.g. 40M, 150M, SmallFill). The big
// ones take seconds per fill and GBs of memory: run them one at a time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "field_copy.hpp"
#include "main/pour_service.hpp"
#include "main/pour_service_pool.hpp"
#include "pour/driver.hpp"
#include "pour/records.hpp"
#include "pour/stages.hpp"
#include "pour/trace.hpp"
#include "support/standard_board.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The pools the program would use: one thread fewer than the CPUs this
// process may run on, and a pool of one for the one-CPU figures.
host::ComputePool& allCpus() {
  static host::ComputePool pool(host::worker_count());
  return pool;
}
host::ComputePool& oneCpu() {
  static host::ComputePool pool(1);
  return pool;
}

// Keeps the stage lines of one fill. The time of a stage is taken here, from
// one line's arrival to the next (finer than the line's 0.1 ms); the driver
// asks enabled() right after it starts its clock.
class StageTimes final : public pour::TraceSink {
 public:
  bool enabled() override {
    started = last_ = Clock::now();
    return true;
  }
  void write(std::string_view line) override {
    const Clock::time_point now = Clock::now();
    stages.emplace_back(labelOf(line), std::chrono::duration<double, std::milli>(now - last_).count());
    last_ = now;
  }
  std::vector<std::pair<std::string, double>> stages;
  Clock::time_point started;
  Clock::time_point lastLine() const { return last_; }

 private:
  // "  [pour] " + label right-aligned + " " + ms right-aligned + " ms\n".
  static std::string labelOf(std::string_view line) {
    constexpr std::string_view kHead = "  [pour] ";
    constexpr std::string_view kTail = " ms\n";
    if (line.substr(0, kHead.size()) == kHead) line.remove_prefix(kHead.size());
    if (line.size() >= kTail.size() && line.substr(line.size() - kTail.size()) == kTail) {
      line.remove_suffix(kTail.size());
    }
    const std::size_t numberAt = line.find_last_of(' ');
    if (numberAt != std::string_view::npos) line = line.substr(0, numberAt);
    const std::size_t first = line.find_first_not_of(' ');
    const std::size_t last = line.find_last_not_of(' ');
    return first == std::string_view::npos ? std::string() : std::string(line.substr(first, last - first + 1));
  }
  Clock::time_point last_ = Clock::now();
};

struct TimedFill {
  double wholeMs = 0;
  double beforeMs = 0;  // from the call to the driver's clock start
  double afterMs = 0;   // from the last stage line to the return
  std::vector<std::pair<std::string, double>> stages;
  std::size_t polys = 0;
};

// One fill on `pool`, timed from inside the pool (the hand-off to the pool
// is not the fill's).
TimedFill timedFill(host::ComputePool& pool, const pour::Input& in, bool withStages) {
  static const pour::detail::StageTable kRealStages;
  static std::atomic<std::uint64_t> counter{1};
  static const std::uint64_t generation = 1;
  TimedFill out;
  StageTimes sink;
  pool.run([&] {
    const Clock::time_point t0 = Clock::now();
    pour::Result<pour::FillOutput> r =
        pour::detail::run_plan(in, counter, generation, kRealStages, withStages ? &sink : nullptr);
    const Clock::time_point t1 = Clock::now();
    out.wholeMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (withStages) {
      out.beforeMs = std::chrono::duration<double, std::milli>(sink.started - t0).count();
      out.afterMs = std::chrono::duration<double, std::milli>(t1 - sink.lastLine()).count();
    }
    if (!r.ok()) {
      std::fprintf(stderr, "fill failed: %s\n", r.error().c_str());
      std::abort();
    }
    out.polys = r.value().polys.size();
  });
  out.stages = std::move(sink.stages);
  return out;
}

// One copy of `copy`'s field on `pool`, timed from inside the pool.
double timedCopy(host::ComputePool& pool, bench::FieldCopy& copy) {
  double took = 0;
  pool.run([&] { took = copy.ms(); });
  return took;
}

constexpr int kCopiesPerRound = 5;

const pour::Input& standardInput(double cells) {
  static std::map<double, pour::Input> cache;
  auto it = cache.find(cells);
  if (it == cache.end()) it = cache.emplace(cells, pour::boards::standardBoard(cells)).first;
  return it->second;
}

// Per-stage and whole-fill milliseconds and their multiples of one copy.
// Medians, and the quickest fill and copy as well: on a busy machine the
// quickest runs are the ones least disturbed.
void reportFills(benchmark::State& state, const std::vector<TimedFill>& fills, const std::vector<double>& copies) {
  const double copyMs = median(copies);
  std::map<std::string, std::vector<double>> byStage;
  std::vector<double> whole, before, after;
  for (const TimedFill& f : fills) {
    whole.push_back(f.wholeMs);
    before.push_back(f.beforeMs);
    after.push_back(f.afterMs);
    for (const auto& [label, ms] : f.stages) byStage[label].push_back(ms);
  }
  for (const auto& [label, times] : byStage) {
    const double ms = median(times);
    state.counters[label + " ms"] = ms;
    state.counters[label + " /copy"] = ms / copyMs;
  }
  const double fillMs = median(whole);
  state.counters["fill ms"] = fillMs;
  state.counters["fill /copy"] = fillMs / copyMs;
  state.counters["copy ms"] = copyMs;
  state.counters["fill min ms"] = whole.empty() ? 0 : *std::min_element(whole.begin(), whole.end());
  state.counters["copy min ms"] = copies.empty() ? 0 : *std::min_element(copies.begin(), copies.end());
  // Time the stage lines do not show: validation and grid set-up before the
  // first, the driver's own clean-up after the last.
  state.counters["before stages ms"] = median(before);
  state.counters["after stages ms"] = median(after);
  state.counters["polys"] = fills.empty() ? 0 : static_cast<double>(fills.back().polys);
}

// Fills of the standard board at `cells` on all CPUs or on one; each round
// first copies a field a few times, then fills once.
void standardFill(benchmark::State& state, double cells, bool one) {
  const pour::Input& in = standardInput(cells);
  host::ComputePool& pool = one ? oneCpu() : allCpus();
  const std::uint64_t n = static_cast<std::uint64_t>(pour::boards::gridCells(in));
  bench::FieldCopy copy(n);
  pool.run([&] { copy.warm(); });
  if (!one) timedFill(pool, in, false);  // the first fill of a process pays for more than the fill

  std::vector<double> copies;
  std::vector<TimedFill> fills;
  std::vector<double> allCpuWhole;
  for (auto _ : state) {
    for (int k = 0; k < kCopiesPerRound; ++k) copies.push_back(timedCopy(pool, copy));
    fills.push_back(timedFill(pool, in, true));
    state.SetIterationTime(fills.back().wholeMs / 1000);
    if (one) {
      state.PauseTiming();
      allCpuWhole.push_back(timedFill(allCpus(), in, false).wholeMs);
      state.ResumeTiming();
    }
  }
  reportFills(state, fills, copies);
  state.counters["cells"] = static_cast<double>(n);
  state.counters["threads"] = static_cast<double>(pool.size());
  if (one) {
    state.counters["allCPU fill ms"] = median(allCpuWhole);
    state.counters["speed-up"] = state.counters["fill ms"].value / median(allCpuWhole);
  }
}

// ---------------------------------------------------------------- peak memory

constexpr std::string_view kPeakChildFlag = "--peak-memory-child";

// Peak resident set of this process (VmHWM), in KiB; 0 when unknown.
long peakResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// The child: one fill as the program runs it, then its peak memory on stdout.
int peakChild(double cells) {
  const pour::Input in = pour::boards::standardBoard(cells);
  host::ComputePool pool(host::worker_count());
  const TimedFill fill = timedFill(pool, in, false);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %ld %.3f\n", peakResidentKiB(), usage.ru_maxrss, fill.wholeMs);
  return 0;
}

// Runs the child in a fresh process image (so nothing the benchmark process
// has touched counts, and no pool threads are lost to a bare fork) and
// reads what it reports.
void peakMemory(benchmark::State& state, double cells) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    char cellsText[64];
    std::snprintf(cellsText, sizeof cellsText, "%.0f", cells);
    std::string flag(kPeakChildFlag);
    char* argv[] = {const_cast<char*>("standard_board_bench"), flag.data(), cellsText, nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[256];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    long hwmKiB = 0, maxrssKiB = 0;
    double fillMs = 0;
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%ld %ld %lf", &hwmKiB, &maxrssKiB, &fillMs) != 3) {
      state.SkipWithError("peak-memory child failed");
      return;
    }
    state.SetIterationTime(fillMs / 1000);
    state.counters["peak GB"] = static_cast<double>(hwmKiB) * 1024 / 1e9;
    state.counters["peak MiB"] = static_cast<double>(hwmKiB) / 1024;
    state.counters["ru_maxrss MiB"] = static_cast<double>(maxrssKiB) / 1024;
    state.counters["fill ms"] = fillMs;
  }
}

// ---------------------------------------------------------------- small fills

// A few thousand cells: the standard board at 5,000 cells, and 16 awkward
// boards at 3,000 cells each (time per fill).
void smallFills(benchmark::State& state, const std::vector<pour::Input>& inputs, bool one) {
  host::ComputePool& pool = one ? oneCpu() : allCpus();
  std::map<std::string, double> stageMs;  // summed over every fill
  std::size_t fills = 0;
  for (auto _ : state) {
    double ms = 0;
    for (const pour::Input& in : inputs) {
      const TimedFill fill = timedFill(pool, in, true);
      ms += fill.wholeMs;
      for (const auto& [label, took] : fill.stages) stageMs[label] += took;
      ++fills;
    }
    state.SetIterationTime(ms / 1000 / static_cast<double>(inputs.size()));
  }
  // Where the fixed costs sit: the mean time of each stage per fill, in µs.
  for (const auto& [label, total] : stageMs) {
    state.counters[label + " us"] = total * 1000 / static_cast<double>(std::max<std::size_t>(fills, 1));
  }
  double cells = 0;
  for (const pour::Input& in : inputs) cells += pour::boards::gridCells(in);
  state.counters["cells"] = cells / static_cast<double>(inputs.size());
}

std::vector<pour::Input> smallRandomBoards() {
  std::vector<pour::Input> boards;
  for (std::uint64_t seed = 1; seed <= 16; ++seed) boards.push_back(pour::boards::randomBoard(seed, 3'000));
  return boards;
}

void registerAll() {
  struct Size {
    const char* name;
    double cells;
    int allRounds;
    int oneRounds;
  };
  for (const Size& s : {Size{"40M", 40e6, 7, 3}, Size{"150M", 150e6, 3, 2}}) {
    const std::string base = std::string("StandardBoard/") + s.name;
    benchmark::RegisterBenchmark((base + "/allCPUs").c_str(),
                                 [s](benchmark::State& st) { standardFill(st, s.cells, false); })
        ->Iterations(s.allRounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/oneCPU").c_str(),
                                 [s](benchmark::State& st) { standardFill(st, s.cells, true); })
        ->Iterations(s.oneRounds)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((base + "/peakMemory").c_str(), [s](benchmark::State& st) { peakMemory(st, s.cells); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  static const std::vector<pour::Input> standard5k = {pour::boards::standardBoard(5'000)};
  static const std::vector<pour::Input> random3k = smallRandomBoards();
  for (bool one : {false, true}) {
    const char* cpus = one ? "/oneCPU" : "/allCPUs";
    benchmark::RegisterBenchmark((std::string("SmallFill/standard5k") + cpus).c_str(),
                                 [one](benchmark::State& st) { smallFills(st, standard5k, one); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("SmallFill/random3k") + cpus).c_str(),
                                 [one](benchmark::State& st) { smallFills(st, random3k, one); })
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kPeakChildFlag) return peakChild(std::strtod(argv[2], nullptr));
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
