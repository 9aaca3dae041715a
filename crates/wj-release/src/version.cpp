/*
 * Parses semantic versions and gives them a total order. parse cuts the text at the first '+' and
 * then at the first '-', checks the tails as dotted identifiers and reads three numbers from what
 * is left. The comparison walks the same parts: the numbers, then the pre-release, then the build
 * metadata. Build metadata counts here, unlike in semantic version precedence, so 1.0.0 ranks
 * below 1.0.0+1.
 */
#include "wj_release/version.hpp"

#include <fmt/format.h>

#include <vector>

namespace wj_release {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// Refuses empty text and leading zeros but takes a plain "0".
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: with v at 1844674407370955161 a next digit of 5 still fits in 64
    // bits and 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Returns one more piece than there are dots, so empty text gives one empty piece and "1..2" has
// one in the middle; valid_identifiers relies on that to refuse them. The pieces are views into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The flag is set for the pre-release and clear for the build, so 1.0.0-01 fails while 1.0.0+01
// passes.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  for (auto id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Digit strings compared by value without overflow; equal values with different
// spellings (leading zeros in build metadata) fall back to the text for a total order.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  const auto sa = strip(a), sb = strip(b);
  // Without leading zeros the longer number is the larger one, so 10 beats 9 before a digit is
  // compared.
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
  // "007" and "7" get this far, and "007" sorts first.
  return a.compare(b) <=> 0;
}

// Goes piece by piece: numbers by value, numbers below words, words by byte order. When one list
// runs out with no difference found, the shorter is smaller: alpha < alpha.1 < alpha.beta.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto ia = split_dots(a), ib = split_dots(b);
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    const bool na = all_digits(ia[i]), nb = all_digits(ib[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb)
      c = compare_numeric(ia[i], ib[i]);
    else if (na != nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = ia[i].compare(ib[i]) <=> 0;
    if (c != 0) return c;
  }
  return ia.size() <=> ib.size();
}

}  // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string pre,
                 std::string build)
    : major_(major), minor_(minor), patch_(patch), pre_(std::move(pre)), build_(std::move(build)) {}

std::optional<Version> Version::parse(std::string_view text) {
  std::string_view build;
  // The '+' goes first because build metadata may hold hyphens: 1.2.3+a-b has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    if (!valid_identifiers(build, false)) return std::nullopt;
  }
  std::string_view pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (!valid_identifiers(pre, true)) return std::nullopt;
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto ma = parse_number(core[0]), mi = parse_number(core[1]), pa = parse_number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  return Version(*ma, *mi, *pa, std::string(pre), std::string(build));
}

std::string Version::to_string() const {
  std::string s = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) s += "-" + pre_;
  if (!build_.empty()) s += "+" + build_;
  return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major_ <=> b.major_; c != 0) return c;
  if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (auto c = a.patch_ <=> b.patch_; c != 0) return c;
  // A version without pre-release ranks above the same version with one.
  if (a.pre_.empty() != b.pre_.empty())
    return a.pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // From here on the pre-releases are either both empty or both set.
  if (!a.pre_.empty())
    if (auto c = compare_identifiers(a.pre_, b.pre_); c != 0) return c;
  if (a.build_.empty() != b.build_.empty())
    return a.build_.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a.build_.empty()) return compare_identifiers(a.build_, b.build_);
  return std::strong_ordering::equal;
}

}  // namespace wj_release
