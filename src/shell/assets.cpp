#include "shell/assets.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "shell/origins.hpp"
#include "shell/text.hpp"

namespace shell {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "/"-joined parts of a candidate; "/" and "\" both separate, empty and "."
// parts go, ".." stays (and so never names a file of the table).
std::string table_key(std::string_view candidate) {
  std::string key;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= candidate.size(); ++i) {
    if (i < candidate.size() && candidate[i] != '/' && candidate[i] != '\\') continue;
    const std::string_view part = candidate.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    key += '/';
    key += part;
  }
  return key.empty() ? std::string("/") : key;
}

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Binary formats a front-end may carry. Text formats are left to the
// extension on purpose: a signature test cannot tell a script from a page.
constexpr std::array<Signature, 11> kSignatures{{
    {0, std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {0, "\xFF\xD8\xFF", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},  // after "RIFF" and a length, checked below
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, "%PDF-", "application/pdf"},
    {0, "PK\x03\x04", "application/zip"},
    {0, std::string_view("\0asm", 4), "application/wasm"},
    {0, std::string_view("\0\0\1\0", 4), "image/x-icon"},
}};

std::optional<std::string_view> sniff(std::string_view bytes) {
  for (const Signature& sig : kSignatures) {
    if (bytes.size() < sig.offset + sig.magic.size()) continue;
    if (bytes.substr(sig.offset, sig.magic.size()) != sig.magic) continue;
    if (sig.offset == 8 && bytes.substr(0, 4) != "RIFF") continue;
    return sig.type;
  }
  return std::nullopt;
}

std::string_view type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  const std::string_view ext = path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

// The configured policy with the page's hash sources added to script-src.
std::string page_policy(std::string_view policy, const std::vector<std::string>& hashes) {
  std::string out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      if (directive == "script-src" || directive.starts_with("script-src ")) {
        for (const std::string& h : hashes) {
          out += ' ';
          out += h;
        }
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

AssetResponse answer_asset_request(const Config& config, std::string_view uri,
                                   std::string_view window_origin) {
  // 1. Query and fragment play no part; what follows our origin is the path.
  std::string_view path = uri.substr(0, uri.find_first_of("?#"));
  path = path.starts_with(kAppOrigin) ? path.substr(kAppOrigin.size()) : std::string_view();
  if (path.ends_with('/')) path.remove_suffix(1);
  // 2. Percent-decoding, then UTF-8 with replacement characters.
  std::string decoded = utf8_lossy(percent_decode(path).text);
  // 3.
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }

  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  // 4. The first candidate the table knows answers.
  const std::array<std::string, 4> candidates{decoded, decoded + ".html", decoded + "/index.html",
                                              "index.html"};
  for (const std::string& candidate : candidates) {
    if (!config.files) break;
    const std::string key = table_key(candidate);
    std::optional<std::string> bytes = config.files->file_bytes(key);
    if (!bytes) continue;
    response.status = 200;
    response.body = std::move(*bytes);
    // 5. Pages carry the policy with their script hashes. Whether a page
    // answers is decided on the table key, not on the spelling asked for:
    // "index.html%2F." names the start page too, and must not get it
    // without its policy.
    if (ends_with(key, ".html")) {
      response.headers.emplace_back("Content-Security-Policy",
                                    page_policy(config.security.csp, config.files->script_hashes(key)));
    }
    // 6. A known signature first; otherwise the extension asked for, read
    // off the path as the lookup normalises it: "main.js%2F." is the script,
    // not an extensionless name that would be typed as a page.
    const std::optional<std::string_view> sniffed = sniff(response.body);
    response.content_type = std::string(sniffed ? *sniffed : type_by_extension(table_key(decoded)));
    // fetch() in the view sees the type only as an explicit header.
    response.headers.emplace_back("Content-Type", response.content_type);
    return response;
  }
  // Only a table without "/index.html" gets here.
  response.status = 404;
  response.content_type = "text/plain";
  response.headers.emplace_back("Content-Type", response.content_type);
  return response;
}

}  // namespace shell
