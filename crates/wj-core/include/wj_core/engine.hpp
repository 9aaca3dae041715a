// The engine: the single owner of the client state, on the thread "wj-core-main". It takes one item at
// a time from three queues, handles it completely and publishes a fresh snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wj_core/api.hpp"
#include "wj_core/chan.hpp"
#include "wj_core/core.hpp"
#include "wj_core/gateway.hpp"
#include "wj_core/net.hpp"
#include "wj_core/runtime.hpp"
#include "wj_core/state.hpp"
#include "wj_core/voice.hpp"

namespace wj_core::engine {

using state::ActionKind;

// A gateway message with the generation of the task that sent it.
using GwItem = std::pair<std::uint64_t, GwMsg>;

// What one finished request changes.
struct Effect {
  struct None {};
  struct LoggedIn {
    wj_proto::LoginResponse response;
  };
  struct Registered {
    std::shared_ptr<wj_proto::RegisterResponse> response;
  };
  struct RecoveryCode {
    Secret code;
  };
  struct Me {
    wj_proto::User user;
  };
  struct Sessions {
    std::vector<wj_proto::SessionInfo> sessions;
  };
  struct Invites {
    std::vector<wj_proto::InviteInfo> invites;
  };
  struct Guild {
    std::shared_ptr<wj_proto::Guild> guild;
  };
  struct Room {
    GuildId guild;
    wj_proto::Room room;
  };
  struct LoggedOut {};
  struct ReportSent {
    std::string id;
  };
  struct DiagReport {
    std::shared_ptr<const wj_diag::DiagReport> report;
  };
  struct Devices {
    std::vector<state::AudioDevice> devices;
  };
  std::variant<None, LoggedIn, Registered, RecoveryCode, Me, Sessions, Invites, Guild, Room, LoggedOut,
               ReportSent, DiagReport, Devices>
      v;
};

// The engine's internal message; twelve kinds in a fixed order.
struct Msg {
  struct Command {
    wj_core::Command command;
  };
  struct Gateway {
    std::uint64_t generation;
    GwMsg msg;
  };
  struct ReconnectDue {
    std::uint64_t generation;
  };
  struct StableConnected {
    std::uint64_t generation;
  };
  struct Done {
    ActionKind kind;
    tl::expected<Effect, ApiFailure> result;
    // The engine's account count when the request started; none for work that belongs to no account.
    std::optional<std::uint64_t> account = std::nullopt;
  };
  struct Joined {
    std::uint64_t generation;
    wj_proto::ConnectionId connection;
    tl::expected<void, ApiFailure> result;
  };
  struct RejoinDue {
    std::uint64_t generation;
  };
  struct MediaStarted {
    std::uint64_t generation;
    tl::expected<std::shared_ptr<services::Session>, std::string> result;
  };
  struct MediaRetryDue {
    std::uint64_t generation;
  };
  struct SessionEvent {
    std::uint64_t generation;
    wj_media::SessionEvent event;
  };
  struct MediaStats {
    std::uint64_t generation;
    std::optional<double> rtt_ms;
    std::optional<double> loss_pct;
  };
  struct DiagProgress {
    std::uint8_t step;
  };

  std::variant<Command, Gateway, ReconnectDue, StableConnected, Done, Joined, RejoinDue, MediaStarted,
               MediaRetryDue, SessionEvent, MediaStats, DiagProgress>
      v;
};

// Starts one gateway connection task; the real one runs gateway::run. Tests put their own here.
using GatewayStarter = std::function<TaskHandle(Runtime& runtime, const Endpoint& endpoint, Secret token,
                                                std::uint64_t generation, chan::Sender<GwItem> sender)>;
GatewayStarter real_gateway();

// Where the item the loop took came from.
enum class Source : std::uint8_t { Commands = 0, Internal = 1, Gateway = 2 };

class Engine {
 public:
  struct Parts {
    CoreConfig config;
    Endpoint endpoint;
    chan::CellSender<StatePtr> state_tx;
    chan::CellSender<SpeakingPtr> speaking_tx;
    chan::Receiver<wj_core::Command> commands;
    std::shared_ptr<Runtime> runtime;
    GatewayStarter start_gateway = real_gateway();
    services::Services links;
  };

  // Builds the engine: its queues, the API client and the state with the saved settings.
  static std::unique_ptr<Engine> spawn(Parts parts);

  // The main task: startup, the first snapshot, then items until Shutdown or the command queue closes.
  void run();

  // One pass of the loop: wait for an item, handle it, publish. None when the loop has ended
  // (shutdown handled or command queue closed).
  std::optional<Source> step();
  // As step(), but gives up after `limit` with no item (returns none and `timed_out` is set).
  std::optional<Source> step_for(std::chrono::steady_clock::duration limit, bool& timed_out);

  void startup();
  void handle(Msg msg);
  void publish();
  void shutdown();

  // Copies of the internal and gateway senders, for tasks and tests.
  chan::Sender<Msg> msg_sender() const { return msg_tx; }
  chan::Sender<GwItem> gateway_sender() const { return gw_tx; }
  bool ended() const { return ended_; }

  // ---- The record ----
  CoreConfig core_config;
  Endpoint endpoint;
  Api api_client;
  state::AppState app_state;
  chan::CellSender<StatePtr> state_tx;
  std::shared_ptr<chan::CellSender<SpeakingPtr>> speaking_tx;
  chan::Sender<Msg> msg_tx;
  std::optional<Secret> current_token;
  std::optional<TaskHandle> gateway_task;
  chan::Sender<GwItem> gw_tx;
  std::optional<std::string> last_close;
  std::optional<voice::VoiceRt> voice;  // the voice runtime of the joined room

  std::uint64_t generation = 0;
  std::uint32_t attempts = 0;
  std::optional<std::chrono::steady_clock::time_point> connected_since;
  std::uint32_t reconnects = 0;
  std::optional<wj_proto::ConnectionId> current_connection;
  bool ever_connected = false;
  std::uint64_t voice_generation = 0;

  std::shared_ptr<Runtime> runtime;
  // the media engine's and the diagnostic reports' services
  services::Services links;
  // The Speaking cell as voice control writes it: only the live voice runtime's ticks get through.
  std::shared_ptr<voice::SpeakingGate> speaking_gate = std::make_shared<voice::SpeakingGate>(speaking_tx);
  // Queues `msg` on the internal queue after `delay`; when empty, a timer task on the runtime does.
  // Tests put a clock of their own here.
  std::function<void(std::chrono::milliseconds delay, Msg msg)> after;

  // ---- Steps other parts of the engine build on ----
  void start_gateway();
  void command(wj_core::Command cmd);
  void gateway_msg(GwMsg msg);
  void save_settings();

  // ---- Voice connection control ----
  // The join after the command's checks: the room was found in `guild`, is not the current one, and
  // a gateway connection is current.
  void room_join(const wj_proto::RoomId& room, const wj_proto::GuildId& guild);
  void room_leave();
  void rejoin();
  void start_media();
  void send_voice_state();
  void check_voice_presence();
  void drop_voice();
  // At the engine's end: the tasks are aborted and the session is released here, on this thread.
  void shutdown_voice();
  void joined(Msg::Joined m);
  void media_started(Msg::MediaStarted m);
  void rejoin_due(std::uint64_t generation);
  void media_retry_due(std::uint64_t generation);
  void session_event(Msg::SessionEvent m);
  void media_stats(Msg::MediaStats m);
  // Gateway hooks: after a ready has been applied, and at a close that does not sign out.
  void voice_ready();
  void voice_closed();
  // "room_media_map" and "room_media_unavailable"; false for every other event.
  bool voice_event(const wj_proto::GatewayEvent& event);
  // Voice controls handed to the live session, if there is one.
  void live_mic_muted(bool muted);
  void live_deafened(bool deafened);
  void live_volume(const wj_proto::UserId& user, std::uint32_t percent);
  void live_local_mute(const wj_proto::UserId& user, bool muted);
  // The voice, device, noise and diagnostics commands, settings changes and saving included; false
  // for every other command.
  bool voice_command(wj_core::Command& cmd);

  // ---- Devices, noise and diagnostics ----
  void refresh_devices();
  void switch_devices();
  void switch_noise();
  void run_diagnostics(std::optional<wj_diag::RenderInfo> render, bool send);
  void send_report(std::shared_ptr<const wj_diag::DiagReport> report);
  // Results of the device listing, the check and the upload; false for any other kind.
  bool diag_done(Msg::Done& m);
  // Queues `msg` after `delay` through `after`, or a timer task on the runtime.
  void schedule(std::chrono::milliseconds delay, Msg msg);

  // ---- Requests, account commands and the gateway session ----
  // Counts accounts: moves on at every sign-out and at every sign-in or registration that signs a user
  // in. Results of requests started under an older count are dropped, never applied to this account.
  std::uint64_t account = 0;
  // The first 1012 close after a ready is retried at once; the next one waits like any other failure.
  bool fast_retry_used = false;
  // The monotonic clock of the connection status; empty: the system's. Tests put their own here.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::steady_clock::time_point monotonic_now() const;
  // The account, friends, guild and room commands and RetryNow; false for every other command.
  bool account_command(wj_core::Command& cmd);
  void fail(ActionKind kind, state::ActionError error);
  void revoke_session(const wj_proto::Uuid& id);
  void revoke_other_sessions();
  // A finished request: its effect applied and its status written, or its failure shown.
  void done(Msg::Done m);
  void signed_in(Secret token, wj_proto::User user);
  void sign_out(bool server_side);
  // Removes the Pending entries whose answers a new account will drop (voice's too when asked).
  void forget_pending_requests(bool with_voice);

 private:
  Engine(Parts parts, chan::Sender<Msg> msg_tx, chan::Receiver<Msg> msg_rx, chan::Sender<GwItem> gw_tx,
         chan::Receiver<GwItem> gw_rx);

  // Takes one item, trying the queues from a random start; none while all are empty. `closed` is set
  // when the command queue is closed and empty.
  std::optional<std::pair<Source, Msg>> take(bool& closed);
  std::optional<Source> finish_step(Source source, Msg msg);

  chan::Receiver<wj_core::Command> commands_;
  chan::Receiver<Msg> msg_rx_;
  chan::Receiver<GwItem> gw_rx_;
  std::shared_ptr<chan::Notify> notify_;
  GatewayStarter starter_;
  std::minstd_rand rng_;
  bool ended_ = false;
};

}  // namespace wj_core::engine
