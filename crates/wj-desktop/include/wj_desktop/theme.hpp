// The look of all text: seven numbered text styles, the palette, and the one-line and
// paragraph helpers every screen draws its text with.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ui/element.hpp"

namespace wj_desktop::theme {

// Text style numbers.
inline constexpr std::uint8_t display = 0;         // page titles, the start-up question
inline constexpr std::uint8_t headline = 1;        // full-window states, empty states, dialogs
inline constexpr std::uint8_t heading = 2;         // screen and section titles, large buttons
inline constexpr std::uint8_t body = 3;            // body text, field values
inline constexpr std::uint8_t body_medium = 4;     // row, tab and button labels, names
inline constexpr std::uint8_t caption = 5;         // hints, captions, secondary lines
inline constexpr std::uint8_t caption_medium = 6;  // field labels, chips, badges, the window title
inline constexpr std::size_t style_count = 7;

// Indexed by style number; sizes and line heights in logical pixels.
inline constexpr std::array<float, style_count> font_sizes = {28, 20, 16, 14, 14, 12, 12};
inline constexpr std::array<float, style_count> line_heights = {36, 28, 24, 20, 20, 16, 16};
inline constexpr std::array<int, style_count> font_weights = {600, 600, 600, 400, 500, 400, 500};

// Applies a text style (size, line height, weight) to a container; other text properties
// are inherited. `style` must be 0 to 6.
ui::Element& ts(ui::Element& e, std::uint8_t style);
ui::Element ts(ui::Element&& e, std::uint8_t style);
// The same as a style change for chaining: `ui::div().flex().style(theme::ts(3))`.
inline auto ts(std::uint8_t style) {
  return [style](ui::Style& s) {
    s.text.font_size = font_sizes[style];
    s.text.line_height = line_heights[style];
    s.text.font_weight = font_weights[style];
  };
}

// One line of text, unchanged, never wrapped. `colour` is 0xRRGGBB.
ui::Element t(std::uint8_t style, std::uint32_t colour, std::string_view text);
// A wrapping paragraph; short Russian words stay with the next word (fmt::typo).
ui::Element p(std::uint8_t style, std::uint32_t colour, std::string_view text);

}  // namespace wj_desktop::theme

// The colours the UI uses, as 0xRRGGBB (the selection colour as 0xRRGGBBAA).
namespace wj_desktop::palette {
inline constexpr std::uint32_t window = 0x0D1015;  // window; title bar gradient start
inline constexpr std::uint32_t well = 0x11151B;    // text fields, selects, segmented, checks
inline constexpr std::uint32_t sidebar = 0x14181F;
inline constexpr std::uint32_t raised = 0x1A1F28;        // raised surface; title bar gradient end
inline constexpr std::uint32_t subtle = 0x222834;        // hover, disabled buttons, read-only fields
inline constexpr std::uint32_t secondary_bg = 0x2C3442;  // secondary buttons, window-button dots
inline constexpr std::uint32_t border = 0x2F3746;
inline constexpr std::uint32_t selected_hover = 0x384255;  // neutral badges, thumbs, tooltips
inline constexpr std::uint32_t border_hover = 0x46516A;
inline constexpr std::uint32_t icon_disabled = 0x4A5364;
inline constexpr std::uint32_t text_disabled = 0x5C6677;
inline constexpr std::uint32_t text_muted = 0x7F8A9D;      // hints, placeholders
inline constexpr std::uint32_t text_secondary = 0xA6B0C0;  // the window title
inline constexpr std::uint32_t text_primary = 0xE9EDF3;    // typed text
inline constexpr std::uint32_t accent = 0x3CC8E6;          // primary buttons, focus, caret, title mark
inline constexpr std::uint32_t accent_bg = 0x143540;
inline constexpr std::uint32_t on_accent = 0x062129;
inline constexpr std::uint32_t success = 0x3DD68C;
inline constexpr std::uint32_t warning = 0xF2B84B;
inline constexpr std::uint32_t danger = 0xF26D78;
inline constexpr std::uint32_t danger_bg = 0x3A1E25;
inline constexpr std::uint32_t danger_bg_hover = 0x4A242D;
inline constexpr std::uint32_t text_selection_rgba = 0x3CC8E64D;
}  // namespace wj_desktop::palette
