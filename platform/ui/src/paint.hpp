#pragma once

#include <cairo.h>

#include <map>
#include <string>
#include <unordered_map>

#include "ui/style.hpp"

namespace ui::detail {

// An ARGB32 surface for whole frames, cleared. Large ones live in huge pages where the system
// offers them: a frame's memory is then touched in two faults instead of a thousand.
cairo_surface_t* frame_surface(int width, int height);

void rounded_rect_path(cairo_t* cr, const Bounds& b, Corners r);
Corners clamp_radii(const Bounds& b, Corners r);
Corners inner_radii(Corners r, const Edges& w);

// Caches blurred shadow masks between frames.
class ShadowCache {
 public:
  ~ShadowCache();
  cairo_surface_t* mask(const Size& size, const Corners& radii, float blur, float scale, float& pad);
  // Fills a rounded box (or, with a border, its ring) through a cached coverage mask: the
  // path is rasterised once per shape and position within a pixel instead of every frame.
  void fill_rounded(cairo_t* cr, const Bounds& b, Corners radii, const Edges* ring, Color color, float scale);
  void clear();

 private:
  std::map<std::string, cairo_surface_t*> masks_;
  std::unordered_map<std::string, cairo_surface_t*> shapes_;
};

void paint_shadows(cairo_t* cr, const Bounds& b, const Style& s, ShadowCache& cache, float scale);
// With a cache, rounded shapes go through it; plain rectangles keep Cairo's fast path.
void paint_background(cairo_t* cr, const Bounds& b, const Style& s, ShadowCache* cache = nullptr,
                      float scale = 1);
void paint_border(cairo_t* cr, const Bounds& b, const Style& s, ShadowCache* cache = nullptr,
                  float scale = 1);
void paint_quad(cairo_t* cr, const Bounds& b, Color bg, Corners radius, const Edges& border,
                Color border_color);
void clip_to(cairo_t* cr, const Bounds& b, const Style& s);

}  // namespace ui::detail
