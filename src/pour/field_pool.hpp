#pragma once
// Memory behind the fields and masks of a fill.
//
// A large fill asks for a handful of blocks of the same few sizes, stage after
// stage and fill after fill. Mapping each one fresh costs a page fault per
// page and an unmap per release, both on the thread that asks. Blocks of
// kPooledMinBytes and more are therefore kept when released and handed out
// again to the next request they fit; a background thread gives back every
// block that has lain idle for the idle delay (about two seconds), so memory
// stays held only while fills follow each other. Smaller requests come from
// the heap as before.
//
// The pool never holds more than the most memory that was in use at once
// since it was last empty: a request no idle block fits first gives back idle
// blocks, oldest first, until the new block stays within that.
#include <chrono>
#include <cstdint>

namespace pour::detail {

// Requests below this many bytes come from the heap.
inline constexpr std::uint64_t kPooledMinBytes = std::uint64_t{256} << 10;

struct PoolBlock {
  void* p = nullptr;  // null when the memory could not be had
  // Bytes of the pooled block behind p, or 0 for heap memory; released with it.
  std::uint64_t capacity = 0;
  bool zero = false;  // every byte is 0
};

// At least `bytes` bytes. A heap request is zeroed only when `wantZero`.
PoolBlock acquireBlock(std::uint64_t bytes, bool wantZero);

// Gives back a block from acquireBlock; `capacity` as it returned.
void releaseBlock(void* p, std::uint64_t capacity) noexcept;

struct FieldPoolStats {
  std::uint64_t liveBytes = 0;  // pooled blocks handed out
  std::uint64_t idleBytes = 0;  // pooled blocks kept for reuse
  std::uint64_t idleBlocks = 0;
  std::uint64_t maps = 0;    // blocks ever mapped
  std::uint64_t unmaps = 0;  // blocks ever unmapped (counted once the unmap has returned)
  std::uint64_t reuses = 0;  // requests served by an idle block
};
FieldPoolStats fieldPoolStats();

// Gives back every idle block now, on the calling thread.
void trimFieldPool();

// While on, every request comes from the heap as it did before blocks were
// pooled (calloc when zeroed memory is asked for, else malloc): the baseline
// the benchmarks measure the pool against. Blocks already handed out are
// still given back where they came from.
void setFieldPoolBypass(bool on);

// How long a block may lie idle before it is given back.
void setFieldPoolIdleDelay(std::chrono::milliseconds delay);
std::chrono::milliseconds fieldPoolIdleDelay();

}  // namespace pour::detail
