// Drawing a frame: build, lay out, place and paint the tree into the window's surface,
// then hand it to the platform with our window buttons on top.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "layout.hpp"
#include "window_impl.hpp"
#include "window_reuse.hpp"

namespace ui {

// Builds a tree from the root view, gives it positions, draws it into the window's surface and
// presents that surface. In build_frame() a Painter walks the placed tree, drawing it and at the
// same time filling the Frame that input dispatch reads. When layout and looks match the last
// frame, the Painter walks without a Cairo context and the old pixels stay. paint_frame() needs
// the surface, so build_frame() must have run before it; it adds the window buttons over saved
// pixels. This struct lends a custom element the context, node, clip and frame for one paint call.
struct PaintContext::Impl {
  cairo_t* cr;
  Window::Impl* w;
  Node* node;
  Bounds clip;
  Frame* frame;
};

Window& PaintContext::window() {
  return *impl_->w->self;
}
const ResolvedText& PaintContext::text_style() const {
  return impl_->node->c.text;
}
Bounds PaintContext::clip_bounds() const {
  return impl_->clip;
}
void PaintContext::paint_quad(const Quad& q) {
  detail::paint_quad(impl_->cr, q.bounds, q.background, q.radius, q.border_widths, q.border_color);
}
void PaintContext::paint_line(const ShapedLine& line, Point origin, float line_height) {
  auto li = line.impl();
  if (!li->layout) return;
  // Centres the layout in the line: a height of 16 in a line height of 20 starts 2 below the
  // origin.
  double y = origin.y + (line_height - li->height) / 2;
  show_layout(impl_->cr, li->layout.get(), origin.x, y, li->color, li->ink);
  paint_underlines(impl_->cr, li->layout.get(), li->text, li->runs, li->color, origin.x, y, li->baseline,
                   li->underline_position);
}
// Input handlers are registered anew as custom elements paint. A frame that keeps its pixels
// paints none of them, so build_frame() copies the list from the last frame.
void PaintContext::handle_input(const FocusHandle& focus, const Bounds& bounds,
                                std::shared_ptr<InputHandler> h) {
  impl_->frame->inputs.push_back({focus, bounds, std::move(h)});
}

namespace {

// Paints a placed tree in paint order and records what the frame's input handling needs
// (hit boxes, focus order, drag areas). Without a Cairo context it only records: the pixels of
// the last frame are still right.
struct Painter {
  Window::Impl& w;
  Frame& fr;
  cairo_t* cr;
  float scale;
  // Becomes each node's paint_index. hit() sorts by it, so a parent must be numbered before its
  // children.
  int next_index = 0;
  struct Pending {
    int priority;
    int order;
    Node* node;
  };
  std::vector<Pending> deferred;
  int order = 0;

  // Lays the text out unconstrained first and takes a second layout at the box width only for
  // wrapping, alignment or an ellipsis. The unconstrained entry is cached on the node, where
  // extent() may already have put it.
  void paint_text(Node* n) {
    auto& ts = w.app->text_system().impl();
    const ResolvedText& st = n->c.text;
    const Bounds& b = n->c.bounds;
    if (!n->c.natural_text) n->c.natural_text = &ts.layout(n->text, st, std::nullopt, n->runs);
    const auto& natural = *static_cast<const TextSystem::Impl::Entry*>(n->c.natural_text);
    std::optional<float> width;
    if (st.white_space == WhiteSpace::nowrap) {
      // The 0.01 of slack keeps rounding noise from shortening text whose box was measured to fit
      // it exactly.
      if (st.ellipsis && natural.measured.size.width > b.size.width + 0.01f) width = b.size.width;
    } else if (natural.measured.size.width > b.size.width + 0.01f || st.align != TextAlign::left) {
      width = b.size.width;
    }
    const auto& e = width ? ts.layout(n->text, st, width, n->runs) : natural;
    double x = b.origin.x;
    // Without a width the layout cannot align itself, so the start is shifted: text 60 wide in a
    // box of 100 moves 20 for center and 40 for the other alignment.
    if (!width && st.align != TextAlign::left) {
      float extra = b.size.width - natural.measured.size.width;
      x += st.align == TextAlign::center ? extra / 2 : extra;
    }
    show_layout(cr, e.layout.get(), x, b.origin.y, st.color, e.ink);
    if (!n->runs.empty())
      paint_underlines(cr, e.layout.get(), n->text, n->runs, st.color, x, b.origin.y, e.measured.baseline,
                       std::max(1.f, st.font_size * 0.1f));
  }

  void paint_svg(Node* n) {
    const Bounds& b = n->c.bounds;
    // The mask is made in device pixels and its size is part of the key, so a 16 unit icon at
    // scale 1.5 gets its own 24x24 mask.
    int pw = int(std::lround(b.size.width * scale)), ph = int(std::lround(b.size.height * scale));
    if (pw <= 0 || ph <= 0) return;
    auto key = fmt::format("{}@{}x{}", n->svg_path, pw, ph);
    cairo_surface_t* mask = nullptr;
    if (auto it = w.svg_masks.find(key); it != w.svg_masks.end()) {
      mask = it->second;
    } else {
      RsvgHandle* h = nullptr;
      if (auto it2 = w.svgs.find(n->svg_path); it2 != w.svgs.end()) {
        h = it2->second;
      } else {
        auto* assets = w.app->assets();
        if (assets) {
          auto data = assets->load(n->svg_path);
          if (data && *data) {
            GError* err = nullptr;
            h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>((*data)->data()), (*data)->size(),
                                          &err);
            if (err) g_error_free(err);
          }
        }
        w.svgs[n->svg_path] = h;  // remembered even when missing: nothing is drawn for it
      }
      if (!h) return;
      mask = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
      auto* mcr = cairo_create(mask);
      RsvgRectangle vp{0, 0, double(pw), double(ph)};
      rsvg_handle_render_document(h, mcr, &vp, nullptr);
      cairo_destroy(mcr);
      // A full cache is emptied at once. The new mask is not in the map yet, so it survives.
      if (w.svg_masks.size() > 256) {
        for (auto& [k, s] : w.svg_masks) cairo_surface_destroy(s);
        w.svg_masks.clear();
      }
      w.svg_masks[key] = mask;
    }
    // Whole device pixels keep small icons crisp.
    double dx = std::round(b.origin.x * scale) / scale, dy = std::round(b.origin.y * scale) / scale;
    const Color& c = n->c.text.color;
    cairo_save(cr);
    cairo_translate(cr, dx, dy);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    // Only the mask's alpha is used: the icon takes the text colour, whatever colours its file
    // has.
    cairo_mask_surface(cr, mask, 0, 0);
    cairo_restore(cr);
  }

  void paint(Node* n, Bounds clip) {
    const Style& s = n->c.style;
    if (s.display == Display::none) return;
    // Queued instead of painted, so these children are drawn after the main tree with the whole
    // window as their clip. The clip and opacity of their ancestors no longer apply by then.
    if (n->kind == detail::NodeKind::deferred) {
      for (auto& c : n->children) deferred.push_back({n->priority, order++, c.get()});
      return;
    }
    if (n->kind == detail::NodeKind::anchored) {
      Bounds all{{0, 0}, w.pw->logical_size()};
      for (auto& c : n->children) paint(c.get(), all);
      return;
    }
    n->c.paint_index = next_index++;
    n->c.clip = clip;
    fr.nodes.push_back(n);
    const Bounds& b = n->c.bounds;
    // Drawn as one group, so overlapping parts of the subtree blend with the background once
    // instead of showing through each other. A recording pass needs no group.
    bool group = cr && s.opacity < 1.f;
    if (group) {
      // A group as large as the window costs a clear and a blend of every pixel; only what
      // the subtree can touch is needed.
      cairo_save(cr);
      if (auto ext = extent(n)) {
        Bounds r = ext->intersect(clip);
        cairo_rectangle(cr, r.left(), r.top(), std::max(0.f, r.size.width), std::max(0.f, r.size.height));
        cairo_clip(cr);
      }
      cairo_push_group(cr);
    }
    if (cr) {
      detail::paint_shadows(cr, b, s, w.shadows, scale);
      detail::paint_background(cr, b, s, &w.shadows, scale);
      detail::paint_border(cr, b, s, &w.shadows, scale);
    }
    Bounds rect = b.intersect(clip);
    // Text has no hit box of its own; the pointer finds the element around it.
    if (n->kind != detail::NodeKind::text) fr.hitboxes.push_back({n, rect});
    if (n->c.focus && n->c.focus->tab_stop()) fr.focusables.push_back(n);
    if (n->drag_area)
      fr.drag_areas.push_back(rect);
    else if (!n->on_click.empty() || !n->on_mouse_down.empty() || n->c.focus)
      fr.drag_holes.push_back(rect);

    // Without a context each node counts as a plain div here: no text, icon or custom painting
    // runs, but the children below are still walked and recorded.
    switch (cr ? n->kind : detail::NodeKind::div) {
      case detail::NodeKind::text:
        paint_text(n);
        break;
      case detail::NodeKind::svg:
        paint_svg(n);
        break;
      case detail::NodeKind::custom: {
        PaintContext::Impl ci{cr, &w, n, clip, &fr};
        PaintContext cx(ci);
        cairo_save(cr);
        n->custom->paint(b, cx);
        cairo_restore(cr);
        break;
      }
      default:
        break;
    }
    if (!n->children.empty()) {
      bool clips = s.overflow_x != Overflow::visible || s.overflow_y != Overflow::visible;
      Bounds inner = clip;
      if (clips) {
        if (cr) {
          cairo_save(cr);
          detail::clip_to(cr, b, s);
        }
        Bounds pad = b.inset(s.border.left, s.border.top, s.border.right, s.border.bottom);
        // An axis that stays visible gets a range from -100000 to 100000, so only the other axis
        // limits the children.
        if (s.overflow_x == Overflow::visible) pad = {{-1e5f, pad.top()}, {2e5f, pad.size.height}};
        if (s.overflow_y == Overflow::visible) pad = {{pad.left(), -1e5f}, {pad.size.width, 2e5f}};
        inner = clip.intersect(pad);
      }
      for (auto& c : n->children) paint(c.get(), inner);
      if (clips && cr) cairo_restore(cr);
    }
    if (group) {
      // Must come after the child clip is restored, because Cairo's save, group and restore calls
      // have to nest.
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, std::clamp(s.opacity, 0.f, 1.f));
      cairo_restore(cr);
    }
  }

  // Where a subtree can paint: its boxes grown by their shadows and text drawn past its box,
  // with a pixel for antialiasing. None when a custom element could paint anywhere.
  std::optional<Bounds> extent(Node* n) {
    if (n->c.style.display == Display::none || n->kind == detail::NodeKind::deferred ||
        n->kind == detail::NodeKind::anchored)
      return Bounds{n->c.bounds.origin, {0, 0}};
    if (n->kind == detail::NodeKind::custom) return std::nullopt;
    Bounds b = n->c.bounds;
    if (n->kind == detail::NodeKind::text) {
      auto& ts = w.app->text_system().impl();
      if (!n->c.natural_text) n->c.natural_text = &ts.layout(n->text, n->c.text, std::nullopt, n->runs);
      const auto& natural = *static_cast<const TextSystem::Impl::Entry*>(n->c.natural_text);
      b.size.width = std::max(b.size.width, natural.measured.size.width);
      b.size.height = std::max(b.size.height, natural.measured.size.height);
    }
    float grow = 1;
    // A shadow with offset (0, 4), spread 0 and blur 12 gives 4 + 0 + 24 + 2 = 30, and the box
    // grows by the largest such value on all sides.
    for (const auto& sh : n->c.style.shadows)
      grow = std::max(grow,
                      std::max(std::abs(sh.offset.x), std::abs(sh.offset.y)) + sh.spread + 2 * sh.blur + 2);
    Bounds out = b.inset(-grow, -grow, -grow, -grow);
    for (auto& c : n->children) {
      auto e = extent(c.get());
      // One unknown child makes the whole subtree unknown, and paint() then opens its group
      // without the tighter clip.
      if (!e) return std::nullopt;
      if (e->size.width <= 0 && e->size.height <= 0) continue;
      float l = std::min(out.left(), e->left()), t = std::min(out.top(), e->top());
      float r = std::max(out.right(), e->right()), btm = std::max(out.bottom(), e->bottom());
      out = {{l, t}, {r - l, btm - t}};
    }
    return out;
  }

  // Paints the lowest priority first and equal ones in the order queued: priorities 2, 1, 1 come
  // out as second, third, first. Painting can queue more nodes, so the minimum is searched again
  // each round.
  void paint_deferred() {
    Bounds all{{0, 0}, w.pw->logical_size()};
    while (!deferred.empty()) {
      auto it = std::min_element(deferred.begin(), deferred.end(), [](const Pending& a, const Pending& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
      });
      Node* n = it->node;
      // Taken out before painting, because paint() may append to the list and invalidate the
      // iterator.
      deferred.erase(it);
      paint(n, all);
    }
  }
};

}  // namespace

// The last frame stays in place until the end, since the new tree is compared with it and may take
// over its layout and inputs.
bool Window::Impl::build_frame() {
  using SteadyClock = std::chrono::steady_clock;
  times = {};
  times.start = SteadyClock::now();
  auto fr = std::make_unique<Frame>();
  Element root = root_view ? root_view->render(*self) : div();
  fr->root = root.node();
  fr->viewport = pw->logical_size();
  fr->scale = pw->scale();
  const Size vp = fr->viewport;
  const float scale = fr->scale;

  resolve_tree(*this, *fr, fr->root.get(), 0x1234);
  auto mark = times.start;
  auto lap = [&mark] {
    auto now = SteadyClock::now();
    auto d = now - mark;
    mark = now;
    return d;
  };
  times.build = lap();

  // A tree that lays out as the last one did takes its geometry.
  const bool keep_layout = frame && frame->viewport == vp && same_layout(frame->root.get(), fr->root.get());
  auto& ts = app->text_system();
  detail::LayoutEngine eng(ts, vp);
  if (keep_layout)
    take_layout(frame->root.get(), fr->root.get());
  else
    eng.layout_root(fr->root.get(), vp);
  times.laid_out = !keep_layout;
  std::vector<Node*> customs;
  // Runs for a layout taken from the last frame too, because the list of custom elements must
  // point into the new tree.
  place_tree(*this, fr->root.get(), {0, 0}, customs);

  // The tooltip of the element under the pointer, as its own small tree above everything.
  std::shared_ptr<Node> tip;
  if (tip_shown && frame) {
    Node* owner = nullptr;
    // Find the owner in the new tree by identity.
    std::vector<Node*> stack{fr->root.get()};
    while (!stack.empty() && !owner) {
      Node* n = stack.back();
      stack.pop_back();
      if (n->c.key == tip_key && n->tooltip) owner = n;
      for (auto& c : n->children) stack.push_back(c.get());
    }
    if (owner) {
      tip = owner->tooltip(*self);
      resolve_tree(*this, *fr, tip.get(), 0x7177);
      auto r = eng.layout_free(tip.get(), {std::max(0.f, vp.width - 16), std::max(0.f, vp.height - 16)});
      Point p{tip_pos.x, tip_pos.y + 20};
      // Keeps 8 free at the edges: in a viewport 800 wide, a tooltip 200 wide with the pointer at
      // 700 gets x = 592. The outer max wins when the tooltip is too big, so its start stays
      // visible.
      p.x = std::max(8.f, std::min(p.x, vp.width - 8 - r.size.width));
      p.y = std::max(8.f, std::min(p.y, vp.height - 8 - r.size.height));
      place_tree(*this, tip.get(), p, customs);
      fr->extra_roots.push_back(tip);
    } else {
      tip_shown = false;
    }
  }
  // Custom elements prepare before any painting starts. A state from paint_state() is stored with
  // the frame, so that the next frame has something to compare against.
  for (Node* c : customs) {
    c->custom->prepaint(c->c.bounds, *self);
    if (auto state = c->custom->paint_state(c->c.bounds, *self)) fr->custom_states.emplace(c, std::move(*state));
  }
  times.layout = lap();

  int pw_px = std::max(1, int(std::lround(vp.width * scale))),
      ph_px = std::max(1, int(std::lround(vp.height * scale)));
  // The same pixels as the last frame: only what input handling needs is recorded again.
  const bool keep_pixels = keep_layout && surface && frame->scale == scale && !tip && frame->extra_roots.empty() &&
                           same_paint(*frame, frame->root.get(), *fr, fr->root.get());
  // A tooltip in the new or the last frame rules this branch out, as its pixels must be drawn or
  // removed.
  if (keep_pixels) {
    Painter p{*this, *fr, nullptr, scale, 0, {}, 0};
    Bounds all{{0, 0}, vp};
    p.paint(fr->root.get(), all);
    p.paint_deferred();
    fr->inputs = frame->inputs;
  } else {
    if (!surface || cairo_image_surface_get_width(surface) != pw_px ||
        cairo_image_surface_get_height(surface) != ph_px) {
      if (surface) cairo_surface_destroy(surface);
      surface = detail::frame_surface(pw_px, ph_px);
    }
    // The saved pixels belong to the previous drawing; putting them back over the new frame would
    // leave a stale patch.
    under_controls.drawn = false;
    auto* cr = cairo_create(surface);
    // A root that paints every pixel opaque leaves nothing of the last frame to clear.
    const Style& rs = fr->root->c.style;
    const Bounds& rb = fr->root->c.bounds;
    // Fractional device sizes fail the test: 802 at scale 1.25 is 1002.5, the surface is 1003
    // pixels wide, and the last column would be only partly covered and show the old frame
    // through.
    bool covers = rs.display != Display::none && rs.background.kind == Background::Kind::solid &&
                  rs.background.color.a >= 1.f && rs.opacity >= 1.f && rs.radius == Corners{} &&
                  rb.left() <= 0 && rb.top() <= 0 && rb.right() >= vp.width && rb.bottom() >= vp.height &&
                  std::floor(vp.width * scale) == vp.width * scale &&
                  std::floor(vp.height * scale) == vp.height * scale;
    if (!covers) {
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    }
    cairo_scale(cr, scale, scale);
    Painter p{*this, *fr, cr, scale, 0, {}, 0};
    Bounds all{{0, 0}, vp};
    p.paint(fr->root.get(), all);
    p.paint_deferred();
    if (tip) p.paint(tip.get(), all);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  ts.impl().end_frame();
  times.paint = lap();
  times.painted = !keep_pixels;

  // A handler may still be running on the old frame's nodes, so the frame is parked until
  // end_dispatch() reaches depth 0. Otherwise the assignment below frees it.
  if (frame) {
    if (dispatch_depth > 0) retired.push_back(std::move(frame));
  }
  frame = std::move(fr);
  return !keep_pixels;
}

// The index order must match dispatch_mouse_up(): 0 closes, 1 minimizes, 2 maximizes. controls_at
// is dereferenced unchecked, so the caller must make sure it is set.
void Window::Impl::paint_controls(cairo_t* cr) {
  static const Color colors[detail::WindowButtons::count] = {rgb(0xF26D78), rgb(0xF2B84B), rgb(0x3DD68C)};
  using detail::WindowButtons;
  for (int i = 0; i < WindowButtons::count; ++i) {
    Point centre = WindowButtons::centre(*options.controls_at, i);
    double cx = centre.x, cy = centre.y;
    Color c = colors[i];
    cairo_set_source_rgba(cr, c.r, c.g, c.b, 1);
    cairo_arc(cr, cx, cy, WindowButtons::radius, 0, 2 * M_PI);
    cairo_fill(cr);
    if (control_hover >= 0) {
      // The symbols appear while the pointer is over the group, as users expect.
      cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
      cairo_set_line_width(cr, 1.2);
      if (i == 0) {
        cairo_move_to(cr, cx - 2.5, cy - 2.5);
        cairo_line_to(cr, cx + 2.5, cy + 2.5);
        cairo_move_to(cr, cx + 2.5, cy - 2.5);
        cairo_line_to(cr, cx - 2.5, cy + 2.5);
      } else if (i == 1) {
        cairo_move_to(cr, cx - 3, cy);
        cairo_line_to(cr, cx + 3, cy);
      } else {
        cairo_move_to(cr, cx - 3, cy);
        cairo_line_to(cr, cx + 3, cy);
        cairo_move_to(cr, cx, cy - 3);
        cairo_line_to(cr, cx, cy + 3);
      }
      cairo_stroke(cr);
    }
  }
}

void Window::Impl::paint_frame() {
  const auto started = std::chrono::steady_clock::now();
  exposed = false;
  presented_controls = control_hover;
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  bool controls = options.borderless && options.controls_at && !app->platform().headless();
  if (controls) {
    // Our buttons go straight onto the frame; the pixels under them are kept, so the frame
    // without them (screenshots) and the next look of the buttons start from the view's own.
    const float sc = pw->scale();
    const Bounds area = detail::WindowButtons::area(*options.controls_at);
    // The spare pixel on each side leaves room for antialiased edges: left 10 at scale 1.25 is
    // 12.5, rounded down to 12, then 11. Clamping keeps the copy inside the surface, and x1 never
    // falls below x0.
    const int x0 = std::clamp(int(std::floor(area.left() * sc)) - 1, 0, w);
    const int y0 = std::clamp(int(std::floor(area.top() * sc)) - 1, 0, h);
    const int x1 = std::clamp(int(std::ceil(area.right() * sc)) + 1, x0, w);
    const int y1 = std::clamp(int(std::ceil(area.bottom() * sc)) + 1, y0, h);
    // Cairo must finish its pending drawing before the bytes are touched directly, and the
    // mark_dirty call below tells it that they changed.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t row = std::size_t(x1 - x0) * 4;
    // Old buttons are removed before the new copy is taken; the other way round they would be
    // saved as part of the view. The rectangle used is the one stored with the pixels, which may
    // differ from the new one.
    if (under_controls.drawn) {
      for (int y = under_controls.y0; y < under_controls.y1; ++y)
        std::memcpy(data + std::ptrdiff_t(y) * stride + std::ptrdiff_t(under_controls.x0) * 4,
                    under_controls.pixels.data() +
                        std::size_t(y - under_controls.y0) * std::size_t(under_controls.x1 - under_controls.x0) * 4,
                    std::size_t(under_controls.x1 - under_controls.x0) * 4);
    }
    // Rows are packed at 4 bytes per pixel without the surface's stride padding, so offsets into
    // the copy use the row width.
    under_controls = {x0, y0, x1, y1, true, std::vector<unsigned char>(row * std::size_t(y1 - y0))};
    for (int y = y0; y < y1; ++y)
      std::memcpy(under_controls.pixels.data() + std::size_t(y - y0) * row,
                  data + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x0) * 4, row);
    cairo_surface_mark_dirty(surface);
    auto* cr = cairo_create(surface);
    cairo_scale(cr, sc, sc);
    paint_controls(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  pw->present(cairo_image_surface_get_data(surface), w, h, cairo_image_surface_get_stride(surface));
  times.present = std::chrono::steady_clock::now() - started;
  times.presented = true;
}

}  // namespace ui
