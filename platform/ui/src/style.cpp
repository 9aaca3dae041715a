/*
 * Converts colours between float RGB, hex text and HSL, and lays optional text settings over
 * resolved ones. Hue is in degrees; the other channels run from 0 to 1.
 */
#include <cmath>

#include <fmt/format.h>

#include "ui/style.hpp"

namespace ui {

std::string Color::hex() const {
  auto c = [](float v) { return unsigned(std::lround(std::clamp(v, 0.f, 1.f) * 255.f)); };
  // Alpha is tested after rounding, so 0.999 (254.745, rounded to 255) still gives the six-digit
  // form.
  if (c(a) == 255) return fmt::format("#{:02X}{:02X}{:02X}", c(r), c(g), c(b));
  return fmt::format("#{:02X}{:02X}{:02X}{:02X}", c(r), c(g), c(b), c(a));
}

Hsla to_hsla(Color c) {
  float mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  float l = (mx + mn) / 2, h = 0, s = 0;
  float d = mx - mn;
  if (d > 0) {
    s = l > 0.5f ? d / (2 - mx - mn) : d / (mx + mn);
    // Exact float comparison works here because mx is a copy of one of the channels.
    if (mx == c.r)
      h = (c.g - c.b) / d + (c.g < c.b ? 6 : 0);
    else if (mx == c.g)
      h = (c.b - c.r) / d + 2;
    else
      h = (c.r - c.g) / d + 4;
    h *= 60;
  }
  return {h, s, l, c.a};
}

Color from_hsla(Hsla c) {
  auto hue = [](float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.f / 3) return p + (q - p) * (2.f / 3 - t) * 6;
    return p;
  };
  if (c.s <= 0) return {c.l, c.l, c.l, c.a};
  // Pure red, h 0, s 1, l 0.5, gives q 1 and p 0.
  float q = c.l < 0.5f ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s;
  float p = 2 * c.l - q, h = c.h / 360.f;
  return {hue(p, q, h + 1.f / 3), hue(p, q, h), hue(p, q, h - 1.f / 3), c.a};
}

// Unset fields keep their value, so the last style applied wins.
void ResolvedText::apply(const TextStyle& t) {
  if (t.font_family) font_family = *t.font_family;
  if (t.font_size) font_size = *t.font_size;
  if (t.line_height) line_height = *t.line_height;
  if (t.font_weight) font_weight = *t.font_weight;
  if (t.color) color = *t.color;
  if (t.white_space) white_space = *t.white_space;
  if (t.ellipsis) ellipsis = *t.ellipsis;
  if (t.align) align = *t.align;
}

}  // namespace ui
