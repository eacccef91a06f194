#include "shell/assets.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "shell/origins.hpp"

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte XY; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal subpart of an ill-formed sequence (the Unicode practice that
// browsers follow).
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t len = 1;
    while (len <= need && i + len < s.size()) {
      const unsigned char b = byte(i + len);
      const unsigned char min = len == 1 ? lo : 0x80;
      const unsigned char max = len == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++len;
    }
    if (len == need + 1) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += len;
  }
  return out;
}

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
  std::string decoded = utf8_lossy(percent_decode(path));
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
    // 5. Pages carry the policy with their script hashes.
    if (ends_with(candidate, ".html")) {
      response.headers.emplace_back("Content-Security-Policy",
                                    page_policy(config.security.csp, config.files->script_hashes(key)));
    }
    // 6. A known signature first; otherwise the extension asked for.
    const std::optional<std::string_view> sniffed = sniff(response.body);
    response.content_type = std::string(sniffed ? *sniffed : type_by_extension(decoded));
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
