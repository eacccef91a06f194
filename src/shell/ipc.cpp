/*
 * Turns the raw parts of a request on the ipc channel into a call. classify_ipc_request decides
 * whether a request is a call at all and which command it names. caller_origin and check_call
 * decide whether the sender may make that call. parse_ipc_body turns the body into arguments, and
 * the two text builders produce the refusal messages. No state is kept; every function works only
 * on its inputs.
 */
#include "shell/ipc.hpp"

#include <memory>
#include <utility>

#include <rapidjson/error/en.h>

#include "shell/acl.hpp"
#include "shell/json_reader.hpp"
#include "shell/origins.hpp"
#include "shell/text.hpp"

namespace shell {

std::optional<IpcCall> classify_ipc_request(std::string_view method, std::string_view uri) {
  if (method != "POST") return std::nullopt;
  // The address must start with the channel origin followed by a slash; anything else is no call.
  const std::string prefix = std::string(kIpcOrigin) + "/";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  uri.remove_prefix(prefix.size());
  std::string_view query;
  // The fragment is cut before the query. For ".../greet?payload=bytes#x" the query is
  // "payload=bytes" and the name is "greet".
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  if (uri.empty()) return std::nullopt;
  PercentDecoded name = percent_decode(uri);
  if (!name.well_formed || name.text.empty()) return std::nullopt;
  // Only a query exactly equal to kIpcBytesQuery marks bytes; "payload=bytes&x=1" is read as JSON.
  return IpcCall{std::move(name.text), query == kIpcBytesQuery};
}

std::string caller_origin(std::optional<std::string_view> origin_header) {
  // An absent header gives the empty string, which stands for no origin.
  return origin_header ? std::string(*origin_header) : std::string();
}

std::optional<std::string> check_call(const Config& config, std::string_view command,
                                      std::string_view window_label, std::string_view origin) {
  return check_permission(config, command, window_label, origin);
}

ParsedArgs parse_ipc_body(std::string_view command, bool bytes, std::string_view body) {
  ParsedArgs out;
  if (bytes) {
    // The body is copied byte for byte, so an empty body gives an empty payload, not an error.
    out.args.emplace(BytesPayload{std::vector<std::uint8_t>(body.begin(), body.end())});
    return out;
  }
  auto doc = std::make_unique<rapidjson::Document>();
  const rapidjson::ParseResult read = read_json(body, *doc);
  if (read.IsError()) {
    // On a parse error the half-built document is dropped: error is set and args stays empty.
    out.error = not_json_text(command, rapidjson::GetParseError_En(read.Code()), read.Offset());
    return out;
  }
  out.args.emplace(std::move(doc));
  return out;
}

std::string not_json_text(std::string_view command, std::string_view reason, std::size_t offset) {
  std::string text = "Command ";
  text.append(command);
  text.append(": arguments are not valid JSON (");
  text.append(reason);
  text.append(" at offset ");
  text.append(std::to_string(offset));
  text.append(")");
  return text;
}

std::string not_found_text(std::string_view command) {
  std::string text = "Command ";
  text.append(command);
  text.append(" not found");
  return text;
}

}  // namespace shell
