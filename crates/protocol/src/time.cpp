/*
 * Converts between RFC 3339 text and a UTC instant that keeps its nanoseconds and its original
 * offset. The JSON reader hands string tokens to the strict parser, which subtracts the offset to
 * reach UTC. Both writers add the offset back before splitting the local time into date and clock
 * fields; one can refuse a value, the other appends diagnostic text in its own format.
 */
#include "wj_proto/time.hpp"

#include <cstdio>

#include "wj_proto/debug.hpp"

namespace wj_proto {
namespace {

// Writes out only on success. Only ASCII digits count, so a sign or a space inside a field fails.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Time> Time::parse(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The shortest accepted text is 19 characters plus Z, so the size check must come before the
  // direct indexing. The chain stops at the first failure, so past it all six fields are set.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is a leap second: read as the instant that follows the minute's last second.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100,000,000 ns, so .25 gives 200000000 + 50000000. After nine
    // digits the scale is 0 and later digits are consumed without effect.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // +05:30 gives 19800 and -05:30 gives -19800. The sign is read from s[pos], so pos may move
    // only afterwards.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the offset makes the whole value unreadable.
  if (pos != s.size()) return std::nullopt;

  // The fields are local time: 12:00:00+03:00 becomes 09:00:00 UTC.
  const sys_seconds local = sys_days(date) + hours(h) + minutes(mi) + seconds(sec);
  return Time{local - seconds(offset), static_cast<std::uint32_t>(nanos), offset};
}

tl::expected<std::string, TimeTextFault> rfc3339_text(std::chrono::sys_seconds utc, std::uint32_t nanos,
                                                      std::int32_t offset_seconds) {
  using namespace std::chrono;
  const auto local = utc + seconds(offset_seconds);
  // Rounds down, not toward zero, so times before 1970 work: one second before the epoch is day -1
  // at 23:59:59.
  const auto day_point = floor<days>(local);
  const year_month_day date{day_point};
  const int y = static_cast<int>(date.year());
  // The local year is what must fit four digits, so 9999-12-31T23:30:00 UTC at +01:00 is refused.
  if (y < 0 || y > 9999) return tl::unexpected(TimeTextFault{TimeTextFault::Kind::year, y});
  if (nanos > 999'999'999) return tl::unexpected(TimeTextFault{TimeTextFault::Kind::fraction});
  const hh_mm_ss<seconds> tod{local - day_point};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  std::string out = buf;
  if (nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(nanos));
    // nanos is not zero here, so stripping ends at a nonzero digit: 250000000 becomes .25.
    std::string_view frac = buf;
    while (frac.back() == '0') frac.remove_suffix(1);
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const std::int32_t minutes_off = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+',
                  static_cast<int>(minutes_off / 60), static_cast<int>(minutes_off % 60));
    out += buf;
  }
  return out;
}

void debug_append_time(std::string& out, const Time& t) {
  using namespace std::chrono;
  const auto local = t.utc + seconds(t.offset_seconds);
  const auto day_point = floor<days>(local);
  const year_month_day date{day_point};
  const hh_mm_ss<seconds> tod{local - day_point};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %lld:%02lld:%02lld.", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  out += buf;
  std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(t.nanos));
  // Keeps one digit at least, so zero nanoseconds print as 0 after the dot already written.
  std::string_view frac = buf;
  while (frac.size() > 1 && frac.back() == '0') frac.remove_suffix(1);
  out += frac;
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  std::snprintf(buf, sizeof buf, " %c%02d:%02d:%02d", t.offset_seconds < 0 ? '-' : '+', off / 3600,
                off / 60 % 60, off % 60);
  out += buf;
}

namespace json {

bool Reader<Time>::read(Ctx& ctx, std::uint32_t idx, Time& out) {
  const Token& t = ctx.doc.at(idx);
  if (t.kind != Kind::string) return ctx.type_error(idx, "an RFC 3339 date-time string");
  auto v = Time::parse(ctx.doc.text(t));
  if (!v) return ctx.fail("invalid RFC 3339 date-time");
  out = *v;
  return true;
}

}  // namespace json
}  // namespace wj_proto
