// The server screen: sidebar, main column with the lobby or the room, member column.
#include <glib.h>

#include "common.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ActionStatus;
using wj_core::state::Contact;

namespace {

// Compared with the main column's width, not the window's.
constexpr float kShortInviteBelow = 560;

// Borrows from the snapshot: room points into the guild's own list and members at its contacts, so
// use it while building the screen and copy out whatever a click handler needs.
struct Active {
  const wj_proto::Room* room;
  std::vector<const Contact*> members;
};

// The first room in room order with somebody present; later rooms are not looked at.
std::optional<Active> first_active(const wj_core::AppState& s, const wj_proto::Guild& g) {
  for (const auto& room : g.rooms) {
    auto members = s.room_members(room.id);
    if (!members.empty()) return Active{&room, std::move(members)};
  }
  return std::nullopt;
}

// The failure of the last room join started for this server, if that is how it ended.
std::optional<std::string> join_failure(const Root& r, const GuildId& guild) {
  if (r.ui.join_guild != guild) return std::nullopt;
  const auto* s = r.snapshot->action(ActionKind::RoomJoin);
  // There may be no join on record yet, and one that is still running or has succeeded is not
  // Failed; in these cases there is nothing to tell.
  if (!s) return std::nullopt;
  if (const auto* f = std::get_if<ActionStatus::Failed>(&s->v)) return f->error.message;
  return std::nullopt;
}

}  // namespace

// What is left for the main column: a window of 1280 gives 712 with the member column and 952
// without. The 256 is the width sidebar_guild sets for itself, so the two must change together.
float screens::lobby::content_width(float window_width, bool column_shown) {
  return window_width - 72.f - 256.f - (column_shown ? 240.f : 0.f);
}

// The short label starts strictly below the limit: with the member column shown, a window of 1128
// leaves exactly 560 and keeps the long one, while 1127 gets the short one.
std::string_view screens::lobby::invite_label(float content_width) {
  return content_width < kShortInviteBelow ? "Позвать" : "Пригласить друга";
}

// Zero rooms get their own words, "комнат нет", instead of a number with a noun.
std::string screens::lobby::subtitle(std::size_t members, std::size_t rooms) {
  const std::string people = fmt::count(members, "участник", "участника", "участников");
  const std::string places = rooms == 0 ? "комнат нет" : fmt::count(rooms, "комната", "комнаты", "комнат");
  return people + " · " + places;
}

// Takes the first run of characters that are not white space: "  Анна Петрова" gives "Анна". Text
// that is not valid UTF-8 is returned whole, since it cannot be walked by characters.
std::string screens::lobby::first_name(std::string_view name) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::string(name);
  const char* b = name.data();
  const char* e = b + name.size();
  while (b < e && g_unichar_isspace(g_utf8_get_char(b))) b = g_utf8_next_char(b);
  const char* end = b;
  while (end < e && !g_unichar_isspace(g_utf8_get_char(end))) end = g_utf8_next_char(end);
  // A name made of white space has no first word, so it is returned as it is rather than as an
  // empty string.
  if (end == b) return std::string(name);
  return std::string(b, end);
}

// Without a room the names are ignored and the invitation to be first is returned. The caller
// passes the room and its people from the same first_active result, so the two belong together.
std::string screens::lobby::sentence(std::optional<std::string_view> room_name,
                                     const std::vector<std::string>& names) {
  if (!room_name) return "Сейчас никто не разговаривает — зайдите первым.";
  std::vector<std::string_view> views(names.begin(), names.end());
  // Of the pair from fmt::room_in the sentence takes the first form; the join button in the lobby
  // takes the second.
  return "Сейчас в " + fmt::room_in(*room_name).first + " " + fmt::and_list(views) + ".";
}

// Shows the room when the user's voice connection is on this server, and the lobby or an empty
// state otherwise. A server that is not in the snapshot gives a blank element, so later code can
// use g freely.
ui::Element Root::guild_screen(ui::Window& window, const GuildId& guild, float width, float height) {
  const auto& s = *snapshot;
  const auto* g = s.guild(guild);
  if (!g) return ui::div();
  const bool owner = s.is_owner(guild);
  const bool in_voice_here = s.voice && s.voice->guild == guild;
  // The member column has two separate switches, one for the room view and one for the lobby, so
  // hiding it in a room leaves the lobby's setting alone.
  const bool column = in_voice_here ? ui.room_members_shown : ui.members_shown;
  const float w = screens::lobby::content_width(width, column);

  // Only owners get the button. It is built once here and then moved either into the room view or
  // into the lobby's header.
  std::optional<ui::Element> invite;
  if (owner) {
    auto b = button("invite-friend", screens::lobby::invite_label(w),
                    {.size = 0, .kind = button_kind::secondary, .icon = ic::user_plus});
    // guild is a reference parameter, so the handler copies it; the click comes after this call
    // has returned.
    b.on_click(screens::with_root(
        *this, [guild](Root& r, ui::Window& win) { r.open_dialog(dialog::Invite{guild}, win); }));
    invite = std::move(b);
  }
  auto toggle = icon_button("toggle-members", ic::users, column ? icon_variant::active : icon_variant::plain,
                            std::nullopt, std::nullopt, 32);
  toggle.tooltip(screens::shell::tip("Участники"));
  // Flips the switch for the mode this button was drawn in. The flag is reached through the root
  // at click time, because a reference captured here could outlive the state it refers to.
  toggle.on_click(screens::with_root(*this, [in_voice_here](Root& r, ui::Window&) {
    bool& flag = in_voice_here ? r.ui.room_members_shown : r.ui.members_shown;
    flag = !flag;
    r.repaint();
  }));

  ui::Element main;
  if (in_voice_here) {
    main = room_view(window, guild, std::move(invite), std::move(toggle), width, height);
  } else {
    // The spacer pushes the buttons to the right edge; they are added after it so that the toggle
    // comes last, with or without the invite.
    std::vector<ui::Element> head = {
        title_with_sub(theme::heading, g->name, screens::lobby::subtitle(g->members.size(), g->rooms.size()),
                       muted),
        spacer()};
    if (invite) head.push_back(std::move(*invite));
    head.push_back(std::move(toggle));

    ui::Element content;
    if (!g->rooms.empty()) {
      // One lookup feeds the sentence and the join button, so both name the same room.
      const auto active = first_active(s, *g);
      std::vector<std::string> names;
      if (active)
        for (const Contact* c : active->members)
          names.push_back(screens::lobby::first_name(c->user.display_name));
      const std::string said = screens::lobby::sentence(
          active ? std::optional<std::string_view>(active->room->name) : std::nullopt, names);
      content = ui::div()
                    .id("lobby")
                    .flex_col()
                    .grow(1)
                    .shrink(1)
                    .basis(0)
                    .w_full()
                    .items_center()
                    .justify_center()
                    .gap(24)
                    .child(screens::centered_icon(ic::volume_2))
                    .child(ui::div()
                               .flex_col()
                               .items_center()
                               .gap(8)
                               .w(320)
                               .child(theme::t(theme::headline, primary, "Выберите комнату"))
                               .child(ui::div()
                                          .id("lobby-sentence")
                                          .w_full()
                                          .text_center()
                                          .child(theme::p(theme::body, secondary, said))));
      // The button appears only when somebody is already talking, and leads to them. With all
      // rooms empty the user picks one in the sidebar.
      if (active) {
        auto join = button("lobby-join", "Войти в " + fmt::room_in(active->room->name).second,
                           {.size = 2, .kind = button_kind::primary, .icon = ic::volume_2});
        join.on_click(screens::with_root(*this, [room = active->room->id](Root& r, ui::Window&) {
          r.join_room(room);  // switches to the room's server and queues the join
        }));
        content.child(std::move(join));
      }
      // A refused join (full room, no right) is said here rather than leaving the lobby as it was.
      if (auto failure = join_failure(*this, guild))
        content.child(ui::div().w(400).child(notice(tone::error, *failure).id("join-notice")));
    } else if (owner) {
      // Of those looking at a server without rooms, only the owner is offered the create dialog;
      // others are told who can make one.
      auto create = button("empty-create-room", "Создать комнату",
                           {.size = 2, .kind = button_kind::primary, .icon = ic::plus});
      create.on_click(screens::with_root(
          *this, [guild](Root& r, ui::Window& win) { r.open_dialog(dialog::CreateRoom{guild}, win); }));
      content = screens::home::empty_state(ic::volume_2, "Здесь пока нет комнат",
                                           "Создайте первую голосовую комнату и позовите в неё друзей.",
                                           std::move(create));
    } else {
      // The guild holds just the owner's id, so the name to show is looked up among the members.
      std::string owner_name;
      for (const auto& m : g->members)
        if (m.user.id == g->owner_id) owner_name = m.user.display_name;
      content = screens::home::empty_state(
          ic::volume_2, "Здесь пока нет комнат",
          "Комнаты создаёт владелец сервера — " + owner_name + ". Первая появится слева.", std::nullopt);
    }
    main = ui::div()
               .flex_col()
               .grow(1)
               .shrink(1)
               .basis(0)
               .min_w(0)
               .h_full()
               .child(main_header(head))
               .child(std::move(content));
  }

  auto row = ui::div()
                 .id("guild-screen")
                 .flex_row()
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_w(0)
                 .h_full()
                 .child(sidebar_guild(window, guild))
                 .child(std::move(main));
  // The same flag went into content_width above, so the width worked out for the invite label
  // matches what is actually laid out.
  if (column) row.child(members_column(window, guild));
  return row;
}

}  // namespace wj_desktop
