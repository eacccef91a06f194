#pragma once
// A command the page invoked, as the shell hands it to the program's command
// handler. Portable: no toolkit type appears here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <rapidjson/document.h>

namespace shell {

// The page passed its arguments as raw bytes (an ArrayBuffer or typed array).
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

// Settles the page's pending call exactly once. The sink may be called on any
// thread; the toolkit backend marshals it to its UI thread. A channel that is
// destroyed unanswered rejects the call with kDroppedText, so no call of the
// page can hang because a handler lost its command.
class ReplyChannel {
 public:
  // ok = true: `text` is a reply's JSON text; ok = false: `text` is the error.
  using Sink = std::function<void(bool ok, std::string text)>;
  static constexpr const char* kDroppedText = "command ended without a reply";

  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}
  ReplyChannel(ReplyChannel&&) noexcept = default;
  ReplyChannel& operator=(ReplyChannel&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() { release(); }

  // Returns false (and sends nothing) when the call was answered already.
  bool resolve(std::string json) { return send(true, std::move(json)); }
  bool reject(std::string error) { return send(false, std::move(error)); }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  bool send(bool ok, std::string text) {
    if (!state_ || state_->done.exchange(true)) return false;
    auto sink = std::move(state_->sink);
    state_.reset();
    if (sink) sink(ok, std::move(text));
    return true;
  }
  void release() {
    if (state_ && !state_->done.load()) send(false, kDroppedText);
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

using JsonArgs = std::unique_ptr<rapidjson::Document>;

struct Command {
  std::string name;
  std::variant<JsonArgs, BytesPayload> args;
  ReplyChannel reply;
};

// Returns true when the handler took the command (moved it out, and will
// answer it later); false leaves it untouched, and the shell answers
// "Command {name} not found".
using CommandHandler = std::function<bool(Command& command)>;

}  // namespace shell
