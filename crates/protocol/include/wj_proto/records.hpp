// The records the client and the service exchange as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wj_proto/ids.hpp"
#include "wj_proto/json.hpp"
#include "wj_proto/secret.hpp"
#include "wj_proto/time.hpp"

namespace wj_proto {

// The enumerators take the values 0 to 12 in this order, and both arrays of Enum<ErrorCode> below
// list their texts in the same order. Add, remove or move an entry in all three places together: a
// swap in one of them still compiles, but gives one code the name of another.
enum class ErrorCode : std::uint8_t {
  NotFound,
  Unavailable,
  Internal,
  InvalidRequest,
  InvalidInvite,
  LoginTaken,
  InvalidCredentials,
  Unauthorized,
  RateLimited,
  WeakPassword,
  Forbidden,
  Conflict,
  LimitReached,
};

// Same order as the names of Enum<InviteState> below: Free is 0 and "free", Used is 1 and "used",
// Revoked is 2 and "revoked".
enum class InviteState : std::uint8_t { Free, Used, Revoked };

// Equality compares member by member, but Time compares instants only, so two users whose
// created_at differs just in its offset, say 12:00Z and 14:00+02:00 on one day, are equal.
struct User {
  UserId id;
  std::string login;
  std::string display_name;
  Time created_at;
  bool operator==(const User&) const = default;
};

struct UserSummary {
  UserId id;
  std::string login;
  std::string display_name;
  bool operator==(const UserSummary&) const = default;
};

struct Contact {
  UserSummary user;
  bool online = false;
  bool operator==(const Contact&) const = default;
};

struct IncomingFriendRequest {
  FriendRequestId id;
  UserSummary from;
  Time created_at;
  bool operator==(const IncomingFriendRequest&) const = default;
};

// Names the other side by login alone, where an incoming request has a whole UserSummary. The id
// here is that of the request, so it can't be used to look up a user.
struct OutgoingFriendRequest {
  FriendRequestId id;
  std::string login;
  Time created_at;
  bool operator==(const OutgoingFriendRequest&) const = default;
};

struct FriendRequestsResponse {
  std::vector<IncomingFriendRequest> incoming;
  std::vector<OutgoingFriendRequest> outgoing;
  bool operator==(const FriendRequestsResponse&) const = default;
};

struct Room {
  RoomId id;
  std::string name;
  std::int32_t position = 0;
  bool operator==(const Room&) const = default;
};

// Refers to its room and user by id. A Guild keeps these entries in one flat list beside rooms and
// members, so the entries of one room are found by filtering on room_id.
struct RoomPresence {
  RoomId room_id;
  UserId user_id;
  bool mic_muted = false;
  bool deafened = false;
  bool operator==(const RoomPresence&) const = default;
};

struct Guild {
  GuildId id;
  std::string name;
  UserId owner_id;
  std::vector<Room> rooms;
  std::vector<Contact> members;
  std::vector<RoomPresence> presence;
  bool operator==(const Guild&) const = default;
};

struct MediaMapEntry {
  std::string mid;
  UserId user_id;
  bool operator==(const MediaMapEntry&) const = default;
};

// The body of the media request; the only record the client writes.
struct MediaRequest {
  ConnectionId connection_id;
  std::string offer_sdp;
  bool red = false;
};

// Vector equality depends on order, so two responses with the same map entries in a different
// order are unequal.
struct MediaResponse {
  std::string answer_sdp;
  std::uint64_t participant_map_version = 0;
  std::vector<MediaMapEntry> participant_map;
  bool operator==(const MediaResponse&) const = default;
};

struct LoginResponse {
  User user;
  Secret session_token;
};

// Copying this record copies the secrets in it as well; each copy calls wipe() on its own text
// when it is destroyed, so move the record where one holder is enough.
struct RegisterResponse {
  User user;
  Secret session_token;
  Secret recovery_code;
  std::vector<Secret> invite_codes;
};

struct ResetPasswordResponse {
  Secret recovery_code;
};

struct MeResponse {
  User user;
};

struct SessionInfo {
  Uuid id{};
  // An empty optional keeps a missing label apart from an empty one; the record below registers
  // the field as opt to match.
  std::optional<std::string> label;
  Time created_at;
  Time last_seen_at;
  Time expires_at;
  bool current = false;
  bool operator==(const SessionInfo&) const = default;
};

struct SessionsResponse {
  std::vector<SessionInfo> sessions;
};

struct InviteUser {
  Uuid id{};
  std::string login;
  std::string display_name;
  bool operator==(const InviteUser&) const = default;
};

struct InviteInfo {
  std::string code;
  InviteState state = InviteState::Free;
  Time created_at;
  // Nothing in the type ties used_by and used_at to state or to each other. An invite in state
  // Used with both empty can be represented, so test each optional before reading it.
  std::optional<InviteUser> used_by;
  std::optional<Time> used_at;
  bool operator==(const InviteInfo&) const = default;
};

struct InvitesResponse {
  std::vector<InviteInfo> invites;
};

struct ApiError {
  // Internal is spelled out because a value-initialised ErrorCode would be 0, which is NotFound.
  ErrorCode code = ErrorCode::Internal;
  std::string message;
};

struct HealthResponse {
  std::uint32_t protocol_version = 0;
  std::string server_version;
  Time server_time;
};

// {"connection_id":"…","offer_sdp":"…","red":true}
std::string write_media_request(const MediaRequest& r);

std::string_view error_code_name(ErrorCode c);  // "NotFound", …

}  // namespace wj_proto

namespace wj_proto::json {

template <>
struct Enum<ErrorCode> {
  // The text for a code stands at the index of its value: RateLimited is 8 and names[8] is
  // "rate_limited". The written-out size rejects a surplus entry, but a forgotten one compiles and
  // leaves an empty text at the end.
  static constexpr std::array<std::string_view, 13> names = {
      "not_found",           "unavailable",    "internal",
      "invalid_request",     "invalid_invite", "login_taken",
      "invalid_credentials", "unauthorized",   "rate_limited",
      "weak_password",       "forbidden",      "conflict",
      "limit_reached"};
  // Indexed like names, but spelled like the enumerators: entry 8 is "RateLimited" here.
  static constexpr std::array<std::string_view, 13> debug_names = {
      "NotFound",   "Unavailable",        "Internal",     "InvalidRequest", "InvalidInvite",
      "LoginTaken", "InvalidCredentials", "Unauthorized", "RateLimited",    "WeakPassword",
      "Forbidden",  "Conflict",           "LimitReached"};
};

template <>
struct Enum<InviteState> {
  static constexpr std::array<std::string_view, 3> names = {"free", "used", "revoked"};
};

// Specialises Record for one type, so it must be used inside wj_proto::json. The alias R lets the
// field list name members without repeating the type, and the list is variadic because it contains
// commas. A member added to a struct but not to its list still compiles and is simply absent from
// fields. The closing semicolon comes from each use.
#define WJ_PROTO_RECORD(Type, has_debug, ...)                    \
  template <>                                                    \
  struct Record<::wj_proto::Type> {                              \
    using R = ::wj_proto::Type;                                  \
    static constexpr std::string_view name = #Type;              \
    static constexpr bool debug = has_debug;                     \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

// Short names for the optional third argument of field(), which keep the tables below readable.
constexpr auto opt = Presence::optional;
constexpr auto dflt = Presence::default_false;
constexpr auto nullable = Presence::nullable_key;

// In these tables the text is the JSON key and the pointer is the member it belongs to. They are
// paired by hand: swapping &R::login and &R::display_name would compile, as both are strings.
WJ_PROTO_RECORD(User, true, field("id", &R::id), field("login", &R::login),
                field("display_name", &R::display_name), field("created_at", &R::created_at));
WJ_PROTO_RECORD(UserSummary, true, field("id", &R::id), field("login", &R::login),
                field("display_name", &R::display_name));
WJ_PROTO_RECORD(Contact, true, field("user", &R::user), field("online", &R::online));
WJ_PROTO_RECORD(IncomingFriendRequest, true, field("id", &R::id), field("from", &R::from),
                field("created_at", &R::created_at));
WJ_PROTO_RECORD(OutgoingFriendRequest, true, field("id", &R::id), field("login", &R::login),
                field("created_at", &R::created_at));
WJ_PROTO_RECORD(FriendRequestsResponse, true, field("incoming", &R::incoming),
                field("outgoing", &R::outgoing));
WJ_PROTO_RECORD(Room, true, field("id", &R::id), field("name", &R::name), field("position", &R::position));
// Both flags carry dflt, unlike online in Contact and current in SessionInfo, which are bool too
// but have no presence argument.
WJ_PROTO_RECORD(RoomPresence, true, field("room_id", &R::room_id), field("user_id", &R::user_id),
                field("mic_muted", &R::mic_muted, dflt), field("deafened", &R::deafened, dflt));
WJ_PROTO_RECORD(Guild, true, field("id", &R::id), field("name", &R::name), field("owner_id", &R::owner_id),
                field("rooms", &R::rooms), field("members", &R::members), field("presence", &R::presence));
WJ_PROTO_RECORD(MediaMapEntry, true, field("mid", &R::mid), field("user_id", &R::user_id));
WJ_PROTO_RECORD(MediaResponse, false, field("answer_sdp", &R::answer_sdp),
                field("participant_map_version", &R::participant_map_version),
                field("participant_map", &R::participant_map));
// The debug flag is false for the records that hold a Secret, since that type deliberately has no
// text form.
WJ_PROTO_RECORD(LoginResponse, false, field("user", &R::user), field("session_token", &R::session_token));
WJ_PROTO_RECORD(RegisterResponse, false, field("user", &R::user), field("session_token", &R::session_token),
                field("recovery_code", &R::recovery_code), field("invite_codes", &R::invite_codes));
WJ_PROTO_RECORD(ResetPasswordResponse, false, field("recovery_code", &R::recovery_code));
WJ_PROTO_RECORD(MeResponse, false, field("user", &R::user));
WJ_PROTO_RECORD(SessionInfo, false, field("id", &R::id), field("label", &R::label, opt),
                field("created_at", &R::created_at), field("last_seen_at", &R::last_seen_at),
                field("expires_at", &R::expires_at), field("current", &R::current));
WJ_PROTO_RECORD(SessionsResponse, false, field("sessions", &R::sessions));
WJ_PROTO_RECORD(InviteUser, false, field("id", &R::id), field("login", &R::login),
                field("display_name", &R::display_name));
// used_by is opt while used_at is nullable, although both members are optionals. The two keys
// follow different presence rules, so don't make them alike for symmetry.
WJ_PROTO_RECORD(InviteInfo, false, field("code", &R::code), field("state", &R::state),
                field("created_at", &R::created_at), field("used_by", &R::used_by, opt),
                field("used_at", &R::used_at, nullable));
WJ_PROTO_RECORD(InvitesResponse, false, field("invites", &R::invites));
WJ_PROTO_RECORD(ApiError, false, field("code", &R::code), field("message", &R::message));
WJ_PROTO_RECORD(HealthResponse, false, field("protocol_version", &R::protocol_version),
                field("server_version", &R::server_version), field("server_time", &R::server_time));

}  // namespace wj_proto::json
