/*
 * Adapts the media library's session to the service interfaces the core works with. Starter awaits
 * the library's start and wraps the result in a RealSession, which forwards calls and repacks
 * results into the core's own structs. Subscribing wraps the library's event receiver in Events,
 * which translates one item per recv.
 */
#include "wj_core/media_session.hpp"

#include "wj_media/session.hpp"

namespace wj_core::media_session {
namespace {

namespace asio = boost::asio;

class Events final : public services::SessionEvents {
 public:
  explicit Events(wj_media::EventReceiver rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<services::EventOrMissed>> recv() override {
    auto e = co_await rx_.recv();
    // An empty result is passed on as nullopt rather than turned into an event.
    if (!e) co_return std::nullopt;
    // The receiver yields either an event or a count of missed ones. Past this test the variant
    // must hold a SessionEvent, or std::get would throw.
    if (auto* m = std::get_if<wj_media::Missed>(&*e))
      co_return services::EventOrMissed{services::Missed{m->count}};
    co_return services::EventOrMissed{std::get<wj_media::SessionEvent>(std::move(*e))};
  }

 private:
  wj_media::EventReceiver rx_;
};

class RealSession final : public services::Session {
 public:
  // Takes sole ownership. The pointer must not be null, since the destructor and the methods
  // dereference it unchecked.
  explicit RealSession(std::unique_ptr<wj_media::Session> s) : s_(std::move(s)) {}
  // Shutting down joins the media threads; the core releases sessions off its engine thread.
  ~RealSession() override { s_->shutdown(); }

  void set_mic_muted(bool muted) override { s_->set_mic_muted(muted); }
  void set_deafened(bool deafened) override { s_->set_deafened(deafened); }
  void set_volume(const std::string& user, std::uint32_t percent) override { s_->set_volume(user, percent); }
  void set_local_mute(const std::string& user, bool muted) override { s_->set_local_mute(user, muted); }
  void set_media_map(wj_media::MediaMap map) override { s_->set_media_map(map); }
  void reconnect() override { s_->reconnect(); }
  std::unique_ptr<services::SessionEvents> subscribe() override {
    return std::make_unique<Events>(s_->subscribe());
  }
  services::Levels levels() override {
    auto l = s_->levels();
    return services::Levels{std::move(l.users), l.mic, l.mic_muted};
  }
  services::SessionStats stats() override {
    auto st = s_->stats();
    return services::SessionStats{st.rtt_ms, st.packets_received, st.packets_lost};
  }
  wj_diag::MediaSessionInfo diag() override {
    auto d = s_->diag();
    // The fields are copied by name, so one added to both structs keeps its initial value in the
    // report until it is also copied here.
    wj_diag::MediaSessionInfo i;
    i.connected = d.connected;
    i.participants = d.participants;
    i.ice_restarts = d.ice_restarts;
    i.reconnects = d.reconnects;
    i.rtt_ms = d.rtt_ms;
    i.jitter_buffer_ms = d.jitter_buffer_ms;
    i.jitter_target_ms = d.jitter_target_ms;
    i.packets_received = d.packets_received;
    i.packets_lost = d.packets_lost;
    i.concealed_pct = d.concealed_pct;
    i.send_kbps = d.send_kbps;
    i.recv_kbps = d.recv_kbps;
    i.ring_ms = d.ring_ms;
    i.ring_underruns = d.ring_underruns;
    i.input_device = d.input_device;
    i.output_device = d.output_device;
    i.settings = d.settings;
    return i;
  }
  tl::expected<void, wj_media::MediaError> set_input(wj_media::InputSpec input) override {
    auto r = s_->set_input(std::move(input));
    if (!r) return tl::unexpected(std::move(r.error()));
    return {};
  }
  tl::expected<void, wj_media::MediaError> set_output(wj_media::OutputSpec output) override {
    auto r = s_->set_output(std::move(output));
    if (!r) return tl::unexpected(std::move(r.error()));
    return {};
  }
  tl::expected<void, wj_media::MediaError> set_noise(std::uint8_t mode) override {
    return s_->set_noise(mode);
  }

 private:
  std::unique_ptr<wj_media::Session> s_;
};

class Starter final : public services::SessionStarter {
 public:
  asio::awaitable<tl::expected<std::shared_ptr<services::Session>, wj_media::MediaError>> start(
      wj_media::SessionConfig config, std::shared_ptr<wj_media::Signaling> signaling) override {
    auto s = co_await wj_media::Session::start(std::move(config), std::move(signaling));
    if (!s) co_return tl::unexpected(std::move(s.error()));
    // Whoever drops the last shared_ptr runs ~RealSession, and with it the shutdown, on their own
    // thread.
    co_return std::shared_ptr<services::Session>(std::make_shared<RealSession>(std::move(*s)));
  }
};

}  // namespace

// Starter holds no state, so each call can hand out a fresh one.
std::shared_ptr<services::SessionStarter> starter() {
  return std::make_shared<Starter>();
}

}  // namespace wj_core::media_session
