#pragma once
// What a session shares with its tasks: the connection state (Inner), the threads it joins at
// shutdown, the event bus and the rebuild notifier.

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "wj_media/devices.hpp"
#include "wj_media/session.hpp"

namespace wj_media {

struct SessionShared {
  // A start abandoned half-way (its task cancelled) still stops what it started.
  ~SessionShared() { shutdown(); }

  std::shared_ptr<Inner> inner;
  EventBus bus;
  // A wake-up given while nobody waits is kept for the next wait.
  std::atomic<bool> rebuild_notify{false};
  std::atomic<bool> shut{false};

  std::mutex tasks_m;
  std::vector<SessionTask> tasks;
  std::optional<DeviceWatch> watch;
  std::optional<JoinHandle> sender;
  std::optional<JoinHandle> mixer;

  // One switch per direction at a time.
  std::mutex input_switch;
  std::mutex output_switch;
  std::mutex taps_m;
  std::optional<TapReader> input_tap;
  std::optional<TapReader> output_tap;

  tl::expected<std::optional<DeviceInfo>, MediaError> switch_input(const InputSpec& spec);
  tl::expected<std::optional<DeviceInfo>, MediaError> switch_output(const OutputSpec& spec);
  void update_delay();  // Io lock held
  void shutdown();
};

}  // namespace wj_media
