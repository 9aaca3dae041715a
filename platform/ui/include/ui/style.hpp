// Element styles: our flexbox subset, box painting and inherited text properties.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ui/geometry.hpp"

namespace ui {

// A length in logical pixels, a percentage of the containing box, or automatic.
struct Length {
  enum class Kind : unsigned char { automatic, px, percent };
  Kind kind = Kind::automatic;
  float value = 0;

  constexpr Length() = default;
  constexpr Length(float px) : kind(Kind::px), value(px) {}       // NOLINT: plain numbers are pixels
  constexpr Length(int px) : kind(Kind::px), value(float(px)) {}  // NOLINT
  static constexpr Length automatic() { return {}; }
  static constexpr Length pixels(float v) { return Length(v); }
  static constexpr Length percent(float v) {
    Length l;
    l.kind = Kind::percent;
    l.value = v;
    return l;
  }
  bool is_auto() const { return kind == Kind::automatic; }
  // The length against a base size; none when automatic or a percentage of an unknown base.
  std::optional<float> resolve(std::optional<float> base) const {
    if (kind == Kind::px) return value;
    if (kind == Kind::percent && base) return *base * value / 100.f;
    return std::nullopt;
  }
  friend bool operator==(const Length&, const Length&) = default;
};
constexpr Length pct(float v) {
  return Length::percent(v);
}
constexpr Length full() {
  return Length::percent(100);
}
constexpr Length auto_len() {
  return Length::automatic();
}

enum class Display : unsigned char { flex, block, none };
enum class FlexDirection : unsigned char { row, column };
enum class Align : unsigned char { start, end, center, stretch, baseline };
enum class Justify : unsigned char { start, end, center, space_between, space_around, space_evenly };
enum class Position : unsigned char { relative, absolute };
enum class Overflow : unsigned char { visible, hidden, scroll };
enum class WhiteSpace : unsigned char { normal, nowrap };
enum class TextAlign : unsigned char { left, center, right };
enum class Cursor : unsigned char { arrow, pointing_hand, ibeam, resize_ew, resize_ns };

struct BoxShadow {
  Color color = black();
  Point offset;
  float blur = 0;
  float spread = 0;
  friend bool operator==(const BoxShadow&, const BoxShadow&) = default;
};

struct GradientStop {
  Color color;
  float position = 0;  // 0..1 along the gradient line
  friend bool operator==(const GradientStop&, const GradientStop&) = default;
};

// CSS-like linear gradient: 0 degrees points up, 90 to the right, 180 down; sRGB interpolation.
struct LinearGradient {
  float angle_deg = 180;
  GradientStop from, to;
  friend bool operator==(const LinearGradient&, const LinearGradient&) = default;
};

struct Background {
  enum class Kind : unsigned char { none, solid, gradient };
  Kind kind = Kind::none;
  Color color;
  LinearGradient gradient;
  friend bool operator==(const Background&, const Background&) = default;
};

// Text properties inherited by descendants; unset fields come from the parent.
struct TextStyle {
  std::optional<std::string> font_family;
  std::optional<float> font_size;
  std::optional<float> line_height;  // absolute pixels
  std::optional<int> font_weight;
  std::optional<Color> color;
  std::optional<WhiteSpace> white_space;
  std::optional<bool> ellipsis;
  std::optional<TextAlign> align;
};

// A text style with every field known: what a text element is drawn with.
struct ResolvedText {
  std::string font_family = "Inter";
  float font_size = 16;
  float line_height = 20;
  int font_weight = 400;
  Color color = black();
  WhiteSpace white_space = WhiteSpace::normal;
  bool ellipsis = false;
  TextAlign align = TextAlign::left;

  void apply(const TextStyle& t);
  friend bool operator==(const ResolvedText&, const ResolvedText&) = default;
};

struct Style {
  Display display = Display::block;
  FlexDirection direction = FlexDirection::row;
  Position position = Position::relative;
  Length inset_top, inset_right, inset_bottom, inset_left;
  Length width, height, min_width, min_height, max_width, max_height;
  Edges margin, padding, border;
  float gap_x = 0, gap_y = 0;
  float grow = 0, shrink = 1;
  Length basis;
  std::optional<Align> align_items;  // default: stretch
  std::optional<Align> align_self;   // default: the parent's align_items
  Justify justify = Justify::start;
  Overflow overflow_x = Overflow::visible, overflow_y = Overflow::visible;

  Background background;
  Color border_color = transparent_black();
  Corners radius;
  std::vector<BoxShadow> shadows;
  float opacity = 1;
  std::optional<Cursor> cursor;

  TextStyle text;
};

}  // namespace ui
