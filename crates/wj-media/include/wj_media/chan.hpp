#pragma once
// Unbounded multi-producer queue with one receiver, used to drive the sender and mixer threads.
// The queue closes when the receiver is gone or the last sender is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace wj_media {

namespace detail {
template <class T>
struct ChanState {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::function<void()> on_send;  // the receiver's wake-up for tasks that cannot block on `cv`
};
}  // namespace detail

template <class T>
class ChanSender {
 public:
  ChanSender() = default;
  explicit ChanSender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  ChanSender(const ChanSender& o) : ChanSender(o.s_) {}
  ChanSender(ChanSender&& o) noexcept : s_(std::move(o.s_)) {}
  ChanSender& operator=(ChanSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChanSender() { reset(); }

  // False when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!s_) return false;
    std::function<void()> wake;
    {
      std::lock_guard l(s_->m);
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(item));
      wake = s_->on_send;
    }
    s_->cv.notify_one();
    if (wake) wake();
    return true;
  }
  void reset() {
    if (!s_) return;
    bool last;
    std::function<void()> wake;
    {
      std::lock_guard l(s_->m);
      last = --s_->senders == 0;
      if (last) wake = s_->on_send;
    }
    if (last) s_->cv.notify_all();
    if (wake) wake();  // the receiver sees the queue closed
    s_.reset();
  }
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class ChanReceiver {
 public:
  ChanReceiver() = default;
  explicit ChanReceiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  ChanReceiver(ChanReceiver&&) noexcept = default;
  ChanReceiver& operator=(ChanReceiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~ChanReceiver() { close(); }

  std::optional<T> try_recv() {
    std::lock_guard l(s_->m);
    return take();
  }
  // Waits for an item; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock l(s_->m);
    s_->cv.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take();
  }
  // The same, waiting at most `d`; nothing on time-out too (closed() tells them apart).
  std::optional<T> recv_for(std::chrono::nanoseconds d) {
    std::unique_lock l(s_->m);
    s_->cv.wait_for(l, d, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take();
  }
  // Called after every send and when the last sender goes, on the sender's thread (quick, no
  // locks of the caller's); none to stop.
  void on_send(std::function<void()> wake) {
    std::lock_guard l(s_->m);
    s_->on_send = std::move(wake);
  }
  // Every sender is gone and nothing is left.
  bool closed() const {
    std::lock_guard l(s_->m);
    return s_->senders == 0 && s_->items.empty();
  }

 private:
  std::optional<T> take() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> t(std::move(s_->items.front()));
    s_->items.pop_front();
    return t;
  }
  void close() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->receiver_gone = true;
    s_->items.clear();
    s_->on_send = nullptr;
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
std::pair<ChanSender<T>, ChanReceiver<T>> channel() {
  auto s = std::make_shared<detail::ChanState<T>>();
  return {ChanSender<T>(s), ChanReceiver<T>(s)};
}

}  // namespace wj_media
