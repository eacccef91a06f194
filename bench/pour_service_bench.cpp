// Round trips through the program's pour_fill handler, from the command the
// shell would build to the answer on its reply channel: a Limits request,
// which never leaves the task runtime, and a tiny Fill, which goes through the
// generation counter, a blocking job, the lock and the compute pool. Each
// iteration parses its argument text, as the shell does for every call.
//
// Besides the mean that the library reports, `median_us` is the median of the
// individual round trips.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "main/pour_service.hpp"
#include "pour/wire.hpp"
#include "shell/command.hpp"

namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

Answer round_trip(const std::string& args) {
  auto doc = std::make_unique<rapidjson::Document>();
  doc->Parse<pour::kJsonParseFlags>(args.c_str());
  std::promise<Answer> promise;
  std::future<Answer> answer = promise.get_future();
  shell::Command command{"pour_fill", std::move(doc),
                         shell::ReplyChannel([&promise](bool ok, std::string text) {
                           promise.set_value({ok, std::move(text)});
                         })};
  if (!host::invoke_handler(command)) return {false, "declined"};
  return answer.get();
}

void measure(benchmark::State& state, const std::string& args) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Answer answer = round_trip(args);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer.ok) {
      state.SkipWithError(answer.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer.text.data());
  }
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

void BM_LimitsRoundTrip(benchmark::State& state) { measure(state, R"({"req":{"op":"limits"}})"); }

// A 1 mm square zone on a 50 µm grid: about 600 cells, one obstacle.
void BM_TinyFillRoundTrip(benchmark::State& state) {
  measure(state,
          R"({"req":{"op":"fill","input":{)"
          R"("zone":{"pts":[[0,0],[1000000,0],[1000000,1000000],[0,1000000]],"minWidth":0,"thermal":false,"spokes":0,"spokeW":0},)"
          R"("board":{"w":2000000,"h":2000000,"r":0},"clearance":100000,"edge":0,"step":50000,)"
          R"("others":[{"sh":{"t":"cap","ax":200000,"ay":500000,"bx":800000,"by":500000,"r":50000},"c":100000}],)"
          R"("relief":[],"same":[],"spokePads":[]}}})");
}

BENCHMARK(BM_LimitsRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TinyFillRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
