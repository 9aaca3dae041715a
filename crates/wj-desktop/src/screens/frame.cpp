// The window frame: title strip, banners, the body, the overlay layers and the window-wide keys.
#include <cmath>

#include "common.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"
#include "wj_desktop/title.hpp"

namespace wj_desktop {

using namespace std::chrono_literals;
using wj_core::state::ConnectionStatus;
using wj_core::state::SessionPhase;

// Rounds up, so 4.2 seconds reads as 5. A deadline that has passed counts as zero and then as 1,
// so the banner never promises an attempt in 0 seconds.
std::string screens::countdown(std::chrono::nanoseconds remaining) {
  if (remaining < 0ns) remaining = 0ns;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  // Whole seconds and the remainder are converted separately. Float precision swallows tiny
  // remainders: 2 s and 1 ns becomes exactly 2, so it does not round up to 3.
  const float f = static_cast<float>(secs.count()) + static_cast<float>((remaining - secs).count()) / 1e9f;
  auto n = static_cast<std::uint64_t>(std::ceil(f));
  if (n == 0) n = 1;
  return fmt::count(n, "секунду", "секунды", "секунд");
}

// Covers the whole window and occludes what lies beneath, so the mouse cannot reach the controls
// of a demo picture.
ui::Element screens::demo_shield() {
  return ui::div().id("demo-shield").absolute().left(0).top(0).size_full().occlude();
}

// Tells the caller whether something was closed, so that a repaint is requested only for a real
// change. An action already under way is left alone.
bool Root::close_dialog() {
  if (!ui.dialog) return false;
  ui.dialog.reset();
  return true;
}

namespace {

// Gives at most one banner, and none before sign-in, when there is no session to reconnect.
std::optional<ui::Element> connection_banner(Root& r, ui::Window& window) {
  const auto& st = *r.snapshot;
  if (st.phase != SessionPhase::SignedIn) return std::nullopt;
  if (auto* off = std::get_if<ConnectionStatus::OfflineUntil>(&st.connection.v)) {
    // Screenshots keep their frozen instant; a live window counts down on the real clock.
    const auto now = r.demo ? window.app().steady_now() : std::chrono::steady_clock::now();
    // The deadline may already lie in the past when the frame is drawn; countdown clamps the
    // negative difference.
    const std::string text =
        "Нет связи с сервером. Следующая попытка через " + screens::countdown(off->until - now) + ".";
    auto retry = button("retry-now", "Повторить сейчас", {.size = 0, .kind = button_kind::secondary});
    // A demo has no core, so the click would then only repaint.
    retry.on_click(screens::with_root(r, [](Root& root, ui::Window&) {
      if (root.core) root.core->retry_now();
      root.repaint();
    }));
    return banner(tone::error, ic::wifi_off, text, std::move(retry));
  }
  if (st.connection.is<ConnectionStatus::Reconnecting>())
    return banner(tone::warning, ic::loader_circle,
                  "Переподключение… Комната восстановится сама, ничего делать не нужно.", std::nullopt);
  // An ordinary connection shows nothing; the banner is for one that came back after a loss.
  if (auto* on = std::get_if<ConnectionStatus::Connected>(&st.connection.v); on && on->restored)
    return banner(tone::success, ic::circle_check, "Связь восстановлена", std::nullopt);
  return std::nullopt;
}

// Requires an open dialog, since ui.dialog is dereferenced without a check; render tests it first.
ui::Element dialog_layer(Root& r, ui::Window& window) {
  auto panel = ui::div()
                   .id("dialog")
                   .flex_col()
                   .flex_none()
                   .w(480)
                   .padding(24)
                   .gap(20)
                   .rounded(12)
                   .bg(ui::rgb(screens::colour::raised))
                   .border(1)
                   .border_color(ui::rgb(screens::colour::border))
                   .shadow({{ui::rgba(0x00000066), {0, 16}, 40, 0}})
                   .occlude();
  panel.children(r.dialog_contents(window));
  // This container does not occlude, so a click beside the panel passes through to the scrim and
  // closes the dialog. The panel does occlude, which keeps clicks inside it from doing the same.
  auto place = ui::div().absolute().left(0).right(0).flex_row().justify_center();
  // A dialog with its own top is pinned there; the others are centred in the space from 80 down to
  // the bottom edge.
  if (r.ui.dialog->top)
    place.top(*r.ui.dialog->top).items_start();
  else
    place.top(80).bottom(0).items_center();
  place.child(std::move(panel));
  // Begins 32 below the top, so the title strip is neither dimmed nor blocked while a dialog is
  // open.
  auto scrim = ui::div()
                   .id("scrim")
                   .absolute()
                   .top(32)
                   .bottom(0)
                   .left(0)
                   .right(0)
                   .bg(ui::rgba(0x05070A99))
                   .occlude()
                   .on_mouse_down(ui::MouseButton::left, screens::with_root(r, [](Root& root, ui::Window&) {
                                    if (root.close_dialog()) root.repaint();
                                  }));
  return ui::div().absolute().left(0).top(0).size_full().child(std::move(scrim)).child(std::move(place));
}

// Requires an open menu, like dialog_layer with its dialog. The backdrop comes first, so the menu
// and its submenu lie above it.
std::vector<ui::Element> menu_layers(Root& r) {
  std::vector<ui::Element> out;
  auto close = screens::with_root(r, [](Root& root, ui::Window&) {
    // The menu may have been closed between drawing this frame and the click.
    if (!root.ui.menu) return;
    root.ui.menu.reset();
    root.repaint();
  });
  // Unlike the dialog's scrim, it covers the title strip too. Either mouse button closes the menu,
  // and the occlusion keeps that click from also pressing what is beneath.
  out.push_back(ui::div()
                    .id("menu-backdrop")
                    .absolute()
                    .left(0)
                    .top(0)
                    .size_full()
                    .occlude()
                    .on_mouse_down(ui::MouseButton::left, close)
                    .on_mouse_down(ui::MouseButton::right, close));
  const Menu& m = *r.ui.menu;
  // Deferred drawing puts the menu above content that is painted later in the normal order.
  // Occluding it keeps clicks on the menu from reaching the backdrop.
  out.push_back(ui::deferred(ui::anchored(m.anchor, r.menu_body(m).id("menu").occlude(), 8), 1));
  // The submenu opens to the left at the same height: a menu anchored at x = 600 puts it at 352.
  if (auto* f = std::get_if<menu_kind::Friend>(&m.kind); f && f->submenu)
    out.push_back(ui::deferred(ui::anchored({m.anchor.x - 248, m.anchor.y},
                                            r.servers_submenu(f->user).id("servers-submenu").occlude(), 8),
                               1));
  return out;
}

}  // namespace

// Builds the window from top to bottom: title strip, crash note, connection banner, body. The
// overlays follow as later children.
ui::Element Root::render(ui::Window& window) {
  // Both calls come before the early return below, so frames that show only a submenu are counted
  // too.
  confirm_first_frame(window);
  meter_step(window);

  // Draws the submenu alone at the menu's anchor itself, not 248 to the left of it, and always
  // under the shield. All three conditions must hold; otherwise the full window is drawn.
  if (ui.submenu_only && ui.menu && std::holds_alternative<menu_kind::Friend>(ui.menu->kind)) {
    return ui::div()
        .size_full()
        .relative()
        .bg(ui::rgb(screens::colour::window))
        .child(ui::div()
                   .absolute()
                   .left(ui.menu->anchor.x)
                   .top(ui.menu->anchor.y)
                   .child(servers_submenu(std::get<menu_kind::Friend>(ui.menu->kind).user)
                              .id("servers-submenu")
                              .occlude()))
        .child(screens::demo_shield());
  }

  // The key context and the tracked focus let the window-wide actions reach these handlers
  // wherever the focus is inside the root.
  auto root = ui::div()
                  .id("root")
                  .relative()
                  .size_full()
                  .flex_col()
                  .bg(ui::rgb(screens::colour::window))
                  .text_color(ui::rgb(screens::colour::primary))
                  .key_context("Root")
                  .track_focus(focus)
                  .on_action<FocusNext>([](const FocusNext&, ui::Window& w) { w.focus_next(); })
                  .on_action<FocusPrev>([](const FocusPrev&, ui::Window& w) { w.focus_prev(); })
                  .on_action<Cancel>(screens::with_root(*this, [](Root& r, ui::Window&) { r.cancel(); }))
                  .on_action<text_input::Submit>(
                      screens::with_root(*this, [](Root& r, ui::Window& w) { r.submit(w); }));
  root.child(title_bar(demo));
  if (ui.crash_note) {
    // Closing clears the note in the UI state, so it does not come back on the next render.
    auto close = icon_button("crash-close", ic::x, icon_variant::plain, std::nullopt, std::nullopt, 32);
    close.on_click(screens::with_root(*this, [](Root& r, ui::Window&) {
      r.ui.crash_note.reset();
      r.repaint();
    }));
    root.child(ui::div()
                   .id("crash-banner")
                   .w_full()
                   .flex_none()
                   .child(banner(tone::error, ic::triangle_alert,
                                 "Прошлый запуск завершился ошибкой: " + *ui.crash_note, std::move(close))));
  }
  if (auto b = connection_banner(*this, window))
    root.child(ui::div().id("connection-banner").w_full().flex_none().child(std::move(*b)));
  // The body takes what the strips leave over. A basis and a minimum height of 0 let it shrink
  // below its content, so tall pages do not push the layout past the window.
  root.child(ui::div().grow(1).shrink(1).basis(0).min_h(0).w_full().flex_col().child(body(window)));

  // Later children lie on top, so a menu covers a dialog and the tooltip comes after both.
  if (ui.dialog) root.child(dialog_layer(*this, window));
  if (ui.menu) root.children(menu_layers(*this));
  if (ui.fixed_tooltip) {
    const auto& t = *ui.fixed_tooltip;
    root.child(ui::div().absolute().left(t.x).top(t.y).child(tooltip_box(t.text, t.width)));
  }
  // Has to be the last child, or the layers added after it would still take clicks.
  if (demo) root.child(screens::demo_shield());
  return root;
}

}  // namespace wj_desktop
