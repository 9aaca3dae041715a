// The server rail at the window's left edge, the user panel and the update card at the foot of
// the sidebars.
#include <glib.h>

#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ConnectionStatus;
namespace us = wj_updater::update_state;

namespace {

constexpr std::uint32_t kTileHover = 0x2C3442;

// The outer box spans the full 72 px rail and takes the id, focus and clicks, while the visible
// square is 44 px wide and sits inside it with 14 px on each side. Selection outranks the other
// two flags: a selected tile gets the accent background whatever add and hovered say.
ui::Element rail_tile_with(ui::ElementId id, bool selected, bool hovered, bool add, ui::Element content) {
  auto tile = ui::div()
                  .id(std::move(id))
                  .relative()
                  .flex_none()
                  .w(72)
                  .h(44)
                  .cursor_pointer()
                  .group("rail")
                  .focusable(0);
  // The marker at the rail's left edge is 28 px high with 8 px above and below, which centres it
  // on the 44 px tile.
  if (selected)
    tile.child(
        ui::div().absolute().left(0).top(8).w(4).h(28).rounded(ui::Corners{0, 4, 4, 0}).bg(ui::rgb(accent)));
  auto body = ui::div()
                  .absolute()
                  .left(14)
                  .top(0)
                  .size(44)
                  .rounded(14)
                  .flex_row()
                  .items_center()
                  .justify_center()
                  .child(std::move(content));
  if (selected) {
    body.bg(ui::rgb(accent_bg));
  } else if (add) {
    // The add tile has an outline instead of a fill, and the hovered flag has no effect on it.
    body.border(1).border_color(ui::rgb(border));
  } else {
    // The hover colour has two sources: the flag handed in by the caller, which can light the tile
    // without a pointer, and the style applied while the pointer is over it.
    body.bg(ui::rgb(hovered ? kTileHover : raised)).hover([](ui::StyleRef s) { s.bg(ui::rgb(kTileHover)); });
  }
  return tile.child(std::move(body));
}

// The first character of a name, upper-cased by the full mapping (ß becomes SS).
std::string first_upper(std::string_view name) {
  // The length is passed explicitly because a string_view need not end in a null byte. The whole
  // name must be valid UTF-8, not just its start, since stepping to the next character is defined
  // for valid text alone. Empty or invalid names give an empty string.
  if (name.empty() || !g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return {};
  const char* next = g_utf8_next_char(name.data());
  // The second argument is a length in bytes, so a two-byte letter passes 2. GLib returns a newly
  // allocated string, which is copied into out and then released with g_free.
  gchar* up = g_utf8_strup(name.data(), next - name.data());
  std::string out(up);
  g_free(up);
  return out;
}

bool connected(const wj_core::AppState& s) {
  return s.connection.is<ConnectionStatus::Connected>();
}

// Shared frame of the update cards, so that the downloading and the ready card differ in their gap
// and content alone.
ui::Element card_box(float gap) {
  return ui::div().flex_col().w_full().padding(12).rounded(8).bg(ui::rgb(raised)).gap(gap);
}

// The text column starts from a zero basis and has no minimum width, so long text wraps inside the
// card instead of widening it. The icon box and the gap take 16 + 8 = 24 px, the same as the left
// padding of the restart button's row, which lines the button up with the text.
ui::Element message_row(std::string_view title, std::string_view text) {
  return ui::div()
      .flex_row()
      .items_start()
      .gap(8)
      .w_full()
      .child(ui::div().flex_none().w(16).h(20).flex_row().items_center().justify_center().child(
          icon(ic::refresh_cw, accent, 16)))
      .child(ui::div()
                 .flex_col()
                 .gap(4)
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_w(0)
                 .child(theme::t(theme::body_medium, primary, title))
                 .child(theme::p(theme::caption, secondary, text)));
}

}  // namespace

ui::Element screens::shell::rail_tile(std::string id, bool selected, bool hovered, bool add,
                                      ui::Element content) {
  return rail_tile_with(ui::ElementId(std::move(id)), selected, hovered, add, std::move(content));
}

std::string screens::shell::rail_letter(std::string_view name) {
  return first_upper(name);
}

// Rounds to the nearest whole percent, so 0.456 gives 46. Zero and negative results are caught
// before the cast, because converting a negative float to unsigned is undefined.
unsigned screens::shell::update_percent(float fraction) {
  const float pct = std::round(fraction * 100.f);
  return pct <= 0.f ? 0u : static_cast<unsigned>(pct);
}

// Tiles run from top to bottom: home, a separator, the guilds in snapshot order, then the add
// tile. Selection is worked out from ui.view on each build, so a click just has to change the view
// through go.
ui::Element Root::rail(ui::Window& window) {
  (void)window;
  const auto tag = ui.view.tag;
  // The invites view has no tile of its own and lights the home tile, like the friends view.
  const bool home = tag == wj_desktop::View::Tag::Friends || tag == wj_desktop::View::Tag::Invites;
  auto col = ui::div().id("rail").flex_col().flex_none().w(72).h_full().py(12).gap(8).items_center().bg(
      ui::rgb(darkest));

  auto home_tile = screens::shell::rail_tile("rail-home", home, false, false,
                                             icon(ic::house, home ? accent : secondary, 20));
  home_tile.on_click(
      screens::with_root(*this, [](Root& r, ui::Window&) { r.go(wj_desktop::View::friends()); }));
  col.child(std::move(home_tile));
  col.child(ui::div().flex_none().w(32).h(1).bg(ui::rgb(border)));

  for (const auto& g : snapshot->guilds) {
    // The tag is tested as well as the id, so a guild id left in the view does not light a tile
    // while another kind of view is open.
    const bool selected = tag == wj_desktop::View::Tag::Guild && ui.view.guild == g.id;
    const bool hovered = ui.row_marks.rail_guild == g.id;
    auto tile = screens::shell::rail_tile(
        "rail-" + g.id.to_string(), selected, hovered, false,
        theme::t(theme::heading, selected ? accent : primary, screens::shell::rail_letter(g.name)));
    tile.tooltip(screens::shell::tip(g.name));
    // The guild's id is copied into the handler. The click comes after this loop has ended, when g
    // is gone and the snapshot may have been replaced.
    tile.on_click(screens::with_root(
        *this, [id = g.id](Root& r, ui::Window&) { r.go(wj_desktop::View::of_guild(id)); }));
    col.child(std::move(tile));
  }

  auto add = screens::shell::rail_tile("rail-add", false, false, true, icon(ic::plus, secondary, 20));
  add.tooltip(screens::shell::tip("Создать сервер"));
  add.on_click(screens::with_root(*this, [](Root& r, ui::Window& w) {
    r.open_dialog(dialog::CreateGuild{}, w);
    r.repaint();
  }));
  return col.child(std::move(add));
}

// With no user in the snapshot the panel is an empty element. Otherwise two separate questions are
// asked of the connection: whether the controls may be used, and whether the user is shown as
// offline.
ui::Element Root::user_panel(ui::Window& window) {
  (void)window;
  const auto& s = *snapshot;
  if (!s.user) return ui::div();
  const bool offline_until = s.connection.is<ConnectionStatus::OfflineUntil>();
  // Not the opposite of offline_until. While connecting or reconnecting both are false: the
  // microphone and sound buttons are disabled, yet the dot stays online and the login is shown
  // instead of "Нет связи".
  const bool live = connected(s);
  const bool muted = s.settings.mic_muted;
  const bool deaf = s.settings.deafened;

  // Being disabled outranks being muted, so without a connection the red variant is not used. The
  // crossed-out icon, chosen separately from the flag, still shows the setting.
  auto look = [live](bool on) {
    if (!live) return icon_variant::disabled;
    return on ? icon_variant::danger : icon_variant::plain;
  };
  auto mic =
      icon_button("panel-mic", muted ? ic::mic_off : ic::mic, look(muted), std::nullopt, std::nullopt, 28);
  // The tooltip names what a click will do, while the icon shows the present state, so the two
  // read as opposites.
  mic.tooltip(screens::shell::tip(muted ? "Включить микрофон" : "Выключить микрофон"));
  auto deafen = icon_button("panel-deaf", deaf ? ic::headphone_off : ic::headphones, look(deaf), std::nullopt,
                            std::nullopt, 28);
  deafen.tooltip(screens::shell::tip(deaf ? "Включить звук" : "Выключить звук"));
  // The disabled look comes from the variant. Leaving the handlers off here is what keeps a click
  // from sending a command without a connection.
  if (live) {
    // The handler sends the opposite of the flag this frame was drawn with, rather than toggling
    // whatever is current at the time of the click. Two clicks on the same frame therefore ask for
    // the same state twice.
    mic.on_click(screens::with_root(*this, [muted](Root& r, ui::Window&) {
      if (r.core) r.core->set_mic_muted(!muted);
      r.repaint();
    }));
    deafen.on_click(screens::with_root(*this, [deaf](Root& r, ui::Window&) {
      if (r.core) r.core->set_deafened(!deaf);
      r.repaint();
    }));
  }
  auto settings =
      icon_button("panel-settings", ic::settings, icon_variant::plain, std::nullopt, std::nullopt, 28);
  settings.tooltip(screens::shell::tip("Настройки"));
  // Attached outside the check for a live connection, so the settings can be opened while offline.
  settings.on_click(screens::with_root(
      *this, [](Root& r, ui::Window&) { r.go(wj_desktop::View::settings(SettingsPage::Sound)); }));

  AvatarState dot;
  dot.dot_ring = darkest;
  dot.online = !offline_until;
  return ui::div()
      .id("user-panel")
      .flex_row()
      .flex_none()
      .items_center()
      .gap(8)
      .w_full()
      .h(56)
      .px(8)
      .bg(ui::rgb(darkest))
      .child(avatar(s.user->display_name, s.user->login, 32, dot))
      .child(ui::div()
                 .flex_col()
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_w(0)
                 .child(theme::t(theme::body_medium, primary, s.user->display_name)
                            .id("panel-name")
                            .text_ellipsis())
                 .child(theme::t(theme::caption, screens::colour::muted, offline_until ? "Нет связи" : s.user->login)
                            .id("panel-login")))
      .child(ui::div()
                 .flex_row()
                 .flex_none()
                 .child(std::move(mic))
                 .child(std::move(deafen))
                 .child(std::move(settings)));
}

// Yields a card for two updater states, downloading and ready, and nothing for the rest. The
// caller can then leave the slot out altogether, because the padding is added together with the
// card.
std::optional<ui::Element> Root::update_card(ui::Window& window) {
  (void)window;
  std::optional<ui::Element> card;
  if (const auto* d = std::get_if<us::Downloading>(&status_copy.state)) {
    // A total of 0 is replaced by 1, so an unknown size gives a fraction without dividing by zero.
    // With 25,000,000 of 100,000,000 bytes done, f is 0.25, the percentage 25, and the amounts are
    // 25 and 100 in megabytes of a million bytes.
    const float f = static_cast<float>(d->done) / static_cast<float>(std::max<std::uint64_t>(d->total, 1));
    const std::string amount = fmt::decimal(1, static_cast<double>(d->done) / 1e6) + " из " +
                               fmt::decimal(1, static_cast<double>(d->total) / 1e6) + " МБ";
    card = card_box(8)
               .id("update-card")
               .child(ui::div()
                          .flex_row()
                          .items_center()
                          .gap(8)
                          .child(icon(ic::download, secondary, 16))
                          .child(theme::t(theme::body_medium, primary, "Загрузка версии " + d->version)))
               .child(progress(std::nullopt, accent, f))
               .child(ui::div()
                          .flex_row()
                          .child(theme::t(theme::caption, secondary, amount).id("update-amount"))
                          .child(spacer())
                          .child(ui::div().w(48).flex_row().justify_end().child(
                              theme::t(theme::caption, secondary,
                                       std::to_string(screens::shell::update_percent(f)) + " %")
                                  .id("update-percent"))));
  } else if (const auto* ready = std::get_if<us::Ready>(&status_copy.state)) {
    // While the user is in a room the card carries text alone. The restart button appears once the
    // snapshot has no voice state, so this card cannot be used to interrupt a call.
    if (snapshot->voice) {
      card = card_box(12)
                 .id("update-card")
                 .child(message_row(
                     "Версия " + ready->version + " загружена",
                     "Обновление установится после выхода из комнаты. Приложение перезапустится само."));
    } else {
      auto restart = button("update-restart", "Перезапустить", {.size = 0, .kind = button_kind::secondary});
      restart.on_click(screens::with_root(*this, [](Root& r, ui::Window&) {
        // The callback is a field that may be unset, hence the test before the call. The repaint
        // follows in either case.
        if (r.restart_into_update) r.restart_into_update(r, false);
        r.repaint();
      }));
      card = card_box(12)
                 .id("update-card")
                 .child(message_row("Доступна версия " + ready->version,
                                    "Загружена. Установится при перезапуске."))
                 .child(ui::div().flex_row().pl(24).child(std::move(restart)));
    }
  }
  if (!card) return std::nullopt;
  return ui::div().w_full().padding(8).child(std::move(*card));
}

}  // namespace wj_desktop
