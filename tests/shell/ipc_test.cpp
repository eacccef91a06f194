/*
 * Tests the shell's side of a page's calls over the ipc scheme, one section per step.
 * classify_ipc_request turns a method and address into an IpcCall holding the decoded command name
 * and a flag for a raw-bytes body. caller_origin reads the origin from the Origin header alone,
 * and check_call refuses any command, window label or origin outside the grants. parse_ipc_body
 * turns the body into a JSON document or a byte vector, and refusals and parse failures come back
 * as fixed texts that the tests compare in full.
 */
#include "shell/ipc.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_names.hpp"
#include "shell/origins.hpp"

namespace {

using shell::IpcCall;

// ---------------------------------------------------------------- requests

struct AddressCase {
  const char* method;
  const char* uri;
  bool is_call;
  const char* command;
  bool bytes;
};

// Only an upper-case POST to host "localhost" under the ipc scheme is a call. The command is the
// path after the first "/", percent-decoded with hex in either case, so "%2F" becomes a "/" inside
// the name, and a malformed escape refuses the whole request instead of staying literal. `bytes`
// is set only when the query is exactly "payload=bytes"; a second parameter clears it, and a
// fragment is cut first.
const AddressCase kAddresses[] = {
    {"POST", "ipc://localhost/pour_fill", true, "pour_fill", false},
    {"POST", "ipc://localhost/event%7Clisten", true, "event|listen", false},
    {"POST", "ipc://localhost/event%7clisten", true, "event|listen", false},
    {"POST", "ipc://localhost/event|unlisten", true, "event|unlisten", false},
    {"POST", "ipc://localhost/pour_fill?payload=bytes", true, "pour_fill", true},
    {"POST", "ipc://localhost/pour_fill?payload=bytes#x", true, "pour_fill", true},
    {"POST", "ipc://localhost/pour_fill?payload=json", true, "pour_fill", false},
    {"POST", "ipc://localhost/pour_fill?payload=bytes&x=1", true, "pour_fill", false},
    {"POST", "ipc://localhost/pour_fill#frag", true, "pour_fill", false},
    {"POST", "ipc://localhost/%70our_fill", true, "pour_fill", false},
    {"POST", "ipc://localhost/a%2Fb", true, "a/b", false},
    // Not a call.
    {"GET", "ipc://localhost/pour_fill", false, "", false},
    {"OPTIONS", "ipc://localhost/pour_fill", false, "", false},
    {"post", "ipc://localhost/pour_fill", false, "", false},
    {"POST", "ipc://localhost/", false, "", false},
    {"POST", "ipc://localhost", false, "", false},
    {"POST", "ipc://localhost/?payload=bytes", false, "", false},
    {"POST", "ipc://localhostx/pour_fill", false, "", false},
    {"POST", "ipc://evil/pour_fill", false, "", false},
    {"POST", "app://localhost/pour_fill", false, "", false},
    {"POST", "http://app.localhost/pour_fill", false, "", false},
    {"POST", "ipc://localhost/pour%", false, "", false},
    {"POST", "ipc://localhost/pour%2", false, "", false},
    {"POST", "ipc://localhost/pour%zzfill", false, "", false},
    {"POST", "", false, "", false},
};

TEST(IpcClassify, TellsCallsFromOtherRequests) {
  for (const AddressCase& c : kAddresses) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    // ASSERT on the kind, so a row classified wrongly ends the test here; SCOPED_TRACE names that
    // row in the failure.
    auto call = shell::classify_ipc_request(c.method, c.uri);
    ASSERT_EQ(call.has_value(), c.is_call);
    if (!call) continue;
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->bytes, c.bytes);
  }
}

TEST(IpcClassify, OriginComesOnlyFromTheHeader) {
  // With no Origin header the origin is the empty string, which check_call then refuses; "null" is
  // passed through as text and refused there too.
  EXPECT_EQ(shell::caller_origin(std::nullopt), "");
  EXPECT_EQ(shell::caller_origin("app://localhost"), "app://localhost");
  EXPECT_EQ(shell::caller_origin("null"), "null");
}

// -------------------------------------------------------------- permission

shell::Config config_with_grants() {
  // The same three grants as the table in the ACL test, set field by field; the fourth field is
  // left at its default, and the granted rows still pass.
  shell::Config config;
  for (std::string_view command : {std::string_view("pour_fill"), shell::kEventListen,
                                   shell::kEventUnlisten}) {
    shell::PermissionGrant grant;
    grant.command = std::string(command);
    grant.window_pattern = "main";
    grant.app_origin_only = true;
    config.page_permissions.push_back(grant);
  }
  return config;
}

struct CallCase {
  const char* command;
  const char* label;
  const char* origin;
  bool allowed;
};

const CallCase kCalls[] = {
    {"pour_fill", "main", "app://localhost", true},
    {"event|listen", "main", "app://localhost", true},
    {"event|unlisten", "main", "app://localhost", true},
    // Sandboxed frames and data: documents.
    {"pour_fill", "main", "null", false},
    // Other origins, including our own http host and look-alikes.
    {"pour_fill", "main", "http://app.localhost", false},
    {"pour_fill", "main", "https://example.com", false},
    {"pour_fill", "main", "app://localhost:1", false},
    {"pour_fill", "main", "app://localhost/", false},
    {"pour_fill", "main", "APP://localhost", false},
    {"pour_fill", "main", "ipc://localhost", false},
    // No Origin header at all.
    {"pour_fill", "main", "", false},
    // Another window, or a view that belongs to no window.
    {"pour_fill", "other", "app://localhost", false},
    {"pour_fill", "Main", "app://localhost", false},
    {"pour_fill", "main2", "app://localhost", false},
    {"pour_fill", "", "app://localhost", false},
    // Commands nobody granted.
    {"dialog|message", "main", "app://localhost", false},
    {"opener|open", "main", "app://localhost", false},
    {"event|emit", "main", "app://localhost", false},
    {"Pour_fill", "main", "app://localhost", false},
    {"pour_fill ", "main", "app://localhost", false},
};

TEST(IpcPermission, OnlyOurOriginInWindowMainGetsTheGrantedCommands) {
  const shell::Config config = config_with_grants();
  for (const CallCase& c : kCalls) {
    SCOPED_TRACE(std::string(c.command) + " / " + c.label + " / " + c.origin);
    auto refusal = shell::check_call(config, c.command, c.label, c.origin);
    if (c.allowed) {
      EXPECT_FALSE(refusal.has_value());
    } else {
      ASSERT_TRUE(refusal.has_value());
      // Every refusal has the same text whatever failed, so only the command name in it varies.
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(IpcPermission, NotFoundText) {
  // Distinct from the ACL refusal: "not found" rather than "not allowed by ACL".
  EXPECT_EQ(shell::not_found_text("pour_fil"), "Command pour_fil not found");
}

// -------------------------------------------------------------- arguments

TEST(IpcBody, JsonBodyBecomesADocument) {
  // A body not marked as bytes is parsed as JSON; JsonArgs is a pointer-like handle, hence the
  // double dereference to reach the document.
  auto parsed = shell::parse_ipc_body("pour_fill", false, R"({"req":{"op":"limits"},"n":[1,2]})");
  ASSERT_TRUE(parsed.args.has_value()) << parsed.error;
  auto* doc = std::get_if<shell::JsonArgs>(&*parsed.args);
  ASSERT_NE(doc, nullptr);
  ASSERT_TRUE((*doc)->IsObject());
  EXPECT_STREQ((**doc)["req"]["op"].GetString(), "limits");
  EXPECT_EQ((**doc)["n"].Size(), 2u);
}

TEST(IpcBody, AnyJsonValueIsAccepted) {
  // Any JSON value may be the root, not only an object, and whitespace around it is allowed.
  for (const char* body : {"[]", "null", "3", "\"text\"", " {} \n"}) {
    EXPECT_TRUE(shell::parse_ipc_body("c", false, body).args.has_value()) << body;
  }
}

TEST(IpcBody, NumbersAreReadAtFullPrecision) {
  // The default RapidJSON parser lands one unit off on each of these.
  for (const char* number :
       {"0.9868011474609375", "2.2250738585072011e-308", "123456789012345678901234567890e-10"}) {
    auto parsed = shell::parse_ipc_body("c", false, std::string("[") + number + "]");
    ASSERT_TRUE(parsed.args.has_value());
    const auto& doc = std::get<shell::JsonArgs>(*parsed.args);
    const double got = (*doc)[0].GetDouble();
    const double want = std::strtod(number, nullptr);
    // Compares bit patterns, so even a one-unit difference in the last place fails, with strtod as
    // the reference.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << number;
  }
}

TEST(IpcBody, TextThatIsNotJsonIsRefusedByTheShell) {
  const char* bodies[] = {"", "{bad", "{} x", "NaN", "{\"a\":1,}", "'single'", "undefined"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto parsed = shell::parse_ipc_body("pour_fill", false, body);
    EXPECT_FALSE(parsed.args.has_value());
    // rfind at 0 tests for the prefix only, since the reason and offset after it vary by body.
    EXPECT_EQ(parsed.error.rfind("Command pour_fill: arguments are not valid JSON (", 0), 0u)
        << parsed.error;
  }
  // The format is the prefix, the parser's reason, " at offset " and the byte offset, closed by a
  // parenthesis.
  EXPECT_EQ(shell::not_json_text("c", "Invalid value.", 0),
            "Command c: arguments are not valid JSON (Invalid value. at offset 0)");
}

// Bodies that crashed the shell or came through when they should not have.
TEST(IpcBody, HostileTextsAreAnsweredWithTheNotJsonText) {
  using std::string_literals::operator""s;
  const std::string prefix = "Command pour_fill: arguments are not valid JSON (";
  struct Case {
    std::string body;
    std::string reason;  // empty: accepted
  };
  // Offsets count from the body's start, and `{"req":` is 7 bytes. The huge number fails at 7, and
  // 140000 unclosed "[" fail at 7 + 140000 = 140007, the end of input. `{"req":1}` ends at 9,
  // where the NUL is read as a second value. Balanced nesting of the same depth, and a tiny number
  // with 348 zeros after the point, are accepted.
  const Case cases[] = {
      {"{\"req\":0." + std::string(348, '0') + "1}", ""},
      {"{\"req\":" + std::string(30, '3') + std::string(20, '0') + "1e308}",
       "Number too big to be stored in double. at offset 7)"},
      {"{\"req\":" + std::string(140'000, '['), "Invalid value. at offset 140007)"},
      {"{\"req\":" + std::string(140'000, '[') + std::string(140'000, ']') + "}", ""},
      {R"({"req":"\udc00"})", "The surrogate pair in string is invalid. at offset 8)"},
      {"{\"req\":\"\xff\"}", "Invalid encoding in string. at offset 8)"},
      {"{\"req\":1}\0xx"s, "The document root must not be followed by other values. at offset 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto parsed = shell::parse_ipc_body("pour_fill", false, c.body);
    if (c.reason.empty()) {
      EXPECT_TRUE(parsed.args.has_value()) << parsed.error;
    } else {
      EXPECT_FALSE(parsed.args.has_value());
      EXPECT_EQ(parsed.error, prefix + c.reason);
    }
  }
}

TEST(IpcBody, BytesArriveUnchanged) {
  // The length is given so the leading NUL and the rest survive; no byte is decoded or checked.
  const std::string body("\x00\x01{\xff\"", 5);
  auto parsed = shell::parse_ipc_body("pour_fill", true, body);
  ASSERT_TRUE(parsed.args.has_value());
  auto* payload = std::get_if<shell::BytesPayload>(&*parsed.args);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->bytes, (std::vector<std::uint8_t>{0x00, 0x01, '{', 0xff, '"'}));

  // An empty bytes body is an empty payload, while an empty JSON body is refused above.
  auto empty = shell::parse_ipc_body("pour_fill", true, "");
  ASSERT_TRUE(empty.args.has_value());
  EXPECT_TRUE(std::get<shell::BytesPayload>(*empty.args).bytes.empty());

  // Marked as bytes, JSON text stays bytes: the page chose the form.
  auto text = shell::parse_ipc_body("pour_fill", true, "{}");
  EXPECT_TRUE(std::holds_alternative<shell::BytesPayload>(*text.args));
}

}  // namespace
