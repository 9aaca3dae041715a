// The screens in a real window on an X server, over the real core against the local test service:
// keys and clicks go through the window's own dispatch, the clipboard is the display's.
#include "window_rig.hpp"

namespace client = wj_test::client;

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::requests_to;
using wj_core::ActionKind;
using wj_core::state::ActionStatus;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;

// Plays whole user stories, from sign-in and password reset to friends, servers and live rooms,
// and checks them from three sides: the drawn text and colours, the root's snapshot, and the
// requests the service has counted. Tests begin signed out with one seeded user, alice; bob joins
// on demand through the service's API and a gateway connection of his own. Scripted answers delay
// or refuse chosen requests. Answers arrive asynchronously, so steps wait for a visible result
// before going on. The window's clock can be moved ahead by the probe, while the service keeps its
// own time.
class ScreensOnService : public testing::WindowRig {
 protected:
  // The order matters: the build config needs the service's address and certificate pin, the core
  // needs the config, and the root needs both the core's handle and the window.
  void SetUp() override {
    wj_test::Options options;
    // Small enough for a test to reach: after two failed sign-ins the next one is refused for 90
    // s.
    options.failed_logins_before_limit = 2;
    options.login_retry_after_secs = 90;
    ASSERT_NO_FATAL_FAILURE(start_service(options));
    // The invite code is seeded for the registration tests, which type it in lower and in upper
    // case.
    const auto alice = seed_user("alice", "Алиса", {"QWERT-12345"});
    ASSERT_FALSE(alice.id.empty());
    alice_id = alice.id;
    alice_token = alice.token;
    ASSERT_NO_FATAL_FAILURE(load_config());
    // No token store is passed, so core_config makes a new one in memory and the core has no
    // session to restore.
    core = start_core(core_config(dir.path / "data" / "core"));
    ASSERT_TRUE(core);
    ASSERT_NO_FATAL_FAILURE(open_window());
    create_root(dir.path / "data", core->handle());
    probe->set_root(root);
    ASSERT_TRUE(wait([&] { return root->snapshot->phase == SessionPhase::SignedOut; }));
  }
  // Bob's connection closes first, while the service it talks to is still running.
  void TearDown() override {
    bob_gateway.reset();
    WindowRig::TearDown();
  }

  // Clears both fields before typing, so it can be called again after a refused attempt.
  void sign_in_with(std::string_view password) { type_sign_in("alice", password, true); }

  // The second user, online through a gateway connection of its own.
  void add_bob() {
    // The display name is in lower case on purpose: the search test types it in capitals.
    bob = seed_user("bob", "боб");
    ASSERT_FALSE(bob.id.empty());
    auto gw = client::connect_authed({"127.0.0.1", svc->port()}, bob.token);
    ASSERT_TRUE(gw) << gw.error();
    // Joining a room through the API has to name this connection, so the id is kept from the
    // gateway's ready message.
    bob_connection = gw->ready.value("connection_id", "");
    bob_gateway = std::move(gw->gw);
  }
  // Valid only after add_bob: an empty id has nothing to parse, and the result is dereferenced
  // unchecked.
  UserId bob_uid() const { return *UserId::parse(bob.id); }
  // Alice signed in through the window, Bob her friend.
  void friends_with_bob() {
    sign_in_with("alice-password-1");
    ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
    add_bob();
    api(bob.token, "POST", "/v1/friends/requests", {{"login", "alice"}});
    // The request's id is read from Alice's snapshot below, so it must have arrived there first.
    ASSERT_TRUE(wait([&] { return !root->snapshot->incoming.empty(); }));
    api(alice_token, "POST",
        "/v1/friends/requests/" + root->snapshot->incoming[0].id.to_string() + "/accept");
    // Callers look for Bob's row right away, so the helper returns once the friendship has reached
    // the window's core.
    ASSERT_TRUE(wait([&] { return !root->snapshot->friends.empty(); }));
  }

  std::string alice_id, alice_token;
  wj_test::SeededUser bob;
  std::string bob_connection;
  std::unique_ptr<client::Gateway> bob_gateway;
};

TEST_F(ScreensOnService, SignInWrongPasswordThenTheLimit) {
  sign_in_with("wrong-password-1");
  ASSERT_TRUE(wait([&] { return shown("login-notice"); }));
  EXPECT_EQ(background("login-notice"), ui::rgb(tone_colors(tone::error).background));
  EXPECT_FALSE(text("login-notice").empty());

  probe->key("enter");  // the same wrong password once more: the service's second failure
  ASSERT_TRUE(wait([&] { return requests_to(*svc, "POST", "/v1/auth/login") == 2; }));
  // The answer may still be on its way to the window (a pending sign-in takes no Enter).
  ASSERT_TRUE(wait([&] {
    // Null until a first sign-in has been sent, hence the check before its status is read.
    auto* s = root->snapshot->action(ActionKind::Login);
    return s && !s->is<ActionStatus::Pending>();
  }));
  // An answer equal to the one before cannot be told from no answer yet, so the form holds a
  // repeat back for a moment after sending.
  probe->advance(2200ms);
  probe->key("enter");
  ASSERT_TRUE(wait([&] { return text("login-notice").find("Слишком много попыток") != std::string::npos; }))
      << text("login-notice");
  EXPECT_EQ(background("login-notice"), ui::rgb(tone_colors(tone::warning).background));
  // The limit of 90 s is shown in whole minutes, rounded up: 1.5 becomes 2.
  EXPECT_NE(text("login-notice").find("Повторите через 2 минуты."), std::string::npos)
      << text("login-notice");
  // Read-only: the fields are drawn as text, the password as dots, and nothing more is sent.
  EXPECT_NE(text("auth-page").find("••••••••••••••••"), std::string::npos);
  // Fails only when the field has the focus and the window also takes text for it; either one
  // alone is harmless for a field drawn as text.
  EXPECT_FALSE(root->fields.login->focus.is_focused(probe->window()) && probe->window().has_input_handler());
  probe->click("login-submit");
  probe->key("enter");
  // That nothing is sent cannot be waited for, so a stray request gets 200 ms of real time to show
  // up.
  std::this_thread::sleep_for(200ms);
  // Two wrong passwords and the attempt that met the limit; the click and the Enter above added
  // none.
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/login"), 3u);

  // The countdown runs with the window's clock, and when the wait is over the form comes back by
  // itself: the notice goes and Enter signs in again.
  probe->advance(35s);
  // 90 - 35 leaves about 55 s. The digit 5 matches anything from 50 to 59, and "секунд" is the
  // common stem of the plural forms, so a few seconds of drift do not matter.
  EXPECT_TRUE(wait([&] {
    const std::string t = text("login-notice");
    return t.find("Повторите через 5") != std::string::npos && t.find("секунд") != std::string::npos;
  })) << text("login-notice");
  // 35 + 56 = 91 s, just past the 90 s limit.
  probe->advance(56s);
  ASSERT_TRUE(wait([&] { return !shown("login-notice"); })) << text("login-notice");
  EXPECT_EQ(text("auth-page").find("••••"), std::string::npos) << "the fields are editable again";
  // The fields were plain text during the wait, so the focus is set by hand for Enter to reach the
  // form.
  probe->window().focus(root->fields.password->focus);
  probe->key("enter");
  ASSERT_TRUE(wait([&] { return requests_to(*svc, "POST", "/v1/auth/login") == 4; }));
  // The service's own clock has not moved as far: it refuses again, maybe in the very same words,
  // and that refusal counts down anew. An answer equal to the one before shows once the form's hold
  // on a repeat runs out, so the window's clock moves on while we wait, as a real one would.
  ASSERT_TRUE(wait([&] {
    if (text("login-notice").find("Повторите через") != std::string::npos) return true;
    // Moves the window's clock by 100 ms per round, after the notice has been checked, and reports
    // "not yet" so that the wait goes on.
    probe->advance(100ms);
    return false;
  })) << text("login-notice");
  EXPECT_NE(text("auth-page").find("••••"), std::string::npos) << "read-only again";
}

TEST_F(ScreensOnService, SignInWithEnterShowsTheSignedInRowAndEnterTwiceSendsOnce) {
  // The service holds the first answer back, so the second Enter lands while the sign-in is pending.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/auth/login", 401)
                       .with_body(R"({"code":"invalid_credentials","message":"bad"})")
                       .after(1500ms));
  sign_in_with("alice-password-1");
  // The keys below test the pending state, so they must not be pressed before the sign-in has
  // reached it.
  ASSERT_TRUE(wait([&] {
    auto* s = root->snapshot->action(ActionKind::Login);
    return s && s->is<ActionStatus::Pending>();
  }));
  probe->key("enter");
  probe->key("enter");
  probe->click("login-submit");  // disabled while pending
  ASSERT_TRUE(wait([&] { return shown("login-notice"); }));
  // Two presses of Enter and a click during the wait added no request to the first.
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/login"), 1u);

  // The form still holds the right password and the scripted refusal was for one request, so this
  // time the service itself answers.
  ASSERT_TRUE(probe->click("login-submit"));
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/login"), 2u);
}

TEST_F(ScreensOnService, RegisterKeepTheCodeContinueAndSignOut) {
  root->set_auth_page(AuthPage::Register, probe->window());
  probe->settle();
  // Seeded as QWERT-12345: the code is accepted in lower case too. The typing needs no click, as
  // opening the page gives its first field the focus.
  probe->type("qwert-12345");
  probe->key("tab");
  probe->type("bob_1");
  probe->key("tab");
  probe->type("Боб");
  probe->key("tab");
  probe->type("bob-password-1");
  ASSERT_TRUE(probe->click("register-submit"));
  ASSERT_TRUE(wait([&] { return shown("recovery-code"); }));
  const std::string code = probe->text("recovery-code");
  EXPECT_GE(code.size(), 16u) << code;
  EXPECT_EQ(app::text(root->fields.reg_password), "") << "the password is gone once it has served";

  ASSERT_TRUE(probe->click("copy-recovery"));
  // The clipboard must hold exactly the drawn code, because a person will paste it into the reset
  // page later.
  EXPECT_EQ(probe->clipboard(), code);
  probe->settle();
  EXPECT_EQ(probe->text("copy-recovery"), "Скопировано");
  ASSERT_TRUE(probe->click("recovery-continue"));
  // Some real time for a wrongly accepted click to take effect before the page is checked.
  std::this_thread::sleep_for(100ms);
  probe->settle();
  EXPECT_TRUE(shown("recovery-code")) << "continue waits for the tick";
  ASSERT_TRUE(probe->click("recovery-saved"));
  ASSERT_TRUE(probe->click("recovery-continue"));
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));

  // Sign out through the confirmation.
  root->open_dialog({dialog::Logout{}}, probe->window());
  // Confirms the dialog directly, without a click on its button.
  root->submit_dialog();
  ASSERT_TRUE(wait([&] { return shown("login-submit"); }));
  EXPECT_EQ(app::text(root->fields.password), "");
  // Were the tick to survive sign-out, the next recovery code could be passed without being noted.
  EXPECT_FALSE(root->ui.recovery_saved);
}

// The whole way back into an account: the code noted from the registration's page resets the
// password, and only the new password signs in.
TEST_F(ScreensOnService, ResetWithTheCodeFromThePageThenSignInWithTheNewPassword) {
  root->set_auth_page(AuthPage::Register, probe->window());
  probe->settle();
  probe->type("QWERT-12345");
  probe->key("tab");
  probe->type("carol");
  probe->key("tab");
  // The second Tab skips the display name, so this account is registered with that field empty.
  probe->key("tab");
  probe->type("carol-password-1");
  ASSERT_TRUE(probe->click("register-submit"));
  ASSERT_TRUE(wait([&] { return shown("recovery-code"); })) << "registration did not finish";
  const std::string code = probe->text("recovery-code");
  ASSERT_FALSE(code.empty());
  // The copied code stays on the clipboard through sign-out and is pasted into the reset form
  // below.
  ASSERT_TRUE(probe->click("copy-recovery"));
  ASSERT_TRUE(probe->click("recovery-saved"));
  ASSERT_TRUE(probe->click("recovery-continue"));
  ASSERT_TRUE(wait([&] { return shown("signed-in"); })) << "the registered account was not signed in";
  root->open_dialog({dialog::Logout{}}, probe->window());
  root->submit_dialog();
  ASSERT_TRUE(wait([&] { return shown("login-submit"); })) << "sign-out did not finish";

  // The reset page: the login, the code pasted from the clipboard, a new password.
  ASSERT_TRUE(probe->click("to-reset"));
  // Opening the reset page puts the focus into the login field, so typing can start at once.
  probe->type("carol");
  probe->key("tab");
  probe->key("ctrl-v");
  EXPECT_EQ(app::text(root->fields.recovery_code), code);
  probe->key("tab");
  probe->type("carol-password-2");
  ASSERT_TRUE(probe->click("reset-submit"));
  ASSERT_TRUE(wait([&] {
    const auto* s = root->snapshot->action(ActionKind::ResetPassword);
    // Stops on either outcome, so a refusal fails the test at once with the page's text instead of
    // running into the time limit.
    return shown("recovery-code") || (s && s->is<ActionStatus::Failed>());
  }));
  ASSERT_TRUE(shown("recovery-code")) << "the reset was refused: " << text("auth-page");
  const std::string next = probe->text("recovery-code");
  // The code has been used, so the person needs to note the new one; the page asks for the same
  // tick again.
  EXPECT_NE(next, code) << "a reset hands out a new code";
  ASSERT_TRUE(probe->click("recovery-saved"));
  ASSERT_TRUE(probe->click("recovery-continue"));
  // The sign-in page is still the reset page; the person goes back to the login page.
  ASSERT_TRUE(wait([&] { return !shown("recovery-code") && shown("reset-back"); })) << text("auth-page");
  ASSERT_TRUE(probe->click("reset-back"));
  ASSERT_TRUE(wait([&] { return shown("login-submit"); })) << text("auth-page");

  type_sign_in("carol", "carol-password-1", true);
  // One failure stays under the limit of two, so the right password below is still let through.
  ASSERT_TRUE(wait([&] { return shown("login-notice"); })) << "the old password was not answered";
  EXPECT_FALSE(shown("signed-in"));
  type_sign_in("carol", "carol-password-2", true);
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }))
      << "the new password did not sign in: " << text("auth-page");
  EXPECT_EQ(root->snapshot->user->login, "carol");
}

TEST_F(ScreensOnService, ConnectionLostBannerCountdownAndRetry) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  // Gives the service's name for Alice's connection, which is needed to cut that one below.
  auto conn = svc->wait_for_gateway(alice_id, 10s);
  ASSERT_TRUE(conn);
  // The window's side must have seen the connection too, or the loss would not show as a
  // reconnect.
  ASSERT_TRUE(wait([&] { return root->snapshot->connection.is<ConnectionStatus::Connected>(); }));

  // Set before the drop, or the first reconnect could succeed. The refusal stays in force until
  // clear_scripts, so that the attempts keep failing and the banner gets from "reconnecting" to
  // "no connection".
  svc->script_http(wj_test::HttpRule::on("GET", "/v1/gateway", 503).repeat(0));
  ASSERT_TRUE(svc->drop_gateway(*conn));
  ASSERT_TRUE(wait([&] { return text("connection-banner").find("Переподключение…") != std::string::npos; }));
  // Longer than the usual 15 s, as the offline text comes after the reconnecting one.
  ASSERT_TRUE(wait(
      [&] { return text("connection-banner").find("Нет связи с сервером.") != std::string::npos; }, 30s));
  const std::string offline = text("connection-banner");
  // The countdown may have moved by a second when it is read, and Russian uses another plural
  // after 4 than after 5 or 6, so whole sentences are compared.
  EXPECT_TRUE(offline.find("Следующая попытка через 5 секунд.") != std::string::npos ||
              offline.find("Следующая попытка через 4 секунды.") != std::string::npos ||
              offline.find("Следующая попытка через 6 секунд.") != std::string::npos)
      << offline;

  svc->clear_scripts();
  // Counted before the click, so a connection made by the retry can be told from the earlier ones.
  const auto before = svc->gateway_connections().size();
  ASSERT_TRUE(probe->click("retry-now"));
  ASSERT_TRUE(wait(
      [&] {
        // Either sign will do: the service may have counted the connection before the window draws
        // the banner.
        return svc->gateway_connections().size() > before ||
               text("connection-banner") == "Связь восстановлена";
      },
      4s))
      << "the retry does not wait for the countdown";
  ASSERT_TRUE(wait([&] { return text("connection-banner") == "Связь восстановлена"; }));
}

TEST_F(ScreensOnService, MenuThenDialogAndTheCreateServerDialog) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));

  root->open_dialog({dialog::CreateGuild{}}, probe->window());
  // Puts a menu over the open dialog to get both layers at once. Assigning the field redraws
  // nothing, hence the repaint.
  root->ui.menu = Menu{menu_kind::Guild{}, {300, 300}, {}};
  root->repaint();
  probe->settle();
  // Escape closes the topmost layer: the menu first, and with the second press the dialog.
  probe->key("escape");
  EXPECT_FALSE(root->ui.menu);
  EXPECT_TRUE(shown("dialog"));
  probe->key("escape");
  EXPECT_FALSE(shown("dialog"));

  root->open_dialog({dialog::CreateGuild{}}, probe->window());
  probe->settle();
  // A point far to the left of the dialog. The same point is then clicked with the left button,
  // which does close it.
  probe->mouse_down({30, 500}, ui::MouseButton::right);
  probe->mouse_up({30, 500}, ui::MouseButton::right);
  EXPECT_TRUE(shown("dialog")) << "a right press on the scrim keeps the dialog";
  probe->click(ui::Point{30, 500});
  EXPECT_FALSE(shown("dialog"));

  root->open_dialog({dialog::CreateGuild{}}, probe->window());
  probe->settle();
  probe->type("Клуб");
  probe->key("enter");
  // The click follows Enter at once, to try for a second submit. The request count below shows
  // that one server was created.
  probe->click("dlg-submit");
  // Creating a server also opens it, so the view's id leads to the new server in the snapshot.
  ASSERT_TRUE(wait([&] { return root->ui.view.tag == View::Tag::Guild; }));
  EXPECT_FALSE(root->ui.dialog);
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/guilds"), 1u);
  const auto* g = root->snapshot->guild(root->ui.view.guild);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "Клуб");
}

TEST_F(ScreensOnService, RequestFromAnotherUserAcceptedThenFoundInAnyCase) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  // Together with the 104 below, this fixes the badge's share of the tab at 24 px.
  EXPECT_EQ(probe->bounds("tab-requests").size.width, 80) << "no badge without requests";
  add_bob();
  api(bob.token, "POST", "/v1/friends/requests", {{"login", "alice"}});
  ASSERT_TRUE(wait([&] { return text("tab-requests") == "Заявки 1"; })) << text("tab-requests");
  EXPECT_EQ(probe->bounds("tab-requests").size.width, 104);

  ASSERT_TRUE(probe->click("tab-requests"));
  // The button's id is built from the request's id, so the snapshot has to hold the request; the
  // wait on the tab's text has made sure of that.
  const std::string accept = "accept-" + root->snapshot->incoming[0].id.to_string();
  ASSERT_TRUE(wait([&] { return shown(accept.c_str()); }));
  EXPECT_NE(text("requests").find("bob · хочет добавить вас в друзья"), std::string::npos)
      << text("requests");
  // A failed answer shows once, as the tab's notice; the request stays for another try.
  const std::string request_id = root->snapshot->incoming[0].id.to_string();
  // Refuses one accept. The second click meets no rule and is answered by the service itself.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/friends/requests/" + request_id + "/accept", 404)
                       .with_body(R"({"code":"not_found","message":"no"})"));
  ASSERT_TRUE(probe->click(accept));
  ASSERT_TRUE(wait([&] { return shown("requests-notice"); }));
  EXPECT_EQ(background("requests-notice"), ui::rgb(tone_colors(tone::error).background));
  EXPECT_TRUE(shown(accept.c_str()));
  ASSERT_TRUE(probe->click(accept));
  ASSERT_TRUE(wait([&] { return shown("empty-add"); })) << "the request is gone once answered";
  // The old failure must not stay beside the success that followed it.
  EXPECT_FALSE(shown("requests-notice"));
  EXPECT_EQ(text("tab-requests"), "Заявки");

  const std::string more = "more-" + bob.id;
  ASSERT_TRUE(probe->click("tab-all"));
  ASSERT_TRUE(wait([&] { return shown(more.c_str()); }));
  EXPECT_NE(text("friends-body").find("Все друзья — 1"), std::string::npos);
  ASSERT_TRUE(probe->click("tab-online"));
  // Being listed here depends on the gateway connection opened in add_bob, not on the friendship
  // alone.
  ASSERT_TRUE(wait([&] { return shown(more.c_str()); })) << "Bob is online through his gateway";
  EXPECT_NE(text("friends-body").find("боб"), std::string::npos);

  // Typed into the search box as a user would: upper-case with blanks around.
  probe->click("friend-search-box");
  // Has to match the name "боб", so the search drops the outer blanks and ignores case for
  // Cyrillic letters as well.
  probe->type(" БОБ ");
  EXPECT_TRUE(shown(more.c_str()));
  EXPECT_NE(text("friends-body").find("В сети — 1"), std::string::npos);
  // Added to what is already in the box, giving " БОБ Ы", which matches nobody.
  probe->type("Ы");
  EXPECT_FALSE(shown(more.c_str()));
  EXPECT_NE(text("friends-body").find("В сети — 0"), std::string::npos);
  ASSERT_TRUE(probe->click("tab-all"));
  EXPECT_FALSE(shown(more.c_str())) << "the same search filters All";
  // The two headings count differently: "online" counts the rows left by the search and drops to
  // 0, while "all" keeps the full number of friends.
  EXPECT_NE(text("friends-body").find("Все друзья — 1"), std::string::npos);
}

TEST_F(ScreensOnService, AddFriendNoticesAndOneRequestAtATime) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  add_bob();
  ASSERT_TRUE(probe->click("tab-add"));
  probe->type("  bob ");  // the tab's button gave the field the focus
  probe->key("enter");
  ASSERT_TRUE(wait([&] { return shown("add-notice"); }));
  EXPECT_EQ(background("add-notice"), ui::rgb(tone_colors(tone::success).background));
  // The login is named without the blanks typed around it.
  EXPECT_EQ(text("add-notice"),
            "Заявка отправлена. Если логин bob существует, заявка появится у этого человека и у вас во "
            "вкладке «Заявки».");
  ASSERT_TRUE(wait([&] { return root->snapshot->outgoing.size() == 1; }));
  EXPECT_EQ(root->snapshot->outgoing[0].login, "bob");

  probe->type("nobody_here");
  ASSERT_TRUE(probe->click("send-request"));
  // A notice is on screen already, so its mere presence proves nothing; the change from the
  // success to the error colour marks the new answer.
  ASSERT_TRUE(wait([&] { return background("add-notice") == ui::rgb(tone_colors(tone::error).background); }));
  EXPECT_EQ(text("add-notice").find("nobody_here"), std::string::npos) << text("add-notice");
  EXPECT_FALSE(text("add-notice").empty());

  // The service holds the next answer back; the field is changed and Enter pressed meanwhile.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/friends/requests", 204).after(1500ms));
  // Earlier sends are in the count too, so the check below compares with this number.
  const auto before = requests_to(*svc, "POST", "/v1/friends/requests");
  probe->window().focus(root->fields.add_friend->focus);  // the click left it on the button
  probe->type("carol");
  probe->key("enter");
  ASSERT_TRUE(wait([&] {
    auto* st = root->snapshot->action(ActionKind::FriendRequest);
    return st && st->is<ActionStatus::Pending>();
  }));
  // The notice of the previous attempt goes while a new one is under way, so the next wait cannot
  // be met by the old text.
  EXPECT_FALSE(shown("add-notice"));
  // Changes the field while the request for carol is still open; both presses of Enter then try to
  // send the new text.
  probe->type("dave");
  probe->key("enter");
  probe->key("enter");
  probe->click("send-request");  // disabled while pending
  ASSERT_TRUE(wait([&] { return shown("add-notice"); }));
  // The notice names the login that was sent, not the one the field holds by now.
  EXPECT_NE(text("add-notice").find("Если логин carol существует"), std::string::npos) << text("add-notice");
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/friends/requests"), before + 1);
  EXPECT_EQ(app::text(root->fields.add_friend), "dave") << "a refused send keeps the typed login";
}

TEST_F(ScreensOnService, FriendMenuAtTheEdgeAndRemoveThroughTheConfirmation) {
  friends_with_bob();
  const std::string more = "more-" + bob.id;
  ASSERT_TRUE(probe->click("tab-all"));
  ASSERT_TRUE(wait([&] { return shown(more.c_str()); }));

  // Taken before the click, as the menu's place is measured against it.
  const ui::Point at = probe->center(more);
  ASSERT_TRUE(probe->click(more));
  ASSERT_TRUE(shown("menu"));
  // The menu opens to the left of the pointer: its right edge, at x + 240, lies on the point of
  // the click.
  EXPECT_EQ(probe->bounds("menu").origin.x, at.x - 240);
  EXPECT_EQ(probe->bounds("menu").size.width, 240) << "Alice owns no server";
  probe->key("escape");
  EXPECT_FALSE(shown("menu"));

  // Opened near the window's right edge, the UI layer pulls it 8 px inside.
  root->ui.menu = Menu{menu_kind::Friend{bob_uid(), false}, {1270, 120}, std::nullopt};
  root->repaint();
  probe->settle();
  const auto menu = probe->bounds("menu");
  // Left at x = 1270, a menu 240 px wide would end at 1510 in a window of 1280. It is moved to end
  // at 1272, so it starts at 1032; the height of 120 needs no change.
  EXPECT_EQ(menu.origin.x + menu.size.width, 1280 - 8);
  EXPECT_EQ(menu.origin.y, 120);

  ASSERT_TRUE(probe->click("fm-remove"));
  EXPECT_FALSE(shown("menu"));
  ASSERT_TRUE(shown("dialog"));
  EXPECT_NE(text("dialog").find("боб и вы пропадёте из списков друзей друг друга."), std::string::npos)
      << text("dialog");

  svc->script_http(wj_test::HttpRule::on("DELETE", "/v1/friends/" + bob.id, 403)
                       .with_body(R"({"code":"forbidden","message":"no"})"));
  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return shown("dlg-error"); }));
  EXPECT_EQ(background("dlg-error"), ui::rgb(tone_colors(tone::error).background));
  EXPECT_TRUE(shown("dialog")) << "a failure keeps the dialog";
  EXPECT_TRUE(shown(more.c_str()));

  // The refusal was for one request, so the same button now reaches the service and the dialog
  // closes.
  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return !shown("dialog"); }));
  ASSERT_TRUE(wait([&] { return !shown(more.c_str()); }));
  EXPECT_TRUE(root->snapshot->friends.empty());
  // The refused attempt and the successful one: the scripted answer is counted as well.
  EXPECT_EQ(requests_to(*svc, "DELETE", "/v1/friends/" + bob.id), 2u);
}

TEST_F(ScreensOnService, RailAddCreatesAServerShownSelected) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  ASSERT_TRUE(probe->click("rail-add"));
  ASSERT_TRUE(shown("dialog"));
  probe->type("Клуб");
  ASSERT_TRUE(probe->click("dlg-submit"));
  // Waits for both, because the open dialog would cover the pixels that are checked below.
  ASSERT_TRUE(wait([&] { return root->ui.view.tag == View::Tag::Guild && !shown("dialog"); }));
  const std::string tile = "rail-" + root->ui.view.guild.to_string();
  ASSERT_TRUE(wait([&] { return shown(tile.c_str()); }));

  // Selected: the accent bar at the rail's edge and the tinted tile; home is plain again.
  const auto img = probe->image();
  const auto b = probe->bounds(tile);
  const auto h = probe->bounds("rail-home");
  // A pixel carries its alpha in the lowest byte; the shift leaves the colour alone, so 0x3CC8E6FF
  // becomes 0x3CC8E6.
  auto px = [&](float x, float y) { return img.pixel(int(x), int(y)) >> 8; };
  // One pixel in from the left and 22 down lies on the selection bar; 36 in and 3 down lies on the
  // tile near its top. The home tile is read at the same offsets, so the two pairs can be compared
  // directly.
  EXPECT_EQ(px(b.origin.x + 1, b.origin.y + 22), 0x3CC8E6u);
  EXPECT_EQ(px(b.origin.x + 36, b.origin.y + 3), 0x143540u);
  EXPECT_EQ(px(h.origin.x + 1, h.origin.y + 22), 0x0D1015u);
  EXPECT_EQ(px(h.origin.x + 36, h.origin.y + 3), 0x222834u);
}

TEST_F(ScreensOnService, LiveRoomCardWhenAnotherUserJoins) {
  friends_with_bob();
  ASSERT_TRUE(shown("live-empty"));
  // Made through the API with the token of Alice's seeded session, so the window learns of the
  // server as it would from another device, and its view stays on the friends page.
  const auto guild = api(alice_token, "POST", "/v1/guilds", {{"name", "Клуб"}});
  const std::string guild_id = guild.value("id", "");
  const auto room = api(alice_token, "POST", "/v1/guilds/" + guild_id + "/rooms", {{"name", "Болталка"}});
  const std::string room_id = room.value("id", "");
  // Bob has to be a member before he joins the room below.
  api(alice_token, "POST", "/v1/guilds/" + guild_id + "/members", {{"user_id", bob.id}});
  ASSERT_TRUE(wait([&] { return root->snapshot->guilds.size() == 1; }));
  EXPECT_TRUE(shown("live-empty")) << "a room nobody is in is not live";

  // The room becomes live through Bob's own connection; Alice's window takes no part in it.
  api(bob.token, "POST", "/v1/rooms/" + room_id + "/join", {{"connection_id", bob_connection}});
  const std::string join = "live-join-" + room_id;
  ASSERT_TRUE(wait([&] { return shown(join.c_str()); }));
  EXPECT_FALSE(shown("live-empty"));
  EXPECT_NE(text("live-rooms").find("Болталка"), std::string::npos) << text("live-rooms");
  // The friend list tells the same: Bob is in that room.
  EXPECT_NE(text("friends-body").find("В комнате «Болталка» · Клуб"), std::string::npos)
      << text("friends-body");
  EXPECT_TRUE(shown(("join-" + room_id).c_str()));

  api(bob.token, "POST", "/v1/rooms/" + room_id + "/leave");
  // The last person has left, so the card goes although the room itself still exists.
  ASSERT_TRUE(wait([&] { return shown("live-empty"); }));
}

}  // namespace
}  // namespace wj_desktop
