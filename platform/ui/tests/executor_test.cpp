// The UI executor, coroutine tasks, wake-ups from other threads, and entities.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using namespace std::chrono_literals;

// Logs 0 to n - 1, one number after each 500 ms sleep. Both references live on in the suspended
// coroutine, so ex and log must outlive the task.
ui::Task ticker(ui::Executor& ex, std::vector<int>& log, int n) {
  for (int i = 0; i < n; ++i) {
    co_await ex.sleep(500ms);
    log.push_back(i);
  }
}

// The timers are registered out of order, 700 before 100, so the log shows that the due time
// decides and not the order of the calls.
TEST(Executor, TimersRunInDueOrderWhenTimeMoves) {
  ui::Probe probe;
  std::vector<std::string> log;
  auto& ex = probe.app().executor();
  ex.after(700ms, [&] { log.push_back("700"); });
  ex.after(100ms, [&] { log.push_back("100"); });
  auto id = ex.after(200ms, [&] { log.push_back("cancelled"); });
  ex.cancel_timer(id);
  ex.post([&] { log.push_back("now"); });
  // Settling runs posted work but moves no time, so none of the timers is due yet.
  probe.settle();
  EXPECT_EQ(log, (std::vector<std::string>{"now"}));
  probe.advance(150ms);
  EXPECT_EQ(log, (std::vector<std::string>{"now", "100"}));
  // Brings the total to 1150 ms, past both the 700 ms timer and the moment the cancelled one would
  // have fired.
  probe.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"now", "100", "700"}));
}

TEST(Executor, TaskSleepsOnTimersAndEnds) {
  ui::Probe probe;
  std::vector<int> log;
  auto& ex = probe.app().executor();
  ui::Task t = ex.spawn(ticker(ex, log, 3));
  probe.advance(400ms);
  EXPECT_TRUE(log.empty());
  // 600 ms in total: past the first tick at 500, short of the second at 1000.
  probe.advance(200ms);
  EXPECT_EQ(log, (std::vector<int>{0}));
  probe.advance(2s);
  EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(t.done());
}

TEST(Executor, DroppingATaskCancelsIt) {
  ui::Probe probe;
  std::vector<int> log;
  auto& ex = probe.app().executor();
  {
    // The task is destroyed at the end of this block, at 600 ms, with one tick logged and the
    // second sleep pending.
    ui::Task t = ex.spawn(ticker(ex, log, 10));
    probe.advance(600ms);
  }
  // Long enough for the remaining nine ticks, had the task survived.
  probe.advance(5s);
  EXPECT_EQ(log, (std::vector<int>{0}));
}

// Holds the handle of the very task that works on it, so the coroutine can drop its own handle
// while it runs.
struct Owner {
  std::optional<ui::Task> task;
  int steps = 0;
};

ui::Task drops_itself(ui::Executor& ex, Owner& o) {
  ++o.steps;
  o.task.reset();  // the owner goes away while the task runs
  co_await ex.sleep(10ms);
  ++o.steps;  // never reached
}

TEST(Executor, ATaskDroppedWhileRunningStopsAtItsNextWait) {
  ui::Probe probe;
  auto& ex = probe.app().executor();
  Owner o;
  o.task = ex.spawn(drops_itself(ex, o));
  // Far longer than the 10 ms sleep, so a task that was still alive would have raised steps to 2.
  probe.advance(1s);
  EXPECT_EQ(o.steps, 1);
}

// Counts one wake-up per round and ends after the last, which lets the test check both the count
// and done().
ui::Task waiter(ui::Notify& n, std::atomic<int>& seen, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    co_await n.wait();
    ++seen;
  }
}

TEST(Executor, NotifyFromAnotherThreadWakesTheTask) {
  ui::Probe probe;
  auto& ex = probe.app().executor();
  ui::Notify n(ex);
  std::atomic<int> seen{0};
  ui::Task t = ex.spawn(waiter(n, seen, 2));
  // Lets the task run up to its first wait. Nothing has notified it yet, so the count stays 0.
  probe.settle();
  EXPECT_EQ(seen, 0);
  // Joined at once, so the notification has certainly been made before the UI side settles.
  std::thread([&] { n.notify(); }).join();
  probe.settle();
  EXPECT_EQ(seen, 1);
  n.notify();  // before the wait: remembered once
  n.notify();
  probe.settle();
  // Two rounds were asked for, so this second wake-up also finishes the task.
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(t.done());
}

TEST(Executor, BackgroundWorkReportsBackOnTheUiThread) {
  ui::Probe probe;
  auto ui_thread = std::this_thread::get_id();
  std::optional<int> result;
  std::thread::id worker, done_on;
  probe.app().background().run<int>(
      [&] {
        worker = std::this_thread::get_id();
        return 42;
      },
      probe.app().executor(),
      [&](int v) {
        done_on = std::this_thread::get_id();
        result = v;
      });
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The job runs on a real thread, so the loop waits in real time and settles repeatedly to let
  // the result in. The 30 s are only a limit for a job that never reports.
  while (!result && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
    probe.settle();
  }
  // Stops the test here on failure, because the thread ids compared below are set only once the
  // job and its callback have run.
  ASSERT_EQ(result, 42) << "the background job's result never came back to the UI thread";
  EXPECT_NE(worker, ui_thread);
  EXPECT_EQ(done_on, ui_thread);
}

TEST(Executor, RealLoopSleepsUntilWokenFromAnotherThread) {
  ui::App::Options o;
  o.headless = true;
  ui::App app(o);
  std::thread poster;
  std::thread::id ran_on;
  auto r = app.run([&](ui::App& a) {
    poster = std::thread([&a, &ran_on] {
      // Gives the loop time to go idle, so that the post has to wake it.
      std::this_thread::sleep_for(50ms);
      a.executor().post([&a, &ran_on] {
        ran_on = std::this_thread::get_id();
        a.quit();
      });
    });
  });
  // A std::thread must be joined before it is destroyed, and the thread uses app, which lives in
  // this scope.
  poster.join();
  EXPECT_TRUE(r);
  // The posted work has to run on the thread that called run(), not on the one that posted it.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(App, QuitHooksRunBeforeTheLoopEnds) {
  ui::App::Options o;
  o.headless = true;
  ui::App app(o);
  std::vector<std::string> log;
  app.on_quit([&] { log.push_back("hook"); });
  auto r = app.run([&](ui::App& a) { a.executor().after(10ms, [&a] { a.quit(); }); });
  // Logged after run() has returned, so the order of the two entries shows that the hook came
  // first.
  log.push_back("returned");
  EXPECT_TRUE(r);
  EXPECT_EQ(log, (std::vector<std::string>{"hook", "returned"}));
  EXPECT_FALSE(app.open_window({}, {}));  // a quitting application opens nothing
}

TEST(App, ClosingTheLastWindowQuits) {
  ui::App::Options o;
  o.headless = true;
  ui::App app(o);
  bool quit_hook = false;
  app.on_quit([&] { quit_hook = true; });
  auto r = app.run([](ui::App& a) {
    auto w = a.open_window({}, {});
    ASSERT_TRUE(w);
    // Captures a copy of the handle, since w is gone by the time the timer fires. Nothing here
    // calls quit(): closing the window must end the loop by itself.
    a.executor().after(10ms, [w = *w] { (void)w.update([](ui::Window& win) { win.close(); }); });
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(quit_hook);
}

TEST(App, WindowHandleFailsOnceTheWindowIsGone) {
  ui::Probe probe;
  auto h = probe.app().open_window({}, {});
  ASSERT_TRUE(h);
  // Checks that the call succeeded, not that the width is non-zero.
  EXPECT_TRUE(h->update([](ui::Window& w) { return w.viewport_size().width; }));
  (void)h->update([](ui::Window& w) { w.close(); });
  auto again = h->update([](ui::Window&) { return 1; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), ui::Error::window_gone().message);
  probe.app().quit();
  // The error depends on what is gone: a closed window in a running application gives window_gone,
  // while after quit() even the probe's own window gives app_gone.
  auto main = ui::WindowHandle(probe.window().weak_from_this()).update([](ui::Window&) {});
  ASSERT_FALSE(main);
  EXPECT_EQ(main.error().message, ui::Error::app_gone().message);
}

TEST(App, FrozenClockStandsStill) {
  ui::Probe probe;
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  probe.app().freeze_clock(at);
  // Moves the probe's time by 5 s, which a frozen clock must not follow.
  probe.advance(5s);
  EXPECT_EQ(probe.app().now(), at);
  probe.app().unfreeze_clock();
  EXPECT_GT(probe.app().now(), at);
}

// Messages are joined from the outermost error to the innermost cause, separated by a colon and a
// space.
TEST(Errors, ChainJoinsCauses) {
  ui::Error e("снимок не получился", ui::Error("окно не открылось", ui::Error("нет дисплея")));
  EXPECT_EQ(e.chain(), "снимок не получился: окно не открылось: нет дисплея");
}

struct Field {
  std::string text;
};
// Carries no data: the type alone selects which subscribers an emit reaches.
struct Edited {};

TEST(Entity, ObserversAndSubscribersEndWithTheirSubscription) {
  auto field = ui::make_entity<Field>();
  int observed = 0, edits = 0;
  auto obs = field.observe([&] { ++observed; });
  {
    auto sub = field.subscribe<Edited>([&](const Edited&) { ++edits; });
    // Changing the value does not count as a notification: observed ends at 1, from the explicit
    // notify() alone.
    field.update([](Field& f) { f.text = "a"; });
    field.notify();
    field.emit(Edited{});
  }
  // The subscription ended with the block above, so this second event must leave edits at 1.
  field.emit(Edited{});
  obs.reset();
  field.notify();
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(field.read().text, "a");
  auto weak = field.downgrade();
  EXPECT_TRUE(weak.upgrade());
  // Drops the last strong handle. The weak one does not keep the entity alive, so upgrading it now
  // fails.
  field = {};
  EXPECT_FALSE(weak.upgrade());
}

// Counts its own renders, which makes each drawn frame visible to the test.
struct RootView : ui::View {
  int renders = 0;
  ui::Element render(ui::Window&) override {
    ++renders;
    return ui::div().size_full();
  }
};

TEST(Entity, NotifyingTheRootViewRepaintsTheWindow) {
  ui::Probe probe;
  auto root = ui::make_entity<RootView>();
  probe.set_root(root);
  // Taken as a baseline, so the test does not depend on how many frames setting the root draws.
  int before = root->renders;
  probe.settle();
  EXPECT_EQ(root->renders, before);  // nothing asked: no frame
  root.notify();
  probe.settle();
  EXPECT_EQ(root->renders, before + 1);
}

}  // namespace
