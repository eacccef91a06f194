// Argument texts of pour_fill through the runner's path: the shell's body
// parse, decodePourReq, the Limits reply or the fill's validation, the fill
// itself on small grids, writeReply, and the reply read back as JSON.
//
// Every outcome must be a reply that reads back as JSON, or an error text;
// both must be valid UTF-8, since the shell hands either to the page as a
// JSON string. Anything else (a crash, a sanitizer report, a reply that does
// not read back) ends the run.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <rapidjson/error/en.h>

#include "pour/driver.hpp"
#include "pour/grid.hpp"
#include "pour/stages.hpp"
#include "pour/wire.hpp"
#include "shell/ipc.hpp"
#include "shell/json_reader.hpp"

namespace {

// Grids beyond this many cells are validated but not computed: the fuzzer
// looks for faults, and large fills only make each run slower.
constexpr std::uint64_t kMaxFuzzCells = 200'000;

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "pour_args_fuzz: %s: %.*s\n", what, static_cast<int>(text.size() > 300 ? 300 : text.size()),
               text.data());
  std::abort();
}

// Decodes code points one by one, independently of the reader under test.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void checkError(std::string_view text) {
  if (text.empty()) fault("empty error text", text);
  if (!validUtf8(text)) fault("error text is not UTF-8", text);
}

void checkReply(const std::string& reply) {
  if (!validUtf8(reply)) fault("reply is not UTF-8", reply);
  rapidjson::Document back;
  const rapidjson::ParseResult r = shell::read_json(reply, back);
  if (r.IsError()) fault(rapidjson::GetParseError_En(r.Code()), reply);
  if (!back.IsObject()) fault("reply is not an object", reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One compute thread: the fill's results do not depend on the count, and a
  // single thread keeps each run short and its reports readable.
  static tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
  static tbb::task_arena arena(1);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  shell::ParsedArgs parsed = shell::parse_ipc_body("pour_fill", false, text);
  if (!parsed.args) {
    checkError(parsed.error);
    return 0;
  }
  const shell::JsonArgs& args = std::get<shell::JsonArgs>(*parsed.args);
  pour::Result<pour::PourReq> request = pour::decodePourReq(*args);
  if (!request) {
    checkError(request.error());
    return 0;
  }
  if (std::holds_alternative<pour::Limits>(request.value())) {
    pour::PourLimits limits;
    limits.threads = 7;
    checkReply(pour::writeReply(limits));
    return 0;
  }

  const pour::Input& input = std::get<pour::Fill>(request.value()).input;
  if (const char* refusal = pour::detail::validateInput(input)) {
    checkError(refusal);
    return 0;
  }
  const pour::Bounds box = pour::zoneBox(input);
  if (!box.empty() && pour::makeGrid(box, input.step).n > kMaxFuzzCells) return 0;

  const std::atomic<std::uint64_t> counter{1};
  const std::uint64_t generation = 1;
  pour::Result<pour::FillOutput> output =
      arena.execute([&] { return pour::pour_compute(input, counter, generation); });
  if (!output) {
    checkError(output.error());
    return 0;
  }
  checkReply(pour::writeReply(output.value()));
  return 0;
}
