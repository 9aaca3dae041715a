// The server screen in a real window on an X server, over the real core against the local test
// service, with other members as headless client cores of their own.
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

// Another member: a client core with no window.
struct Headless {
  TempDir dir;
  std::optional<wj_core::Core> core;
  std::string id;

  wj_core::StatePtr state() const { return core->handle().app_state.borrow(); }
  wj_core::CoreHandle handle() const { return core->handle(); }
  ~Headless() {
    if (core) core->stop();
  }
};

class GuildOnService : public ::testing::Test {
 protected:
  void SetUp() override {
    wj_test::Options options;
    options.also_ipv6 = false;
    auto started = wj_test::Service::start(options);
    ASSERT_TRUE(started) << started.error();
    svc = std::move(*started);
    alice_id = seed("alice", "Алиса");

    spit(dir.path / "build-config.json",
         R"({"server_url":")" + svc->base_url() + R"(","update_url":")" + svc->base_url() +
             R"(/updates/","server_spki_sha256":[")" + svc->pin_hex() +
             R"("],"publisher_keys":["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="],"channel":"test"})");
    ::setenv("WJ_TEST_BUILD_CONFIG", (dir.path / "build-config.json").c_str(), 1);
    auto loaded = config::load();
    ::unsetenv("WJ_TEST_BUILD_CONFIG");
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "development build" : loaded.error());
    config = **loaded;

    auto started_core = wj_core::Core::start(core_config(dir.path / "data" / "core"));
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
    root->core->login("alice", wj_core::Secret("alice-password-1"));
    ASSERT_TRUE(wait([&] {
      return root->snapshot->phase == SessionPhase::SignedIn &&
             root->snapshot->connection.is<ConnectionStatus::Connected>();
    }));
  }
  void TearDown() override {
    root = {};
    probe.reset();
    if (core) core->stop();
  }

  std::string seed(const std::string& login, const std::string& name) {
    wj_test::SeedUser s;
    s.login = login;
    s.password = login + "-password-1";
    s.display_name = name;
    auto seeded = svc->add_user(s);
    EXPECT_TRUE(seeded) << seeded.error();
    return seeded ? seeded->id : std::string();
  }
  wj_core::CoreConfig core_config(std::filesystem::path data) {
    wj_core::CoreConfig cc;
    cc.server = {config->server_url, config->server_spki_sha256};
    cc.data_dir = std::move(data);
    cc.token_store = std::make_shared<wj_core::MemoryStore>();
    cc.client_version = "0.1.5";
    return cc;
  }
  // A signed-in, connected friend of Alice's.
  std::unique_ptr<Headless> friend_of_alice(const std::string& login, const std::string& name) {
    auto h = std::make_unique<Headless>();
    h->id = seed(login, name);
    auto started = wj_core::Core::start(core_config(h->dir.path / "core"));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return nullptr;
    h->core.emplace(std::move(*started));
    h->handle().login(login, wj_core::Secret(login + "-password-1"));
    EXPECT_TRUE(wait([&] { return h->state()->connection.is<ConnectionStatus::Connected>(); }));
    root->core->friends_request(login);
    EXPECT_TRUE(wait([&] { return h->state()->incoming.size() == 1; }));
    h->handle().friends_accept(h->state()->incoming[0].id);
    EXPECT_TRUE(wait([&] {
      for (const auto& f : root->snapshot->friends)
        if (f.user.login == login) return true;
      return false;
    }));
    return h;
  }
  // Alice's own server, shown in the window.
  GuildId make_guild() {
    root->core->guild_create("Клуб");
    EXPECT_TRUE(wait([&] { return root->ui.view.tag == View::Tag::Guild; }));
    return root->ui.view.guild;
  }
  RoomId room_named(const GuildId& g, const std::string& name) {
    RoomId out;
    EXPECT_TRUE(wait([&] {
      if (const auto* guild = root->snapshot->guild(g))
        for (const auto& r : guild->rooms)
          if (r.name == name) return out = r.id, true;
      return false;
    }));
    return out;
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
  bool shown(const std::string& id) { return probe->find(id).has_value(); }
  std::string text(const std::string& id) { return shown(id) ? plain(probe->text(id)) : std::string(); }
  void right_click(const std::string& id) {
    const ui::Point at = probe->center(id);
    probe->mouse_down(at, ui::MouseButton::right);
    probe->mouse_up(at, ui::MouseButton::right);
    probe->settle();
  }

  TempDir dir;
  std::unique_ptr<wj_test::Service> svc;
  std::string alice_id;
  std::shared_ptr<const Config> config;
  std::optional<wj_core::Core> core;
  std::unique_ptr<ui::Probe> probe;
  ui::Entity<Root> root;
};

TEST_F(GuildOnService, OwnerCreatesRenamesAndDeletesRooms) {
  const GuildId g = make_guild();
  ASSERT_TRUE(wait([&] { return shown("empty-create-room"); }));

  ASSERT_TRUE(probe->click("empty-create-room"));
  probe->type("Лобби");
  probe->key("enter");
  const RoomId lobby = room_named(g, "Лобби");
  ASSERT_TRUE(wait([&] { return !root->ui.dialog && shown("room-" + lobby.to_string()); }));
  EXPECT_TRUE(shown("lobby"));
  EXPECT_NE(text("guild-screen").find("1 участник · 1 комната"), std::string::npos);

  ASSERT_TRUE(probe->click("room-add"));
  probe->type("Общая");
  ASSERT_TRUE(probe->click("dlg-submit"));
  const RoomId common = room_named(g, "Общая");
  ASSERT_TRUE(wait([&] { return !root->ui.dialog && shown("room-" + common.to_string()); }));
  EXPECT_LT(probe->bounds("room-" + lobby.to_string()).top(),
            probe->bounds("room-" + common.to_string()).top());

  // Renamed from the room menu: the field starts with the current name.
  right_click("room-" + lobby.to_string());
  ASSERT_TRUE(shown("rm-rename"));
  ASSERT_TRUE(probe->click("rm-rename"));
  ASSERT_TRUE(root->ui.dialog);
  EXPECT_EQ(app::text(root->fields.dialog_name), "Лобби");
  probe->key("ctrl-a");
  probe->type("Зал");
  probe->key("enter");
  ASSERT_TRUE(wait([&] { return !root->ui.dialog && text("room-" + lobby.to_string()) == "Зал"; }))
      << text("room-" + lobby.to_string());

  right_click("room-" + common.to_string());
  ASSERT_TRUE(probe->click("rm-delete"));
  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return !shown("room-" + common.to_string()) && !root->ui.dialog; }));
  EXPECT_TRUE(shown("room-" + lobby.to_string()));
  EXPECT_NE(text("guild-screen").find("1 участник · 1 комната"), std::string::npos);
}

TEST_F(GuildOnService, AMemberWhoseGatewayDropsGoesOffline) {
  auto bob = friend_of_alice("bob", "Борис");
  ASSERT_TRUE(bob);
  const GuildId g = make_guild();
  root->core->guild_invite(g, *wj_proto::UserId::parse(bob->id));
  const std::string row = "member-" + bob->id;
  ASSERT_TRUE(wait([&] { return shown(row); }));
  EXPECT_EQ(text("members-online"), "В сети — 2");
  EXPECT_FALSE(shown("members-offline"));

  // Bob's client cannot come back: the gateway answers 503 from now on.
  svc->script_http(wj_test::HttpRule::on("GET", "/v1/gateway", 503).repeat(0));
  auto conn = svc->wait_for_gateway(bob->id, 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(svc->drop_gateway(*conn));
  ASSERT_TRUE(wait([&] { return text("members-offline") == "Не в сети — 1"; })) << text("members");
  EXPECT_EQ(text("members-online"), "В сети — 1");
  EXPECT_GT(probe->bounds(row).top(), probe->bounds("members-offline").top());
  EXPECT_TRUE(shown(row));
}

TEST_F(GuildOnService, ARefusedRoomJoinIsShownInTheLobby) {
  const GuildId g = make_guild();
  root->core->room_create(g, "Лобби");
  const RoomId room = room_named(g, "Лобби");
  const std::string path = "/v1/rooms/" + room.to_string() + "/join";
  const std::string row = "room-" + room.to_string();
  ASSERT_TRUE(wait([&] { return shown(row); }));

  const struct {
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {409, R"({"code":"limit_reached","message":"room is full"})", "Комната заполнена: 10 из 10."},
      {403, R"({"code":"forbidden","message":"no"})", "Это может только владелец сервера."},
  };
  for (const auto& c : cases) {
    svc->script_http(wj_test::HttpRule::on("POST", path, c.status).with_body(c.body));
    ASSERT_TRUE(probe->click(row));
    ASSERT_TRUE(wait([&] { return text("join-notice") == c.message; }))
        << c.status << ": " << text("join-notice");
    EXPECT_TRUE(shown("lobby"));
    EXPECT_FALSE(root->snapshot->voice);
    probe->advance(2200ms);  // a repeat of the same command is held back for a moment
  }
}

TEST_F(GuildOnService, InviteDialogChipFailureAndRetry) {
  auto bob = friend_of_alice("bob", "Борис");
  auto kira = friend_of_alice("kira", "Кира");
  ASSERT_TRUE(bob && kira);
  const GuildId g = make_guild();
  ASSERT_TRUE(wait([&] { return shown("invite-friend"); }));
  ASSERT_TRUE(probe->click("invite-friend"));
  ASSERT_TRUE(wait([&] { return shown("invite-list"); }));
  EXPECT_NE(text("invite-list").find("Ещё не на сервере — 2"), std::string::npos);

  // Kira's invite fails; Bob's, sent after it, is answered late (and only by the script).
  const std::string path = "/v1/guilds/" + g.to_string() + "/members";
  svc->script_http(wj_test::HttpRule::on("POST", path, 409)
                       .with_body(R"({"code":"conflict","message":"no"})")
                       .after(300ms));
  svc->script_http(wj_test::HttpRule::on("POST", path, 204).after(1500ms));
  const std::string kira_button = "inv-" + kira->id, bob_button = "inv-" + bob->id;
  ASSERT_TRUE(probe->click(kira_button));
  ASSERT_TRUE(probe->click(bob_button));
  probe->settle();
  EXPECT_FALSE(shown(kira_button));
  EXPECT_FALSE(shown(bob_button));
  EXPECT_NE(text("invite-list").find("Приглашён"), std::string::npos);

  ASSERT_TRUE(wait([&] { return shown("invite-notice"); }));
  EXPECT_EQ(text("invite-notice"), "Кира: Уже участник сервера или больше не в друзьях.");
  EXPECT_TRUE(shown(kira_button)) << "the failed friend's button comes back";
  EXPECT_FALSE(shown(bob_button)) << "Bob's mark stays while his invite is on its way";
  ASSERT_TRUE(wait([&] { return !shown("invite-notice"); })) << "a later success ends the notice";
  EXPECT_FALSE(shown(bob_button));

  // Kira once more, now for real: she joins and moves to the second section.
  ASSERT_TRUE(probe->click(kira_button));
  ASSERT_TRUE(wait([&] { return text("invite-list").find("Уже на сервере — 1") != std::string::npos; }));
  EXPECT_TRUE(wait([&] { return kira->state()->guild(g) != nullptr; }));
  EXPECT_GT(text("invite-list").find("Кира"), text("invite-list").find("Уже на сервере"));
  EXPECT_NE(text("invite-list").find("Участник"), std::string::npos);
  EXPECT_FALSE(shown("invite-notice"));
  ASSERT_TRUE(probe->click("dlg-done"));
  EXPECT_FALSE(root->ui.dialog);
}

}  // namespace
}  // namespace wj_desktop
