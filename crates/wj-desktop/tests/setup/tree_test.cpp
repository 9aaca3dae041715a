#include "setup_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace setup_test;
using namespace wj_desktop::setup;

namespace {

// What the check would give for the tree as it is now; the copy itself verifies nothing.
CheckedBundle listed_of(const fs::path& bundle) {
  auto inventory = scan_bundle(bundle);
  if (!inventory) throw std::runtime_error(inventory.error());
  return CheckedBundle{inventory_json(*inventory), "signature\n", *inventory};
}

TEST(Tree, CopyKeepsContentModesAndLinks) {
  TempDir dir;
  const auto from = dir.path() / "From.app";
  const auto to = dir.path() / "To.app";
  make_bundle(from);
  // A link to a folder outside: copied as a link, never followed.
  write_file(dir.path() / "outside/secret", "secret");
  fs::create_symlink(dir.path() / "outside", from / "Contents/ext");
  ::chmod(from.c_str(), 0750);
  const auto listed = listed_of(from);
  std::vector<fs::path> seen;
  ASSERT_TRUE(copy_bundle(from, to, listed, WalkControl{{}, [&](const fs::path& p) { seen.push_back(p); }}));

  auto b = scan_bundle(to);
  ASSERT_TRUE(b);
  EXPECT_EQ(listed.inventory, *b);
  EXPECT_EQ(seen.size(), listed.inventory.entries.size());
  EXPECT_EQ(mode_of(to), 0750u);
  EXPECT_TRUE(fs::is_symlink(to / "Contents/ext"));
  EXPECT_EQ(fs::read_symlink(to / "Contents/ext"), dir.path() / "outside");
  EXPECT_EQ(read_file(to / "Contents/Resources/b.txt"), std::string(100000, 'b'));
  // The signature folder is written from the checked bytes, with its fixed modes.
  EXPECT_EQ(read_file(to / "Contents/_CodeSignature/inventory.json"), listed.text);
  EXPECT_EQ(read_file(to / "Contents/_CodeSignature/inventory.json.sig"), "signature\n");
  EXPECT_EQ(mode_of(to / "Contents/_CodeSignature"), 0755u);
  EXPECT_EQ(mode_of(to / "Contents/_CodeSignature/inventory.json"), 0644u);
  EXPECT_EQ(mode_of(to / "Contents/_CodeSignature/inventory.json.sig"), 0644u);

  struct stat sa {
  }, sb{};
  ::stat((from / "Contents/Resources/a.txt").c_str(), &sa);
  ::stat((to / "Contents/Resources/a.txt").c_str(), &sb);
  EXPECT_EQ(sa.st_mtim.tv_sec, sb.st_mtim.tv_sec);
  EXPECT_EQ(sa.st_mtim.tv_nsec, sb.st_mtim.tv_nsec);
}

// The source changes after it was checked: the copy takes what is listed, each file's listed
// size and no more, with the listed modes; what it cannot take as listed stops it.
TEST(Tree, CopyTakesWhatIsListedAndNoMore) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* error;  // empty when the copy succeeds
  };
  const std::vector<Case> cases = {
      {"file grown", [](const fs::path& b) { set_size(b / "Contents/Resources/b.txt", 100000 + (64 << 20)); }, ""},
      {"file grown by a byte", [](const fs::path& b) { write_file(b / "Contents/Resources/b.txt", std::string(100001, 'b')); }, ""},
      {"file cut short", [](const fs::path& b) { set_size(b / "Contents/Resources/b.txt", 10); },
       "Contents/Resources/b.txt: shorter than listed"},
      {"unlisted file added", [](const fs::path& b) { write_file(b / "Contents/Resources/new.txt", "new"); }, ""},
      {"unlisted special file added", [](const fs::path& b) { ::mkfifo((b / "Contents/Resources/pipe").c_str(), 0644); },
       ""},
      {"top folder and a file opened to others",
       [](const fs::path& b) {
         ::chmod(b.c_str(), 0777);
         ::chmod((b / "Contents/Resources/a.txt").c_str(), 0666);
       },
       ""},
      {"listed file swapped for a special file",
       [](const fs::path& b) {
         fs::remove(b / "Contents/Resources/a.txt");
         ::mkfifo((b / "Contents/Resources/a.txt").c_str(), 0644);
       },
       "Contents/Resources/a.txt: changed while being copied"},
      {"listed folder swapped for a link",
       [](const fs::path& b) {
         fs::rename(b / "Contents/Resources", b / "Contents/Elsewhere");
         fs::create_symlink("Elsewhere", b / "Contents/Resources");
       },
       "Contents/Resources: changed while being copied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto from = dir.path() / "From.app";
    const auto to = dir.path() / "To.app";
    make_bundle(from);
    const auto listed = listed_of(from);
    c.change(from);
    auto copied = copy_bundle(from, to, listed);
    if (*c.error) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error(), c.error);
      continue;
    }
    ASSERT_TRUE(copied) << copied.error();
    auto b = scan_bundle(to);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(listed.inventory, *b);
    EXPECT_EQ(fs::file_size(to / "Contents/Resources/b.txt"), 100000u);
  }
}

TEST(Tree, CopyRefusesAnExistingDestination) {
  TempDir dir;
  const auto from = dir.path() / "From.app";
  make_bundle(from);
  fs::create_directory(dir.path() / "Taken.app");
  auto taken = copy_bundle(from, dir.path() / "Taken.app", listed_of(from));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("File exists"), std::string::npos);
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
