// A session's tasks on the runtime wait for what they serve (a state report, a statistics report,
// an event) instead of looking every few milliseconds: while nothing happens, the runtime runs
// none of their handlers.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../src/session_impl.hpp"
#include "wj_media/session.hpp"
#include "wj_media/wake.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs the context's handlers for a while; returns how many ran.
std::size_t run_while(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  return io.run_for(d);
}

// Runs handlers until `cond` holds, at most 10 s.
bool run_until(asio::io_context& io, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    run_while(io, 20ms);
  }
  return true;
}

TEST(Wake, KeptOnceTimesOutAndCrossesThreads) {
  asio::io_context io;
  Wake w(io.get_executor());
  std::vector<int> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Two wake-ups given before the wait: one is kept.
        seen.push_back(co_await w.wait_for(10s) ? 1 : 0);
        seen.push_back(co_await w.wait_for(50ms) ? 1 : 0);
        // One from another thread ends a long wait.
        seen.push_back(co_await w.wait_for(60s) ? 1 : 0);
      },
      asio::detached);
  w.notify();
  w.notify();
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 0}));
  std::thread([&] { w.notify(); }).join();
  ASSERT_TRUE(run_until(io, [&] { return seen.size() == 3; })) << "the wake-up from another thread was lost";
  EXPECT_EQ(seen.back(), 1);
}

TEST(IdleTasks, SupervisorRunsNothingUntilAStateArrivesAndEndsWithItsQueue) {
  asio::io_context io;
  auto shared = std::make_shared<SessionShared>();
  shared->inner = std::make_shared<Inner>();
  shared->rebuild_wake = std::make_shared<Wake>(io.get_executor());
  auto [tx, rx] = channel<StateMsg>();
  asio::co_spawn(io, supervise(shared, std::move(rx)), asio::detached);
  run_while(io, 50ms);
  EXPECT_EQ(run_while(io, 300ms), 0u) << "the supervisor ran while no state arrived";
  // A report (for no connection: ignored) wakes it.
  std::thread([&] { tx.send({1, PcState::Disconnected}); }).join();
  EXPECT_GT(run_while(io, 100ms), 0u);
  EXPECT_EQ(run_while(io, 300ms), 0u);
  // The last sender gone: the task ends and the runtime has nothing left.
  tx.reset();
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(io.stopped()) << "the supervisor did not end with its queue";
}

// A connection whose statistics request is answered when the test says so.
class HeldPc final : public PeerConn {
 public:
  std::mutex m;
  std::function<void(std::optional<StatsSnapshot>)> pending;
  PcState state() const override { return PcState::Connected; }
  void close() override {}
  std::uint64_t candidates_seen() const override { return 0; }
  void restart_ice() override {}
  void request_stats(std::function<void(std::optional<StatsSnapshot>)> done) override {
    std::lock_guard l(m);
    pending = std::move(done);
  }
  bool asked() {
    std::lock_guard l(m);
    return static_cast<bool>(pending);
  }
  void answer(StatsSnapshot s) {
    std::function<void(std::optional<StatsSnapshot>)> done;
    {
      std::lock_guard l(m);
      done = std::move(pending);
      pending = nullptr;
    }
    done(s);
  }
};

TEST(IdleTasks, StatisticsWaitForTheReportItself) {
  asio::io_context io;
  auto shared = std::make_shared<SessionShared>();
  shared->inner = std::make_shared<Inner>();
  auto pc = std::make_shared<HeldPc>();
  shared->inner->conn = Conn{pc, std::make_shared<TaskList>(), 1};
  asio::co_spawn(io, stats_loop(shared), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return pc->asked(); }));
  EXPECT_EQ(run_while(io, 300ms), 0u) << "the statistics task ran while the report was outstanding";
  StatsSnapshot s;
  s.packets_received = 77;
  std::thread([&] { pc->answer(s); }).join();
  ASSERT_TRUE(run_until(io, [&] {
    std::lock_guard l(shared->inner->stats_m);
    return shared->inner->stats.packets_received == 77;
  }));
  shared->inner->closed = true;
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
}

TEST(IdleTasks, EventReceiverWaitsForTheBus) {
  asio::io_context io;
  EventBus bus;
  EventReceiver rx(bus.state());
  std::vector<SessionEvent> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto e = co_await rx.recv())
          if (auto* ev = std::get_if<SessionEvent>(&*e)) got.push_back(*ev);
        ended = true;
      },
      asio::detached);
  run_while(io, 50ms);
  EXPECT_EQ(run_while(io, 300ms), 0u) << "the receiver ran while no event came";
  std::thread([&] { bus.send(SessionEvent{SessionEvent::Lost{}}); }).join();
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], SessionEvent{SessionEvent::Lost{}});
  std::thread([&] {
    bus.send(SessionEvent{SessionEvent::Restored{0}});
    bus.close();
  }).join();
  ASSERT_TRUE(run_until(io, [&] { return ended; })) << "events read: " << got.size();
  EXPECT_EQ(got.size(), 2u);
}

TEST(IdleTasks, DeviceFollowUpSleepsBetweenItsChecks) {
  asio::io_context io;
  auto shared = std::make_shared<SessionShared>();
  shared->inner = std::make_shared<Inner>();
  auto seen = EventReceiver(shared->bus.state());
  auto [tx, rx] = channel<DeviceEvent>();
  auto events = std::make_shared<ChanReceiver<DeviceEvent>>(std::move(rx));
  asio::co_spawn(io, device_loop(shared, events), asio::detached);
  run_while(io, 50ms);
  // Five checks of the lost flags a second; a loop that looked every 10 ms would run some 100.
  EXPECT_LT(run_while(io, 1000ms), 40u);
  // An event is handled at once and forwarded.
  DeviceEvent e;
  std::thread([&] { tx.send(e); }).join();
  ASSERT_TRUE(run_until(io, [&] { return seen.try_recv().has_value(); }));
  shared->inner->closed = true;
  tx.reset();
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(io.stopped());
}

}  // namespace
