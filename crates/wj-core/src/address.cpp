/*
 * Turns the text of an https address into host kind, canonical host, port and path, or into a
 * `Refusal` that says why not. `parse_https` cleans the text, checks the scheme itself, escapes
 * the rest so that Boost.URL accepts it, and reads the parts from the parsed view. A host that is
 * not IPv6 then goes through IDNA mapping, the check for forbidden characters and the IPv4 rules,
 * in that order, because each step works on the output of the one before. `host_in_url` gives the
 * host back in the form a URL needs. The IDNA converter is shared by all calls and built on first
 * use.
 */
#include "wj_core/address.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <unicode/uidna.h>

namespace wj_core::address {
namespace {

// Gives a bare `unexpected`, so one return statement fits whatever value type the caller's
// `expected` has.
tl::unexpected<Refusal> malformed(std::string text) {
  return tl::unexpected(Refusal{Malformed{std::move(text)}});
}

// Compares with ASCII ranges, so the locale plays no part and the bytes of a multi-byte UTF-8
// character are never letters.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// "%", ":", "@" and "/" are not in this set; the two escaping functions admit them by their own
// conditions.
bool unreserved_or_sub_delim(char c) {
  return ascii_alpha(c) || ascii_digit(c) ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// The byte comes in unsigned so that one above 0x7F gives two digits: 0xD0 becomes "%D0".
void percent_encode(std::string& out, unsigned char c) {
  out += fmt::format("%{:02X}", c);
}

// Leading and trailing controls and blanks are dropped; tabs and line breaks go wherever they are.
std::string strip(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Bytes a URI may not hold raw are escaped so that Boost.URL can take the structure apart; the host's
// escapes are undone again before its own rules apply, so nothing forbidden slips through.
std::string escape_authority(std::string_view a) {
  std::string out;
  // Between brackets everything passes raw, so an IPv6 literal reaches Boost.URL as written and a
  // bad one fails in the parser. "%" passes everywhere, or "%41" would be escaped twice into
  // "%2541".
  bool in_brackets = false;
  for (char c : a) {
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (in_brackets || unreserved_or_sub_delim(c) || c == '%' || c == ':' || c == '@' || c == '[' ||
        c == ']') {
      out += c;
    } else {
      percent_encode(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string escape_path(std::string_view p) {
  std::string out;
  for (char c : p) {
    // A "?" or "#" would be escaped here into an ordinary path byte, so `parse_https` has to
    // refuse both before it calls this.
    if (unreserved_or_sub_delim(c) || c == '%' || c == ':' || c == '@' || c == '/') {
      out += c;
    } else {
      percent_encode(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool single_dot(std::string_view s) {
  return s == "." || lower(s) == "%2e";
}
bool double_dot(std::string_view s) {
  const auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// "." and ".." segments (also escaped) resolved; trailing "/" removed.
std::string resolve_path(std::string_view encoded) {
  // The segments are views into `encoded`, whose text must outlive the loop. "/a/./b/../c/"
  // collects a and b, drops b at "..", adds c and a last empty segment, and ends as "/a/c"; a lone
  // "/" ends as the empty string.
  std::vector<std::string_view> segments;
  if (encoded.starts_with('/')) encoded.remove_prefix(1);
  if (!encoded.empty()) {
    std::size_t start = 0;
    while (true) {
      const auto slash = encoded.find('/', start);
      const auto seg = encoded.substr(start, slash == std::string_view::npos ? encoded.npos : slash - start);
      if (double_dot(seg)) {
        // ".." with nothing left to remove is ignored, so a path cannot climb above its root.
        if (!segments.empty()) segments.pop_back();
      } else if (!single_dot(seg)) {
        segments.push_back(seg);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::string out;
  for (auto s : segments) {
    out += '/';
    out += s;
  }
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Domain to ASCII by UTS #46 with the options browsers use: no STD3 rules, no hyphen or DNS length
// checks, bidi and joiner checks on, non-transitional.
struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

const UIDNA* idna() {
  // Initialised once, also when several threads come here first. A failed open is remembered as
  // null and not tried again, so every later conversion fails too.
  static const std::unique_ptr<UIDNA, IdnaCloser> instance = [] {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &ec);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(ec) ? p : nullptr);
  }();
  return instance.get();
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* conv = idna();
  if (!conv) return std::nullopt;
  // These errors are masked out below; any other bit in `info.errors` refuses the name.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int round = 0; round < 2; ++round) {
    UErrorCode ec = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto n = uidna_nameToASCII_UTF8(conv, domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &ec);
    // On overflow ICU returns the length it needs, so the second round runs with a buffer that
    // fits. An overflow in that round counts as a failure.
    if (ec == U_BUFFER_OVERFLOW_ERROR && round == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // An empty result is refused as well: a name made only of characters that the mapping deletes,
    // such as the soft hyphen, comes out with length 0.
    if (U_FAILURE(ec) || (info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Runs on the decoded and mapped name, so it also catches what was written as an escape: "a%2Fb"
// arrives here as "a/b" and is refused.
bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The result has at least one part, which is why callers may use `back()` unchecked. "1.2." gives
// "1", "2" and an empty part; an empty string gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values past 2^32 are capped,
// which is enough to refuse them.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A leading zero makes the part octal, so "010" is 8 and "08" is no number. A lone "0" stays
    // decimal, and "0x" with no digits after it counts as 0.
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (ascii_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    // The cap of 2^40 lies above every limit in `parse_ipv4`, and 2^40 * 16 + 15 still fits 64
    // bits, so a long run of digits cannot wrap round to a small value.
    n = std::min<std::uint64_t>(n * radix + d, std::uint64_t{1} << 40);
  }
  return n;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the others leave. For "127.1" there are two parts, so the
  // limit is 2^24 and the value is 1 + (127 << 24), written as 127.0.0.1. The check for at most
  // four parts keeps the shift at 8 or more.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", value >> 24 & 0xff, value >> 16 & 0xff, value >> 8 & 0xff, value & 0xff);
}

// Eight groups in lower-case hexadecimal, the first longest run of two or more zero groups as "::".
std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // 8 means no run was found, and a starting length of 1 keeps a single zero group from being
  // shortened. The strict comparison below lets the first of equal runs win.
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // The group before the run has already written one ":", so one more completes the "::"; only
      // a run at the very start writes both. 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", groups[i]);
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace

tl::expected<Https, Refusal> parse_https(std::string_view text) {
  const std::string input = strip(text);

  // The scheme first: letters, digits, "+", "-" and "." after a letter, then ":".
  std::size_t colon = 0;
  if (input.empty() || !ascii_alpha(input[0])) return malformed("нет схемы, адрес начинается с «https://»");
  while (colon < input.size() && (ascii_alpha(input[colon]) || ascii_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
    ++colon;
  if (colon == input.size() || input[colon] != ':')
    return malformed("нет схемы, адрес начинается с «https://»");
  // "localhost:8080" ends up here, since "localhost" reads as a scheme, and is refused as not
  // https; "example.com" has no ":" and was refused as malformed above.
  if (lower(std::string_view(input).substr(0, colon)) != "https") return tl::unexpected(Refusal{NotHttps{}});

  // Any number of "/" and "\" may stand between the scheme and the host; "\" counts as "/" after it.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto auth_end = rest.find_first_of("/\\?#");
  const auto authority = rest.substr(0, auth_end);
  // `substr` throws for a start of npos, so an address without a tail needs its own case.
  std::string tail(auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end));
  // Has to come before `escape_path`, which would hide both characters as "%3F" and "%23".
  if (tail.find('?') != std::string::npos) return malformed("запрос («?») в адресе не допускается");
  if (tail.find('#') != std::string::npos) return malformed("фрагмент («#») в адресе не допускается");
  for (auto& c : tail)
    if (c == '\\') c = '/';

  const std::string escaped = escape_authority(authority);
  const std::string rebuilt = "https://" + escaped + escape_path(tail);
  // The parsed URL is a view into `rebuilt`, which therefore has to live until the last part is
  // read.
  auto parsed = boost::urls::parse_uri(rebuilt);
  if (!parsed) return malformed(fmt::format("не разбирается ({})", parsed.error().message()));
  const auto& url = *parsed;
  // Boost.URL takes "1.2.3.4.5" as the host 1.2.3.4 with the path ".5": the host must be all of it.
  if (url.encoded_authority() != escaped) return malformed("не разбирается (узел)");
  if (url.has_userinfo()) return malformed("имя пользователя и пароль в адресе не допускаются");
  if (url.has_query()) return malformed("запрос («?») в адресе не допускается");
  if (url.has_fragment()) return malformed("фрагмент («#») в адресе не допускается");

  Https out;
  // A ":" with no digits after it counts as no port, and `out.port` keeps its initial value.
  if (url.has_port() && !url.port().empty()) {
    unsigned long value = 0;
    for (char c : url.port()) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so `value` cannot overflow however many digits follow.
      if (value > 65535) return malformed("номер порта больше 65535");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.path = resolve_path(url.encoded_path());

  switch (url.host_type()) {
    case boost::urls::host_type::ipv6:
      out.kind = HostKind::Ipv6;
      out.host = ipv6_text(url.host_ipv6_address().to_bytes());
      return out;
    // A dotted IPv4 host takes the same way as a name, so all spellings of an IPv4 address meet
    // one set of rules.
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      break;
    default:
      return malformed("неподдерживаемый вид узла");
  }
  const std::string decoded = url.host();  // escapes undone
  if (decoded.empty()) return tl::unexpected(Refusal{NoHost{}});
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return malformed("имя узла не переводится в ASCII (IDNA)");
  for (unsigned char c : *ascii)
    if (forbidden_in_domain(c)) return malformed("недопустимый символ в имени узла");
  // Comes after the mapping because IDNA turns full-width digits into ASCII ones; tested earlier,
  // they would look like a domain. Once the last label is a number the host must be valid IPv4:
  // "a.1" is refused, not kept as a name.
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return malformed("неверный адрес IPv4");
    out.kind = HostKind::Ipv4;
    out.host = std::move(*v4);
  } else {
    out.kind = HostKind::Domain;
    out.host = std::move(*ascii);
  }
  return out;
}

// Without the brackets the colons of an IPv6 host would run into the one before the port.
std::string host_in_url(const Https& a) {
  return a.kind == HostKind::Ipv6 ? "[" + a.host + "]" : a.host;
}

}  // namespace wj_core::address
