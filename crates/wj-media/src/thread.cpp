/*
 * Gives threads a one-token park and unpark on a Linux futex, and named threads that are joined
 * through their handle. Each thread has a ParkState, shared by its thread-local slot and the
 * Thread values that refer to it. spawn creates that state before the thread starts, so an unpark
 * sent before the body runs is kept; other threads get theirs on first use.
 */
#include "wj_media/thread.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "wj_media/log.hpp"
#include "wj_thread/alt_stack.hpp"

namespace wj_media {
namespace {

constexpr std::int32_t kEmpty = 0;
constexpr std::int32_t kNotified = 1;
constexpr std::int32_t kParked = -1;

thread_local std::shared_ptr<detail::ParkState> t_self;

detail::ParkState& self_state() {
  if (!t_self) t_self = std::make_shared<detail::ParkState>();
  return *t_self;
}

void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
          0);
}

void futex_wake(std::atomic<std::int32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void park_on(detail::ParkState& s, const timespec* timeout) {
  // Consume a pending wake-up, or announce that we are about to sleep.
  if (s.state.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  // The kernel sleeps only if the word is still kParked, so an unpark just before this call is not
  // missed. The wait may also end early, so callers of park must recheck their condition.
  futex_wait(s.state, kParked, timeout);
  s.state.exchange(kEmpty, std::memory_order_acquire);
}

}  // namespace

void Thread::unpark() const noexcept {
  if (!s_) return;
  // Repeated calls leave a single token. The system call is made only when the thread had
  // announced that it sleeps.
  if (s_->state.exchange(kNotified, std::memory_order_release) == kParked) futex_wake(s_->state);
}

const std::string& Thread::name() const {
  static const std::string empty;
  return s_ ? s_->name : empty;
}

Thread current_thread() {
  self_state();
  return Thread(t_self);
}

void park() {
  park_on(self_state(), nullptr);
}

void park_timeout(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  park_on(self_state(), &ts);
}

std::string os_thread_name(std::string_view name) {
  std::string out(name);
  // Linux allows 15 bytes for a thread name and rejects longer ones. "wj-media-supervise" (18)
  // becomes "wj-m-supervise" (14); what is still too long is cut.
  if (out.size() > 15 && out.rfind("wj-media-", 0) == 0) out = "wj-m-" + out.substr(9);
  if (out.size() > 15) out.resize(15);
  return out;
}

JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
  if (this != &o) {
    join();
    thread_ = std::move(o.thread_);
    t_ = std::move(o.t_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  join();
}

void JoinHandle::join() {
  // A thread cannot wait for its own end, so a call from the thread itself returns without
  // joining.
  if (t_.joinable() && t_.get_id() != std::this_thread::get_id()) t_.join();
}

tl::expected<JoinHandle, std::string> spawn(std::string name, std::function<void()> body) {
  auto state = std::make_shared<detail::ParkState>();
  state->name = name;
  JoinHandle h;
  h.thread_ = Thread(state);
  try {
    h.t_ = std::thread([state, body = std::move(body)]() mutable {
      wj_thread::use_alt_signal_stack();
      // Makes current_thread() inside the body refer to the same state as the handle, so unpark
      // through either reaches this thread.
      t_self = state;
      pthread_setname_np(pthread_self(), os_thread_name(state->name).c_str());
      // An exception leaving a std::thread body would end the process; here it is logged and only
      // this thread ends.
      try {
        body();
      } catch (const std::exception& e) {
        log::error(fmt::format("wj-media: поток {} завершился с ошибкой: {}", state->name, e.what()));
      } catch (...) {
        log::error(fmt::format("wj-media: поток {} завершился с ошибкой", state->name));
      }
    });
  } catch (const std::system_error& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  return h;
}

}  // namespace wj_media
