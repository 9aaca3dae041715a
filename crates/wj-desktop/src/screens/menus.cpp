// The contents of the friend, server, room and member menus.
#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

namespace {

// `index` is the item's place from the top of its menu, not counting lines and notes. The numbers
// passed below have to follow the order in which the items are added, or the highlight lands on
// the wrong one.
std::uint8_t look(const Menu& m, std::size_t index) {
  return m.highlighted == index ? menu_item_state::highlighted : menu_item_state::normal;
}

}  // namespace

// Picks the contents by the kind held in `m`, one branch per kind. Participant menus are built
// elsewhere, and whatever kind is left over goes to the device picker, so a new kind needs a
// branch ahead of that last line.
ui::Element Root::menu_body(const Menu& m) {
  const auto& s = *snapshot;
  // Makes a click handler that opens the given dialog. The dialog is copied into the handler, so
  // the click does not depend on the menu it was made from. Removing, deleting and leaving all
  // pass through a dialog this way and do not act straight from the menu.
  auto open = [this](Dialog d) {
    return screens::with_root(*this, [d](Root& r, ui::Window& w) { r.open_dialog(d, w); });
  };

  if (const auto* f = std::get_if<menu_kind::Friend>(&m.kind)) {
    // Without a server to invite to, the item is disabled, has no arrow and no click handler, and
    // a note below it explains why. The menu is then 240 wide instead of 256.
    const bool targets = !s.invite_targets(f->user).empty();
    auto panel = menu(targets ? 256.f : 240.f);
    // The first condition that holds wins: disabled comes before an open submenu, and an open
    // submenu before the highlight by index.
    auto invite = menu_item("fm-invite", ic::user_plus, "Пригласить на сервер",
                            !targets     ? menu_item_state::disabled
                            : f->submenu ? menu_item_state::highlighted
                                         : look(m, 0),
                            false, targets ? ic::chevron_right : ic::none);
    if (targets) {
      // Toggles the submenu. `was` is its state when the item was built, so a click on a closed
      // one opens it. The menu may have been closed in the meantime, hence the check; replacing
      // just `kind` leaves its position as it was.
      invite.on_click(screens::with_root(*this, [user = f->user, was = f->submenu](Root& r, ui::Window&) {
        if (r.ui.menu) r.ui.menu->kind = menu_kind::Friend{user, !was};
        r.repaint();
      }));
    }
    panel.child(std::move(invite));
    if (!targets)
      panel.child(menu_note(
          "У вас пока нет своих серверов. Создайте сервер кнопкой «+» слева — тогда сюда можно будет звать "
          "друзей."));
    panel.child(hline());
    auto remove = menu_item("fm-remove", ic::user_x, "Удалить из друзей", look(m, 1), true, ic::none);
    remove.on_click(open(dialog::RemoveFriend{f->user}));
    return panel.child(std::move(remove));
  }
  if (const auto* g = std::get_if<menu_kind::Guild>(&m.kind)) {
    auto panel = menu(menu_width::server);
    // Owners get items 0 to 2 and other members get the single leave item. One of the two sets is
    // built per call, so both can count from 0.
    if (s.is_owner(g->guild)) {
      auto invite = menu_item("sm-invite", ic::user_plus, "Пригласить друга", look(m, 0), false, ic::none);
      invite.on_click(open(dialog::Invite{g->guild}));
      auto room = menu_item("sm-room", ic::plus, "Создать комнату", look(m, 1), false, ic::none);
      room.on_click(open(dialog::CreateRoom{g->guild}));
      auto del = menu_item("sm-delete", ic::trash_2, "Удалить сервер", look(m, 2), true, ic::none);
      del.on_click(open(dialog::DeleteGuild{g->guild}));
      return panel.child(std::move(invite)).child(std::move(room)).child(hline()).child(std::move(del));
    }
    auto leave = menu_item("sm-leave", ic::log_out, "Покинуть сервер", look(m, 0), true, ic::none);
    leave.on_click(open(dialog::LeaveGuild{g->guild}));
    return panel.child(std::move(leave));
  }
  if (const auto* r = std::get_if<menu_kind::Room>(&m.kind)) {
    // The separator between the two items has no index of its own, so the delete item is number 1.
    auto rename = menu_item("rm-rename", ic::pencil, "Переименовать", look(m, 0), false, ic::none);
    rename.on_click(open(dialog::RenameRoom{r->room}));
    auto del = menu_item("rm-delete", ic::trash_2, "Удалить комнату", look(m, 1), true, ic::none);
    del.on_click(open(dialog::DeleteRoom{r->room}));
    return menu(menu_width::room).child(std::move(rename)).child(hline()).child(std::move(del));
  }
  if (const auto* mm = std::get_if<menu_kind::Member>(&m.kind)) {
    std::string name, login;
    // The first match wins, with friends searched before the servers' member lists. `found` is set
    // last, after both strings, so name and login come from the same contact. If nobody matches,
    // the head of the menu gets two empty strings.
    bool found = false;
    for (const auto& c : s.friends)
      if (!found && c.user.id == mm->user) name = c.user.display_name, login = c.user.login, found = true;
    for (const auto& guild : s.guilds)
      for (const auto& c : guild.members)
        if (!found && c.user.id == mm->user) name = c.user.display_name, login = c.user.login, found = true;
    auto kick = menu_item("mm-kick", ic::user_x, "Исключить с сервера", look(m, 0), true, ic::none);
    kick.on_click(open(dialog::Kick{mm->guild, mm->user}));
    return menu(menu_width::member).child(menu_head(name, login)).child(hline()).child(std::move(kick));
  }
  if (std::holds_alternative<menu_kind::Participant>(m.kind)) return participant_menu(m);
  return device_picker(m);
}

}  // namespace wj_desktop
