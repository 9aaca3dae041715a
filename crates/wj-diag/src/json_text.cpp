/*
 * Turns floating-point numbers into text and writes indented JSON. Numbers are first split into
 * shortest round-trip digits and an exponent, then laid out in plain or exponential form according
 * to size. PrettyWriter appends to one output string and keeps a stack of open containers with
 * their element counts, from which it derives commas, line breaks and indentation. Callers must
 * pair each begin with its end, and inside an object write a key before each value.
 */
#include "wj_diag/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <wj_proto/json.hpp>

namespace wj_diag {
namespace {

struct Decimal {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros ("0" for zero)
  int exponent = 0;    // decimal exponent of the first digit
};

// Shortest round-trip digits of a finite value, from the library's shortest scientific form.
template <class F>
Decimal decompose(F v) {
  // v must be finite, since the parsing below relies on an exponent part. 1234.5 is printed as
  // 1.2345e+03, which gives digits "12345" and exponent 3. A float is printed at its own
  // precision, so 0.1f gives just "1".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  // atoi accepts the leading plus sign of "+03", which std::from_chars would refuse.
  d.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Places the point by exponent and always leaves a digit on both sides of it. Digits "15" with
// exponent 3 give 1500.0, "12345" with 3 give 1234.5, and "123" with -3 give 0.00123.
std::string plain(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    if (n <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
      out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

// The exponent always has a sign but no padding, and a single digit gets no point: 1.5e+16, 1e-7.
std::string exponential(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += d.exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(d.exponent));
  return out;
}

template <class F>
std::string format(F v, int low, int high) {
  const Decimal d = decompose(v);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  // Both bounds are inclusive and refer to the exponent of the first digit. For a double, 1e15 is
  // written as 1000000000000000.0 and 1e16 as 1e+16; 0.00001 stays plain and 0.000001 becomes
  // 1e-6.
  return d.exponent >= low && d.exponent <= high ? plain(d) : exponential(d);
}

}  // namespace

std::string format_f64(double v) {
  return format(v, -5, 15);
}
std::string format_f32(float v) {
  return format(v, -6, 12);
}

// Takes every double, so the non-finite ones are answered before decompose, which cannot handle
// them.
std::string format_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const Decimal d = decompose(v);
  if (d.digits == "0") return d.negative ? "-0.0" : "0.0";
  return plain(d);
}

void PrettyWriter::indent(std::size_t depth) {
  out_.append(depth * 2, ' ');
}

// Every value passes through here first. After a key it stays on the same line; in an array it
// gets a separator and a new line; at the top level nothing is added. Two numbers in an array give
// "[\n  1,\n  2\n]".
void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty() && stack_.back().array) {
    out_ += stack_.back().count++ ? ",\n" : "\n";
    indent(stack_.size());
  }
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({false, 0});
}

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({true, 0});
}

void PrettyWriter::end_object() {
  // Copied, because pop_back would leave a reference dangling. The level is popped before
  // indenting so that the closing brace lines up with the line that opened it. An empty container
  // stays on one line as {}.
  const Level level = stack_.back();
  stack_.pop_back();
  if (level.count) {
    out_ += '\n';
    indent(stack_.size());
  }
  out_ += '}';
}

void PrettyWriter::end_array() {
  end_object();
  // end_object does all the layout and has just appended a brace, which is swapped for the bracket
  // here.
  out_.back() = ']';
}

void PrettyWriter::key(std::string_view k) {
  out_ += stack_.back().count++ ? ",\n" : "\n";
  indent(stack_.size());
  wj_proto::json::append_string(out_, k);
  out_ += ": ";
  // Tells before_value that the next value belongs to this key. A key with no value after it would
  // leave the flag set for an unrelated value.
  after_key_ = true;
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  wj_proto::json::append_string(out_, s);
}

void PrettyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void PrettyWriter::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}

void PrettyWriter::f64(double v) {
  before_value();
  // Non-finite numbers become null, as JSON cannot express them and format_f64 needs a finite
  // value.
  out_ += std::isfinite(v) ? format_f64(v) : "null";
}

void PrettyWriter::f32(float v) {
  before_value();
  out_ += std::isfinite(v) ? format_f32(v) : "null";
}

// Walks the tree recursively through the same public calls that callers use, so a Value can be
// nested after a key or inside an open array.
void PrettyWriter::value(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(*it);
      }
      end_object();
      return;
    case T::array:
      begin_array();
      for (const auto& el : v) value(el);
      end_array();
      return;
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_unsigned:
      return u64(v.get<std::uint64_t>());
    case T::number_integer:
      return i64(v.get<std::int64_t>());
    case T::number_float:
      return f64(v.get<double>());
    default:
      return null();
  }
}

}  // namespace wj_diag
