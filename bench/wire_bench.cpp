// The pour_fill wire format at the sizes of a large board.
//
// (a) Decoding a Fill request of 400,000 list items. The baseline is
//     RapidJSON's own full-precision parse, which the program used before its
//     own reader (shell::read_json). BM_ParseDecode times, within the same
//     iterations, the old parse, the reader and decodePourReq, and reports
//     `ratio`, reader + decode over the old parse alone (goal: <= 2.0), and
//     `read_ratio`, the reader alone over the old parse.
// (b) writeReply of a FillOutput with 100,000 polygon points in all, as
//     bytes/second (goal: >= 300 MB/s).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "pour/records.hpp"
#include "pour/wire.hpp"
#include "shell/json_reader.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// JavaScript's number text (shortest round trip, no ".0" on whole values),
// which is what the page's JSON.stringify sends.
void jsNumber(std::string& out, double v) {
  // Whole values below 1e15 print as integers without ".0". Such doubles are exact and fit long
  // long, so the cast loses nothing. Every other value goes through pour::formatFloat.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    out += std::to_string(static_cast<long long>(v));
    return;
  }
  std::string text = pour::formatFloat(v);
  out += text;
}

// A realistic Fill request with `items` list items: 35% others (caps and
// rectangles, a gap each), 15% relief, 35% same (with ids), 15% spokePads.
// Keys in declaration order, as the page writes them; whole-nanometre
// coordinates, rotations as cosine/sine pairs.
std::string makeFillRequest(int items) {
  // A fixed seed makes every run produce identical request text.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> coord(0, 100'000'000);
  std::uniform_int_distribution<int> size(50'000, 2'000'000);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_real_distribution<double> angle(0, 6.283185307179586);

  auto shape = [&](std::string& out) {
    // About 55% of shapes are caps and the rest rectangles.
    if (percent(rng) < 55) {
      out += R"({"t":"cap","ax":)";
      jsNumber(out, coord(rng));
      out += R"(,"ay":)";
      jsNumber(out, coord(rng));
      out += R"(,"bx":)";
      jsNumber(out, coord(rng));
      out += R"(,"by":)";
      jsNumber(out, coord(rng));
      out += R"(,"r":)";
      // Integer halving keeps the radius a whole number.
      jsNumber(out, size(rng) / 2);
      out += "}";
    } else {
      // Unrotated rectangles print c and s as "1" and "0". About a quarter get a random angle
      // whose fractional cosine and sine take the non-integer number path.
      double c = 1, s = 0;
      if (percent(rng) < 25) {
        const double a = angle(rng);
        c = std::cos(a);
        s = std::sin(a);
      }
      out += R"({"t":"rect","cx":)";
      jsNumber(out, coord(rng));
      out += R"(,"cy":)";
      jsNumber(out, coord(rng));
      out += R"(,"hw":)";
      jsNumber(out, size(rng) / 2);
      out += R"(,"hh":)";
      jsNumber(out, size(rng) / 2);
      out += R"(,"c":)";
      jsNumber(out, c);
      out += R"(,"s":)";
      jsNumber(out, s);
      out += "}";
    }
  };

  // Integer percentages, with the remainder given to pads so the four counts sum to items exactly.
  // For 400,000 items: 140,000 others, 60,000 relief, 140,000 same and 60,000 pads.
  const int nOthers = items * 35 / 100;
  const int nRelief = items * 15 / 100;
  const int nSame = items * 35 / 100;
  const int nPads = items - nOthers - nRelief - nSame;

  std::string out;
  // About 110 bytes per item, so the string rarely needs to reallocate while growing.
  out.reserve(static_cast<std::size_t>(items) * 110);
  out += R"({"req":{"op":"fill","input":{"zone":{"pts":[)";
  // The zone outline always has 2,000 points, whatever the item count.
  for (int i = 0; i < 2000; ++i) {
    if (i) out += ",";
    out += "[";
    jsNumber(out, coord(rng));
    out += ",";
    jsNumber(out, coord(rng));
    out += "]";
  }
  out += R"(],"minWidth":200000,"thermal":true,"spokes":4,"spokeW":300000},)";
  out += R"("board":{"w":100000000,"h":80000000,"r":500000},"clearance":200000,"edge":300000,"step":25000,)";
  out += R"("others":[)";
  for (int i = 0; i < nOthers; ++i) {
    if (i) out += ",";
    out += R"({"sh":)";
    shape(out);
    out += R"(,"c":)";
    // Clearances cycle through 150,000, 200,000, 250,000 and 300,000.
    jsNumber(out, 150'000 + 50'000 * (i % 4));
    out += "}";
  }
  out += R"(],"relief":[)";
  for (int i = 0; i < nRelief; ++i) {
    if (i) out += ",";
    shape(out);
  }
  out += R"(],"same":[)";
  for (int i = 0; i < nSame; ++i) {
    if (i) out += ",";
    // Ids run in groups of 16: for example, i = 17 gives "U1.2".
    out += R"({"id":"U)";
    out += std::to_string(i / 16);
    out += ".";
    out += std::to_string(i % 16 + 1);
    out += R"(","sh":)";
    shape(out);
    out += "}";
  }
  out += R"(],"spokePads":[)";
  for (int i = 0; i < nPads; ++i) {
    if (i) out += ",";
    out += R"({"x":)";
    jsNumber(out, coord(rng));
    out += R"(,"y":)";
    jsNumber(out, coord(rng));
    out += R"(,"w":)";
    jsNumber(out, size(rng));
    out += R"(,"h":)";
    jsNumber(out, size(rng));
    out += "}";
  }
  // Closes spokePads, input, req and the outer object.
  out += "]}}}";
  return out;
}

// Built once and shared by every parse and decode benchmark.
const std::string& fillRequest() {
  static const std::string text = makeFillRequest(400'000);
  return text;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = fillRequest();
  for (auto _ : state) {
    rapidjson::Document doc;
    // Parsed with the same pour::kJsonParseFlags as the old path, as the baseline for the reader.
    doc.Parse<pour::kJsonParseFlags>(text.c_str(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ReadJson(benchmark::State& state) {
  const std::string& text = fillRequest();
  for (auto _ : state) {
    rapidjson::Document doc;
    if (shell::read_json(text, doc).IsError()) state.SkipWithError("read error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);

// The three phases are timed separately on the steady clock inside the same iterations, so the
// ratios compare runs under the same machine conditions.
void BM_ParseDecode(benchmark::State& state) {
  const std::string& text = fillRequest();
  double oldSeconds = 0, readSeconds = 0, decodeSeconds = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    {
      const auto t0 = Clock::now();
      rapidjson::Document old;
      old.Parse<pour::kJsonParseFlags>(text.c_str(), text.size());
      benchmark::DoNotOptimize(old);
      oldSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const auto t0 = Clock::now();
    rapidjson::Document doc;
    // A read or decode failure marks the run as failed and leaves the loop, so no partial times
    // are added.
    if (shell::read_json(text, doc).IsError()) {
      state.SkipWithError("read error");
      break;
    }
    const auto t1 = Clock::now();
    auto req = pour::decodePourReq(doc);
    const auto t2 = Clock::now();
    if (!req.ok()) {
      state.SkipWithError(req.error().c_str());
      break;
    }
    // The request text has op "fill", so the decoded value is expected to hold a Fill.
    const pour::Input& in = std::get<pour::Fill>(req.value()).input;
    // The total across the four lists, e.g. 400,000 for this request.
    items = in.others.size() + in.relief.size() + in.same.size() + in.spokePads.size();
    benchmark::DoNotOptimize(req);
    readSeconds += std::chrono::duration<double>(t1 - t0).count();
    decodeSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["items"] = static_cast<double>(items);
  state.counters["request_MB"] = static_cast<double>(text.size()) / 1e6;
  // Computed only when some old-parse time was recorded, which avoids dividing by zero when the
  // first iteration failed.
  if (oldSeconds > 0) {
    // For example, read 30 ms plus decode 20 ms over an old parse of 40 ms gives 1.25.
    state.counters["ratio"] = (readSeconds + decodeSeconds) / oldSeconds;
    state.counters["read_ratio"] = readSeconds / oldSeconds;
  }
  // Per-iteration averages in milliseconds.
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["old_parse_ms"] = oldSeconds / n * 1e3;
    state.counters["read_ms"] = readSeconds / n * 1e3;
    state.counters["decode_ms"] = decodeSeconds / n * 1e3;
  }
}
BENCHMARK(BM_ParseDecode)->Unit(benchmark::kMillisecond);

// The document is read once outside timing, and each iteration decodes that same document.
void BM_DecodeOnly(benchmark::State& state) {
  const std::string& text = fillRequest();
  rapidjson::Document doc;
  if (shell::read_json(text, doc).IsError()) {
    state.SkipWithError("read error");
    return;
  }
  for (auto _ : state) {
    auto req = pour::decodePourReq(doc);
    if (!req.ok()) {
      state.SkipWithError(req.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

// 200 regions of 400 outline points and one hole of 100 points: 100,000
// points in all, whole nanometres as the fill writes them.
pour::FillOutput makeFillOutput(bool wholeCoordinates) {
  // A fixed seed makes the reply identical on every run.
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<int> coord(0, 100'000'000);
  std::uniform_real_distribution<double> frac(0, 1);
  auto c = [&] {
    // Whole mode gives integer-valued doubles. Otherwise an integer plus a fraction in [0, 1).
    return wholeCoordinates ? static_cast<double>(coord(rng)) : coord(rng) + frac(rng);
  };
  pour::FillOutput out;
  for (int p = 0; p < 200; ++p) {
    pour::FillPoly poly;
    for (int i = 0; i < 400; ++i) poly.outer.push_back({c(), c()});
    pour::Ring hole;
    for (int i = 0; i < 100; ++i) hole.push_back({c(), c()});
    poly.holes.push_back(std::move(hole));
    poly.area = static_cast<double>(coord(rng)) * 12345.0;
    // 32 bytes hold the longest id built here, "U199.2".
    char id[32];
    std::snprintf(id, sizeof id, "U%d.1", p);
    poly.touches.emplace_back(id);
    std::snprintf(id, sizeof id, "U%d.2", p);
    poly.touches.emplace_back(id);
    poly.touches.emplace_back("GND");
    poly.box = {c(), c(), c(), c()};
    out.polys.push_back(std::move(poly));
  }
  out.islands = 3;
  out.step = 25000;
  out.cells = 12800000;
  out.area = 1.2345678901234e15;
  out.spokes = 812;
  return out;
}

// The output is built once outside timing. bytes takes the size of the last reply, which is the
// same on every iteration because the output does not change.
void writeBench(benchmark::State& state, bool whole) {
  const pour::FillOutput out = makeFillOutput(whole);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = pour::writeReply(out);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Reported as bytes per second, to compare with the header's goal.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

// Whole coordinates, as the fill writes them.
void BM_WriteReply(benchmark::State& state) { writeBench(state, true); }
BENCHMARK(BM_WriteReply)->Unit(benchmark::kMillisecond);

// Not what the fill writes (its coordinates are whole): the general float path.
void BM_WriteReplyFractional(benchmark::State& state) { writeBench(state, false); }
// Fractional coordinates.
BENCHMARK(BM_WriteReplyFractional)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
