// The test service checked from outside, through plain HTTPS and WebSocket clients.
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "client.hpp"
#include "wj_test/service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wj_test::client::Authed;
using wj_test::client::Gateway;
using wj_test::client::Response;
using wj_test::client::Target;

// Runs the service inside the test process, except for the last test, which starts the real
// program, and checks it only as clients can see it. ServiceTest starts a service for each test
// and has helpers that seed users, make calls and open gateways. Data usually flows from a seeded
// user's token into an HTTP call, and from there to an event on an open gateway. The order
// matters: a restart comes before seeding, and a gateway is opened before the change it should
// hear of.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
// A date and time joined by T, with an optional fraction of a second, ending in Z or in a numeric
// offset such as +03:00. A time without a zone doesn't match.
const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
// 64 lower-case hex digits stand for 32 bytes, the length of a SHA-256 hash. Upper case doesn't
// match.
const std::regex kHex64("^[0-9a-f]{64}$");
using R = wj_test::HttpRule;

// Builds a gateway script in a single expression: f gets a default script and changes only the
// fields it cares about. This lets the case tables below hold scripts inline.
template <class F>
wj_test::GatewayScript gs(F&& f) {
  wj_test::GatewayScript s;
  f(s);
  return s;
}

// Fixture that owns one service per test and the address to reach it at. Its helpers report a
// problem as a test failure at the spot, so a test can use their results without checking again.
// Those that return a value use EXPECT, because ASSERT works only in functions returning void.
class ServiceTest : public ::testing::Test {
 protected:
  // Default options; a test that needs others calls start() again in its body.
  void SetUp() override { start({}); }

  // Replaces the running service by a new one. The old one is let go first, so the two never run
  // side by side. Call it before seeding users or opening gateways, since those belong to the old
  // service. The target is set anew because the port is read from the new service.
  void start(wj_test::Options o) {
    svc.reset();
    auto s = wj_test::Service::start(std::move(o));
    ASSERT_TRUE(s) << s.error();
    svc = std::move(*s);
    t = Target{"127.0.0.1", svc->port()};
  }

  // Sends one request and returns its answer. A null body means no body at all, so a JSON null
  // can't be sent this way. If there is no answer, the test fails and an empty Response comes
  // back, which lets the caller go on. Tests that expect a request to fail use client::request
  // directly.
  Response call(const std::string& method, const std::string& path, const json& body = nullptr,
                const std::string& token = {}) {
    auto r = wj_test::client::request(t, method, path, body.is_null() ? "" : body.dump(), token);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error());
    return r ? *r : Response{};
  }

  // Adds a user straight to the service, without registering over HTTP or spending an invite code.
  // The password is always "password-" plus the login, which some tests write out by hand:
  // user("bobby") signs in with "password-bobby".
  wj_test::SeededUser user(const std::string& login, std::size_t invites = 0) {
    wj_test::SeedUser s;
    s.login = login;
    s.password = "password-" + login;
    s.extra_invites = invites;
    auto u = svc->add_user(s);
    EXPECT_TRUE(u) << u.error();
    return *u;
  }

  // Connects and authenticates in one step. The result holds the open connection in gw and the
  // first event in ready; the connection lives as long as the result does.
  Authed gateway(const std::string& token) {
    auto a = wj_test::client::connect_authed(t, token);
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : Authed{};
  }

  // Makes a and b friends through the API; b's pending request is read from a fresh ready.
  void befriend(const wj_test::SeededUser& a, const wj_test::SeededUser& b) {
    ASSERT_EQ(call("POST", "/v1/friends/requests", {{"login", b.login}}, a.token).status, 204);
    // A token of its own gives b another session and connection, so frames waiting on a gateway
    // the test already holds are left alone.
    auto bt = svc->new_token(b.login);
    ASSERT_TRUE(bt);
    auto g = gateway(*bt);
    ASSERT_TRUE(g.gw);
    // Stays empty if no incoming request comes from a, which the check below turns into a failure.
    std::string id;
    for (const auto& r : g.ready["friend_requests"]["incoming"])
      if (r["from"]["id"] == a.id) id = r["id"];
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(call("POST", "/v1/friends/requests/" + id + "/accept", nullptr, b.token).status, 204);
  }

  // Creates a guild owned by owner and adds m, returning the guild's id. The two become friends
  // first, because the service refuses to add anyone who isn't a friend. Tests that call it open
  // their gateways afterwards, so the events of this setup don't get in their way.
  std::string guild_with_member(const wj_test::SeededUser& owner, const wj_test::SeededUser& m) {
    auto g = call("POST", "/v1/guilds", {{"name", "Гильдия"}}, owner.token);
    EXPECT_EQ(g.status, 200);
    std::string gid = g.json()["id"];
    befriend(owner, m);
    EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", m.id}}, owner.token).status, 204);
    return gid;
  }

  // The service under test, owned here; start() swaps it for another.
  std::unique_ptr<wj_test::Service> svc;
  // Where the clients connect: the IPv4 loopback address and the current service's port.
  Target t;
};

// ---------- TLS and key material ----------

TEST_F(ServiceTest, PrintedPinIsTheServedCertificatesSpkiHash) {
  // The startup line is JSON, the same kind of line a program would print for others to read.
  auto line = json::parse(svc->startup_line());
  EXPECT_EQ(line["address"], "127.0.0.1");
  EXPECT_EQ(line["port"], svc->port());
  EXPECT_EQ(line["base_url"], "https://127.0.0.1:" + std::to_string(svc->port()));
  // The pin is the hash that clients compare the server's key with.
  std::string pin = line["pin"];
  EXPECT_TRUE(std::regex_match(pin, kHex64)) << pin;

  // The flag true makes the client insist on TLS 1.3; with false it also takes 1.2, as the test of
  // the 1.2-only set shows.
  auto facts = wj_test::client::handshake(t, true);
  ASSERT_TRUE(facts) << facts.error();
  // The client works the pin out from the certificate it was served, so this compares two separate
  // sources.
  EXPECT_EQ(facts->leaf_pin_hex, pin);
  EXPECT_EQ(facts->version, "TLSv1.3");
}

TEST_F(ServiceTest, EachKeySetServesWhatItPromises) {
  // Kept before any switch, as the reference for which sets share the first key.
  const std::string primary = svc->pin_hex();
  struct Case {
    wj_test::KeySet set;
    bool same_key_as_primary;
    bool expired;
    std::string common_name;
    std::size_t chain_length;
  };
  // A pin depends on the key and not on the certificate: the renewed, expired and other_name sets
  // have different certificates on the primary key, so their pin stays the same. The second_key,
  // rsa and chain sets have keys of their own. Only chain sends more than the leaf.
  const Case cases[] = {
      {wj_test::KeySet::primary, true, false, "127.0.0.1", 1},
      {wj_test::KeySet::renewed, true, false, "127.0.0.1", 1},
      {wj_test::KeySet::expired, true, true, "127.0.0.1", 1},
      {wj_test::KeySet::other_name, true, false, "other.invalid", 1},
      {wj_test::KeySet::second_key, false, false, "127.0.0.1", 1},
      {wj_test::KeySet::rsa, false, false, "127.0.0.1", 1},
      {wj_test::KeySet::chain, false, false, "127.0.0.1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wj_test::key_set_name(c.set)));
    // The switch works on the running service and counts for the next handshake, without a
    // restart.
    svc->use_key_set(c.set);
    auto facts = wj_test::client::handshake(t, true);
    ASSERT_TRUE(facts) << facts.error();
    // Without an argument pin_hex() speaks of the set in use, with one of the set named. After the
    // switch both must agree with what was served.
    EXPECT_EQ(facts->leaf_pin_hex, svc->pin_hex());
    EXPECT_EQ(facts->leaf_pin_hex, svc->pin_hex(c.set));
    EXPECT_EQ(facts->leaf_pin_hex == primary, c.same_key_as_primary);
    EXPECT_EQ(facts->leaf_expired, c.expired);
    EXPECT_EQ(facts->common_name, c.common_name);
    EXPECT_EQ(facts->chain_pins.size(), c.chain_length);
  }
  // The chain's root and intermediate keys are not the leaf's.
  svc->use_key_set(wj_test::KeySet::chain);
  auto facts = wj_test::client::handshake(t, true);
  ASSERT_TRUE(facts);
  // The certificates come leaf first, then the intermediate, then the root. The size is asserted
  // because the indexes below depend on it.
  ASSERT_EQ(facts->chain_pins.size(), 3u);
  EXPECT_EQ(facts->chain_pins[1], svc->chain_intermediate_pin_hex());
  EXPECT_EQ(facts->chain_pins[2], svc->chain_root_pin_hex());
  EXPECT_NE(svc->chain_root_pin_hex(), facts->leaf_pin_hex);
}

TEST_F(ServiceTest, Tls12OnlyRefusesTls13Clients) {
  // This set offers TLS 1.2 only, so a client that insists on 1.3 gets no handshake.
  svc->use_key_set(wj_test::KeySet::tls12_only);
  EXPECT_FALSE(wj_test::client::handshake(t, true));
  auto old = wj_test::client::handshake(t, false);
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->version, "TLSv1.2");
  // The set limits the version but keeps the primary key, so a pinned client sees the same pin.
  EXPECT_EQ(old->leaf_pin_hex, svc->pin_hex(wj_test::KeySet::primary));
  // The default set never offers 1.2.
  svc->use_key_set(wj_test::KeySet::primary);
  // The same lenient client that settled for 1.2 above must now end up with 1.3.
  auto now = wj_test::client::handshake(t, false);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->version, "TLSv1.3");
}

TEST_F(ServiceTest, StalledTlsAcceptsTcpButNeverAnswers) {
  // With the stall on, the TCP connection opens but the TLS handshake gets no answer, as with a
  // server that hangs.
  svc->set_tls_stall(true);
  // Taken before the attempt, so the rise seen afterwards can only come from it.
  auto before = svc->tcp_accepts();
  // The short timeout keeps the test from waiting long for an answer that won't come.
  auto facts = wj_test::client::handshake(t, true, 500ms);
  EXPECT_FALSE(facts);
  EXPECT_GT(svc->tcp_accepts(), before);
  // Lifting the stall makes the same service usable again.
  svc->set_tls_stall(false);
  EXPECT_TRUE(wj_test::client::handshake(t, true));
}

TEST_F(ServiceTest, ListensOnIpv6LoopbackWhenAvailable) {
  // Some machines have no IPv6 loopback; the test is then skipped and not failed.
  if (!svc->listening_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  auto facts = wj_test::client::handshake(Target{"::1", svc->port()}, true);
  ASSERT_TRUE(facts) << facts.error();
  // Both addresses must serve the same key, as there is only one pin.
  EXPECT_EQ(facts->leaf_pin_hex, svc->pin_hex());
}

// ---------- accounts ----------

TEST_F(ServiceTest, HealthAnswersWithoutSession) {
  // No token is passed: this route must answer without a session.
  auto r = call("GET", "/v1/health");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_TRUE(j["protocol_version"].is_number_unsigned());
  EXPECT_TRUE(j["server_version"].is_string());
  EXPECT_TRUE(std::regex_match(j["server_time"].get<std::string>(), kTime));
}

TEST_F(ServiceTest, RegistrationWithInviteThenSignIn) {
  // Two invites are seeded: one is spent here, the other must stay free.
  auto alice = user("alice", 2);
  ASSERT_EQ(alice.invite_codes.size(), 2u);
  const auto code = alice.invite_codes[0];

  // The null display name is allowed and makes the service fall back on the login, so "bob_1" is
  // expected in both places.
  auto r = call("POST", "/v1/auth/register",
                {{"invite_code", code},
                 {"login", "bob_1"},
                 {"password", "long enough pw"},
                 {"display_name", nullptr},
                 {"device_label", "тест"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  EXPECT_EQ(j["user"]["login"], "bob_1");
  EXPECT_EQ(j["user"]["display_name"], "bob_1");
  EXPECT_TRUE(std::regex_match(j["user"]["id"].get<std::string>(), kUuid));
  EXPECT_TRUE(std::regex_match(j["user"]["created_at"].get<std::string>(), kTime));
  EXPECT_FALSE(j["session_token"].get<std::string>().empty());
  EXPECT_FALSE(j["recovery_code"].get<std::string>().empty());
  // A new user gets three invite codes to pass on.
  EXPECT_EQ(j["invite_codes"].size(), 3u);
  const std::string bob_id = j["user"]["id"];

  // The code is spent and shows who used it.
  EXPECT_EQ(svc->free_invites("alice"), std::vector<std::string>{alice.invite_codes[1]});
  auto inv = call("GET", "/v1/me/invites", nullptr, alice.token).json()["invites"];
  ASSERT_EQ(inv.size(), 2u);
  // The codes come back in the order they were handed out, so the spent one stays at index 0.
  EXPECT_EQ(inv[0]["code"], code);
  EXPECT_EQ(inv[0]["state"], "used");
  EXPECT_EQ(inv[0]["used_by"]["id"], bob_id);
  EXPECT_TRUE(std::regex_match(inv[0]["used_at"].get<std::string>(), kTime));
  EXPECT_EQ(inv[1]["state"], "free");
  EXPECT_TRUE(inv[1]["used_by"].is_null());
  // For a free code used_at is present and null. The contains() check has to come first, because
  // operator[] on a JSON object would add the missing key as null.
  EXPECT_TRUE(inv[1].contains("used_at") && inv[1]["used_at"].is_null());

  // Sign in on a second device: two sessions, the asking one marked current.
  auto login = call("POST", "/v1/auth/login",
                    {{"login", "bob_1"}, {"password", "long enough pw"}, {"device_label", nullptr}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["user"]["id"], bob_id);
  std::string token = login.json()["session_token"];
  // Registration opened the first session and the login the second, and they are listed in that
  // order. The list is asked for with the second token, so only the second is current.
  auto sessions = call("GET", "/v1/me/sessions", nullptr, token).json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["label"], "тест");
  EXPECT_FALSE(sessions[0]["current"].get<bool>());
  EXPECT_TRUE(sessions[1]["label"].is_null());
  EXPECT_TRUE(sessions[1]["current"].get<bool>());
  // Each session must carry all three times in the expected form.
  for (const auto& s : sessions)
    for (const char* k : {"created_at", "last_seen_at", "expires_at"})
      EXPECT_TRUE(std::regex_match(s[k].get<std::string>(), kTime)) << k;

  // The ready of the new user names the inviter.
  auto g = gateway(token);
  // The new user is linked to the owner of the spent code by id. A seeded user, in contrast, has
  // no inviter.
  EXPECT_EQ(g.ready["invited_by"], alice.id);
  EXPECT_EQ(g.ready["user"]["login"], "bob_1");
}

// Runs registrations that must fail, each for one reason, and checks that a refused one costs
// nothing.
TEST_F(ServiceTest, RegistrationRefusals) {
  auto alice = user("alice", 3);
  // Stored in mixed case, so that the lower-case "taken_name" below shows that case doesn't make a
  // login different.
  user("Taken_Name");
  struct Case {
    const char* what;
    json body;
    int status;
    const char* code;
  };
  // The same valid code serves all cases but the first. This works only as long as refusals don't
  // spend it.
  const std::string c = alice.invite_codes[0];
  // Each body is right except for the point being tested. "012345678" has 9 characters, one short
  // of the 10 used in the other cases. "NEWBIE_MAN" has 10, so its length is fine and it fails
  // only for being the login in other letters. The long display name has 33 characters.
  const Case cases[] = {
      {"unknown code",
       {{"invite_code", "nope"}, {"login", "newbie"}, {"password", "0123456789"}},
       400,
       "invalid_invite"},
      {"login taken, other case",
       {{"invite_code", c}, {"login", "taken_name"}, {"password", "0123456789"}},
       409,
       "login_taken"},
      {"short password",
       {{"invite_code", c}, {"login", "newbie"}, {"password", "012345678"}},
       400,
       "weak_password"},
      {"password is the login",
       {{"invite_code", c}, {"login", "newbie_man"}, {"password", "NEWBIE_MAN"}},
       400,
       "weak_password"},
      {"bad login",
       {{"invite_code", c}, {"login", "no-dash"}, {"password", "0123456789"}},
       400,
       "invalid_request"},
      {"missing password", {{"invite_code", c}, {"login", "newbie"}}, 400, "invalid_request"},
      {"label not text",
       {{"invite_code", c}, {"login", "newbie"}, {"password", "0123456789"}, {"device_label", 5}},
       400,
       "invalid_request"},
      {"display name too long",
       {{"invite_code", c},
        {"login", "newbie"},
        {"password", "0123456789"},
        {"display_name", std::string(33, 'x')}},
       400,
       "invalid_request"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = call("POST", "/v1/auth/register", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json()["code"], k.code);
    // Besides the code for programs, each refusal carries a message for people.
    EXPECT_TRUE(r.json()["message"].is_string());
  }
  // None of them spent the code.
  EXPECT_EQ(svc->free_invites("alice").size(), 3u);
}

// Five wrong passwords are sent for one login, and then even the correct one is held back. The
// limit counts per login, so another user can still sign in from the same address.
TEST_F(ServiceTest, SignInFailuresAndRateLimit) {
  auto alice = user("alice");
  auto bad = call("POST", "/v1/auth/login",
                  {{"login", "alice"}, {"password", "wrong password"}, {"device_label", nullptr}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json()["code"], "invalid_credentials");
  // A login without a password is a malformed request and gets 400, not the 401 of a wrong
  // password.
  EXPECT_EQ(call("POST", "/v1/auth/login", {{"login", "alice"}}).status, 400);
  // Four more wrong passwords, five with the first one. Their answers aren't checked here, since
  // only the state they lead to matters.
  for (int i = 0; i < 4; ++i)
    call("POST", "/v1/auth/login",
         {{"login", "alice"}, {"password", "wrong password"}, {"device_label", nullptr}});
  // Past the limit even the right password waits.
  auto limited = call("POST", "/v1/auth/login",
                      {{"login", "alice"}, {"password", alice.password}, {"device_label", nullptr}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["code"], "rate_limited");
  // The answer has to say how many seconds to wait. The header is asserted non-empty first,
  // because stoi throws on an empty string.
  auto retry = limited.header("retry-after");
  ASSERT_FALSE(retry.empty());
  EXPECT_GT(std::stoi(retry), 0);
  // Another login is not affected.
  user("bobby");
  EXPECT_EQ(call("POST", "/v1/auth/login",
                 {{"login", "bobby"}, {"password", "password-bobby"}, {"device_label", nullptr}})
                .status,
            200);
}

TEST_F(ServiceTest, RequestsWithoutValidSessionAre401) {
  // A missing and an invented token must be answered alike.
  for (const auto& token : {std::string(), std::string("not-a-token")}) {
    auto r = call("GET", "/v1/me/sessions", nullptr, token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["code"], "unauthorized");
  }
}

// A client may take 401 to mean that its session is over. A wrong current password on a valid
// session must therefore be refused with some other error status, while the code still says what
// was wrong.
TEST_F(ServiceTest, WrongCurrentPasswordIsNot401) {
  auto alice = user("alice");
  auto wrong = call("POST", "/v1/me/password",
                    {{"current_password", "not it at all"}, {"new_password", "a new password"}}, alice.token);
  EXPECT_NE(wrong.status, 401);
  EXPECT_GE(wrong.status, 400);
  EXPECT_EQ(wrong.json()["code"], "invalid_credentials");
  // The current password is right this time, so the refusal is about the new one.
  auto weak = call("POST", "/v1/me/password",
                   {{"current_password", alice.password}, {"new_password", "short"}}, alice.token);
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.json()["code"], "weak_password");
  // Works with the same token as the two refusals before it, which shows that they left the
  // session alone.
  EXPECT_EQ(call("POST", "/v1/me/password",
                 {{"current_password", alice.password}, {"new_password", "a new password"}}, alice.token)
                .status,
            204);
  // The change must take effect at once: the old password stops working and the new one starts to.
  EXPECT_EQ(call("POST", "/v1/auth/login",
                 {{"login", "alice"}, {"password", alice.password}, {"device_label", nullptr}})
                .status,
            401);
  EXPECT_EQ(call("POST", "/v1/auth/login",
                 {{"login", "alice"}, {"password", "a new password"}, {"device_label", nullptr}})
                .status,
            200);
}

// Resets a password with the recovery code and follows what this ends: the open gateway, the token
// and the code itself.
TEST_F(ServiceTest, PasswordResetEndsEverySession) {
  auto alice = user("alice");
  // Opened before the reset, so that the test can watch it being closed.
  auto g = gateway(alice.token);
  auto wrong = call("POST", "/v1/auth/reset",
                    {{"login", "alice"}, {"recovery_code", "guess"}, {"new_password", "brand new password"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["code"], "invalid_credentials");
  // The code is right but the password too weak. This refusal must not spend the code, because the
  // successful reset below uses it again.
  auto weak = call("POST", "/v1/auth/reset",
                   {{"login", "alice"}, {"recovery_code", alice.recovery_code}, {"new_password", "alice"}});
  EXPECT_EQ(weak.json()["code"], "weak_password");

  auto ok = call(
      "POST", "/v1/auth/reset",
      {{"login", "alice"}, {"recovery_code", alice.recovery_code}, {"new_password", "brand new password"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Each successful reset hands out a fresh recovery code in place of the one it used.
  std::string next = ok.json()["recovery_code"];
  EXPECT_NE(next, alice.recovery_code);
  // The client is first told in an event that the session has ended, then the connection is closed
  // with code 4003.
  EXPECT_TRUE(g.gw->read_op("session_ended"));
  EXPECT_FALSE(g.gw->read(2s));
  EXPECT_EQ(g.gw->close_code(), 4003);
  // The token is dead for HTTP as well, not only for the gateway.
  EXPECT_EQ(call("GET", "/v1/me/sessions", nullptr, alice.token).status, 401);
  // The old code is spent; the new one works.
  EXPECT_EQ(
      call("POST", "/v1/auth/reset",
           {{"login", "alice"}, {"recovery_code", alice.recovery_code}, {"new_password", "another password"}})
          .status,
      401);
  // Uses the code from the first reset, so the codes form a chain in which only the latest works.
  EXPECT_EQ(call("POST", "/v1/auth/reset",
                 {{"login", "alice"}, {"recovery_code", next}, {"new_password", "another password"}})
                .status,
            200);
}

// Two sessions of one user are ended in two ways, one revoked from the other and one by logging
// out. Each must take down its own gateway and leave the other one alone.
TEST_F(ServiceTest, LogoutAndRevokedSessionCloseTheirGateways) {
  auto alice = user("alice");
  auto second = *svc->new_token("alice");
  auto g1 = gateway(alice.token);
  auto g2 = gateway(second);
  auto sessions = call("GET", "/v1/me/sessions", nullptr, second).json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // The older session comes first, the one made together with the user.
  EXPECT_EQ(sessions[0]["id"], alice.session_id);

  // Revoking the first session from the second ends only the first.
  EXPECT_EQ(call("DELETE", "/v1/me/sessions/" + alice.session_id, nullptr, second).status, 204);
  EXPECT_TRUE(g1.gw->read_op("session_ended"));
  EXPECT_FALSE(g1.gw->read(2s));
  EXPECT_EQ(g1.gw->close_code(), 4003);
  // Revoking it again finds nothing, which shows that the session is gone and not just marked.
  EXPECT_EQ(call("DELETE", "/v1/me/sessions/" + alice.session_id, nullptr, second).status, 404);

  // The ack proves that the second gateway outlived the end of the first session.
  g2.gw->send(R"({"op":"heartbeat"})");
  EXPECT_TRUE(g2.gw->read_op("heartbeat_ack"));
  EXPECT_EQ(call("POST", "/v1/auth/logout", nullptr, second).status, 204);
  // No event has this op, so the read runs through whatever is still sent until the connection
  // ends. This lets the close code be checked without fixing which events come before it.
  EXPECT_FALSE(g2.gw->read_op("never", 2s));
  EXPECT_EQ(g2.gw->close_code(), 4003);
  EXPECT_EQ(call("GET", "/v1/me/sessions", nullptr, second).status, 401);
}

// A new display name has to reach the user's own gateways and those of friends, so that all open
// clients show the same name.
TEST_F(ServiceTest, DisplayNameChangeReachesSelfAndFriends) {
  auto alice = user("alice");
  auto bob = user("bob");
  // Done before the gateways are opened, so that the friendship's events don't land on them.
  befriend(alice, bob);
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  auto r = call("PATCH", "/v1/me", {{"display_name", "Алиса"}}, alice.token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user"]["display_name"], "Алиса");
  for (auto* g : {ga.gw.get(), gb.gw.get()}) {
    auto e = g->read_op("user_updated");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["user"]["id"], alice.id);
    EXPECT_EQ((*e)["user"]["display_name"], "Алиса");
  }
  // Empty, blank only, 33 characters long, and not text at all: none of these may become a name.
  // The status isn't checked here, only the code.
  for (const auto& bad : {json(""), json("   "), json(std::string(33, 'a')), json(5)})
    EXPECT_EQ(call("PATCH", "/v1/me", {{"display_name", bad}}, alice.token).json()["code"],
              "invalid_request");
}

// ---------- gateway ----------

TEST_F(ServiceTest, GatewayAuthReadyAndHeartbeat) {
  auto alice = user("alice");
  auto gw = Gateway::connect(t);
  ASSERT_TRUE(gw) << gw.error();
  ASSERT_TRUE((*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})"));
  auto ready = (*gw)->read_json();
  ASSERT_TRUE(ready);
  // Numbering starts at 1 with the ready.
  EXPECT_EQ((*ready)["seq"], 1);
  EXPECT_EQ((*ready)["op"], "ready");
  // The fixture sets no interval, so this is the default; the program test at the end chooses 5
  // and sees that instead.
  EXPECT_EQ((*ready)["heartbeat_interval_secs"], 30);
  EXPECT_TRUE(std::regex_match((*ready)["connection_id"].get<std::string>(), kUuid));
  EXPECT_EQ((*ready)["user"]["id"], alice.id);
  EXPECT_TRUE((*ready)["friends"].is_array());
  EXPECT_TRUE((*ready)["friend_requests"]["incoming"].is_array());
  EXPECT_TRUE((*ready)["friend_requests"]["outgoing"].is_array());
  EXPECT_TRUE((*ready)["guilds"].is_array());
  EXPECT_TRUE((*ready)["invited_by"].is_null());
  // The service looks the connection up by user and must give the same id that the client was
  // told. Tests use this id to steer a connection from the service side.
  EXPECT_EQ(svc->wait_for_gateway(alice.id, 1s), (*ready)["connection_id"].get<std::string>());

  // Starts at 2 because the ready used up 1. Each heartbeat gets one ack, with the next number.
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE((*gw)->send(R"({"op":"heartbeat"})"));
    auto ack = (*gw)->read_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, json({{"seq", i}, {"op", "heartbeat_ack"}}));
  }
  // The recorder should hold the auth frame and three heartbeats. The exact size is checked again
  // below, so a stray frame would be noticed.
  ASSERT_TRUE(svc->wait_for_frames(4, 1s));
  auto frames = svc->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_THAT(frames[0].data, ::testing::HasSubstr("\"auth\""));
  EXPECT_EQ(frames[1].data, R"({"op":"heartbeat"})");
  // Frames are kept in order of arrival; equal times are allowed.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LE(frames[i - 1].at, frames[i].at);
}

TEST_F(ServiceTest, GatewayRefusesBadAuthWith4001) {
  user("alice");
  // Four ways to get the first frame wrong. The loop variable is a string and not a pointer, as it
  // is sent and also shown in the trace.
  for (const std::string first : {R"({"op":"auth","token":"wrong"})", R"({"op":"heartbeat"})", "not json",
                                  R"({"op":"auth","token":5})"}) {
    SCOPED_TRACE(first);
    auto gw = Gateway::connect(t);
    ASSERT_TRUE(gw);
    (*gw)->send(first);
    // No ready or other text frame may come before the close.
    EXPECT_FALSE((*gw)->read(3s));
    EXPECT_TRUE((*gw)->closed_by_frame()) << (*gw)->end_error();
    // Bad auth has a code of its own, different from the 4003 sent when a session ends.
    EXPECT_EQ((*gw)->close_code(), 4001);
  }
}

TEST_F(ServiceTest, FriendRequestAcceptedWithEventsOnBothGateways) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);

  // The login is trimmed.
  ASSERT_EQ(call("POST", "/v1/friends/requests", {{"login", "  bob "}}, alice.token).status, 204);
  // The sender sees the request as outgoing with the login asked for, here without the blanks. The
  // addressee sees it as incoming with the whole sender.
  auto out = ga.gw->read_op("friend_request_outgoing");
  auto in = gb.gw->read_op("friend_request_incoming");
  ASSERT_TRUE(out && in);
  const std::string id = (*out)["request"]["id"];
  // Both sides must know the request by the same id, since accepting, declining and cancelling
  // name it in the path.
  EXPECT_EQ((*in)["request"]["id"], id);
  EXPECT_EQ((*out)["request"]["login"], "bob");
  EXPECT_EQ((*in)["request"]["from"],
            json({{"id", alice.id}, {"login", "alice"}, {"display_name", "alice"}}));

  // A pending request blocks both directions, so two people can't have crossing requests open.
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "bob"}}, alice.token).json()["code"], "conflict");
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "alice"}}, bob.token).json()["code"], "conflict");
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "nobody"}}, alice.token).status, 404);
  // Only the addressee may accept.
  EXPECT_EQ(call("POST", "/v1/friends/requests/" + id + "/accept", nullptr, alice.token).status, 404);
  ASSERT_EQ(call("POST", "/v1/friends/requests/" + id + "/accept", nullptr, bob.token).status, 204);

  // After the accept, both sides lose the request and gain the friend. The pairs match each
  // gateway with the person it should announce, and the reads follow the order in which the two
  // events are sent.
  for (auto [g, other] : {std::pair{ga.gw.get(), bob}, std::pair{gb.gw.get(), alice}}) {
    auto removed = g->read_op("friend_request_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["request_id"], id);
    auto added = g->read_op("friend_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["friend"]["user"]["id"], other.id);
    // Both have a gateway open, so each is shown as online to the other.
    EXPECT_EQ((*added)["friend"]["online"], true);
  }
  // A fresh ready lists the friendship and no pending request.
  auto again = gateway(*svc->new_token("bob"));
  // Asserted, because the next line reads index 0.
  ASSERT_EQ(again.ready["friends"].size(), 1u);
  EXPECT_EQ(again.ready["friends"][0]["user"]["id"], alice.id);
  EXPECT_TRUE(again.ready["friend_requests"]["incoming"].empty());

  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "bob"}}, alice.token).json()["code"], "conflict");
  // The friend's user id is in the path, not the id of the request that led to the friendship.
  ASSERT_EQ(call("DELETE", "/v1/friends/" + bob.id, nullptr, alice.token).status, 204);
  // Bob did nothing himself, but has to hear of it: his list now lacks alice.
  auto gone = gb.gw->read_op("friend_removed");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["user_id"], alice.id);
  // Removing him twice finds no friendship the second time.
  EXPECT_EQ(call("DELETE", "/v1/friends/" + bob.id, nullptr, alice.token).status, 404);
}

TEST_F(ServiceTest, DeclinedAndCancelledRequestsDisappearForBoth) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  // The first round declines, the second cancels. The second POST goes through only if the first
  // request has really been cleared away.
  for (bool decline : {true, false}) {
    SCOPED_TRACE(decline ? "decline" : "cancel");
    ASSERT_EQ(call("POST", "/v1/friends/requests", {{"login", "bob"}}, alice.token).status, 204);
    auto in = gb.gw->read_op("friend_request_incoming");
    ASSERT_TRUE(in);
    std::string id = (*in)["request"]["id"];
    // Each ending has its own caller and route: bob, who was asked, declines; alice, who asked,
    // withdraws.
    auto r = decline ? call("POST", "/v1/friends/requests/" + id + "/decline", nullptr, bob.token)
                     : call("DELETE", "/v1/friends/requests/" + id, nullptr, alice.token);
    EXPECT_EQ(r.status, 204);
    // The one who acted gets the event too, so other open clients of the same user can follow.
    for (auto* g : {ga.gw.get(), gb.gw.get()}) {
      auto e = g->read_op("friend_request_removed");
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)["request_id"], id);
    }
  }
}

TEST_F(ServiceTest, GuildWithRoomsAndPresenceFanOut) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);

  auto created = call("POST", "/v1/guilds", {{"name", "Друзья"}}, alice.token);
  ASSERT_EQ(created.status, 200);
  auto guild = created.json();
  EXPECT_EQ(guild["owner_id"], alice.id);
  EXPECT_EQ(guild["members"][0]["user"]["id"], alice.id);
  const std::string gid = guild["id"];
  auto joined = ga.gw->read_op("guild_joined");
  ASSERT_TRUE(joined);
  // The HTTP answer and the event must describe the guild in the same way, down to the last field.
  EXPECT_EQ((*joined)["guild"], guild);

  // Only friends can be invited.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", bob.id}}, alice.token).json()["code"],
            "conflict");
  // This is the one change between the refused call and the accepted one. It sends friend events
  // to both gateways, so the reads below have to get past them.
  befriend(alice, bob);
  ASSERT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", bob.id}}, alice.token).status, 204);
  auto bob_joined = gb.gw->read_op("guild_joined");
  ASSERT_TRUE(bob_joined);
  // The guild that bob gets already includes him.
  EXPECT_EQ((*bob_joined)["guild"]["members"].size(), 2u);
  auto member = ga.gw->read_op("member_added");
  ASSERT_TRUE(member);
  EXPECT_EQ((*member)["member"]["user"]["id"], bob.id);
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", bob.id}}, alice.token).json()["code"],
            "conflict");

  // Rooms: owner only, positions grow.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Чужая"}}, bob.token).status, 403);
  // The first room gets position 0 and the next one 1, so new rooms go to the end.
  auto r1 = call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Общая"}}, alice.token).json();
  auto r2 = call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Вторая"}}, alice.token).json();
  EXPECT_EQ(r1["position"], 0);
  EXPECT_EQ(r2["position"], 1);
  const std::string room = r1["id"];
  // Reads the event of the first room; that of the second is still waiting on each gateway and is
  // passed over by later reads.
  for (auto* g : {ga.gw.get(), gb.gw.get()}) {
    auto e = g->read_op("room_created");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["guild_id"], gid);
    EXPECT_EQ((*e)["room"], r1);
  }

  // Bob joins voice with his connection: everyone in the guild hears of it.
  std::string bob_conn = gb.ready["connection_id"];
  EXPECT_EQ(
      call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", ga.ready["connection_id"]}}, bob.token)
          .json()["code"],
      "conflict");
  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", bob_conn}}, bob.token).status,
            204);
  for (auto* g : {ga.gw.get(), gb.gw.get()}) {
    auto e = g->read_op("presence_updated");
    ASSERT_TRUE(e);
    // Comparing the whole object also catches extra fields. Only seq is taken over as received,
    // since it depends on how many frames came before.
    EXPECT_EQ(*e, json({{"seq", (*e)["seq"]},
                        {"op", "presence_updated"},
                        {"guild_id", gid},
                        {"user_id", bob.id},
                        {"room_id", room}}));
  }
  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/voice-state", {{"mic_muted", true}, {"deafened", false}},
                 bob.token)
                .status,
            204);
  // Only alice's gateway is checked; the change was made by bob.
  auto vs = ga.gw->read_op("voice_state_updated");
  ASSERT_TRUE(vs);
  EXPECT_EQ((*vs)["mic_muted"], true);
  EXPECT_EQ((*vs)["deafened"], false);
  // Opens another session for alice, so the ready is built now and has to contain the mute flag
  // set a moment ago.
  auto snapshot = gateway(*svc->new_token("alice"));
  ASSERT_EQ(snapshot.ready["guilds"][0]["presence"].size(), 1u);
  EXPECT_EQ(snapshot.ready["guilds"][0]["presence"][0],
            json({{"room_id", room}, {"user_id", bob.id}, {"mic_muted", true}, {"deafened", false}}));

  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/leave", nullptr, bob.token).status, 204);
  auto left = ga.gw->read_op("presence_updated");
  ASSERT_TRUE(left);
  // Both a missing and a null room_id count as "in no room".
  EXPECT_FALSE(left->contains("room_id") && !(*left)["room_id"].is_null());
  // Bob is still in the guild but not in the room, and that is enough for a 404.
  EXPECT_EQ(
      call("POST", "/v1/rooms/" + room + "/voice-state", {{"mic_muted", true}, {"deafened", true}}, bob.token)
          .status,
      404);

  // Rename and delete, owner rules.
  EXPECT_EQ(call("PATCH", "/v1/rooms/" + room, {{"name", "x"}}, bob.token).status, 403);
  // The rename answers 204 without a body; the new name is seen in the event.
  ASSERT_EQ(call("PATCH", "/v1/rooms/" + room, {{"name", "Переименована"}}, alice.token).status, 204);
  auto upd = gb.gw->read_op("room_updated");
  ASSERT_TRUE(upd);
  EXPECT_EQ((*upd)["room"]["name"], "Переименована");
  ASSERT_EQ(call("DELETE", "/v1/rooms/" + room, nullptr, alice.token).status, 204);
  auto del = gb.gw->read_op("room_deleted");
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)["room_id"], room);
  // A deleted room is unknown afterwards, even to the owner.
  EXPECT_EQ(call("DELETE", "/v1/rooms/" + room, nullptr, alice.token).status, 404);

  // Leaving, kicking, deleting.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/leave", nullptr, alice.token).json()["code"], "conflict");
  // Bob may not delete the guild as a plain member, and alice can't walk away from it as its
  // owner, as the conflict above shows.
  EXPECT_EQ(call("DELETE", "/v1/guilds/" + gid, nullptr, bob.token).status, 403);
  ASSERT_EQ(call("DELETE", "/v1/guilds/" + gid + "/members/" + bob.id, nullptr, alice.token).status, 204);
  // One kick, two events: the one removed is told that the guild is gone for him, and the one who
  // stays that a member is gone.
  auto kicked = gb.gw->read_op("guild_removed");
  ASSERT_TRUE(kicked);
  EXPECT_EQ((*kicked)["reason"], "kicked");
  auto removed = ga.gw->read_op("member_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["user_id"], bob.id);
  ASSERT_EQ(call("DELETE", "/v1/guilds/" + gid, nullptr, alice.token).status, 204);
  // Deleting sends guild_removed to the owner as well, with a reason that sets it apart from being
  // kicked.
  auto deleted = ga.gw->read_op("guild_removed");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["reason"], "deleted");
}

TEST_F(ServiceTest, MemberLeavingTellsTheOthers) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto gid = guild_with_member(alice, bob);
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  // Bob leaves by himself, with his own token; the kick in the test above used alice's.
  ASSERT_EQ(call("POST", "/v1/guilds/" + gid + "/leave", nullptr, bob.token).status, 204);
  auto gone = gb.gw->read_op("guild_removed");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["reason"], "left");
  auto removed = ga.gw->read_op("member_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["user_id"], bob.id);
  // Once out he isn't a member any more, so the guild is closed to him.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/leave", nullptr, bob.token).status, 404);
}

TEST_F(ServiceTest, RoomHoldsAtMostTenPeople) {
  auto owner = user("owner");
  auto g = call("POST", "/v1/guilds", {{"name", "Большая"}}, owner.token).json();
  const std::string gid = g["id"];
  const std::string room =
      call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Тесная"}}, owner.token).json()["id"];
  // Holds the connections for the whole test. Each person's place in the room depends on an open
  // gateway, so closing them early would empty the room again.
  std::vector<Authed> gws;
  std::vector<wj_test::SeededUser> people{owner};
  // Ten members plus the owner make eleven people, one more than fit. Each is befriended before
  // being added, as the service demands.
  for (int i = 1; i <= 10; ++i) {
    auto u = user("member" + std::to_string(i));
    befriend(owner, u);
    ASSERT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", u.id}}, owner.token).status, 204);
    people.push_back(u);
  }
  for (std::size_t i = 0; i < people.size(); ++i) {
    gws.push_back(gateway(people[i].token));
    auto r = call("POST", "/v1/rooms/" + room + "/join",
                  {{"connection_id", gws.back().ready["connection_id"]}}, people[i].token);
    // Index 9 is the tenth person and still gets in; index 10 is the eleventh and is refused.
    if (i < 10) {
      EXPECT_EQ(r.status, 204) << i;
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.json()["code"], "limit_reached");
    }
  }
  // Someone leaves: the eleventh fits.
  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/leave", nullptr, people[0].token).status, 204);
  // The join that was refused before works now with the same connection and token: nothing but the
  // free place has changed.
  EXPECT_EQ(call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", gws[10].ready["connection_id"]}},
                 people[10].token)
                .status,
            204);
}

TEST_F(ServiceTest, ClosedGatewayTakesPresenceAndOnlineAway) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto gid = guild_with_member(alice, bob);
  const std::string room =
      call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Р"}}, alice.token).json()["id"];
  // Alice has to be connected first, or she would not hear bob coming online.
  auto ga = gateway(alice.token);
  {
    auto gb = gateway(bob.token);
    auto online = ga.gw->read_op("status_updated");
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["user_id"], bob.id);
    EXPECT_EQ((*online)["online"], true);
    ASSERT_EQ(
        call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", gb.ready["connection_id"]}}, bob.token)
            .status,
        204);
    // Reads the event of the join now. Left in the queue, it would be taken for the departure
    // after the block.
    ASSERT_TRUE(ga.gw->read_op("presence_updated"));
  }  // bob's connection drops here
  // Bob never called leave, so the service must have noticed the closed connection itself. The
  // presence goes first, the online status after it.
  auto left = ga.gw->read_op("presence_updated");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["user_id"], bob.id);
  EXPECT_FALSE(left->contains("room_id"));
  auto offline = ga.gw->read_op("status_updated");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["online"], false);
}

TEST_F(ServiceTest, MediaRouteAnswersAndTellsOtherParticipants) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto gid = guild_with_member(alice, bob);
  const std::string room =
      call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Р"}}, alice.token).json()["id"];
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  // Sends the same short offer each time; only the connection and token change.
  auto offer = [&](const Authed& g, const std::string& token) {
    return call("POST", "/v1/rooms/" + room + "/media",
                {{"connection_id", g.ready["connection_id"]}, {"offer_sdp", "v=0\r\n"}, {"red", false}},
                token);
  };
  EXPECT_EQ(offer(ga, alice.token).json()["code"], "conflict");  // not in the room yet
  // Both must be in the room before either may offer media. The pairs hold pointers to the
  // connections, which stay where they are.
  for (auto [g, u] : {std::pair{&ga, alice}, std::pair{&gb, bob}})
    ASSERT_EQ(
        call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", g->ready["connection_id"]}}, u.token)
            .status,
        204);

  auto first = offer(ga, alice.token);
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.json()["answer_sdp"].get<std::string>(), ::testing::StartsWith("v=0\r\n"));
  // Alice is the first to offer, so there is nobody for her map to list.
  EXPECT_TRUE(first.json()["participant_map"].empty());
  auto second = offer(gb, bob.token).json();
  ASSERT_EQ(second["participant_map"].size(), 1u);
  EXPECT_EQ(second["participant_map"][0]["user_id"], alice.id);
  // The version grows with each change, which lets a client tell a newer map from an older one.
  EXPECT_GT(second["participant_map_version"].get<std::uint64_t>(),
            first.json()["participant_map_version"].get<std::uint64_t>());
  // Alice's first map was empty and is now out of date, so she gets a new one listing bob. Its
  // version equals that in bob's answer, as both describe the same change.
  auto map = ga.gw->read_op("room_media_map");
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["version"], second["participant_map_version"]);
  ASSERT_EQ((*map)["entries"].size(), 1u);
  EXPECT_EQ((*map)["entries"][0]["user_id"], bob.id);

  // Only the SDP is set, so the rest of the answer stays as it normally is.
  wj_test::MediaScript scripted;
  scripted.answer_sdp = "v=0\r\ns=scripted\r\n";
  svc->script_media(scripted);
  EXPECT_EQ(offer(ga, alice.token).json()["answer_sdp"], "v=0\r\ns=scripted\r\n");
  wj_test::MediaScript failing;
  failing.status = 502;
  failing.body = "<html>bad gateway</html>";
  // Status and body are passed on untouched, so a client can be shown an error page that isn't
  // JSON.
  svc->script_media(failing);
  auto failed = offer(ga, alice.token);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "<html>bad gateway</html>");
}

// ---------- scripting ----------

TEST_F(ServiceTest, ScriptedHttpAnswers) {
  struct Case {
    const char* what;
    wj_test::HttpRule rule;
    int status;
    std::string body;
    std::string header, value;
  };
  // Each case pairs a rule with what the client must see. Header names are looked up in lower
  // case, though the rule may write them otherwise. The last rule leaves the method empty and
  // still answers the GET.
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
    // An empty name marks a case that has no header to check.
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header), c.value);
    }
    // One-shot: the next request gets the real answer.
    EXPECT_TRUE(call("GET", "/v1/health").json().contains("server_time"));
  }
  // Method must match; times counts answers.
  svc->script_http(R::on("POST", "/v1/health", 503).repeat(2));
  // The rule is for POST, so this GET passes it by and leaves both scripted answers for the two
  // POSTs that follow.
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
  EXPECT_EQ(call("POST", "/v1/health").status, 503);
  EXPECT_EQ(call("POST", "/v1/health").status, 503);
  EXPECT_NE(call("POST", "/v1/health").status, 503);
}

TEST_F(ServiceTest, ScriptedDelayAndDrop) {
  svc->script_http(R::on("GET", "/v1/health", 204).after(300ms));
  // Started after the rule is set and before the request, so the measured time covers the whole
  // delay. Only the lower bound is checked, as a slow machine may take longer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/v1/health").status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  svc->script_http(R::on("GET", "/v1/health").dropping());
  // Asked through the client directly, because call() would report the missing answer as a
  // failure.
  auto dropped = wj_test::client::request(t, "GET", "/v1/health");
  EXPECT_FALSE(dropped);
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
}

TEST_F(ServiceTest, ScriptedGatewayFirstFrames) {
  auto alice = user("alice");
  // Sets the script before connecting, then sends auth without reading anything, so each block
  // sees the very first frame.
  auto run = [&](wj_test::GatewayScript script) {
    svc->script_gateway(std::move(script));
    auto gw = Gateway::connect(t);
    EXPECT_TRUE(gw) << gw.error();
    (*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})");
    return std::move(*gw);
  };
  {
    auto gw = run(gs([](auto& s) { s.omit_ready = true; }));
    EXPECT_FALSE(gw->read(500ms));
    // Silence and an end both give an empty read; this shows that it was silence.
    EXPECT_FALSE(gw->ended());
    gw->send(R"({"op":"heartbeat"})");  // still answered
    EXPECT_EQ((*gw->read_json())["op"], "heartbeat_ack");
  }
  {
    auto gw = run(gs([](auto& s) { s.replace_ready = R"({"seq":1,"op":"heartbeat_ack"})"; }));
    // The raw text is compared, so the replacement must go out exactly as written.
    EXPECT_EQ(gw->read(), R"({"seq":1,"op":"heartbeat_ack"})");
  }
  {
    auto gw = run(gs([](auto& s) {
      // The frames are sent in this order. The client returns only text from read(), so by then it
      // has met the ping and the binary frame and counted one of each. The real ready follows
      // after them.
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
    auto start = std::chrono::steady_clock::now();
    auto gw = run(gs([](auto& s) { s.ready_delay = 400ms; }));
    EXPECT_EQ((*gw->read_json())["op"], "ready");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
  {
    auto gw = run(gs([](auto& s) { s.second_ready = true; }));
    // Two frames are read one after the other. The second ready is a frame like any other and so
    // gets seq 2.
    auto a = gw->read_json(), b = gw->read_json();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["op"], "ready");
    EXPECT_EQ((*b)["op"], "ready");
    EXPECT_EQ((*b)["seq"], 2);
  }
}

TEST_F(ServiceTest, ScriptedGatewayEndings) {
  auto alice = user("alice");
  struct Case {
    const char* what;
    wj_test::GatewayScript script;
    bool by_frame;
    // Empty where no close frame, and so no code, is expected.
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
    // All three scripts act right after auth, so no ready comes.
    EXPECT_FALSE((*gw)->read(3s));
    EXPECT_TRUE((*gw)->ended());
    EXPECT_EQ((*gw)->closed_by_frame(), c.by_frame) << (*gw)->end_error();
    EXPECT_EQ((*gw)->close_code(), c.code);
  }
  svc->script_gateway(gs([](auto& s) { s.never_answer_upgrade = true; }));
  // The connection opens but the upgrade stays unanswered, so only the 500 ms timeout ends the
  // attempt.
  auto hung = Gateway::connect(t, "/v1/gateway", 500ms);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error(), ::testing::HasSubstr("WebSocket"));
  // A plain 200 in place of the upgrade.
  svc->script_http(R::on("GET", "/v1/gateway", 200).with_body("{}"));
  // The rule answers one request. The first attempt gets the 200 and fails, the second finds the
  // gateway working again.
  EXPECT_FALSE(Gateway::connect(t));
  EXPECT_TRUE(Gateway::connect(t));
}

TEST_F(ServiceTest, LiveGatewayControls) {
  auto alice = user("alice");
  auto g = gateway(alice.token);
  auto conn = svc->wait_for_gateway(alice.id, 1s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(*conn, g.ready["connection_id"]);

  // Deliberately odd JSON: the largest unsigned 64-bit number as seq, and "op" given twice. It has
  // to arrive character by character as pushed.
  const std::string odd = R"({"seq":18446744073709551615,"op":1,"op":"ready"})";
  ASSERT_TRUE(svc->push_frame(*conn, odd));
  EXPECT_EQ(g.gw->read(), odd);
  ASSERT_TRUE(svc->push_event(*conn, "room_media_unavailable", R"({"room_id":"x"})"));
  auto e = g.gw->read_json();
  ASSERT_TRUE(e);
  // Number 2 follows the ready. A raw frame isn't counted, whereas an event is numbered by the
  // service and gets its op and payload fields put together in one object.
  EXPECT_EQ(*e, json({{"seq", 2}, {"op", "room_media_unavailable"}, {"room_id", "x"}}));
  // The payload has to be a JSON object, since its fields are merged into the event.
  EXPECT_FALSE(svc->push_event(*conn, "x", "[not an object]"));

  // The connection stays open while its heartbeats go unanswered, which lets a client's own
  // timeout be tested.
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
  // Polls for at most a second, since the close frame can reach the client before the service has
  // dropped the connection from its list.
  for (int i = 0; i < 100 && !svc->gateway_connections().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(svc->gateway_connections().empty());
  // The id of a closed connection is no longer accepted.
  EXPECT_FALSE(svc->push_frame(*conn, "{}"));
}

TEST_F(ServiceTest, RecorderKeepsRequestsAsSent) {
  auto alice = user("alice");
  // Clears what the setup may have left, so the counts below speak only of the one request.
  svc->clear_records();
  auto body = R"({"display_name":"Алиса"})";
  auto r = wj_test::client::request(t, "PATCH", "/v1/me?x=1", body, alice.token, {{"X-Probe", "1"}});
  ASSERT_TRUE(r);
  auto reqs = svc->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  // The target is the request line's own text, with the query; the path is the part before it.
  EXPECT_EQ(reqs[0].target, "/v1/me?x=1");
  EXPECT_EQ(reqs[0].path, "/v1/me");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_THAT(reqs[0].headers, ::testing::Contains(std::pair<std::string, std::string>(
                                   "Authorization", "Bearer " + alice.token)));
  EXPECT_THAT(reqs[0].headers, ::testing::Contains(std::pair<std::string, std::string>("X-Probe", "1")));
  EXPECT_EQ(svc->tcp_accepts(), 1u);
}

TEST_F(ServiceTest, PathPrefixMovesEveryRoute) {
  wj_test::Options o;
  o.path_prefix = "/api";
  // The prefix is an option of the service, so it takes a restart, and the user is seeded only
  // afterwards.
  start(o);
  EXPECT_EQ(svc->base_url(), "https://127.0.0.1:" + std::to_string(svc->port()) + "/api");
  EXPECT_EQ(call("GET", "/api/v1/health").status, 200);
  // The plain path must stop working; otherwise a client that forgets the prefix would go
  // unnoticed.
  EXPECT_EQ(call("GET", "/v1/health").status, 404);
  auto alice = user("alice");
  EXPECT_FALSE(Gateway::connect(t, "/v1/gateway"));
  auto gw = Gateway::connect(t, "/api/v1/gateway");
  ASSERT_TRUE(gw) << gw.error();
  (*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})");
  EXPECT_EQ((*(*gw)->read_json())["op"], "ready");
  // Recorded paths come without the prefix, so the same comparison works with or without one.
  EXPECT_EQ(svc->requests().back().path, "/v1/gateway");
}

TEST_F(ServiceTest, DiagnosticReportsAreKept) {
  auto alice = user("alice");
  // Sent without a token, as a client must be able to report trouble before it has signed in.
  auto r = call("POST", "/v1/diag", {{"app", {{"version", "0.1.0"}}}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.json()["id"].is_string());
  EXPECT_EQ(call("POST", "/v1/diag", {{"x", 1}}, alice.token).status, 200);
  EXPECT_EQ(call("POST", "/v1/diag", json::array({1, 2})).status, 400);
  // Two of the three calls were accepted; the array was refused and left no trace.
  ASSERT_EQ(svc->diag_reports().size(), 2u);
  EXPECT_EQ(json::parse(svc->diag_reports()[0])["app"]["version"], "0.1.0");
}

// ---------- files ----------

TEST_F(ServiceTest, FilesWithRanges) {
  const std::string content = "0123456789abcdef";
  svc->add_file("wj-desktop", content);
  struct Case {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Positions count from 0 and both ends are included, so "bytes=2-4" is three bytes, and
  // "bytes=15-" is just the last one. Starting at 16, the size of the file, is the first position
  // that gets 416. A Range header that makes no sense is treated as if it weren't there.
  const Case cases[] = {
      {nullptr, 200, content, ""},
      {"bytes=0-", 206, content, "bytes 0-15/16"},
      {"bytes=10-", 206, "abcdef", "bytes 10-15/16"},
      {"bytes=15-", 206, "f", "bytes 15-15/16"},
      {"bytes=2-4", 206, "234", "bytes 2-4/16"},
      {"bytes=16-", 416, "", "bytes */16"},
      {"bytes=999-", 416, "", "bytes */16"},
      {"bytes=x-", 200, content, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    std::vector<std::pair<std::string, std::string>> h;
    if (c.range) h.emplace_back("Range", c.range);
    auto r = wj_test::client::request(t, "GET", "/files/wj-desktop", "", "", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    // Where the table has an empty text, the answer must have no Content-Range.
    EXPECT_EQ(r->header("content-range"), c.content_range);
  }
  EXPECT_EQ(call("GET", "/files/missing").status, 404);
}

TEST_F(ServiceTest, FilesDirectoryStaysInside) {
  // Named after the process, so parallel runs don't share a directory.
  auto dir = std::filesystem::temp_directory_path() / ("wj-files-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "inner");
  { std::ofstream(dir / "update.bin") << "payload"; }
  { std::ofstream(dir / "inner" / "secret") << "no"; }
  wj_test::Options o;
  // Pointing the service at a directory needs a restart, with the files already in place.
  o.files_dir = dir;
  start(o);
  EXPECT_EQ(call("GET", "/files/update.bin").body, "payload");
  // One file does lie in the directory, but none of these paths may lead to anything: not to a
  // subdirectory or its file, not to the parent, and not to the directory itself.
  for (const char* p :
       {"/files/inner/secret", "/files/..", "/files/../update.bin", "/files/inner", "/files/"})
    EXPECT_EQ(call("GET", p).status, 404) << p;
  std::filesystem::remove_all(dir);
}

// ---------- bad input ----------

TEST_F(ServiceTest, BadInputGetsErrorAnswers) {
  auto alice = user("alice");
  struct Case {
    const char* what;
    std::string method, path, body;
    bool auth;
    int status;
    const char* code;
  };
  // The case "wrong method" expects 400, while an unknown route gets 404. The oversized body is
  // valid JSON of a little over 2 MiB, so only its length can be the reason for the 413.
  const Case cases[] = {
      {"malformed JSON", "POST", "/v1/guilds", "{\"name\":", true, 400, "invalid_request"},
      {"JSON not an object", "POST", "/v1/guilds", "[\"name\"]", true, 400, "invalid_request"},
      {"wrong type", "POST", "/v1/guilds", "{\"name\":7}", true, 400, "invalid_request"},
      {"empty body", "POST", "/v1/auth/login", "", false, 400, "invalid_request"},
      {"unknown route", "GET", "/v1/nowhere", "", true, 404, "not_found"},
      {"outside /v1", "GET", "/", "", false, 404, "not_found"},
      {"wrong method", "GET", "/v1/auth/login", "", false, 400, "invalid_request"},
      {"unknown guild", "DELETE", "/v1/guilds/00000000-0000-0000-0000-000000000000", "", true, 404,
       "not_found"},
      {"oversized body", "POST", "/v1/diag", "{\"x\":\"" + std::string(2 << 20, 'a') + "\"}", false, 413,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sent without call(), because that would turn the body into JSON text first and the malformed
    // cases couldn't be written.
    auto r = wj_test::client::request(t, c.method, c.path, c.body, c.auth ? alice.token : "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->json()["code"], c.code);
  }
  // Garbage in place of HTTP gets a 400 and the service goes on.
  auto raw = wj_test::client::raw_exchange(t, "HELLO THERE\r\n\r\n");
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, ::testing::StartsWith("HTTP/1.1 400"));
  // One bad client must not take the service down for the next.
  EXPECT_EQ(call("GET", "/v1/health").status, 200);
}

TEST_F(ServiceTest, SurvivesAFloodOfConnections) {
  wj_test::Options o;
  // Far below the 300 connections opened next, so the limit is certain to be met.
  o.max_connections = 64;
  start(o);
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> socks;
  for (int i = 0; i < 300; ++i) {
    // Sockets are kept in the vector so that they stay open together; a local one would close at
    // the end of each round.
    socks.emplace_back(ioc);
    boost::system::error_code ec;
    socks.back().connect({boost::asio::ip::make_address("127.0.0.1"), svc->port()}, ec);
    if (i % 3 == 0) boost::asio::write(socks.back(), boost::asio::buffer("\x16\x03\x01garbage"), ec);
  }
  // While the flood is held open, the limit refuses newcomers without harm.
  for (int i = 0; i < 200 && svc->tcp_accepts() < 300; ++i) std::this_thread::sleep_for(10ms);
  // Destroying the sockets closes them all and gives their places back.
  socks.clear();
  Response r;
  // Tries for about a second, as the places may not be free at once. A refused request is no
  // failure here, only a status other than 200 at the end.
  for (int i = 0; i < 50; ++i) {
    auto got = wj_test::client::request(t, "GET", "/v1/health");
    if (got && got->status == 200) {
      r = *got;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(r.status, 200);
}

// ---------- the program ----------

TEST(ServiceProgram, PrintsOneLineWithAWorkingPin) {
  // The child writes its output into out[1] and the test reads it from out[0].
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Puts the pipe in place of the child's standard output, descriptor 1. The read end is of no use
  // to the child and is closed there.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  auto seed = std::filesystem::temp_directory_path() / ("wj-seed-" + std::to_string(getpid()) + ".json");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the program starts and reads it.
  std::ofstream(seed)
      << R"({"users":[{"login":"carol","password":"password-carol","invite_codes":["FILE-1"]}]})";
  // Users come in two ways, from the command line and from a file, and both are checked below. The
  // key set and heartbeat differ from the defaults, so it shows whether the options are really
  // used.
  std::vector<std::string> args = {WJ_TEST_SERVICE_BIN,
                                   "--seed-user",
                                   "alice:password-alice:CODE-1,CODE-2",
                                   "--seed",
                                   seed.string(),
                                   "--key-set",
                                   "chain",
                                   "--heartbeat",
                                   "5"};
  // The pointers lead into the strings of args, which must stay unchanged until the program is
  // started. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The test's own copy of the write end has to go. Otherwise, if the program died without
  // printing a line, the read loop would wait forever, because the pipe would never report its
  // end.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(out[0]);

  // With false as the last argument a parse error gives a discarded value and doesn't throw, so
  // the assert can show the line that was printed.
  auto j = json::parse(line, nullptr, false);
  ASSERT_TRUE(j.is_object()) << line;
  Target target{"127.0.0.1", j["port"].get<std::uint16_t>()};
  auto facts = wj_test::client::handshake(target, true);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->leaf_pin_hex, j["pin"]);
  // The root comes last in the chain, so its pin is compared with the one printed for it.
  EXPECT_EQ(facts->chain_pins.back(), j["chain_root_pin"]);
  EXPECT_EQ(j["key_set"], "chain");

  // The seeded invite code registers a user; the ready carries the chosen heartbeat.
  auto reg = wj_test::client::request(
      target, "POST", "/v1/auth/register",
      json({{"invite_code", "CODE-2"}, {"login", "newbie"}, {"password", "0123456789"}}).dump());
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 200) << reg->body;
  auto g = wj_test::client::connect_authed(target, reg->json()["session_token"]);
  ASSERT_TRUE(g) << g.error();
  // The value given by --heartbeat, in place of the default of 30.
  EXPECT_EQ(g->ready["heartbeat_interval_secs"], 5);
  // The seed file's user and code exist too.
  auto carol = wj_test::client::request(
      target, "POST", "/v1/auth/login",
      json({{"login", "carol"}, {"password", "password-carol"}, {"device_label", nullptr}}).dump());
  ASSERT_TRUE(carol);
  EXPECT_EQ(carol->status, 200);
  auto from_file = wj_test::client::request(
      target, "POST", "/v1/auth/register",
      json({{"invite_code", "FILE-1"}, {"login", "dave"}, {"password", "0123456789"}}).dump());
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->status, 200);
  std::filesystem::remove(seed);

  // SIGTERM is the polite way to stop the program. It must handle the signal and return 0; if the
  // signal itself killed it, WIFEXITED would be false.
  kill(pid, SIGTERM);
  int status = 0;
  // Waits for the end and collects the status, so no zombie process is left behind.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
