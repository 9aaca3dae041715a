/*
 * Converts between text and bytes for keys, signatures and digests: strict base64 in, lower-case
 * hex out, and trimming of Unicode white space at both ends. The base64 decoder takes no white
 * space, so callers trim first. Wrong padding and stray low bits are refused, which leaves one
 * accepted spelling per byte string.
 */
#include "wj_release/text.hpp"

#include <wj_proto/utf8.hpp>

namespace wj_release {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// "TWE=" has pad 1 and body 3: 18 bits give 'M' and 'a' with two zero bits left over. An '='
// elsewhere fails as a character outside the alphabet, and empty text gives an empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits already written, so at the end acc holds just the leftover ones.
      acc &= (1u << bits) - 1;
    }
  }
  // Whatever is left over are the unused bits of the last character: they must be zero.
  if (acc != 0) return std::nullopt;
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // From the front: decode forwards.
  while (!text.empty()) {
    char32_t cp;
    const auto len = wj_proto::utf8_sequence(text, cp);
    // The length is tested first, so cp is not looked at when nothing was decoded.
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  // From the back: find the start of the last sequence (at most four bytes back).
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    const auto len = wj_proto::utf8_sequence(text.substr(start), cp);
    // A sequence that stops short of the end is not the last character, so trimming ends there.
    if (len != text.size() - start || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace wj_release
