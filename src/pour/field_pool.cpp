#include "pour/field_pool.hpp"

#include <sys/mman.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <sanitizer/asan_interface.h>

namespace pour::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks this large start on a huge-page boundary and are marked for huge
// pages: a fill's passes walk whole fields, and the fewer, larger pages take
// 512 times fewer faults to populate and far fewer TLB misses to walk. Their
// size is not rounded up to whole huge pages: the tail is left to small pages
// so that a block holds no more memory than was asked for.
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;
constexpr std::uint64_t kHugeMinBytes = std::uint64_t{4} << 20;

// An idle block may serve a request this much smaller than itself (an eighth):
// enough for the next fill of a slightly smaller grid, too little for a mask
// to take a field's block.
constexpr std::uint64_t kSlackShift = 3;

constexpr std::chrono::milliseconds kDefaultIdleDelay{2000};

std::atomic<bool> g_bypass{false};

std::uint64_t pageSize() {
  static const std::uint64_t size = [] {
    const long v = sysconf(_SC_PAGESIZE);
    return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{4096};
  }();
  return size;
}

std::uint64_t roundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

std::uint64_t capacityFor(std::uint64_t bytes) { return roundUp(bytes, pageSize()); }

// A fresh anonymous mapping of `capacity` bytes (all zero), or null.
void* mapBlock(std::uint64_t capacity) {
  if (capacity < kHugeMinBytes) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Over-map by one huge page and cut off what lies outside the aligned part.
  const std::uint64_t span = capacity + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
  if (aligned > base) munmap(raw, aligned - base);
  const std::uintptr_t tail = aligned + capacity;
  if (base + span > tail) munmap(reinterpret_cast<void*>(tail), base + span - tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Only advice: without huge pages the block still works.
  madvise(p, capacity, MADV_HUGEPAGE);
  return p;
}

void unmapBlock(void* p, std::uint64_t capacity) {
  ASAN_UNPOISON_MEMORY_REGION(p, capacity);
  munmap(p, capacity);
}

// The race detector cannot see the task library hand work between threads,
// so cells one fill's tasks wrote and the next fill's tasks write again would
// look like a race. Heap memory does not, because the detector forgets what
// it knew of memory that is freed and allocated again; a block mapped anew in
// place is forgotten the same way.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemapOnReuse = true;
#elif defined(__has_feature)
constexpr bool kRemapOnReuse = __has_feature(thread_sanitizer);  // clang says so only this way
#else
constexpr bool kRemapOnReuse = false;
#endif

struct Idle {
  void* p;
  std::uint64_t capacity;
  Clock::time_point since;
};

class Pool {
 public:
  Pool() {
    // A forked child gets none of the process's other threads, the reaper
    // among them; it releases straight to the system instead of pooling.
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] {
                     Pool& pool = instance();
                     pool.forked_ = true;
                     pool.mutex_.unlock();
                   });
  }

  // Never destroyed: fields may still be released, and the reaper may still
  // run, while the process exits.
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  PoolBlock acquire(std::uint64_t bytes);
  void release(void* p, std::uint64_t capacity) noexcept;
  FieldPoolStats stats();
  void trim();
  void setDelay(std::chrono::milliseconds delay);
  std::chrono::milliseconds delay();

 private:
  void startReaper();
  void reap();
  // Takes idle[i] out of the pool; the caller unmaps it after unlocking.
  void takeIdle(std::size_t i, std::vector<Idle>& out);
  void unmapAll(const std::vector<Idle>& blocks);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;  // oldest release first
  std::uint64_t liveBytes_ = 0;
  std::uint64_t idleBytes_ = 0;
  // The most pooled memory handed out at once since the pool was last empty.
  std::uint64_t ceiling_ = 0;
  std::uint64_t maps_ = 0;
  std::uint64_t unmaps_ = 0;
  std::uint64_t reuses_ = 0;
  std::chrono::milliseconds delay_ = kDefaultIdleDelay;
  bool reaperStarted_ = false;
  bool noReaper_ = false;  // the thread could not be started: nothing is kept
  bool forked_ = false;
};

void Pool::takeIdle(std::size_t i, std::vector<Idle>& out) {
  out.push_back(idle_[i]);
  idleBytes_ -= idle_[i].capacity;
  idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
  if (liveBytes_ == 0 && idleBytes_ == 0) ceiling_ = 0;
}

void Pool::unmapAll(const std::vector<Idle>& blocks) {
  if (blocks.empty()) return;
  for (const Idle& b : blocks) unmapBlock(b.p, b.capacity);
  std::lock_guard<std::mutex> hold(mutex_);
  unmaps_ += blocks.size();
}

PoolBlock Pool::acquire(std::uint64_t bytes) {
  const std::uint64_t capacity = capacityFor(bytes);
  std::vector<Idle> drop;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    // Best fit; of equal sizes the most recently released, whose pages are
    // the likeliest to be still in cache.
    // A forked child keeps nothing (see the constructor).
    std::size_t best = idle_.size();
    const std::uint64_t most = capacity + (capacity >> kSlackShift);
    for (std::size_t i = forked_ ? 0 : idle_.size(); i-- > 0;) {
      const std::uint64_t c = idle_[i].capacity;
      if (c >= bytes && c <= most && (best == idle_.size() || c < idle_[best].capacity)) best = i;
    }
    if (best != idle_.size()) {
      const Idle block = idle_[best];
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
      idleBytes_ -= block.capacity;
      liveBytes_ += block.capacity;
      ceiling_ = std::max(ceiling_, liveBytes_);
      ++reuses_;
      hold.unlock();
      bool zero = false;
      if constexpr (kRemapOnReuse) {
        if (mmap(block.p, block.capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED) {
          // The block is lost; the caller ends the program anyway.
          std::lock_guard<std::mutex> relock(mutex_);
          liveBytes_ -= block.capacity;
          return PoolBlock{};
        }
        zero = true;
      }
      ASAN_UNPOISON_MEMORY_REGION(block.p, bytes);
      return PoolBlock{block.p, block.capacity, zero};
    }
    // No fit: give back idle blocks, oldest first, until the new one keeps
    // the pool within the most it has held in use at once, or within what is
    // in use now with the new block, if that is more.
    const std::uint64_t allowed = std::max(ceiling_, liveBytes_ + capacity);
    while (!idle_.empty() && liveBytes_ + idleBytes_ + capacity > allowed) takeIdle(0, drop);
    liveBytes_ += capacity;
    ceiling_ = std::max(ceiling_, liveBytes_);
    ++maps_;
  }
  unmapAll(drop);
  void* p = mapBlock(capacity);
  if (p == nullptr) {
    // The idle blocks may be what stands in the way.
    trim();
    p = mapBlock(capacity);
  }
  if (p == nullptr) {
    std::lock_guard<std::mutex> hold(mutex_);
    liveBytes_ -= capacity;
    --maps_;
    return PoolBlock{};
  }
  // What lies past the request stays out of bounds for the address checker.
  ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + bytes, capacity - bytes);
  startReaper();
  return PoolBlock{p, capacity, true};
}

void Pool::release(void* p, std::uint64_t capacity) noexcept {
  ASAN_POISON_MEMORY_REGION(p, capacity);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    liveBytes_ -= capacity;
    if (!forked_ && !noReaper_) {
      try {
        idle_.push_back(Idle{p, capacity, Clock::now()});
        idleBytes_ += capacity;
        // The reaper sleeps without a deadline while nothing is idle.
        if (idle_.size() == 1) wake_.notify_one();
        return;
      } catch (...) {
        // No room to note it: give it back below instead.
      }
    }
    if (liveBytes_ == 0 && idleBytes_ == 0) ceiling_ = 0;
  }
  unmapBlock(p, capacity);
  std::lock_guard<std::mutex> hold(mutex_);
  ++unmaps_;
}

FieldPoolStats Pool::stats() {
  std::lock_guard<std::mutex> hold(mutex_);
  return FieldPoolStats{liveBytes_, idleBytes_, idle_.size(), maps_, unmaps_, reuses_};
}

void Pool::trim() {
  std::vector<Idle> drop;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    while (!idle_.empty()) takeIdle(0, drop);
  }
  unmapAll(drop);
}

void Pool::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(mutex_);
  delay_ = delay;
  wake_.notify_one();
}

std::chrono::milliseconds Pool::delay() {
  std::lock_guard<std::mutex> hold(mutex_);
  return delay_;
}

void Pool::startReaper() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (reaperStarted_ || noReaper_ || forked_) return;
  try {
    // Detached: it holds nothing that exit must wait for.
    std::thread([this] { reap(); }).detach();
    reaperStarted_ = true;
  } catch (...) {
    noReaper_ = true;
  }
}

void Pool::reap() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    if (idle_.empty()) {
      wake_.wait(hold);
      continue;
    }
    // Idle blocks are in release order, so the expired ones come first.
    const Clock::time_point due = idle_.front().since + delay_;
    if (Clock::now() < due) {
      wake_.wait_until(hold, due);
      continue;
    }
    const Idle block = idle_.front();
    idle_.erase(idle_.begin());
    idleBytes_ -= block.capacity;
    if (liveBytes_ == 0 && idleBytes_ == 0) ceiling_ = 0;
    hold.unlock();
    unmapBlock(block.p, block.capacity);
    hold.lock();
    ++unmaps_;
  }
}

}  // namespace

void setFieldPoolBypass(bool on) { g_bypass.store(on, std::memory_order_relaxed); }

PoolBlock acquireBlock(std::uint64_t bytes, bool wantZero) {
  if (bytes < kPooledMinBytes || g_bypass.load(std::memory_order_relaxed)) {
    const std::uint64_t size = std::max<std::uint64_t>(bytes, 1);
    void* p = wantZero ? std::calloc(size, 1) : std::malloc(size);
    return PoolBlock{p, 0, wantZero};
  }
  return Pool::instance().acquire(bytes);
}

void releaseBlock(void* p, std::uint64_t capacity) noexcept {
  if (capacity == 0) {
    std::free(p);
    return;
  }
  Pool::instance().release(p, capacity);
}

FieldPoolStats fieldPoolStats() { return Pool::instance().stats(); }

void trimFieldPool() { Pool::instance().trim(); }

void setFieldPoolIdleDelay(std::chrono::milliseconds delay) { Pool::instance().setDelay(delay); }

std::chrono::milliseconds fieldPoolIdleDelay() { return Pool::instance().delay(); }

}  // namespace pour::detail
