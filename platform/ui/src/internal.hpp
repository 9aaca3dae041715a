// Pieces shared by the implementation files; not part of the public API.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "ui/app.hpp"
#include "ui/paint.hpp"
#include "ui/text.hpp"

namespace ui {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using LayoutPtr = std::shared_ptr<PangoLayout>;

struct ShapedLine::Impl {
  LayoutPtr layout;
  std::string text;
  float font_size = 0;
  float width = 0, height = 0, baseline = 0;
  Color color;
  std::vector<TextRun> runs;
  float underline_position = 0;  // below the baseline, positive
};

struct TextSystem::Impl {
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;

  struct Entry {
    LayoutPtr layout;
    Measured measured;
    std::uint64_t used = 0;
  };
  std::unordered_map<std::string, Entry> cache;
  std::uint64_t frame = 0;

  // A laid out text, cached by everything that shapes it.
  const Entry& layout(std::string_view text, const ResolvedText& st, std::optional<float> width,
                      const std::vector<TextRun>& runs);
  LayoutPtr make_layout(std::string_view text, const ResolvedText& st, std::optional<float> width,
                        const std::vector<TextRun>& runs, bool with_line_height);
  void end_frame();
};

// PNG or SVG bytes to an image (SVG at its own size, at least 16 px).
tl::expected<Image, Error> decode_image(std::string_view bytes);
// Premultiplied ARGB32 surface to straight RGBA and back.
Image image_from_surface(cairo_surface_t* s);
cairo_surface_t* surface_from_image(const Image& img);

// Draws a laid out text at (x, y) with the default colour.
void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y, Color color);
// Draws underlines of runs that ask for them.
void paint_underlines(cairo_t* cr, PangoLayout* layout, std::string_view text,
                      const std::vector<TextRun>& runs, Color color, double x, double y, float baseline,
                      float underline_position);

}  // namespace ui
