/*
 * Reads and writes points in time that remember their UTC offset. parse and utc store whole UTC
 * seconds, nanoseconds from 0 to 999999999 and the offset in minutes, so 10:00:00+03:00 is kept as
 * 07:00:00 with 180. parse eats the text from the left through take_digits and take_char, then
 * checks the ranges; to_rfc3339 passes the offset on for writing.
 */
#include "wj_release/time.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <wj_proto/time.hpp>

namespace wj_release {
namespace {

// Takes exactly n digits; on failure both s and out keep their values.
bool take_digits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

bool take_char(std::string_view& s, char a, char b = '\0') {
  if (s.empty() || (s[0] != a && (b == '\0' || s[0] != b))) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

OffsetTime OffsetTime::utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down so that the remainder is not negative before 1970: -0.25 s becomes second -1 with
  // 750000000 nanoseconds.
  const auto secs = floor<seconds>(t);
  return OffsetTime{secs, static_cast<std::uint32_t>(duration_cast<nanoseconds>(t - secs).count()), 0};
}

OffsetTime OffsetTime::now_utc() {
  return utc(std::chrono::system_clock::now());
}

std::int64_t OffsetTime::seconds_since(const OffsetTime& earlier) const {
  std::int64_t d = (utc_seconds - earlier.utc_seconds).count();
  // Rounds the difference down: from 8.7 to 10.2 the seconds differ by 2, less 1 gives 1; the
  // other way round gives -2.
  if (nanos < earlier.nanos) --d;
  return d;
}

std::optional<OffsetTime> OffsetTime::parse(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!take_digits(s, 4, y) || !take_char(s, '-') || !take_digits(s, 2, mo) || !take_char(s, '-') ||
      !take_digits(s, 2, d) || !take_char(s, 'T', 't') || !take_digits(s, 2, h) || !take_char(s, ':') ||
      !take_digits(s, 2, mi) || !take_char(s, ':') || !take_digits(s, 2, sec))
    return std::nullopt;
  std::int64_t nanos = 0;
  if (take_char(s, '.')) {
    std::size_t n = 0;
    std::int64_t scale = 100000000;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut and not rounded; ".5"
      // gives 500000000.
      if (n < 9) {
        nanos += (s[0] - '0') * scale;
        scale /= 10;
      }
      ++n;
      s.remove_prefix(1);
    }
    if (n == 0) return std::nullopt;
  }
  int offset = 0;
  if (take_char(s, 'Z', 'z')) {
    offset = 0;
  } else {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    const int sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
    int oh, om;
    if (!take_digits(s, 2, oh) || !take_char(s, ':') || !take_digits(s, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // The sign is read apart from the hours, or -00:30 would turn into +30 minutes.
    offset = sign * (oh * 60 + om);
  }
  if (!s.empty()) return std::nullopt;
  // Second 60 is a leap second: read as the instant that follows the minute's last second.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // Rejects dates such as February 30 before they are turned into a day count.
  if (!ymd.ok()) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds local{duration_cast<seconds>(date::sys_days{ymd}.time_since_epoch()) + hours{h} +
                          minutes{mi} + seconds{sec}};
  // local holds wall-clock time in a UTC type; taking the offset off makes it real UTC.
  return OffsetTime{local - minutes{offset}, static_cast<std::uint32_t>(nanos), offset};
}

tl::expected<std::string, std::string> OffsetTime::to_rfc3339() const {
  auto text = wj_proto::rfc3339_text(utc_seconds, nanos, offset_minutes * 60);
  if (!text) {
    if (text.error().kind == wj_proto::TimeTextFault::Kind::year)
      return tl::unexpected(fmt::format("год {} вне диапазона 0–9999", text.error().year));
    return tl::unexpected(std::string("доля секунды вне диапазона"));
  }
  return std::move(*text);
}

}  // namespace wj_release
