// The demo world, the scene catalogue and installing scenes into a real root.
#include <gtest/gtest.h>

#include <set>

#include "ui/probe.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/demo.hpp"
#include "wj_desktop/icons.hpp"

namespace wj_desktop::demo {
namespace {

using wj_core::state::ActionKind;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;

// Reads only the last byte of each id, which is enough for contacts numbered below 256; 301, being
// 0x12d, would come out as 45.
std::vector<unsigned> numbers(const std::vector<wj_proto::Contact>& contacts) {
  std::vector<unsigned> out;
  for (const auto& c : contacts) out.push_back(c.user.id.value.data[15]);
  return out;
}
// Copies a list of the state into a plain vector, the form numbers takes.
template <class L>
std::vector<wj_proto::Contact> listed(const L& list) {
  std::vector<wj_proto::Contact> out;
  for (const auto& c : list) out.push_back(c);
  return out;
}
std::vector<wj_proto::Guild> guilds(const AppState& s) {
  std::vector<wj_proto::Guild> out;
  for (const auto& g : s.guilds) out.push_back(g);
  return out;
}
// Scene numbers start at 1 while the list starts at 0. at throws for a number outside the
// catalogue, so a wrong number fails the test instead of reading past the end.
std::string name(std::size_t n) {
  return names().at(n - 1);
}

// The number fills the end of the id in hexadecimal: 100 is 0x64 and 301 is 0x12d.
TEST(DemoIds, AreSmallNumberUuids) {
  EXPECT_EQ(id<UserId>(1).to_string(), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(id<GuildId>(100).to_string(), "00000000-0000-0000-0000-000000000064");
  EXPECT_EQ(id<RoomId>(301).to_string(), "00000000-0000-0000-0000-00000000012d");
}

TEST(DemoWorld, BaseHoldsItsListsInOrder) {
  const AppState s = base();
  EXPECT_EQ(s.phase, SessionPhase::SignedIn);
  ASSERT_TRUE(s.user);
  EXPECT_EQ(s.user->id, id<UserId>(1));
  // The order goes by presence first, not by number: 2, 3, 4, 8 and 5 are online, then 6, 7 and 9
  // are offline. The flags checked next line up with these positions, which is why 8 stands before
  // 5.
  EXPECT_EQ(numbers(listed(s.friends)), (std::vector<unsigned>{2, 3, 4, 8, 5, 6, 7, 9}));
  std::vector<bool> online;
  for (const auto& c : s.friends) online.push_back(c.online);
  EXPECT_EQ(online, (std::vector<bool>{true, true, true, true, true, false, false, false}));
  ASSERT_EQ(s.incoming.size(), 1u);
  EXPECT_EQ((*s.incoming.begin()).from.id, id<UserId>(14));
  ASSERT_EQ(s.outgoing.size(), 1u);
  // An outgoing request is matched by login, an incoming one by the sender's id.
  EXPECT_EQ((*s.outgoing.begin()).login, summary(12).login);

  const auto g = guilds(s);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].name, "Гараж");
  EXPECT_EQ(g[1].name, "Киноклуб");
  EXPECT_EQ(g[2].name, "Рейд по субботам");
  EXPECT_EQ(numbers(g[0].members), (std::vector<unsigned>{1, 2, 3, 5, 10, 4, 11, 6, 7, 12, 13}));
  int online_members = 0;
  // Each bool adds 0 or 1; seven of the eleven members are online. The room variants test relies
  // on the same seven.
  for (const auto& m : g[0].members) online_members += m.online;
  EXPECT_EQ(online_members, 7);
  std::vector<std::string> rooms;
  for (const auto& r : g[0].rooms) rooms.push_back(r.name);
  EXPECT_EQ(rooms, (std::vector<std::string>{"Общая", "Игровая", "Кино по пятницам", "Тихая"}));
  EXPECT_EQ(g[0].presence.size(), 4u);
  EXPECT_TRUE(g[1].rooms.empty());
  EXPECT_EQ(numbers(g[1].members), (std::vector<unsigned>{4, 1, 8, 6}));
  EXPECT_EQ(g[2].owner_id, id<UserId>(13));
  EXPECT_FALSE(g[2].members[0].online);

  // Linux devices in place of the original machine's, input first, one default each way.
  ASSERT_EQ(s.devices.size(), 3u);
  // Pairs of input and default: one default input, one default output, then an output that is not
  // the default. Both the order and the flags are compared.
  std::vector<std::pair<bool, bool>> kinds;
  for (const auto& d : s.devices) {
    kinds.emplace_back(d.input, d.is_default);
    EXPECT_EQ(d.name.find("MacBook"), std::string::npos);
  }
  EXPECT_EQ(kinds, (std::vector<std::pair<bool, bool>>{{true, true}, {false, true}, {false, false}}));

  ASSERT_TRUE(s.invites);
  std::vector<std::string> codes;
  int free = 0;
  for (const auto& i : *s.invites) {
    codes.push_back(i.code);
    // Counts the invites still free, three of the five; the codes are compared in list order.
    free += i.state == wj_proto::InviteState::Free;
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"WP2LA-5DGM3", "KD9WE-3HJ5T", "NB6QC-2KSE9", "7QRT2-BMV6S",
                                             "GW5EN-4PLC8"}));
  EXPECT_EQ(free, 3);
  ASSERT_TRUE(s.sessions);
  ASSERT_EQ(s.sessions->size(), 3u);
  EXPECT_TRUE((*s.sessions->begin()).current);

  ASSERT_TRUE(s.diagnostics.report);
  EXPECT_EQ(s.diagnostics.report->os.platform, "linux-x86_64");
  EXPECT_EQ(s.diagnostics.report->os.arch, "x86_64");
  EXPECT_EQ(s.diagnostics.report->app.version, "0.1.4");
  // render is optional, so it is asserted before being read; a missing one ends the test here
  // instead of being dereferenced.
  ASSERT_TRUE(s.diagnostics.report->render);
  EXPECT_EQ(s.diagnostics.report->render->frames, 600u);
  EXPECT_EQ(s.diagnostics.report->network.media_node, "fra-1");
}

// The new user's only friend is the one who invited them, number 2, shown offline. Requests and
// guilds are empty, which sets this state apart from base.
TEST(DemoWorld, FreshIsTheNewUsersReducedCopy) {
  const AppState s = fresh();
  EXPECT_EQ(numbers(listed(s.friends)), (std::vector<unsigned>{2}));
  EXPECT_FALSE((*s.friends.begin()).online);
  EXPECT_EQ(s.invited_by, id<UserId>(2));
  EXPECT_EQ(s.incoming.size(), 0u);
  EXPECT_EQ(s.outgoing.size(), 0u);
  EXPECT_EQ(s.guilds.size(), 0u);
  ASSERT_TRUE(s.invites);
  ASSERT_EQ(s.invites->size(), 5u);
  for (const auto& i : *s.invites) {
    EXPECT_EQ(i.state, wj_proto::InviteState::Free);
    EXPECT_FALSE(i.used_by);
    // All five invites carry the creation time of the first, as if handed out together, and none
    // has been used.
    EXPECT_EQ(i.created_at, (*s.invites->begin()).created_at);
  }
  // A fresh value on every call: changing one leaves the next untouched.
  AppState changed = base();
  changed.friends = std::vector<wj_proto::Contact>{};
  EXPECT_EQ(base().friends.size(), 8u);
}

TEST(DemoWorld, RoomVariants) {
  // With true, everyone in the first guild comes online, and all ten presences are in room 101,
  // which is also the room of the voice session. Compare the call with false below.
  const AppState ten = in_room(room10_presence(), true);
  ASSERT_TRUE(ten.voice);
  EXPECT_EQ(ten.voice->room, id<RoomId>(101));
  EXPECT_EQ(ten.voice->rtt_ms, 24.0);
  const auto g10 = guilds(ten);
  ASSERT_EQ(g10.size(), 3u);
  EXPECT_EQ(g10[0].presence.size(), 10u);
  for (const auto& p : g10[0].presence) EXPECT_EQ(p.room_id, id<RoomId>(101));
  for (const auto& m : g10[0].members) EXPECT_TRUE(m.online);
  EXPECT_EQ(ten.voice_participants().size(), 10u);

  const AppState three = in_room(room3_presence(), false);
  const auto g3 = guilds(three);
  int in101 = 0, online = 0;
  // Counts only those in room 101, so people present in other rooms do not disturb the figure.
  for (const auto& p : g3[0].presence) in101 += p.room_id == id<RoomId>(101);
  for (const auto& m : g3[0].members) online += m.online;
  EXPECT_EQ(in101, 3);
  EXPECT_EQ(online, 7);  // the offline members stay offline
  EXPECT_EQ(g3[1].name, "Киноклуб");
}

TEST(DemoCatalogue, NamesAreExactAndSizesFollowThem) {
  ASSERT_EQ(names().size(), 64u);
  // The set drops duplicates, so a size of 64 proves that no two scenes share a name and a lookup
  // by name cannot be ambiguous.
  EXPECT_EQ(std::set<std::string>(names().begin(), names().end()).size(), 64u);
  for (std::size_t n = 1; n <= 64; ++n) {
    auto s = scene(name(n));
    ASSERT_TRUE(s) << name(n);
    // Scene 21 has the smallest window, 10, 31 and 45 are the narrow twins, and the rest use the
    // full size. A new scene of another size must be added to this choice.
    const ui::Size want = n == 21                           ? ui::Size{336, 252}
                          : (n == 10 || n == 31 || n == 45) ? ui::Size{960, 600}
                                                            : ui::Size{1280, 800};
    EXPECT_EQ(s->size.width, want.width) << name(n);
    EXPECT_EQ(s->size.height, want.height) << name(n);
  }
  // Lookup is by exact name: a trailing space, a hyphen or a shorter dash for the long one,
  // another letter case and the empty name each find nothing.
  for (const char* wrong :
       {"01 — Вход ", "01 - Вход", "01 – Вход", "05 — Главное друзья (960x600)", "", "01 — вход"})
    EXPECT_FALSE(scene(wrong)) << wrong;
}

TEST(DemoCatalogue, NarrowTwinsDifferOnlyInSize) {
  // In each pair the second number is a 960 by 600 scene, the first its full-size twin. State,
  // view and open overlays must agree; the sizes themselves are checked in the test above.
  for (auto [wide, narrow] : {std::pair{9, 10}, std::pair{30, 31}, std::pair{44, 45}}) {
    auto a = *scene(name(wide));
    auto b = *scene(name(narrow));
    EXPECT_TRUE(a.view == b.view);
    EXPECT_EQ(a.tab, b.tab);
    EXPECT_EQ(a.speaking, b.speaking);
    EXPECT_EQ(a.updater, b.updater);
    EXPECT_EQ(a.state.voice, b.state.voice);
    EXPECT_EQ(a.state.settings, b.state.settings);
    EXPECT_EQ(a.menu.has_value(), b.menu.has_value());
    EXPECT_EQ(a.dialog.has_value(), b.dialog.has_value());
    // Scene 31 is the one exception: it alone of the narrow twins has a tooltip, together with the
    // hovered tile it belongs to.
    const bool hovered = narrow == 31;
    EXPECT_EQ(b.tooltip.has_value(), hovered);
    EXPECT_EQ(b.hover.tile_hover.has_value(), hovered);
  }
  auto s31 = *scene(name(31));
  EXPECT_EQ(s31.tooltip->text, summary(6).display_name);
  EXPECT_EQ(s31.tooltip->x, 510);
}

TEST(DemoCatalogue, ScenesCarryWhatTheirNamesPromise) {
  auto s2 = *scene(name(2));
  auto s3 = *scene(name(3));
  // Expects a login action that has failed: std::get throws on any other status, which fails the
  // test.
  auto err = [](const Scene& s) {
    return std::get<ActionStatus::Failed>(s.state.action(ActionKind::Login)->v).error;
  };
  EXPECT_EQ(err(s2).kind, ErrorKind::InvalidCredentials);
  EXPECT_FALSE(err(s2).retry_after_secs);
  EXPECT_EQ(err(s3).kind, ErrorKind::RateLimited);
  // The 240 seconds are the 4 minutes of the message, so the number and the text must be changed
  // together.
  EXPECT_EQ(err(s3).retry_after_secs, 240u);
  EXPECT_EQ(err(s3).message, "Слишком много попыток.\nПовторите через 4 минуты.");
  EXPECT_EQ(s2.focus, SceneField::Password);
  EXPECT_FALSE(s3.focus);

  auto s5 = *scene(name(5));
  EXPECT_EQ(s5.form_errors.size(), 3u);
  // The field holds only the first four characters of the login, a name half typed.
  EXPECT_EQ(s5.fields[1].second, summary(1).login.substr(0, 4));

  // Scenes 16 and 21 highlight the same entry of the friend menu. They differ in the submenu,
  // closed in 16 and open in 21, and both the menu kind and the scene's own flag must say so.
  auto s16 = *scene(name(16));
  auto s21 = *scene(name(21));
  EXPECT_EQ(s16.menu->highlighted, 10u);
  EXPECT_FALSE(std::get<menu_kind::Friend>(s16.menu->kind).submenu);
  EXPECT_FALSE(s16.submenu_open);
  EXPECT_EQ(s21.menu->highlighted, 10u);
  EXPECT_TRUE(std::get<menu_kind::Friend>(s21.menu->kind).submenu);
  EXPECT_TRUE(s21.submenu_open);
  const auto g21 = guilds(s21.state);
  ASSERT_EQ(g21.size(), 3u);
  // Scene 21 keeps the three guilds but gives them other members than base: the first holds user 1
  // alone, the third users 1 and 8.
  EXPECT_EQ(numbers(g21[2].members), (std::vector<unsigned>{1, 8}));
  EXPECT_EQ(numbers(g21[0].members), (std::vector<unsigned>{1}));

  auto s17 = *scene(name(17));
  EXPECT_TRUE(s17.state.friends_online().empty());

  // Offline for 7.5 s from when the scene was built, however long building took.
  const auto before = std::chrono::steady_clock::now();
  auto s36 = *scene(name(36));
  const auto after = std::chrono::steady_clock::now();
  auto* off = std::get_if<ConnectionStatus::OfflineUntil>(&s36.state.connection.v);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->attempt, 4u);
  EXPECT_GE(off->until - before, std::chrono::milliseconds(7500));
  EXPECT_LE(off->until - after, std::chrono::milliseconds(7500));

  for (std::size_t n : {30u, 32u, 38u})
    EXPECT_EQ(scene(name(n))->state.settings.volumes.at(id<UserId>(2)), 80u);
  EXPECT_TRUE(scene(name(50))->state.settings.volumes.empty());
  EXPECT_EQ(scene(name(58))->dialog->top, 296.f);
  // An absent top is a different case from a top of zero, so the optional itself is checked.
  EXPECT_FALSE(scene(name(60))->dialog->top);
  EXPECT_EQ(scene(name(54))->restart->progress, 0.7f);
  EXPECT_TRUE(scene(name(53))->restart->after_room);
  // Outside a voice room the member column is switched on; in a room it is left alone.
  EXPECT_TRUE(scene(name(22))->member_column);
  EXPECT_FALSE(scene(name(30))->member_column);
}

// A headless window with a root that has no core, as screenshot mode builds it.
struct Shot {
  // Declared before root because members are destroyed in reverse order: the root goes first,
  // while the window it was created with still exists.
  ui::Probe probe;
  ui::Entity<Root> root;
  std::shared_ptr<const AppCtx> ctx = std::make_shared<const AppCtx>();
  explicit Shot(ui::Size size = {1280, 800}) : probe(size, 1, std::make_shared<Assets>()) {
    bind_keys(probe.app());
    root = Root::create(ctx, Shared::create(wj_updater::initial_status("")), std::nullopt, nullptr,
                        probe.window());
    probe.set_root(root);
  }
  Root& r() { return root.get(); }
  // Installs scene n over whatever the root holds, so calls on one Shot build on each other.
  // settle then lets the window catch up before a test looks for elements or focus.
  void apply(std::size_t n) {
    scene(name(n))->apply(r(), probe.window(), *ctx);
    probe.settle();
  }
};

TEST(DemoApply, InstallsTheSceneAndItsFocus) {
  Shot shot;
  shot.apply(5);
  EXPECT_TRUE(shot.r().demo);
  EXPECT_EQ(shot.r().ui.auth_page, AuthPage::Register);
  EXPECT_EQ(shot.r().ui.form_errors.size(), 3u);
  EXPECT_EQ(app::text(shot.r().fields.invite_code), "ZC4YH-8RFN2");
  EXPECT_TRUE(shot.probe.find("demo-shield"));

  shot.apply(49);
  EXPECT_EQ(app::text(shot.r().fields.account_name), "Аня Соколова");
  EXPECT_EQ(shot.r().snapshot->user->display_name, summary(1).display_name);
  // Asserted first because the next line dereferences the focus.
  ASSERT_TRUE(shot.probe.window().focused());
  EXPECT_TRUE(*shot.probe.window().focused() == shot.r().fields.account_name->focus);
  shot.apply(48);
  EXPECT_EQ(app::text(shot.r().fields.account_name), summary(1).display_name);
  // Focus is back on the root's own handle, not left in the account field where scene 49 had put
  // it.
  EXPECT_TRUE(*shot.probe.window().focused() == shot.r().focus);

  shot.apply(54);
  EXPECT_EQ(shot.r().ui.restart.fixed_progress, 0.7f);
  EXPECT_EQ(shot.r().ui.restart.after_room, false);
  EXPECT_TRUE(std::holds_alternative<wj_updater::update_state::Applying>(shot.r().status_copy.state));
}

// Runs one root through scenes that each leave a different trace, then installs scene 9, which
// must clear them all. State added to Ui that a scene can set belongs in this chain, with a check
// at the end.
TEST(DemoApply, LeavesNothingOfAnEarlierScene) {
  Shot shot;
  shot.apply(41);  // invite dialog with an invited mark
  // The checks along the way show that the trace was really there; without them the final ones
  // could pass on something never set.
  EXPECT_EQ(shot.r().ui.invited.size(), 1u);
  shot.apply(5);  // form errors
  EXPECT_FALSE(shot.r().ui.form_errors.empty());
  shot.apply(42);  // copied code
  shot.apply(53);  // restart
  shot.apply(25);  // member menu and a hovered member
  EXPECT_TRUE(shot.r().ui.menu);
  shot.apply(28);  // tooltip and a hovered server icon
  shot.apply(21);  // submenu only
  shot.apply(46);  // report sent
  shot.apply(14);  // add-friend text and a failed request

  shot.apply(9);
  const Ui& u = shot.r().ui;
  EXPECT_TRUE(u.form_errors.empty());
  EXPECT_TRUE(u.invited.empty());
  EXPECT_FALSE(u.menu);
  EXPECT_FALSE(u.dialog);
  EXPECT_FALSE(u.fixed_tooltip);
  EXPECT_FALSE(u.copied);
  EXPECT_FALSE(u.restart.after_room);
  EXPECT_FALSE(u.restart.fixed_progress);
  EXPECT_FALSE(u.submenu_only);
  // One expression for three marks: a leftover in any of them makes it true and fails the check.
  EXPECT_FALSE(u.row_marks.member || u.row_marks.rail_guild || u.row_marks.friend_contact);
  EXPECT_TRUE(u.last_request.empty());
  EXPECT_TRUE(shot.r().snapshot->actions.empty());
  EXPECT_FALSE(shot.r().snapshot->diagnostics.sent);
  EXPECT_TRUE(std::holds_alternative<wj_updater::update_state::UpToDate>(shot.r().status_copy.state));
  // Fields the new scene does not fill keep their content.
  EXPECT_EQ(app::text(shot.r().fields.add_friend), summary(12).login);
  // This text came from scene 5 and has outlived every scene since; the add-friend text came from
  // scene 14.
  EXPECT_EQ(app::text(shot.r().fields.invite_code), "ZC4YH-8RFN2");
  EXPECT_FALSE(shot.probe.find("dialog"));
}

TEST(DemoApply, CopyInADemoRootLeavesTheClipboardAlone) {
  Shot shot;
  // A known value to start from, so that a write by copy would show as a change.
  shot.probe.app().write_clipboard("before");
  shot.apply(42);
  shot.r().copy("WP2LA-5DGM3", shot.probe.app());
  EXPECT_EQ(shot.probe.clipboard(), "before");
  // The copied mark is still set, so the demo looks as if the copy had happened although the
  // clipboard did not change.
  EXPECT_EQ(shot.r().ui.copied, "WP2LA-5DGM3");
}

TEST(DemoApply, TheStartPromptLeavesTheLoginItemAlone) {
  Shot shot;
  shot.apply(63);
  EXPECT_TRUE(shot.r().ui.startup_prompt);
  EXPECT_TRUE(shot.probe.find("demo-shield"));
  // A demo root answers neither choice: the prompt stays and nothing is set.
  shot.r().choose_startup(true);
  shot.r().choose_startup(false);
  // Checked after both answers, so neither yes nor no may close the prompt. The absent message
  // shows that no failure was reported either.
  EXPECT_TRUE(shot.r().ui.startup_prompt);
  EXPECT_FALSE(shot.r().ui.startup_message);
}

// Every scene draws in a window of its own size.
TEST(DemoApply, EverySceneDraws) {
  for (std::size_t n = 1; n <= 64; ++n) {
    auto s = scene(name(n));
    // Each scene gets a new window and root: the size is fixed when the Shot is built, and nothing
    // of the scene before can hide a fault in this one.
    Shot shot(s->size);
    s->apply(shot.r(), shot.probe.window(), *shot.ctx);
    shot.probe.settle();
    auto image = shot.probe.window().draw_now();
    // A missing image ends the whole test, as the size checks below dereference it. Those only
    // record a failure, so one run can report several scenes, each by name.
    ASSERT_TRUE(image) << name(n);
    EXPECT_EQ(image->width, static_cast<int>(s->size.width)) << name(n);
    EXPECT_EQ(image->height, static_cast<int>(s->size.height)) << name(n);
    EXPECT_TRUE(shot.probe.find("demo-shield")) << name(n);
  }
}

}  // namespace
}  // namespace wj_desktop::demo
