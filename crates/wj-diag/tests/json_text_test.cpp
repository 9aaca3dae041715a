/*
 * Checks the JSON number formatters and the pretty-printing writer against exact expected text.
 * The number tables also parse the text back with strtod or strtof, so a result has to be the
 * expected spelling and lossless at once. The writer tests go through PrettyWriter, which appends
 * to a string owned by the caller, fed either one whole Value or single begin, number and end
 * calls.
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "wj_diag/json_text.hpp"

namespace {

using wj_diag::format_f32;
using wj_diag::format_f64;
using wj_diag::PrettyWriter;

// Plain notation runs from 0.00001 to below 1e16: 1e15 is written out in full, while 1e16 and
// 0.000001 switch to an exponent. Whole numbers keep ".0", and positive exponents carry a plus
// sign.
TEST(NumberFormat, DoublesTakeTheShortestTextInTheRightNotation) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {16.7, "16.7"},
      {12.35, "12.35"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {0.00000015, "1.5e-7"},
      {-0.00000015, "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {48000.0, "48000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.v), c.text) << c.text;
    // -0.0 compares equal to 0.0, so the sign of zero is held by the text comparison above and not
    // by this one.
    EXPECT_EQ(std::strtod(format_f64(c.v).c_str(), nullptr), c.v) << c.text;
  }
}

TEST(NumberFormat, FloatsAreShortestForThirtyTwoBits) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {1.1f, "1.1"},
      {2.0f, "2.0"},
      {1.25f, "1.25"},
      {0.1f, "0.1"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216.0"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.v), c.text) << c.text;
    EXPECT_EQ(std::strtof(format_f32(c.v).c_str(), nullptr), c.v) << c.text;
  }
}

std::string written(const wj_diag::Value& v) {
  std::string out;
  PrettyWriter w(out);
  w.value(v);
  return out;
}

TEST(PrettyText, StringsEscapeOnlyQuotesBackslashesAndControls) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/path/to", R"("/path/to")"},
      {"Привет «мир»", R"("Привет «мир»")"},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.out);
}

TEST(PrettyText, NestedContainersIndentByTwoSpacesPerLevel) {
  wj_diag::Value v = wj_diag::Value::object();
  v["a"] = 1;
  v["b"] = wj_diag::Value::array();
  v["c"] = wj_diag::Value::object();
  v["d"] = {true, nullptr, -3};
  v["e"]["f"] = {wj_diag::Value::object({{"g", 2.5}})};
  EXPECT_EQ(written(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    true,\n"
            "    null,\n"
            "    -3\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": [\n"
            "      {\n"
            "        \"g\": 2.5\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// JSON has no spelling for NaN or infinity; null keeps the array's positions intact.
TEST(PrettyText, NonFiniteNumbersBecomeNull) {
  std::string out;
  PrettyWriter w(out);
  w.begin_array();
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.f64(std::numeric_limits<double>::infinity());
  w.f32(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(out, "[\n  null,\n  null,\n  null\n]");
}

}  // namespace
