// The servers submenu beside a friend's menu: the user's own servers, one click invites.
#include "common.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;

namespace {

constexpr std::uint32_t kDisabledText = 0x5C6677;

}  // namespace

// The panel is built afresh from the snapshot's invite targets: a server the user already belongs
// to becomes a dimmed row with no click handler, any other becomes an item that sends the invite.
// With no targets, no row follows the caption.
ui::Element Root::servers_submenu(const UserId& user) {
  const auto highlighted = ui.menu ? ui.menu->highlighted : std::nullopt;
  auto panel = menu(240).child(ui::div().flex_row().items_center().w_full().h(24).px(8).child(
      theme::t(theme::caption_medium, secondary, "Ваши серверы")));
  const auto targets = snapshot->invite_targets(user);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& g = *targets[i].guild;
    if (targets[i].is_member) {
      panel.child(ui::div()
                      .flex_row()
                      .items_center()
                      .gap(12)
                      .w_full()
                      .h(36)
                      .px(8)
                      .child(letter_tile(screens::overlays::letter(g.name)).opacity(0.45f))
                      .child(ui::div()
                                 .flex_col()
                                 .child(theme::t(theme::body_medium, kDisabledText, g.name))
                                 .child(theme::t(theme::caption, secondary, "уже участник"))));
      continue;
    }
    // The index counts members too, since i also advances past them: when the first server is a
    // member row, the second is highlighted at 11, not 10. Whatever sets ui.menu->highlighted has
    // to count the same way.
    auto item = menu_item("sub-" + g.id.to_string(), letter_tile(screens::overlays::letter(g.name)), g.name,
                          highlighted == 10 + i ? menu_item_state::highlighted : menu_item_state::normal,
                          false, ic::none);
    // The handler keeps its own copies of both ids, because g and user are references that a later
    // click cannot rely on.
    item.on_click(
        screens::with_root(*this, [guild = g.id, user](Root& r, ui::Window&) { r.invite(guild, user); }));
    panel.child(std::move(item));
  }
  return panel;
}

}  // namespace wj_desktop
