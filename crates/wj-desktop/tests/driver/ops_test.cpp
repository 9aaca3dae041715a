// The driver's fields, actions and conditions on a real Root in a headless window, over a core
// whose commands and snapshots the test holds.
#include <gtest/gtest.h>

#include "../shell/root_rig.hpp"
#include "wj_desktop/autopilot.hpp"

namespace wj_desktop::autopilot {
namespace {

using testing::id;
using testing::Rig;
using wj_core::Command;

// Checks the driver's set_text, check and press against a Root held by a Rig. The test edits
// rig.state and publishes it, then asks the driver for a condition or an action; results are read
// from the Root's fields and ui, or from the commands collected by the rig. Edits to the state
// matter to the driver only after publish, and commands stay queued until taken, so the order of
// populate, take and press decides what each assertion sees. Failures are compared by their exact
// Russian text, because scripts print it to the user.
wj_proto::Contact member(unsigned n, std::string login, bool online = false) {
  wj_proto::Contact c;
  c.user.id = id<wj_core::UserId>(n);
  c.user.login = std::move(login);
  c.online = online;
  return c;
}

// Alice signed in with a friend bob; one server whose member carol is no friend, with the room
// "Общая комната" where alice and bob are.
void populate(Rig& rig) {
  auto& s = rig.state;
  s.phase = wj_core::state::SessionPhase::SignedIn;
  s.user = wj_proto::User{id<wj_core::UserId>(1), "alice", "Алиса", {}};
  // bob is online here but offline in the member list below, so friend_online has to be answered
  // from the friends.
  s.friends = std::vector<wj_proto::Contact>{member(2, "bob", true)};
  auto g = testing::guild(1, {{1, "Общая комната"}, {2, "Тихая"}});
  g.members = {member(1, "alice"), member(2, "bob"), member(3, "carol")};
  wj_proto::RoomPresence me, bob;
  // Both presences share room 1, which is also the voice room, and that gives the count of 2 for
  // the people condition.
  me.room_id = bob.room_id = id<wj_core::RoomId>(1);
  me.user_id = id<wj_core::UserId>(1);
  bob.user_id = id<wj_core::UserId>(2);
  // The only muted participant: mic_seen is true for bob and false for alice because of this.
  bob.mic_muted = true;
  g.presence = {me, bob};
  s.guilds = std::vector<wj_proto::Guild>{g};
  s.voice = wj_core::state::VoiceState{};
  s.voice->guild = g.id;
  s.voice->room = id<wj_core::RoomId>(1);
  s.voice->media = wj_core::state::MediaStatus::Connected;
  s.connection.v = wj_core::state::ConnectionStatus::Connected{true};
  // Until this call the changes exist only in the rig's own state.
  rig.publish();
}

TEST(DriverOps, TypeFillsEveryNamedFieldAndRefusesOthers) {
  Rig rig;
  auto& f = rig.r().fields;
  // Pointers into the Root's fields let the loop read back the same entity that set_text should
  // have filled; they are valid as long as the rig lives.
  const std::vector<std::pair<std::string, const ui::Entity<TextInput>*>> names = {
      {"login", &f.login},           {"password", &f.password},   {"reg_invite", &f.invite_code},
      {"reg_login", &f.reg_login},   {"reg_name", &f.reg_name},   {"reg_password", &f.reg_password},
      {"add_friend", &f.add_friend}, {"dlg_name", &f.dialog_name}};
  for (const auto& [name, field] : names) {
    ASSERT_TRUE(set_text(rig.r(), name, "text " + name)) << name;
    EXPECT_EQ(app::text(*field), "text " + name);
  }
  // Empty text is a legal value and replaces the old content, so a script can clear a field.
  ASSERT_TRUE(set_text(rig.r(), "password", ""));
  EXPECT_EQ(app::text(f.password), "");
  EXPECT_EQ(set_text(rig.r(), "friend_search", "x").error(), "нет поля friend_search");
}

TEST(DriverOps, ConditionsReadTheSnapshot) {
  Rig rig;
  // Before any state is published the answer is a definite false, not an error, so a waiting
  // script can keep asking.
  EXPECT_EQ(check(rig.r(), "online", ""), false);
  EXPECT_EQ(check(rig.r(), "signed_in", ""), false);
  populate(rig);
  struct Case {
    std::string cond, arg;
    bool want;
  };
  // Names must match in full: "Сервер 1" is found while its beginning "Сервер" is not, and the
  // same holds for rooms. carol shares the server with alice, yet the friend condition is false
  // for her. A count may carry a plus sign, so "2" and "+2" mean the same.
  for (const auto& c : std::vector<Case>{{"signed_in", "", true},
                                         {"recovery", "", false},
                                         {"online", "", true},
                                         {"media", "", true},
                                         {"guild", "Сервер 1", true},
                                         {"guild", "Сервер", false},
                                         {"room", "Общая комната", true},
                                         {"room", "Общая", false},
                                         {"friend", "bob", true},
                                         {"friend", "carol", false},
                                         {"friend_online", "bob", true},
                                         {"request_in", "", false},
                                         {"people", "2", true},
                                         {"people", "+2", true},
                                         {"people", "3", false},
                                         {"mic_seen", "bob", true},
                                         {"mic_seen", "alice", false},
                                         {"speaking", "bob", false},
                                         {"report_sent", "", false},
                                         {"report_ready", "", false}}) {
    auto got = check(rig.r(), c.cond, c.arg);
    // The assertion separates a false answer from an error, and must come before got is
    // dereferenced.
    ASSERT_TRUE(got) << c.cond << " " << c.arg << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.cond << " " << c.arg;
  }
  // A bad argument or an unknown condition is an error rather than false; otherwise a script with
  // a typo would wait out its whole limit.
  EXPECT_EQ(check(rig.r(), "people", "").error(), "пустой текст");
  EXPECT_EQ(check(rig.r(), "speaking_now", "").error(), "неизвестное условие speaking_now");

  // A pending recovery code is not yet signed in.
  rig.state.recovery_code = wj_proto::Secret("R-1");
  // The phase is still SignedIn, so the code alone turns signed_in off and recovery on.
  rig.publish();
  EXPECT_EQ(check(rig.r(), "signed_in", ""), false);
  EXPECT_EQ(check(rig.r(), "recovery", ""), true);

  // Speaking comes from the speaking snapshot, by the participant's user id.
  wj_core::Speaking sp;
  // Only bob has an entry; alice, who has none, counts as silent.
  sp.remote[id<wj_core::UserId>(2)] = wj_core::state::Level{-20, true};
  auto ptr = std::make_shared<const wj_core::Speaking>(sp);
  rig.speaking->send(ptr);
  // Comparing pointers proves that this very snapshot has reached the Root before the conditions
  // are read.
  rig.wait_until([&] { return rig.r().speaking == ptr; });
  EXPECT_EQ(check(rig.r(), "speaking", "bob"), true);
  EXPECT_EQ(check(rig.r(), "speaking", "alice"), false);
}

TEST(DriverOps, ActionsUseRootsOperations) {
  Rig rig;
  populate(rig);
  // Drops the commands queued so far, so that the later checks see only what the presses sent.
  rig.take();
  auto press_ = [&](std::string_view action, std::string_view arg = "") {
    return press(rig.r(), action, arg, rig.probe.window());
  };

  // create_room and invite need a server view.
  EXPECT_EQ(press_("create_room", "Новая").error(), "не на сервере");
  EXPECT_EQ(press_("invite", "bob").error(), "не на сервере");
  EXPECT_EQ(press_("guild", "Сервер 2").error(), "нет такого сервера");
  // Opening the server is what makes create_room and invite possible below; the same create_room
  // press failed just above.
  ASSERT_TRUE(press_("guild", "Сервер 1"));
  EXPECT_EQ(rig.r().ui.view, View::of_guild(id<wj_core::GuildId>(1)));

  // carol is only a member of the server, not a friend: still found.
  ASSERT_TRUE(press_("invite", "carol"));
  EXPECT_EQ(press_("invite", "dave").error(), "нет такого друга");
  ASSERT_TRUE(press_("create_room", "Новая комната"));
  ASSERT_TRUE(press_("join", "Тихая"));
  EXPECT_EQ(press_("join", "Нет").error(), "нет такой комнаты");
  // The flags gather over the whole batch, so neither the order of the commands nor extra ones
  // between them matter. Each flag also checks the payload: carol is user 3 and "Тихая" is room 2.
  bool invited_carol = false, joined = false, created = false;
  for (auto& c : rig.take()) {
    if (auto* g = std::get_if<Command::GuildInvite>(&c.v)) invited_carol |= g->user == id<wj_core::UserId>(3);
    if (auto* j = std::get_if<Command::RoomJoin>(&c.v)) joined |= j->room == id<wj_core::RoomId>(2);
    if (auto* r = std::get_if<Command::RoomCreate>(&c.v)) created |= r->name == "Новая комната";
  }
  EXPECT_TRUE(invited_carol);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(created);

  ASSERT_TRUE(press_("mic"));
  auto mics = rig.take_of<Command::SetMicMuted>();
  ASSERT_EQ(mics.size(), 1u);
  // The command carries the wanted state, not a toggle: the first press from an open microphone
  // asks for muted.
  EXPECT_TRUE(mics[0].muted);

  EXPECT_EQ(press_("accept_request").error(), "нет входящих заявок");
  wj_proto::IncomingFriendRequest req;
  // The id 7 belongs to the request, not to the user who sent it, and the accept command must
  // carry it.
  req.id = id<wj_core::state::FriendRequestId>(7);
  req.from.login = "dave";
  rig.state.incoming = std::vector<wj_proto::IncomingFriendRequest>{req};
  rig.publish();
  ASSERT_TRUE(press_("accept_request"));
  auto accepts = rig.take_of<Command::FriendAccept>();
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].id, id<wj_core::state::FriendRequestId>(7));

  ASSERT_TRUE(press_("participant_menu", "bob"));
  ASSERT_TRUE(rig.r().ui.menu);
  // A script has no pointer position, so the menu opens at a fixed point, pinned here exactly.
  EXPECT_EQ(rig.r().ui.menu->anchor, (ui::Point{664, 452}));
  EXPECT_TRUE(std::holds_alternative<menu_kind::Participant>(rig.r().ui.menu->kind));
  EXPECT_EQ(press_("participant_menu", "dave").error(), "нет такого участника");
  // Changing the view also closes the menu that was opened above.
  ASSERT_TRUE(press_("friends"));
  EXPECT_FALSE(rig.r().ui.menu);
  EXPECT_EQ(rig.r().ui.view, View::friends());
  ASSERT_TRUE(press_("tab_requests"));
  EXPECT_EQ(rig.r().ui.friends_tab, FriendsTab::Requests);
  EXPECT_EQ(press_("dance").error(), "неизвестное действие dance");
}

TEST(DriverOps, WithoutACoreActionsStillSucceed) {
  // With false the rig has no core to take commands, yet each of these actions must report
  // success.
  Rig rig(false);
  for (const auto* a : {"mic", "noise_off", "ack_recovery", "login", "leave", "close_menu", "close_dialog"})
    EXPECT_TRUE(press(rig.r(), a, "", rig.probe.window())) << a;
  // Switching the page changes only the window's own state, so the effect is visible even here.
  ASSERT_TRUE(press(rig.r(), "page_register", "", rig.probe.window()));
  EXPECT_EQ(rig.r().ui.auth_page, AuthPage::Register);
}

}  // namespace
}  // namespace wj_desktop::autopilot
