// Golden images of the sign-in pages, the dialogs, the menus and the home row at the default and the
// smallest window.
#include "golden.hpp"
#include "screen_rig.hpp"

namespace wj_desktop::testing {
namespace {

// One picture to draw. The setup callback runs on a fresh rig and leaves it in the wanted state,
// and regions lists element ids to compare by name. An empty list is fine, because Golden adds the
// whole window as a region of its own.
struct Scene {
  const char* name;
  bool with_core;
  std::function<void(ScreenRig&)> setup;
  std::vector<ui::ElementId> regions;
};

// A signed-in user with two servers, a live room, one request each way, a downloading update
// and three friends.
void home_state(ScreenRig& rig) {
  wj_proto::User me;
  me.id = id<UserId>(1), me.login = "anna", me.display_name = "Анна Петрова";
  rig.state.user = me;
  rig.state.connection.v = wj_core::state::ConnectionStatus::Connected{};
  wj_proto::Guild g;
  g.id = id<GuildId>(3), g.name = "сквер";
  wj_proto::Room room;
  room.id = id<RoomId>(4), room.name = "Болталка";
  g.rooms = {room};
  const char* names[] = {"Борис Орлов", "Вера", "Глеб Титов"};
  for (unsigned i = 0; i < 3; ++i) {
    wj_proto::Contact c;
    c.user.id = id<UserId>(10 + i), c.user.login = "u" + std::to_string(i), c.user.display_name = names[i];
    g.members.push_back(c);
    if (i < 2) g.presence.push_back({room.id, c.user.id, false, false});  // Глеб in no room
  }
  wj_proto::Guild other;
  // The full Unicode uppercase of ß is two letters, SS, so code that capitalises the first letter
  // of this name meets a result longer than its source.
  other.id = id<GuildId>(5), other.name = "ßchach";
  rig.state.guilds = std::vector{g, other};
  wj_proto::IncomingFriendRequest req;
  req.from = g.members[0].user;
  req.id.value.data[15] = 1;
  rig.state.incoming = std::vector{req};
  wj_proto::OutgoingFriendRequest out;
  out.id.value.data[15] = 2, out.login = "u2",
  out.created_at = *wj_proto::Time::parse("2025-03-05T23:30:00Z");
  rig.state.outgoing = std::vector{out};
  auto friend_of = [&](const wj_proto::Contact& c, bool online) {
    auto f = c;
    f.online = online;
    return f;
  };
  // The order differs from the member list and an offline friend stands between two online ones,
  // so the picture depends on how the list orders and groups them.
  rig.state.friends = std::vector{friend_of(g.members[1], true), friend_of(g.members[0], false),
                                  friend_of(g.members[2], true)};
  rig.state.invited_by = g.members[0].user.id;
  rig.signed_in();
  // The status is copied, changed and handed back, so its other fields keep the values the rig
  // gave them.
  auto st = rig.r().status_copy;
  st.state = wj_updater::update_state::Downloading{"0.2.0", 12345678, 45600000};
  rig.r().set_status(st);
  rig.redraw();
}

void friends_tab(ScreenRig& rig, FriendsTab tab) {
  home_state(rig);
  rig.r().ui.friends_tab = tab;
  rig.redraw();
}

// The home state where Анна owns "сквер", for the owner's menu and the server confirmations.
void owner_state(ScreenRig& rig) {
  home_state(rig);
  auto guilds = rig.state.guilds.to_vector();
  guilds[0].owner_id = id<UserId>(1);
  rig.state.guilds = guilds;
  rig.publish();
}

// The returned scene is kept in a static list long after this call, so the lambda owns its copies
// of the callback and the dialog. The state is prepared first and the dialog opened on top of it.
Scene confirm_scene(const char* name, std::function<void(ScreenRig&)> before, Dialog d) {
  return {name,
          true,
          [before = std::move(before), d](ScreenRig& rig) {
            before(rig);
            rig.r().open_dialog(d, rig.probe.window());
            rig.redraw();
          },
          {"dialog", "scrim"}};
}

// A function-local static is built on the first call, so the suite instantiation below can ask for
// its size whatever the order of static initialisation. Tests address scenes by index, so position
// in the list decides the window sizes a scene is drawn at.
const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"login",
       true,
       [](ScreenRig& rig) {
         rig.r().fields.login->set_content("alice");
         rig.r().fields.password->set_content("secret-pass");
       },
       {"art", "auth-form"}},
      {"register",
       true,
       [](ScreenRig& rig) {
         rig.r().set_auth_page(AuthPage::Register, rig.probe.window());
         // Typed as key input and not set through a field, so the text lands wherever the page
         // change left the focus.
         rig.probe.type("abcde-12345");
       },
       {"art", "auth-form"}},
      {"reset",
       true,
       [](ScreenRig& rig) { rig.r().set_auth_page(AuthPage::Reset, rig.probe.window()); },
       {"art", "auth-form"}},
      {"recovery",
       true,
       [](ScreenRig& rig) {
         rig.state.recovery_code = wj_core::Secret("K7M2Q-9XWPL-4TZ8R-HB3NC");
         rig.publish();
       },
       {"art", "auth-form"}},
      {"not-configured",
       false,
       [](ScreenRig& rig) { rig.ctx->config_error = "нет адреса сервера"; },
       {"art", "auth-form"}},
      {"create-server",
       true,
       [](ScreenRig& rig) {
         rig.signed_in();
         rig.r().open_dialog({dialog::CreateGuild{}}, rig.probe.window());
         rig.probe.type("Клуб");
       },
       {"dialog", "scrim"}},
      {"home", true, home_state, {"panel-name", "panel-login"}},
      {"friends-all", true, [](ScreenRig& rig) { friends_tab(rig, FriendsTab::All); }, {}},
      {"friends-requests", true, [](ScreenRig& rig) { friends_tab(rig, FriendsTab::Requests); }, {}},
      {"friends-add",
       true,
       [](ScreenRig& rig) {
         friends_tab(rig, FriendsTab::Add);
         rig.state.actions[ActionKind::FriendRequest] =
             failed(std::nullopt, "Пользователь с таким логином не найден.");
         rig.publish();
       },
       {}},
      {"confirm-remove-friend",
       true,
       [](ScreenRig& rig) {
         home_state(rig);
         rig.r().open_dialog(dialog::RemoveFriend{id<UserId>(10)}, rig.probe.window());
         rig.r().submit_dialog();  // the failure shown is the dialog's own request's
         rig.state.actions[ActionKind::FriendRemove] =
             failed(std::nullopt, "Недостаточно прав для этого действия.");
         rig.publish();
       },
       {"dialog", "scrim"}},
      {"confirm-delete-room",
       true,
       [](ScreenRig& rig) {
         home_state(rig);
         rig.r().open_dialog(dialog::DeleteRoom{id<RoomId>(4)}, rig.probe.window());
         rig.redraw();
       },
       {"dialog", "scrim"}},
      {"friend-menu",
       true,
       [](ScreenRig& rig) {
         home_state(rig);
         // The anchor is 10 px from the right edge of the 1280 window and beyond the edge of the
         // 960 one, so both images depend on how a menu is placed when it has no room to the
         // right.
         rig.r().ui.menu = Menu{menu_kind::Friend{id<UserId>(11), false}, {1270, 215}, std::nullopt};
         rig.redraw();
       },
       {}},
      {"friends-empty",
       true,
       [](ScreenRig& rig) {
         rig.state.user = wj_proto::User{id<UserId>(1), "anna", "Анна Петрова", {}};
         rig.signed_in();
       },
       {}},
      // From here on at the default size only.
      confirm_scene(
          "confirm-delete-server",
          [](ScreenRig& rig) {
            owner_state(rig);
            // The deletion is already pending when the dialog opens, so the picture shows the
            // dialog with its request under way.
            rig.state.actions[ActionKind::GuildDelete] = pending();
            rig.publish();
          },
          dialog::DeleteGuild{id<GuildId>(3)}),
      confirm_scene("confirm-kick", owner_state, dialog::Kick{id<GuildId>(3), id<UserId>(12)}),
      confirm_scene(
          "confirm-leave-server",
          [](ScreenRig& rig) {
            home_state(rig);
            auto guilds = rig.state.guilds.to_vector();
            // Борис becomes the owner, which makes Анна an ordinary member, the one who leaves a
            // server instead of deleting it.
            guilds[0].owner_id = id<UserId>(10);
            rig.state.guilds = guilds;
            rig.publish();
          },
          dialog::LeaveGuild{id<GuildId>(3)}),
      confirm_scene(
          "confirm-end-sessions",
          [](ScreenRig& rig) {
            home_state(rig);
            wj_proto::SessionInfo here, laptop, other;
            // Three sessions: the current one, one with a label and one without, so two remain for
            // the dialog to end.
            here.current = true, laptop.label = "Ноутбук", other.label = std::nullopt;
            rig.state.sessions = std::vector{here, laptop, other};
            rig.publish();
          },
          dialog::RevokeOtherSessions{}),
      confirm_scene("confirm-logout", home_state, dialog::Logout{}),
      {"server-menu",
       true,
       [](ScreenRig& rig) {
         owner_state(rig);
         // The one menu scene whose last field is set; the friend and member menus pass nullopt.
         rig.r().ui.menu = Menu{menu_kind::Guild{id<GuildId>(3)}, {80, 84}, std::size_t{2}};
         rig.redraw();
       },
       {"menu"}},
      {"member-menu",
       true,
       [](ScreenRig& rig) {
         owner_state(rig);
         rig.r().ui.menu = Menu{menu_kind::Member{id<GuildId>(3), id<UserId>(12)}, {900, 300}, std::nullopt};
         rig.redraw();
       },
       {"menu"}},
      {"requests-empty",
       true,
       [](ScreenRig& rig) {
         rig.state.user = wj_proto::User{id<UserId>(1), "anna", "Анна Петрова", {}};
         rig.signed_in();
         rig.r().ui.friends_tab = FriendsTab::Requests;
         rig.redraw();
       },
       {}},
      {"friends-all-invite-card",
       true,
       [](ScreenRig& rig) {
         rig.state.user = wj_proto::User{id<UserId>(1), "anna", "Анна Петрова", {}};
         wj_proto::Contact vera;
         vera.user.id = id<UserId>(11), vera.user.login = "vera", vera.user.display_name = "Вера";
         rig.state.friends = std::vector{vera};
         rig.state.invite_codes = {wj_core::Secret("K7M2Q-9XWPL"), wj_core::Secret("HB3NC-4TZ8R"),
                                   wj_core::Secret("QWERT-12345")};
         rig.signed_in();
         rig.r().ui.friends_tab = FriendsTab::All;
         rig.redraw();
       },
       {"invites-card"}},
  };
  return all;
}

// Scenes drawn at both window sizes; the rest only at the default one.
constexpr std::size_t kBothSizes = 14;

class Golden : public ::testing::TestWithParam<std::tuple<std::size_t, ui::Size>> {};

TEST_P(Golden, Matches) {
  const auto& [index, size] = GetParam();
  const Scene& scene = scenes()[index];
  ScreenRig rig(size, scene.with_core);
  scene.setup(rig);
  // Some setups change state or fields without drawing, so the frame is refreshed before regions
  // and pixels are read from it.
  rig.redraw();
  // The size is part of the image name, as in screens-home-960x600, so the two sizes of a scene do
  // not share a golden.
  const std::string name = std::string("screens-") + scene.name + "-" + std::to_string(int(size.width)) +
                           "x" + std::to_string(int(size.height));
  auto regions = ui_test::regions_of(rig.probe, scene.regions);
  // The whole window as one more region, so nothing outside the named parts goes unseen.
  regions.push_back({"whole", {{0, 0}, size}});
  EXPECT_TRUE(ui_test::matches_golden(rig.probe.image(), WJ_SCREENS_GOLDEN_DIR, name, regions));
}

// GoogleTest allows only letters, digits and underscores in these names, so friends-all becomes
// friends_all_1280. The width alone tells the sizes apart, so two sizes of equal width would
// clash.
std::string scene_name(const ::testing::TestParamInfo<std::tuple<std::size_t, ui::Size>>& info) {
  std::string n = scenes()[std::get<0>(info.param)].name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n + "_" + std::to_string(int(std::get<1>(info.param).width));
}

// Range leaves out its end, so this gives 14 scenes at two sizes, 28 tests.
INSTANTIATE_TEST_SUITE_P(Screens, Golden,
                         ::testing::Combine(::testing::Range<std::size_t>(0, kBothSizes),
                                            ::testing::Values(ui::Size{1280, 800}, ui::Size{960, 600})),
                         scene_name);
// Takes over at the index where the first suite stops and runs to the end of the list, so a scene
// appended there is picked up without touching this.
INSTANTIATE_TEST_SUITE_P(Overlays, Golden,
                         ::testing::Combine(::testing::Range<std::size_t>(kBothSizes, scenes().size()),
                                            ::testing::Values(ui::Size{1280, 800})),
                         scene_name);

}  // namespace
}  // namespace wj_desktop::testing
