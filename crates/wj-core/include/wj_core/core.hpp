// The public face of the core: start it, hand out handles, stop it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <tl/expected.hpp>

#include "wj_core/chan.hpp"
#include "wj_core/net.hpp"
#include "wj_core/services.hpp"
#include "wj_core/state.hpp"
#include "wj_core/store.hpp"
#include "wj_diag/report.hpp"
#include "wj_media/config.hpp"

namespace wj_core {

using state::ActionKind;
using state::Noise;
using wj_proto::FriendRequestId;
using wj_proto::GuildId;
using wj_proto::RoomId;
using wj_proto::Secret;
using wj_proto::UserId;

// Observer of voice session starts: shown the configuration just before a start (and may change it),
// then the started session.
class MediaProbe {
 public:
  virtual ~MediaProbe() = default;
  virtual void before_start(wj_media::SessionConfig& config) = 0;
  virtual void started(const std::shared_ptr<services::Session>& session) = 0;
};

struct CoreConfig {
  ServerConfig server;
  std::filesystem::path data_dir;  // "settings.json" and the "diag" copies
  std::shared_ptr<TokenStore> token_store;
  std::string client_version;
  std::optional<std::string> device_label;
  std::vector<std::filesystem::path> log_files;
  wj_media::MediaConfig media_config;
  std::optional<std::pair<wj_media::InputSpec, wj_media::OutputSpec>> io_override;
  std::shared_ptr<wj_media::FrameTap> frame_tap;
  std::shared_ptr<MediaProbe> media_probe;

  // The per-user data folder joined with "wj". Without one, a folder under the temporary folder whose
  // name carries the user id, so no other local user can claim it first. Creates nothing.
  static std::filesystem::path default_data_dir();
};

// One operation the UI asks for, plus the shutdown that only Core::stop sends.
struct Command {
  struct Login {
    std::string login;
    Secret password;
  };
  struct Register {
    std::string invite_code;
    std::string login;
    Secret password;
    std::optional<std::string> display_name;
  };
  struct ResetPassword {
    std::string login;
    Secret recovery_code;
    Secret new_password;
  };
  struct AckRecoveryCode {};
  struct Logout {};
  struct ChangePassword {
    Secret current_password;
    Secret new_password;
  };
  struct SetDisplayName {
    std::string name;
  };
  struct LoadSessions {};
  struct RevokeOtherSessions {};
  struct RevokeSession {
    boost::uuids::uuid id;
  };
  struct LoadInvites {};
  struct FriendRequest {
    std::string login;
  };
  struct FriendAccept {
    FriendRequestId id;
  };
  struct FriendDecline {
    FriendRequestId id;
  };
  struct FriendCancel {
    FriendRequestId id;
  };
  struct FriendRemove {
    UserId user;
  };
  struct GuildCreate {
    std::string name;
  };
  struct GuildDelete {
    GuildId guild;
  };
  struct GuildInvite {
    GuildId guild;
    UserId user;
  };
  struct GuildKick {
    GuildId guild;
    UserId user;
  };
  struct GuildLeave {
    GuildId guild;
  };
  struct RoomCreate {
    GuildId guild;
    std::string name;
  };
  struct RoomRename {
    RoomId room;
    std::string name;
  };
  struct RoomDelete {
    RoomId room;
  };
  struct RoomJoin {
    RoomId room;
  };
  struct RoomLeave {};
  struct SetMicMuted {
    bool muted;
  };
  struct SetDeafened {
    bool deafened;
  };
  struct SetVolume {
    UserId user;
    std::uint32_t percent;
  };
  struct SetLocalMute {
    UserId user;
    bool muted;
  };
  struct SetNoise {
    Noise noise;
  };
  struct SetEchoCancellation {
    bool on;
  };
  struct SetDevices {
    std::optional<std::string> input;
    std::optional<std::string> output;
  };
  struct RefreshDevices {};
  struct RetryNow {};
  struct ClearAction {
    ActionKind kind;
  };
  struct RunDiagnostics {
    std::optional<wj_diag::RenderInfo> render;
  };
  struct SendDiagnostics {};
  struct ReportUpdate {
    wj_updater::UpdaterStatus status;
  };
  struct Shutdown {
    std::shared_ptr<chan::OnceSender> reply;
  };

  std::variant<Login, Register, ResetPassword, AckRecoveryCode, Logout, ChangePassword, SetDisplayName,
               LoadSessions, RevokeOtherSessions, RevokeSession, LoadInvites, FriendRequest, FriendAccept,
               FriendDecline, FriendCancel, FriendRemove, GuildCreate, GuildDelete, GuildInvite, GuildKick,
               GuildLeave, RoomCreate, RoomRename, RoomDelete, RoomJoin, RoomLeave, SetMicMuted, SetDeafened,
               SetVolume, SetLocalMute, SetNoise, SetEchoCancellation, SetDevices, RefreshDevices, RetryNow,
               ClearAction, RunDiagnostics, SendDiagnostics, ReportUpdate, Shutdown>
      v;
};

using StatePtr = std::shared_ptr<const AppState>;
using SpeakingPtr = std::shared_ptr<const Speaking>;

// Removes leading and trailing Unicode White_Space.
std::string trim(std::string_view text);

// The UI's handle: every operation only queues one command and returns at once. Results arrive in
// later snapshots of `app_state` and in `speaking`. Commands for a stopped core are dropped.
class CoreHandle {
 public:
  chan::Sender<Command> commands;
  chan::CellReceiver<StatePtr> app_state;
  chan::CellReceiver<SpeakingPtr> speaking;

  void login(std::string_view login, Secret password) const;
  void register_account(std::string invite_code, std::string_view login, Secret password,
                        std::optional<std::string> display_name) const;
  void reset_password(std::string_view login, Secret recovery_code, Secret new_password) const;
  void ack_recovery_code() const;
  void logout() const;
  void change_password(Secret current_password, Secret new_password) const;
  void set_display_name(std::string_view name) const;
  void load_sessions() const;
  void revoke_other_sessions() const;
  void revoke_session(boost::uuids::uuid id) const;
  void load_invites() const;
  void friends_request(std::string_view login) const;
  void friends_accept(FriendRequestId id) const;
  void friends_decline(FriendRequestId id) const;
  void friends_cancel(FriendRequestId id) const;
  void friends_remove(UserId user) const;
  void guild_create(std::string_view name) const;
  void guild_delete(GuildId guild) const;
  void guild_invite(GuildId guild, UserId user) const;
  void guild_kick(GuildId guild, UserId user) const;
  void guild_leave(GuildId guild) const;
  void room_create(GuildId guild, std::string_view name) const;
  void room_rename(RoomId room, std::string_view name) const;
  void room_delete(RoomId room) const;
  void room_join(RoomId room) const;
  void room_leave() const;
  void set_mic_muted(bool muted) const;
  void set_deafened(bool deafened) const;
  void set_volume(UserId user, std::uint32_t percent) const;
  void set_local_mute(UserId user, bool muted) const;
  void set_noise(Noise noise) const;
  void set_echo_cancellation(bool on) const;
  void set_devices(std::optional<std::string> input, std::optional<std::string> output) const;
  void refresh_devices() const;
  void retry_now() const;
  void clear_action(ActionKind kind) const;
  void run_diagnostics(std::optional<wj_diag::RenderInfo> render) const;
  void send_diagnostics() const;
  void report_update(wj_updater::UpdaterStatus status) const;

 private:
  template <class C>
  void queue(C c) const {
    commands.send(Command{std::move(c)});
  }
};

class Core {
 public:
  // Validates the server and the data folder, starts the runtime and the thread "wj-core-main".
  // The error is a finished message for the log; nothing keeps running after a failure.
  // `services` are the media engine's and the diagnostic reports' services this program links.
  static tl::expected<Core, std::string> start(CoreConfig config, services::Services services = {});

  Core(Core&&) noexcept;
  Core& operator=(Core&&) noexcept;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();  // stops the core

  CoreHandle handle() const { return handle_; }
  // Queues the shutdown, waits at most 10 s for its reply, then joins the engine thread. Idempotent.
  void stop();
  static void shutdown(Core core) { core.stop(); }

  bool running() const { return thread_.joinable(); }

 private:
  Core(CoreHandle handle, std::thread thread) : handle_(std::move(handle)), thread_(std::move(thread)) {}
  CoreHandle handle_;
  std::thread thread_;
};

}  // namespace wj_core
