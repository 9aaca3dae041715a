/*
 * Decodes UTF-8 one sequence at a time, refusing overlong forms, surrogates and values above
 * U+10FFFF. Validation and lossy conversion share that decoder and both move forward by the length
 * it returns. On a failure validation stops, while the lossy conversion writes one replacement
 * character and asks a helper how many bytes it stands for.
 */
#include "wj_proto/utf8.hpp"

namespace wj_proto {
namespace {

// Length of the longest prefix of an invalid sequence that the replacement swallows
// (the "maximal subpart" rule), at least one byte.
std::size_t invalid_prefix(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t need;
  // Only the second byte can have a narrower range, which rules out overlong forms after E0 and
  // F0, surrogates after ED and values past U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < need && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
  }
  return i;
}

}  // namespace

// Returns 0 for empty, truncated or invalid input; cp may then hold a partial value.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum of 0x800, so it is refused as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Runs of ASCII are copied whole: logs and reports are mostly ASCII.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes.substr(0, ascii));
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    char32_t cp;
    if (const auto len = utf8_sequence(bytes, cp); len != 0) {
      out.append(bytes.substr(0, len));
      bytes.remove_prefix(len);
    } else {
      out.append("\xEF\xBF\xBD");
      // For E2 82 41 this drops two bytes, and the 41 is then copied as A. At least one byte goes
      // each time, so the loop ends.
      bytes.remove_prefix(invalid_prefix(bytes));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    char32_t cp;
    const auto len = utf8_sequence(bytes, cp);
    if (len == 0) return false;
    bytes.remove_prefix(len);
  }
  return true;
}

}  // namespace wj_proto
