#pragma once
// Events the host emits to the page's subscriptions ("event|listen"): which
// names and payloads may go, and the script that carries one to the page. The
// backend only queues that script and runs it in the subscribed web view.
#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

// At least one ASCII letter, digit, '-', '/', ':' or '_', and nothing else.
bool valid_event_name(std::string_view name);

// Whether `payload_json` is one JSON text (read_json, json_reader.hpp). A
// payload that is goes to the page as the caller wrote it: writing it anew
// with RapidJSON's writer would recurse once per nesting level.
bool valid_event_payload(std::string_view payload_json);

// The script that hands one event to one subscription's handler in the page:
// window.__shell._dispatch(handler, {"event": event, "id": subscription,
// "payload": payload}), `payload` (a valid_event_payload) copied unchanged.
std::string dispatch_script(std::uint64_t handler, std::string_view event, std::uint64_t subscription,
                            std::string_view payload);

}  // namespace shell
