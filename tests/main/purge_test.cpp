#include "main/purge.hpp"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tw-purge-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "tessel-works-dl";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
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

  fs::path base_;
  fs::path root_;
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

}  // namespace
