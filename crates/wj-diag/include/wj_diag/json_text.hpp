// Text forms of the report: numbers in their shortest exact form, strings escaped, and a writer of
// indented JSON text that the saved copies use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wj_diag {

// Ordered JSON value: members keep the order they were written in.
using Value = nlohmann::ordered_json;

// Shortest text that reads back to the same value; plain notation for decimal exponents -5..15,
// otherwise "1.5e-7" / "1e+16". Integral values end in ".0". Only for finite values.
std::string format_f64(double v);
// The same for a 32-bit value, shortest for that width; plain notation for exponents -6..12.
std::string format_f32(float v);
// Shortest digits, always in plain notation, integral values ending in ".0" (used in error texts).
std::string format_plain(double v);

// Writes JSON text with an indent of two spaces per level, a single line feed between lines and
// no line feed at the end; empty containers stay on one line as "{}" and "[]".
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // a value that is not finite is written as null
  void f32(float v);
  // Any JSON value, written member by member.
  void value(const Value& v);

 private:
  void before_value();
  void indent(std::size_t depth);

  struct Level {
    bool array;
    std::size_t count;
  };
  std::string& out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace wj_diag
