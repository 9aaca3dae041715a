// Stand-ins for the media engine's and the diagnostic reports' services: they record what the engine
// asks of them and answer what a test sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "wj_core/services.hpp"

namespace wj_core::testing {

using namespace std::chrono_literals;

// The event broadcast of one session: every subscriber sees what is sent after it subscribed.
struct Broadcast {
  // Guards the subscriber list, the contents of every queue in it and the closed flag.
  std::mutex m;
  std::vector<std::shared_ptr<std::deque<wj_media::SessionEvent>>> subscribers;
  bool closed = false;
};

// Shares ownership of the broadcast and of its own queue, so it can still be read after the
// session has been destroyed.
class BroadcastReceiver final : public services::SessionEvents {
 public:
  BroadcastReceiver(std::shared_ptr<Broadcast> b, std::shared_ptr<std::deque<wj_media::SessionEvent>> q)
      : b_(std::move(b)), q_(std::move(q)) {}
  // Polls instead of being woken, because emit only fills queues and signals nobody. It yields
  // events or the end of the stream and never reports missed ones, as the queue has no size limit.
  boost::asio::awaitable<std::optional<services::EventOrMissed>> recv() override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        // The inner scope ends the lock before the co_await below. Held across the suspension, it
        // would block emit and might be released on a different thread.
        std::lock_guard lock(b_->m);
        // The queue is checked before the closed flag, so events sent before the end still arrive:
        // with two queued at closing, two calls return them and the third returns nullopt.
        if (!q_->empty()) {
          services::EventOrMissed e = std::move(q_->front());
          q_->pop_front();
          co_return e;
        }
        if (b_->closed) co_return std::nullopt;
      }
      timer.expires_after(2ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<Broadcast> b_;
  std::shared_ptr<std::deque<wj_media::SessionEvent>> q_;
};

// A media session that behaves as the media engine's does: events broadcast to every subscriber,
// levels, statistics and diag readable, every call recorded.
class LiveSession : public services::Session {
 public:
  // Guards the recorded calls, the values to answer with and hold_levels. No method holds it
  // together with the broadcast's mutex, so the two have no lock order to keep.
  std::mutex m;
  std::vector<std::string> calls;
  services::Levels levels_now;
  services::SessionStats stats_now;
  wj_diag::MediaSessionInfo diag_now;
  // While set, switching input, output or noise mode returns this error. It stays until cleared,
  // and the failed call is still recorded.
  std::optional<wj_media::MediaError> fail_switch;
  std::shared_ptr<Broadcast> events = std::make_shared<Broadcast>();
  // While set, levels() waits until it is cleared: a tick caught in the middle.
  bool hold_levels = false;
  std::condition_variable cv;
  // Counts callers parked in levels(). Being atomic, it lets a test wait for a caller to arrive
  // without taking m.
  std::atomic<int> levels_waiting{0};
  // Where the destructor ran.
  std::shared_ptr<std::atomic<std::thread::id>> released_on =
      std::make_shared<std::atomic<std::thread::id>>();

  // Closing the broadcast ends every receiver's stream once its queue is drained.
  ~LiveSession() override {
    {
      std::lock_guard lock(events->m);
      events->closed = true;
    }
    // A test copies the released_on pointer beforehand, since the session's own member is gone
    // after this.
    released_on->store(std::this_thread::get_id());
  }

  void set_mic_muted(bool v) override { note(fmt::format("mic_muted {}", v)); }
  void set_deafened(bool v) override { note(fmt::format("deafened {}", v)); }
  void set_volume(const std::string& u, std::uint32_t p) override { note(fmt::format("volume {} {}", u, p)); }
  void set_local_mute(const std::string& u, bool v) override { note(fmt::format("local_mute {} {}", u, v)); }
  void set_media_map(wj_media::MediaMap map) override {
    // Version 3 with mid 0 mapped to bob is recorded as "media_map 3 0=bob", in the order of the
    // entries.
    std::string s = fmt::format("media_map {}", map.version);
    for (const auto& e : map.entries) s += fmt::format(" {}={}", e.mid, e.user);
    note(std::move(s));
  }
  void reconnect() override { note("reconnect"); }
  std::unique_ptr<services::SessionEvents> subscribe() override {
    auto q = std::make_shared<std::deque<wj_media::SessionEvent>>();
    std::lock_guard lock(events->m);
    events->subscribers.push_back(q);
    return std::make_unique<BroadcastReceiver>(events, q);
  }
  void emit(wj_media::SessionEvent e) {
    std::lock_guard lock(events->m);
    // Each queue gets its own copy, because recv moves the event out. Without subscribers the
    // event is dropped.
    for (auto& q : events->subscribers) q->push_back(e);
  }
  services::Levels levels() override {
    std::unique_lock lock(m);
    if (hold_levels) {
      ++levels_waiting;
      // Waiting releases m, so other calls go on and release_levels can take the lock. The levels
      // are read after the wait, so a held caller returns those set in the meantime.
      cv.wait(lock, [&] { return !hold_levels; });
      --levels_waiting;
    }
    return levels_now;
  }
  services::SessionStats stats() override {
    std::lock_guard lock(m);
    return stats_now;
  }
  wj_diag::MediaSessionInfo diag() override {
    std::lock_guard lock(m);
    return diag_now;
  }
  tl::expected<void, wj_media::MediaError> set_input(wj_media::InputSpec in) override {
    note("input " + wj_media::debug_form(in));
    return result();
  }
  tl::expected<void, wj_media::MediaError> set_output(wj_media::OutputSpec out) override {
    note("output " + wj_media::debug_form(out));
    return result();
  }
  tl::expected<void, wj_media::MediaError> set_noise(std::uint8_t mode) override {
    note(fmt::format("noise {}", mode));
    return result();
  }
  // Empties the record as it returns it, so the next check sees only newer calls; seen() leaves it
  // in place.
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return calls;
  }
  void release_levels() {
    {
      // The flag changes under m, otherwise a waiter could test it, miss the notification and then
      // sleep on.
      std::lock_guard lock(m);
      hold_levels = false;
    }
    cv.notify_all();
  }

 private:
  // Takes m itself, so it must not be called with m held: the mutex is not recursive.
  void note(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }
  tl::expected<void, wj_media::MediaError> result() {
    std::lock_guard lock(m);
    if (fail_switch) return tl::make_unexpected(*fail_switch);
    return {};
  }
};

class FakeDevices final : public services::Devices {
 public:
  std::vector<wj_media::DeviceInfo> inputs, outputs;
  std::vector<wj_media::DeviceInfo> list(services::Direction d) override {
    return d == services::Direction::Input ? inputs : outputs;
  }
};

// Only the audio data and the server probe are canned. Building, saving and converting a report go
// through the real wj_diag functions, so tests exercise their actual output.
class FakeDiagnostics final : public services::Diagnostics {
 public:
  wj_diag::AudioInfo audio;
  wj_diag::ServerProbe probe;
  std::vector<std::string> probed;
  wj_diag::AudioInfo audio_devices() override { return audio; }
  wj_diag::ServerProbe probe_server(const std::string& address,
                                    const std::vector<wj_updater::Pin>&) override {
    // Keeps the addresses in call order; the pins are ignored and every address gets the same
    // answer.
    probed.push_back(address);
    return probe;
  }
  wj_diag::Scrubber scrubber() override { return wj_diag::Scrubber(std::nullopt, std::nullopt); }
  wj_diag::DiagReport build_report(wj_diag::Inputs inputs, const wj_diag::Scrubber& s) override {
    return wj_diag::build_report(std::move(inputs), s);
  }
  tl::expected<std::filesystem::path, std::error_code> save_copy(const wj_diag::DiagReport& r,
                                                                 const std::filesystem::path& dir) override {
    return wj_diag::save_copy(r, dir);
  }
  tl::expected<wj_diag::Value, std::string> to_value(const wj_diag::DiagReport& r) override {
    return wj_diag::to_value(r);
  }
};

}  // namespace wj_core::testing
