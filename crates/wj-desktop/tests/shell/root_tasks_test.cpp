// Root's tasks on a manual clock: snapshots, speaking levels and the 500 ms timer.
#include "root_rig.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::ActionKind;
using wj_core::GuildId;
using wj_core::RoomId;
using wj_core::UserId;
using wj_core::state::Outcome;

// Root acts on the change to done between two snapshots, not on the done status as such. The
// status stays in the table until the core handles the clear, so acting on each snapshot would
// close dialogs opened later.
TEST(RootTasks, ARepeatedDoneFiresOnce) {
  Rig rig;
  Root& r = rig.r();
  rig.state.phase = SessionPhase::SignedIn;
  rig.state.guilds = {guild(100)};
  rig.publish();
  r.open_dialog({dialog::CreateRoom{id<GuildId>(100)}}, rig.probe.window());
  rig.set(r.fields.dialog_name, "Музыка");
  r.submit_dialog();
  // Drops the commands of opening and submitting, so the clears read below come from the done
  // status alone.
  rig.take();
  rig.state.actions[ActionKind::RoomCreate] = pending();
  rig.publish();
  EXPECT_TRUE(r.ui.dialog) << "a pending action keeps the dialog";
  rig.state.actions[ActionKind::RoomCreate] = done(Outcome{Outcome::Room{id<RoomId>(5)}});
  rig.publish();
  EXPECT_FALSE(r.ui.dialog);
  EXPECT_EQ(Rig::clears(rig.take()), std::vector<ActionKind>{ActionKind::RoomCreate});
  // The same done status again (the clear has not arrived yet): nothing more happens.
  r.ui.dialog = Dialog{dialog::CreateRoom{id<GuildId>(100)}};
  // Changes something unrelated, so a really different snapshot arrives with the room action still
  // done.
  rig.state.connection.v = wj_core::state::ConnectionStatus::Connecting{};
  rig.publish();
  EXPECT_TRUE(r.ui.dialog);
  EXPECT_TRUE(rig.take().empty());
}

// A finished action closes only the dialog that sent it.
TEST(RootFaults, ADoneForAnotherDialogsActionLeavesTheOpenDialog) {
  Rig rig;
  Root& r = rig.r();
  rig.state.phase = SessionPhase::SignedIn;
  rig.publish();
  r.open_dialog({dialog::DeleteRoom{id<RoomId>(1)}}, rig.probe.window());
  // Sends the deletion of room 1. Opening the dialog for room 2 next replaces it on screen while
  // that action is unanswered.
  r.submit_dialog();
  r.open_dialog({dialog::DeleteRoom{id<RoomId>(2)}}, rig.probe.window());
  rig.take();
  rig.state.actions[ActionKind::RoomDelete] = done();
  rig.publish();
  ASSERT_TRUE(r.ui.dialog);
  EXPECT_TRUE(r.ui.dialog->same_target(Dialog{dialog::DeleteRoom{id<RoomId>(2)}}));
  // The clear goes out although the dialog stays: the status has been dealt with and must leave
  // the table before the next deletion.
  EXPECT_EQ(Rig::clears(rig.take()), std::vector<ActionKind>{ActionKind::RoomDelete});
  // A dialog of another kind stays too.
  rig.state.actions.clear();
  // Plays the core's part after ClearAction. With the entry gone, the next done is a new change.
  rig.publish();
  // Now room 2's deletion is sent, and the leave dialog takes its place before the answer comes.
  r.submit_dialog();
  r.open_dialog({dialog::LeaveGuild{id<GuildId>(9)}}, rig.probe.window());
  rig.state.actions[ActionKind::RoomDelete] = done();
  rig.publish();
  EXPECT_TRUE(r.ui.dialog && r.ui.dialog->is<dialog::LeaveGuild>());
  // Its own success closes it.
  r.submit_dialog();
  rig.state.actions[ActionKind::GuildLeave] = done();
  rig.publish();
  EXPECT_FALSE(r.ui.dialog);
}

// The core keeps one status per kind, not per object. With "delete room 1" on its way, Escape, and
// "delete room 2" confirmed, room 1's result must neither close room 2's dialog nor show in it;
// room 2's command goes out once room 1's is answered, and its own result is what the dialog shows.
TEST(RootFaults, ADialogClosesAndShowsOnlyItsOwnObjectsResult) {
  // Both dialogs of a pair share an action kind and differ only in their target. For "create room"
  // the target is the server the room would go into.
  struct Pair {
    const char* name;
    Dialog first, second;
  } pairs[] = {
      {"delete room", dialog::DeleteRoom{id<RoomId>(1)}, dialog::DeleteRoom{id<RoomId>(2)}},
      {"kick", dialog::Kick{id<GuildId>(9), id<UserId>(1)}, dialog::Kick{id<GuildId>(9), id<UserId>(2)}},
      {"create room", dialog::CreateRoom{id<GuildId>(1)}, dialog::CreateRoom{id<GuildId>(2)}},
      {"rename room", dialog::RenameRoom{id<RoomId>(1)}, dialog::RenameRoom{id<RoomId>(2)}},
      {"remove friend", dialog::RemoveFriend{id<UserId>(1)}, dialog::RemoveFriend{id<UserId>(2)}},
      {"delete server", dialog::DeleteGuild{id<GuildId>(1)}, dialog::DeleteGuild{id<GuildId>(2)}},
      {"leave server", dialog::LeaveGuild{id<GuildId>(1)}, dialog::LeaveGuild{id<GuildId>(2)}},
  };
  for (const auto& p : pairs) {
    for (const bool first_fails : {false, true})
      [&] {
        // The body is a lambda called on the spot, so a failed ASSERT ends only this combination
        // and the loops go on: seven pairs with two outcomes each, 14 runs with a new Rig for
        // each.
        const std::string name =
            std::string(p.name) + (first_fails ? ", the first fails" : ", the first succeeds");
        Rig rig;
        Root& r = rig.r();
        auto& window = rig.probe.window();
        rig.state.phase = SessionPhase::SignedIn;
        rig.publish();
        rig.take();
        // The kind is the same for `first` and `second`, so one table entry serves both dialogs.
        // That shared entry is what could mix up their results.
        const ActionKind kind = *p.first.action();
        // Counts what was queued since the last drain, leaving out ClearAction, which opening
        // dialogs and finished actions also send.
        auto commands = [&] {
          std::size_t n = 0;
          for (auto& c : rig.take()) n += !std::holds_alternative<Command::ClearAction>(c.v);
          return n;
        };
        // The name is set on each call, because the create and rename dialogs need one; the other
        // kinds do not use it. With no dialog open the check passes, and the caller's own
        // assertions catch that case.
        auto confirm = [&] {
          if (r.ui.dialog && !r.ui.dialog->same_target(p.first) && !r.ui.dialog->same_target(p.second))
            ADD_FAILURE() << name << ": another dialog is open";
          rig.set(r.fields.dialog_name, "Имя");
          r.submit(window);  // Enter
        };
        auto publish = [&](ActionStatus status) {
          rig.state.actions[kind] = std::move(status);
          rig.publish();
        };

        r.open_dialog(p.first, window);
        confirm();
        ASSERT_EQ(commands(), 1u) << name;
        // The pending status has to be in Root's snapshot before Escape, so that the second dialog
        // opens with the first action known to be on its way.
        publish(pending());
        r.cancel();  // Escape
        ASSERT_FALSE(r.ui.dialog) << name;

        r.open_dialog(p.second, window);
        confirm();
        EXPECT_EQ(commands(), 0u) << name << ": the second waits while the first is on its way";
        // The first object's answer arrives while the second one's dialog is open. Success must
        // not close it and failure must not show in it.
        publish(first_fails ? failed(std::nullopt, "первая") : done());
        ASSERT_TRUE(r.ui.dialog) << name << ": closed by the first one's result";
        EXPECT_TRUE(r.ui.dialog->same_target(p.second)) << name;
        EXPECT_EQ(r.dialog_status(kind), nullptr) << name << ": the first one's result shows in the second";

        confirm();
        // The queue was last drained before the first result came, so this count covers that
        // result and the second Enter together: the second command goes out once, not once for
        // each.
        EXPECT_EQ(commands(), 1u) << name;
        // The same table entry now stands for the second object, so from here on its results
        // belong to the open dialog.
        publish(pending());
        publish(failed(std::nullopt, "вторая"));
        ASSERT_TRUE(r.ui.dialog) << name << ": a failure keeps the dialog";
        const auto* shown = r.dialog_status(kind);
        ASSERT_TRUE(shown && shown->is<ActionStatus::Failed>()) << name;
        EXPECT_EQ(std::get<ActionStatus::Failed>(shown->v).error.message, "вторая") << name;

        // A failure shown in the dialog does not block it: Enter sends the command again.
        confirm();
        EXPECT_EQ(commands(), 1u) << name;
        publish(pending());
        // A successful room creation carries the new room's id in its outcome. The other kinds
        // here finish with a default one.
        publish(kind == ActionKind::RoomCreate
                    ? done(wj_core::state::Outcome{wj_core::state::Outcome::Room{id<RoomId>(5)}})
                    : done());
        EXPECT_FALSE(r.ui.dialog) << name << ": its own success closes it";
      }();
  }
}

// A finished creation moves the view to the new server, and a server that vanishes moves it back
// to friends. Both are found by comparing the new snapshot with the one before.
TEST(RootTasks, CreatingAServerShowsIt) {
  Rig rig;
  Root& r = rig.r();
  rig.state.phase = SessionPhase::SignedIn;
  rig.publish();
  // From the dialog: the dialog closes and the new server is shown.
  r.open_dialog({dialog::CreateGuild{}}, rig.probe.window());
  rig.set(r.fields.dialog_name, "Новый");
  r.submit_dialog();
  rig.take();
  rig.state.actions[ActionKind::GuildCreate] = done(Outcome{Outcome::Guild{id<GuildId>(300)}});
  // The server arrives in the same snapshot as the outcome naming it, so the view has something to
  // show at once.
  rig.state.guilds = {guild(300)};
  rig.publish();
  EXPECT_FALSE(r.ui.dialog);
  EXPECT_EQ(r.ui.view, View::of_guild(id<GuildId>(300)));
  // Unlike RoomCreate, this kind is not cleared when done. The status therefore stays in the
  // snapshots below and must not lead back to server 300.
  EXPECT_TRUE(Rig::clears(rig.take()).empty()) << "the action stays in the table";
  // The server disappears (deleted, or the user was removed): back to friends, dialogs untouched.
  r.ui.dialog = Dialog{dialog::RevokeOtherSessions{}};
  // Server 300 was in the last snapshot and is missing from this one; that difference is what
  // sends the view back.
  rig.state.guilds = {};
  rig.publish();
  EXPECT_EQ(r.ui.view, View::friends());
  EXPECT_TRUE(r.ui.dialog);
  // A server neither snapshot had leaves the view alone.
  r.ui.view = View::of_guild(id<GuildId>(77));
  rig.publish();
  EXPECT_EQ(r.ui.view, View::of_guild(id<GuildId>(77)));
}

TEST(RootTasks, SignInAndSignOut) {
  Rig rig;
  Root& r = rig.r();
  auto& f = r.fields;
  wj_proto::User me;
  me.id = id<UserId>(1);
  me.login = "alice";
  me.display_name = "Алиса";
  rig.set(f.login, "alice");
  rig.set(f.password, "secret-1");
  r.submit_login();
  rig.state.actions[ActionKind::Login] = done();
  rig.state.phase = SessionPhase::SignedIn;
  rig.state.user = me;
  // Left over from an earlier account, as it were: signing in has to reset it.
  r.ui.recovery_saved = true;
  rig.publish();
  EXPECT_EQ(app::text(f.password), "") << "a password does not outlive its use";
  EXPECT_EQ(app::text(f.account_name), "Алиса");
  EXPECT_FALSE(r.ui.recovery_saved);

  // Fills everything that belongs to a session, so each check below sees a real change and not a
  // default value.
  for (auto& field : f.passwords()) field->set_content("x");
  r.ui.revealed = {"password", "new_password"};
  r.ui.auth_page = AuthPage::Reset;
  r.ui.view = View::settings(SettingsPage::Account);
  r.ui.menu = Menu{menu_kind::Friend{id<UserId>(2)}, {1, 1}, std::nullopt};
  r.ui.dialog = Dialog{dialog::Logout{}};
  // The server revoked this session.
  rig.state.phase = SessionPhase::Ended;
  rig.publish();
  EXPECT_EQ(r.ui.auth_page, AuthPage::Login);
  EXPECT_EQ(r.ui.view, View::friends());
  EXPECT_FALSE(r.ui.menu);
  EXPECT_FALSE(r.ui.dialog);
  for (auto& field : f.passwords()) EXPECT_EQ(app::text(field), "");
  EXPECT_TRUE(r.ui.revealed.empty());
}

// Each operation empties its own fields: Register has one, ResetPassword the new password and the
// recovery code, ChangePassword the old and the new password.
TEST(RootFaults, PasswordsAreEmptiedWhenTheirOperationIsDone) {
  Rig rig;
  auto& f = rig.r().fields;
  rig.set(f.reg_password, "a");
  rig.set(f.reset_password, "b");
  rig.set(f.recovery_code, "ABCDE");
  rig.set(f.current_password, "c");
  rig.set(f.new_password, "d");
  // One failed and one pending, neither of which may empty a field: the user may have to send the
  // same text again.
  rig.state.actions[ActionKind::Register] = failed();
  rig.state.actions[ActionKind::ResetPassword] = pending();
  rig.publish();
  EXPECT_EQ(app::text(f.reg_password), "a") << "a failure keeps the field for another try";
  rig.state.actions[ActionKind::Register] = done();
  rig.state.actions[ActionKind::ResetPassword] = done();
  rig.state.actions[ActionKind::ChangePassword] = done();
  rig.publish();
  // Pointers, because the loop needs the fields themselves and they are separate members.
  for (auto* field :
       {&f.reg_password, &f.reset_password, &f.recovery_code, &f.current_password, &f.new_password})
    EXPECT_EQ(app::text(*field), "");
}

// This action is sent from no dialog. Its done status is cleared all the same, and the unrelated
// dialog that happens to be open stays.
TEST(RootTasks, DisplayNameDoneIsCleared) {
  Rig rig;
  rig.r().ui.dialog = Dialog{dialog::CreateGuild{}};
  rig.state.actions[ActionKind::SetDisplayName] = done();
  rig.publish();
  EXPECT_EQ(Rig::clears(rig.take()), std::vector<ActionKind>{ActionKind::SetDisplayName});
  EXPECT_TRUE(rig.r().ui.dialog);
}

// Leaving a voice room with an update ready restarts into it: the decision reads the shared status
// as it is then, not the timer's older copy.
TEST(RootFaults, RestartAfterRoomReadsTheSharedStatusNow) {
  Rig rig;
  // Being in a room has to be published first: the restart follows from a snapshot without voice
  // after one with it.
  rig.state.voice = wj_core::state::VoiceState{};
  rig.publish();
  {
    std::lock_guard l(rig.shared->updater_status.mutex);
    rig.shared->updater_status.status.state = wj_updater::update_state::Ready{"0.1.6"};
  }
  // The clock has not moved, so the timer has not copied the new status. Without this check the
  // test could pass by reading the old copy.
  ASSERT_FALSE(std::holds_alternative<wj_updater::update_state::Ready>(rig.r().status_copy.state));
  rig.state.voice.reset();
  rig.publish();
  ASSERT_EQ(rig.restarts.size(), 1u);
  // True tells the restart that it comes from leaving a room.
  EXPECT_TRUE(rig.restarts[0].first);
  // Neither this snapshot nor the last has a room, so nothing was left and no second restart is
  // asked for.
  rig.publish();
  EXPECT_EQ(rig.restarts.size(), 1u);
}

// Each tick compares the shared status with Root's copy. Only a difference is copied, reported to
// the core and painted.
TEST(RootTasks, TimerCopiesTheUpdaterStatusOnlyWhenItChanged) {
  Rig rig;
  rig.take();
  rig.probe.advance(500ms);
  EXPECT_TRUE(rig.take_of<Command::ReportUpdate>().empty());
  {
    // The status is shared with the updater, so it is changed under its mutex, as the updater
    // would do it.
    std::lock_guard l(rig.shared->updater_status.mutex);
    rig.shared->updater_status.status.state = wj_updater::update_state::Checking{};
  }
  // The first tick was at 500 ms. This stops at 999 ms, just before the second, and the single
  // millisecond below reaches it.
  rig.probe.advance(499ms);
  EXPECT_TRUE(rig.take_of<Command::ReportUpdate>().empty());
  // Taken before the tick, so the growth checked below is the tick's own repaint.
  const auto frames = rig.frames();
  rig.probe.advance(1ms);
  auto sent = rig.take_of<Command::ReportUpdate>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wj_updater::update_state::Checking>(sent[0].status.state));
  EXPECT_GT(rig.frames(), frames);
  // Two more ticks with the same status: it is reported once, not on each tick.
  rig.probe.advance(1s);
  EXPECT_TRUE(rig.take_of<Command::ReportUpdate>().empty());
  // set_status replaces both copies at once: the timer then sees nothing new.
  rig.r().set_status(wj_updater::initial_status("9.9.9"));
  EXPECT_EQ(lock(rig.shared->updater_status).current_version, "9.9.9");
  rig.probe.advance(500ms);
  EXPECT_TRUE(rig.take_of<Command::ReportUpdate>().empty());
}

TEST(RootTasks, TimerRepaintsOnlyForCountdowns) {
  Rig rig;
  auto frames = rig.frames();
  // Two ticks with nothing on screen that counts down: an idle window must not repaint twice a
  // second.
  rig.probe.advance(1s);
  EXPECT_EQ(rig.frames(), frames);
  rig.state.connection.v = wj_core::state::ConnectionStatus::OfflineUntil{};
  rig.publish();
  // Read again after publish(), because the new snapshot may repaint by itself and would hide a
  // timer that does not.
  frames = rig.frames();
  rig.probe.advance(500ms);
  EXPECT_GT(rig.frames(), frames);
}

TEST(RootTasks, SpeakingRepaintsOnlyOnChange) {
  Rig rig;
  // Returns the pointer so the caller can check which value Root holds, not merely an equal one.
  auto send = [&](wj_core::Speaking s) {
    auto ptr = std::make_shared<const wj_core::Speaking>(std::move(s));
    rig.speaking->send(ptr);
    return ptr;
  };
  wj_core::Speaking a;
  a.own = wj_media::Level{-30, true};
  a.remote[id<UserId>(2)] = wj_media::Level{-50, false};
  auto first = send(a);
  rig.wait_until([&] { return rig.r().speaking == first; });
  const auto frames = rig.frames();
  send(a);  // equal levels in a new value: taken, dropped, no repaint
  // Root keeps its old pointer here, so waiting for the new one would time out. That the receiver
  // has no unread value is the sign that the task has looked at it.
  rig.wait_until([&] { return !rig.r().core->speaking.has_changed(); });
  EXPECT_EQ(rig.r().speaking, first);
  EXPECT_EQ(rig.frames(), frames);
  // Differs from `a`, so it must be kept and painted. It also shows that the task still runs after
  // dropping the equal value.
  auto marker = wj_core::Speaking{};
  marker.mic_muted = true;
  auto changed = send(marker);
  rig.wait_until([&] { return rig.r().speaking == changed; });
  EXPECT_GT(rig.frames(), frames);
}

// Dropping the senders closes the channels, which is how the tasks learn that the core is gone.
// They must end, not spin or fail.
TEST(RootTasks, StateTaskEndsWhenTheCoreStops) {
  Rig rig;
  rig.states.reset();
  rig.speaking.reset();
  rig.probe.advance(1s);  // the tasks notice and end; the timer goes on
  // Both fields are empty, so this has nothing to send. Getting here without a crash or a hang is
  // the result.
  rig.r().submit_login();
  SUCCEED();
}

}  // namespace
}  // namespace wj_desktop::testing

namespace wj_desktop::testing {
namespace {

TEST(RootTasks, AnyFieldChangeRepaints) {
  // Without a core no snapshot or level can cause a repaint, so a new frame comes from the field.
  Rig rig(false);
  for (auto& field : rig.r().fields.all()) {
    // Read again for every field: with a single count from before the loop, the first field's
    // repaint would let all the others pass.
    const auto frames = rig.frames();
    field->set_content("э");
    EXPECT_GT(rig.frames(), frames) << field->placeholder;
  }
  // The loop covers only what all() lists. The exact counts make adding or dropping a field a
  // deliberate change here as well.
  EXPECT_EQ(rig.r().fields.all().size(), 16u);
  EXPECT_EQ(rig.r().fields.passwords().size(), 5u);
  EXPECT_EQ(rig.r().fields.add_friend->placeholder, "Например, ivan_petrov");
}

}  // namespace
}  // namespace wj_desktop::testing
