#include "main/purge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/unique_fd.hpp"
#include "support/scratch_folder.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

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

// What stands where the root belongs is cleared only as far as that can be
// done from inside it: a real folder of any owner or mode is emptied and
// removed (downloads refuse it until then), a link is removed itself.
TEST_F(Purge, APlantedRootIsClearedWithoutLeavingIt) {
  const fs::path outside = base_ / "outside";
  write(outside / "keep.txt", "keep");
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  };
  const std::vector<Case> cases = {
      {"mode 0777", 0777, geteuid()},
      {"mode 0755", 0755, geteuid()},
      {"another user's, mode 0777", 0777, 54321},
  };
  for (const auto& c : cases) {
    make_tree();
    fs::create_directory_symlink(outside, root_ / "200" / "to-outside");
    ASSERT_EQ(chmod(root_.c_str(), c.mode), 0);
    ASSERT_EQ(lchown(root_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(host::purge_tree(root_)) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_))) << c.what;
    EXPECT_TRUE(fs::is_regular_file(outside / "keep.txt")) << c.what;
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

}  // namespace
