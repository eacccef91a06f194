/*
 * Turns stage timings into aligned text lines and writes them to standard error. StageClock
 * measures the time since its last reading with durationMs, formats it with formatTraceLine and
 * passes it to its sink. StderrTraceSink writes with SIGPIPE blocked and leaves errno as it found
 * it.
 */
#include "pour/trace.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

namespace pour {

namespace {

constexpr std::size_t kLabelWidth = 14;
constexpr std::size_t kNumberWidth = 8;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t scalarValues(std::string_view utf8) {
  std::size_t count = 0;
  for (char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;  // not a continuation byte
  }
  return count;
}

}  // namespace

bool StderrTraceSink::enabled() { return std::getenv("POUR_TRACE") != nullptr; }

void StderrTraceSink::write(std::string_view line) {
  const int savedErrno = errno;
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // Checked before blocking, so a SIGPIPE already pending from elsewhere is left alone.
  const bool pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  // While SIGPIPE is blocked, a write to a closed pipe fails with EPIPE and leaves the signal
  // pending instead of delivering it.
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);

  bool brokenPipe = false;
  const char* p = line.data();
  std::size_t left = line.size();
  // Partial writes continue from where they stopped and EINTR retries; any other error drops the
  // rest of the line.
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      brokenPipe = errno == EPIPE;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Swallow the SIGPIPE our own write raised, and only that one.
  if (brokenPipe && !pipeWasPending) {
    const timespec zero{};
    // A zero timeout takes the pending SIGPIPE off the queue without waiting.
    sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = savedErrno;
}

std::string formatTraceLine(std::string_view label, double ms) {
  char number[64];
  const auto res = std::to_chars(number, number + sizeof number, ms, std::chars_format::fixed, 1);
  // If the number does not fit in 64 characters, the digits are left empty and only the padding is
  // written.
  const std::string_view digits(number, res.ec == std::errc() ? static_cast<std::size_t>(res.ptr - number) : 0);

  std::string line = "  [pour] ";
  const std::size_t width = scalarValues(label);
  if (width < kLabelWidth) line.append(kLabelWidth - width, ' ');
  line.append(label);
  line.push_back(' ');
  if (digits.size() < kNumberWidth) line.append(kNumberWidth - digits.size(), ' ');
  line.append(digits);
  line.append(" ms\n");
  return line;
}

double durationMs(std::chrono::steady_clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  // Example: 1.5 s gives (1 + 500000000 / 1e9) · 1000 = 1500 ms.
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 1000.0;
}

StageClock::StageClock(TraceSink* sink) : sink_(nullptr), last_(std::chrono::steady_clock::now()) {
  if (sink != nullptr && sink->enabled()) sink_ = sink;
}

void StageClock::mark(std::string_view label) {
  if (sink_ == nullptr) return;
  const double ms = durationMs(std::chrono::steady_clock::now() - last_);
  sink_->write(formatTraceLine(label, ms));
  last_ = std::chrono::steady_clock::now();
}

}  // namespace pour
