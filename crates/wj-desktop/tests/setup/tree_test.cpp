#include "setup_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace setup_test;
using namespace wj_desktop::setup;

namespace {

TEST(Tree, CopyKeepsContentModesAndLinks) {
  TempDir dir;
  const auto from = dir.path() / "From.app";
  const auto to = dir.path() / "To.app";
  make_bundle(from);
  // A link to a folder outside: copied as a link, never followed.
  write_file(dir.path() / "outside/secret", "secret");
  fs::create_symlink(dir.path() / "outside", from / "Contents/ext");
  ::chmod(from.c_str(), 0750);
  std::vector<fs::path> seen;
  ASSERT_TRUE(copy_tree(from, to, [&](const fs::path& p) { seen.push_back(p); }));

  auto a = scan_bundle(from);
  auto b = scan_bundle(to);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(seen.size(), a->size());
  EXPECT_EQ(mode_of(to), 0750u);
  EXPECT_TRUE(fs::is_symlink(to / "Contents/ext"));
  EXPECT_EQ(fs::read_symlink(to / "Contents/ext"), dir.path() / "outside");
  EXPECT_EQ(read_file(to / "Contents/Resources/b.txt"), std::string(100000, 'b'));

  struct stat sa {
  }, sb{};
  ::stat((from / "Contents/Resources/a.txt").c_str(), &sa);
  ::stat((to / "Contents/Resources/a.txt").c_str(), &sb);
  EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
  EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec);
}

TEST(Tree, CopyRefusesSpecialFilesAndAnExistingDestination) {
  TempDir dir;
  const auto from = dir.path() / "From.app";
  make_bundle(from);
  fs::create_directory(dir.path() / "Taken.app");
  auto taken = copy_tree(from, dir.path() / "Taken.app");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("File exists"), std::string::npos);

  ::mkfifo((from / "Contents/Resources/pipe").c_str(), 0644);
  auto fifo = copy_tree(from, dir.path() / "To.app");
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().find("special file"), std::string::npos);
}

TEST(Tree, RemoveGoesThroughReadOnlyFoldersAndNeverFollowsLinks) {
  TempDir dir;
  const auto tree = dir.path() / "Tree.app";
  make_bundle(tree);
  write_file(dir.path() / "outside/keep", "keep", 0444);
  ::chmod((dir.path() / "outside").c_str(), 0555);
  fs::create_symlink(dir.path() / "outside", tree / "Contents/ext");
  fs::create_symlink(dir.path() / "outside/keep", tree / "Contents/keep-link");
  ::chmod((tree / "Contents").c_str(), 0500);

  remove_tree(tree);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(read_file(dir.path() / "outside/keep"), "keep");
  EXPECT_EQ(mode_of(dir.path() / "outside"), 0555u);
  EXPECT_EQ(mode_of(dir.path() / "outside/keep"), 0444u);

  // A link given as the tree is removed itself, not what it points to.
  fs::create_symlink(dir.path() / "outside", dir.path() / "link");
  remove_tree(dir.path() / "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
  EXPECT_TRUE(fs::exists(dir.path() / "outside/keep"));
}

}  // namespace
