/*
 * Drives the engine one item at a time on the test's thread and checks what it publishes.
 * Commands, internal messages and gateway items wait in three queues; step() takes one item,
 * handles it and publishes a snapshot, and run() repeats this until a shutdown or until the
 * command queue closes. Gateway work carries a generation number, so messages from an older
 * connection can be told apart and dropped. The tests cover start-up from a stored token, fairness
 * between the queues, reconnects, the ways the loop ends, and what happens to work that outlives
 * the engine.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "engine_rig.hpp"
#include "fakes.hpp"
#include "test_ids.hpp"
#include "wj_core/log.hpp"

namespace wj_core::engine {
namespace {

using state::ActionKind;
using state::ActionStatus;
using state::ConnectionStatus;
using state::SessionPhase;
using testing::closed_item;
using testing::EngineRig;

// A token store whose reads fail. It counts them so a test can show that the engine asks once
// only; the counter is mutable because load() is const.
struct FailingStore final : TokenStore {
  tl::expected<std::optional<Secret>, std::string> load() const override {
    ++loads;
    return tl::make_unexpected(std::string("Cannot autolaunch D-Bus without X11 $DISPLAY"));
  }
  tl::expected<void, std::string> save(const Secret&) const override { return {}; }
  tl::expected<void, std::string> clear() const override { return {}; }
  mutable int loads = 0;
};

// Takes over the process-wide log receiver for its lifetime. The receiver holds a pointer to this
// object, so the destructor has to remove it. Records are kept under the mutex, as lines may come
// from other threads.
struct LogCapture {
  std::mutex m;
  std::vector<std::tuple<log::Level, std::string, std::string>> records;
  LogCapture() {
    log::set_receiver([this](log::Level l, std::string_view t, std::string_view msg) {
      std::lock_guard lock(m);
      records.emplace_back(l, std::string(t), std::string(msg));
    });
  }
  ~LogCapture() { log::set_receiver({}); }
};

TEST(Engine, StartWithoutStoredToken) {
  EngineRig rig;
  rig.build();
  rig.engine->startup();
  rig.engine->publish();
  auto s = rig.snapshot();
  EXPECT_EQ(s->phase, SessionPhase::SignedOut);
  EXPECT_TRUE(s->connection.is<ConnectionStatus::Offline>());
  EXPECT_TRUE(rig.generations().empty());
  EXPECT_FALSE(rig.engine->gateway_task);
}

TEST(Engine, StartWithStoredTokenOpensTheGatewayWithGenerationOne) {
  EngineRig rig;
  ASSERT_TRUE(rig.store->save(Secret("tok")));
  rig.build();
  rig.engine->startup();
  rig.engine->publish();
  auto s = rig.snapshot();
  EXPECT_EQ(s->phase, SessionPhase::Restoring);
  EXPECT_TRUE(s->connection.is<ConnectionStatus::Connecting>());
  EXPECT_EQ(rig.generations(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(rig.engine->gateway_task);
  ASSERT_TRUE(rig.engine->current_token);
  EXPECT_EQ(rig.engine->current_token->expose(), "tok");
}

// A store that cannot be read is treated like an empty one, apart from one warning. The extra
// message and step give the engine a chance to read the store again, and the count must stay at 1.
TEST(Engine, UnreadableTokenStoreSignsOutWithOneWarningAndNoRetry) {
  LogCapture logs;
  EngineRig rig;
  auto failing = std::make_shared<FailingStore>();
  rig.store = failing;
  rig.build();
  rig.engine->startup();
  rig.engine->publish();
  EXPECT_EQ(rig.snapshot()->phase, SessionPhase::SignedOut);
  rig.engine->msg_sender().send(Msg{Msg::DiagProgress{1}});
  rig.engine->step();
  EXPECT_EQ(failing->loads, 1);
  std::lock_guard lock(logs.m);
  ASSERT_EQ(logs.records.size(), 1u);
  EXPECT_EQ(std::get<0>(logs.records[0]), log::Level::Warn);
  EXPECT_EQ(std::get<1>(logs.records[0]), "wj_core::engine");
  EXPECT_EQ(std::get<2>(logs.records[0]),
            "wj-core: связка ключей: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST(Engine, SavedSettingsAreInTheStateFromTheStart) {
  EngineRig rig;
  state::Settings saved;
  saved.mic_muted = true;
  saved.noise = state::Noise::Off;
  // Saved before build(), and startup() is not called at all: the settings are loaded while the
  // engine is being made.
  ASSERT_TRUE(store::save_settings(rig.dir.path / "core", saved));
  rig.build();
  rig.engine->publish();
  EXPECT_EQ(rig.snapshot()->settings, saved);
}

// Fills each queue with 3000 items and takes all 9000 by single steps. Every step must publish
// exactly once, and no queue may be starved or reordered.
TEST(Engine, EverySourceTakesTurnsAndKeepsItsOwnOrder) {
  EngineRig rig;
  ASSERT_TRUE(rig.store->save(Secret("tok")));
  rig.build();
  rig.engine->startup();
  constexpr int kEach = 3000;
  auto msg_tx = rig.engine->msg_sender();
  auto gw_tx = rig.engine->gateway_sender();
  for (int i = 0; i < kEach; ++i) {
    rig.commands.send(Command{Command::ClearAction{ActionKind::Login}});
    // The value runs from 1 to 250 and starts again, which fits in a byte: i = 249 gives 250 and i
    // = 250 gives 1. The check below works out the same number from its own count.
    msg_tx.send(Msg{Msg::DiagProgress{static_cast<std::uint8_t>(i % 250 + 1)}});
    gw_tx.send(closed_item(0));  // stale: dropped, yet still one item
  }
  int first_third[3] = {0, 0, 0};
  int internal_seen = 0;
  for (int i = 0; i < 3 * kEach; ++i) {
    const auto before = rig.published();
    auto src = rig.engine->step();
    ASSERT_TRUE(src);
    ASSERT_EQ(rig.published(), before + 1) << "one snapshot after every item";
    // Only the first 3000 steps are counted. No queue can run empty before then, since each one
    // holds 3000 items.
    if (i < kEach) ++first_third[static_cast<int>(*src)];
    if (*src == Source::Internal) {
      // within one queue the items come in the order they were sent
      ASSERT_EQ(rig.engine->app_state.diagnostics.progress, internal_seen % 250 + 1);
      ++internal_seen;
    }
  }
  // while all three queues hold items each is taken about a third of the time
  for (int n : first_third) {
    // An even share is 1000, so between 751 and 1249 is accepted. The order of choice between
    // queues is not fixed, hence the wide margin.
    EXPECT_GT(n, kEach / 3 - 250);
    EXPECT_LT(n, kEach / 3 + 250);
  }
}

TEST(Engine, StaleGatewayMessagesChangeNothingButStillPublish) {
  EngineRig rig;
  ASSERT_TRUE(rig.store->save(Secret("tok")));
  rig.build();
  rig.engine->startup();
  rig.engine->publish();
  const auto before = *rig.snapshot();
  const auto published = rig.published();
  rig.engine->gateway_sender().send(closed_item(0));
  // The running connection has generation 1, so both an older number and one not yet reached count
  // as stale.
  rig.engine->gateway_sender().send(closed_item(7));
  EXPECT_EQ(rig.engine->step(), Source::Gateway);
  EXPECT_EQ(rig.engine->step(), Source::Gateway);
  EXPECT_EQ(rig.published(), published + 2);
  EXPECT_EQ(rig.snapshot()->phase, before.phase);
  EXPECT_EQ(rig.snapshot()->connection, before.connection);
  EXPECT_EQ(rig.generations(), std::vector<std::uint64_t>{1});
}

TEST(Engine, ReconnectDueStartsOnlyWhenCurrentAndNoTaskRuns) {
  EngineRig rig;
  ASSERT_TRUE(rig.store->save(Secret("tok")));
  rig.build();
  rig.engine->startup();
  // Sends one reconnect message and handles it with one step, so each call below is complete when
  // it returns.
  auto due = [&](std::uint64_t g) {
    rig.engine->msg_sender().send(Msg{Msg::ReconnectDue{g}});
    rig.engine->step();
  };
  due(1);  // a task still runs
  EXPECT_EQ(rig.generations(), std::vector<std::uint64_t>{1});
  rig.engine->gateway_task.reset();  // as when its connection closed
  due(0);                            // stale
  EXPECT_EQ(rig.generations(), std::vector<std::uint64_t>{1});
  // With the right number, no task and a token still held, a new connection starts and takes the
  // next generation, 2.
  due(1);
  EXPECT_EQ(rig.generations(), (std::vector<std::uint64_t>{1, 2}));
  rig.engine->gateway_task.reset();
  rig.engine->current_token.reset();  // signed out meanwhile
  due(2);
  EXPECT_EQ(rig.generations(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(Engine, StableConnectedClearsTheRestoredFlagOfItsOwnGeneration) {
  EngineRig rig;
  ASSERT_TRUE(rig.store->save(Secret("tok")));
  rig.build();
  rig.engine->startup();
  // Set by hand, as no real connection is made here. A message for generation 0 must leave the
  // flag alone, and one for generation 1 clears it.
  rig.engine->app_state.connection.v = ConnectionStatus::Connected{true};
  rig.engine->msg_sender().send(Msg{Msg::StableConnected{0}});
  rig.engine->step();
  EXPECT_EQ(rig.snapshot()->connection, ConnectionStatus{ConnectionStatus::Connected{true}});
  rig.engine->msg_sender().send(Msg{Msg::StableConnected{1}});
  rig.engine->step();
  EXPECT_EQ(rig.snapshot()->connection, ConnectionStatus{ConnectionStatus::Connected{false}});
}

TEST(Engine, ShutdownWaitsBehindEarlierCommandsAndEndsTheLoop) {
  EngineRig rig;
  ASSERT_TRUE(rig.store->save(Secret("tok")));
  rig.build();
  for (auto k : {ActionKind::Login, ActionKind::Register, ActionKind::Logout}) {
    rig.engine->app_state.actions[k] = ActionStatus{ActionStatus::Pending{}};
  }
  auto [reply_tx, reply_rx] = chan::once();
  rig.commands.send(Command{Command::ClearAction{ActionKind::Login}});
  rig.commands.send(Command{Command::ClearAction{ActionKind::Register}});
  rig.commands.send(Command{Command::Shutdown{std::make_shared<chan::OnceSender>(std::move(reply_tx))}});
  rig.commands.send(Command{Command::ClearAction{ActionKind::Logout}});
  // run() does the start-up itself and returns only after the shutdown command, so everything
  // below is checked on a stopped engine.
  rig.engine->run();

  // A wait of zero seconds is enough because the reply was sent before run() returned.
  EXPECT_EQ(reply_rx.wait_for(std::chrono::seconds(0)), chan::Reply::Received);
  EXPECT_EQ(rig.published(), 3u) << "startup and the two commands; nothing for the shutdown";
  auto s = rig.snapshot();
  EXPECT_FALSE(s->action(ActionKind::Login));
  EXPECT_FALSE(s->action(ActionKind::Register));
  EXPECT_TRUE(s->action(ActionKind::Logout)) << "the command after the shutdown is never handled";
  EXPECT_FALSE(rig.engine->gateway_task) << "the gateway task was stopped";
  EXPECT_FALSE(rig.engine->step());
}

TEST(Engine, ClosedCommandQueueEndsTheLoopWithoutAReply) {
  EngineRig rig;
  rig.build();
  rig.engine->startup();
  rig.engine->publish();
  { auto gone = std::move(rig.commands); }
  // The block above destroyed the only command sender. A step on the closed, empty queue returns
  // no source instead of waiting, and publishes nothing.
  EXPECT_FALSE(rig.engine->step());
  EXPECT_TRUE(rig.engine->ended());
  EXPECT_EQ(rig.published(), 1u);
}

TEST(Engine, WaitingLoopWakesForAnItemFromAnotherThread) {
  EngineRig rig;
  rig.build();
  auto tx = rig.engine->msg_sender();
  std::thread t([tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tx.send(Msg{Msg::DiagProgress{3}});
  });
  // The sender sleeps 20 ms, so this call is normally already waiting when the message comes. If
  // it is not, the item is simply taken at once and the result is the same.
  EXPECT_EQ(rig.engine->step(), Source::Internal);
  t.join();
  EXPECT_EQ(rig.snapshot()->diagnostics.progress, 3);
}

TEST(Engine, SimpleCommandsChangeTheState) {
  EngineRig rig;
  rig.build();
  rig.engine->app_state.recovery_code = Secret("code");
  rig.engine->app_state.invite_codes = {Secret("a"), Secret("b")};
  wj_updater::UpdaterStatus first{"1.0.0", wj_updater::update_state::Checking{}, {}, {}, {}};
  wj_updater::UpdaterStatus second{"1.0.0", wj_updater::update_state::Idle{}, {}, std::string("сбой"), {}};
  rig.commands.send(Command{Command::AckRecoveryCode{}});
  rig.commands.send(Command{Command::ClearAction{ActionKind::Devices}});  // no entry: nothing happens
  rig.commands.send(Command{Command::ReportUpdate{first}});
  rig.commands.send(Command{Command::ReportUpdate{second}});
  // One step for each of the four commands; a fifth would wait for an item that never comes.
  for (int i = 0; i < 4; ++i) rig.engine->step();
  auto s = rig.snapshot();
  EXPECT_FALSE(s->recovery_code);
  EXPECT_TRUE(s->invite_codes.empty());
  EXPECT_TRUE(s->actions.empty());
  EXPECT_EQ(s->updater, second) << "the last status reported replaces the one before";
}

TEST(Engine, SnapshotIsNotChangedByLaterWork) {
  EngineRig rig;
  rig.build();
  rig.engine->app_state.guilds =
      std::vector<state::Guild>{state::Guild{testing::id<state::GuildId>(1), "g", {}, {}, {}, {}}};
  rig.engine->publish();
  auto first = rig.snapshot();
  // The list is changed through modify() after a snapshot was taken. The first snapshot must keep
  // the name "g", since readers may hold it for as long as they like.
  rig.engine->app_state.guilds.modify(0, [](state::Guild& g) { g.name = "renamed"; });
  rig.engine->app_state.phase = SessionPhase::SignedIn;
  rig.engine->publish();
  EXPECT_EQ(first->guilds[0].name, "g");
  // Restoring is the phase of a new engine, as startup() was not called here.
  EXPECT_EQ(first->phase, SessionPhase::Restoring);
  EXPECT_EQ(rig.snapshot()->guilds[0].name, "renamed");
}

TEST(Engine, SettingsSaveFailureIsLoggedAndTheStateKeepsTheChange) {
  LogCapture logs;
  EngineRig rig;
  rig.build();
  // the core's folder cannot be created: a file stands in its place
  std::ofstream(rig.dir.path / "core") << "x";
  rig.engine->app_state.settings.mic_muted = true;
  // Called after build(), so the settings were loaded before the file blocked the folder. The
  // failure is only logged and the change in memory stays.
  rig.engine->save_settings();
  EXPECT_TRUE(rig.engine->app_state.settings.mic_muted);
  std::lock_guard lock(logs.m);
  ASSERT_EQ(logs.records.size(), 1u);
  EXPECT_EQ(std::get<2>(logs.records[0]).rfind("wj-core: настройки не сохранены: ", 0), 0u);
}

TEST(Engine, SessionStartedForNothingIsReleasedOffTheEngineThread) {
  // no voice runtime exists, so a started session is stale: it must shut down, but not on the
  // engine's thread, because releasing a session waits for its media threads
  struct Spy : testing::LiveSession {
    // Points at the test's promise, which must still be alive when the session is destroyed.
    std::promise<std::string>* released_on;
    ~Spy() override { released_on->set_value(thread_name()); }
  };
  EngineRig rig;
  rig.build();
  std::promise<std::string> released_on;
  auto session = std::make_shared<Spy>();
  session->released_on = &released_on;
  // The session is moved into the message so that the test keeps no reference. With one left here,
  // the destructor would not run when the engine lets go.
  rig.engine->msg_sender().send(
      Msg{Msg::MediaStarted{1, std::shared_ptr<services::Session>(std::move(session))}});
  // Names the test's thread, which acts as the engine's here, so a release on it would give
  // "engine-under-test" and not the runtime's "wj-core".
  set_thread_name("engine-under-test");
  rig.engine->step();
  EXPECT_EQ(released_on.get_future().get(), "wj-core");
}

TEST(Engine, AbandonedRequestOutlivesTheEngineSafely) {
  EngineRig rig;
  rig.build();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<bool> delivered;
  std::promise<void> started;
  // a request stuck in a blocking call: it owns its sender and nothing of the engine
  rig.runtime->spawn_blocking([tx = rig.engine->msg_sender(), released, &delivered, &started] {
    started.set_value();
    released.wait();
    delivered.set_value(tx.send(Msg{Msg::Done{ActionKind::Login, Effect{Effect::None{}}}}));
  });
  // Makes sure that the blocking call has really begun before the engine is taken away.
  started.get_future().wait();
  { auto gone = std::move(rig.commands); }
  EXPECT_FALSE(rig.engine->step());
  rig.engine.reset();
  // False means the 100 ms ran out with work still going: the blocked call cannot end until
  // release is set below.
  EXPECT_FALSE(rig.runtime->shutdown(std::chrono::milliseconds(100)));
  rig.runtime.reset();
  release.set_value();
  // get() waits for the late call, which now finds no receiver, so its send reports false.
  EXPECT_FALSE(delivered.get_future().get()) << "the engine is gone: the late result is dropped";
}

}  // namespace
}  // namespace wj_core::engine
