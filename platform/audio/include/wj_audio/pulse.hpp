#pragma once
// Our audio device layer over the PulseAudio client API: device lists with the server's defaults,
// and input and output streams of 32-bit float samples whose callbacks run on a real-time thread
// and receive fixed blocks of frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <tl/expected.hpp>

namespace wj_audio {

// One sink (output) or source (input) of the sound server.
struct DeviceDesc {
  std::string name;         // the server's unique name
  std::string description;  // the name shown to people
  std::uint32_t index = 0;
  bool output = false;
  bool monitor = false;  // a source that records what a sink plays
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t latency_usec = 0;
  std::string bus;  // "usb", "pci", "bluetooth" …; empty when the server does not say
  bool is_default = false;
};

struct Listing {
  std::vector<DeviceDesc> outputs;
  std::vector<DeviceDesc> inputs;
  std::string default_output;  // empty when the server has none
  std::string default_input;
};

// Lists every sink and source with the server's defaults; fails with a text when the server
// cannot be reached or does not answer within `timeout`.
tl::expected<Listing, std::string> list_devices(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

struct StreamConfig {
  std::uint32_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint32_t block_frames = 64;  // every data callback gets exactly this many frames
};

// Capture: interleaved samples and how long ago the first frame was captured.
using InputCallback =
    std::function<void(const float* samples, std::size_t count, std::chrono::nanoseconds ago)>;
// Playback: the buffer to fill and how long until its first frame is heard.
using OutputCallback = std::function<void(float* samples, std::size_t count, std::chrono::nanoseconds ahead)>;
// The stream failed or its device went away; called once, on the stream's thread.
using ErrorCallback = std::function<void(std::string_view text)>;

class Stream {
 public:
  static tl::expected<std::unique_ptr<Stream>, std::string> open_input(const DeviceDesc& device,
                                                                       StreamConfig config,
                                                                       InputCallback data,
                                                                       ErrorCallback error);
  static tl::expected<std::unique_ptr<Stream>, std::string> open_output(const DeviceDesc& device,
                                                                        StreamConfig config,
                                                                        OutputCallback data,
                                                                        ErrorCallback error);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The buffer the server granted the stream (playback target or capture fragment) as time.
  std::chrono::microseconds buffer_latency() const;

  // The thread that runs the data callbacks (its kernel thread id), for raising its priority.
  pid_t thread_id() const;

  tl::expected<void, std::string> play();
  tl::expected<void, std::string> pause();

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True while the calling thread runs a stream's data callback (used to check that callbacks stay
// free of allocations).
bool in_data_callback() noexcept;

}  // namespace wj_audio
