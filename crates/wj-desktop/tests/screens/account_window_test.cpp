// The account and diagnostics pages, the invites screen and the servers submenu in a real window
// on an X server, over the real core against the local test service, with the sound server's
// null devices: keys and clicks go through the window's own dispatch, the clipboard is the display's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "page_host.hpp"
#include "window_rig.hpp"
#include "wj_core/api.hpp"
#include "wj_updater/net.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::PageHost;
using testing::requests_to;
using testing::spit;
using wj_core::ActionKind;
using wj_core::state::ActionStatus;
using wj_core::state::SessionPhase;

class AccountOnService : public testing::WindowRig {
 protected:
  // The steps build on each other: the service must be running before a user is seeded, and the
  // configuration is loaded before the window opens. The root isn't created here, because each
  // test decides whether it has a core. An ASSERT in a helper leaves only the helper, so the
  // wrappers are what stop the setup.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_service());
    // The one invite code seeded here is what the invites test later counts as "1 из 1" and
    // copies.
    alice_id = seed_user("alice", "Алиса", {"QWERT-12345"}).id;
    ASSERT_FALSE(alice_id.empty());
    ASSERT_NO_FATAL_FAILURE(load_config());
    ASSERT_NO_FATAL_FAILURE(open_window());
  }

  // The core is started first because the root is built around its handle. Without a core the
  // handle stays empty, and the diagnostics page then gathers and saves its report locally.
  void start_root(bool with_core) {
    std::optional<wj_core::CoreHandle> handle;
    if (with_core) {
      core = start_core(core_config(dir.path / "data" / "core"));
      ASSERT_TRUE(core);
      handle = core->handle();
    }
    create_root(dir.path / "data", std::move(handle), with_core);
    root->use_shell_steps();
    probe->set_root(root);
  }

  void sign_in() {
    start_root(true);
    // The form is typed into only after the core has reported that nobody is signed in.
    ASSERT_TRUE(wait([&] { return root->snapshot->phase == SessionPhase::SignedOut; }));
    type_sign_in("alice", "alice-password-1");
    ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  }

  // The settings page alone (the settings screen around it is not part of these tests).
  void show_page(SettingsPage page) {
    // go() makes the page the current view; PageHost then replaces what the window draws with that
    // page alone. A test that needs a dialog afterwards has to put the root back with set_root().
    root->go(View::settings(page));
    PageHost::show(probe->window(), root, [page](Root& r, ui::Window& w) {
      return page == SettingsPage::Account ? r.account(w) : r.diag(false, w);
    });
    probe->settle();
  }

  // One HTTP exchange with the service outside the client.
  tl::expected<std::optional<std::string>, wj_core::ApiFailure> call(wj_core::Method method,
                                                                     std::string_view path,
                                                                     const wj_proto::Secret* token,
                                                                     std::optional<std::string> body) {
    const auto pin = wj_updater::parse_pin(svc->pin_hex());
    EXPECT_TRUE(pin);
    const std::vector pins{*pin};
    // The connection accepts the test service by its certificate pin. Jobs handed to the client
    // run at once on the calling thread, so it needs no pool of its own.
    wj_core::Api api(svc->base_url(), wj_updater::pinned_agent(pins),
                     [](std::function<void()> job) { job(); });
    return api.call_blocking(method, path, token, std::move(body));
  }

  std::string alice_id;
};

TEST_F(AccountOnService, EnterInTheNameFieldRenames) {
  sign_in();
  show_page(SettingsPage::Account);
  ASSERT_TRUE(shown("account"));
  EXPECT_EQ(app::text(root->fields.account_name), "Алиса");
  probe->window().focus(root->fields.account_name->focus);
  // The field already holds "Алиса" from sign-in and is emptied first, so that the typed text is
  // the whole new name.
  root->fields.account_name->set_content("");
  probe->type("Алиса Новая");
  probe->key("enter");
  // Two waits, because the request reaches the service before the new name comes back in the
  // snapshot that the page is drawn from.
  ASSERT_TRUE(wait([&] { return requests_to(*svc, "PATCH", "/v1/me") == 1; }));
  ASSERT_TRUE(
      wait([&] { return root->snapshot->user && root->snapshot->user->display_name == "Алиса Новая"; }));
  EXPECT_NE(text("account").find("Так вас видят друзья."), std::string::npos)
      << "saved: nothing left to save";
  probe->click("save-name");  // disabled now
  // A request that shouldn't exist can't be waited for; the pause gives a wrongly sent one time to
  // reach the service before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests_to(*svc, "PATCH", "/v1/me"), 1u);
}

TEST_F(AccountOnService, DoubleClickChangesThePasswordOnceAndEmptiesTheFields) {
  sign_in();
  show_page(SettingsPage::Account);
  // The service answers slowly, so the second click lands while the first change is on its way.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/me/password", 204).after(800ms));
  probe->window().focus(root->fields.current_password->focus);
  probe->type("alice-password-1");
  probe->window().focus(root->fields.new_password->focus);
  probe->type("alice-password-2");
  ASSERT_TRUE(probe->click("change-password"));
  ASSERT_TRUE(probe->click("change-password"));
  // The fields are emptied on success, so this waits out the 800 ms answer of the first click.
  ASSERT_TRUE(wait([&] { return app::text(root->fields.current_password).empty(); }));
  EXPECT_EQ(app::text(root->fields.new_password), "");
  // By now the first change is finished; the extra time would let a request from the second click
  // show up in the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/me/password"), 1u);

  // A failure that names no field is the page's notice.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/me/password", 500)
                       .with_body(R"({"code":"internal","message":"boom"})"));
  probe->window().focus(root->fields.current_password->focus);
  probe->type("alice-password-2");
  probe->window().focus(root->fields.new_password->focus);
  probe->type("alice-password-3");
  ASSERT_TRUE(probe->click("change-password"));
  ASSERT_TRUE(wait([&] { return shown("password-notice"); })) << text("account");
  EXPECT_FALSE(text("password-notice").empty());
}

TEST_F(AccountOnService, RevokingASecondSessionRemovesItsRowAndAFailureIsShown) {
  // Each token opens one more session for Alice. With the client's own that makes at least three,
  // which leaves two that can be revoked: one for the success and one for the failure.
  ASSERT_TRUE(svc->new_token("alice"));
  ASSERT_TRUE(svc->new_token("alice"));
  sign_in();
  show_page(SettingsPage::Account);
  ASSERT_TRUE(wait([&] { return root->snapshot->sessions && root->snapshot->sessions->size() >= 3; }));
  std::vector<std::string> others;
  for (const auto& s : *root->snapshot->sessions)
    if (!s.current) others.push_back(wj_proto::uuid_text(s.id));
  // The test reads others[0] and others[1] below, so fewer than two must stop it here.
  ASSERT_GE(others.size(), 2u);
  ASSERT_TRUE(shown("revoke-" + others[0]));
  ASSERT_TRUE(probe->click(ui::ElementId("revoke-" + others[0])));
  // The row goes away only when the new list arrives, so this also waits for the service's answer.
  ASSERT_TRUE(wait([&] { return !shown("revoke-" + others[0]); })) << text("account");
  EXPECT_EQ(requests_to(*svc, "DELETE", "/v1/me/sessions/" + others[0]), 1u);
  EXPECT_TRUE(shown("revoke-" + others[1]));

  // The rule names the second session's path and is set only after the first revocation is over.
  // The service still has the session, so the row must stay beside the notice.
  svc->script_http(wj_test::HttpRule::on("DELETE", "/v1/me/sessions/" + others[1], 404)
                       .with_body(R"({"code":"not_found","message":"no such session"})"));
  ASSERT_TRUE(probe->click(ui::ElementId("revoke-" + others[1])));
  ASSERT_TRUE(wait([&] { return shown("sessions-notice"); })) << text("account");
  EXPECT_FALSE(text("sessions-notice").empty());
  EXPECT_TRUE(shown("revoke-" + others[1])) << "the list keeps the session";
}

TEST_F(AccountOnService, SigningOutLeadsToAnEmptySignInForm) {
  sign_in();
  show_page(SettingsPage::Account);
  // The button sits under the list of sessions: clicked before the list arrives, the click lands
  // where the button was.
  ASSERT_TRUE(wait([&] { return root->snapshot->sessions && !root->snapshot->sessions->empty(); }));
  ASSERT_TRUE(probe->click("logout"));
  ASSERT_TRUE(wait([&] { return root->ui.dialog && root->ui.dialog->is<dialog::Logout>(); }));
  probe->set_root(root);  // the confirmation is drawn by the whole window
  // The logout button only opened the question; the request leaves with this confirmation.
  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return shown("login-submit"); }));
  EXPECT_EQ(app::text(root->fields.password), "");
  EXPECT_FALSE(root->ui.dialog);
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/logout"), 1u);
}

TEST_F(AccountOnService, InvitesCopyACodeAndAFailedLoadCanBeRetried) {
  sign_in();
  // The rule must be in place before go(), because opening the screen sends the request at once.
  svc->script_http(wj_test::HttpRule::on("GET", "/v1/me/invites", 500)
                       .with_body(R"({"code":"internal","message":"boom"})"));
  root->go(View::invites());
  ASSERT_TRUE(wait([&] { return shown("invites-failed"); })) << text("invites");
  EXPECT_EQ(text("invites").find("Загружаем коды…"), std::string::npos);
  ASSERT_TRUE(probe->click("invites-retry"));
  // The copy button appears only with a loaded list, so waiting for it covers the whole retry.
  ASSERT_TRUE(wait([&] { return shown("copy-QWERT-12345"); })) << text("invites");
  EXPECT_FALSE(shown("invites-failed"));
  EXPECT_NE(text("invites-summary").find("Осталось 1 из 1"), std::string::npos);

  ASSERT_TRUE(probe->click("copy-QWERT-12345"));
  // This reads the display's clipboard and not the page's marker, which is checked separately
  // below.
  EXPECT_EQ(probe->clipboard(), "QWERT-12345");
  probe->settle();
  EXPECT_EQ(text("copy-QWERT-12345"), "Скопировано");
}

TEST_F(AccountOnService, TheSubmenuInvitesAFriendToAServer) {
  // Bob asks Alice for friendship; she accepts through her client.
  wj_test::SeedUser seed;
  seed.login = "bob_1";
  seed.password = "bob-password-1";
  seed.display_name = "Боб";
  ASSERT_TRUE(svc->add_user(seed));
  // Bob has no window here: his token lets the test send his request over plain HTTP, while Alice
  // answers through the core.
  const auto bob_token = svc->new_token("bob_1");
  ASSERT_TRUE(bob_token);
  sign_in();
  const wj_proto::Secret token(*bob_token);
  auto asked = call(wj_core::Method::Post, "/v1/friends/requests", &token, R"({"login":"alice"})");
  ASSERT_TRUE(asked) << asked.error().debug();
  // Each step waits for its result in the snapshot, since the next one takes an id from it: first
  // the request's, then the friend's, then the server's.
  ASSERT_TRUE(wait([&] { return root->snapshot->incoming.size() == 1; }));
  core->handle().friends_accept(root->snapshot->incoming[0].id);
  ASSERT_TRUE(wait([&] { return root->snapshot->friends.size() == 1; }));
  const UserId bob_id = root->snapshot->friends[0].user.id;
  core->handle().guild_create("Клуб");
  // Alice owns the new server, so it becomes the one place Bob can be invited to.
  ASSERT_TRUE(wait([&] { return root->snapshot->invite_targets(bob_id).size() == 1; }));
  const GuildId guild = root->snapshot->invite_targets(bob_id)[0].guild->id;

  root->ui.menu = Menu{menu_kind::Friend{bob_id, true}, {900, 300}, std::nullopt};
  root->repaint();
  probe->settle();
  ASSERT_TRUE(shown("servers-submenu"));
  ASSERT_TRUE(probe->click(ui::ElementId("sub-" + guild.to_string())));
  EXPECT_FALSE(root->ui.menu) << "both panels close";
  // The record in `invited` is made at the click, so membership in the snapshot is the proof that
  // the service has added Bob.
  ASSERT_TRUE(wait([&] { return root->snapshot->invite_targets(bob_id)[0].is_member; }));
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/guilds/" + guild.to_string() + "/members"), 1u);
  // A successful invitation keeps the pair, where a failed one would have it removed.
  EXPECT_TRUE(root->ui.invited.contains({guild, bob_id}));
}

// Drives frames as a display would, 16 ms apart, until the meter ends or `limit` has passed.
std::size_t run_frames(ui::Probe& p, Root& r, std::chrono::milliseconds limit) {
  std::size_t frames = 0;
  // The limit is tested before each step, so the last one may run past it: 5900 ms gives 369
  // frames and moves the clock by 5904 ms. The time is the probe's, not the wall clock's.
  for (auto t = 0ms; t < limit && r.frame_meter; t += 16ms, ++frames) {
    p.advance(16ms);
    p.settle();
  }
  return frames;
}

TEST_F(AccountOnService, TheCheckMeasuresFramesFillsTheCardsAndTheReportIsSent) {
  sign_in();
  show_page(SettingsPage::Diagnostics);
  const ui::RendererInfo renderer = probe->window().renderer_info();
  ASSERT_TRUE(probe->click("run-check"));
  ASSERT_TRUE(root->frame_meter);
  EXPECT_NE(text("diag-progress").find("Шаг 1 из 4: замеряем отрисовку"), std::string::npos);
  // 5904 ms have now passed on the probe's clock; the 400 ms below bring it to 6304, so the meter
  // must end in between, around the sixth second.
  run_frames(*probe, root.get(), 5900ms);
  EXPECT_TRUE(root->frame_meter) << "still measuring before the sixth second";
  run_frames(*probe, root.get(), 400ms);
  EXPECT_FALSE(root->frame_meter);
  // Once the frames are measured, the rest of the check runs in the core in real time, hence the
  // long limit.
  ASSERT_TRUE(
      wait([&] { return root->snapshot->diagnostics.report && !root->snapshot->diagnostics.busy; }, 30s));
  const auto& report = *root->snapshot->diagnostics.report;
  ASSERT_TRUE(report.render);
  // The meter ran for about six seconds but the report covers five of them, so the frame count is
  // checked against five.
  EXPECT_EQ(report.render->seconds, 5.0);
  // Five seconds at 16 ms: about 312 intervals.
  EXPECT_GE(report.render->frames, 280u);
  EXPECT_LE(report.render->frames, 330u);
  probe->settle();
  // The page must name the renderer of this very window, with "н/д" where the adapter is unknown.
  EXPECT_NE(text("diag-render").find(renderer.adapter.value_or("н/д") + " · " + renderer.backend),
            std::string::npos)
      << text("diag-render");
  EXPECT_NE(text("diag-network").find("подключён · "), std::string::npos) << text("diag-network");
  EXPECT_NE(text("diag-footer").find("Последняя проверка: "), std::string::npos);

  // A scripted 500 is shown; then the sending succeeds and the number is shown.
  svc->script_http(
      wj_test::HttpRule::on("POST", "/v1/diag", 500).with_body(R"({"code":"internal","message":"x"})"));
  ASSERT_TRUE(probe->click("send-report"));
  ASSERT_TRUE(wait([&] { return shown("diag-notice"); }));
  EXPECT_NE(text("diag-notice").find("Отчёт не отправлен."), std::string::npos) << text("diag-notice");
  // The failure leaves the button in its first wording, ready for the second attempt.
  EXPECT_EQ(text("send-report"), "Отправить отчёт");

  // With the rules gone the next request reaches the service itself, which is what makes it appear
  // in diag_reports().
  svc->clear_scripts();
  ASSERT_TRUE(probe->click("send-report"));
  ASSERT_TRUE(wait([&] { return text("diag-notice").rfind("Отчёт № ", 0) == 0; })) << text("diag-notice");
  ASSERT_EQ(svc->diag_reports().size(), 1u);
  ASSERT_TRUE(root->snapshot->diagnostics.sent);
  const std::string id = root->snapshot->diagnostics.sent->first;
  // The service chooses the id, so the expected number is cut from it at the first dash, the same
  // rule the notice follows.
  EXPECT_NE(text("diag-notice").find("Отчёт № " + id.substr(0, id.find('-')) + " отправлен "),
            std::string::npos);
  EXPECT_EQ(text("send-report"), "Отчёт отправлен");
}

TEST_F(AccountOnService, WithoutACoreTheReportIsSavedPrivatelyAndItsPathShown) {
  start_root(false);
  show_page(SettingsPage::Diagnostics);
  EXPECT_NE(text("diag").find("Сервер не настроен"), std::string::npos);
  ASSERT_TRUE(probe->click("run-check"));
  // 6500 ms is past the sixth second at which the meter ends, so one call is enough.
  run_frames(*probe, root.get(), 6500ms);
  ASSERT_FALSE(root->frame_meter);
  // The local gathering ends on its own thread; the 500 ms timer builds the report.
  ASSERT_TRUE(wait(
      [&] {
        // Two clocks are at work: the gathering thread needs real time, which the waiting gives
        // it, while the page's timer runs on the probe's clock and fires only if that is moved
        // forward on each try.
        probe->advance(500ms);
        return root->local_report != nullptr;
      },
      30s));
  EXPECT_FALSE(shown("diag-progress"));
  ASSERT_TRUE(probe->click("send-report"));
  // Saving happens within the click, so no waiting is needed before the result is read.
  ASSERT_TRUE(root->local_save && root->local_save->saved);
  const std::string path = root->local_save->text;
  EXPECT_EQ(text("diag-notice"), "Отчёт сохранён в " + path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file where the folder should be: the failure is the page's notice.
  std::filesystem::remove_all(dir.path / "data" / "diag");
  // The folder was removed just above, so its name is free for this plain file, and a report can't
  // be written beneath a file.
  std::ofstream(dir.path / "data" / "diag") << "x";
  ASSERT_TRUE(probe->click("send-report"));
  EXPECT_EQ(text("diag-notice").rfind("Отчёт не сохранён: ", 0), 0u) << text("diag-notice");
}

}  // namespace
}  // namespace wj_desktop
