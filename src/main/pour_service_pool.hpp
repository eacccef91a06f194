#pragma once
// The compute pool behind PourService: a task arena with a fixed number of
// worker threads, all started when the pool is built, which runs one
// function at a time for a waiting caller.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace host {

// Writes "{prefix}{reason}" and a line feed to stderr, then aborts.
[[noreturn]] void fatal(std::string_view prefix, std::string_view reason);

class ComputePool {
 public:
  // Ends the program with a "계산 스레드" report when the threads cannot be
  // started.
  explicit ComputePool(std::size_t threads);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

  tbb::task_arena& arena() { return arena_; }
  std::size_t size() const { return size_; }

  // Runs `fn` on one of the pool's threads while the calling thread waits, or
  // directly when the caller is one of them. Parallel loops inside `fn` stay
  // in this pool.
  void run(const std::function<void()>& fn);

  // Distinct worker threads that have entered the pool.
  std::size_t threads_seen() const;

  // Tells each pool thread, as it enters, which pool it serves.
  class Watch final : public tbb::task_scheduler_observer {
   public:
    Watch(tbb::task_arena& arena, ComputePool& pool) : tbb::task_scheduler_observer(arena), pool_(&pool) {}
    ~Watch() override { observe(false); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void on_scheduler_entry(bool is_worker) override;
    void on_scheduler_exit(bool is_worker) override;
    ComputePool* pool() const { return pool_; }

   private:
    ComputePool* pool_;
  };

 private:
  struct Work {
    const std::function<void()>* fn = nullptr;  // null: a start-up item
    bool done = false;
  };

  void start_threads();
  static void serve_one();
  static void run_guarded(const std::function<void()>& fn);

  std::size_t size_;
  // Set only when the library's own limit would not let the pool have all
  // of its threads (one processor: the limit counts the calling thread).
  std::optional<tbb::global_control> limit_;
  tbb::task_arena arena_;
  std::optional<Watch> watch_;
  // Guarded by the process-wide hand-off mutex (see the .cpp).
  std::condition_variable changed_;
  std::deque<Work*> queue_;
  std::set<std::thread::id> seen_;
  std::size_t arrived_ = 0;
};

}  // namespace host
