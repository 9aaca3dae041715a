/*
 * Checks how ids, times and records of the protocol are read from text, and how some of them are
 * written back or shown as diagnostic text. The id and time tests call parse directly, while the
 * record tests pass JSON literals to read_text, which yields either a value or an error string.
 * The table-driven record cases check only whether reading succeeds, so the field values are
 * compared separately after them. Which types have a diagnostic text is settled by static_assert,
 * so a breach there stops the build instead of failing a test.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "wj_proto/debug.hpp"
#include "wj_proto/records.hpp"

using namespace wj_proto;
using json::read_text;

namespace {

// Serves as both input and expected output, so it has to stay in the form to_string writes: lower
// case with hyphens.
constexpr const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// A complete User object, spliced into larger answers below and also read on its own. Its field
// values reappear in the expected text of DiagnosticTexts, so change both together.
const std::string kUser = std::string(R"({"id":")") + kId +
                          R"(","login":"anna_k","display_name":"Анна","created_at":"2024-03-01T10:20:30Z"})";

TEST(Ids, AcceptedFormsWriteBackLowerHyphenated) {
  // All six spellings name the same 16 bytes, so each one must come back as kId, whatever its
  // case, braces or prefix.
  for (const char* text :
       {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
        "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
        "urn:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}) {
    auto id = UserId::parse(text);
    // ASSERT rather than EXPECT, because the next line dereferences the id.
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->to_string(), kId) << text;
  }
  // Only the bare form may drop its hyphens: 32 plain digits are refused inside braces or after
  // "urn:uuid:". The other rows are one digit short or long, have a wrong or misplaced separator,
  // an unclosed brace, round brackets, a misspelt prefix, a letter outside a-f, or a leading
  // blank, which is not trimmed.
  for (const char* text :
       {"", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4dd",
        "0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d", "0a1b2c3d-4e5f4-a6b-8c7d-9e0f1a2b3c4d",
        "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "(0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d)",
        "urn:uuid:0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d", "uri:uuid:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
        "0g1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", " 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
        "{0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d}"}) {
    EXPECT_FALSE(UserId::parse(text).has_value()) << text;
  }
}

// Byte order and lower-case text order agree because ASCII digits sort before the letters a-f.
// Here the last byte decides between a (0x0a) and b (0xa0), and the first digit puts c above both.
TEST(Ids, OrderFollowsLowerCaseText) {
  auto a = RoomId::parse("00000000-0000-0000-0000-00000000000a").value();
  auto b = RoomId::parse("00000000-0000-0000-0000-0000000000a0").value();
  auto c = RoomId::parse("10000000-0000-0000-0000-000000000000").value();
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(a, RoomId::parse("00000000-0000-0000-0000-00000000000A").value());
}

// Equality looks at the instant alone: 13:20:30 at +03:00 is 10:20:30 UTC, so the two values are
// equal although their offsets, 10800 and 0 seconds, differ.
TEST(Time, KeepsOffsetAndComparesInstants) {
  auto plus3 = Time::parse("2024-03-01T13:20:30+03:00").value();
  auto zulu = Time::parse("2024-03-01T10:20:30Z").value();
  EXPECT_EQ(plus3.offset_seconds, 3 * 3600);
  EXPECT_EQ(zulu.offset_seconds, 0);
  EXPECT_EQ(plus3, zulu);
  // The diagnostic text shows the local time at the kept offset, not UTC, and a whole second still
  // gets one fraction digit.
  EXPECT_EQ(debug_text(plus3), "2024-03-01 13:20:30.0 +03:00:00");
  EXPECT_EQ(debug_text(zulu), "2024-03-01 10:20:30.0 +00:00:00");
  // The hour is not padded ("3", not "03"), and trailing zeros of the fraction are cut, so .120
  // becomes .12.
  EXPECT_EQ(debug_text(Time::parse("2024-03-01T03:04:05.120-05:30").value()),
            "2024-03-01 3:04:05.12 -05:30:00");
  // Thirteen fraction digits are accepted but only nine are kept, and a lower-case "z" counts as
  // UTC.
  EXPECT_EQ(debug_text(Time::parse("2024-12-31T23:59:59.1234567891234z").value()),
            "2024-12-31 23:59:59.123456789 +00:00:00");
}

// The offset is mandatory, needs its colon and must stay below 24 hours. A dot must be followed by
// a digit, the separator must be "T", and the day is checked against the real month length, so 29
// February fails in 2023.
TEST(Time, RefusesWhatIsNotADateTime) {
  for (const char* t : {"2024-03-01", "2024-03-01T10:20:30", "2024-03-01 10:20:30Z", "2024-02-30T10:20:30Z",
                        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-01T24:00:00Z",
                        "2024-03-01T10:60:00Z", "2024-03-01T10:20:30.Z", "2024-03-01T10:20:30+0300",
                        "2024-03-01T10:20:30+24:00", "2024-03-01T10:20:30Zx", "24-03-01T10:20:30Z", ""}) {
    EXPECT_FALSE(Time::parse(t).has_value()) << t;
  }
  // The counterpart to the 2023 row above: 2024 is a leap year, so the same day is accepted.
  EXPECT_TRUE(Time::parse("2024-02-29T23:59:59.5Z").has_value());
}

// A leap second (second 60) is read as the instant that follows the minute's last second; the
// text keeps its offset.
TEST(Time, LeapSecondIsTheInstantThatFollows) {
  struct Case {
    const char* text;
    const char* same_as;  // nullptr: refused
    std::int32_t offset_seconds = 0;
  };
  // In the third row 15:59:60 at -08:00 is 23:59:60 UTC, so the instant is the start of 1991 in
  // UTC while the offset stays at -28800 seconds. Seconds 61 and 99 show that 60 is the only value
  // allowed past 59.
  const Case cases[] = {
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2016-12-31T23:59:60.25Z", "2017-01-01T00:00:00.25Z"},
      {"1990-12-31T15:59:60-08:00", "1991-01-01T00:00:00Z", -8 * 3600},
      {"2015-06-30T23:59:60.999999999+00:00", "2015-07-01T00:00:00.999999999Z"},
      {"2016-12-31T23:59:61Z", nullptr},
      {"2016-12-31T23:59:99Z", nullptr},
  };
  for (const auto& c : cases) {
    const auto t = Time::parse(c.text);
    ASSERT_EQ(t.has_value(), c.same_as != nullptr) << c.text;
    // A refused row has no value to compare.
    if (!t) continue;
    EXPECT_EQ(*t, Time::parse(c.same_as).value()) << c.text;
    // The fraction must survive the step into the next minute: 60.25 gives 250,000,000 nanoseconds
    // past the full second.
    EXPECT_EQ(t->nanos, Time::parse(c.same_as)->nanos) << c.text;
    EXPECT_EQ(t->offset_seconds, c.offset_seconds) << c.text;
  }
  // Through the wire reader: a record holding such a time is readable.
  const std::string user = std::string(R"({"id":")") + kId +
                           R"(","login":"anna_k","display_name":"Анна","created_at":"2016-12-31T23:59:60Z"})";
  auto u = read_text<User>(user);
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->created_at, Time::parse("2017-01-01T00:00:00Z").value());
}

// One text and whether it must be readable. The name appears only in the failure message, to tell
// similar JSON rows apart.
struct Case {
  const char* name;
  std::string text;
  bool readable;
};

// T does not appear in the parameter, so the caller has to name the record type explicitly.
template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto r = read_text<T>(c.text);
    // The error text is fetched only when reading failed, since a successful result holds no error
    // to read.
    EXPECT_EQ(r.has_value(), c.readable) << c.name << ": " << c.text << (r ? "" : " -> " + r.error());
  }
}

// Fixes, record by record, which members may be left out, which may be null and which number
// ranges are accepted. Being absent and being null are separate questions, and the answer differs
// between fields.
TEST(Records, PresenceRules) {
  // Members without the surrounding braces, so that each case can append its own before closing
  // the object.
  const std::string room = std::string(R"("room_id":")") + kId + R"(","user_id":")" + kId + "\"";
  // The flags may be absent, but null or a number in their place is refused. A record may also
  // come as an array read by position, where trailing fields with defaults can be left off.
  expect_cases<RoomPresence>({
      {"flags_absent", "{" + room + "}", true},
      {"flag_null", "{" + room + R"(,"mic_muted":null})", false},
      {"flag_number", "{" + room + R"(,"deafened":0})", false},
      {"array_trailing_defaults_left_off", std::string("[\"") + kId + "\",\"" + kId + "\"]", true},
      {"array_one_default", std::string("[\"") + kId + "\",\"" + kId + "\",true]", true},
  });
  auto p = read_text<RoomPresence>("{" + room + "}").value();
  EXPECT_FALSE(p.mic_muted);
  EXPECT_FALSE(p.deafened);

  // Leaves out used_at on purpose: that key must be present, though its value may be null, whereas
  // used_by may be missing altogether.
  const std::string invite_base = R"("code":"ABCD","state":"used","created_at":"2024-01-01T00:00:00Z")";
  expect_cases<InviteInfo>({
      {"used_at_null_no_used_by", "{" + invite_base + R"(,"used_at":null})", true},
      {"used_at_missing", "{" + invite_base + "}", false},
      {"used_by_null", "{" + invite_base + R"(,"used_by":null,"used_at":null})", true},
      {"used_by_set",
       "{" + invite_base + R"(,"used_by":{"id":")" + kId +
           R"(","login":"b","display_name":"B"},"used_at":"2024-01-02T00:00:00Z"})",
       true},
      {"state_unknown",
       R"({"code":"A","state":"expired","created_at":"2024-01-01T00:00:00Z","used_at":null})", false},
  });
  // The fields are not checked against each other: state "used" is accepted with neither a user
  // nor a time.
  auto inv = read_text<InviteInfo>("{" + invite_base + R"(,"used_at":null})").value();
  EXPECT_FALSE(inv.used_by.has_value());
  EXPECT_FALSE(inv.used_at.has_value());
  EXPECT_EQ(inv.state, InviteState::Used);

  const std::string session_base =
      std::string(R"("id":")") + kId +
      R"(","created_at":"2024-01-01T00:00:00Z","last_seen_at":"2024-01-01T00:00:00Z",)"
      R"("expires_at":"2024-02-01T00:00:00Z","current":true)";
  // The label may be absent or null. The flag "current" has no default, unlike the flags of
  // RoomPresence, so a session without it makes the whole list unreadable.
  expect_cases<SessionsResponse>({
      {"label_absent", R"({"sessions":[{)" + session_base + "}]}", true},
      {"label_null", R"({"sessions":[{)" + session_base + R"(,"label":null}]})", true},
      {"current_missing",
       R"({"sessions":[{"id":")" + std::string(kId) +
           R"(","created_at":"2024-01-01T00:00:00Z","last_seen_at":"2024-01-01T00:00:00Z","expires_at":"2024-02-01T00:00:00Z"}]})",
       false},
      {"sessions_null", R"({"sessions":null})", false},
  });
  EXPECT_FALSE(read_text<SessionsResponse>(R"({"sessions":[{)" + session_base + "}]}")->sessions[0].label);

  // An empty list is fine, but null does not stand for one, and a number is not turned into a
  // token string.
  expect_cases<RegisterResponse>({
      {"no_invites", R"({"user":)" + kUser + R"(,"session_token":"t","recovery_code":"r","invite_codes":[]})",
       true},
      {"invites_null",
       R"({"user":)" + kUser + R"(,"session_token":"t","recovery_code":"r","invite_codes":null})", false},
      {"token_number", R"({"user":)" + kUser + R"(,"session_token":5,"recovery_code":"r","invite_codes":[]})",
       false},
  });

  // The version spans the full unsigned 64-bit range: 2^64-1 is read, while 2^64 and -1 are
  // refused rather than wrapped.
  expect_cases<MediaResponse>({
      {"max_version",
       R"({"answer_sdp":"v=0","participant_map_version":18446744073709551615,"participant_map":[]})", true},
      {"negative_version", R"({"answer_sdp":"v=0","participant_map_version":-1,"participant_map":[]})",
       false},
      {"version_too_big",
       R"({"answer_sdp":"v=0","participant_map_version":18446744073709551616,"participant_map":[]})", false},
  });
  // Compares the exact value, because a detour through a double would round 2^64-1 up to 2^64.
  EXPECT_EQ(read_text<MediaResponse>(
                R"({"answer_sdp":"v=0","participant_map_version":18446744073709551615,"participant_map":[]})")
                ->participant_map_version,
            std::numeric_limits<std::uint64_t>::max());

  // The protocol version is limited to 32 bits, so 4294967296 (2^32) is one too many. A time that
  // cannot be parsed refuses the whole record.
  expect_cases<HealthResponse>({
      {"ok", R"({"protocol_version":1,"server_version":"1.2","server_time":"2024-01-01T00:00:00+01:00"})",
       true},
      {"negative", R"({"protocol_version":-1,"server_version":"1.2","server_time":"2024-01-01T00:00:00Z"})",
       false},
      {"u32_overflow",
       R"({"protocol_version":4294967296,"server_version":"1.2","server_time":"2024-01-01T00:00:00Z"})",
       false},
      {"bad_time", R"({"protocol_version":1,"server_version":"1.2","server_time":"yesterday"})", false},
  });
}

TEST(Records, LoginAndRegisterReadTheirSecrets) {
  auto login = read_text<LoginResponse>(R"({"session_token":"tok\"en","user":)" + kUser + "}");
  ASSERT_TRUE(login.has_value()) << login.error();
  // The JSON escape is undone on reading, so the secret holds a plain quote without the backslash.
  EXPECT_EQ(login->session_token.expose(), "tok\"en");
  EXPECT_EQ(login->user.display_name, "Анна");
  auto reg = read_text<RegisterResponse>(
      R"({"user":)" + kUser + R"(,"session_token":"t","recovery_code":"r","invite_codes":["A","B"]})");
  ASSERT_TRUE(reg.has_value());
  // Stops the test before the index below could run past a shorter list.
  ASSERT_EQ(reg->invite_codes.size(), 2u);
  EXPECT_EQ(reg->invite_codes[1].expose(), "B");
}

TEST(Records, MediaRequestIsCompactInFixedOrder) {
  MediaRequest r{ConnectionId::parse("0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D").value(),
                 "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=x:\"q\"\\\r\n", true};
  // The whole string is compared, which pins key order and the absence of blanks. The id, given in
  // upper case without hyphens, is written in the usual form, and line ends, quotes and
  // backslashes in the SDP are escaped.
  EXPECT_EQ(write_media_request(r),
            std::string(R"({"connection_id":")") + kId +
                R"(","offer_sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=x:\"q\"\\\r\n","red":true})");
  // A false flag is written out, not left off as a default.
  r.red = false;
  EXPECT_TRUE(write_media_request(r).ends_with(",\"red\":false}"));
}

TEST(Records, DiagnosticTexts) {
  auto room =
      read_text<Room>(std::string(R"({"id":")") + kId + R"(","name":"Сбор \"у\" костра","position":-4})")
          .value();
  EXPECT_EQ(debug_text(room),
            std::string("Room { id: RoomId(") + kId + R"(), name: "Сбор \"у\" костра", position: -4 })");

  // The JSON gives "online" first, yet the text starts with "user": the output order does not
  // depend on the input.
  auto contact = read_text<Contact>(std::string(R"({"online":false,"user":{"id":")") + kId +
                                    R"(","login":"a\\b","display_name":"x\ny"}})")
                     .value();
  EXPECT_EQ(debug_text(contact), std::string("Contact { user: UserSummary { id: UserId(") + kId +
                                     R"(), login: "a\\b", display_name: "x\ny" }, online: false })");

  auto user = read_text<User>(kUser).value();
  EXPECT_EQ(debug_text(user),
            std::string("User { id: UserId(") + kId +
                R"(), login: "anna_k", display_name: "Анна", created_at: 2024-03-01 10:20:30.0 +00:00:00 })");

  EXPECT_EQ(debug_text(ErrorCode::InvalidCredentials), "InvalidCredentials");
  EXPECT_EQ(debug_text(std::optional<RoomId>{}), "None");
  EXPECT_EQ(debug_text(std::vector<std::uint64_t>{1, 2}), "[1, 2]");
  // Control characters without a short escape appear as lower-case hex in braces, while the tab
  // keeps its short form.
  EXPECT_EQ(debug_text(std::string("\x01\x7f\t")), R"("\u{1}\u{7f}\t")");
}

// Records that carry secrets, and the answers the engine never logs, have no diagnostic text.
static_assert(HasDebug<Room> && HasDebug<Guild> && HasDebug<MediaMapEntry> &&
              HasDebug<FriendRequestsResponse>);
// Giving any of these types a diagnostic text breaks the build here.
static_assert(!HasDebug<Secret> && !HasDebug<LoginResponse> && !HasDebug<RegisterResponse> &&
              !HasDebug<ResetPasswordResponse> && !HasDebug<MeResponse> && !HasDebug<SessionInfo> &&
              !HasDebug<SessionsResponse> && !HasDebug<InviteInfo> && !HasDebug<InviteUser> &&
              !HasDebug<InviteState> && !HasDebug<InvitesResponse> && !HasDebug<ApiError> &&
              !HasDebug<HealthResponse> && !HasDebug<MediaRequest> && !HasDebug<MediaResponse>);

}  // namespace

namespace {
TEST(Time, WholeFourDigitYearRange) {
  // Far from 1970 nanosecond counts overflow 64 bits; the value keeps seconds and nanoseconds apart.
  auto early = Time::parse("0422-02-01T00:00:00.000000001Z").value();
  // In UTC this instant already lies in year 10000 (1 January, 23:58:59). It is accepted because
  // the local year, 9999, is what has to fit in four digits.
  auto late = Time::parse("9999-12-31T23:59:59.999999999-23:59").value();
  EXPECT_LT(early, late);
  EXPECT_EQ(debug_text(early), "0422-02-01 0:00:00.000000001 +00:00:00");
  EXPECT_EQ(debug_text(late), "9999-12-31 23:59:59.999999999 -23:59:00");
  // The mirror case at the lower end: local year 0 is accepted although the instant falls in the
  // year before it in UTC.
  EXPECT_EQ(Time::parse("0000-01-01T00:00:00+23:59").value().offset_seconds, 23 * 3600 + 59 * 60);
}
}  // namespace
