// The dialog box's content by kind, the pieces every dialog is built from, and the name dialogs.
#include <glib.h>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using wj_core::state::ActionStatus;
using namespace screens::colour;

// Gives the uppercase first character for a tile: "игра" gives "И". The result may be longer than
// one character, since "ß" becomes "SS".
std::string screens::overlays::letter(std::string_view t) {
  // g_utf8_next_char requires valid UTF-8, so it may run only after this check. Empty or invalid
  // text gives an empty string, which draws a blank tile.
  if (t.empty() || !g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) return {};
  const char* next = g_utf8_next_char(t.data());
  // The length is passed because a view need not end in a zero byte. GLib allocates the result, so
  // it has to be copied and then released with g_free.
  gchar* up = g_utf8_strup(t.data(), next - t.data());
  std::string out(up);
  g_free(up);
  return out;
}

// The close button sits in the title row, pushed to the right by the spacer; the text below is
// left out entirely when there is none.
ui::Element Root::dialog_head(std::string_view title, std::optional<std::string_view> text) {
  auto close = icon_button("dlg-close", ic::x, icon_variant::plain, std::nullopt, std::nullopt, 32);
  close.on_click(screens::with_root(*this, [](Root& r, ui::Window&) {
    // Repaints only if a dialog was open, as a second click may arrive after it has closed.
    if (r.close_dialog()) r.repaint();
  }));
  auto head = ui::div().flex_col().gap(8).w_full().child(ui::div()
                                                             .flex_row()
                                                             .items_center()
                                                             .w_full()
                                                             .child(theme::t(theme::headline, primary, title))
                                                             .child(spacer())
                                                             .child(std::move(close)));
  if (text) head.child(theme::p(theme::body, secondary, *text));
  return head;
}

// Cancel does the same as the cross in the head: it drops the dialog from the UI state. It does
// not stop an action that has already been submitted.
ui::Element Root::dialog_foot(const ui::Element& submit) {
  auto cancel = button("dlg-cancel", "Отмена", {.size = 1, .kind = button_kind::ghost});
  cancel.on_click(screens::with_root(*this, [](Root& r, ui::Window&) {
    if (r.close_dialog()) r.repaint();
  }));
  return ui::div().flex_row().w_full().justify_end().gap(8).pt(4).child(std::move(cancel)).child(submit);
}

ui::Element Root::submit_button(std::string_view label, ButtonOpts opts, bool pending, bool ready) {
  // Two separate reasons disable the button: the input is not complete, or the action is already
  // running. The handler is attached only when neither holds, so a disabled button cannot submit.
  const bool enabled = ready && !pending;
  if (!enabled) opts.state = button_state::disabled;
  auto b = button("dlg-submit", label, opts);
  if (enabled) b.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.submit_dialog(); }));
  return b;
}

// The text column has a minimum width of 0 so that it can shrink below its content; without that,
// a long subtitle would push the row wider instead of ending in an ellipsis.
ui::Element Root::object_row(const ui::Element& leading, std::string_view title,
                             std::string_view subtitle) const {
  return ui::div()
      .id("dlg-object")
      .flex_row()
      .w_full()
      .h(56)
      .items_center()
      .gap(12)
      .px(12)
      .rounded(8)
      .bg(ui::rgb(0x11151B))
      .child(leading)
      .child(ui::div()
                 .flex_col()
                 .min_w(0)
                 .child(theme::t(theme::body_medium, primary, title))
                 .child(theme::t(theme::caption, secondary, subtitle).text_ellipsis()));
}

// Creating a guild, creating a room and renaming a room all edit the same dialog_name field; the
// texts and the action kind are what sets them apart. The result is head, body and foot, in that
// order.
std::vector<ui::Element> Root::name_dialog(const NameTexts& texts, ActionKind kind, bool letter_preview,
                                           ui::Window& window) {
  const std::string name = app::text(fields.dialog_name);
  std::optional<std::string> error;
  bool pending = false;
  // A failure is shown at the field here, unlike in the confirmations, which have no field and use
  // a notice.
  if (auto* s = dialog_status(kind)) {
    if (auto* f = std::get_if<ActionStatus::Failed>(&s->v)) error = f->error.message;
    pending = s->is<ActionStatus::Pending>();
  }
  FieldSpec spec;
  // Leaves room for the tile: the 480 dialog less 24 of padding on each side is 432, and less the
  // 40 tile and the 16 gap that is 376.
  if (letter_preview) spec.width = 376;
  spec.label = texts.label;
  spec.hint = texts.hint;
  spec.hint_bright = true;
  spec.error = error;
  auto field = input(fields.dialog_name, spec, std::nullopt, window);

  // The plain field is the whole body unless a preview is wanted; then it becomes the right-hand
  // part of a row.
  ui::Element body = field;
  if (letter_preview) {
    // Only this preview trims: the tile letter of a saved name keeps a leading blank.
    const std::string letter = screens::overlays::letter(wj_core::trim(name));
    body = ui::div()
               .flex_row()
               .items_start()
               .gap(16)
               .w_full()
               .child(ui::div().flex_col().pt(24).child(ui::div()
                                                            .id("dlg-letter")
                                                            .flex_row()
                                                            .size(40)
                                                            .rounded(12)
                                                            .bg(ui::rgb(accent_bg))
                                                            .items_center()
                                                            .justify_center()
                                                            .child(theme::t(theme::heading, accent, letter))))
               .child(field);
  }
  // A name of nothing but blanks cannot be submitted, though it is not reported as an error.
  const bool ready = !wj_core::trim(name).empty();
  return {
      dialog_head(texts.title, texts.description), body,
      dialog_foot(submit_button(texts.submit, {.size = 1, .kind = button_kind::primary}, pending, ready))};
}

// Picks the builder by the kind of dialog. The name dialogs are matched first by type, then the
// confirmations by number, and what is left is the invitation.
std::vector<ui::Element> Root::dialog_contents(ui::Window& window) {
  if (!ui.dialog) return {};
  const Dialog& d = *ui.dialog;
  if (d.is<dialog::CreateGuild>()) {
    return name_dialog(
        {"Создать сервер", "Сервер — место для ваших голосовых комнат. Позвать на него можно только друзей.",
         "Название", "Значок соберётся из первой буквы. До 32 символов.", "Создать сервер"},
        ActionKind::GuildCreate, true, window);
  }
  if (auto* c = std::get_if<dialog::CreateRoom>(&d.v)) {
    // The guild may be gone from the snapshot, in which case the quotes in the description are
    // empty.
    const auto* g = snapshot->guild(c->guild);
    return name_dialog({"Создать комнату", "Голосовая комната на сервере «" + (g ? g->name : "") + "».",
                        "Название комнаты", "В комнате помещается до 10 человек.", "Создать комнату"},
                       ActionKind::RoomCreate, false, window);
  }
  if (auto* rn = std::get_if<dialog::RenameRoom>(&d.v)) {
    // The old name is looked up on each render, so the text follows a rename that arrives while
    // the dialog is open. A room that is not found leaves it empty.
    std::string current;
    if (const auto* g = snapshot->room_guild(rn->room)) {
      for (const auto& room : g->rooms)
        if (room.id == rn->room) current = room.name;
    }
    return name_dialog({"Переименовать комнату", "Сейчас комната называется «" + current + "».",
                        "Название комнаты", "Участники увидят новое название сразу.", "Сохранить"},
                       ActionKind::RoomRename, false, window);
  }
  // Relies on the confirmations being numbered up to 6. A dialog kind added or moved within that
  // range would shift the bound, and confirm_dialog returns nothing for a kind it does not handle.
  if (d.kind() <= 6) return confirm_dialog(d);
  return invite_dialog(window);
}

}  // namespace wj_desktop
