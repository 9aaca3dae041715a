// The signed-in row: the server rail, the home sidebar, the user panel and the update card.
#include "../kit/components_support.hpp"
#include "screen_rig.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::state::ConnectionStatus;
namespace us = wj_updater::update_state;

// Ids are built from small numbers, so equal numbers give equal ids and a test can name a server
// again without keeping the object.
wj_proto::Guild guild(unsigned n, std::string name) {
  wj_proto::Guild g;
  g.id = id<GuildId>(n);
  g.name = std::move(name);
  return g;
}

// The display name always begins with "Имя", so the initials begin with "И" whatever the login is;
// the live rooms test relies on that.
wj_proto::Contact contact(unsigned n, std::string login) {
  wj_proto::Contact c;
  c.user.id = id<UserId>(n);
  c.user.login = login;
  c.user.display_name = "Имя " + login;
  c.online = true;
  return c;
}

// The user and the connection are filled in before signed_in(), so each test starts from a
// complete home screen. The user has id 1; the tests give other people other numbers.
struct HomeRig : ScreenRig {
  HomeRig() {
    wj_proto::User me;
    me.id = id<UserId>(1);
    me.login = "anna";
    me.display_name = "Анна Петрова";
    state.user = me;
    state.connection.v = ConnectionStatus::Connected{};
    signed_in();
  }
};

// One character may become two letters, as "ß" gives "SS". An emoji has no upper case and must
// come through whole although it takes several bytes, and an empty name gives an empty letter.
TEST(RailLetter, FullUpperCaseOfTheFirstCharacter) {
  const struct {
    const char* name;
    const char* letter;
  } cases[] = {{"alpha", "A"}, {"ёлка", "Ё"}, {"ßtraße", "SS"}, {"😀 смех", "😀"}, {"", ""}, {"Zed", "Z"}};
  for (const auto& c : cases) EXPECT_EQ(screens::shell::rail_letter(c.name), c.letter) << c.name;
}

TEST(UpdatePercent, HalvesAwayFromZeroNeverNegative) {
  // 0.995 is 99.5 percent and rounds up to 100, while 12345678 of 45600000 is about 27.07 and
  // gives 27. Negative input is held at 0, as the result is unsigned.
  EXPECT_EQ(screens::shell::update_percent(0.995f), 100u);
  EXPECT_EQ(screens::shell::update_percent(12345678.f / 45600000.f), 27u);
  EXPECT_EQ(screens::shell::update_percent(0.f), 0u);
  EXPECT_EQ(screens::shell::update_percent(-0.2f), 0u);
  EXPECT_EQ(screens::shell::update_percent(1.f), 100u);
}

TEST(RailTile, LookBySelectedAddAndHover) {
  const struct {
    // The initializers follow this order: selected, hovered, add. The add tile has no fill of its
    // own, and only a selected tile has the indicator.
    bool selected, hovered, add;
    const char* body;
    bool indicator;
  } cases[] = {
      {true, false, false, "#143540", true},  {false, false, true, "none", false},
      {false, true, false, "#2C3442", false}, {false, false, false, "#222834", false},
      {true, true, false, "#143540", true},  // selected wins over the forced hover
  };
  for (const auto& c : cases) {
    kit_test::Placed p(screens::shell::rail_tile("t", c.selected, c.hovered, c.add, ui::div()));
    const auto& n = p.node();
    EXPECT_EQ(n.c.bounds.size.width, 72);
    EXPECT_EQ(n.c.bounds.size.height, 44);
    // The indicator is the first child when present, which moves the body from index 0 to index 1.
    ASSERT_EQ(n.children.size(), c.indicator ? 2u : 1u);
    const auto& body = p.at({c.indicator ? 1u : 0u});
    EXPECT_EQ(kit_test::bg(body), c.body) << c.selected << c.hovered << c.add;
    EXPECT_EQ(kit_test::rel(p, body).origin.x, 14);
    if (c.indicator) {
      const auto mark = kit_test::rel(p, p.at({0}));
      // 8 above, 28 of mark and 8 below make up the tile's height of 44, so the mark is centred
      // vertically.
      EXPECT_EQ(mark.origin.y, 8);
      EXPECT_EQ(mark.size.height, 28);
      EXPECT_EQ(kit_test::bg(p.at({0})), "#3CC8E6");
    }
  }
}

TEST(Rail, TilesSelectionAndClicks) {
  HomeRig rig;
  EXPECT_TRUE(rig.shown("rail-home"));
  EXPECT_TRUE(rig.shown("rail-add"));
  EXPECT_EQ(rig.probe.find_all(ui::ElementId("rail-" + id<GuildId>(7).to_string())).size(), 0u);

  // Both servers have the same name and thus the same letter, so only the id in the element name
  // tells the tiles apart. The click below must open number 8, not the first match.
  rig.state.guilds = std::vector{guild(7, "ёжики"), guild(8, "ёжики")};
  rig.publish();
  const std::string a = "rail-" + id<GuildId>(7).to_string(), b = "rail-" + id<GuildId>(8).to_string();
  EXPECT_EQ(a, "rail-00000000-0000-0000-0000-000000000007");
  EXPECT_EQ(rig.probe.text(a), "Ё");
  EXPECT_EQ(rig.probe.text(b), "Ё");
  const auto add = rig.probe.find("rail-add"), second = rig.probe.find(b);
  ASSERT_TRUE(add && second);
  EXPECT_GT(add->bounds.top(), second->bounds.top()) << "servers sit between home and add";

  ASSERT_TRUE(rig.probe.click(b));
  EXPECT_EQ(rig.r().ui.view, View::of_guild(id<GuildId>(8)));
  // Choosing a server replaces the home sidebar; the home tile brings it back.
  EXPECT_FALSE(rig.shown("sidebar-home"));

  ASSERT_TRUE(rig.probe.click("rail-home"));
  EXPECT_EQ(rig.r().ui.view, View::friends());
  EXPECT_TRUE(rig.shown("sidebar-home"));

  ASSERT_TRUE(rig.probe.click("rail-add"));
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_TRUE(rig.r().ui.dialog->is<dialog::CreateGuild>());
  EXPECT_TRUE(rig.take_of<Command::GuildCreate>().empty()) << "the tile only opens the dialog";
}

TEST(UserPanel, ConnectionDecidesDotLineAndButtons) {
  HomeRig rig;
  EXPECT_EQ(rig.probe.text("panel-name"), "Анна Петрова");
  EXPECT_EQ(rig.probe.text("panel-login"), "anna");
  // Drops the commands sent so far, so the checks below see only what the clicks cause.
  rig.take();
  ASSERT_TRUE(rig.probe.click("panel-mic"));
  ASSERT_TRUE(rig.probe.click("panel-deaf"));
  auto mic = rig.take_of<Command::SetMicMuted>();
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_TRUE(mic[0].muted);

  // A click only sends a command and nothing here carries it out, so the test changes the setting
  // and publishes it by hand.
  rig.state.settings.deafened = true;
  rig.publish();
  rig.take();
  ASSERT_TRUE(rig.probe.click("panel-deaf"));
  auto deaf = rig.take_of<Command::SetDeafened>();
  ASSERT_EQ(deaf.size(), 1u);
  EXPECT_FALSE(deaf[0].deafened) << "the click asks for the negation of the published setting";

  // These three states keep the login on the second line and differ from the connected one only in
  // that the buttons do nothing. OfflineUntil, tested after the loop, replaces the login with a
  // notice.
  for (auto quiet :
       {ConnectionStatus{ConnectionStatus::Connecting{}}, ConnectionStatus{ConnectionStatus::Offline{}},
        ConnectionStatus{ConnectionStatus::Reconnecting{2}}}) {
    rig.state.connection = quiet;
    rig.publish();
    EXPECT_EQ(rig.probe.text("panel-login"), "anna");
    // The results of the clicks are ignored on purpose: what matters is that no command of any
    // type comes out.
    rig.probe.click("panel-mic");
    rig.probe.click("panel-deaf");
    EXPECT_TRUE(rig.take().empty()) << "no command while not connected";
  }
  rig.state.connection.v = ConnectionStatus::OfflineUntil{std::chrono::steady_clock::now() + 30s};
  rig.publish();
  EXPECT_EQ(rig.probe.text("panel-login"), "Нет связи");

  rig.state.user.reset();
  rig.publish();
  EXPECT_FALSE(rig.shown("user-panel"));
}

TEST(UserPanel, SettingsOpensSoundAndKeepsTheBackView) {
  HomeRig rig;
  rig.r().go(View::invites());
  // Moving to the invites view may send commands of its own. Settling and then emptying the queue
  // leaves only those that opening the settings causes.
  rig.probe.settle();
  rig.take();
  ASSERT_TRUE(rig.probe.click("panel-settings"));
  EXPECT_EQ(rig.r().ui.view, View::settings(SettingsPage::Sound));
  EXPECT_EQ(rig.r().ui.back_view, View::invites());
  EXPECT_EQ(rig.take_of<Command::RefreshDevices>().size(), 1u);
}

TEST(UpdateCard, ThreeLooksAndNoneOtherwise) {
  HomeRig rig;
  // The update status is kept apart from the core state, so publish() would not carry it. This
  // copies the current status, replaces only its state and redraws.
  auto with = [&](wj_updater::UpdateState s) {
    auto st = rig.r().status_copy;
    st.state = std::move(s);
    rig.r().set_status(st);
    rig.redraw();
  };
  EXPECT_FALSE(rig.shown("update-card"));
  // Amounts are in decimal megabytes with a decimal comma: 12345678 bytes is 12,3. Binary units
  // would give 11,8.
  with(us::Downloading{"0.2.0", 12345678, 45600000});
  EXPECT_EQ(rig.probe.text("update-amount"), "12,3 из 45,6 МБ");
  EXPECT_EQ(rig.probe.text("update-percent"), "27 %");
  EXPECT_NE(rig.probe.text("update-card").find("Загрузка версии 0.2.0"), std::string::npos);
  // An unknown total of 0 must show 0 %, not the result of dividing zero by zero.
  with(us::Downloading{"0.2.0", 0, 0});
  EXPECT_EQ(rig.probe.text("update-amount"), "0,0 из 0,0 МБ");
  EXPECT_EQ(rig.probe.text("update-percent"), "0 %");

  with(us::Ready{"0.2.0"});
  EXPECT_NE(rig.probe.text("update-card").find("Доступна версия 0.2.0"), std::string::npos);
  int restarts = 0;
  // Starts as true so that the false checked below can only have come from the callback.
  bool after_room = true;
  rig.r().restart_into_update = [&](Root&, bool a) { ++restarts, after_room = a; };
  ASSERT_TRUE(rig.probe.click("update-restart"));
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(after_room);

  // The update is still ready; only the voice state is new. While the user is in a room the card
  // keeps its place but offers no restart button and uses another text.
  rig.state.voice = wj_core::state::VoiceState{};
  rig.publish();
  EXPECT_FALSE(rig.shown("update-restart"));
  EXPECT_NE(plain(rig.probe.text("update-card")).find("Версия 0.2.0 загружена"), std::string::npos);

  with(us::Applying{"0.2.0"});
  EXPECT_FALSE(rig.shown("update-card"));
}

TEST(HomeSidebar, CountersFollowRequestsAndInvites) {
  HomeRig rig;
  EXPECT_EQ(rig.probe.text("nav-friends"), "Друзья");
  EXPECT_EQ(rig.probe.text("nav-invites"), "Приглашения");

  wj_proto::IncomingFriendRequest req;
  req.from = contact(5, "boris").user;
  // The same request twice still counts as 2: the badge counts entries, not distinct people. A
  // count of zero shows no number at all.
  rig.state.incoming = std::vector{req, req};
  rig.state.invite_codes = {wj_proto::Secret("AAAAA-BBBBB")};
  rig.publish();
  EXPECT_EQ(rig.probe.text("nav-friends"), "Друзья 2");
  EXPECT_EQ(rig.probe.text("nav-invites"), "Приглашения 1") << "codes count until the list is loaded";

  // The code from before is still in the state, yet the badge goes: once the list is loaded it
  // alone decides, and its one invite is used.
  wj_proto::InviteInfo used;
  used.state = wj_proto::InviteState::Used;
  rig.state.invites = std::vector{used};
  rig.publish();
  EXPECT_EQ(rig.probe.text("nav-invites"), "Приглашения") << "a loaded list with no free invite: no badge";

  rig.take();
  ASSERT_TRUE(rig.probe.click("nav-invites"));
  EXPECT_EQ(rig.r().ui.view, View::invites());
  EXPECT_EQ(rig.take_of<Command::LoadInvites>().size(), 1u);
}

TEST(HomeSidebar, LiveRoomsAndJoin) {
  HomeRig rig;
  EXPECT_TRUE(rig.shown("live-empty"));

  auto g = guild(3, "Дом");
  wj_proto::Room quiet, live;
  quiet.id = id<RoomId>(1), quiet.name = "Тишина", quiet.position = 0;
  live.id = id<RoomId>(2), live.name = "Болталка", live.position = 1;
  g.rooms = {quiet, live};
  // Numbers 10 to 16 make seven members, all present in the second room, which is one more than
  // the avatars shown.
  for (unsigned i = 10; i < 17; ++i) {
    g.members.push_back(contact(i, "u" + std::to_string(i)));
    g.presence.push_back({live.id, id<UserId>(i), false, false});
  }
  g.presence.push_back({quiet.id, id<UserId>(99), false, false});  // not a member: skipped
  rig.state.guilds = std::vector{g};
  rig.publish();
  EXPECT_FALSE(rig.shown("live-empty"));
  const std::string quiet_join = "live-join-" + quiet.id.to_string();
  const std::string live_join = "live-join-" + live.id.to_string();
  // The only presence in this room belongs to someone who is not a member, so it counts as empty
  // and gets no join button.
  EXPECT_FALSE(rig.shown(quiet_join));
  ASSERT_TRUE(rig.shown(live_join));
  EXPECT_NE(rig.probe.text("live-rooms").find("Болталка"), std::string::npos);
  // Six avatars with their initials, the seventh member left out.
  const std::string text = rig.probe.text("live-rooms");
  // Neither the server's name nor the rooms' names contain this capital letter; it is the first
  // initial of the members' display names.
  EXPECT_NE(text.find("И"), std::string::npos);

  rig.take();
  ASSERT_TRUE(rig.probe.click(live_join));
  // One click does two things: it opens the server's view and sends a single join for that room.
  EXPECT_EQ(rig.r().ui.view, View::of_guild(g.id));
  auto joins = rig.take_of<Command::RoomJoin>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, live.id);
}

}  // namespace
}  // namespace wj_desktop::testing
