/*
 * Checks the repair and validation of UTF-8, and the writing of an instant as RFC 3339 text. Both
 * tests walk a table of inputs with their expected results. The time test ends with the refusals,
 * where the result holds a fault with a kind instead of a text.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "wj_proto/time.hpp"
#include "wj_proto/utf8.hpp"

namespace {

TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"ключ ✓ \xF0\x9F\x94\x91", "ключ ✓ \xF0\x9F\x94\x91"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},                            // a truncated sequence is one fault
      {"\xE2\x82x", "\uFFFDx"},                          // … also when something follows
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate: three faults
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // an overlong form
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x94", "\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wj_proto::utf8_lossy(c.in), c.out) << c.in;
    // Text that needs no repair must be valid and repaired text must not, so every row tests both
    // functions.
    EXPECT_EQ(wj_proto::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Rfc3339, WritesTheInstantAtItsOffset) {
  using namespace std::chrono;
  // The rows give UTC, and the offset only moves the written clock: noon at -05:30 becomes 06:30.
  const sys_seconds noon = sys_days{2025y / March / 1} + 12h;
  const struct {
    sys_seconds utc;
    std::uint32_t nanos;
    std::int32_t offset;
    const char* text;
  } cases[] = {
      {noon, 0, 0, "2025-03-01T12:00:00Z"},
      {noon, 500'000'000, 0, "2025-03-01T12:00:00.5Z"},
      {noon, 1, 0, "2025-03-01T12:00:00.000000001Z"},
      {noon, 0, 3 * 3600, "2025-03-01T15:00:00+03:00"},
      {noon, 0, -(5 * 3600 + 30 * 60), "2025-03-01T06:30:00-05:30"},
      {noon - 13h, 0, 0, "2025-02-28T23:00:00Z"},
      {sys_days{0y / January / 1}, 0, 0, "0000-01-01T00:00:00Z"},
      {sys_days{9999y / December / 31} + 23h + 59min + 59s, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const auto t = wj_proto::rfc3339_text(c.utc, c.nanos, c.offset);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.text);
  }
  // The local year decides, not the UTC one.
  const auto late = wj_proto::rfc3339_text(sys_days{9999y / December / 31} + 23h, 0, 2 * 3600);
  // 23:00 UTC at +02:00 is 01:00 on 1 January 10000, one digit too many for the format.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, wj_proto::TimeTextFault::Kind::year);
  EXPECT_EQ(late.error().year, 10000);
  // A full 1,000,000,000 nanoseconds is refused, not carried into the seconds; 999,999,999 above
  // is the largest accepted.
  EXPECT_EQ(wj_proto::rfc3339_text(noon, 1'000'000'000).error().kind,
            wj_proto::TimeTextFault::Kind::fraction);
}

}  // namespace
