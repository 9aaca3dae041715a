/*
 * Checks the release library's value types and helpers: versions, timestamps, base64, text
 * clean-up and file hashing. Most inputs sit in tables beside the expected result, with a false
 * flag or a null pointer marking those that must be refused. Accepted versions and times are
 * written back as text, so parsing and formatting are tested together. The hashing tests use real
 * files in a temporary folder named after the process id, which keeps parallel test processes
 * apart.
 */
#include "wj_release/release.hpp"
#include "wj_release/text.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <random>

using namespace wj_release;

// Accepted text must come back unchanged. Leading zeros are refused in numeric pre-release parts
// (01) but kept in build metadata (+007), and 0A passes because it is not numeric. The first
// number may reach 2^64 - 1; one more must be refused, not wrapped.
TEST(Version, ParseTable) {
  const std::pair<const char*, bool> cases[] = {
      {"0.1.5", true},
      {"1.2.3-rc.1", true},
      {"1.2.3-rc.1+build.5", true},
      {"1.2.3+007", true},
      {"1.0.0-alpha-1", true},
      {"1.0.0-0A", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-é", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (auto [text, ok] : cases) {
    const auto v = Version::parse(text);
    EXPECT_EQ(v.has_value(), ok) << text;
    if (v) {
      EXPECT_EQ(v->to_string(), text);
    }
  }
}

// SemVer precedence ignores build metadata; here it breaks ties, so 0.1.5 < 0.1.5+a < 0.1.5+b, and
// equality takes it into account too. Numeric parts compare as numbers, which puts beta.2 below
// beta.11 and 0.1.5 below 0.1.10.
TEST(Version, OrderIsPrecedenceThenBuild) {
  // Each entry is strictly below the next.
  const char* ascending[] = {
      "0.1.4",         "0.1.5-alpha", "0.1.5-alpha.1", "0.1.5-alpha.beta", "0.1.5-beta", "0.1.5-beta.2",
      "0.1.5-beta.11", "0.1.5-rc.1",  "0.1.5",         "0.1.5+a",          "0.1.5+b",    "0.1.10",
      "0.2.0",         "1.0.0-beta",  "1.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = *Version::parse(ascending[i]);
    const auto b = *Version::parse(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(*Version::parse("1.0.0+x"), *Version::parse("1.0.0+x"));
  EXPECT_NE(*Version::parse("1.0.0+x"), *Version::parse("1.0.0"));
}

// The written form is normalised: capital T and Z, Z for a zero offset, and no trailing zeros in
// the fraction, so .120 becomes .12 and .000 disappears. Other offsets are kept as given.
TEST(OffsetTime, ParseAndWriteTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
      {"2025-03-01t10:00:00z", "2025-03-01T10:00:00Z"},
      {"2025-03-01T10:00:00+03:00", "2025-03-01T10:00:00+03:00"},
      {"2025-03-01T10:00:00-05:30", "2025-03-01T10:00:00-05:30"},
      {"2025-03-01T10:00:00.120Z", "2025-03-01T10:00:00.12Z"},
      {"2025-03-01T10:00:00.000000001Z", "2025-03-01T10:00:00.000000001Z"},
      {"2025-03-01T10:00:00.000Z", "2025-03-01T10:00:00Z"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      // A leap second is the instant that follows, written back in the same offset.
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.5Z"},
      {"1990-12-31T15:59:60-08:00", "1990-12-31T16:00:00-08:00"},
      {"2025-03-01T10:00:61Z", nullptr},
      {"2025-03-01T10:00:00", nullptr},
      {"2025-03-01 10:00:00Z", nullptr},
      {"2025-03-01T10:00:00.Z", nullptr},
      {"2025-03-01T10:00:00+0300", nullptr},
      {"25-03-01T10:00:00Z", nullptr},
      {"2025-03-01T10:00:00Zx", nullptr},
  };
  for (const auto& c : cases) {
    const auto t = OffsetTime::parse(c.in);
    EXPECT_EQ(t.has_value(), c.out != nullptr) << c.in;
    // An input accepted by mistake has no expected text, so c.out is tested as well before it is
    // compared.
    if (t && c.out) {
      EXPECT_EQ(*t->to_rfc3339(), c.out) << c.in;
    }
  }
}

TEST(OffsetTime, ComparesInstantsWhateverTheOffset) {
  const auto a = *OffsetTime::parse("2025-03-01T10:00:00+03:00");
  const auto b = *OffsetTime::parse("2025-03-01T07:00:00Z");
  EXPECT_EQ(a, b);
  // In UTC these are 07:00 and 07:30, although the first shows the later clock time.
  EXPECT_LT(*OffsetTime::parse("2025-03-01T10:00:00+03:00"), *OffsetTime::parse("2025-03-01T06:30:00-01:00"));
}

TEST(OffsetTime, YearOutsideFourDigitsCannotBeWritten) {
  auto t = *OffsetTime::parse("9999-12-31T23:00:00Z");
  // Gives 10000-01-01T01:00:00Z. The addition itself is allowed; only writing the five-digit year
  // fails. Two hours west, the same instant reads 23:00 on 31 December 9999.
  t = t.plus(std::chrono::hours(2));
  EXPECT_FALSE(t.to_rfc3339().has_value());
  t.offset_minutes = -120;  // the same instant written with an offset that keeps it in 9999
  EXPECT_EQ(*t.to_rfc3339(), "9999-12-31T23:00:00-02:00");
}

// The byte 'f' (0x66) fills "Z" and two bits of "g", leaving four unused bits that must be zero.
// "Zh==" sets the lowest of them and is refused, though the data bits are the same. Nothing is
// trimmed here, not even a final line feed, and empty text is a valid encoding of no bytes.
TEST(Base64, StrictDecodingTable) {
  struct Case {
    const char* text;
    const char* decoded;  // nullptr: invalid
  };
  const Case cases[] = {
      {"", ""},          {"Zg==", "f"},     {"Zm8=", "fo"},        {"Zm9v", "foo"},    {"Zm9vYg==", "foob"},
      {"Zg", nullptr},   {"Zg=", nullptr},  {"Zm9v=", nullptr},    {"Zh==", nullptr},  {"Zm9=", nullptr},
      {"Z===", nullptr}, {"=Zm9", nullptr}, {"Zg==Zg==", nullptr}, {"Zm 9v", nullptr}, {"Zm9v\n", nullptr},
      {"Zm-_", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.text);
    EXPECT_EQ(r.has_value(), c.decoded != nullptr) << c.text;
    if (r && c.decoded) {
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
    }
  }
}

TEST(Text, TrimAndLossyUtf8) {
  EXPECT_EQ(trim_unicode_space("\u2003\t x y \u00a0\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // zero-width space is not White_Space
  // A byte that is not valid UTF-8 does not count as space: it stops the trimming and is kept,
  // while the blank after it goes.
  EXPECT_EQ(trim_unicode_space("\xff "), "\xff");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\uFFFD");                  // one truncated sequence, one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is three faults
  EXPECT_EQ(utf8_lossy("ключ"), "ключ");
}

// The folder is created before and removed after each test, so no file carries over to the next
// one.
class Sha256File : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("wj-release-sha-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path write(const std::string& name, const std::string& content) {
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
};

TEST_F(Sha256File, EmptyAndMultiBlockFiles) {
  const auto empty = sha256_file(write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // 65537 is 1024 SHA-256 blocks of 64 bytes plus one byte, so the input is long and also ends in
  // a partial block. The fixed seed below repeats the same bytes on every run.
  std::string big(65537, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  const auto r = sha256_file(write("big", big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 65537u);
  std::array<std::uint8_t, 32> expected;
  // Hashing the same bytes from memory in one call gives a reference that does not depend on how
  // the file is read.
  SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), expected.data());
  EXPECT_EQ(r->sha256, hex(expected));
}

TEST_F(Sha256File, MissingFileGivesTheSystemError) {
  const auto r = sha256_file(dir / "absent");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  const auto d = sha256_file(dir);  // a folder opens but cannot be read
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), std::errc::is_a_directory);
}
