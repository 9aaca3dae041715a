/*
 * Runs the loop that owns the application state: take one message, handle it, publish a snapshot.
 * Messages come from three queues: commands from the handle, results and timers from the engine's
 * own tasks, and gateway items. Request tasks work on copies and report back through msg_tx, so
 * their results are applied to app_state on the loop's thread. The generation number ties gateway
 * messages and reconnect timers to the connection they came from, and older ones are dropped.
 */
#include "wj_core/engine.hpp"

#include <fmt/format.h>

#include "wj_core/log.hpp"
#include "wj_core/store.hpp"

namespace wj_core::engine {
namespace {
constexpr std::string_view kTarget = "wj_core::engine";

// Merges several lambdas into one visitor, so std::visit picks the overload that fits the
// alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The job runner holds the runtime weakly because api_client is copied into tasks that run on that
// runtime; a strong pointer there would let the tasks keep it alive.
Engine::Engine(Parts parts, chan::Sender<Msg> msg_tx_, chan::Receiver<Msg> msg_rx,
               chan::Sender<GwItem> gw_tx_, chan::Receiver<GwItem> gw_rx)
    : core_config(std::move(parts.config)),
      endpoint(std::move(parts.endpoint)),
      api_client(endpoint.api_base(), wj_updater::pinned_agent(endpoint.pins()),
                 [rt = std::weak_ptr<Runtime>(parts.runtime)](std::function<void()> job) {
                   // a runtime that is gone takes its waiting requests with it
                   if (auto r = rt.lock()) r->spawn_blocking(std::move(job));
                 }),
      state_tx(std::move(parts.state_tx)),
      speaking_tx(std::make_shared<chan::CellSender<SpeakingPtr>>(std::move(parts.speaking_tx))),
      msg_tx(std::move(msg_tx_)),
      gw_tx(std::move(gw_tx_)),
      runtime(std::move(parts.runtime)),
      links(std::move(parts.links)),
      commands_(std::move(parts.commands)),
      msg_rx_(std::move(msg_rx)),
      gw_rx_(std::move(gw_rx)),
      notify_(commands_.notify()),
      starter_(std::move(parts.start_gateway)),
      rng_(std::random_device{}()) {
  app_state.settings = store::load_settings(core_config.data_dir);
}

std::unique_ptr<Engine> Engine::spawn(Parts parts) {
  // The two inner queues share the command queue's notifier, so a single wait wakes for all three.
  // It is fetched before parts is moved away.
  auto notify = parts.commands.notify();
  auto [msg_tx, msg_rx] = chan::channel<Msg>(notify);
  auto [gw_tx, gw_rx] = chan::channel<GwItem>(notify);
  return std::unique_ptr<Engine>(
      new Engine(std::move(parts), std::move(msg_tx), std::move(msg_rx), std::move(gw_tx), std::move(gw_rx)));
}

void Engine::run() {
  startup();
  publish();
  while (step()) {
  }
}

// Polls each queue at most once, from a random start, so a busy queue cannot starve the others.
// With first = 2 the order is 2, 0, 1. An empty result with closed unset means there is nothing to
// do yet.
std::optional<std::pair<Source, Msg>> Engine::take(bool& closed) {
  closed = false;
  const unsigned first = std::uniform_int_distribution<unsigned>(0, 2)(rng_);
  for (unsigned i = 0; i < 3; ++i) {
    switch (static_cast<Source>((first + i) % 3)) {
      case Source::Commands: {
        std::optional<wj_core::Command> c;
        const auto r = commands_.try_recv(c);
        if (r == chan::Recv::Item) return std::pair{Source::Commands, Msg{Msg::Command{std::move(*c)}}};
        // Only the command queue can end the loop: the engine itself holds a sender for each of
        // the other two.
        if (r == chan::Recv::Closed) {
          closed = true;
          return std::nullopt;
        }
        break;
      }
      case Source::Internal: {
        std::optional<Msg> m;
        if (msg_rx_.try_recv(m) == chan::Recv::Item) return std::pair{Source::Internal, std::move(*m)};
        break;
      }
      case Source::Gateway: {
        std::optional<GwItem> g;
        if (gw_rx_.try_recv(g) == chan::Recv::Item) {
          return std::pair{Source::Gateway, Msg{Msg::Gateway{g->first, std::move(g->second)}}};
        }
        break;
      }
    }
  }
  return std::nullopt;
}

// Shutdown bypasses handle and publish. The reply goes out after shutdown() has returned, so
// Core::stop, waiting for it, knows that voice and gateway were told to end.
std::optional<Source> Engine::finish_step(Source source, Msg msg) {
  if (auto* c = std::get_if<Msg::Command>(&msg.v)) {
    if (auto* s = std::get_if<wj_core::Command::Shutdown>(&c->command.v)) {
      shutdown();
      if (s->reply) s->reply->send();
      ended_ = true;
      return std::nullopt;
    }
  }
  handle(std::move(msg));
  publish();
  return source;
}

std::optional<Source> Engine::step() {
  if (ended_) return std::nullopt;
  for (;;) {
    // The epoch must be read before the queues are polled: an item that arrives between take and
    // wait then changes the epoch and the wait returns at once. Read afterwards, that item could
    // lie unnoticed.
    const auto seen = notify_->epoch();
    bool closed = false;
    if (auto item = take(closed)) return finish_step(item->first, std::move(item->second));
    if (closed) {
      shutdown();
      ended_ = true;
      return std::nullopt;
    }
    notify_->wait(seen);
  }
}

// Like step, but with a time limit. An empty result means the time ran out if timed_out is set,
// and that the engine has ended if not.
std::optional<Source> Engine::step_for(std::chrono::steady_clock::duration limit, bool& timed_out) {
  timed_out = false;
  if (ended_) return std::nullopt;
  // Fixed once before the loop, so wake-ups that bring no item do not stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto seen = notify_->epoch();
    bool closed = false;
    if (auto item = take(closed)) return finish_step(item->first, std::move(item->second));
    if (closed) {
      shutdown();
      ended_ = true;
      return std::nullopt;
    }
    if (!notify_->wait_until(seen, deadline)) {
      timed_out = true;
      return std::nullopt;
    }
  }
}

void Engine::startup() {
  // Having no token store counts the same as a store that holds no token: both lead to SignedOut
  // without a warning.
  auto loaded = core_config.token_store ? core_config.token_store->load()
                                        : tl::expected<std::optional<Secret>, std::string>(std::nullopt);
  if (!loaded) {
    log::warn(kTarget, fmt::format("wj-core: связка ключей: {}", loaded.error()));
    app_state.phase = state::SessionPhase::SignedOut;
    return;
  }
  if (!*loaded) {
    app_state.phase = state::SessionPhase::SignedOut;
    return;
  }
  current_token = std::move(**loaded);
  app_state.phase = state::SessionPhase::Restoring;
  app_state.connection.v = state::ConnectionStatus::Connecting{};
  start_gateway();
}

void Engine::handle(Msg msg) {
  std::visit(Overload{
                 [&](Msg::Command& m) { command(std::move(m.command)); },
                 [&](Msg::Gateway& m) {
                   // Items of a replaced gateway may still be queued after its task was aborted;
                   // their older generation gives them away.
                   if (m.generation == generation) gateway_msg(std::move(m.msg));
                 },
                 [&](Msg::ReconnectDue& m) {
                   // The timer may fire after the token was dropped or after RetryNow has already
                   // started a gateway, and then it must do nothing.
                   if (current_token && !gateway_task && m.generation == generation) start_gateway();
                 },
                 [&](Msg::StableConnected& m) {
                   if (m.generation != generation) return;
                   if (auto* c = std::get_if<state::ConnectionStatus::Connected>(&app_state.connection.v)) {
                     c->restored = false;
                   }
                 },
                 [&](Msg::Done& m) {
                   // diag_done looks at the result first; a true return ends the handling here.
                   if (diag_done(m)) return;
                   done(std::move(m));
                 },
                 [&](Msg::Joined& m) { joined(std::move(m)); },
                 [&](Msg::RejoinDue& m) { rejoin_due(m.generation); },
                 [&](Msg::MediaStarted& m) { media_started(std::move(m)); },
                 [&](Msg::MediaRetryDue& m) { media_retry_due(m.generation); },
                 [&](Msg::SessionEvent& m) { session_event(std::move(m)); },
                 [&](Msg::MediaStats& m) { media_stats(std::move(m)); },
                 [&](Msg::DiagProgress& m) { app_state.diagnostics.progress = m.step; },
             },
             msg.v);
}

// finish_step calls this after handle has returned, so the snapshot it sends holds the whole
// effect of a message.
void Engine::publish() {
  // The copy shares every list with the engine's state; only what changes later gets copied then.
  state_tx.send(std::make_shared<const state::AppState>(app_state));
}

void Engine::shutdown() {
  shutdown_voice();
  if (gateway_task) {
    auto task = std::move(*gateway_task);
    gateway_task.reset();
    task.abort();
  }
}

void Engine::start_gateway() {
  if (!current_token) return;
  // Raised before the old task is aborted: if that one ran as generation 3, the new one is 4, and
  // a queued item marked 3 fails the comparison in handle.
  ++generation;
  if (gateway_task) {
    auto old = std::move(*gateway_task);
    gateway_task.reset();
    old.abort();
  }
  gateway_task = starter_(*runtime, endpoint, *current_token, generation, gw_tx);
}

void Engine::command(wj_core::Command cmd) {
  using C = wj_core::Command;
  // Each of these returns true when it took the command, so what reaches the visitor below was
  // claimed by neither.
  if (voice_command(cmd)) return;
  if (account_command(cmd)) return;
  std::visit(Overload{
                 [&](C::AckRecoveryCode&) {
                   app_state.recovery_code.reset();
                   app_state.invite_codes.clear();
                 },
                 [&](C::ClearAction& c) { app_state.actions.erase(c.kind); },
                 [&](C::ReportUpdate& c) { app_state.updater = std::move(c.status); },
                 // the loop ends the engine on Shutdown before any command is handled
                 [&](C::Shutdown&) {},
                 // voice_command and account_command have taken every other command
                 [&](auto&) {},
             },
             cmd.v);
}

void Engine::save_settings() {
  // A failed save is only logged; the settings in app_state stay in effect for this run.
  if (auto r = store::save_settings(core_config.data_dir, app_state.settings); !r) {
    log::warn(kTarget, fmt::format("wj-core: настройки не сохранены: {}", r.error().message()));
  }
}

// The starter is handed over through Parts, so the engine does not depend on how a gateway is run.
// The inner lambda packs generation and message into the pair that the gateway queue carries.
GatewayStarter real_gateway() {
  return [](Runtime& rt, const Endpoint& endpoint, Secret token, std::uint64_t generation,
            chan::Sender<GwItem> sender) {
    GwSender send = [tx = std::move(sender)](std::uint64_t g, GwMsg msg) {
      return tx.send({g, std::move(msg)});
    };
    return rt.spawn(gateway::run(endpoint, std::move(token), generation, std::move(send)));
  };
}

}  // namespace wj_core::engine
