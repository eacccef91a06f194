// The pour service: dispatch, generations and cancellation, the lock, the
// compute pool's threads, shutdown, and the command-line runner.
//
// Scenarios are driven without sleeps: a scripted compute function and the
// service's before-lock hook hold each generation at a gate until the test
// opens it, so the test decides which job locks first and when a computation
// passes its checks.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <rapidjson/document.h>

#include "main/pour_service.hpp"
#include "main/pour_service_pool.hpp"
#include "pour/driver.hpp"
#include "pour/wire.hpp"
#include "shell/command.hpp"
#include "shell/ipc.hpp"

namespace {

using host::PourService;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough never to fire on a working service; a broken one fails the
// test instead of hanging it.
constexpr std::chrono::seconds kPatience{60};

constexpr const char* kCancelled = "취소됨";
constexpr const char* kLimitsReq = R"({"req":{"op":"limits"}})";

// A fill the decoder accepts; the scripted compute never looks at the shape.
// `others` obstacles make it slow to decode.
std::string fill_args(int points = 3, int others = 0) {
  // A `points` of 2 gives a two-point zone, which the decoder accepts but the real driver refuses
  // with its validation text; any other value gives the three-point triangle.
  std::string pts = "[0,0],[1000000,0],[0,1000000]";
  if (points == 2) pts = "[0,0],[1000000,0]";
  std::string carves;
  // One cap obstacle per count, joined by commas with none trailing; 50000 of them make a text
  // long enough that its decode takes much longer than a plain fill's.
  for (int i = 0; i < others; ++i) {
    if (i > 0) carves += ',';
    carves += R"({"sh":{"t":"cap","ax":0,"ay":0,"bx":1,"by":1,"r":1},"c":1})";
  }
  return R"({"req":{"op":"fill","input":{"zone":{"pts":[)" + pts +
         R"(],"minWidth":0,"thermal":false,"spokes":0,"spokeW":0},"board":{"w":2000000,"h":2000000,"r":0},)"
         R"("clearance":0,"edge":0,"step":50000,"others":[)" + carves +
         R"(],"relief":[],"same":[],"spokePads":[]}}})";
}

// A parse error is recorded as a test failure but the document is still returned, so the test goes
// on and fails on its expectations rather than stopping here.
shell::JsonArgs parse(const std::string& text) {
  auto doc = std::make_unique<rapidjson::Document>();
  // The same parse flags the decoder's callers use, so the test's arguments are read the way the
  // shell reads them.
  doc->Parse<pour::kJsonParseFlags>(text.c_str());
  if (doc->HasParseError()) ADD_FAILURE() << "test arguments are not JSON: " << text;
  return doc;
}

// The ok flag and the text of one answer; the defaulted equality compares both, so a resolve and a
// reject with equal text differ.
struct Reply {
  bool ok = false;
  std::string text;
  friend bool operator==(const Reply&, const Reply&) = default;
};
// Lets gtest print a Reply in failure messages as its kind followed by its text.
std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << (r.ok ? "resolve " : "reject ") << r.text; }

Reply resolved(std::string text) { return {true, std::move(text)}; }
Reply rejected(std::string text) { return {false, std::move(text)}; }

// The `islands` of a fill reply: the scripted compute puts the generation
// there, so a reply tells which request computed it.
std::uint64_t islands_of(const Reply& reply) {
  // Returns 0 for a rejection, for text that is not JSON or for an object without `islands`, so a
  // comparison with a generation (always at least 1) fails instead of crashing.
  rapidjson::Document doc;
  doc.Parse(reply.text.c_str());
  if (!reply.ok || doc.HasParseError() || !doc.IsObject() || !doc.HasMember("islands")) return 0;
  return doc["islands"].GetUint64();
}

// Every answer of every call a test makes, with how often it came.
class Calls {
 public:
  // Takes the slot index under the lock before building the command, so commands made at once from
  // several threads get distinct slots; the channel captures that index and `this`, so the Calls
  // object must outlive every command it makes.
  shell::Command make(std::string name, std::variant<shell::JsonArgs, shell::BytesPayload> args, std::size_t* index) {
    std::lock_guard<std::mutex> hold(mutex_);
    *index = counts_.size();
    counts_.push_back(0);
    replies_.emplace_back();
    const std::size_t i = *index;
    // Each answer increments its slot's count rather than setting it, so a second answer on the
    // same channel shows up as a count of 2 in expect_each_answered_once.
    return shell::Command{std::move(name), std::move(args), shell::ReplyChannel([this, i](bool ok, std::string text) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            ++counts_[i];
                            replies_[i] = Reply{ok, std::move(text)};
                            changed_.notify_all();
                          })};
  }

  // Blocks until slot i has at least one answer and returns the latest one; after kPatience it
  // records a failure and returns a placeholder rejection, so a lost reply fails the test instead
  // of hanging it.
  Reply wait(std::size_t i) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!changed_.wait_for(hold, kPatience, [&] { return counts_[i] > 0; })) {
      ADD_FAILURE() << "call " << i << " was never answered";
      return rejected("<no answer>");
    }
    return replies_[i];
  }

  // Every call answered exactly once, and never by a dropped channel.
  void expect_each_answered_once() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      EXPECT_EQ(counts_[i], 1u) << "call " << i;
      // A channel that is destroyed unanswered still counts as answered, but with kDroppedText;
      // this rules that case out.
      EXPECT_NE(replies_[i].text, shell::ReplyChannel::kDroppedText) << "call " << i;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> counts_;
  std::vector<Reply> replies_;
};

// Holds chosen generations at one point of a job until the test opens them,
// and tells the test which generations reached that point, on which thread.
class Gate {
 public:
  // Must be called before generation g reaches pass; a generation not held when it arrives goes
  // straight through.
  void hold(std::uint64_t g) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(g);
  }
  void open(std::uint64_t g) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(g);
    changed_.notify_all();
  }
  void open_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Records the arrival and its thread before waiting, so wait_arrived can see a generation that
  // is still held; the wait ends only once g is no longer in the held set.
  void pass(std::uint64_t g) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.push_back(g);
    threads_[g] = std::this_thread::get_id();
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_.count(g) == 0; });
  }
  // Looks in the thread map, not the arrival list, and returns false once kPatience runs out,
  // which the callers turn into a failed assertion.
  bool wait_arrived(std::uint64_t g) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return threads_.count(g) > 0; });
  }
  std::vector<std::uint64_t> arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }
  // For a generation that never arrived, operator[] inserts and returns a default thread id, which
  // compares unequal to every running thread's id.
  std::thread::id thread_of(std::uint64_t g) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[g];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::uint64_t> held_;
  std::vector<std::uint64_t> arrived_;
  std::map<std::uint64_t, std::thread::id> threads_;
};

// A stand-in for pour_compute with its cancellation checks: one when it
// starts, one after the gate (the stages that take time). With
// `last_check_before_gate` the gate stands for the final stages, which have
// no check, so a fill made stale there still completes.
class Script {
 public:
  // Read by compute on every call; set it before any fill is sent.
  bool last_check_before_gate = false;
  Gate gate;

  // The returned function captures `this`, so the Script must outlive the service using it;
  // Harness resets the service before its script is destroyed.
  host::ComputeFn fn() {
    return [this](const pour::Input& input, const std::atomic<std::uint64_t>& counter, const std::uint64_t& generation) {
      return compute(input, counter, generation);
    };
  }

  struct Seen {
    std::vector<std::uint64_t> computed;  // generations, in the order they started
    int most_at_once = 0;
    bool all_in_arena = true;
  };
  Seen seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  // Bookkeeping runs under the lock before the scripted part, and running_ is decremented only
  // after it, so most_at_once counts computations that overlapped at any point; 1 means every
  // computation ran alone.
  pour::Result<pour::FillOutput> compute(const pour::Input& input, const std::atomic<std::uint64_t>& counter,
                                         std::uint64_t generation) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.computed.push_back(generation);
      seen_.most_at_once = std::max(seen_.most_at_once, ++running_);
      // current_thread_index returns not_initialized on a thread outside every task arena, so one
      // call made outside the pool turns this false for good.
      seen_.all_in_arena = seen_.all_in_arena &&
                           tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
    }
    pour::Result<pour::FillOutput> result = [&]() -> pour::Result<pour::FillOutput> {
      // The check at the start: if a newer request has moved the counter past this generation, the
      // computation gives up before reaching the gate.
      if (counter.load() != generation) return pour::Result<pour::FillOutput>::fail(pour::kCancelledText);
      gate.pass(generation);
      // The check after the gate, where a newer request sent while this one was held is found;
      // with last_check_before_gate it is skipped and the fill completes.
      if (!last_check_before_gate && counter.load() != generation) {
        return pour::Result<pour::FillOutput>::fail(pour::kCancelledText);
      }
      pour::FillOutput out;
      // The generation goes into `islands` so a reply names the request that computed it; the
      // generations in these tests are small enough for 32 bits.
      out.islands = static_cast<std::uint32_t>(generation);
      out.step = input.step;
      return out;
    }();
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    return result;
  }

  std::mutex mutex_;
  int running_ = 0;
  Seen seen_;
};

// Defaults give two compute workers, two runtime threads and four blocking threads; each test
// changes only what it needs.
struct Rig {
  std::size_t workers = 2;
  bool last_check_before_gate = false;
  std::size_t runtime_threads = 2;
  std::size_t blocking_threads = 4;
  host::ComputeFn compute;  // empty: the script
};

// One service with its script, its job gate (before the lock) and the calls
// made to it. Destroying it shuts the service down and checks that every call
// was answered exactly once.
class Harness {
 public:
  // The before-lock hook runs jobs.pass on the job's own thread before it takes the lock, which
  // lets a test hold a counted job in front of the lock.
  explicit Harness(Rig setup = {}) {
    script.last_check_before_gate = setup.last_check_before_gate;
    PourService::Options options;
    options.compute = setup.compute ? setup.compute : script.fn();
    // The service asks for its worker count through a function; this one always returns the rig's
    // value, whatever the machine has.
    options.workers = [n = setup.workers] { return n; };
    options.runtime_threads = setup.runtime_threads;
    options.blocking_threads = setup.blocking_threads;
    options.before_lock = [this](std::uint64_t g) { jobs.pass(g); };
    service = std::make_unique<PourService>(std::move(options));
  }
  // Both gates are opened first: a job still held at a gate would never finish, and resetting the
  // service waits for running jobs. Answers are checked only once the service is gone, so every
  // queued job has been answered.
  ~Harness() {
    jobs.open_all();
    script.gate.open_all();
    service.reset();
    calls.expect_each_answered_once();
  }

  std::size_t send(const std::string& args) { return send_args(parse(args)); }
  std::size_t send_args(std::variant<shell::JsonArgs, shell::BytesPayload> args) {
    std::size_t index = 0;
    shell::Command command = calls.make("pour_fill", std::move(args), &index);
    // invoke_handler returns true when the service takes the command, which every call sent
    // through send must be.
    EXPECT_TRUE(service->invoke_handler(command));
    return index;
  }
  Reply wait(std::size_t i) { return calls.wait(i); }

  Gate jobs;
  Script script;
  Calls calls;
  std::unique_ptr<PourService> service;
};

// --- worker_count -----------------------------------------------------------

TEST(WorkerCount, OneFewerThanProcessorsAtLeastOne) {
  // Worker count is one fewer than the processors, never below one: 0, 1 and 2 processors all give
  // 1, 8 give 7.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {8, 7}, {16, 15}};
  for (auto [processors, workers] : cases) {
    EXPECT_EQ(host::worker_count_for(processors), workers) << processors << " processors";
  }
}

TEST(WorkerCount, FollowsTheProcessorsThisProcessMayUse) {
  cpu_set_t original;
  // worker_count must follow the affinity mask, not the machine's total, so the test narrows the
  // mask and checks it moves.
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(host::worker_count(), host::worker_count_for(static_cast<std::size_t>(CPU_COUNT(&original))));

  // The loop ends because a mask that sched_getaffinity returned has at least one processor set.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t narrowed = host::worker_count();
  // The original mask is restored before the check on `narrowed`, so a failing expectation does
  // not leave the test process on one processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(narrowed, 1u);
}

// --- dispatch ---------------------------------------------------------------

TEST(Dispatch, DeclinesEveryOtherNameAndLeavesTheCommandAlone) {
  // Declared before the harness so these commands' channels outlive the service; these calls are
  // not checked for single answers.
  Calls calls;
  Harness harness;
  // Near misses of the handled name: different case, surrounding whitespace, a trailing newline,
  // one letter short, and empty.
  for (const char* name : {"Pour_fill", "pour_fill ", " pour_fill", "POUR_FILL", "pour_fil", "pour_fill\n", ""}) {
    SCOPED_TRACE(testing::Message() << "name \"" << name << "\"");
    for (int which = 0; which < 2; ++which) {
      std::size_t index = 0;
      shell::Command command = calls.make(name, parse(kLimitsReq), &index);
      // Pass 0 tries the process-wide handler, pass 1 the service instance; both must decline.
      const bool taken = which == 0 ? host::invoke_handler(command) : harness.service->invoke_handler(command);
      EXPECT_FALSE(taken);
      // A declined command must not have been moved from: its name, its parsed arguments and its
      // unanswered channel stay with the caller.
      EXPECT_EQ(command.name, name);
      ASSERT_TRUE(std::holds_alternative<shell::JsonArgs>(command.args));
      EXPECT_NE(std::get<shell::JsonArgs>(command.args), nullptr);
      EXPECT_FALSE(command.reply.answered());
      // Answered here so the channel is not dropped unanswered when the command goes out of scope.
      command.reply.reject("declined");  // what the shell would do
    }
  }
  // Declined commands are never counted, so the generation stays at 0.
  EXPECT_EQ(harness.service->generation(), 0u);
}

TEST(Dispatch, ProcessHandlerTakesPourFillAndAnswersLimitsWithThisMachinesCount) {
  Calls calls;
  std::size_t index = 0;
  shell::Command command = calls.make("pour_fill", parse(kLimitsReq), &index);
  ASSERT_TRUE(host::invoke_handler(command));
  // The command's channel reads as answered once the handler has moved the channel out into its
  // task.
  EXPECT_TRUE(command.reply.answered()) << "the command should have been moved into the task";
  // The numbers come out as floats, with ".0", and threads is this machine's worker count.
  EXPECT_EQ(calls.wait(index), resolved(R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":)" +
                                        std::to_string(host::worker_count()) + "}"));
  calls.expect_each_answered_once();
}

TEST(Dispatch, ProcessHandlerCountsFillsAndComputesWithTheRealDriver) {
  Calls calls;
  // The process-wide counter is shared with every other test using the process handler, so the
  // check is on the increase from this value, not on an absolute count.
  const std::uint64_t before = host::POUR_GENERATION.load();
  std::size_t index = 0;
  shell::Command command = calls.make("pour_fill", parse(fill_args(2)), &index);
  ASSERT_TRUE(host::invoke_handler(command));
  // The two-point zone is refused by the real driver, yet the fill has already been counted, as
  // the next line checks.
  EXPECT_EQ(calls.wait(index), rejected("영역 꼭짓점 수"));
  EXPECT_EQ(host::POUR_GENERATION.load(), before + 1);
  // compute_pool hands back the same instance on each call, sized to the worker count.
  EXPECT_EQ(&host::compute_pool(), &host::compute_pool());
  EXPECT_EQ(static_cast<std::size_t>(host::compute_pool().max_concurrency()), host::worker_count());
  calls.expect_each_answered_once();
}

// --- requests refused before any job ----------------------------------------

TEST(Refusals, DecodingErrorsPassUnchangedAndMoveNoCounter) {
  struct Case {
    const char* what;
    std::variant<std::string, shell::BytesPayload> args;  // JSON text, or bytes
    std::string expected;
  };
  // A default rapidjson value is null; decoding it gives the text for a missing `req`, which both
  // "{}" and "[1]" must reproduce exactly.
  const rapidjson::Value null_value;
  const std::string missing_key = pour::decodePourReq(null_value).error();
  const Case cases[] = {
      {"no req", std::string("{}"), missing_key},
      {"not an object", std::string("[1]"), missing_key},
      {"bytes", shell::BytesPayload{{1, 2, 3}}, pour::decodePourReqFromBytes().error()},
      {"op with capital",
       std::string(R"({"req":{"op":"Fill"}})"),
       "invalid args `req` for command `pour_fill`: unknown variant `Fill`, expected `limits` or `fill`"},
      {"fill without input", std::string(R"({"req":{"op":"fill"}})"),
       "invalid args `req` for command `pour_fill`: missing field `input`"},
  };
  EXPECT_THAT(missing_key, HasSubstr("missing required key req"));

  Harness harness;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t i = std::holds_alternative<std::string>(c.args)
                              ? harness.send(std::get<std::string>(c.args))
                              : harness.send_args(std::get<shell::BytesPayload>(c.args));
    EXPECT_EQ(harness.wait(i), rejected(c.expected));
  }
  // A command the shell built without a parsed argument counts as no "req".
  EXPECT_EQ(harness.wait(harness.send_args(shell::JsonArgs{})), rejected(missing_key));
  // None of these requests was counted, none reached the before-lock hook, and the compute pool
  // was never built.
  EXPECT_EQ(harness.service->generation(), 0u);
  EXPECT_TRUE(harness.jobs.arrived().empty()) << "no job may start";
  EXPECT_FALSE(harness.service->compute_pool_created());
}

TEST(Refusals, ValidationTextOfTheRealDriverArrivesBare) {
  Rig setup;
  // The real pour_compute replaces the script, so the driver's own validation text is what comes
  // back.
  setup.compute = pour::pour_compute;
  Harness harness(setup);
  EXPECT_EQ(harness.wait(harness.send(fill_args(2))), rejected("영역 꼭짓점 수"));
  // The refused fill still counted: validation happens after the generation is taken.
  EXPECT_EQ(harness.service->generation(), 1u);
}

// --- Limits -----------------------------------------------------------------

TEST(Limits, ExactTextForTheProcessorCount) {
  // The same worker rule seen through the reply: 8 processors give 7 threads, and 0, 1 and 2 give
  // 1.
  const std::pair<std::size_t, const char*> cases[] = {
      {8, R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":7})"},
      {1, R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":1})"},
      {2, R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":1})"},
      {0, R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":1})"},
  };
  for (auto [processors, text] : cases) {
    SCOPED_TRACE(testing::Message() << processors << " processors");
    Rig setup;
    setup.workers = host::worker_count_for(processors);
    Harness harness(setup);
    EXPECT_EQ(harness.wait(harness.send(kLimitsReq)), resolved(text));
    EXPECT_EQ(harness.service->generation(), 0u);
    // Limits never builds the compute pool, whatever the worker count.
    EXPECT_FALSE(harness.service->compute_pool_created());
  }
}

TEST(Limits, LeaveTheCounterAloneBeforeAndBetweenFills) {
  Harness harness;
  EXPECT_TRUE(harness.wait(harness.send(kLimitsReq)).ok);
  EXPECT_EQ(harness.service->generation(), 0u);

  const Reply first = harness.wait(harness.send(fill_args()));
  // The counter starts at 0 and each fill takes the next value, so the first fill is 1 and the one
  // after it 2.
  EXPECT_EQ(islands_of(first), 1u) << first;  // the first fill has generation 1
  EXPECT_EQ(harness.jobs.arrived(), (std::vector<std::uint64_t>{1}));

  EXPECT_TRUE(harness.wait(harness.send(kLimitsReq)).ok);
  EXPECT_EQ(harness.service->generation(), 1u);
  EXPECT_EQ(islands_of(harness.wait(harness.send(fill_args()))), 2u);
}

TEST(Limits, AnsweredWhileAFillComputesWhichThenCompletes) {
  Harness harness;
  // R1 is held inside its computation, after its first check, while its job holds the lock.
  harness.script.gate.hold(1);
  const std::size_t r1 = harness.send(fill_args());
  ASSERT_TRUE(harness.script.gate.wait_arrived(1));  // R1 holds the lock and computes

  // Limits is answered while R1 holds the lock, so it never waits for the lock; it does not touch
  // the counter either.
  EXPECT_TRUE(harness.wait(harness.send(kLimitsReq)).ok);
  EXPECT_EQ(harness.service->generation(), 1u);

  harness.script.gate.open(1);
  EXPECT_EQ(islands_of(harness.wait(r1)), 1u);
}

// --- cancellation -----------------------------------------------------------

TEST(Cancellation, ANewerFillCancelsTheRunningOne) {
  Harness harness;
  // R1 holds the lock inside the compute gate; R2 is counted, which moves the counter to 2, and
  // waits at the before-lock hook. Opening R1 brings it to its second check, where 2 differs from
  // its generation 1.
  harness.script.gate.hold(1);
  const std::size_t r1 = harness.send(fill_args());
  ASSERT_TRUE(harness.script.gate.wait_arrived(1));
  const std::size_t r2 = harness.send(fill_args());
  ASSERT_TRUE(harness.jobs.wait_arrived(2));  // R2 is counted and its job waits for the lock
  harness.script.gate.open(1);

  EXPECT_EQ(harness.wait(r1), rejected(kCancelled));
  EXPECT_EQ(islands_of(harness.wait(r2)), 2u);
  const Script::Seen seen = harness.script.seen();
  EXPECT_EQ(seen.computed, (std::vector<std::uint64_t>{1, 2}));
  // R2 computes only after R1 has left, so the lock kept the two from overlapping.
  EXPECT_EQ(seen.most_at_once, 1);
}

// Holding job 2 lets R3 take the lock first; holding job 3 lets R2 first. Either way the counter
// is 3 by then, so R2 is stale when it locks and only R3 computes.
TEST(Cancellation, OfTwoQueuedFillsOnlyTheNewestComputesInEitherLockOrder) {
  for (const bool newest_locks_first : {false, true}) {
    SCOPED_TRACE(newest_locks_first ? "R3 locks before R2" : "R2 locks before R3");
    Harness harness;
    harness.script.gate.hold(1);
    harness.jobs.hold(newest_locks_first ? 2 : 3);
    const std::size_t r1 = harness.send(fill_args());
    ASSERT_TRUE(harness.script.gate.wait_arrived(1));
    // Each request is counted before the next is sent, so R2 has generation 2.
    const std::size_t r2 = harness.send(fill_args());
    ASSERT_TRUE(harness.jobs.wait_arrived(2));
    const std::size_t r3 = harness.send(fill_args());
    ASSERT_TRUE(harness.jobs.wait_arrived(3));
    harness.script.gate.open(1);

    EXPECT_EQ(harness.wait(r1), rejected(kCancelled));
    if (newest_locks_first) {
      EXPECT_EQ(islands_of(harness.wait(r3)), 3u);
      harness.jobs.open(2);
      EXPECT_EQ(harness.wait(r2), rejected(kCancelled));
    } else {
      EXPECT_EQ(harness.wait(r2), rejected(kCancelled));
      harness.jobs.open(3);
      EXPECT_EQ(islands_of(harness.wait(r3)), 3u);
    }
    // R2 is answered without entering the compute function, so its staleness is found at the lock,
    // before computing.
    EXPECT_EQ(harness.script.seen().computed, (std::vector<std::uint64_t>{1, 3})) << "R2 must not compute";
  }
}

TEST(Cancellation, RequestsAreCountedInTheOrderTheyWereDispatched) {
  // R2 takes far longer to decode than R3; R3 must still count after it, or
  // the page's newest fill would be the one cancelled.
  Harness harness;
  harness.script.gate.hold(1);
  const std::size_t r1 = harness.send(fill_args());
  ASSERT_TRUE(harness.script.gate.wait_arrived(1));
  // Sent without waiting, right before R3, so the two decode side by side; R2 must still get
  // generation 2 though its decode finishes last.
  const std::size_t r2 = harness.send(fill_args(3, 50000));
  const std::size_t r3 = harness.send(fill_args());
  ASSERT_TRUE(harness.jobs.wait_arrived(2));
  ASSERT_TRUE(harness.jobs.wait_arrived(3));
  harness.script.gate.open(1);

  EXPECT_EQ(harness.wait(r1), rejected(kCancelled));
  EXPECT_EQ(harness.wait(r2), rejected(kCancelled));
  EXPECT_EQ(islands_of(harness.wait(r3)), 3u);
}

// With the only check before the gate, R1 checks while the counter is still 1, then R2 moves it to
// 2 while R1 is held; R1 completes with islands 1 all the same.
TEST(Cancellation, AFillPastItsLastCheckCompletesThoughMadeStale) {
  Rig setup;
  setup.last_check_before_gate = true;
  Harness harness(setup);
  harness.script.gate.hold(1);
  const std::size_t r1 = harness.send(fill_args());
  ASSERT_TRUE(harness.script.gate.wait_arrived(1));
  const std::size_t r2 = harness.send(fill_args());
  ASSERT_TRUE(harness.jobs.wait_arrived(2));
  harness.script.gate.open(1);

  EXPECT_EQ(islands_of(harness.wait(r1)), 1u);
  EXPECT_EQ(islands_of(harness.wait(r2)), 2u);
  EXPECT_EQ(harness.script.seen().computed, (std::vector<std::uint64_t>{1, 2}));
}

// Refused requests take no generation, so the counter stays at 1 and R1 is still current when it
// reaches its second check.
TEST(Cancellation, ARefusedRequestDoesNotCancelTheRunningFill) {
  Harness harness;
  harness.script.gate.hold(1);
  const std::size_t r1 = harness.send(fill_args());
  ASSERT_TRUE(harness.script.gate.wait_arrived(1));
  // A fill without input, an input of the wrong type, and an object without `req`.
  for (const char* bad : {R"({"req":{"op":"fill"}})", R"({"req":{"op":"fill","input":5}})", "{}"}) {
    EXPECT_FALSE(harness.wait(harness.send(bad)).ok) << bad;
  }
  EXPECT_EQ(harness.service->generation(), 1u);
  harness.script.gate.open(1);
  EXPECT_EQ(islands_of(harness.wait(r1)), 1u);
}

// --- the job and the compute pool -------------------------------------------

TEST(Job, ComputesOnAPoolThreadWhileTheJobsThreadWaits) {
  Harness harness;
  EXPECT_EQ(islands_of(harness.wait(harness.send(fill_args()))), 1u);
  // The computation ran inside a task arena, which is where the pool runs its work.
  EXPECT_TRUE(harness.script.seen().all_in_arena);
  // The job's thread is where the before-lock hook ran; the computation
  // passed the script's gate on another one.
  EXPECT_NE(harness.jobs.thread_of(1), harness.script.gate.thread_of(1));
  EXPECT_EQ(&harness.service->compute_pool(), &harness.service->compute_pool());
  // The pool's concurrency is the rig's default of two workers.
  EXPECT_EQ(harness.service->compute_pool().max_concurrency(), 2);
}

TEST(Job, AStaleJobAnswersAtOnceWithoutComputing) {
  Harness harness;
  pour::Input input;
  // Generation 5 against a counter of 0 is stale, so the job answers with the cancelled text at
  // once; the default-constructed input is never looked at.
  EXPECT_EQ(harness.service->pour_job(input, 5).error(), kCancelled);  // counter is 0
  EXPECT_TRUE(harness.script.seen().computed.empty());
  EXPECT_FALSE(harness.service->compute_pool_created());
}

TEST(ComputePoolRun, CallFromAPoolThreadRunsInPlace) {
  // With a single thread, handing the inner call to the pool would wait for
  // the very thread that is waiting.
  host::ComputePool pool(1);
  std::thread::id outer;
  std::thread::id inner;
  // Called from the test thread, the work moves to the pool's thread; the inner call, made on that
  // thread, stays on it.
  pool.run([&] {
    outer = std::this_thread::get_id();
    pool.run([&] { inner = std::this_thread::get_id(); });
  });
  EXPECT_EQ(outer, inner);
  EXPECT_NE(outer, std::this_thread::get_id());
}

// Counts the entries of /proc/self/task, one per thread of this process on Linux.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs in a fresh process (see the test below), so no other pool has started
// threads. Reports the first broken expectation on stderr.
[[noreturn]] void thread_scenario() {
  // Exits with status 1 and a message on stderr at the first failed check; the death test expects
  // status 0.
  auto check = [](bool ok, const std::string& what) {
    if (!ok) {
      std::cerr << "broken: " << what << std::endl;
      std::exit(1);
    }
  };
  {
    Rig setup;
    setup.workers = 3;
    Harness harness(setup);
    // Taken after the service is built, so only threads started by the fills that follow are
    // counted.
    const std::size_t base = thread_count();

    check(harness.wait(harness.send(kLimitsReq)).ok, "limits answered");
    check(thread_count() == base, "no thread for Limits");

    // R1 finds itself stale when it gets the lock; it must not build the pool.
    harness.jobs.hold(1);
    harness.jobs.hold(2);
    const std::size_t r1 = harness.send(fill_args());
    check(harness.jobs.wait_arrived(1), "R1's job arrives");
    const std::size_t r2 = harness.send(fill_args());
    check(harness.jobs.wait_arrived(2), "R2's job arrives");
    harness.jobs.open(1);
    check(harness.wait(r1) == rejected(kCancelled), "R1 cancelled");
    check(thread_count() == base && !harness.service->compute_pool_created(), "no thread for a stale job");

    harness.jobs.open(2);
    check(islands_of(harness.wait(r2)) == 2, "R2 computed");
    // Exactly the rig's three workers, started by the first fill that computes.
    check(thread_count() == base + 3, "3 compute threads, found " + std::to_string(thread_count() - base));
    check(harness.service->compute_threads_seen() == 3, "3 threads entered the pool");

    // A later fill reuses the same threads; neither the thread count nor the pool's own count
    // grows.
    check(islands_of(harness.wait(harness.send(fill_args()))) == 3, "R3 computed");
    check(thread_count() == base + 3, "no thread added by a later fill");
    check(harness.service->compute_threads_seen() == 3, "still 3 threads in the pool");
  }
  // ADD_FAILURE calls inside the child, such as a wait running out, are turned into a nonzero exit
  // here.
  std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ComputePoolThreads, NoneBeforeTheFirstComputedFillThenExactlyWorkerCount) {
  // The threadsafe style runs the death test in a freshly started process, so no pool from an
  // earlier test has already started threads there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(thread_scenario(), ::testing::ExitedWithCode(0), "");
}

// --- shutdown ---------------------------------------------------------------

TEST(Shutdown, JobsThatNeverRanAreAnsweredWithTheRuntimesText) {
  Rig setup;
  // With one blocking thread, R1's job held at the hook occupies it and R2's job stays queued
  // behind it.
  setup.blocking_threads = 1;  // R1's job keeps R2's queued
  auto harness = std::make_unique<Harness>(setup);
  harness->jobs.hold(1);
  const std::size_t r1 = harness->send(fill_args());
  const std::size_t r2 = harness->send(fill_args());
  // Tasks take turns in dispatch order, so this answer comes after both fills
  // were counted and their jobs handed over.
  EXPECT_TRUE(harness->wait(harness->send(kLimitsReq)).ok);
  ASSERT_TRUE(harness->jobs.wait_arrived(1));

  // After the stop a new fill is not queued and is answered at once with kJobNotRunText.
  harness->service->begin_shutdown();
  const std::size_t r3 = harness->send(fill_args());  // after the stop: never queued
  EXPECT_EQ(harness->wait(r3), rejected(host::kJobNotRunText));
  harness->jobs.open(1);

  // The Calls object outlives the service reset; the harness itself is destroyed last, so its
  // destructor still checks every answer.
  Calls* calls = &harness->calls;
  // R1 was counted before R2, so when its job runs after the hook opens it is answered with the
  // cancelled text; R2's job never ran.
  harness->service.reset();  // waits for R1's job, drops R2's
  EXPECT_EQ(calls->wait(r1), rejected(kCancelled));
  EXPECT_EQ(calls->wait(r2), rejected(host::kJobNotRunText));
  // Only R1's job reached the hook.
  EXPECT_EQ(harness->jobs.arrived(), (std::vector<std::uint64_t>{1}));
  harness.reset();
}

// --- fatal failures ---------------------------------------------------------

TEST(FatalDeathTest, ComputePoolReportBeginsWithItsPrefixThenTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The report must start the line with the prefix and carry the reason on that first line, ending
  // with a newline.
  EXPECT_DEATH(host::fatal(host::kComputePoolFatal, "Resource temporarily unavailable"),
               "^계산 스레드[^\n]*Resource temporarily unavailable\n");
}

// --- the command-line runner ------------------------------------------------

struct CliRun {
  int status = -1;
  std::vector<std::string> lines;
};

// Writes the input to a temporary file and runs the runner with it on standard input, collecting
// standard output split into lines; status is -1 when the file or the process cannot be made or
// the runner did not exit normally.
CliRun run_cli(const std::string& flags, const std::string& input) {
  // A file of its own: tests may run side by side.
  std::string in = (std::filesystem::path(testing::TempDir()) / "pour_cli_input_XXXXXX").string();
  // mkstemp replaces the Xs in the buffer in place, which the string's writable data() allows.
  const int fd = mkstemp(in.data());
  if (fd < 0) return {};
  close(fd);
  // The stream is a temporary, so the file is flushed and closed before the runner reads it.
  std::ofstream(in, std::ios::binary) << input;
  // The path is single-quoted for the shell that popen starts.
  const std::string command = std::string(TW_BINARY_DIR "/bin/pour-cli ") + flags + " < '" + in + "'";
  CliRun run;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) {
    std::filesystem::remove(in);
    return run;
  }
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  std::filesystem::remove(in);
  // A runner killed by a signal has no exit code and counts as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream stream(text);
  // getline drops each newline, so a final newline does not add an empty line.
  for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
  return run;
}

// GCC defines __SANITIZE_THREAD__ when building with the thread sanitizer.
bool under_thread_sanitizer() {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// The Limits reply up to its thread count; tests append the count and the closing brace.
const std::string kLimitsReply = R"({"cellBudget":40000000.0,"maxCells":150000000.0,"threads":)";

TEST(PourCli, OneArgumentObjectGivesOneLine) {
  if (under_thread_sanitizer()) GTEST_SKIP() << "the runner's fills use the task library's loops, opaque to the race detector";
  // The expected text comes from the same body parse the runner uses, so it matches word for word.
  const std::string not_json = shell::parse_ipc_body("pour_fill", false, "{\"req\":").error;
  std::ifstream example(TW_SOURCE_DIR "/tools/example-fill.json");
  // The whole example file is one input: without flags the runner reads all of its input as a
  // single argument object.
  const std::string fill{std::istreambuf_iterator<char>(example), std::istreambuf_iterator<char>()};
  struct Case {
    const char* input;
    int status;
    std::string line;
  };
  // A request spread over two lines still gives a single line of output; failures exit with status
  // 1.
  const Case cases[] = {
      {"{\"req\":\n  {\"op\":\"limits\"}}\n", 0, kLimitsReply + std::to_string(host::worker_count()) + "}"},
      {"{\"req\":", 1, not_json},
      {"{}", 1, pour::decodePourReq(rapidjson::Value{}).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const CliRun run = run_cli("", c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.lines, (std::vector<std::string>{c.line}));
  }
  const CliRun computed = run_cli("", fill);
  EXPECT_EQ(computed.status, 0);
  ASSERT_EQ(computed.lines.size(), 1u);
  EXPECT_THAT(computed.lines[0], StartsWith(R"({"polys":)"));
}

TEST(PourCli, LinesAreDispatchedTogetherAndAnsweredInInputOrder) {
  if (under_thread_sanitizer()) GTEST_SKIP() << "the runner's fills use the task library's loops, opaque to the race detector";
  std::ifstream example(TW_SOURCE_DIR "/tools/example-fill.json");
  std::string fill;
  // Only the first line of the example is taken, the form --lines needs: one request per line.
  std::getline(example, fill);
  ASSERT_THAT(fill, StartsWith(R"({"req":{"op":"fill")"));

  // Six input lines, one of them blank, give five answers: the blank line is skipped, and any
  // failed line makes the status 1.
  const CliRun run = run_cli("--lines", std::string(kLimitsReq) + "\n" +  //
                                           "not json\n" +                 //
                                           R"({"req":{"op":"Fill"}})" + "\n\n" + fill + "\n" + fill_args(2) + "\n");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.lines.size(), 5u);
  EXPECT_EQ(run.lines[0], kLimitsReply + std::to_string(host::worker_count()) + "}");
  EXPECT_THAT(run.lines[1], StartsWith("Command pour_fill: arguments are not valid JSON"));
  EXPECT_THAT(run.lines[2], HasSubstr("unknown variant `Fill`"));
  // The earlier fill may be overtaken by the later one; the last never is.
  if (run.lines[3] != kCancelled) {
    EXPECT_THAT(run.lines[3], StartsWith(R"({"polys":)"));
  }
  // The last fill is never cancelled, so the driver's validation text for the two-point zone
  // always arrives.
  EXPECT_EQ(run.lines[4], "영역 꼭짓점 수");
}

}  // namespace
