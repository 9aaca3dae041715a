// Failure paths against the scripted test service: every error code's sentence, Retry-After, the 401
// sign-out, empty answers, results of an earlier account, and the gateway's closes and back-off read
// from a test clock.
#include <gtest/gtest.h>

#include "account_rig.hpp"
#include "test_ids.hpp"

#include <boost/uuid/uuid_io.hpp>

namespace wj_core::testing {
namespace {

using wj_test::HttpRule;

// The doubled braces are fmt's escape for literal ones, so body("conflict") gives
// {"code":"conflict","message":"x"}. No expected sentence comes from that message: the tests show
// that the client words a failure from the code, the status and the action. The code goes in
// without JSON escaping, so pass plain identifiers only.
std::string body(std::string_view code) {
  return fmt::format(R"({{"code":"{}","message":"x"}})", code);
}

// A service with one account, erin, and a client signed in to it and connected. Members are
// destroyed in reverse order, so the client stops its engine and runtime while the service still
// exists. A constructor cannot use ASSERT, so a failed sign-in is only recorded and the test body
// goes on; that is why some tests assert connected() first.
struct Signed {
  std::unique_ptr<wj_test::Service> svc;
  wj_test::SeededUser user;
  Client client;
  explicit Signed(bool manual_timers = false) {
    wj_test::Options options;
    options.threads = 6;  // slow scripted answers must not hold up the others
    svc = start_service(options);
    // The one extra invite gives erin a free code, which the registration test below spends.
    user = seed(*svc, "erin", 1);
    // Must be set before build(), which reads it once to decide whether the engine's timers and
    // clock are replaced, and does so ahead of startup().
    client.manual_timers = manual_timers;
    client.build(*svc);
    EXPECT_TRUE(client.sign_in("erin", user.password));
  }
};

// Each case scripts one answer, runs one command and compares the whole sentence. The same code
// can read differently by action: limit_reached speaks of servers for GuildCreate and of rooms for
// RoomCreate, and a cut connection has its own wording for a friend request.
TEST(Faults, EachCodeShowsItsSentence) {
  Signed s;
  ASSERT_TRUE(s.client.connected());
  // The test creates no guild with this id. It only has to form the paths, because the cases that
  // use it have their answers scripted.
  const GuildId g = id<GuildId>(0x42, 7);
  struct Case {
    Command command;
    ActionKind kind;
    HttpRule rule;
    std::string message;
    // Seconds the error must carry for a retry; nullopt means that it must carry none, which the
    // loop checks for every case.
    std::optional<std::uint32_t> retry = std::nullopt;
  };
  const auto gid = g.to_string();
  std::vector<Case> cases;
  // The name "x" is within the limits, so this sentence can only come from the scripted 400.
  cases.push_back({Command{Command::GuildCreate{"x"}}, ActionKind::GuildCreate,
                   HttpRule::on("POST", "/v1/guilds", 400).with_body(body("invalid_request")),
                   "От 1 до 32 символов"});
  cases.push_back({Command{Command::GuildCreate{"x"}}, ActionKind::GuildCreate,
                   HttpRule::on("POST", "/v1/guilds", 409).with_body(body("limit_reached")),
                   "Достигнут предел числа серверов."});
  cases.push_back({Command{Command::RoomCreate{g, "x"}}, ActionKind::RoomCreate,
                   HttpRule::on("POST", "/v1/guilds/" + gid + "/rooms", 409).with_body(body("limit_reached")),
                   "Достигнут предел числа комнат."});
  cases.push_back({Command{Command::GuildDelete{g}}, ActionKind::GuildDelete,
                   HttpRule::on("DELETE", "/v1/guilds/" + gid, 403).with_body(body("forbidden")),
                   "Это может только владелец сервера."});
  cases.push_back({Command{Command::GuildDelete{g}}, ActionKind::GuildDelete,
                   HttpRule::on("DELETE", "/v1/guilds/" + gid, 404).with_body(body("not_found")),
                   "Не найдено: возможно, это уже удалили."});
  cases.push_back({Command{Command::FriendRequest{"zz_top"}}, ActionKind::FriendRequest,
                   HttpRule::on("POST", "/v1/friends/requests", 409).with_body(body("conflict")),
                   "Действие уже неактуально — данные обновились."});
  // the connection is cut before any answer
  cases.push_back({Command{Command::FriendRequest{"zz_top"}}, ActionKind::FriendRequest,
                   HttpRule::on("POST", "/v1/friends/requests").dropping().repeat(0),
                   "Не получилось отправить заявку: нет связи с сервером. Попробуйте ещё раз."});
  cases.push_back({Command{Command::LoadInvites{}}, ActionKind::LoadInvites,
                   HttpRule::on("GET", "/v1/me/invites").dropping().repeat(0),
                   "Нет связи с сервером. Попробуйте ещё раз."});
  // An HTML body holds no code to read, so the sentence falls back to the bare status, 503. The
  // next case sends the same status with a readable code and gets that code's own sentence.
  cases.push_back({Command{Command::LoadInvites{}}, ActionKind::LoadInvites,
                   HttpRule::on("GET", "/v1/me/invites", 503).with_body("<html>busy</html>", "text/html"),
                   "Ошибка сервера (503). Повторите позже."});
  cases.push_back({Command{Command::LoadInvites{}}, ActionKind::LoadInvites,
                   HttpRule::on("GET", "/v1/me/invites", 503).with_body(body("unavailable")),
                   "Сервер временно недоступен. Повторите позже."});
  cases.push_back({Command{Command::SetDisplayName{""}}, ActionKind::SetDisplayName,
                   HttpRule::on("PATCH", "/v1/me", 400).with_body(body("invalid_request")),
                   "От 1 до 32 символов"});
  // Minutes are rounded up: 125 s is a little over 2 minutes and reads as 3, since rounding down
  // would send the user back too early. The error itself keeps the exact 125.
  cases.push_back({Command{Command::LoadSessions{}}, ActionKind::LoadSessions,
                   HttpRule::on("GET", "/v1/me/sessions", 429)
                       .header("Retry-After", "125")
                       .with_body(body("rate_limited")),
                   "Слишком много попыток.\nПовторите через 3 минуты.", 125});
  // A 429 without Retry-After counts as 60 seconds, shown as 1 minute.
  cases.push_back({Command{Command::LoadSessions{}}, ActionKind::LoadSessions,
                   HttpRule::on("GET", "/v1/me/sessions", 429).with_body(body("rate_limited")),
                   "Слишком много попыток.\nПовторите через 1 минуту.", 60});
  // The loop takes each case by non-const reference because its command is moved into run().
  for (auto& c : cases) {
    s.svc->script_http(c.rule);
    ASSERT_TRUE(s.client.run(std::move(c.command), c.kind)) << c.message;
    const auto* st = s.client.action(c.kind);
    EXPECT_EQ(failed_text(st), c.message);
    // The pointer can be read here: run() returned true, and settle() does so only once a status
    // exists. A status of another kind has already failed the comparison above, where failed_text
    // gives "<done>".
    if (auto* f = std::get_if<ActionStatus::Failed>(&st->v)) {
      EXPECT_EQ(f->error.retry_after_secs, c.retry) << c.message;
    }
    // Both resets keep the cases apart. Several share a method and path, so a rule left in place
    // could answer the next case. ClearAction is only queued here and is handled when the next
    // run() pumps the engine.
    s.client.send(Command::ClearAction{c.kind});
    s.svc->clear_scripts();
  }
  // None of these answers, the 403 included, ends the session; that is left to a 401.
  EXPECT_EQ(s.client.state().phase, SessionPhase::SignedIn);
  EXPECT_FALSE(s.client.state().sessions) << "a failed load leaves the list unloaded";
}

// A success with an empty body where the client needs nothing from the answer: done, nothing changed,
// and never a status the server did not send.
TEST(Faults, EmptyAnswersAreDoneWithoutChanges) {
  Signed s;
  ASSERT_TRUE(s.client.connected());
  const GuildId g = id<GuildId>(0x42, 7);
  const auto gid = g.to_string();
  // A real list is loaded first, so that the empty reloads below have something they could wrongly
  // wipe, and so that there is a session id to revoke.
  s.client.send(Command::LoadSessions{});
  ASSERT_TRUE(s.client.settle(ActionKind::LoadSessions));
  // A copy, not a reference: the state changes during the cases and the list is compared with this
  // one at the end.
  const auto sessions_before = *s.client.state().sessions;
  ASSERT_FALSE(sessions_before.empty());
  const auto session_id = boost::uuids::to_string(sessions_before.front().id);
  struct Case {
    Command command;
    ActionKind kind;
    HttpRule rule;
  };
  std::vector<Case> cases;
  // Whitespace counts as empty: "  \r\n" with a 200 must end like a 204 with no body, not as a
  // parse error.
  cases.push_back({Command{Command::LoadInvites{}}, ActionKind::LoadInvites,
                   HttpRule::on("GET", "/v1/me/invites", 200).with_body("  \r\n")});
  cases.push_back({Command{Command::SetDisplayName{"Новое"}}, ActionKind::SetDisplayName,
                   HttpRule::on("PATCH", "/v1/me", 204)});
  cases.push_back(
      {Command{Command::GuildCreate{"x"}}, ActionKind::GuildCreate, HttpRule::on("POST", "/v1/guilds", 204)});
  cases.push_back({Command{Command::RoomCreate{g, "x"}}, ActionKind::RoomCreate,
                   HttpRule::on("POST", "/v1/guilds/" + gid + "/rooms", 201).with_body("\n")});
  cases.push_back({Command{Command::LoadSessions{}}, ActionKind::LoadSessions,
                   HttpRule::on("GET", "/v1/me/sessions", 200).with_body("  ")});
  // the deletion goes through; the reload after it comes back empty
  cases.push_back({Command{Command::RevokeSession{sessions_before.front().id}}, ActionKind::RevokeSession,
                   HttpRule::on("GET", "/v1/me/sessions", 200)});
  const auto user_before = *s.client.state().user;
  for (auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    s.svc->script_http(c.rule);
    ASSERT_TRUE(s.client.run(std::move(c.command), c.kind));
    // Done must carry Outcome::None, so a command that was given no record cannot claim to have
    // produced one. On a mismatch failed_text prints the sentence that was shown instead.
    EXPECT_EQ(*s.client.action(c.kind),
              (ActionStatus{ActionStatus::Done{state::Outcome{state::Outcome::None{}}}}))
        << failed_text(s.client.action(c.kind));
    s.svc->clear_scripts();
  }
  EXPECT_EQ(s.client.state().phase, SessionPhase::SignedIn);
  EXPECT_EQ(*s.client.state().user, user_before);
  EXPECT_TRUE(s.client.state().guilds.empty());
  EXPECT_FALSE(s.client.state().invites);
  // The comparison includes the session just revoked: without a new list the client goes on
  // showing the old one, deleted entry and all.
  EXPECT_EQ(*s.client.state().sessions, sessions_before) << "an empty reload keeps the list it had";
  // The Done status does not prove that the deletion was sent, so the service's own records are
  // searched for a DELETE whose path ends in the id.
  bool deleted = false;
  for (const auto& r : s.svc->requests()) deleted |= r.method == "DELETE" && r.path.ends_with(session_id);
  EXPECT_TRUE(deleted);
}

// A password reset carries the session token when the engine holds one, as every request but sign-in
// and registration does.
TEST(Faults, ResetCarriesTheSessionTokenWhenThereIsOne) {
  Signed s;
  const std::string token = s.client.engine->current_token->expose();
  // Tells three outcomes apart: "<no reset>" when no reset arrived, an empty string when one came
  // without the header, and otherwise the header's value. With several resets the last one counts.
  // Header names ignore case in HTTP, hence the two spellings.
  auto reset_header = [&] {
    std::string auth = "<no reset>";
    for (const auto& r : s.svc->requests()) {
      if (r.path != "/v1/auth/reset") continue;
      auth.clear();
      for (const auto& [k, v] : r.headers)
        if (k == "Authorization" || k == "authorization") auth = v;
    }
    return auth;
  };
  ASSERT_TRUE(
      s.client.run(Command{Command::ResetPassword{"erin", Secret("bad-code"), Secret("erin-new-pass")}},
                   ActionKind::ResetPassword));
  EXPECT_EQ(failed_text(s.client.action(ActionKind::ResetPassword)), "Неверный логин или код восстановления");
  EXPECT_EQ(reset_header(), "Bearer " + token);
  EXPECT_EQ(s.client.state().phase, SessionPhase::SignedIn) << "a refused reset does not sign out";

  // This client has its own empty MemoryStore, so it starts signed out although it talks to the
  // same service.
  Client out;
  out.build(*s.svc);
  // Without this, a reset that was never sent would go unnoticed as such: the lambda would find
  // the first client's request, token included.
  s.svc->clear_records();
  ASSERT_TRUE(out.run(Command{Command::ResetPassword{"erin", Secret("bad-code"), Secret("erin-new-pass")}},
                      ActionKind::ResetPassword));
  EXPECT_EQ(reset_header(), "") << "without a session there is no token to send";
}

// One client goes through all the cases without ever signing in, so each case also checks that the
// one before left no session, no recovery code and no token behind.
TEST(Faults, SignInRegistrationAndResetShowTheirOwnFailures) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto u = seed(*svc, "frank");
  Client c;
  c.build(*svc);
  struct Case {
    Command command;
    ActionKind kind;
    // Without a rule, either the client refuses the input itself or the service's ordinary answer
    // decides.
    std::optional<HttpRule> rule;
    std::string message;
  };
  std::vector<Case> cases;
  // local checks: nothing is sent
  cases.push_back({Command{Command::Login{"fr", Secret("x")}}, ActionKind::Login, std::nullopt,
                   "Логин: 3–20 символов — латиница, цифры, _"});
  // Both fields are bad here: "x!" is no valid login and "short" has 5 characters. The login's
  // sentence is expected, so the login is checked first.
  cases.push_back({Command{Command::Register{"code", "x!", Secret("short"), std::nullopt}},
                   ActionKind::Register, std::nullopt, "Логин: 3–20 символов — латиница, цифры, _"});
  // "GINA" is too short and also equals the login apart from case. Length is reported first.
  cases.push_back({Command{Command::Register{"code", "gina", Secret("GINA"), std::nullopt}},
                   ActionKind::Register, std::nullopt, "Пароль короче 10 символов"});
  // The password has 11 characters, so it passes the minimum of 10 and reaches the comparison with
  // the login. It differs only in case, which shows that the comparison ignores case.
  cases.push_back({Command{Command::ResetPassword{"gina_gina_1", Secret("code"), Secret("GINA_gina_1")}},
                   ActionKind::ResetPassword, std::nullopt, "Пароль не должен совпадать с логином"});
  // 129 characters is one over the limit.
  cases.push_back({Command{Command::ChangePassword{Secret("a"), Secret(std::string(129, 'p'))}},
                   ActionKind::ChangePassword, std::nullopt, "Пароль длиннее 128 символов"});
  // the service's answers; a 401 here is an ordinary failure
  cases.push_back({Command{Command::Login{"frank", Secret("wrong-password")}}, ActionKind::Login,
                   std::nullopt, "Неверный логин или пароль"});
  cases.push_back({Command{Command::Register{"no-such-code", "gina", Secret("gina-password"), std::nullopt}},
                   ActionKind::Register, std::nullopt, "Код не действует или уже использован"});
  cases.push_back({Command{Command::ResetPassword{"frank", Secret("bad-code"), Secret("frank-new-pass")}},
                   ActionKind::ResetPassword, std::nullopt, "Неверный логин или код восстановления"});
  // The one-character password still reaches the service: the length rules apply to new passwords,
  // not to signing in. With no session to end, the 401 is shown as a failure and the phase stays
  // SignedOut.
  cases.push_back({Command{Command::Login{"frank", Secret("x")}}, ActionKind::Login,
                   HttpRule::on("POST", "/v1/auth/login", 401).with_body(body("unauthorized")),
                   "Сессия закончилась — войдите снова."});
  // Waits under a minute are given in seconds. Russian takes the singular after 21, so the form is
  // "секунду", not "секунд".
  cases.push_back({Command{Command::Login{"frank", Secret("x")}}, ActionKind::Login,
                   HttpRule::on("POST", "/v1/auth/login", 429)
                       .header("Retry-After", "21")
                       .with_body(body("rate_limited")),
                   "Слишком много попыток.\nПовторите через 21 секунду."});
  cases.push_back(
      {Command{Command::Register{"c", "frank", Secret("gina-password"), std::nullopt}}, ActionKind::Register,
       HttpRule::on("POST", "/v1/auth/register", 409).with_body(body("login_taken")), "Логин уже занят"});
  // a success without the answer's record: never a sign-in, never a reset or registration without
  // its code, and said as it is
  cases.push_back({Command{Command::Login{"frank", Secret(u.password)}}, ActionKind::Login,
                   HttpRule::on("POST", "/v1/auth/login", 200),
                   "Сервер прислал пустой ответ: вход не выполнен. Повторите позже."});
  cases.push_back({Command{Command::Register{"any-code", "gina", Secret("gina-password"), std::nullopt}},
                   ActionKind::Register, HttpRule::on("POST", "/v1/auth/register", 201).with_body(" "),
                   "Сервер прислал пустой ответ: код восстановления не получен. Повторите позже."});
  // The recovery code is the real one, so only the scripted empty 204 can make this fail.
  cases.push_back(
      {Command{Command::ResetPassword{"frank", Secret(u.recovery_code), Secret("frank-new-pass")}},
       ActionKind::ResetPassword, HttpRule::on("POST", "/v1/auth/reset", 204),
       "Сервер прислал пустой ответ: новый код восстановления не получен. Повторите позже."});
  for (auto& k : cases) {
    const auto before = svc->requests().size();
    if (k.rule) svc->script_http(*k.rule);
    ASSERT_TRUE(c.run(std::move(k.command), k.kind)) << k.message;
    EXPECT_EQ(failed_text(c.action(k.kind)), k.message);
    EXPECT_EQ(c.state().phase, SessionPhase::SignedOut) << k.message;
    EXPECT_FALSE(c.state().recovery_code) << k.message;
    // rfind with position 0 tests for a prefix. The colon in "Логин:" matters: "Логин уже занят"
    // is the service's answer to a request that was sent and must not count as a local check.
    if (k.message.rfind("Логин:", 0) == 0 || k.message.rfind("Пароль", 0) == 0) {
      EXPECT_EQ(svc->requests().size(), before) << "a local check sends nothing: " << k.message;
    }
  }
  // The outer value is the result of the load and the inner one the optional token. Not even the
  // login answered with 200 may have stored anything.
  EXPECT_FALSE(*c.store->load());
}

TEST(Faults, Unauthorized401SignsOutAsEndedByTheServer) {
  // cases[i] belongs to paths[i], so the two arrays must keep the same order and length.
  const std::pair<Command, ActionKind> cases[] = {
      {Command{Command::LoadSessions{}}, ActionKind::LoadSessions},
      {Command{Command::Logout{}}, ActionKind::Logout},
      {Command{Command::GuildCreate{"x"}}, ActionKind::GuildCreate},
      {Command{Command::FriendRequest{"x"}}, ActionKind::FriendRequest},
  };
  const char* paths[][2] = {{"GET", "/v1/me/sessions"},
                            {"POST", "/v1/auth/logout"},
                            {"POST", "/v1/guilds"},
                            {"POST", "/v1/friends/requests"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case needs its own sign-in because the 401 ends the session.
    Signed s;
    // Written straight into the engine's state, which works because the engine runs only when the
    // test steps it. A device setting such as this must outlive the session, unlike the user and
    // the token.
    s.client.engine->app_state.settings.mic_muted = true;
    s.svc->script_http(HttpRule::on(paths[i][0], paths[i][1], 401).with_body(body("unauthorized")));
    s.client.commands.send(Command{cases[i].first});
    // settle() would not do here: it waits for a final status of the action, and ending the
    // session clears all statuses, so it would run into its time limit.
    ASSERT_TRUE(s.client.pump_until([](const AppState& st) { return st.phase == SessionPhase::Ended; }));
    EXPECT_TRUE(s.client.state().actions.empty()) << "no failure is shown for it";
    EXPECT_TRUE(s.client.state().settings.mic_muted);
    EXPECT_FALSE(s.client.state().user);
    EXPECT_FALSE(*s.client.store->load());
    EXPECT_FALSE(s.client.engine->current_token);
  }
}

// A logout that got no answer is a plain failure: the phase and the stored token stay, so the user
// is not shown as signed out while the session may live on at the server, and can try again.
TEST(Faults, LogoutWithoutConnectionKeepsTheSession) {
  Signed s;
  s.svc->script_http(HttpRule::on("POST", "/v1/auth/logout").dropping().repeat(0));
  s.client.send(Command::Logout{});
  ASSERT_TRUE(s.client.settle(ActionKind::Logout));
  EXPECT_EQ(failed_text(s.client.action(ActionKind::Logout)), "Нет связи с сервером. Попробуйте ещё раз.");
  EXPECT_EQ(s.client.state().phase, SessionPhase::SignedIn);
  EXPECT_TRUE(*s.client.store->load());
}

TEST(Faults, RevokingOthersStopsAtTheFirstFailedDeletion) {
  Signed s;
  // Five sessions in all: the one seeded with the account, these three, and the client's own. That
  // leaves four others.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.svc->new_token("erin"));
  s.client.send(Command::LoadSessions{});
  ASSERT_TRUE(s.client.settle(ActionKind::LoadSessions));
  // Kept in list order, because the expected deletions below follow it.
  std::vector<std::string> others;
  for (const auto& x : *s.client.state().sessions) {
    if (!x.current) others.push_back(boost::uuids::to_string(x.id));
  }
  ASSERT_EQ(others.size(), 4u);
  // The exact request list below must begin with what RevokeOtherSessions sends, not with the
  // sign-in and the first load.
  s.svc->clear_records();
  // The second deletion fails, so the test sees one success before the stop and two sessions after
  // it that must not be touched.
  s.svc->script_http(HttpRule::on("DELETE", "/v1/me/sessions/" + others[1], 500).with_body(body("internal")));
  s.client.send(Command::RevokeOtherSessions{});
  ASSERT_TRUE(s.client.settle(ActionKind::RevokeOtherSessions));
  EXPECT_EQ(failed_text(s.client.action(ActionKind::RevokeOtherSessions)),
            "Ошибка сервера (500). Повторите позже.");
  std::vector<std::string> seen;
  for (const auto& r : s.svc->requests()) seen.push_back(r.method + " " + r.path);
  // The command fetches a fresh list first instead of trusting the one in the state, then deletes
  // one by one. Nothing is sent for others[2] and others[3].
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /v1/me/sessions", "DELETE /v1/me/sessions/" + others[0],
                                            "DELETE /v1/me/sessions/" + others[1]}));
  // The list still shows five, although others[0] is already gone at the service.
  EXPECT_EQ(s.client.state().sessions->size(), 5u) << "no reload after a failure";

  // an empty first list is a network failure for the user
  s.svc->script_http(HttpRule::on("GET", "/v1/me/sessions", 200));
  ASSERT_TRUE(s.client.run(Command{Command::RevokeOtherSessions{}}, ActionKind::RevokeOtherSessions));
  EXPECT_EQ(failed_text(s.client.action(ActionKind::RevokeOtherSessions)),
            "Нет связи с сервером. Попробуйте ещё раз.");
}

TEST(Faults, ResultsOfAnEarlierAccountAreDropped) {
  Signed s;
  auto other = seed(*s.svc, "gwen");
  // erin's guild must not show under gwen
  s.client.send(Command::GuildCreate{"Старое"});
  ASSERT_TRUE(s.client.settle(ActionKind::GuildCreate));
  ASSERT_EQ(s.client.state().guilds.size(), 1u);

  // slow answers to erin's requests, one of them a 401
  s.svc->script_http(HttpRule::on("GET", "/v1/me/sessions").after(1500ms));
  s.svc->script_http(
      HttpRule::on("GET", "/v1/me/invites", 401).with_body(body("unauthorized")).after(1500ms));
  s.client.send(Command::LoadSessions{});
  s.client.send(Command::LoadInvites{});
  // Sent while erin is still signed in and her two requests are open; there is no logout in
  // between.
  ASSERT_TRUE(s.client.run(Command{Command::Login{"gwen", Secret(other.password)}}, ActionKind::Login));
  EXPECT_EQ(s.client.state().user->login, "gwen");
  EXPECT_TRUE(s.client.state().guilds.empty()) << "a different user starts clean";
  // The status goes with the account. Since the late result is dropped, a Pending left here would
  // never be settled.
  EXPECT_FALSE(s.client.action(ActionKind::LoadSessions))
      << "no pending status is left behind: " << failed_text(s.client.action(ActionKind::LoadSessions));
  // Longer than the 1500 ms delay, so both late answers come in within this window and the checks
  // below are made after them.
  s.client.pump_for(2500ms);
  EXPECT_EQ(s.client.state().phase, SessionPhase::SignedIn) << "an old 401 does not end the new session";
  EXPECT_EQ(s.client.state().user->login, "gwen");
  EXPECT_FALSE(s.client.state().sessions);
  EXPECT_FALSE(s.client.state().invites);
  EXPECT_FALSE(s.client.action(ActionKind::LoadSessions));
  EXPECT_FALSE(s.client.action(ActionKind::LoadInvites));
  EXPECT_TRUE(s.client.connected());
  EXPECT_TRUE(s.client.state().guilds.empty());
}

// Registering while signed in changes the user, which clears the old account's data. The clearing
// must come before the answer's recovery code and invite codes are stored, or it would wipe what
// the new user has just been given.
TEST(Faults, RegistrationAsAnotherUserKeepsItsCodes) {
  Signed s;
  s.client.send(Command::GuildCreate{"Старое"});
  ASSERT_TRUE(s.client.settle(ActionKind::GuildCreate));
  // A registration needs an unused invite, and erin's are the ones at hand.
  auto codes = s.svc->free_invites("erin");
  ASSERT_FALSE(codes.empty());
  s.client.send(Command::Register{codes[0], "hank", Secret("hank-password"), std::nullopt});
  ASSERT_TRUE(s.client.settle(ActionKind::Register));
  EXPECT_EQ(s.client.state().user->login, "hank");
  EXPECT_TRUE(s.client.state().recovery_code);
  EXPECT_FALSE(s.client.state().invite_codes.empty());
  EXPECT_TRUE(s.client.state().guilds.empty());
  ASSERT_TRUE(s.client.pump_until(
      [](const AppState& st) { return st.connection.is<ConnectionStatus::Connected>(); }));
  // Checked again once connected, because the data that comes with the new connection must not
  // overwrite the recovery code before the user has seen it.
  EXPECT_TRUE(s.client.state().recovery_code);
}

}  // namespace
}  // namespace wj_core::testing
