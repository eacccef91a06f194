// Serving the embedded front-end: one request per file of the program's own
// table (lookup, decompression, policy and type), the bare lookup, and the
// allocations a lookup makes (reported as a counter; it must stay 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "main/app_context.hpp"
#include "main/frontend_files.hpp"
#include "shell/assets.hpp"
#include "shell/origins.hpp"
#include "support/counting_new.hpp"


namespace {

const shell::Config& config() {
  static const shell::Config c = host::app_context(host::FrontEndFiles::site());
  return c;
}

std::vector<std::string> site_paths() {
  std::vector<std::string> out;
  for (const auto& s : host::FrontEndFiles::site().listing()) out.emplace_back(s.path);
  return out;
}

// One request for one file, by its index in the table's listing.
void BM_AnswerRequest(benchmark::State& state) {
  const auto paths = site_paths();
  const std::string& path = paths.at(static_cast<std::size_t>(state.range(0)));
  const std::string uri = std::string(shell::kAppOrigin) + path;
  std::size_t bytes = 0;
  for (auto _ : state) {
    shell::AssetResponse r = shell::answer_asset_request(config(), uri, shell::kAppOrigin);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void FileArgs(benchmark::internal::Benchmark* b) {
  const std::size_t n = host::FrontEndFiles::site().listing().size();
  for (std::size_t i = 0; i < n; ++i) b->Arg(static_cast<std::int64_t>(i));
}
BENCHMARK(BM_AnswerRequest)->Apply(FileArgs)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("max", [](const std::vector<double>& v) {
      double m = 0;
      for (double x : v) m = x > m ? x : m;
      return m;
    });

// The answer for a folder address walks the fallbacks (three misses first).
void BM_AnswerFallback(benchmark::State& state) {
  const std::string uri = std::string(shell::kAppOrigin) + "/no/such/folder/";
  for (auto _ : state) benchmark::DoNotOptimize(shell::answer_asset_request(config(), uri, shell::kAppOrigin));
}
BENCHMARK(BM_AnswerFallback)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Lookup(benchmark::State& state) {
  const auto files = host::FrontEndFiles::site();
  auto paths = site_paths();
  paths.emplace_back("/no/such/file.js");
  long allocations = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const long before = g_allocations.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(files.find(paths[i]));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    i = i + 1 == paths.size() ? 0 : i + 1;
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("a lookup allocated");
}
BENCHMARK(BM_Lookup);

}  // namespace
BENCHMARK_MAIN();
