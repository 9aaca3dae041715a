// An engine on the test's own thread, with a real runtime and a recording gateway starter.
#pragma once

#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "temp_dir.hpp"
#include "wj_core/engine.hpp"
#include "wj_core/store.hpp"

namespace wj_core::testing {

// Gives a config with one default-made pin. EngineRig's gateway starter ignores the endpoint built
// from it, so the address is not dialled there.
inline ServerConfig test_server(std::string address = "https://127.0.0.1:9") {
  ServerConfig c;
  c.address = std::move(address);
  c.pins.push_back(wj_updater::Pin{});
  return c;
}

// Set dir, store and links first, then call build(). After that the test drives the engine itself
// with startup(), step() or run(), on its own thread.
struct EngineRig {
  TempDir dir;
  std::shared_ptr<TokenStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Runtime> runtime;
  chan::Sender<Command> commands;
  std::optional<chan::CellReceiver<StatePtr>> states;
  std::mutex m;
  // One entry for each gateway start, in order. Guarded by m, so read it through generations().
  std::vector<std::uint64_t> gateway_generations;
  std::unique_ptr<engine::Engine> engine;
  services::Services links;

  void build() {
    runtime = *Runtime::build({2, 2, "wj-core"});
    auto [cmd_tx, cmd_rx] = chan::channel<Command>();
    auto [state_tx, state_rx] = chan::cell<StatePtr>(std::make_shared<const AppState>());
    auto [speaking_tx, speaking_rx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());
    commands = std::move(cmd_tx);
    states.emplace(std::move(state_rx));
    CoreConfig config;
    config.server = test_server();
    config.data_dir = dir.path / "core";
    config.token_store = store;
    engine::Engine::Parts parts{std::move(config),
                                *Endpoint::create(test_server()),
                                std::move(state_tx),
                                std::move(speaking_tx),
                                std::move(cmd_rx),
                                runtime,
                                nullptr,
                                links};
    // Stands in for the real connection: it notes the generation and returns a task that sleeps
    // for an hour, so the engine sees a gateway that is still running.
    parts.start_gateway = [this](Runtime& rt, const Endpoint&, Secret, std::uint64_t generation,
                                 chan::Sender<engine::GwItem>) {
      {
        std::lock_guard lock(m);
        gateway_generations.push_back(generation);
      }
      // a connection that never ends by itself
      return rt.spawn([]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
      }());
    };
    engine = engine::Engine::spawn(std::move(parts));
  }

  std::vector<std::uint64_t> generations() {
    std::lock_guard lock(m);
    return gateway_generations;
  }
  // Counts snapshots: zero after build(), plus one for each publish.
  std::uint64_t published() const { return engine->state_tx.version(); }
  // The last published state, not the live one. A change made directly in app_state shows only
  // after publish() or a step.
  StatePtr snapshot() const { return states->borrow(); }

  // The engine goes first, while its runtime still exists. The runtime is null if build() never
  // ran or a test has released it.
  ~EngineRig() {
    engine.reset();
    if (runtime) runtime->shutdown(std::chrono::seconds(2));
  }
};

// A close message for the given generation. A number other than the engine's current one makes it
// stale.
inline engine::GwItem closed_item(std::uint64_t generation) {
  return {generation, GwMsg{GwMsg::Closed{"test", std::nullopt}}};
}

}  // namespace wj_core::testing
