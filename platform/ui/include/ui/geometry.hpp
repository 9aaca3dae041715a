// Logical-pixel geometry and colours shared by every part of the UI layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace ui {

struct Point {
  float x = 0, y = 0;
  friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  friend Point operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
  friend bool operator==(Point, Point) = default;
};

struct Size {
  float width = 0, height = 0;
  friend bool operator==(Size, Size) = default;
};

struct Bounds {
  Point origin;
  Size size;

  float left() const { return origin.x; }
  float top() const { return origin.y; }
  float right() const { return origin.x + size.width; }
  float bottom() const { return origin.y + size.height; }
  // Left and top edges are inside, right and bottom outside. Of two boxes spanning x 0..10 and
  // 10..20, only the second contains x = 10, and a box of zero size contains nothing.
  bool contains(Point p) const { return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom(); }
  Bounds intersect(const Bounds& o) const {
    float l = std::max(left(), o.left()), t = std::max(top(), o.top());
    float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    // Boxes that do not meet give a zero size, not a negative one: spans 0..10 and 20..30 give l =
    // 20, r = 10 and width 0.
    return {{l, t}, {std::max(0.f, r - l), std::max(0.f, b - t)}};
  }
  // The origin moves by the full inset even when the size is used up: width 10 with l = 8 and r =
  // 6 gives width 0, shifted by 8.
  Bounds inset(float l, float t, float r, float b) const {
    return {{origin.x + l, origin.y + t},
            {std::max(0.f, size.width - l - r), std::max(0.f, size.height - t - b)}};
  }
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Aggregate order is top, right, bottom, left, whereas Bounds::inset takes left, top, right,
// bottom.
struct Edges {
  float top = 0, right = 0, bottom = 0, left = 0;
  static Edges all(float v) { return {v, v, v, v}; }
  friend bool operator==(const Edges&, const Edges&) = default;
};

struct Corners {
  float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
  static Corners all(float v) { return {v, v, v, v}; }
  friend bool operator==(const Corners&, const Corners&) = default;
};

// Straight (not premultiplied) sRGB colour with alpha, each channel 0..1.
struct Color {
  // A default colour is fully transparent, since alpha starts at 0.
  float r = 0, g = 0, b = 0, a = 0;
  bool transparent() const { return a <= 0.f; }
  Color with_alpha(float alpha) const { return {r, g, b, alpha}; }
  friend bool operator==(const Color&, const Color&) = default;
  // "#RRGGBB" or "#RRGGBBAA" (the latter only when not opaque).
  std::string hex() const;
};

// 0xRRGGBB, opaque.
constexpr Color rgb(std::uint32_t v) {
  // For 0x3CC8E6 the bytes are 60, 200 and 230, giving about 0.24, 0.78 and 0.90. Bits above the
  // lower 24 are ignored.
  return {((v >> 16) & 0xFF) / 255.f, ((v >> 8) & 0xFF) / 255.f, (v & 0xFF) / 255.f, 1.f};
}
// 0xRRGGBBAA.
constexpr Color rgba(std::uint32_t v) {
  // Alpha is the lowest byte, so a six-digit 0x3CC8E6 passed here reads as red 0, green 60, blue
  // 200, alpha 230.
  return {((v >> 24) & 0xFF) / 255.f, ((v >> 16) & 0xFF) / 255.f, ((v >> 8) & 0xFF) / 255.f,
          (v & 0xFF) / 255.f};
}
constexpr Color black() {
  return {0, 0, 0, 1};
}
constexpr Color white() {
  return {1, 1, 1, 1};
}
constexpr Color transparent_black() {
  return {0, 0, 0, 0};
}

// Hue (0..360), saturation, lightness (0..1) and alpha, for callers that think in HSL.
struct Hsla {
  // Unlike Color, this starts opaque.
  float h = 0, s = 0, l = 0, a = 1;
};
Hsla to_hsla(Color c);
Color from_hsla(Hsla c);

}  // namespace ui
