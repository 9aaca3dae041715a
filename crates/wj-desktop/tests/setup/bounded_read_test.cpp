// The check reads no more than the inventory lists: a tree that differs from the list is refused
// before any file is read, and a file is hashed over exactly its listed size. Huge files are
// sparse, so they cost no space; what was read is seen through inotify and the process's count
// of bytes read, never through time.
#include "setup_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace setup_test;
using namespace wj_desktop::setup;
using wj_release::testing::TestSigner;

namespace {

constexpr std::uint64_t kHuge = 20ull << 30;
// The signature files and the listed files of the test bundle come to far less.
constexpr std::uint64_t kSmallRead = 1 << 20;

class BoundedCheck : public ::testing::Test {
 protected:
  TempDir dir;
  TestSigner signer;
  fs::path bundle = dir.path() / "Tavrin.app";

  void fresh_bundle() {
    remove_tree(bundle);
    make_bundle(bundle);
    auto ok = sign_bundle(bundle, signer_of(signer));
    ASSERT_TRUE(ok) << ok.error();
  }
  std::vector<wj_release::PublisherKey> keys() const { return keys_of(signer).publisher_keys; }
};

TEST_F(BoundedCheck, ATreeThatDiffersFromTheListIsRefusedBeforeAnyFileIsRead) {
  fresh_bundle();
  {
    // The watch does see what a passing check reads.
    ReadWatch watch(bundle, std::string(kSignatureFolder));
    auto ok = check_bundle(bundle, keys());
    ASSERT_TRUE(ok) << ok.error();
    const auto read = watch.files_read();
    EXPECT_NE(std::find(read.begin(), read.end(), "Contents/Resources/b.txt"), read.end())
        << ::testing::PrintToString(read);
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unlisted huge file",
       [](const fs::path& b) {
         write_file(b / "Contents/Resources/huge", "");
         set_size(b / "Contents/Resources/huge", kHuge);
       },
       "unlisted entry Contents/Resources/huge"},
      {"unlisted folder holding a huge file",
       [](const fs::path& b) {
         write_file(b / "Contents/Plugins/x.bin", "");
         set_size(b / "Contents/Plugins/x.bin", kHuge);
       },
       "unlisted entry Contents/Plugins"},
      {"listed file grown huge", [](const fs::path& b) { set_size(b / "Contents/Resources/b.txt", kHuge); },
       "Contents/Resources/b.txt: different size"},
      {"listed empty file grown huge", [](const fs::path& b) { set_size(b / "Contents/Resources/empty", kHuge); },
       "Contents/Resources/empty: different size"},
      {"listed file cut short", [](const fs::path& b) { set_size(b / "Contents/Resources/b.txt", 10); },
       "Contents/Resources/b.txt: different size"},
      {"missing file", [](const fs::path& b) { fs::remove(b / "Contents/Resources/a.txt"); },
       "missing entry Contents/Resources/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bundle();
    c.change(bundle);
    ReadWatch watch(bundle, std::string(kSignatureFolder));
    const auto before = bytes_read_so_far();
    auto checked = check_bundle(bundle, keys());
    const auto read_bytes = bytes_read_so_far() - before;
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    const auto read = watch.files_read();
    EXPECT_TRUE(read.empty()) << "files read before the refusal: " << ::testing::PrintToString(read);
    EXPECT_LT(read_bytes, kSmallRead);
  }
}

// A file that changes between the comparison of sizes and its hashing: read up to its listed
// size and one byte more, never to its end.
TEST_F(BoundedCheck, AFileIsHashedOverExactlyItsListedSize) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"grown huge just before it is read", [](const fs::path& f) { set_size(f, 100000 + kHuge); },
       "Contents/Resources/b.txt: holds more than listed"},
      {"one byte more", [](const fs::path& f) { write_file(f, std::string(100000, 'b') + "b"); },
       "Contents/Resources/b.txt: holds more than listed"},
      {"cut short just before it is read", [](const fs::path& f) { set_size(f, 10); },
       "Contents/Resources/b.txt: shorter than listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_bundle();
    WalkControl control;
    int changed = 0;
    control.on_entry = [&](const fs::path& rel) {
      if (rel != "Contents/Resources/b.txt") return;
      c.change(bundle / rel);
      ++changed;
    };
    const auto before = bytes_read_so_far();
    auto checked = check_bundle(bundle, keys(), control);
    const auto read_bytes = bytes_read_so_far() - before;
    ASSERT_EQ(changed, 1);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    EXPECT_LT(read_bytes, kSmallRead);
  }
}

}  // namespace
