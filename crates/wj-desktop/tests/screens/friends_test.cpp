// The friends screen: tabs, search, contact rows, requests and the add form.
#include "screen_rig.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::state::ConnectionStatus;

// Builds the record used both for friends and for server members; the requests below take just its
// user part.
wj_proto::Contact person(unsigned n, std::string login, std::string name, bool online) {
  wj_proto::Contact c;
  c.user.id = id<UserId>(n);
  c.user.login = std::move(login);
  c.user.display_name = std::move(name);
  c.online = online;
  return c;
}

// The signed-in user is number 1, so the tests number other people from 10 up. The state is filled
// before signing in, so the first signed-in frame already has a user and a connection.
struct FriendsRig : ScreenRig {
  FriendsRig() {
    wj_proto::User me;
    me.id = id<UserId>(1), me.login = "anna", me.display_name = "Анна";
    state.user = me;
    state.connection.v = ConnectionStatus::Connected{};
    signed_in();
  }
  // Replaces the whole query instead of typing it, so successive searches do not add up and an
  // empty string clears the filter.
  void search(const std::string& text) {
    r().fields.friend_search->set_content(text);
    redraw();
  }
  // The friend rows' names in drawing order, read from their "more-" buttons.
  std::vector<unsigned> order(std::initializer_list<unsigned> ids) {
    // Ids without a drawn button are skipped, so the result tells who is listed as well as in what
    // order. Sorting pairs compares the top edge first: 11 at y 200 and 10 at y 260 give {11, 10}.
    std::vector<std::pair<float, unsigned>> at;
    for (unsigned n : ids)
      if (auto e = probe.find(ui::ElementId("more-" + id<UserId>(n).to_string())))
        at.push_back({e->bounds.top(), n});
    std::sort(at.begin(), at.end());
    std::vector<unsigned> out;
    for (auto& [y, n] : at) out.push_back(n);
    return out;
  }
};

// A query matches by substring in the name or the login, and a blank one matches everybody. The
// Greek case needs lower-casing that knows word ends: the last Σ must become ς, where a
// letter-by-letter mapping would give "σασ" and miss "σας".
TEST(FriendSearch, TrimmedFullUnicodeLowerCase) {
  const struct {
    const char* query;
    const char* name;
    const char* login;
    bool hit;
  } cases[] = {
      {"  КОТ\t", "Котик", "x", true}, {"БОБ", "боб", "b", true},
      {"bob", "Имя", "BoB_1", true},   {"", "a", "b", true},
      {"   ", "a", "b", true},         {"ΣΑΣ", "σας", "x", true},
      {"кот", "Пёс", "dog", false},    {"0000", "a", "b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(screens::home::matches(c.query, c.name, c.login), c.hit) << c.query << " / " << c.name;
}

// The last two digits are looked at before the last one: 21 takes "код" and 22 takes "кода", but
// 11 and 112 take "кодов".
TEST(InviteCodesText, RussianPlural) {
  const struct {
    std::size_t n;
    const char* text;
  } cases[] = {{1, "У вас 1 код приглашения"},      {21, "У вас 21 код приглашения"},
               {2, "У вас 2 кода приглашения"},     {22, "У вас 22 кода приглашения"},
               {5, "У вас 5 кодов приглашения"},    {11, "У вас 11 кодов приглашения"},
               {112, "У вас 112 кодов приглашения"}};
  for (const auto& c : cases) EXPECT_EQ(screens::home::invite_codes_text(c.n), c.text);
}

// The day is read in the offset the stamp was written with. 01:30+03:00 on 6 March is still 5
// March in UTC but shows as the 6th; 22:00-03:00 on 31 December is already January in UTC but
// keeps its December date.
TEST(DateText, RecordOffsetNotLocalTime) {
  const struct {
    const char* stamp;
    const char* text;
  } cases[] = {{"2025-03-05T23:30:00Z", "5 марта 2025"},
               {"2025-03-05T23:30:00-05:00", "5 марта 2025"},
               {"2025-03-06T01:30:00+03:00", "6 марта 2025"},
               {"2026-01-01T00:00:00Z", "1 января 2026"},
               {"2024-12-31T22:00:00-03:00", "31 декабря 2024"}};
  for (const auto& c : cases) {
    auto t = wj_proto::Time::parse(c.stamp);
    ASSERT_TRUE(t) << c.stamp;
    EXPECT_EQ(screens::home::date_text(*t), c.text) << c.stamp;
  }
}

TEST(FriendsScreen, OnlineInRoomFirstAndSearch) {
  FriendsRig rig;
  EXPECT_TRUE(rig.shown("empty-invite")) << "no friend online: the empty state";

  wj_proto::Guild g;
  g.id = id<GuildId>(3), g.name = "Дом";
  wj_proto::Room room;
  room.id = id<RoomId>(4), room.name = "Кухня";
  g.rooms = {room};
  // Puts user 11 into the kitchen. This entry is what lifts Вера above боб and gives her row the
  // room text and the join button.
  g.presence = {{room.id, id<UserId>(11), false, false}};
  rig.state.guilds = std::vector{g};
  // боб is stored before Вера, so finding her first proves that the screen sorts and does not
  // simply keep the stored order.
  rig.state.friends = std::vector{person(10, "bob", "боб", true), person(11, "vera", "Вера", true),
                                  person(12, "gleb", "Глеб", false)};
  rig.publish();
  EXPECT_EQ(rig.order({10, 11, 12}), (std::vector<unsigned>{11, 10}))
      << "in a room first, offline not listed";
  EXPECT_NE(rig.probe.text("friends-body").find("В сети — 2"), std::string::npos);
  EXPECT_NE(rig.probe.text("friends-body").find("В комнате «Кухня» · Дом"), std::string::npos);

  rig.search("БОБ");
  EXPECT_EQ(rig.order({10, 11, 12}), (std::vector<unsigned>{10}));
  rig.search("никто");
  // On this tab the heading counts the rows left by the search, so it drops to 0. The tab with all
  // friends keeps counting the whole list, as the 3 further down shows.
  EXPECT_NE(rig.probe.text("friends-body").find("В сети — 0"), std::string::npos);
  EXPECT_FALSE(rig.shown("empty-invite")) << "friends online: the list, even when the search hides them";

  ASSERT_TRUE(rig.probe.click("tab-all"));
  rig.search("");
  // The full tab adds the offline friend after those online; people in a room still come first.
  EXPECT_EQ(rig.order({10, 11, 12}), (std::vector<unsigned>{11, 10, 12}));
  rig.search("глеб");
  EXPECT_EQ(rig.order({10, 11, 12}), (std::vector<unsigned>{12}));
  EXPECT_NE(rig.probe.text("friends-body").find("Все друзья — 3"), std::string::npos)
      << "the whole list's size";

  // Clears the search so that Вера's row, which carries the join button, is drawn again.
  rig.search("");
  rig.take();
  // One click does two things: it switches the view to the room's server and sends the join,
  // without waiting for an answer in between.
  ASSERT_TRUE(rig.probe.click("join-" + room.id.to_string()));
  EXPECT_EQ(rig.r().ui.view, View::of_guild(g.id));
  EXPECT_EQ(rig.take_of<Command::RoomJoin>().size(), 1u);
}

TEST(FriendsScreen, InviterTextsAndInviteCard) {
  FriendsRig rig;
  rig.state.friends = std::vector{person(10, "bob", "Боб", false)};
  // The inviter is kept as an id and matched against the friends, which supplies the name in the
  // text and the mark on his row.
  rig.state.invited_by = id<UserId>(10);
  rig.state.invite_codes = {wj_proto::Secret("AAAAA-BBBBB"), wj_proto::Secret("CCCCC-DDDDD")};
  rig.publish();
  EXPECT_NE(plain(rig.probe.text("friends")).find("Вы здесь по приглашению: Боб — уже в ваших друзьях."),
            std::string::npos);
  ASSERT_TRUE(rig.probe.click("tab-all"));
  EXPECT_NE(rig.probe.text("friends-body").find("Не в сети · пригласивший"), std::string::npos);
  EXPECT_NE(rig.probe.text("invites-card").find("У вас 2 кода приглашения"), std::string::npos);

  // The invite codes are still in the state, so the card disappears because of the second friend
  // and not for want of codes.
  rig.state.friends = std::vector{person(10, "bob", "Боб", false), person(11, "vera", "Вера", false)};
  rig.publish();
  EXPECT_FALSE(rig.shown("invites-card")) << "two friends: no card";
  // Friends exist but none is online, so the tab shows the text about waiting for them to come in.
  ASSERT_TRUE(rig.probe.click("tab-online"));
  EXPECT_NE(plain(rig.probe.text("friends")).find("Когда друзья зайдут"), std::string::npos);
}

TEST(FriendsScreen, MoreOpensTheFriendMenuLeftOfTheClick) {
  FriendsRig rig;
  rig.state.friends = std::vector{person(10, "bob", "Боб", true)};
  rig.publish();
  const std::string more = "more-" + id<UserId>(10).to_string();
  const auto btn = rig.probe.find(more);
  ASSERT_TRUE(btn);
  ASSERT_TRUE(rig.probe.click(more));
  ASSERT_TRUE(rig.r().ui.menu);
  const auto* m = std::get_if<menu_kind::Friend>(&rig.r().ui.menu->kind);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user, id<UserId>(10));
  // The anchor is the click point, here the button's centre, moved 240 left and 24 down. A centre
  // at (1000, 300) puts the menu at (760, 324).
  EXPECT_NEAR(rig.r().ui.menu->anchor.x, btn->bounds.left() + btn->bounds.size.width / 2 - 240, 1);
  EXPECT_NEAR(rig.r().ui.menu->anchor.y, btn->bounds.top() + btn->bounds.size.height / 2 + 24, 1);
}

TEST(FriendsScreen, TabsAndRequestBadge) {
  FriendsRig rig;
  // The width shows whether the badge is there: 80 without incoming requests, 104 once there is
  // one, so the badge with its spacing takes 24.
  EXPECT_EQ(rig.probe.find("tab-requests")->bounds.size.width, 80);
  wj_proto::IncomingFriendRequest req;
  req.id.value.data[15] = 9;
  req.from = person(10, "bob", "Боб", true).user;
  rig.state.incoming = std::vector{req};
  rig.publish();
  EXPECT_EQ(rig.probe.find("tab-requests")->bounds.size.width, 104);
  // Opening this tab also moves the focus into its field, so a login can be typed straight away.
  ASSERT_TRUE(rig.probe.click("tab-add"));
  EXPECT_EQ(rig.r().ui.friends_tab, FriendsTab::Add);
  EXPECT_TRUE(rig.r().fields.add_friend->focus.is_focused(rig.probe.window()));
}

TEST(Requests, ListsButtonsAndShownNames) {
  FriendsRig rig;
  rig.r().ui.friends_tab = FriendsTab::Requests;
  rig.redraw();
  ASSERT_TRUE(rig.shown("empty-add"));

  wj_proto::Guild g;
  // Кира is a fellow server member and not a friend. An outgoing request holds just a login, so
  // the shown name has to be looked up among people known from servers, and "kira_x" must find
  // "Kira_X".
  g.members = {person(20, "Kira_X", "Кира", true)};
  rig.state.guilds = std::vector{g};
  wj_proto::OutgoingFriendRequest out, stranger;
  out.id.value.data[15] = 1, out.login = "kira_x",
  out.created_at = *wj_proto::Time::parse("2025-03-05T23:30:00Z");
  // Nobody in the state has the login "zed", so this request covers the case where the lookup
  // finds no one.
  stranger.id.value.data[15] = 2, stranger.login = "zed", stranger.created_at = out.created_at;
  rig.state.outgoing = std::vector{out, stranger};
  rig.publish();
  const std::string text = plain(rig.probe.text("requests"));
  EXPECT_NE(text.find("Исходящие — 2"), std::string::npos);
  // A section without requests is left out together with its heading, rather than shown with a
  // count of 0.
  EXPECT_EQ(text.find("Входящие"), std::string::npos);
  EXPECT_NE(text.find("Кира"), std::string::npos) << "ASCII case-blind login lookup";
  EXPECT_NE(text.find("kira_x · заявка отправлена 5 марта 2025"), std::string::npos);

  wj_proto::IncomingFriendRequest in;
  in.id.value.data[15] = 3;
  in.from = person(30, "bob", "Боб", true).user;
  rig.state.incoming = std::vector{in};
  rig.publish();
  rig.take();
  // Accepting does not remove the row by itself. The list changes when the state is published, so
  // the decline button of the same request can still be clicked.
  ASSERT_TRUE(rig.probe.click("accept-" + in.id.to_string()));
  ASSERT_TRUE(rig.probe.click("decline-" + in.id.to_string()));
  ASSERT_TRUE(rig.probe.click("cancel-" + out.id.to_string()));
  auto cmds = rig.take();
  ASSERT_EQ(cmds.size(), 3u);
  // std::get throws if the command is of another kind, so these lines check the type and the order
  // of the clicks as well as the id.
  EXPECT_EQ(std::get<Command::FriendAccept>(cmds[0].v).id, in.id);
  EXPECT_EQ(std::get<Command::FriendDecline>(cmds[1].v).id, in.id);
  EXPECT_EQ(std::get<Command::FriendCancel>(cmds[2].v).id, out.id);
}

// A double click on a request's button sends one request; once the core has answered, a click
// sends again.
TEST(Requests, ADoubleClickSendsOneRequest) {
  FriendsRig rig;
  rig.r().ui.friends_tab = FriendsTab::Requests;
  wj_proto::IncomingFriendRequest in;
  in.id.value.data[15] = 3;
  in.from = person(30, "bob", "Боб", true).user;
  wj_proto::OutgoingFriendRequest out;
  out.id.value.data[15] = 4, out.login = "zed",
  out.created_at = *wj_proto::Time::parse("2025-03-05T23:30:00Z");
  rig.state.incoming = std::vector{in};
  rig.state.outgoing = std::vector{out};
  rig.publish();
  // Pairs each button with the action whose status releases it; the loop needs both to play the
  // core's answers.
  struct Button {
    std::string id;
    ActionKind kind;
  } buttons[] = {
      {"accept-" + in.id.to_string(), ActionKind::FriendAccept},
      {"decline-" + in.id.to_string(), ActionKind::FriendDecline},
      {"cancel-" + out.id.to_string(), ActionKind::FriendCancel},
  };
  for (const auto& b : buttons) {
    rig.take();
    ASSERT_TRUE(rig.probe.click(b.id)) << b.id;
    ASSERT_TRUE(rig.probe.click(b.id)) << b.id;
    EXPECT_EQ(rig.take().size(), 1u) << b.id;
    // From here the refusal rests on the published status, where the second click above had to be
    // refused before any status existed.
    rig.state.actions[b.kind] = pending();
    rig.publish();
    ASSERT_TRUE(rig.probe.click(b.id)) << b.id;
    EXPECT_TRUE(rig.take().empty()) << b.id << ": pending";
    // A failure leaves the request in its list, so the same button is still there to be tried
    // again.
    rig.state.actions[b.kind] = failed(std::nullopt, "Не удалось.");
    rig.publish();
    ASSERT_TRUE(rig.probe.click(b.id)) << b.id;
    EXPECT_EQ(rig.take().size(), 1u) << b.id << ": answered, so it may be tried again";
  }
}

TEST(AddFriend, SendNoticesAndPending) {
  FriendsRig rig;
  rig.r().ui.friends_tab = FriendsTab::Add;
  rig.redraw();
  rig.r().fields.add_friend->set_content("   ");
  rig.redraw();
  rig.take();
  rig.probe.click("send-request");
  EXPECT_TRUE(rig.take_of<Command::FriendRequest>().empty()) << "blank login: nothing sent";

  // The login is sent without its blanks and the field is emptied at once, before any answer has
  // come.
  rig.r().fields.add_friend->set_content("  boris ");
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("send-request"));
  auto sent = rig.take_of<Command::FriendRequest>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].login, "boris");
  EXPECT_EQ(app::text(rig.r().fields.add_friend), "");

  rig.state.actions[ActionKind::FriendRequest] = pending();
  rig.publish();
  // New text in the field makes the pending status the sole reason for refusing this click. It
  // also sets the field apart from the sent login, which the notice must name later.
  rig.r().fields.add_friend->set_content("vera");
  rig.redraw();
  rig.probe.click("send-request");
  EXPECT_TRUE(rig.take_of<Command::FriendRequest>().empty()) << "pending: the button sends nothing";
  EXPECT_FALSE(rig.shown("add-notice"));

  rig.state.actions[ActionKind::FriendRequest] = {ActionStatus::Done{}};
  rig.publish();
  EXPECT_NE(plain(rig.probe.text("add-notice")).find("Если логин boris существует"), std::string::npos)
      << "the sent login, not the field's text";

  // A failure shows the core's own message in the same place, replacing the text about the sent
  // login.
  rig.state.actions[ActionKind::FriendRequest] = failed(std::nullopt, "Пользователь не найден.");
  rig.publish();
  EXPECT_EQ(plain(rig.probe.text("add-notice")), "Пользователь не найден.");
}

// The core keeps one status for every friend request, so a second request may not overlap the
// first: the notice always names the login whose answer it shows.
TEST(AddFriend, NoticeNamesTheLoginThatFinished) {
  FriendsRig rig;
  rig.r().ui.friends_tab = FriendsTab::Add;
  rig.redraw();
  rig.take();
  rig.probe.window().focus(rig.r().fields.add_friend->focus);
  rig.probe.type("boris");
  rig.probe.key("enter");
  rig.probe.type("vera");
  rig.probe.key("enter");  // before the core has even marked the first one pending
  EXPECT_EQ(app::text(rig.r().fields.add_friend), "vera") << "refused: the text stays";
  rig.state.actions[ActionKind::FriendRequest] = pending();
  rig.publish();
  // Tried again now that the first request is marked pending: still refused, so the count below
  // stays at one and the remembered login stays "boris".
  rig.probe.key("enter");
  auto sent = rig.take_of<Command::FriendRequest>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].login, "boris");
  EXPECT_EQ(rig.r().ui.last_request, "boris");

  rig.state.actions[ActionKind::FriendRequest] = {ActionStatus::Done{}};
  rig.publish();
  EXPECT_NE(plain(rig.probe.text("add-notice")).find("Если логин boris существует"), std::string::npos);

  // The next send: until the core answers, the old Done is not this login's and shows nothing.
  ASSERT_TRUE(rig.probe.click("send-request"));
  ASSERT_EQ(rig.take_of<Command::FriendRequest>().size(), 1u);
  // Gives the field a third name, so the final notice cannot get "vera" from there; it has to come
  // from the login remembered at sending.
  rig.r().fields.add_friend->set_content("zoe");
  rig.redraw();
  EXPECT_FALSE(rig.shown("add-notice"));
  EXPECT_EQ(rig.probe.find("send-request")->style.cursor, std::nullopt) << "disabled while on its way";
  // The status passes through pending before the second Done. That step is what tells the new
  // answer from the old Done, which looks exactly the same.
  rig.state.actions[ActionKind::FriendRequest] = pending();
  rig.publish();
  rig.state.actions[ActionKind::FriendRequest] = {ActionStatus::Done{}};
  rig.publish();
  EXPECT_NE(plain(rig.probe.text("add-notice")).find("Если логин vera существует"), std::string::npos);
}

}  // namespace
}  // namespace wj_desktop::testing
