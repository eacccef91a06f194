#pragma once
// The pure half of the page-to-host channel: what a request to the channel
// asks for, whether the caller may ask it, and its arguments. The toolkit
// backend feeds it the request's method, address, Origin header and body.
//
// The page calls the host with fetch POST to ipc://localhost/<command>: unlike
// a script-message handler, each request tells us from the web view itself
// which view sent it and from which origin (the Origin header, "null" for
// sandboxed and data: documents), and the page cannot forge either.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/command.hpp"
#include "shell/config.hpp"

namespace shell {

// Query marking a body of raw bytes (an ArrayBuffer or typed array) rather
// than one JSON text. Both go as simple requests (no preflight): JSON as
// text/plain, bytes without a content type.
inline constexpr std::string_view kIpcBytesQuery = "payload=bytes";

struct IpcCall {
  std::string command;  // percent-decoded path after "ipc://localhost/"
  bool bytes = false;
};

// nullopt when the request is no call: not a POST, not our channel's origin,
// no command name, or a name that does not percent-decode.
std::optional<IpcCall> classify_ipc_request(std::string_view method, std::string_view uri);

// The origin that sent a call. A fetch to our channel is always cross-scheme,
// so the web view sends an Origin header; a request without one is not from a
// page's fetch and counts as no origin at all (empty).
std::string caller_origin(std::optional<std::string_view> origin_header);

// nullopt: the call may run. Otherwise the refusal "Command {name} not allowed
// by ACL": anything but a page of the application's own origin in a window the
// permissions name is refused before the command is looked at.
std::optional<std::string> check_call(const Config& config, std::string_view command,
                                      std::string_view window_label, std::string_view origin);

using IpcArgs = std::variant<JsonArgs, BytesPayload>;

struct ParsedArgs {
  std::optional<IpcArgs> args;  // set on success
  std::string error;            // set otherwise
};

// Raw bytes become a BytesPayload unchanged; otherwise the body must be one
// JSON text in UTF-8, read by read_json() (json_reader.hpp). A body that is
// not is refused with not_json_text().
ParsedArgs parse_ipc_body(std::string_view command, bool bytes, std::string_view body);

// "Command {name}: arguments are not valid JSON ({reason} at offset {n})".
std::string not_json_text(std::string_view command, std::string_view reason, std::size_t offset);

// "Command {name} not found": a permitted command nobody handles.
std::string not_found_text(std::string_view command);

}  // namespace shell
