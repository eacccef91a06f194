#include "main/pour_service_pool.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "main/pour_service.hpp"

namespace host {
namespace {

// The task library passes work to its threads inside its own code, which the
// race detector cannot see into. So everything that crosses from a caller to
// a pool thread and back goes through this one mutex: a task carries no data
// of its own and finds its work in its pool's queue.
std::mutex g_handoff;

// The pool whose arena this thread is in, set as the thread enters.
thread_local ComputePool::Watch* t_watch = nullptr;

// Starting a thread takes microseconds; a pool that has not got all of its
// threads after this long never will.
constexpr std::chrono::seconds kStartLimit{60};

}  // namespace

void ComputePool::Watch::on_scheduler_entry(bool is_worker) {
  t_watch = this;
  if (!is_worker) return;
  std::lock_guard<std::mutex> hold(g_handoff);
  pool_->seen_.insert(std::this_thread::get_id());
}

void ComputePool::Watch::on_scheduler_exit(bool /*is_worker*/) { t_watch = nullptr; }

ComputePool::ComputePool(std::size_t threads) : size_(std::clamp<std::size_t>(threads, 1, INT_MAX)) {
  try {
    // No slot is kept for outside threads: a caller hands its work in and
    // waits, it does not become one of the pool's threads.
    const std::size_t wanted = size_ + 1;
    if (tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) < wanted) {
      limit_.emplace(tbb::global_control::max_allowed_parallelism, wanted);
    }
    arena_.initialize(static_cast<int>(size_), 0);
    watch_.emplace(arena_, *this);
    watch_->observe(true);
  } catch (const std::exception& e) {
    fatal(kComputePoolFatal, e.what());
  }
  start_threads();
}

ComputePool::~ComputePool() {
  watch_.reset();  // waits for entry callbacks still running
  // Their writes are ours once we hold the mutex they wrote under.
  std::lock_guard<std::mutex> hold(g_handoff);
  seen_.clear();
  queue_.clear();
}

// The arena would otherwise start its threads lazily, as work demands them.
// One item per thread that waits until all have arrived forces every thread
// to exist now, so the pool has its full size from its first fill on and a
// thread that cannot be started is reported here.
void ComputePool::start_threads() {
  std::vector<Work> items(size_);
  {
    std::lock_guard<std::mutex> hold(g_handoff);
    for (Work& item : items) queue_.push_back(&item);
  }
  try {
    for (std::size_t i = 0; i < size_; ++i) arena_.enqueue([] { serve_one(); });
  } catch (const std::exception& e) {
    fatal(kComputePoolFatal, e.what());
  }
  std::unique_lock<std::mutex> hold(g_handoff);
  if (!changed_.wait_for(hold, kStartLimit, [&] { return arrived_ == size_; })) {
    fatal(kComputePoolFatal, "only " + std::to_string(arrived_) + " of " + std::to_string(size_) +
                                 " threads started");
  }
  changed_.wait(hold, [&] { return std::all_of(items.begin(), items.end(), [](const Work& w) { return w.done; }); });
}

void ComputePool::run(const std::function<void()>& fn) {
  if (t_watch != nullptr && t_watch == &*watch_) {
    run_guarded(fn);
    return;
  }
  Work work;
  work.fn = &fn;
  {
    std::lock_guard<std::mutex> hold(g_handoff);
    queue_.push_back(&work);
  }
  arena_.enqueue([] { serve_one(); });
  std::unique_lock<std::mutex> hold(g_handoff);
  changed_.wait(hold, [&] { return work.done; });
}

std::size_t ComputePool::threads_seen() const {
  std::lock_guard<std::mutex> hold(g_handoff);
  return seen_.size();
}

void ComputePool::serve_one() {
  Watch* watch = t_watch;
  if (watch == nullptr) fatal(kComputePoolFatal, "a pool task ran outside its pool");
  std::unique_lock<std::mutex> hold(g_handoff);
  ComputePool& pool = *watch->pool();
  if (pool.queue_.empty()) fatal(kComputePoolFatal, "a pool task found no work");
  Work* work = pool.queue_.front();
  pool.queue_.pop_front();
  if (work->fn == nullptr) {
    ++pool.arrived_;
    pool.changed_.notify_all();
    pool.changed_.wait(hold, [&] { return pool.arrived_ == pool.size_; });
  } else {
    hold.unlock();
    run_guarded(*work->fn);
    hold.lock();
  }
  work->done = true;
  pool.changed_.notify_all();
}

void ComputePool::run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    fatal("계산 중 내부 오류: ", e.what());
  } catch (...) {
    fatal("계산 중 내부 오류: ", "unknown exception");
  }
}

}  // namespace host
