// The client state the engine publishes and the screens read: plain data and pure queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wj_core/list.hpp"
#include "wj_media/level.hpp"
#include "wj_proto/records.hpp"
#include "wj_updater/status.hpp"

namespace wj_diag {
struct DiagReport;
}

namespace wj_core::state {

using wj_proto::Contact;
using wj_proto::FriendRequestId;
using wj_proto::Guild;
using wj_proto::GuildId;
using wj_proto::IncomingFriendRequest;
using wj_proto::InviteInfo;
using wj_proto::OutgoingFriendRequest;
using wj_proto::Room;
using wj_proto::RoomId;
using wj_proto::RoomPresence;
using wj_proto::Secret;
using wj_proto::SessionInfo;
using wj_proto::User;
using wj_proto::UserId;

// ---- Persisted audio settings ----

enum class Noise : std::uint8_t { Off = 0, Normal = 1, Strong = 2 };

struct Settings {
  std::optional<std::string> input_device;   // none: the system's default capture device
  std::optional<std::string> output_device;  // none: the system's default playback device
  Noise noise = Noise::Normal;
  bool echo_cancellation = true;
  bool mic_muted = false;
  bool deafened = false;
  std::map<UserId, std::uint32_t> volumes;  // a user without an entry plays at 100
  std::set<UserId> local_mutes;
  bool operator==(const Settings&) const = default;
};

// ---- Session and connection ----

enum class SessionPhase : std::uint8_t { SignedOut, Ended, Restoring, SignedIn };

struct ConnectionStatus {
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    bool restored = false;
    bool operator==(const Connected&) const = default;
  };
  struct Reconnecting {
    std::uint32_t attempt = 1;
    bool operator==(const Reconnecting&) const = default;
  };
  struct OfflineUntil {
    std::chrono::steady_clock::time_point until;
    std::uint32_t attempt = 4;
    bool operator==(const OfflineUntil&) const = default;
  };
  std::variant<Offline, Connecting, Connected, Reconnecting, OfflineUntil> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
  bool operator==(const ConnectionStatus&) const = default;
};

// ---- Voice ----

enum class MediaStatus : std::uint8_t { Connecting = 0, Connected = 1, Reconnecting = 2 };

struct VoiceState {
  std::optional<double> rtt_ms;
  std::optional<double> loss_pct;
  GuildId guild;
  RoomId room;
  MediaStatus media = MediaStatus::Connecting;
  bool operator==(const VoiceState&) const = default;
};

using wj_media::Level;

// ---- Diagnostics ----

struct Diagnostics {
  // The last report built; shared by every snapshot, never copied.
  std::shared_ptr<const wj_diag::DiagReport> report;
  // The id the server gave the last uploaded report, and when the upload succeeded.
  std::optional<std::pair<std::string, std::chrono::system_clock::time_point>> sent;
  std::optional<std::uint8_t> progress;  // 1..4 while a check runs
  bool busy = false;
  bool operator==(const Diagnostics&) const = default;
};

struct AudioDevice {
  std::string id;
  std::string name;
  bool input = false;
  bool is_default = false;
  bool operator==(const AudioDevice&) const = default;
};

// ---- Per-action status ----

enum class ActionKind : std::uint8_t {
  Login,
  Register,
  ResetPassword,
  ChangePassword,
  SetDisplayName,
  Logout,
  LoadSessions,
  RevokeOtherSessions,
  RevokeSession,
  LoadInvites,
  FriendRequest,
  FriendAccept,
  FriendDecline,
  FriendCancel,
  FriendRemove,
  GuildCreate,
  GuildRename,
  GuildDelete,
  GuildInvite,
  GuildKick,
  GuildLeave,
  RoomCreate,
  RoomRename,
  RoomDelete,
  RoomJoin,
  Devices,
  RunDiagnostics,
  SendDiagnostics,
};
inline constexpr std::size_t kActionKinds = 28;

enum class Field : std::uint8_t {
  InviteCode,
  Login,
  Password,
  CurrentPassword,
  RecoveryCode,
  DisplayName,
  Name
};

enum class ErrorKind : std::uint8_t {
  Network,
  InvalidCredentials,
  RateLimited,
  InvalidInvite,
  LoginTaken,
  WeakPassword,
  InvalidInput,
  NotFound,
  Forbidden,
  Conflict,
  LimitReached,
  Unavailable,
  Server,
};

struct ActionError {
  ErrorKind kind = ErrorKind::Server;
  std::optional<Field> field;
  std::string message;  // a finished Russian sentence
  std::optional<std::uint32_t> retry_after_secs;
  bool operator==(const ActionError&) const = default;
};

struct Outcome {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Guild {
    GuildId id;
    bool operator==(const Guild&) const = default;
  };
  struct Room {
    RoomId id;
    bool operator==(const Room&) const = default;
  };
  struct DiagReport {
    std::string id;  // may be empty
    bool operator==(const DiagReport&) const = default;
  };
  std::variant<None, Guild, Room, DiagReport> v;
  bool operator==(const Outcome&) const = default;
};

struct ActionStatus {
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Done {
    Outcome outcome;
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    ActionError error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Pending, Done, Failed> v;

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
  bool operator==(const ActionStatus&) const = default;
};

// ---- Rows and results of the queries ----

struct VoiceParticipant {
  std::string login;
  std::string display_name;
  UserId user_id;
  std::uint32_t volume = 100;
  bool online = false;
  bool is_self = false;
  bool locally_muted = false;
  bool mic_muted = false;
  bool deafened = false;
  bool operator==(const VoiceParticipant&) const = default;
};

struct ActiveRoom {
  const Guild* guild;
  const Room* room;
  std::vector<const Contact*> members;
};

struct InviteTarget {
  const Guild* guild;
  bool is_member;
};

// ---- The snapshot ----

struct AppState {
  SessionPhase phase = SessionPhase::Restoring;
  std::optional<User> user;
  std::optional<UserId> invited_by;
  ConnectionStatus connection;
  List<Contact> friends;
  List<IncomingFriendRequest> incoming;
  List<OutgoingFriendRequest> outgoing;
  List<Guild> guilds;  // each guild's rooms stay in room order (sort_rooms)
  std::optional<VoiceState> voice;
  Settings settings;
  List<AudioDevice> devices;
  std::optional<List<InviteInfo>> invites;    // none until loaded once
  std::optional<List<SessionInfo>> sessions;  // none until loaded once
  std::optional<Secret> recovery_code;
  std::vector<Secret> invite_codes;
  std::map<ActionKind, ActionStatus> actions;
  Diagnostics diagnostics;
  // The updater status the shell reported last.
  std::optional<wj_updater::UpdaterStatus> updater;

  // Queries. Pointers point into this snapshot and stay valid while it is held.
  const Guild* room_guild(const RoomId& room) const;
  const Guild* guild(const GuildId& id) const;
  const ActionStatus* action(ActionKind kind) const;
  bool is_owner(const GuildId& id) const;
  std::vector<const Contact*> friends_online() const;
  std::vector<const Contact*> room_members(const RoomId& room) const;
  std::vector<ActiveRoom> active_rooms() const;
  std::vector<InviteTarget> invite_targets(const UserId& user) const;
  std::vector<VoiceParticipant> voice_participants() const;
};

// Puts one guild's rooms into room order: position ascending, then id; equal keys keep their order.
void sort_rooms(std::vector<Room>& rooms);

}  // namespace wj_core::state

namespace wj_core {

// The latest speaking levels, published beside the state.
struct Speaking {
  std::optional<state::Level> own;
  std::map<state::UserId, state::Level> remote;
  bool mic_muted = false;
  bool operator==(const Speaking&) const = default;
};

using state::AppState;

}  // namespace wj_core
