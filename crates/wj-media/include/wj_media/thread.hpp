#pragma once
// Named threads that can be parked and woken: the media engine's threads wait with a time-out
// and are woken by real-time callbacks, which may not lock or allocate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <tl/expected.hpp>

namespace wj_media {

namespace detail {
struct ParkState {
  std::atomic<std::int32_t> state{0};  // 0 empty, 1 notified, -1 parked
  std::string name;
};
}  // namespace detail

// Handle of a thread: cheap to copy; unpark() is wait-free apart from one futex wake-up.
class Thread {
 public:
  Thread() = default;
  explicit Thread(std::shared_ptr<detail::ParkState> s) : s_(std::move(s)) {}
  void unpark() const noexcept;
  const std::string& name() const;
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }
  bool operator==(const Thread& o) const noexcept { return s_ == o.s_; }

 private:
  std::shared_ptr<detail::ParkState> s_;
};

// The handle of the calling thread.
Thread current_thread();

// Waits until the calling thread is unparked (a wake-up given earlier is consumed at once).
void park();
// Waits at most `timeout`; an unpark ends the wait early. Spurious returns are possible.
void park_timeout(std::chrono::nanoseconds timeout);

// Linux keeps at most 15 bytes of a thread name. Longer names lose "edia" of "wj-media-"
// ("wj-media-devices" runs as "wj-m-devices"); anything still too long is cut.
std::string os_thread_name(std::string_view name);

// A started thread; join() waits for it. An exception escaping the body is logged and dropped.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept;
  ~JoinHandle();
  const Thread& thread() const { return thread_; }
  bool joinable() const { return t_.joinable(); }
  void join();

 private:
  friend tl::expected<JoinHandle, std::string> spawn(std::string name, std::function<void()> body);
  Thread thread_;
  std::thread t_;
};

// Starts a named thread; the error is the system's text when it cannot be started.
tl::expected<JoinHandle, std::string> spawn(std::string name, std::function<void()> body);

}  // namespace wj_media
