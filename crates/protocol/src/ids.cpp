/*
 * Converts UUIDs between text and 16 bytes, hashes them and reads them from JSON tokens. The
 * length of the text alone decides which form is tried, and that check is also what keeps the
 * digit parser inside its input. Output has one form: lower case with hyphens.
 */
#include "wj_proto/ids.hpp"

#include <boost/container_hash/hash.hpp>

namespace wj_proto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, optionally with hyphens after digits 8, 12, 16 and 20.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) {
  Uuid u{};
  std::size_t pos = 0;
  for (int byte = 0; byte < 16; ++byte) {
    // Two digits make a byte, so the hyphens after digits 8, 12, 16 and 20 come before bytes 4, 6,
    // 8 and 10.
    if (hyphens && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    // pos + 1 stays in range only because callers pass exactly 32 characters, or 36 with hyphens.
    const int hi = hex_value(s[pos]), lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.data[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

// Folds ASCII capitals in a only, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view s) {
  switch (s.size()) {
    case 32:
      return parse_digits(s, false);
    case 36:
      return parse_digits(s, true);
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      // 38 characters less the two braces leave the 36 of the hyphenated form.
      return parse_digits(s.substr(1, 36), true);
    case 45:
      if (!iequals(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
      // Likewise 45 less the 9 of the prefix leave 36.
      return parse_digits(s.substr(9), true);
    default:
      return std::nullopt;
  }
}

void append_uuid_text(std::string& out, const Uuid& u) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[u.data[i] >> 4];
    out += hex[u.data[i] & 15];
  }
}

std::string uuid_text(const Uuid& u) {
  std::string out;
  out.reserve(36);
  append_uuid_text(out, u);
  return out;
}

std::size_t hash_uuid(const Uuid& u) noexcept {
  return boost::hash_range(u.data, u.data + 16);
}

namespace json {

bool read_uuid(Ctx& ctx, std::uint32_t idx, Uuid& out) {
  const Token& t = ctx.doc.at(idx);
  if (t.kind != Kind::string) return ctx.type_error(idx, "a UUID string");
  auto u = parse_uuid(ctx.doc.text(t));
  if (!u) return ctx.fail("invalid UUID text");
  out = *u;
  return true;
}

}  // namespace json
}  // namespace wj_proto
