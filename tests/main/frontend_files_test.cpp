// The embedded file table: what the generator put in (against the folder on
// disk), exact lookup without allocation, decompression, script hashes, and
// requests answered end to end, hostile ones included.
#include "main/frontend_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <regex>
#include <set>

#include <brotli/encode.h>

#include "main/app_context.hpp"
#include "shell/assets.hpp"
#include "shell/origins.hpp"
#include "support/counting_new.hpp"  // counts every allocation of this test program

namespace host::embedded {
const EmbeddedTable& fixture_site_table() noexcept;  // tests/fixtures/site, generated
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Both folders are anchored at TW_SOURCE_DIR, so the tests read the fixture and site sources from
// the source tree whatever the working directory is.
const fs::path kFixtureDir = fs::path(TW_SOURCE_DIR) / "tests/fixtures/site";
const fs::path kSiteDir = fs::path(TW_SOURCE_DIR) / "site";

// Reads in binary mode so CR LF and lone CR bytes reach the comparisons unchanged; a file that
// cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keys are "/" plus the forward-slash relative path, the spelling the table uses, so
// tests/fixtures/site/studio/pcb/main.js becomes "/studio/pcb/main.js"; std::map keeps them in
// ascending byte order, which the listing comparison relies on.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out["/" + e.path().lexically_relative(dir).generic_string()] = read(e.path());
  }
  return out;
}

// Each call wraps the same generated static table, so separate fixture() results share their
// blocks.
host::FrontEndFiles fixture() { return host::FrontEndFiles(host::embedded::fixture_site_table()); }

// The table holds exactly the folder's files, each decompressing to its bytes.
void expect_table_matches_folder(const host::FrontEndFiles& files, const fs::path& dir) {
  const auto on_disk = folder_files(dir);
  std::vector<std::string> listed;
  // Comparing whole ordered vectors makes a missing, extra, repeated or misordered entry fail, not
  // just a missing one.
  for (const auto& stored : files.listing()) listed.emplace_back(stored.path);
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : on_disk) expected.push_back(path);
  EXPECT_EQ(listed, expected);  // both in ascending byte order
  for (const auto& [path, bytes] : on_disk) {
    // file_bytes decompresses the stored block; the ASSERT returns from this helper on the first
    // absent path.
    const auto got = files.file_bytes(path);
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, bytes) << path;
  }
}

TEST(FrontEndFiles, FixtureTableHoldsTheFolder) {
  expect_table_matches_folder(fixture(), kFixtureDir);
  // The fixture folder holds eleven files, counting the empty one and both copies of the shared
  // start page.
  EXPECT_EQ(fixture().size(), 11u);
  EXPECT_EQ(fixture().source_folder(), "./tests/fixtures/site");
}

TEST(FrontEndFiles, EmptyFileDecodesToNothing) {
  // A stored empty file still has a block that must decode, to present but empty, not to absent.
  const auto got = fixture().file_bytes("/desktop/empty.txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST(FrontEndFiles, IdenticalContentsShareOneBlock) {
  const auto files = fixture();
  // find returns the block pointer, so pointer equality shows the two identical pages were stored
  // once while a different page got its own block.
  const host::EmbeddedBlock* start = files.find("/index.html");
  const host::EmbeddedBlock* pcb = files.find("/studio/pcb/index.html");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start, pcb);
  EXPECT_NE(files.find("/settings/index.html"), start);
  // Listing hands out the shared block under both paths.
  std::map<std::string_view, const std::uint8_t*> data;
  for (const auto& s : files.listing()) data[s.path] = s.compressed.data();
  EXPECT_EQ(data["/index.html"], data["/studio/pcb/index.html"]);
}

TEST(FrontEndFiles, ExactLookupOnly) {
  const auto files = fixture();
  // Every near miss must fail: no case folding, trailing or doubled slash, dot segment, backslash,
  // embedded NUL (the s suffix keeps it) or directory form is normalised here; the
  // 100000-character path checks that long input simply misses.
  for (const std::string& path :
       {""s, "/"s, "index.html"s, "/INDEX.html"s, "/index.html/"s, "/index.htm"s, "/index.html "s,
        "/index.html\0"s, "//index.html"s, "/./index.html"s, "/studio/pcb"s, "/studio/pcb/"s,
        "/studio/../index.html"s, "\\index.html"s, std::string(100000, 'x')}) {
    // The substr keeps failure messages short for the huge path.
    EXPECT_EQ(files.find(path), nullptr) << path.substr(0, 40);
    EXPECT_FALSE(files.file_bytes(path).has_value()) << path.substr(0, 40);
  }
}

TEST(FrontEndFiles, LookupAllocatesNothing) {
  const auto files = fixture();
  const std::vector<std::string> paths = {"/index.html", "/studio/pcb/main.js", "/nowhere", ""};
  // The baseline is read after the path strings exist, so only find itself is measured across the
  // counting operator new.
  const long before = g_allocations.load();
  int found = 0;
  for (int round = 0; round < 100; ++round) {
    for (const std::string& p : paths) found += files.find(p) != nullptr;
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  // Two of the four paths exist, so 100 rounds give 2 × 100 = 200 hits; "/nowhere" and "" miss
  // without allocating either.
  EXPECT_EQ(found, 200);
}

TEST(FrontEndFiles, ScriptHashesAreComputedOverLfLineEnds) {
  // Computed independently: the file's bytes with CR LF turned into LF, then
  // SHA-256 and Base64 (python3 hashlib/base64 at writing time).
  const std::vector<std::string> global = {
      "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='",  // /studio/pcb/main.js
      "'sha256-ufSUrB6cYOKZULH6lXssem4zbr3fpA4TOT+gsd8j8Po='",  // /desktop/native-pour.js
  };
  // The second script really has CR LF (and lone CR) line ends.
  const std::string crlf = read(kFixtureDir / "desktop/native-pour.js");
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  // Ending on '\r' means the last line end is a lone CR, which must also become LF before hashing.
  ASSERT_EQ(crlf.back(), '\r');
  const auto files = fixture();
  for (const char* page : {"/index.html", "/studio/pcb/index.html", "/settings/index.html",
                           "/studio/pcb/check/index.html", "/not-a-page.html", "/shell/app.css"}) {
    // The same two hashes come back for every path, including a missing page and a stylesheet, so
    // the list does not depend on the page asked for.
    EXPECT_EQ(files.script_hashes(page), global) << page;
  }
  // "'sha256-" is 8 characters, a 32-byte digest in Base64 is 44, and the closing quote is 1: 8 +
  // 44 + 1 = 53.
  for (const std::string& h : global) EXPECT_EQ(h.size(), 53u);
}

// A table of one entry built by hand, to feed the runtime blocks that are
// not what the generator makes.
struct OneFile {
  // Members are initialised in declaration order, so bytes exists before block takes its data
  // pointer; the spans point into this object's own members, so it is used in place and never
  // copied.
  explicit OneFile(std::vector<std::uint8_t> stored, std::size_t raw_size)
      : bytes(std::move(stored)),
        block{{bytes.data(), bytes.size()}, raw_size},
        file{"/f.txt", 0} {
    table.files = {&file, 1};
    table.blocks = {&block, 1};
    // These one-entry lookup arrays are enough for "/f.txt" to be found, as the good-block check
    // below shows.
    table.displacements = {&zero, 1};
    table.slots = {&one, 1};
  }
  std::vector<std::uint8_t> bytes;
  host::EmbeddedBlock block;
  host::EmbeddedFile file;
  std::uint32_t zero = 0;
  std::uint32_t one = 1;
  host::EmbeddedTable table;
};

std::vector<std::uint8_t> compress(const std::string& text) {
  // The buffer starts at Brotli's worst-case bound plus slack; size goes in as the capacity and
  // comes back as the bytes written, which the resize then keeps.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  // Quality 11 with a 22-bit window is Brotli's strongest setting.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(FrontEndFiles, BlocksThatDoNotDecodeCountAsAbsent) {
  const std::string text = "hello, pour";
  const auto good = compress(text);
  {
    OneFile t(good, text.size());
    // The control case: the hand-built table answers with the original text, so each failure below
    // comes from its one fault, not from the table.
    EXPECT_EQ(host::FrontEndFiles(t.table).file_bytes("/f.txt"), text);
  }
  struct Bad {
    const char* what;
    std::vector<std::uint8_t> stored;
    std::size_t raw_size;
  };
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  // Each case breaks one thing; the two raw_size cases show the decoded length must equal the
  // recorded size exactly, and an empty block fails even with size 0, since a real empty file is
  // stored as a valid stream.
  const std::vector<Bad> cases = {
      {"garbage", {0xff, 0xff, 0xff, 0xff, 0xff}, 5},
      {"truncated stream", truncated, text.size()},
      {"bytes after the stream", trailing, text.size()},
      {"decodes to more than recorded", good, text.size() - 1},
      {"decodes to less than recorded", good, text.size() + 1},
      {"empty block", {}, 0},
  };
  for (const Bad& c : cases) {
    OneFile t(c.stored, c.raw_size);
    EXPECT_FALSE(host::FrontEndFiles(t.table).file_bytes("/f.txt").has_value()) << c.what;
  }
}

// Requests answered from the fixture table through the real configuration.
struct Served {
  // The configuration is built from the fixture table, so answers come from fixture files and
  // their hashes.
  shell::Config config = host::app_context(fixture());
  shell::AssetResponse get(std::string_view path) const {
    // The request is a full URL under the app origin and names that same origin as its requester.
    return shell::answer_asset_request(config, std::string(shell::kAppOrigin) + std::string(path),
                                       shell::kAppOrigin);
  }
};

// Returns the first Content-Security-Policy value, or nullopt when the response has none.
std::optional<std::string> policy_of(const shell::AssetResponse& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Security-Policy") return v;
  }
  return std::nullopt;
}

TEST(ServedFiles, EntryPagesAndFiles) {
  const Served s;
  const auto files = folder_files(kFixtureDir);
  struct Case {
    const char* uri;
    const char* file;
    const char* type;
  };
  // Directory forms with and without a trailing slash, a query with a fragment, and an unknown
  // script all map to a file; the unknown script gets the start page's bytes but a type taken from
  // its own extension.
  for (const Case& c : std::vector<Case>{
           {"/", "/index.html", "text/html"},
           {"/studio/pcb/", "/studio/pcb/index.html", "text/html"},
           {"/studio/pcb", "/studio/pcb/index.html", "text/html"},
           {"/studio/pcb/?x=1#y", "/studio/pcb/index.html", "text/html"},
           {"/studio/pcb/check/", "/studio/pcb/check/index.html", "text/html"},
           {"/settings/", "/settings/index.html", "text/html"},
           {"/studio/pcb/main.js", "/studio/pcb/main.js", "text/javascript"},
           {"/desktop/native-pour.js", "/desktop/native-pour.js", "text/javascript"},
           {"/shell/app.css", "/shell/app.css", "text/css"},
           {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
           {"/desktop/license.txt", "/desktop/license.txt", "text/plain"},
           {"/img/dot.png", "/img/dot.png", "image/png"},
           {"/studio/pcb/missing.js", "/index.html", "text/javascript"},
       }) {
    const auto r = s.get(c.uri);
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.body, files.at(c.file)) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    // The policy follows the file actually served, not the URI, so the missing.js fallback, which
    // serves index.html, carries one too.
    EXPECT_EQ(policy_of(r).has_value(), std::string_view(c.file).ends_with(".html")) << c.uri;
  }
  EXPECT_EQ(s.get("/index.html").body, s.get("/studio/pcb/index.html").body);
}

TEST(ServedFiles, EveryPageListsSelfWasmAndEveryScriptHash) {
  const Served s;
  const auto hashes = fixture().script_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  for (const char* page : {"/", "/studio/pcb/", "/studio/pcb/check/", "/settings/"}) {
    const auto policy = policy_of(s.get(page));
    ASSERT_TRUE(policy.has_value()) << page;
    std::string script_src = "script-src 'self' 'wasm-unsafe-eval'";
    for (const auto& h : hashes) script_src += " " + h;
    // The hashes must follow 'self' and 'wasm-unsafe-eval' in list order and close with a
    // semicolon, so a reordered or extra source fails the search.
    EXPECT_NE(policy->find(script_src + ";"), std::string::npos) << *policy;
    EXPECT_NE(policy->find("connect-src 'self' ipc: ipc://localhost;"), std::string::npos);
  }
}

// Whatever the path, the answer is a file of the table: the traversal
// attempts end at the start page, never anywhere on the disk.
TEST(ServedFiles, HostilePathsStayInsideTheTable) {
  const Served s;
  const auto files = folder_files(kFixtureDir);
  std::set<std::string> contents;
  for (const auto& [p, b] : files) contents.insert(b);
  const std::string index = files.at("/index.html");
  // Plain, percent-encoded, double-encoded, overlong-UTF-8, backslash, NUL, 1,048,576-character
  // and 4096-slash paths must all fall back to the start page.
  const std::vector<std::string> to_start_page = {
      "/..", "/../", "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/..%5c..%5cetc%5cpasswd", "/studio/pcb/../../../etc/passwd", "/studio/..\\..\\etc\\passwd",
      "/etc/passwd", "/%00", "/index.html%00", "/index.html%00.js", "/%ff%fe", "/%c0%ae%c0%ae/etc/passwd",
      "/" + std::string(1 << 20, 'a'), "/" + std::string(4096, '/') + "..", "/studio/pcb/main.js/..",
      "//etc/passwd", "/proc/self/environ", "/..%252f..%252fetc/passwd", "/%",
  };
  for (const std::string& path : to_start_page) {
    const auto r = s.get(path);
    EXPECT_EQ(r.status, 200) << path.substr(0, 60);
    EXPECT_EQ(r.body, index) << path.substr(0, 60);
  }
  // Odd but harmless spellings of real files answer those files.
  for (const std::string& path : {"//studio//pcb//main.js"s, "/studio\\pcb\\main.js"s, "/./shell/./app.css"s,
                                  "/studio%2Fpcb%2Fmain.js"s, "/settings%2F"s}) {
    const auto r = s.get(path);
    // Membership in the folder's contents plus inequality with the start page shows a real
    // non-start file was served, though not which one.
    EXPECT_TRUE(contents.count(r.body)) << path;
    EXPECT_NE(r.body, index) << path;
  }
}

// The program's own table, as built from site/.
TEST(SiteTable, HoldsTheSiteFolderWithItsEntryPoints) {
  // site() is the program's own table, checked against site/ just as the fixture is against its
  // folder.
  const auto site = host::FrontEndFiles::site();
  expect_table_matches_folder(site, kSiteDir);
  EXPECT_EQ(site.source_folder(), "./site");
  for (const char* path : {"/index.html", "/studio/pcb/index.html", "/studio/pcb/check/index.html",
                           "/settings/index.html", "/studio/pcb/main.js", "/desktop/native-pour.js",
                           "/favicon.svg"}) {
    EXPECT_NE(site.find(path), nullptr) << path;
  }
  EXPECT_EQ(site.file_bytes("/index.html"), site.file_bytes("/studio/pcb/index.html"));
  // The real start pages are also identical, so they too share one block.
  EXPECT_EQ(site.find("/index.html"), site.find("/studio/pcb/index.html"));
}

TEST(SiteTable, OneSortedHashPerScript) {
  const auto site = host::FrontEndFiles::site();
  std::size_t scripts = 0;
  // Scripts are counted from the listing, so a script added to site/ without a hash, or a hash
  // with no script, changes the count.
  for (const auto& s : site.listing()) scripts += s.path.ends_with(".js");
  const auto hashes = site.script_hashes("/index.html");
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  for (const auto& h : hashes) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("='") && h.size() == 53u) << h;
  }
}

// The pages carry no inline script or style, which the policy would block,
// and name their scripts as modules.
TEST(SiteTable, PagesHaveNoInlineScriptOrStyle) {
  const auto site = host::FrontEndFiles::site();
  for (const auto& s : site.listing()) {
    if (!s.path.ends_with(".html")) continue;
    // Every listed page must decode, hence the plain dereference.
    const std::string page = *site.file_bytes(s.path);
    EXPECT_EQ(page.find("style="), std::string::npos) << s.path;
    EXPECT_EQ(page.find("<style"), std::string::npos) << s.path;
    // Matches a whitespace, on, lowercase letters and an equals sign, the form of inline event
    // handler attributes.
    EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)"))) << s.path;  // handlers
    std::size_t at = 0;
    while ((at = page.find("<script", at)) != std::string::npos) {
      const std::size_t close = page.find('>', at);
      // The tag text runs from "<script" up to, not including, its first '>'.
      const std::string tag = page.substr(at, close - at);
      EXPECT_NE(tag.find("type=\"module\""), std::string::npos) << s.path << ": " << tag;
      EXPECT_NE(tag.find(" src=\""), std::string::npos) << s.path << ": " << tag;
      // The closing tag must follow the '>' at once, so any body between the tags counts as inline
      // script.
      EXPECT_EQ(page.compare(close + 1, 9, "</script>"), 0) << s.path << ": inline script";
      // Resuming at the '>' moves the search past this tag, so the next find returns the next
      // script.
      at = close;
    }
  }
}

}  // namespace
