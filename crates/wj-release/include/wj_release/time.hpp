#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wj_release {

// An RFC 3339 date-time: an instant plus the UTC offset it was written with, so that it can
// be written back in the same form. Comparisons look at the instant only. Seconds and
// nanoseconds are kept apart: a nanosecond count alone cannot reach the years 0 and 9999.
struct OffsetTime {
  std::chrono::sys_seconds utc_seconds{};
  std::uint32_t nanos = 0;  // 0..999999999
  std::int32_t offset_minutes = 0;

  static OffsetTime utc(std::chrono::system_clock::time_point t);
  static OffsetTime now_utc();

  OffsetTime plus(std::chrono::seconds s) const {
    OffsetTime t = *this;
    t.utc_seconds += s;
    return t;
  }
  // Whole seconds from `earlier` to this instant, rounded down.
  std::int64_t seconds_since(const OffsetTime& earlier) const;

  // Accepts any RFC 3339 date-time with "Z" or a numeric offset. A leap second (second 60) is
  // the instant that follows.
  static std::optional<OffsetTime> parse(std::string_view text);

  // Seconds always, a fraction only when non-zero (trailing zeros dropped), "Z" for offset 0.
  // Fails when the local year falls outside 0..9999.
  tl::expected<std::string, std::string> to_rfc3339() const;

  friend std::strong_ordering operator<=>(const OffsetTime& a, const OffsetTime& b) {
    if (auto c = a.utc_seconds <=> b.utc_seconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const OffsetTime& a, const OffsetTime& b) {
    return a.utc_seconds == b.utc_seconds && a.nanos == b.nanos;
  }
};

}  // namespace wj_release
