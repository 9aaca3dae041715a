#pragma once
// One session's shared state and its peer connections: build, negotiate through `Signaling`,
// wait for the connected state. Remote tracks feed the mixer through per-line tasks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "wj_media/config.hpp"
#include "wj_media/io.hpp"
#include "wj_media/level.hpp"
#include "wj_media/lines.hpp"
#include "wj_media/mixer.hpp"
#include "wj_media/probe.hpp"
#include "wj_media/rtc.hpp"
#include "wj_media/sender.hpp"

namespace wj_media {

enum class PcState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(PcState s);

using StateMsg = std::pair<std::uint64_t, PcState>;

// One statistics report, summed over its audio streams.
struct StatsSnapshot {
  double jitter_delay = 0;
  double jitter_target_delay = 0;
  std::uint64_t emitted = 0;
  std::uint64_t concealed = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t packets_received = 0;
  std::int64_t packets_lost = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  // Seconds; none when the report has no such entry.
  std::optional<double> pair_rtt;    // nominated candidate pairs
  std::optional<double> remote_rtt;  // remote-inbound entries
};

struct SessionStats {
  std::optional<double> rtt_ms;
  std::optional<double> jitter_buffer_ms;
  std::optional<double> jitter_target_ms;
  std::uint64_t packets_received = 0;
  std::int64_t packets_lost = 0;
  std::uint64_t concealed_samples = 0;
  std::uint64_t total_samples = 0;
  double send_kbps = 0;
  double recv_kbps = 0;
  double ring_ms = 0;
  std::uint64_t ring_underruns = 0;
  std::uint32_t ice_restarts = 0;
  std::uint32_t reconnects = 0;
  bool connected = false;

  // Rates and averages between two reports `dt` seconds apart.
  static SessionStats from_snapshots(const StatsSnapshot& prev, const StatsSnapshot& cur, double dt);
};

class PeerConn;  // the library's connection with its observer (conn.cpp)

// One remote track's feed into the mixer; abort() stops it.
class TrackTask {
 public:
  virtual ~TrackTask() = default;
  virtual void abort() = 0;
};

struct TaskList {
  std::mutex m;
  std::vector<std::shared_ptr<TrackTask>> tasks;
};

// A built connection: its peer connection, its per-track tasks and its generation.
class Conn {
 public:
  std::shared_ptr<PeerConn> pc;
  std::shared_ptr<TaskList> tasks;
  std::uint64_t generation = 0;
  // Closes the peer connection, then aborts every track task.
  void close();
};

// Limits of one build: candidate gathering, then the connected state.
struct ConnLimits {
  std::chrono::milliseconds gathering{20000};
  std::chrono::milliseconds connected{30000};
};

// The session's shared state. Built once per session and held by each of its tasks and threads.
struct Inner {
  boost::asio::any_io_executor exec;
  std::optional<ProbeSettings> probe;
  MixSender mix_tx;
  SenderTx sender_tx;
  MediaConfig media;
  std::string label;
  std::shared_ptr<Signaling> signaling;
  ChanSender<StateMsg> state_tx;
  std::shared_ptr<MixControls> mix;
  std::shared_ptr<LevelCell> mic_level = std::make_shared<LevelCell>();
  std::shared_ptr<std::atomic<bool>> mic_muted = std::make_shared<std::atomic<bool>>(false);
  Thread sender_thread;
  std::shared_ptr<IoStats> io_stats = std::make_shared<IoStats>();
  std::shared_ptr<ProbeState> probe_state;
  std::shared_ptr<PeerConnectionFactory> factory;
  std::shared_ptr<LocalAudioTrack> track;
  std::atomic<std::uint64_t> generation{0};
  std::mutex conn_m;
  std::optional<Conn> conn;
  std::unique_ptr<Lines> lines;  // participants and receiving mids, each under its own lock
  std::mutex io_m;
  Io io;
  std::mutex stats_m;
  SessionStats stats;
  std::shared_ptr<FrameTap> frame_tap;
  std::atomic<std::uint32_t> ice_restarts{0};
  std::atomic<std::uint32_t> reconnects{0};
  bool latency_probe = false;
  std::atomic<bool> closed{false};
  ConnLimits limits;
};

// The current connection's peer connection and generation.
std::optional<std::pair<std::shared_ptr<PeerConn>, std::uint64_t>> current_pc(Inner& inner);

boost::asio::awaitable<tl::expected<Conn, MediaError>> build_conn(std::shared_ptr<Inner> inner);

// Resolves to the answer's map. With `mids`, the receive-only mids are listed there in line order.
boost::asio::awaitable<tl::expected<std::optional<MediaMap>, MediaError>> negotiate(
    std::shared_ptr<Inner> inner, std::shared_ptr<PeerConn> pc, bool ice_restart,
    std::shared_ptr<std::vector<std::string>> mids);

boost::asio::awaitable<bool> wait_state(std::shared_ptr<PeerConn> pc, PcState wanted,
                                        std::chrono::milliseconds limit);

// Line order of receive-only mids: numeric value (an optional '+'; non-numbers last), then text.
void sort_mids(std::vector<std::string>& mids);

class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual PcState state() const = 0;
  virtual void close() = 0;
  // Candidates accepted for offers so far (over every negotiation), for checks.
  virtual std::uint64_t candidates_seen() const = 0;
  // Asks for a statistics report; `done` gets it (none when the request failed) on a library
  // thread.
  virtual void request_stats(std::function<void(std::optional<StatsSnapshot>)> done) = 0;
  // Starts a new ICE generation at the next offer.
  virtual void restart_ice() = 0;
};

}  // namespace wj_media
