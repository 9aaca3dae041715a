// The voice room view drawn where the server screen puts it: right of the rail and a sidebar's
// width, with the member column's width taken when its flag is on, and the window frame's menu
// layer above it. Root's repaints redraw it. Keeps the last frame's view and menu for tests that
// look inside components.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/probe.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/icon_table.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::testing {

class RoomFrame {
 public:
  RoomFrame(ui::Probe& probe, ui::Entity<Root> root) : probe_(probe), root_(std::move(root)) {}
  RoomFrame(const RoomFrame&) = delete;

  // Makes this the window's content.
  void install() {
    sub_ = root_.observe([w = &probe_.window()] { w->refresh(); });
    probe_.render([this](ui::Window& w) { return draw(w); });
  }

  bool invite = true;  // draw an invite button in the header
  std::optional<ui::Element> view;
  std::optional<ui::Element> menu;

  // A node with this id inside `e` (depth first), or null.
  static const ui::detail::Node* find(const ui::Element& e, const std::string& id) {
    return find(e.node().get(), id);
  }

 private:
  static const ui::detail::Node* find(const ui::detail::Node* n, const std::string& id) {
    if (n->id && n->id->name == id) return n;
    for (const auto& c : n->children)
      if (const auto* f = find(c.get(), id)) return f;
    return nullptr;
  }

  ui::Element draw(ui::Window& w) {
    Root& r = root_.get();
    const ui::Size size = w.viewport_size();
    const GuildId guild = r.snapshot->voice ? r.snapshot->voice->guild : GuildId{};
    auto row = ui::div().id("room-frame").relative().size_full().flex_row().bg(ui::rgb(0x1A1F28));
    row.child(ui::div().flex_none().w(72).h_full().bg(ui::rgb(0x0D1015)));
    row.child(ui::div().flex_none().w(256).h_full().bg(ui::rgb(0x14181F)));
    view.reset(), menu.reset();
    if (r.snapshot->voice) {
      const bool shown = r.ui.room_members_shown;
      auto toggle =
          icon_button("toggle-members", ic::users, shown ? icon_variant::active : icon_variant::plain,
                      std::nullopt, std::nullopt, 32);
      toggle.on_click([weak = r.weak()](const ui::ClickEvent&, ui::Window&) {
        if (auto root = weak.upgrade()) {
          root->ui.room_members_shown = !root->ui.room_members_shown;
          root->repaint();
        }
      });
      std::optional<ui::Element> inv;
      if (invite)
        inv = button("invite-friend", "Пригласить друга", {.size = 0, .kind = 1, .icon = ic::user_plus});
      view = r.room_view(w, guild, std::move(inv), std::move(toggle), size.width, size.height);
      row.child(*view);
      if (shown) row.child(ui::div().id("members").flex_none().w(240).h_full().bg(ui::rgb(0x14181F)));
    }
    if (r.ui.menu) {
      auto close = [weak = r.weak()](const ui::MouseDownEvent&, ui::Window&) {
        if (auto root = weak.upgrade(); root && root->ui.menu) {
          root->ui.menu.reset();
          root->repaint();
        }
      };
      row.child(ui::div()
                    .id("menu-backdrop")
                    .absolute()
                    .left(0)
                    .top(0)
                    .size_full()
                    .occlude()
                    .on_mouse_down(ui::MouseButton::left, close)
                    .on_mouse_down(ui::MouseButton::right, close));
      menu = r.menu_body(*r.ui.menu).id("menu").occlude();
      row.child(ui::deferred(ui::anchored(r.ui.menu->anchor, *menu, 8), 1));
    }
    return row;
  }

  ui::Probe& probe_;
  ui::Entity<Root> root_;
  ui::Subscription sub_;
};

}  // namespace wj_desktop::testing
