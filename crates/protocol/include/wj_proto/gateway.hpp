// Gateway frames: the server's numbered events and the client's two messages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wj_proto/records.hpp"

namespace wj_proto {

// The snapshot the first frame after authentication carries.
struct Ready {
  // The zero is a placeholder until a read fills it: the key is required, so a frame without it is
  // refused instead of yielding an interval of 0.
  std::uint32_t heartbeat_interval_secs = 0;
  ConnectionId connection_id;
  User user;
  std::vector<Contact> friends;
  FriendRequestsResponse friend_requests;
  std::vector<Guild> guilds;
  // Empty when the key is absent and also when it is null; the two cases cannot be told apart
  // after reading.
  std::optional<UserId> invited_by;
  bool operator==(const Ready&) const = default;
};

// The numeric values index both name arrays of Enum<GuildRemovedReason>, so a new enumerator must
// take the same position here and in each array.
enum class GuildRemovedReason : std::uint8_t { Deleted, Kicked, Left };

// Has no fields: which alternative the variant holds is the whole message.
struct HeartbeatAck {
  bool operator==(const HeartbeatAck&) const = default;
};
struct SessionEnded {
  bool operator==(const SessionEnded&) const = default;
};
struct UserUpdated {
  UserSummary user;
  bool operator==(const UserUpdated&) const = default;
};
// Names the user by id alone, unlike UserUpdated, which brings a summary.
struct StatusUpdated {
  UserId user_id;
  bool online = false;
  bool operator==(const StatusUpdated&) const = default;
};
struct FriendAdded {
  // The underscore avoids the C++ keyword; the key on the wire is plain "friend", as the field
  // table sets it.
  Contact friend_;
  bool operator==(const FriendAdded&) const = default;
};
struct FriendRemoved {
  UserId user_id;
  bool operator==(const FriendRemoved&) const = default;
};
struct FriendRequestIncoming {
  IncomingFriendRequest request;
  bool operator==(const FriendRequestIncoming&) const = default;
};
struct FriendRequestOutgoing {
  OutgoingFriendRequest request;
  bool operator==(const FriendRequestOutgoing&) const = default;
};
struct FriendRequestRemoved {
  FriendRequestId request_id;
  bool operator==(const FriendRequestRemoved&) const = default;
};
struct GuildJoined {
  Guild guild;
  bool operator==(const GuildJoined&) const = default;
};
struct GuildUpdated {
  GuildId guild_id;
  std::string name;
  bool operator==(const GuildUpdated&) const = default;
};
struct GuildRemoved {
  GuildId guild_id;
  // Deleted is merely the initial value. The key is required, so a received event never falls back
  // to it.
  GuildRemovedReason reason = GuildRemovedReason::Deleted;
  bool operator==(const GuildRemoved&) const = default;
};
struct MemberAdded {
  GuildId guild_id;
  Contact member;
  bool operator==(const MemberAdded&) const = default;
};
struct MemberRemoved {
  GuildId guild_id;
  UserId user_id;
  bool operator==(const MemberRemoved&) const = default;
};
struct RoomCreated {
  GuildId guild_id;
  Room room;
  bool operator==(const RoomCreated&) const = default;
};
// Same layout as RoomCreated. Keeping separate types lets the variant, and any visitor over it,
// tell the two operations apart.
struct RoomUpdated {
  GuildId guild_id;
  Room room;
  bool operator==(const RoomUpdated&) const = default;
};
struct RoomDeleted {
  GuildId guild_id;
  RoomId room_id;
  bool operator==(const RoomDeleted&) const = default;
};
struct RoomsReordered {
  GuildId guild_id;
  std::vector<Room> rooms;
  bool operator==(const RoomsReordered&) const = default;
};
struct PresenceUpdated {
  GuildId guild_id;
  UserId user_id;
  // A missing key and a null both leave this empty, so the event reads the same in either form.
  std::optional<RoomId> room_id;
  bool operator==(const PresenceUpdated&) const = default;
};
struct VoiceStateUpdated {
  GuildId guild_id;
  UserId user_id;
  // Both flags start as false but are required on the wire, so a frame that omits one is
  // unreadable, not taken as unmuted or undeafened.
  bool mic_muted = false;
  bool deafened = false;
  bool operator==(const VoiceStateUpdated&) const = default;
};
// Identified by room alone, without the guild id that the other room events carry.
struct RoomMediaMap {
  RoomId room_id;
  std::uint64_t version = 0;
  std::vector<MediaMapEntry> entries;
  bool operator==(const RoomMediaMap&) const = default;
};
struct RoomMediaUnavailable {
  RoomId room_id;
  bool operator==(const RoomMediaUnavailable&) const = default;
};

// The 23 events in their fixed order; the index is the event's number on the wire.
using GatewayEvent =
    std::variant<std::unique_ptr<Ready>, HeartbeatAck, SessionEnded, UserUpdated, StatusUpdated, FriendAdded,
                 FriendRemoved, FriendRequestIncoming, FriendRequestOutgoing, FriendRequestRemoved,
                 GuildJoined, GuildUpdated, GuildRemoved, MemberAdded, MemberRemoved, RoomCreated,
                 RoomUpdated, RoomDeleted, RoomsReordered, PresenceUpdated, VoiceStateUpdated, RoomMediaMap,
                 RoomMediaUnavailable>;

// Entry i names alternative i of GatewayEvent, so the variant, this array and gateway_event_names
// must change together: index 12 is "guild_removed" here, GuildRemoved in both others. A surplus
// name fails to compile, but a forgotten one just leaves an empty text at the end.
inline constexpr std::array<std::string_view, 23> gateway_op_names = {"ready",
                                                                      "heartbeat_ack",
                                                                      "session_ended",
                                                                      "user_updated",
                                                                      "status_updated",
                                                                      "friend_added",
                                                                      "friend_removed",
                                                                      "friend_request_incoming",
                                                                      "friend_request_outgoing",
                                                                      "friend_request_removed",
                                                                      "guild_joined",
                                                                      "guild_updated",
                                                                      "guild_removed",
                                                                      "member_added",
                                                                      "member_removed",
                                                                      "room_created",
                                                                      "room_updated",
                                                                      "room_deleted",
                                                                      "rooms_reordered",
                                                                      "presence_updated",
                                                                      "voice_state_updated",
                                                                      "room_media_map",
                                                                      "room_media_unavailable"};

// The diagnostic counterpart of gateway_op_names under the same index: 21 is "room_media_map"
// there and "RoomMediaMap" here. Swapping two entries compiles and silently mislabels events.
inline constexpr std::array<std::string_view, 23> gateway_event_names = {"Ready",
                                                                         "HeartbeatAck",
                                                                         "SessionEnded",
                                                                         "UserUpdated",
                                                                         "StatusUpdated",
                                                                         "FriendAdded",
                                                                         "FriendRemoved",
                                                                         "FriendRequestIncoming",
                                                                         "FriendRequestOutgoing",
                                                                         "FriendRequestRemoved",
                                                                         "GuildJoined",
                                                                         "GuildUpdated",
                                                                         "GuildRemoved",
                                                                         "MemberAdded",
                                                                         "MemberRemoved",
                                                                         "RoomCreated",
                                                                         "RoomUpdated",
                                                                         "RoomDeleted",
                                                                         "RoomsReordered",
                                                                         "PresenceUpdated",
                                                                         "VoiceStateUpdated",
                                                                         "RoomMediaMap",
                                                                         "RoomMediaUnavailable"};

// On the wire seq and op sit beside the event's own keys in one flat object, not around a nested
// payload. The Ready pointer makes the event, and so the whole message, movable but not copyable.
struct ServerMessage {
  std::uint64_t seq = 0;
  // A default-constructed message holds the first alternative with a null Ready pointer, so it
  // must be filled before that pointer is followed. Holding Ready by pointer also keeps the
  // variant from growing to the size of the snapshot. Comparing two events that hold Ready
  // compares the pointers, not the snapshots.
  GatewayEvent event;
};

struct ClientMessage {
  struct Auth {
    // Secret has no diagnostic text, so a record holding this token cannot be printed through
    // debug_text.
    Secret token;
  };
  struct Heartbeat {};
  // Auth comes first, so a default-constructed message is an Auth with a default token; a
  // heartbeat has to be chosen explicitly.
  std::variant<Auth, Heartbeat> message;
};

// One WebSocket text message from the server; an error text when the frame is unreadable.
tl::expected<ServerMessage, std::string> read_server_message(std::string_view text);

// Compact JSON: {"op":"auth","token":"…"} or {"op":"heartbeat"}.
std::string write_client_message(const ClientMessage& m);

// The event's variant name ("HeartbeatAck", "RoomMediaUnavailable", …).
std::string_view event_name(const GatewayEvent& e);
// "HeartbeatAck", "Ready(Ready { … })", "RoomMediaUnavailable { room_id: RoomId(…) }".
std::string debug_text(const GatewayEvent& e);

}  // namespace wj_proto

namespace wj_proto::json {

// Position ties each name to its enumerator: "kicked" is found at index 1 and becomes Kicked. The
// one-key form {"kicked":null} reads the same, and an unknown name fails the whole record.
template <>
struct Enum<GuildRemovedReason> {
  static constexpr std::array<std::string_view, 3> names = {"deleted", "kicked", "left"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Deleted", "Kicked", "Left"};
};

// Table order matters beyond the diagnostic text, because a record written as an array is read by
// position. An object may leave out invited_by, but an array of six values is refused, since a
// short array may lack only fields that default to false.
WJ_PROTO_RECORD(Ready, true, field("heartbeat_interval_secs", &R::heartbeat_interval_secs),
                field("connection_id", &R::connection_id), field("user", &R::user),
                field("friends", &R::friends), field("friend_requests", &R::friend_requests),
                field("guilds", &R::guilds), field("invited_by", &R::invited_by, opt));
// With an empty table any key in the object counts as unknown and is skipped, and there is nothing
// that can be missing.
WJ_PROTO_RECORD(HeartbeatAck, true);
WJ_PROTO_RECORD(SessionEnded, true);
WJ_PROTO_RECORD(UserUpdated, true, field("user", &R::user));
// A null for online is refused just as a missing key is, since the member is not an optional.
WJ_PROTO_RECORD(StatusUpdated, true, field("user_id", &R::user_id), field("online", &R::online));
WJ_PROTO_RECORD(FriendAdded, true, field("friend", &R::friend_));
WJ_PROTO_RECORD(FriendRemoved, true, field("user_id", &R::user_id));
WJ_PROTO_RECORD(FriendRequestIncoming, true, field("request", &R::request));
WJ_PROTO_RECORD(FriendRequestOutgoing, true, field("request", &R::request));
WJ_PROTO_RECORD(FriendRequestRemoved, true, field("request_id", &R::request_id));
WJ_PROTO_RECORD(GuildJoined, true, field("guild", &R::guild));
// Each key takes one bit while reading, guild_id bit 0 and name bit 1. A second "name" finds bit 1
// already set and makes the record unreadable, so the last value does not win.
WJ_PROTO_RECORD(GuildUpdated, true, field("guild_id", &R::guild_id), field("name", &R::name));
// The reason goes through the enumeration reader, so a reason the client does not know makes the
// event unreadable instead of giving a default.
WJ_PROTO_RECORD(GuildRemoved, true, field("guild_id", &R::guild_id), field("reason", &R::reason));
WJ_PROTO_RECORD(MemberAdded, true, field("guild_id", &R::guild_id), field("member", &R::member));
WJ_PROTO_RECORD(MemberRemoved, true, field("guild_id", &R::guild_id), field("user_id", &R::user_id));
WJ_PROTO_RECORD(RoomCreated, true, field("guild_id", &R::guild_id), field("room", &R::room));
WJ_PROTO_RECORD(RoomUpdated, true, field("guild_id", &R::guild_id), field("room", &R::room));
WJ_PROTO_RECORD(RoomDeleted, true, field("guild_id", &R::guild_id), field("room_id", &R::room_id));
// The list is cleared before it is filled, and one bad room fails the event with the element's
// index in the error text.
WJ_PROTO_RECORD(RoomsReordered, true, field("guild_id", &R::guild_id), field("rooms", &R::rooms));
// The opt mark and the std::optional member belong together: the mark accepts a missing key, the
// member type accepts a null.
WJ_PROTO_RECORD(PresenceUpdated, true, field("guild_id", &R::guild_id), field("user_id", &R::user_id),
                field("room_id", &R::room_id, opt));
WJ_PROTO_RECORD(VoiceStateUpdated, true, field("guild_id", &R::guild_id), field("user_id", &R::user_id),
                field("mic_muted", &R::mic_muted), field("deafened", &R::deafened));
// The version must be an unsigned integer token: 3 is accepted, while 3.0 and -1 are refused as
// out of range.
WJ_PROTO_RECORD(RoomMediaMap, true, field("room_id", &R::room_id), field("version", &R::version),
                field("entries", &R::entries));
WJ_PROTO_RECORD(RoomMediaUnavailable, true, field("room_id", &R::room_id));

}  // namespace wj_proto::json
