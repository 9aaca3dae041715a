// Root: the client window's root view and owner of all screen state. The screens draw it and
// call its operations; its tasks keep it current with the core's snapshots.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ui/app.hpp"
#include "ui/entity.hpp"
#include "ui/executor.hpp"
#include "ui/window.hpp"
#include "wj_core/core.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/config.hpp"
#include "wj_desktop/input.hpp"
#include "wj_diag/report.hpp"
#include "wj_updater/apply.hpp"
#include "wj_updater/status.hpp"
#include "wj_updater/updater.hpp"

namespace wj_desktop {

using wj_core::ActionKind;
using wj_core::GuildId;
using wj_core::RoomId;
using wj_core::UserId;

enum class AuthPage : std::uint8_t { Login = 0, Register = 1, Reset = 2 };
enum class SettingsPage : std::uint8_t { Application = 0, Sound = 1, Diagnostics = 2, Account = 3 };
enum class FriendsTab : std::uint8_t { Online = 0, All = 1, Requests = 2, Add = 3 };
enum class FormField : std::uint8_t { InviteCode = 0, Login = 1, Password = 2 };

// The main area's screen.
struct View {
  enum class Tag : std::uint8_t { Friends = 0, Invites = 1, Guild = 2, Settings = 3 };
  Tag tag = Tag::Friends;
  GuildId guild;                                  // Guild only
  SettingsPage page = SettingsPage::Application;  // Settings only

  static View friends() { return {}; }
  static View invites() { return {Tag::Invites, {}, {}}; }
  static View of_guild(GuildId g) { return {Tag::Guild, g, {}}; }
  static View settings(SettingsPage p) { return {Tag::Settings, {}, p}; }
  bool operator==(const View& o) const {
    return tag == o.tag && (tag != Tag::Guild || guild == o.guild) &&
           (tag != Tag::Settings || page == o.page);
  }
};

namespace dialog {
struct RemoveFriend {
  UserId user;
  bool operator==(const RemoveFriend&) const = default;
};
struct DeleteGuild {
  GuildId guild;
  bool operator==(const DeleteGuild&) const = default;
};
struct Kick {
  GuildId guild;
  UserId user;
  bool operator==(const Kick&) const = default;
};
struct DeleteRoom {
  RoomId room;
  bool operator==(const DeleteRoom&) const = default;
};
struct LeaveGuild {
  GuildId guild;
  bool operator==(const LeaveGuild&) const = default;
};
struct RevokeOtherSessions {
  bool operator==(const RevokeOtherSessions&) const = default;
};
struct Logout {
  bool operator==(const Logout&) const = default;
};
struct CreateGuild {
  bool operator==(const CreateGuild&) const = default;
};
struct CreateRoom {
  GuildId guild;
  bool operator==(const CreateRoom&) const = default;
};
struct RenameRoom {
  RoomId room;
  bool operator==(const RenameRoom&) const = default;
};
struct Invite {
  GuildId guild;
  bool operator==(const Invite&) const = default;
};
}  // namespace dialog

// The open dialog with its targets; the variant's index is the dialog's number.
struct Dialog {
  std::variant<dialog::RemoveFriend, dialog::DeleteGuild, dialog::Kick, dialog::DeleteRoom,
               dialog::LeaveGuild, dialog::RevokeOtherSessions, dialog::Logout, dialog::CreateGuild,
               dialog::CreateRoom, dialog::RenameRoom, dialog::Invite>
      v;
  std::optional<float> top;  // a fixed top offset; screenshot scenes only

  Dialog() = default;
  template <class K>
  requires std::is_constructible_v<decltype(v), K> Dialog(K kind)
      : v(std::move(kind)) {}  // NOLINT: a dialog kind converts implicitly

  std::size_t kind() const { return v.index(); }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v);
  }
  // Same kind and same targets.
  bool same_target(const Dialog& o) const { return v == o.v; }
  // The action whose success closes this dialog; none for Invite.
  std::optional<ActionKind> action() const;
};

namespace menu_kind {
struct Friend {
  UserId user;
  bool submenu = false;  // the servers submenu beside it is open
  bool operator==(const Friend&) const = default;
};
struct Guild {
  GuildId guild;
  bool operator==(const Guild&) const = default;
};
struct Room {
  RoomId room;
  bool operator==(const Room&) const = default;
};
struct Member {
  GuildId guild;
  UserId user;
  bool operator==(const Member&) const = default;
};
struct Participant {
  UserId user;
  bool operator==(const Participant&) const = default;
};
struct DevicePick {
  bool input = true;
  bool operator==(const DevicePick&) const = default;
};
}  // namespace menu_kind

using MenuKind = std::variant<menu_kind::Friend, menu_kind::Guild, menu_kind::Room, menu_kind::Member,
                              menu_kind::Participant, menu_kind::DevicePick>;

struct Menu {
  MenuKind kind;
  ui::Point anchor;  // window position where it opens
  std::optional<std::size_t> highlighted;
};

// The build of the process: fixed at start, shared read-only.
struct AppCtx {
  std::optional<std::string> config_error;  // "настройки сборки: …"
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> crash_note;
  // Why the core did not start although a server was chosen; the sign-in page shows it.
  std::optional<std::string> core_error;
  std::shared_ptr<const Config> build_config;
  std::shared_ptr<const wj_updater::Updater> updater;
};

// What other threads write and Root reads; each value behind its own mutex.
struct Shared {
  wj_updater::StatusCell updater_status;
  std::mutex local_check_mutex;
  std::optional<std::pair<wj_diag::AudioInfo, wj_diag::NetworkInfo>> local_check;

  explicit Shared(wj_updater::UpdaterStatus initial) { updater_status.status = std::move(initial); }
  static std::shared_ptr<Shared> create(wj_updater::UpdaterStatus initial) {
    return std::make_shared<Shared>(std::move(initial));
  }
};

// A copy of a mutex-guarded value.
template <class T>
T lock(std::mutex& m, const T& value) {
  std::lock_guard guard(m);
  return value;
}
inline wj_updater::UpdaterStatus lock(const wj_updater::StatusCell& cell) {
  return cell.snapshot();
}

// The sixteen text fields, in this order.
struct Fields {
  ui::Entity<TextInput> login, password, invite_code, reg_login, reg_name, reg_password, reset_login,
      recovery_code, reset_password, add_friend, friend_search, dialog_name, invite_search, account_name,
      current_password, new_password;

  static Fields create();
  std::vector<ui::Entity<TextInput>> all() const;
  // The masked ones.
  std::vector<ui::Entity<TextInput>> passwords() const;
};

namespace app {
// A field's current content.
std::string text(const ui::Entity<TextInput>& field);
}  // namespace app

// The restart into a downloaded update, as far as the screens show it.
struct RestartState {
  std::optional<bool> after_room;  // none while no restart runs
  std::optional<ui::Clock::time_point> started;
  std::optional<float> fixed_progress;  // screenshot scenes only
};

// Frame intervals measured for a diagnostic check.
struct FrameMeter {
  struct Gpu {
    std::optional<std::string> adapter;
    std::optional<bool> software;
    float scale = 1;
    bool active = false;
    std::string backend;  // the renderer's own description
  };
  std::vector<double> intervals_ms;
  std::optional<Gpu> gpu;
  ui::Clock::time_point start;
  std::optional<ui::Clock::time_point> last;
};

// Screen state: plain values the screens draw and the operations change.
struct Ui {
  std::optional<Menu> menu;
  std::string last_request;
  std::optional<std::string> startup_message;
  // The login item as last read from the system; read when the application page opens and after
  // each change, never while drawing.
  bool login_item = false;
  // Rows drawn in their hover or highlight look although the pointer is elsewhere; demo scenes only.
  struct RowMarks {
    std::optional<GuildId> rail_guild;
    std::optional<RoomId> room;
    std::optional<UserId> member;
    std::optional<UserId> friend_contact;
    std::optional<UserId> tile_hover;
    std::optional<UserId> tile_highlight;
  };
  RowMarks row_marks;
  std::optional<std::string> copied;
  std::optional<std::string> crash_note;
  RestartState restart;
  std::map<FormField, std::string> form_errors;
  std::set<std::pair<GuildId, UserId>> invited;
  // The last invite that failed, with the friend it was for. The invite dialog of its server shows
  // it when that dialog was open as the answer came, the friends screen otherwise.
  struct InviteFailure {
    GuildId guild;
    UserId user;
    std::string message;  // names the friend
    bool in_dialog = false;
  };
  std::optional<InviteFailure> invite_failure;
  // The server of the room joined last: its screen shows a refused join.
  std::optional<GuildId> join_guild;
  // A refused sign-in's wait: when it ends (counted from when the refusal was seen), the status it
  // was counted for, and whether a sign-in went out since, so that the same refusal again counts
  // anew.
  struct LoginWait {
    std::optional<ui::Clock::time_point> until;
    std::optional<wj_core::state::ActionStatus> status;
    bool sent = false;
  };
  LoginWait login_wait;
  // Which of accept, decline and withdraw failed last: the Requests tab shows that failure.
  std::optional<ActionKind> request_failure;
  std::optional<Dialog> dialog;
  std::uint32_t output_volume = 100;
  bool startup_prompt = false;
  bool recovery_saved = false;
  bool members_shown = true;        // server lobby
  bool room_members_shown = false;  // voice room view
  AuthPage auth_page = AuthPage::Login;
  View view;
  View back_view;
  FriendsTab friends_tab = FriendsTab::Online;
  std::set<std::string> revealed;  // password fields shown in clear, by reveal key
  // Screenshot scenes only.
  std::optional<std::string> demo_text;
  std::set<UserId> demo_users;
  struct FixedTooltip {
    std::string text;
    float width = 0, x = 0, y = 0;
  };
  std::optional<FixedTooltip> fixed_tooltip;
  bool submenu_only = false;
};

class Root : public ui::View {
 public:
  // Creates the root with its fields and starts its tasks (the state and speaking tasks only
  // with a core).
  static ui::Entity<Root> create(std::shared_ptr<const AppCtx> ctx, std::shared_ptr<Shared> shared,
                                 std::optional<wj_core::CoreHandle> core,
                                 std::shared_ptr<wj_updater::apply::PendingConfirm> pending_confirm,
                                 ui::Window& window);
  ~Root() override;
  Root(const Root&) = delete;

  ui::Element render(ui::Window& window) override;

  // ---- Operations ----
  void submit_login();
  void submit_reset();
  bool can_register() const;
  void submit_register();
  void change_password();
  void save_display_name();
  void send_friend_request();
  void set_auth_page(AuthPage page, ui::Window& window);
  void open_dialog(Dialog dialog, ui::Window& window);
  void submit_dialog();
  void go(wj_desktop::View view);
  // Marks the friend at once; the invites go out one after another, so each outcome is known to
  // belong to its friend.
  void invite(GuildId guild, UserId user);
  // Follows the invite on its way and sends the next one (each snapshot and timer step).
  void settle_invites();
  // Starts or ends the sign-in wait of a rate-limited refusal (each snapshot and timer step); true
  // while its countdown is on screen or has just ended.
  bool follow_login_wait();
  // Keeps which request operation failed last (each snapshot).
  void note_request_failures(const wj_core::AppState& before);
  void join_room(RoomId room);
  void leave_room();
  void copy(std::string text, ui::App& app);
  void set_status(wj_updater::UpdaterStatus status);
  void choose_startup(bool on);
  // Reads the login item's status into ui.login_item (not in screenshot mode).
  void read_login_item();
  // The window's actions handled at the root.
  void cancel();
  void submit(ui::Window& window);

  // Queues a command of `kind` for `object` unless the same one is still on its way: pending, or
  // queued and not yet seen in a snapshot. The buttons and Enter share it. False when refused.
  bool guarded(ActionKind kind, std::string object,
               const std::function<void(const wj_core::CoreHandle&)>& queue);
  // True while a command that `guarded` queued for `kind` and `object` is still on its way.
  bool in_flight(ActionKind kind, const std::string& object = {}) const;
  // True while any command of `kind`, for whatever object, is on its way.
  bool kind_in_flight(ActionKind kind) const;
  // The status of `kind` that the open dialog shows: pending whoever sent it (the dialog's button
  // waits for it), a result only when the open dialog sent it; none otherwise.
  const wj_core::state::ActionStatus* dialog_status(ActionKind kind) const;

  void repaint();

  // ---- Screens: built every frame from the state below ----
  // What fills the window under the title strip and the banners.
  ui::Element body(ui::Window& window);
  ui::Element auth_screen(ui::Window& window);
  // A labelled text field; `reveal_key` adds the eye that shows a password in clear.
  ui::Element input(const ui::Entity<TextInput>& field, FieldSpec spec, std::optional<std::string> reveal_key,
                    ui::Window& window);
  // A field's error: a local form error first, then a failure of `kind` that names `field`.
  std::optional<std::string> field_error(ActionKind kind, wj_core::state::Field field,
                                         std::optional<FormField> form) const;
  // A form's full-width main button; Enter reaches the same operations.
  ui::Element submit_row(std::string id, std::string_view label, bool disabled);
  // The 48 px strip above the friends, invites, server and room views.
  ui::Element main_header(const std::vector<ui::Element>& children) const;
  // Dialog pieces.
  ui::Element dialog_head(std::string_view title, std::optional<std::string_view> text);
  ui::Element dialog_foot(const ui::Element& submit);
  ui::Element submit_button(std::string_view label, ButtonOpts opts, bool pending, bool ready);
  ui::Element object_row(const ui::Element& leading, std::string_view title, std::string_view subtitle) const;
  struct NameTexts {
    std::string title, description, label, hint, submit;
  };
  std::vector<ui::Element> name_dialog(const NameTexts& texts, ActionKind kind, bool letter_preview,
                                       ui::Window& window);
  // The open menu's panel; the frame places it.
  ui::Element menu_body(const Menu& menu);
  // A confirmation's content (kinds 0 to 6).
  std::vector<ui::Element> confirm_dialog(const Dialog& dialog);
  // The open dialog's content, by kind.
  std::vector<ui::Element> dialog_contents(ui::Window& window);
  // Empties the dialog slot; true when one was open.
  bool close_dialog();
  // The signed-in row: the server rail, the home sidebar and the sidebars' foot.
  ui::Element rail(ui::Window& window);
  ui::Element sidebar_home(ui::Window& window);
  // None while no update is downloading or waiting.
  std::optional<ui::Element> update_card(ui::Window& window);
  // An empty element without an own user.
  ui::Element user_panel(ui::Window& window);
  // The friends screen with the home sidebar, and its parts.
  ui::Element friends_screen(ui::Window& window);
  ui::Element friends_list_body(ui::Window& window);
  ui::Element requests_body(ui::Window& window);
  ui::Element add_friend_body(ui::Window& window);
  ui::Element search_box(ui::Window& window);
  ui::Element invites_card(std::size_t free_invites);
  bool matches_search(const wj_proto::UserSummary& user) const;
  struct RoomPlace {
    std::string room_name;
    RoomId room;
    std::string guild_name;
  };
  // The first room of a server, in snapshot order, whose presence names `user`.
  std::optional<RoomPlace> friend_room(const UserId& user) const;
  // Two elements per contact: a hairline and the row.
  std::vector<ui::Element> contact_rows(const std::vector<const wj_core::state::Contact*>& contacts);
  // `kind`: 0 online, 1 offline, 2 a request (no dot). A hairline and the row.
  std::vector<ui::Element> friend_row(std::string_view name, std::string_view login, std::uint8_t kind,
                                      ui::Element subtitle, std::vector<ui::Element> trailing,
                                      bool highlighted);

  // ---- The server screen (guild.cpp, guild_sidebar.cpp, members.cpp, invite_dialog.cpp) ----
  // Empty when the server is not in the snapshot.
  ui::Element guild_screen(ui::Window& window, const GuildId& guild, float width, float height);
  ui::Element sidebar_guild(ui::Window& window, const GuildId& guild);
  ui::Element members_column(ui::Window& window, const GuildId& guild);
  // The invite dialog's content.
  std::vector<ui::Element> invite_dialog(ui::Window& window);
  // ---- The voice room (room_view.cpp, participant_menu.cpp) ----
  // Only while the user is in a room of `guild`.
  ui::Element room_view(ui::Window& window, const GuildId& guild, std::optional<ui::Element> invite,
                        ui::Element members_toggle, float width, float height);
  ui::Element participant_menu(const Menu& menu);
  // ---- Settings (settings.cpp, sound.cpp, device_picker.cpp, account.cpp, diag_page.cpp) ----
  ui::Element settings_screen(SettingsPage page, ui::Window& window);
  ui::Element application_settings();
  ui::Element sound(ui::Window& window);
  ui::Element device_picker(const Menu& menu);
  // The name a device picker shows for the stored (or the default) device of one direction.
  std::string device_name(bool input) const;
  ui::Element account(ui::Window& window);
  ui::Element diag(bool narrow, ui::Window& window);
  // ---- Invites (invites.cpp, servers_submenu.cpp) ----
  ui::Element invites_screen(ui::Window& window);
  // The servers beside an open friend menu.
  ui::Element servers_submenu(const UserId& user);

  ui::WeakEntity<Root> weak() const { return self_; }

  // ---- State ----
  Ui ui;
  Fields fields;
  std::shared_ptr<const AppCtx> ctx;
  std::shared_ptr<Shared> shared;
  std::optional<wj_core::CoreHandle> core;
  wj_core::StatePtr snapshot;
  wj_core::SpeakingPtr speaking;
  wj_updater::UpdaterStatus status_copy;
  wj_core::state::Diagnostics local_diag;
  std::optional<wj_diag::RenderInfo> local_render;
  std::shared_ptr<const wj_diag::DiagReport> local_report;
  // The last local save of the report: the file's path, or why it failed.
  struct LocalSave {
    bool saved = false;
    std::string text;
  };
  std::optional<LocalSave> local_save;
  std::optional<FrameMeter> frame_meter;
  std::shared_ptr<wj_updater::apply::PendingConfirm> pending_confirm;
  ui::FocusHandle focus;
  ui::ScrollHandle rooms_scroll;
  ui::ScrollHandle invite_list_scroll;
  bool demo = false;

  // Steps that arrive with the program entry (update restart, frame meter, local check); the
  // tasks call them when set.
  std::function<void(Root&, bool after_room)> restart_into_update;
  std::function<void(Root&)> finish_meter;
  std::function<void(Root&)> try_finish_local_check;

  // ---- Diagnostic check and update restart (check.cpp, restart.cpp) ----
  // Points the three steps above at the real ones below.
  void use_shell_steps();
  // Starts the frame meter and, without a core, the local check thread.
  void start_check();
  // Sends the report through the core, or without one saves a copy in "diag".
  void send_report();
  // At the start of every render: measures a frame while a meter exists.
  void meter_step(ui::Window& window);
  // At the first render: the pending start confirmation is written after the next frame.
  void confirm_first_frame(ui::Window& window);
  void finish_meter_now();
  void try_finish_local_check_now();
  void restart_into_update_now(bool after_room);

  // Applies one new snapshot as the state task does.
  void apply_snapshot(wj_core::StatePtr next);
  // Takes new speaking levels; true when they differed and a repaint was asked for.
  bool apply_speaking(wj_core::SpeakingPtr next);
  // One step of the 500 ms timer.
  void timer_tick();

  struct Guard {
    std::optional<wj_core::state::ActionStatus> before;  // the kind's status when queued
    ui::Clock::time_point queued;
    bool seen_pending = false;
  };

  Root() = default;  // through create()

 private:
  struct Watch;
  void start_tasks(ui::Window& window);
  ui::Executor* executor_ = nullptr;
  ui::WeakEntity<Root> self_;
  std::vector<ui::Subscription> subscriptions_;
  std::vector<ui::Task> tasks_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::map<std::pair<ActionKind, std::string>, Guard> guards_;
  // Which dialog queued the last command of each kind, so a finished action closes only its own.
  std::map<ActionKind, Dialog> submitted_by_;
  // Invites not yet answered; the front one is on its way once `sent` is set.
  struct InviteSend {
    GuildId guild;
    UserId user;
    std::string name;
    std::optional<wj_core::state::ActionStatus> before;
    std::optional<ui::Clock::time_point> sent;
    bool seen_pending = false;
  };
  std::deque<InviteSend> invites_;
  void send_next_invite();
  void settle_guards();
  bool pending(ActionKind kind) const;
  void clear_unless_pending(ActionKind kind) const;
};

}  // namespace wj_desktop
