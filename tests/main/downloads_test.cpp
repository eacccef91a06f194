/*
 * Tests for the download path, first its pure naming rules, then the hook from make_download_hook.
 * The hook is driven the way the shell drives it: a requested event picks a destination in a new
 * stamp folder, a finished event asks the dialog service where to save, and the test answers that
 * dialog through the recorded callback. The fixture gives each test a scratch folder whose
 * download root does not exist yet, and the fake dialog service records every save dialog and
 * message box. Later groups plant hostile roots and stamp folders, use long names, a deep root and
 * odd targets, and check that nothing is left behind and nothing outside is touched.
 */
#include "main/downloads.hpp"
#include "main/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "shell/text.hpp"
#include "support/scratch_folder.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- pure rules

TEST(DownloadName, TakesTheLastComponentOrFallsBack) {
  struct Case {
    std::string suggested;
    std::string expected;
  };
  // The last component after any "/" is kept, and a trailing "/" or "." does not hide it. A result
  // that is empty, "." or ".." becomes "download". Bytes from the first NUL onward play no part,
  // so "..\0evil" is treated as "..".
  const std::vector<Case> cases = {
      {"board.zip", "board.zip"},
      {"a/b/board.zip", "board.zip"},
      {"/tmp/x/board.tar.gz", "board.tar.gz"},
      {"a/b/", "b"},                 // a trailing separator does not hide the name
      {"a/b/.", "b"},                // neither does a trailing "."
      {"보드 설계.zip", "보드 설계.zip"},
      {"/home/사용자/회로.kicad", "회로.kicad"},
      {"", "download"},
      {"/", "download"},
      {"//", "download"},
      {".", "download"},
      {"..", "download"},
      {"a/..", "download"},
      {"/a/b/..", "download"},
      {"./.", "download"},
      {"...", "..."},                // only "." and ".." are special
      {"a\\b.zip", "a\\b.zip"},      // a backslash is an ordinary character here
      // System calls end a name at NUL: what follows must not decide the name.
      {std::string("..\0evil", 7), "download"},
      {std::string("ok.zip\0/../x", 12), "ok.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_name(c.suggested), c.expected) << "suggested: " << c.suggested;
  }
}

TEST(DownloadName, ReplacesEachIllFormedSequenceWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string suggested;
    std::string expected;
  };
  // Repair follows the maximal-subpart rule. The cut-off F0 9F 98 gives one U+FFFD. C0 AF gives
  // two, since C0 never starts a sequence, so the overlong slash never splits the name. ED A0 80
  // gives three, because A0 lies above ED's allowed second-byte range.
  const std::vector<Case> cases = {
      {"a\xFF.zip", "a" + fffd + ".zip"},
      {"\xFF\xFE", fffd + fffd},
      {"x\xF0\x9F\x98.txt", "x" + fffd + ".txt"},        // truncated 4-byte sequence: one
      {"\xC0\xAF", fffd + fffd},                         // overlong "/": never a separator
      {"\xED\xA0\x80", fffd + fffd + fffd},              // encoded surrogate
      {"dir\xFF/\xE4\xB8\xAD.zip", "\xE4\xB8\xAD.zip"},  // only the last component counts
      {"\xF0\x9F\x98\x80.png", "\xF0\x9F\x98\x80.png"},  // well-formed 4-byte kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_name(c.suggested), c.expected) << "suggested: " << c.suggested;
  }
}

TEST(FileExtension, FollowsTheLastDot) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  // A dot that starts the name marks no extension (".zip"), and ".." has none either. "..." and
  // "name." both have an empty extension, and ".a.b" has "b".
  const std::vector<Case> cases = {
      {"board.zip", "zip"},
      {"board.tar.gz", "gz"},
      {".zip", std::nullopt},
      {".a.b", "b"},
      {"name.", ""},
      {"README", std::nullopt},
      {"..", std::nullopt},
      {"...", ""},
      {"", std::nullopt},
      {"파일.한글", "한글"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.expected) << "name: " << c.name;
  }
}

TEST(SaveFilters, OneFilterForAWellFormedExtension) {
  struct Case {
    std::string path;
    std::optional<std::pair<std::string, std::string>> filter;  // display name, pattern
  };
  // The filter name is the extension in upper case, using full case mapping: "straße" gives
  // "STRASSE" and the ligature gives "FF". An empty extension still gives one filter, with an
  // empty name and pattern. An ill-formed extension gives no filter at all.
  const std::vector<Case> cases = {
      {"/tmp/d/1/board.zip", std::pair{"ZIP", "zip"}},
      {"board.tar.gz", std::pair{"GZ", "gz"}},
      {"/tmp/d/1/.zip", std::nullopt},
      {"/tmp/d/1/name.", std::pair{"", ""}},
      {"/tmp/d/1/README", std::nullopt},
      {"/tmp/d/1/..", std::nullopt},
      {"/tmp/d.zip/README", std::nullopt},  // a dot in a folder is no extension
      {"파일.한글", std::pair{"한글", "한글"}},  // Hangul has no case
      {"x.straße", std::pair{"STRASSE", "straße"}},
      {"x.\xEF\xAC\x80", std::pair{"FF", "\xEF\xAC\x80"}},  // U+FB00 LATIN SMALL LIGATURE FF
      {"x.Mixed1", std::pair{"MIXED1", "Mixed1"}},
      {"x.istanbul", std::pair{"ISTANBUL", "istanbul"}},  // never a dotted capital I
      {"x.z\xFFp", std::nullopt},
      {"\xFF.zip", std::pair{"ZIP", "zip"}},  // only the extension has to be well-formed
  };
  for (const auto& c : cases) {
    const auto filters = save_filters(c.path);
    if (!c.filter) {
      EXPECT_TRUE(filters.empty()) << "path: " << c.path;
      continue;
    }
    ASSERT_EQ(filters.size(), 1u) << "path: " << c.path;
    EXPECT_EQ(filters[0].name, c.filter->first) << "path: " << c.path;
    EXPECT_THAT(filters[0].patterns, ::testing::ElementsAre(c.filter->second)) << "path: " << c.path;
  }
}

// Joins `unit` to itself `times` times; the tests use it to build names of an exact byte length.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string kHangul = "\xEA\xB0\x80";    // 가, three bytes
const std::string kEmoji = "\xF0\x9F\x98\x80";  // four bytes

TEST(TemporaryFileName, FitsTheFileSystemAndKeepsTheExtension) {
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  };
  // The cases show that the limit is 255 bytes: 251 "a" plus ".zip" stays whole, while 252 "a"
  // plus ".zip" loses one "a". 100 Hangul characters (300 bytes) keep 85 (255 bytes). With ".json"
  // there are 250 bytes left, so 83 characters (249 bytes) fit. Four-byte characters before ".png"
  // keep 62, which is 248 bytes out of 251.
  const std::vector<Case> cases = {
      {"short names stay", "board.zip", "board.zip"},
      {"255 bytes stay", repeat("a", 251) + ".zip", repeat("a", 251) + ".zip"},
      {"256 bytes are cut before the extension", repeat("a", 252) + ".zip", repeat("a", 251) + ".zip"},
      {"300 ASCII characters", repeat("a", 296) + ".zip", repeat("a", 251) + ".zip"},
      {"100 Hangul characters, no extension", repeat(kHangul, 100), repeat(kHangul, 85)},
      {"Hangul before an extension: whole characters only", repeat(kHangul, 100) + ".json",
       repeat(kHangul, 83) + ".json"},
      {"four-byte characters", repeat(kEmoji, 80) + ".png", repeat(kEmoji, 62) + ".png"},
      {"only the last extension is kept whole", repeat("b", 300) + ".tar.gz",
       repeat("b", 252) + ".gz"},
      {"a Hangul extension", repeat("c", 300) + "." + repeat(kHangul, 3),
       repeat("c", 245) + "." + repeat(kHangul, 3)},
      {"an extension of 253 bytes keeps one character before it",
       repeat("d", 10) + "." + repeat("e", 253), "d." + repeat("e", 253)},
      {"an extension of 254 bytes leaves no room: plain cut", repeat("d", 10) + "." + repeat("e", 254),
       repeat("d", 10) + "." + repeat("e", 244)},
      {"no whole character fits before the extension: plain cut",
       kEmoji + "." + repeat("e", 252), kEmoji + "." + repeat("e", 250)},
      {"a leading dot is no extension", "." + repeat("f", 300), "." + repeat("f", 254)},
      {"a name ending in a dot keeps it", repeat("g", 300) + ".", repeat("g", 254) + "."},
  };
  // Besides matching exactly, every result must fit the limit and pass the shell's own UTF-8
  // check.
  for (const auto& c : cases) {
    const std::string got = temporary_file_name(c.name);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_LE(got.size(), kMaxFileNameBytes) << c.what;
    EXPECT_TRUE(shell::is_utf8(got)) << c.what;
  }
}

TEST(TemporaryFileName, EveryLengthAndBoundaryGivesAFittingWellFormedName) {
  // Every cut position across the limit, for each width of character.
  for (const std::string& unit : {std::string("a"), std::string("\xC3\xA9"), kHangul, kEmoji}) {
    // count runs until the name would pass 300 bytes. This tries every length from well below 255
    // bytes to well above it, for characters of 1, 2, 3 and 4 bytes.
    for (std::size_t count = 1; count * unit.size() <= 300; ++count) {
      for (const std::string& tail : {std::string(), std::string(".zip")}) {
        const std::string name = repeat(unit, count) + tail;
        const std::string got = temporary_file_name(name);
        ASSERT_LE(got.size(), kMaxFileNameBytes) << name;
        ASSERT_TRUE(shell::is_utf8(got)) << name;
        ASSERT_FALSE(got.empty()) << name;
        // A name that already fits comes back unchanged.
        if (name.size() <= kMaxFileNameBytes) {
          ASSERT_EQ(got, name);
        } else {
          // The longest fit: one more character would not.
          ASSERT_GT(got.size() + unit.size(), kMaxFileNameBytes) << name;
        }
        // With the ".zip" tail, the extension has to survive every cut.
        if (!tail.empty()) {
          ASSERT_EQ(file_extension(got), "zip") << name;
        }
      }
    }
  }
}

TEST(TempDownloadParts, OnlyAFileOneFolderBelowTheRoot) {
  const fs::path root = "/run/user/1000/tessel-works-dl";
  struct Case {
    fs::path path;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // A path is only accepted as root, then one stamp folder, then a name. A file directly under the
  // root, a second folder level, "." or ".." parts, a trailing "/", a relative path and a
  // different root are all refused.
  const std::vector<Case> cases = {
      {root / "1700000000000000000" / "board.zip", std::pair{"1700000000000000000", "board.zip"}},
      {"/run/user/1000/tessel-works-dl/" + repeat("a", 255), std::nullopt},  // no folder between
      {root / "1" / "2" / "board.zip", std::nullopt},
      {root / "1", std::nullopt},
      {root, std::nullopt},
      {"/tmp/tessel-works-dl/1/board.zip", std::nullopt},
      {root / "1" / ".." / ".." / "x" / "y", std::nullopt},
      {root / "1" / "." / "board.zip", std::nullopt},
      {root / "1" / "board.zip/", std::nullopt},
      {root / ".." / "1" / "board.zip", std::nullopt},
      {"1/board.zip", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = temp_download_parts(root, c.path);
    ASSERT_EQ(got.has_value(), c.parts.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->stamp, c.parts->first) << c.path;
    EXPECT_EQ(got->name, c.parts->second) << c.path;
  }
  // The root may be named with a trailing "/" or "." parts.
  EXPECT_TRUE(temp_download_parts("/run/user/1000/tessel-works-dl/", root / "1" / "a"));
  EXPECT_TRUE(temp_download_parts("/run/user/1000/./tessel-works-dl", root / "1" / "a"));
}

TEST(DownloadStamp, IsTheDecimalOfNanosecondsInHundredNanosecondSteps) {
  struct Case {
    std::timespec time;
    std::string expected;
  };
  // The stamp is the seconds times 10^9 plus the nanoseconds, with the last two digits zeroed.
  // 1700000000 s and 123456789 ns give 1700000000123456700. Any negative time gives "0". The
  // largest time_t gives all 28 digits, more than a 64-bit integer can hold.
  const std::vector<Case> cases = {
      {{0, 0}, "0"},
      {{0, 99}, "0"},
      {{0, 150}, "100"},
      {{1, 0}, "1000000000"},
      {{1, 5000}, "1000005000"},
      {{1700000000, 123456789}, "1700000000123456700"},
      {{std::numeric_limits<std::time_t>::max(), 999999999}, "9223372036854775807999999900"},
      {{-1, 500}, "0"},
      {{std::numeric_limits<std::time_t>::min(), 0}, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_stamp(c.time), c.expected)
        << "time: " << c.time.tv_sec << " s " << c.time.tv_nsec << " ns";
  }
}

// Today's seconds are above 10^9, so the stamp has at least 19 digits, does not start with "0",
// and ends in "00" from the 100 ns step.
TEST(DownloadStamp, TodaysStampEndsInTwoZeros) {
  std::timespec now{};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  const std::string stamp = download_stamp(now);
  ASSERT_GE(stamp.size(), 19u);
  EXPECT_EQ(stamp.substr(stamp.size() - 2), "00");
  EXPECT_NE(stamp.front(), '0');
}

// ------------------------------------------------------------ file fixtures

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file is truncated, so rewriting it with fewer bytes leaves none of the old tail.
void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::perms perms_of(const fs::path& p) { return fs::status(p).permissions(); }

// Records what the flow asks of the dialog service; the test answers saves
// itself through the recorded callbacks.
class FakeDialogs : public shell::DialogService {
 public:
  // One queued save dialog: the request as the hook built it, and the callback the test calls to
  // answer it.
  struct Save {
    shell::SaveDialogRequest request;
    std::function<void(std::optional<shell::ChosenLocation>)> done;
  };
  // Only records whether a completion callback was passed; the error box is expected to come
  // without one.
  struct Box {
    shell::MessageBoxRequest request;
    bool had_done = false;
  };

  // With loop_running false the dialog is not queued, so the hook has to cope with a dialog that
  // cannot be shown.
  bool save_file(shell::SaveDialogRequest request,
                 std::function<void(std::optional<shell::ChosenLocation>)> done) override {
    if (!loop_running) return false;
    saves.push_back({std::move(request), std::move(done)});
    return true;
  }
  // on_box runs before the box is recorded, so a test can inspect the disk at the moment the box
  // is asked for. The box is recorded even when the loop is not running.
  bool message_box(shell::MessageBoxRequest request, std::function<void(bool)> done) override {
    if (on_box) on_box();
    boxes.push_back({std::move(request), static_cast<bool>(done)});
    return loop_running;
  }

  bool loop_running = true;
  std::function<void()> on_box;
  std::vector<Save> saves;
  std::vector<Box> boxes;
};

constexpr const char* kTitle = "Some Product";

class DownloadFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "dl-root" / "tessel-works-dl";  // parents missing on purpose
    dialogs_ = std::make_shared<FakeDialogs>();
    // The hook gets the fake service, the title its boxes must carry, and a root that it creates
    // itself.
    hook_ = make_download_hook(dialogs_, kTitle, root_);
  }
  void TearDown() override {
    // Pending answers hold the service (as a real pending dialog does): drop
    // them, or the two keep each other alive.
    dialogs_->saves.clear();
  }

  // The requested event as the web view raises it; returns the destination
  // the hook chose, or none when it refused.
  std::optional<fs::path> request(const std::string& suggested) {
    // The suggested name starts out as the destination. The hook rewrites the event in place when
    // it accepts, and leaves the destination untouched when it refuses.
    shell::DownloadEvent event = shell::DownloadRequested{"blob:x", suggested};
    if (!hook_(event)) return std::nullopt;
    const auto& requested = std::get<shell::DownloadRequested>(event);
    // Stored by destination so that finish can hand back the same display name, as the shell does.
    display_names_[requested.destination] = requested.display_name;
    return fs::path(requested.destination);
  }

  // A download that the web view wrote completely and reported finished.
  fs::path finished_download(const std::string& suggested, const std::string& bytes) {
    auto dest = request(suggested);
    EXPECT_TRUE(dest.has_value());
    // An empty path after a failed expectation keeps the caller from dereferencing an empty
    // optional.
    if (!dest) return {};
    write_all(*dest, bytes);
    finish(dest->string(), true);
    return *dest;
  }

  // The shell hands back the name the hook gave the same download.
  bool finish(std::optional<std::string> path, bool success) {
    // A missing or unknown path gets an empty display name.
    std::string name = path && display_names_.count(*path) != 0 ? display_names_[*path] : "";
    shell::DownloadEvent event =
        shell::DownloadFinished{"blob:x", std::move(path), success, std::move(name)};
    return hook_(event);
  }

  void answer(std::optional<shell::ChosenLocation> chosen) {
    // Exactly one save dialog must be pending; tests that loop clear the list before each case.
    ASSERT_EQ(dialogs_->saves.size(), 1u);
    dialogs_->saves[0].done(std::move(chosen));
  }

  fixture::ScratchFolder scratch_{"tw-downloads-test"};  // first made, last removed
  // This is initialised from scratch_, so it has to stay declared after it.
  fs::path base_ = scratch_.path();
  fs::path root_;
  std::shared_ptr<FakeDialogs> dialogs_;
  shell::DownloadHook hook_;
  std::map<std::string, std::string> display_names_;
};

// -------------------------------------------------------- requested event

TEST_F(DownloadFlow, RequestedPutsTheFileInAFreshFolderUnderTheRoot) {
  // The stamp folder is made right away, but the file is not.
  const auto dest = request("/home/user/Downloads/board.zip");
  ASSERT_TRUE(dest);
  EXPECT_TRUE(dest->is_absolute());
  EXPECT_EQ(dest->filename(), "board.zip");
  EXPECT_EQ(dest->parent_path().parent_path(), root_);
  EXPECT_TRUE(fs::is_directory(dest->parent_path()));
  EXPECT_FALSE(fs::exists(*dest));  // the web view writes it, not the hook
  const std::string stamp = dest->parent_path().filename().string();
  // The stamp folder's name is all digits and ends in two zeros, as download_stamp produces.
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(stamp.substr(stamp.size() - 2), "00");
}

TEST_F(DownloadFlow, NamesThatTryToLeaveTheFolderStayInside) {
  // Each hostile name must still produce a file directly inside a fresh stamp folder under the
  // root. lexically_normal has to leave the path unchanged, which rules out any "." or ".." part.
  const std::vector<std::string> hostile = {
      "../../etc/passwd", "..", ".", "a/..", "", "/", "x/../../..",
      std::string("..\0/x", 5), "\xC0\xAE\xC0\xAE",  // overlong ".." is not ".."
  };
  for (const auto& suggested : hostile) {
    const auto dest = request(suggested);
    ASSERT_TRUE(dest) << suggested;
    EXPECT_EQ(dest->lexically_normal(), *dest) << suggested;
    EXPECT_EQ(dest->parent_path().parent_path(), root_) << suggested;
    const std::string name = dest->filename().string();
    EXPECT_NE(name, "..");
    EXPECT_NE(name, ".");
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
  }
}

// Two requests in quick succession may share a stamp, yet their folders must still differ.
TEST_F(DownloadFlow, TwoDownloadsOfOneNameLandInTwoFolders) {
  const auto first = request("board.zip");
  const auto second = request("board.zip");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->parent_path(), second->parent_path());
}

TEST_F(DownloadFlow, SameHundredNanosecondsStillGivesTwoFolders) {
  const std::timespec t{5, 999'999'950};  // also carries into the next second
  // A later call in the same 100 ns finds the folder taken and takes the next step. 5 s and
  // 999999950 ns round to 5999999900, and the next two calls give 6000000000 and 6000000100,
  // carrying into the next second.
  const auto a = create_download_folder(root_, t);
  const auto b = create_download_folder(root_, t);
  const auto c = create_download_folder(root_, t);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->filename(), "5999999900");
  EXPECT_EQ(b->filename(), "6000000000");
  EXPECT_EQ(c->filename(), "6000000100");
}

TEST_F(DownloadFlow, AClockBefore1970GivesFolderZero) {
  // A negative time gives stamp "0", so the folder is root/0.
  const auto folder = create_download_folder(root_, std::timespec{-86400, 0});
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, root_ / "0");
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST_F(DownloadFlow, AFolderThatCannotBeCreatedCancelsTheDownload) {
  // The root's parent exists, but a regular file stands at the root path, so no folder can be made
  // below it.
  fs::create_directories(root_.parent_path());
  write_all(root_, "a file where the root should be");
  shell::DownloadEvent event = shell::DownloadRequested{"blob:x", "board.zip"};
  EXPECT_FALSE(hook_(event));
  EXPECT_EQ(std::get<shell::DownloadRequested>(event).destination, "board.zip");
  EXPECT_TRUE(fs::is_regular_file(root_));
  EXPECT_TRUE(dialogs_->saves.empty());
  EXPECT_TRUE(dialogs_->boxes.empty());
}

TEST_F(DownloadFlow, ARelativeRootStillGivesAnAbsoluteDestination) {
  const fs::path cwd = fs::current_path();
  fs::current_path(base_);
  // The relative root is given while the working directory is base_, and the destination must
  // still come out absolute under base_/relative-root.
  auto hook = make_download_hook(dialogs_, kTitle, "relative-root");
  shell::DownloadEvent event = shell::DownloadRequested{"blob:x", "board.zip"};
  const bool ok = hook(event);
  // The directory is restored before any assertion, so a failing check cannot leave the process in
  // the scratch folder.
  fs::current_path(cwd);
  ASSERT_TRUE(ok);
  const fs::path dest = std::get<shell::DownloadRequested>(event).destination;
  EXPECT_TRUE(dest.is_absolute());
  EXPECT_EQ(dest.parent_path().parent_path(), base_ / "relative-root");
}

// --------------------------------------------------------- finished event

TEST_F(DownloadFlow, FinishedWithoutAPathDoesNothing) {
  const auto dest = request("board.zip");
  ASSERT_TRUE(dest);
  write_all(*dest, "partial");
  // Without a path the hook still reports success and removes nothing.
  EXPECT_TRUE(finish(std::nullopt, false));
  EXPECT_TRUE(finish(std::nullopt, true));
  EXPECT_TRUE(dialogs_->saves.empty());
  EXPECT_TRUE(fs::exists(*dest));  // left for the start-up purge
}

TEST_F(DownloadFlow, AFailedDownloadIsRemovedSilently) {
  const auto dest = request("board.zip");
  ASSERT_TRUE(dest);
  write_all(*dest, "partial");
  // A failed download loses its partial file and stamp folder, but the root stays.
  EXPECT_TRUE(finish(dest->string(), false));
  EXPECT_FALSE(fs::exists(*dest));
  EXPECT_FALSE(fs::exists(dest->parent_path()));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(dialogs_->saves.empty());
  EXPECT_TRUE(dialogs_->boxes.empty());
}

TEST_F(DownloadFlow, AFinishedDownloadAsksForAPlace) {
  finished_download("board.zip", "PK");
  ASSERT_EQ(dialogs_->saves.size(), 1u);
  const auto& req = dialogs_->saves[0].request;
  // The dialog is preset with the display name, and its one filter comes from the name's
  // extension.
  EXPECT_EQ(req.preset_name, "board.zip");
  ASSERT_EQ(req.filters.size(), 1u);
  EXPECT_EQ(req.filters[0].name, "ZIP");
  EXPECT_THAT(req.filters[0].patterns, ::testing::ElementsAre("zip"));
}

TEST_F(DownloadFlow, ANamelessDownloadIsPresetToDownloadWithoutFilter) {
  // An empty suggestion becomes "download", which has no extension and so no filter.
  const fs::path dest = finished_download("", "bytes");
  EXPECT_EQ(dest.filename(), "download");
  ASSERT_EQ(dialogs_->saves.size(), 1u);
  EXPECT_EQ(dialogs_->saves[0].request.preset_name, "download");
  EXPECT_TRUE(dialogs_->saves[0].request.filters.empty());
}

TEST_F(DownloadFlow, ADialogThatCannotBeQueuedLeavesTheFileForThePurge) {
  // save_file now returns false, and the finished file stays on disk.
  dialogs_->loop_running = false;
  const fs::path dest = finished_download("board.zip", "PK");
  EXPECT_TRUE(dialogs_->saves.empty());
  EXPECT_TRUE(fs::exists(dest));
}

// ------------------------------------------------------ the dialog's answer

TEST_F(DownloadFlow, CancellingRemovesFileAndFolderButNotTheRoot) {
  struct Case {
    const char* what;
    std::optional<shell::ChosenLocation> chosen;
  };
  // Both a cancelled dialog and a choice without a file-system path count as no answer.
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt},
      {"not a file-system location", shell::ChosenLocation{std::nullopt}},
  };
  for (const auto& c : cases) {
    dialogs_->saves.clear();
    const fs::path dest = finished_download("board.zip", "PK");
    answer(c.chosen);
    EXPECT_FALSE(fs::exists(dest)) << c.what;
    EXPECT_FALSE(fs::exists(dest.parent_path())) << c.what;
    EXPECT_TRUE(fs::is_directory(root_)) << c.what;
    // The root being empty shows that the stamp folder is gone as well.
    EXPECT_TRUE(fs::is_empty(root_)) << c.what;
    EXPECT_TRUE(dialogs_->boxes.empty()) << c.what;
  }
}

TEST_F(DownloadFlow, SavingCopiesBytesAndPermissionsThenRemoves) {
  std::string bytes = "PK\x03\x04";
  // A NUL, a 0xFF byte and 1 MiB of "x" check that the copy is binary and not cut short at the
  // first NUL.
  bytes += std::string("\0\xFF binary", 9);
  bytes += std::string(1 << 20, 'x');
  const fs::path dest = finished_download("board.zip", bytes);
  // The mode given to the temporary file must reach the target.
  ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
  const fs::path target = base_ / "보드.zip";
  answer(shell::ChosenLocation{target.string()});
  EXPECT_EQ(read_all(target), bytes);
  EXPECT_EQ(perms_of(target), fs::perms(0640));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.parent_path()));
  EXPECT_TRUE(dialogs_->boxes.empty());
}

// Stands in for fchmod on a file system that refuses modes.
int refused_mode_error = 0;
// This function captures nothing, so the errno it reports comes from a global that each case sets.
int refuse_mode(int, mode_t) {
  errno = refused_mode_error;
  return -1;
}

// vfat, exfat and SMB mounts refuse the mode after every byte is written: the
// copy stands. Any other failure to set it still fails the copy.
TEST_F(DownloadFlow, AModeTheTargetCannotKeepFailsTheCopyOnlyOnARealError) {
  struct Case {
    int error;
    bool copied;
  };
  // ENOTSUP and EOPNOTSUPP are one value on Linux, not everywhere.
  const std::vector<Case> cases = {
      {EPERM, true}, {ENOTSUP, true}, {EOPNOTSUPP, true}, {EIO, false}, {EROFS, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    dialogs_->saves.clear();
    const fs::path dest = finished_download("board.zip", "PK bytes");
    const fs::path target = base_ / ("out-" + std::to_string(n++) + ".zip");
    refused_mode_error = c.error;
    // The bytes reach the target in every case; only the return value depends on the errno.
    EXPECT_EQ(copy_temp_download(root_, dest, target, refuse_mode), c.copied) << std::strerror(c.error);
    EXPECT_EQ(read_all(target), "PK bytes") << std::strerror(c.error);
    // Each temporary download is removed, so the final check can expect an empty root.
    remove_temp_download(root_, dest);
  }
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(DownloadFlow, AnExistingFileIsReplaced) {
  const fs::path target = base_ / "board.zip";
  write_all(target, std::string(4096, 'o'));  // longer: must be truncated, not overwritten in place
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const fs::path dest = finished_download("board.zip", "new");
  // The target had mode 0600 and must end up with the source's 0644.
  ASSERT_EQ(chmod(dest.c_str(), 0644), 0);
  answer(shell::ChosenLocation{target.string()});
  EXPECT_EQ(read_all(target), "new");
  EXPECT_EQ(perms_of(target), fs::perms(0644));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(dialogs_->boxes.empty());
}

TEST_F(DownloadFlow, ALongTargetPathIsAccepted) {
  fs::path folder = base_;
  // Twelve folders of 40 letters each push the target path past 400 bytes.
  for (int i = 0; i < 12; ++i) folder /= std::string(40, static_cast<char>('a' + i));
  fs::create_directories(folder);
  const fs::path target = folder / "board.zip";
  ASSERT_GT(target.string().size(), 400u);
  finished_download("board.zip", "long");
  answer(shell::ChosenLocation{target.string()});
  EXPECT_EQ(read_all(target), "long");
  EXPECT_TRUE(dialogs_->boxes.empty());
}

TEST_F(DownloadFlow, AReadOnlyTemporaryFileIsStillRemoved) {
  const fs::path dest = finished_download("board.zip", "PK");
  // Removing a file depends on its folder's permissions, so a read-only file can still be removed.
  ASSERT_EQ(chmod(dest.c_str(), 0444), 0);
  answer(shell::ChosenLocation{(base_ / "out.zip").string()});
  EXPECT_EQ(read_all(base_ / "out.zip"), "PK");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(DownloadFlow, AFailedCopyRemovesTheFileThenShowsTheErrorBox) {
  struct Case {
    const char* what;
    fs::path target;
    std::function<void()> prepare;
  };
  const fs::path folder_target = base_ / "taken.zip";
  // Three targets that cannot be written as a file: an existing folder, a path in a missing
  // folder, and an empty path.
  const std::vector<Case> cases = {
      {"a folder stands at the chosen path", folder_target,
       [&] { fs::create_directories(folder_target); }},
      {"the chosen folder does not exist", base_ / "missing" / "board.zip", [] {}},
      {"the chosen path is empty", fs::path(), [] {}},
  };
  for (const auto& c : cases) {
    c.prepare();
    dialogs_->saves.clear();
    dialogs_->boxes.clear();
    const fs::path dest = finished_download("board.zip", "PK");
    bool temp_gone_before_box = false;
    // Checked at the moment the box is asked for: the temporary file and its folder must already
    // be gone.
    dialogs_->on_box = [&] {
      temp_gone_before_box = !fs::exists(dest) && !fs::exists(dest.parent_path());
    };
    answer(shell::ChosenLocation{c.target.string()});
    EXPECT_TRUE(temp_gone_before_box) << c.what;
    ASSERT_EQ(dialogs_->boxes.size(), 1u) << c.what;
    const auto& box = dialogs_->boxes[0];
    EXPECT_EQ(box.request.title, kTitle) << c.what;
    EXPECT_EQ(box.request.text, "파일을 저장하지 못했습니다. 다른 위치를 골라 다시 시도하세요.")
        << c.what;
    EXPECT_EQ(box.request.kind, shell::MessageKind::Error) << c.what;
    EXPECT_FALSE(box.had_done) << c.what;  // its answer is not waited for
  }
  // Nothing was written inside the folder that stood in the way.
  EXPECT_TRUE(fs::is_empty(folder_target));
  // The missing folder must not have been created by the copy.
  EXPECT_FALSE(fs::exists(base_ / "missing"));
}

// ------------------------------------------------ a root others could reach

// Everything below `folder`, so a test can see that nothing was added or
// removed there.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    found.push_back(fs::relative(e.path(), folder).string());
  }
  // Sorted, because directory iteration order is not specified.
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(DownloadFlow, APlantedRootRefusesTheDownloadAndNothingIsWrittenOutside) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  write_all(outside / "keep.txt", "keep");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  // Each root is made hostile before the hook first sees it: a link to another folder, a folder
  // anyone may write to, or a folder given to another uid.
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere", [&](const fs::path& r) { fs::create_directory_symlink(outside, r); }},
      {"a folder of mode 0777",
       [](const fs::path& r) {
         fs::create_directories(r);
         chmod(r.c_str(), 0777);
       }},
      {"a folder of another user",
       [](const fs::path& r) {
         fs::create_directories(r);
         chmod(r.c_str(), 0700);
         lchown(r.c_str(), 54321, static_cast<gid_t>(-1));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = base_ / ("planted-" + std::to_string(n++)) / "tessel-works-dl";
    fs::create_directories(root.parent_path());
    c.plant(root);
    auto hook = make_download_hook(dialogs_, kTitle, root);
    shell::DownloadEvent event = shell::DownloadRequested{"blob:x", "board.zip"};
    // The hook must refuse, leave the suggested destination in place, and write nothing anywhere.
    EXPECT_FALSE(hook(event)) << c.what;
    EXPECT_EQ(std::get<shell::DownloadRequested>(event).destination, "board.zip") << c.what;
    EXPECT_EQ(listing(outside), std::vector<std::string>{"keep.txt"}) << c.what;
    // symlink_status does not follow links, so only the real-folder cases are checked for
    // emptiness; the link case is covered by the listing of outside.
    if (fs::is_directory(fs::symlink_status(root))) {
      EXPECT_TRUE(fs::is_empty(root)) << c.what;
    }
  }
  EXPECT_TRUE(dialogs_->saves.empty());
  EXPECT_TRUE(dialogs_->boxes.empty());
}

// The stamp folder of a finished download is swapped for a link to a folder
// elsewhere holding a file of the same name: whatever the answer, that file is
// neither deleted nor copied.
TEST_F(DownloadFlow, AStampFolderSwappedForALinkIsNeitherReadNorEmptied) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest)> respond;
    bool box;
  };
  const fs::path target = base_ / "saved.zip";
  const std::vector<Case> cases = {
      {"cancelled", [&](const fs::path&) { answer(std::nullopt); }, false},
      {"saved", [&](const fs::path&) { answer(shell::ChosenLocation{target.string()}); }, true},
      {"failed download", [&](const fs::path& d) { finish(d.string(), false); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    dialogs_->saves.clear();
    dialogs_->boxes.clear();
    const fs::path elsewhere = base_ / ("elsewhere-" + std::to_string(n++));
    const fs::path dest = finished_download("board.zip", "the real bytes");
    const fs::path stamp = dest.parent_path();
    fs::create_directories(elsewhere);
    write_all(elsewhere / "board.zip", "forged");
    // After the file is finished but before the answer, the real stamp folder is moved aside and a
    // link to the other folder takes its place.
    fs::rename(stamp, base_ / ("moved-" + std::to_string(n)));
    fs::create_directory_symlink(elsewhere, stamp);

    c.respond(dest);

    // The forged file is unchanged, the target never appears and the link is left where it was. In
    // the saved case the copy fails and the error box shows.
    EXPECT_EQ(read_all(elsewhere / "board.zip"), "forged") << c.what;
    EXPECT_FALSE(fs::exists(target)) << c.what;
    EXPECT_EQ(dialogs_->boxes.size(), c.box ? 1u : 0u) << c.what;
    EXPECT_TRUE(fs::is_symlink(stamp)) << c.what;
    // Only the link is removed, so the next case starts with a free stamp path.
    fs::remove(stamp);
  }
}

// ---------------------------------------------------------- long names

TEST_F(DownloadFlow, ALongNameIsWrittenShortAndOfferedWhole) {
  struct Case {
    const char* what;
    std::string name;
    std::string filter;
  };
  // The temporary file gets the shortened name, but the dialog is preset with the full name and
  // its filter. A 300-letter extension is cut from the file name yet still gives a 300-letter
  // filter.
  const std::vector<Case> cases = {
      {"300 ASCII characters", repeat("a", 296) + ".zip", "ZIP"},
      {"100 Hangul characters", repeat(kHangul, 100), ""},
      {"Hangul with an extension", repeat(kHangul, 100) + ".json", "JSON"},
      {"an extension too long to keep", "x." + repeat("e", 300), repeat("E", 300)},
  };
  int n = 0;
  for (const auto& c : cases) {
    dialogs_->saves.clear();
    const auto dest = request("/home/user/" + c.name);
    ASSERT_TRUE(dest) << c.what;
    EXPECT_EQ(dest->filename().string(), temporary_file_name(c.name)) << c.what;
    // The file system takes it: the web view can write there.
    write_all(*dest, c.what);
    ASSERT_EQ(read_all(*dest), c.what) << c.what;
    finish(dest->string(), true);

    ASSERT_EQ(dialogs_->saves.size(), 1u) << c.what;
    const auto& req = dialogs_->saves[0].request;
    EXPECT_EQ(req.preset_name, c.name) << c.what;
    if (c.filter.empty()) {
      EXPECT_TRUE(req.filters.empty()) << c.what;
    } else {
      ASSERT_EQ(req.filters.size(), 1u) << c.what;
      EXPECT_EQ(req.filters[0].name, c.filter) << c.what;
    }
    const fs::path target = base_ / ("saved-" + std::to_string(n++));
    answer(shell::ChosenLocation{target.string()});
    EXPECT_EQ(read_all(target), c.what) << c.what;
    EXPECT_TRUE(fs::is_empty(root_)) << c.what;
  }
}

TEST_F(DownloadFlow, NoFailurePathLeavesAFolderBehind) {
  const std::string long_name = repeat(kHangul, 100) + ".zip";
  // A root so deep that no download folder with a name of 255 bytes can be
  // named in it: the destination is refused, not left to fail in the view.
  fs::path deep = base_;
  while (deep.string().size() < PATH_MAX - 200) deep /= repeat("r", 100);
  // The root path stays below PATH_MAX, but a stamp folder plus a 255-byte name inside it would
  // not.
  const fs::path deep_root = deep / "tessel-works-dl";
  ASSERT_LT(deep_root.string().size(), PATH_MAX);

  struct Case {
    const char* what;
    std::function<void()> run;
    fs::path root;
  };
  const std::vector<Case> cases = {
      {"refused destination",
       [&] {
         auto hook = make_download_hook(dialogs_, kTitle, deep_root);
         shell::DownloadEvent event = shell::DownloadRequested{"blob:x", long_name};
         // The long name is refused at request time. A short name is accepted, which shows the
         // refusal comes from path length alone.
         EXPECT_FALSE(hook(event));
         // A short name still fits there.
         shell::DownloadEvent short_event = shell::DownloadRequested{"blob:x", "a.zip"};
         ASSERT_TRUE(hook(short_event));
         // The short download is removed so the deep root ends up empty.
         remove_temp_download(deep_root, std::get<shell::DownloadRequested>(short_event).destination);
       },
       deep_root},
      {"failed download",
       [&] {
         const auto dest = request(long_name);
         ASSERT_TRUE(dest);
         write_all(*dest, "partial");
         finish(dest->string(), false);
       },
       root_},
      {"failed download, partial file already gone",
       [&] {
         const auto dest = request(long_name);
         ASSERT_TRUE(dest);
         // No file was ever written here, and the empty stamp folder must still go.
         finish(dest->string(), false);
       },
       root_},
      {"cancelled dialog",
       [&] {
         finished_download(long_name, "bytes");
         answer(std::nullopt);
       },
       root_},
      {"failed copy",
       [&] {
         finished_download(long_name, "bytes");
         answer(shell::ChosenLocation{(base_ / "missing" / long_name).string()});
         EXPECT_EQ(dialogs_->boxes.size(), 1u);
       },
       root_},
  };
  // After each case the root named for it must exist and be empty; the listing shows anything left
  // over.
  for (const auto& c : cases) {
    dialogs_->saves.clear();
    dialogs_->boxes.clear();
    c.run();
    ASSERT_TRUE(fs::is_directory(c.root)) << c.what;
    EXPECT_TRUE(fs::is_empty(c.root)) << c.what << ": " << ::testing::PrintToString(listing(c.root));
  }
}

// Targets that are not a regular file of their own: the copy fails (and never
// waits for a reader of a FIFO) and the error box shows.
TEST_F(DownloadFlow, ACopyOntoItselfOrOntoAnythingButAFileFails) {
  const fs::path fifo = base_ / "pipe";
  // Under POSIX, opening a FIFO for writing blocks until a reader appears unless O_NONBLOCK is
  // given; this case would hang a copy that opened it plainly.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dest)> target;
  };
  const std::vector<Case> cases = {
      {"the temporary file itself", [](const fs::path& dest) { return dest; }},
      {"a FIFO without a reader", [&](const fs::path&) { return fifo; }},
      {"a device", [](const fs::path&) { return fs::path("/dev/null"); }},
  };
  for (const auto& c : cases) {
    dialogs_->saves.clear();
    dialogs_->boxes.clear();
    const fs::path dest = finished_download("board.zip", "PK");
    // In the first case the target is the temporary file itself, so source and target are the same
    // file.
    answer(shell::ChosenLocation{c.target(dest).string()});
    EXPECT_EQ(dialogs_->boxes.size(), 1u) << c.what;
    // The temporary folder goes in every case, even when the copy fails.
    EXPECT_FALSE(fs::exists(dest.parent_path())) << c.what;
  }
  // The FIFO is still a FIFO: it was neither replaced nor removed.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// ---------------------------------------------------- remove_temp_download

TEST_F(DownloadFlow, RemoveLeavesWhatIsNotOneTemporaryFile) {
  // The root must open successfully before the cases build stamp folders inside it.
  ASSERT_TRUE(open_download_root(root_, true));
  // A folder standing at the path is not deleted, and its parent keeps it.
  const fs::path stamp_a = root_ / "100";
  fs::create_directories(stamp_a / "sub");
  remove_temp_download(root_, stamp_a / "sub");
  EXPECT_TRUE(fs::is_directory(stamp_a / "sub"));

  // A folder that still holds something stays.
  const fs::path stamp_b = root_ / "200";
  fs::create_directories(stamp_b);
  write_all(stamp_b / "a.zip", "a");
  write_all(stamp_b / "b.zip", "b");
  remove_temp_download(root_, stamp_b / "a.zip");
  EXPECT_FALSE(fs::exists(stamp_b / "a.zip"));
  EXPECT_TRUE(fs::exists(stamp_b / "b.zip"));

  // A file already gone still lets its empty folder go.
  const fs::path stamp_c = root_ / "300";
  fs::create_directories(stamp_c);
  remove_temp_download(root_, stamp_c / "gone.zip");
  EXPECT_FALSE(fs::exists(stamp_c));

  // Paths without a folder, or that do not exist at all, are no error.
  remove_temp_download(root_, "");
  remove_temp_download(root_, "no-such-file-here.zip");
  remove_temp_download(root_, base_ / "missing" / "x.zip");
  // None of the stray calls removed the root or the scratch folder.
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(fs::is_directory(base_));
}

}  // namespace
}  // namespace host
