// Root's operations: what they queue and what they change.
#include "root_rig.hpp"
#include "temp_dir.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/quit.hpp"
#include "wj_desktop/startup.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::ActionKind;
using wj_core::GuildId;
using wj_core::RoomId;
using wj_core::UserId;

// The login is trimmed, Unicode spaces included, and must not end up empty. The password is sent
// as typed: a single space counts as one, and only an empty password stops the form.
TEST(RootOps, SubmitLoginTable) {
  struct Case {
    const char* login;
    const char* password;
    // None when nothing may be sent, otherwise the login as the core should get it.
    std::optional<std::string> sent_login;
  } cases[] = {
      {"   ", "pw", std::nullopt},      {"alice", "", std::nullopt}, {"", "", std::nullopt},
      {"alice", " ", "alice"},          {" alice ", "pw", "alice"},  {"\u00a0\u2003", "pw", std::nullopt},
      {"\u2003bob\u00a0", "pw", "bob"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.set(rig.r().fields.login, c.login);
    rig.set(rig.r().fields.password, c.password);
    // Read after the fields are set, since setting them repaints.
    const auto frames = rig.frames();
    rig.r().submit_login();
    const auto sent = rig.take_of<Command::Login>();
    if (!c.sent_login) {
      EXPECT_TRUE(sent.empty()) << c.login;
      EXPECT_EQ(rig.frames(), frames) << "no repaint for incomplete input: " << c.login;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.login;
    EXPECT_EQ(sent[0].login, *c.sent_login);
    EXPECT_EQ(sent[0].password.expose(), c.password);
    EXPECT_GT(rig.frames(), frames);
  }
}

// The code may be typed in lower case with stray spaces around it: "  ab12c-… \t" loses the blanks
// and becomes "AB12C-…". The new password is passed on unchanged.
TEST(RootOps, SubmitResetTrimsAndUpperCasesTheCode) {
  Rig rig;
  auto& f = rig.r().fields;
  rig.set(f.reset_login, "alice");
  rig.set(f.recovery_code, "  ab12c-defgh-ijklm-nopqr \t");
  rig.r().submit_reset();
  EXPECT_TRUE(rig.take().empty()) << "no new password yet";
  rig.set(f.reset_password, "новый пароль 1");
  rig.r().submit_reset();
  auto sent = rig.take_of<Command::ResetPassword>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].login, "alice");
  EXPECT_EQ(sent[0].recovery_code.expose(), "AB12C-DEFGH-IJKLM-NOPQR");
  EXPECT_EQ(sent[0].new_password.expose(), "новый пароль 1");
  // Blanks alone count as no code once trimmed, although the field is not empty.
  rig.set(f.recovery_code, "   ");
  rig.r().submit_reset();
  EXPECT_TRUE(rig.take().empty());
}

// can_register() takes the three required fields, the form errors and a pending action into
// account.
TEST(RootOps, Registration) {
  Rig rig;
  auto& f = rig.r().fields;
  rig.set(f.invite_code, " abcde-fghij ");
  rig.set(f.reg_login, "carol");
  EXPECT_FALSE(rig.r().can_register()) << "no password";
  rig.set(f.reg_password, "x");
  EXPECT_TRUE(rig.r().can_register()) << "the display name is optional";
  // An error set on the form blocks it even when every required field is filled.
  rig.r().ui.form_errors[FormField::Login] = "занят";
  EXPECT_FALSE(rig.r().can_register());
  // Calls the operation directly, as Enter could: it has to check can_register() itself and not
  // rely on a disabled button.
  rig.r().submit_register();
  EXPECT_TRUE(rig.take().empty());
  rig.r().ui.form_errors.clear();
  rig.r().submit_register();
  auto sent = rig.take_of<Command::Register>();
  ASSERT_EQ(sent.size(), 1u);
  // Trimmed and put in upper case like the recovery code, from " abcde-fghij ".
  EXPECT_EQ(sent[0].invite_code, "ABCDE-FGHIJ");
  EXPECT_EQ(sent[0].login, "carol");
  EXPECT_EQ(sent[0].password.expose(), "x");
  // An empty field is sent as no name at all, not as an empty string.
  EXPECT_EQ(sent[0].display_name, std::nullopt);
  rig.state.actions[ActionKind::Register] = pending();
  rig.publish();
  EXPECT_FALSE(rig.r().can_register()) << "pending";
}

// The back view is stored only on entering settings from outside. Some pages also ask the core for
// data when opened: devices for Sound, sessions for Account, invites for the invites page.
TEST(RootOps, GoRemembersTheViewBeforeSettings) {
  Rig rig;
  Root& r = rig.r();
  r.go(View::settings(SettingsPage::Sound));
  EXPECT_EQ(r.ui.back_view, View::friends());
  EXPECT_EQ(rig.take_of<Command::RefreshDevices>().size(), 1u);
  // The current view is already a settings page. Storing it would make "back" lead to settings
  // again.
  r.go(View::settings(SettingsPage::Account));
  EXPECT_EQ(r.ui.back_view, View::friends()) << "moving between settings pages keeps the back view";
  EXPECT_EQ(rig.take_of<Command::LoadSessions>().size(), 1u);
  r.go(View::settings(SettingsPage::Diagnostics));
  // This page asks the core for nothing.
  EXPECT_TRUE(rig.take().empty());
  r.ui.menu = Menu{menu_kind::Friend{id<UserId>(1)}, {10, 20}, std::nullopt};
  r.go(View::invites());
  EXPECT_EQ(rig.take_of<Command::LoadInvites>().size(), 1u);
  // A menu belongs to the view it was opened over, so going elsewhere closes it.
  EXPECT_FALSE(r.ui.menu);
  r.go(View::settings(SettingsPage::Application));
  EXPECT_EQ(r.ui.back_view, View::invites());
}

// Opening a dialog fills or empties its field, sets the focus, forgets who was marked as invited
// and clears old statuses.
TEST(RootOps, OpenDialogPreparesItsFields) {
  Rig rig;
  Root& r = rig.r();
  rig.state.phase = SessionPhase::SignedIn;
  rig.state.guilds = {guild(100, {{101, "Общая"}, {102, "Игры"}})};
  rig.publish();
  rig.take();
  // A mark from an earlier dialog, which must not show in the next one.
  r.ui.invited.emplace(id<GuildId>(100), id<UserId>(3));
  r.open_dialog({dialog::RenameRoom{id<RoomId>(102)}}, rig.probe.window());
  EXPECT_EQ(app::text(r.fields.dialog_name), "Игры");
  EXPECT_TRUE(r.fields.dialog_name->focus.is_focused(rig.probe.window()));
  EXPECT_TRUE(r.ui.invited.empty());
  // The three kinds that use the name field, then GuildInvite. RoomRename is also this dialog's
  // own kind, and it is still cleared just once. The order is part of the comparison.
  EXPECT_EQ(Rig::clears(rig.take()),
            (std::vector<ActionKind>{ActionKind::GuildCreate, ActionKind::RoomCreate, ActionKind::RoomRename,
                                     ActionKind::GuildInvite}));
  rig.set(r.fields.invite_search, "bo");
  r.open_dialog({dialog::RenameRoom{id<RoomId>(999)}}, rig.probe.window());
  EXPECT_EQ(app::text(r.fields.dialog_name), "") << "a room that is gone starts empty";
  r.ui.invited.emplace(id<GuildId>(100), id<UserId>(3));
  // The rename dialog left the focus in its name field. Without the blur the check below could not
  // tell whether the invite dialog had taken the focus.
  rig.probe.window().blur();
  r.open_dialog({dialog::Invite{id<GuildId>(100)}}, rig.probe.window());
  EXPECT_EQ(app::text(r.fields.invite_search), "");
  EXPECT_FALSE(rig.probe.window().focused());
  EXPECT_TRUE(r.ui.invited.empty());
}

TEST(RootOps, JoinRoom) {
  Rig rig;
  Root& r = rig.r();
  // The command is sent even for a room that the snapshot does not list; only the change of view
  // needs to know the room's server.
  r.join_room(id<RoomId>(7));
  EXPECT_EQ(rig.take_of<Command::RoomJoin>().size(), 1u);
  EXPECT_EQ(r.ui.view, View::friends()) << "a room missing from the snapshot leaves the view";
  rig.state.guilds = {guild(100, {{101, "Общая"}})};
  rig.publish();
  // Room 101 is found in server 100, so the view follows it there.
  r.join_room(id<RoomId>(101));
  EXPECT_EQ(rig.take_of<Command::RoomJoin>().size(), 1u);
  EXPECT_EQ(r.ui.view, View::of_guild(id<GuildId>(100)));
}

TEST(RootOps, CopyInDemoModeLeavesTheClipboard) {
  Rig rig;
  rig.r().copy("ABCDE-FGHIJ", rig.probe.app());
  EXPECT_EQ(rig.probe.clipboard(), "ABCDE-FGHIJ");
  rig.r().demo = true;
  rig.r().copy("XYZ", rig.probe.app());
  EXPECT_EQ(rig.probe.clipboard(), "ABCDE-FGHIJ");
  // The interface still records the text as copied, so demo mode looks the same without changing
  // the user's clipboard.
  EXPECT_EQ(rig.r().ui.copied, "XYZ");
}

TEST(RootOps, FriendRequestTrimsAndEmptiesTheField) {
  Rig rig;
  rig.set(rig.r().fields.add_friend, "  dave_k ");
  rig.r().send_friend_request();
  auto sent = rig.take_of<Command::FriendRequest>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].login, "dave_k");
  // The trimmed login is kept, because the field it came from is emptied on sending.
  EXPECT_EQ(rig.r().ui.last_request, "dave_k");
  EXPECT_EQ(app::text(rig.r().fields.add_friend), "");
}

// With no core handle, operations that only change the interface still work, and those that would
// send something must do nothing without failing.
TEST(RootOps, WithoutACoreOnlyLocalChanges) {
  Rig rig(false);
  Root& r = rig.r();
  EXPECT_EQ(r.snapshot->phase, SessionPhase::SignedOut);
  // Set directly, without open_dialog(), so the test covers only the submit.
  r.ui.dialog = Dialog{dialog::DeleteRoom{id<RoomId>(1)}};
  r.submit_dialog();
  EXPECT_TRUE(r.ui.dialog) << "a confirmation stays open without a core";
  r.ui.dialog = Dialog{dialog::Logout{}};
  r.submit_dialog();
  EXPECT_FALSE(r.ui.dialog) << "logout closes at once";
  rig.set(r.fields.login, "alice");
  rig.set(r.fields.password, "pw");
  r.submit_login();
  r.go(View::settings(SettingsPage::Sound));
  EXPECT_EQ(r.ui.view, View::settings(SettingsPage::Sound));
  // Editing a registration field clears nothing (and does not fail).
  r.fields.reg_password.emit(Edited{});
}

// A failed registration goes away once the user edits what it complains about. A password failure
// is also cleared by editing the login; the display name does not count for it.
TEST(RootOps, EditingTheFieldARegistrationFailureNamesClearsIt) {
  using wj_core::state::Field;
  struct Case {
    // None stands for a failure that names no field, which no edit clears.
    std::optional<Field> named;
    const char* edited;
    bool cleared;
  } cases[] = {
      {Field::Password, "reg_password", true},  {Field::Password, "reg_login", true},
      {Field::Password, "reg_name", false},     {Field::Login, "reg_login", true},
      {Field::InviteCode, "invite_code", true}, {Field::DisplayName, "reg_name", true},
      {std::nullopt, "reg_login", false},       {Field::Login, "invite_code", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto& f = rig.r().fields;
    rig.state.actions[ActionKind::Register] = failed(c.named);
    rig.publish();
    // Leaves the queue empty, so a clear found below comes from the edit.
    rig.take();
    // The handles refer to Root's own fields, so an event emitted through the map reaches Root.
    const std::map<std::string, ui::Entity<TextInput>> by_name = {{"reg_password", f.reg_password},
                                                                  {"reg_login", f.reg_login},
                                                                  {"reg_name", f.reg_name},
                                                                  {"invite_code", f.invite_code}};
    // The field's own edit (the screens that draw the fields come later).
    by_name.at(c.edited)->set_content("z");
    by_name.at(c.edited).emit(Edited{});
    EXPECT_EQ(Rig::clears(rig.take()),
              c.cleared ? std::vector<ActionKind>{ActionKind::Register} : std::vector<ActionKind>{})
        << c.edited;
  }
}

// One double click (or a click and Enter) must not make two servers, two rooms or two sign-ins.
TEST(RootFaults, DoubleSubmitQueuesOneCommand) {
  // Three things stop a repeat: Root's own guard until the core's answer is seen, then the pending
  // status, and in dialogs the same pair again. A finished attempt or enough time lifts the guard.
  Rig rig;
  Root& r = rig.r();
  rig.set(r.fields.login, "alice");
  rig.set(r.fields.password, "pw");
  r.submit_login();
  r.submit(rig.probe.window());  // Enter on the sign-in page
  EXPECT_EQ(rig.take_of<Command::Login>().size(), 1u);
  rig.state.actions[ActionKind::Login] = pending();
  rig.publish();
  r.submit_login();
  EXPECT_TRUE(rig.take().empty()) << "pending";
  // A new result after pending releases the form, and a corrected password can be sent.
  rig.state.actions[ActionKind::Login] = failed(wj_core::state::Field::Password);
  rig.publish();
  rig.set(r.fields.password, "pw2");
  r.submit_login();
  EXPECT_EQ(rig.take_of<Command::Login>().size(), 1u) << "a finished attempt may be repeated";
  // Nothing seen yet: the same status as before the click, and time runs out for the guard only
  // after a while.
  r.submit_login();
  EXPECT_TRUE(rig.take().empty());
  // The snapshot still shows the old failure, so only the passing of time can lift the guard here.
  // Otherwise a command that got no answer would block the form for good.
  rig.probe.advance(3s);
  r.submit_login();
  EXPECT_EQ(rig.take_of<Command::Login>().size(), 1u);

  rig.state.phase = SessionPhase::SignedIn;
  rig.state.guilds = {guild(100)};
  rig.publish();
  rig.take();
  r.open_dialog({dialog::CreateRoom{id<GuildId>(100)}}, rig.probe.window());
  rig.set(r.fields.dialog_name, "Музыка");
  r.submit_dialog();
  // Enter takes another way in than the button, and must meet the same guard.
  r.submit(rig.probe.window());
  EXPECT_EQ(rig.take_of<Command::RoomCreate>().size(), 1u);
  // Drops the dialog directly, since no answer for the room is ever published in this test.
  r.ui.dialog.reset();
  r.open_dialog({dialog::CreateGuild{}}, rig.probe.window());
  rig.set(r.fields.dialog_name, "Новый");
  r.submit_dialog();
  r.submit_dialog();
  EXPECT_EQ(rig.take_of<Command::GuildCreate>().size(), 1u);
}

// Quick clicks mark every friend at once; the invites go out one after another, each once the
// one before it has its answer, so a failure can be told apart.
TEST(RootFaults, InvitingTwoFriendsSendsTwoInvites) {
  Rig rig;
  Root& r = rig.r();
  rig.state.phase = wj_core::state::SessionPhase::SignedIn;
  rig.publish();
  rig.take();
  // Four clicks, three invites: (100, 1), (100, 2) and (200, 1). The third click repeats the first
  // and is dropped; the same friend for another server is an invite of its own.
  r.invite(id<GuildId>(100), id<UserId>(1));
  r.invite(id<GuildId>(100), id<UserId>(2));
  r.invite(id<GuildId>(100), id<UserId>(1));
  r.invite(id<GuildId>(200), id<UserId>(1));
  EXPECT_EQ(r.ui.invited.size(), 3u);
  auto sent = rig.take_of<Command::GuildInvite>();
  // One goes out at once. The other two wait inside Root, because the core keeps a single
  // GuildInvite status.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, id<UserId>(1));
  const std::pair<unsigned, unsigned> next[] = {{100, 2}, {200, 1}};
  for (const auto& [g, u] : next) {
    // Pending comes before each done, so every done is a change and releases exactly one invite.
    // Two equal done statuses in a row would look like one.
    rig.state.actions[ActionKind::GuildInvite] = pending();
    rig.publish();
    EXPECT_TRUE(rig.take_of<Command::GuildInvite>().empty());
    rig.state.actions[ActionKind::GuildInvite] = done();
    rig.publish();
    sent = rig.take_of<Command::GuildInvite>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].guild, id<GuildId>(g));
    EXPECT_EQ(sent[0].user, id<UserId>(u));
  }
  // The marks stay after the answers: they show who was invited, not what is still waiting.
  EXPECT_EQ(r.ui.invited.size(), 3u);
}

// Opening a dialog clears an old failure of its kind, but never a pending action.
TEST(RootFaults, OpeningADialogKeepsAPendingAction) {
  Rig rig;
  Root& r = rig.r();
  // FriendRemove is the opened dialog's own kind and has failed, so it is cleared. GuildInvite
  // would be cleared too if it were not pending; losing that status would hide the result of a
  // request on its way.
  rig.state.actions[ActionKind::FriendRemove] = failed();
  rig.state.actions[ActionKind::GuildInvite] = pending();
  rig.publish();
  rig.take();
  r.open_dialog({dialog::RemoveFriend{id<UserId>(2)}}, rig.probe.window());
  EXPECT_EQ(Rig::clears(rig.take()),
            (std::vector<ActionKind>{ActionKind::GuildCreate, ActionKind::RoomCreate, ActionKind::RoomRename,
                                     ActionKind::FriendRemove}));
}

// Escape works from the top layer down, one layer for each press: first the menu, then the dialog.
TEST(RootKeys, BindingsAndCancel) {
  Rig rig;
  bind_keys(rig.probe.app());
  for (auto name :
       {"wj_desktop::Quit", "wj_desktop::FocusNext", "wj_desktop::FocusPrev", "wj_desktop::Cancel"})
    EXPECT_TRUE(ui::is_action_registered(name)) << name;
  Root& r = rig.r();
  r.ui.dialog = Dialog{dialog::DeleteGuild{id<GuildId>(1)}};
  r.ui.menu = Menu{menu_kind::Guild{id<GuildId>(1)}, {0, 0}, std::nullopt};
  // The focus is put in a text field, because the bindings have to work while the user is typing.
  rig.probe.window().focus(r.fields.login->focus);
  EXPECT_TRUE(rig.probe.key("escape"));
  EXPECT_FALSE(r.ui.menu);
  EXPECT_TRUE(r.ui.dialog) << "the menu closes first";
  rig.probe.key("escape");
  EXPECT_FALSE(r.ui.dialog);
  // Tab moves between the fields the screens draw; here only the root is drawn, so it stays put.
  EXPECT_TRUE(rig.probe.key("tab"));
  // Ctrl+Q quits while a dialog is open and a field has the focus.
  r.ui.dialog = Dialog{dialog::Logout{}};
  rig.probe.key("ctrl-q");
  EXPECT_TRUE(rig.probe.app().quitting());
}

// Dismissing the startup question counts as "no": the answer is stored, so the question is not
// asked again.
TEST(RootKeys, CancelAnswersTheStartupQuestionWithOff) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path / "xdg").c_str(), 1);
  Rig rig;
  // Root shares `ctx`, so a directory set after it was created still applies.
  rig.ctx->data_dir = dir.path / "data";
  Root& r = rig.r();
  r.ui.startup_prompt = true;
  r.ui.dialog = Dialog{dialog::Logout{}};
  // The question goes before the dialog: one cancel answers it and leaves the dialog open.
  r.cancel();
  EXPECT_FALSE(r.ui.startup_prompt);
  EXPECT_TRUE(r.ui.dialog);
  EXPECT_EQ(r.ui.startup_message, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "data" / "startup-choice"));
  // On: the entry is written and the choice remembered.
  std::filesystem::remove(dir.path / "data" / "startup-choice");
  // The remembered answer was removed just before, so the file checked below has to come from this
  // choice.
  r.ui.startup_prompt = true;
  r.choose_startup(true);
  EXPECT_TRUE(startup::system::enabled());
  EXPECT_TRUE(std::filesystem::exists(dir.path / "data" / "startup-choice"));
  // A failure keeps the question with its message.
  startup::system::set(false);
  // Puts an ordinary file where the configuration directory was. No entry can be created beneath a
  // file, so writing it fails.
  std::filesystem::remove_all(dir.path / "xdg");
  testing::spit(dir.path / "xdg", "file");
  std::filesystem::remove(dir.path / "data" / "startup-choice");
  r.ui.startup_prompt = true;
  r.choose_startup(true);
  EXPECT_TRUE(r.ui.startup_prompt);
  EXPECT_EQ(r.ui.startup_message, std::string(startup::system::kFailed));
  // Nothing is remembered after a failure, otherwise the question would not come back for another
  // try.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "startup-choice"));
  // Demo mode touches nothing.
  r.demo = true;
  r.choose_startup(false);
  // In demo mode even the question stays as it was: the choice is ignored, not merely left
  // unsaved.
  EXPECT_TRUE(r.ui.startup_prompt);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace wj_desktop::testing

namespace wj_desktop::testing {
namespace {

// Runs in the death test's child process. It has to end inside end_process(); returning from here
// would fail the test.
void start_core_and_quit() {
  TempDir dir;
  wj_core::CoreConfig cc;
  cc.server = {"https://127.0.0.1:9", {wj_updater::Pin{}}};
  cc.data_dir = dir.path / "core";
  cc.token_store = std::make_shared<wj_core::MemoryStore>();
  auto started = wj_core::Core::start(std::move(cc));
  // A status of its own, so a core that did not start is not taken for a normal end with 0.
  if (!started) std::exit(9);
  std::optional<wj_core::Core> core(std::move(*started));
  struct Loud {
    ~Loud() { std::fputs("static destructor\n", stderr); }
  };
  // Being initialised here registers its destructor with the C runtime. An ordinary exit() would
  // run it and print the line; ending the process directly does not.
  static Loud loud;
  (void)loud;
  end_process(0, core);
}

// Quitting with a running core: the core is stopped first, then the process ends at once with no
// static destructor running.
TEST(Quit, StopsTheCoreThenEnds) {
  // In this style the child starts the test program anew and runs only this test, so it does not
  // inherit a process forked while other threads were running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern asks for an empty stderr, so the line printed by the static destructor would fail
  // the test even with exit code 0.
  EXPECT_EXIT(start_core_and_quit(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace wj_desktop::testing
