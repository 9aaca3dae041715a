// Labelled text fields, their errors and a form's submit button.
#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using wj_core::state::ActionStatus;

namespace {

// One "•" per character (not per byte) of `s`.
std::string dots(std::string_view s) {
  std::string out;
  // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so masking with 0xC0
  // gives 0x80 and it is skipped. "яb" is D1 8F 62 and gives two dots.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) out += "•";
  return out;
}

}  // namespace

// Builds the content for the field's state and hands it to field_frame with the optional eye. The
// eye appears only with a reveal key, which also identifies the field in ui.revealed.
ui::Element Root::input(const ui::Entity<TextInput>& field, FieldSpec spec,
                        std::optional<std::string> reveal_key, ui::Window& window) {
  const TextInput& f = field.read();
  // Focus replaces only the idle state. An error or a state set by the caller stays visible while
  // the user types.
  if (f.focus.is_focused(window) && !spec.error && spec.state == field_state::idle)
    spec.state = field_state::focus;

  std::optional<ui::Element> eye;
  if (reveal_key) {
    const bool shown = ui.revealed.contains(*reveal_key);
    // The handler runs long after this call has returned, so it holds its own copies of the key
    // and the field handle.
    eye = ui::div()
              .id("eye-" + *reveal_key)
              .grow(0)
              .shrink(0)
              .cursor_pointer()
              .child(icon(ic::eye, shown ? screens::colour::accent : screens::colour::muted, 16))
              .on_click(screens::with_root(*this, [key = *reveal_key, field](Root& r, ui::Window&) {
                bool revealed;
                // erase returns how many keys it removed. Zero means the text was hidden and is
                // now to be revealed; otherwise the removal itself has hidden it again.
                if (r.ui.revealed.erase(key) == 0) {
                  r.ui.revealed.insert(key);
                  revealed = true;
                } else {
                  revealed = false;
                }
                // The mask lives in the text field and the key in the UI state, so both change
                // together; otherwise the eye's colour would contradict the text.
                field.update([&](TextInput& t) { t.masked = !revealed; });
                field.notify();
                r.repaint();
              }));
  }

  ui::Element content;
  // A disabled or locked field is drawn as static text, not as the live editor. The mask therefore
  // has to be applied here, or a hidden password would appear in clear text.
  if (spec.state == field_state::disabled || spec.state == field_state::locked) {
    const std::string shown = f.masked ? dots(f.text) : f.text;
    const std::uint32_t colour = shown.empty()                       ? screens::colour::muted
                                 : spec.state == field_state::locked ? screens::colour::secondary
                                                                     : screens::colour::primary;
    // An empty value falls back to the placeholder, in the muted colour chosen above.
    content = ui::div().w_full().overflow_hidden().child(theme::t(
        theme::body, colour, shown.empty() ? std::string_view(f.placeholder) : std::string_view(shown)));
  } else {
    content = f.render();
  }
  return field_frame(spec, content, std::move(eye));
}

// The form's own error comes first, then the failure of the last action, but only if that failure
// names this field. A failure tied to another field gives nothing here.
std::optional<std::string> Root::field_error(ActionKind kind, wj_core::state::Field field,
                                             std::optional<FormField> form) const {
  if (form) {
    if (auto it = ui.form_errors.find(*form); it != ui.form_errors.end()) return it->second;
  }
  if (auto* s = snapshot->action(kind)) {
    if (auto* failed = std::get_if<ActionStatus::Failed>(&s->v); failed && failed->error.field == field)
      return failed->error.message;
  }
  return std::nullopt;
}

// The button's id also decides what it submits: two ids are matched by name and any other one
// submits the reset form, so a new form needs its own branch.
ui::Element Root::submit_row(std::string id, std::string_view label, bool disabled) {
  auto b = button(ui::ElementId(id), label,
                  {.full = true,
                   .size = 1,
                   .kind = button_kind::primary,
                   .state = disabled ? button_state::disabled : button_state::normal});
  if (!disabled) {
    // The id is captured by copy because the parameter is gone by the time of the click.
    b.on_click(screens::with_root(*this, [id](Root& r, ui::Window&) {
      if (id == "login-submit")
        r.submit_login();
      else if (id == "register-submit")
        r.submit_register();
      else
        r.submit_reset();
    }));
  }
  return ui::div().w_full().pt(8).child(std::move(b));
}

}  // namespace wj_desktop
