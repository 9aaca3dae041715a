// The seven confirmations: a question, what will happen, the object, the last failure and a red
// confirm button.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using wj_core::state::ActionStatus;

namespace {

// Both strings stay empty for a user who cannot be found, so the dialogs then show blanks where
// the name and login would stand.
struct Person {
  std::string name, login;
};

// The friend list is searched before the guild members and the first match wins. A user in neither
// gives an empty Person, so callers need no null check.
Person person(const wj_core::AppState& s, const UserId& user) {
  for (const auto& f : s.friends)
    if (f.user.id == user) return {f.user.display_name, f.user.login};
  for (const auto& g : s.guilds)
    for (const auto& m : g.members)
      if (m.user.id == user) return {m.user.display_name, m.user.login};
  return {};
}

// The three forms are the ones Russian counting needs: 1 участник, 2 участника, 5 участников.
std::string members(std::size_t n) {
  return fmt::count(n, "участник", "участника", "участников");
}

// The empty last argument leaves the avatar's optional settings at their defaults; 32 is its size
// in the object row.
ui::Element person_avatar(const Person& p) {
  return avatar(p.name, p.login, 32, {});
}

}  // namespace

// The phrase follows "На", so it is in the prepositional case. One to four are spelled out; the
// rest, zero included, use digits: 5 gives "5 других устройствах".
std::string screens::overlays::devices_phrase(std::size_t n) {
  switch (n) {
    case 1:
      return "другом устройстве";
    case 2:
      return "двух других устройствах";
    case 3:
      return "трёх других устройствах";
    case 4:
      return "четырёх других устройствах";
    default:
      return std::to_string(n) + " других устройствах";
  }
}

// Each branch only fills in the texts, the leading element and the action kind; the shared tail
// turns them into elements. The pointers taken from the snapshot are used within this call and not
// kept.
std::vector<ui::Element> Root::confirm_dialog(const Dialog& d) {
  const auto& s = *snapshot;
  std::string title, text, card_title, card_sub, submit;
  // Optional because each branch builds a different element. The tail dereferences it without a
  // check, so a new branch has to set it.
  std::optional<ui::Element> leading;
  // The kind selects which action's status the tail reads. A branch that left this default would
  // show the failure and the pending state of a logout.
  ActionKind kind = ActionKind::Logout;
  // A guild that is no longer in the snapshot gives an empty letter, hence a blank tile instead of
  // a null dereference.
  auto guild_tile = [](const wj_proto::Guild* g) {
    return letter_tile(screens::overlays::letter(g ? g->name : ""));
  };

  if (auto* x = std::get_if<dialog::RemoveFriend>(&d.v)) {
    const Person p = person(s, x->user);
    title = "Удалить из друзей?";
    text = p.name + " и вы пропадёте из списков друзей друг друга. Вернуть можно новой заявкой.";
    leading = person_avatar(p), card_title = p.name, card_sub = p.login;
    submit = "Удалить из друзей", kind = ActionKind::FriendRemove;
  } else if (auto* x = std::get_if<dialog::DeleteGuild>(&d.v)) {
    // The lookup can return null, for instance when the guild vanishes while the dialog is open.
    // The title and card line then stay empty, but the question is still shown.
    const auto* g = s.guild(x->guild);
    title = "Удалить сервер?";
    text = "Сервер и все его комнаты удалятся навсегда, участники потеряют к нему доступ.";
    leading = guild_tile(g), card_title = g ? g->name : "";
    card_sub =
        g ? members(g->members.size()) + " · " + fmt::count(g->rooms.size(), "комната", "комнаты", "комнат")
          : "";
    submit = "Удалить сервер", kind = ActionKind::GuildDelete;
  } else if (auto* x = std::get_if<dialog::Kick>(&d.v)) {
    const Person p = person(s, x->user);
    const auto* g = s.guild(x->guild);
    title = "Исключить с сервера?";
    text =
        p.name + " потеряет доступ к серверу «" + (g ? g->name : "") + "». Вернуть можно новым приглашением.";
    leading = person_avatar(p), card_title = p.name, card_sub = p.login;
    submit = "Исключить", kind = ActionKind::GuildKick;
  } else if (auto* x = std::get_if<dialog::DeleteRoom>(&d.v)) {
    const auto* g = s.room_guild(x->room);
    // Stays empty when neither the guild nor the room is found in the snapshot.
    std::string room_name;
    if (g)
      for (const auto& r : g->rooms)
        if (r.id == x->room) room_name = r.name;
    // The number of people present picks the wording: nobody needs no warning, one person takes a
    // singular verb, and several are joined into a list with a plural verb.
    const auto present = s.room_members(x->room);
    title = "Удалить комнату?";
    if (present.empty()) {
      text = "Комната удалится навсегда.";
    } else if (present.size() == 1) {
      text = "Комната удалится навсегда. Сейчас в ней " + present[0]->user.display_name +
             " — разговор прервётся.";
    } else {
      // The views point at display names owned by the snapshot, so the list copies no strings.
      // They are used up while the sentence is built.
      std::vector<std::string_view> names;
      for (const auto* c : present) names.push_back(c->user.display_name);
      text =
          "Комната удалится навсегда. " + fmt::and_list(names) + ", которые сейчас в ней, будут отключены.";
    }
    leading = icon_tile(ic::volume_2), card_title = room_name;
    card_sub = (g ? g->name : "") + " · сейчас в комнате " + std::to_string(present.size()) + " из 10";
    submit = "Удалить комнату", kind = ActionKind::RoomDelete;
  } else if (auto* x = std::get_if<dialog::LeaveGuild>(&d.v)) {
    const auto* g = s.guild(x->guild);
    // The guild stores only its owner's id, so the name comes from its members. An owner who is
    // not among them leaves the name empty.
    std::string owner;
    if (g)
      for (const auto& m : g->members)
        if (m.user.id == g->owner_id) owner = m.user.display_name;
    title = "Покинуть сервер?";
    text =
        "Вы перестанете видеть сервер и его комнаты, а участники перестанут видеть вас в списке. Вернуться "
        "можно "
        "только по приглашению владельца.";
    leading = guild_tile(g), card_title = g ? g->name : "";
    card_sub = members(g ? g->members.size() : 0) + " · владелец — " + owner;
    submit = "Покинуть сервер", kind = ActionKind::GuildLeave;
  } else if (d.is<dialog::RevokeOtherSessions>()) {
    // The labels are owned strings because value_or returns a temporary, to which a view would
    // dangle at once.
    std::vector<std::string> labels;
    // Sessions that are not loaded count as none. The current session is skipped, since it is the
    // one that survives.
    if (s.sessions)
      for (const auto& session : *s.sessions)
        if (!session.current) labels.push_back(session.label.value_or("Устройство"));
    // These views point into labels, which must not change or go out of scope before and_list has
    // read them.
    std::vector<std::string_view> views(labels.begin(), labels.end());
    title = "Завершить остальные сессии?";
    text = "На " + screens::overlays::devices_phrase(labels.size()) +
           " придётся войти заново. Сессия на этом устройстве останется.";
    leading = icon_tile(ic::monitor);
    card_title = fmt::count(labels.size(), "устройство", "устройства", "устройств");
    card_sub = fmt::and_list(views);
    submit = "Завершить сессии", kind = ActionKind::RevokeOtherSessions;
  } else if (d.is<dialog::Logout>()) {
    // Without a signed-in user in the snapshot, the row is drawn with an empty name and login.
    const Person p = s.user ? Person{s.user->display_name, s.user->login} : Person{};
    title = "Выйти из учётной записи?";
    text =
        "На этом устройстве понадобится снова ввести логин и пароль. Сессии на других устройствах останутся.";
    leading = person_avatar(p), card_title = p.name, card_sub = p.login;
    submit = "Выйти", kind = ActionKind::Logout;
  } else {
    // An empty result means the dialog is not a confirmation; returning here also keeps the tail
    // from dereferencing an unset leading element.
    return {};
  }

  std::vector<ui::Element> out;
  out.push_back(dialog_head(title, text));
  out.push_back(object_row(*leading, card_title, card_sub));
  // The dialog stays open after a failure, so the error appears between the object and the
  // buttons, and the user can confirm again.
  const auto* status = dialog_status(kind);
  if (status)
    if (const auto* f = std::get_if<ActionStatus::Failed>(&status->v))
      out.push_back(notice_without_icon(tone::error, f->error.message).id("dlg-error"));
  // While the action runs, the button is disabled so that a second click cannot submit it again.
  // The last argument below is true because a confirmation has nothing to fill in.
  const bool pending = status && status->is<ActionStatus::Pending>();
  out.push_back(dialog_foot(submit_button(submit, {.size = 1, .kind = button_kind::danger}, pending, true)));
  return out;
}

}  // namespace wj_desktop
