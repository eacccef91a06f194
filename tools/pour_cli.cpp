// pour-cli: runs pour_fill from the command line through the same handler and
// the same argument parsing as the desktop shell.
//
//   pour-cli            one argument object (JSON, e.g. {"req":{"op":"limits"}})
//                       on stdin; prints the reply JSON or the error text on one
//                       line; exit 0 for a reply, 1 for an error text.
//   pour-cli --lines    one argument object per line; all are dispatched at
//                       once, in order, without waiting for replies, then each
//                       reply or error text is printed on its own line in input
//                       order. Blank lines are skipped. Exit 0 when every line
//                       got a reply, 1 otherwise. Later fills cancel earlier
//                       ones here just as they do in the program.
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/pour_service.hpp"
#include "shell/command.hpp"
#include "shell/ipc.hpp"

namespace {

struct Outcome {
  bool ok = false;
  std::string text;
};

std::future<Outcome> dispatch(std::string_view text) {
  auto answer = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = answer->get_future();
  shell::ParsedArgs parsed = shell::parse_ipc_body(host::kPourFillCommand, false, text);
  if (!parsed.args) {
    answer->set_value({false, std::move(parsed.error)});
    return outcome;
  }
  shell::Command command{std::string(host::kPourFillCommand), std::move(*parsed.args),
                         shell::ReplyChannel([answer](bool ok, std::string reply) {
                           answer->set_value({ok, std::move(reply)});
                         })};
  if (!host::invoke_handler(command)) command.reply.reject(shell::not_found_text(command.name));
  return outcome;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

int usage() {
  std::fputs("usage: pour-cli [--lines] < arguments.json\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool lines = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--lines") {
      lines = true;
    } else {
      return usage();
    }
  }

  std::vector<std::future<Outcome>> pending;
  if (lines) {
    for (std::string line; std::getline(std::cin, line);) {
      if (!blank(line)) pending.push_back(dispatch(line));
    }
  } else {
    const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    pending.push_back(dispatch(text));
  }

  bool all_ok = true;
  for (std::future<Outcome>& answer : pending) {
    const Outcome outcome = answer.get();
    all_ok = all_ok && outcome.ok;
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return all_ok ? 0 : 1;
}
