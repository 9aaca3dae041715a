// The UI thread's executor (tasks, timers, coroutines, wake-ups from other threads) and a
// small background pool.
//
//   ui::Task tick(ui::Executor& ex) {
//       for (;;) { co_await ex.sleep(std::chrono::milliseconds(500)); ... }
//   }
//   task_ = ex.spawn(tick(ex));     // dropping task_ cancels it
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

namespace ui {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class Executor;

// A coroutine run on the UI executor. Destroying it cancels it: a suspended task is
// destroyed at once, a running one as soon as it next suspends.
class Task {
 public:
  struct State {
    bool cancelled = false;
    bool running = false;
    bool done = false;
    bool detached = false;
    Executor* executor = nullptr;
  };
  struct promise_type {
    std::shared_ptr<State> state = std::make_shared<State>();
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept;
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h), state_(h.promise().state) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})), state_(std::move(o.state_)) {}
  Task& operator=(Task&& o) noexcept;
  ~Task() { cancel(); }

  void cancel();
  bool done() const { return !state_ || state_->done; }
  // Detaches the task: it keeps running until it finishes.
  void detach();

 private:
  friend class Executor;
  Handle h_{};
  std::shared_ptr<State> state_;
};

// Something that tells time to the executor: the real clock, or a manual one in tests.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
};

class ManualTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return now_; }
  void advance(Duration d) { now_ += d; }

 private:
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
};

// A wake-up another thread can give: notify() from anywhere, `co_await n.wait()` on the UI
// thread. Several notifications before the wait count as one.
class Notify {
 public:
  explicit Notify(Executor& ex);
  void notify();
  struct Awaiter {
    Notify* n;
    bool await_ready();
    void await_suspend(std::coroutine_handle<Task::promise_type> h);
    void await_resume() {}
  };
  Awaiter wait() { return {this}; }

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

class Executor {
 public:
  Executor();
  explicit Executor(std::shared_ptr<TimeSource> time);
  ~Executor();

  // Thread-safe: queue a closure for the UI thread.
  void post(std::function<void()> f);
  // UI thread: run f once after d; the returned id cancels it.
  std::uint64_t after(Duration d, std::function<void()> f);
  void cancel_timer(std::uint64_t id);
  Task spawn(Task t);

  struct Sleep {
    Executor* ex;
    Duration d;
    bool await_ready() const { return d <= Duration::zero(); }
    void await_suspend(std::coroutine_handle<Task::promise_type> h);
    void await_resume() {}
  };
  Sleep sleep(Duration d) { return {this, d}; }
  // Gives other work a turn.
  Sleep yield() { return {this, Duration(1)}; }

  Clock::time_point now() const;
  // Runs queued closures and due timers; returns how many ran.
  std::size_t run_ready();
  // The next timer's due time, if any.
  std::optional<Clock::time_point> next_deadline() const;
  bool has_queued() const;
  // Called from post() on any thread so the event loop wakes up.
  void set_waker(std::function<void()> w);
  void resume(std::coroutine_handle<Task::promise_type> h);

 private:
  std::shared_ptr<TimeSource> time_;
  mutable std::mutex m_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> waker_;
  std::multimap<Clock::time_point, std::pair<std::uint64_t, std::function<void()>>> timers_;
  std::uint64_t next_timer_ = 1;
};

// A few worker threads for blocking work; results can come back to the UI thread.
class BackgroundExecutor {
 public:
  explicit BackgroundExecutor(unsigned threads = 2);
  ~BackgroundExecutor();
  void spawn(std::function<void()> f);
  // Runs work on a worker and then done(result) on the UI executor.
  template <class R>
  void run(std::function<R()> work, Executor& ui, std::function<void(R)> done) {
    spawn([work = std::move(work), &ui, done = std::move(done)]() mutable {
      auto r = std::make_shared<R>(work());
      ui.post([r, done = std::move(done)]() mutable { done(std::move(*r)); });
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

}  // namespace ui
