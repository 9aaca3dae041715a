// Pieces shared by the implementation files; not part of the public API.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

// A laid out text drawn once into a coverage mask (a picture when its runs have colours of
// their own) at one scale and one position within a device pixel; later frames only blend it.
// Glyphs sit at their exact positions, which drawing glyphs through Cairo's image backend
// would round to whole pixels.
class InkCache {
 public:
  void draw(cairo_t* cr, PangoLayout* layout, double x, double y, Color color);

 private:
  struct Ink {
    float scale = 0;
    int phase_x = 0, phase_y = 0;
    Color color;  // pictures only
    std::shared_ptr<cairo_surface_t> surface;
    int left = 0, top = 0;  // the surface's origin from the text's pixel, device pixels
  };
  std::vector<Ink> inks_;
  int picture_ = -1;  // unknown, no, yes: whether the text draws with colours of its own
};

struct ShapedLine::Impl {
  LayoutPtr layout;
  std::string text;
  float font_size = 0;
  float width = 0, height = 0, baseline = 0;
  Color color;
  std::vector<TextRun> runs;
  float underline_position = 0;  // below the baseline, positive
  InkCache ink;
};

struct TextSystem::Impl {
  PangoFontMap* font_map = nullptr;
  PangoContext* context = nullptr;

  struct Entry {
    LayoutPtr layout;
    Measured measured;
    std::uint64_t used = 0;
    mutable InkCache ink;  // drawing does not change what was measured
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

// Draws a laid out text at (x, y) with the default colour, through the text's ink cache.
void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y, Color color, InkCache& ink);
// The outlines of a laid out text filled at (x, y): exact glyph positions, nothing cached.
void fill_layout(cairo_t* cr, PangoLayout* layout, double x, double y, Color color);
// Draws underlines of runs that ask for them.
void paint_underlines(cairo_t* cr, PangoLayout* layout, std::string_view text,
                      const std::vector<TextRun>& runs, Color color, double x, double y, float baseline,
                      float underline_position);

}  // namespace ui
