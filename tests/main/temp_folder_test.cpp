/*
 * Checks how a per-user download root folder is placed, named and opened. Table tests first run
 * the pure rules: folder-fact predicates judged for a given user id, name and path cleaning, and
 * choosing a root location from given inputs. The TempFolder fixture then builds real folders,
 * links and files under a scratch folder and drives open_download_root, temp_download_root and
 * earlier_download_roots against them. Environment variables are saved by the fixture and restored
 * after each test, so tests set XDG_RUNTIME_DIR, XDG_CACHE_HOME, HOME and TMPDIR freely. Folder
 * owners are changed with lchown, which make_folder expects to succeed.
 */
#include "main/temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/saved_env.hpp"
#include "support/scratch_folder.hpp"

namespace host {
namespace {

namespace fs = std::filesystem;

// Fixed ids stand in for the current user in the pure rules, so those tables give the same answers
// whoever runs the tests; only each row's owner is compared against them.
constexpr uid_t kMe = 1000;
constexpr uid_t kOther = 1001;
// Tests run as the super-user too; a folder is made another user's by chown.
constexpr uid_t kStranger = 54321;

// ---------------------------------------------------------------- pure rules

// One row of a folder rule's table: the folder and whether the rule takes it.
struct RuleCase {
  // Printed after a failed check so the failing row is named.
  const char* what;
  // Rows are written as {is a real folder, owner, mode}, as their labels show: a false first field
  // marks a link or a file.
  FolderFacts facts;
  bool expected;
};

// A private folder has the user as owner, gives the owner read, write and search, and gives group
// and others nothing; 0500 fails for lack of owner write, and the set-gid bit in 02700 does not
// spoil it.
TEST(FolderRules, PrivateMeansARealFolderOfTheUserWithMode0700) {
  const std::vector<RuleCase> cases = {
      {"own, 0700", {true, kMe, 0700}, true},
      {"own, 0700 with set-gid", {true, kMe, 02700}, true},  // grants no one anything
      {"own, 0750", {true, kMe, 0750}, false},
      {"own, 0701", {true, kMe, 0701}, false},
      {"own, 0777", {true, kMe, 0777}, false},
      {"own, 1777", {true, kMe, 01777}, false},
      {"own, 0500: we could not write", {true, kMe, 0500}, false},
      {"another user's, 0700", {true, kOther, 0700}, false},
      {"the super-user's, 0700", {true, 0, 0700}, false},
      {"not a folder (a link or a file)", {false, kMe, 0700}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_folder(c.facts, kMe), c.expected) << c.what;
  EXPECT_TRUE(is_private_folder({true, 0, 0700}, 0)) << "the super-user's own";
}

// The owner must be the super-user or the user, and group or other write is accepted only with the
// sticky bit, as in /tmp at 01777; another user's sticky folder is still refused, and 0775 is
// refused.
TEST(FolderRules, ASafeAncestorLetsNoOtherUserReplaceWhatIsInIt) {
  const std::vector<RuleCase> cases = {
      {"/ : the super-user's, 0755", {true, 0, 0755}, true},
      {"/tmp : the super-user's, 1777", {true, 0, 01777}, true},
      {"own runtime folder, 0700", {true, kMe, 0700}, true},
      {"own home, 0755", {true, kMe, 0755}, true},
      {"own, 0777", {true, kMe, 0777}, false},
      {"own, 0775 (group may rename)", {true, kMe, 0775}, false},
      {"own, 1777", {true, kMe, 01777}, true},
      {"the super-user's, 0777 without sticky", {true, 0, 0777}, false},
      {"another user's, 0755", {true, kOther, 0755}, false},
      {"another user's, 1777", {true, kOther, 01777}, false},  // the owner may rename anything
      {"a link or a file", {false, 0, 0755}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_ancestor(c.facts, kMe), c.expected) << c.what;
}

// The root's own folder: a sticky folder that all may write (/tmp) is safe to
// pass through, but anyone could make the root in it first.
TEST(FolderRules, TheRootsFolderIsOneOfTheUserThatNobodyElseCanWrite) {
  // Stricter than a safe ancestor: only the user's own folder, with no group or other write and
  // the sticky bit no help, so 01777 and the super-user's /tmp both fail while 0711 passes.
  const std::vector<RuleCase> cases = {
      {"own runtime folder, 0700", {true, kMe, 0700}, true},
      {"own cache folder, 0755", {true, kMe, 0755}, true},
      {"own, 0711", {true, kMe, 0711}, true},
      {"own, 0775 (group may write)", {true, kMe, 0775}, false},
      {"own, 0757 (others may write)", {true, kMe, 0757}, false},
      {"own, 1777", {true, kMe, 01777}, false},
      {"/tmp : the super-user's, 1777", {true, 0, 01777}, false},
      {"the super-user's, 0755", {true, 0, 0755}, false},
      {"another user's, 0700", {true, kOther, 0700}, false},
      {"a link or a file", {false, kMe, 0700}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unshared_folder(c.facts, kMe), c.expected) << c.what;
  // The super-user's 0755 folder fails for kMe above but passes when the asking user is 0 itself.
  EXPECT_TRUE(is_unshared_folder({true, 0, 0755}, 0)) << "the super-user's own";
}

// A plain name is one non-empty path component other than "." and ".."; names that merely contain
// dots, a lone space and bytes outside ASCII all pass, and any slash fails.
TEST(RootNames, OnePlainNameAndOneSpellingOfTheRoot) {
  for (const char* name : {"tessel-works-dl", "1700000000000000000", "..a", "a..", " ", "\xC0\xAE"}) {
    EXPECT_TRUE(is_plain_name(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/", "a/"}) EXPECT_FALSE(is_plain_name(name)) << name;

  struct Case {
    fs::path root;
    fs::path clean;
  };
  // Cleaning is lexical: a trailing slash or "." is dropped, doubled slashes collapse, and "x/.."
  // cancels, so "/run//user/./1000/x/../tessel-works-dl" becomes "/run/user/1000/tessel-works-dl";
  // a relative root is made absolute against the current folder.
  const std::vector<Case> cases = {
      {"/run/user/1000/tessel-works-dl", "/run/user/1000/tessel-works-dl"},
      {"/run/user/1000/tessel-works-dl/", "/run/user/1000/tessel-works-dl"},
      {"/run/user/1000/tessel-works-dl/.", "/run/user/1000/tessel-works-dl"},
      {"/run//user/./1000/x/../tessel-works-dl", "/run/user/1000/tessel-works-dl"},
      {"/", "/"},
      {"relative/dl/", fs::current_path() / "relative" / "dl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_root(c.root).string(), c.clean.string()) << c.root;
    // Cleaning a cleaned root changes nothing, so callers may clean more than once.
    EXPECT_EQ(clean_root(clean_root(c.root)), clean_root(c.root)) << c.root;
  }
}

TEST(RootLocation, PrivateRuntimeFolderElseCacheFolderNeverTheTemporaryFolder) {
  // The fixed name is appended to the runtime folder when one is given; the cache folder is used
  // only when the runtime folder is absent, and with neither there is no root at all.
  EXPECT_EQ(download_root_in(fs::path("/run/user/1000"), fs::path("/home/u/.cache")),
            fs::path("/run/user/1000/tessel-works-dl"));
  EXPECT_EQ(download_root_in(std::nullopt, fs::path("/home/u/.cache")),
            fs::path("/home/u/.cache/tessel-works-dl"));
  EXPECT_EQ(download_root_in(std::nullopt, std::nullopt), std::nullopt);

  // Earlier versions' roots in the shared temporary folder, cleared only.
  EXPECT_EQ(earlier_roots_in("/tmp", 1000),
            (std::vector<fs::path>{"/tmp/tessel-works-dl-1000", "/tmp/tessel-works-dl"}));
  // The uid-suffixed name comes first, then the bare name, under whatever temporary folder is
  // passed.
  EXPECT_EQ(earlier_roots_in("/var/tmp", 0),
            (std::vector<fs::path>{"/var/tmp/tessel-works-dl-0", "/var/tmp/tessel-works-dl"}));
  // The uid is written in full decimal, with no sign and no shortening, even for a ten-digit
  // value.
  EXPECT_EQ(shared_root_name(4294967294u), "tessel-works-dl-4294967294");
}

// XDG_CACHE_HOME wins only when it is absolute; otherwise an absolute HOME gets "/.cache"
// appended, then an absolute passwd home does, and a relative or missing passwd home leaves no
// cache folder.
TEST(RootLocation, TheCacheFolderIsNamedAsGLibNamesIt) {
  using V = std::optional<std::string_view>;
  struct Case {
    const char* what;
    V xdg_cache_home, home, passwd_home;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"XDG_CACHE_HOME first", "/c", "/h", "/p", fs::path("/c")},
      {"XDG_CACHE_HOME empty", "", "/h", "/p", fs::path("/h/.cache")},
      {"XDG_CACHE_HOME relative", "c", "/h", "/p", fs::path("/h/.cache")},
      {"XDG_CACHE_HOME unset", std::nullopt, "/h", "/p", fs::path("/h/.cache")},
      {"HOME unset", std::nullopt, std::nullopt, "/p", fs::path("/p/.cache")},
      {"HOME relative", std::nullopt, "h", "/p", fs::path("/p/.cache")},
      {"HOME empty", std::nullopt, "", "/p", fs::path("/p/.cache")},
      {"no home at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a relative passwd home", std::nullopt, std::nullopt, "p", std::nullopt},
      {"the root folder as home", std::nullopt, "/", std::nullopt, fs::path("/.cache")},
  };
  // Each source is passed explicitly, so the table never reads the real environment.
  for (const auto& c : cases) {
    EXPECT_EQ(cache_folder_in(c.xdg_cache_home, c.home, c.passwd_home), c.expected) << c.what;
  }
}

// ------------------------------------------------------------ file fixtures

class TempFolder : public ::testing::Test {
 protected:
  // outside_ holds keep.txt as a marker: planted links point here, and tests compare the listing
  // afterwards to prove nothing was followed into it.
  void SetUp() override {
    outside_ = base_ / "outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "keep.txt") << "keep";
  }

  // chmod sets the exact mode whatever the umask, and lchown changes only the owner (gid -1 leaves
  // the group) without following a link; on an existing folder create_directories does nothing, so
  // calling this again resets mode and owner.
  static fs::path make_folder(const fs::path& p, mode_t mode, uid_t owner = geteuid()) {
    fs::create_directories(p);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    EXPECT_EQ(lchown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return p;
  }

  // lstat reports a link's own mode rather than its target's; masking with 07777 keeps permission,
  // set-id and sticky bits and drops the file type.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Everything below `outside_`, so a test can see that nothing was added,
  // changed or removed there.
  std::vector<std::string> outside_listing() const {
    // Paths are relative to outside_ and sorted, so the result does not depend on directory
    // iteration order.
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      found.push_back(fs::relative(e.path(), outside_).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // env_ is declared first, so it is destroyed last and the variables are restored after the
  // scratch folder is gone.
  fixture::SavedEnv env_{"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR"};
  fixture::ScratchFolder scratch_{"tw-temp-folder"};
  // Initialised from scratch_, which must therefore be declared before it, as it is.
  fs::path base_ = scratch_.path();
  fs::path outside_;
};

// --------------------------------------------------------- opening the root

TEST_F(TempFolder, AMissingRootIsCreatedPrivateWhateverTheUmask) {
  // 0277 would strip the owner's write and search bits and 0 would leave group and other bits, yet
  // the root must come out 0700 every time; each mask gets its own path so one run cannot
  // pre-create the next one's root.
  for (const mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0}}) {
    const fs::path root = base_ / ("umask-" + std::to_string(mask)) / "a" / "tessel-works-dl";
    // The old umask is put back right after the call and before any ASSERT, so a failing check
    // cannot leave the process with a changed umask.
    const mode_t old = umask(mask);
    const UniqueFd fd = open_download_root(root, true);
    umask(old);
    ASSERT_TRUE(fd) << "umask " << mask;
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(mode_of(root), 0700u) << "umask " << mask;
    // Missing parents are made too, and none of them lets another user in.
    EXPECT_EQ(mode_of(root.parent_path()) & 077, 0u) << "umask " << mask;
  }
  // Without `create` a missing root stays missing.
  EXPECT_FALSE(open_download_root(base_ / "absent" / "tessel-works-dl", false));
  // Nothing is made on the way either: the missing parent stays missing too.
  EXPECT_FALSE(fs::exists(base_ / "absent"));
}

// Opening a private root keeps what is in it; the file written here must still be there after two
// opens.
TEST_F(TempFolder, AnExistingPrivateRootIsUsedAsItIs) {
  const fs::path root = make_folder(base_ / "tessel-works-dl", 0700);
  std::ofstream(root / "x") << "x";
  EXPECT_TRUE(open_download_root(root, true));
  EXPECT_TRUE(open_download_root(root, false));
  EXPECT_TRUE(fs::exists(root / "x"));
}

// Whatever another user (or an accident) left where the root belongs is
// refused: never followed, never changed, nothing made inside or beside it.
TEST_F(TempFolder, APlantedRootIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a folder elsewhere", [&](const fs::path& r) { fs::create_directory_symlink(outside_, r); }},
      {"a link to a private folder elsewhere",
       [&](const fs::path& r) { fs::create_directory_symlink(make_folder(base_ / "priv", 0700), r); }},
      {"a link to a file elsewhere", [&](const fs::path& r) { fs::create_symlink(outside_ / "keep.txt", r); }},
      {"a dangling link", [&](const fs::path& r) { fs::create_symlink(outside_ / "new-folder", r); }},
      {"a file", [](const fs::path& r) { std::ofstream(r) << "not a folder"; }},
      {"a folder of mode 0755", [](const fs::path& r) { make_folder(r, 0755); }},
      {"a folder of mode 0777", [](const fs::path& r) { make_folder(r, 0777); }},
      {"a folder of mode 0701", [](const fs::path& r) { make_folder(r, 0701); }},
      {"a folder of another user", [](const fs::path& r) { make_folder(r, 0700, kStranger); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own parent folder so plants from earlier rows do not collide.
    const fs::path root = base_ / ("case-" + std::to_string(n++)) / "tessel-works-dl";
    fs::create_directories(root.parent_path());
    c.plant(root);
    // symlink_status and mode_of both look at the entry itself, so the before and after snapshots
    // never follow a planted link.
    const auto before = fs::symlink_status(root);
    const mode_t mode_before = mode_of(root);

    EXPECT_FALSE(open_download_root(root, true)) << c.what;
    EXPECT_FALSE(open_download_root(root, false)) << c.what;

    EXPECT_EQ(fs::symlink_status(root).type(), before.type()) << c.what;
    EXPECT_EQ(mode_of(root), mode_before) << c.what;
    // Creating or chmod-ing through a followed link would change outside_, which must still hold
    // only keep.txt.
    EXPECT_EQ(outside_listing(), std::vector<std::string>{"keep.txt"}) << c.what;
    // The private folder behind the second link must not receive a root either.
    EXPECT_FALSE(fs::exists(base_ / "priv" / "tessel-works-dl")) << c.what;
  }
}

// The web view is handed a path: every folder on it must be one that no other
// user can rename or replace.
TEST_F(TempFolder, AParentOtherUsersCouldChangeIsRefused) {
  struct Case {
    const char* what;
    std::function<fs::path()> parent;
    bool usable;
  };
  // Only the 0711 parent is usable: search without listing is enough to pass through.
  const std::vector<Case> cases = {
      {"parent writable by all", [&] { return make_folder(base_ / "p0", 0777); }, false},
      {"parent writable by its group", [&] { return make_folder(base_ / "p1", 0770); }, false},
      {"parent of another user", [&] { return make_folder(base_ / "p2", 0755, kStranger); }, false},
      {"grandparent writable by all",
       [&] {
         // The inner folder is private, but a 0777 grandparent could rename it away, so the whole
         // chain is refused.
         make_folder(base_ / "p3", 0777);
         return make_folder(base_ / "p3" / "inner", 0700);
       },
       false},
      {"a link on the way",
       [&] {
         // The link points at a private folder, yet a link anywhere on the path is refused.
         fs::create_directory_symlink(make_folder(base_ / "p4", 0700), base_ / "p4-link");
         return base_ / "p4-link";
       },
       false},
      // Safe to pass through, but anyone may make the root there first.
      {"parent writable by all but sticky, as /tmp",
       [&] { return make_folder(base_ / "p5", 01777); }, false},
      {"parent of mode 0711 (cannot be listed, only passed)",
       [&] { return make_folder(base_ / "p6", 0711); }, true},
  };
  for (const auto& c : cases) {
    // parent() builds its folders when called, so each case's tree exists only from here on.
    const fs::path root = c.parent() / "tessel-works-dl";
    EXPECT_EQ(static_cast<bool>(open_download_root(root, true)), c.usable) << c.what;
    // Checking through symlink_status sees even a dangling link, so a refusal must leave no entry
    // at all where the root would be.
    EXPECT_EQ(fs::exists(fs::symlink_status(root)), c.usable) << c.what;
  }
}

// ------------------------------------------------------ where the root lives

TEST_F(TempFolder, TheRuntimeFolderIsUsedOnlyWhenItIsPrivate) {
  // TMPDIR points at a folder every user may write, so a result there would show the temporary
  // folder being used as a fallback.
  setenv("TMPDIR", make_folder(base_ / "tmp", 01777).c_str(), 1);
  const fs::path cache = make_folder(base_ / "cache", 0700);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const fs::path fallback = cache / "tessel-works-dl";
  const fs::path runtime = make_folder(base_ / "run", 0700);
  // A link naming the runtime folder is accepted, and the expected root is under the real folder,
  // not under the link's name.
  fs::create_directory_symlink(runtime, base_ / "run-link");

  struct Case {
    const char* what;
    std::optional<std::string> env;
    std::function<void()> prepare;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, [] {}, fallback},
      {"empty", "", [] {}, fallback},
      {"relative", "run", [] {}, fallback},
      {"missing", (base_ / "no-such").string(), [] {}, fallback},
      {"private", runtime.string(), [] {}, runtime / "tessel-works-dl"},
      {"named through a link", (base_ / "run-link").string(), [] {}, runtime / "tessel-works-dl"},
      {"mode 0755", runtime.string(), [&] { chmod(runtime.c_str(), 0755); }, fallback},
      {"another user's", runtime.string(),
       [&] { lchown(runtime.c_str(), kStranger, static_cast<gid_t>(-1)); }, fallback},
      {"a file", (base_ / "file").string(), [&] { std::ofstream(base_ / "file") << "x"; }, fallback},
  };
  for (const auto& c : cases) {
    // Resets the runtime folder to 0700 and the tests' own user, undoing the chmod or lchown of
    // the previous case.
    make_folder(runtime, 0700);
    c.prepare();
    // A nullopt row is the unset case; temp_download_root reads the environment on each call.
    fixture::SavedEnv::set("XDG_RUNTIME_DIR", c.env);
    EXPECT_EQ(temp_download_root(), c.expected) << c.what;
  }
}

// Without a private runtime folder the root goes in the user's cache folder
// (where GLib puts its own runtime files then), checked as strictly: never in
// a folder that others can write, where any of them could make it first.
TEST_F(TempFolder, WithoutARuntimeFolderTheRootIsInTheUsersOwnCacheFolder) {
  // With no runtime folder every case below must take the cache branch.
  unsetenv("XDG_RUNTIME_DIR");
  // Owned by the super-user and 01777 like /tmp; the last check proves nothing is ever made in it.
  const fs::path tmp = make_folder(base_ / "tmp", 01777, 0);  // as /tmp
  setenv("TMPDIR", tmp.c_str(), 1);
  const fs::path home = make_folder(base_ / "home", 0700);
  setenv("HOME", home.c_str(), 1);

  struct Case {
    const char* what;
    std::optional<std::string> xdg_cache_home;
    std::function<void()> prepare;
    std::optional<fs::path> cache;  // expected; none: no root at all
  };
  // Each case uses its own numbered folder under c, so the cases do not share state even though
  // they run in order.
  const fs::path c = base_ / "c";
  fs::create_directories(c);
  const std::vector<Case> cases = {
      {"private", (c / "0").string(), [&] { make_folder(c / "0", 0700); }, c / "0"},
      {"own, mode 0755 (the usual ~/.cache)", (c / "1").string(), [&] { make_folder(c / "1", 0755); },
       c / "1"},
      {"missing: made", (c / "2" / "a" / "cache").string(), [] {}, c / "2" / "a" / "cache"},
      {"named through a link", (c / "3-link").string(),
       [&] { fs::create_directory_symlink(make_folder(c / "3", 0700), c / "3-link"); }, c / "3"},
      {"unset: <HOME>/.cache", std::nullopt, [] {}, home / ".cache"},
      {"relative: <HOME>/.cache", "cache", [] {}, home / ".cache"},
      {"writable by its group", (c / "4").string(), [&] { make_folder(c / "4", 0770); }, std::nullopt},
      {"own, writable by all but sticky", (c / "5").string(), [&] { make_folder(c / "5", 01777); },
       std::nullopt},
      {"the shared temporary folder", tmp.string(), [] {}, std::nullopt},
      {"another user's", (c / "6").string(), [&] { make_folder(c / "6", 0700, kStranger); },
       std::nullopt},
      {"missing, below a folder all may write", (c / "7" / "cache").string(),
       [&] { make_folder(c / "7", 0777); }, std::nullopt},
      {"a file", (c / "8").string(), [&] { std::ofstream(c / "8") << "x"; }, std::nullopt},
  };
  // Cases run in order under the same HOME and TMPDIR; only XDG_CACHE_HOME changes per case.
  for (const auto& k : cases) {
    k.prepare();
    fixture::SavedEnv::set("XDG_CACHE_HOME", k.xdg_cache_home);
    const auto root = temp_download_root();
    // No expected cache means no root at all, not a fallback into TMPDIR.
    if (!k.cache) {
      EXPECT_EQ(root, std::nullopt) << k.what;
      continue;
    }
    EXPECT_EQ(root, *k.cache / "tessel-works-dl") << k.what;
    ASSERT_TRUE(fs::is_directory(*k.cache)) << k.what;
    // Whether found or made, the cache folder must not be writable by its group or by others.
    EXPECT_EQ(mode_of(*k.cache) & 022, 0u) << k.what;
    // The root must then open inside it and come out private.
    EXPECT_TRUE(open_download_root(*root, true)) << k.what;
    EXPECT_EQ(mode_of(*root), 0700u) << k.what;
  }
  // A cache folder the code made itself, with its missing parents, is created 0700.
  EXPECT_EQ(mode_of(c / "2" / "a" / "cache"), 0700u) << "a cache folder we made";
  // Under a parent all may write nothing is created, not even the cache folder.
  EXPECT_FALSE(fs::exists(c / "7" / "cache"));
  EXPECT_TRUE(fs::is_empty(tmp)) << "nothing is made in the shared temporary folder";
}

// The temporary folder from TMPDIR is named through its real path: links, trailing slashes and
// ".." are resolved, while a folder that does not exist yet is used as spelled.
TEST_F(TempFolder, EarlierRootsAreNamedWithoutLinks) {
  const fs::path tmp = make_folder(base_ / "real-tmp", 0700);
  fs::create_directory_symlink(tmp, base_ / "tmp-link");
  const std::string name = "tessel-works-dl-" + std::to_string(geteuid());
  struct Case {
    std::string env;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {(base_ / "tmp-link").string(), tmp},
      {(base_ / "tmp-link").string() + "///", tmp},
      {(base_ / "tmp-link" / ".." / "real-tmp").string(), tmp},
      {(base_ / "not-yet").string(), base_ / "not-yet"},
  };
  for (const auto& c : cases) {
    setenv("TMPDIR", c.env.c_str(), 1);
    // Same order as earlier_roots_in: the uid-suffixed name first, then the bare name.
    EXPECT_EQ(earlier_download_roots(), (std::vector<fs::path>{c.folder / name, c.folder / "tessel-works-dl"}))
        << c.env;
  }
  // A root named through the link would be refused: the walk follows none.
  EXPECT_FALSE(open_download_root(base_ / "tmp-link" / name, true));
  // The same root named by its real path opens, so the refusal above comes from the link alone.
  EXPECT_TRUE(open_download_root(tmp / name, true));
}

}  // namespace
}  // namespace host
