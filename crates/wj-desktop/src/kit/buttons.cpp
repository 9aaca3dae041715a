// Labelled buttons in four kinds, three sizes and five looks, and square icon buttons.
#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

// The look is settled in two steps: the kind gives the base colours, then the state replaces some
// of them. States passed in o.state are drawn as fixed looks, while the style callbacks further
// down react to the real pointer and keyboard. No click handler is attached here; that is left to
// the caller.
ui::Element button(ui::ElementId id, std::string_view label, const ButtonOpts& o) {
  const KindColors k = kind_colors(o.kind);
  const bool ghost = k.background == std::nullopt;
  // Larger values count as 2, so the heights are 32, 40 and 48.
  const std::uint8_t size = o.size > 2 ? 2 : o.size;
  std::optional<std::uint32_t> bg = k.background;
  std::uint32_t text = k.text;
  switch (o.state) {
    case button_state::hover:
      bg = k.hover;
      if (ghost) text = palette::text_primary;
      break;
    case button_state::pressed:
      bg = k.pressed;
      break;
    case button_state::disabled:
      // A disabled ghost button stays without a fill; the other kinds turn to the subtle grey.
      bg = ghost ? std::nullopt : std::optional<std::uint32_t>(palette::subtle);
      text = palette::text_disabled;
      break;
    default:
      break;
  }

  auto e = ui::div()
               .id(std::move(id))
               .flex_row()
               .flex_none()
               .items_center()
               .justify_center()
               .gap(8)
               .h(32 + 8 * float(size))
               .px(size == 0   ? 12.f
                   : size == 1 ? 16.f
                               : 24.f)
               .rounded(8)
               .text_color(ui::rgb(text))
               .whitespace_nowrap();
  theme::ts(e, size == 2 ? theme::heading : theme::body_medium);
  if (bg) e.bg(ui::rgb(*bg));
  if (o.width) e.w(*o.width);
  // Set after the fixed width, so full is applied last when both are given.
  if (o.full) e.w_full();
  if (o.state == button_state::focused) e.shadow(focus_ring());
  // A disabled button gets no tab stop, no pointer cursor and no reactions.
  if (o.state != button_state::disabled) {
    e.focusable(0).cursor_pointer();
    // Captured by value, because the callback outlives this call and its locals.
    e.hover([k, ghost](ui::StyleRef s) {
      s.bg(ui::rgb(k.hover));
      if (ghost) s.text_color(ui::rgb(palette::text_primary));
    });
    e.active([k](ui::StyleRef s) { s.bg(ui::rgb(k.pressed)); });
    e.focus_visible([](ui::StyleRef s) { s.shadow(focus_ring()); });
  }
  // The icon follows the label's colour, also under the pointer.
  if (o.icon != ic::none) e.child(ui::svg(icon_paths[o.icon]).size(16).flex_none());
  e.child(label);
  return e;
}

// The variant picks fill, glyph colour and hover fill. The background argument counts for the
// plain and disabled variants, and icon_colour is ignored by danger and disabled.
ui::Element icon_button(ui::ElementId id, std::uint8_t number, std::uint8_t variant,
                        std::optional<std::uint32_t> icon_colour, std::optional<std::uint32_t> background,
                        float size) {
  std::optional<std::uint32_t> bg;
  std::uint32_t fg = 0;
  // A button with a fill of its own needs a stronger hover colour than one without.
  std::optional<std::uint32_t> hover = background ? palette::selected_hover : palette::subtle;
  switch (variant) {
    case icon_variant::plain:
      bg = background;
      fg = icon_colour.value_or(palette::text_secondary);
      break;
    case icon_variant::subtle:
      bg = palette::subtle;
      fg = icon_colour.value_or(palette::text_primary);
      break;
    case icon_variant::active:
      bg = palette::secondary_bg;
      fg = icon_colour.value_or(palette::text_primary);
      break;
    case icon_variant::danger:
      bg = palette::danger_bg;
      fg = palette::danger;
      hover = palette::danger_bg_hover;
      break;
    default:  // disabled
      bg = background;
      fg = palette::icon_disabled;
      // An empty hover doubles as the mark of a disabled button: the block below then adds no
      // focus, cursor or hover.
      hover.reset();
      break;
  }
  // From 44 px up the corner radius goes from 8 to 12 and the glyph from 16 to 20.
  const bool large = size >= 44;
  auto e = ui::div()
               .id(std::move(id))
               .flex()
               .flex_none()
               .items_center()
               .justify_center()
               .size(size)
               .rounded(large ? 12.f : 8.f);
  if (bg) e.bg(ui::rgb(*bg));
  if (hover) {
    e.focusable(0).cursor_pointer();
    e.hover([h = *hover](ui::StyleRef s) { s.bg(ui::rgb(h)); });
    e.focus_visible([](ui::StyleRef s) { s.shadow(focus_ring()); });
  }
  e.child(icon(number, fg, large ? 20.f : 16.f));
  return e;
}

}  // namespace wj_desktop
