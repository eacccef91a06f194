#pragma once
// The native fill of one zone: validation, the grid, the stage plan with its
// cancellation checks, the optional POUR_TRACE timing lines and the totals.
#include <atomic>
#include <cstdint>

#include "pour/records.hpp"
#include "pour/result.hpp"

namespace pour {

// The text a superseded request ends with.
inline constexpr const char* kCancelledText = "취소됨";

// Must be called on a thread of the compute pool (a tbb::task_arena): its
// parallel loops run on whatever arena the calling thread is in. `counter` is
// the process-wide generation counter (passed in so tests can own one);
// `generation` is the job's own number. Returns kCancelledText as soon as a
// check finds counter != generation.
Result<FillOutput> pour_compute(const Input& input, const std::atomic<std::uint64_t>& counter,
                                const std::uint64_t& generation);

}  // namespace pour
