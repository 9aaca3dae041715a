// The diagnostic report: one plain record describing the client at one moment, with its JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>
#include <wj_proto/json.hpp>
#include <wj_proto/time.hpp>
#include <wj_updater/status.hpp>

#include "wj_diag/json_text.hpp"

namespace wj_diag {

using wj_updater::UpdaterStatus;

// The client's service protocol version, as every report states it.
inline constexpr std::uint32_t protocol_version = 2;

struct AppInfo {
  std::string name;
  std::string version;
  std::uint32_t protocol_version = 0;
  std::string build;  // "configured" (core) or "dev" (window without a core)
  bool operator==(const AppInfo&) const = default;
};

struct OsInfo {
  std::string platform;
  std::string os;
  std::string arch;
  bool operator==(const OsInfo&) const = default;
};

struct RenderInfo {
  std::string backend;
  std::optional<std::string> adapter;
  std::optional<bool> software;
  float scale = 1.0f;
  bool window_active = false;
  double seconds = 0.0;
  std::uint64_t frames = 0;
  std::optional<double> p50_ms;
  std::optional<double> p95_ms;
  std::optional<double> p99_ms;
  std::optional<double> max_ms;

  // Sets frames and the interval statistics (milliseconds) from the measured frame intervals;
  // the caller's list is left untouched.
  void set_intervals(std::span<const double> intervals);

  bool operator==(const RenderInfo&) const = default;
};

namespace audio {

struct AudioDevice {
  std::string name;
  bool is_default = false;
  std::uint32_t channels = 0;
  double sample_rate = 0.0;
  std::vector<double> sample_rates;  // ascending, without repeats
  bool operator==(const AudioDevice&) const = default;
};

struct AudioInfo {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
  std::optional<std::string> error;  // a note that stands in place of the lists
  bool operator==(const AudioInfo&) const = default;
};

}  // namespace audio

using audio::AudioDevice;
using audio::AudioInfo;

struct MediaSessionInfo {
  bool connected = false;
  std::uint32_t participants = 0;
  std::uint32_t ice_restarts = 0;
  std::uint32_t reconnects = 0;
  std::optional<double> rtt_ms;
  std::optional<double> jitter_buffer_ms;
  std::optional<double> jitter_target_ms;
  std::uint64_t packets_received = 0;
  std::int64_t packets_lost = 0;
  std::optional<double> concealed_pct;
  double send_kbps = 0.0;
  double recv_kbps = 0.0;
  double ring_ms = 0.0;
  std::uint64_t ring_underruns = 0;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::string settings;
  bool operator==(const MediaSessionInfo&) const = default;
};

struct GatewayInfo {
  bool connected = false;
  std::optional<std::uint64_t> connected_secs;
  std::uint32_t reconnects = 0;
  std::optional<std::string> last_close;
  bool operator==(const GatewayInfo&) const = default;
};

struct ServerProbe {
  std::optional<double> tcp_connect_ms;
  std::optional<double> tls_handshake_ms;
  std::optional<double> health_ms;
  std::optional<std::string> server_version;
  std::optional<std::uint32_t> protocol_version;
  std::optional<std::string> error;
  bool operator==(const ServerProbe&) const = default;
};

struct NetworkInfo {
  std::optional<ServerProbe> server;
  std::string media_node;
  std::optional<GatewayInfo> gateway;
  bool operator==(const NetworkInfo&) const = default;
};

struct DiagReport {
  wj_proto::Time generated_at;  // an instant in UTC
  AppInfo app;
  OsInfo os;
  std::optional<RenderInfo> render;
  AudioInfo audio;
  std::optional<MediaSessionInfo> media;
  NetworkInfo network;
  UpdaterStatus updater;
  std::vector<std::string> log_tail;

  // The indented JSON text of the saved copy; when the report cannot be written, a one-line object
  // whose only member "error" names the failure. Never fails.
  std::string to_json() const;

  bool operator==(const DiagReport&) const = default;
};

// The ordered JSON value (the body sent to the service and the form the scrubber works on).
// Fails only when a time stamp cannot be written in RFC 3339 form.
tl::expected<Value, std::string> to_value(const DiagReport& report);
// The indented text, written straight from the record.
tl::expected<std::string, std::string> to_pretty(const DiagReport& report);
// Reads a complete report back from a value, or gives the first failure's text.
tl::expected<DiagReport, std::string> from_value(const Value& value);

}  // namespace wj_diag

// Field tables: key order is the JSON order.
namespace wj_proto::json {

#define WJ_DIAG_RECORD(T, ...)                                   \
  template <>                                                    \
  struct Record<wj_diag::T> {                                    \
    using R = wj_diag::T;                                        \
    static constexpr std::string_view name = #T;                 \
    static constexpr bool debug = false;                         \
    static constexpr Presence opt = Presence::optional;          \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };

WJ_DIAG_RECORD(AppInfo, field("name", &R::name), field("version", &R::version),
               field("protocol_version", &R::protocol_version), field("build", &R::build))
WJ_DIAG_RECORD(OsInfo, field("platform", &R::platform), field("os", &R::os), field("arch", &R::arch))
WJ_DIAG_RECORD(RenderInfo, field("backend", &R::backend), field("adapter", &R::adapter, opt),
               field("software", &R::software, opt), field("scale", &R::scale),
               field("window_active", &R::window_active), field("seconds", &R::seconds),
               field("frames", &R::frames), field("p50_ms", &R::p50_ms, opt),
               field("p95_ms", &R::p95_ms, opt), field("p99_ms", &R::p99_ms, opt),
               field("max_ms", &R::max_ms, opt))
WJ_DIAG_RECORD(AudioDevice, field("name", &R::name), field("is_default", &R::is_default),
               field("channels", &R::channels), field("sample_rate", &R::sample_rate),
               field("sample_rates", &R::sample_rates))
WJ_DIAG_RECORD(AudioInfo, field("inputs", &R::inputs), field("outputs", &R::outputs),
               field("error", &R::error, opt))
WJ_DIAG_RECORD(MediaSessionInfo, field("connected", &R::connected), field("participants", &R::participants),
               field("ice_restarts", &R::ice_restarts), field("reconnects", &R::reconnects),
               field("rtt_ms", &R::rtt_ms, opt), field("jitter_buffer_ms", &R::jitter_buffer_ms, opt),
               field("jitter_target_ms", &R::jitter_target_ms, opt),
               field("packets_received", &R::packets_received), field("packets_lost", &R::packets_lost),
               field("concealed_pct", &R::concealed_pct, opt), field("send_kbps", &R::send_kbps),
               field("recv_kbps", &R::recv_kbps), field("ring_ms", &R::ring_ms),
               field("ring_underruns", &R::ring_underruns), field("input_device", &R::input_device, opt),
               field("output_device", &R::output_device, opt), field("settings", &R::settings))
WJ_DIAG_RECORD(GatewayInfo, field("connected", &R::connected),
               field("connected_secs", &R::connected_secs, opt), field("reconnects", &R::reconnects),
               field("last_close", &R::last_close, opt))
WJ_DIAG_RECORD(ServerProbe, field("tcp_connect_ms", &R::tcp_connect_ms, opt),
               field("tls_handshake_ms", &R::tls_handshake_ms, opt), field("health_ms", &R::health_ms, opt),
               field("server_version", &R::server_version, opt),
               field("protocol_version", &R::protocol_version, opt), field("error", &R::error, opt))
WJ_DIAG_RECORD(NetworkInfo, field("server", &R::server, opt), field("media_node", &R::media_node),
               field("gateway", &R::gateway, opt))
WJ_DIAG_RECORD(DiagReport, field("generated_at", &R::generated_at), field("app", &R::app),
               field("os", &R::os), field("render", &R::render, opt), field("audio", &R::audio),
               field("media", &R::media, opt), field("network", &R::network), field("updater", &R::updater),
               field("log_tail", &R::log_tail))

#undef WJ_DIAG_RECORD

}  // namespace wj_proto::json
