/*
 * Runs callbacks and coroutines on the thread that calls run_ready(). post() and after() fill a
 * queue and a timer map under a lock; run_ready() empties them and calls each entry with the lock
 * released. A coroutine waiting in Sleep or Notify continues through such an entry, which goes by
 * way of resume(). The flags in the shared Task::State decide who destroys a coroutine frame, so
 * that it happens once. BackgroundExecutor is separate: a pool of threads with its own queue.
 */
#include "ui/executor.hpp"

#include "wj_thread/alt_stack.hpp"

namespace ui {

namespace {
class RealTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
};
}  // namespace

void Task::promise_type::Final::await_suspend(std::coroutine_handle<promise_type> h) noexcept {
  // A copy of the shared pointer, because destroying the frame takes the promise with it.
  auto st = h.promise().state;
  st->done = true;
  st->running = false;
  // A cancelled task that reached its end while running is freed here; otherwise its owner frees it.
  if (st->cancelled || st->detached) h.destroy();
}

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    // The task held so far is cancelled before its handle is overwritten.
    cancel();
    h_ = std::exchange(o.h_, {});
    state_ = std::move(o.state_);
  }
  return *this;
}

// Takes the handle out first, so a second call does nothing. A suspended frame is destroyed at
// once; callbacks still queued for it hold only a weak pointer to the state and find it gone. A
// running frame, for example a task cancelling itself, cannot be destroyed under its own feet and
// is only marked.
void Task::cancel() {
  if (!h_) return;
  auto h = std::exchange(h_, {});
  auto st = std::move(state_);
  if (st->done) {
    if (!st->cancelled) h.destroy();
    return;
  }
  st->cancelled = true;
  if (!st->running) h.destroy();
  // A running task is destroyed when it next suspends (see the awaiters).
}

// Gives up ownership: a finished frame is freed here, an unfinished one frees itself at its final
// suspend.
void Task::detach() {
  if (!h_) return;
  if (state_->done) {
    h_.destroy();
  } else {
    state_->detached = true;
  }
  h_ = {};
  state_.reset();
}

Executor::Executor() : time_(std::make_shared<RealTime>()) {}
Executor::Executor(std::shared_ptr<TimeSource> time)
    : time_(time ? std::move(time) : std::make_shared<RealTime>()) {}
Executor::~Executor() = default;

Clock::time_point Executor::now() const {
  return time_->now();
}

void Executor::set_waker(std::function<void()> w) {
  std::lock_guard lk(m_);
  waker_ = std::move(w);
}

void Executor::post(std::function<void()> f) {
  std::function<void()> wake;
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(f));
    // Copied under the lock but called outside it, so a waker may take locks of its own or post
    // again without deadlock.
    wake = waker_;
  }
  if (wake) wake();
}

// Does not call the waker. That suits calls from the loop's own thread, which reads
// next_deadline() before it sleeps.
std::uint64_t Executor::after(Duration d, std::function<void()> f) {
  std::lock_guard lk(m_);
  auto id = next_timer_++;
  timers_.emplace(time_->now() + d, std::make_pair(id, std::move(f)));
  return id;
}

// A linear search, since the timers are ordered by deadline and not by id. An unknown id is
// ignored, as is one that run_ready() has already taken out.
void Executor::cancel_timer(std::uint64_t id) {
  std::lock_guard lk(m_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
}

void Executor::resume(std::coroutine_handle<Task::promise_type> h) {
  auto st = h.promise().state;
  if (st->cancelled) {
    h.destroy();
    return;
  }
  st->running = true;
  h.resume();
  // After resume() the frame may be gone (finished and cancelled); only touch the shared state.
  st->running = false;
}

Task Executor::spawn(Task t) {
  if (t.h_) {
    t.state_->executor = this;
    auto h = t.h_;
    std::weak_ptr<Task::State> w = t.state_;
    // The start is queued, not immediate. If the task is cancelled before then, the weak pointer
    // or the flag stops the callback from touching the frame.
    post([this, h, w] {
      auto st = w.lock();
      if (st && !st->cancelled) resume(h);
    });
  }
  return t;
}

void Executor::Sleep::await_suspend(std::coroutine_handle<Task::promise_type> h) {
  auto st = h.promise().state;
  std::weak_ptr<Task::State> w = st;
  // The awaiter lives in the coroutine frame, which may be gone when the timer fires, so the
  // callback captures the executor pointer and not `this`.
  Executor* e = ex;
  e->after(d, [e, h, w] {
    auto s = w.lock();
    if (!s) return;
    // The task was cancelled while running and then suspended here, so the frame was left for this
    // callback to free.
    if (s->cancelled) {
      if (!s->done) h.destroy();
      return;
    }
    e->resume(h);
  });
}

// Returns how many callbacks ran. Work posted by a callback waits for the next round, and the
// rounds are limited: a callback that keeps posting itself runs 64 times, then the caller gets
// control back.
std::size_t Executor::run_ready() {
  std::size_t ran = 0;
  for (int round = 0; round < 64; ++round) {
    std::deque<std::function<void()>> q;
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(m_);
      q.swap(queue_);
      auto now = time_->now();
      // Timers are ordered by deadline, so the first one in the future ends the search.
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.push_back(std::move(timers_.begin()->second.second));
        timers_.erase(timers_.begin());
      }
    }
    if (q.empty() && due.empty()) break;
    for (auto& f : q) {
      f();
      ++ran;
    }
    for (auto& f : due) {
      f();
      ++ran;
    }
  }
  return ran;
}

std::optional<Clock::time_point> Executor::next_deadline() const {
  std::lock_guard lk(m_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

bool Executor::has_queued() const {
  std::lock_guard lk(m_);
  return !queue_.empty();
}

// Holds one waiter, or one remembered notification when nobody waits.
struct Notify::Inner {
  std::mutex m;
  bool pending = false;
  std::coroutine_handle<Task::promise_type> waiter{};
  std::weak_ptr<Task::State> state;
  Executor* ex = nullptr;
};

Notify::Notify(Executor& ex) : inner_(std::make_shared<Inner>()) {
  inner_->ex = &ex;
}

void Notify::notify() {
  std::coroutine_handle<Task::promise_type> h{};
  std::weak_ptr<Task::State> st;
  {
    std::lock_guard lk(inner_->m);
    if (inner_->waiter) {
      h = std::exchange(inner_->waiter, {});
      st = inner_->state;
    } else {
      // A flag, not a count: two calls before the next await release it once.
      inner_->pending = true;
    }
  }
  if (h) {
    Executor* ex = inner_->ex;
    ex->post([ex, h, st] {
      auto s = st.lock();
      if (!s) return;
      if (s->cancelled) {
        if (!s->done) h.destroy();
        return;
      }
      ex->resume(h);
    });
  }
}

bool Notify::Awaiter::await_ready() {
  std::lock_guard lk(n->inner_->m);
  if (n->inner_->pending) {
    n->inner_->pending = false;
    return true;
  }
  return false;
}

void Notify::Awaiter::await_suspend(std::coroutine_handle<Task::promise_type> h) {
  bool now = false;
  {
    std::lock_guard lk(n->inner_->m);
    // A notification may arrive from another thread after await_ready() returned false; without
    // this second look it would sit in `pending` while the task slept on.
    if (n->inner_->pending) {
      n->inner_->pending = false;
      now = true;
    } else {
      n->inner_->waiter = h;
      n->inner_->state = h.promise().state;
    }
  }
  if (now) {
    Executor* ex = n->inner_->ex;
    std::weak_ptr<Task::State> st = h.promise().state;
    ex->post([ex, h, st] {
      auto s = st.lock();
      if (s && !s->cancelled)
        ex->resume(h);
      else if (s && !s->done)
        h.destroy();
    });
  }
}

BackgroundExecutor::BackgroundExecutor(unsigned threads) {
  // At least one worker, even for 0, or queued jobs would never run.
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    threads_.emplace_back([this] {
      wj_thread::use_alt_signal_stack();
      for (;;) {
        std::function<void()> f;
        {
          std::unique_lock lk(m_);
          cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
          // Leaves only once the queue is empty, so the destructor waits for jobs already queued.
          if (stop_ && queue_.empty()) return;
          f = std::move(queue_.front());
          queue_.pop_front();
        }
        f();
      }
    });
}

BackgroundExecutor::~BackgroundExecutor() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
  }
  // Every sleeping worker has to see the flag, or join() would hang.
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BackgroundExecutor::spawn(std::function<void()> f) {
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(f));
  }
  cv_.notify_one();
}

}  // namespace ui
