// The confirmation dialogs and the request-list failure notice.
#include "screen_rig.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop::testing {
namespace {

// Ids, logins and names are chosen by the caller so that the expected texts can be told apart;
// everything else in the contact keeps its default.
wj_proto::Contact member(unsigned n, std::string login, std::string name) {
  wj_proto::Contact c;
  c.user.id = id<UserId>(n);
  c.user.login = std::move(login);
  c.user.display_name = std::move(name);
  return c;
}

// A signed-in client with one server, one friend and three sessions. The user has id 1 and the
// server belongs to user 11, so in the starting state the user owns no server; tests that need
// ownership change it.
struct ConfirmRig : ScreenRig {
  wj_proto::Guild g;
  ConfirmRig() {
    wj_proto::User me;
    me.id = id<UserId>(1), me.login = "anna", me.display_name = "Анна";
    state.user = me;
    g.id = id<GuildId>(3), g.name = "сквер", g.owner_id = id<UserId>(11);
    // Gives members 10 to 14 with logins u0 to u4. The owner, id 11, is therefore "Член 1", and
    // the friend with id 20 is not a member.
    for (unsigned i = 0; i < 5; ++i)
      g.members.push_back(member(10 + i, "u" + std::to_string(i), "Член " + std::to_string(i)));
    wj_proto::Room a, b, c;
    a.id = id<RoomId>(1), a.name = "Кухня", b.id = id<RoomId>(2), b.name = "Зал", c.id = id<RoomId>(3),
    c.name = "Сад";
    g.rooms = {a, b, c};
    // Members 10 and 12 are in room 1 and nobody is in the other two, which gives the room dialog
    // one case with people to disconnect and one without.
    g.presence = {{a.id, id<UserId>(10), false, false}, {a.id, id<UserId>(12), false, false}};
    // The state gets a copy of the server. A test that edits g afterwards must put it into the
    // state again and publish, or the screen keeps the old one.
    state.guilds = std::vector{g};
    state.friends = std::vector{member(20, "bob", "Боб")};
    wj_proto::SessionInfo here, one, two;
    // The current session must not be counted among the others. The one without a label checks the
    // fallback name, "Устройство".
    here.current = true, one.label = "Ноутбук", two.label = std::nullopt;
    state.sessions = std::vector{here, one, two};
    signed_in();
  }
  // Returns the text after the screen has settled, since before that the dialog may not have been
  // drawn.
  std::string open(Dialog d) {
    r().open_dialog(std::move(d), probe.window());
    probe.settle();
    return plain(probe.text("dialog"));
  }
};

// One device needs no number, the small counts are spelled out, and zero and larger counts fall
// back to digits with the plural form.
TEST(DevicesPhrase, Forms) {
  EXPECT_EQ(screens::overlays::devices_phrase(1), "другом устройстве");
  EXPECT_EQ(screens::overlays::devices_phrase(2), "двух других устройствах");
  EXPECT_EQ(screens::overlays::devices_phrase(4), "четырёх других устройствах");
  EXPECT_EQ(screens::overlays::devices_phrase(0), "0 других устройствах");
  EXPECT_EQ(screens::overlays::devices_phrase(7), "7 других устройствах");
}

TEST(Confirm, EachKindNamesItsObject) {
  ConfirmRig rig;
  // The expected parts follow from the fixture: user 13 is the fourth member, so "Член 3" and u3,
  // and room 1 counts its two present members out of 10. Server 9 does not exist; its dialog must
  // still open, with zero members and an empty owner.
  const struct {
    Dialog d;
    std::vector<const char*> parts;
  } cases[] = {
      {dialog::RemoveFriend{id<UserId>(20)},
       {"Удалить из друзей?", "Боб и вы пропадёте", "bob", "Удалить из друзей"}},
      {dialog::DeleteGuild{id<GuildId>(3)},
       {"Удалить сервер?", "сквер", "5 участников · 3 комнаты", "Удалить сервер"}},
      {dialog::Kick{id<GuildId>(3), id<UserId>(13)},
       {"Исключить с сервера?", "Член 3 потеряет доступ к серверу «сквер»", "u3", "Исключить"}},
      {dialog::DeleteRoom{id<RoomId>(1)},
       {"Удалить комнату?", "Член 0 и Член 2, которые сейчас в ней, будут отключены.", "Кухня",
        "сквер · сейчас в комнате 2 из 10"}},
      {dialog::DeleteRoom{id<RoomId>(2)}, {"Комната удалится навсегда.", "сейчас в комнате 0 из 10"}},
      {dialog::LeaveGuild{id<GuildId>(3)}, {"Покинуть сервер?", "5 участников · владелец — Член 1"}},
      {dialog::LeaveGuild{id<GuildId>(9)}, {"0 участников · владелец — "}},
      {dialog::RevokeOtherSessions{},
       {"Завершить остальные сессии?", "На двух других устройствах придётся войти заново.", "2 устройства",
        "Ноутбук и Устройство", "Завершить сессии"}},
      {dialog::Logout{}, {"Выйти из учётной записи?", "Анна", "anna", "Выйти"}},
  };
  for (const auto& c : cases) {
    const std::string text = rig.open(c.d);
    for (const char* part : c.parts)
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n in: " << text;
    EXPECT_TRUE(rig.shown("dlg-submit"));
    // Closes the dialog so that the next case cannot be satisfied by text left from this one.
    rig.r().close_dialog();
  }
}

TEST(Confirm, ServerTilesKeepALeadingBlank) {
  // Own servers whose names start with a blank: the tile shows the blank, not the first letter
  // after it (only the create-server preview trims).
  ConfirmRig rig;
  // The second server already has the friend as a member, so the submenu has to mark it as such,
  // while the first has no mark.
  wj_proto::Guild other;
  other.id = id<GuildId>(4), other.name = " ель", other.owner_id = id<UserId>(1);
  other.members = {member(20, "bob", "Боб")};
  // Making the user the owner is what puts the server into the submenu of own servers.
  rig.g.name = " ива", rig.g.owner_id = id<UserId>(1);
  rig.state.guilds = std::vector{rig.g, other};
  rig.publish();
  // The run of three blanks is the tile's letter, which is itself a blank, then the blank between
  // two texts, then the one that starts the name. A trimmed tile would put a letter first. In the
  // submenu the heading adds one more separator, hence four.
  const struct {
    std::function<void(Root&)> open;
    std::string id;
    std::string starts;
  } cases[] = {
      {[&](Root& r) { r.open_dialog(dialog::DeleteGuild{id<GuildId>(3)}, rig.probe.window()); }, "dlg-object",
       "   ива"},
      {[&](Root& r) { r.open_dialog(dialog::LeaveGuild{id<GuildId>(3)}, rig.probe.window()); }, "dlg-object",
       "   ива"},
      {[](Root& r) {
         r.ui.menu = Menu{menu_kind::Friend{id<UserId>(20), true}, {900, 200}, std::nullopt};
       },
       "sub-" + id<GuildId>(3).to_string(), "   ива"},
      {[](Root& r) {
         r.ui.menu = Menu{menu_kind::Friend{id<UserId>(20), true}, {900, 200}, std::nullopt};
       },
       "servers-submenu", "Ваши серверы    ива    ель уже участник"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A dialog or menu left from the previous case would otherwise still be on screen when the
    // next one is read.
    rig.r().close_dialog();
    rig.r().ui.menu.reset();
    c.open(rig.r());
    rig.redraw();
    const std::string text = plain(rig.probe.text(c.id));
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test; a plain find would accept the text with something before the blanks.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << "'" << text << "'";
  }
}

TEST(Confirm, RemoveFriendSendsAndKeepsOpenOnFailure) {
  ConfirmRig rig;
  rig.open(dialog::RemoveFriend{id<UserId>(20)});
  rig.take();
  ASSERT_TRUE(rig.probe.click("dlg-submit"));
  auto sent = rig.take_of<Command::FriendRemove>();
  ASSERT_EQ(sent.size(), 1u);

  // The answer to the command is played by hand: first pending, then failed.
  rig.state.actions[ActionKind::FriendRemove] = pending();
  rig.publish();
  rig.probe.click("dlg-submit");
  EXPECT_TRUE(rig.take_of<Command::FriendRemove>().empty()) << "pending: the button is disabled";

  rig.state.actions[ActionKind::FriendRemove] = failed(std::nullopt, "Недостаточно прав.");
  rig.publish();
  // Checked before the error text because the dialog has to survive the failure for the user to
  // read the reason and try again.
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_EQ(plain(rig.probe.text("dlg-error")), "Недостаточно прав.");
}

TEST(Requests, FailedAcceptShowsItsMessage) {
  ConfirmRig rig;
  rig.r().ui.friends_tab = FriendsTab::Requests;
  // There are no requests in the list yet, so the notice cannot depend on a row to hang on to; the
  // second half repeats the check with one.
  rig.state.actions[ActionKind::FriendAccept] = failed(std::nullopt, "Заявка уже не действует.");
  rig.publish();
  EXPECT_EQ(plain(rig.probe.text("requests-notice")), "Заявка уже не действует.")
      << "also over the empty state";
  wj_proto::IncomingFriendRequest in;
  in.from = member(30, "zed", "Зед").user;
  rig.state.incoming = std::vector{in};
  rig.publish();
  EXPECT_EQ(plain(rig.probe.text("requests-notice")), "Заявка уже не действует.");
}

// Accept, decline and cancel share one notice. The statuses stay in the state from step to step,
// so several can be failed at once, and the notice has to follow the order in which they arrived.
TEST(Requests, NoticeShowsTheLatestFailure) {
  ConfirmRig rig;
  rig.r().ui.friends_tab = FriendsTab::Requests;
  wj_proto::IncomingFriendRequest in;
  in.from = member(30, "zed", "Зед").user;
  rig.state.incoming = std::vector{in};
  const struct {
    ActionKind kind;
    ActionStatus status;
    const char* notice;  // none: no notice
  } steps[] = {
      {ActionKind::FriendAccept, failed(std::nullopt, "Заявка уже не действует."),
       "Заявка уже не действует."},
      {ActionKind::FriendDecline, pending(), "Заявка уже не действует."},
      {ActionKind::FriendDecline, failed(std::nullopt, "Сеть недоступна."), "Сеть недоступна."},
      {ActionKind::FriendCancel, failed(std::nullopt, "Не найдено."), "Не найдено."},
      {ActionKind::FriendAccept, failed(std::nullopt, "Ошибка сервера."), "Ошибка сервера."},
      {ActionKind::FriendDecline, failed(std::nullopt, "Сеть недоступна снова."), "Сеть недоступна снова."},
      // Its own retry succeeds: the older failures of the other two are not brought back.
      {ActionKind::FriendDecline, {ActionStatus::Done{}}, nullptr},
  };
  // Publishing after every single change matters: it is how the screen sees which failure came
  // last. Setting several statuses before one publish would lose that order.
  for (const auto& step : steps) {
    rig.state.actions[step.kind] = step.status;
    rig.publish();
    if (step.notice)
      EXPECT_EQ(plain(rig.probe.text("requests-notice")), step.notice);
    else
      EXPECT_FALSE(rig.shown("requests-notice")) << rig.probe.text("requests-notice");
  }
}

TEST(Menus, FriendMenuPlacedInsideAndRemoveOpensTheDialog) {
  ConfirmRig rig;
  // Opened at x = 1270, a menu 240 px wide would run to 1510. It has to be moved left to span 1032
  // to 1272, leaving the 8 px margin of a 1280 px window.
  rig.r().ui.menu = Menu{menu_kind::Friend{id<UserId>(20), false}, {1270, 300}, std::nullopt};
  rig.redraw();
  const auto panel = rig.probe.find("menu");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->bounds.size.width, 240) << "no own server: the narrow menu";
  EXPECT_NEAR(panel->bounds.left() + panel->bounds.size.width, 1280 - 8, 0.5) << "8 px inside the right edge";
  EXPECT_NE(plain(rig.probe.text("menu")).find("У вас пока нет своих серверов."), std::string::npos);
  rig.take();
  rig.probe.click("fm-invite");
  // Reading the menu here also relies on it still being open: a click on the disabled entry
  // neither opens the submenu nor closes the menu.
  EXPECT_FALSE(std::get<menu_kind::Friend>(rig.r().ui.menu->kind).submenu) << "disabled without servers";

  ASSERT_TRUE(rig.probe.click("fm-remove"));
  EXPECT_FALSE(rig.r().ui.menu);
  ASSERT_TRUE(rig.r().ui.dialog);
  // The menu hands its friend over to the dialog, so the target is compared and not just the
  // dialog's kind.
  EXPECT_TRUE(rig.r().ui.dialog->same_target(dialog::RemoveFriend{id<UserId>(20)}));
}

TEST(Menus, ServerMenuByOwnership) {
  ConfirmRig rig;
  rig.r().ui.menu = Menu{menu_kind::Guild{id<GuildId>(3)}, {80, 84}, std::nullopt};
  rig.redraw();
  EXPECT_TRUE(rig.shown("sm-leave"));
  EXPECT_FALSE(rig.shown("sm-delete"));

  // The menu stays open while the owner changes, so its entries have to be worked out from the
  // current state at each draw, not fixed when it was opened.
  rig.g.owner_id = id<UserId>(1);
  rig.state.guilds = std::vector{rig.g};
  rig.publish();
  EXPECT_FALSE(rig.shown("sm-leave"));
  ASSERT_TRUE(rig.probe.click("sm-delete"));
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_TRUE(rig.r().ui.dialog->is<dialog::DeleteGuild>());
}

}  // namespace
}  // namespace wj_desktop::testing
