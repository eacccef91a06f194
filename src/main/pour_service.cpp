#include "main/pour_service.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "main/pour_service_pool.hpp"
#include "pour/driver.hpp"
#include "pour/wire.hpp"
#include "shell/fatal.hpp"

namespace host {

std::atomic<std::uint64_t> POUR_GENERATION{0};  // NOLINT
std::mutex POUR_LOCK;                            // NOLINT

[[noreturn]] void fatal(std::string_view prefix, std::string_view reason) { shell::fatal(prefix, reason); }

std::size_t worker_count_for(std::size_t processors) {
  const std::size_t n = processors == 0 ? 2 : processors;
  return std::max<std::size_t>(1, n - 1);
}

std::size_t worker_count() {
  // The mask may be wider than the default cpu_set_t on very large machines;
  // grow it until the kernel accepts it.
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int err = errno;
    const std::size_t count = rc == 0 ? static_cast<std::size_t>(CPU_COUNT_S(bytes, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return worker_count_for(count);
    if (err != EINVAL) break;
  }
  return worker_count_for(0);
}

namespace {

using FillResult = pour::Result<pour::FillOutput>;

pour::Result<pour::PourReq> decode(const std::variant<shell::JsonArgs, shell::BytesPayload>& args) {
  if (const auto* json = std::get_if<shell::JsonArgs>(&args)) {
    if (*json) return pour::decodePourReq(**json);
    return pour::decodePourReq(rapidjson::Value{});
  }
  return pour::decodePourReqFromBytes();
}

// One pour_job on its way through the blocking pool. It owns the job's input
// and the suspended task's completion handler; a job the pool drops without
// running (only at shutdown) still resumes the task, with kJobNotRunText.
template <class Handler>
class BlockingJob {
 public:
  BlockingJob(PourService& service, pour::Input input, std::uint64_t generation, Handler handler)
      : service_(&service), input_(std::move(input)), generation_(generation), handler_(std::move(handler)) {}
  BlockingJob(BlockingJob&& other) noexcept
      : service_(other.service_),
        input_(std::move(other.input_)),
        generation_(other.generation_),
        handler_(std::move(other.handler_)) {
    other.handler_.reset();
  }
  BlockingJob& operator=(BlockingJob&&) = delete;
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() {
    if (handler_) deliver(FillResult::fail(kJobNotRunText));
  }

  void operator()() { deliver(service_->pour_job(std::move(input_), generation_)); }

 private:
  void deliver(FillResult result) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    // Resume the task on its own runtime thread, never on the job's.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  PourService* service_;
  pour::Input input_;
  std::uint64_t generation_;
  std::optional<Handler> handler_;
};

std::unique_ptr<asio::thread_pool> start_pool(std::size_t threads) {
  try {
    return std::make_unique<asio::thread_pool>(threads);
  } catch (const std::exception& e) {
    fatal(kRuntimeThreadFatal, e.what());
  }
}

}  // namespace

struct PourService::Runtime {
  Runtime(PourService& owner, std::size_t task_threads, std::size_t job_threads)
      : service(owner),
        tasks(start_pool(task_threads)),
        in_order(asio::make_strand(tasks->get_executor())),
        jobs(start_pool(job_threads)) {}

  asio::awaitable<void> pour_fill(shell::Command command) {
    pour::Result<pour::PourReq> request = decode(command.args);
    command.args = shell::JsonArgs{};  // the parsed text is not needed any more
    if (!request) {
      command.reply.reject(request.error());
      co_return;
    }
    if (std::holds_alternative<pour::Limits>(request.value())) {
      command.reply.resolve(pour::writeReply(service.limits()));
      co_return;
    }
    const std::uint64_t generation = service.counter_->fetch_add(1) + 1;
    FillResult result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(FillResult)>(
        [this](auto handler, pour::Input input, std::uint64_t job_generation) {
          hand_over(std::move(handler), std::move(input), job_generation);
        },
        asio::use_awaitable, std::move(std::get<pour::Fill>(request.value()).input), generation);
    if (result) {
      command.reply.resolve(pour::writeReply(result.value()));
    } else {
      command.reply.reject(result.error());
    }
  }

  template <class Handler>
  void hand_over(Handler handler, pour::Input input, std::uint64_t generation) {
    BlockingJob<Handler> job(service, std::move(input), generation, std::move(handler));
    std::lock_guard<std::mutex> hold(jobs_mutex);
    if (stopping) return;  // `job` answers with kJobNotRunText as it goes
    asio::post(*jobs, std::move(job));
  }

  void begin_shutdown() {
    std::lock_guard<std::mutex> hold(jobs_mutex);
    if (stopping) return;
    stopping = true;
    jobs->stop();
  }

  void shutdown() {
    begin_shutdown();
    jobs->join();  // running jobs finish and resume their tasks
    std::unique_ptr<asio::thread_pool> dropped;
    {
      std::lock_guard<std::mutex> hold(jobs_mutex);
      dropped = std::move(jobs);
    }
    dropped.reset();  // queued jobs are destroyed unrun and answer for themselves
    tasks->join();    // every task resumes, answers and ends
  }

  PourService& service;
  std::unique_ptr<asio::thread_pool> tasks;
  // The tasks take turns: a request is decoded and counted only after every
  // request dispatched before it, so the newest fill the page sent is the one
  // with the highest generation. Left to run side by side, a large request
  // still decoding would be counted after a small one sent later and cancel
  // it. Jobs still wait and compute outside, so nothing here waits for a fill.
  asio::strand<asio::thread_pool::executor_type> in_order;
  std::mutex jobs_mutex;
  bool stopping = false;  // guarded by jobs_mutex
  std::unique_ptr<asio::thread_pool> jobs;
};

PourService::PourService(Options options)
    : options_(std::move(options)),
      counter_(options_.counter != nullptr ? options_.counter : &own_counter_),
      lock_(options_.lock != nullptr ? options_.lock : &own_lock_),
      runtime_(std::make_unique<Runtime>(*this, std::max<std::size_t>(1, options_.runtime_threads),
                                         std::max<std::size_t>(1, options_.blocking_threads))) {}

PourService::~PourService() { runtime_->shutdown(); }

void PourService::begin_shutdown() { runtime_->begin_shutdown(); }

bool PourService::invoke_handler(shell::Command& command) {
  if (command.name != kPourFillCommand) return false;
  asio::co_spawn(runtime_->in_order, runtime_->pour_fill(std::move(command)), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fatal("pour_fill: ", e.what());
    } catch (...) {
      fatal("pour_fill: ", "unknown exception");
    }
  });
  return true;
}

std::size_t PourService::workers() const { return std::max<std::size_t>(1, options_.workers()); }

pour::PourLimits PourService::limits() const {
  pour::PourLimits limits;
  limits.threads = workers();
  return limits;
}

ComputePool& PourService::pool() {
  std::call_once(pool_once_, [this] {
    pool_ = std::make_unique<ComputePool>(workers());
    pool_ready_.store(pool_.get());
  });
  return *pool_;
}

tbb::task_arena& PourService::compute_pool() { return pool().arena(); }

bool PourService::compute_pool_created() const { return pool_ready_.load() != nullptr; }

std::size_t PourService::compute_threads_seen() const {
  const ComputePool* pool = pool_ready_.load();
  return pool != nullptr ? pool->threads_seen() : 0;
}

FillResult PourService::pour_job(pour::Input input, std::uint64_t generation) {
  if (options_.before_lock) options_.before_lock(generation);
  FillResult result = [&]() -> FillResult {
    std::lock_guard<std::mutex> hold(*lock_);
    if (counter_->load() != generation) return FillResult::fail(pour::kCancelledText);
    std::optional<FillResult> computed;
    pool().run([&] { computed.emplace(options_.compute(input, *counter_, generation)); });
    return std::move(*computed);
  }();
  {
    pour::Input discarded = std::move(input);  // only once the lock is free
  }
  return result;
}

namespace {

PourService& process_service() {
  // Never destroyed: the process may end while a fill computes, and nothing
  // should wait for it then.
  static PourService* const service = [] {
    PourService::Options options;
    options.compute = pour::pour_compute;
    options.counter = &POUR_GENERATION;
    options.lock = &POUR_LOCK;
    return new PourService(std::move(options));
  }();
  return *service;
}

}  // namespace

bool invoke_handler(shell::Command& command) {
  if (command.name != kPourFillCommand) return false;
  return process_service().invoke_handler(command);
}

pour::Result<pour::FillOutput> pour_job(pour::Input input, std::uint64_t generation) {
  return process_service().pour_job(std::move(input), generation);
}

tbb::task_arena& compute_pool() { return process_service().compute_pool(); }

}  // namespace host
