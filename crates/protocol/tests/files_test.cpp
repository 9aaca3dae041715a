/*
 * Checks whole-file and tail reads against real files in a temporary directory made for each test
 * and removed after it. The tests write a file through the fixture or with system calls, read it
 * back under a byte limit, and compare the bytes or the error code.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "wj_proto/files.hpp"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir takes the
    // path only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "wj-proto-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path put(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned. Reusing a name truncates the old file.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  fs::path dir;
};

TEST_F(Files, ReadFileHoldsAtMostTheLimit) {
  // Sizes equal to the limit pass and one byte more fails, both for a small limit and at 65536.
  const struct {
    std::size_t size;
    std::uint64_t limit;
    bool ok;
  } cases[] = {{0, 0, true},         {0, 10, true},         {10, 10, true},         {11, 10, false},
               {65536, 65536, true}, {65537, 65536, false}, {200000, 65536, false}, {200000, 300000, true}};
  for (const auto& c : cases) {
    std::string bytes(c.size, '\0');
    // The pattern repeats every 26 bytes, which does not divide 65536, so a repeated or misplaced
    // 64 KiB block would show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const auto r = wj_proto::read_file(put("f", bytes), c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << c.size << " bytes, limit " << c.limit;
    if (c.ok) {
      EXPECT_EQ(*r, bytes);
    } else {
      EXPECT_EQ(r.error(), std::errc::file_too_large);
    }
  }
  EXPECT_EQ(wj_proto::read_file(dir / "absent", 10).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(wj_proto::read_file(dir, 10).error(), std::errc::is_a_directory);
  // Files that claim no size are still read to their end.
  const auto status = wj_proto::read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST_F(Files, TailKeepsTheLastBytesAndSaysWhetherItCut) {
  const std::string text = "0123456789";
  const struct {
    std::uint64_t limit;
    std::string bytes;
    // A limit equal to the file size is not a cut; a limit of 0 on this file is.
    bool cut;
  } cases[] = {{100, text, false}, {10, text, false}, {9, "123456789", true}, {1, "9", true}, {0, "", true}};
  const fs::path f = put("f", text);
  for (const auto& c : cases) {
    const auto r = wj_proto::read_file_tail(f, c.limit);
    ASSERT_TRUE(r) << c.limit;
    EXPECT_EQ(r->bytes, c.bytes) << c.limit;
    EXPECT_EQ(r->cut, c.cut) << c.limit;
  }
  EXPECT_FALSE(wj_proto::read_file_tail(dir / "absent", 10));
}

TEST_F(Files, TailOfASparseFileBeyondFourGibibytes) {
  // Sizes past 2^31 and 2^32 must neither wrap nor be read whole.
  for (const std::uint64_t hole : {(std::uint64_t{1} << 31) + 5, (std::uint64_t{1} << 32) + 7}) {
    const fs::path f = dir / "sparse";
    fs::remove(f);
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file without writing data, so gigabytes of zeros take almost no disk space where
    // sparse files are supported.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(hole)), 0);
    ASSERT_EQ(::pwrite(fd, "end\n", 4, static_cast<off_t>(hole)), 4);
    ::close(fd);
    const auto r = wj_proto::read_file_tail(f, 8);
    ASSERT_TRUE(r);
    // The last eight bytes are four zeros from the hole and the four written after it. The
    // explicit length keeps the zeros from ending the string.
    EXPECT_EQ(r->bytes, std::string("\0\0\0\0end\n", 8));
    EXPECT_TRUE(r->cut);
    EXPECT_EQ(wj_proto::read_file(f, 1 << 20).error(), std::errc::file_too_large);
  }
}

}  // namespace
