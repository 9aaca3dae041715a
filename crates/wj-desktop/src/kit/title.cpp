/*
 * Builds the 32 px strip at the top of the window, which doubles as the area for dragging it. The
 * mark and the name are centred as flex children, and three circles are added at the left on
 * request.
 */
#include "wj_desktop/title.hpp"

#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

ui::Element title_bar(bool window_buttons) {
  ui::LinearGradient fade{90, {ui::rgb(palette::window), 0.06f}, {ui::rgb(palette::raised), 0.52f}};
  auto strip = ui::div()
                   .id("title-bar")
                   .relative()
                   .flex_none()
                   .w_full()
                   .h(32)
                   .bg(fade)
                   .window_drag_area()
                   .flex_row()
                   .items_center()
                   .justify_center()
                   .gap(6);
  strip.child(icon(ic::activity, palette::accent, 14).id("title-mark"));
  strip.child(theme::t(theme::caption_medium, palette::text_secondary, "Tavrin").id("title-name"));
  if (window_buttons) {
    int i = 0;
    // Absolute placement keeps the circles from shifting the centred name. Steps of 20 px leave 8
    // px between the 12 px circles, and a top of 10 centres them in 32 px.
    for (float x : {12.f, 32.f, 52.f}) {
      strip.child(ui::div()
                      .id("title-button", i++)
                      .absolute()
                      .top(10)
                      .left(x)
                      .size(12)
                      .rounded_full()
                      .bg(ui::rgb(palette::secondary_bg)));
    }
  }
  return strip;
}

}  // namespace wj_desktop
