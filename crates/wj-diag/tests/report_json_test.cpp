/*
 * Checks both JSON forms of a DiagReport, the pretty text from to_json and the Value tree from
 * to_value, and the way back through from_value. The two sample reports supply the input, and the
 * full one is held against a stored fixture. Reading is also tested on single structs through
 * form::from_value, where the exact wording of the errors counts. Failures of to_value and
 * from_value arrive as an error string in the result, while to_json has to return text even then.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sample_report.hpp"
#include "wj_diag/json_form.hpp"
#include "wj_diag/report.hpp"

namespace {

using namespace wj_diag;
using wj_diag::testing::empty_report;
using wj_diag::testing::full_report;
using wj_diag::testing::utc;

// Binary mode keeps line endings as stored, which a byte comparison needs. A file that cannot be
// opened gives an empty string, so the comparison fails with nothing on the expected side.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(WJ_DIAG_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses the text and reads it as T. A successful read gives "(read)", which equals none of the
// expected messages, so input accepted by mistake shows up as a mismatch.
template <class T>
std::string read_error(const char* json) {
  auto r = form::from_value<T>(Value::parse(json));
  return r ? std::string("(read)") : r.error();
}

// A change to full_report(), the member order, the indentation or the number text has to be
// matched in the fixture.
TEST(ReportJson, PrettyTextMatchesTheFixtureByteForByte) {
  EXPECT_EQ(full_report().to_json(), fixture("report_full.json"));
}

// Absent parts are written as null and not left out, so a reader finds the same keys in every
// report.
TEST(ReportJson, EmptyReportWritesEveryKeyWithNulls) {
  const std::string text = empty_report().to_json();
  EXPECT_TRUE(
      text.starts_with("{\n  \"generated_at\": \"2024-01-02T03:04:05Z\",\n  \"app\": {\n    \"name\": "));
  auto value = Value::parse(text);
  EXPECT_TRUE(value["render"].is_null());
  EXPECT_TRUE(value["media"].is_null());
  EXPECT_TRUE(value["network"]["server"].is_null());
  EXPECT_TRUE(value["network"]["gateway"].is_null());
  EXPECT_TRUE(value["audio"]["error"].is_null());
  EXPECT_EQ(value["log_tail"], Value::array());
  EXPECT_NE(text.find("\"log_tail\": []"), std::string::npos);
  // Keys are gathered in iteration order and compared as a list, so this also pins the order in
  // which the members are written.
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "app", "os", "render", "audio", "media",
                                            "network", "updater", "log_tail"}));
  EXPECT_EQ(
      value["updater"].dump(),
      R"({"current_version":"","state":{"kind":"idle"},"last_check":null,"last_error":null,"required_min_version":null})");
}

TEST(ReportJson, FullAndEmptyReportsSurviveTheValueRoundTrip) {
  // The two samples cover both sides of the optional parts: present in one, null in the other.
  for (const DiagReport& report : {full_report(), empty_report()}) {
    auto value = to_value(report);
    ASSERT_TRUE(value) << value.error();
    auto back = from_value(*value);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, report);
    // The value written again keeps the member order: body and saved copy agree.
    EXPECT_EQ(to_value(*back)->dump(), value->dump());
    // So does the saved text, read back.
    auto from_text = from_value(Value::parse(report.to_json()));
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, report);
  }
}

// 1.1f widened to 64 bits is about 1.1000000238, not 1.1. Comparing with the literal 1.1 would
// fail on the value, though reading it gives back the same float.
TEST(ReportJson, ValueAndTextAgreeOnTheFloatOfThirtyTwoBits) {
  auto value = to_value(full_report());
  ASSERT_TRUE(value);
  // The value carries the exact 64-bit equal of the 32-bit scale; reading rounds it back.
  EXPECT_EQ((*value)["render"]["scale"].get<double>(), static_cast<double>(1.1f));
  EXPECT_EQ(from_value(*value)->render->scale, 1.1f);
}

// Puts one non-finite number in a required field, send_kbps, and one in an optional field, p50_ms.
// Both are written as null, but they part ways on reading.
TEST(ReportJson, NonFiniteFloatsAreWrittenAsNull) {
  DiagReport r = full_report();
  r.media->send_kbps = std::numeric_limits<double>::quiet_NaN();
  r.render->p50_ms = std::numeric_limits<double>::infinity();
  auto value = to_value(r);
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["media"]["send_kbps"].is_null());
  EXPECT_TRUE((*value)["render"]["p50_ms"].is_null());
  EXPECT_NE(r.to_json().find("\"send_kbps\": null"), std::string::npos);
  // A required float cannot read null back; an optional one reads it as absent.
  EXPECT_EQ(from_value(*value).error(), "invalid type: null, expected f64");
  (*value)["media"]["send_kbps"] = 1.0;
  auto back = from_value(*value);
  ASSERT_TRUE(back) << back.error();
  // The infinity does not come back: after the round trip the field is simply absent.
  EXPECT_FALSE(back->render->p50_ms);
}

// A struct may come as an object or as an array by position. A short array reports how many
// elements it had, so [true,null] is length 2 of 4; a long one is told that fewer were expected.
// Integer fields refuse 2.0 although it is whole, and their limits are exact: 4294967296 is one
// above the u32 maximum, 9223372036854775808 one above that of i64. Messages write 1e16 out as
// 10000000000000000.0, unlike format_f64, which gives 1e+16.
TEST(ReportJson, ReadErrorsNameTheValueFoundAndWhatWasExpected) {
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {read_error<AppInfo>(R"({"name":"a","protocol_version":2})"), "missing field `version`"},
      {read_error<AppInfo>(R"({"name":"a","version":"1","protocol_version":-1,"build":"x"})"),
       "invalid value: integer `-1`, expected u32"},
      {read_error<AppInfo>(R"({"name":"a","version":"1","protocol_version":4294967296,"build":"x"})"),
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<AppInfo>(R"({"name":"a","version":"1","protocol_version":2.0,"build":"x"})"),
       "invalid type: floating point `2.0`, expected u32"},
      {read_error<AppInfo>(R"({"name":"a","version":"1","protocol_version":"2","build":"x"})"),
       "invalid type: string \"2\", expected u32"},
      {read_error<AppInfo>(R"({"name":null,"version":"1","protocol_version":2,"build":"x"})"),
       "invalid type: null, expected a string"},
      {read_error<AppInfo>(R"({"name":true,"version":"1","protocol_version":2,"build":"x"})"),
       "invalid type: boolean `true`, expected a string"},
      // Of two faulty members the first in the object is reported.
      {read_error<AppInfo>(R"({"build":5,"name":6})"), "invalid type: integer `5`, expected a string"},
      {read_error<AppInfo>(R"("x\"y\n")"), "invalid type: string \"x\\\"y\\n\", expected struct AppInfo"},
      {read_error<AppInfo>(R"([["a"]])"), "invalid type: sequence, expected a string"},
      {read_error<OsInfo>(R"({"platform":{},"os":"?","arch":"x"})"), "invalid type: map, expected a string"},
      {read_error<ServerProbe>("[]"), "invalid length 0, expected struct ServerProbe with 6 elements"},
      {read_error<GatewayInfo>("[true,null]"),
       "invalid length 2, expected struct GatewayInfo with 4 elements"},
      {read_error<GatewayInfo>("[true,null,1,null,5]"), "invalid length 5, expected fewer elements in array"},
      {read_error<GatewayInfo>("[true,null,-1]"), "invalid value: integer `-1`, expected u32"},
      {read_error<GatewayInfo>(R"({"connected":true,"connected_secs":-3,"reconnects":0})"),
       "invalid value: integer `-3`, expected u64"},
      {read_error<AudioInfo>(R"({"inputs":{},"outputs":[]})"), "invalid type: map, expected a sequence"},
      {read_error<AudioDevice>(
           R"({"name":"a","is_default":false,"channels":1,"sample_rate":1,"sample_rates":[1,null]})"),
       "invalid type: null, expected f64"},
      {read_error<RenderInfo>(R"(["metal",null,null,"x"])"), "invalid type: string \"x\", expected f32"},
      {read_error<MediaSessionInfo>(
           R"([true,1,0,0,null,null,null,0,9223372036854775808,null,1,1,1,0,null,null,""])"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_error<MediaSessionInfo>(R"([true,1,0,0,null,null,null,0,-1,1e16,1,1,1,0,null,null,5.5])"),
       "invalid type: floating point `5.5`, expected a string"},
      {read_error<MediaSessionInfo>(R"([true,1,0,0,1e16,null,null,0.5])"),
       "invalid type: floating point `0.5`, expected u64"},
      {read_error<MediaSessionInfo>(R"([true,1,0,0,null,null,null,1e16])"),
       "invalid type: floating point `10000000000000000.0`, expected u64"},
      {read_error<NetworkInfo>(R"({"server":[],"media_node":""})"),
       "invalid length 0, expected struct ServerProbe with 6 elements"},
      {read_error<DiagReport>("5"), "invalid type: integer `5`, expected struct DiagReport"},
  };
  // The reads already ran while the table was built; the loop just compares their texts.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The object and array forms differ in strictness: {} reads as a ServerProbe with nothing set,
// whereas [] is refused because the array form needs all its positions.
TEST(ReportJson, LenientWhereTheFormAllowsIt) {
  // Unknown members are skipped, an integer reads as a float, an empty object is a probe with nothing set.
  auto device = form::from_value<AudioDevice>(Value::parse(
      R"({"comment":{"x":[1]},"name":"a","is_default":true,"channels":2,"sample_rate":5,"sample_rates":[]})"));
  ASSERT_TRUE(device) << device.error();
  EXPECT_EQ(device->sample_rate, 5.0);
  auto probe = form::from_value<ServerProbe>(Value::parse("{}"));
  ASSERT_TRUE(probe);
  EXPECT_EQ(*probe, ServerProbe{});
  // The array form takes every position, null reading as absent.
  auto gateway = form::from_value<GatewayInfo>(Value::parse(R"([false,null,3,"код 1000: bye"])"));
  ASSERT_TRUE(gateway);
  EXPECT_EQ(*gateway, (GatewayInfo{false, std::nullopt, 3, "код 1000: bye"}));
}

// The message tells what was found and expected but not in which member, even for a fault inside a
// list element.
TEST(ReportJson, NestedFailuresReachTheCallerWithoutAPath) {
  auto value = *to_value(full_report());
  value["app"]["protocol_version"] = -1;
  EXPECT_EQ(from_value(value).error(), "invalid value: integer `-1`, expected u32");
  // Starts again from an undamaged value. With the bad protocol_version left in, that earlier
  // member would be reported instead of the channel count.
  value = *to_value(full_report());
  value["audio"]["inputs"][0]["channels"] = "two";
  EXPECT_EQ(from_value(value).error(), "invalid type: string \"two\", expected u32");
  value = *to_value(full_report());
  value["generated_at"] = 5;
  EXPECT_EQ(from_value(value).error(), "invalid type: integer `5`, expected an RFC 3339 date-time string");
  value["generated_at"] = "yesterday";
  EXPECT_EQ(from_value(value).error(), "invalid RFC 3339 date-time: \"yesterday\"");
}

// 05:04:05.5 at +02:00 is 03:04:05.5 in UTC. The fraction becomes 500,000,000 nanoseconds, and the
// offset and trailing zeros are not written again.
TEST(ReportJson, GeneratedAtReadsAnyOffsetAndWritesUtc) {
  auto value = *to_value(empty_report());
  value["generated_at"] = "2024-01-02T05:04:05.500+02:00";
  auto back = from_value(value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->generated_at, utc(2024, 1, 2, 3, 4, 5, 500'000'000));
  EXPECT_EQ((*to_value(*back))["generated_at"], "2024-01-02T03:04:05.5Z");
}

// RFC 3339 has room for four year digits, so year 10000 cannot be written. to_value reports that
// as an error; to_json has no such channel and returns a one-line object with a single "error"
// member.
TEST(ReportJson, AnUnwritableTimeGivesAnEscapedErrorObject) {
  DiagReport r = empty_report();
  r.generated_at = utc(10000, 1, 1, 0, 0, 0);
  auto value = to_value(r);
  ASSERT_FALSE(value);
  const std::string text = r.to_json();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"error\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\"}")) << text;
  // The error text holds quotes: the file must still be valid JSON with the text intact.
  auto parsed = Value::parse(text);
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed["error"], "отчёт не сериализуется: " + value.error());
  // Makes sure the message does contain a quote; without one the parse above would prove nothing
  // about escaping.
  EXPECT_NE(value.error().find('"'), std::string::npos);
}

}  // namespace
