#pragma once
// One voice session: the peer connection with its supervisor, the sender and mixer threads, the
// running input and output with their device follow-up, statistics and levels.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <tl/expected.hpp>

#include "wj_media/config.hpp"
#include "wj_media/conn.hpp"
#include "wj_media/level.hpp"

namespace wj_media {

class Wake;

// The session's event broadcast: every receiver sees the events raised after it subscribed; the
// bus keeps at most `capacity` events, and a receiver that falls behind loses the oldest.
class EventBus {
 public:
  struct State {
    std::mutex m;
    std::deque<SessionEvent> q;
    std::uint64_t first = 0;  // sequence number of q.front()
    std::size_t capacity = 256;
    bool closed = false;
    std::vector<std::weak_ptr<Wake>> waiters;  // receivers waiting in recv()
  };
  explicit EventBus(std::size_t capacity = 256);
  void send(SessionEvent ev) const;
  // No event follows; receivers end once they have read what is left.
  void close() const;
  std::shared_ptr<State> state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

struct Missed {
  std::uint64_t count = 0;
};
using EventOrMissed = std::variant<SessionEvent, Missed>;

class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventBus::State> s);
  // A copy reads on from the same place and waits on its own.
  EventReceiver(const EventReceiver& o) : s_(o.s_), next_(o.next_) {}
  EventReceiver& operator=(const EventReceiver& o) {
    s_ = o.s_;
    next_ = o.next_;
    wake_.reset();
    return *this;
  }
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) noexcept = default;
  // The next event, or how many were lost before it; none when nothing is waiting.
  std::optional<EventOrMissed> try_recv();
  // Waits for the next item; none once the bus is closed and drained.
  boost::asio::awaitable<std::optional<EventOrMissed>> recv();
  bool ended();

 private:
  std::shared_ptr<EventBus::State> s_;
  std::uint64_t next_ = 0;
  std::shared_ptr<Wake> wake_;  // given by the bus when an event arrives or it closes
};

struct Levels {
  std::vector<std::pair<std::string, Level>> users;
  Level mic;
  bool mic_muted = false;
};

// What the diagnostic report shows of a session.
struct SessionDiag {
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
  double send_kbps = 0;
  double recv_kbps = 0;
  double ring_ms = 0;
  std::uint64_t ring_underruns = 0;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::string settings;
};

// The settings line of the diagnostic report.
std::string settings_text(const MediaConfig& m);

// A task of the session on the runtime; abort() ends it at its next suspension point.
class SessionTask {
 public:
  static SessionTask spawn(boost::asio::any_io_executor exec, boost::asio::awaitable<void> body);
  void abort() const;

 private:
  struct State {
    explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
  };
  std::shared_ptr<State> s_;
};

struct SessionShared;  // session.cpp

class Session {
 public:
  // Runs on the runtime whose executor the session keeps for its tasks. On failure nothing the
  // start made is left running.
  static boost::asio::awaitable<tl::expected<std::unique_ptr<Session>, MediaError>> start(
      SessionConfig config, std::shared_ptr<Signaling> signaling);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  EventReceiver subscribe();
  void reconnect();
  SessionDiag diag();
  // Stops everything; a second call does nothing.
  void shutdown();

  void set_volume(const std::string& user, std::uint32_t percent);
  void set_local_mute(const std::string& user, bool muted);
  void set_deafened(bool deafened);
  void set_mic_muted(bool muted);
  bool set_media_map(const MediaMap& map);

  tl::expected<std::optional<DeviceInfo>, MediaError> set_input(InputSpec spec);
  tl::expected<std::optional<DeviceInfo>, MediaError> set_output(OutputSpec spec);
  tl::expected<void, MediaError> set_noise(std::uint8_t mode);

  SessionStats stats();
  Levels levels();

  // For tests and the supervisor: the shared state.
  std::shared_ptr<Inner> inner() const;
  // For tests: what the session shares with its tasks (session_impl.hpp).
  std::shared_ptr<SessionShared> shared() const;

  explicit Session(std::shared_ptr<SessionShared> s);

 private:
  std::shared_ptr<SessionShared> s_;
};

// Session parts that run as tasks (supervise.cpp, stats.cpp).
boost::asio::awaitable<void> supervise(std::shared_ptr<SessionShared> s, ChanReceiver<StateMsg> rx);
boost::asio::awaitable<void> stats_loop(std::shared_ptr<SessionShared> s);
boost::asio::awaitable<void> device_loop(std::shared_ptr<SessionShared> s,
                                         std::shared_ptr<ChanReceiver<DeviceEvent>> events);

}  // namespace wj_media
