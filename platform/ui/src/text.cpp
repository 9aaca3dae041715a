#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal.hpp"

namespace ui {

namespace {

LayoutPtr wrap(PangoLayout* l) {
  return LayoutPtr(l, [](PangoLayout* p) { g_object_unref(p); });
}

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

TextSystem::TextSystem() : impl_(std::make_unique<Impl>()) {
  impl_->font_map = pango_cairo_font_map_new();
  impl_->context = pango_font_map_create_context(impl_->font_map);
  // Unhinted, grey-antialiased text: the same shapes at any position and scale.
  auto* opts = cairo_font_options_create();
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(impl_->context, opts);
  cairo_font_options_destroy(opts);
  pango_context_set_round_glyph_positions(impl_->context, FALSE);
}

TextSystem::~TextSystem() {
  impl_->cache.clear();
  g_object_unref(impl_->context);
  g_object_unref(impl_->font_map);
}

LayoutPtr TextSystem::Impl::make_layout(std::string_view text, const ResolvedText& st,
                                        std::optional<float> width, const std::vector<TextRun>& runs,
                                        bool with_line_height) {
  auto layout = wrap(pango_layout_new(context));
  auto* l = layout.get();
  pango_layout_set_text(l, text.data(), int(text.size()));
  auto* d = font_desc(st.font_family, st.font_size, st.font_weight);
  pango_layout_set_font_description(l, d);
  pango_font_description_free(d);
  auto* attrs = pango_attr_list_new();
  if (with_line_height)
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(int(st.line_height * PANGO_SCALE)));
  add_runs(attrs, text, runs);
  pango_layout_set_attributes(l, attrs);
  pango_attr_list_unref(attrs);
  if (width) {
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

const TextSystem::Impl::Entry& TextSystem::Impl::layout(std::string_view text, const ResolvedText& st,
                                                        std::optional<float> width,
                                                        const std::vector<TextRun>& runs) {
  std::string key;
  key.reserve(text.size() + 64);
  std::size_t text_len = text.size();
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
  raw(width ? std::lround(*width * 64) : -1L);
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
    e.measured.size = {float(logical.width) / PANGO_SCALE, st.line_height * float(std::max(1, lines))};
    // The first line's baseline, with the line box centred on the font's own extents.
    e.measured.baseline = float(pango_layout_get_baseline(e.layout.get())) / PANGO_SCALE;
    it = cache.emplace(std::move(key), std::move(e)).first;
  }
  it->second.used = frame;
  return it->second;
}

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
    i->underline_position = -float(pango_font_metrics_get_underline_position(m)) / PANGO_SCALE;
    pango_font_metrics_unref(m);
    g_object_unref(fontp);
  }
  return ShapedLine(std::move(i));
}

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

float ShapedLine::x_for_index(std::size_t index) const {
  if (!impl_->layout || index >= impl_->text.size()) return impl_->width;
  PangoRectangle pos;
  pango_layout_index_to_pos(impl_->layout.get(), int(index), &pos);
  return float(std::min(pos.x, pos.x + pos.width)) / PANGO_SCALE;
}

std::size_t ShapedLine::closest_index_for_x(float x) const {
  if (!impl_->layout || impl_->text.empty() || x <= 0) return 0;
  if (x >= impl_->width) return impl_->text.size();
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(impl_->layout.get(), int(std::lround(x * PANGO_SCALE)), 0, &index, &trailing);
  const char* p = impl_->text.c_str() + index;
  for (int i = 0; i < trailing && *p; ++i) p = g_utf8_next_char(p);
  return std::min(impl_->text.size(), std::size_t(p - impl_->text.c_str()));
}

float ShapedLine::baseline_in(float line_height) const {
  return (line_height - impl_->height) / 2 + impl_->baseline;
}

void show_layout(cairo_t* cr, PangoLayout* layout, double x, double y, Color color) {
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
}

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
      double uy = y + baseline + std::max(1.f, underline_position);
      cairo_rectangle(cr, x + x0, uy, x1 - x0, r.underline->thickness);
      cairo_fill(cr);
    }
    at = end;
  }
}

}  // namespace ui
