// The driver's script text: lines, command words and the numbers of wait, waitfile and sleep.
#include <charconv>
#include <cmath>
#include <limits>

#include "wj_desktop/autopilot.hpp"

namespace wj_desktop::autopilot {

namespace {

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Gives a view into the same characters, so the caller's text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at the first space: the head and the trimmed rest (none without a space).
std::pair<std::string_view, std::optional<std::string_view>> split_space(std::string_view s) {
  // A tab does not split, so "wait\t5" stays one word. The rest loses its outer whitespace but
  // keeps inner spaces: "login  ann lee" gives "login" and "ann lee".
  const auto at = s.find(' ');
  if (at == std::string_view::npos) return {s, std::nullopt};
  return {s.substr(0, at), trim(s.substr(at + 1))};
}

const std::string kWaitUsage = "wait <секунд> <условие> [аргумент]";
const std::string kWaitFileUsage = "waitfile <секунд> <файл>";
const std::string kSleepUsage = "sleep <мс>";

}  // namespace

// Keeps the lines that hold commands, copied so that they do not depend on the text. A '#' starts
// a comment only as the first character after trimming; later in a line it is ordinary text.
std::vector<std::string> script_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a newline substr has already taken the whole remainder, and the empty view ends the
    // loop, so a last line without a line end is kept.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

Command split_command(std::string_view line) {
  auto [word, rest] = split_space(line);
  return {std::string(word), std::string(rest.value_or(""))};
}

TypeArgs parse_type(std::string_view arg) {
  auto [field, text] = split_space(arg);
  return {std::string(field), std::string(text.value_or(""))};
}

PressArgs parse_press(std::string_view arg) {
  auto [action, rest] = split_space(arg);
  return {std::string(action), std::string(rest.value_or(""))};
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A decimal number only: digits with at most one point; no sign, exponent, "inf" or "nan".
  bool digit = false;
  int points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // Refuses "." for want of a digit and "1.2.3" for its two points.
  if (!digit || points > 1) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must reach the end of the text; a partly read one is refused.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0 || v > kMaxSeconds) return std::nullopt;
  // Rounded up, so a small positive limit does not become zero: "0.0004" gives 1 ms and "1.5"
  // gives 1500 ms.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(v * 1000)));
}

// "5 room My room" gives 5000 ms, the condition "room" and the argument "My room". A missing
// condition passes here and is refused by check.
tl::expected<WaitArgs, std::string> parse_wait(std::string_view arg) {
  auto [secs, rest] = split_space(arg);
  auto limit = parse_seconds(secs);
  if (!limit) return tl::unexpected(kWaitUsage);
  WaitArgs w;
  w.limit = *limit;
  if (rest) {
    auto [cond, tail] = split_space(*rest);
    w.condition = std::string(cond);
    w.arg = std::string(tail.value_or(""));
  }
  return w;
}

// Everything after the number is the path, spaces included, and it must not be empty.
tl::expected<WaitFileArgs, std::string> parse_waitfile(std::string_view arg) {
  auto [secs, rest] = split_space(arg);
  auto limit = parse_seconds(secs);
  if (!rest || rest->empty() || !limit) return tl::unexpected(kWaitFileUsage);
  return WaitFileArgs{*limit, std::string(*rest)};
}

tl::expected<std::chrono::milliseconds, std::string> parse_sleep(std::string_view arg) {
  // from_chars does not take a leading plus, so one is removed first. A minus or a fraction is
  // refused below: "1.5" stops at the point, short of the end.
  if (!arg.empty() && arg.front() == '+') arg.remove_prefix(1);
  if (arg.empty()) return tl::unexpected(kSleepUsage);
  std::uint64_t ms = 0;
  const auto r = std::from_chars(arg.data(), arg.data() + arg.size(), ms);
  if (r.ec != std::errc() || r.ptr != arg.data() + arg.size()) return tl::unexpected(kSleepUsage);
  // Compared as an unsigned number before the conversion, so a huge value cannot overflow the
  // duration.
  if (ms > static_cast<std::uint64_t>(kMaxSeconds) * 1000) return tl::unexpected(kSleepUsage);
  return std::chrono::milliseconds(ms);
}

// Whole numbers for the people condition, with an optional plus. Overflow has its own message, so
// it is tested before the general failure.
tl::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("пустой текст"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("недопустимая цифра"));
  std::uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) return tl::unexpected(std::string("слишком большое число"));
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return tl::unexpected(std::string("недопустимая цифра"));
  return v;
}

std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds limit) {
  using D = std::chrono::steady_clock::duration;
  const auto room = std::chrono::steady_clock::time_point::max() - start;
  const auto step = std::chrono::duration_cast<D>(limit);
  // The limit is compared with the room left on the clock instead of being added first, since an
  // overflowing sum would be undefined. A limit that does not fit means the latest time point
  // there is.
  return step >= room ? std::chrono::steady_clock::time_point::max() : start + step;
}

// These names must match the password fields in field_by_name; a new secret field has to be added
// here or its text will be printed and logged.
bool masked_field(std::string_view name) {
  return name == "password" || name == "reg_password";
}

// "type password abc" becomes "type password ***". An "@file" text stays as it is because it shows
// just a path, and lines of other commands are returned unchanged.
std::string shown_line(std::string_view line) {
  const Command c = split_command(line);
  if (c.word != "type") return std::string(line);
  const TypeArgs t = parse_type(c.arg);
  if (!masked_field(t.field) || t.text.empty() || t.text.front() == '@') return std::string(line);
  return "type " + t.field + " ***";
}

}  // namespace wj_desktop::autopilot
