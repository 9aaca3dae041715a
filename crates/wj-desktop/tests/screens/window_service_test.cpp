// The screens in a real window on an X server, over the real core against the local test service:
// keys and clicks go through the window's own dispatch, the clipboard is the display's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../shell/temp_dir.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/config.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/root.hpp"
#include "wj_test/service.hpp"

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

  TempDir dir;
  std::unique_ptr<wj_test::Service> svc;
  std::string alice_id;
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

}  // namespace
}  // namespace wj_desktop
