#include "shell/ipc.hpp"

#include <memory>
#include <utility>

#include <rapidjson/error/en.h>

#include "shell/acl.hpp"
#include "shell/origins.hpp"

namespace shell {
namespace {

// Full-precision doubles, nothing beyond strict JSON: the same flags the pour
// wire format expects of every reader of its arguments.
constexpr unsigned kParseFlags = rapidjson::kParseFullPrecisionFlag;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<IpcCall> classify_ipc_request(std::string_view method, std::string_view uri) {
  if (method != "POST") return std::nullopt;
  const std::string prefix = std::string(kIpcOrigin) + "/";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  uri.remove_prefix(prefix.size());
  std::string_view query;
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (auto q = uri.find('?'); q != std::string_view::npos) {
    query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  if (uri.empty()) return std::nullopt;
  auto name = percent_decode(uri);
  if (!name || name->empty()) return std::nullopt;
  return IpcCall{std::move(*name), query == kIpcBytesQuery};
}

std::string caller_origin(std::optional<std::string_view> origin_header) {
  return origin_header ? std::string(*origin_header) : std::string();
}

std::optional<std::string> check_call(const Config& config, std::string_view command,
                                      std::string_view window_label, std::string_view origin) {
  return check_permission(config, command, window_label, origin);
}

ParsedArgs parse_ipc_body(std::string_view command, bool bytes, std::string_view body) {
  ParsedArgs out;
  if (bytes) {
    out.args.emplace(BytesPayload{std::vector<std::uint8_t>(body.begin(), body.end())});
    return out;
  }
  auto doc = std::make_unique<rapidjson::Document>();
  doc->Parse<kParseFlags>(body.data(), body.size());
  if (doc->HasParseError()) {
    out.error = not_json_text(command, rapidjson::GetParseError_En(doc->GetParseError()),
                              doc->GetErrorOffset());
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
