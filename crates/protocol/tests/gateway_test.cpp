/*
 * Checks how server frames are read from JSON, how client messages are written, and how events
 * print as diagnostic text. A table of frames goes through read_server_message, and each result is
 * compared by the variant alternative it holds; separate tests then look at field values and exact
 * output. Shared ids and a ready body are spliced into the raw strings, and the later constants
 * are built from the earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "wj_proto/gateway.hpp"

using namespace wj_proto;

namespace {

// The three ids differ, so a mix-up of guild, user and room shows in the comparisons. Letters are
// lower case because printed ids are compared with these strings directly.
constexpr const char* kG = "11111111-2222-4333-8444-555555555555";
constexpr const char* kU = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kR = "99999999-8888-4777-8666-555555555555";

std::string s(const char* t) {
  return t;
}
// Adds the JSON quotes, so an id can be spliced between raw string pieces as a complete value.
std::string q(const char* id) {
  return std::string("\"") + id + "\"";
}

const std::string kUser =
    R"({"id":)" + q(kU) + R"(,"login":"me","display_name":"Я","created_at":"2024-01-01T00:00:00Z"})";
// Holds the fields of a ready event without outer braces, seq or op, so a case can put those keys
// before or after it. invited_by is left out on purpose for the tests that expect it to be empty
// or that add it themselves.
const std::string kReadyBody = R"("heartbeat_interval_secs":30,"connection_id":)" + q(kR) + R"(,"user":)" +
                               kUser +
                               R"(,"friends":[],"friend_requests":{"incoming":[],"outgoing":[]},"guilds":[])";

struct Frame {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // Position of the expected alternative in the event variant, so reordering that variant means
  // updating the table.
  int index;  // -1: unreadable
};

class Frames : public ::testing::TestWithParam<Frame> {};

// Only the kind of event is compared here. A readable case says nothing about its field values,
// which the later tests check.
TEST_P(Frames, ReadWholeOrNotAtAll) {
  const Frame& f = GetParam();
  auto m = read_server_message(f.text);
  if (f.index < 0) {
    EXPECT_FALSE(m.has_value()) << f.text;
  } else {
    // Must stop the test on failure, since the next line reads the event, which exists only on
    // success.
    ASSERT_TRUE(m.has_value()) << f.text << " -> " << m.error();
    EXPECT_EQ(static_cast<int>(m->event.index()), f.index);
  }
}

// The cases fix these rules. seq and op are required, may stand anywhere among the keys, and may
// appear only once; unknown keys are skipped, nested values included. op is a case-sensitive name
// or an index, where 22 is accepted and 23 is not. Integers must be plain: 1.5 and 1e3 fail,
// 18446744073709551615 passes as the largest 64-bit value, and 4294967296 is one too large for the
// 32-bit interval. invited_by and room_id in a presence event may be null or absent. Event fields
// sit beside op, not inside a nested object.
INSTANTIATE_TEST_SUITE_P(
    Envelope, Frames,
    ::testing::Values(
        Frame{"ack", R"({"seq":1,"op":"heartbeat_ack"})", 1},
        Frame{"ack_extra_keys", R"({"seq":1,"op":"heartbeat_ack","x":{"y":[null]},"guild_id":5})", 1},
        Frame{"ack_no_seq", R"({"op":"heartbeat_ack"})", -1},
        Frame{"seq_last", R"({"op":"session_ended","seq":7})", 2},
        Frame{"seq_max", R"({"seq":18446744073709551615,"op":"heartbeat_ack"})", 1},
        Frame{"seq_negative", R"({"seq":-1,"op":"heartbeat_ack"})", -1},
        Frame{"seq_fraction", R"({"seq":1.5,"op":"heartbeat_ack"})", -1},
        Frame{"seq_string", R"({"seq":"1","op":"heartbeat_ack"})", -1},
        Frame{"seq_twice", R"({"seq":1,"seq":1,"op":"heartbeat_ack"})", -1},
        Frame{"op_index", R"({"seq":1,"op":1})", 1},
        Frame{"op_index_last", R"({"seq":1,"op":22,"room_id":)" + q(kR) + "}", 22},
        Frame{"op_index_23", R"({"seq":1,"op":23})", -1},
        Frame{"op_index_negative", R"({"seq":1,"op":-1})", -1},
        Frame{"op_unknown", R"({"seq":1,"op":"typing_started"})", -1},
        Frame{"op_case", R"({"seq":1,"op":"Heartbeat_ack"})", -1}, Frame{"op_missing", R"({"seq":1})", -1},
        Frame{"op_twice", R"({"seq":1,"op":"heartbeat_ack","op":"heartbeat_ack"})", -1},
        Frame{"op_null", R"({"seq":1,"op":null})", -1}, Frame{"not_object", R"([1,"heartbeat_ack"])", -1},
        Frame{"two_objects", R"({"seq":1,"op":"heartbeat_ack"}{"seq":2,"op":"heartbeat_ack"})", -1},
        Frame{"ready", R"({"seq":0,"op":"ready",)" + kReadyBody + "}", 0},
        Frame{"ready_op_last", "{" + kReadyBody + R"(,"seq":0,"op":"ready"})", 0},
        Frame{"ready_invited_by_null", R"({"seq":0,"op":"ready","invited_by":null,)" + kReadyBody + "}", 0},
        Frame{"ready_leap_second",
              R"({"seq":0,"op":"ready","heartbeat_interval_secs":30,"connection_id":)" + q(kR) +
                  R"(,"user":{"id":)" + q(kU) +
                  R"(,"login":"me","display_name":"Я","created_at":"2016-12-31T23:59:60Z"})" +
                  R"(,"friends":[],"friend_requests":{"incoming":[],"outgoing":[]},"guilds":[]})",
              0},
        Frame{"ready_no_friends",
              R"({"seq":0,"op":"ready","heartbeat_interval_secs":30,"connection_id":)" + q(kR) +
                  R"(,"user":)" + kUser + R"(,"friend_requests":{"incoming":[],"outgoing":[]},"guilds":[]})",
              -1},
        Frame{"ready_interval_zero",
              R"({"seq":0,"op":"ready",)" + kReadyBody.substr(0, 0) +
                  R"("heartbeat_interval_secs":0,"connection_id":)" + q(kR) + R"(,"user":)" + kUser +
                  R"(,"friends":[],"friend_requests":{"incoming":[],"outgoing":[]},"guilds":[]})",
              0},
        Frame{"ready_interval_overflow",
              R"({"seq":0,"op":"ready","heartbeat_interval_secs":4294967296,"connection_id":)" + q(kR) +
                  R"(,"user":)" + kUser +
                  R"(,"friends":[],"friend_requests":{"incoming":[],"outgoing":[]},"guilds":[]})",
              -1},
        Frame{"presence_no_room",
              R"({"seq":3,"op":"presence_updated","guild_id":)" + q(kG) + R"(,"user_id":)" + q(kU) + "}", 19},
        Frame{"presence_null_room",
              R"({"seq":3,"op":"presence_updated","guild_id":)" + q(kG) + R"(,"user_id":)" + q(kU) +
                  R"(,"room_id":null})",
              19},
        Frame{"status_extra",
              R"({"seq":3,"op":"status_updated","user_id":)" + q(kU) +
                  R"(,"online":true,"x":{"a":1},"y":[],"z":null})",
              4},
        Frame{"room_deleted_dup",
              R"({"seq":3,"op":"room_deleted","guild_id":)" + q(kG) + R"(,"room_id":)" + q(kR) +
                  R"(,"room_id":)" + q(kR) + "}",
              -1},
        Frame{"voice_no_deafened",
              R"({"seq":3,"op":"voice_state_updated","guild_id":)" + q(kG) + R"(,"user_id":)" + q(kU) +
                  R"(,"mic_muted":true})",
              -1},
        Frame{"voice_mic_zero",
              R"({"seq":3,"op":"voice_state_updated","guild_id":)" + q(kG) + R"(,"user_id":)" + q(kU) +
                  R"(,"mic_muted":0,"deafened":false})",
              -1},
        Frame{"media_map_max",
              R"({"seq":3,"op":"room_media_map","room_id":)" + q(kR) +
                  R"(,"version":18446744073709551615,"entries":[]})",
              21},
        Frame{"media_map_exp",
              R"({"seq":3,"op":"room_media_map","room_id":)" + q(kR) + R"(,"version":1e3,"entries":[]})", -1},
        Frame{"media_map_neg",
              R"({"seq":3,"op":"room_media_map","room_id":)" + q(kR) + R"(,"version":-1,"entries":[]})", -1},
        Frame{"guild_removed_left",
              R"({"seq":3,"op":"guild_removed","guild_id":)" + q(kG) + R"(,"reason":"left"})", 12},
        Frame{"guild_removed_Left",
              R"({"seq":3,"op":"guild_removed","guild_id":)" + q(kG) + R"(,"reason":"Left"})", -1},
        Frame{"guild_removed_num", R"({"seq":3,"op":"guild_removed","guild_id":)" + q(kG) + R"(,"reason":1})",
              -1},
        Frame{"payload_nested",
              R"({"seq":3,"op":"room_deleted","d":{"guild_id":)" + q(kG) + R"(,"room_id":)" + q(kR) + "}}",
              -1},
        Frame{"member_added_bad_contact",
              R"({"seq":3,"op":"member_added","guild_id":)" + q(kG) + R"(,"member":{"user":{"id":)" + q(kU) +
                  R"(,"login":"a","display_name":"b"}}})",
              -1},
        Frame{"guild_updated", R"({"seq":3,"name":"Новое","guild_id":)" + q(kG) + R"(,"op":"guild_updated"})",
              11}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gateway, ReadyCarriesItsSnapshot) {
  // invited_by gets a different id from connection_id, so reading one into the other would fail
  // the checks below.
  auto m = read_server_message(R"({"seq":0,"op":"ready","invited_by":)" + q(kG) + "," + kReadyBody + "}");
  ASSERT_TRUE(m.has_value()) << m.error();
  // The variant holds the ready payload behind a pointer-like wrapper, hence the extra
  // dereference. std::get throws if another alternative is active, and the reference is valid only
  // while m lives.
  const auto& ready = *std::get<0>(m->event);
  EXPECT_EQ(ready.heartbeat_interval_secs, 30u);
  EXPECT_EQ(ready.connection_id.to_string(), kR);
  EXPECT_EQ(ready.user.login, "me");
  ASSERT_TRUE(ready.invited_by.has_value());
  EXPECT_EQ(ready.invited_by->to_string(), kG);
  // The event name is the capitalised form, not the lower-case op used in the frame.
  EXPECT_EQ(event_name(m->event), "Ready");
}

TEST(Gateway, PresenceRoomOrNone) {
  auto with = read_server_message(R"({"seq":3,"op":"presence_updated","guild_id":)" + q(kG) +
                                  R"(,"user_id":)" + q(kU) + R"(,"room_id":)" + q(kR) + "}");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(std::get<PresenceUpdated>(with->event).room_id->to_string(), kR);
  // The same frame without the room_id key: absence reads as an empty optional rather than as an
  // error.
  auto none = read_server_message(R"({"seq":3,"op":"presence_updated","guild_id":)" + q(kG) +
                                  R"(,"user_id":)" + q(kU) + "}");
  EXPECT_FALSE(std::get<PresenceUpdated>(none->event).room_id.has_value());
}

TEST(Gateway, ClientMessagesAreCompact) {
  // Comparing the full text pins the key order and the lack of spaces.
  EXPECT_EQ(write_client_message({ClientMessage::Heartbeat{}}), R"({"op":"heartbeat"})");
  // Two braces, four characters for the quoted op, a colon and eleven for the quoted heartbeat
  // make 18.
  EXPECT_EQ(write_client_message({ClientMessage::Heartbeat{}}).size(), 18u);
  EXPECT_EQ(write_client_message({ClientMessage::Auth{Secret(s("abc"))}}), R"({"op":"auth","token":"abc"})");
}

TEST(Gateway, DiagnosticTexts) {
  // value() throws if the frame is unreadable, so a broken input ends the test here instead of
  // comparing an empty event.
  auto ack = read_server_message(R"({"seq":1,"op":"heartbeat_ack"})").value();
  // An event without fields prints as its bare name, with no braces.
  EXPECT_EQ(debug_text(ack.event), "HeartbeatAck");
  auto unavailable =
      read_server_message(R"({"seq":1,"op":"room_media_unavailable","room_id":)" + q(kR) + "}").value();
  EXPECT_EQ(debug_text(unavailable.event),
            std::string("RoomMediaUnavailable { room_id: RoomId(") + kR + ") }");
  // The frame gives reason before guild_id, yet the expected text lists guild_id first: output
  // order does not follow the input.
  auto removed =
      read_server_message(R"({"seq":1,"op":"guild_removed","reason":"kicked","guild_id":)" + q(kG) + "}")
          .value();
  // The enum prints as Kicked although the frame spells it kicked.
  EXPECT_EQ(debug_text(removed.event),
            std::string("GuildRemoved { guild_id: GuildId(") + kG + "), reason: Kicked }");
  auto presence = read_server_message(R"({"seq":1,"op":"presence_updated","guild_id":)" + q(kG) +
                                      R"(,"user_id":)" + q(kU) + R"(,"room_id":)" + q(kR) + "}")
                      .value();
  // A filled optional is wrapped in Some, around the id's own type name; an empty one prints as
  // None, as in the ready text below.
  EXPECT_EQ(debug_text(presence.event), std::string("PresenceUpdated { guild_id: GuildId(") + kG +
                                            "), user_id: UserId(" + kU + "), room_id: Some(RoomId(" + kR +
                                            ")) }");
  auto map = read_server_message(R"({"seq":1,"op":"room_media_map","room_id":)" + q(kR) +
                                 R"(,"version":7,"entries":[{"mid":"1","user_id":)" + q(kU) + "}]}")
                 .value();
  // List elements print with their type name inside the brackets. mid is a string and keeps its
  // quotes, while version is a number and has none.
  EXPECT_EQ(debug_text(map.event),
            std::string("RoomMediaMap { room_id: RoomId(") + kR +
                R"(), version: 7, entries: [MediaMapEntry { mid: "1", user_id: UserId()" + kU + ") }] }");
  auto ready = read_server_message(R"({"seq":0,"op":"ready",)" + kReadyBody + "}").value();
  // Ready appears twice, once for the alternative and once for the payload inside it. created_at
  // uses the diagnostic time format: hour without padding, at least one fraction digit, and an
  // offset down to seconds. invited_by was absent from the frame and still prints, as None.
  EXPECT_EQ(
      debug_text(ready.event),
      std::string("Ready(Ready { heartbeat_interval_secs: 30, connection_id: ConnectionId(") + kR +
          "), user: User { id: UserId(" + kU +
          R"(), login: "me", display_name: "Я", created_at: 2024-01-01 0:00:00.0 +00:00:00 }, friends: [], )"
          "friend_requests: FriendRequestsResponse { incoming: [], outgoing: [] }, guilds: [], invited_by: "
          "None })");
}

}  // namespace
