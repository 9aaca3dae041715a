// Reports used by several tests: one with every optional part present, one with none.
#pragma once

#include <chrono>

#include "wj_diag/report.hpp"

namespace wj_diag::testing {

// Whole seconds and the fraction are kept apart: 07:08:09.12 is passed as s = 9 and nanos =
// 120'000'000. Years above 9999 are accepted, which the test of unwritable times relies on.
inline wj_proto::Time utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::uint32_t nanos = 0) {
  using namespace std::chrono;
  return wj_proto::Time{sys_days(year{y} / month{mo} / day{d}) + hours{h} + minutes{mi} + seconds{s}, nanos,
                        0};
}

// The fixture report_full.json mirrors these values byte for byte, so the two must change
// together. Quotes, a tab, a backslash and Cyrillic text bring string escaping into play, 1.1f and
// 1.5e-7 the number notation.
inline DiagReport full_report() {
  DiagReport r;
  r.generated_at = utc(2024, 5, 6, 7, 8, 9, 120'000'000);
  r.app = {"wj-desktop", "0.1.5", 2, "configured"};
  r.os = {"linux-x86_64", "Debian GNU/Linux 12 (bookworm); Linux 6.1.0", "x86_64"};
  RenderInfo render;
  render.backend = "metal";
  render.adapter = "llvmpipe";
  render.software = true;
  render.scale = 1.1f;
  render.window_active = true;
  render.seconds = 5.0;
  render.frames = 4;
  render.p50_ms = 30.0;
  render.p95_ms = 40.0;
  render.p99_ms = 40.0;
  render.max_ms = 40.5;
  r.render = render;
  r.audio.inputs = {AudioDevice{"Микрофон «USB»", true, 1, 48000.0, {44100.0, 48000.0}}};
  MediaSessionInfo m;
  m.connected = true;
  m.participants = 3;
  m.ice_restarts = 1;
  m.reconnects = 0;
  m.rtt_ms = 12.35;
  m.jitter_buffer_ms = 40.0;
  m.packets_received = 1000;
  m.packets_lost = -2;
  m.concealed_pct = 1.5e-7;
  m.send_kbps = 32.5;
  m.recv_kbps = 64.0;
  m.ring_ms = 20.0;
  m.ring_underruns = 0;
  m.input_device = "mic";
  m.settings = "Opus 32 кбит/с, кадр 20 мс";
  r.media = m;
  // Filled by position, so reordering the members of ServerProbe would shift values without an
  // error where the types agree. The last one stays empty even in this full sample.
  r.network.server = ServerProbe{1.5, 2.25, 10.0, "1.2.3", 2u, std::nullopt};
  r.network.media_node = "Connected, RTT 12 мс, участников 3";
  r.network.gateway = GatewayInfo{true, 60u, 1, "код 1006: \"обрыв\""};
  r.updater = wj_updater::initial_status("0.1.5");
  r.updater.state = wj_updater::update_state::Downloading{"0.1.6", 10, 100};
  wj_release::OffsetTime checked;
  // Takes over just the whole-second part of the time.
  checked.utc_seconds = utc(2024, 5, 6, 7, 0, 0).utc;
  r.updater.last_check = checked;
  r.updater.last_error = "tab\there";
  r.log_tail = {"first", "line with \\ backslash"};
  return r;
}

// Every optional part absent and every list empty.
inline DiagReport empty_report() {
  // Render, media, server and gateway are not assigned and therefore stay absent; media_node is
  // plain text and says so in words.
  DiagReport r;
  r.generated_at = utc(2024, 1, 2, 3, 4, 5);
  r.app = {"wj-desktop", "0.1.5", 2, "dev"};
  r.os = {"linux-x86_64", "?", "x86_64"};
  r.network.media_node = "нет";
  r.updater = wj_updater::initial_status("");
  return r;
}

}  // namespace wj_diag::testing
