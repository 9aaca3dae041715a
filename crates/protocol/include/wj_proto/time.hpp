// A point in time as the service writes it: RFC 3339 text, keeping the offset it was written with.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "wj_proto/json.hpp"

namespace wj_proto {

struct Time {
  // Seconds and nanoseconds apart: years 0000 to 9999 do not fit in 64-bit nanoseconds.
  std::chrono::sys_seconds utc{};
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;

  // date "T" time with seconds and an optional fraction of any length (kept to nanoseconds),
  // then "Z" or a numeric offset. A leap second (second 60) is the instant that follows.
  static std::optional<Time> parse(std::string_view text);

  // Equal instants are equal whatever offsets they were written with.
  friend bool operator==(const Time& a, const Time& b) { return a.utc == b.utc && a.nanos == b.nanos; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.utc <=> b.utc; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

// Why an instant has no RFC 3339 text: its local year lies outside 0 to 9999, or the fraction is
// not below one second.
struct TimeTextFault {
  enum class Kind { year, fraction } kind;
  int year = 0;
};

// The instant utc + nanos shown at the offset: date "T" time with seconds always, a fraction only
// when there is one (trailing zeros dropped), then "Z" for offset 0 or "+hh:mm" / "-hh:mm".
tl::expected<std::string, TimeTextFault> rfc3339_text(std::chrono::sys_seconds utc, std::uint32_t nanos,
                                                      std::int32_t offset_seconds = 0);

}  // namespace wj_proto

namespace wj_proto::json {

template <>
struct Reader<Time> {
  static bool read(Ctx& ctx, std::uint32_t idx, Time& out);
};

}  // namespace wj_proto::json
