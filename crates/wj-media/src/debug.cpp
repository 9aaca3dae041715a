/*
 * Formats strings and doubles the way Rust's {:?} does. Strings get quotes and escapes; doubles
 * get the shortest digits that read back to the same value, laid out as plain decimal or with an
 * exponent according to size.
 */
#include "wj_media/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace wj_media {

// Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable and is not checked.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// NaN, infinities and zero are answered first, because the digit and exponent handling below
// expects a finite, nonzero value.
std::string debug_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Zero compares equal to minus zero, so only signbit can tell them apart.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "1.5e+16".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // to_chars writes no terminating zero; res.ptr marks the end.
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  // atoi takes the sign and leading zeros of the exponent: "+03" gives 3 and "-05" gives -5.
  int exp10 = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  bool negative = mant[0] == '-';
  if (negative) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }

  std::string out = negative ? "-" : "";
  double mag = std::fabs(value);
  // Very large and very small values keep the exponent, without plus sign or padding: 1.5e16 gives
  // 1.5e16 and 0.00005 gives 5e-5.
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", exp10);
    return out;
  }
  // Plain decimal: place the point exp10 + 1 digits in.
  int point = exp10 + 1;
  // The point lies before the digits: 0.001 has digit 1 and exponent -3, so point is -2 and two
  // zeros go between.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole number: 1500 has digits 15 and point 4, so two zeros are added, then ".0" to mark it
    // as a floating-point value.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 123.45 has digits 12345 and point 3.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace wj_media
