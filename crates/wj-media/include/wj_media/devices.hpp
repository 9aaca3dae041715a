#pragma once
// The machine's audio devices: listing, lookup by id and a polling watch of the device lists.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "wj_audio/pulse.hpp"
#include "wj_media/thread.hpp"

namespace wj_media {

// The sound server's name of a device; compared byte for byte.
struct DeviceId {
  std::string text;
  bool operator==(const DeviceId&) const = default;
};

// "DeviceId(\"…\")".
std::string debug_form(const DeviceId& id);
// "None" or "Some(DeviceId(\"…\"))".
std::string debug_form(const std::optional<DeviceId>& id);

// One device as listed for one direction; copied out at listing time.
struct DeviceInfo {
  DeviceId id;
  std::string name;
  std::string transport;
  double sample_rate = 0;
  double buffer_min = 0;
  double buffer_max = 0;
  std::uint32_t channels = 0;
  std::uint32_t latency = 0;
  std::uint32_t safety_offset = 0;
  std::uint32_t stream_latency = 0;
  std::uint32_t object_id = 0;
  bool output = false;
  bool is_default = false;
  bool operator==(const DeviceInfo&) const = default;
};

// One change of a device list.
struct DeviceEvent {
  struct Added {
    DeviceInfo info;
    bool operator==(const Added&) const = default;
  };
  struct Removed {
    DeviceInfo info;
    bool operator==(const Removed&) const = default;
  };
  struct DefaultChanged {
    bool output = false;
    std::optional<DeviceId> id;
    bool operator==(const DefaultChanged&) const = default;
  };
  std::variant<Added, Removed, DefaultChanged> v;
  bool operator==(const DeviceEvent&) const = default;
};

// Frames per device buffer that the sound server path accepts; the server itself has no such range.
inline constexpr double kBufferMin = 16;
inline constexpr double kBufferMax = 4096;

// Builds the device record of one listed sound-server device.
DeviceInfo device_info(const wj_audio::DeviceDesc& d);

// The events that turn `old_list` into `new_list` (both of one direction).
std::vector<DeviceEvent> diff(const std::vector<DeviceInfo>& old_list,
                              const std::vector<DeviceInfo>& new_list);

// The audio layer's device of the info's direction whose server name is the info's id.
std::optional<wj_audio::DeviceDesc> find_io_device(const DeviceInfo& info);

// A running watch; destroying it stops the thread and waits for it.
class DeviceWatch {
 public:
  DeviceWatch() = default;
  DeviceWatch(DeviceWatch&&) noexcept = default;
  DeviceWatch& operator=(DeviceWatch&&) noexcept;
  ~DeviceWatch();
  void stop();

 private:
  friend struct Devices;
  std::shared_ptr<std::atomic<bool>> stop_;
  JoinHandle thread_;
};

struct Devices {
  // The devices of one direction in the server's order; never fails (an unreachable server lists
  // nothing).
  static std::vector<DeviceInfo> list(bool output);
  // With an id the first device carrying it, without one the system default of the direction.
  static std::optional<DeviceInfo> find(bool output, const std::optional<DeviceId>& id);
  // Starts the thread "wj-media-devices", which lists both directions once per period and hands
  // every change to `callback` on that thread. Fails with a text when the thread cannot start.
  static tl::expected<DeviceWatch, std::string> watch(std::chrono::nanoseconds period,
                                                      std::function<void(const DeviceEvent&)> callback);
};

}  // namespace wj_media
