// A client engine on the test's own thread, talking to the local test service over real pinned TLS,
// with a test clock for its timers when a test asks for one.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.hpp"
#include "wj_core/engine.hpp"
#include "wj_core/store.hpp"
#include "wj_test/service.hpp"

namespace wj_core::testing {

using namespace std::chrono_literals;
using engine::Msg;
using state::ActionKind;
using state::ActionStatus;
using state::ConnectionStatus;
using state::SessionPhase;

inline std::unique_ptr<wj_test::Service> start_service(wj_test::Options options = {}) {
  options.also_ipv6 = false;
  auto svc = wj_test::Service::start(std::move(options));
  EXPECT_TRUE(svc) << (svc ? "" : svc.error());
  return svc ? std::move(*svc) : nullptr;
}

inline wj_test::SeededUser seed(wj_test::Service& svc, std::string login, std::size_t invites = 0) {
  wj_test::SeedUser s;
  s.login = login;
  s.password = login + "-password-1";
  s.extra_invites = invites;
  auto u = svc.add_user(s);
  EXPECT_TRUE(u) << (u ? "" : u.error());
  return u ? *u : wj_test::SeededUser{};
}

struct Client {
  TempDir dir;
  std::shared_ptr<TokenStore> store = std::make_shared<MemoryStore>();
  std::optional<std::string> address;  // the server address as configured; the service's own when none
  std::shared_ptr<Runtime> runtime;
  chan::Sender<Command> commands;
  std::optional<chan::CellReceiver<StatePtr>> states;
  std::unique_ptr<engine::Engine> engine;

  // The test clock: timers wait here until the test fires them.
  bool manual_timers = false;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::mutex m;
  std::vector<std::pair<std::chrono::milliseconds, Msg>> timers;

  void build(const wj_test::Service& svc) {
    runtime = *Runtime::build({2, 8, "wj-core"});  // as many blocking threads as the real core
    auto [cmd_tx, cmd_rx] = chan::channel<Command>();
    auto [state_tx, state_rx] = chan::cell<StatePtr>(std::make_shared<const AppState>());
    auto [speaking_tx, speaking_rx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());
    commands = std::move(cmd_tx);
    states.emplace(std::move(state_rx));
    ServerConfig server{address.value_or(svc.base_url()), {*wj_updater::parse_pin(svc.pin_hex())}};
    CoreConfig config;
    config.server = server;
    config.data_dir = dir.path / "core";
    config.token_store = store;
    config.device_label = "тестовый стенд";
    engine::Engine::Parts parts{std::move(config),      *Endpoint::create(server), std::move(state_tx),
                                std::move(speaking_tx), std::move(cmd_rx),         runtime,
                                engine::real_gateway(), services::Services{}};
    engine = engine::Engine::spawn(std::move(parts));
    if (manual_timers) {
      engine->after = [this](std::chrono::milliseconds d, Msg msg) {
        std::lock_guard lock(m);
        timers.emplace_back(d, std::move(msg));
      };
      engine->clock = [this] { return now; };
    }
    engine->startup();
    engine->publish();
  }

  const AppState& state() const { return engine->app_state; }
  const ActionStatus* action(ActionKind k) const { return state().action(k); }
  template <class C>
  void send(C c) {
    commands.send(Command{std::move(c)});
  }

  // Handles items until `pred` holds on the engine's state; false when `limit` passes first.
  bool pump_until(const std::function<bool(const AppState&)>& pred, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(state())) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return false;
      bool timed_out = false;
      engine->step_for(left, timed_out);
      if (engine->ended()) return pred(state());
    }
    return true;
  }
  // Until the kind's status is no longer Pending (and exists).
  bool settle(ActionKind k, std::chrono::milliseconds limit = 30s) {
    return pump_until(
        [k](const AppState& s) {
          auto* a = s.action(k);
          return a && !a->is<ActionStatus::Pending>();
        },
        limit);
  }
  // Sends a command whose kind starts afresh and waits for its final status.
  bool run(Command c, ActionKind k, std::chrono::milliseconds limit = 30s) {
    engine->app_state.actions.erase(k);  // the test owns the engine's thread between steps
    commands.send(std::move(c));
    return settle(k, limit);
  }
  // Handles whatever arrives within `window`.
  void pump_for(std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return;
      bool timed_out = false;
      engine->step_for(left, timed_out);
    }
  }
  bool connected() const { return state().connection.is<ConnectionStatus::Connected>(); }
  bool sign_in(const std::string& login, const std::string& password) {
    send(Command::Login{login, Secret(password)});
    return pump_until([](const AppState& s) {
      return s.phase == SessionPhase::SignedIn && s.connection.is<ConnectionStatus::Connected>();
    });
  }

  // Takes the timers set so far.
  std::vector<std::pair<std::chrono::milliseconds, Msg>> take_timers() {
    std::lock_guard lock(m);
    return std::exchange(timers, {});
  }
  // Lets the clock run to the timer and delivers its message.
  void fire(std::pair<std::chrono::milliseconds, Msg> t) {
    now += t.first;
    engine->msg_sender().send(std::move(t.second));
  }

  std::string connection_id() const {
    return engine->current_connection ? engine->current_connection->to_string() : std::string();
  }

  ~Client() {
    engine.reset();
    if (runtime) runtime->shutdown(std::chrono::seconds(2));
  }
};

inline std::string failed_text(const ActionStatus* s) {
  if (!s) return "<none>";
  if (auto* f = std::get_if<ActionStatus::Failed>(&s->v)) return f->error.message;
  return s->is<ActionStatus::Pending>() ? "<pending>" : "<done>";
}

}  // namespace wj_core::testing
