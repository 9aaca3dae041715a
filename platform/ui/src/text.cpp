/*
 * Shapes text with Pango, measures it and draws it with cairo. Measuring goes through a cache of
 * layouts keyed by text, style, width and runs, which end_frame trims; shape_line builds a layout
 * of its own that lives as long as the ShapedLine. Both get their layouts from make_layout.
 * Drawing passes through InkCache, which rasterises a layout with fill_layout once and then reuses
 * the result while scale and subpixel position match. Underlines are drawn separately.
 * TextSystem::prepare may load fonts on another thread before the TextSystem constructor collects
 * them.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <future>
#include <mutex>
#include <optional>

#include <hb-ot.h>

#include <fmt/format.h>

#include "internal.hpp"
#include "wj_thread/alt_stack.hpp"

namespace ui {

namespace {

// Takes over the caller's reference; the deleter drops it, so the raw pointer must not be
// unreferenced again.
LayoutPtr wrap(PangoLayout* l) {
  return LayoutPtr(l, [](PangoLayout* p) { g_object_unref(p); });
}

// The caller frees the result. The size is absolute, in Pango units rather than points, so font
// resolution does not alter it: 14 becomes 14 * 1024 = 14336.
PangoFontDescription* font_desc(const std::string& family, float size, int weight) {
  auto* d = pango_font_description_new();
  pango_font_description_set_family(d, family.c_str());
  pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
  pango_font_description_set_weight(d, PangoWeight(weight));
  return d;
}

guint16 c16(float v) {
  return guint16(std::lround(std::clamp(v, 0.f, 1.f) * 65535.f));
}

// Runs lie end to end and their lengths count bytes, so each starts where the previous one
// stopped. For 10 bytes of text, runs of 4 and 9 cover [0,4) and [4,10). Text after the last run
// keeps the base style. The list takes ownership of each inserted attribute.
void add_runs(PangoAttrList* attrs, std::string_view text, const std::vector<TextRun>& runs) {
  std::size_t at = 0;
  for (auto& r : runs) {
    if (at >= text.size()) break;
    std::size_t end = std::min(text.size(), at + r.len);
    if (r.color) {
      auto* a = pango_attr_foreground_new(c16(r.color->r), c16(r.color->g), c16(r.color->b));
      a->start_index = guint(at);
      a->end_index = guint(end);
      pango_attr_list_insert(attrs, a);
      // Pango's renderer takes a foreground alpha of 0 as "not set", so a fully transparent run
      // gets 1 of 65535 instead, which is invisible in practice.
      auto* al = pango_attr_foreground_alpha_new(c16(r.color->a) ? c16(r.color->a) : 1);
      al->start_index = guint(at);
      al->end_index = guint(end);
      pango_attr_list_insert(attrs, al);
    }
    if (r.font_weight) {
      auto* a = pango_attr_weight_new(PangoWeight(*r.font_weight));
      a->start_index = guint(at);
      a->end_index = guint(end);
      pango_attr_list_insert(attrs, a);
    }
    at = end;
  }
}

}  // namespace

namespace {

// Holds one owned reference to each object without releasing them itself; TextSystem takes both
// over and drops them in its destructor.
struct Fonts {
  PangoFontMap* map = nullptr;
  PangoContext* context = nullptr;
};

Fonts make_fonts() {
  Fonts f;
  f.map = pango_cairo_font_map_new();
  f.context = pango_font_map_create_context(f.map);
  // Unhinted, grey-antialiased text with unrounded metrics and glyph positions: the same shapes
  // and spacing at any position and scale.
  auto* opts = cairo_font_options_create();
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  // Pango copies the options, so ours can be destroyed right after.
  pango_cairo_context_set_font_options(f.context, opts);
  cairo_font_options_destroy(opts);
  pango_context_set_round_glyph_positions(f.context, FALSE);
  return f;
}

std::mutex g_prepared_mutex;
// Filled by prepare and emptied by the TextSystem constructor. While it holds a value, further
// prepare calls do nothing.
std::optional<std::future<Fonts>> g_prepared;  // under g_prepared_mutex

}  // namespace

// Builds the font map on its own thread and warms it with the given fonts, so the first real
// layouts need not wait for font files. The map and context are touched by that thread alone until
// the future hands them over.
void TextSystem::prepare(std::vector<Font> fonts) {
  std::lock_guard lock(g_prepared_mutex);
  if (g_prepared) return;
  g_prepared = std::async(std::launch::async, [fonts = std::move(fonts)] {
    wj_thread::use_alt_signal_stack();
    Fonts f = make_fonts();
    // Loading a face reads its file; shaping a line once reads the tables shaping needs.
    for (const auto& font : fonts) {
      auto* d = font_desc(font.family, 14, font.weight);
      // A font that cannot be loaded is skipped here, but the line below is still shaped with
      // whatever Pango falls back to.
      if (PangoFont* loaded = pango_context_load_font(f.context, d)) {
        pango_font_get_hb_font(loaded);
        g_object_unref(loaded);
      }
      auto layout = wrap(pango_layout_new(f.context));
      pango_layout_set_font_description(layout.get(), d);
      pango_layout_set_text(layout.get(), "Вход Tavrin 0123", -1);
      // Pango lays text out lazily; asking for extents is what forces the shaping. The sample
      // mixes Cyrillic, Latin and digits so that the tables for each are read.
      pango_layout_get_extents(layout.get(), nullptr, nullptr);
      pango_font_description_free(d);
    }
    return f;
  });
}

TextSystem::TextSystem() : impl_(std::make_unique<Impl>()) {
  std::optional<std::future<Fonts>> prepared;
  {
    // The future is taken out under the lock but waited for outside it, so a concurrent prepare is
    // not held up by font loading. A later TextSystem finds nothing prepared and builds its own
    // fonts.
    std::lock_guard lock(g_prepared_mutex);
    prepared.swap(g_prepared);
  }
  const Fonts f = prepared ? prepared->get() : make_fonts();
  impl_->font_map = f.map;
  impl_->context = f.context;
}

TextSystem::~TextSystem() {
  // Cached layouts go first, then the context they were made from, then the map behind it.
  impl_->cache.clear();
  g_object_unref(impl_->context);
  g_object_unref(impl_->font_map);
}

// Width decides the form. Without one, nothing wraps and alignment and ellipsis are ignored. With
// one, normal text wraps at words, nowrap with ellipsis is cut at the end, and nowrap without
// ellipsis drops the width again. The cache asks for the style's line height; shape_line does not,
// so its height and baseline are the font's own.
LayoutPtr TextSystem::Impl::make_layout(std::string_view text, const ResolvedText& st,
                                        std::optional<float> width, const std::vector<TextRun>& runs,
                                        bool with_line_height) {
  auto layout = wrap(pango_layout_new(context));
  auto* l = layout.get();
  pango_layout_set_text(l, text.data(), int(text.size()));
  auto* d = font_desc(st.font_family, st.font_size, st.font_weight);
  pango_layout_set_font_description(l, d);
  // The layout has its own copy of the description, and below it takes its own reference to the
  // attribute list, so both local ones are released at once.
  pango_font_description_free(d);
  auto* attrs = pango_attr_list_new();
  if (with_line_height)
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(int(st.line_height * PANGO_SCALE)));
  add_runs(attrs, text, runs);
  pango_layout_set_attributes(l, attrs);
  pango_attr_list_unref(attrs);
  if (width) {
    // A negative width means "no width" to Pango, so zero and negative widths are raised to 1
    // unit, the narrowest possible.
    pango_layout_set_width(l, std::max(1, int(std::lround(*width * PANGO_SCALE))));
    if (st.white_space == WhiteSpace::nowrap) {
      if (st.ellipsis)
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
      else
        pango_layout_set_width(l, -1);
    } else {
      pango_layout_set_wrap(l, PANGO_WRAP_WORD);
    }
    pango_layout_set_alignment(l, st.align == TextAlign::center  ? PANGO_ALIGN_CENTER
                                  : st.align == TextAlign::right ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
  }
  return layout;
}

// Returns the cached entry, making it on a miss. The reference points into the cache, so do not
// keep it past end_frame, which may erase the entry. Any new setting that changes the layout has
// to be added to the key, or texts that differ only in it will share one entry.
const TextSystem::Impl::Entry& TextSystem::Impl::layout(std::string_view text, const ResolvedText& st,
                                                        std::optional<float> width,
                                                        const std::vector<TextRun>& runs) {
  std::string key;
  key.reserve(text.size() + 64);
  std::size_t text_len = text.size();
  // The length comes first so that text containing a separator byte cannot run into the fields
  // after it and match another key.
  key.append(reinterpret_cast<const char*>(&text_len), sizeof text_len);
  key.append(text);
  // Raw bytes after a separator: cheap to build on every lookup.
  auto raw = [&key](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
  key += '\x1f';
  key += st.font_family;
  key += '\x1f';
  raw(st.font_size);
  raw(st.line_height);
  raw(st.font_weight);
  raw(std::array<std::uint8_t, 3>{std::uint8_t(st.white_space), std::uint8_t(st.ellipsis),
                                  std::uint8_t(st.align)});
  // Widths are compared in 64ths of a pixel: 100.5 becomes 6432, and float noise below that step
  // does not cause a miss. No width is stored as -1.
  raw(width ? std::lround(*width * 64) : -1L);
  // Underlines are not part of the key because they do not affect the layout; paint_underlines
  // draws them later. An unset colour is stored as -1 in each channel and an unset weight as 0.
  for (auto& r : runs) {
    key += '\x1e';
    raw(r.len);
    raw(r.color.value_or(Color{-1, -1, -1, -1}));
    raw(r.font_weight.value_or(0));
  }
  auto it = cache.find(key);
  if (it == cache.end()) {
    Entry e;
    e.layout = make_layout(text, st, width, runs, true);
    PangoRectangle logical;
    pango_layout_get_extents(e.layout.get(), nullptr, &logical);
    int lines = pango_layout_get_line_count(e.layout.get());
    e.measured.lines = lines;
    // Height is counted from the style, not taken from Pango: three lines at 20 give 60. At least
    // one line is counted, so empty text still has a line's height.
    e.measured.size = {float(logical.width) / PANGO_SCALE, st.line_height * float(std::max(1, lines))};
    // The first line's baseline, with the line box centred on the font's own extents.
    e.measured.baseline = float(pango_layout_get_baseline(e.layout.get())) / PANGO_SCALE;
    it = cache.emplace(std::move(key), std::move(e)).first;
  }
  // Stamped on hits as well as misses; end_frame judges age by it.
  it->second.used = frame;
  return it->second;
}

// Nothing is evicted below 1024 entries. From there on, entries unused for more than three frames
// go: one last used in frame 10 survives the end of the frame that makes the counter 13 and is
// erased at 14.
void TextSystem::Impl::end_frame() {
  ++frame;
  if (cache.size() < 1024) return;
  for (auto it = cache.begin(); it != cache.end();) {
    if (frame - it->second.used > 3)
      it = cache.erase(it);
    else
      ++it;
  }
}

TextSystem::Measured TextSystem::measure(std::string_view text, const ResolvedText& style,
                                         std::optional<float> max_width, const std::vector<TextRun>& runs) {
  return impl_->layout(text, style, max_width, runs).measured;
}

// Not cached: the line owns its layout, plus copies of the text, colour and runs, so it does not
// depend on the caller's text staying alive. With no width given, it does not wrap.
ShapedLine TextSystem::shape_line(std::string_view text, float font_size, const Font& font, Color color,
                                  const std::vector<TextRun>& runs) {
  ResolvedText st;
  st.font_family = font.family;
  st.font_size = font_size;
  st.font_weight = font.weight;
  st.white_space = WhiteSpace::nowrap;
  auto i = std::make_shared<ShapedLine::Impl>();
  i->layout = impl_->make_layout(text, st, std::nullopt, runs, false);
  i->text = std::string(text);
  i->font_size = font_size;
  i->color = color;
  i->runs = runs;
  PangoRectangle logical;
  pango_layout_get_extents(i->layout.get(), nullptr, &logical);
  i->width = float(logical.width) / PANGO_SCALE;
  i->height = float(logical.height) / PANGO_SCALE;
  i->baseline = float(pango_layout_get_baseline(i->layout.get())) / PANGO_SCALE;
  auto* fontp = pango_context_load_font(impl_->context, pango_layout_get_font_description(i->layout.get()));
  if (fontp) {
    auto* m = pango_font_get_metrics(fontp, nullptr);
    // Pango reports the distance above the baseline, usually negative; the sign is flipped to get
    // the distance below it, so -1.5 px becomes 1.5. If the font does not load, the field keeps
    // its initial value.
    i->underline_position = -float(pango_font_metrics_get_underline_position(m)) / PANGO_SCALE;
    pango_font_metrics_unref(m);
    g_object_unref(fontp);
  }
  return ShapedLine(std::move(i));
}

// An empty line has an Impl but no layout, which is why the methods that query Pango check for one
// first.
ShapedLine::ShapedLine() : impl_(std::make_shared<Impl>()) {}
float ShapedLine::width() const {
  return impl_->width;
}
float ShapedLine::font_size() const {
  return impl_->font_size;
}
const std::string& ShapedLine::text() const {
  return impl_->text;
}

// The index counts bytes. An index at or past the end, or a line without a layout, gives the full
// width.
float ShapedLine::x_for_index(std::size_t index) const {
  if (!impl_->layout || index >= impl_->text.size()) return impl_->width;
  PangoRectangle pos;
  pango_layout_index_to_pos(impl_->layout.get(), int(index), &pos);
  // Pango reports a negative width for right-to-left characters, with x at their right edge.
  // Taking the minimum gives the left edge either way: x 30 and width -10 give 20.
  return float(std::min(pos.x, pos.x + pos.width)) / PANGO_SCALE;
}

std::size_t ShapedLine::closest_index_for_x(float x) const {
  if (!impl_->layout || impl_->text.empty() || x <= 0) return 0;
  if (x >= impl_->width) return impl_->text.size();
  int index = 0, trailing = 0;
  // Pango returns the byte index of the character hit and how many characters to step past when x
  // falls in its far half. The loop makes that step in whole UTF-8 characters, so the result never
  // splits one: the right half of a leading two-byte letter gives 2.
  pango_layout_xy_to_index(impl_->layout.get(), int(std::lround(x * PANGO_SCALE)), 0, &index, &trailing);
  const char* p = impl_->text.c_str() + index;
  for (int i = 0; i < trailing && *p; ++i) p = g_utf8_next_char(p);
  return std::min(impl_->text.size(), std::size_t(p - impl_->text.c_str()));
}

// Centres the text's own height in the line box: line height 20, text height 16 and baseline 12
// give 2 + 12 = 14. A line lower than the text gives a negative shift, so the text overhangs
// evenly.
float ShapedLine::baseline_in(float line_height) const {
  return (line_height - impl_->height) / 2 + impl_->baseline;
}

namespace {

// A run's colour: its own foreground attributes over the text's colour.
Color run_color(const PangoGlyphItem* run, Color base) {
  // Pango leaves colour attributes in extra_attrs for the renderer. Foreground sets only red,
  // green and blue, and foreground alpha only alpha, so their order in the list does not matter.
  for (GSList* l = run->item->analysis.extra_attrs; l; l = l->next) {
    const auto* a = static_cast<const PangoAttribute*>(l->data);
    if (a->klass->type == PANGO_ATTR_FOREGROUND) {
      const PangoColor& c = reinterpret_cast<const PangoAttrColor*>(a)->color;
      base.r = float(c.red) / 65535.f, base.g = float(c.green) / 65535.f, base.b = float(c.blue) / 65535.f;
    } else if (a->klass->type == PANGO_ATTR_FOREGROUND_ALPHA) {
      base.a = float(reinterpret_cast<const PangoAttrInt*>(a)->value) / 65535.f;
    }
  }
  return base;
}

// Colour glyphs (emoji) have pictures, not outlines.
bool colour_font(PangoFont* font) {
  // The test is per face, not per glyph: plain letters taken from an emoji font count as colour
  // too.
  hb_font_t* hb = font ? pango_font_get_hb_font(font) : nullptr;
  if (!hb) return false;
  hb_face_t* face = hb_font_get_face(hb);
  return hb_ot_color_has_png(face) || hb_ot_color_has_layers(face) || hb_ot_color_has_svg(face);
}

// Whether drawing the text needs colours of its own rather than one coverage mask.
bool needs_picture(PangoLayout* layout) {
  bool picture = false;
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    // Pango's iterator yields a null run at the end of every line. In a do-while, continue jumps
    // to the condition, so the iterator still advances.
    if (!run) continue;
    for (GSList* l = run->item->analysis.extra_attrs; l && !picture; l = l->next) {
      auto type = static_cast<const PangoAttribute*>(l->data)->klass->type;
      picture = type == PANGO_ATTR_FOREGROUND || type == PANGO_ATTR_FOREGROUND_ALPHA;
    }
    picture = picture || colour_font(run->item->analysis.font);
  } while (!picture && pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return picture;
}

constexpr int kPhases = 4;  // positions within a device pixel, per axis

}  // namespace

// Draws every run with its left edge and baseline offset from (x, y), the layout's top-left
// corner. Ordinary glyphs are filled as outlines, while colour fonts go through Pango's glyph
// drawing. It changes the context's source and path, so callers should not rely on either
// afterwards.
void fill_layout(cairo_t* cr, PangoLayout* layout, double x, double y, Color color) {
  PangoLayoutIter* it = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    if (!run) continue;
    PangoRectangle logical;
    pango_layout_iter_get_run_extents(it, nullptr, &logical);
    const double gx = x + double(logical.x) / PANGO_SCALE;
    const double gy = y + double(pango_layout_iter_get_baseline(it)) / PANGO_SCALE;
    const Color c = run_color(run, color);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    if (colour_font(run->item->analysis.font)) {
      cairo_move_to(cr, gx, gy);
      pango_cairo_show_glyph_string(cr, run->item->analysis.font, run->glyphs);
      continue;
    }
    // Clears any path left on the context, which the fill would otherwise include.
    cairo_new_path(cr);
    cairo_move_to(cr, gx, gy);
    pango_cairo_glyph_string_path(cr, run->item->analysis.font, run->glyphs);
    cairo_fill(cr);
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
}

// Draws from a stored raster when one matches, and makes it otherwise. Text in a single colour is
// kept as a coverage mask and tinted while painting, so a colour change needs no new raster; text
// with its own colours is kept as a picture. Stored rasters do not record their layout, so one
// InkCache must serve one unchanging layout.
void InkCache::draw(cairo_t* cr, PangoLayout* layout, double x, double y, Color color) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // Only scaled and moved drawing can reuse pictures made in device pixels.
  if (m.xy != 0 || m.yx != 0 || m.xx != m.yy || !(m.xx > 0)) {
    fill_layout(cr, layout, x, y, color);
    return;
  }
  // Worked out on first use and kept; negative means not yet known.
  if (picture_ < 0) picture_ = needs_picture(layout) ? 1 : 0;
  const float scale = float(m.xx);
  // Splits the device position into a whole pixel and a quarter-pixel phase. 10.3 becomes pixel
  // 10, phase 1, drawn at 10.25. 10.9 rounds to phase 4, which is carried over to pixel 11, phase
  // 0.
  double dx = m.x0 + x * m.xx, dy = m.y0 + y * m.yy;
  double ix = std::floor(dx), iy = std::floor(dy);
  int px = int(std::lround((dx - ix) * kPhases)), py = int(std::lround((dy - iy) * kPhases));
  if (px == kPhases) px = 0, ix += 1;
  if (py == kPhases) py = 0, iy += 1;

  auto it = std::find_if(inks_.begin(), inks_.end(), [&](const Ink& k) {
    return k.scale == scale && k.phase_x == px && k.phase_y == py && (!picture_ || k.color == color);
  });
  if (it == inks_.end()) {
    PangoRectangle ink;
    pango_layout_get_extents(layout, &ink, nullptr);
    const double fx = double(px) / kPhases, fy = double(py) / kPhases;
    // Ink bounds in device pixels relative to the whole-pixel origin, rounded outwards with one
    // spare pixel per side for antialiased edges. Ink starting at 0.5 px with scale 2 and phase
    // 0.25 gives floor(1.25) - 1 = 0.
    const int left = int(std::floor(double(ink.x) / PANGO_SCALE * scale + fx)) - 1;
    const int top = int(std::floor(double(ink.y) / PANGO_SCALE * scale + fy)) - 1;
    const int right = int(std::ceil(double(ink.x + ink.width) / PANGO_SCALE * scale + fx)) + 1;
    const int bottom = int(std::ceil(double(ink.y + ink.height) / PANGO_SCALE * scale + fy)) + 1;
    Ink k;
    k.scale = scale, k.phase_x = px, k.phase_y = py, k.color = color, k.left = left, k.top = top;
    k.surface = std::shared_ptr<cairo_surface_t>(
        cairo_image_surface_create(picture_ ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_A8, std::max(1, right - left),
                                   std::max(1, bottom - top)),
        cairo_surface_destroy);
    cairo_t* kc = cairo_create(k.surface.get());
    // Puts the layout origin at (fx - left, fy - top) on the surface, so ink left of or above the
    // origin still fits. The translation comes before the scale because it is already in device
    // pixels.
    cairo_translate(kc, fx - left, fy - top);
    cairo_scale(kc, scale, scale);
    fill_layout(kc, layout, 0, 0, picture_ ? color : Color{0, 0, 0, 1});
    cairo_destroy(kc);
    cairo_surface_flush(k.surface.get());
    // A text shows at a few positions at most (scrolled lists); the oldest goes.
    if (inks_.size() >= 4) inks_.erase(inks_.begin());
    inks_.push_back(std::move(k));
    // Looked up again because erasing and appending may invalidate iterators. Reuse does not
    // reorder the list, so "oldest" means made first, not used longest ago.
    it = std::prev(inks_.end());
  }
  cairo_save(cr);
  // The raster is already in device pixels at a whole-pixel offset, so it is copied without
  // resampling. The restore below brings back the caller's matrix.
  cairo_identity_matrix(cr);
  const double at_x = ix + it->left, at_y = iy + it->top;
  if (picture_) {
    cairo_set_source_surface(cr, it->surface.get(), at_x, at_y);
    cairo_paint(cr);
  } else {
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    cairo_mask_surface(cr, it->surface.get(), at_x, at_y);
  }
  cairo_restore(cr);
}

void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y, Color color, InkCache& ink) {
  ink.draw(cr, layout, x, y, color);
}

// Walks the runs by byte length just as add_runs does. One baseline serves the whole text, so this
// suits single-line layouts only.
void paint_underlines(cairo_t* cr, PangoLayout* layout, std::string_view text,
                      const std::vector<TextRun>& runs, Color color, double x, double y, float baseline,
                      float underline_position) {
  std::size_t at = 0;
  for (auto& r : runs) {
    std::size_t end = std::min(text.size(), at + r.len);
    if (r.underline && end > at) {
      PangoRectangle a, b;
      pango_layout_index_to_pos(layout, int(at), &a);
      double x1;
      // No character follows the last run, so its right end comes from the layout's extents
      // instead of the next character's position.
      if (end >= text.size()) {
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        x1 = double(logical.x + logical.width) / PANGO_SCALE;
      } else {
        pango_layout_index_to_pos(layout, int(end), &b);
        x1 = double(b.x) / PANGO_SCALE;
      }
      double x0 = double(a.x) / PANGO_SCALE;
      Color c = r.underline->color.value_or(r.color.value_or(color));
      cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
      // Kept at least 1 px below the baseline, even for fonts that put the underline closer or
      // above.
      double uy = y + baseline + std::max(1.f, underline_position);
      cairo_rectangle(cr, x + x0, uy, x1 - x0, r.underline->thickness);
      cairo_fill(cr);
    }
    at = end;
  }
}

}  // namespace ui
