// Small look helpers shared by the component files.
#pragma once

#include "ui/element.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop::looks {

// Keyboard focus drawn as a 2 px light border (tabs and navigation rows); `always` draws it
// at rest too.
inline ui::Element& keyboard_outline(ui::Element& e, bool always) {
  auto outline = [](ui::StyleRef s) { s.border(2).border_color(ui::rgb(palette::text_primary)); };
  e.focus_visible(outline);
  if (always) outline(ui::StyleRef(e.style_ref()));
  return e;
}

// A square that centres its content and neither grows nor shrinks.
inline ui::Element centred_square(float side) {
  return ui::div().flex().items_center().justify_center().flex_none().size(side);
}

}  // namespace wj_desktop::looks
