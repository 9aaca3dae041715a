// A starter of fake media sessions that succeeds or fails after a delay, and an engine on the test's
// thread talking to the local test service, with a test clock for its retry timers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "temp_dir.hpp"
#include "wj_core/engine.hpp"
#include "wj_core/log.hpp"
#include "wj_core/store.hpp"
#include "wj_test/service.hpp"

namespace wj_core::testing {

using namespace std::chrono_literals;

// Each start takes the next scripted outcome (after its delay); without one it succeeds at once.
class ScriptedStarter final : public services::SessionStarter {
 public:
  // The defaults describe a start that succeeds at once, which is also what start() uses when the
  // script is empty.
  struct Outcome {
    std::optional<wj_media::MediaError> fail;  // none: a new LiveSession
    std::chrono::milliseconds delay{0};
  };
  // Guards the script and the lists below; finished is atomic and is read without it.
  std::mutex m;
  std::deque<Outcome> script;
  std::vector<wj_media::SessionConfig> configs;
  std::vector<std::shared_ptr<wj_media::Signaling>> signalings;
  // Weak, so the starter does not keep a session alive and a test can see when its last owner lets
  // it go. Failed starts add nothing here.
  std::vector<std::weak_ptr<LiveSession>> sessions;  // in the order the starts finished
  std::vector<std::weak_ptr<LiveSession>> by_start;  // in the order they were asked for
  // Shared with the sessions, so the value can still be read after a session is gone. Tests take a
  // default thread id to mean "not released yet".
  std::vector<std::shared_ptr<std::atomic<std::thread::id>>> released;
  // Counts failed starts too. It goes up before the new session is stored, so a test that sees it
  // change may still have to wait for the entry in released.
  std::atomic<int> finished{0};

  boost::asio::awaitable<tl::expected<std::shared_ptr<services::Session>, wj_media::MediaError>> start(
      wj_media::SessionConfig config, std::shared_ptr<wj_media::Signaling> signaling) override {
    Outcome o;
    std::size_t index = 0;
    {
      std::lock_guard lock(m);
      // The start's number is fixed before the delay, so by_start keeps the order of the requests
      // even when a later start finishes earlier.
      index = configs.size();
      configs.push_back(std::move(config));
      signalings.push_back(std::move(signaling));
      if (!script.empty()) {
        o = script.front();
        script.pop_front();
      }
    }
    if (o.delay.count() > 0) {
      // The lock has been given up by now: the delay must not block other starts, and the
      // coroutine may resume on another thread.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, o.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    ++finished;
    if (o.fail) co_return tl::make_unexpected(*o.fail);
    auto s = std::make_shared<LiveSession>();
    {
      std::lock_guard lock(m);
      sessions.push_back(s);
      // A later start can finish first. If start 1 ends before start 0, the list grows to two and
      // slot 0 stays an empty pointer until start 0 succeeds.
      if (by_start.size() <= index) by_start.resize(index + 1);
      by_start[index] = s;
      released.push_back(s->released_on);
    }
    co_return std::shared_ptr<services::Session>(s);
  }
  // Counts the starts asked for, including those that failed or are still waiting.
  std::size_t starts() {
    std::lock_guard lock(m);
    return configs.size();
  }
  // The index counts successful starts: after one failure and one success, the session is at 0.
  // Null when there is no such entry or the session is already destroyed.
  std::shared_ptr<LiveSession> session(std::size_t i) {
    std::lock_guard lock(m);
    return i < sessions.size() ? sessions[i].lock() : nullptr;
  }
  // The session of the i-th start asked for, whichever finished first.
  std::shared_ptr<LiveSession> session_of_start(std::size_t i) {
    std::lock_guard lock(m);
    return i < by_start.size() ? by_start[i].lock() : nullptr;
  }
};

// Log records of the core, kept while the test runs.
struct LogCapture {
  // The receiver holds its own shares of the mutex and the list, so a call that arrives late still
  // has valid objects to write to.
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogCapture() {
    log::set_receiver([m = m, lines = lines](log::Level, std::string_view, std::string_view msg) {
      std::lock_guard lock(*m);
      lines->emplace_back(msg);
    });
  }
  // Tests declare the capture before the rig, so it is destroyed after the engine and is still in
  // place during the rig's shutdown.
  ~LogCapture() { log::set_receiver({}); }
  bool has(std::string_view text) const {
    std::lock_guard lock(*m);
    for (const auto& l : *lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

inline wj_proto::Time test_time() {
  wj_proto::Time t;
  t.utc = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  return t;
}

inline wj_proto::UserId uid(int n) {
  // The number is written as twelve zero-padded decimal digits, so uid(5) ends in 000000000005.
  // Smaller numbers give smaller ids, which tests on ordering rely on. The number must not be
  // negative.
  return *wj_proto::UserId::parse(fmt::format("00000000-0000-4000-8000-{:012}", n));
}

// Used in steps: the constructor starts the service, the test may change config, build() makes the
// engine, and sign_in() fills its state. After that the engine moves forward on the test's thread,
// through send() and the run functions.
struct VoiceRig {
  std::unique_ptr<wj_test::Service> svc;
  TempDir dir;
  CoreConfig config;
  std::shared_ptr<Runtime> runtime;
  // send() below does not use this channel; it passes commands to the engine directly.
  chan::Sender<Command> commands;
  // Empty until build() creates the channels.
  std::optional<chan::CellReceiver<StatePtr>> states;
  std::optional<chan::CellReceiver<SpeakingPtr>> speaking;
  std::unique_ptr<engine::Engine> engine;
  std::shared_ptr<ScriptedStarter> starter = std::make_shared<ScriptedStarter>();
  std::shared_ptr<FakeDevices> devices = std::make_shared<FakeDevices>();
  std::shared_ptr<FakeDiagnostics> diagnostics = std::make_shared<FakeDiagnostics>();
  // Built from the three fakes above, so it has to be declared after them.
  services::Services links{starter, devices, diagnostics};
  // The test clock: every retry timer the engine asks for, fired only when the test says so.
  std::vector<std::pair<std::chrono::milliseconds, engine::Msg>> timers;

  wj_proto::UserId me = uid(1);
  wj_proto::GuildId guild = *wj_proto::GuildId::parse("10000000-0000-4000-8000-000000000001");
  wj_proto::RoomId room_a = *wj_proto::RoomId::parse("20000000-0000-4000-8000-00000000000a");
  wj_proto::RoomId room_b = *wj_proto::RoomId::parse("20000000-0000-4000-8000-00000000000b");
  wj_proto::ConnectionId conn1 = *wj_proto::ConnectionId::parse("30000000-0000-4000-8000-000000000001");
  wj_proto::ConnectionId conn2 = *wj_proto::ConnectionId::parse("30000000-0000-4000-8000-000000000002");

  VoiceRig() {
    // A gtest ASSERT cannot be used in a constructor, so a service that does not start is reported
    // by throwing.
    auto s = wj_test::Service::start({});
    if (!s) throw std::runtime_error(s.error());
    svc = std::move(*s);
  }

  // Settings a test wants to differ must be in config before this call. The address, pins, data
  // folder, token store and client version are overwritten here.
  void build() {
    runtime = *Runtime::build({2, 2, "wj-core"});
    auto [cmd_tx, cmd_rx] = chan::channel<Command>();
    auto [state_tx, state_rx] = chan::cell<StatePtr>(std::make_shared<const AppState>());
    auto [speaking_tx, speaking_rx] = chan::cell<SpeakingPtr>(std::make_shared<const Speaking>());
    commands = std::move(cmd_tx);
    states.emplace(std::move(state_rx));
    speaking.emplace(std::move(speaking_rx));
    config.server.address = svc->base_url();
    config.server.pins = {*wj_updater::parse_pin(svc->pin_hex())};
    config.data_dir = dir.path / "core";
    config.token_store = std::make_shared<MemoryStore>();
    config.client_version = "1.2.3";
    // Made from config.server, so the address and pins must be filled in first.
    auto endpoint = *Endpoint::create(config.server);
    engine::Engine::Parts parts{config,
                                std::move(endpoint),
                                std::move(state_tx),
                                std::move(speaking_tx),
                                std::move(cmd_rx),
                                runtime,
                                nullptr,
                                links};
    // No gateway runs. Tests play its part by setting current_connection and calling
    // voice_ready(), voice_closed() and voice_event() themselves.
    parts.start_gateway = [](Runtime&, const Endpoint&, Secret, std::uint64_t, chan::Sender<engine::GwItem>) {
      return TaskHandle();
    };
    engine = engine::Engine::spawn(std::move(parts));
    // Records the delay and the message instead of waiting; fire_timer() delivers them later. The
    // hook keeps a pointer to the rig, so the rig must stay where it is.
    engine->after = [this](std::chrono::milliseconds d, engine::Msg msg) {
      timers.emplace_back(d, std::move(msg));
    };
  }

  // Signed in as "me" with a guild of two rooms and a current gateway connection.
  void sign_in(std::string token = "token-1") {
    // The state is written straight into the engine without a login request, so the request lists
    // of the tests hold no sign-in traffic.
    engine->current_token = Secret(std::move(token));
    engine->app_state.phase = state::SessionPhase::SignedIn;
    engine->app_state.user = wj_proto::User{me, "me_login", "Me", test_time()};
    wj_proto::Guild g;
    g.id = guild;
    g.name = "Guild";
    g.owner_id = me;
    g.rooms = {wj_proto::Room{room_a, "A", 0}, wj_proto::Room{room_b, "B", 1}};
    engine->app_state.guilds = List<wj_proto::Guild>({g});
    engine->current_connection = conn1;
  }

  void set_presence(std::optional<wj_proto::RoomId> room) {
    // The list is copied, changed and put back as a whole. It needs the guild from sign_in(), as
    // the first element is used unchecked.
    std::vector<wj_proto::Guild> gs(engine->app_state.guilds.begin(), engine->app_state.guilds.end());
    gs[0].presence.clear();
    if (room) gs[0].presence.push_back(wj_proto::RoomPresence{*room, me, false, false});
    engine->app_state.guilds = List<wj_proto::Guild>(std::move(gs));
  }

  // Every join, voice state and leave answered with 204 unless a test scripts otherwise first.
  void answer_room_requests() {
    for (const auto& r : {room_a, room_b}) {
      for (const char* what : {"join", "voice-state", "leave"}) {
        // A repeat of 0 sets no limit. Rules are used in the order they were added, so a test's
        // own answers must be scripted before this call.
        svc->script_http(
            wj_test::HttpRule::on("POST", fmt::format("/v1/rooms/{}/{}", r.to_string(), what), 204)
                .repeat(0));
      }
    }
  }

  // Handled on the calling thread, so the immediate effects on the state can be checked as soon as
  // this returns.
  void send(Command c) { engine->handle(engine::Msg{engine::Msg::Command{std::move(c)}}); }

  // Steps the engine until `done` holds; false after `limit`.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the first step, so one that already holds returns true
    // without moving the engine. To show that something does not happen, use run_for().
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      bool timed_out = false;
      // The short step lets the condition be checked again even when no message comes, as it may
      // depend on the service or the starter rather than on the engine.
      engine->step_for(10ms, timed_out);
    }
    return true;
  }
  // Steps the engine for a while, whatever comes.
  void run_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      bool timed_out = false;
      engine->step_for(5ms, timed_out);
    }
  }

  std::vector<wj_test::RecordedRequest> requests_to(const std::string& suffix) {
    std::vector<wj_test::RecordedRequest> out;
    for (auto& r : svc->requests()) {
      // The length is checked first because the subtraction below is unsigned and would wrap for a
      // path shorter than the suffix.
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(std::move(r));
      }
    }
    return out;
  }

  const state::ActionStatus* status(ActionKind k) const { return engine->app_state.action(k); }
  std::optional<state::MediaStatus> media() const {
    if (!engine->app_state.voice) return std::nullopt;
    return engine->app_state.voice->media;
  }

  // Fires the oldest pending retry timer; returns its delay.
  std::chrono::milliseconds fire_timer() {
    // There must be a pending timer: front() of an empty list is undefined, so tests first wait
    // until the list is filled.
    auto [d, msg] = std::move(timers.front());
    timers.erase(timers.begin());
    // The message is queued, not handled here, so its effect shows after the engine's next steps.
    engine->msg_sender().send(std::move(msg));
    return d;
  }

  ~VoiceRig() {
    // The engine goes first so that it starts no more work, then the runtime gets up to two
    // seconds to wind down, and the service goes last because running tasks may still be talking
    // to it. The runtime is null if build() was never called.
    engine.reset();
    if (runtime) runtime->shutdown(std::chrono::seconds(2));
    svc.reset();
  }
};

}  // namespace wj_core::testing
