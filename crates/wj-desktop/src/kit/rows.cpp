// Banners, notices, tooltip bubbles, titles with a note, navigation rows and menu rows.
#include "looks.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

// The spacer between the text and `trailing` takes the spare width, which pushes the trailing
// element to the right edge. Passing ic::none leaves out the icon and its gap.
ui::Element banner(std::uint8_t t, std::uint8_t icon_number, std::string_view text,
                   std::optional<ui::Element> trailing) {
  const ToneColors c = tone_colors(t);
  auto e =
      ui::div().flex_row().flex_none().items_center().gap(12).w_full().h(48).px(24).bg(ui::rgb(c.background));
  if (icon_number != ic::none) e.child(icon(icon_number, c.foreground, 16));
  return e.child(theme::t(theme::body_medium, palette::text_primary, text))
      .child(spacer())
      .child(std::move(trailing));
}

// Warnings and errors share the triangle, so only the tone's colours tell them apart. A tone with
// no case of its own gets the info icon.
std::uint8_t notice_default_icon(std::uint8_t t) {
  switch (t) {
    case tone::success:
      return ic::circle_check;
    case tone::warning:
    case tone::error:
      return ic::triangle_alert;
    default:
      return ic::info;
  }
}

namespace {

// Shared body of both notice functions. Here an empty icon_number means no icon slot at all, so
// the text starts at the padding.
ui::Element notice_box(std::uint8_t t, std::string_view text, std::optional<std::uint8_t> icon_number) {
  const ToneColors c = tone_colors(t);
  auto e =
      ui::div().flex_row().items_start().gap(12).w_full().padding(12).rounded(8).bg(ui::rgb(c.background));
  // The row aligns to the top so the icon stays beside the start of a wrapped text. Its slot is 20
  // px tall, which leaves 2 px above and below the 16 px icon.
  if (icon_number)
    e.child(
        ui::div().flex().items_center().flex_none().size(16, 20).child(icon(*icon_number, c.foreground, 16)));
  return e.child(theme::p(theme::body, palette::text_primary, text).flex_1().min_w(0));
}

}  // namespace

// Here ic::none asks for the tone's default icon. To get a notice with no icon, call
// notice_without_icon.
ui::Element notice(std::uint8_t t, std::string_view text, std::uint8_t icon_number) {
  return notice_box(t, text, icon_number == ic::none ? notice_default_icon(t) : icon_number);
}

ui::Element notice_without_icon(std::uint8_t t, std::string_view text) {
  return notice_box(t, text, std::nullopt);
}

ui::Element tooltip_box(std::string_view text, std::optional<float> width) {
  auto e = ui::div()
               .flex()
               .items_center()
               .justify_center()
               .h(28)
               .rounded(6)
               .bg(ui::rgb(palette::selected_hover))
               .shadow({{ui::rgba(0x00000073), {0, 8}, 24, 0}})
               .child(theme::t(theme::caption_medium, palette::text_primary, text));
  // A fixed width drops the side padding and relies on centring to place the text. Otherwise the
  // bubble is as wide as its text plus 10 px on each side.
  if (width)
    e.w(*width).px(0);
  else
    e.px(10);
  return e;
}

// Baseline alignment keeps the two texts on one line of writing although their styles can differ
// in size.
ui::Element title_with_sub(std::uint8_t title_style, std::string_view title, std::string_view subtitle,
                           std::uint32_t subtitle_colour) {
  return ui::div()
      .flex_row()
      .items_baseline()
      .gap(8)
      .min_w(0)
      .child(theme::t(title_style, palette::text_primary, title))
      .child(theme::t(theme::caption, subtitle_colour, subtitle));
}

namespace {

// Colours of a navigation row. An empty bg means that no fill is drawn at rest, so whatever lies
// behind the row shows through; hover is the fill under the pointer.
struct RowLook {
  std::optional<std::uint32_t> bg;
  std::uint32_t fg;
  std::uint32_t hover;
};

// The hover and selected_hover variants paint at rest the same fill that real hovering gives, so a
// row can be shown in that state without a pointer.
RowLook row_look(std::uint8_t v) {
  switch (v) {
    case row_variant::hover:
      return {palette::subtle, palette::text_primary, palette::subtle};
    case row_variant::selected:
      return {palette::secondary_bg, palette::text_primary, palette::selected_hover};
    case row_variant::selected_hover:
      return {palette::selected_hover, palette::text_primary, palette::selected_hover};
    default:  // idle and focus
      return {std::nullopt, palette::text_secondary, palette::subtle};
  }
}

}  // namespace

// Turns the variant into colours through row_look, then adds the parts that depend on it. The
// focus variant has the idle colours and differs only by its outline, which is drawn even without
// keyboard focus.
ui::Element list_row(ui::ElementId id, std::uint8_t icon_number, std::string_view label, std::uint8_t variant,
                     std::optional<ui::Element> trailing) {
  const RowLook look = row_look(variant);
  auto e = ui::div()
               .id(std::move(id))
               .flex_row()
               .items_center()
               .gap(12)
               .w_full()
               .h(40)
               .px(12)
               .rounded(8)
               .focusable(0)
               .cursor_pointer()
               .hover([h = look.hover](ui::StyleRef s) { s.bg(ui::rgb(h)); });
  looks::keyboard_outline(e, variant == row_variant::focus);
  if (look.bg) e.bg(ui::rgb(*look.bg));
  if (icon_number != ic::none) e.child(icon(icon_number, look.fg, 20));
  return e.child(theme::t(theme::body_medium, look.fg, label)).child(spacer()).child(std::move(trailing));
}

// Being disabled outranks danger: a disabled dangerous item has grey text and icons, not red ones.
// An enabled dangerous item uses the danger colour for both, while a normal item has icons dimmer
// than its text.
ui::Element menu_item(ui::ElementId id, const Leading& leading, std::string_view label, std::uint8_t state,
                      bool danger, std::uint8_t trailing_icon) {
  const bool disabled = state == menu_item_state::disabled;
  const std::uint32_t text = disabled ? palette::text_disabled
                             : danger ? palette::danger
                                      : palette::text_primary;
  const std::uint32_t icons = disabled ? palette::text_disabled
                              : danger ? palette::danger
                                       : palette::text_secondary;
  const std::uint32_t highlight = danger ? palette::danger_bg : palette::secondary_bg;
  auto e = ui::div().id(std::move(id)).flex_row().items_center().gap(12).w_full().h(36).px(8).rounded(8);
  if (state == menu_item_state::highlighted) e.bg(ui::rgb(highlight));
  // A disabled item keeps its id but gets no focus stop, pointer cursor or hover fill. For enabled
  // items, hover and keyboard focus use the same fill as the highlighted state, so the three look
  // alike.
  if (!disabled) {
    auto lit = [highlight](ui::StyleRef s) { s.bg(ui::rgb(highlight)); };
    e.focusable(0).cursor_pointer().hover(lit).focus_visible(lit);
  }
  // `leading` holds either a ready element, which is added as it is, or an icon number, which is
  // drawn here in the item's icon colour. The number ic::none adds nothing.
  if (const auto* el = std::get_if<ui::Element>(&leading))
    e.child(*el);
  else if (auto n = std::get<std::uint8_t>(leading); n != ic::none)
    e.child(icon(n, icons, 16));
  // The label takes the spare width, so a trailing icon sits at the right edge.
  e.child(theme::t(theme::body_medium, text, label).flex_1());
  if (trailing_icon != ic::none) e.child(icon(trailing_icon, icons, 16));
  return e;
}

ui::Element menu_note(std::string_view text) {
  return ui::div()
      .block()
      .w_full()
      .padding(ui::Edges{0, 8, 8, 8})
      .child(theme::p(theme::caption, palette::text_secondary, text));
}

}  // namespace wj_desktop
