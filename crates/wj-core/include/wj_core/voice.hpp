// What the engine keeps while the user is in a voice room, and the small pure steps of voice control,
// devices and the diagnostic check.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wj_core/chan.hpp"
#include "wj_core/media.hpp"
#include "wj_core/runtime.hpp"
#include "wj_core/services.hpp"
#include "wj_core/state.hpp"

namespace wj_core::voice {

// The voice runtime of the joined room.
struct VoiceRt {
  std::uint64_t generation = 0;
  wj_proto::RoomId room;
  std::shared_ptr<media::ApiSignaling> signaling;  // made afresh by every session start
  std::shared_ptr<services::Session> session;
  // The room's latest media map: one that arrives while a session is starting (or between a
  // failed start and its retry) is handed to the session once it runs.
  std::optional<wj_media::MediaMap> media_map;
  std::vector<TaskHandle> tasks;  // the live session's event forwarder and level loop
  std::uint32_t media_attempts = 0;
  std::uint32_t join_attempts = 0;
  std::optional<wj_proto::ConnectionId> joined;
  bool presence_seen = false;
  bool starting = false;

  // Aborts the tasks and hands the session to the blocking pool, where its release may wait for the
  // media threads. Waits for nothing.
  void stop(Runtime& runtime) &&;
};

// The Speaking cell behind one lock with the generation of the voice runtime allowed to write it. A
// level tick of an ended runtime may still be running on another thread when voice ends; it finds
// its generation gone and writes nothing, so no indicator outlives the room.
class SpeakingGate {
 public:
  explicit SpeakingGate(std::shared_ptr<chan::CellSender<std::shared_ptr<const Speaking>>> cell)
      : cell_(std::move(cell)) {}

  // From now on only ticks of `generation` write (0: none); the cell is reset to no levels.
  void reset(std::uint64_t generation);
  // Writes when `generation` is the live one; false otherwise.
  bool publish(std::uint64_t generation, Speaking value);

 private:
  std::mutex m_;
  std::uint64_t live_ = 0;
  std::shared_ptr<chan::CellSender<std::shared_ptr<const Speaking>>> cell_;
};

// The noise mode asked of the media engine for a setting. "strong" needs a neural model; without a
// model path it would fail every start, so the WebRTC suppressor (3) stands in for it.
struct NoiseChoice {
  std::uint8_t mode = 1;
  bool substituted = false;
};
NoiseChoice noise_mode(state::Noise noise, const wj_media::MediaConfig& media);

// The Speaking value of one level tick: remote lines whose user text is not a UUID are left out, a
// later line of the same user wins.
Speaking speaking_from(const services::Levels& levels);

// Loss in percent of what arrived or went missing; none when nothing did.
std::optional<double> loss_pct(const services::SessionStats& stats);

// The report's one-line media summary.
std::string media_summary(const std::optional<state::VoiceState>& voice,
                          const std::optional<wj_diag::MediaSessionInfo>& media);

const char* media_status_name(state::MediaStatus status);

// The two entries shown instead of the system's devices when the audio paths are given at start.
std::vector<state::AudioDevice> override_devices(const wj_media::InputSpec& input,
                                                 const wj_media::OutputSpec& output);

// The device list of the media engine: inputs first, then outputs, each in the listed order.
std::vector<state::AudioDevice> device_list(services::Devices& devices);

// The diagnostic services of the report builder, and the media engine's device listing.
std::shared_ptr<services::Diagnostics> real_diagnostics();
std::shared_ptr<services::Devices> real_devices();

}  // namespace wj_core::voice
