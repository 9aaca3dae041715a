// The driver's fields, actions and conditions: each one of Root's own operations or a plain read
// of its current snapshot.
#include <fmt/format.h>

#include <array>

#include "wj_desktop/autopilot.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::autopilot {

namespace {

using wj_core::state::ActionStatus;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;

// Indexed by the numeric value of the action kind, so the order must follow the enum. A kind added
// without a name here would leave an empty string at the end, because the array takes its size
// from kActionKinds.
constexpr std::array<std::string_view, wj_core::state::kActionKinds> kKindNames = {
    "Login",         "Register",       "ResetPassword",       "ChangePassword", "SetDisplayName",
    "Logout",        "LoadSessions",   "RevokeOtherSessions", "RevokeSession",  "LoadInvites",
    "FriendRequest", "FriendAccept",   "FriendDecline",       "FriendCancel",   "FriendRemove",
    "GuildCreate",   "GuildRename",    "GuildDelete",         "GuildInvite",    "GuildKick",
    "GuildLeave",    "RoomCreate",     "RoomRename",          "RoomDelete",     "RoomJoin",
    "Devices",       "RunDiagnostics", "SendDiagnostics"};

// Indexed by the numeric value of the error kind; a value past the end is shown as "?" in
// action_table.
constexpr std::array<std::string_view, 13> kErrorKindNames = {
    "Network",      "InvalidCredentials", "RateLimited", "InvalidInvite", "LoginTaken",
    "WeakPassword", "InvalidInput",       "NotFound",    "Forbidden",     "Conflict",
    "LimitReached", "Unavailable",        "Server"};

// action_table uses the field's value directly as an index here, so the order must follow the enum
// and a new field needs its name added together with it.
constexpr std::array<std::string_view, 7> kFieldNames = {
    "InviteCode", "Login", "Password", "CurrentPassword", "RecoveryCode", "DisplayName", "Name"};

// Maps the script's names to the input fields. The pointer leads into f and lasts no longer than
// it does; an unknown name gives null.
const ui::Entity<TextInput>* field_by_name(const Fields& f, std::string_view name) {
  if (name == "login") return &f.login;
  if (name == "password") return &f.password;
  if (name == "reg_invite") return &f.invite_code;
  if (name == "reg_login") return &f.reg_login;
  if (name == "reg_name") return &f.reg_name;
  if (name == "reg_password") return &f.reg_password;
  if (name == "add_friend") return &f.add_friend;
  if (name == "dlg_name") return &f.dialog_name;
  return nullptr;
}

// The guild whose page is on view, for actions that take no guild name. On any other page there is
// none, and create_room and invite then fail.
std::optional<GuildId> current_guild(const Root& r) {
  if (r.ui.view.tag != View::Tag::Guild) return std::nullopt;
  return r.ui.view.guild;
}

}  // namespace

// Friends are searched first, then the members of each guild, so a person who shares a guild but
// is no friend is found too. The login must match exactly, and the first match wins.
std::optional<wj_core::UserId> user_by_login(const wj_core::AppState& s, std::string_view login) {
  for (const auto& c : s.friends)
    if (c.user.login == login) return c.user.id;
  for (const auto& g : s.guilds)
    for (const auto& m : g.members)
      if (m.user.login == login) return m.user.id;
  return std::nullopt;
}

// One line for a timeout message, for example {Login: Done, RoomJoin: Pending}; with no actions it
// is {}.
std::string action_table(const wj_core::AppState& s) {
  std::string out;
  for (const auto& [kind, status] : s.actions) {
    const auto k = static_cast<std::size_t>(kind);
    if (!out.empty()) out += ", ";
    // A kind without a name in the table is shown as its number.
    out += k < kKindNames.size() ? std::string(kKindNames[k]) : fmt::format("{}", k);
    out += ": ";
    if (status.is<ActionStatus::Pending>()) {
      out += "Pending";
    } else if (status.is<ActionStatus::Done>()) {
      out += "Done";
    } else {
      // Failed is what remains after the two tests above. std::get throws on anything else, so a
      // new status needs its own branch before this one.
      const auto& e = std::get<ActionStatus::Failed>(status.v).error;
      const auto ek = static_cast<std::size_t>(e.kind);
      // Doubled braces are fmt's way to print a literal brace.
      out += fmt::format("Failed {{ kind: {}, field: {}, message: \"{}\", retry_after_secs: {} }}",
                         ek < kErrorKindNames.size() ? kErrorKindNames[ek] : "?",
                         e.field ? std::string(kFieldNames[static_cast<std::size_t>(*e.field)]) : "None",
                         e.message, e.retry_after_secs ? fmt::format("{}", *e.retry_after_secs) : "None");
    }
  }
  return "{" + out + "}";
}

// The text arrives ready to use: run has already replaced an "@file" by the file's content.
tl::expected<void, std::string> set_text(Root& root, std::string_view field, std::string_view text) {
  const auto* f = field_by_name(root.fields, field);
  if (!f) return tl::unexpected(fmt::format("нет поля {}", field));
  (*f)->set_content(text);
  return {};
}

// Runs one scripted action through the same Root operations and view state as the rest of the
// program. Success means that the action was started, not that the server has answered, so a
// script follows it with a wait. Names are looked up in the current snapshot, and one that is not
// found returns an error before anything is changed.
tl::expected<void, std::string> press(Root& r, std::string_view action, std::string_view arg,
                                      ui::Window& window) {
  const auto& s = *r.snapshot;
  if (action == "login") {
    r.submit_login();
  } else if (action == "register") {
    r.submit_register();
  } else if (action == "page_register") {
    r.set_auth_page(AuthPage::Register, window);
  } else if (action == "ack_recovery") {
    // Without a core the call is left out and the action still succeeds; mic and noise_off behave
    // the same way.
    if (r.core) r.core->ack_recovery_code();
    r.ui.copied.reset();
  } else if (action == "friends") {
    r.ui.view = View::friends();
    r.ui.menu.reset();
  } else if (action == "tab_all") {
    r.ui.friends_tab = FriendsTab::All;
  } else if (action == "tab_requests") {
    r.ui.friends_tab = FriendsTab::Requests;
  } else if (action == "tab_add") {
    r.ui.friends_tab = FriendsTab::Add;
  } else if (action == "send_friend_request") {
    r.send_friend_request();
  } else if (action == "accept_request") {
    // The argument is not used: the first incoming request is the one accepted.
    if (s.incoming.empty()) return tl::unexpected(std::string("нет входящих заявок"));
    if (r.core) r.core->friends_accept((*s.incoming.begin()).id);
  } else if (action == "guild") {
    const wj_core::state::Guild* found = nullptr;
    // Of several guilds with the same name the first in the snapshot is taken.
    for (const auto& g : s.guilds)
      if (!found && g.name == arg) found = &g;
    if (!found) return tl::unexpected(std::string("нет такого сервера"));
    r.go(View::of_guild(found->id));
  } else if (action == "create_server") {
    // submit_dialog takes no arguments, so the dialog must be open and its name field filled
    // before it is called. create_room follows the same three steps and uses the same field.
    r.open_dialog(dialog::CreateGuild{}, window);
    r.fields.dialog_name->set_content(arg);
    r.submit_dialog();
  } else if (action == "create_room") {
    const auto g = current_guild(r);
    if (!g) return tl::unexpected(std::string("не на сервере"));
    r.open_dialog(dialog::CreateRoom{*g}, window);
    r.fields.dialog_name->set_content(arg);
    r.submit_dialog();
  } else if (action == "invite") {
    const auto g = current_guild(r);
    if (!g) return tl::unexpected(std::string("не на сервере"));
    const auto user = user_by_login(s, arg);
    if (!user) return tl::unexpected(std::string("нет такого друга"));
    r.open_dialog(dialog::Invite{*g}, window);
    r.invite(*g, *user);
  } else if (action == "join") {
    // Rooms of all guilds are searched, not just those of the guild on view. With equal names the
    // first one found is joined, so test scripts need distinct room names.
    std::optional<RoomId> room;
    for (const auto& g : s.guilds)
      for (const auto& rm : g.rooms)
        if (!room && rm.name == arg) room = rm.id;
    if (!room) return tl::unexpected(std::string("нет такой комнаты"));
    r.join_room(*room);
  } else if (action == "leave") {
    r.leave_room();
  } else if (action == "mic") {
    // A toggle worked out from the snapshot: a second press before the snapshot has changed asks
    // for the same value again.
    if (r.core) r.core->set_mic_muted(!s.settings.mic_muted);
  } else if (action == "noise_off") {
    if (r.core) r.core->set_noise(wj_core::state::Noise::Off);
  } else if (action == "participant_menu") {
    const auto user = user_by_login(s, arg);
    if (!user) return tl::unexpected(std::string("нет такого участника"));
    // The position is fixed because a scripted press has no pointer position to take it from.
    r.ui.menu = Menu{menu_kind::Participant{*user}, ui::Point{664, 452}, std::nullopt};
  } else if (action == "close_menu") {
    r.ui.menu.reset();
  } else if (action == "close_dialog") {
    r.close_dialog();
  } else if (action == "run_check") {
    window.activate();
    r.start_check();
  } else if (action == "send_report") {
    r.send_report();
  } else if (action == "settings_diag") {
    r.go(View::settings(SettingsPage::Diagnostics));
  } else {
    return tl::unexpected(fmt::format("неизвестное действие {}", action));
  }
  // Reached by each action that succeeded. It matters most for those that merely change r.ui, such
  // as the tabs and the menus, where no core call is made that could bring a new snapshot.
  r.repaint();
  return {};
}

// Polled by the wait command, so it reads state and changes nothing. False means "not yet" and is
// asked again; an error means that waiting is pointless and ends the command at once.
tl::expected<bool, std::string> check(const Root& r, std::string_view cond, std::string_view arg) {
  const auto& s = *r.snapshot;
  // While a recovery code is present the session does not count as signed in. After a registration
  // that shows one, a script waits for recovery, presses ack_recovery and then waits for
  // signed_in.
  if (cond == "signed_in") return s.phase == SessionPhase::SignedIn && !s.recovery_code;
  if (cond == "recovery") return s.recovery_code.has_value();
  if (cond == "online") return s.connection.is<ConnectionStatus::Connected>();
  if (cond == "media") return s.voice && s.voice->media == wj_core::state::MediaStatus::Connected;
  if (cond == "guild") {
    for (const auto& g : s.guilds)
      if (g.name == arg) return true;
    return false;
  }
  if (cond == "room") {
    for (const auto& g : s.guilds)
      for (const auto& rm : g.rooms)
        if (rm.name == arg) return true;
    return false;
  }
  // Both conditions share the loop; friend_online also requires the contact to be online.
  if (cond == "friend" || cond == "friend_online") {
    for (const auto& c : s.friends)
      if (c.user.login == arg && (cond == "friend" || c.online)) return true;
    return false;
  }
  if (cond == "request_in") return !s.incoming.empty();
  if (cond == "people") {
    auto n = parse_count(arg);
    if (!n) return tl::unexpected(n.error());
    // The count must be equal, not just reached: "people 2" is false with three participants.
    return s.voice_participants().size() == *n;
  }
  if (cond == "mic_seen") {
    for (const auto& p : s.voice_participants())
      if (p.login == arg && p.mic_muted) return true;
    return false;
  }
  if (cond == "speaking") {
    // Speaking state is kept outside the snapshot and keyed by user id, while the script gives a
    // login. The participants supply the id, and one without an entry in remote counts as silent.
    if (!r.speaking) return false;
    for (const auto& p : s.voice_participants()) {
      if (p.login != arg) continue;
      auto it = r.speaking->remote.find(p.user_id);
      if (it != r.speaking->remote.end() && it->second.speaking) return true;
    }
    return false;
  }
  if (cond == "report_sent") return s.diagnostics.sent.has_value();
  if (cond == "report_ready") {
    // Without a core the check's record is the one kept in Root. A report counts as ready once it
    // exists, no frame meter is present and the record is not busy.
    const auto& record = r.core ? s.diagnostics : r.local_diag;
    return record.report != nullptr && !r.frame_meter && !record.busy;
  }
  // A misspelt condition fails on the first test instead of using up the whole limit. "wait 5"
  // without a condition ends here too, with an empty name.
  return tl::unexpected(fmt::format("неизвестное условие {}", cond));
}

}  // namespace wj_desktop::autopilot
