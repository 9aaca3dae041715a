// The gateway task against the local test service's real WebSocket gateway over pinned TLS.
#include <thread>

#include "service_rig.hpp"
#include "wj_core/log.hpp"

using namespace wj_svc_test;
using wj_test::GatewayScript;
using wj_test::KeySet;

namespace {

// Unwraps the result at once, so a user that could not be created stops the test here. The
// returned record carries the id and token that the tests later match against connections and auth
// frames.
wj_test::SeededUser seed(wj_test::Service& svc, std::string login) {
  wj_test::SeedUser s;
  s.login = std::move(login);
  s.password = "long-enough-password";
  return svc.add_user(s).value();
}

// Filters the service's frame log, which covers every connection, down to one connection while
// keeping the recorded order. Callers rely on that order: index 0 is expected to be the auth
// frame.
std::vector<std::string> frames_of(const wj_test::Service& svc, const std::string& conn) {
  std::vector<std::string> out;
  for (const auto& f : svc.frames())
    if (f.connection_id == conn) out.push_back(f.data);
  return out;
}

// Auth goes out first; ready comes back; heartbeats go out each period and the service's acks keep the
// connection open well past the point where unanswered ones would end it.
TEST(ServiceGateway, AuthReadyAndAnsweredHeartbeats) {
  wj_test::Options opts;
  opts.heartbeat_interval_secs = 1;
  ServiceRig rig(opts);
  auto& svc = rig.svc();
  const auto anna = seed(svc, "anna");
  auto sink = std::make_shared<Sink>();
  auto timings = ServiceRig::fast();
  // The service announces an interval of 1, and this unit makes one interval 50 ms instead of a
  // second. Eight heartbeats then take about 0.4 s, well inside the 5 s wait below.
  timings.heartbeat_unit = 50ms;
  auto task = rig.gateway(sink, anna.token, 41, timings);

  const auto ready = sink->wait_ready();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->user.login, "anna");
  EXPECT_EQ(ready->heartbeat_interval_secs, 1u);
  const auto conn = svc.wait_for_gateway(anna.id, 5s);
  ASSERT_TRUE(conn);
  // Ties the two ends together: the id the client read from ready must be the one the service
  // holds for this user.
  EXPECT_EQ(ready->connection_id.to_string(), *conn);

  // Nine frames are one auth plus eight heartbeats, enough periods for a missing-ack cutoff to
  // have shown itself.
  ASSERT_TRUE(svc.wait_for_frames(9, 5s));
  const auto frames = frames_of(svc, *conn);
  ASSERT_GE(frames.size(), 9u);
  EXPECT_EQ(frames[0], R"({"op":"auth","token":")" + anna.token + R"("})");
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], R"({"op":"heartbeat"})") << i;
  // The sink writes one letter per queued item in arrival order: R for ready, E for an event, C
  // for closed. A lone R therefore rules out both forwarded acks and an ending.
  EXPECT_EQ(sink->kinds(), "R") << "acks are not forwarded; the connection is still open: " << sink->closed();

  // An aborted task drops its connection and queues nothing more.
  task.abort();
  // The abort takes effect asynchronously, so poll for up to 200 × 10 ms = 2 s until the service
  // sees the connection go.
  for (int i = 0; i < 200 && !svc.gateway_connections().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(svc.gateway_connections().empty());
  // Four heartbeat periods of quiet, so that an item queued late by the aborted task would show up
  // in the next check.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink->kinds(), "R");
  // Items carry the generation number given at start, which lets a receiver tell one connection's
  // items from another's.
  for (auto g : sink->generations()) EXPECT_EQ(g, 41u);
}

// Acks are switched off only after ready, so the connection is healthy first and the ending can
// come only from the missing answers. The client ends it by itself, hence no close code in the
// result.
TEST(ServiceGateway, UnansweredHeartbeatsEndTheConnection) {
  wj_test::Options opts;
  opts.heartbeat_interval_secs = 1;
  ServiceRig rig(opts);
  auto& svc = rig.svc();
  const auto anna = seed(svc, "anna");
  auto sink = std::make_shared<Sink>();
  auto timings = ServiceRig::fast();
  timings.heartbeat_unit = 50ms;
  // The returned handle is not kept, and the task runs on regardless; stopping it early takes an
  // explicit abort.
  rig.gateway(sink, anna.token, 42, timings);
  ASSERT_TRUE(sink->wait_ready());
  const auto conn = svc.wait_for_gateway(anna.id, 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(svc.set_heartbeats_answered(*conn, false));
  ASSERT_TRUE(sink->wait_closed());
  // The closed text has the form reason|code, with "none" where the server sent no close code.
  EXPECT_EQ(sink->closed(), "нет ответа на heartbeat|none");
  EXPECT_EQ(sink->kinds(), "RC");
}

// How each connection ends, as one Closed item after whatever came before it.
TEST(ServiceGateway, Endings) {
  ServiceRig rig;
  auto& svc = rig.svc();
  const auto anna = seed(svc, "anna");
  const auto anna_id = *wj_proto::UserId::parse(anna.id);
  const wj_core::Api api = rig.api();

  // Rows are initialised by position, so the field order here must match the table below. A row
  // runs the script, waits for ready if after_ready is set, then compares the item letters and the
  // closing text.
  struct Case {
    std::string name;
    GatewayScript script;
    // Becomes the task's limit for waiting on ready. Rows that expect the wait to run out use 300
    // ms to keep the test short.
    std::chrono::milliseconds ready_limit{2000};
    bool bad_token = false;
    // Runs once the connection is authenticated (only when ready is expected): (connection id, token).
    std::function<void(const std::string&, const std::string&)> after_ready;
    std::string kinds;
    std::string closed;  // exact, or a prefix when it ends in "…"
  };
  // Builds a script from the defaults plus one edit, so a row states only what differs from a
  // normal connection.
  auto script = [](auto edit) {
    GatewayScript s;
    edit(s);
    return s;
  };
  // The callbacks capture the service, user, rig and api by reference, so the table must not
  // outlive this test body.
  const std::vector<Case> cases = {
      {"bad token", {}, 2000ms, true, nullptr, "C", "сервер закрыл соединение|4001"},
      {"refused after auth", script([](GatewayScript& s) { s.close_after_auth = 4001; }), 2000ms, false,
       nullptr, "C", "сервер закрыл соединение|4001"},
      {"dropped after auth", script([](GatewayScript& s) { s.drop_after_auth = true; }), 2000ms, false,
       nullptr, "C", "соединение закрыто|none"},
      {"ready omitted", script([](GatewayScript& s) { s.omit_ready = true; }), 300ms, false, nullptr, "C",
       "нет ready|none"},
      {"ready too late", script([](GatewayScript& s) { s.ready_delay = 1500ms; }), 300ms, false, nullptr, "C",
       "нет ready|none"},
      {"pings before ready do not extend the wait", script([](GatewayScript& s) {
         // Neither a ping nor a binary frame counts as the first message: the outcome is still the
         // missing ready, not a complaint about what came instead.
         s.before_ready = {{wj_test::ScriptedFrame::Kind::ping, ""},
                           {wj_test::ScriptedFrame::Kind::binary, "x"}};
         s.omit_ready = true;
       }),
       300ms, false, nullptr, "C", "нет ready|none"},
      {"unreadable first frame", script([](GatewayScript& s) { s.replace_ready = "{\"seq\":1,"; }), 2000ms,
       false, nullptr, "C", "…"},
      {"another event first", script([](GatewayScript& s) {
         // This frame parses correctly but is not ready, so the client ends the connection and
         // names the event it got. Only the start of that text is compared.
         s.before_ready = {{wj_test::ScriptedFrame::Kind::text, R"({"seq":1,"op":"heartbeat_ack"})"}};
       }),
       2000ms, false, nullptr, "C", "до ready пришло HeartbeatAck…"},
      {"ready a little late, after a ping", script([](GatewayScript& s) {
         s.before_ready = {{wj_test::ScriptedFrame::Kind::ping, ""}};
         // The 200 ms delay is inside this row's 1500 ms limit, so ready is accepted and the
         // ending comes from the close with code 1000.
         s.ready_delay = 200ms;
       }),
       1500ms, false, [&](const std::string& c, const std::string&) { svc.close_gateway(c, 1000); }, "RC",
       "сервер закрыл соединение|1000"},
      {"second ready is an event", script([](GatewayScript& s) { s.second_ready = true; }), 2000ms, false,
       [&](const std::string& c, const std::string&) { svc.close_gateway(c, 4000); }, "REC",
       "сервер закрыл соединение|4000"},
      {"restart code",
       {},
       2000ms,
       false,
       [&](const std::string& c, const std::string&) { svc.close_gateway(c, 1012); },
       "RC",
       "сервер закрыл соединение|1012"},
      {"close without a code",
       {},
       2000ms,
       false,
       [&](const std::string& c, const std::string&) { svc.close_gateway(c, std::nullopt); },
       "RC",
       "сервер закрыл соединение|none"},
      {"dropped after ready",
       {},
       2000ms,
       false,
       [&](const std::string& c, const std::string&) { svc.drop_gateway(c); },
       "RC",
       "соединение закрыто|none"},
      {"unreadable later frame skipped",
       {},
       2000ms,
       false,
       [&](const std::string& c, const std::string&) {
         // Two unreadable texts, a binary frame and a ping add no item. The valid event sent after
         // them gives the single E, which shows the reader carried on, and the close then gives C.
         svc.push_frame(c, "not json at all");
         svc.push_frame(c, R"({"seq":99,"op":"no_such_event"})");
         svc.push_binary(c, "\x01\x02");
         svc.push_ping(c);
         svc.push_event(c, "status_updated", R"({"user_id":")" + anna.id + R"(","online":true})");
         svc.close_gateway(c, 4000);
       },
       "REC",
       "сервер закрыл соединение|4000"},
      {"session ended by sign-out",
       {},
       2000ms,
       false,
       [&](const std::string&, const std::string& token) {
         // The logout request receives a pointer to this secret, so it has to stay alive until the
         // await below has finished. It is the same token the gateway connection used, so the
         // sign-out reaches that connection as an event followed by close code 4003.
         const wj_proto::Secret t(token);
         auto task = wj_core::requests::logout(api, &t);
         EXPECT_EQ(outcome(rig.await(std::move(task))), "no answer");
       },
       "REC",
       "сервер закрыл соединение|4003"},
  };

  std::uint64_t generation = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new number for each case, so an item stamped with an earlier case's generation would fail
    // the check below.
    ++generation;
    svc.clear_scripts();
    // Clearing the records makes frames()[0] below the first frame of this case rather than of an
    // earlier one.
    svc.clear_records();
    svc.script_gateway(c.script);
    // Each case signs in with its own fresh token, so ending one session, as the sign-out case
    // does, cannot affect another case.
    const std::string token = c.bad_token ? "no-such-token" : svc.new_token("anna").value();
    auto sink = std::make_shared<Sink>();
    auto timings = ServiceRig::fast();
    timings.ready = c.ready_limit;
    rig.gateway(sink, token, generation, timings);
    // Rows without a callback expect the connection to end before ready, so waiting for ready
    // there would only fail.
    if (c.after_ready) {
      ASSERT_TRUE(sink->wait_ready());
      // The newest authenticated connection of anna's is this one.
      std::optional<std::string> conn;
      // Polls for up to 2 s. Requiring a recorded frame matters because the records were cleared:
      // a connection left from an earlier case does not match through its old auth frame.
      for (int i = 0; i < 200 && !conn; ++i) {
        for (const auto& g : svc.gateway_connections())
          if (g.user_id == anna.id && frames_of(svc, g.connection_id).size() >= 1) conn = g.connection_id;
        if (!conn) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(conn);
      c.after_ready(*conn, token);
    }
    ASSERT_TRUE(sink->wait_closed());
    EXPECT_EQ(sink->kinds(), c.kinds);
    const auto closed = sink->closed();
    // The bare mark has to be tested before the prefix branch. It also ends in "…", and there it
    // would leave an empty prefix that matches any text.
    if (c.closed == "…") {
      EXPECT_TRUE(closed.ends_with("|none")) << closed;
      EXPECT_FALSE(closed.starts_with("|")) << "the reader says why";
      EXPECT_EQ(closed.find("нет ready"), std::string::npos) << closed;
    } else if (c.closed.ends_with("…")) {
      // The mark is one character but three bytes in UTF-8, so its size is computed instead of
      // cutting a single char.
      EXPECT_TRUE(closed.starts_with(c.closed.substr(0, c.closed.size() - std::string("…").size())))
          << closed;
    } else {
      EXPECT_EQ(closed, c.closed);
    }
    for (auto g : sink->generations()) EXPECT_EQ(g, generation);
    if (c.name == "unreadable later frame skipped") {
      // The letters show only that some event came; this checks that it is the status update for
      // the right user.
      const auto ev = sink->wait_event<wj_proto::StatusUpdated>();
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->user_id, anna_id);
    }
    if (c.name == "session ended by sign-out") {
      EXPECT_TRUE(sink->wait_event<wj_proto::SessionEnded>());
    }
    if (c.name != "bad token") {
      const auto frames = svc.frames();
      ASSERT_FALSE(frames.empty());
      // The first frame must be auth with this case's own token, whatever the ending was.
      EXPECT_EQ(frames[0].data, R"({"op":"auth","token":")" + token + R"("})");
    }
  }
}

// A later frame that cannot be read is logged, never forwarded, and the connection goes on.
TEST(ServiceGateway, UnreadableLaterFrameIsLogged) {
  ServiceRig rig;
  auto& svc = rig.svc();
  const auto anna = seed(svc, "anna");
  // The receiver may be called from the task's thread while the test thread works with the list,
  // so both sides take this lock.
  std::mutex m;
  std::vector<std::string> records;
  wj_core::log::set_receiver([&](wj_core::log::Level, std::string_view target, std::string_view message) {
    std::lock_guard lock(m);
    records.push_back(std::string(target) + " " + std::string(message));
  });
  auto sink = std::make_shared<Sink>();
  rig.gateway(sink, anna.token, 5);
  ASSERT_TRUE(sink->wait_ready());
  const auto conn = svc.wait_for_gateway(anna.id, 5s);
  ASSERT_TRUE(conn);
  // Valid JSON, yet not an event object, so it fails at reading the message rather than at JSON
  // syntax.
  svc.push_frame(*conn, "[]");
  svc.push_event(*conn, "status_updated", R"({"user_id":")" + anna.id + R"(","online":false})");
  // Ready and the status event make two. Frames are handled in order, so once the event is here
  // the bad frame before it has been dealt with.
  ASSERT_TRUE(sink->wait_count(2));
  // Removes the receiver, which refers to this test's locals, before the records are compared.
  wj_core::log::set_receiver({});
  EXPECT_EQ(sink->kinds(), "RE");
  std::lock_guard lock(m);
  // The whole list is compared, so the bad frame must give exactly one record, with a fixed text
  // that does not quote the frame, and nothing else may be logged meanwhile.
  EXPECT_EQ(records, std::vector<std::string>{"wj_core::gateway wj-core: gateway: сообщение не разбирается"});
}

// Connection failures name their step; none of them reaches the gateway itself.
TEST(ServiceGateway, ConnectFailures) {
  ServiceRig rig;
  auto& svc = rig.svc();
  const auto anna = seed(svc, "anna");
  auto quick = ServiceRig::fast();
  // Short limits let the stalled TLS and unanswered upgrade cases reach their timeouts quickly.
  quick.connect = {2s, 400ms, 400ms};

  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<wj_core::Pin> pins;
    std::string closed;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"wrong key", [] {}, {rig.pin(KeySet::second_key)}, "TLS: "},
      {"chain root pinned",
       [&] { svc.use_key_set(KeySet::chain); },
       {pin_of(svc.chain_root_pin_hex())},
       "TLS: "},
      {"TLS 1.2 only", [&] { svc.use_key_set(KeySet::tls12_only); }, {}, "TLS: "},
      {"no TLS answer", [&] { svc.set_tls_stall(true); }, {}, "TLS: таймаут|none"},
      {"no upgrade answer",
       [&] {
         GatewayScript s;
         s.never_answer_upgrade = true;
         svc.script_gateway(s);
       },
       {},
       "WebSocket: таймаут|none"},
  };
  std::uint64_t generation = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++generation;
    // Setups change service-wide state, so each case starts again from the primary key, no stall
    // and no scripts before its own setup runs.
    svc.use_key_set(KeySet::primary);
    svc.set_tls_stall(false);
    svc.clear_scripts();
    svc.clear_records();
    c.setup();
    auto sink = std::make_shared<Sink>();
    rig.gateway(sink, anna.token, generation, quick, c.pins);
    ASSERT_TRUE(sink->wait_closed());
    const auto closed = sink->closed();
    // For these rows only the failing step is fixed, and the detail after "TLS: " is left open.
    // Timeout rows give the full text and are compared exactly.
    if (c.closed.ends_with(": ")) {
      EXPECT_TRUE(closed.starts_with(c.closed)) << closed;
      EXPECT_TRUE(closed.ends_with("|none")) << closed;
    } else {
      EXPECT_EQ(closed, c.closed);
    }
    EXPECT_EQ(sink->kinds(), "C");
    for (auto g : sink->generations()) EXPECT_EQ(g, generation);
    EXPECT_TRUE(svc.frames().empty()) << "no frame reached the service";
    // The excepted case gets through TLS and does send its upgrade request; in the others the
    // failure comes earlier, so the service must have seen none.
    if (c.name != "no upgrade answer") {
      EXPECT_TRUE(svc.requests().empty()) << "no upgrade request was sent";
    }
  }
  svc.set_tls_stall(false);
  svc.use_key_set(KeySet::primary);

  // Nothing listens: the TCP step fails.
  std::uint16_t closed_port = 0;
  {
    // Starts a second service only to learn a real port number, then lets it go at the end of the
    // block so that nothing is listening there.
    auto gone = wj_test::Service::start({}).value();
    closed_port = gone->port();
  }
  auto endpoint = wj_core::Endpoint::create({fmt::format("https://127.0.0.1:{}", closed_port), {rig.pin()}});
  ASSERT_TRUE(endpoint);
  auto sink = std::make_shared<Sink>();
  // Spawned directly because this endpoint points at the closed port instead of the rig's own
  // service. The pin plays no part, as the failure comes before TLS.
  auto task = rig.rt().spawn(
      wj_core::gateway::run(*endpoint, wj_proto::Secret(anna.token), 300, Sink::sender(sink), quick));
  ASSERT_TRUE(sink->wait_closed());
  EXPECT_TRUE(sink->closed().starts_with("TCP: ")) << sink->closed();
}

// Aborted while connecting or while waiting for ready: nothing is queued, not even Closed.
TEST(ServiceGateway, AbortQueuesNothing) {
  ServiceRig rig;
  auto& svc = rig.svc();
  const auto anna = seed(svc, "anna");
  auto quick = ServiceRig::fast();
  quick.connect = {2s, 400ms, 400ms};
  // Together with the connect limits, this caps each stalled stage at 400 ms, which the final wait
  // of each case has to exceed.
  quick.ready = 400ms;

  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const std::vector<Case> cases = {
      {"during TLS", [&] { svc.set_tls_stall(true); }},
      {"during the upgrade",
       [&] {
         GatewayScript s;
         s.never_answer_upgrade = true;
         svc.script_gateway(s);
       }},
      {"waiting for ready",
       [&] {
         GatewayScript s;
         s.omit_ready = true;
         svc.script_gateway(s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.set_tls_stall(false);
    svc.clear_scripts();
    svc.clear_records();
    // The count before the start is the baseline; a change from it shows that this case's task has
    // connected.
    const auto accepts = svc.tcp_accepts();
    c.setup();
    auto sink = std::make_shared<Sink>();
    auto task = rig.gateway(sink, anna.token, 400, quick);
    for (int i = 0; i < 200 && svc.tcp_accepts() == accepts; ++i) std::this_thread::sleep_for(5ms);
    // An accepted connection alone does not show how far the task got. A recorded request means it
    // is now waiting for the upgrade answer.
    if (c.name == "during the upgrade") {
      ASSERT_TRUE(svc.wait_for_requests(1, 2s));
    }
    // The first frame is the auth message, so from here the task is waiting for the ready that the
    // script withholds.
    if (c.name == "waiting for ready") {
      ASSERT_TRUE(svc.wait_for_frames(1, 2s));
    }
    task.abort();
    // Without the abort, the stage's 400 ms limit would have run out by now and queued a Closed
    // item, so an empty sink shows the abort took effect.
    std::this_thread::sleep_for(700ms);  // past the limit the task would have reported otherwise
    EXPECT_EQ(sink->count(), 0u) << sink->kinds();
  }
}

}  // namespace
