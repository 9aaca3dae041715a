// The field frame around text fields, drop-down fields, switches, tabs, segmented choices
// and chips.
#include "looks.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

namespace {

ui::Element message_line(std::uint8_t icon_number, std::uint32_t colour, std::string_view text) {
  return ui::div()
      .flex_row()
      .items_center()
      .gap(4)
      .child(icon(icon_number, colour, 14))
      .child(theme::t(theme::caption, colour, text));
}

ui::Element label_line(std::string_view label) {
  return theme::t(theme::caption_medium, palette::text_secondary, label);
}

// A fixed column also refuses to shrink or grow in its row; without a width it fills the parent.
void column_width(ui::Element& col, std::optional<float> width) {
  if (width)
    col.w(*width).flex_none();
  else
    col.w_full();
}

}  // namespace

// Stacks label, frame and messages in one column around an input made by the caller. When looks
// compete, locked beats red and red beats focus.
ui::Element field_frame(const FieldSpec& spec, const ui::Element& input,
                        std::optional<ui::Element> trailing) {
  namespace fs = field_state;
  const bool locked = spec.state == fs::locked;
  // An error text turns the frame red even if the state isn't invalid. On a locked field the frame
  // stays grey, though the message below is still shown.
  const bool red = !locked && (spec.error || spec.state == fs::invalid);
  const float border = spec.state == fs::focus && !red ? 2.f : 1.f;

  // The input's wrapper may shrink to zero width, so long text can't push the lock or the trailing
  // element out of the frame.
  auto box = ui::div()
                 .flex_row()
                 .items_center()
                 .gap(4)
                 .w_full()
                 .h(40)
                 .rounded(8)
                 .bg(ui::rgb(locked ? palette::subtle : palette::well))
                 .child(ui::div().flex_1().min_w(0).child(input));
  // A locked field has no border and shows the lock where the trailing element would be; trailing
  // is dropped.
  if (locked) {
    box.px(12).child(icon(ic::lock, palette::text_muted, 16));
  } else {
    std::uint32_t colour = red                       ? palette::danger
                           : spec.state == fs::hover ? palette::border_hover
                           : spec.state == fs::focus ? palette::accent
                                                     : palette::border;
    // The padding gives back what the border takes, so the text doesn't jump on focus: 11 + 1 when
    // idle and 10 + 2 when focused both make 12, the same as the locked frame.
    box.px(12 - border).border(border).border_color(ui::rgb(colour));
    // Limited to the plain idle look, so the pointer can't paint over the red or accent border.
    if (spec.state == fs::idle && !red)
      box.hover([](ui::StyleRef s) { s.border_color(ui::rgb(palette::border_hover)); });
    box.child(std::move(trailing));
  }

  auto col = ui::div().flex_col().gap(field_gap);
  column_width(col, spec.width);
  // Set on the column, so the label and the messages fade together with the frame.
  if (spec.state == fs::disabled) col.opacity(0.45f);
  if (spec.label) col.child(label_line(*spec.label));
  col.child(box);
  if (spec.error) col.child(message_line(ic::triangle_alert, palette::danger, *spec.error));
  // Independent of the error: if both texts are given, both lines appear.
  if (spec.ok) col.child(message_line(ic::check, palette::success, *spec.ok));
  // An error hides the hint, on a locked field too.
  if (spec.hint && !spec.error && spec.state != fs::invalid)
    col.child(theme::p(theme::caption,
                       spec.hint_bright || locked ? palette::text_secondary : palette::text_muted,
                       *spec.hint));
  return col;
}

// Draws the closed field with its current value; opening a list is up to the caller. The id, focus
// and hover belong to the frame, so the label above is not part of the target.
ui::Element select(ui::ElementId id, std::string_view label, std::string_view value, std::uint8_t icon_number,
                   std::optional<float> width) {
  // The fixed padding of 11 plus the border of 1 puts the content 12 from the edge, level with
  // field_frame.
  auto box = ui::div()
                 .id(std::move(id))
                 .flex_row()
                 .items_center()
                 .gap(8)
                 .w_full()
                 .h(40)
                 .px(11)
                 .rounded(8)
                 .bg(ui::rgb(palette::well))
                 .border(1)
                 .border_color(ui::rgb(palette::border))
                 .focusable(0)
                 .cursor_pointer()
                 .hover([](ui::StyleRef s) { s.border_color(ui::rgb(palette::border_hover)); })
                 .focus_visible([](ui::StyleRef s) { s.shadow(focus_ring()); });
  if (icon_number != ic::none) box.child(icon(icon_number, palette::text_secondary, 16));
  // A long value is clipped here instead of pushing the chevron out.
  box.child(ui::div().flex_1().min_w(0).overflow_hidden().child(
      theme::t(theme::body, palette::text_primary, value)));
  box.child(icon(ic::chevron_down, palette::text_secondary, 16));
  auto col = ui::div().flex_col().gap(field_gap);
  column_width(col, width);
  return col.child(label_line(label)).child(box);
}

// Draws the value it is given and keeps no state, so the caller has to pass the new value after a
// click. The 16 px knob keeps 4 px from the edge on both sides: left 4 when off, and 40 - 16 - 4 =
// 20 when on.
ui::Element toggle(ui::ElementId id, bool on) {
  return ui::div()
      .id(std::move(id))
      .relative()
      .flex_none()
      .size(40, 24)
      .rounded(12)
      .bg(ui::rgb(on ? palette::accent : palette::secondary_bg))
      .focusable(0)
      .cursor_pointer()
      .focus_visible([](ui::StyleRef s) { s.shadow(focus_ring()); })
      .child(ui::div()
                 .absolute()
                 .top(4)
                 .left(on ? 20 : 4)
                 .size(16)
                 .rounded_full()
                 .bg(ui::rgb(on ? palette::on_accent : palette::text_secondary)));
}

namespace {

// An empty bg leaves the tab unfilled until the pointer is over it; hover always has a colour.
struct TabLook {
  std::optional<std::uint32_t> bg;
  std::uint32_t text;
  std::uint32_t hover;
};

TabLook tab_look(std::uint8_t v) {
  switch (v) {
    case tab_variant::idle:
      return {std::nullopt, palette::text_secondary, palette::subtle};
    case tab_variant::hover:
      return {palette::subtle, palette::text_primary, palette::subtle};
    case tab_variant::selected:
      return {palette::secondary_bg, palette::text_primary, palette::selected_hover};
    case tab_variant::focus:
      return {std::nullopt, palette::text_primary, palette::subtle};
    // The hover colour is the one kind_colors gives to the primary button; change them together.
    case tab_variant::accent:
      return {palette::accent, palette::on_accent, 0x62D6EE};
    default:
      // Variants without a case land here and get the tinted accent look.
      return {palette::accent_bg, palette::accent, palette::selected_hover};
  }
}

}  // namespace

// The hover fill applies to whatever variant is passed, including the fixed hover look, whose two
// fills are the same.
ui::Element tab(ui::ElementId id, std::string_view label, std::uint8_t variant,
                std::optional<ui::Element> trailing, float width) {
  const TabLook look = tab_look(variant);
  auto e = ui::div()
               .id(std::move(id))
               .flex_row()
               .flex_none()
               .items_center()
               .justify_center()
               .gap(8)
               .w(width)
               .h(32)
               .rounded(8)
               .focusable(0)
               .cursor_pointer()
               .hover([h = look.hover](ui::StyleRef s) { s.bg(ui::rgb(h)); });
  // The flag asks for the outline at once, so the focus variant can be shown without real keyboard
  // focus.
  looks::keyboard_outline(e, variant == tab_variant::focus);
  if (look.bg) e.bg(ui::rgb(*look.bg));
  e.child(theme::t(theme::body_medium, look.text, label));
  e.child(std::move(trailing));
  return e;
}

// One option is marked by its index; an index past the end marks none. The row is 40 high to fit
// options of 32 plus padding 3 and border 1 on both sides.
ui::Element segmented(const std::string& id, const std::vector<std::string>& options, std::size_t selected,
                      const OptionAction& action_for) {
  auto row = ui::div()
                 .flex_row()
                 .flex_none()
                 .items_center()
                 .gap(4)
                 .h(40)
                 .padding(3)
                 .rounded(8)
                 .bg(ui::rgb(palette::well))
                 .border(1)
                 .border_color(ui::rgb(palette::border));
  for (std::size_t i = 0; i < options.size(); ++i) {
    const bool sel = i == selected;
    // The index is part of the id, so options with equal text still have separate identities.
    auto opt = ui::div()
                   .id(id, std::int64_t(i))
                   .flex()
                   .items_center()
                   .justify_center()
                   .h(32)
                   .px(16)
                   .rounded(6)
                   .focusable(0)
                   .cursor_pointer()
                   .focus_visible([](ui::StyleRef s) { s.shadow(focus_ring()); })
                   .child(theme::t(theme::body_medium, sel ? palette::text_primary : palette::text_secondary,
                                   options[i]));
    // The selected option gets no hover fill, which would otherwise replace its marking under the
    // pointer.
    if (sel)
      opt.bg(ui::rgb(palette::secondary_bg));
    else
      opt.hover([](ui::StyleRef s) { s.bg(ui::rgb(palette::subtle)); });
    // action_for is called while the row is built, not on the click. It may be empty, or return an
    // empty action for some option; that option then has no click handler.
    if (action_for) {
      if (auto act = action_for(i))
        opt.on_click([act = std::move(act)](const ui::ClickEvent&, ui::Window& w) { act(w); });
    }
    row.child(opt);
  }
  return row;
}

// The tone gives one foreground for both icon and text, so they can't drift apart. An unknown tone
// falls back to neutral in tone_colors.
ui::Element chip(std::string_view text, std::uint8_t t, std::uint8_t icon_number) {
  const ToneColors c = tone_colors(t);
  auto e = ui::div().flex_row().flex_none().items_center().justify_center().gap(4).h(24).px(8).rounded(6).bg(
      ui::rgb(c.background));
  if (icon_number != ic::none) e.child(icon(icon_number, c.foreground, 12));
  return e.child(theme::t(theme::caption_medium, c.foreground, text));
}

}  // namespace wj_desktop
