#pragma once
// POUR_TRACE timing lines: one line per finished stage, written from the
// thread that runs the fill.
#include <chrono>
#include <string>
#include <string_view>

namespace pour {

// Where timing lines go. Asked once per fill, right after the clock starts,
// whether it wants lines at all.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual bool enabled() = 0;
  virtual void write(std::string_view line) = 0;
};

// Standard error, switched on by the mere presence of POUR_TRACE (looked up
// on every fill). A failed or partial write is dropped: timing must never
// cost the fill, and a closed pipe must not raise SIGPIPE on the process.
class StderrTraceSink final : public TraceSink {
 public:
  bool enabled() override;
  void write(std::string_view line) override;
};

// "  [pour] " + label right-aligned in 14 Unicode scalar values + " " +
// milliseconds right-aligned in 8 with one decimal + " ms\n". A longer label
// is not cut; the number never depends on the locale.
std::string formatTraceLine(std::string_view label, double ms);

// Milliseconds in a duration, as (whole seconds + nanoseconds / 1e9) · 1000.
double durationMs(std::chrono::steady_clock::duration d);

// The clock of one fill. Reads the clock on construction; when the sink is
// on, each mark() writes the time since the last reading and then reads the
// clock again, so the writing is not billed to the next stage.
class StageClock {
 public:
  explicit StageClock(TraceSink* sink);
  bool on() const { return sink_ != nullptr; }
  void mark(std::string_view label);

 private:
  TraceSink* sink_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace pour
