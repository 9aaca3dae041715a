// The voice room view and the participant menu: the grid rule, rings, the status line, the voice
// bar's controls, the tiles' menu and the volume slider, in a headless window.
#include "wj_desktop/room.hpp"

#include "room_rig.hpp"

namespace wj_desktop::testing {
namespace {

namespace rm = screens::room;
using Cmd = wj_core::Command;

// Colours are compared as strings, so both overloads end in the same Color::hex() and a literal
// such as 0x222834 matches a drawn colour.
std::string hex(const ui::Color& c) {
  return c.hex();
}
std::string hex(std::uint32_t rgb) {
  return ui::rgb(rgb).hex();
}

// Joins the text depth first, parents before children, with no separator between nodes.
std::string texts(const ui::detail::Node& n) {
  std::string out = n.text;
  for (const auto& c : n.children) out += texts(*c);
  return out;
}
// Whether the drawing under `n` uses the icon at `svg`.
bool draws(const ui::detail::Node& n, const std::string& svg) {
  // The path must match exactly, as in "icons/signal.svg"; the search stops at the first hit.
  if (n.svg_path == svg) return true;
  for (const auto& c : n.children)
    if (draws(*c, svg)) return true;
  return false;
}
// The text of the tooltip an element of the last frame would show; empty without one.
std::string tip_of(RoomRig& rig, const std::string& id) {
  // Searches the room view only, not the menu. The view exists only while the snapshot has a voice
  // state, so call this after in_room().
  const auto* n = RoomFrame::find(*rig.frame.view, id);
  // An id that isn't in the view and an element without a tooltip both give the empty string.
  if (!n || !n->tooltip) return {};
  // The tooltip is a callable that builds its element on request, so its text can be read without
  // hovering or waiting.
  return texts(*n->tooltip(rig.probe.window()));
}

// ---- Pure rules ----

TEST(RoomGrid, FollowsTheRule) {
  // Each row gives the number of people and the content size, then the wanted columns, rows, tile
  // width, tile height and avatar size.
  struct Case {
    std::size_t n;
    float w, h;
    rm::Grid want;
  };
  // The widths fit 12 px gaps and 24 px of side room, rounded down: at 392 px with three columns,
  // (392 - 24 - 24) / 3 gives 114. Height is three quarters of the width, so 288 gives 216, unless
  // the 96 px floor or a low window decides: 114 would give 85.5 and becomes 96. Rows are people
  // over columns, rounded up: 11 in 4 columns take 3.
  const Case cases[] = {
      // the worked values
      {2, 952, 800, {2, 1, 288, 216, 88}},
      {5, 952, 800, {4, 2, 216, 162, 64}},
      {4, 392, 600, {3, 2, 114, 96, 36}},
      // nobody: one column, one row
      {0, 952, 800, {1, 1, 288, 216, 88}},
      // three people switch to three columns at 540
      {3, 539, 800, {2, 2, 251, 188.25f, 64}},
      {3, 540, 800, {3, 1, 164, 123, 48}},
      // four people switch to four columns at 560
      {4, 559, 800, {3, 2, 170, 127.5f, 48}},
      {4, 560, 800, {4, 1, 125, 96, 36}},  // 3:4 would be 93.75
      // more than the room holds: all of them
      {11, 952, 800, {4, 3, 216, 162, 64}},
      // tiny content: never below 96 either way
      {9, 200, 400, {3, 3, 96, 96, 36}},
      {1, 1000, 320, {1, 1, 288, 142, 48}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " w=" << c.w << " h=" << c.h);
    const rm::Grid got = rm::grid(c.n, c.w, c.h);
    // Exact equality works for the fractional heights too: 188.25 and 127.5 have exact float
    // values.
    EXPECT_EQ(got.columns, c.want.columns);
    EXPECT_EQ(got.rows, c.want.rows);
    EXPECT_EQ(got.tile_width, c.want.tile_width);
    EXPECT_EQ(got.tile_height, c.want.tile_height);
    EXPECT_EQ(got.avatar, c.want.avatar);
  }
  // The rail takes 72 px and the sidebar 256, so 1280 leaves 952. With the 240 px member column,
  // 960 leaves 392. RoomFrame draws the same widths, so a change here has to be made there as
  // well.
  EXPECT_EQ(rm::content_width(1280, false), 952);
  EXPECT_EQ(rm::content_width(960, true), 392);
}

// Covers which state wins. Connecting, Reconnecting and OfflineUntil on the gateway hide the state
// of the sound, while plain Offline lets it through. Only connected media gets a quality grade.
TEST(RoomStatus, Table) {
  using CS = ConnectionStatus;
  // A missing round trip time is a case of its own, different from 0 ms: it gives "Связь есть"
  // without a number.
  auto voice = [](MediaStatus m, std::optional<double> rtt) {
    wj_core::state::VoiceState v;
    v.media = m, v.rtt_ms = rtt;
    return v;
  };
  // Generic, so that one helper can put any of the connection alternatives into the status.
  auto conn = [](auto v) {
    CS c;
    c.v = v;
    return c;
  };
  struct Case {
    CS gateway;
    wj_core::state::VoiceState voice;
    rm::Status want;
  };
  const std::optional<std::uint8_t> none;
  // The grade is chosen from the unrounded time and the text shows the rounded one: 150.0 is still
  // good, 150.4 is already medium though it reads "150 мс", and 300.5 is bad and reads "301 мс".
  const Case cases[] = {
      {conn(CS::Connecting{}), voice(MediaStatus::Connected, 20.0), {"Переподключение…", 0xF2B84B, none}},
      {conn(CS::Reconnecting{}), voice(MediaStatus::Connected, 20.0), {"Переподключение…", 0xF2B84B, none}},
      {conn(CS::OfflineUntil{}),
       voice(MediaStatus::Connected, 20.0),
       {"Нет связи с сервером", 0xF26D78, none}},
      {conn(CS::Connected{}), voice(MediaStatus::Connecting, {}), {"Подключение звука…", 0xF2B84B, none}},
      {conn(CS::Offline{}),
       voice(MediaStatus::Reconnecting, 20.0),
       {"Звук восстанавливается…", 0xF2B84B, none}},
      {conn(CS::Connected{}), voice(MediaStatus::Connected, {}), {"Связь есть", 0x3DD68C, 0}},
      {conn(CS::Connected{}), voice(MediaStatus::Connected, 0.0), {"Связь хорошая · 0 мс", 0x3DD68C, 0}},
      {conn(CS::Connected{}), voice(MediaStatus::Connected, 150.0), {"Связь хорошая · 150 мс", 0x3DD68C, 0}},
      {conn(CS::Connected{}), voice(MediaStatus::Connected, 150.4), {"Связь средняя · 150 мс", 0xF2B84B, 1}},
      {conn(CS::Connected{}), voice(MediaStatus::Connected, 300.0), {"Связь средняя · 300 мс", 0xF2B84B, 1}},
      {conn(CS::Offline{}), voice(MediaStatus::Connected, 300.5), {"Связь плохая · 301 мс", 0xF26D78, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.text);
    EXPECT_EQ(rm::status(c.gateway, c.voice), c.want);
  }
  // Plain Offline is not busy and keeps the controls working, which agrees with the table, where
  // it doesn't replace the sound's status.
  EXPECT_TRUE(rm::link_busy(conn(CS::Reconnecting{})));
  EXPECT_TRUE(rm::link_busy(conn(CS::OfflineUntil{})));
  EXPECT_FALSE(rm::link_busy(conn(CS::Offline{})));
  EXPECT_TRUE(rm::controls_enabled(conn(CS::Offline{})));
  EXPECT_FALSE(rm::controls_enabled(conn(CS::Connecting{})));
}

// The user's own ring depends on the own level and the engine's microphone flag, another person's
// on their entry in the remote levels. A muted microphone on the row or a busy link removes the
// ring.
TEST(RoomRing, Table) {
  const UserId bob = id<UserId>(2);
  struct Case {
    const char* what;
    // The rows below fill these eight flags by position. They are all bool, so reordering them
    // would still compile and quietly change what each row tests.
    bool self, own_speaking, engine_muted, bob_speaking, locally_muted, mic_muted, busy, want;
  };
  const Case cases[] = {
      {"own, speaking", true, true, false, false, false, false, false, true},
      {"own, quiet", true, false, false, true, false, false, false, false},
      {"own, the engine's microphone off", true, true, true, false, false, false, false, false},
      {"own, microphone muted in the settings", true, true, false, false, false, true, false, false},
      {"other, speaking", false, false, false, true, false, false, false, true},
      {"other, no level", false, true, false, false, false, false, false, false},
      {"other, speaking while locally muted", false, false, false, true, true, false, false, false},
      {"other, speaking with the microphone muted", false, false, false, true, false, true, false, false},
      {"other, speaking while the link rebuilds", false, false, false, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wj_core::state::VoiceParticipant row;
    row.user_id = c.self ? id<UserId>(1) : bob;
    row.is_self = c.self, row.locally_muted = c.locally_muted, row.mic_muted = c.mic_muted;
    wj_core::Speaking s;
    // The own level is filled in for other people's rows too, so a rule that read it for the wrong
    // person would fail "other, no level".
    s.own = wj_core::state::Level{-10, c.own_speaking};
    // The engine's flag and the row's mic_muted are separate inputs, and either one is enough to
    // hide the own ring.
    s.mic_muted = c.engine_muted;
    // A quiet person has no entry in the map at all, so the lookup has to cope with a missing key.
    if (c.bob_speaking) s.remote[bob] = {-10, true};
    s.remote[id<UserId>(7)] = {-10, true};  // someone else speaking changes nothing
    EXPECT_EQ(rm::ring(row, s, c.busy), c.want);
  }
}

TEST(ParticipantVolume, FromThePointer) {
  // The slider's left edge at 17 (a panel at 0): its knob centre runs 25 … 233.
  struct Case {
    float x;
    std::uint32_t want;
  };
  // The 208 px between the knob's end positions stand for 200 %, so one percent is 1.04 px: x =
  // 129 is (129 - 25) / 1.04 = 100. Positions beyond either end are held at 0 or 200.
  const Case cases[] = {{17, 0},
                        {24.9f, 0},
                        {25, 0},
                        {129, 100},
                        {240, 200},
                        {233.1f, 200},
                        {1000, 200},
                        {-50, 0},
                        {25 + 102.7f * 1.04f, 100},
                        {25 + 104.6f * 1.04f, 105},
                        {25 + 7.4f * 1.04f, 5},
                        {25 + 199.f * 1.04f, 195}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    // The second argument is the slider's left edge in window coordinates, the same space as the
    // pointer's x.
    EXPECT_EQ(rm::volume_at(c.x, 17), c.want);
  }
}

// ---- The drawn view ----

TEST(RoomView, TwoPeopleAtTheDefaultSize) {
  RoomRig rig;
  rig.in_room(1);
  const auto mine = rig.probe.bounds(RoomRig::tile(RoomRig::me()));
  const auto bobs = rig.probe.bounds(RoomRig::tile(RoomRig::other(0)));
  // The same 288 x 216 that the grid table wants for two people in 952 x 800.
  EXPECT_EQ(mine.size, (ui::Size{288, 216}));
  EXPECT_EQ(bobs.size, (ui::Size{288, 216}));
  EXPECT_EQ(bobs.left() - mine.right(), 12);
  EXPECT_EQ(bobs.top(), mine.top());
  // Centred in the content width right of the rail and the sidebar.
  EXPECT_NEAR((mine.left() + bobs.right()) / 2, 328 + 952 / 2.f, 0.5f);
  // and in the middle of the grid area between the header and the voice bar.
  const auto grid = rig.probe.bounds("voice-grid");
  // The header takes the first 49 px and the voice bar the last 73, so the grid runs from 49 to
  // 727 and its middle is at 388.
  EXPECT_EQ(grid.top(), 49);
  EXPECT_EQ(grid.bottom(), 800 - 73);
  EXPECT_NEAR((mine.top() + mine.bottom()) / 2, (grid.top() + grid.bottom()) / 2, 0.5f);
  EXPECT_EQ(plain(rig.probe.text(RoomRig::tile(RoomRig::me()))), "АП Анна Петрова (вы)");
  EXPECT_EQ(plain(rig.probe.text(RoomRig::tile(RoomRig::other(0)))), "БО Борис Орлов");
  // The first number counts the presence rows of the room: in_room(1) adds the user and one more
  // person.
  EXPECT_NE(plain(rig.probe.text("room-view")).find("Болталка 2 из 10"), std::string::npos);
  EXPECT_NE(plain(rig.probe.text("room-view")).find("Болталка сквер Связь хорошая · 42 мс"),
            std::string::npos);
  EXPECT_EQ(rig.probe.text("leave-room"), "Выйти из комнаты");
  EXPECT_TRUE(rig.shown("invite-friend"));
  EXPECT_TRUE(rig.shown("voice-grid"));
  EXPECT_EQ(tip_of(rig, RoomRig::tile(RoomRig::other(0))), "");  // wide enough for the names
  EXPECT_TRUE(draws(*rig.frame.view->node(), "icons/signal.svg"));
  // The avatar: 88 px, centred across, 12 px above the middle.
  const auto* tile = RoomFrame::find(*rig.frame.view, RoomRig::tile(RoomRig::me()));
  // Stops the test here if the tile is missing, because the next lines dereference the pointer.
  ASSERT_TRUE(tile);
  // The avatar is the tile's first child. Other tests rely on this order when they look for rings.
  const auto& av = *tile->children.at(0);
  EXPECT_EQ(av.c.size, (ui::Size{88, 88}));
  // (288 - 88) / 2 = 100.
  EXPECT_EQ(av.c.bounds.left() - mine.left(), 100);
  // Centring would give (216 - 88) / 2 = 64; 12 px higher is 52.
  EXPECT_EQ(av.c.bounds.top() - mine.top(), 52);
}

TEST(RoomView, NarrowWindowWithTheMemberColumn) {
  RoomRig rig({960, 600});
  rig.in_room(3);
  EXPECT_FALSE(rig.r().ui.room_members_shown);
  // The button is built by RoomFrame and flips the flag on Root, whose repaint then lays the room
  // out in the narrower width.
  ASSERT_TRUE(rig.probe.click("toggle-members"));
  ASSERT_TRUE(rig.r().ui.room_members_shown);
  // w = 392: three columns, two rows, 114 x 96 tiles.
  const auto first = rig.probe.bounds(RoomRig::tile(RoomRig::me()));
  // The full window leaves 632 px and the member column takes 240 of them.
  EXPECT_EQ(first.size, (ui::Size{114, 96}));
  const auto fourth = rig.probe.bounds(RoomRig::tile(RoomRig::other(2)));
  EXPECT_EQ(fourth.top() - first.bottom(), 12);
  // A full row is 3 * 114 + 2 * 12 = 366 px, so a lone tile starts (366 - 114) / 2 = 126 px in,
  // right below the second tile.
  EXPECT_EQ(fourth.left(), first.left() + (3 * 114 + 24 - 114) / 2.f);  // the short row is centred
  // Narrow bar: no signal box, no server name, the short leave label; "(вы)" needs 144 px.
  EXPECT_EQ(rig.probe.text("leave-room"), "Выйти");
  EXPECT_EQ(plain(rig.probe.text(RoomRig::tile(RoomRig::me()))), "АП Анна Петрова");
  const std::string all = plain(rig.probe.text("room-view"));
  EXPECT_EQ(all.find("сквер"), std::string::npos);
  EXPECT_FALSE(draws(*rig.frame.view->node(), "icons/signal.svg"));
  EXPECT_NE(all.find("Болталка Связь хорошая · 42 мс"), std::string::npos);
  // Names get a tooltip below 900 px of content.
  EXPECT_EQ(tip_of(rig, RoomRig::tile(RoomRig::other(0))), "Борис Орлов");
  // The tooltip holds the bare name, without the "(вы)" that a wide own tile adds.
  EXPECT_EQ(tip_of(rig, RoomRig::tile(RoomRig::me())), "Анна Петрова");
}

TEST(RoomView, NobodyAndElevenPeople) {
  RoomRig rig;
  rig.in_room(0);
  // Only the presence is cleared. The user stays a member and the voice state stays set, so the
  // view is still drawn, with a count of zero.
  rig.server.presence.clear();
  rig.publish_server();
  EXPECT_NE(plain(rig.probe.text("room-view")).find("Болталка 0 из 10"), std::string::npos);
  EXPECT_FALSE(rig.shown(RoomRig::tile(RoomRig::me())));

  for (unsigned i = 0; i < 11; ++i) {
    wj_proto::Contact c;
    // Ids start at other(100), which is 110, well away from the people in_room() creates from 10
    // up.
    c.user.id = RoomRig::other(100 + i), c.user.login = "x" + std::to_string(i),
    c.user.display_name = "Гость";
    rig.server.members.push_back(c);
    // A presence row carries the room, the id and two flags but no name, so each guest needs a
    // member entry as well.
    rig.server.presence.push_back({RoomRig::room(), c.user.id, false, false});
  }
  rig.publish_server();
  // The count isn't capped at the room's limit.
  EXPECT_NE(plain(rig.probe.text("room-view")).find("11 из 10"), std::string::npos);
  for (unsigned i = 0; i < 11; ++i) EXPECT_TRUE(rig.shown(RoomRig::tile(RoomRig::other(100 + i)))) << i;
}

TEST(RoomView, MarksRingsAndDimming) {
  RoomRig rig;
  rig.in_room(3);
  // presence() returns a reference into the test's own copy of the server, so the view sees the
  // change only after publish_server().
  rig.presence(RoomRig::other(0)).mic_muted = true;
  rig.presence(RoomRig::other(1)).deafened = true;
  rig.state.settings.local_mutes = {RoomRig::other(2)};
  rig.publish_server();
  wj_core::Speaking s;
  // Everyone is speaking, so a ring that is absent below can only be due to that person's mark.
  for (unsigned i = 0; i < 3; ++i) s.remote[RoomRig::other(i)] = {-12, true};
  s.own = wj_core::state::Level{-12, true};
  rig.levels(s);

  // Each draw replaces frame.view, so the tile is looked up anew on every call instead of keeping
  // a node from an earlier frame.
  auto tile = [&](const UserId& u) { return RoomFrame::find(*rig.frame.view, RoomRig::tile(u)); };
  // The avatar has three children with a ring and two without. Adding another layer to the avatar
  // means updating this count.
  auto ringed = [&](const UserId& u) { return tile(u)->children.at(0)->children.size() == 3; };
  EXPECT_TRUE(ringed(RoomRig::me()));
  EXPECT_FALSE(ringed(RoomRig::other(0)));  // microphone muted
  EXPECT_TRUE(ringed(RoomRig::other(1)));   // deafened still speaks
  EXPECT_FALSE(ringed(RoomRig::other(2)));  // muted for me
  // Muting someone for oneself dims the avatar's first layer, not the whole tile, unlike the busy
  // link, which fades the tile itself.
  EXPECT_FLOAT_EQ(tile(RoomRig::other(2))->children.at(0)->children.at(0)->c.style.opacity, 0.45f);
  // The chip on a wide tile, and the strip's marks.
  EXPECT_NE(plain(rig.probe.text(RoomRig::tile(RoomRig::other(2)))).find("Заглушён для себя"),
            std::string::npos);
  auto strip_icons = [&](const UserId& u) {
    std::vector<std::string> out;
    // The strip is the tile's last child. Its first child is skipped and the others are the mark
    // icons, in drawing order.
    const auto& strip = *tile(u)->children.back();
    for (std::size_t i = 1; i < strip.children.size(); ++i) out.push_back(strip.children[i]->svg_path);
    return out;
  };
  // Comparing whole vectors also proves that no other mark is drawn next to the expected one.
  EXPECT_EQ(strip_icons(RoomRig::other(0)), std::vector<std::string>{"icons/mic-off.svg"});
  EXPECT_EQ(strip_icons(RoomRig::other(1)), std::vector<std::string>{"icons/headphone-off.svg"});
  EXPECT_EQ(strip_icons(RoomRig::other(2)), std::vector<std::string>{"icons/volume-x.svg"});

  // Once the levels go quiet the rings go.
  rig.levels({});
  EXPECT_FALSE(ringed(RoomRig::me()));
  EXPECT_FALSE(ringed(RoomRig::other(1)));
}

TEST(RoomView, ForcedLooksAndTheOwnTile) {
  RoomRig rig;
  rig.in_room(2);
  const auto bob = RoomRig::tile(RoomRig::other(0)), vera = RoomRig::tile(RoomRig::other(1));
  EXPECT_EQ(hex(rig.probe.find(bob)->style.background.color), hex(0x222834));
  // Hovering another person's tile lights it; the own tile stays as it is.
  rig.probe.hover(bob);
  EXPECT_EQ(hex(rig.probe.find(bob)->style.background.color), hex(0x2C3442));
  // Moving to the own tile also ends the hover on the other one, which is why both are checked
  // afterwards.
  rig.probe.hover(RoomRig::tile(RoomRig::me()));
  EXPECT_EQ(hex(rig.probe.find(RoomRig::tile(RoomRig::me()))->style.background.color), hex(0x222834));
  EXPECT_EQ(hex(rig.probe.find(bob)->style.background.color), hex(0x222834));
  // Screenshot scenes force the hover and the outline on a tile.
  rig.r().ui.row_marks.tile_hover = RoomRig::other(0);
  rig.r().ui.row_marks.tile_highlight = RoomRig::other(1);
  rig.redraw();
  // The pointer still rests on the own tile, so this colour comes from the forced mark alone.
  EXPECT_EQ(hex(rig.probe.find(bob)->style.background.color), hex(0x2C3442));
  // The forced hover changes only the background; the outline belongs to the highlight.
  EXPECT_EQ(rig.probe.find(bob)->style.border, ui::Edges{});
  EXPECT_EQ(rig.probe.find(vera)->style.border, ui::Edges::all(1));
  EXPECT_EQ(hex(rig.probe.find(vera)->style.border_color), hex(0x46516A));
}

TEST(RoomView, BusyLinkFadesTilesAndStopsTheSwitches) {
  RoomRig rig;
  rig.in_room(1);
  wj_core::Speaking s;
  s.remote[RoomRig::other(0)] = {-12, true};
  // The levels arrive before the link drops, so the person still counts as speaking and the
  // missing ring is due to the busy link.
  rig.levels(s);
  rig.state.connection.v = ConnectionStatus::Reconnecting{2};
  rig.publish();
  EXPECT_FLOAT_EQ(rig.probe.find(RoomRig::tile(RoomRig::other(0)))->style.opacity, 0.45f);
  EXPECT_FLOAT_EQ(rig.probe.find(RoomRig::tile(RoomRig::me()))->style.opacity, 0.45f);
  EXPECT_EQ(
      RoomFrame::find(*rig.frame.view, RoomRig::tile(RoomRig::other(0)))->children.at(0)->children.size(),
      2u);
  EXPECT_NE(plain(rig.probe.text("room-view")).find("Переподключение…"), std::string::npos);
  // No signal bars while the link rebuilds; the switches are inert, leaving still works.
  EXPECT_FALSE(draws(*rig.frame.view->node(), "icons/signal.svg"));
  const auto* bar_mic = RoomFrame::find(*rig.frame.view, "bar-mic");
  ASSERT_TRUE(bar_mic);
  EXPECT_TRUE(bar_mic->on_click.empty());
  // Drops the commands queued so far, so that the next take() shows only what the clicks sent.
  rig.take();
  rig.probe.click("bar-mic");
  rig.probe.click("bar-deaf");
  EXPECT_TRUE(rig.take().empty());
  rig.probe.click("leave-room");
  EXPECT_EQ(rig.take_of<Cmd::RoomLeave>().size(), 1u);
}

TEST(RoomView, SwitchesSendTheOppositeOfTheSnapshot) {
  RoomRig rig;
  rig.in_room(1);
  rig.take();
  EXPECT_EQ(tip_of(rig, "bar-mic"), "Выключить микрофон");
  EXPECT_EQ(tip_of(rig, "bar-deaf"), "Выключить звук");
  ASSERT_TRUE(rig.probe.click("bar-mic"));
  auto mic = rig.take_of<Cmd::SetMicMuted>();
  ASSERT_EQ(mic.size(), 1u);
  // The snapshot has the microphone on, so the command asks for muted.
  EXPECT_TRUE(mic[0].muted);
  // Nothing changes locally: the same click sends the same again until a snapshot says otherwise.
  ASSERT_TRUE(rig.probe.click("bar-mic"));
  EXPECT_TRUE(rig.take_of<Cmd::SetMicMuted>().at(0).muted);
  // The test plays the core's part here: the switches change their look only when the new settings
  // are published.
  rig.state.settings.mic_muted = true;
  rig.state.settings.deafened = true;
  rig.publish();
  const auto* node = RoomFrame::find(*rig.frame.view, "bar-mic");
  EXPECT_EQ(node->children.at(0)->svg_path, "icons/mic-off.svg");
  // The last click left the pointer on the button; moving it away keeps the hover colour out of
  // the comparison.
  rig.probe.move_to({5, 5});
  EXPECT_EQ(hex(rig.probe.find("bar-mic")->style.background.color), hex(0x3A1E25));  // danger look
  EXPECT_EQ(tip_of(rig, "bar-mic"), "Включить микрофон");
  EXPECT_EQ(tip_of(rig, "bar-deaf"), "Включить звук");
  ASSERT_TRUE(rig.probe.click("bar-mic"));
  // Now the snapshot says muted, so the same button asks for the opposite.
  EXPECT_FALSE(rig.take_of<Cmd::SetMicMuted>().at(0).muted);
  ASSERT_TRUE(rig.probe.click("bar-deaf"));
  EXPECT_FALSE(rig.take_of<Cmd::SetDeafened>().at(0).deafened);
  EXPECT_EQ(RoomFrame::find(*rig.frame.view, "bar-deaf")->children.at(0)->svg_path,
            "icons/headphone-off.svg");
}

// ---- The participant menu ----

const Menu* open_menu(RoomRig& rig) {
  // The pointer leads into Root's state and is good only while that menu stays open, so the tests
  // call this again after each action.
  return rig.r().ui.menu ? &*rig.r().ui.menu : nullptr;
}

void drag_to(RoomRig& rig, ui::Point p, std::optional<ui::MouseButton> held = ui::MouseButton::left) {
  // Sent to the window directly because a drag needs the held button in the event; passing nullopt
  // makes it a plain move.
  rig.probe.window().dispatch_mouse_move({p, {}, held});
  rig.probe.settle();
}

TEST(ParticipantMenu, OpensFromOtherPeoplesTilesOnly) {
  RoomRig rig;
  rig.in_room(1);
  const auto mine = rig.probe.center(RoomRig::tile(RoomRig::me()));
  rig.probe.click(mine);
  rig.probe.click(mine, ui::MouseButton::right);
  EXPECT_FALSE(open_menu(rig));

  const auto bob = RoomRig::tile(RoomRig::other(0));
  const ui::Point at{rig.probe.bounds(bob).left() + 20, rig.probe.bounds(bob).top() + 30};
  rig.probe.click(at);
  ASSERT_TRUE(open_menu(rig));
  // The kind carries the person's id, so this also checks that the menu is for the tile that was
  // clicked.
  EXPECT_EQ(open_menu(rig)->kind, MenuKind{menu_kind::Participant{RoomRig::other(0)}});
  EXPECT_EQ(open_menu(rig)->anchor, at);
  // The tile starts at 810, so the menu runs from 830 to 1086 and fits in the window; it is drawn
  // exactly at the press.
  EXPECT_EQ(rig.probe.bounds("menu").origin, at);
  // While its menu is open the tile has the same outline as a highlighted one.
  EXPECT_EQ(rig.probe.find(bob)->style.border, ui::Edges::all(1));
  EXPECT_EQ(hex(rig.probe.find(bob)->style.border_color), hex(0x46516A));
  EXPECT_EQ(rig.probe.find(RoomRig::tile(RoomRig::me()))->style.border, ui::Edges{});

  // This point is over the rail, outside the room view, and still closes the menu because the
  // backdrop covers the whole window.
  rig.probe.mouse_down({5, 5});  // the backdrop
  rig.probe.mouse_up({5, 5});
  EXPECT_FALSE(open_menu(rig));
  const ui::Point press{at.x + 40, at.y + 10};
  // The right button opens the menu as well, anchored at its own press point.
  rig.probe.mouse_down(press, ui::MouseButton::right);
  rig.probe.mouse_up(press, ui::MouseButton::right);
  ASSERT_TRUE(open_menu(rig));
  EXPECT_EQ(open_menu(rig)->anchor, press);
}

TEST(ParticipantMenu, ContentsFollowTheSnapshot) {
  RoomRig rig;
  rig.in_room(1);
  // Setting the menu directly puts it at a known place, so the offsets below can be measured from
  // x = 400.
  rig.r().ui.menu = Menu{menu_kind::Participant{RoomRig::other(0)}, {400, 200}, std::nullopt};
  rig.redraw();
  EXPECT_EQ(
      plain(rig.probe.text("menu")),
      "БО Борис Орлов user1 Громкость для меня 100 % 0 100 % 200 % Заглушить для себя Исключить с сервера");
  EXPECT_EQ(rig.probe.bounds("menu").size.width, 256);
  const auto slider = rig.probe.bounds("volume-slider");
  EXPECT_EQ(slider.left() - 400, 17);
  // 224 px is the 208 px of knob travel plus 8 px at each end.
  EXPECT_EQ(slider.size.width, 224);
  auto knob = [&] {
    const auto* n = RoomFrame::find(*rig.frame.menu, "volume-slider");
    // Measured from the slider's left edge to the knob's left edge, this is the percentage times
    // 1.04: 104 at 100 %, 156 at 150 %.
    return n->children.at(0)->children.back()->c.bounds.left() - n->c.bounds.left();
  };
  auto fill = [&] {
    // The track's second child is the filled part, whose colour tells whether the person is muted
    // for the user.
    return hex(RoomFrame::find(*rig.frame.menu, "volume-slider")
                   ->children.at(0)
                   ->children.at(1)
                   ->c.style.background.color);
  };
  EXPECT_EQ(knob(), 104);
  EXPECT_EQ(fill(), hex(0x3CC8E6));

  rig.state.settings.volumes[RoomRig::other(0)] = 150;
  rig.publish();
  EXPECT_EQ(knob(), 156);
  EXPECT_NE(plain(rig.probe.text("menu")).find("150 %"), std::string::npos);

  // The stored volume stays at 150; the label only shows the mute in its place.
  rig.state.settings.local_mutes = {RoomRig::other(0)};
  rig.publish();
  EXPECT_NE(plain(rig.probe.text("menu")).find("Громкость для меня заглушён"), std::string::npos);
  EXPECT_TRUE(rig.shown("pm-unmute"));
  EXPECT_FALSE(rig.shown("pm-mute"));
  EXPECT_EQ(plain(rig.probe.text("pm-unmute")), "Вернуть звук");
  EXPECT_EQ(fill(), hex(0x46516A));

  // Not the owner: no removal.
  rig.server.owner_id = RoomRig::other(0);
  rig.publish_server();
  EXPECT_FALSE(rig.shown("pm-kick"));

  // The person leaves: an empty panel until it is closed.
  rig.server.presence.pop_back();
  rig.publish_server();
  // Root keeps the menu open when its person is gone, so the body has to draw without a row to
  // show.
  ASSERT_TRUE(rig.shown("menu"));
  EXPECT_EQ(rig.probe.bounds("menu").size.width, 256);
  EXPECT_EQ(rig.probe.text("menu"), "");
  EXPECT_FALSE(rig.shown("volume-slider"));
}

TEST(ParticipantMenu, PressUsesTheDrawnSliderNearTheRightEdge) {
  RoomRig rig;
  rig.in_room(1);
  // With 150 stored, the press on the 100 % mark is a real change; a press on the stored value
  // would send nothing.
  rig.state.settings.volumes[RoomRig::other(0)] = 150;
  rig.publish();
  // Opened at the right end of the right tile: the panel would pass the window's edge, so the frame
  // moves it left to keep it inside.
  const auto bob = rig.probe.bounds(RoomRig::tile(RoomRig::other(0)));
  rig.probe.click({bob.right() - 4, bob.top() + 20});
  ASSERT_TRUE(open_menu(rig));
  // The anchor keeps the press point; only the drawn panel is shifted.
  EXPECT_EQ(open_menu(rig)->anchor.x, bob.right() - 4);
  // Makes sure the case is real: the tile ends at 1098, so the panel would reach 1350, past the
  // limit of 1272.
  ASSERT_GT(bob.right() - 4 + 256, 1280 - 8);
  const auto slider = rig.probe.bounds("volume-slider");
  EXPECT_EQ(slider.left(), 1280 - 8 - 256 + 17);
  rig.take();
  const float y = slider.top() + 8;
  // The drawn slider starts at 1033, so this press is at 1145. Reckoned from the anchor, the
  // slider would start at 1111 and the same press would mean 25 %.
  rig.probe.mouse_down({slider.left() + 8 + 104, y});  // the drawn 100 % mark
  rig.probe.mouse_up({slider.left() + 8 + 104, y});
  auto sent = rig.take_of<Cmd::SetVolume>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, RoomRig::other(0));
  EXPECT_EQ(sent[0].percent, 100u);
  EXPECT_TRUE(open_menu(rig));  // the slider leaves the menu open

  struct Case {
    float dx;
    std::uint32_t want;
  };
  // No snapshot follows these presses, so the stored value stays 150 and each press is a change
  // that sends one command. Offsets 3 and 221 lie outside the knob's travel of 8 to 216 and give
  // the ends.
  for (const auto& c :
       std::vector<Case>{{3, 0}, {221, 200}, {8 + 7.4f * 1.04f, 5}, {8 + 104.6f * 1.04f, 105}}) {
    SCOPED_TRACE(c.dx);
    rig.probe.mouse_down({slider.left() + c.dx, y});
    rig.probe.mouse_up({slider.left() + c.dx, y});
    auto v = rig.take_of<Cmd::SetVolume>();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].percent, c.want);
  }
}

TEST(ParticipantMenu, DragInFivePercentStepsOnlyOverTheSlider) {
  RoomRig rig;
  rig.in_room(1);
  rig.r().ui.menu = Menu{menu_kind::Participant{RoomRig::other(0)}, {400, 200}, std::nullopt};
  rig.redraw();
  const auto slider = rig.probe.bounds("volume-slider");
  // zero is the knob's centre at 0 %, so a distance from it divided by 1.04 is the percentage.
  const float y = slider.top() + 8, zero = slider.left() + 8;
  rig.take();
  // A press on the stored value sends nothing: each change rewrites the settings file.
  rig.probe.mouse_down({zero + 104, y});
  EXPECT_TRUE(rig.take_of<Cmd::SetVolume>().empty());
  std::vector<std::uint32_t> seen;
  // Moves one pixel at a time, from 100 % to 130 / 1.04 = 125 %.
  for (float px = 104; px <= 130; px += 1) {
    drag_to(rig, {zero + px, y});
    for (auto& v : rig.take_of<Cmd::SetVolume>()) seen.push_back(v.percent);
  }
  // Several pixels fall on each step, yet each value is sent once. No snapshot arrives during the
  // drag, so comparing with the stored 100 alone would send repeats.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{105, 110, 115, 120, 125}));
  // Off the slider (below it, still inside the menu): no updates.
  drag_to(rig, {zero + 200, slider.bottom() + 6});
  EXPECT_TRUE(rig.take_of<Cmd::SetVolume>().empty());
  // Back over it: updates resume.
  drag_to(rig, {zero + 52, y});
  // 52 / 1.04 = 50.
  EXPECT_EQ(rig.take_of<Cmd::SetVolume>().at(0).percent, 50u);
  rig.probe.mouse_up({zero + 52, y});
  // Moves with no button held change nothing.
  drag_to(rig, {zero + 150, y}, std::nullopt);
  EXPECT_TRUE(rig.take_of<Cmd::SetVolume>().empty());
}

TEST(ParticipantMenu, MuteUnmuteAndKick) {
  RoomRig rig;
  rig.in_room(1);
  const auto bob = RoomRig::other(0);
  rig.r().ui.menu = Menu{menu_kind::Participant{bob}, {400, 200}, std::nullopt};
  rig.redraw();
  rig.take();
  ASSERT_TRUE(rig.probe.click("pm-mute"));
  auto mute = rig.take_of<Cmd::SetLocalMute>();
  ASSERT_EQ(mute.size(), 1u);
  EXPECT_EQ(mute[0].user, bob);
  EXPECT_TRUE(mute[0].muted);
  // Choosing an item closes the menu, unlike pressing the slider.
  EXPECT_FALSE(open_menu(rig));

  // The menu offers "pm-unmute" only once the snapshot lists the person as muted, and it has to be
  // opened again after the last click.
  rig.state.settings.local_mutes = {bob};
  rig.publish();
  rig.r().ui.menu = Menu{menu_kind::Participant{bob}, {400, 200}, std::nullopt};
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("pm-unmute"));
  EXPECT_FALSE(rig.take_of<Cmd::SetLocalMute>().at(0).muted);

  rig.r().ui.menu = Menu{menu_kind::Participant{bob}, {400, 200}, std::nullopt};
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("pm-kick"));
  EXPECT_FALSE(open_menu(rig));
  // The item opens a dialog; the ASSERT guards the dereference on the next line.
  ASSERT_TRUE(rig.r().ui.dialog);
  // Both ids matter: the dialog must name this server and the person whose menu was open.
  EXPECT_TRUE(rig.r().ui.dialog->same_target(Dialog{dialog::Kick{RoomRig::guild(), bob}}));
}

}  // namespace
}  // namespace wj_desktop::testing
