// What custom elements may paint.
#pragma once

#include <memory>

#include "ui/element.hpp"
#include "ui/text.hpp"

namespace ui {

struct Quad {
  Bounds bounds;
  Color background = transparent_black();
  Corners radius;
  Edges border_widths;
  Color border_color = transparent_black();
};

class PaintContext {
 public:
  struct Impl;
  explicit PaintContext(Impl& impl) : impl_(&impl) {}

  Window& window();
  // The text style inherited by the element being painted.
  const ResolvedText& text_style() const;
  // The clip in force, in window coordinates.
  Bounds clip_bounds() const;
  void paint_quad(const Quad& q);
  // Draws the line with its top-left at origin, vertically centred in a box of line_height.
  void paint_line(const ShapedLine& line, Point origin, float line_height);
  // While `focus` has the keyboard focus, text input and input-method requests go to handler.
  void handle_input(const FocusHandle& focus, const Bounds& bounds, std::shared_ptr<InputHandler> handler);

 private:
  Impl* impl_;
};

}  // namespace ui
