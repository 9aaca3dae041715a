// Menu panels and headers, dividers, spacers, scroll thumbs and the focus ring.
#include <algorithm>

#include "wj_desktop/components.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

ui::Element menu(float width) {
  return ui::div()
      .flex_col()
      .gap(4)
      .w(width)
      .padding(8)
      .rounded(12)
      .bg(ui::rgb(palette::subtle))
      .border(1)
      .border_color(ui::rgb(palette::border))
      .shadow({{ui::rgba(0x00000073), {0, 12}, 32, 0}});
}

// The text column has a zero minimum width, so a long title or subtitle can shrink beside the
// avatar instead of widening the menu.
ui::Element menu_head(std::string_view title, std::string_view subtitle) {
  return ui::div()
      .flex_row()
      .items_center()
      .gap(12)
      .w_full()
      .padding(8)
      .child(avatar(title, subtitle, 32, {}))
      .child(ui::div()
                 .flex_col()
                 .min_w(0)
                 .child(theme::t(theme::body_medium, palette::text_primary, title))
                 .child(theme::t(theme::caption, palette::text_secondary, subtitle)));
}

ui::Element hline() {
  return ui::div().w_full().h(1).flex_none().bg(ui::rgb(palette::border));
}

ui::Element spacer() {
  return ui::div().flex_1().min_w(0);
}

// Sizes and places the thumb from the viewport height v and the scrollable excess m. Nothing is
// returned before the area has a height, or when the content overflows by half a pixel or less.
std::optional<ui::Element> scroll_thumb(const ui::ScrollHandle& scroll) {
  const float v = scroll.bounds().size.height;
  const float m = scroll.max_offset().height;
  if (!(v > 0) || !(m > 0.5f)) return std::nullopt;
  // Offsets are zero or negative while scrolled down.
  const float p = std::clamp(-scroll.offset().y / m, 0.f, 1.f);
  // The thumb takes the visible share of the content, v / (v + m), of the track. With v = 400 and
  // m = 600 it is 160 px tall, and halfway down its top is (400 - 160) * 0.5 = 120. Very long
  // content would give a sliver, hence the 24 px minimum.
  const float h = std::max(v * v / (v + m), 24.f);
  return ui::div()
      .absolute()
      .left(0)
      .top((v - h) * p)
      .w(4)
      .h(h)
      .rounded(2)
      .bg(ui::rgb(palette::selected_hover));
}

std::vector<ui::BoxShadow> focus_ring() {
  return {{ui::rgb(palette::text_primary), {0, 0}, 0, 2}};
}

}  // namespace wj_desktop
