// The server screen: the width rule and its labels, the lobby, the empty server, the server
// sidebar, the member column and the invite dialog, drawn from published snapshots.
#include "golden.hpp"
#include "screen_rig.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::state::ConnectionStatus;

wj_proto::Contact person(unsigned n, std::string login, std::string name, bool online) {
  wj_proto::Contact c;
  c.user.id = id<UserId>(n);
  c.user.login = std::move(login);
  c.user.display_name = std::move(name);
  c.online = online;
  return c;
}

wj_proto::Room room(unsigned n, std::string name, std::int32_t position) {
  wj_proto::Room r;
  r.id = id<RoomId>(n);
  r.name = std::move(name);
  r.position = position;
  return r;
}

// Each channel is scaled to 0..255 and rounded by adding a half before the cut: 0.5 gives 128, or
// 80 in hex, and 1.0 gives 255.5, cut to FF. Channels must lie in 0..1, since the buffer holds
// exactly a hash, six digits and the terminating zero. Alpha is left out, so two colours that
// differ only in it compare equal.
std::string hex(ui::Color c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", unsigned(c.r * 255 + .5f), unsigned(c.g * 255 + .5f),
                unsigned(c.b * 255 + .5f));
  return buf;
}

// Anna (1) and three more members of "Клуб" (3) with three rooms; Anna owns it unless told.
struct GuildRig : ScreenRig {
  // The test's working copy of the server. Editing it changes nothing on screen until put() copies
  // it into the state and publishes.
  wj_proto::Guild g;

  // State is filled and published first, then the view is pointed at the server. The view belongs
  // to the ui fields and not to the snapshot, hence the redraw at the end. With owner false the
  // server belongs to Boris (10), and Anna stays an ordinary member.
  explicit GuildRig(ui::Size size = {1280, 800}, bool owner = true) : ScreenRig(size) {
    wj_proto::User me;
    me.id = id<UserId>(1), me.login = "anna", me.display_name = "Анна Петрова";
    state.user = me;
    state.connection.v = ConnectionStatus::Connected{};
    g.id = id<GuildId>(3);
    g.name = "Клуб";
    g.owner_id = owner ? id<UserId>(1) : id<UserId>(10);
    g.members = {person(1, "anna", "Анна Петрова", true), person(10, "boris", "Борис Орлов", true),
                 person(11, "vera", "Вера", false), person(12, "gleb", "Глеб Титов", true)};
    g.rooms = {room(4, "Лобби", 0), room(5, "Общая", 1), room(6, "Тихая", 2)};
    state.guilds = std::vector{g};
    state.phase = SessionPhase::SignedIn;
    publish();
    r().ui.view = View::of_guild(g.id);
    redraw();
  }
  // Replaces the whole guild list with g alone. A test that needs a second server assigns
  // state.guilds itself and must not call this afterwards, or the other server is gone.
  void put() {
    state.guilds = std::vector{g};
    publish();
  }
  std::string colour_of(const std::string& element) {
    auto e = probe.find(element);
    return e ? hex(e->text_style.color) : "<none>";
  }
  std::string bg_of(const std::string& element) {
    auto e = probe.find(element);
    if (!e) return "<none>";
    return e->style.background.kind == ui::Background::Kind::none ? "none" : hex(e->style.background.color);
  }
  // Gives an empty string both for a hidden element and for one without text. Use shown() where
  // the difference matters.
  std::string text_of(const std::string& element) { return shown(element) ? plain(probe.text(element)) : ""; }
};

// Builds the same element id the sidebar gives a room row, so the tests can click and measure rows
// by room number.
std::string room_id(unsigned n) {
  return "room-" + id<RoomId>(n).to_string();
}
std::string member_id(unsigned n) {
  return "member-" + id<UserId>(n).to_string();
}

// In these rows the content is the window width less 328, and less another 240 when the member
// column is open: 1000 gives 672 without it and 432 with it. The label follows the content width
// and not the window, so the 960 window without the column has the long label (632) while 1127
// with it has the short one (559).
TEST(LobbyWidth, ContentWidthAndInviteLabel) {
  const struct {
    float window;
    bool column;
    float width;
    const char* label;
  } cases[] = {
      {1000, true, 432, "Позвать"},          {1000, false, 672, "Пригласить друга"},
      {888, true, 320, "Позвать"},           {1128, true, 560, "Пригласить друга"},  // exactly 560: long
      {1127, true, 559, "Позвать"},          {1280, true, 712, "Пригласить друга"},
      {960, false, 632, "Пригласить друга"},
  };
  for (const auto& c : cases) {
    // Whole numbers of this size are exact in a float, so plain equality is enough.
    const float w = screens::lobby::content_width(c.window, c.column);
    EXPECT_EQ(w, c.width) << c.window;
    EXPECT_EQ(screens::lobby::invite_label(w), c.label) << c.window;
  }
}

// Russian picks the noun by the last digits: numbers ending in 1 take the singular (21 комната),
// in 2 to 4 the second form (22 участника), the rest the third. Numbers ending in 11 to 14 take
// the third form whatever their last digit, which is why 11, 14 and 111 are here. Zero rooms has
// words of its own, while zero members is counted like any number.
TEST(LobbySubtitle, RussianPluralsAndNoRooms) {
  const struct {
    std::size_t members, rooms;
    const char* text;
  } cases[] = {{1, 0, "1 участник · комнат нет"},      {11, 21, "11 участников · 21 комната"},
               {22, 14, "22 участника · 14 комнат"},   {2, 1, "2 участника · 1 комната"},
               {111, 3, "111 участников · 3 комнаты"}, {0, 5, "0 участников · 5 комнат"}};
  for (const auto& c : cases) EXPECT_EQ(screens::lobby::subtitle(c.members, c.rooms), c.text);
}

TEST(LobbySentence, FirstNamesAndRoomForms) {
  const struct {
    const char* name;
    const char* first;
  } names[] = {{"Анна Петрова", "Анна"},         {"Вера", "Вера"}, {"  Глеб  Титов", "Глеб"},
               {"Jean-Luc\tPicard", "Jean-Luc"}, {"", ""},         {"   ", "   "}};
  // The first name runs from the first non-blank character to the next blank, and a tab counts as
  // a blank, while the hyphen in Jean-Luc does not split. A name made only of blanks comes back
  // unchanged, not empty.
  for (const auto& c : names) EXPECT_EQ(screens::lobby::first_name(c.name), c.first) << c.name;

  // No room gives the invitation to come in first. Names are joined with commas and a final "и".
  // «Общая» is put into its case form, «Общей», while «Лобби» stays as it is behind the word
  // "комнате".
  EXPECT_EQ(screens::lobby::sentence(std::nullopt, {}), "Сейчас никто не разговаривает — зайдите первым.");
  EXPECT_EQ(screens::lobby::sentence("Лобби", {"Анна", "Борис"}), "Сейчас в комнате «Лобби» Анна и Борис.");
  EXPECT_EQ(screens::lobby::sentence("Общая", {"Вера"}), "Сейчас в «Общей» Вера.");
  EXPECT_EQ(screens::lobby::sentence("Лобби", {"А", "Б", "В"}), "Сейчас в комнате «Лобби» А, Б и В.");
}

// The view can name a server that is not in the snapshot. The rail is still drawn, but neither the
// server's sidebar, its screen nor the member column is.
TEST(ServerScreen, UnknownServerDrawsNothing) {
  GuildRig rig;
  rig.r().ui.view = View::of_guild(id<GuildId>(99));
  rig.redraw();
  EXPECT_TRUE(rig.shown("rail"));
  EXPECT_FALSE(rig.shown("guild-screen"));
  EXPECT_FALSE(rig.shown("sidebar-guild"));
  EXPECT_FALSE(rig.shown("members"));
}

TEST(ServerScreen, NarrowWindowShortLabelAndTheToggle) {
  // At 1000 px the open column leaves 432 for the content, which is below 560 and gives the short
  // label. Hiding the column raises it to 672, so one click changes both the column and the label.
  GuildRig rig({1000, 700});
  EXPECT_TRUE(rig.shown("members")) << "the lobby shows the column at first";
  EXPECT_EQ(rig.text_of("invite-friend"), "Позвать");
  const std::string active = rig.bg_of("toggle-members");
  ASSERT_TRUE(rig.probe.click("toggle-members"));
  rig.probe.settle();
  EXPECT_FALSE(rig.shown("members"));
  // The window is 700 high, so this point is below it. The pointer has to leave the button, or the
  // hover look would be compared with the active one.
  rig.probe.move_to({5, 795});
  rig.probe.settle();
  EXPECT_NE(rig.bg_of("toggle-members"), active) << "plain while the column is hidden";
  EXPECT_EQ(rig.text_of("invite-friend"), "Пригласить друга");
  EXPECT_FALSE(rig.r().ui.members_shown);
  EXPECT_FALSE(rig.r().ui.room_members_shown) << "the room view's flag is its own";

  ASSERT_TRUE(rig.probe.click("invite-friend"));
  // Asserted, not expected, because the next line dereferences the optional dialog.
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_TRUE(rig.r().ui.dialog->same_target(Dialog{dialog::Invite{rig.g.id}}));
}

// Only the invite button depends on owning the server. The column toggle and the subtitle are
// there for every member.
TEST(ServerScreen, NonOwnerHasNoInviteButton) {
  GuildRig rig({1280, 800}, false);
  EXPECT_FALSE(rig.shown("invite-friend"));
  EXPECT_TRUE(rig.shown("toggle-members"));
  EXPECT_NE(rig.text_of("guild-screen").find("4 участника · 3 комнаты"), std::string::npos);
}

TEST(Lobby, NobodyTalksThenTheFirstActiveRoomInRoomOrder) {
  GuildRig rig;
  EXPECT_EQ(rig.text_of("lobby-sentence"), "Сейчас никто не разговаривает — зайдите первым.");
  EXPECT_FALSE(rig.shown("lobby-join"));

  // Two rooms with people: the second in order ("Общая") has one, the third ("Тихая") has two.
  rig.g.presence = {{id<RoomId>(6), id<UserId>(10), false, false},
                    {id<RoomId>(5), id<UserId>(12), false, false},
                    {id<RoomId>(6), id<UserId>(11), false, false}};
  rig.put();
  EXPECT_EQ(rig.text_of("lobby-sentence"), "Сейчас в «Общей» Глеб.") << "the first of them, not the fuller";
  EXPECT_EQ(rig.text_of("lobby-join"), "Войти в «Общую»");

  // Drops the commands sent so far, so that the count below covers this click alone.
  rig.take();
  ASSERT_TRUE(rig.probe.click("lobby-join"));
  auto joins = rig.take_of<Command::RoomJoin>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, id<RoomId>(5));
  // Asking to join leaves the view where it is. The room appears later, when a snapshot says the
  // user is in voice there.
  EXPECT_EQ(rig.r().ui.view, View::of_guild(rig.g.id));
}

TEST(Lobby, ARefusedJoinIsShownOnItsServerOnly) {
  GuildRig rig;
  rig.g.presence = {{id<RoomId>(4), id<UserId>(10), false, false}};
  wj_proto::Guild other;
  other.id = id<GuildId>(7), other.name = "Другой", other.owner_id = id<UserId>(1);
  other.members = {person(1, "anna", "Анна Петрова", true)};
  other.rooms = {room(8, "Зал", 0)};
  // Assigned directly, since put() would publish the first server alone.
  rig.state.guilds = std::vector{rig.g, other};
  rig.publish();
  // The click is needed even though the answer is written by hand below. The failure carries no
  // server, so the screen has to know from its own attempt where the reason belongs.
  ASSERT_TRUE(rig.probe.click("lobby-join"));
  rig.state.actions[ActionKind::RoomJoin] = pending();
  rig.publish();
  EXPECT_FALSE(rig.shown("join-notice"));
  rig.state.actions[ActionKind::RoomJoin] =
      failed(std::nullopt, "Комната заполнена: 10 из 10.", wj_core::state::ErrorKind::LimitReached);
  rig.publish();
  EXPECT_EQ(rig.text_of("join-notice"), "Комната заполнена: 10 из 10.");
  EXPECT_TRUE(rig.shown("lobby")) << "the lobby stays, with the reason";

  rig.r().go(View::of_guild(other.id));
  rig.probe.settle();
  EXPECT_FALSE(rig.shown("join-notice")) << "another server did not try";

  // Back on the first server, the old failure is still in the state. Once the new attempt goes
  // pending, the notice disappears without waiting for its result.
  rig.r().go(View::of_guild(rig.g.id));
  ASSERT_TRUE(rig.probe.click(room_id(5)));  // a new try from the sidebar
  rig.state.actions[ActionKind::RoomJoin] = pending();
  rig.publish();
  EXPECT_FALSE(rig.shown("join-notice"));
}

TEST(Lobby, VoiceElsewhereKeepsTheLobbyAndTheFlagsStayApart) {
  GuildRig rig;
  wj_core::state::VoiceState v;
  // Server 7 is not in the snapshot at all. Being in voice there must not replace this server's
  // lobby with a room view.
  v.guild = id<GuildId>(7), v.room = id<RoomId>(8);
  rig.state.voice = v;
  rig.publish();
  EXPECT_TRUE(rig.shown("lobby")) << "in voice on another server";
  EXPECT_TRUE(rig.shown("members"));

  // Now the voice room belongs to the server on screen, and the room view takes the lobby's place.
  // The two views keep separate column flags: the lobby's starts on, the room's starts off.
  v.guild = rig.g.id, v.room = id<RoomId>(4);
  rig.state.voice = v;
  rig.g.presence = {{id<RoomId>(4), id<UserId>(1), false, false}};
  rig.put();
  EXPECT_FALSE(rig.shown("lobby"));
  EXPECT_FALSE(rig.shown("members")) << "the room view's column starts hidden";
  rig.r().ui.room_members_shown = true;  // as the toggle in the room view does
  rig.redraw();
  EXPECT_TRUE(rig.shown("members"));
  // The two flags now hold opposite values, so each check that follows shows which one the current
  // view reads.
  rig.r().ui.members_shown = false;
  rig.redraw();
  EXPECT_TRUE(rig.shown("members")) << "the lobby flag does not reach the room view";

  rig.state.voice.reset();
  rig.g.presence.clear();
  rig.put();
  EXPECT_TRUE(rig.shown("lobby"));
  EXPECT_FALSE(rig.shown("members")) << "back in the lobby the lobby flag holds";
}

// Two separate rigs, since ownership is chosen in the constructor. With no rooms the sidebar shows
// a line of text in place of the list, and neither the fade nor the scroll track is drawn. The
// owner gets a button that opens the room dialog for this server, and others are told who can
// create rooms.
TEST(EmptyServer, OwnerCreatesNonOwnerIsToldWhoCan) {
  {
    GuildRig rig;
    rig.g.rooms.clear();
    rig.put();
    EXPECT_NE(rig.text_of("guild-screen").find("4 участника · комнат нет"), std::string::npos);
    EXPECT_NE(rig.text_of("guild-screen").find("Создайте первую голосовую комнату и позовите в неё друзей."),
              std::string::npos);
    EXPECT_EQ(rig.text_of("rooms-empty"),
              "Комнат пока нет. Создайте первую — кнопкой «+» или в центре экрана.");
    EXPECT_FALSE(rig.shown("rooms"));
    EXPECT_FALSE(rig.shown("rooms-fade"));
    EXPECT_FALSE(rig.shown("rooms-track"));
    ASSERT_TRUE(rig.probe.click("empty-create-room"));
    ASSERT_TRUE(rig.r().ui.dialog);
    EXPECT_TRUE(rig.r().ui.dialog->same_target(Dialog{dialog::CreateRoom{rig.g.id}}));
  }
  {
    GuildRig rig({1280, 800}, false);
    rig.g.rooms.clear();
    rig.put();
    EXPECT_FALSE(rig.shown("empty-create-room"));
    EXPECT_FALSE(rig.shown("room-add"));
    EXPECT_NE(rig.text_of("guild-screen")
                  .find("Комнаты создаёт владелец сервера — Борис Орлов. Первая появится слева."),
              std::string::npos);
    EXPECT_EQ(rig.text_of("rooms-empty"), "Комнат пока нет. Их создаёт владелец сервера.");
    // The owner's name is looked up among the members. With no match it comes out empty and the
    // sentence around it stays the same.
    rig.g.owner_id = id<UserId>(77);  // not a member
    rig.put();
    EXPECT_NE(rig.text_of("guild-screen").find("Комнаты создаёт владелец сервера — . Первая появится слева."),
              std::string::npos);
  }
}

TEST(ServerSidebar, CountsNamesAndOwnRoom) {
  GuildRig rig;
  // The two flags after the user are the microphone and the headphones switched off: Vera (11) has
  // the first, Gleb (12) the second, Boris (10) neither. The count takes only users found among
  // the members, so four entries give "3 из 10".
  rig.g.presence = {{id<RoomId>(5), id<UserId>(10), false, false},
                    {id<RoomId>(5), id<UserId>(11), true, false},
                    {id<RoomId>(5), id<UserId>(12), false, true},
                    {id<RoomId>(5), id<UserId>(99), false, false}};  // no such member: skipped
  rig.put();
  EXPECT_EQ(rig.text_of("room-count-" + id<RoomId>(5).to_string()), "3 из 10");
  EXPECT_EQ(rig.colour_of("room-count-" + id<RoomId>(5).to_string()), "#7F8A9D");
  EXPECT_FALSE(rig.shown("room-count-" + id<RoomId>(4).to_string()));
  // A room's name is dim while empty and bright with people in it, and an empty room shows no
  // count at all.
  EXPECT_EQ(rig.colour_of("room-name-" + id<RoomId>(4).to_string()), "#A6B0C0") << "nobody there";
  EXPECT_EQ(rig.colour_of("room-name-" + id<RoomId>(5).to_string()), "#E9EDF3");
  for (unsigned n : {10u, 11u, 12u}) EXPECT_TRUE(rig.shown("present-" + id<UserId>(n).to_string())) << n;
  EXPECT_TRUE(rig.shown("present-mic-off-" + id<UserId>(11).to_string()));
  EXPECT_TRUE(rig.shown("present-headphone-off-" + id<UserId>(12).to_string()));
  EXPECT_FALSE(rig.shown("present-mic-off-" + id<UserId>(10).to_string()));
  // Presence order: Boris, Vera, Gleb from top to bottom.
  EXPECT_LT(rig.probe.bounds("present-" + id<UserId>(10).to_string()).top(),
            rig.probe.bounds("present-" + id<UserId>(11).to_string()).top());
  EXPECT_LT(rig.probe.bounds("present-" + id<UserId>(11).to_string()).top(),
            rig.probe.bounds("present-" + id<UserId>(12).to_string()).top());

  // Anna joins room 5 and mutes herself: the settings say so before the server does.
  wj_core::state::VoiceState v;
  v.guild = rig.g.id, v.room = id<RoomId>(5);
  rig.state.voice = v;
  // The presence entry pushed next still says the microphone is on. For the own row the local
  // setting wins, so the mark appears without waiting for the server.
  rig.state.settings.mic_muted = true;
  rig.g.presence.push_back({id<RoomId>(5), id<UserId>(1), false, false});
  rig.put();
  EXPECT_TRUE(rig.shown("present-mic-off-" + id<UserId>(1).to_string()));
  EXPECT_EQ(rig.bg_of(room_id(5)), "#2C3442");
  EXPECT_EQ(rig.colour_of("room-count-" + id<RoomId>(5).to_string()), "#A6B0C0");
  // The own user counts as well: the three members from before and Anna make four. User 99 is
  // still skipped.
  EXPECT_EQ(rig.text_of("room-count-" + id<RoomId>(5).to_string()), "4 из 10");
  rig.probe.hover(room_id(5));
  rig.probe.settle();
  EXPECT_EQ(rig.bg_of(room_id(5)), "#2C3442") << "the own room keeps its look under the pointer";
  rig.probe.hover(room_id(4));
  rig.probe.settle();
  EXPECT_EQ(rig.bg_of(room_id(4)), "#222834");

  // This mark gives a row the same background as the pointer does. It also brightens the name,
  // though room 6 is empty and its name would otherwise be dim.
  rig.r().ui.row_marks.room = id<RoomId>(6);
  rig.redraw();
  EXPECT_EQ(rig.bg_of(room_id(6)), "#222834");
  EXPECT_EQ(rig.colour_of("room-name-" + id<RoomId>(6).to_string()), "#E9EDF3");
}

// A name is bright while its user speaks. The levels come in through apply_speaking(), apart from
// the published state, and the mutes and the connection status decide whether a level counts. All
// four people are given a speaking level, so any dim name is due to one of those rules.
TEST(ServerSidebar, SpeakingMarks) {
  GuildRig rig;
  rig.g.presence = {{id<RoomId>(4), id<UserId>(1), false, false},
                    {id<RoomId>(4), id<UserId>(10), false, false},
                    {id<RoomId>(4), id<UserId>(11), true, false},
                    {id<RoomId>(4), id<UserId>(12), false, false}};
  // A mute kept in this user's own settings, not the microphone flag in presence. Vera has that
  // flag and is still drawn as speaking; Gleb, muted here, is not.
  rig.state.settings.local_mutes = {id<UserId>(12)};
  rig.put();
  wj_core::Speaking sp;
  sp.own = wj_core::state::Level{-20, true};
  for (unsigned n : {10u, 11u, 12u}) sp.remote[id<UserId>(n)] = wj_core::state::Level{-20, true};
  auto say = [&](const wj_core::Speaking& s) {
    // Each call hands over a fresh copy, so changing sp afterwards does not alter the one already
    // applied.
    rig.r().apply_speaking(std::make_shared<const wj_core::Speaking>(s));
    rig.probe.settle();
  };
  say(sp);
  auto name = [&](unsigned n) { return rig.colour_of("present-name-" + id<UserId>(n).to_string()); };
  EXPECT_EQ(name(1), "#E9EDF3");
  EXPECT_EQ(name(10), "#E9EDF3");
  EXPECT_EQ(name(11), "#E9EDF3") << "speaking with a muted microphone: bright name (no ring)";
  EXPECT_EQ(name(12), "#7F8A9D") << "muted for me is never speaking";
  EXPECT_TRUE(rig.shown("present-volume-x-" + id<UserId>(12).to_string()));

  sp.mic_muted = true;  // the engine's own mute silences the own mark
  say(sp);
  EXPECT_EQ(name(1), "#A6B0C0");

  // The last levels are not replaced here, yet every mark ends. Anna's name was dim already from
  // the mute above, so Boris and Vera show the change. Gleb is left out because a local mute has a
  // colour of its own.
  rig.state.connection.v = ConnectionStatus::Reconnecting{};
  rig.publish();
  for (unsigned n : {1u, 10u, 11u}) EXPECT_EQ(name(n), "#A6B0C0") << "no speaking marks while reconnecting";
}

TEST(ServerSidebar, ClicksJoinAndOpenMenus) {
  GuildRig rig;
  rig.take();
  ASSERT_TRUE(rig.probe.click(room_id(6)));
  auto joins = rig.take_of<Command::RoomJoin>();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].room, id<RoomId>(6));

  // Press and release happen at the same point, and that point is expected as the menu's anchor.
  const ui::Point at = rig.probe.center(room_id(4));
  rig.probe.mouse_down(at, ui::MouseButton::right);
  rig.probe.mouse_up(at, ui::MouseButton::right);
  ASSERT_TRUE(rig.r().ui.menu);
  EXPECT_EQ(rig.r().ui.menu->kind, MenuKind{menu_kind::Room{id<RoomId>(4)}});
  EXPECT_EQ(rig.r().ui.menu->anchor.x, at.x);
  EXPECT_EQ(rig.r().ui.menu->anchor.y, at.y);
  // Closed by hand so that the header click below starts with no menu open.
  rig.r().ui.menu.reset();
  rig.redraw();

  // The header toggles the server menu.
  ASSERT_TRUE(rig.probe.click("guild-header"));
  ASSERT_TRUE(rig.r().ui.menu);
  EXPECT_EQ(rig.r().ui.menu->kind, MenuKind{menu_kind::Guild{rig.g.id}});
  // The server menu hangs at a fixed place under the header, unlike the room menu, which opens at
  // the pointer.
  EXPECT_EQ(rig.r().ui.menu->anchor.x, 80);
  EXPECT_EQ(rig.r().ui.menu->anchor.y, 84);
  EXPECT_EQ(rig.bg_of("guild-header"), "#222834");
  rig.probe.click(rig.probe.center("guild-header"));
  EXPECT_FALSE(rig.r().ui.menu) << "a second click closes it";

  ASSERT_TRUE(rig.probe.click("room-add"));
  ASSERT_TRUE(rig.r().ui.dialog);
  EXPECT_TRUE(rig.r().ui.dialog->same_target(Dialog{dialog::CreateRoom{rig.g.id}}));
}

// The same gesture that opens the room menu for the owner must leave the menu unset for a member.
TEST(ServerSidebar, NonOwnerRightClickOpensNothing) {
  GuildRig rig({1280, 800}, false);
  const ui::Point at = rig.probe.center(room_id(4));
  rig.probe.mouse_down(at, ui::MouseButton::right);
  rig.probe.mouse_up(at, ui::MouseButton::right);
  EXPECT_FALSE(rig.r().ui.menu);
}

TEST(ServerSidebar, LongListScrollsWithThumbAndFade) {
  GuildRig rig({1280, 600});
  rig.g.rooms.clear();
  // Ids run from 100 to 129, so the last room is 129, the row looked for after scrolling.
  for (unsigned i = 0; i < 30; ++i) rig.g.rooms.push_back(room(100 + i, "Комната " + std::to_string(i), i));
  rig.put();
  rig.redraw();  // the handle learns its size at the first layout
  EXPECT_TRUE(rig.shown("rooms-track"));
  EXPECT_TRUE(rig.shown("rooms-fade"));
  const ui::Point over = rig.probe.center("rooms");
  // Forty steps of 200 make 8000 px, more than 260 for each of the 30 rooms, so the list is
  // stopped by its end and not by the scrolling running out. The track stays there while the fade
  // goes, since nothing is left below.
  for (int i = 0; i < 40; ++i) rig.probe.scroll(over, -200);
  rig.redraw();
  EXPECT_TRUE(rig.shown("rooms-track"));
  EXPECT_FALSE(rig.shown("rooms-fade")) << "at the end of the list";
  EXPECT_TRUE(rig.shown(room_id(129)));
}

TEST(MemberColumn, SectionsOrderCrownAndMenus) {
  GuildRig rig;
  rig.g.owner_id = id<UserId>(1);
  // Online and offline people are mixed on purpose. Each section keeps the order of this list: 12,
  // 1, 10 above and 11, 13 below. Anna is marked offline but counts as online because she is the
  // signed-in user, which makes three and two.
  rig.g.members = {person(12, "gleb", "Глеб Титов", true), person(11, "vera", "Вера", false),
                   person(1, "anna", "Анна Петрова", false),  // own user: first section anyway
                   person(10, "boris", "Борис Орлов", true), person(13, "dina", "Дина", false)};
  rig.put();
  EXPECT_EQ(rig.text_of("members-online"), "В сети — 3");
  EXPECT_EQ(rig.text_of("members-offline"), "Не в сети — 2");
  auto top = [&](unsigned n) { return rig.probe.bounds(member_id(n)).top(); };
  const float offline_head = rig.probe.bounds("members-offline").top();
  EXPECT_LT(top(12), top(1));
  EXPECT_LT(top(1), top(10));
  EXPECT_LT(top(10), offline_head);
  EXPECT_LT(offline_head, top(11));
  EXPECT_LT(top(11), top(13));
  EXPECT_EQ(rig.probe.bounds(member_id(12)).size.height, 40);
  // The same 240 px that the open column takes off the lobby's content width.
  EXPECT_EQ(rig.probe.bounds("members").size.width, 240);

  // The owner's own row: no menu; any other row: the member menu at the pointer.
  for (unsigned n : {1u, 11u}) {
    rig.r().ui.menu.reset();
    const ui::Point at = rig.probe.center(member_id(n));
    rig.probe.mouse_down(at, ui::MouseButton::right);
    rig.probe.mouse_up(at, ui::MouseButton::right);
    if (n == 1) {
      EXPECT_FALSE(rig.r().ui.menu);
    } else {
      ASSERT_TRUE(rig.r().ui.menu);
      EXPECT_EQ(rig.r().ui.menu->kind, (MenuKind{menu_kind::Member{rig.g.id, id<UserId>(11)}}));
      EXPECT_EQ(rig.r().ui.menu->anchor.x, at.x);
    }
  }
  rig.r().ui.menu.reset();
  rig.probe.click(member_id(11));
  EXPECT_FALSE(rig.r().ui.menu) << "a left click does nothing";

  // The crown goes with the owner into the offline section.
  rig.g.owner_id = id<UserId>(13);
  // The ownership moves to Dina (13), which tests two things at once: her row stays in the offline
  // section, and Anna loses the menu that the same click gave her before.
  rig.put();
  const auto crown_row = rig.probe.bounds(member_id(13));
  EXPECT_GT(crown_row.top(), rig.probe.bounds("members-offline").top());
  EXPECT_NE(rig.probe.find(member_id(13))->text, "");
  rig.r().ui.menu.reset();
  const ui::Point at = rig.probe.center(member_id(11));
  rig.probe.mouse_down(at, ui::MouseButton::right);
  rig.probe.mouse_up(at, ui::MouseButton::right);
  EXPECT_FALSE(rig.r().ui.menu) << "not the owner any more: no menu";
}

TEST(MemberColumn, AllOnlineAndNobodyOnline) {
  GuildRig rig;
  // Anna is left out of the list, so the rule that puts the own user among those online adds
  // nobody.
  rig.g.members = {person(10, "boris", "Борис", true), person(12, "gleb", "Глеб", true)};
  rig.put();
  EXPECT_EQ(rig.text_of("members-online"), "В сети — 2");
  EXPECT_FALSE(rig.shown("members-offline"));

  rig.g.members = {person(10, "boris", "Борис", false), person(12, "gleb", "Глеб", false)};
  rig.put();
  // The two headings differ when empty: "В сети" stays with a zero, while "Не в сети" disappears,
  // as in the first half of this test.
  EXPECT_EQ(rig.text_of("members-online"), "В сети — 0") << "the signed-in user is not a member";
  EXPECT_EQ(rig.text_of("members-offline"), "Не в сети — 2");

  rig.r().ui.row_marks.member = id<UserId>(10);
  rig.redraw();
  EXPECT_EQ(rig.bg_of(member_id(10)), "#222834");
  EXPECT_EQ(rig.bg_of(member_id(12)), "none");
}

// Friends: Boris (10) and Gleb (12) are on the server; Kira (20), Lev (21) and Mila (22) are not.
struct InviteRig : GuildRig {
  InviteRig() {
    state.friends = std::vector{person(20, "kira_k", "Кира", true), person(10, "boris", "Борис Орлов", true),
                                person(21, "LEV", "Лев Толстов", false),
                                person(12, "gleb", "Глеб Титов", false), person(22, "mila", "Мила", true)};
    publish();
    r().open_dialog(dialog::Invite{g.id}, probe.window());
    probe.settle();
    take();
  }
  std::string inv(unsigned n) { return "inv-" + id<UserId>(n).to_string(); }
  std::string list() { return text_of("invite-list"); }
  // Sets the text directly, so it works without the search box having the focus.
  void search(const std::string& q) {
    r().fields.invite_search->set_content(q);
    redraw();
  }
  // Plays the part of the core: it writes the status of the last invitation and publishes a
  // snapshot. A normal answer is two calls, pending() and then the outcome, because the screen
  // tells one answer from the next by the pending step between them. Tests that leave it out do so
  // on purpose.
  void answer(ActionStatus s) {
    state.actions[ActionKind::GuildInvite] = std::move(s);
    publish();
  }
};

TEST(InviteDialog, SectionsSearchAndCounts) {
  InviteRig rig;
  EXPECT_NE(rig.text_of("dialog").find("Пригласить в «Клуб»"), std::string::npos);
  const std::string all = rig.list();
  // Boris and Gleb are members, Kira, Lev and Mila are not, hence three and two.
  EXPECT_NE(all.find("Ещё не на сервере — 3"), std::string::npos) << all;
  EXPECT_NE(all.find("Уже на сервере — 2"), std::string::npos) << all;
  EXPECT_LT(all.find("Кира"), all.find("Лев Толстов"));
  EXPECT_LT(all.find("Лев Толстов"), all.find("Мила"));
  EXPECT_LT(all.find("Мила"), all.find("Уже на сервере"));
  EXPECT_LT(all.find("Уже на сервере"), all.find("Борис Орлов"));
  EXPECT_NE(all.find("Участник"), std::string::npos);
  EXPECT_TRUE(rig.shown(rig.inv(20)));
  EXPECT_FALSE(rig.shown(rig.inv(10))) << "members get no button";
  EXPECT_EQ(rig.probe.bounds("invite-list").size.height, 312);
  EXPECT_FALSE(rig.r().fields.invite_search->focus.is_focused(rig.probe.window()));

  const struct {
    const char* query;
    std::vector<unsigned> shown;
  } cases[] = {
      {"   ", {20, 21, 22, 10, 12}},  // blanks only: everyone
      {"lev", {21}},                  // the login in capitals, the query in lower case
      {"МИЛ", {22}},                  // Cyrillic capitals
      {"kira_", {20}},                // the name does not match, the login does
      {"и", {20, 22, 10, 12}},        // in two sections at once
      {"зззз", {}},
  };
  for (const auto& c : cases) {
    rig.search(c.query);
    const std::string text = rig.list();
    // The headings count all friends and not the matches, so they stay at 3 and 2 even when the
    // query finds nobody.
    EXPECT_NE(text.find("Ещё не на сервере — 3"), std::string::npos) << c.query;
    EXPECT_NE(text.find("Уже на сервере — 2"), std::string::npos) << c.query;
    // Checks every friend for every query, so both a missing match and an unwanted one fail. For
    // "и" all names but Лев Толстов contain the letter.
    for (unsigned n : {20u, 21u, 22u, 10u, 12u}) {
      std::string name;
      for (const auto& f : rig.state.friends)
        if (f.user.id == id<UserId>(n)) name = f.user.display_name;
      const bool want = std::find(c.shown.begin(), c.shown.end(), n) != c.shown.end();
      EXPECT_EQ(text.find(name) != std::string::npos, want) << c.query << " / " << name;
    }
  }
}

TEST(InviteDialog, NoFriendsAndAServerThatVanishes) {
  InviteRig rig;
  rig.state.friends = std::vector<wj_proto::Contact>{};
  rig.publish();
  // Both headings stay with zeros when there are no friends.
  EXPECT_NE(rig.list().find("Ещё не на сервере — 0"), std::string::npos);
  EXPECT_NE(rig.list().find("Уже на сервере — 0"), std::string::npos);

  // The dialog now points at a server that no longer exists. It stays open, but its list and its
  // button are gone, so drawing must cope with a target it cannot find.
  rig.r().ui.view = View::friends();
  rig.state.guilds = std::vector<wj_proto::Guild>{};
  rig.publish();
  EXPECT_TRUE(rig.shown("dialog"));
  EXPECT_FALSE(rig.shown("invite-list")) << "the box empties";
  EXPECT_FALSE(rig.shown("dlg-done"));
}

// Invitations go out one at a time, since the state holds a single GuildInvite status with no
// friend in it. A click marks the friend at once and queues the request. An answer belongs to the
// request under way: a failure brings that friend's button back and names them in the notice, a
// success keeps the mark, and either one lets the next request go.
TEST(InviteDialog, QuickInvitesEachOutcomeToItsFriend) {
  InviteRig rig;
  ASSERT_TRUE(rig.probe.click(rig.inv(20)));
  ASSERT_TRUE(rig.probe.click(rig.inv(22)));
  EXPECT_FALSE(rig.shown(rig.inv(20)));
  EXPECT_FALSE(rig.shown(rig.inv(22)));
  EXPECT_NE(rig.list().find("Приглашён"), std::string::npos);
  auto sent = rig.take_of<Command::GuildInvite>();
  ASSERT_EQ(sent.size(), 1u) << "the second waits for the first's answer";
  EXPECT_EQ(sent[0].user, id<UserId>(20));
  EXPECT_EQ(sent[0].guild, rig.g.id);

  rig.answer(pending());
  rig.answer(failed(std::nullopt, "Уже участник сервера или больше не в друзьях.",
                    wj_core::state::ErrorKind::Conflict));
  EXPECT_TRUE(rig.shown(rig.inv(20))) << "Kira's button is back";
  EXPECT_FALSE(rig.shown(rig.inv(22))) << "Mila's mark stays";
  EXPECT_EQ(rig.text_of("invite-notice"), "Кира: Уже участник сервера или больше не в друзьях.");
  // Kira's failure frees the queue, so Mila's waiting request goes out now, without another click.
  sent = rig.take_of<Command::GuildInvite>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, id<UserId>(22));

  rig.answer(pending());
  rig.answer({ActionStatus::Done{}});
  EXPECT_FALSE(rig.shown("invite-notice")) << "a later success ends the notice";
  EXPECT_FALSE(rig.shown(rig.inv(22)));
  EXPECT_TRUE(rig.take_of<Command::GuildInvite>().empty());

  // The same failure twice in a row: told apart by the pending step in between.
  ASSERT_TRUE(rig.probe.click(rig.inv(21)));
  ASSERT_EQ(rig.take_of<Command::GuildInvite>().size(), 1u);
  rig.answer(pending());
  rig.answer(failed(std::nullopt, "Ошибка сервера (500). Повторите позже."));
  ASSERT_TRUE(rig.probe.click(rig.inv(20)));
  ASSERT_EQ(rig.take_of<Command::GuildInvite>().size(), 1u);
  rig.answer(pending());
  rig.answer(failed(std::nullopt, "Ошибка сервера (500). Повторите позже."));
  // The notice names the friend of the latest failure. Its text equals the one before, so the name
  // is what proves the second answer was taken.
  EXPECT_EQ(rig.text_of("invite-notice"), "Кира: Ошибка сервера (500). Повторите позже.");
  EXPECT_TRUE(rig.shown(rig.inv(21)));
  EXPECT_TRUE(rig.shown(rig.inv(20)));

  // Reopening brings the buttons back for those who have not joined.
  ASSERT_TRUE(rig.probe.click(rig.inv(21)));
  rig.answer(pending());
  rig.answer({ActionStatus::Done{}});
  EXPECT_FALSE(rig.shown(rig.inv(21)));
  // A mark after a success lasts only as long as the dialog is open. Lev was invited but has not
  // joined, so on reopening he can be invited again.
  ASSERT_TRUE(rig.probe.click("dlg-done"));
  EXPECT_FALSE(rig.r().ui.dialog);
  rig.r().open_dialog(dialog::Invite{rig.g.id}, rig.probe.window());
  rig.probe.settle();
  EXPECT_TRUE(rig.shown(rig.inv(21)));
  // Lev joins: he moves to the second section.
  rig.g.members.push_back(person(21, "LEV", "Лев Толстов", false));
  rig.put();
  // The sections follow the server's member list and not the invitations: once Lev is a member,
  // three becomes two and his name moves below the second heading.
  EXPECT_NE(rig.list().find("Ещё не на сервере — 2"), std::string::npos);
  EXPECT_GT(rig.list().find("Лев Толстов"), rig.list().find("Уже на сервере"));
}

TEST(InviteDialog, AnAnswerLikeTheOneBeforeIsTakenAfterAWhile) {
  InviteRig rig;
  ASSERT_TRUE(rig.probe.click(rig.inv(20)));
  rig.answer(pending());
  rig.answer(failed(std::nullopt, "Сеть недоступна."));
  ASSERT_TRUE(rig.probe.click(rig.inv(22)));
  // Two commands, because the first request was answered before the second click and nothing was
  // left to wait for. No earlier take_of() has drained them.
  ASSERT_EQ(rig.take_of<Command::GuildInvite>().size(), 2u);
  // No pending step seen and the same failure: only time tells it is Mila's own answer.
  rig.probe.advance(std::chrono::milliseconds(2600));
  EXPECT_TRUE(rig.shown(rig.inv(22)));
  EXPECT_EQ(rig.text_of("invite-notice"), "Мила: Сеть недоступна.");
}

TEST(InviteDialog, AnAnswerNeverSeenDoesNotHoldTheRestBack) {
  InviteRig rig;
  ASSERT_TRUE(rig.probe.click(rig.inv(20)));
  ASSERT_TRUE(rig.probe.click(rig.inv(22)));
  ASSERT_EQ(rig.take_of<Command::GuildInvite>().size(), 1u);
  // The entry was cleared before any snapshot showed it: the outcome is unknown, the mark stays.
  rig.probe.advance(std::chrono::milliseconds(2600));
  auto sent = rig.take_of<Command::GuildInvite>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, id<UserId>(22));
  EXPECT_FALSE(rig.shown(rig.inv(20)));
  EXPECT_FALSE(rig.shown("invite-notice"));

  // Signing out drops what is left.
  ASSERT_TRUE(rig.probe.click(rig.inv(21)));
  rig.state.phase = SessionPhase::SignedOut;
  rig.publish();
  rig.probe.advance(std::chrono::milliseconds(2600));
  EXPECT_TRUE(rig.take_of<Command::GuildInvite>().empty());
}

// Calls invite() directly, as there is no core to receive a command. The mark is a pair of server
// and user, so inviting a friend to one server does not mark them for another.
TEST(InviteDialog, WithoutACoreOnlyMarks) {
  ScreenRig rig({1280, 800}, false);
  rig.r().invite(id<GuildId>(3), id<UserId>(20));
  EXPECT_TRUE(rig.r().ui.invited.contains({id<GuildId>(3), id<UserId>(20)}));
}

TEST(InviteDialog, SearchBoxLookFollowsFocus) {
  InviteRig rig;
  auto box = rig.probe.find("invite-search-box");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->style.border.left, 1);
  EXPECT_EQ(box->style.padding.left, 11);
  // Focusing thickens the border from 1 to 2 while the padding shrinks from 11 to 10. The sum
  // stays 12, so the text does not shift.
  rig.probe.window().focus(rig.r().fields.invite_search->focus);
  rig.redraw();
  // Looked up again after the redraw, since the earlier result describes the frame before the
  // focus.
  box = rig.probe.find("invite-search-box");
  EXPECT_EQ(box->style.border.left, 2);
  EXPECT_EQ(box->style.padding.left, 10);
  rig.probe.type("мила");
  rig.probe.key("enter");
  EXPECT_FALSE(rig.r().ui.dialog) << "Enter closes the dialog";
}

// ---- Goldens ----

struct GoldenScene {
  const char* name;
  ui::Size size;
  bool owner;
  std::function<void(GuildRig&)> setup;
  std::vector<ui::ElementId> regions;
};

// Gives the middle room two people, Boris speaking and Gleb with his microphone off. The presence
// is published first and the levels follow. The test body does the redraw.
void lobby(GuildRig& rig) {
  rig.g.presence = {{id<RoomId>(5), id<UserId>(10), false, false},
                    {id<RoomId>(5), id<UserId>(12), true, false}};
  rig.put();
  wj_core::Speaking sp;
  sp.remote[id<UserId>(10)] = wj_core::state::Level{-20, true};
  rig.r().apply_speaking(std::make_shared<const wj_core::Speaking>(sp));
}

void empty(GuildRig& rig) {
  rig.g.rooms.clear();
  rig.put();
}

// The first two entries share a name and differ in size, which is enough to keep both image and
// test names apart. With the column open the content is 712 wide at 1280 and 392 at 960, so the
// pair covers the long and the short invite label.
const std::vector<GoldenScene>& golden_scenes() {
  static const std::vector<GoldenScene> all = {
      {"guild-lobby", {1280, 800}, true, lobby, {"sidebar-guild", "members"}},
      {"guild-lobby", {960, 600}, true, lobby, {"sidebar-guild", "members"}},
      {"guild-empty-owner", {1280, 800}, true, empty, {"sidebar-guild"}},
      {"guild-empty-member", {1280, 800}, false, empty, {"sidebar-guild"}},
      {"guild-invite",
       {1280, 800},
       true,
       [](GuildRig& rig) {
         rig.state.friends =
             std::vector{person(20, "kira_k", "Кира", true), person(10, "boris", "Борис Орлов", true),
                         person(21, "lev", "Лев Толстов", false), person(22, "mila", "Мила", true)};
         rig.publish();
         rig.r().open_dialog(dialog::Invite{rig.g.id}, rig.probe.window());
         rig.probe.settle();
         rig.probe.click("inv-" + id<UserId>(22).to_string());
         // The pending step is left out. There is no earlier failure here that this one could be
         // mistaken for, unlike the case of two equal failures in a row.
         rig.state.actions[ActionKind::GuildInvite] = failed(std::nullopt, "Сеть недоступна.");
         rig.publish();
         // Clicked after the failure is published and never answered, so the picture is taken with
         // Kira's invitation still open.
         rig.probe.click("inv-" + id<UserId>(20).to_string());
       },
       {"dialog"}},
  };
  return all;
}

class GuildGolden : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GuildGolden, Matches) {
  const GoldenScene& scene = golden_scenes()[GetParam()];
  GuildRig rig(scene.size, scene.owner);
  scene.setup(rig);
  // Moves the pointer outside the window. The invite scene ends with a click on a button, and a
  // pointer left there could put a hover look into the image.
  rig.probe.move_to({-10, -10});
  rig.redraw();
  const std::string name = std::string("screens-") + scene.name + "-" +
                           std::to_string(int(scene.size.width)) + "x" +
                           std::to_string(int(scene.size.height));
  auto regions = ui_test::regions_of(rig.probe, scene.regions);
  regions.push_back({"whole", {{0, 0}, scene.size}});
  EXPECT_TRUE(ui_test::matches_golden(rig.probe.image(), WJ_SCREENS_GOLDEN_DIR, name, regions));
}

// The end of the range is a plain number and must match the length of golden_scenes(). A sixth
// scene would not be drawn until it is raised, and after removing one the last index would run
// past the end.
INSTANTIATE_TEST_SUITE_P(Guild, GuildGolden, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           const auto& s = golden_scenes()[info.param];
                           std::string n = s.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           // The width keeps the two guild-lobby entries apart as guild_lobby_1280
                           // and guild_lobby_960. GoogleTest needs each name to be unique, so
                           // scenes of equal name and width would clash even at different heights.
                           return n + "_" + std::to_string(int(s.size.width));
                         });

}  // namespace
}  // namespace wj_desktop::testing
