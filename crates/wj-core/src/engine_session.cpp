// The engine's side of the gateway session: ready, events and closes, the reconnection back-off and
// the connection status, and the two transitions around it all, sign-in and sign-out.
#include <fmt/format.h>

#include "wj_core/backoff.hpp"
#include "wj_core/engine.hpp"
#include "wj_core/events.hpp"
#include "wj_core/log.hpp"

namespace wj_core::engine {
namespace {

constexpr std::string_view kTarget = "wj_core::engine";
constexpr auto kStableAfter = std::chrono::seconds(3);
constexpr std::uint16_t kServiceRestart = 1012;

using state::ConnectionStatus;
using state::SessionPhase;

// The server ends a session it was asked to end: that is the user's own sign-out, not an ending by
// the server, whichever of the answer and the close comes first.
bool ended_by_server(const state::AppState& s) {
  const auto* logout = s.action(state::ActionKind::Logout);
  return !(logout && logout->is<state::ActionStatus::Pending>());
}

}  // namespace

std::chrono::steady_clock::time_point Engine::monotonic_now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

void Engine::gateway_msg(GwMsg msg) {
  if (auto* r = std::get_if<GwMsg::Ready>(&msg.v)) {
    if (!r->ready) return;
    const bool restored = ever_connected;
    if (ever_connected) ++reconnects;
    ever_connected = true;
    attempts = 0;
    connected_since = monotonic_now();
    fast_retry_used = false;
    current_connection = r->ready->connection_id;
    state::apply_ready(app_state, *r->ready);
    app_state.phase = SessionPhase::SignedIn;
    app_state.connection.v = ConnectionStatus::Connected{restored};
    if (restored)
      schedule(std::chrono::duration_cast<std::chrono::milliseconds>(kStableAfter),
               Msg{Msg::StableConnected{generation}});
    voice_ready();
    return;
  }
  if (auto* e = std::get_if<GwMsg::Event>(&msg.v)) {
    if (std::holds_alternative<wj_proto::SessionEnded>(e->event)) {
      sign_out(ended_by_server(app_state));
      return;
    }
    if (voice_event(e->event)) return;
    state::apply_event(app_state, e->event);
    check_voice_presence();
    return;
  }
  auto& closed = std::get<GwMsg::Closed>(msg.v);
  gateway_task.reset();  // the task has ended by itself
  current_connection.reset();
  const bool had_ready = connected_since.has_value();
  connected_since.reset();
  last_close = closed.code ? fmt::format("код {}: {}", *closed.code, closed.reason) : closed.reason;
  log::info(kTarget, fmt::format("wj-core: gateway закрыт: {} {}",
                                 closed.code ? fmt::format("Some({})", *closed.code) : std::string("None"),
                                 closed.reason));
  if (closed.code == 4001 || closed.code == 4003) {
    sign_out(ended_by_server(app_state));
    return;
  }
  voice_closed();

  std::chrono::milliseconds delay{0};
  // A restarting service is tried again at once, but only once per ready: a server that keeps
  // answering 1012 gets the ordinary back-off instead of a loop without pause.
  if (closed.code == kServiceRestart && had_ready && !fast_retry_used) {
    fast_retry_used = true;
  } else {
    const std::uint32_t n = attempts;
    attempts = n + 1;
    delay = jitter(BACKOFF[std::min<std::uint32_t>(n, 4)]);
  }
  if (!ever_connected && attempts <= 1) {
    app_state.connection.v = ConnectionStatus::Connecting{};
  } else if (attempts >= 4) {
    app_state.connection.v = ConnectionStatus::OfflineUntil{monotonic_now() + delay, attempts};
  } else {
    app_state.connection.v = ConnectionStatus::Reconnecting{attempts == 0 ? 1 : attempts};
  }
  schedule(delay, Msg{Msg::ReconnectDue{generation}});
}

void Engine::signed_in(Secret token, wj_proto::User user) {
  // a new account: whatever is still on its way for the old one is dropped when it arrives
  ++account;
  const bool other_user = !app_state.user || app_state.user->id != user.id;
  forget_pending_requests(other_user);
  if (other_user) {
    // nothing of the previous account may show under this one
    drop_voice();
    current_connection.reset();
    app_state.invited_by.reset();
    app_state.friends.clear();
    app_state.incoming.clear();
    app_state.outgoing.clear();
    app_state.guilds.clear();
    app_state.invites.reset();
    app_state.sessions.reset();
  }
  if (auto saved =
          core_config.token_store ? core_config.token_store->save(token) : tl::expected<void, std::string>();
      !saved) {
    log::warn(kTarget, fmt::format("wj-core: токен не сохранён в связке ключей: {}", saved.error()));
  }
  current_token = std::move(token);
  app_state.user = std::move(user);
  app_state.phase = SessionPhase::SignedIn;
  app_state.connection.v = ConnectionStatus::Connecting{};
  ever_connected = false;
  attempts = 0;
  start_gateway();
}

void Engine::sign_out(bool server_side) {
  if (core_config.token_store) {
    if (auto cleared = core_config.token_store->clear(); !cleared) {
      log::warn(kTarget, fmt::format("wj-core: связка ключей: {}", cleared.error()));
    }
  }
  current_token.reset();
  ++account;
  ++generation;
  if (gateway_task) {
    auto task = std::move(*gateway_task);
    gateway_task.reset();
    task.abort();
  }
  current_connection.reset();
  drop_voice();  // also empties the Speaking cell

  state::AppState next;
  next.settings = std::move(app_state.settings);
  next.devices = std::move(app_state.devices);
  next.diagnostics = std::move(app_state.diagnostics);
  next.updater = std::move(app_state.updater);
  next.phase = server_side ? SessionPhase::Ended : SessionPhase::SignedOut;
  app_state = std::move(next);
}

}  // namespace wj_core::engine
