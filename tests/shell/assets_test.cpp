// Answering the web view's requests for our origin from the embedded files:
// path cutting, decoding, candidates, the policy header and the content type.
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "shell/origins.hpp"

namespace {

using namespace std::string_literals;

const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
// The base policy for pages; the tests expect each answering page's script hashes to be appended
// inside script-src, after 'wasm-unsafe-eval', with every other directive left as written.
const std::string kPolicy =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self' ipc:";

// A table in memory that remembers every key it was asked for.
class FakeFiles final : public shell::AssetProvider {
 public:
  explicit FakeFiles(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  // Records every key before the lookup, hits and misses alike, so a test can read the exact
  // candidate order; `asked` is mutable because this override is const.
  std::optional<std::string> file_bytes(std::string_view path) const override {
    asked.emplace_back(path);
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Stored> listing() const override { return {}; }
  // Every page gets the same two hashes, and only /studio/pcb/index.html adds 'sha256-OWN=', so
  // finding that token in a policy shows which page answered.
  std::vector<std::string> script_hashes(std::string_view page) const override {
    std::vector<std::string> out = {"'sha256-AAA='", "'sha256-BBB='"};
    if (page == "/studio/pcb/index.html") out.push_back("'sha256-OWN='");
    return out;
  }
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> files_;
};

struct Fixture {
  std::shared_ptr<FakeFiles> files;
  shell::Config config;
};

// std::map::merge leaves a key already present untouched, so `extra` can add paths but not replace
// the defaults. The fixture's config and `files` share one FakeFiles, which lets tests read
// `asked` after a call.
Fixture make(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> files = {
      {"/index.html", "<!doctype html><p>start</p>"},
      {"/studio/pcb/index.html", "<!doctype html><p>pcb</p>"},
      {"/studio/pcb/check/index.html", "<!doctype html><p>check</p>"},
      {"/settings/index.html", "<!doctype html><p>settings</p>"},
      {"/studio/pcb/main.js", "export {};\n"},
      {"/shell/app.css", "body{}"},
      {"/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/desktop/license.txt", "licence"},
      {"/img/dot.png", kPng},
      {"/img/fake.txt", kPng},  // bytes win over the name
      {"/about.html", "<!doctype html><p>about</p>"},
      {"/\xE2\x82\xAC.txt", "euro"},
  };
  files.merge(extra);
  Fixture f;
  f.files = std::make_shared<FakeFiles>(std::move(files));
  f.config.security.csp = kPolicy;
  f.config.files = f.files;
  return f;
}

// Header names are compared exactly, case included; a name seen twice fails the current test, but
// the last value is still returned.
std::optional<std::string> header(const shell::AssetResponse& r, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : r.headers) {
    if (k == name) {
      EXPECT_FALSE(found.has_value()) << "header " << name << " twice";
      found = v;
    }
  }
  return found;
}

// Plain concatenation: the path must be empty or start with "/", and "" yields the bare origin,
// which answers with the start page.
std::string url(std::string_view path) { return std::string(shell::kAppOrigin) + std::string(path); }

struct Answer {
  const char* uri;
  const char* file;  // the table path whose bytes answer
  const char* type;
  bool policy;
};

// The query and fragment are cut at whichever of "?" or "#" comes first, so "#frag?not-a-query" is
// all fragment. A missing file falls back to the start page but keeps the type of the asked name
// only for .js and .css: "/missing.png" gets text/html because image types come from the bytes,
// and "/missing.JS" shows the extension match is case-sensitive.
TEST(AnswerAssetRequest, PicksTheFileTypeAndPolicy) {
  const std::vector<Answer> cases = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/studio/pcb/", "/studio/pcb/index.html", "text/html", true},
      {"/studio/pcb", "/studio/pcb/index.html", "text/html", true},
      {"/studio/pcb/?mode=check#top", "/studio/pcb/index.html", "text/html", true},
      {"/studio/pcb#frag?not-a-query", "/studio/pcb/index.html", "text/html", true},
      {"/studio/pcb/check/", "/studio/pcb/check/index.html", "text/html", true},
      {"/settings/", "/settings/index.html", "text/html", true},
      {"/about", "/about.html", "text/html", true},
      // Separators: doubled, backslashes, "." parts and an encoded "/" change nothing.
      {"/studio//pcb/", "/studio/pcb/index.html", "text/html", true},
      {"/studio\\pcb\\main.js", "/studio/pcb/main.js", "text/javascript", false},
      {"/studio/./pcb/main.js", "/studio/pcb/main.js", "text/javascript", false},
      {"/studio%2Fpcb%2F", "/studio/pcb/index.html", "text/html", true},
      {"/studio%2fpcb/main.js", "/studio/pcb/main.js", "text/javascript", false},
      {"/%73tudio/pcb/main.js", "/studio/pcb/main.js", "text/javascript", false},
      // Files keep their bytes and get no policy.
      {"/studio/pcb/main.js?v=2", "/studio/pcb/main.js", "text/javascript", false},
      {"/shell/app.css", "/shell/app.css", "text/css", false},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml", false},
      {"/desktop/license.txt", "/desktop/license.txt", "text/plain", false},
      {"/img/dot.png", "/img/dot.png", "image/png", false},
      {"/img/fake.txt", "/img/fake.txt", "image/png", false},
      {"/%E2%82%AC.txt", "/\xE2\x82\xAC.txt", "text/plain", false},
      // No such file: the fallbacks end at the start page, typed after the
      // name that was asked for, with the policy since a page answers.
      {"/nowhere/", "/index.html", "text/html", true},
      {"/studio/pcb/missing.js", "/index.html", "text/javascript", true},
      {"/missing.css", "/index.html", "text/css", true},
      {"/missing.png", "/index.html", "text/html", true},
      {"/missing.JS", "/index.html", "text/html", true},
      {"/dir.d/file", "/index.html", "text/html", true},
  };
  Fixture f = make();
  for (const Answer& c : cases) {
    const shell::AssetResponse r = shell::answer_asset_request(f.config, url(c.uri), "app://localhost");
    EXPECT_EQ(r.status, 200) << c.uri;
    // Reads the expected bytes through the same fake, which also appends to `asked`; harmless here
    // because this test never reads it.
    EXPECT_EQ(r.body, *f.files->file_bytes(c.file)) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.uri;
    EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), c.policy) << c.uri;
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost") << c.uri;
    // Exactly Content-Type and Access-Control-Allow-Origin, plus the policy for pages: any extra
    // header fails the row.
    EXPECT_EQ(r.headers.size(), c.policy ? 3u : 2u) << c.uri;
  }
}

TEST(AnswerAssetRequest, EverySpellingOfAPageCarriesThePolicy) {
  // Separators and "." parts after the name vanish from the table key: a
  // page answers with its policy however it is spelt, and any other file
  // with its own type.
  const std::vector<Answer> cases = {
      {"/index.html%2F.", "/index.html", "text/html", true},
      {"/index.html%2F%2E", "/index.html", "text/html", true},
      {"/index.html%5C.", "/index.html", "text/html", true},
      {"/index.html%5C%2E%2F", "/index.html", "text/html", true},
      {"/index.html/./", "/index.html", "text/html", true},
      {"/studio/pcb/index.html%2F.", "/studio/pcb/index.html", "text/html", true},
      {"/studio/pcb/index.html%5C.", "/studio/pcb/index.html", "text/html", true},
      {"/studio/pcb/check/index.html%2F%2E", "/studio/pcb/check/index.html", "text/html", true},
      {"/about.html%2F.", "/about.html", "text/html", true},
      // The other way round: a file that is no page keeps its own type
      // however it is spelt, so it is never rendered as a page without the
      // policy.
      {"/studio/pcb/main.js%2F.", "/studio/pcb/main.js", "text/javascript", false},
      {"/studio/pcb/main.js%5C%2E", "/studio/pcb/main.js", "text/javascript", false},
      {"/desktop/license.txt%2F.", "/desktop/license.txt", "text/plain", false},
      {"/favicon.svg/./", "/favicon.svg", "image/svg+xml", false},
      {"/missing.js%2F.", "/index.html", "text/javascript", true},
  };
  Fixture f = make();
  for (const Answer& c : cases) {
    const shell::AssetResponse r = shell::answer_asset_request(f.config, url(c.uri), "app://localhost");
    EXPECT_EQ(r.body, *f.files->file_bytes(c.file)) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), c.policy) << c.uri;
  }
  // The hashes are those of the page that answers.
  const shell::AssetResponse pcb =
      shell::answer_asset_request(f.config, url("/studio/pcb/index.html%2F."), "app://localhost");
  // The hash list follows the page the key resolved to, not the spelling of the address, so the
  // encoded "/." suffix still yields OWN.
  EXPECT_NE(header(pcb, "Content-Security-Policy")->find("'sha256-OWN='"), std::string::npos);
}

// Anything not starting byte for byte with our origin, including the same origin in capitals, a
// bare path or an empty string, gets the start page; the status is not checked here.
TEST(AnswerAssetRequest, AddressesOutsideOurOriginGetTheStartPage) {
  Fixture f = make();
  for (const char* uri : {"https://example.com/studio/pcb/main.js", "/studio/pcb/main.js",
                          "ipc://localhost/studio/pcb/main.js", "APP://LOCALHOST/studio/pcb/main.js", ""}) {
    const shell::AssetResponse r = shell::answer_asset_request(f.config, uri, "app://localhost");
    EXPECT_EQ(r.body, *f.files->file_bytes("/index.html")) << uri;
    EXPECT_EQ(r.content_type, "text/html") << uri;
  }
}

TEST(AnswerAssetRequest, EchoesTheWindowOrigin) {
  Fixture f = make();
  const auto r = shell::answer_asset_request(f.config, url("/shell/app.css"), "app://localhost");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost");
  // The origin argument is echoed unchanged, even the opaque "null".
  const auto other = shell::answer_asset_request(f.config, url("/"), "null");
  EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), "null");
}

TEST(AnswerAssetRequest, PolicyGainsThePageHashesInScriptSrcOnly) {
  Fixture f = make();
  const auto start = shell::answer_asset_request(f.config, url("/"), "app://localhost");
  // Hashes are inserted at the end of script-src, just before its ";", leaving the order of the
  // directives unchanged.
  EXPECT_EQ(header(start, "Content-Security-Policy"),
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; "
            "style-src 'self'; connect-src 'self' ipc:");
  // The page's own list follows the global one, keyed by the answering page.
  const auto pcb = shell::answer_asset_request(f.config, url("/studio//pcb"), "app://localhost");
  EXPECT_EQ(header(pcb, "Content-Security-Policy"),
            "default-src 'none'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB=' "
            "'sha256-OWN='; style-src 'self'; connect-src 'self' ipc:");
}

TEST(AnswerAssetRequest, PolicyWithoutScriptSrcIsKept) {
  Fixture f = make();
  // With no script-src directive the policy passes through unchanged; no new directive is created
  // for the hashes.
  f.config.security.csp = "default-src 'self'; img-src data:";
  const auto r = shell::answer_asset_request(f.config, url("/"), "app://localhost");
  EXPECT_EQ(header(r, "Content-Security-Policy"), "default-src 'self'; img-src data:");
}

struct Keys {
  const char* what;
  const char* uri;
  std::vector<std::string> asked;  // the keys tried before the start page answers
};

// The keys looked up show the decoding and the key rule exactly.
TEST(AnswerAssetRequest, TriesTheCandidatesInOrderUnderNormalisedKeys) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Keys> cases = {
      {"plain", "/a/b", {"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}},
      // One trailing "/" goes before the suffixes are added, a second stays.
      {"trailing slash goes once", "/a/b//", {"/a/b", "/a/b/.html", "/a/b/index.html", "/index.html"}},
      {"dot-dot is kept", "/a/../b", {"/a/../b", "/a/../b.html", "/a/../b/index.html", "/index.html"}},
      {"encoded dot-dot", "/%2e%2e/%2E%2E/etc/passwd",
       {"/../../etc/passwd", "/../../etc/passwd.html", "/../../etc/passwd/index.html", "/index.html"}},
      {"dot parts go", "/./a/./", {"/a", "/a/..html", "/a/index.html", "/index.html"}},
      {"only separators", "/%2F%5C/", {"/", "/.html", "/index.html"}},
      {"backslash", "/a\\..\\b", {"/a/../b", "/a/../b.html", "/a/../b/index.html", "/index.html"}},
      {"nul stays in the key", "/a%00b", {"/a\0b"s, "/a\0b.html"s, "/a\0b/index.html"s, "/index.html"}},
      {"bad hex stays", "/a%zz%4", {"/a%zz%4", "/a%zz%4.html", "/a%zz%4/index.html", "/index.html"}},
      {"lone byte", "/%ff", {"/" + r, "/" + r + ".html", "/" + r + "/index.html", "/index.html"}},
      {"truncated sequence", "/x%e2%82", {"/x" + r, "/x" + r + ".html", "/x" + r + "/index.html", "/index.html"}},
      {"overlong", "/%c0%af", {"/" + r + r, "/" + r + r + ".html", "/" + r + r + "/index.html", "/index.html"}},
      {"surrogate", "/%ed%a0%80",
       {"/" + r + r + r, "/" + r + r + r + ".html", "/" + r + r + r + "/index.html", "/index.html"}},
      {"above U+10FFFF", "/%f4%90%80%80",
       {"/" + r + r + r + r, "/" + r + r + r + r + ".html", "/" + r + r + r + r + "/index.html", "/index.html"}},
      {"valid four bytes", "/%f0%9f%98%80",
       {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80.html", "/\xF0\x9F\x98\x80/index.html", "/index.html"}},
  };
  for (const Keys& c : cases) {
    // A fresh fixture per row, with `asked` cleared, so each row sees only the lookups of its own
    // request.
    Fixture f = make();
    f.files->asked.clear();
    const auto resp = shell::answer_asset_request(f.config, url(c.uri), "app://localhost");
    EXPECT_EQ(f.files->asked, c.asked) << c.what;
    // Every row here answers with the start page.
    EXPECT_EQ(resp.body, *f.files->file_bytes("/index.html")) << c.what;
  }
}

// Without "/index.html" the fallback has nothing to answer with: status 404 and an empty body, and
// the same status when the Config has no file table at all.
TEST(AnswerAssetRequest, ATableWithoutTheStartPageAnswersNotFound) {
  shell::Config config;
  config.files = std::make_shared<FakeFiles>(std::map<std::string, std::string>{});
  const auto r = shell::answer_asset_request(config, url("/"), "app://localhost");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  const shell::Config no_files;
  EXPECT_EQ(shell::answer_asset_request(no_files, url("/"), "app://localhost").status, 404);
}

TEST(AnswerAssetRequest, SignaturesDecideBeforeTheName) {
  // Each row stores its bytes under a .txt name, so text/plain marks where no signature matched
  // and the name decided. A RIFF header with WAVE where the webp row has WEBP at offset 8 stays
  // text/plain, and four bytes are too few for the PNG signature. Rows with embedded NUL use the s
  // suffix to keep their full length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "text/plain"},  // not every RIFF is an image
      {"wOFF....", "font/woff"},
      {"wOF2....", "font/woff2"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04", "application/zip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"plain words", "text/plain"},
      {"", "text/plain"},
      {"\x89PNG", "text/plain"},  // too short for the signature
  };
  for (const auto& [bytes, type] : cases) {
    // "/probe.txt" is not among the defaults, so merge inserts it.
    Fixture f = make({{"/probe.txt", bytes}});
    const auto r = shell::answer_asset_request(f.config, url("/probe.txt"), "app://localhost");
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.content_type, type) << bytes;
  }
}

TEST(AnswerAssetRequest, VeryLongPathsAreAnsweredWithTheStartPage) {
  Fixture f = make();
  // A 1 << 16 = 65536-byte segment of letters, then one of lone "%" signs, none of them a valid
  // escape; only the body is checked, not the status or the keys tried.
  const std::string long_path = "/" + std::string(1 << 16, 'a') + "/" + std::string(1 << 16, '%');
  const auto r = shell::answer_asset_request(f.config, url(long_path), "app://localhost");
  EXPECT_EQ(r.body, *f.files->file_bytes("/index.html"));
}

}  // namespace
