// Small builders several screens share: tooltips, the main header, empty states and labels.
#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;

// The element is built from text alone, on each call, so a tip has no state to keep up to date
// between frames.
ui::Element screens::shell::Tip::render() const {
  return ui::div()
      .flex_row()
      .h(28)
      .items_center()
      .justify_center()
      .px(10)
      .rounded(6)
      .bg(ui::rgb(0x384255))
      .shadow({{ui::rgba(0x00000073), {0, 8}, 24, 0}})
      .child(theme::t(theme::caption_medium, primary, text));
}

// The returned builder owns the text, so the caller's string may go away before the tooltip
// appears. Each call copies it into a temporary Tip, which leaves the builder usable any number of
// times.
std::function<ui::Element(ui::Window&)> screens::shell::tip(std::string text) {
  return [text = std::move(text)](ui::Window&) { return Tip{text}.render(); };
}

// The children share one 48 px row, and the line is a sibling below it, so the line adds to the
// header's height and runs the full width, outside the row's 24 px padding.
ui::Element Root::main_header(const std::vector<ui::Element>& children) const {
  return ui::div()
      .flex_col()
      .flex_none()
      .w_full()
      .child(ui::div().flex_row().w_full().h(48).items_center().gap(12).px(24).children(children))
      .child(hline());
}

// The art and the text are centred together in whatever space the parent has left. The text column
// is fixed at 360 px, so a long body wraps there instead of stretching across the window.
ui::Element screens::home::empty_state(std::uint8_t icon_number, std::string_view title,
                                       std::string_view body, std::optional<ui::Element> action) {
  // Rings are placed by their top left corner, so at has to be (168 - size) / 2 to keep them
  // concentric: 124 gives 22 and 80 gives 44. The tile in the middle follows the same rule, with
  // 56 giving 56. The huge corner radius turns each square into a circle.
  auto ring = [](float at, float size, float opacity) {
    return ui::div()
        .absolute()
        .left(at)
        .top(at)
        .size(size)
        .rounded(9999)
        .border(1.5f)
        .border_color(ui::rgb(accent))
        .opacity(opacity);
  };
  auto art = ui::div()
                 .relative()
                 .flex_none()
                 .size(168)
                 .child(ring(0, 168, 0.12f))
                 .child(ring(22, 124, 0.22f))
                 .child(ring(44, 80, 0.40f))
                 .child(ui::div()
                            .absolute()
                            .left(56)
                            .top(56)
                            .size(56)
                            .rounded(14)
                            .bg(ui::rgb(raised))
                            .flex_row()
                            .items_center()
                            .justify_center()
                            .child(icon(icon_number, accent, 24)));
  return ui::div()
      .flex_col()
      .grow(1)
      .shrink(1)
      .basis(0)
      .w_full()
      .items_center()
      .justify_center()
      .gap(24)
      .child(std::move(art))
      .child(ui::div()
                 .flex_col()
                 .items_center()
                 .gap(8)
                 .w(360)
                 .child(theme::t(theme::headline, primary, title))
                 .child(ui::div().w_full().text_center().child(theme::p(theme::body, secondary, body))))
      .child(std::move(action));
}

// flex_none holds the given height even in a crowded column, and top_padding moves the text down
// from the middle of the row.
ui::Element screens::home::label(std::string_view text, float height, float top_padding) {
  return ui::div()
      .flex_row()
      .flex_none()
      .items_center()
      .w_full()
      .h(height)
      .pt(top_padding)
      .child(theme::t(theme::caption_medium, muted, text));
}

}  // namespace wj_desktop
