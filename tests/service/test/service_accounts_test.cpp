// Accounts through the API: registration, sign-in, passwords, sessions and the display name.
#include <cctype>
#include <functional>

#include "service_fixture.hpp"

namespace wj_test::service_tests {
namespace {

// Drives the account endpoints over HTTP against a service that the fixture starts afresh for each
// test, which is why names such as alice can be used again and again. Most tests seed people with
// user(), send requests with call(), and compare the status and the JSON "code". Where a change
// must reach live connections, a gateway is opened before the request, and its events and close
// code are read afterwards. Sessions, invites and recovery codes are used up along the way, so the
// order of calls inside a test matters.
TEST_F(ServiceTest, HealthAnswersWithoutSession) {
  auto r = call("GET", "/v1/health");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_TRUE(j["protocol_version"].is_number_unsigned());
  EXPECT_TRUE(j["server_version"].is_string());
  EXPECT_TRUE(std::regex_match(j["server_time"].get<std::string>(), kTime));
}

// Alice gets two codes so that one can be spent while the other shows what an untouched invite
// looks like in the same list.
TEST_F(ServiceTest, RegistrationWithInviteThenSignIn) {
  auto alice = user("alice", 2);
  ASSERT_EQ(alice.invite_codes.size(), 2u);
  const auto code = alice.invite_codes[0];

  // A null display name must fall back to the login, which is checked below. The label is not
  // ASCII, so finding it again in the session list also shows that the text came through intact.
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
  // These belong to the new account. A seeded user has as many as user() was asked for, but one
  // who registers is expected to get three.
  EXPECT_EQ(j["invite_codes"].size(), 3u);
  const std::string bob_id = j["user"]["id"];

  // The code is spent and shows who used it.
  EXPECT_EQ(svc->free_invites("alice"), std::vector<std::string>{alice.invite_codes[1]});
  auto inv = call("GET", "/v1/me/invites", nullptr, alice.token).json()["invites"];
  ASSERT_EQ(inv.size(), 2u);
  // The checks by index rely on the list keeping the order of alice.invite_codes, with the spent
  // code first.
  EXPECT_EQ(inv[0]["code"], code);
  EXPECT_EQ(inv[0]["state"], "used");
  EXPECT_EQ(inv[0]["used_by"]["id"], bob_id);
  EXPECT_TRUE(std::regex_match(inv[0]["used_at"].get<std::string>(), kTime));
  EXPECT_EQ(inv[1]["state"], "free");
  EXPECT_TRUE(inv[1]["used_by"].is_null());
  // Indexing a non-const json object with an absent key inserts a null, so is_null() alone would
  // pass for a field that was never sent. contains() has to be asked first.
  EXPECT_TRUE(inv[1].contains("used_at") && inv[1]["used_at"].is_null());

  // Sign in on a second device: two sessions, the asking one marked current.
  auto login = call("POST", "/v1/auth/login",
                    {{"login", "bob_1"}, {"password", "long enough pw"}, {"device_label", nullptr}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["user"]["id"], bob_id);
  std::string token = login.json()["session_token"];
  auto sessions = call("GET", "/v1/me/sessions", nullptr, token).json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // Registration opened the first session and the sign-in the second. The list was requested with
  // the sign-in's token, so only the second may be marked current.
  EXPECT_EQ(sessions[0]["label"], "тест");
  EXPECT_FALSE(sessions[0]["current"].get<bool>());
  EXPECT_TRUE(sessions[1]["label"].is_null());
  EXPECT_TRUE(sessions[1]["current"].get<bool>());
  for (const auto& s : sessions)
    for (const char* k : {"created_at", "last_seen_at", "expires_at"})
      EXPECT_TRUE(std::regex_match(s[k].get<std::string>(), kTime)) << k;

  // The ready of the new user names the inviter.
  auto g = gateway(token);
  EXPECT_EQ(g.ready["invited_by"], alice.id);
  EXPECT_EQ(g.ready["user"]["login"], "bob_1");
}

TEST_F(ServiceTest, RegistrationRefusals) {
  auto alice = user("alice", 3);
  // The capitals matter: a case below tries to register taken_name and must collide with this
  // account.
  user("Taken_Name");
  struct Case {
    const char* what;
    json body;
    int status;
    const char* code;
  };
  // The cases that need a real code share this one. That works only while a refused registration
  // leaves it unspent, which the count of three at the end confirms.
  const std::string c = alice.invite_codes[0];
  // Each body has one fault, so the expected code can come from that rule alone. "012345678" has
  // nine characters while the ten of "0123456789" serve as a good password elsewhere; "NEWBIE_MAN"
  // also has ten, so it is refused for matching the login without regard to case.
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
    EXPECT_TRUE(r.json()["message"].is_string());
  }
  // None of them spent the code.
  EXPECT_EQ(svc->free_invites("alice").size(), 3u);
}

TEST_F(ServiceTest, SignInFailuresAndRateLimit) {
  auto alice = user("alice");
  auto bad = call("POST", "/v1/auth/login",
                  {{"login", "alice"}, {"password", "wrong password"}, {"device_label", nullptr}});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.json()["code"], "invalid_credentials");
  EXPECT_EQ(call("POST", "/v1/auth/login", {{"login", "alice"}}).status, 400);
  // One wrong password above and four here make five failures before the correct one is tried and
  // gets 429. The results are not checked here, since only the state they leave behind counts.
  for (int i = 0; i < 4; ++i)
    call("POST", "/v1/auth/login",
         {{"login", "alice"}, {"password", "wrong password"}, {"device_label", nullptr}});
  // Past the limit even the right password waits.
  auto limited = call("POST", "/v1/auth/login",
                      {{"login", "alice"}, {"password", alice.password}, {"device_label", nullptr}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.json()["code"], "rate_limited");
  auto retry = limited.header("retry-after");
  // std::stoi throws on an empty string, so a missing header has to stop the test here.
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
  // Neither value names a session, and both must lead to the same status and code.
  for (const auto& token : {std::string(), std::string("not-a-token")}) {
    auto r = call("GET", "/v1/me/sessions", nullptr, token);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["code"], "unauthorized");
  }
}

TEST_F(ServiceTest, WrongCurrentPasswordIsNot401) {
  auto alice = user("alice");
  auto wrong = call("POST", "/v1/me/password",
                    {{"current_password", "not it at all"}, {"new_password", "a new password"}}, alice.token);
  // A request without a valid session gets 401, so the same status here could be mistaken for a
  // lost session. The exact number is left open within the error range; the code tells the cases
  // apart.
  EXPECT_NE(wrong.status, 401);
  EXPECT_GE(wrong.status, 400);
  EXPECT_EQ(wrong.json()["code"], "invalid_credentials");
  // The current password is right this time, so only the new one can be the cause of the refusal.
  auto weak = call("POST", "/v1/me/password",
                   {{"current_password", alice.password}, {"new_password", "short"}}, alice.token);
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.json()["code"], "weak_password");
  EXPECT_EQ(call("POST", "/v1/me/password",
                 {{"current_password", alice.password}, {"new_password", "a new password"}}, alice.token)
                .status,
            204);
  // The 204 alone does not prove the change. The old password must now fail and the new one must
  // work.
  EXPECT_EQ(call("POST", "/v1/auth/login",
                 {{"login", "alice"}, {"password", alice.password}, {"device_label", nullptr}})
                .status,
            401);
  EXPECT_EQ(call("POST", "/v1/auth/login",
                 {{"login", "alice"}, {"password", "a new password"}, {"device_label", nullptr}})
                .status,
            200);
}

TEST_F(ServiceTest, PasswordResetEndsEverySession) {
  auto alice = user("alice");
  // Opened before the reset, so that there is a live connection on which to see the sessions end.
  auto g = gateway(alice.token);
  auto wrong = call("POST", "/v1/auth/reset",
                    {{"login", "alice"}, {"recovery_code", "guess"}, {"new_password", "brand new password"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["code"], "invalid_credentials");
  auto weak = call("POST", "/v1/auth/reset",
                   {{"login", "alice"}, {"recovery_code", alice.recovery_code}, {"new_password", "alice"}});
  EXPECT_EQ(weak.json()["code"], "weak_password");

  auto ok = call(
      "POST", "/v1/auth/reset",
      {{"login", "alice"}, {"recovery_code", alice.recovery_code}, {"new_password", "brand new password"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string next = ok.json()["recovery_code"];
  EXPECT_NE(next, alice.recovery_code);
  // The event comes first, then nothing more may be read, and the close code is compared last.
  EXPECT_TRUE(g.gw->read_op("session_ended"));
  EXPECT_FALSE(g.gw->read(2s));
  EXPECT_EQ(g.gw->close_code(), 4003);
  // The token from before the reset must be dead for plain requests too, not just for the gateway.
  EXPECT_EQ(call("GET", "/v1/me/sessions", nullptr, alice.token).status, 401);
  // The old code is spent; the new one works.
  EXPECT_EQ(
      call("POST", "/v1/auth/reset",
           {{"login", "alice"}, {"recovery_code", alice.recovery_code}, {"new_password", "another password"}})
          .status,
      401);
  EXPECT_EQ(call("POST", "/v1/auth/reset",
                 {{"login", "alice"}, {"recovery_code", next}, {"new_password", "another password"}})
                .status,
            200);
}

// The client sends the code trimmed and in capitals, whatever case the person typed.
TEST_F(ServiceTest, RecoveryCodesAreIssuedInCapitalsAndMatchInAnyCase) {
  const std::regex issued("^[0-9A-F]{20}$");
  // Seeding and registration hand out codes by separate routes, so the format is checked for both.
  auto alice = user("alice", 1);
  EXPECT_TRUE(std::regex_match(alice.recovery_code, issued)) << alice.recovery_code;
  auto reg = call("POST", "/v1/auth/register",
                  {{"invite_code", alice.invite_codes[0]}, {"login", "bob"}, {"password", "long enough pw"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string code = reg.json()["recovery_code"];
  EXPECT_TRUE(std::regex_match(code, issued)) << code;

  auto reset = [&](const std::string& typed, const std::string& password) {
    return call("POST", "/v1/auth/reset",
                {{"login", "bob"}, {"recovery_code", typed}, {"new_password", password}});
  };
  // The cast to unsigned char is needed because std::tolower is undefined for negative char values
  // other than EOF.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Lowers every second character starting with the first: "ABCDEF" becomes "aBcDeF".
  auto mixed = [](std::string s) {
    for (std::size_t i = 0; i < s.size(); i += 2)
      s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    return s;
  };
  struct Typed {
    const char* how;
    std::function<std::string(const std::string&)> form;
  };
  const std::vector<Typed> forms = {
      {"as issued", [](const std::string& c) { return c; }},
      {"in lower case", lower},
      {"in mixed case", mixed},
  };
  // The rounds form a chain: each spends the code that the previous reset returned, so a failed
  // round leaves nothing valid for the next and the ASSERT ends the test.
  for (const auto& f : forms) {
    // Another code of the same shape is refused.
    std::string other = code;
    // Changes the first digit to one that surely differs and is still a capital hex digit: "0A…"
    // becomes "1A…", "7A…" becomes "0A…". The refusal is then about the value, not the format.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(reset(f.form(other), "password " + std::string(f.how)).status, 401) << f.how;

    auto r = reset(f.form(code), "password " + std::string(f.how));
    ASSERT_EQ(r.status, 200) << f.how << ": " << r.body;
    std::string next = r.json()["recovery_code"];
    EXPECT_TRUE(std::regex_match(next, issued)) << f.how << ": " << next;
    EXPECT_NE(next, code);
    // The code is spent in every case.
    EXPECT_EQ(reset(lower(code), "yet another password").status, 401) << f.how;
    EXPECT_EQ(
        call("POST", "/v1/auth/login",
             {{"login", "bob"}, {"password", "password " + std::string(f.how)}, {"device_label", nullptr}})
            .status,
        200)
        << f.how;
    // Must come last, as the checks above still need the code that was just spent.
    code = next;
  }
}

TEST_F(ServiceTest, LogoutAndRevokedSessionCloseTheirGateways) {
  auto alice = user("alice");
  auto second = *svc->new_token("alice");
  auto g1 = gateway(alice.token);
  auto g2 = gateway(second);
  auto sessions = call("GET", "/v1/me/sessions", nullptr, second).json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // The session made by seeding is listed before the one from new_token(), so index 0 is the one
  // to revoke.
  EXPECT_EQ(sessions[0]["id"], alice.session_id);

  // Revoking the first session from the second ends only the first.
  EXPECT_EQ(call("DELETE", "/v1/me/sessions/" + alice.session_id, nullptr, second).status, 204);
  EXPECT_TRUE(g1.gw->read_op("session_ended"));
  EXPECT_FALSE(g1.gw->read(2s));
  EXPECT_EQ(g1.gw->close_code(), 4003);
  // Revoking the same session again finds nothing to end and must say so.
  EXPECT_EQ(call("DELETE", "/v1/me/sessions/" + alice.session_id, nullptr, second).status, 404);

  // A heartbeat answered after the revocation shows that the second connection was left alone.
  g2.gw->send(R"({"op":"heartbeat"})");
  EXPECT_TRUE(g2.gw->read_op("heartbeat_ack"));
  EXPECT_EQ(call("POST", "/v1/auth/logout", nullptr, second).status, 204);
  // Logout is judged by the close code; no event is expected by this name, and the wait gives the
  // connection up to two seconds to close.
  EXPECT_FALSE(g2.gw->read_op("never", 2s));
  EXPECT_EQ(g2.gw->close_code(), 4003);
  EXPECT_EQ(call("GET", "/v1/me/sessions", nullptr, second).status, 401);
}

TEST_F(ServiceTest, DisplayNameChangeReachesSelfAndFriends) {
  auto alice = user("alice");
  auto bob = user("bob");
  // The friendship must exist before the change, since bob is to hear of it as a friend.
  befriend(alice, bob);
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  auto r = call("PATCH", "/v1/me", {{"display_name", "Алиса"}}, alice.token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["user"]["display_name"], "Алиса");
  // The pointers are borrowed; ga and gb keep the connections alive through the loop.
  for (auto* g : {ga.gw.get(), gb.gw.get()}) {
    auto e = g->read_op("user_updated");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["user"]["id"], alice.id);
    EXPECT_EQ((*e)["user"]["display_name"], "Алиса");
  }
  // Empty, only blanks, 33 letters and a number: each must be refused with the same code.
  for (const auto& bad : {json(""), json("   "), json(std::string(33, 'a')), json(5)})
    EXPECT_EQ(call("PATCH", "/v1/me", {{"display_name", bad}}, alice.token).json()["code"],
              "invalid_request");
}

}  // namespace
}  // namespace wj_test::service_tests
