// Badges, level meters, quality marks, progress bars, sliders and check boxes.
#include <algorithm>
#include <cmath>
#include <string>

#include "looks.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

ui::Element badge(std::uint64_t count, bool accent) {
  return looks::centred_square(20)
      .rounded_full()
      .bg(ui::rgb(accent ? palette::accent : palette::selected_hover))
      .child(theme::t(theme::caption_medium, palette::text_primary, std::to_string(count)));
}

// The colour follows the position, not the level: with 10 segments and 9 lit, eight are green, the
// ninth is amber and the tenth stays off. A lit count above segments simply lights the whole row.
ui::Element meter(unsigned segments, unsigned lit, float segment_width) {
  auto row = ui::div().flex_row().gap(3);
  // Single precision on purpose: 40 segments give 32 green ones.
  const long amber = std::lround(float(segments) * 0.8f);
  for (unsigned i = 0; i < segments; ++i) {
    std::uint32_t c = i >= lit          ? palette::secondary_bg
                      : long(i) < amber ? palette::success
                                        : palette::warning;
    row.child(ui::div().flex_none().size(segment_width, 12).rounded(2).bg(ui::rgb(c)));
  }
  return row;
}

// A grey full glyph lies underneath and the coloured one is laid over it at the same spot, so the
// missing bars remain visible in grey. A quality above 2 leaves just the grey glyph.
ui::Element signal(std::uint8_t quality, float size) {
  auto box = ui::div().relative().flex_none().size(size);
  box.child(icon(ic::signal, palette::icon_disabled, size).absolute().top(0).left(0));
  std::uint8_t number = ic::none;
  std::uint32_t colour = 0;
  switch (quality) {
    case 0:
      number = ic::signal, colour = palette::success;
      break;
    case 1:
      number = ic::signal_medium, colour = palette::warning;
      break;
    case 2:
      number = ic::signal_low, colour = palette::danger;
      break;
    default:
      break;
  }
  if (number != ic::none) box.child(icon(number, colour, size).absolute().top(0).left(0));
  return box;
}

// Out-of-range fractions are clamped, but NaN needs its own test because std::clamp would pass it
// through.
ui::Element progress(std::optional<float> width, std::uint32_t fill, float fraction) {
  // NaN counts as nothing done.
  float f = std::isnan(fraction) ? 0.f : std::clamp(fraction, 0.f, 1.f);
  auto track = ui::div().relative().h(4).rounded(2).bg(ui::rgb(palette::selected_hover)).overflow_hidden();
  if (width)
    track.w(*width).flex_none();
  else
    track.w_full();
  track.child(ui::div().absolute().top(0).left(0).h(4).w(ui::pct(f * 100)).rounded(2).bg(ui::rgb(fill)));
  return track;
}

// The knob is 16 wide, so its left edge travels w - 16 and the fill ends at its centre. With w =
// 216 and value 0.5 the knob sits at 100 and the fill is 108 wide. A marker at 0.5 lands at 107
// and, being 2 wide, is centred on 108 too.
SliderGeometry slider_geometry(float w, float value, std::optional<float> marker) {
  float v = std::isnan(value) ? 0.f : std::clamp(value, 0.f, 1.f);
  float knob = std::round((w - 16) * v);
  SliderGeometry g{knob, knob + 8, std::nullopt};
  if (marker) g.marker_x = std::round((w - 16) * *marker) + 7;
  return g;
}

// Painted in the order track, fill, marker, knob, so the knob covers the marker when they meet.
// The tops 6, 2 and 0 centre heights of 4, 12 and 16 on the same line.
ui::Element slider(std::uint32_t fill, std::optional<float> marker, float width, float value) {
  auto g = slider_geometry(width, value, marker);
  auto box = ui::div().relative().flex_none().size(width, 16);
  box.child(
      ui::div().absolute().top(6).left(0).size(width, 4).rounded(2).bg(ui::rgb(palette::selected_hover)));
  box.child(ui::div().absolute().top(6).left(0).size(g.fill_width, 4).rounded(2).bg(ui::rgb(fill)));
  if (g.marker_x)
    box.child(ui::div()
                  .absolute()
                  .top(2)
                  .left(*g.marker_x)
                  .size(2, 12)
                  .rounded(1)
                  .bg(ui::rgb(palette::text_secondary)));
  box.child(
      ui::div().absolute().top(0).left(g.knob_x).size(16).rounded_full().bg(ui::rgb(palette::text_primary)));
  return box;
}

// Draws the given value and attaches no click handling. The border belongs to the empty box; a
// checked one is a plain accent fill.
ui::Element checkbox(bool checked) {
  auto box = looks::centred_square(20).rounded(6);
  if (checked)
    box.bg(ui::rgb(palette::accent)).child(icon(ic::check, palette::on_accent, 14));
  else
    box.bg(ui::rgb(palette::well)).border(1).border_color(ui::rgb(palette::border_hover));
  return box;
}

}  // namespace wj_desktop
