// Once-a-second statistics of a session from the connection's statistics reports.
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "session_impl.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/rtc_ops.hpp"
#include "wj_media/wake.hpp"

namespace wj_media {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SessionStats SessionStats::from_snapshots(const StatsSnapshot& prev, const StatsSnapshot& cur, double dt) {
  SessionStats s;
  // The nominated pair's round trip when it measured one above 0, else the remote end's; 0 is
  // no measurement.
  const double pair = cur.pair_rtt.value_or(0.0);
  const double r = pair > 0 ? pair : cur.remote_rtt.value_or(0.0);
  if (r > 0) s.rtt_ms = r * 1000.0;
  if (cur.emitted > prev.emitted) {
    double n = double(cur.emitted - prev.emitted);
    s.jitter_buffer_ms = (cur.jitter_delay - prev.jitter_delay) / n * 1000.0;
    s.jitter_target_ms = (cur.jitter_target_delay - prev.jitter_target_delay) / n * 1000.0;
  }
  s.packets_received = cur.packets_received;
  s.packets_lost = cur.packets_lost;
  s.concealed_samples = cur.concealed;
  s.total_samples = cur.total_samples;
  auto rate = [dt](std::uint64_t a, std::uint64_t b) {
    if (dt <= 0 || b <= a) return 0.0;
    return double(b - a) * 8.0 / 1000.0 / dt;
  };
  s.send_kbps = rate(prev.bytes_sent, cur.bytes_sent);
  s.recv_kbps = rate(prev.bytes_received, cur.bytes_received);
  return s;
}

namespace {

struct Pending {
  std::mutex m;
  bool done = false;
  std::optional<StatsSnapshot> snap;
};

}  // namespace

asio::awaitable<void> stats_loop(std::shared_ptr<SessionShared> s) {
  auto inner = s->inner;
  struct Prev {
    StatsSnapshot snap;
    std::uint64_t gen = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Prev> prev;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (inner->closed) co_return;
    auto cur = current_pc(*inner);
    if (cur) {
      auto p = std::make_shared<Pending>();
      // The report's arrival wakes this task (within 5 s at most).
      auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
      cur->first->request_stats([p, wake](std::optional<StatsSnapshot> snap) {
        {
          std::lock_guard l(p->m);
          p->done = true;
          p->snap = std::move(snap);
        }
        wake->notify();
      });
      co_await wake->wait_for(5s);
      std::optional<StatsSnapshot> snap;
      {
        std::lock_guard l(p->m);
        snap = p->snap;
      }
      auto now = std::chrono::steady_clock::now();
      SessionStats st;
      if (!snap) {
        // No report this tick: zero rates and totals, and the kept snapshot stays the base of the
        // next rate (so that rate is not computed against an empty report).
        st = SessionStats::from_snapshots({}, {}, 0);
      } else if (prev && prev->gen == cur->second) {
        st = SessionStats::from_snapshots(prev->snap, *snap,
                                          std::chrono::duration<double>(now - prev->at).count());
      } else {
        st = SessionStats::from_snapshots(*snap, *snap, 0);
      }
      {
        std::lock_guard l(inner->io_m);
        if (inner->io.output && inner->io.output_stats) {
          st.ring_ms = inner->io.output_stats->level_ms();
          st.ring_underruns = inner->io.output_stats->underruns();
        }
      }
      st.ice_restarts = inner->ice_restarts.load();
      st.reconnects = inner->reconnects.load();
      {
        std::lock_guard l(inner->stats_m);
        st.connected = inner->stats.connected;
        inner->stats = st;
      }
      if (snap) prev = Prev{*snap, cur->second, now};
    }
    next += 1s;
    auto wait = next - std::chrono::steady_clock::now();
    if (wait > 0s) co_await rtc_ops::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  }
}

}  // namespace wj_media
