/*
 * Lists audio devices, finds one by id or default flag, and reports changes from a background
 * thread. Each query asks wj_audio for a fresh listing and filters it by direction, leaving out
 * monitors and devices without channels. The watch thread keeps the last good listing of inputs
 * and of outputs, compares each new one with diff and passes the events to the callback. A
 * DeviceWatch owns that thread and joins it on stop, on destruction or when another watch is moved
 * into it.
 */
#include "wj_media/devices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "wj_media/debug.hpp"
#include "wj_media/log.hpp"

namespace wj_media {

std::string debug_form(const DeviceId& id) {
  return "DeviceId(" + debug_quote(id.text) + ")";
}

std::string debug_form(const std::optional<DeviceId>& id) {
  return id ? "Some(" + debug_form(*id) + ")" : std::string("None");
}

DeviceInfo device_info(const wj_audio::DeviceDesc& d) {
  DeviceInfo info;
  // The id falls back to the index when the server gives no name, so a nameless device 3 becomes
  // "hal-3".
  info.id.text = d.name.empty() ? fmt::format("hal-{}", d.index) : d.name;
  info.name = d.description.empty() ? "?" : d.description;
  info.transport = d.bus.empty() ? "?" : d.bus;
  info.sample_rate = d.rate;
  info.buffer_min = kBufferMin;
  info.buffer_max = kBufferMax;
  info.channels = d.channels;
  // Microseconds to frames, multiplying first so that the integer division loses no more than a
  // fraction of a frame: 20000 us at 48000 Hz gives 960.
  info.latency = static_cast<std::uint32_t>(d.latency_usec * d.rate / 1'000'000);
  info.safety_offset = 0;
  info.stream_latency = 0;
  info.object_id = d.index;
  info.output = d.output;
  info.is_default = d.is_default;
  return info;
}

namespace {

bool has_id(const std::vector<DeviceInfo>& list, const DeviceId& id) {
  return std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.id == id; });
}

std::optional<DeviceId> default_id(const std::vector<DeviceInfo>& list) {
  for (const auto& d : list) {
    if (d.is_default) return d.id;
  }
  return std::nullopt;
}

std::vector<DeviceInfo> list_from(const wj_audio::Listing& l, bool output) {
  std::vector<DeviceInfo> out;
  for (const auto& d : output ? l.outputs : l.inputs) {
    // A monitor records what a sink plays: it is not a microphone.
    if (d.monitor || d.channels == 0) continue;
    out.push_back(device_info(d));
  }
  return out;
}

}  // namespace

// Both lists must hold one direction. Events come as additions, removals, then the default: from A
// (default), B to B (default), C it gives Added C, Removed A, DefaultChanged B. Devices are
// matched by id alone, so a changed rate or name gives no event.
std::vector<DeviceEvent> diff(const std::vector<DeviceInfo>& old_list,
                              const std::vector<DeviceInfo>& new_list) {
  std::vector<DeviceEvent> events;
  for (const auto& d : new_list) {
    if (!has_id(old_list, d.id)) events.push_back({DeviceEvent::Added{d}});
  }
  for (const auto& d : old_list) {
    if (!has_id(new_list, d.id)) events.push_back({DeviceEvent::Removed{d}});
  }
  auto old_default = default_id(old_list);
  auto new_default = default_id(new_list);
  if (old_default != new_default) {
    // The direction is read from a device, of the old list if the new one is empty. Two empty
    // lists have equal defaults and do not get here.
    bool output =
        !new_list.empty() ? new_list.front().output : (!old_list.empty() && old_list.front().output);
    events.push_back({DeviceEvent::DefaultChanged{output, new_default}});
  }
  return events;
}

// A failed listing gives an empty list, which the caller cannot tell from having no devices.
std::vector<DeviceInfo> Devices::list(bool output) {
  auto l = wj_audio::list_devices();
  if (!l) return {};
  return list_from(*l, output);
}

// With an id, the device of that id; without one, the device marked as default. An id that is gone
// gives nullopt and does not fall back to the default.
std::optional<DeviceInfo> Devices::find(bool output, const std::optional<DeviceId>& id) {
  for (auto& d : list(output)) {
    if (id ? d.id == *id : d.is_default) return std::move(d);
  }
  return std::nullopt;
}

std::optional<wj_audio::DeviceDesc> find_io_device(const DeviceInfo& info) {
  auto l = wj_audio::list_devices();
  if (!l) return std::nullopt;
  // By the server's own name, within the device's direction: a card's sink and source often
  // share one description.
  for (const auto& d : info.output ? l->outputs : l->inputs)
    if (d.name == info.id.text) return d;
  return std::nullopt;
}

DeviceWatch& DeviceWatch::operator=(DeviceWatch&& o) noexcept {
  if (this != &o) {
    // The thread now owned is stopped and joined before its handles are overwritten.
    stop();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

DeviceWatch::~DeviceWatch() {
  stop();
}

// Returns once the thread has ended, so no callback runs afterwards. It must not be called from
// the callback, as the thread would then join itself. An empty or already stopped watch has no
// flag and returns at once.
void DeviceWatch::stop() {
  if (!stop_) return;
  // Set before the wake-up, because the woken thread looks at this flag to decide whether to go
  // on.
  stop_->store(true);
  thread_.thread().unpark();
  thread_.join();
  stop_.reset();
}

// The period must be above zero, or the thread would list devices without a pause. The callback
// runs on the watch thread, so a slow one delays the next listing.
tl::expected<DeviceWatch, std::string> Devices::watch(std::chrono::nanoseconds period,
                                                      std::function<void(const DeviceEvent&)> callback) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The first listing is taken before returning: a change made right after the watch starts
  // must be reported even when the thread is slow to get going.
  std::vector<DeviceInfo> inputs, outputs;
  // If this listing fails the starting lists are empty, and the first one that succeeds reports
  // its devices as Added.
  if (auto l = wj_audio::list_devices()) {
    inputs = list_from(*l, false);
    outputs = list_from(*l, true);
  }
  auto body = [stop, period, callback = std::move(callback), inputs = std::move(inputs),
               outputs = std::move(outputs)]() mutable {
    for (;;) {
      // Park until the period is over; a stop wakes the thread at once.
      auto deadline = std::chrono::steady_clock::now() + period;
      while (!stop->load()) {
        // The time left is worked out anew after each wake-up, so waking early does not shorten
        // the period.
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) break;
        park_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      }
      if (stop->load()) break;
      // A listing that fails says nothing about the devices: wait for the next one rather than
      // report every device gone and back.
      auto l = wj_audio::list_devices();
      // The old lists stay as the base for comparison, and a whole new period begins.
      if (!l) continue;
      auto new_inputs = list_from(*l, false);
      auto new_outputs = list_from(*l, true);
      for (const auto& e : diff(inputs, new_inputs)) callback(e);
      for (const auto& e : diff(outputs, new_outputs)) callback(e);
      // Replaced only after the callbacks, so each change is reported once.
      inputs = std::move(new_inputs);
      outputs = std::move(new_outputs);
    }
    // Frees whatever the callback holds on this thread, before stop() returns from its join.
    callback = nullptr;
  };
  auto t = spawn("wj-media-devices", std::move(body));
  if (!t) return tl::make_unexpected(fmt::format("поток слежения за устройствами: {}", t.error()));
  DeviceWatch w;
  w.stop_ = std::move(stop);
  w.thread_ = std::move(*t);
  return w;
}

}  // namespace wj_media
