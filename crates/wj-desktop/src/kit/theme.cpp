/*
 * Builds styled text elements from a style number and a colour. Both builders apply the style
 * through ts; t keeps its text on one line and unchanged, while p lets it wrap and passes it
 * through fmt::typo first.
 */
#include "wj_desktop/theme.hpp"

#include <cassert>

#include "wj_desktop/fmt.hpp"

namespace wj_desktop::theme {

ui::Element& ts(ui::Element& e, std::uint8_t style) {
  assert(style < style_count);
  return e.style(ts(style));
}

ui::Element ts(ui::Element&& e, std::uint8_t style) {
  ui::Element out = std::move(e);
  ts(out, style);
  return out;
}

ui::Element t(std::uint8_t style, std::uint32_t colour, std::string_view text) {
  auto e = ui::div();
  ts(e, style);
  e.text_color(ui::rgb(colour)).whitespace_nowrap().child(text);
  return e;
}

ui::Element p(std::uint8_t style, std::uint32_t colour, std::string_view text) {
  auto e = ui::div();
  ts(e, style);
  e.text_color(ui::rgb(colour)).child(fmt::typo(text));
  return e;
}

}  // namespace wj_desktop::theme
