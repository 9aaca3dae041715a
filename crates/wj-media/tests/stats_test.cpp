// Statistics from WebRTC reports: rates and averages between two reports, and the statistics
// task across a failed request.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../src/session_impl.hpp"
#include "wj_media/session.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

TEST(SessionStats, FromSnapshots) {
  struct Case {
    const char* name;
    StatsSnapshot prev, cur;
    double dt;
    std::optional<double> rtt, jitter, target;
    double send, recv;
  };
  StatsSnapshot rtt_pair;
  rtt_pair.pair_rtt = 0.042;
  rtt_pair.remote_rtt = 0.09;
  StatsSnapshot rtt_remote;
  rtt_remote.remote_rtt = 0.09;
  // A round trip of 0 counts as none: the pair's gives way to the remote one, and both at 0 give none.
  StatsSnapshot rtt_zero_pair;
  rtt_zero_pair.pair_rtt = 0.0;
  rtt_zero_pair.remote_rtt = 0.09;
  StatsSnapshot rtt_zero_remote;
  rtt_zero_remote.remote_rtt = 0.0;
  StatsSnapshot rtt_zero_both;
  rtt_zero_both.pair_rtt = 0.0;
  rtt_zero_both.remote_rtt = 0.0;
  StatsSnapshot rtt_zero_pair_only;
  rtt_zero_pair_only.pair_rtt = 0.0;
  StatsSnapshot j0, j1;
  j0.jitter_delay = 100;
  j0.jitter_target_delay = 50;
  j0.emitted = 1000;
  j1.jitter_delay = 100 + 1920;
  j1.jitter_target_delay = 50 + 960;
  j1.emitted = 1000 + 48000;
  StatsSnapshot b0, b1;
  b1.bytes_sent = 12500;
  b1.bytes_received = 25000;
  const Case cases[] = {
      {"nothing nominated, no remote time: no rtt",
       {},
       {},
       1,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"nominated pair first", {}, rtt_pair, 1, 42.0, std::nullopt, std::nullopt, 0, 0},
      {"remote round trip otherwise", {}, rtt_remote, 1, 90.0, std::nullopt, std::nullopt, 0, 0},
      {"a nominated pair at 0 gives way to the remote round trip",
       {},
       rtt_zero_pair,
       1,
       90.0,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"a remote round trip of 0 is none",
       {},
       rtt_zero_remote,
       1,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"both at 0: none", {}, rtt_zero_both, 1, std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {"a pair at 0 and no remote entry: none",
       {},
       rtt_zero_pair_only,
       1,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       0,
       0},
      {"jitter per emitted sample", j0, j1, 1, std::nullopt, 40.0, 20.0, 0, 0},
      {"no newly emitted samples: no jitter", j1, j1, 1, std::nullopt, std::nullopt, std::nullopt, 0, 0},
      {"rates per second", b0, b1, 1, std::nullopt, std::nullopt, std::nullopt, 100, 200},
      {"rates over two seconds", b0, b1, 2, std::nullopt, std::nullopt, std::nullopt, 50, 100},
      {"counters going back never give negative rates", b1, b0, 1, std::nullopt, std::nullopt, std::nullopt,
       0, 0},
      {"no time between: zero rates", b0, b1, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = SessionStats::from_snapshots(c.prev, c.cur, c.dt);
    ASSERT_EQ(s.rtt_ms.has_value(), c.rtt.has_value()) << c.name;
    if (c.rtt) EXPECT_NEAR(*s.rtt_ms, *c.rtt, 1e-9) << c.name;
    ASSERT_EQ(s.jitter_buffer_ms.has_value(), c.jitter.has_value()) << c.name;
    if (c.jitter) EXPECT_NEAR(*s.jitter_buffer_ms, *c.jitter, 1e-9) << c.name;
    if (c.target) EXPECT_NEAR(*s.jitter_target_ms, *c.target, 1e-9) << c.name;
    EXPECT_NEAR(s.send_kbps, c.send, 1e-9) << c.name;
    EXPECT_NEAR(s.recv_kbps, c.recv, 1e-9) << c.name;
  }
}

// A connection whose statistics reports come from a script: one entry per request, none = failure.
// Answers each request with the next scripted report; at each request it also notes the time and
// what the statistics task stored after the request before.
class ScriptedPc final : public PeerConn {
 public:
  std::mutex m;
  std::vector<std::optional<StatsSnapshot>> script;
  std::size_t next = 0;
  std::shared_ptr<Inner> inner;
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::vector<SessionStats> stored_before;
  PcState state() const override { return PcState::Connected; }
  void close() override {}
  std::uint64_t candidates_seen() const override { return 0; }
  void restart_ice() override {}
  void request_stats(std::function<void(std::optional<StatsSnapshot>)> done) override {
    std::optional<StatsSnapshot> s;
    {
      std::lock_guard l(m);
      asked.push_back(std::chrono::steady_clock::now());
      {
        std::lock_guard li(inner->stats_m);
        stored_before.push_back(inner->stats);
      }
      if (next < script.size()) s = script[next++];
    }
    done(s);
  }
  std::size_t requests() {
    std::lock_guard l(m);
    return asked.size();
  }
};

// The task asks once a second; each stored result is read when the next request comes, however late
// a busy machine makes the ticks.
TEST(SessionStats, AFailedReportKeepsThePreviousOneAsTheBaseOfTheNextRate) {
  asio::io_context io;
  auto shared = std::make_shared<SessionShared>();
  shared->inner = std::make_shared<Inner>();
  auto pc = std::make_shared<ScriptedPc>();
  pc->inner = shared->inner;
  StatsSnapshot first, third;
  first.bytes_received = 1000;
  first.packets_received = 10;
  third.bytes_received = 1000 + 25000;
  third.packets_received = 30;
  pc->script = {first, std::nullopt, third};
  shared->inner->conn = Conn{pc, std::make_shared<TaskList>(), 1};
  shared->inner->stats.connected = true;
  asio::co_spawn(io, stats_loop(shared), asio::detached);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (pc->requests() < 4 && std::chrono::steady_clock::now() < end) io.run_for(50ms);
  shared->inner->closed = true;
  io.run_for(2s);
  ASSERT_GE(pc->requests(), 4u) << "the statistics task stopped asking";
  std::lock_guard l(pc->m);
  const auto& seen = pc->stored_before;  // seen[k]: stored after report k - 1
  EXPECT_EQ(seen[1].packets_received, 10u);
  EXPECT_EQ(seen[1].recv_kbps, 0);  // first report: no rate yet
  // The failed tick: zero totals and rates, no jitter; the connection is still up.
  EXPECT_EQ(seen[2].packets_received, 0u);
  EXPECT_EQ(seen[2].recv_kbps, 0);
  EXPECT_FALSE(seen[2].jitter_buffer_ms);
  EXPECT_TRUE(seen[2].connected);
  // Measured against the first report, two ticks back: 200 kbit over the time between them.
  EXPECT_EQ(seen[3].packets_received, 30u);
  const double secs = std::chrono::duration<double>(pc->asked[2] - pc->asked[0]).count();
  EXPECT_NEAR(seen[3].recv_kbps, 200 / secs, 0.05 * 200 / secs) << "over " << secs << " s";
}

}  // namespace
