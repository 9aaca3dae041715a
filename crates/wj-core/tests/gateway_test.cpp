/*
 * Runs the gateway task against a local TLS WebSocket server and checks what it reports to the
 * engine. In most tests a lambda scripts the server's side: it reads the auth frame, then sends
 * frames, stalls or ends the connection. The fixture's start() spawns gateway::run on a real
 * runtime with a sender that appends to the shared Sink. The test thread blocks in wait_closed()
 * until the last item is a close, then compares the item kinds and the close text. Tests with
 * several cases put a new Sink in place before the next start, because a finished Sink would
 * satisfy the wait at once.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "tls_server.hpp"
#include "support/wss_server.hpp"
#include "wj_core/gateway.hpp"
#include "wj_core/log.hpp"
#include "wj_core/runtime.hpp"

using namespace wj_core;
using namespace std::chrono_literals;
using wj_wss_test::Peer;
using wj_wss_test::WssServer;

namespace {

// Collects what a gateway task queues.
struct Sink {
  // Guards items and, once a task runs, engine_alive: the sender is called from the runtime while
  // the test thread reads.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, GwMsg>> items;
  bool engine_alive = true;

  // The returned function holds its own reference to the Sink, so a task started earlier keeps a
  // valid target after the fixture switches to a new one. With engine_alive false it stores
  // nothing and returns false, which tells the task that nobody takes its messages.
  static GwSender sender(std::shared_ptr<Sink> s) {
    return [s](std::uint64_t g, GwMsg msg) {
      std::lock_guard lock(s->m);
      if (!s->engine_alive) return false;
      s->items.emplace_back(g, std::move(msg));
      s->cv.notify_all();
      return true;
    };
  }

  // The caller must hold m. Only the last item is looked at, so an item queued after a close would
  // make this false again.
  bool closed_locked() const {
    return !items.empty() && std::holds_alternative<GwMsg::Closed>(items.back().second.v);
  }
  // Waits for the task's last item.
  bool wait_closed(std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(m);
    // The predicate is tested before the first wait, so a close queued before this call is not
    // missed. The result is false when the limit passes.
    return cv.wait_for(lock, limit, [&] { return closed_locked(); });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return items.size();
  }
  // "reason|code" of the final item.
  std::string closed() {
    std::lock_guard lock(m);
    if (!closed_locked()) return "<not closed>";
    const auto& c = std::get<GwMsg::Closed>(items.back().second.v);
    // A close with code 4001 gives "reason|4001", one without a code "reason|none".
    return c.reason + "|" + (c.code ? std::to_string(*c.code) : "none");
  }
  // One letter per item: R ready, E event, C closed.
  std::string kinds() {
    std::lock_guard lock(m);
    std::string out;
    // The letter is picked by the variant's index, so the string must follow the order of GwMsg's
    // alternatives: ready, one event and a close read "REC".
    for (const auto& [g, msg] : items) out += "REC"[msg.v.index()];
    return out;
  }
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = Runtime::build({2, 2, "wj-core"}).value(); }
  // Servers are locals of the test body, so they are already gone when the runtime shuts down
  // here.
  void TearDown() override { rt_->shutdown(5s); }

  TaskHandle start(const std::string& base, std::vector<Pin> pins, GatewayTimings timings = fast()) {
    auto endpoint = Endpoint::create({base, std::move(pins)});
    EXPECT_TRUE(endpoint) << endpoint.error();
    // The token holds a quote and a backslash, so the auth frame is right only if the task escapes
    // both for JSON.
    auto task = rt_->spawn(
        gateway::run(*endpoint, wj_proto::Secret("to\"k\\en"), kGeneration, Sink::sender(sink_), timings));
    tasks_.push_back(task);  // the handle owns the task's cancellation signal: keep it while the task runs
    return task;
  }
  TaskHandle start(const WssServer& server, GatewayTimings timings = fast()) {
    return start(server.base(), {server.pin()}, timings);
  }

  // Limits short enough for tests. With a unit of 100 ms a server's interval of 1 means a
  // heartbeat every 100 ms, while 30 means 3 s, late enough to stay out of tests that are not
  // about heartbeats.
  static GatewayTimings fast() {
    GatewayTimings t;
    t.connect = {2s, 2s, 2s};
    t.ready = 2s;
    t.heartbeat_unit = 100ms;
    return t;
  }

  // Not zero, so a generation left at its default would not match.
  static constexpr std::uint64_t kGeneration = 7;
  std::shared_ptr<Runtime> rt_;
  // Declared after rt_, so the handles are destroyed before the fixture lets go of the runtime.
  std::vector<TaskHandle> tasks_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// Auth, ready, later events (a second ready among them) and the close, each with the task's generation.
TEST_F(GatewayTest, ForwardsReadyAndEventsWithGeneration) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.send_text(wj_wss_test::ready_frame(30));
    p.send_text(wj_wss_test::status_frame(2, true));
    p.send_text(wj_wss_test::ready_frame(30, 3));
    p.send_text(wj_wss_test::ack_frame(4));
    p.send_text(wj_wss_test::status_frame(5, false));
    p.close(4001);
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  // Five frames and a close give five items: the ack is consumed by the task and leaves no letter.
  EXPECT_EQ(sink_->kinds(), "REEEC");
  EXPECT_EQ(sink_->closed(), "сервер закрыл соединение|4001");
  // kinds() and closed() take this same non-recursive mutex, so they have to be called before it
  // is locked here.
  std::lock_guard lock(sink_->m);
  for (const auto& [g, msg] : sink_->items) EXPECT_EQ(g, kGeneration);
  const auto& ready = std::get<GwMsg::Ready>(sink_->items[0].second.v).ready;
  EXPECT_EQ(ready->heartbeat_interval_secs, 30u);
  EXPECT_EQ(ready->user.login, "anna");
  const auto& second = std::get<GwMsg::Event>(sink_->items[2].second.v).event;
  EXPECT_EQ(second.index(), 0u) << "a repeated ready is an ordinary event";
  // Index 3 is the status sent as number 5, since the ack before it took no place in items.
  const auto& last = std::get<GwMsg::Event>(sink_->items[3].second.v).event;
  ASSERT_TRUE(std::holds_alternative<wj_proto::StatusUpdated>(last));
  EXPECT_FALSE(std::get<wj_proto::StatusUpdated>(last).online);

  const auto frames = server.received();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], R"({"op":"auth","token":"to\"k\\en"})");
}

// The close text depends only on the code; whether ready came first shows only in the kinds, "RC"
// against "C".
TEST_F(GatewayTest, CloseCodesBeforeAndAfterReady) {
  struct Case {
    bool after_ready;
    std::optional<std::uint16_t> code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, 4001, "сервер закрыл соединение|4001"},
      {true, 4001, "сервер закрыл соединение|4001"},
      {true, 4003, "сервер закрыл соединение|4003"},
      {true, 1012, "сервер закрыл соединение|1012"},
      {true, 1000, "сервер закрыл соединение|1000"},
      {false, std::nullopt, "сервер закрыл соединение|none"},
      {true, std::nullopt, "сервер закрыл соединение|none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("after ready {} code {}", c.after_ready, c.code.value_or(0)));
    // The previous case's task keeps the old Sink, so nothing it might still queue can reach this
    // case.
    sink_ = std::make_shared<Sink>();
    WssServer server([&c](Peer& p) {
      if (!p.read_text()) return;
      if (c.after_ready) p.send_text(wj_wss_test::ready_frame(30));
      p.close(c.code);
    });
    start(server);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_EQ(sink_->closed(), c.expected);
    EXPECT_EQ(sink_->kinds(), c.after_ready ? "RC" : "C");
  }
}

// An ack is swallowed after ready but is an error before it, like any other event in that place.
// Only the start of the text is compared.
TEST_F(GatewayTest, FirstFrameMustBeReady) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> first;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"heartbeat ack", [](Peer& p) { p.send_text(wj_wss_test::ack_frame(1)); },
       "до ready пришло HeartbeatAck"},
      {"another event", [](Peer& p) { p.send_text(wj_wss_test::status_frame(1, true)); },
       "до ready пришло StatusUpdated"},
      {"dropped", [](Peer& p) { p.drop(); }, "соединение закрыто"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<Sink>();
    WssServer server([&c](Peer& p) {
      if (!p.read_text()) return;
      c.first(p);
      // Keeps the peer in place longer than the 2 s ready limit, so in the two event cases the
      // task itself has to end the connection over the wrong frame.
      p.pause(3s);
    });
    start(server);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_EQ(sink_->kinds(), "C");
    EXPECT_TRUE(sink_->closed().starts_with(c.expected_prefix)) << sink_->closed();
  }
}

// The server's end arrives with the upgrade's answer, so the reader fails while the auth is being written;
// the stream then aborts the write, and the reader's report is the one that says why.
TEST_F(GatewayTest, AnEndThatCutsTheAuthShortIsReportedAsTheEnd) {
  WssServer server([](Peer& p) {
    p.end_sending();
    p.pause(3s);
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(sink_->kinds(), "C");
  EXPECT_EQ(sink_->closed(), "соединение закрыто|none");
}

// Before ready an unreadable frame ends the connection, whereas after it such a frame is only
// logged and skipped. The exact wording is left open: it must be non-empty, carry no code and not
// be the ready timeout.
TEST_F(GatewayTest, UnreadableFirstFrameEndsWithReaderText) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.send_text("not json");
    p.pause(3s);
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(sink_->kinds(), "C");
  const auto text = sink_->closed();
  EXPECT_FALSE(text.starts_with("|")) << "the reader says why";
  EXPECT_TRUE(text.ends_with("|none"));
  EXPECT_EQ(text.find("нет ready"), std::string::npos);
}

TEST_F(GatewayTest, PingsAndBinaryDoNotExtendTheReadyDeadline) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    // Eight rounds of 100 ms keep traffic going for about 800 ms, past the 500 ms ready limit set
    // below. The server sends no close, so the end is the task's own.
    for (int i = 0; i < 8; ++i) {
      p.ping();
      p.send_binary();
      p.pause(100ms);
    }
    p.pause(3s);
  });
  auto t = fast();
  t.ready = 500ms;
  start(server, t);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(sink_->closed(), "нет ready|none");
  EXPECT_EQ(sink_->kinds(), "C");
}

TEST_F(GatewayTest, ReadyAfterPingsWithinTheDeadlineIsAccepted) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    // Ready follows after about 400 ms of pings, inside the 1500 ms limit. The pings are neither
    // an error nor an item.
    for (int i = 0; i < 4; ++i) {
      p.ping();
      p.pause(100ms);
    }
    p.send_text(wj_wss_test::ready_frame(30));
    p.close(1000);
  });
  auto t = fast();
  t.ready = 1500ms;
  start(server, t);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(sink_->kinds(), "RC");
}

// Period 0 means one unit; acknowledged heartbeats keep the connection going.
TEST_F(GatewayTest, AcknowledgedHeartbeatsKeepTheConnection) {
  // Declared before the server, so it outlives the handler that counts in it.
  std::atomic<int> beats{0};
  WssServer server([&beats](Peer& p) {
    if (!p.read_text()) return;
    p.send_text(wj_wss_test::ready_frame(0));
    std::uint64_t seq = 2;
    // Eight beats at one unit each take about 0.8 s. Two unanswered ones would already be the
    // limit, so getting this far needs the acks to be counted.
    while (beats < 8) {
      auto frame = p.read_text();
      if (!frame) return;
      if (*frame == R"({"op":"heartbeat"})") {
        ++beats;
        p.send_text(wj_wss_test::ack_frame(seq++));
      }
    }
    p.close(1000);
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(beats.load(), 8);
  EXPECT_EQ(sink_->closed(), "сервер закрыл соединение|1000");
  EXPECT_EQ(sink_->kinds(), "RC") << "acks are not forwarded";
}

// Other events do not count as an answer: after two unanswered heartbeats the third tick ends it.
TEST_F(GatewayTest, UnansweredHeartbeatsEndTheConnection) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.send_text(wj_wss_test::ready_frame(1));
    // The events go on for about 1.9 s, well past the third tick at about 300 ms, so the
    // connection is never quiet while the heartbeats go unanswered.
    for (std::uint64_t seq = 2; seq < 40; ++seq) {
      p.send_text(wj_wss_test::status_frame(seq, seq % 2 == 0));
      p.pause(50ms);
    }
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(sink_->closed(), "нет ответа на heartbeat|none");
  int heartbeats = 0;
  for (const auto& f : server.received()) heartbeats += f == R"({"op":"heartbeat"})";
  // The ticks at about 100 and 200 ms send a heartbeat; the third ends the connection instead of
  // sending.
  EXPECT_LE(heartbeats, 2);
}

TEST_F(GatewayTest, UnreadableFrameAfterReadyIsLoggedAndSkipped) {
  std::mutex m;
  std::vector<std::string> records;
  log::set_receiver([&](log::Level, std::string_view target, std::string_view message) {
    // The receiver is called from the task's side, hence the lock around records.
    std::lock_guard lock(m);
    records.push_back(std::string(target) + " " + std::string(message));
  });
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.send_text(wj_wss_test::ready_frame(30));
    // Valid JSON with a number but an unknown op: it yields one log record and no item, and the
    // status after it is still forwarded.
    p.send_text("{\"seq\":2,\"op\":\"no_such_event\"}");
    p.send_text(wj_wss_test::status_frame(3, true));
    p.close(4003);
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  // Detaches the receiver, which refers to the locals m and records, before records is compared.
  log::set_receiver({});
  EXPECT_EQ(sink_->kinds(), "REC");
  EXPECT_EQ(sink_->closed(), "сервер закрыл соединение|4003");
  std::lock_guard lock(m);
  EXPECT_EQ(records, std::vector<std::string>{"wj_core::gateway wj-core: gateway: сообщение не разбирается"});
}

TEST_F(GatewayTest, StreamEndAfterReady) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.send_text(wj_wss_test::ready_frame(30));
    // Gives the ready time to be read before the connection is cut, since the test expects both
    // items.
    p.pause(100ms);
    p.drop();
  });
  start(server);
  ASSERT_TRUE(sink_->wait_closed());
  EXPECT_EQ(sink_->kinds(), "RC");
  EXPECT_EQ(sink_->closed(), "соединение закрыто|none");
}

TEST_F(GatewayTest, EngineGoneEndsTheConnection) {
  std::atomic<bool> ended{false};
  WssServer server([&ended](Peer& p) {
    if (!p.read_text()) return;
    p.send_text(wj_wss_test::ready_frame(30));
    while (p.read_text()) {
    }
    ended = true;
  });
  // Set before the task starts, so no lock is needed.
  sink_->engine_alive = false;
  start(server);
  // A refused message is not stored, so there is no close to wait for. The test polls the server's
  // side instead, for up to about 3 s.
  for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended.load()) << "the task drops its connection when nobody takes its messages";
}

TEST_F(GatewayTest, UpgradesBelowThePathPrefix) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.close(1000);
  });
  start(server.base() + "/api/", {server.pin()});
  ASSERT_TRUE(sink_->wait_closed());
  const auto ups = server.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].first, fmt::format("127.0.0.1:{}", server.port()));
  // The slash that ends the base is not doubled when the gateway's path is appended.
  EXPECT_EQ(ups[0].second, "/api/v1/gateway");
}

// The Host header and the target come from the parsed address, not from the text as written.
TEST_F(GatewayTest, UpgradesAtTheParsedAddress) {
  WssServer server([](Peer& p) {
    if (!p.read_text()) return;
    p.close(1000);
  });
  start(fmt::format("HTTPS:127.1:{}\\api\\", server.port()), {server.pin()});
  ASSERT_TRUE(sink_->wait_closed());
  const auto ups = server.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].first, fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(ups[0].second, "/api/v1/gateway");
}

// Connection failures: each names its step.
TEST_F(GatewayTest, ConnectFailuresNameTheirStep) {
  auto idle = [](Peer&) {};
  // This key belongs to no server here, so its pin matches none. The pin is computed before the
  // key is freed.
  EVP_PKEY* stranger = wj_net_test::make_ec_key();
  const Pin wrong = wj_net_test::key_pin(stranger);
  EVP_PKEY_free(stranger);
  std::uint16_t closed_port;
  {
    // Takes a port from a server that is destroyed at once, so that nothing listens there when the
    // TCP case connects.
    WssServer gone(idle);
    closed_port = gone.port();
  }
  auto t = fast();
  // The second and third limits are cut to 300 ms so that the cases waiting for a timeout end
  // soon.
  t.connect = {2s, 300ms, 300ms};

  {
    WssServer server(idle);
    start(server.base(), {wrong}, t);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_TRUE(sink_->closed().starts_with("TLS: ")) << sink_->closed();
    // The pin is checked before any HTTP is sent, so the server saw no upgrade.
    EXPECT_TRUE(server.upgrades().empty());
  }
  {
    sink_ = std::make_shared<Sink>();
    wj_net_test::TlsServer old(wj_net_test::TlsServer::Versions::Tls12Only);
    // The pin is the right one here, which leaves the protocol version as the cause of the
    // failure.
    start(old.base(), {old.pin()}, t);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_TRUE(sink_->closed().starts_with("TLS: ")) << sink_->closed();
  }
  {
    sink_ = std::make_shared<Sink>();
    // The pin plays no part: the connection fails before TLS begins.
    start(fmt::format("https://127.0.0.1:{}", closed_port), {wrong}, t);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_TRUE(sink_->closed().starts_with("TCP: ")) << sink_->closed();
  }
  struct Silent {
    WssServer::Mode mode;
    std::string expected;
  };
  for (const auto& s : {Silent{WssServer::Mode::SilentTcp, "TLS: таймаут|none"},
                        Silent{WssServer::Mode::SilentUpgrade, "WebSocket: таймаут|none"}}) {
    sink_ = std::make_shared<Sink>();
    WssServer server(idle, s.mode);
    start(server, t);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_EQ(sink_->closed(), s.expected);
  }
  {
    sink_ = std::make_shared<Sink>();
    WssServer server(idle, WssServer::Mode::PlainHttp);
    start(server, t);
    ASSERT_TRUE(sink_->wait_closed());
    EXPECT_TRUE(sink_->closed().starts_with("WebSocket: ")) << sink_->closed();
    // This server does answer, so the failure must be about the answer and not the time limit.
    EXPECT_NE(sink_->closed(), "WebSocket: таймаут|none");
  }
}

// An aborted task queues nothing, whatever it was waiting for.
TEST_F(GatewayTest, AbortQueuesNothing) {
  {
    WssServer server([](Peer&) {}, WssServer::Mode::SilentTcp);
    auto task = start(server);
    while (server.connections() == 0) std::this_thread::sleep_for(5ms);
    // The server has counted the connection by now but stays silent, so the abort meets the task
    // while it waits for TLS.
    task.abort();
    std::this_thread::sleep_for(2500ms);  // past the TLS limit the task would report otherwise
    EXPECT_EQ(sink_->count(), 0u);
  }
  {
    sink_ = std::make_shared<Sink>();
    std::atomic<bool> dropped{false};
    WssServer server([&dropped](Peer& p) {
      if (!p.read_text()) return;
      p.send_text(wj_wss_test::ready_frame(30));
      while (p.read_text()) {
      }
      dropped = true;
    });
    auto task = start(server);
    // Once ready is queued the task is waiting for further frames, which is the second state to
    // abort in.
    ASSERT_TRUE(sink_->wait_count(1));
    task.abort();
    for (int i = 0; i < 300 && !dropped; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(dropped.load()) << "the aborted task drops its connection";
    // Leaves time for a late close to appear before the kinds are compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink_->kinds(), "R");
  }
}

}  // namespace
