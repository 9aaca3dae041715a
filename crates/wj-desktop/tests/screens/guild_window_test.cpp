// The server screen in a real window on an X server, over the real core against the local test
// service, with other members as headless client cores of their own.
#include "window_rig.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using wj_core::ActionKind;
using wj_core::state::ActionStatus;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;

// Another member: a client core with no window.
struct Headless {
  // Members are destroyed in reverse order, so the directory holding the core's data outlives the
  // core. Keep it declared first.
  TempDir dir;
  std::optional<wj_core::Core> core;
  std::string id;

  // Needs a started core: both accessors go through the optional without a check. friend_of_alice
  // returns null when the start fails, so tests check that pointer before they use it.
  wj_core::StatePtr state() const { return core->handle().app_state.borrow(); }
  wj_core::CoreHandle handle() const { return core->handle(); }
  // The core is empty when start_core failed, hence the test. Stopping it here happens before any
  // member is destroyed, while its directory still exists.
  ~Headless() {
    if (core) core->stop();
  }
};

// Every test begins with Alice signed in, connected and looking at a real window. Alice acts
// through the window or root->core; the other members act through their own Headless cores.
class GuildOnService : public testing::WindowRig {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper. The wrapper makes SetUp stop as
    // well, so no later step runs on a half-built rig.
    ASSERT_NO_FATAL_FAILURE(start_service());
    alice_id = seed("alice", "Алиса");
    ASSERT_NO_FATAL_FAILURE(load_config());
    core = start_core(core_config(dir.path / "data" / "core"));
    ASSERT_TRUE(core);
    ASSERT_NO_FATAL_FAILURE(open_window());
    create_root(dir.path / "data", core->handle());
    probe->set_root(root);
    // Login waits until the window itself has seen the signed-out phase. The second wait asks for
    // the connection as well as the phase, because the tests depend on live updates from their
    // first line.
    ASSERT_TRUE(wait([&] { return root->snapshot->phase == SessionPhase::SignedOut; }));
    root->core->login("alice", wj_core::Secret("alice-password-1"));
    ASSERT_TRUE(wait([&] {
      return root->snapshot->phase == SessionPhase::SignedIn &&
             root->snapshot->connection.is<ConnectionStatus::Connected>();
    }));
  }

  std::string seed(const std::string& login, const std::string& name) { return seed_user(login, name).id; }
  // A signed-in, connected friend of Alice's.
  std::unique_ptr<Headless> friend_of_alice(const std::string& login, const std::string& name) {
    auto h = std::make_unique<Headless>();
    h->id = seed(login, name);
    h->core = start_core(core_config(h->dir.path / "core"));
    // Callers turn this null into a fatal failure with ASSERT_TRUE. The waits below use EXPECT
    // because gtest's fatal assertions are allowed only in functions returning void.
    if (!h->core) return nullptr;
    h->handle().login(login, wj_core::Secret(login + "-password-1"));
    EXPECT_TRUE(wait([&] { return h->state()->connection.is<ConnectionStatus::Connected>(); }));
    root->core->friends_request(login);
    // The account is newly seeded, so Alice's request is the only one waiting and index 0 is hers.
    EXPECT_TRUE(wait([&] { return h->state()->incoming.size() == 1; }));
    h->handle().friends_accept(h->state()->incoming[0].id);
    // Bob or Kira accepting is not enough: the tests look at Alice's window, so wait until her own
    // snapshot lists the friend.
    EXPECT_TRUE(wait([&] {
      for (const auto& f : root->snapshot->friends)
        if (f.user.login == login) return true;
      return false;
    }));
    return h;
  }
  // Alice's own server, shown in the window.
  GuildId make_guild() {
    // The new id is read from the view, since the window moves to a server once it is created.
    // Call this only while another kind of view is open: on a server's view the wait is already
    // satisfied and the id could be the earlier server's.
    root->core->guild_create("Клуб");
    EXPECT_TRUE(wait([&] { return root->ui.view.tag == View::Tag::Guild; }));
    return root->ui.view.guild;
  }
  // Polls Alice's snapshot until the server and a room with this exact name are both there. With
  // duplicate names the first in the list wins; after a timeout the test is marked failed and the
  // id is a default one.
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

  std::string alice_id;
};

TEST_F(GuildOnService, OwnerCreatesRenamesAndDeletesRooms) {
  const GuildId g = make_guild();
  ASSERT_TRUE(wait([&] { return shown("empty-create-room"); }));

  ASSERT_TRUE(probe->click("empty-create-room"));
  probe->type("Лобби");
  probe->key("enter");
  const RoomId lobby = room_named(g, "Лобби");
  // The snapshot can list the room before the window has drawn it, so the row is waited for
  // separately. This room is submitted with Enter, the next one with the dialog's button, to cover
  // both ways.
  ASSERT_TRUE(wait([&] { return !root->ui.dialog && shown("room-" + lobby.to_string()); }));
  EXPECT_TRUE(shown("lobby"));
  EXPECT_NE(text("guild-screen").find("1 участник · 1 комната"), std::string::npos);

  ASSERT_TRUE(probe->click("room-add"));
  probe->type("Общая");
  ASSERT_TRUE(probe->click("dlg-submit"));
  const RoomId common = room_named(g, "Общая");
  ASSERT_TRUE(wait([&] { return !root->ui.dialog && shown("room-" + common.to_string()); }));
  // A smaller top is higher on the screen: the newer room goes below the older one.
  EXPECT_LT(probe->bounds("room-" + lobby.to_string()).top(),
            probe->bounds("room-" + common.to_string()).top());

  // Renamed from the room menu: the field starts with the current name.
  right_click("room-" + lobby.to_string());
  ASSERT_TRUE(shown("rm-rename"));
  ASSERT_TRUE(probe->click("rm-rename"));
  ASSERT_TRUE(root->ui.dialog);
  EXPECT_EQ(app::text(root->fields.dialog_name), "Лобби");
  // The field already holds the old name. Selecting it all first makes the typed text replace that
  // name instead of being added to it.
  probe->key("ctrl-a");
  probe->type("Зал");
  probe->key("enter");
  // The row is looked up by room id, which a rename leaves alone; only its text changes.
  ASSERT_TRUE(wait([&] { return !root->ui.dialog && text("room-" + lobby.to_string()) == "Зал"; }))
      << text("room-" + lobby.to_string());

  right_click("room-" + common.to_string());
  ASSERT_TRUE(probe->click("rm-delete"));
  ASSERT_TRUE(probe->click("dlg-submit"));
  ASSERT_TRUE(wait([&] { return !shown("room-" + common.to_string()) && !root->ui.dialog; }));
  EXPECT_TRUE(shown("room-" + lobby.to_string()));
  // Two rooms less the deleted one: the count must fall back to the singular form.
  EXPECT_NE(text("guild-screen").find("1 участник · 1 комната"), std::string::npos);
}

TEST_F(GuildOnService, AMemberWhoseGatewayDropsGoesOffline) {
  auto bob = friend_of_alice("bob", "Борис");
  ASSERT_TRUE(bob);
  const GuildId g = make_guild();
  root->core->guild_invite(g, *wj_proto::UserId::parse(bob->id));
  const std::string row = "member-" + bob->id;
  // Bob accepts nothing here: the invite alone makes him a member, and his row appears.
  ASSERT_TRUE(wait([&] { return shown(row); }));
  // The two are Alice and Bob. The offline heading is left out altogether while nobody is offline.
  EXPECT_EQ(text("members-online"), "В сети — 2");
  EXPECT_FALSE(shown("members-offline"));

  // Bob's client cannot come back: the gateway answers 503 from now on.
  svc->script_http(wj_test::HttpRule::on("GET", "/v1/gateway", 503).repeat(0));
  // The 503 rule has to be in place before the drop, or Bob's client could reconnect at once and
  // stay online. The rule names no user; Alice is unaffected because her connection is never cut.
  auto conn = svc->wait_for_gateway(bob->id, 5s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(svc->drop_gateway(*conn));
  ASSERT_TRUE(wait([&] { return text("members-offline") == "Не в сети — 1"; })) << text("members");
  EXPECT_EQ(text("members-online"), "В сети — 1");
  // The row moves beneath the offline heading rather than disappearing: going offline does not end
  // membership.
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

  // The expected text differs from the "message" in the body: the window shows its own wording for
  // the refusal, not the service's.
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
    // A refused join must leave no voice state behind, or the window would act as if Alice were in
    // the room.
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
  // Both rules match the same method and path, so the order of the clicks decides who gets which
  // answer: Kira the 409, Bob the 204. The delays leave about 1.2 seconds in which her failure
  // shows while his invite is still pending.
  svc->script_http(wj_test::HttpRule::on("POST", path, 409)
                       .with_body(R"({"code":"conflict","message":"no"})")
                       .after(300ms));
  svc->script_http(wj_test::HttpRule::on("POST", path, 204).after(1500ms));
  const std::string kira_button = "inv-" + kira->id, bob_button = "inv-" + bob->id;
  ASSERT_TRUE(probe->click(kira_button));
  ASSERT_TRUE(probe->click(bob_button));
  // Only settles, without waiting for an answer: the buttons must give way to the mark on the
  // click itself, before the first reply at 300 ms.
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
  // Both scripted answers are used up, so this request reaches the service. The count is 1, not 2,
  // because Bob's 204 came from the script and never added him.
  ASSERT_TRUE(wait([&] { return text("invite-list").find("Уже на сервере — 1") != std::string::npos; }));
  EXPECT_TRUE(wait([&] { return kira->state()->guild(g) != nullptr; }));
  // find returns the first match, so Kira's name after this heading also means she is gone from
  // the section above it.
  EXPECT_GT(text("invite-list").find("Кира"), text("invite-list").find("Уже на сервере"));
  EXPECT_NE(text("invite-list").find("Участник"), std::string::npos);
  EXPECT_FALSE(shown("invite-notice"));
  ASSERT_TRUE(probe->click("dlg-done"));
  EXPECT_FALSE(root->ui.dialog);
}

}  // namespace
}  // namespace wj_desktop
