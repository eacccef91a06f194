#pragma once
// The native side of the pour_fill command: the dispatcher the shell calls,
// the generation counter through which a newer fill cancels older ones, the
// lock that lets one fill compute at a time, the blocking job and the compute
// pool.
//
// Threads: the shell's message thread only dispatches. A small asynchronous
// runtime runs every pour_fill task (decoding, the Limits reply, writing the
// reply); the tasks take turns in the order they were dispatched, so the fill
// the page sent last is the one with the highest generation. Each Fill becomes
// a job on a second pool for blocking work; the job waits for the lock there
// and then waits again while the computation runs on the compute pool, so no
// runtime thread ever blocks on a fill.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <oneapi/tbb/task_arena.h>

#include "main/product.hpp"
#include "pour/records.hpp"
#include "pour/result.hpp"
#include "shell/command.hpp"

namespace host {


// A fill whose job the runtime dropped before it ran, which only happens
// while the service is being shut down.
inline constexpr const char* kJobNotRunText = "pour job was not run: the task runtime is shutting down";

// Fatal reports; the compute pool's must begin with "계산 스레드".
inline constexpr std::string_view kComputePoolFatal = "계산 스레드를 시작할 수 없음: ";
inline constexpr std::string_view kRuntimeThreadFatal = "작업 스레드를 시작할 수 없음: ";

// The fill itself: pour::pour_compute in the program, a scripted stand-in in
// tests. It runs on a compute-pool thread and must return pour::kCancelledText
// when a check finds counter != generation.
using ComputeFn = std::function<pour::Result<pour::FillOutput>(
    const pour::Input& input, const std::atomic<std::uint64_t>& counter, const std::uint64_t& generation)>;
using WorkerCountFn = std::function<std::size_t()>;

// One compute thread fewer than there are logical processors, at least one;
// an unknown count (0) counts as 2.
std::size_t worker_count_for(std::size_t processors);

// worker_count_for() of the processors this process may run on (its CPU
// affinity, so `taskset` narrows it). Computed afresh on every call.
std::size_t worker_count();

class ComputePool;

// One service: its own counter, lock, runtime, blocking pool and compute pool.
// The program uses a single process-wide instance (see invoke_handler below);
// tests build their own with a scripted compute function.
class PourService {
 public:
  struct Options {
    ComputeFn compute;
    WorkerCountFn workers = worker_count;
    // The process-wide counter and lock, or null for the service's own.
    std::atomic<std::uint64_t>* counter = nullptr;
    std::mutex* lock = nullptr;
    std::size_t runtime_threads = 2;
    // Jobs that wait for the lock each hold one of these; superseded jobs end
    // as soon as they get the lock, so a few suffice.
    std::size_t blocking_threads = 4;
    // Called on the job's thread just before it waits for the lock. Tests use
    // it to see a job arrive and to choose which of two jobs locks first.
    std::function<void(std::uint64_t generation)> before_lock;
  };

  explicit PourService(Options options);
  // Shuts down: jobs not yet started are answered with kJobNotRunText, jobs
  // already running are waited for, and every task then answers its call.
  ~PourService();
  PourService(const PourService&) = delete;
  PourService& operator=(const PourService&) = delete;

  // True when the command is pour_fill (compared byte for byte): the command
  // is moved into a pour_fill task on the runtime and the call returns at
  // once. Otherwise the command is left as it was and the result is false.
  bool invoke_handler(shell::Command& command);

  // The blocking job: under the lock, a stale generation ends with "취소됨"
  // without computing; otherwise the fill runs on the compute pool while this
  // thread waits. The lock is released before the input is discarded.
  pour::Result<pour::FillOutput> pour_job(pour::Input input, std::uint64_t generation);

  // Built on first call with exactly workers() threads, the same pool after.
  tbb::task_arena& compute_pool();

  // Stops handing out jobs; jobs already queued will not run. The destructor
  // does this itself; tests call it first to queue a job behind the stop.
  void begin_shutdown();

  pour::PourLimits limits() const;
  std::uint64_t generation() const { return counter_->load(); }
  bool compute_pool_created() const;
  // Distinct threads that ever ran work of the compute pool.
  std::size_t compute_threads_seen() const;

 private:
  struct Runtime;
  std::size_t workers() const;
  ComputePool& pool();

  Options options_;
  std::atomic<std::uint64_t> own_counter_{0};
  std::mutex own_lock_;
  std::atomic<std::uint64_t>* counter_;
  std::mutex* lock_;
  std::once_flag pool_once_;
  std::unique_ptr<ComputePool> pool_;
  std::atomic<ComputePool*> pool_ready_{nullptr};
  std::unique_ptr<Runtime> runtime_;  // last: its threads use everything above
};

// The process-wide state every fill shares.
extern std::atomic<std::uint64_t> POUR_GENERATION;  // NOLINT: the name every fill refers to
extern std::mutex POUR_LOCK;                         // NOLINT

// The program's handler and its pieces, on the one process-wide service that
// computes with pour::pour_compute. The service is built on first use and
// never torn down: the process ends without waiting for a fill.
bool invoke_handler(shell::Command& command);
pour::Result<pour::FillOutput> pour_job(pour::Input input, std::uint64_t generation);
tbb::task_arena& compute_pool();

}  // namespace host
