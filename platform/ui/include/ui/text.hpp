// Shaped text for custom elements: one line, runs with colour and underline.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/element.hpp"

namespace ui {

struct Font {
  std::string family = "Inter";
  int weight = 400;
  friend bool operator==(const Font&, const Font&) = default;
};

class ShapedLine {
 public:
  ShapedLine();
  float width() const;
  float font_size() const;
  // The text the line was shaped from.
  const std::string& text() const;
  // Horizontal position of a byte offset: where the first glyph at or after it starts,
  // or the line's width past the end.
  float x_for_index(std::size_t index) const;
  // The cursor position (byte offset on a grapheme boundary) closest to x.
  std::size_t closest_index_for_x(float x) const;
  // Distance from the top of a line box of the given height to the baseline.
  float baseline_in(float line_height) const;

  struct Impl;
  std::shared_ptr<Impl> impl() const { return impl_; }
  explicit ShapedLine(std::shared_ptr<Impl> i) : impl_(std::move(i)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Shapes text with Pango; one per application, UI thread only.
class TextSystem {
 public:
  TextSystem();
  ~TextSystem();

  // Starts reading the font configuration and loading `fonts` on another thread; the next
  // TextSystem made takes them over (waiting for them if they are not ready), so the first
  // frame does not read font files. Later calls do nothing until that TextSystem is made.
  static void prepare(std::vector<Font> fonts);
  TextSystem(const TextSystem&) = delete;
  TextSystem& operator=(const TextSystem&) = delete;

  // Runs cover the text in order; a missing colour falls back to `color`, text past the
  // last run uses the base font and colour.
  ShapedLine shape_line(std::string_view text, float font_size, const Font& font, Color color,
                        const std::vector<TextRun>& runs = {});

  struct Measured {
    Size size;
    float baseline = 0;  // of the first line, from the top
    int lines = 0;
  };
  // Lays the text out in a box of at most max_width (none: one line per paragraph unless
  // nowrap; the width of the longest line).
  Measured measure(std::string_view text, const ResolvedText& style, std::optional<float> max_width,
                   const std::vector<TextRun>& runs = {});

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
