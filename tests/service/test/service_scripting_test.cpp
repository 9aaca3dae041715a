// Scripted answers and gateway faults, live connection controls and the recorder.
#include "service_fixture.hpp"

namespace wj_test::service_tests {
namespace {

// Makes the service misbehave on purpose and checks that a client sees exactly the scripted fault,
// then normal service again. HTTP rules and gateway scripts are installed on the service before
// the request or connection they are meant for. The live controls act on a connection that is
// already open and name it by its connection id. The last tests read back what the service
// recorded and check the path prefix and the stored diagnostic reports.
TEST_F(ServiceTest, ScriptedHttpAnswers) {
  struct Case {
    const char* what;
    wj_test::HttpRule rule;
    int status;
    std::string body;
    std::string header, value;
  };
  // A rule names method, path and status. An empty method fits any, as the last case shows by
  // answering a GET. Bodies go through byte for byte, blanks and broken UTF-8 included, and a case
  // with an empty header name skips the header check.
  const Case cases[] = {
      {"rate limit",
       R::on("GET", "/v1/health", 429)
           .header("Retry-After", "30")
           .with_body(R"({"code":"rate_limited","message":"m"})"),
       429, R"({"code":"rate_limited","message":"m"})", "retry-after", "30"},
      {"redirect", R::on("GET", "/v1/health", 301).header("Location", "/elsewhere"), 301, "", "location",
       "/elsewhere"},
      {"html", R::on("GET", "/v1/health", 500).with_body("<html>oops</html>", "text/html"), 500,
       "<html>oops</html>", "content-type", "text/html"},
      {"blanks", R::on("GET", "/v1/health", 200).with_body(" \r\n\t "), 200, " \r\n\t ", "", ""},
      {"not UTF-8", R::on("GET", "/v1/health", 200).with_body("\xff\xfe\x80"), 200, "\xff\xfe\x80", "", ""},
      {"other shape", R::on("", "/v1/health", 200).with_body("[1,2,3]"), 200, "[1,2,3]", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc->script_http(c.rule);
    auto r = call("GET", "/v1/health");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value);
    }
    // One-shot: the next request gets the real answer.
    EXPECT_TRUE(call("GET", "/v1/health").json().contains("server_time"));
  }
  // Method must match; times counts answers.
  svc->script_http(R::on("POST", "/v1/health", 503).repeat(2));
  // A GET doesn't fit the POST rule, so it gets the real answer and uses up none of the two
  // scripted ones.
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
  EXPECT_EQ(call("POST", "/v1/health").status, 503);
  EXPECT_EQ(call("POST", "/v1/health").status, 503);
  // Both scripted answers are spent. What the real answer to a POST is doesn't matter, as long as
  // it isn't 503.
  EXPECT_NE(call("POST", "/v1/health").status, 503);
}

// A delayed answer must not come before its 300 ms are over, and a dropped one must look like a
// failed request. The drop is used up by one request, so the next one succeeds.
TEST_F(ServiceTest, ScriptedDelayAndDrop) {
  svc->script_http(R::on("GET", "/v1/health", 204).after(300ms));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/v1/health").status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  svc->script_http(R::on("GET", "/v1/health").dropping());
  auto dropped = wj_test::client::request(t, "GET", "/v1/health");
  EXPECT_FALSE(dropped);
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
}

TEST_F(ServiceTest, ScriptedGatewayFirstFrames) {
  auto alice = user("alice");
  // Installs the script, then connects and sends auth. The script must be there before the
  // connection it is meant for. The Gateway is moved out, so each block below owns its connection
  // and closes it at the end.
  auto run = [&](wj_test::GatewayScript script) {
    svc->script_gateway(std::move(script));
    auto gw = Gateway::connect(t);
    EXPECT_TRUE(gw) << gw.error();
    (*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})");
    return std::move(*gw);
  };
  {
    auto gw = run(gs([](auto& s) { s.omit_ready = true; }));
    // Nothing arrives in half a second, yet the connection must still be open; ended() tells this
    // silence from a close.
    EXPECT_FALSE(gw->read(500ms));
    EXPECT_FALSE(gw->ended());
    gw->send(R"({"op":"heartbeat"})");  // still answered
    EXPECT_EQ((*gw->read_json())["op"], "heartbeat_ack");
  }
  {
    auto gw = run(gs([](auto& s) { s.replace_ready = R"({"seq":1,"op":"heartbeat_ack"})"; }));
    EXPECT_EQ(gw->read(), R"({"seq":1,"op":"heartbeat_ack"})");
  }
  {
    auto gw = run(gs([](auto& s) {
      // Ping and binary frames come before the text frame. read() hands out only the text and
      // counts the others, so both counters stand at 1 once it returns.
      s.before_ready = {{wj_test::ScriptedFrame::Kind::ping, ""},
                        {wj_test::ScriptedFrame::Kind::binary, "\x01\x02"},
                        {wj_test::ScriptedFrame::Kind::text, "not json"}};
    }));
    EXPECT_EQ(gw->read(), "not json");
    EXPECT_EQ(gw->binaries_seen(), 1);
    EXPECT_EQ(gw->pings_seen(), 1);
    EXPECT_EQ((*gw->read_json())["op"], "ready");
  }
  {
    // The clock starts before connecting, so the time measured includes the whole delay.
    auto start = std::chrono::steady_clock::now();
    auto gw = run(gs([](auto& s) { s.ready_delay = 400ms; }));
    EXPECT_EQ((*gw->read_json())["op"], "ready");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
  {
    auto gw = run(gs([](auto& s) { s.second_ready = true; }));
    // The two reads run from left to right, so a is the first frame and b the second.
    auto a = gw->read_json(), b = gw->read_json();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["op"], "ready");
    EXPECT_EQ((*b)["op"], "ready");
    EXPECT_EQ((*b)["seq"], 2);
  }
}

// Ends connections in scripted ways right after auth, then fails the upgrade itself. A close frame
// has to show its code; an abrupt drop has no frame and so no code.
TEST_F(ServiceTest, ScriptedGatewayEndings) {
  auto alice = user("alice");
  struct Case {
    const char* what;
    wj_test::GatewayScript script;
    bool by_frame;
    std::optional<std::uint16_t> code;
  };
  const Case cases[] = {
      {"close 1012", gs([](auto& s) { s.close_after_auth = 1012; }), true, 1012},
      {"close 4003", gs([](auto& s) { s.close_after_auth = 4003; }), true, 4003},
      {"abrupt drop", gs([](auto& s) { s.drop_after_auth = true; }), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc->script_gateway(c.script);
    auto gw = Gateway::connect(t);
    ASSERT_TRUE(gw);
    (*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})");
    // No ready may come before the end.
    EXPECT_FALSE((*gw)->read(3s));
    EXPECT_TRUE((*gw)->ended());
    EXPECT_EQ((*gw)->closed_by_frame(), c.by_frame) << (*gw)->end_error();
    EXPECT_EQ((*gw)->close_code(), c.code);
  }
  // Here the handshake never finishes, so the short timeout decides and connect returns an error
  // in place of a connection.
  svc->script_gateway(gs([](auto& s) { s.never_answer_upgrade = true; }));
  auto hung = Gateway::connect(t, "/v1/gateway", 500ms);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error(), ::testing::HasSubstr("WebSocket"));
  // A plain 200 in place of the upgrade.
  svc->script_http(R::on("GET", "/v1/gateway", 200).with_body("{}"));
  // The plain answer is used up by the first connect, so the second gets a real upgrade.
  EXPECT_FALSE(Gateway::connect(t));
  EXPECT_TRUE(Gateway::connect(t));
}

// Drives one open connection from the service side: raw frames, events, silence on heartbeats and
// a close without a code.
TEST_F(ServiceTest, LiveGatewayControls) {
  auto alice = user("alice");
  auto g = gateway(alice.token);
  auto conn = svc->wait_for_gateway(alice.id, 1s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn, g.ready["connection_id"]);

  // The seq is the largest 64-bit unsigned value and "op" appears twice. The text must arrive
  // unchanged, which shows that push_frame doesn't parse and rewrite it.
  const std::string odd = R"({"seq":18446744073709551615,"op":1,"op":"ready"})";
  ASSERT_TRUE(svc->push_frame(*conn, odd));
  EXPECT_EQ(g.gw->read(), odd);
  ASSERT_TRUE(svc->push_event(*conn, "room_media_unavailable", R"({"room_id":"x"})"));
  auto e = g.gw->read_json();
  ASSERT_TRUE(e);
  // The event gets seq 2, right after the ready's 1: the raw frame in between didn't move the
  // counter, in spite of the huge number in it. The fields of the payload are merged with seq and
  // op.
  EXPECT_EQ(*e, json({{"seq", 2}, {"op", "room_media_unavailable"}, {"room_id", "x"}}));
  EXPECT_FALSE(svc->push_event(*conn, "x", "[not an object]"));

  // Heartbeats can be left unanswered and answered again on the same connection, without ending
  // it.
  ASSERT_TRUE(svc->set_heartbeats_answered(*conn, false));
  g.gw->send(R"({"op":"heartbeat"})");
  EXPECT_FALSE(g.gw->read(500ms));
  ASSERT_TRUE(svc->set_heartbeats_answered(*conn, true));
  g.gw->send(R"({"op":"heartbeat"})");
  EXPECT_EQ((*g.gw->read_json())["op"], "heartbeat_ack");

  // A close frame with no payload carries no code.
  ASSERT_TRUE(svc->close_gateway(*conn, std::nullopt));
  EXPECT_FALSE(g.gw->read(3s));
  EXPECT_TRUE(g.gw->closed_by_frame());
  EXPECT_EQ(g.gw->close_code(), std::nullopt);
  // The service may take a moment to forget the connection, so this waits up to 100 × 10 ms = 1 s.
  for (int i = 0; i < 100 && !svc->gateway_connections().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(svc->gateway_connections().empty());
  EXPECT_FALSE(svc->push_frame(*conn, "{}"));
}

// One request is sent and one record is expected, with method, headers and body as the client gave
// them. The target keeps the query, while the path is cut before the "?".
TEST_F(ServiceTest, RecorderKeepsRequestsAsSent) {
  auto alice = user("alice");
  svc->clear_records();
  auto body = R"({"display_name":"Алиса"})";
  auto r = wj_test::client::request(t, "PATCH", "/v1/me?x=1", body, alice.token, {{"X-Probe", "1"}});
  ASSERT_TRUE(r);
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/v1/me?x=1");
  EXPECT_EQ(reqs[0].path, "/v1/me");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_THAT(reqs[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "Authorization", "Bearer " + alice.token)));
  EXPECT_THAT(reqs[0].headers, ::testing::Contains(std::pair<std::string, std::string>("X-Probe", "1")));
  EXPECT_EQ(svc->tcp_accepts(), 1u);
}

// With a prefix set, the routes answer only below it, for HTTP and the gateway alike.
TEST_F(ServiceTest, PathPrefixMovesEveryRoute) {
  wj_test::Options o;
  o.path_prefix = "/api";
  start(o);
  EXPECT_EQ(svc->base_url(), "https://127.0.0.1:" + std::to_string(svc->port()) + "/api");
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200);
  EXPECT_EQ(call("GET", "/v1/health").status, 404);
  auto alice = user("alice");
  EXPECT_FALSE(Gateway::connect(t, "/v1/gateway"));
  auto gw = Gateway::connect(t, "/api/v1/gateway");
  ASSERT_TRUE(gw) << gw.error();
  (*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})");
  EXPECT_EQ((*(*gw)->read_json())["op"], "ready");
  // The recorder leaves the prefix out, so a test can compare paths without knowing it.
  EXPECT_EQ(svc->requests().back().path, "/v1/gateway");
}

// Reports are taken with or without a session, but must be JSON objects. The refused array is not
// stored, so two reports remain, the oldest first.
TEST_F(ServiceTest, DiagnosticReportsAreKept) {
  auto alice = user("alice");
  auto r = call("POST", "/v1/diag", {{"app", {{"version", "0.1.0"}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["id"].is_string());
  EXPECT_EQ(call("POST", "/v1/diag", {{"x", 1}}, alice.token).status, 200);
  EXPECT_EQ(call("POST", "/v1/diag", json::array({1, 2})).status, 400);
  ASSERT_EQ(svc->diag_reports().size(), 2u);
  EXPECT_EQ(json::parse(svc->diag_reports()[0])["app"]["version"], "0.1.0");
}

}  // namespace
}  // namespace wj_test::service_tests
