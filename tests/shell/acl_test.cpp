// The permission check before every command of the page: only the granted
// commands, only from window "main", only from a page of our own origin.
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include "shell/command_names.hpp"
#include "shell/origins.hpp"

namespace {

// Each grant gives one command to window "main" with the app-origin flag set, so any row below
// that changes the name, the label or the origin must be refused.
shell::Config three_grants() {
  shell::Config c;
  c.page_permissions = {
      {"pour_fill", "main", true, "allow-pour-fill"},
      {std::string(shell::kEventListen), "main", true, "core:event:allow-listen"},
      {std::string(shell::kEventUnlisten), "main", true, "core:event:allow-unlisten"},
  };
  return c;
}

// One row of the table: `what` only labels failures, and `allowed` is the expected outcome of
// check_permission for the other three fields.
struct Case {
  const char* what;
  std::string command;
  std::string window;
  std::string origin;
  bool allowed;
};

TEST(CheckPermission, FollowsTheGrantTable) {
  const std::string app(shell::kAppOrigin);
  const std::vector<Case> cases = {
      {"pour_fill from main", "pour_fill", "main", app, true},
      {"event listen from main", "event|listen", "main", app, true},
      {"event unlisten from main", "event|unlisten", "main", app, true},
      // Another window label gets nothing, however close to "main".
      {"other window", "pour_fill", "second", app, false},
      {"label in capitals", "pour_fill", "Main", app, false},
      {"label with a suffix", "pour_fill", "main2", app, false},
      {"empty label", "pour_fill", "", app, false},
      // Only our own origin, byte for byte.
      {"remote page", "pour_fill", "main", "https://example.com", false},
      {"look-alike host", "pour_fill", "main", "app://localhost.evil", false},
      {"origin with a port", "pour_fill", "main", "app://localhost:80", false},
      {"http alias of our host", "pour_fill", "main", "http://app.localhost", false},
      {"ipc origin", "pour_fill", "main", std::string(shell::kIpcOrigin), false},
      {"opaque origin", "pour_fill", "main", "null", false},
      {"no origin", "pour_fill", "main", "", false},
      {"origin with a trailing slash", "event|listen", "main", app + "/", false},
      // Commands of the shell that are not granted.
      {"dialog message", std::string(shell::kDialogMessage), "main", app, false},
      {"dialog save", std::string(shell::kDialogSave), "main", app, false},
      {"opener open", std::string(shell::kOpenerOpen), "main", app, false},
      {"event emit", std::string(shell::kEventEmit), "main", app, false},
      {"window close", "window|close", "main", app, false},
      // Names are compared exactly.
      {"letter case", "Pour_fill", "main", app, false},
      {"trailing blank", "pour_fill ", "main", app, false},
      {"empty name", "", "main", app, false},
      {"service without command", "event", "main", app, false},
  };
  const shell::Config config = three_grants();
  for (const Case& c : cases) {
    // check_permission returns an empty optional to allow and the refusal text to deny, so
    // has_value() means refused.
    const auto refusal = shell::check_permission(config, c.command, c.window, c.origin);
    if (c.allowed) {
      EXPECT_FALSE(refusal.has_value()) << c.what;
    } else {
      // ASSERT before dereferencing: a row that is wrongly allowed ends the whole test here, so
      // later rows are not checked in that run.
      ASSERT_TRUE(refusal.has_value()) << c.what;
      // The text is the same whether the window, the origin or the name failed, so it tells only
      // which command was refused, never why.
      EXPECT_EQ(*refusal, "Command " + c.command + " not allowed by ACL") << c.what;
    }
  }
}

TEST(CheckPermission, NoGrantsRefuseEverything) {
  // A default Config has no page_permissions, and with no grants even the one command the other
  // tests allow is refused.
  const shell::Config empty;
  EXPECT_EQ(shell::check_permission(empty, "pour_fill", "main", shell::kAppOrigin),
            "Command pour_fill not allowed by ACL");
}

TEST(CheckPermission, AGrantForAnotherWindowDoesNotLeakToMain) {
  shell::Config c;
  // Grants bind a command to a window: pour_fill is granted only to "other", and main's only grant
  // is for a different command.
  c.page_permissions = {{"pour_fill", "other", true, "allow-pour-fill"},
                        {"event|listen", "main", true, "core:event:allow-listen"}};
  // Refused from main, yet allowed from "other" with the same origin, so the window label of the
  // matching grant is what decides.
  EXPECT_TRUE(shell::check_permission(c, "pour_fill", "main", shell::kAppOrigin).has_value());
  EXPECT_FALSE(shell::check_permission(c, "pour_fill", "other", shell::kAppOrigin).has_value());
}

}  // namespace
