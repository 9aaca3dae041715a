#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "layout.hpp"
#include "window_impl.hpp"

namespace ui {

namespace {

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t hash_id(const ElementId& id) {
  std::uint64_t h = std::hash<std::string>{}(id.name);
  return id.index ? mix(h, std::uint64_t(*id.index) ^ 0x5151) : h;
}

struct Resolver {
  Window::Impl& w;
  Frame& fr;
  std::unordered_map<std::uint64_t, int> occurrences;
  std::vector<std::pair<const std::string*, bool>> groups;

  bool group_hovered(const std::string& name) const {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it)
      if (*it->first == name) return it->second;
    return false;
  }

  void resolve(Node* n, Node* parent, const ResolvedText& inherited, std::uint64_t key, std::uint64_t scope) {
    n->c = detail::Computed{};
    n->c.parent = parent;
    if (n->id) {
      auto idh = hash_id(*n->id);
      int occ = occurrences[mix(scope, idh)]++;
      key = mix(mix(scope, idh), std::uint64_t(occ));
      scope = key;
    }
    n->c.key = key;
    n->c.scope = scope;
    if (n->kind == detail::NodeKind::custom && n->custom) n->custom->request_layout(n->style, *w.self);

    if (n->implicit_focus) {
      auto& imp = w.implicit_focus[key];
      imp.handle.set_tab_index(n->implicit_tab_index.value_or(0)).set_tab_stop(n->implicit_tab_stop);
      imp.seen = w.frames + 1;
      n->c.focus = imp.handle;
    } else if (n->focus) {
      n->c.focus = n->focus;
    }

    n->c.style = n->style;
    bool hovered = w.hovered.count(key) > 0;
    if (hovered)
      for (auto& f : n->hover) f(StyleRef(n->c.style));
    for (auto& [name, f] : n->group_hover)
      if (group_hovered(name)) f(StyleRef(n->c.style));
    if (w.pressed_button && w.pressed.count(key))
      for (auto& f : n->active) f(StyleRef(n->c.style));
    bool focused = n->c.focus && w.focus && *n->c.focus == *w.focus;
    if (focused) {
      for (auto& f : n->focused) f(StyleRef(n->c.style));
      if (w.focus_visible)
        for (auto& f : n->focus_visible) f(StyleRef(n->c.style));
    }
    if (!n->hover.empty() || !n->active.empty() || n->tooltip) fr.hover_sensitive.insert(key);
    if (!n->group_hover.empty()) fr.has_group_hover = true;
    if (!n->group.empty()) fr.hover_sensitive.insert(key);

    n->c.text = inherited;
    n->c.text.apply(n->c.style.text);

    bool pushed = false;
    if (!n->group.empty()) {
      groups.emplace_back(&n->group, hovered);
      pushed = true;
    }
    std::uint64_t i = 0;
    for (auto& c : n->children) resolve(c.get(), n, n->c.text, mix(key, ++i), scope);
    if (pushed) groups.pop_back();
  }
};

void place(Window::Impl& w, Node* n, Point parent_origin, std::vector<Node*>& customs) {
  n->c.bounds = {parent_origin + n->c.rel, n->c.size};
  const Style& s = n->c.style;
  if (s.display == Display::none) return;
  if (s.overflow_y == Overflow::scroll) {
    float off = n->scroll ? n->scroll->offset().y : w.scroll_offsets[n->c.key];
    off = std::clamp(off, -n->c.scroll_max, 0.f);
    if (n->scroll) {
      auto st = n->scroll->state();
      st->offset.y = off;
      st->bounds = n->c.bounds;
      st->max_offset = {0, n->c.scroll_max};
    } else {
      w.scroll_offsets[n->c.key] = off;
      w.scroll_seen[n->c.key] = w.frames + 1;
    }
    n->c.scroll_y = off;
  }
  if (n->kind == detail::NodeKind::custom) customs.push_back(n);
  Point base = n->c.bounds.origin + Point{0, n->c.scroll_y};
  Size vp = w.pw ? w.pw->logical_size() : Size{};
  for (auto& cp : n->children) {
    Node* c = cp.get();
    if (n->kind == detail::NodeKind::anchored) {
      float m = n->anchor_margin;
      Point p = n->anchor;
      p.x = std::max(m, std::min(p.x, vp.width - m - c->c.size.width));
      p.y = std::max(m, std::min(p.y, vp.height - m - c->c.size.height));
      place(w, c, p, customs);
    } else if (n->kind == detail::NodeKind::deferred) {
      place(w, c, n->c.bounds.origin, customs);
    } else {
      place(w, c, base, customs);
    }
  }
}

std::string collect_text(const Node* n) {
  if (n->kind == detail::NodeKind::text) return n->text;
  std::string s;
  for (auto& c : n->children) {
    if (c->c.style.display == Display::none) continue;
    auto t = collect_text(c.get());
    if (t.empty()) continue;
    if (!s.empty()) s += ' ';
    s += t;
  }
  return s;
}

}  // namespace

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
  double y = origin.y + (line_height - li->height) / 2;
  show_layout(impl_->cr, li->layout.get(), origin.x, y, li->color);
  paint_underlines(impl_->cr, li->layout.get(), li->text, li->runs, li->color, origin.x, y, li->baseline,
                   li->underline_position);
}
void PaintContext::handle_input(const FocusHandle& focus, const Bounds& bounds,
                                std::shared_ptr<InputHandler> h) {
  impl_->frame->inputs.push_back({focus, bounds, std::move(h)});
}

namespace {

struct Painter {
  Window::Impl& w;
  Frame& fr;
  cairo_t* cr;
  float scale;
  int next_index = 0;
  struct Pending {
    int priority;
    int order;
    Node* node;
  };
  std::vector<Pending> deferred;
  int order = 0;

  void paint_text(Node* n) {
    auto& ts = w.app->text_system().impl();
    const ResolvedText& st = n->c.text;
    const Bounds& b = n->c.bounds;
    const auto& natural = ts.layout(n->text, st, std::nullopt, n->runs);
    std::optional<float> width;
    if (st.white_space == WhiteSpace::nowrap) {
      if (st.ellipsis && natural.measured.size.width > b.size.width + 0.01f) width = b.size.width;
    } else if (natural.measured.size.width > b.size.width + 0.01f || st.align != TextAlign::left) {
      width = b.size.width;
    }
    const auto& e = width ? ts.layout(n->text, st, width, n->runs) : natural;
    double x = b.origin.x;
    if (!width && st.align != TextAlign::left) {
      float extra = b.size.width - natural.measured.size.width;
      x += st.align == TextAlign::center ? extra / 2 : extra;
    }
    show_layout(cr, e.layout.get(), x, b.origin.y, st.color);
    if (!n->runs.empty())
      paint_underlines(cr, e.layout.get(), n->text, n->runs, st.color, x, b.origin.y, e.measured.baseline,
                       std::max(1.f, st.font_size * 0.1f));
  }

  void paint_svg(Node* n) {
    const Bounds& b = n->c.bounds;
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
    cairo_mask_surface(cr, mask, 0, 0);
    cairo_restore(cr);
  }

  void paint(Node* n, Bounds clip) {
    const Style& s = n->c.style;
    if (s.display == Display::none) return;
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
    bool group = s.opacity < 1.f;
    if (group) cairo_push_group(cr);
    detail::paint_shadows(cr, b, s, w.shadows, scale);
    detail::paint_background(cr, b, s);
    detail::paint_border(cr, b, s);
    Bounds rect = b.intersect(clip);
    if (n->kind != detail::NodeKind::text) fr.hitboxes.push_back({n, rect});
    if (n->c.focus && n->c.focus->tab_stop()) fr.focusables.push_back(n);
    if (n->drag_area)
      fr.drag_areas.push_back(rect);
    else if (!n->on_click.empty() || !n->on_mouse_down.empty() || n->c.focus)
      fr.drag_holes.push_back(rect);

    switch (n->kind) {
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
        cairo_save(cr);
        detail::clip_to(cr, b, s);
        Bounds pad = b.inset(s.border.left, s.border.top, s.border.right, s.border.bottom);
        if (s.overflow_x == Overflow::visible) pad = {{-1e5f, pad.top()}, {2e5f, pad.size.height}};
        if (s.overflow_y == Overflow::visible) pad = {{pad.left(), -1e5f}, {pad.size.width, 2e5f}};
        inner = clip.intersect(pad);
      }
      for (auto& c : n->children) paint(c.get(), inner);
      if (clips) cairo_restore(cr);
    }
    if (group) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, std::clamp(s.opacity, 0.f, 1.f));
    }
  }

  void paint_deferred() {
    Bounds all{{0, 0}, w.pw->logical_size()};
    while (!deferred.empty()) {
      auto it = std::min_element(deferred.begin(), deferred.end(), [](const Pending& a, const Pending& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
      });
      Node* n = it->node;
      deferred.erase(it);
      paint(n, all);
    }
  }
};

}  // namespace

Window::Impl::~Impl() {
  if (surface) cairo_surface_destroy(surface);
  if (present_surface) cairo_surface_destroy(present_surface);
  for (auto& [k, h] : svgs)
    if (h) g_object_unref(h);
  for (auto& [k, s] : svg_masks) cairo_surface_destroy(s);
}

void Window::Impl::build_frame() {
  auto fr = std::make_unique<Frame>();
  Element root = root_view ? root_view->render(*self) : div();
  fr->root = root.node();
  Size vp = pw->logical_size();
  float scale = pw->scale();

  Resolver rs{*this, *fr, {}, {}};
  rs.resolve(fr->root.get(), nullptr, default_text, 0x1234, 0x1234);

  auto& ts = app->text_system();
  detail::LayoutEngine eng(ts, vp);
  eng.layout_root(fr->root.get(), vp);
  std::vector<Node*> customs;
  place(*this, fr->root.get(), {0, 0}, customs);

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
      Resolver trs{*this, *fr, {}, {}};
      trs.resolve(tip.get(), nullptr, default_text, 0x7177, 0x7177);
      auto r = eng.layout_free(tip.get(), {std::max(0.f, vp.width - 16), std::max(0.f, vp.height - 16)});
      Point p{tip_pos.x, tip_pos.y + 20};
      p.x = std::max(8.f, std::min(p.x, vp.width - 8 - r.size.width));
      p.y = std::max(8.f, std::min(p.y, vp.height - 8 - r.size.height));
      place(*this, tip.get(), p, customs);
      fr->extra_roots.push_back(tip);
    } else {
      tip_shown = false;
    }
  }
  for (Node* c : customs) c->custom->prepaint(c->c.bounds, *self);

  int pw_px = std::max(1, int(std::lround(vp.width * scale))),
      ph_px = std::max(1, int(std::lround(vp.height * scale)));
  if (!surface || cairo_image_surface_get_width(surface) != pw_px ||
      cairo_image_surface_get_height(surface) != ph_px) {
    if (surface) cairo_surface_destroy(surface);
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw_px, ph_px);
  }
  auto* cr = cairo_create(surface);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, scale, scale);
  Painter p{*this, *fr, cr, scale, 0, {}, 0};
  Bounds all{{0, 0}, vp};
  p.paint(fr->root.get(), all);
  p.paint_deferred();
  if (tip) p.paint(tip.get(), all);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  ts.impl().end_frame();

  if (frame) {
    if (dispatch_depth > 0) retired.push_back(std::move(frame));
  }
  frame = std::move(fr);
}

int Window::Impl::control_at(Point p) const {
  if (!options.borderless || !options.controls_at || app->platform().headless()) return -1;
  for (int i = 0; i < 3; ++i) {
    float cx = options.controls_at->x + 6 + 20.f * float(i), cy = options.controls_at->y + 6;
    float dx = p.x - cx, dy = p.y - cy;
    if (dx * dx + dy * dy <= 36.f) return i;
  }
  return -1;
}

void Window::Impl::paint_controls(cairo_t* cr) {
  static const Color colors[3] = {rgb(0xF26D78), rgb(0xF2B84B), rgb(0x3DD68C)};
  for (int i = 0; i < 3; ++i) {
    float cx = options.controls_at->x + 6 + 20.f * float(i), cy = options.controls_at->y + 6;
    Color c = colors[i];
    cairo_set_source_rgba(cr, c.r, c.g, c.b, 1);
    cairo_arc(cr, cx, cy, 6, 0, 2 * M_PI);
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
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  bool controls = options.borderless && options.controls_at && !app->platform().headless();
  cairo_surface_t* out = surface;
  if (controls) {
    if (!present_surface || cairo_image_surface_get_width(present_surface) != w ||
        cairo_image_surface_get_height(present_surface) != h) {
      if (present_surface) cairo_surface_destroy(present_surface);
      present_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    }
    auto* cr = cairo_create(present_surface);
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_scale(cr, pw->scale(), pw->scale());
    paint_controls(cr);
    cairo_destroy(cr);
    cairo_surface_flush(present_surface);
    out = present_surface;
  }
  pw->present(cairo_image_surface_get_data(out), w, h, cairo_image_surface_get_stride(out));
}

void Window::Impl::after_frame() {
  ++frames;
  for (auto it = implicit_focus.begin(); it != implicit_focus.end();)
    it = it->second.seen < frames ? implicit_focus.erase(it) : std::next(it);
  // Scroll offsets of containers that left the screen are forgotten after a while.
  if (scroll_offsets.size() > 64)
    for (auto it = scroll_seen.begin(); it != scroll_seen.end();) {
      if (frames > it->second + 600) {
        scroll_offsets.erase(it->first);
        it = scroll_seen.erase(it);
      } else {
        ++it;
      }
    }
  auto callbacks = std::move(next_frame);
  next_frame.clear();
  for (auto& f : callbacks) app->executor().post(std::move(f));
  if (mouse_in) update_hover(false);
  update_cursor();
  pw->set_drag_areas(frame->drag_areas, frame->drag_holes);
  auto handler = self->input_handler();
  std::optional<Bounds> caret;
  if (handler) {
    if (auto sel = handler->selected_text_range()) {
      for (auto& r : frame->inputs)
        if (r.handler == handler) caret = handler->bounds_for_range(sel->range, r.bounds);
    }
  }
  pw->set_text_input(bool(handler), caret);
}

void Window::Impl::end_dispatch() {
  if (--dispatch_depth == 0) retired.clear();
}

Node* Window::Impl::focused_node() const {
  if (!focus || !frame) return nullptr;
  for (Node* n : frame->nodes)
    if (n->c.focus && *n->c.focus == *focus) return n;
  return nullptr;
}

std::vector<Node*> Window::Impl::focus_path() const {
  std::vector<Node*> path;
  if (!frame) return path;
  Node* n = focused_node();
  if (!n) n = frame->root.get();
  for (; n; n = n->c.parent) path.push_back(n);
  return path;
}

std::vector<Node*> Window::Impl::hit(Point p) const {
  std::vector<Node*> out;
  if (!frame) return out;
  std::unordered_set<Node*> seen;
  for (auto it = frame->hitboxes.rbegin(); it != frame->hitboxes.rend(); ++it) {
    if (!it->rect.contains(p)) continue;
    if (seen.insert(it->node).second) out.push_back(it->node);
    if (it->node->occlude) break;
  }
  std::size_t direct = out.size();
  for (std::size_t i = 0; i < direct; ++i)
    for (Node* a = out[i]->c.parent; a; a = a->c.parent)
      if (a->c.paint_index >= 0 && seen.insert(a).second) out.push_back(a);
  std::sort(out.begin(), out.end(), [](Node* a, Node* b) { return a->c.paint_index > b->c.paint_index; });
  return out;
}

void Window::Impl::update_hover(bool from_move) {
  std::unordered_set<std::uint64_t> now;
  if (mouse_in)
    for (Node* n : hit(mouse)) now.insert(n->c.key);
  if (now == hovered) return;
  bool repaint = false;
  for (auto k : now)
    if (!hovered.count(k) && frame->hover_sensitive.count(k)) repaint = true;
  for (auto k : hovered)
    if (!now.count(k) && frame->hover_sensitive.count(k)) repaint = true;
  hovered = std::move(now);
  if (repaint) dirty = true;
  if (from_move) schedule_tooltip();
}

void Window::Impl::schedule_tooltip() {
  std::uint64_t key = 0;
  for (Node* n : hit(mouse))
    if (n->tooltip) {
      key = n->c.key;
      break;
    }
  if (key == tip_key && (tip_shown || tip_timer)) return;
  if (tip_timer) app->executor().cancel_timer(tip_timer);
  tip_timer = 0;
  if (tip_shown) dirty = true;
  tip_shown = false;
  tip_key = key;
  if (!key) return;
  std::weak_ptr<Window> weak = self->weak_from_this();
  tip_timer = app->executor().after(std::chrono::milliseconds(500), [weak, key] {
    auto w = weak.lock();
    if (!w) return;
    auto& im = w->impl();
    im.tip_timer = 0;
    if (im.tip_key != key) return;
    im.tip_shown = true;
    im.tip_pos = im.mouse;
    im.dirty = true;
  });
}

void Window::Impl::update_cursor() {
  Cursor c = Cursor::arrow;
  if (mouse_in) {
    if (control_at(mouse) >= 0)
      c = Cursor::pointing_hand;
    else
      for (Node* n : hit(mouse))
        if (n->c.style.cursor) {
          c = *n->c.style.cursor;
          break;
        }
  }
  if (c != cursor) {
    cursor = c;
    pw->set_cursor(c);
  }
}

Window::Window(App& app, std::unique_ptr<Impl> impl) : app_(app), impl_(std::move(impl)) {
  impl_->self = this;
  impl_->app = &app;
  impl_->default_text.color = rgb(0xE9EDF3);
  impl_->default_text.font_size = 16;
  impl_->default_text.line_height = 20;
}
Window::~Window() = default;

App& Window::app() {
  return app_;
}
TextSystem& Window::text_system() {
  return app_.text_system();
}
void Window::set_root(std::shared_ptr<View> view) {
  impl_->root_view = std::move(view);
  impl_->root_sub.reset();
  refresh();
}
void Window::set_root_with(std::shared_ptr<View> view, Subscription sub) {
  impl_->root_view = std::move(view);
  impl_->root_sub = std::move(sub);
  refresh();
}
void Window::refresh() {
  impl_->dirty = true;
  app_.platform().wake();
}
bool Window::needs_frame() const {
  return !impl_->closed && (impl_->dirty || impl_->anim);
}
void Window::request_animation_frame() {
  impl_->anim = true;
  app_.platform().wake();
}
void Window::on_next_frame(std::function<void()> f) {
  impl_->next_frame.push_back(std::move(f));
  refresh();
}

void Window::draw() {
  if (impl_->closed) return;
  impl_->dirty = false;
  impl_->anim = false;
  impl_->build_frame();
  impl_->paint_frame();
  impl_->after_frame();
}

tl::expected<Image, Error> Window::render_image(bool with_window_controls) {
  if (impl_->closed) return tl::unexpected(Error::window_gone());
  if (!impl_->frame || impl_->dirty) draw();
  if (!impl_->surface) return tl::unexpected(Error("кадр не нарисован"));
  if (with_window_controls && impl_->present_surface) return image_from_surface(impl_->present_surface);
  return image_from_surface(impl_->surface);
}

tl::expected<Image, Error> Window::draw_now() {
  if (impl_->closed) return tl::unexpected(Error::window_gone());
  draw();
  return render_image(false);
}

tl::expected<Image, Error> Window::screen_image() {
  if (impl_->closed) return tl::unexpected(Error::window_gone());
  return impl_->pw->read_back();
}

std::uint64_t Window::frame_count() const {
  return impl_->frames;
}
Size Window::viewport_size() const {
  return impl_->pw->logical_size();
}
float Window::scale_factor() const {
  return impl_->pw->scale();
}
bool Window::is_active() const {
  return impl_->active && impl_->pw->active();
}
RendererInfo Window::renderer_info() const {
  return impl_->pw->renderer_info();
}
Point Window::mouse_position() const {
  return impl_->mouse;
}
Modifiers Window::modifiers() const {
  return impl_->mods;
}
const ResolvedText& Window::default_text_style() const {
  return impl_->default_text;
}
void Window::set_default_text_style(const ResolvedText& t) {
  impl_->default_text = t;
  refresh();
}
void Window::set_title(const std::string& title) {
  impl_->pw->set_title(title);
}
void Window::activate() {
  impl_->pw->raise();
  impl_->active = true;
}
void Window::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  impl_->pw->close();
  app_.platform().window_closed(*this);
}
bool Window::closed() const {
  return impl_->closed;
}
bool Window::usable() const {
  return !impl_->closed && !app_.quitting();
}
void Window::minimize() {
  impl_->pw->minimize();
}
void Window::toggle_maximize() {
  impl_->pw->toggle_maximize();
}
void Window::resize(Size s) {
  impl_->pw->resize(s);
  refresh();
}

void Window::focus(const FocusHandle& h) {
  if (impl_->focus && *impl_->focus == h) return;
  impl_->focus = h;
  impl_->focus_visible = false;
  refresh();
}
void Window::blur() {
  if (!impl_->focus) return;
  impl_->focus.reset();
  impl_->focus_visible = false;
  refresh();
}
std::optional<FocusHandle> Window::focused() const {
  return impl_->focus;
}
bool Window::focus_visible() const {
  return impl_->focus_visible;
}

bool FocusHandle::contains_focused(const Window& w) const {
  auto& im = const_cast<Window&>(w).impl();
  if (!im.focus) return false;
  if (*im.focus == *this) return true;
  for (Node* n = im.focused_node(); n; n = n->c.parent)
    if (n->c.focus && *n->c.focus == *this) return true;
  return false;
}

namespace {
void move_focus(Window::Impl& im, int dir) {
  if (!im.frame) return;
  std::vector<Node*> order;
  for (Node* n : im.frame->focusables) {
    bool dup = false;
    for (Node* o : order)
      if (*o->c.focus == *n->c.focus) dup = true;
    if (!dup) order.push_back(n);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](Node* a, Node* b) { return a->c.focus->tab_index() < b->c.focus->tab_index(); });
  if (order.empty()) return;
  int at = -1;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (im.focus && *order[i]->c.focus == *im.focus) at = int(i);
  int n = int(order.size());
  int next = at < 0 ? (dir > 0 ? 0 : n - 1) : ((at + dir) % n + n) % n;
  im.focus = *order[std::size_t(next)]->c.focus;
  im.focus_visible = true;
  im.self->refresh();
}
}  // namespace

void Window::focus_next() {
  move_focus(*impl_, 1);
}
void Window::focus_prev() {
  move_focus(*impl_, -1);
}

void Window::stop_propagation() {
  impl_->stop = true;
}
void Window::propagate() {
  impl_->propagate = true;
}

bool Window::dispatch_mouse_move(const MouseMoveEvent& e) {
  auto& im = *impl_;
  im.mouse = e.position;
  im.mouse_in = true;
  im.mods = e.modifiers;
  if (!im.frame) return false;
  im.begin_dispatch();
  int ch = im.control_at(e.position) >= 0 ? 0 : -1;
  if (ch != im.control_hover) {
    im.control_hover = ch;
    if (!app_.platform().headless()) impl_->dirty = true;
  }
  im.update_hover(true);
  bool ran = false;
  im.stop = false;
  auto nodes = im.frame->nodes;
  for (auto it = nodes.rbegin(); it != nodes.rend() && !im.stop; ++it)
    for (auto& h : (*it)->on_mouse_move) {
      h(e, *this);
      ran = true;
      if (im.stop) break;
    }
  im.update_cursor();
  im.end_dispatch();
  return ran;
}

bool Window::dispatch_mouse_down(const MouseDownEvent& e) {
  auto& im = *impl_;
  im.mouse = e.position;
  im.mouse_in = true;
  im.mods = e.modifiers;
  if (!im.frame) return false;
  if (im.tip_shown || im.tip_timer) {
    if (im.tip_timer) app_.executor().cancel_timer(im.tip_timer);
    im.tip_timer = 0;
    if (im.tip_shown) refresh();
    im.tip_shown = false;
  }
  if (e.button == MouseButton::left && im.control_at(e.position) >= 0) {
    im.control_pressed = im.control_at(e.position);
    return true;
  }
  im.begin_dispatch();
  auto list = im.hit(e.position);
  bool ran = false;
  if (!list.empty()) {
    // Focus goes to the innermost focusable element around the pointer.
    for (Node* n = list.front(); n; n = n->c.parent)
      if (n->c.focus) {
        if (!im.focus || !(*im.focus == *n->c.focus) || im.focus_visible) {
          im.focus = *n->c.focus;
          refresh();
        }
        im.focus_visible = false;
        break;
      }
  }
  im.pressed.clear();
  bool active_styles = false;
  for (Node* n : list) {
    im.pressed.insert(n->c.key);
    if (!n->active.empty()) active_styles = true;
  }
  im.pressed_button = e.button;
  im.click_key = 0;
  if (e.button == MouseButton::left)
    for (Node* n : list)
      if (!n->on_click.empty()) {
        im.click_key = n->c.key;
        break;
      }
  im.last_down = e;
  im.stop = false;
  for (Node* n : list) {
    for (auto& [b, h] : n->on_mouse_down)
      if (b == e.button) {
        h(e, *this);
        ran = true;
        if (im.stop) break;
      }
    if (im.stop) break;
  }
  if (active_styles) refresh();
  im.end_dispatch();
  return ran;
}

bool Window::dispatch_mouse_up(const MouseUpEvent& e) {
  auto& im = *impl_;
  im.mouse = e.position;
  im.mods = e.modifiers;
  if (!im.frame) return false;
  if (im.control_pressed >= 0) {
    int c = im.control_pressed;
    im.control_pressed = -1;
    if (e.button == MouseButton::left && im.control_at(e.position) == c) {
      if (c == 0)
        close();
      else if (c == 1)
        minimize();
      else
        toggle_maximize();
    }
    return true;
  }
  im.begin_dispatch();
  auto list = im.hit(e.position);
  std::unordered_set<Node*> over(list.begin(), list.end());
  bool ran = false;
  im.stop = false;
  for (Node* n : list) {
    for (auto& [b, h] : n->on_mouse_up)
      if (b == e.button) {
        h(e, *this);
        ran = true;
        if (im.stop) break;
      }
    if (im.stop) break;
  }
  auto nodes = im.frame->nodes;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    if (!over.count(*it))
      for (auto& [b, h] : (*it)->on_mouse_up_out)
        if (b == e.button) {
          h(e, *this);
          ran = true;
        }
  if (e.button == MouseButton::left && im.click_key) {
    for (Node* n : list)
      if (!n->on_click.empty()) {
        if (n->c.key == im.click_key) {
          ClickEvent ce{im.last_down, e};
          for (auto& h : n->on_click) h(ce, *this);
          ran = true;
        }
        break;
      }
  }
  bool active_styles = false;
  if (im.frame)
    for (Node* n : im.frame->nodes)
      if (!n->active.empty() && im.pressed.count(n->c.key)) active_styles = true;
  im.pressed.clear();
  im.pressed_button.reset();
  im.click_key = 0;
  if (active_styles) refresh();
  im.end_dispatch();
  return ran;
}

bool Window::dispatch_scroll(const ScrollWheelEvent& e) {
  auto& im = *impl_;
  if (!im.frame) return false;
  im.begin_dispatch();
  auto list = im.hit(e.position);
  bool ran = false;
  im.stop = false;
  for (Node* n : list) {
    for (auto& h : n->on_scroll) {
      h(e, *this);
      ran = true;
      if (im.stop) break;
    }
    if (im.stop) break;
  }
  if (!im.stop)
    for (Node* n : list) {
      if (n->c.style.overflow_y != Overflow::scroll || n->c.scroll_max <= 0) continue;
      float off = std::clamp(n->c.scroll_y + e.delta.y, -n->c.scroll_max, 0.f);
      if (off != n->c.scroll_y) {
        if (n->scroll)
          n->scroll->set_offset({n->scroll->offset().x, off});
        else
          im.scroll_offsets[n->c.key] = off;
        refresh();
        ran = true;
      }
      break;
    }
  im.end_dispatch();
  return ran;
}

bool Window::dispatch_action(const Action& a) {
  auto& im = *impl_;
  im.begin_dispatch();
  bool handled = false;
  for (Node* n : im.focus_path()) {
    for (auto& h : n->on_action) {
      if (h.name != a.name()) continue;
      im.propagate = false;
      h.fn(a, *this);
      if (!im.propagate) {
        handled = true;
        break;
      }
    }
    if (handled) break;
  }
  if (!handled) handled = app_.dispatch_global_action(a);
  im.end_dispatch();
  return handled;
}

bool Window::dispatch_keystroke(const Keystroke& k, bool repeat) {
  auto& im = *impl_;
  im.begin_dispatch();
  auto path = im.focus_path();
  struct Cand {
    int depth;
    std::size_t index;
    const KeyBinding* b;
  };
  std::vector<Cand> cands;
  const auto& bindings = app_.key_bindings();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const auto& b = bindings[i];
    if (!(b.keystroke == k)) continue;
    int depth = -1;
    if (!b.context.empty()) {
      for (std::size_t j = 0; j < path.size(); ++j)
        if (path[j]->key_context == b.context) {
          depth = int(path.size() - 1 - j);
          break;
        }
      if (depth < 0) continue;
    }
    cands.push_back({depth, i, &b});
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.index > b.index;
  });
  bool handled = false;
  for (auto& c : cands)
    if (dispatch_action(*c.b->action)) {
      handled = true;
      break;
    }
  if (!handled) {
    im.stop = false;
    KeyDownEvent ev{k, repeat};
    for (Node* n : path) {
      for (auto& h : n->on_key_down) {
        h(ev, *this);
        handled = true;
        if (im.stop) break;
      }
      if (im.stop) break;
    }
  }
  im.end_dispatch();
  return handled;
}

std::shared_ptr<InputHandler> Window::input_handler() const {
  auto& im = *impl_;
  if (!im.focus || !im.frame) return nullptr;
  for (auto& r : im.frame->inputs)
    if (r.focus == *im.focus) return r.handler;
  return nullptr;
}
bool Window::has_input_handler() const {
  return bool(input_handler());
}

void Window::dispatch_text_input(std::string_view text) {
  if (text.empty()) return;
  if (auto h = input_handler()) {
    impl_->begin_dispatch();
    h->replace_text_in_range(std::nullopt, text);
    impl_->end_dispatch();
  }
}

void Window::dispatch_text_editing(std::string_view text, int cursor_start, int cursor_length) {
  auto h = input_handler();
  if (!h) return;
  if (text.empty() && !h->marked_text_range()) return;
  // Character counts of the composition to UTF-16 units.
  auto units = [&](int chars) {
    std::size_t u = 0;
    int c = 0;
    for (std::size_t i = 0; i < text.size() && c < chars;) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      u += len == 4 ? 2 : 1;
      i += std::size_t(len);
      ++c;
    }
    return u;
  };
  std::optional<Range16> sel;
  if (!text.empty()) {
    std::size_t s = units(std::max(0, cursor_start));
    sel = Range16{s, units(std::max(0, cursor_start) + std::max(0, cursor_length))};
  }
  impl_->begin_dispatch();
  h->replace_and_mark_text_in_range(std::nullopt, text, sel);
  impl_->end_dispatch();
}

void Window::mouse_left_window() {
  impl_->mouse_in = false;
  if (impl_->control_hover >= 0) {
    impl_->control_hover = -1;
    impl_->dirty = true;
  }
  if (impl_->frame) impl_->update_hover(true);
}

void Window::set_active(bool a) {
  if (impl_->active == a) return;
  impl_->active = a;
  refresh();
}

std::vector<Window::ElementInfo> Window::find_all(const ElementId& id) {
  if (!impl_->frame || impl_->dirty) draw();
  std::vector<ElementInfo> out;
  if (!impl_->frame) return out;
  for (Node* n : impl_->frame->nodes) {
    if (!n->id || !(*n->id == id)) continue;
    ElementInfo info;
    info.id = *n->id;
    info.bounds = n->c.bounds;
    info.style = n->c.style;
    info.text_style = n->c.text;
    info.text = collect_text(n);
    info.hovered = impl_->hovered.count(n->c.key) > 0;
    info.focused = n->c.focus && impl_->focus && *n->c.focus == *impl_->focus;
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<Window::ElementInfo> Window::find(const ElementId& id) {
  auto all = find_all(id);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<ScrollHandle> Window::scroll_state(const ElementId& id) {
  if (!impl_->frame || impl_->dirty) draw();
  for (Node* n : impl_->frame->nodes) {
    if (!n->id || !(*n->id == id)) continue;
    if (n->scroll) return *n->scroll;
    ScrollHandle h;
    h.state()->offset = {0, n->c.scroll_y};
    h.state()->bounds = n->c.bounds;
    h.state()->max_offset = {0, n->c.scroll_max};
    return h;
  }
  return std::nullopt;
}

std::string Error::chain() const {
  std::string s = message;
  for (auto c = cause; c; c = c->cause) s += ": " + c->message;
  return s;
}

}  // namespace ui
