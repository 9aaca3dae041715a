#pragma once
// What a session shares with its tasks: the connection state (Inner), the threads it joins at
// shutdown, the event bus and the rebuild notifier.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "wj_media/devices.hpp"
#include "wj_media/session.hpp"
#include "wj_media/wake.hpp"

namespace wj_media {

struct SessionShared {
  // A start abandoned half-way (its task cancelled) still stops what it started.
  ~SessionShared() { shutdown(); }

  std::shared_ptr<Inner> inner;
  EventBus bus;
  // Ends the supervisor's back-off wait; a wake-up given while nobody waits is kept for the next
  // wait.
  std::shared_ptr<Wake> rebuild_wake;
  std::atomic<bool> shut{false};

  std::mutex tasks_m;
  std::vector<SessionTask> tasks;
  std::optional<DeviceWatch> watch;
  // The sender thread: set_noise reads it while shutdown may take it.
  std::mutex sender_m;
  std::optional<JoinHandle> sender;
  std::optional<JoinHandle> mixer;

  // One switch per direction at a time; shutdown waits for a switch in flight.
  std::mutex input_switch;
  std::mutex output_switch;
  std::mutex taps_m;
  std::optional<TapReader> input_tap;
  std::optional<TapReader> output_tap;

  // Test seams, called when set: a switch's new stream runs but is not stored yet; shutdown is
  // about to wait for a switch in flight; a rebuilt connection is about to be stored.
  struct Hooks {
    std::function<void(bool output)> stream_opened;
    std::function<void()> shutdown_waits;
    std::function<void()> conn_built;
  } hooks;

  tl::expected<std::optional<DeviceInfo>, MediaError> switch_input(const InputSpec& spec);
  tl::expected<std::optional<DeviceInfo>, MediaError> switch_output(const OutputSpec& spec);
  void update_delay();  // Io lock held
  tl::expected<void, MediaError> set_noise(std::uint8_t mode);
  void shutdown();
};

}  // namespace wj_media
