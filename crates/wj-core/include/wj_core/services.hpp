// What the core uses of the media engine and of the diagnostic reports, as interfaces: the engine
// calls these, the real media session and report builder fill them, and tests put fakes in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "wj_diag/build.hpp"
#include "wj_diag/report.hpp"
#include "wj_media/config.hpp"
#include "wj_media/devices.hpp"
#include "wj_media/level.hpp"
#include "wj_updater/net.hpp"

namespace wj_core::services {

// A receiver that fell behind the session's event broadcast learns how many events it missed.
struct Missed {
  std::uint64_t count = 0;
};
using EventOrMissed = std::variant<wj_media::SessionEvent, Missed>;

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // The next event; none once the session has shut down.
  virtual boost::asio::awaitable<std::optional<EventOrMissed>> recv() = 0;
};

// The levels of each receiving line that carries a user (by user id text), the microphone's level and
// whether the session reports the microphone as muted.
struct Levels {
  std::vector<std::pair<std::string, wj_media::Level>> lines;
  wj_media::Level mic;
  bool mic_muted = false;
};

struct SessionStats {
  std::optional<double> rtt_ms;
  std::uint64_t packets_received = 0;
  std::int64_t packets_lost = 0;
};

// One live voice session, shared by reference count. Every operation may be called from any thread.
// Dropping the last reference shuts the session down and may block: it is released off the engine's
// thread.
class Session {
 public:
  virtual ~Session() = default;
  virtual void set_mic_muted(bool muted) = 0;
  virtual void set_deafened(bool deafened) = 0;
  virtual void set_volume(const std::string& user, std::uint32_t percent) = 0;
  virtual void set_local_mute(const std::string& user, bool muted) = 0;
  virtual void set_media_map(wj_media::MediaMap map) = 0;
  virtual void reconnect() = 0;
  virtual std::unique_ptr<SessionEvents> subscribe() = 0;
  virtual Levels levels() = 0;
  virtual SessionStats stats() = 0;
  virtual wj_diag::MediaSessionInfo diag() = 0;
  virtual tl::expected<void, wj_media::MediaError> set_input(wj_media::InputSpec input) = 0;
  virtual tl::expected<void, wj_media::MediaError> set_output(wj_media::OutputSpec output) = 0;
  virtual tl::expected<void, wj_media::MediaError> set_noise(std::uint8_t mode) = 0;
};

// Starts sessions: returns once the first connection is connected, or fails having released everything.
class SessionStarter {
 public:
  virtual ~SessionStarter() = default;
  virtual boost::asio::awaitable<tl::expected<std::shared_ptr<Session>, wj_media::MediaError>> start(
      wj_media::SessionConfig config, std::shared_ptr<wj_media::Signaling> signaling) = 0;
};

enum class Direction : std::uint8_t { Input = 0, Output = 1 };

class Devices {
 public:
  virtual ~Devices() = default;
  // The devices of one direction; a failing platform query gives an empty list.
  virtual std::vector<wj_media::DeviceInfo> list(Direction direction) = 0;
};

// The diagnostic report's services. Every call may block: the engine runs them on the blocking pool.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual wj_diag::AudioInfo audio_devices() = 0;
  virtual wj_diag::ServerProbe probe_server(const std::string& address,
                                            const std::vector<wj_updater::Pin>& pins) = 0;
  virtual wj_diag::Scrubber scrubber() = 0;
  virtual wj_diag::DiagReport build_report(wj_diag::Inputs inputs, const wj_diag::Scrubber& scrubber) = 0;
  virtual tl::expected<std::filesystem::path, std::error_code> save_copy(
      const wj_diag::DiagReport& report, const std::filesystem::path& folder) = 0;
  virtual tl::expected<wj_diag::Value, std::string> to_value(const wj_diag::DiagReport& report) = 0;
};

// Everything the engine calls outside the core. A service left empty is not available in this
// program; the parts of the engine that need it report that instead of calling it.
struct Services {
  std::shared_ptr<SessionStarter> sessions;
  std::shared_ptr<Devices> devices;
  std::shared_ptr<Diagnostics> diagnostics;
};

}  // namespace wj_core::services
