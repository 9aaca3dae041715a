/*
 * Pins the rules for reading records from JSON and for writing strings, with a few record types as
 * samples. One table covers accepted and refused room texts; the other tests look at nesting
 * depth, error paths, enum forms and escapes. Most go through read_text, while the depth and
 * writing tests also parse a document directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "wj_proto/records.hpp"

using namespace wj_proto;
using json::read_text;

namespace {

constexpr const char* kRoomId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// position is spliced in as raw JSON, so a case can pass a number, null, a quoted string or an
// oversized value.
std::string room_with(const std::string& position) {
  return std::string(R"({"id":")") + kRoomId + R"(","name":"Лобби","position":)" + position + "}";
}

struct Case {
  const char* name;
  std::string text;
  bool readable;
};

class RoomCases : public ::testing::TestWithParam<Case> {};

TEST_P(RoomCases, ReadsOrRefusesWhole) {
  const Case& c = GetParam();
  auto r = read_text<Room>(c.text);
  // The error text is read only in the refused branch, because a successful result has none.
  EXPECT_EQ(r.has_value(), c.readable) << c.text << (r ? "" : " -> " + r.error());
}

// Integers must fit -2147483648 to 2147483647 and have no fraction or exponent. A known key may
// not repeat even with an equal value, while an unknown one may. A room also reads from an array
// of its values in field order, with exactly three elements. Whitespace may follow the value, but
// nothing else. The bad id is one digit short, and the byte FF can never occur in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rules, RoomCases,
    ::testing::Values(
        Case{"min_i32", room_with("-2147483648"), true}, Case{"max_i32", room_with("2147483647"), true},
        Case{"above_i32", room_with("2147483648"), false}, Case{"below_i32", room_with("-2147483649"), false},
        Case{"fraction", room_with("1.0"), false}, Case{"exponent", room_with("1e2"), false},
        Case{"string_number", room_with("\"1\""), false}, Case{"null_required", room_with("null"), false},
        Case{"bool_for_int", room_with("true"), false},
        Case{"huge", room_with("123456789012345678901234567890"), false},
        Case{"extra_nested_key",
             std::string(R"({"x":{"a":[1,{"b":null}]},"id":")") + kRoomId +
                 R"(","name":"a","position":1,"y":[]})",
             true},
        Case{"keys_any_order", std::string(R"({"position":3,"name":"a","id":")") + kRoomId + R"("})", true},
        Case{"key_case_differs", std::string(R"({"ID":")") + kRoomId + R"(","name":"a","position":1})",
             false},
        Case{"duplicate_equal",
             std::string(R"({"id":")") + kRoomId + R"(","name":"a","name":"a","position":1})", false},
        Case{"duplicate_unknown_key_ok",
             std::string(R"({"z":1,"z":2,"id":")") + kRoomId + R"(","name":"a","position":1})", true},
        Case{"missing_key", std::string(R"({"id":")") + kRoomId + R"(","name":"a"})", false},
        Case{"array_form", std::string(R"([")") + kRoomId + R"(","a",5])", true},
        Case{"array_form_short", std::string(R"([")") + kRoomId + R"(","a"])", false},
        Case{"array_form_long", std::string(R"([")") + kRoomId + R"(","a",5,6])", false},
        Case{"trailing_newline", room_with("1") + "\n", true},
        Case{"trailing_whitespace", room_with("1") + " \t\r\n", true},
        Case{"two_values", room_with("1") + room_with("1"), false},
        Case{"trailing_garbage", room_with("1") + "x", false}, Case{"not_json", "{id:1}", false},
        Case{"empty", "", false}, Case{"top_level_string", "\"room\"", false},
        Case{"bad_uuid", R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4","name":"a","position":1})", false},
        Case{"invalid_utf8", std::string("{\"id\":\"") + kRoomId + "\",\"name\":\"\xff\",\"position\":1}",
             false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, NestingDepthIsLimitedWithACleanError) {
  // Deep enough that unbounded recursion could exhaust the stack, so the parser has to give up
  // with an ordinary error first.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto doc = json::Document::parse(deep);
  ASSERT_FALSE(doc.has_value());
  EXPECT_NE(doc.error().find("nesting"), std::string::npos) << doc.error();

  // Deep but within the limit, inside an unknown key: skipped.
  std::string ok = std::string(R"({"junk":)") + std::string(100, '[') + std::string(100, ']') + R"(,"id":")" +
                   kRoomId + R"(","name":"a","position":1})";
  // The object and its 100 nested arrays make 101 levels, so lowering the depth limit below that
  // would break this case.
  EXPECT_TRUE(read_text<Room>(ok).has_value());
}

TEST(Json, ErrorNamesTheFieldPath) {
  // The first member is complete and the second lacks online, so the reported index shows that
  // elements count from zero.
  const std::string guild = std::string(R"({"id":")") + kRoomId + R"(","name":"g","owner_id":")" + kRoomId +
                            R"(","rooms":[],"members":[{"user":{"id":")" + kRoomId +
                            R"(","login":"a","display_name":"A"},"online":true},{"user":{"id":")" + kRoomId +
                            R"(","login":"b","display_name":"B"}}],"presence":[]})";
  auto r = read_text<Guild>(guild);
  ASSERT_FALSE(r.has_value());
  // The path runs from the outermost field inward and ends with the cause.
  EXPECT_EQ(r.error(), "field \"members\": element 1: missing field \"online\"");
}

TEST(Json, EnumReadsPlainNameOrOneKeyNullObject) {
  struct E {
    const char* text;
    bool ok;
  };
  // Names match exactly, so capitals or a leading space fail. The object form needs exactly one
  // key whose value is null; an empty object or a second key is refused. A number is refused too,
  // unlike op in gateway frames, which also takes an index.
  for (const E& e :
       {E{R"({"code":"rate_limited","message":"m"})", true},
        E{R"({"code":{"rate_limited":null},"message":"m"})", true},
        E{R"({"code":{"rate_limited":1},"message":"m"})", false},
        E{R"({"code":{"rate_limited":null,"x":null},"message":"m"})", false},
        E{R"({"code":{},"message":"m"})", false}, E{R"({"code":"RATE_LIMITED","message":"m"})", false},
        E{R"({"code":"Rate_limited","message":"m"})", false},
        E{R"({"code":" rate_limited","message":"m"})", false}, E{R"({"code":"teapot","message":"m"})", false},
        E{R"({"code":8,"message":"m"})", false}, E{R"({"code":null,"message":"m"})", false},
        E{R"({"code":"rate_limited"})", false}}) {
    auto r = read_text<ApiError>(e.text);
    EXPECT_EQ(r.has_value(), e.ok) << e.text;
    if (r) {
      // Both accepted spellings must give the same code.
      EXPECT_EQ(r->code, ErrorCode::RateLimited);
    }
  }
}

TEST(Json, StringEscapesDecodeBeforeKeysMatch) {
  // "\u006e\u0061me" is "name" once decoded.
  auto r = read_text<Room>(std::string(R"({"id":")") + kRoomId +
                           R"(","\u006e\u0061me":"a\"b\\c\u00e9","position":2})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->name, "a\"b\\cé");
}

TEST(Json, AppendStringEscapesControlsAndKeepsUnicode) {
  std::string out;
  // The length is 13 because é takes two bytes.
  json::append_string(out, std::string("a\"b\\c\r\n\t\x01\x1f/é", 13));
  EXPECT_EQ(out, R"("a\"b\\c\r\n\t\u0001\u001f/é")");
  // What we write reads back to the same text.
  auto doc = json::Document::parse(out);
  ASSERT_TRUE(doc.has_value());
  std::string back;
  json::Ctx ctx{*doc, {}};
  // Index 0 is the document's root value, here the string itself.
  ASSERT_TRUE(json::read_value(ctx, 0, back));
  EXPECT_EQ(back, std::string("a\"b\\c\r\n\t\x01\x1f/é", 13));
}

}  // namespace
