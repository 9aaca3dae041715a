// Small synchronisation types shared by the core's threads: an unbounded multi-producer queue whose
// receiver can watch several queues at once through one Notify, a latest-value cell and a one-shot reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wj_core::chan {

// A wake-up shared by the queues one consumer waits on. Every item and every close bumps the epoch,
// so a waiter that read the epoch before looking at its queues cannot miss a wake-up.
class Notify {
 public:
  std::uint64_t epoch() const {
    std::lock_guard lock(m_);
    return epoch_;
  }
  void notify() {
    {
      std::lock_guard lock(m_);
      ++epoch_;
    }
    cv_.notify_all();
  }
  // Waits until the epoch differs from `seen`.
  void wait(std::uint64_t seen) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return epoch_ != seen; });
  }
  // False when the deadline passed first.
  bool wait_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, deadline, [&] { return epoch_ != seen; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t epoch_ = 0;
};

namespace detail {
template <class T>
struct QueueState {
  std::mutex m;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Notify> notify;
};
}  // namespace detail

template <class T>
class Receiver;

// Sending side of an unbounded first-in-first-out queue. Copies are further senders; the queue closes
// for the receiver when the last one is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->m);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Appends the item and wakes the receiver; never blocks. When the receiver is gone the item is
  // dropped and false is returned.
  bool send(T item) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->m);
      if (!s_->receiver_alive) return false;  // item dies outside the lock, on return
      s_->items.push_back(std::move(item));
    }
    s_->notify->notify();
    return true;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->m);
    return s_->receiver_alive;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::shared_ptr<Notify>);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->m);
      last = --s_->senders == 0;
    }
    if (last) s_->notify->notify();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

enum class Recv { Item, Empty, Closed };

// The single receiving side. Dropping it drops every queued item and makes later sends fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Takes the oldest item if there is one. Closed means empty with every sender gone.
  Recv try_recv(std::optional<T>& out) {
    std::lock_guard lock(s_->m);
    if (!s_->items.empty()) {
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
      return Recv::Item;
    }
    return s_->senders == 0 ? Recv::Closed : Recv::Empty;
  }

  // Blocks until an item arrives; none when the queue is closed and empty.
  std::optional<T> recv() {
    for (;;) {
      const auto seen = s_->notify->epoch();
      std::optional<T> out;
      switch (try_recv(out)) {
        case Recv::Item:
          return out;
        case Recv::Closed:
          return std::nullopt;
        case Recv::Empty:
          s_->notify->wait(seen);
      }
    }
  }

  const std::shared_ptr<Notify>& notify() const { return s_->notify; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::shared_ptr<Notify>);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    // Items may own senders of this very queue: they are destroyed here, outside the lock.
    dropped.clear();
    s_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

// A new queue. Queues that one consumer watches together share one Notify.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::shared_ptr<Notify> notify = std::make_shared<Notify>()) {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->notify = std::move(notify);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---- Latest-value cell ----------------------------------------------------------------------

namespace detail {
template <class T>
struct CellState {
  std::mutex m;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  explicit CellState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class CellReceiver;

// The single writing side of a cell. Replacing never blocks on readers and works with none.
template <class T>
class CellSender {
 public:
  CellSender(CellSender&&) noexcept = default;
  CellSender& operator=(CellSender&&) noexcept = default;
  CellSender(const CellSender&) = delete;
  CellSender& operator=(const CellSender&) = delete;
  ~CellSender() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
  }

  void send(T value) const {
    {
      std::lock_guard lock(s_->m);
      std::swap(s_->value, value);
      ++s_->version;
    }
    s_->cv.notify_all();
    // the replaced value is released here, after the readers were woken
  }
  // How many values were sent so far.
  std::uint64_t version() const {
    std::lock_guard lock(s_->m);
    return s_->version;
  }
  CellReceiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<CellSender<U>, CellReceiver<U>> cell(U);
  explicit CellSender(std::shared_ptr<detail::CellState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CellState<T>> s_;
};

enum class Change { Changed, Timeout, Closed };

// A reading side. Copies share the cell but keep their own notion of what they have seen.
template <class T>
class CellReceiver {
 public:
  // The current value; marks nothing.
  T borrow() const {
    std::lock_guard lock(s_->m);
    return s_->value;
  }
  // The current value, now counted as seen.
  T borrow_and_mark() {
    std::lock_guard lock(s_->m);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->m);
    return s_->version != seen_;
  }
  // Waits for a value newer than the last one seen and marks it seen. Several replacements in
  // between count as one change. Closed once the sender is gone and nothing newer is left.
  Change changed() { return wait(std::nullopt); }
  Change changed_for(std::chrono::steady_clock::duration limit) {
    return wait(std::chrono::steady_clock::now() + limit);
  }

 private:
  friend class CellSender<T>;
  template <class U>
  friend std::pair<CellSender<U>, CellReceiver<U>> cell(U);
  CellReceiver(std::shared_ptr<detail::CellState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  Change wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(s_->m);
    auto ready = [&] { return s_->version != seen_ || !s_->sender_alive; };
    if (deadline) {
      if (!s_->cv.wait_until(lock, *deadline, ready)) return Change::Timeout;
    } else {
      s_->cv.wait(lock, ready);
    }
    if (s_->version == seen_) return Change::Closed;
    seen_ = s_->version;
    return Change::Changed;
  }

  std::shared_ptr<detail::CellState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
CellReceiver<T> CellSender<T>::subscribe() const {
  std::lock_guard lock(s_->m);
  return CellReceiver<T>(s_, s_->version);
}

// A cell holding `initial`; the receiver counts the initial value as seen.
template <class T>
std::pair<CellSender<T>, CellReceiver<T>> cell(T initial) {
  auto s = std::make_shared<detail::CellState<T>>(std::move(initial));
  return {CellSender<T>(s), CellReceiver<T>(s, 0)};
}

// ---- One-shot reply --------------------------------------------------------------------------

namespace detail {
struct OnceState {
  std::mutex m;
  std::condition_variable cv;
  bool sent = false;
  bool sender_alive = true;
};
}  // namespace detail

class OnceSender {
 public:
  explicit OnceSender(std::shared_ptr<detail::OnceState> s) : s_(std::move(s)) {}
  OnceSender(OnceSender&&) noexcept = default;
  OnceSender& operator=(OnceSender&&) noexcept = default;
  OnceSender(const OnceSender&) = delete;
  OnceSender& operator=(const OnceSender&) = delete;
  ~OnceSender() { finish(false); }
  // Never blocks; a reply nobody waits for any more is simply dropped.
  void send() { finish(true); }

 private:
  void finish(bool sent) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->sent = s_->sent || sent;
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OnceState> s_;
};

enum class Reply { Received, Timeout, Dropped };

class OnceReceiver {
 public:
  explicit OnceReceiver(std::shared_ptr<detail::OnceState> s) : s_(std::move(s)) {}
  Reply wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(s_->m);
    if (!s_->cv.wait_for(lock, limit, [&] { return !s_->sender_alive; })) return Reply::Timeout;
    return s_->sent ? Reply::Received : Reply::Dropped;
  }

 private:
  std::shared_ptr<detail::OnceState> s_;
};

inline std::pair<OnceSender, OnceReceiver> once() {
  auto s = std::make_shared<detail::OnceState>();
  return {OnceSender(s), OnceReceiver(s)};
}

}  // namespace wj_core::chan
