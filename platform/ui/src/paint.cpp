/*
 * Draws the visual parts of a box with cairo: shadows, background, border and the clip for its
 * content. The painters limit the corner radii first, then either fill a path directly or hand a
 * rounded shape to ShadowCache, which keeps alpha masks and paints them in the wanted color.
 * Rings, used for borders and focus outlines, are two nested outlines filled with the even-odd
 * rule. Functions that change the fill rule put the winding rule back, because later fills on the
 * same context rely on it.
 */
#include "paint.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace ui::detail {

namespace {

void set_color(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// One box blur pass along rows (or columns when transposed through the stride arguments).
void box_pass(std::uint8_t* data, int n_lines, int line_len, int step, int line_step, int radius,
              std::vector<std::uint8_t>& tmp) {
  // step is the distance between neighbouring samples of a line and line_step the distance between
  // lines, both in bytes; swapping them blurs columns.
  if (radius <= 0) return;
  tmp.resize(std::size_t(line_len));
  int window = 2 * radius + 1;
  for (int l = 0; l < n_lines; ++l) {
    std::uint8_t* p = data + std::ptrdiff_t(l) * line_step;
    int sum = 0;
    // Samples beyond the ends count as zero, so the blur fades out at the borders of the buffer.
    for (int i = -radius; i <= radius; ++i) sum += (i >= 0 && i < line_len) ? p[std::ptrdiff_t(i) * step] : 0;
    for (int i = 0; i < line_len; ++i) {
      // The sum is divided with rounding: a line of 0, 255, 0 with radius 1 becomes 85, 85, 85.
      // Results go to tmp because the sliding sum still has to subtract original values from p.
      tmp[std::size_t(i)] = std::uint8_t((sum + window / 2) / window);
      // Moving the window costs one subtraction and one addition per sample, whatever the radius.
      int out = i - radius, in = i + radius + 1;
      if (out >= 0) sum -= p[std::ptrdiff_t(out) * step];
      if (in < line_len) sum += p[std::ptrdiff_t(in) * step];
    }
    for (int i = 0; i < line_len; ++i) p[std::ptrdiff_t(i) * step] = tmp[std::size_t(i)];
  }
}

}  // namespace

// Creates a cleared frame buffer, backed by huge pages when it is large enough, which means fewer
// page faults and TLB misses when the whole frame is written.
cairo_surface_t* frame_surface(int width, int height) {
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  const std::size_t bytes = std::size_t(stride) * std::size_t(height);
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  if (bytes < kHuge) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // aligned_alloc wants a size that is a multiple of the alignment. A frame of 1920 by 1080 needs
  // 8294400 bytes and is rounded up to four pages of 2 MiB.
  const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void* data = std::aligned_alloc(kHuge, rounded);
  if (!data) return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  ::madvise(data, rounded, MADV_HUGEPAGE);
  // Fresh memory is not cleared, unlike that of a surface cairo allocates itself. Clearing after
  // madvise also lets the first touch of the pages follow the huge page advice.
  std::memset(data, 0, bytes);
  cairo_surface_t* s = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data),
                                                           CAIRO_FORMAT_ARGB32, width, height, stride);
  // Cairo identifies user data by the key's address, so the key must be static. Attaching the
  // buffer with std::free ties its lifetime to the surface: it is released when the last reference
  // goes.
  static cairo_user_data_key_t owner;
  cairo_surface_set_user_data(s, &owner, data, std::free);
  return s;
}

// Scales all radii by one common factor so that neighbouring corners never overlap along a side. A
// box of 100 by 20 with radii of 16 has 32 on its short side, so the factor is 0.625 and each
// radius becomes 10.
Corners clamp_radii(const Bounds& b, Corners r) {
  float w = b.size.width, h = b.size.height;
  float f = 1;
  auto lim = [&](float side, float a, float c) {
    // Sides with two square corners are skipped, which avoids a division by zero.
    if (a + c > 0) f = std::min(f, side / (a + c));
  };
  lim(w, r.top_left, r.top_right);
  lim(w, r.bottom_left, r.bottom_right);
  lim(h, r.top_left, r.bottom_left);
  lim(h, r.top_right, r.bottom_right);
  // A negative side length would turn the factor negative; it ends up as zero radii instead.
  f = std::max(f, 0.f);
  return {r.top_left * f, r.top_right * f, r.bottom_right * f, r.bottom_left * f};
}

// The thicker of the two edges meeting at a corner is subtracted: radius 8 with edges of 1 and 3
// leaves 5. A border thicker than the radius gives a square inner corner.
Corners inner_radii(Corners r, const Edges& w) {
  return {std::max(0.f, r.top_left - std::max(w.left, w.top)),
          std::max(0.f, r.top_right - std::max(w.right, w.top)),
          std::max(0.f, r.bottom_right - std::max(w.right, w.bottom)),
          std::max(0.f, r.bottom_left - std::max(w.left, w.bottom))};
}

// Only adds to the current path, so callers can combine two outlines before filling.
void rounded_rect_path(cairo_t* cr, const Bounds& b, Corners r) {
  r = clamp_radii(b, r);
  double x = b.origin.x, y = b.origin.y, w = b.size.width, h = b.size.height;
  if (r == Corners{}) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Without a new sub-path, cairo would draw a line from the end of an earlier outline to the
  // first arc. The straight sides need no calls, as each arc is joined to the point before it.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r.top_right, y + r.top_right, r.top_right, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r.bottom_right, y + h - r.bottom_right, r.bottom_right, 0, M_PI / 2);
  cairo_arc(cr, x + r.bottom_left, y + h - r.bottom_left, r.bottom_left, M_PI / 2, M_PI);
  cairo_arc(cr, x + r.top_left, y + r.top_left, r.top_left, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

ShadowCache::~ShadowCache() {
  clear();
}

// The cache holds its own reference to each surface and gives it up here. The maps must be emptied
// as well, or later lookups would return destroyed surfaces.
void ShadowCache::clear() {
  for (auto& [k, s] : masks_) cairo_surface_destroy(s);
  masks_.clear();
  for (auto& [k, s] : shapes_) cairo_surface_destroy(s);
  shapes_.clear();
}

// Fills a rounded box, or only its border ring if ring is given, through a cached coverage mask.
// Color is left out of the key, so one mask serves the same shape in different colors.
void ShadowCache::fill_rounded(cairo_t* cr, const Bounds& b, Corners radii, const Edges* ring, Color color,
                               float scale) {
  // The device position as whole pixels and a phase within the pixel (1/64 steps: the
  // coverage matches a direct fill to well under a grey level).
  double dx = double(b.origin.x) * scale, dy = double(b.origin.y) * scale;
  // At scale 1 a position of 10.26 splits into pixel 10 and a phase of 17/64. Boxes that differ
  // only by whole pixels therefore share a mask.
  double ix = std::floor(dx), iy = std::floor(dy);
  double fx = std::round((dx - ix) * 64) / 64, fy = std::round((dy - iy) * 64) / 64;
  int w = int(std::ceil(b.size.width * scale + fx)) + 1, h = int(std::ceil(b.size.height * scale + fy)) + 1;
  // Empty or very large shapes are filled directly, which keeps huge masks out of the cache.
  if (w <= 1 || h <= 1 || w > 2048 || h > 2048) {
    set_color(cr, color);
    rounded_rect_path(cr, b, radii);
    if (ring)
      rounded_rect_path(cr, b.inset(ring->left, ring->top, ring->right, ring->bottom),
                        inner_radii(radii, *ring));
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    return;
  }
  // The shape's numbers as raw bytes: formatting them as text each frame costs more than
  // the fill saves.
  float parts[12] = {b.size.width,
                     b.size.height,
                     radii.top_left,
                     radii.top_right,
                     radii.bottom_right,
                     radii.bottom_left,
                     scale,
                     float(fx),
                     float(fy),
                     -1,
                     -1,
                     -1};
  std::size_t n = 9;
  if (ring) parts[9] = ring->top, parts[10] = ring->right, parts[11] = ring->bottom, n = 12;
  // A filled shape uses nine floats and a ring thirteen, with the left edge appended last, so the
  // two kinds of key differ in length and cannot collide.
  std::string key(reinterpret_cast<const char*>(parts), n * sizeof(float));
  if (ring) key.append(reinterpret_cast<const char*>(&ring->left), sizeof(float));
  cairo_surface_t* m = nullptr;
  if (auto it = shapes_.find(key); it != shapes_.end()) {
    m = it->second;
  } else {
    // Past this limit the shapes are all dropped and rebuilt on demand, which bounds memory
    // without tracking use.
    if (shapes_.size() > 1024) {
      for (auto& [k, s] : shapes_) cairo_surface_destroy(s);
      shapes_.clear();
    }
    m = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    auto* mcr = cairo_create(m);
    // The translation is set before the scale, so the phase counts in device pixels.
    cairo_translate(mcr, fx, fy);
    cairo_scale(mcr, scale, scale);
    Bounds local{{0, 0}, b.size};
    rounded_rect_path(mcr, local, radii);
    if (ring) {
      rounded_rect_path(mcr, local.inset(ring->left, ring->top, ring->right, ring->bottom),
                        inner_radii(radii, *ring));
      cairo_set_fill_rule(mcr, CAIRO_FILL_RULE_EVEN_ODD);
    }
    cairo_fill(mcr);
    cairo_destroy(mcr);
    cairo_surface_flush(m);
    shapes_.emplace(std::move(key), m);
  }
  cairo_save(cr);
  // The mask is already in device pixels and lands on whole ones, so it is copied without
  // resampling. The caller's transformation does not apply here: b times scale must already be the
  // device position.
  cairo_identity_matrix(cr);
  set_color(cr, color);
  cairo_mask_surface(cr, m, ix, iy);
  cairo_restore(cr);
}

// Returns a blurred mask that stays owned by the cache, so callers must not destroy it. pad
// receives the margin around the box in unscaled units.
cairo_surface_t* ShadowCache::mask(const Size& size, const Corners& radii, float blur, float scale,
                                   float& pad) {
  // A Gaussian with sigma = blur / 2, as browsers draw a blur radius, approximated by three box passes.
  float sigma = blur / 2 * scale;
  // For a blur of 8 at scale 1, sigma is 4 and the box width comes to 8, hence a radius of 4 and a
  // pad of 14. Three passes spread the shape by 12, which fits inside the pad.
  int box = std::max(1, int(std::lround(std::sqrt(12.0 * sigma * sigma / 3.0 + 1.0))));
  int radius = box / 2;
  pad = std::ceil(float(3 * radius + 2) / scale);
  auto key = fmt::format("{}x{}:{},{},{},{}:{}:{}", size.width, size.height, radii.top_left, radii.top_right,
                         radii.bottom_right, radii.bottom_left, blur, scale);
  if (auto it = masks_.find(key); it != masks_.end()) return it->second;
  // This has to happen before the new surface is added, and it empties the shape masks as well.
  if (masks_.size() > 64) clear();
  int w = int(std::ceil((size.width + 2 * pad) * scale)), h = int(std::ceil((size.height + 2 * pad) * scale));
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_A8, std::max(1, w), std::max(1, h));
  cairo_surface_set_device_scale(s, scale, scale);
  {
    auto* cr = cairo_create(s);
    rounded_rect_path(cr, {{pad, pad}, size}, radii);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  // Cairo must finish its drawing before the bytes are changed directly, and must be told of the
  // change afterwards through mark_dirty.
  cairo_surface_flush(s);
  auto* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  std::vector<std::uint8_t> tmp;
  for (int pass = 0; pass < 3; ++pass) {
    box_pass(data, h, w, 1, stride, radius, tmp);
    box_pass(data, w, h, stride, 1, radius, tmp);
  }
  cairo_surface_mark_dirty(s);
  masks_.emplace(std::move(key), s);
  return s;
}

void paint_shadows(cairo_t* cr, const Bounds& b, const Style& s, ShadowCache& cache, float scale) {
  if (s.shadows.empty()) return;
  // The focus ring (spread only, centred, sharp) is a plain ring around the box.
  if (s.shadows.size() == 1) {
    const BoxShadow& sh = s.shadows[0];
    // Only this simple case goes through the shape cache; the ring lies wholly outside the box, so
    // it needs no clip.
    if (sh.blur <= 0 && sh.offset == Point{} && sh.spread > 0) {
      Corners rad = clamp_radii(b, s.radius);
      // Square corners stay square. Rounded ones grow with the spread, so a radius of 6 with a
      // spread of 2 gives 8 outside and 6 again on the inner edge, matching the box.
      auto grow = [&](float v) { return v > 0 ? v + sh.spread : 0.f; };
      Corners outer{grow(rad.top_left), grow(rad.top_right), grow(rad.bottom_right), grow(rad.bottom_left)};
      Edges ring = Edges::all(sh.spread);
      cache.fill_rounded(cr, b.inset(-sh.spread, -sh.spread, -sh.spread, -sh.spread), outer, &ring, sh.color,
                         scale);
      return;
    }
  }
  cairo_save(cr);
  // Outer shadows show only outside the box.
  cairo_rectangle(cr, -1e5, -1e5, 2e5, 2e5);
  rounded_rect_path(cr, b, s.radius);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  // Going backwards paints the first shadow last, which puts it on top.
  for (auto it = s.shadows.rbegin(); it != s.shadows.rend(); ++it) {
    const BoxShadow& sh = *it;
    // The spread widens the box on both sides; a negative one shrinks it, down to nothing at most.
    Bounds r{{b.origin.x + sh.offset.x - sh.spread, b.origin.y + sh.offset.y - sh.spread},
             {std::max(0.f, b.size.width + 2 * sh.spread), std::max(0.f, b.size.height + 2 * sh.spread)}};
    Corners rad = clamp_radii(b, s.radius);
    auto grow = [&](float v) { return v > 0 ? std::max(0.f, v + sh.spread) : 0.f; };
    rad = {grow(rad.top_left), grow(rad.top_right), grow(rad.bottom_right), grow(rad.bottom_left)};
    set_color(cr, sh.color);
    if (sh.blur <= 0) {
      rounded_rect_path(cr, r, rad);
      cairo_fill(cr);
    } else {
      float pad = 0;
      auto* m = cache.mask(r.size, rad, sh.blur, scale, pad);
      // The mask contains the pad around the shape, so it is shifted back by that amount for the
      // shape itself to land on r.
      cairo_mask_surface(cr, m, r.origin.x - pad, r.origin.y - pad);
    }
  }
  cairo_restore(cr);
}

void paint_background(cairo_t* cr, const Bounds& b, const Style& s, ShadowCache* cache, float scale) {
  const Background& bg = s.background;
  if (bg.kind == Background::Kind::none) return;
  if (bg.kind == Background::Kind::solid) {
    if (bg.color.transparent()) return;
    // Square boxes are cheap to fill, so only rounded ones use the cache.
    if (cache && !(s.radius == Corners{})) {
      cache->fill_rounded(cr, b, clamp_radii(b, s.radius), nullptr, bg.color, scale);
      return;
    }
    set_color(cr, bg.color);
    rounded_rect_path(cr, b, s.radius);
    cairo_fill(cr);
    return;
  }
  const LinearGradient& g = bg.gradient;
  double a = g.angle_deg * M_PI / 180.0;
  // An angle of 0 points up and 90 to the right; the minus sign is there because y grows
  // downwards.
  double dx = std::sin(a), dy = -std::cos(a);
  // The length makes the end colors fall on the box's edges or corners: a box of 100 by 50 gives
  // 100 at 90 degrees and 50 at 0.
  double len = std::fabs(b.size.width * dx) + std::fabs(b.size.height * dy);
  double cx = b.origin.x + b.size.width / 2.0, cy = b.origin.y + b.size.height / 2.0;
  auto* pat =
      cairo_pattern_create_linear(cx - dx * len / 2, cy - dy * len / 2, cx + dx * len / 2, cy + dy * len / 2);
  cairo_pattern_add_color_stop_rgba(pat, std::clamp(g.from.position, 0.f, 1.f), g.from.color.r,
                                    g.from.color.g, g.from.color.b, g.from.color.a);
  cairo_pattern_add_color_stop_rgba(pat, std::clamp(g.to.position, 0.f, 1.f), g.to.color.r, g.to.color.g,
                                    g.to.color.b, g.to.color.a);
  cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, pat);
  rounded_rect_path(cr, b, s.radius);
  cairo_fill(cr);
  // The context keeps its own reference to the pattern, so only the one from its creation is
  // dropped here.
  cairo_pattern_destroy(pat);
}

// Draws the border inside b, as the area between the outer outline and the one inset by the edge
// widths. Edges may differ in width, but they share one color.
void paint_border(cairo_t* cr, const Bounds& b, const Style& s, ShadowCache* cache, float scale) {
  const Edges& w = s.border;
  if (s.border_color.transparent() || (w.top <= 0 && w.right <= 0 && w.bottom <= 0 && w.left <= 0)) return;
  Corners outer = clamp_radii(b, s.radius);
  if (cache && !(outer == Corners{})) {
    cache->fill_rounded(cr, b, outer, &w, s.border_color, scale);
    return;
  }
  set_color(cr, s.border_color);
  rounded_rect_path(cr, b, outer);
  rounded_rect_path(cr, b.inset(w.left, w.top, w.right, w.bottom), inner_radii(outer, w));
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_fill(cr);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
}

// Draws a filled and bordered box without a node, by putting the values into a temporary Style;
// the border comes second so that it lies over the background.
void paint_quad(cairo_t* cr, const Bounds& b, Color bg, Corners radius, const Edges& border,
                Color border_color) {
  Style s;
  s.background = {Background::Kind::solid, bg, {}};
  s.radius = radius;
  s.border = border;
  s.border_color = border_color;
  paint_background(cr, b, s);
  paint_border(cr, b, s);
}

// Limits drawing to the area inside the borders. Call it only when at least one axis clips, since
// the last branch cuts vertically without checking. The clip stays until the caller restores a
// saved state.
void clip_to(cairo_t* cr, const Bounds& b, const Style& s) {
  Bounds inner = b.inset(s.border.left, s.border.top, s.border.right, s.border.bottom);
  const double big = 1e5;
  bool cx = s.overflow_x != Overflow::visible, cy = s.overflow_y != Overflow::visible;
  if (cx && cy) {
    // Rounded corners apply only when both axes clip; with one axis clipped, content must be free
    // to run past them along the other.
    rounded_rect_path(cr, inner, inner_radii(clamp_radii(b, s.radius), s.border));
  } else if (cx) {
    cairo_rectangle(cr, inner.left(), -big, inner.size.width, 2 * big);
  } else {
    cairo_rectangle(cr, -big, inner.top(), 2 * big, inner.size.height);
  }
  cairo_clip(cr);
}

}  // namespace ui::detail
