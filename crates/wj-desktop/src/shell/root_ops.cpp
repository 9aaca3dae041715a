// Root's operations: read the fields, check them locally, queue at most one command and change
// the screen state.
#include <cctype>

#include "wj_desktop/applog.hpp"
#include "wj_desktop/root.hpp"
#include "wj_desktop/startup.hpp"

namespace wj_desktop {

using namespace std::chrono_literals;
using wj_core::Secret;
using wj_core::state::ActionStatus;

namespace {

// Joins several lambdas into one callable for std::visit. An alternative without a matching lambda
// makes the visit in submit_dialog fail to compile, so a new dialog cannot be forgotten there.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Used for logins, codes and names. Passwords are tested with empty() instead, so one made of
// spaces still goes through.
bool blank(std::string_view s) {
  return wj_core::trim(s).empty();
}

// The cast to unsigned char is needed because toupper is undefined for negative values, and the
// bytes of non-ASCII text are negative where char is signed. For example, ab1-cd becomes AB1-CD.
std::string trimmed_upper(std::string_view s) {
  std::string t = wj_core::trim(s);
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

std::string pair_key(const std::string& a, const std::string& b) {
  return a + "/" + b;
}

// How long a command queued but not yet seen in any snapshot keeps its guard.
constexpr auto kUnseenGuard = 2s;

}  // namespace

// Tells whether another command of this kind for this object must be held back. With a non-empty
// object, a missing guard means free even while the kind is pending for something else: joining
// room A does not hold back joining room B.
bool Root::in_flight(ActionKind kind, const std::string& object) const {
  if (!core) return false;
  const bool is_pending = pending(kind);
  // Kinds without an object have one status in the core: while it is pending, nothing more.
  if (object.empty() && is_pending) return true;
  auto it = guards_.find(std::make_pair(kind, object));
  if (it == guards_.end()) return false;
  const Guard& g = it->second;
  auto* s = snapshot->action(kind);
  const std::optional<ActionStatus> status = s ? std::optional<ActionStatus>(*s) : std::nullopt;
  const auto now = executor_ ? executor_->now() : ui::Clock::now();
  // Until a snapshot shows Pending, the guard holds only while the status is still the one
  // recorded at queueing and less than 2 s have passed. Queued at 0 s over an old Failed, it still
  // blocks at 1.9 s and no longer at 2 s, so a command that left no trace can be sent again.
  return is_pending || (!g.seen_pending && status == g.before && now - g.queued < kUnseenGuard);
}

// Calls queue at most once and before returning, so callers may capture locals by reference and
// move passwords out of them. False means a duplicate was held back. True without a core means
// only that the caller may go on, as nothing was queued.
bool Root::guarded(ActionKind kind, std::string object,
                   const std::function<void(const wj_core::CoreHandle&)>& queue) {
  if (!core) return true;
  if (in_flight(kind, object)) return false;
  auto* s = snapshot->action(kind);
  const std::optional<ActionStatus> status = s ? std::optional<ActionStatus>(*s) : std::nullopt;
  const auto now = executor_ ? executor_->now() : ui::Clock::now();
  // The status from before the command is what settle_guards later compares with. Assigning, not
  // just inserting, replaces an older guard that has run out of time.
  guards_.insert_or_assign(std::make_pair(kind, std::move(object)), Guard{status, now, false});
  queue(*core);
  return true;
}

// Stricter than in_flight for one object: any live guard of the kind counts, including a command
// for another object that no snapshot has shown yet.
bool Root::kind_in_flight(ActionKind kind) const {
  if (!core) return false;
  if (pending(kind)) return true;
  for (const auto& [key, guard] : guards_)
    if (key.first == kind && in_flight(kind, key.second)) return true;
  return false;
}

const ActionStatus* Root::dialog_status(ActionKind kind) const {
  const auto* s = snapshot->action(kind);
  // Without a core nothing was sent: a status there is a screenshot scene's.
  if (!s || !core || s->is<ActionStatus::Pending>()) return s;
  // A finished status is returned only while the open dialog has the same target as the one that
  // sent the command, so a failure for one room does not appear under another.
  auto it = submitted_by_.find(kind);
  return ui.dialog && it != submitted_by_.end() && it->second.same_target(*ui.dialog) ? s : nullptr;
}

void Root::clear_unless_pending(ActionKind kind) const {
  if (core && !pending(kind)) core->clear_action(kind);
}

void Root::submit_login() {
  const std::string login = app::text(fields.login);
  std::string password = app::text(fields.password);
  if (blank(login) || password.empty()) return;
  // Without a core guarded returns true as well, hence the extra test: sent is set only when a
  // login was really queued.
  if (guarded(ActionKind::Login, {},
              [&](const wj_core::CoreHandle& c) { c.login(login, Secret(std::move(password))); }) &&
      core)
    ui.login_wait.sent = true;
  repaint();
}

void Root::submit_reset() {
  const std::string login = app::text(fields.reset_login);
  const std::string code = app::text(fields.recovery_code);
  std::string password = app::text(fields.reset_password);
  if (blank(login) || blank(code) || password.empty()) return;
  // The fields keep their text here. apply_snapshot empties the password and the code once the
  // reset is Done, so a failed attempt can be repeated without retyping.
  guarded(ActionKind::ResetPassword, {}, [&](const wj_core::CoreHandle& c) {
    c.reset_password(login, Secret(trimmed_upper(code)), Secret(std::move(password)));
  });
  repaint();
}

bool Root::can_register() const {
  if (pending(ActionKind::Register)) return false;
  if (!ui.form_errors.empty()) return false;
  return !blank(app::text(fields.invite_code)) && !blank(app::text(fields.reg_login)) &&
         !app::text(fields.reg_password).empty();
}

void Root::submit_register() {
  // Checked here as well because submit calls this without asking first. The display name is not
  // among the required fields, so an empty one is passed on.
  if (!can_register()) return;
  const std::string code = trimmed_upper(app::text(fields.invite_code));
  const std::string login = app::text(fields.reg_login);
  std::string name = app::text(fields.reg_name);
  std::string password = app::text(fields.reg_password);
  guarded(ActionKind::Register, {}, [&](const wj_core::CoreHandle& c) {
    c.register_account(code, login, Secret(std::move(password)), std::optional<std::string>(std::move(name)));
  });
  repaint();
}

void Root::change_password() {
  std::string current = app::text(fields.current_password);
  std::string next = app::text(fields.new_password);
  if (current.empty() || next.empty()) return;
  guarded(ActionKind::ChangePassword, {}, [&](const wj_core::CoreHandle& c) {
    c.change_password(Secret(std::move(current)), Secret(std::move(next)));
  });
}

void Root::save_display_name() {
  const std::string name = app::text(fields.account_name);
  if (blank(name)) return;
  guarded(ActionKind::SetDisplayName, {}, [&](const wj_core::CoreHandle& c) { c.set_display_name(name); });
}

// One request at a time: the core keeps a single status for all of them, so the login the notice
// names is only certain while no second request overlaps the first.
void Root::send_friend_request() {
  const std::string login = wj_core::trim(app::text(fields.add_friend));
  if (login.empty()) return;
  // A held-back request returns before last_request and the field are touched: the notice keeps
  // naming the request on its way, and the newly typed login stays in the field.
  if (!guarded(ActionKind::FriendRequest, {},
               [&](const wj_core::CoreHandle& c) { c.friends_request(login); }))
    return;
  ui.last_request = login;
  fields.add_friend->set_content("");
  repaint();
}

void Root::set_auth_page(AuthPage page, ui::Window& window) {
  ui.auth_page = page;
  ui.form_errors.clear();
  // All three kinds are cleared, not just the one being left, so that an old failure does not
  // reappear when the user comes back to its page.
  if (core) {
    core->clear_action(ActionKind::Login);
    core->clear_action(ActionKind::Register);
    core->clear_action(ActionKind::ResetPassword);
  }
  const auto& first = page == AuthPage::Login      ? fields.login
                      : page == AuthPage::Register ? fields.invite_code
                                                   : fields.reset_login;
  window.focus(first->focus);
  repaint();
}

void Root::open_dialog(Dialog dialog, ui::Window& window) {
  ui.menu.reset();
  ui.invited.clear();
  ui.invite_failure.reset();
  std::string initial;
  // Only renaming starts with text, the room's current name from the snapshot. If the room is no
  // longer there, the field starts empty.
  if (auto* rename = std::get_if<dialog::RenameRoom>(&dialog.v)) {
    if (auto* guild = snapshot->room_guild(rename->room)) {
      for (const auto& room : guild->rooms) {
        if (room.id == rename->room) {
          initial = room.name;
          break;
        }
      }
    }
  }
  // An old failure of these kinds must not show under the new dialog; one still pending stays,
  // so its outcome is not lost.
  for (ActionKind kind :
       {ActionKind::GuildCreate, ActionKind::RoomCreate, ActionKind::RoomRename, ActionKind::GuildInvite})
    clear_unless_pending(kind);
  // The three kinds excluded here were already handled by the loop above.
  if (auto own = dialog.action(); own && *own != ActionKind::GuildCreate && *own != ActionKind::RoomCreate &&
                                  *own != ActionKind::RoomRename)
    clear_unless_pending(*own);
  // One field serves all the dialogs that ask for a name, so it is reset on each opening;
  // otherwise text typed for one would turn up in the next.
  fields.dialog_name->set_content(initial);
  fields.invite_search->set_content("");
  const bool named =
      dialog.is<dialog::CreateGuild>() || dialog.is<dialog::CreateRoom>() || dialog.is<dialog::RenameRoom>();
  // The type tests for named and the action lookup come before this move, because dialog must not
  // be relied on afterwards.
  ui.dialog = std::move(dialog);
  if (named) window.focus(fields.dialog_name->focus);
  repaint();
}

void Root::submit_dialog() {
  if (!ui.dialog) return;
  const std::string name = app::text(fields.dialog_name);
  // A copy is needed because the Invite and Logout branches reset ui.dialog while the visit is
  // still running on the variant. The same copy is what submitted_by_ remembers as the sender.
  const Dialog open = *ui.dialog;
  // The core keeps one status per kind: while a command of the kind is on its way for any object,
  // no second one goes out, so every result is known to belong to the dialog that sent it.
  auto send = [&](ActionKind kind, std::string object,
                  const std::function<void(const wj_core::CoreHandle&)>& q) {
    // The core is tested here because guarded would return true without one, and the dialog would
    // be recorded as the sender of a command that never went out.
    if (!core || kind_in_flight(kind)) return;
    // Only a queued command is recorded. The dialog normally stays open until apply_snapshot sees
    // Done and matches it against this record, so a failure can still be shown in it.
    if (guarded(kind, std::move(object), q)) submitted_by_.insert_or_assign(kind, open);
  };
  std::visit(Overloaded{
                 [&](const dialog::CreateGuild&) {
                   if (!blank(name))
                     send(ActionKind::GuildCreate, {},
                          [&](const wj_core::CoreHandle& c) { c.guild_create(name); });
                 },
                 [&](const dialog::CreateRoom& d) {
                   if (!blank(name))
                     send(ActionKind::RoomCreate, d.guild.to_string(),
                          [&](const wj_core::CoreHandle& c) { c.room_create(d.guild, name); });
                 },
                 [&](const dialog::RenameRoom& d) {
                   if (!blank(name))
                     send(ActionKind::RoomRename, d.room.to_string(),
                          [&](const wj_core::CoreHandle& c) { c.room_rename(d.room, name); });
                 },
                 [&](const dialog::Invite&) { ui.dialog.reset(); },
                 [&](const dialog::RemoveFriend& d) {
                   send(ActionKind::FriendRemove, d.user.to_string(),
                        [&](const wj_core::CoreHandle& c) { c.friends_remove(d.user); });
                 },
                 [&](const dialog::DeleteGuild& d) {
                   send(ActionKind::GuildDelete, d.guild.to_string(),
                        [&](const wj_core::CoreHandle& c) { c.guild_delete(d.guild); });
                 },
                 [&](const dialog::Kick& d) {
                   // A kick is keyed by guild and user together, so guards for the same user in
                   // two guilds stay apart.
                   send(ActionKind::GuildKick, pair_key(d.guild.to_string(), d.user.to_string()),
                        [&](const wj_core::CoreHandle& c) { c.guild_kick(d.guild, d.user); });
                 },
                 [&](const dialog::DeleteRoom& d) {
                   send(ActionKind::RoomDelete, d.room.to_string(),
                        [&](const wj_core::CoreHandle& c) { c.room_delete(d.room); });
                 },
                 [&](const dialog::LeaveGuild& d) {
                   send(ActionKind::GuildLeave, d.guild.to_string(),
                        [&](const wj_core::CoreHandle& c) { c.guild_leave(d.guild); });
                 },
                 [&](const dialog::RevokeOtherSessions&) {
                   send(ActionKind::RevokeOtherSessions, {},
                        [&](const wj_core::CoreHandle& c) { c.revoke_other_sessions(); });
                 },
                 [&](const dialog::Logout&) {
                   send(ActionKind::Logout, {}, [&](const wj_core::CoreHandle& c) { c.logout(); });
                   // Closes at once instead of waiting for Done, even when send held the command
                   // back.
                   ui.dialog.reset();
                 },
             },
             open.v);
  repaint();
}

void Root::go(wj_desktop::View view) {
  if (view.tag == wj_desktop::View::Tag::Invites && core) core->load_invites();
  if (view.tag == wj_desktop::View::Tag::Settings) {
    // Remembered only on entry to the settings: going from Friends to Sound and then to Account
    // keeps Friends as the way back, not Sound.
    if (ui.view.tag != wj_desktop::View::Tag::Settings) ui.back_view = ui.view;
    if (core && view.page == SettingsPage::Sound) core->refresh_devices();
    if (core && view.page == SettingsPage::Account) core->load_sessions();
    if (view.page == SettingsPage::Application) read_login_item();
  }
  ui.view = view;
  ui.menu.reset();
  repaint();
}

void Root::join_room(RoomId room) {
  guarded(ActionKind::RoomJoin, room.to_string(), [&](const wj_core::CoreHandle& c) { c.room_join(room); });
  // The view moves to the room's guild even when the join was held back as a duplicate. A room
  // missing from the snapshot leaves the view as it is.
  if (auto* guild = snapshot->room_guild(room)) {
    ui.view = wj_desktop::View::of_guild(guild->id);
    ui.join_guild = guild->id;
  }
  repaint();
}

void Root::leave_room() {
  if (core) core->room_leave();
  repaint();
}

void Root::copy(std::string text, ui::App& app) {
  // The demo leaves the system clipboard alone but still sets copied, so the screen reacts the
  // same way.
  if (!demo) app.write_clipboard(text);
  ui.copied = std::move(text);
  repaint();
}

void Root::set_status(wj_updater::UpdaterStatus status) {
  {
    std::lock_guard guard(shared->updater_status.mutex);
    shared->updater_status.status = status;
  }
  // Keeping the local copy equal to the shared one means the next timer_tick finds no difference,
  // and so neither reports it to the core nor repaints for it.
  status_copy = std::move(status);
}

void Root::choose_startup(bool on) {
  if (demo) return;
  ui.startup_message = startup::system::set(on);
  // The prompt stays open, and the answer is not remembered, only when switching on failed.
  // Switching off counts as an answer even if it returned a message.
  if (!(on && ui.startup_message)) {
    ui.startup_prompt = false;
    if (ctx && ctx->data_dir) {
      if (auto done = startup::remember(*ctx->data_dir); !done)
        applog::error("Автозапуск: " + done.error().message());
    }
  }
  // Reads the real setting back instead of assuming on, since the change may have failed.
  read_login_item();
  repaint();
}

void Root::read_login_item() {
  if (!demo) ui.login_item = startup::system::enabled();
}

void Root::cancel() {
  // Dismissing the prompt counts as declining, so it takes the full path of choose_startup and not
  // just a hidden flag.
  if (ui.startup_prompt) {
    choose_startup(false);
    return;
  }
  // One layer closes per call: with a menu open over a dialog, the first call removes the menu and
  // the second the dialog.
  if (ui.menu)
    ui.menu.reset();
  else
    ui.dialog.reset();
  repaint();
}

// Picks one operation by what is on screen, topmost first. An open startup prompt swallows the
// call, a dialog takes it before the page beneath, and the signed-out forms are tried before the
// signed-in pages.
void Root::submit(ui::Window& window) {
  if (ui.startup_prompt) return;
  if (ui.dialog) {
    submit_dialog();
    return;
  }
  if (snapshot->phase != wj_core::state::SessionPhase::SignedIn) {
    if (ui.view.tag == wj_desktop::View::Tag::Settings) return;  // the pages reachable signed out
    switch (ui.auth_page) {
      case AuthPage::Login:
        submit_login();
        break;
      case AuthPage::Register:
        submit_register();
        break;
      case AuthPage::Reset:
        submit_reset();
        break;
    }
    return;
  }
  if (ui.view == wj_desktop::View::settings(SettingsPage::Account)) {
    // The account page holds two forms, so focus decides between them. Focus anywhere but the name
    // field leads to change_password, which does nothing while either password is empty.
    if (fields.account_name->focus.is_focused(window))
      save_display_name();
    else
      change_password();
    return;
  }
  if (ui.view.tag == wj_desktop::View::Tag::Friends && ui.friends_tab == FriendsTab::Add)
    send_friend_request();
}

}  // namespace wj_desktop
