// The screens in a real window on an X server, over the real core against the local test service:
// keys and clicks go through the window's own dispatch, the clipboard is the display's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../shell/temp_dir.hpp"
#include "client.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/config.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/root.hpp"
#include "wj_test/service.hpp"

namespace client = wj_test::client;

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::spit;
using testing::TempDir;
using wj_core::ActionKind;
using wj_core::state::ActionStatus;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;

std::string plain(std::string s) {
  for (std::size_t at; (at = s.find("\xC2\xA0")) != std::string::npos;) s.replace(at, 2, " ");
  for (std::size_t at; (at = s.find('\n')) != std::string::npos;) s.replace(at, 1, " ");
  return s;
}

std::size_t requests_to(const wj_test::Service& svc, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : svc.requests())
    if (r.method == method && r.path == path) ++n;
  return n;
}

class ScreensOnService : public ::testing::Test {
 protected:
  void SetUp() override {
    wj_test::Options options;
    options.also_ipv6 = false;
    options.failed_logins_before_limit = 2;
    options.login_retry_after_secs = 90;
    auto started = wj_test::Service::start(options);
    ASSERT_TRUE(started) << started.error();
    svc = std::move(*started);
    wj_test::SeedUser seed;
    seed.login = "alice";
    seed.password = "alice-password-1";
    seed.display_name = "Алиса";
    seed.invite_codes = {"QWERT-12345"};
    auto seeded = svc->add_user(seed);
    ASSERT_TRUE(seeded) << seeded.error();
    alice_id = seeded->id;
    alice_token = seeded->token;

    spit(dir.path / "build-config.json",
         R"({"server_url":")" + svc->base_url() + R"(","update_url":")" + svc->base_url() +
             R"(/updates/","server_spki_sha256":[")" + svc->pin_hex() +
             R"("],"publisher_keys":["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="],"channel":"test"})");
    ::setenv("WJ_TEST_BUILD_CONFIG", (dir.path / "build-config.json").c_str(), 1);
    auto loaded = config::load();
    ::unsetenv("WJ_TEST_BUILD_CONFIG");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "development build" : loaded.error());
    const auto& config = **loaded;

    wj_core::CoreConfig cc;
    cc.server = {config->server_url, config->server_spki_sha256};
    cc.data_dir = dir.path / "data" / "core";
    cc.token_store = std::make_shared<wj_core::MemoryStore>();
    cc.client_version = "0.1.5";
    auto started_core = wj_core::Core::start(std::move(cc));
    ASSERT_TRUE(started_core) << started_core.error();
    core.emplace(std::move(*started_core));

    probe = ui::Probe::open({.size = {1280, 800}, .assets = std::make_shared<Assets>(), .real_window = true});
    ASSERT_TRUE(probe->real()) << "no display: run through with_display.sh";
    bind_keys(probe->app());
    auto ctx = std::make_shared<AppCtx>();
    ctx->data_dir = dir.path / "data";
    ctx->build_config = config;
    root = Root::create(ctx, Shared::create(wj_updater::initial_status("0.1.5")), core->handle(), nullptr,
                        probe->window());
    probe->set_root(root);
    ASSERT_TRUE(wait([&] { return root->snapshot->phase == SessionPhase::SignedOut; }));
  }
  void TearDown() override {
    bob_gateway.reset();
    root = {};
    probe.reset();
    if (core) core->stop();
  }

  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      probe->settle();
      std::this_thread::sleep_for(2ms);
    }
    probe->settle();
    return true;
  }
  bool shown(const char* id) { return probe->find(id).has_value(); }
  std::string text(const char* id) { return shown(id) ? plain(probe->text(id)) : std::string(); }
  ui::Color background(const char* id) {
    auto info = probe->find(id);
    return info ? info->style.background.color : ui::Color{};
  }
  // Types into the login form as a user would: the first field has the focus.
  void sign_in_with(std::string_view password) {
    probe->window().focus(root->fields.login->focus);
    root->fields.login->set_content("");
    root->fields.password->set_content("");
    probe->type("alice");
    probe->key("tab");
    probe->type(password);
    probe->key("enter");
  }

  // The service's API as another client would call it, with a seeded session's token.
  nlohmann::json api(const std::string& token, const std::string& method, const std::string& path,
                     const nlohmann::json& body = nullptr) {
    auto r =
        client::request({"127.0.0.1", svc->port()}, method, path, body.is_null() ? "" : body.dump(), token);
    EXPECT_TRUE(r && r->status / 100 == 2)
        << method << " " << path << ": " << (r ? std::to_string(r->status) + " " + r->body : r.error());
    return r && !r->body.empty() ? r->json() : nlohmann::json();
  }
  // The second user, online through a gateway connection of its own.
  void add_bob() {
    wj_test::SeedUser seed;
    seed.login = "bob";
    seed.password = "bob-password-1";
    seed.display_name = "боб";
    auto seeded = svc->add_user(seed);
    ASSERT_TRUE(seeded) << seeded.error();
    bob = *seeded;
    auto gw = client::connect_authed({"127.0.0.1", svc->port()}, bob.token);
    ASSERT_TRUE(gw) << gw.error();
    bob_connection = gw->ready.value("connection_id", "");
    bob_gateway = std::move(gw->gw);
  }
  UserId bob_uid() const { return *UserId::parse(bob.id); }
  // Alice signed in through the window, Bob her friend.
  void friends_with_bob() {
    sign_in_with("alice-password-1");
    ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
    add_bob();
    api(bob.token, "POST", "/v1/friends/requests", {{"login", "alice"}});
    ASSERT_TRUE(wait([&] { return !root->snapshot->incoming.empty(); }));
    api(alice_token, "POST",
        "/v1/friends/requests/" + root->snapshot->incoming[0].id.to_string() + "/accept");
    ASSERT_TRUE(wait([&] { return !root->snapshot->friends.empty(); }));
  }

  TempDir dir;
  std::unique_ptr<wj_test::Service> svc;
  std::string alice_id, alice_token;
  wj_test::SeededUser bob;
  std::string bob_connection;
  std::unique_ptr<client::Gateway> bob_gateway;
  std::optional<wj_core::Core> core;
  std::unique_ptr<ui::Probe> probe;
  ui::Entity<Root> root;
};

TEST_F(ScreensOnService, SignInWrongPasswordThenTheLimit) {
  sign_in_with("wrong-password-1");
  ASSERT_TRUE(wait([&] { return shown("login-notice"); }));
  EXPECT_EQ(background("login-notice"), ui::rgb(tone_colors(tone::error).background));
  EXPECT_FALSE(text("login-notice").empty());

  probe->key("enter");  // the same wrong password once more: the service's second failure
  ASSERT_TRUE(wait([&] { return requests_to(*svc, "POST", "/v1/auth/login") == 2; }));
  // An answer equal to the one before cannot be told from no answer yet, so the form holds a
  // repeat back for a moment after sending.
  probe->advance(2200ms);
  probe->key("enter");
  ASSERT_TRUE(wait([&] { return text("login-notice").find("Слишком много попыток") != std::string::npos; }))
      << text("login-notice");
  EXPECT_EQ(background("login-notice"), ui::rgb(tone_colors(tone::warning).background));
  EXPECT_NE(text("login-notice").find("Повторите через 2 минуты."), std::string::npos)
      << text("login-notice");
  // Read-only: the fields are drawn as text, the password as dots, and nothing more is sent.
  EXPECT_NE(text("auth-page").find("••••••••••••••••"), std::string::npos);
  EXPECT_FALSE(root->fields.login->focus.is_focused(probe->window()) && probe->window().has_input_handler());
  probe->click("login-submit");
  probe->key("enter");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/login"), 3u);
}

TEST_F(ScreensOnService, SignInWithEnterShowsTheSignedInRowAndEnterTwiceSendsOnce) {
  // The service holds the first answer back, so the second Enter lands while the sign-in is pending.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/auth/login", 401)
                       .with_body(R"({"code":"invalid_credentials","message":"bad"})")
                       .after(1500ms));
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] {
    auto* s = root->snapshot->action(ActionKind::Login);
    return s && s->is<ActionStatus::Pending>();
  }));
  probe->key("enter");
  probe->key("enter");
  probe->click("login-submit");  // disabled while pending
  ASSERT_TRUE(wait([&] { return shown("login-notice"); }));
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/login"), 1u);

  ASSERT_TRUE(probe->click("login-submit"));
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/auth/login"), 2u);
}

TEST_F(ScreensOnService, RegisterKeepTheCodeContinueAndSignOut) {
  root->set_auth_page(AuthPage::Register, probe->window());
  probe->settle();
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
  EXPECT_EQ(probe->clipboard(), code);
  probe->settle();
  EXPECT_EQ(probe->text("copy-recovery"), "Скопировано");
  ASSERT_TRUE(probe->click("recovery-continue"));
  std::this_thread::sleep_for(100ms);
  probe->settle();
  EXPECT_TRUE(shown("recovery-code")) << "continue waits for the tick";
  ASSERT_TRUE(probe->click("recovery-saved"));
  ASSERT_TRUE(probe->click("recovery-continue"));
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));

  // Sign out through the confirmation.
  root->open_dialog({dialog::Logout{}}, probe->window());
  root->submit_dialog();
  ASSERT_TRUE(wait([&] { return shown("login-submit"); }));
  EXPECT_EQ(app::text(root->fields.password), "");
  EXPECT_FALSE(root->ui.recovery_saved);
}

TEST_F(ScreensOnService, ConnectionLostBannerCountdownAndRetry) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  auto conn = svc->wait_for_gateway(alice_id, 10s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(wait([&] { return root->snapshot->connection.is<ConnectionStatus::Connected>(); }));

  svc->script_http(wj_test::HttpRule::on("GET", "/v1/gateway", 503).repeat(0));
  ASSERT_TRUE(svc->drop_gateway(*conn));
  ASSERT_TRUE(wait([&] { return text("connection-banner").find("Переподключение…") != std::string::npos; }));
  ASSERT_TRUE(wait(
      [&] { return text("connection-banner").find("Нет связи с сервером.") != std::string::npos; }, 30s));
  const std::string offline = text("connection-banner");
  EXPECT_TRUE(offline.find("Следующая попытка через 5 секунд.") != std::string::npos ||
              offline.find("Следующая попытка через 4 секунды.") != std::string::npos ||
              offline.find("Следующая попытка через 6 секунд.") != std::string::npos)
      << offline;

  svc->clear_scripts();
  const auto before = svc->gateway_connections().size();
  ASSERT_TRUE(probe->click("retry-now"));
  ASSERT_TRUE(wait(
      [&] {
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
  root->ui.menu = Menu{menu_kind::Guild{}, {300, 300}, {}};
  root->repaint();
  probe->settle();
  probe->key("escape");
  EXPECT_FALSE(root->ui.menu);
  EXPECT_TRUE(shown("dialog"));
  probe->key("escape");
  EXPECT_FALSE(shown("dialog"));

  root->open_dialog({dialog::CreateGuild{}}, probe->window());
  probe->settle();
  probe->mouse_down({30, 500}, ui::MouseButton::right);
  probe->mouse_up({30, 500}, ui::MouseButton::right);
  EXPECT_TRUE(shown("dialog")) << "a right press on the scrim keeps the dialog";
  probe->click(ui::Point{30, 500});
  EXPECT_FALSE(shown("dialog"));

  root->open_dialog({dialog::CreateGuild{}}, probe->window());
  probe->settle();
  probe->type("Клуб");
  probe->key("enter");
  probe->click("dlg-submit");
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
  EXPECT_EQ(probe->bounds("tab-requests").size.width, 80) << "no badge without requests";
  add_bob();
  api(bob.token, "POST", "/v1/friends/requests", {{"login", "alice"}});
  ASSERT_TRUE(wait([&] { return text("tab-requests") == "Заявки 1"; })) << text("tab-requests");
  EXPECT_EQ(probe->bounds("tab-requests").size.width, 104);

  ASSERT_TRUE(probe->click("tab-requests"));
  const std::string accept = "accept-" + root->snapshot->incoming[0].id.to_string();
  ASSERT_TRUE(wait([&] { return shown(accept.c_str()); }));
  EXPECT_NE(text("requests").find("bob · хочет добавить вас в друзья"), std::string::npos)
      << text("requests");
  // A failed answer shows once, as the tab's notice; the request stays for another try.
  const std::string request_id = root->snapshot->incoming[0].id.to_string();
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/friends/requests/" + request_id + "/accept", 404)
                       .with_body(R"({"code":"not_found","message":"no"})"));
  ASSERT_TRUE(probe->click(accept));
  ASSERT_TRUE(wait([&] { return shown("requests-notice"); }));
  EXPECT_EQ(background("requests-notice"), ui::rgb(tone_colors(tone::error).background));
  EXPECT_TRUE(shown(accept.c_str()));
  ASSERT_TRUE(probe->click(accept));
  ASSERT_TRUE(wait([&] { return shown("empty-add"); })) << "the request is gone once answered";
  EXPECT_FALSE(shown("requests-notice"));
  EXPECT_EQ(text("tab-requests"), "Заявки");

  const std::string more = "more-" + bob.id;
  ASSERT_TRUE(probe->click("tab-all"));
  ASSERT_TRUE(wait([&] { return shown(more.c_str()); }));
  EXPECT_NE(text("friends-body").find("Все друзья — 1"), std::string::npos);
  ASSERT_TRUE(probe->click("tab-online"));
  ASSERT_TRUE(wait([&] { return shown(more.c_str()); })) << "Bob is online through his gateway";
  EXPECT_NE(text("friends-body").find("боб"), std::string::npos);

  // Typed into the search box as a user would: upper-case with blanks around.
  probe->click("friend-search-box");
  probe->type(" БОБ ");
  EXPECT_TRUE(shown(more.c_str()));
  EXPECT_NE(text("friends-body").find("В сети — 1"), std::string::npos);
  probe->type("Ы");
  EXPECT_FALSE(shown(more.c_str()));
  EXPECT_NE(text("friends-body").find("В сети — 0"), std::string::npos);
  ASSERT_TRUE(probe->click("tab-all"));
  EXPECT_FALSE(shown(more.c_str())) << "the same search filters All";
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
  EXPECT_EQ(text("add-notice"),
            "Заявка отправлена. Если логин bob существует, заявка появится у этого человека и у вас во "
            "вкладке «Заявки».");
  ASSERT_TRUE(wait([&] { return root->snapshot->outgoing.size() == 1; }));
  EXPECT_EQ(root->snapshot->outgoing[0].login, "bob");

  probe->type("nobody_here");
  ASSERT_TRUE(probe->click("send-request"));
  ASSERT_TRUE(wait([&] { return background("add-notice") == ui::rgb(tone_colors(tone::error).background); }));
  EXPECT_EQ(text("add-notice").find("nobody_here"), std::string::npos) << text("add-notice");
  EXPECT_FALSE(text("add-notice").empty());

  // The service holds the next answer back; the field is changed and Enter pressed meanwhile.
  svc->script_http(wj_test::HttpRule::on("POST", "/v1/friends/requests", 204).after(1500ms));
  const auto before = requests_to(*svc, "POST", "/v1/friends/requests");
  probe->window().focus(root->fields.add_friend->focus);  // the click left it on the button
  probe->type("carol");
  probe->key("enter");
  ASSERT_TRUE(wait([&] {
    auto* st = root->snapshot->action(ActionKind::FriendRequest);
    return st && st->is<ActionStatus::Pending>();
  }));
  EXPECT_FALSE(shown("add-notice"));
  probe->type("dave");
  probe->key("enter");
  probe->key("enter");
  probe->click("send-request");  // disabled while pending
  ASSERT_TRUE(wait([&] { return shown("add-notice"); }));
  EXPECT_NE(text("add-notice").find("Если логин carol существует"), std::string::npos) << text("add-notice");
  EXPECT_EQ(requests_to(*svc, "POST", "/v1/friends/requests"), before + 1);
  EXPECT_EQ(app::text(root->fields.add_friend), "dave") << "a refused send keeps the typed login";
}

TEST_F(ScreensOnService, FriendMenuAtTheEdgeAndRemoveThroughTheConfirmation) {
  friends_with_bob();
  const std::string more = "more-" + bob.id;
  ASSERT_TRUE(probe->click("tab-all"));
  ASSERT_TRUE(wait([&] { return shown(more.c_str()); }));

  const ui::Point at = probe->center(more);
  ASSERT_TRUE(probe->click(more));
  ASSERT_TRUE(shown("menu"));
  EXPECT_EQ(probe->bounds("menu").origin.x, at.x - 240);
  EXPECT_EQ(probe->bounds("menu").size.width, 240) << "Alice owns no server";
  probe->key("escape");
  EXPECT_FALSE(shown("menu"));

  // Opened near the window's right edge, the UI layer pulls it 8 px inside.
  root->ui.menu = Menu{menu_kind::Friend{bob_uid(), false}, {1270, 120}, std::nullopt};
  root->repaint();
  probe->settle();
  const auto menu = probe->bounds("menu");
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

  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return !shown("dialog"); }));
  ASSERT_TRUE(wait([&] { return !shown(more.c_str()); }));
  EXPECT_TRUE(root->snapshot->friends.empty());
  EXPECT_EQ(requests_to(*svc, "DELETE", "/v1/friends/" + bob.id), 2u);
}

TEST_F(ScreensOnService, RailAddCreatesAServerShownSelected) {
  sign_in_with("alice-password-1");
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  ASSERT_TRUE(probe->click("rail-add"));
  ASSERT_TRUE(shown("dialog"));
  probe->type("Клуб");
  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return root->ui.view.tag == View::Tag::Guild && !shown("dialog"); }));
  const std::string tile = "rail-" + root->ui.view.guild.to_string();
  ASSERT_TRUE(wait([&] { return shown(tile.c_str()); }));

  // Selected: the accent bar at the rail's edge and the tinted tile; home is plain again.
  const auto img = probe->image();
  const auto b = probe->bounds(tile);
  const auto h = probe->bounds("rail-home");
  auto px = [&](float x, float y) { return img.pixel(int(x), int(y)) >> 8; };
  EXPECT_EQ(px(b.origin.x + 1, b.origin.y + 22), 0x3CC8E6u);
  EXPECT_EQ(px(b.origin.x + 36, b.origin.y + 3), 0x143540u);
  EXPECT_EQ(px(h.origin.x + 1, h.origin.y + 22), 0x0D1015u);
  EXPECT_EQ(px(h.origin.x + 36, h.origin.y + 3), 0x222834u);
}

TEST_F(ScreensOnService, LiveRoomCardWhenAnotherUserJoins) {
  friends_with_bob();
  ASSERT_TRUE(shown("live-empty"));
  const auto guild = api(alice_token, "POST", "/v1/guilds", {{"name", "Клуб"}});
  const std::string guild_id = guild.value("id", "");
  const auto room = api(alice_token, "POST", "/v1/guilds/" + guild_id + "/rooms", {{"name", "Болталка"}});
  const std::string room_id = room.value("id", "");
  api(alice_token, "POST", "/v1/guilds/" + guild_id + "/members", {{"user_id", bob.id}});
  ASSERT_TRUE(wait([&] { return root->snapshot->guilds.size() == 1; }));
  EXPECT_TRUE(shown("live-empty")) << "a room nobody is in is not live";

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
  ASSERT_TRUE(wait([&] { return shown("live-empty"); }));
}

}  // namespace
}  // namespace wj_desktop
