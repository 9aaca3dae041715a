// Stand-ins for the media engine's and the diagnostic reports' services: they record what the engine
// asks of them and answer what a test sets.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "wj_core/services.hpp"

namespace wj_core::testing {

class FakeSession : public services::Session {
 public:
  std::mutex m;
  std::vector<std::string> calls;
  services::Levels next_levels;
  services::SessionStats next_stats;
  wj_diag::MediaSessionInfo next_diag;
  std::optional<wj_media::MediaError> fail_switch;

  void set_mic_muted(bool v) override { note(fmt::format("mic_muted {}", v)); }
  void set_deafened(bool v) override { note(fmt::format("deafened {}", v)); }
  void set_volume(const std::string& u, std::uint32_t p) override { note(fmt::format("volume {} {}", u, p)); }
  void set_local_mute(const std::string& u, bool v) override { note(fmt::format("local_mute {} {}", u, v)); }
  void set_media_map(wj_media::MediaMap map) override { note(fmt::format("media_map {}", map.version)); }
  void reconnect() override { note("reconnect"); }
  std::unique_ptr<services::SessionEvents> subscribe() override {
    note("subscribe");
    return nullptr;
  }
  services::Levels levels() override {
    std::lock_guard lock(m);
    return next_levels;
  }
  services::SessionStats stats() override {
    std::lock_guard lock(m);
    return next_stats;
  }
  wj_diag::MediaSessionInfo diag() override {
    std::lock_guard lock(m);
    return next_diag;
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
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return std::exchange(calls, {});
  }

 private:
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

class FakeStarter final : public services::SessionStarter {
 public:
  std::mutex m;
  std::vector<wj_media::SessionConfig> configs;
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::optional<wj_media::MediaError> fail;

  boost::asio::awaitable<tl::expected<std::shared_ptr<services::Session>, wj_media::MediaError>> start(
      wj_media::SessionConfig config, std::shared_ptr<wj_media::Signaling>) override {
    std::lock_guard lock(m);
    configs.push_back(std::move(config));
    if (fail) co_return tl::make_unexpected(*fail);
    co_return std::shared_ptr<services::Session>(session);
  }
};

class FakeDevices final : public services::Devices {
 public:
  std::vector<wj_media::DeviceInfo> inputs, outputs;
  std::vector<wj_media::DeviceInfo> list(services::Direction d) override {
    return d == services::Direction::Input ? inputs : outputs;
  }
};

class FakeDiagnostics final : public services::Diagnostics {
 public:
  wj_diag::AudioInfo audio;
  wj_diag::ServerProbe probe;
  std::vector<std::string> probed;
  wj_diag::AudioInfo audio_devices() override { return audio; }
  wj_diag::ServerProbe probe_server(const std::string& address,
                                    const std::vector<wj_updater::Pin>&) override {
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
