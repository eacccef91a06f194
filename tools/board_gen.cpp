// board-gen: prints the pour_fill argument object of a generated board, one
// line on stdout, ready for pour-cli's standard input.
//
//   board-gen --standard CELLS [--seed S]   the standard two-layer board at
//                                           about CELLS grid cells
//   board-gen --random SEED [--cells CELLS] an awkward board (default
//                                           1,000,000 cells at most)
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/input_json.hpp"
#include "support/standard_board.hpp"

namespace {

int usage() {
  std::fputs("usage: board-gen --standard CELLS [--seed S] | --random SEED [--cells CELLS]\n", stderr);
  return 2;
}

bool readCount(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v > 0)) return false;
  out = v;
  return true;
}

bool readSeed(const char* text, std::uint64_t& out) {
  // strtoull takes a sign, and "-1" wraps to the largest seed: digits only.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  enum class Kind { None, Standard, Random } kind = Kind::None;
  double cells = 1e6;
  std::uint64_t seed = 1;
  bool seedGiven = false, cellsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--standard" && kind == Kind::None && readCount(value, cells)) {
      kind = Kind::Standard;
    } else if (arg == "--random" && kind == Kind::None && readSeed(value, seed)) {
      kind = Kind::Random;
    } else if (arg == "--seed" && !seedGiven && readSeed(value, seed)) {
      seedGiven = true;
    } else if (arg == "--cells" && !cellsGiven && readCount(value, cells)) {
      cellsGiven = true;
    } else {
      return usage();
    }
  }
  if (kind == Kind::None || (kind == Kind::Standard && cellsGiven) || (kind == Kind::Random && seedGiven)) {
    return usage();
  }
  const pour::Input in =
      kind == Kind::Standard ? pour::boards::standardBoard(cells, seed) : pour::boards::randomBoard(seed, cells);
  std::string text = pour::boards::fillRequestJson(in);
  text.push_back('\n');
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
