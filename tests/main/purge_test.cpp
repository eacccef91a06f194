#include "main/purge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/downloads.hpp"
#include "main/temp_folder.hpp"
#include "main/unique_fd.hpp"
#include "support/saved_env.hpp"
#include "support/scratch_folder.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Every entry below `folder` with its owner and mode, so a test can see that
// nothing was removed or changed there.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
    found.push_back(fs::relative(e.path(), folder).string() + " " + std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_mode));
  }
  std::sort(found.begin(), found.end());
  return found;
}

class Purge : public ::testing::Test {
 protected:
  static void write(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Two download folders with a file each, one nested deeper.
  void make_tree() {
    write(root_ / "100" / "board.zip");
    write(root_ / "200" / "deep" / "er" / "a.json");
    write(root_ / "200" / "z.txt");
  }

  fixture::ScratchFolder scratch_{"tw-purge"};
  fs::path base_ = scratch_.path();
  fs::path root_ = base_ / "tessel-works-dl";
};

TEST_F(Purge, MissingFolderIsNothingToDo) {
  EXPECT_TRUE(host::purge_tree(root_));
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(Purge, RemovesNestedTree) {
  make_tree();
  EXPECT_TRUE(host::purge_tree(root_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::exists(base_));
}

TEST_F(Purge, TheRootMayBeSpelledWithATrailingSlashOrDotParts) {
  for (const fs::path& spelled : {fs::path(root_.string() + "/"), root_ / ".",
                                  base_ / "elsewhere" / ".." / "tessel-works-dl"}) {
    make_tree();
    EXPECT_TRUE(host::purge_tree(spelled)) << spelled;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_))) << spelled;
    EXPECT_TRUE(fs::exists(base_)) << spelled;
  }
}

TEST_F(Purge, FileNamedLikeTheFolderStays) {
  write(root_, "not a folder");
  EXPECT_FALSE(host::purge_tree(root_));
  ASSERT_TRUE(fs::is_regular_file(root_));
  std::ifstream in(root_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "not a folder");
}

TEST_F(Purge, LinksAreRemovedNotFollowed) {
  const fs::path outside = base_ / "outside";
  write(outside / "keep.txt", "keep");
  write(base_ / "outside-file.txt", "keep");
  make_tree();
  fs::create_directory_symlink(outside, root_ / "100" / "to-folder");
  fs::create_symlink(base_ / "outside-file.txt", root_ / "to-file");
  fs::create_symlink(base_ / "nowhere", root_ / "dangling");

  EXPECT_TRUE(host::purge_tree(root_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::is_regular_file(outside / "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(base_ / "outside-file.txt"));
}

TEST_F(Purge, RootThatIsALinkIsRemovedItself) {
  const fs::path target = base_ / "target";
  write(target / "keep.txt");
  fs::create_directory_symlink(target, root_);
  EXPECT_TRUE(host::purge_tree(root_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::is_regular_file(target / "keep.txt"));
}

// Tests run as root, so an entry that cannot be removed is simulated.
TEST_F(Purge, StopsAtFirstEntryThatCannotBeRemoved) {
  make_tree();
  const fs::path stuck = root_ / "200" / "deep" / "er" / "a.json";
  std::vector<fs::path> calls;
  auto remover = [&](const host::PurgeEntry& e) {
    calls.push_back(e.path);
    if (e.path == stuck) return false;
    return host::remove_entry(e);
  };

  EXPECT_FALSE(host::purge_tree(root_, remover));

  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), stuck) << "nothing is tried after the failure";
  // Name order: folder 100 went first and stays gone.
  EXPECT_FALSE(fs::exists(root_ / "100"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(root_ / "200" / "z.txt"));  // comes after the stuck entry
}

TEST_F(Purge, FolderThatCannotBeRemovedStopsAfterItsContents) {
  make_tree();
  const fs::path stuck = root_ / "100";
  auto remover = [&](const host::PurgeEntry& e) { return e.path != stuck && host::remove_entry(e); };
  EXPECT_FALSE(host::purge_tree(root_, remover));
  EXPECT_TRUE(fs::is_directory(stuck));
  EXPECT_FALSE(fs::exists(stuck / "board.zip"));
  EXPECT_TRUE(fs::exists(root_ / "200" / "z.txt"));
}

// A chain of folders far deeper than a path can name (made one level at a
// time through handles), with a file and a link to outside at the bottom.
TEST_F(Purge, ATreeDeeperThanAPathCanNameIsRemoved) {
  const fs::path outside = base_ / "outside";
  write(outside / "keep.txt", "keep");
  fs::create_directories(root_);
  constexpr int kDepth = 300;
  const std::string level(24, 'd');
  static_assert(kDepth * 25 > PATH_MAX);
  host::UniqueFd folder(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(mkdirat(folder.get(), level.c_str(), 0700), 0) << "level " << i;
    folder = host::UniqueFd(openat(folder.get(), level.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder) << "level " << i;
  }
  host::UniqueFd file(openat(folder.get(), "bottom.bin", O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(symlinkat(outside.c_str(), folder.get(), "to-outside"), 0);
  file.reset();
  folder.reset();

  EXPECT_TRUE(host::purge_tree(root_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::is_regular_file(outside / "keep.txt"));
}

// Another thread keeps swapping a folder of the root for a link to a folder
// outside it holding files of the same names, while the purge runs. A purge
// that goes by path deletes those outside files through the link.
TEST_F(Purge, ALinkSwappedInWhileThePurgeRunsIsNeverFollowed) {
  constexpr int kFiles = 5000;
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "d");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(outside / name) << "keep";
    std::ofstream(root_ / "d" / name) << "x";
  }
  const fs::path real = root_ / "d";
  const fs::path parked = root_ / "d-parked";  // stays inside the root

  std::atomic<bool> done{false};
  std::thread racer([&] {
    while (!done.load()) {
      if (rename(real.c_str(), parked.c_str()) != 0) continue;
      symlink(outside.c_str(), real.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      unlink(real.c_str());
      rename(parked.c_str(), real.c_str());
    }
  });
  for (int round = 0; round < 20 && fs::exists(fs::symlink_status(root_)); ++round) {
    static_cast<void>(host::purge_tree(root_));
  }
  done = true;
  racer.join();
  // The racer may have left its link or parked folder: a last quiet purge.
  EXPECT_TRUE(host::purge_tree(root_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));

  int left = 0;
  for (const auto& entry : fs::directory_iterator(outside)) left += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, kFiles) << "files deleted outside the root";
}

// Our own root is cleared whatever its mode, and never left through a link.
TEST_F(Purge, AnOwnRootOfAnyModeIsClearedWithoutLeavingIt) {
  const fs::path outside = base_ / "outside";
  write(outside / "keep.txt", "keep");
  for (const mode_t mode : {mode_t{0777}, mode_t{0755}, mode_t{0700}}) {
    make_tree();
    fs::create_directory_symlink(outside, root_ / "200" / "to-outside");
    ASSERT_EQ(chmod(root_.c_str(), mode), 0);
    EXPECT_TRUE(host::purge_tree(root_)) << std::oct << mode;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_))) << std::oct << mode;
    EXPECT_TRUE(fs::is_regular_file(outside / "keep.txt")) << std::oct << mode;
  }
}

// While we empty a folder of ours that others could write, they could slip
// an entry in, or rename one of theirs over one of ours: it is closed first.
TEST_F(Purge, AnOwnFolderOthersCouldWriteIsClosedBeforeItIsEmptied) {
  make_tree();
  for (const fs::path& p : {root_, root_ / "200", root_ / "200" / "deep"}) {
    ASSERT_EQ(chmod(p.c_str(), 0777), 0);
  }
  std::vector<std::string> open_folders;
  auto remover = [&](const host::PurgeEntry& e) {
    struct stat st {};
    if (fstat(e.folder_fd, &st) == 0 && e.path != root_ && (st.st_mode & 077) != 0) {
      open_folders.push_back(e.path.string());
    }
    return host::remove_entry(e);
  };
  EXPECT_TRUE(host::purge_tree(root_, remover));
  EXPECT_EQ(open_folders, std::vector<std::string>{}) << "entries removed from a folder others could write";
}

// What another user has standing where the root belongs, or anywhere in it,
// is theirs: never entered, emptied or removed, even by a purge that runs as
// the super-user. A purge that meets it stops there, as at any entry that
// cannot be removed.
TEST_F(Purge, NothingOfAnotherUserIsEnteredOrRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to give a folder to another user";
  constexpr uid_t kStranger = 54321;
  const auto give = [](const fs::path& p) {
    ASSERT_EQ(lchown(p.c_str(), kStranger, static_cast<gid_t>(-1)), 0) << p;
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> plant;
    std::vector<std::string> kept;  // below base_; none: everything stays as it was
  };
  const std::vector<Case> cases = {
      {"the root, mode 0777",
       [&](const fs::path& r) {
         ASSERT_EQ(chmod(r.c_str(), 0777), 0);
         give(r);
       },
       {}},
      {"the root, mode 0700, and all in it",
       [&](const fs::path& r) {
         for (const auto& e : fs::recursive_directory_iterator(r)) give(e.path());
         give(r);
       },
       {}},
      {"a link where the root belongs",
       [&](const fs::path& r) {
         fs::rename(r, base_ / "theirs");
         fs::create_directory_symlink(base_ / "theirs", r);
         give(r);
       },
       {}},
      {"a folder in our root", [&](const fs::path& r) { give(r / "100"); }, {"tessel-works-dl/100/board.zip"}},
      {"a file in our root", [&](const fs::path& r) { give(r / "100" / "board.zip"); },
       {"tessel-works-dl/100/board.zip"}},
      {"a link in our root",
       [&](const fs::path& r) {
         fs::create_symlink(base_ / "nowhere", r / "100" / "a-link");
         give(r / "100" / "a-link");
       },
       {"tessel-works-dl/100/a-link"}},
  };
  for (const auto& c : cases) {
    make_tree();
    c.plant(root_);
    const auto before = listing(base_);
    EXPECT_FALSE(host::purge_tree(root_)) << c.what;
    if (c.kept.empty()) {
      EXPECT_EQ(listing(base_), before) << c.what;
    }
    for (const std::string& kept : c.kept) {
      EXPECT_TRUE(fs::exists(fs::symlink_status(base_ / kept))) << c.what << ": " << kept;
    }
    fs::remove_all(root_);
    fs::remove_all(base_ / "theirs");
  }
}

// A root whose parent folders another user could change is not touched: the
// folder found there may not be the one the path named a moment before.
TEST_F(Purge, ARootBelowAFolderOthersCanChangeIsLeftAlone) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
    bool purged;
  };
  const std::vector<Case> cases = {
      {"parent writable by all", 0777, geteuid(), false},
      {"parent of another user", 0755, 54321, false},
      {"parent writable by all but sticky", 01777, geteuid(), true},
  };
  for (const auto& c : cases) {
    make_tree();
    ASSERT_EQ(chmod(base_.c_str(), c.mode), 0);
    ASSERT_EQ(lchown(base_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(host::purge_tree(root_), c.purged) << c.what;
    EXPECT_EQ(fs::exists(root_ / "200" / "z.txt"), !c.purged) << c.what;
    ASSERT_EQ(chmod(base_.c_str(), 0700), 0);
    ASSERT_EQ(lchown(base_.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  }
}

// ------------------------------------------------------------- at start-up

// Start-up without a private runtime folder, the shared temporary folder
// being as /tmp is (the super-user's, writable by all, sticky).
class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
    fs::create_directories(home_);
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", home_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  // Every earlier root with a file and a folder holding a file, all of
  // `owner`, the root of mode `mode`.
  void plant_earlier_roots(uid_t owner, mode_t mode) {
    for (const fs::path& root : host::earlier_roots_in(tmp_, geteuid())) {
      for (const fs::path& p : {root / "board.zip", root / "theirs" / "notes.txt"}) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "keep";
      }
      ASSERT_EQ(chmod(root.c_str(), mode), 0);
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(lchown(e.path().c_str(), owner, static_cast<gid_t>(-1)), 0);
      }
      ASSERT_EQ(lchown(root.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
  }

  fixture::SavedEnv env_{"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR"};
  fixture::ScratchFolder scratch_{"tw-start-up"};
  fs::path tmp_ = scratch_.path() / "tmp";
  fs::path home_ = scratch_.path() / "home";
};

// Another user who makes folders at every name we ever used in the shared
// temporary folder before we start neither gets them emptied nor stops our
// downloads: ours go to a root of our own, in our cache folder.
TEST_F(StartUp, ForeignFoldersAtEveryEarlierNameAreKeptAndDownloadsStillWork) {
  if (geteuid() != 0) GTEST_SKIP() << "needs the super-user to give folders to another user";
  plant_earlier_roots(54321, 0777);
  const auto planted = listing(tmp_);
  ASSERT_EQ(planted.size(), 8u);

  for (int start = 0; start < 2; ++start) {
    host::purge_temp_downloads();
    EXPECT_EQ(listing(tmp_), planted) << "start " << start;

    const auto root = host::temp_download_root();
    ASSERT_TRUE(root) << "start " << start;
    EXPECT_EQ(*root, home_ / ".cache" / "tessel-works-dl");
    const auto folder = host::create_download_folder(*root, std::timespec{1700000000, 0});
    ASSERT_TRUE(folder) << "start " << start;
    EXPECT_EQ(folder->parent_path(), *root);
    std::ofstream(*folder / "board.zip") << "ours";

    struct stat st {};
    ASSERT_EQ(lstat(root->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The next start clears our own root, and still nothing of theirs.
  host::purge_temp_downloads();
  EXPECT_FALSE(fs::exists(home_ / ".cache" / "tessel-works-dl"));
  EXPECT_EQ(listing(tmp_), planted);
}

// What an earlier version of ours left in the shared temporary folder is
// ours, and is cleared, whatever mode it was left with.
TEST_F(StartUp, OurOwnEarlierRootsAreCleared) {
  for (const mode_t mode : {mode_t{0700}, mode_t{0777}}) {
    plant_earlier_roots(geteuid(), mode);
    host::purge_temp_downloads();
    EXPECT_EQ(listing(tmp_), std::vector<std::string>{}) << std::oct << mode;
  }
}

}  // namespace
