#pragma once
// The one way the program ends on a fatal failure: the message on standard
// error (the window has no console; only a redirected stream shows it), then
// an immediate abort — no clean-up runs and nothing is unwound.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace shell {

[[noreturn]] inline void fatal(std::string_view prefix, std::string_view reason = {}) {
  std::fwrite(prefix.data(), 1, prefix.size(), stderr);
  if (!reason.empty()) std::fwrite(reason.data(), 1, reason.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace shell
