// The gateway session against the test service: restore, ready, closes and the back-off, read from
// a test clock that holds every timer until the test fires it.
#include <gtest/gtest.h>

#include "account_rig.hpp"

namespace wj_core::testing {
namespace {

using Timer = std::pair<std::chrono::milliseconds, Msg>;

// Tells a reconnect timer from the other one the engine sets, which runs after a reconnection and
// marks it as stable.
bool is_reconnect(const Timer& t) {
  return std::holds_alternative<Msg::ReconnectDue>(t.second.v);
}

// A connected client on the test clock. The timers the engine sets wait in client.timers, so a
// test cuts the connection, waits with closed(), inspects reconnect_timer() and decides itself
// when fire() lets the next attempt begin. The client is declared after the service and so is
// destroyed before it.
struct Session {
  std::unique_ptr<wj_test::Service> svc;
  wj_test::SeededUser user;
  Client client;
  Session() {
    svc = start_service();
    user = seed(*svc, "ivan");
    // Has to come before build(), or the engine would keep its real timers and reconnect by
    // itself.
    client.manual_timers = true;
    client.build(*svc);
    EXPECT_TRUE(client.sign_in("ivan", user.password));
  }
  // Waits for the engine to take the close of its connection.
  bool closed() {
    // True for any status but Connected, so it says that the connection ended, not what follows.
    // It returns at once when the client is already disconnected.
    return client.pump_until(
        [](const AppState& s) { return !s.connection.is<ConnectionStatus::Connected>(); });
  }
  // The one reconnect timer set by the last close.
  Timer reconnect_timer() {
    // Takes the timers out, so a later call sees only newer ones. Exactly one is expected: a
    // stable timer from an earlier reconnection must be taken away first.
    auto ts = client.take_timers();
    EXPECT_EQ(ts.size(), 1u);
    // With no timer the delay is -1 ms, below every expected range, so the caller's own check
    // fails too instead of an empty vector being indexed.
    if (ts.empty()) return {std::chrono::milliseconds(-1), Msg{Msg::ReconnectDue{0}}};
    EXPECT_TRUE(is_reconnect(ts[0]));
    return std::move(ts[0]);
  }
};

TEST(GatewaySession, RestoreFromTheStoredToken) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto u = seed(*svc, "jana");
  Client c;
  c.manual_timers = true;
  // Saved before build(), since the engine looks for a token during startup. That is why the phase
  // is already Restoring on the next lines, before anything is pumped.
  ASSERT_TRUE(c.store->save(Secret(u.token)));
  c.build(*svc);
  EXPECT_EQ(c.state().phase, SessionPhase::Restoring);
  EXPECT_TRUE(c.state().connection.is<ConnectionStatus::Connecting>());
  ASSERT_TRUE(c.pump_until([](const AppState& s) { return s.phase == SessionPhase::SignedIn; }));
  // The flag is false for a first connection and true for one that came back after a loss, as the
  // dropped connection test shows.
  EXPECT_EQ(c.state().connection, (ConnectionStatus{ConnectionStatus::Connected{false}}));
  EXPECT_EQ(c.state().user->login, "jana");
  EXPECT_TRUE(c.take_timers().empty()) << "a first ready starts no stable timer";
}

TEST(GatewaySession, RefusedStoredTokenEndsTheSession) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  Client c;
  c.manual_timers = true;
  ASSERT_TRUE(c.store->save(Secret("no-such-token")));
  c.build(*svc);
  // A refused token is final: the phase goes to Ended, the token is removed from the store and no
  // reconnect timer is set, as another try with it would be refused again.
  ASSERT_TRUE(c.pump_until([](const AppState& s) { return s.phase == SessionPhase::Ended; }));
  EXPECT_TRUE(c.state().connection.is<ConnectionStatus::Offline>());
  EXPECT_FALSE(*c.store->load());
  EXPECT_TRUE(c.take_timers().empty());
  ASSERT_TRUE(c.engine->last_close);
  // Only the start of the text is compared; what follows the code is left open.
  EXPECT_EQ(c.engine->last_close->rfind("код 4001: ", 0), 0u) << *c.engine->last_close;
}

TEST(GatewaySession, DroppedConnectionComesBackThenSettles) {
  Session s;
  ASSERT_TRUE(s.svc->drop_gateway(s.client.connection_id()));
  ASSERT_TRUE(s.closed());
  EXPECT_EQ(s.client.state().connection, (ConnectionStatus{ConnectionStatus::Reconnecting{1}}));
  EXPECT_FALSE(s.client.engine->current_connection);
  auto t = s.reconnect_timer();
  // The first delay is 500 ms give or take 20 percent, so only a range can be checked.
  EXPECT_GE(t.first, 400ms);
  EXPECT_LE(t.first, 600ms);
  EXPECT_FALSE(s.client.engine->gateway_task);

  s.client.fire(std::move(t));
  ASSERT_TRUE(s.client.pump_until(
      [](const AppState& st) { return st.connection.is<ConnectionStatus::Connected>(); }));
  EXPECT_EQ(s.client.state().connection, (ConnectionStatus{ConnectionStatus::Connected{true}}));
  EXPECT_EQ(s.client.engine->reconnects, 1u);
  // The restored mark stays until this 3000 ms timer fires, then the status turns into an ordinary
  // Connected{false}.
  auto ts = s.client.take_timers();
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].first, 3000ms);
  s.client.fire(std::move(ts[0]));
  ASSERT_TRUE(s.client.pump_until([](const AppState& st) {
    return st.connection == ConnectionStatus{ConnectionStatus::Connected{false}};
  }));
}

TEST(GatewaySession, FailuresInARowBackOffAndGoOfflineUntil) {
  Session s;
  ASSERT_TRUE(s.svc->close_gateway(s.client.connection_id(), 1000));
  ASSERT_TRUE(s.closed());
  struct Want {
    std::chrono::milliseconds lo, hi;
    std::uint32_t attempt;
    bool offline_until;
  };
  // The ranges lie 20 percent around 500 ms, 1 s, 2 s, 5 s and 10 s, and the sixth shows that the
  // delay stops growing at 10 s. From the fourth failure on, the status changes from Reconnecting
  // to OfflineUntil with the time of the next try.
  const Want wants[] = {{400ms, 600ms, 1, false},  {800ms, 1200ms, 2, false},  {1600ms, 2400ms, 3, false},
                        {4000ms, 6000ms, 4, true}, {8000ms, 12000ms, 5, true}, {8000ms, 12000ms, 6, true}};
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto& w = wants[i];
    auto t = s.reconnect_timer();
    EXPECT_GE(t.first, w.lo) << i;
    EXPECT_LE(t.first, w.hi) << i;
    const auto& conn = s.client.state().connection;
    if (w.offline_until) {
      auto* u = std::get_if<ConnectionStatus::OfflineUntil>(&conn.v);
      ASSERT_TRUE(u) << i;
      EXPECT_EQ(u->attempt, w.attempt);
      // Exact equality works because the test clock stands still between calls to fire().
      EXPECT_EQ(u->until, s.client.now + t.first) << "the next try starts when the timer fires";
    } else {
      EXPECT_EQ(conn, (ConnectionStatus{ConnectionStatus::Reconnecting{w.attempt}})) << i;
    }
    EXPECT_EQ(s.client.engine->attempts, w.attempt);
    if (i + 1 == std::size(wants)) break;
    // the next connection is cut right after its auth
    wj_test::GatewayScript gs;
    // Cut after auth but before ready, so the attempt counts as a failure and the row goes on; a
    // ready would set the count back to 0.
    gs.drop_after_auth = true;
    s.svc->script_gateway(gs);
    const auto gen = s.client.engine->generation;
    s.client.fire(std::move(t));
    // Both parts are needed. No gateway task runs while a timer waits, so the second alone would
    // hold at once; the higher generation proves that a new connection was started before it
    // ended.
    ASSERT_TRUE(s.client.pump_until([&](const AppState&) {
      return s.client.engine->generation > gen && !s.client.engine->gateway_task;
    }));
  }
  // RetryNow starts at once; the sleeping timer's message is ignored later
  auto pending = s.client.take_timers();
  const auto gen = s.client.engine->generation;
  s.client.send(Command::RetryNow{});
  ASSERT_TRUE(s.client.pump_until(
      [](const AppState& st) { return st.connection.is<ConnectionStatus::Connected>(); }));
  // One step up means that RetryNow started exactly one connection.
  EXPECT_EQ(s.client.engine->generation, gen + 1);
  EXPECT_EQ(s.client.engine->attempts, 0u);
  for (auto& t : pending) s.client.fire(std::move(t));
  s.client.pump_for(200ms);
  EXPECT_EQ(s.client.engine->generation, gen + 1) << "the old timer starts nothing";
  // and while a connection runs RetryNow does nothing
  s.client.send(Command::RetryNow{});
  s.client.pump_for(100ms);
  EXPECT_EQ(s.client.engine->generation, gen + 1);
}

TEST(GatewaySession, ServiceRestartIsRetriedAtOnceOnlyOnce) {
  Session s;
  // the next connection will be closed with 1012 again before its ready
  wj_test::GatewayScript again;
  again.close_after_auth = 1012;
  s.svc->script_gateway(again);
  ASSERT_TRUE(s.svc->close_gateway(s.client.connection_id(), 1012));
  ASSERT_TRUE(s.closed());
  EXPECT_EQ(s.client.state().connection, (ConnectionStatus{ConnectionStatus::Reconnecting{1}}));
  // The free retry is not counted as a failure, although the status already shows attempt 1.
  EXPECT_EQ(s.client.engine->attempts, 0u);
  auto t = s.reconnect_timer();
  EXPECT_EQ(t.first, 0ms);

  const auto gen = s.client.engine->generation;
  s.client.fire(std::move(t));
  ASSERT_TRUE(s.client.pump_until(
      [&](const AppState&) { return s.client.engine->generation > gen && !s.client.engine->gateway_task; }));
  // a server that keeps answering 1012 gets the ordinary back-off
  auto t2 = s.reconnect_timer();
  // No ready came between the two 1012 closes, so the free retry is used up. This close is the
  // first counted failure and gets the first back-off step.
  EXPECT_GE(t2.first, 400ms);
  EXPECT_LE(t2.first, 600ms);
  EXPECT_EQ(s.client.engine->attempts, 1u);
  ASSERT_TRUE(s.client.engine->last_close);
  EXPECT_EQ(s.client.engine->last_close->rfind("код 1012: ", 0), 0u);

  // after the next ready, a 1012 is again retried at once
  s.client.fire(std::move(t2));
  ASSERT_TRUE(s.client.pump_until(
      [](const AppState& st) { return st.connection.is<ConnectionStatus::Connected>(); }));
  // Left in place, it would be a second timer beside the reconnect one, and reconnect_timer()
  // expects a single one.
  s.client.take_timers();  // the stable timer
  ASSERT_TRUE(s.svc->close_gateway(s.client.connection_id(), 1012));
  ASSERT_TRUE(s.closed());
  EXPECT_EQ(s.reconnect_timer().first, 0ms);
}

TEST(GatewaySession, ServerEndsTheSession) {
  struct Case {
    std::string name;
    std::function<bool(Session&)> end;
  };
  const Case cases[] = {
      {"4001", [](Session& s) { return s.svc->close_gateway(s.client.connection_id(), 4001); }},
      {"4003", [](Session& s) { return s.svc->close_gateway(s.client.connection_id(), 4003); }},
      {"session_ended",
       [](Session& s) { return s.svc->push_event(s.client.connection_id(), "session_ended"); }},
  };
  for (const auto& c : cases) {
    Session s;
    s.client.engine->app_state.settings.deafened = true;
    // Gives the state a guild, so that the empty list after the end proves that it was cleared.
    s.client.send(Command::GuildCreate{"Сервер"});
    ASSERT_TRUE(s.client.settle(ActionKind::GuildCreate));
    ASSERT_TRUE(c.end(s)) << c.name;
    ASSERT_TRUE(s.client.pump_until([](const AppState& st) { return st.phase == SessionPhase::Ended; }))
        << c.name;
    const auto& st = s.client.state();
    EXPECT_TRUE(st.connection.is<ConnectionStatus::Offline>()) << c.name;
    EXPECT_TRUE(st.guilds.empty()) << c.name;
    EXPECT_TRUE(st.actions.empty()) << c.name;
    EXPECT_FALSE(st.user) << c.name;
    EXPECT_TRUE(st.settings.deafened) << c.name;
    EXPECT_FALSE(*s.client.store->load()) << c.name;
    EXPECT_FALSE(s.client.engine->gateway_task) << c.name;
    // Leaves time for a close that arrives after the end of the session; that must not set a timer
    // either.
    s.client.pump_for(100ms);
    EXPECT_TRUE(s.client.take_timers().empty()) << "no reconnection after " << c.name;
  }
}

TEST(GatewaySession, CloseOfAReplacedConnectionIsIgnored) {
  Session s;
  const auto old_id = s.client.connection_id();
  const auto gen = s.client.engine->generation;
  // sign-in again as the same user: a new connection replaces the old one
  s.client.send(Command::Login{"ivan", Secret(s.user.password)});
  // The generation has to be checked as well, because the old connection still counts as Connected
  // when the login is sent.
  ASSERT_TRUE(s.client.pump_until([&](const AppState& st) {
    return s.client.engine->generation > gen && st.connection.is<ConnectionStatus::Connected>();
  }));
  EXPECT_NE(s.client.connection_id(), old_id);
  // The result is not asserted, since the service may have let go of the old connection by now.
  s.svc->close_gateway(old_id, 1000);
  s.client.pump_for(300ms);
  EXPECT_TRUE(s.client.connected());
  EXPECT_TRUE(s.client.take_timers().empty());
}

// An address written another way reaches the same server: the API and the gateway both name the
// parsed host, whatever the text says.
TEST(GatewaySession, AnAddressWrittenOtherwiseIsUsedInItsParsedForm) {
  wj_test::Options options;
  options.path_prefix = "/api";
  auto svc = start_service(options);
  auto user = seed(*svc, "olga");
  const std::string base = svc->base_url();
  const std::string port = base.substr(base.rfind(':') + 1, base.find('/', 8) - base.rfind(':') - 1);
  Client client;
  client.address = "HTTPS:\\\\127.1:" + port + "\\api\\";
  client.build(*svc);
  // The endpoint keeps the text as it was typed; only the requests use the parsed form.
  EXPECT_EQ(client.engine->endpoint.base(), client.address);
  ASSERT_TRUE(client.sign_in("olga", user.password));
  bool login = false, upgrade = false;
  for (const auto& r : svc->requests()) {
    std::string host;
    for (const auto& [k, v] : r.headers)
      if (k == "Host" || k == "host") host = v;
    EXPECT_EQ(host, "127.0.0.1:" + port) << r.target;
    EXPECT_TRUE(r.target.starts_with("/api/v1/")) << r.target;
    // Both must be seen, because the host is built for the API calls and for the gateway's
    // upgrade, and the checks above would pass if one of them had sent nothing.
    login |= r.path == "/v1/auth/login";
    upgrade |= r.path == "/v1/gateway";
  }
  EXPECT_TRUE(login);
  EXPECT_TRUE(upgrade);
}

}  // namespace
}  // namespace wj_core::testing
