// Root's construction and tasks; its render is the window frame in the screens.
#include "wj_desktop/root.hpp"

#include "wj_desktop/applog.hpp"
#include "wj_thread/alt_stack.hpp"

namespace wj_desktop {

using namespace std::chrono_literals;
using wj_core::state::ActionStatus;
using wj_core::state::SessionPhase;

// The table is indexed by the variant's alternative number, so its order must follow the order of
// the alternatives in Dialog. Moving one without the other could still compile and return the
// wrong kind. The last entry stands for a dialog that has no action of its own.
std::optional<ActionKind> Dialog::action() const {
  static constexpr std::optional<ActionKind> kinds[] = {ActionKind::FriendRemove,
                                                        ActionKind::GuildDelete,
                                                        ActionKind::GuildKick,
                                                        ActionKind::RoomDelete,
                                                        ActionKind::GuildLeave,
                                                        ActionKind::RevokeOtherSessions,
                                                        ActionKind::Logout,
                                                        ActionKind::GuildCreate,
                                                        ActionKind::RoomCreate,
                                                        ActionKind::RoomRename,
                                                        std::nullopt};
  return kinds[v.index()];
}

// The fields created with true are the same five that passwords() returns. A new password field
// belongs there and in all() too, or it would miss the wipe at sign-out and the repaint on edits.
Fields Fields::create() {
  Fields f;
  f.login = TextInput::create("Логин", 0, false);
  f.password = TextInput::create("Пароль", 0, true);
  f.invite_code = TextInput::create("XXXXX-XXXXX", 0, false);
  f.reg_login = TextInput::create("", 0, false);
  f.reg_name = TextInput::create("", 0, false);
  f.reg_password = TextInput::create("", 0, true);
  f.reset_login = TextInput::create("", 0, false);
  f.recovery_code = TextInput::create("XXXXX-XXXXX-XXXXX-XXXXX", 0, false);
  f.reset_password = TextInput::create("", 0, true);
  f.add_friend = TextInput::create("Например, ivan_petrov", 0, false);
  f.friend_search = TextInput::create("Поиск по имени или логину", 0, false);
  f.dialog_name = TextInput::create("", 0, false);
  f.invite_search = TextInput::create("Поиск по имени или логину", 0, false);
  f.account_name = TextInput::create("", 0, false);
  f.current_password = TextInput::create("Текущий пароль", 0, true);
  f.new_password = TextInput::create("Не короче 10 символов", 0, true);
  return f;
}

std::vector<ui::Entity<TextInput>> Fields::all() const {
  return {login,         password,      invite_code,      reg_login,   reg_name,      reg_password,
          reset_login,   recovery_code, reset_password,   add_friend,  friend_search, dialog_name,
          invite_search, account_name,  current_password, new_password};
}

std::vector<ui::Entity<TextInput>> Fields::passwords() const {
  return {password, reg_password, reset_password, current_password, new_password};
}

std::string app::text(const ui::Entity<TextInput>& field) {
  return field.read().text;
}

// Wakes the UI thread when a latest-value cell of the core changes on a core thread.
struct Root::Watch {
  std::shared_ptr<ui::Notify> notify;
  // Set by the destructor and read between waits, so the thread ends after about one 100 ms wait
  // at most.
  std::atomic<bool> stop{false};
  // Stored before the last notify, so the woken task finds it set and can finish.
  std::atomic<bool> closed{false};
  std::thread thread;

  template <class T>
  Watch(ui::Executor& ex, wj_core::chan::CellReceiver<T> rx, const char* name)
      : notify(std::make_shared<ui::Notify>(ex)) {
    // The thread waits on its own copy of the receiver and only signals; the value is read by the
    // task on the UI thread. It starts in the constructor body, when the notify and both flags
    // already exist. Because it captures this, a Watch must keep its address for life.
    thread = std::thread([this, rx, name]() mutable {
      wj_thread::use_alt_signal_stack();
      pthread_setname_np(pthread_self(), name);
      while (!stop.load()) {
        switch (rx.changed_for(100ms)) {
          case wj_core::chan::Change::Changed:
            notify->notify();
            break;
          case wj_core::chan::Change::Closed:
            closed.store(true);
            notify->notify();
            return;
          case wj_core::chan::Change::Timeout:
            break;
        }
      }
    });
  }
  ~Watch() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The weak reference is upgraded after each wake and the strong one dropped at the end of the
// pass, so a waiting task does not keep Root alive. The closed pointer leads into a Watch, which
// therefore has to outlive the task.
ui::Task state_task(ui::WeakEntity<Root> weak, std::shared_ptr<ui::Notify> wake,
                    const std::atomic<bool>* closed) {
  for (;;) {
    co_await wake->wait();
    auto root = weak.upgrade();
    if (!root || !root->core) co_return;
    auto& rx = root->core->app_state;
    if (rx.has_changed()) root->apply_snapshot(rx.borrow_and_mark());
    // Ends only when the channel is closed and nothing is left unread, so the last snapshot is
    // applied before the task finishes.
    if (closed->load() && !rx.has_changed()) co_return;
  }
}

ui::Task speaking_task(ui::WeakEntity<Root> weak, std::shared_ptr<ui::Notify> wake,
                       const std::atomic<bool>* closed) {
  for (;;) {
    co_await wake->wait();
    auto root = weak.upgrade();
    if (!root || !root->core) co_return;
    auto& rx = root->core->speaking;
    if (rx.has_changed()) root->apply_speaking(rx.borrow_and_mark());
    if (closed->load() && !rx.has_changed()) co_return;
  }
}

ui::Task timer_task(ui::WeakEntity<Root> weak, ui::Executor& ex) {
  for (;;) {
    co_await ex.sleep(500ms);
    auto root = weak.upgrade();
    if (!root) co_return;
    root->timer_tick();
  }
}

// Catches the step into Done between two neighbouring snapshots: Pending then Done gives true,
// Done then Done gives false, so a reaction runs once per result. A missing earlier status counts
// as not done, because a latest-value cell can skip Pending.
bool became_done(const wj_core::AppState& before, const wj_core::AppState& after, ActionKind kind) {
  auto* now = after.action(kind);
  if (!now || !now->is<ActionStatus::Done>()) return false;
  auto* was = before.action(kind);
  return !was || !was->is<ActionStatus::Done>();
}

bool levels_equal(const std::optional<wj_core::state::Level>& a,
                  const std::optional<wj_core::state::Level>& b) {
  // Two absent levels are equal; an absent and a present one are not.
  if (!a || !b) return !a && !b;
  return a->speaking == b->speaking && a->db == b->db;
}

}  // namespace

ui::Entity<Root> Root::create(std::shared_ptr<const AppCtx> ctx, std::shared_ptr<Shared> shared,
                              std::optional<wj_core::CoreHandle> core,
                              std::shared_ptr<wj_updater::apply::PendingConfirm> pending_confirm,
                              ui::Window& window) {
  auto entity = ui::make_entity<Root>();
  Root& r = entity.get();
  // Has to be set before start_tasks, which hands copies to the tasks, and before any repaint,
  // which does nothing when this reference cannot be upgraded.
  r.self_ = entity.downgrade();
  r.executor_ = &window.app().executor();
  r.ctx = std::move(ctx);
  r.shared = std::move(shared);
  r.core = std::move(core);
  r.pending_confirm = std::move(pending_confirm);
  r.fields = Fields::create();
  for (auto& field : r.fields.all()) r.subscriptions_.push_back(field.observe([&r] { r.repaint(); }));

  // A failed registration goes away once the field it complains about is edited (for a password
  // complaint, the login too).
  using wj_core::state::Field;
  const std::pair<ui::Entity<TextInput>, Field> reg_fields[] = {{r.fields.invite_code, Field::InviteCode},
                                                                {r.fields.reg_login, Field::Login},
                                                                {r.fields.reg_name, Field::DisplayName},
                                                                {r.fields.reg_password, Field::Password}};
  for (const auto& [field, which] : reg_fields) {
    // Each closure copies which, because reg_fields dies with this function while the subscription
    // lives on. For example, an error on Password is cleared by an edit of the login, but an error
    // on Login stays when the password is edited.
    r.subscriptions_.push_back(field.subscribe<Edited>([&r, which = which](const Edited&) {
      auto* status = r.snapshot->action(ActionKind::Register);
      if (!status || !r.core) return;
      auto* failed = std::get_if<ActionStatus::Failed>(&status->v);
      if (!failed || !failed->error.field) return;
      const Field named = *failed->error.field;
      if (named == which || (named == Field::Password && which == Field::Login))
        r.core->clear_action(ActionKind::Register);
    }));
  }

  if (r.core) {
    // Marking the value as seen keeps state_task from applying the same snapshot again on its
    // first wake.
    r.snapshot = r.core->app_state.borrow_and_mark();
    r.core->speaking.borrow_and_mark();
  }
  // From here on snapshot must not be null: pending, settle_guards and the operations dereference
  // it unchecked. Without a core, or without a first value from it, a signed-out state fills the
  // place.
  if (!r.snapshot) {
    auto signed_out = std::make_shared<wj_core::AppState>();
    signed_out->phase = SessionPhase::SignedOut;
    r.snapshot = std::move(signed_out);
  }
  r.speaking = std::make_shared<const wj_core::Speaking>();
  r.status_copy = lock(r.shared->updater_status);
  r.ui.crash_note = r.ctx ? r.ctx->crash_note : std::nullopt;
  r.start_tasks(window);
  return entity;
}

void Root::start_tasks(ui::Window& window) {
  auto& ex = window.app().executor();
  tasks_.push_back(ex.spawn(timer_task(self_, ex)));
  // The timer also runs without a core, since it follows the updater status and the local check;
  // the watches below need the core's receivers.
  if (!core) return;
  watches_.push_back(std::make_unique<Watch>(ex, core->app_state, "wj-d-state"));
  // The raw pointer to closed stays valid when watches_ grows, since the vector moves the
  // unique_ptr and not the Watch.
  tasks_.push_back(ex.spawn(state_task(self_, watches_.back()->notify, &watches_.back()->closed)));
  watches_.push_back(std::make_unique<Watch>(ex, core->speaking, "wj-d-speak"));
  tasks_.push_back(ex.spawn(speaking_task(self_, watches_.back()->notify, &watches_.back()->closed)));
}

Root::~Root() {
  // Tasks go first because they hold pointers to the closed flags inside the watches. Clearing the
  // watches then joins their threads.
  tasks_.clear();
  watches_.clear();
}

void Root::repaint() {
  if (auto self = self_.upgrade()) self.notify();
}

bool Root::pending(ActionKind kind) const {
  auto* s = snapshot->action(kind);
  return s && s->is<ActionStatus::Pending>();
}

// Drops the guards whose command has visibly moved on. Take a guard queued over an old Failed: the
// same Failed keeps it, Pending marks it as seen, and whatever follows Pending erases it, even an
// identical Failed. A different status erases it at once, which covers a Pending that no snapshot
// showed.
void Root::settle_guards() {
  for (auto it = guards_.begin(); it != guards_.end();) {
    // The status is looked up by kind alone, so guards of one kind with different objects are all
    // settled by the same value.
    auto* s = snapshot->action(it->first.first);
    auto& g = it->second;
    const std::optional<ActionStatus> now = s ? std::optional<ActionStatus>(*s) : std::nullopt;
    if (now && now->is<ActionStatus::Pending>()) {
      g.seen_pending = true;
      ++it;
    } else if (g.seen_pending || now != g.before) {
      it = guards_.erase(it);
    } else {
      ++it;
    }
  }
}

void Root::apply_snapshot(wj_core::StatePtr next) {
  if (!next) return;
  // The new snapshot goes in first because settle_guards reads the member, not an argument. The
  // old one is kept alive by before, so the comparisons below can use prev.
  const wj_core::StatePtr before = std::exchange(snapshot, std::move(next));
  const auto& prev = *before;
  const auto& now = *snapshot;
  settle_guards();
  settle_invites();
  follow_login_wait();
  note_request_failures(prev);

  // A finished action closes the open dialog only when that dialog is the one that sent it.
  auto close_if_sent_by_open = [&](ActionKind kind) {
    auto it = submitted_by_.find(kind);
    const bool match = ui.dialog && it != submitted_by_.end() && ui.dialog->action() == kind &&
                       it->second.same_target(*ui.dialog);
    // The record goes even when it does not match, so a result already handled cannot close a
    // dialog opened later.
    if (it != submitted_by_.end()) submitted_by_.erase(it);
    if (match) ui.dialog.reset();
  };

  if (became_done(prev, now, ActionKind::GuildCreate)) {
    auto* done = std::get_if<ActionStatus::Done>(&now.action(ActionKind::GuildCreate)->v);
    // Only an outcome that carries a guild moves the view and closes the dialog.
    if (auto* g = std::get_if<wj_core::state::Outcome::Guild>(&done->outcome.v)) {
      ui.view = wj_desktop::View::of_guild(g->id);
      close_if_sent_by_open(ActionKind::GuildCreate);
    }
  }
  for (ActionKind kind : {ActionKind::RoomCreate, ActionKind::RoomRename, ActionKind::RoomDelete,
                          ActionKind::GuildDelete, ActionKind::GuildLeave, ActionKind::GuildKick,
                          ActionKind::FriendRemove, ActionKind::RevokeOtherSessions, ActionKind::Logout}) {
    if (!became_done(prev, now, kind)) continue;
    close_if_sent_by_open(kind);
    // Left in place, Done would hide the next success from became_done if the Pending between the
    // two was never seen.
    if (core) core->clear_action(kind);
  }
  if (became_done(prev, now, ActionKind::SetDisplayName) && core)
    core->clear_action(ActionKind::SetDisplayName);
  if (became_done(prev, now, ActionKind::ChangePassword)) {
    // Both fields are emptied on success only, so a failed change leaves the typed text for
    // another try.
    fields.current_password->set_content("");
    fields.new_password->set_content("");
  }
  // Passwords do not outlive their use.
  if (became_done(prev, now, ActionKind::Login)) fields.password->set_content("");
  if (became_done(prev, now, ActionKind::Register)) fields.reg_password->set_content("");
  if (became_done(prev, now, ActionKind::ResetPassword)) {
    fields.reset_password->set_content("");
    fields.recovery_code->set_content("");
  }

  // The guild must have been in the previous snapshot too: one just created and already shown, but
  // not yet listed, is left on screen instead of being thrown back to friends.
  if (ui.view.tag == wj_desktop::View::Tag::Guild && prev.guild(ui.view.guild) && !now.guild(ui.view.guild))
    ui.view = wj_desktop::View::friends();

  const bool was_in = prev.phase == SessionPhase::SignedIn;
  const bool is_in = now.phase == SessionPhase::SignedIn;
  if (is_in && !was_in) {
    // Filled on the step into SignedIn only, so later snapshots do not overwrite a name the user
    // is editing.
    if (now.user) fields.account_name->set_content(now.user->display_name);
    ui.recovery_saved = false;
  } else if (was_in && !is_in) {
    ui.auth_page = AuthPage::Login;
    ui.view = wj_desktop::View::friends();
    ui.menu.reset();
    ui.dialog.reset();
    // Shown passwords are hidden again with their eyes, or the next user would see them in clear.
    for (auto& field : fields.passwords()) {
      field->set_content("");
      field->masked = true;
    }
    ui.revealed.clear();
  }

  // The update thread may have moved on since the last copy: decide on the status as it is now.
  if (prev.voice && !now.voice) {
    const auto current = lock(shared->updater_status);
    if (std::holds_alternative<wj_updater::update_state::Ready>(current.state) && restart_into_update)
      restart_into_update(*this, true);
  }
  repaint();
}

bool Root::apply_speaking(wj_core::SpeakingPtr next) {
  if (!next) return false;
  const auto& a = *speaking;
  const auto& b = *next;
  // The sizes are compared here because the loop below advances both iterators but tests only the
  // first against its end.
  bool same = a.mic_muted == b.mic_muted && levels_equal(a.own, b.own) && a.remote.size() == b.remote.size();
  if (same) {
    for (auto ia = a.remote.begin(), ib = b.remote.begin(); ia != a.remote.end(); ++ia, ++ib) {
      if (!(ia->first == ib->first) || !levels_equal(ia->second, ib->second)) {
        same = false;
        break;
      }
    }
  }
  if (same) return false;
  speaking = std::move(next);
  repaint();
  return true;
}

void Root::timer_tick() {
  auto current = lock(shared->updater_status);
  bool dirty = false;
  // The update thread writes the shared status without waking the UI, so this comparison is how
  // its changes reach the screen and the core.
  if (!(current == status_copy)) {
    status_copy = std::move(current);
    if (core) core->report_update(status_copy);
    dirty = true;
  }
  // The meter ends on the first tick more than 8 seconds after its start, so it can run about half
  // a second longer.
  if (frame_meter && executor_ && executor_->now() - frame_meter->start > 8s && finish_meter)
    finish_meter(*this);
  if (try_finish_local_check) try_finish_local_check(*this);
  settle_invites();
  // In these states the screen is redrawn on the tick even when no new data has arrived.
  if (snapshot->connection.is<wj_core::state::ConnectionStatus::OfflineUntil>() || ui.restart.after_room ||
      follow_login_wait())
    dirty = true;
  if (dirty) repaint();
}

}  // namespace wj_desktop
