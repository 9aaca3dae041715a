/*
 * Connects the media and diagnostics libraries to the client's state: it gates speaking levels by
 * session, converts levels, statistics and devices into the state's own types, and words the media
 * status for display. The two factories at the end supply service implementations that forward to
 * the real libraries, while the other helpers work on whatever they are passed.
 */
#include "wj_core/voice.hpp"

#include <cmath>

#include <fmt/format.h>

#include "wj_diag/audio.hpp"
#include "wj_diag/build.hpp"
#include "wj_diag/probe.hpp"
#include "wj_media/devices.hpp"

namespace wj_core::voice {

// Makes one generation current and blanks the levels under the same lock, so a late publish from
// the previous session cannot land after the blank value. Passing 0 closes the gate, since publish
// refuses that generation.
void SpeakingGate::reset(std::uint64_t generation) {
  std::lock_guard lock(m_);
  live_ = generation;
  cell_->send(std::make_shared<const Speaking>());
}

bool SpeakingGate::publish(std::uint64_t generation, Speaking value) {
  // Allocated before locking to keep the locked section short.
  auto next = std::make_shared<const Speaking>(std::move(value));
  std::lock_guard lock(m_);
  // After reset(5), a publish for 4 is dropped and returns false. Zero is refused even when it
  // equals the live value.
  if (generation == 0 || generation != live_) return false;
  cell_->send(std::move(next));
  return true;
}

// Strong needs the neural model; without its path the result is mode 3 with the flag set to mark
// the substitution. Other choices pass their enum number through with the flag clear.
NoiseChoice noise_mode(state::Noise noise, const wj_media::MediaConfig& media) {
  const auto mode = static_cast<std::uint8_t>(noise);
  if (noise == state::Noise::Strong && !media.neural_model_path) return {3, true};
  return {mode, false};
}

Speaking speaking_from(const services::Levels& levels) {
  Speaking s;
  s.own = levels.mic;
  s.mic_muted = levels.mic_muted;
  for (const auto& [user, level] : levels.lines) {
    // Levels whose user text does not parse as an id are left out.
    if (auto id = wj_proto::UserId::parse(user)) s.remote[*id] = level;
  }
  return s;
}

std::optional<double> loss_pct(const services::SessionStats& stats) {
  const double received = static_cast<double>(stats.packets_received);
  // The lost count is signed and can be negative, so it is clamped to 0 first. With 95 received
  // and 5 lost the result is 5.0; with -3 lost it is 0; with no packets at all there is no
  // percentage.
  const double lost = static_cast<double>(std::max<std::int64_t>(stats.packets_lost, 0));
  if (received + lost > 0) return lost * 100.0 / (received + lost);
  return std::nullopt;
}

const char* media_status_name(state::MediaStatus status) {
  switch (status) {
    case state::MediaStatus::Connecting:
      return "Connecting";
    case state::MediaStatus::Connected:
      return "Connected";
    case state::MediaStatus::Reconnecting:
      return "Reconnecting";
  }
  // Reached only for a value outside the enumerators.
  return "Connecting";
}

// Gets shorter as less is known: a fixed phrase outside a room, the status alone without session
// info, and a dash for an unmeasured RTT. A measured 41.7 is shown as 42.
std::string media_summary(const std::optional<state::VoiceState>& voice,
                          const std::optional<wj_diag::MediaSessionInfo>& media) {
  if (!voice) return "не в комнате";
  const char* status = media_status_name(voice->media);
  if (!media) return status;
  const std::string rtt = media->rtt_ms ? fmt::format("{:.0f}", *media->rtt_ms) : std::string("—");
  return fmt::format("{}, RTT {} мс, участников {}", status, rtt, media->participants);
}

// Stands in for a real device listing when the specs are given: one input and one output, each
// marked as default.
std::vector<state::AudioDevice> override_devices(const wj_media::InputSpec& input,
                                                 const wj_media::OutputSpec& output) {
  return {state::AudioDevice{"override-in", wj_media::debug_form(input), true, true},
          state::AudioDevice{"override-out", wj_media::debug_form(output), false, true}};
}

// Inputs come before outputs. The strings can be moved out because list() returns a fresh vector
// that lives for the whole inner loop.
std::vector<state::AudioDevice> device_list(services::Devices& devices) {
  std::vector<state::AudioDevice> out;
  for (auto direction : {services::Direction::Input, services::Direction::Output}) {
    for (auto& d : devices.list(direction)) {
      out.push_back(state::AudioDevice{std::move(d.id.text), std::move(d.name),
                                       direction == services::Direction::Input, d.is_default});
    }
  }
  return out;
}

namespace {

class RealDiagnostics final : public services::Diagnostics {
 public:
  wj_diag::AudioInfo audio_devices() override { return wj_diag::audio::devices(); }
  wj_diag::ServerProbe probe_server(const std::string& address,
                                    const std::vector<wj_updater::Pin>& pins) override {
    return wj_diag::probe_server(address, pins);
  }
  wj_diag::Scrubber scrubber() override { return wj_diag::Scrubber::from_env(); }
  wj_diag::DiagReport build_report(wj_diag::Inputs inputs, const wj_diag::Scrubber& scrubber) override {
    return wj_diag::build_report(std::move(inputs), scrubber);
  }
  tl::expected<std::filesystem::path, std::error_code> save_copy(
      const wj_diag::DiagReport& report, const std::filesystem::path& folder) override {
    return wj_diag::save_copy(report, folder);
  }
  tl::expected<wj_diag::Value, std::string> to_value(const wj_diag::DiagReport& report) override {
    return wj_diag::to_value(report);
  }
};

class RealDevices final : public services::Devices {
 public:
  std::vector<wj_media::DeviceInfo> list(services::Direction direction) override {
    // The library's flag is true for outputs, the reverse of the input flag that device_list
    // stores.
    return wj_media::Devices::list(direction == services::Direction::Output);
  }
};

}  // namespace

// Returned as the interface, so callers can be given another implementation and the concrete class
// stays private here.
std::shared_ptr<services::Diagnostics> real_diagnostics() {
  return std::make_shared<RealDiagnostics>();
}
std::shared_ptr<services::Devices> real_devices() {
  return std::make_shared<RealDevices>();
}

}  // namespace wj_core::voice
