#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wj_core/chan.hpp"
#include "wj_core/runtime.hpp"

namespace wj_core {
namespace {

TEST(Runtime, ThreadsCarryTheRuntimeName) {
  auto rt = Runtime::build({2, 2, "wj-core"});
  ASSERT_TRUE(rt);
  std::promise<std::string> worker, blocking;
  // a coroutine lambda must not capture: its closure is gone once the coroutine first suspends
  (*rt)->spawn_detached([](std::promise<std::string>& worker) -> asio::awaitable<void> {
    worker.set_value(thread_name());
    co_return;
  }(worker));
  (*rt)->spawn_blocking([&] { blocking.set_value(thread_name()); });
  EXPECT_EQ(worker.get_future().get(), "wj-core");
  EXPECT_EQ(blocking.get_future().get(), "wj-core");
  EXPECT_TRUE((*rt)->shutdown(std::chrono::seconds(2)));
}

// The workers carry the voice's remote frames: they run at a raised nice level where the system
// allows one (as root here), the blocking pool at the process's own.
TEST(Runtime, WorkersRunRaisedAndTheBlockingPoolDoesNot) {
  bool may_raise = false;
  std::thread([&] { may_raise = ::setpriority(PRIO_PROCESS, 0, -1) == 0; }).join();
  auto rt = Runtime::build({2, 2, "wj-core"});
  ASSERT_TRUE(rt);
  auto nice_now = [] { return ::getpriority(PRIO_PROCESS, 0); };
  std::promise<int> worker, blocking;
  (*rt)->spawn_detached([](std::promise<int>& worker, int (*nice_now)()) -> asio::awaitable<void> {
    worker.set_value(nice_now());
    co_return;
  }(worker, +nice_now));
  (*rt)->spawn_blocking([&] { blocking.set_value(nice_now()); });
  const int w = worker.get_future().get(), b = blocking.get_future().get();
  EXPECT_EQ(b, nice_now());
  if (may_raise) {
    EXPECT_LT(w, b);
  } else {
    EXPECT_LE(w, b);
  }
  EXPECT_TRUE((*rt)->shutdown(std::chrono::seconds(2)));
}

// A handler that waits for another queued handler must not stall it: idle workers take queued work.
TEST(Runtime, QueuedWorkRunsWhileAWorkerIsBusy) {
  auto rt = Runtime::build({4, 1, "wj-core"});
  ASSERT_TRUE(rt);
  auto& io = (*rt)->io();
  for (int round = 0; round < 5; ++round) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto waited = std::make_shared<std::promise<bool>>();
    asio::post(io, [&io, flag, waited] {
      // queued from a worker, as a task's continuation is
      asio::post(io, [flag] { flag->store(true); });
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (!flag->load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      waited->set_value(flag->load());
    });
    ASSERT_TRUE(waited->get_future().get()) << "round " << round;
  }
  EXPECT_TRUE((*rt)->shutdown(std::chrono::seconds(2)));
}

// Stuck blocking calls (long exchanges) never keep a later short one from running.
TEST(Runtime, BlockingWorkRunsWhileEveryPoolThreadIsStuck) {
  auto rt = Runtime::build({2, 8, "wj-core"});
  ASSERT_TRUE(rt);
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  for (int i = 0; i < 12; ++i) (*rt)->spawn_blocking([gate] { gate.wait(); });
  std::promise<void> ran;
  (*rt)->spawn_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the short call waited for the stuck ones";
  release->set_value();
  EXPECT_TRUE((*rt)->shutdown(std::chrono::seconds(2)));
}

TEST(Runtime, AbortedTaskStopsAtItsNextWait) {
  auto rt = Runtime::build({2, 1, "wj-core"});
  ASSERT_TRUE(rt);
  auto [tx, rx] = chan::channel<std::string>();
  auto handle = (*rt)->spawn([](chan::Sender<std::string> tx) -> asio::awaitable<void> {
    tx.send("started");
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    tx.send(ec ? "aborted" : "slept");
  }(tx));
  EXPECT_EQ(rx.recv(), "started");
  handle.abort();
  EXPECT_EQ(rx.recv(), "aborted");
  EXPECT_TRUE((*rt)->shutdown(std::chrono::seconds(2)));
}

TEST(Runtime, ShutdownCancelsWaitingTasks) {
  auto rt = Runtime::build({1, 1, "wj-core"});
  ASSERT_TRUE(rt);
  auto alive = std::make_shared<int>(0);
  std::promise<void> waiting;
  (*rt)->spawn_detached([](std::shared_ptr<int>, std::promise<void>& waiting) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting.set_value();
    co_await t.async_wait(asio::use_awaitable);
  }(alive, waiting));
  waiting.get_future().wait();
  EXPECT_TRUE((*rt)->shutdown(std::chrono::seconds(2))) << "a sleeping task does not hold the shut-down";
  rt->reset();
  EXPECT_EQ(alive.use_count(), 1) << "the cancelled task released what it held";
}

TEST(Runtime, HungBlockingWorkIsAbandonedAndFinishesSafelyLater) {
  auto rt = Runtime::build({1, 2, "wj-core"});
  ASSERT_TRUE(rt);
  auto [tx, rx] = chan::channel<int>();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  std::promise<bool> sent_after;
  (*rt)->spawn_blocking([tx, released, &started, &sent_after] {
    started.set_value();
    released.wait();
    // everything here is owned by the job: the runtime and the receiver are long gone
    sent_after.set_value(tx.send(1));
  });
  started.get_future().wait();
  EXPECT_FALSE((*rt)->shutdown(std::chrono::milliseconds(100))) << "the hung job is abandoned, not awaited";
  rt->reset();
  { auto gone = std::move(rx); }
  release.set_value();
  EXPECT_FALSE(sent_after.get_future().get()) << "its late message finds the queue closed";
}

TEST(RuntimeDeathTest, ProcessExitsCleanlyWithAbandonedWorkStillRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    auto rt = Runtime::build({1, 1, "wj-core"});
    auto [tx, rx] = chan::channel<int>();
    (*rt)->spawn_blocking([tx] {
      for (;;) {
        tx.send(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*rt)->shutdown(std::chrono::milliseconds(50));
    rt->reset();
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace wj_core
