#pragma once
// Configuration, descriptions of audio sources and sinks, session events, errors and the
// signalling interface of the media engine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "wj_media/devices.hpp"

namespace wj_media {

// Engine-wide audio and WebRTC settings, copied into every session.
struct MediaConfig {
  std::string field_trials = "WebRTC-Audio-NetEqDelayManagerConfig/resample_interval_ms:100/";
  std::optional<std::filesystem::path> neural_model_path;
  std::uint32_t lines = 9;
  float vad_threshold_db = -45.0f;
  std::uint32_t vad_hangover_ms = 300;
  std::uint32_t ptime_ms = 10;
  std::uint32_t opus_bitrate = 64000;
  std::uint32_t input_block = 64;
  std::uint32_t output_block = 64;
  std::uint32_t ring_target_ms = 5;
  std::int32_t jitter_max_packets = 20;
  bool fast_accelerate = true;
  bool red = true;
  bool fec = true;
  bool echo_cancellation = true;
  bool gain_control = false;
  std::uint8_t noise_mode = 1;
  std::uint8_t red_depth = 1;

  // The field trials for the WebRTC factory: `field_trials`, plus the RED trial when a
  // redundancy depth above 1 is wanted.
  std::string factory_field_trials() const;
};

// The latency probe's click: level in dBFS, period and delay of the first click in ms.
struct ProbeSettings {
  double level_db = 0;
  std::uint64_t period_ms = 0;
  std::uint64_t first_ms = 0;
};

// Where capture audio comes from.
struct InputSpec {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Device {
    std::optional<DeviceId> id;  // absent: the system default input
    bool operator==(const Device&) const = default;
  };
  struct File {
    std::filesystem::path path;
    double ppm = 0;  // simulated clock drift
    bool operator==(const File&) const = default;
  };
  std::variant<None, Device, File> v;
  bool operator==(const InputSpec&) const = default;
};

// Where playback audio goes.
struct OutputSpec {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Device {
    std::optional<DeviceId> id;  // absent: the system default output
    bool operator==(const Device&) const = default;
  };
  struct File {
    std::filesystem::path path;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    double ppm = 0;
    bool operator==(const File&) const = default;
  };
  std::variant<None, Device, File> v;
  bool operator==(const OutputSpec&) const = default;
};

std::string debug_form(const InputSpec& spec);
std::string debug_form(const OutputSpec& spec);

// Observer of a session's audio; supplied by an embedding program or a test. Called from audio
// threads: implementations must be quick and thread-safe. Times are now_ns() values.
class FrameTap {
 public:
  virtual ~FrameTap() = default;
  virtual void on_source(std::span<const std::int16_t> samples, std::uint64_t time_ns) {
    (void)samples, (void)time_ns;
  }
  virtual void on_sent(std::span<const std::int16_t> samples, std::uint64_t time_ns) {
    (void)samples, (void)time_ns;
  }
  virtual void on_line(std::uint32_t line, std::span<const std::int16_t> samples, std::uint64_t time_ns) {
    (void)line, (void)samples, (void)time_ns;
  }
  virtual void on_played(std::span<const std::int16_t> samples, std::uint64_t time_ns) {
    (void)samples, (void)time_ns;
  }
  // Every mixed 10 ms step as the mixer hands it to the playout ring (or discards it without an
  // output), so that a measurement can tell the mixer's share from the ring's.
  virtual void on_mixed(std::span<const std::int16_t> samples, std::uint64_t time_ns) {
    (void)samples, (void)time_ns;
  }
};

// Everything one voice session is started with.
struct SessionConfig {
  std::optional<ProbeSettings> probe;
  MediaConfig media;
  std::string label;
  InputSpec input;
  OutputSpec output;
  std::shared_ptr<FrameTap> frame_tap;
  bool watch_devices = false;
  bool latency_probe = false;
};

// Events broadcast by a session.
struct SessionEvent {
  struct Started {
    bool operator==(const Started&) const = default;
  };
  struct Lost {
    bool operator==(const Lost&) const = default;
  };
  struct Restored {
    std::uint8_t way = 0;  // 0 by itself, 1 after an ICE restart, 2 after a rebuild
    bool operator==(const Restored&) const = default;
  };
  struct ReconnectFailed {
    std::string text;
    bool operator==(const ReconnectFailed&) const = default;
  };
  struct Devices {
    DeviceEvent event;
    bool operator==(const Devices&) const = default;
  };
  struct DeviceFallback {
    std::optional<DeviceInfo> lost;
    std::optional<DeviceInfo> now;
    bool output = false;
    bool operator==(const DeviceFallback&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  std::variant<Started, Lost, Restored, ReconnectFailed, Devices, DeviceFallback, Stopped> v;
  bool operator==(const SessionEvent&) const = default;
};

// Failure to start an audio input or output.
struct IoError {
  struct NoDevice {
    std::string text;
  };
  struct Rate {
    std::string name;
    std::string detail;
    double rate = 0;
  };
  struct Block {
    std::uint32_t block = 0;
    double min = 0;
    double max = 0;
    std::string name;
  };
  struct Backend {
    std::string text;
  };
  struct File {
    std::filesystem::path path;
    std::string text;
  };
  std::variant<NoDevice, Rate, Block, Backend, File> v;
};

// Name and version of the neural model family that noise mode 2 runs.
inline constexpr std::string_view kNeuralModelFamily = "wj-denoise v1";  // see README.md

// Failure to prepare a noise suppressor.
struct NoiseError {
  struct MissingModel {};
  struct Model {
    std::string subject;
    std::string message;
  };
  std::variant<MissingModel, Model> v;
};

// Failure of a session operation.
struct MediaError {
  struct WebRtc {
    std::string text;
  };
  struct SignalingFailed {
    std::string text;
  };
  struct Timeout {
    std::string what;
  };
  struct IoFailed {
    IoError error;
  };
  struct NoiseFailed {
    NoiseError error;
  };
  struct SessionClosed {};
  std::variant<WebRtc, SignalingFailed, Timeout, IoFailed, NoiseFailed, SessionClosed> v;
};

// Russian display texts.
std::string to_string(const IoError& e);
std::string to_string(const NoiseError& e);
std::string to_string(const MediaError& e);

// Which remote user is heard on which receiving line.
struct MapEntry {
  std::string user;  // user id, hyphenated
  std::string mid;   // media id of the receiving transceiver
  bool operator==(const MapEntry&) const = default;
};

struct MediaMap {
  std::vector<MapEntry> entries;
  std::uint64_t version = 0;
  bool operator==(const MediaMap&) const = default;
};

struct SignalingAnswer {
  std::string sdp;
  std::optional<MediaMap> map;
};

struct SignalingError {
  std::string text;
};

// How a session exchanges its offer for an answer; implemented by the client core. Shared for
// the session's life and called from any worker of the core's runtime.
class Signaling {
 public:
  virtual ~Signaling() = default;
  // The offer is complete: it carries every gathered candidate.
  virtual boost::asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(
      std::string offer) = 0;
};

}  // namespace wj_media

template <>
struct fmt::formatter<wj_media::IoError> : fmt::formatter<std::string_view> {
  auto format(const wj_media::IoError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(wj_media::to_string(e), ctx);
  }
};
template <>
struct fmt::formatter<wj_media::NoiseError> : fmt::formatter<std::string_view> {
  auto format(const wj_media::NoiseError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(wj_media::to_string(e), ctx);
  }
};
template <>
struct fmt::formatter<wj_media::MediaError> : fmt::formatter<std::string_view> {
  auto format(const wj_media::MediaError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(wj_media::to_string(e), ctx);
  }
};
