// Windows: the root view, frame scheduling, window facts and operations, and queries on
// the last frame. Looks are resolved in window_resolve.cpp, frames drawn in
// window_paint.cpp and input dispatched in window_events.cpp.
#include <algorithm>

#include "window_impl.hpp"

namespace ui {

namespace {

// Joins the text nodes below n in document order with single spaces. Hidden children and empty
// pieces add nothing, so "OK", "" and "Cancel" give "OK Cancel". Whether n itself is hidden is not
// checked.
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

Window::Impl::~Impl() {
  // The surfaces and SVG handles are held as raw pointers, so they are released by hand here. An
  // SVG entry may be null.
  if (surface) cairo_surface_destroy(surface);
  for (auto& [k, h] : svgs)
    if (h) g_object_unref(h);
  for (auto& [k, s] : svg_masks) cairo_surface_destroy(s);
}

// Runs at the end of every draw, painted or not. It ages per-element state, hands over the
// next-frame callbacks, then brings hover, cursor, drag areas and text input in line with the
// frame just built.
void Window::Impl::after_frame() {
  ++frames;
  for (auto it = implicit_focus.begin(); it != implicit_focus.end();)
    it = it->second.seen < frames ? implicit_focus.erase(it) : std::next(it);
  // Scroll offsets of containers that left the screen are forgotten after a while.
  if (scroll_offsets.size() > 64)
    for (auto it = scroll_seen.begin(); it != scroll_seen.end();) {
      // A container last seen in frame 100 is forgotten at frame 701. The offset and its time
      // stamp go together, so the two maps stay in step.
      if (frames > it->second + 600) {
        scroll_offsets.erase(it->first);
        it = scroll_seen.erase(it);
      } else {
        ++it;
      }
    }
  // The callbacks are posted to the executor rather than called here. The clear is needed because
  // a moved-from list has no guaranteed contents.
  auto callbacks = std::move(next_frame);
  next_frame.clear();
  for (auto& f : callbacks) app->executor().post(std::move(f));
  if (mouse_in) update_hover(false);
  update_cursor();
  pw->set_drag_areas(frame->drag_areas, frame->drag_holes);
  auto handler = self->input_handler();
  // Stays empty unless the handler has a selection and its input is in this frame; the platform is
  // then told that text input is on but gets no caret position.
  std::optional<Bounds> caret;
  if (handler) {
    if (auto sel = handler->selected_text_range()) {
      for (auto& r : frame->inputs)
        if (r.handler == handler) caret = handler->bounds_for_range(sel->range, r.bounds);
    }
  }
  pw->set_text_input(bool(handler), caret);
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
// Also drops the subscription that came with the previous root, unlike set_root_with, which
// replaces it.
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
// Marks the window and wakes the platform loop; nothing is drawn here. The drawing follows once
// needs_frame is seen to be true.
void Window::refresh() {
  impl_->dirty = true;
  app_.platform().wake();
}
bool Window::needs_frame() const {
  return !impl_->closed && (impl_->dirty || impl_->anim);
}
// Lasts for one frame, since draw clears the flag: a running animation has to ask again each time.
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
  // Both flags are cleared before building, so a refresh or animation request made while the frame
  // is being built counts towards the next one.
  impl_->dirty = false;
  impl_->anim = false;
  const bool painted = impl_->build_frame();
  // An unchanged frame reaches the screen only when the screen lost the last one or our window
  // buttons changed.
  if (painted || impl_->exposed || impl_->control_hover != impl_->presented_controls) impl_->paint_frame();
  impl_->after_frame();
}

// Reuses the last frame if it is current and draws first if not. The window buttons are part of
// the surface, so leaving them out means copying back the pixels saved from under them.
tl::expected<Image, Error> Window::render_image(bool with_window_controls) {
  if (impl_->closed) return tl::unexpected(Error::window_gone());
  if (!impl_->frame || impl_->dirty) draw();
  if (!impl_->surface) return tl::unexpected(Error("кадр не нарисован"));
  Image img = image_from_surface(impl_->surface);
  const auto& under = impl_->under_controls;
  if (!with_window_controls && under.drawn) {
    // The view's own pixels where our buttons are.
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(under.pixels.data()),
                                                            CAIRO_FORMAT_ARGB32, under.x1 - under.x0,
                                                            under.y1 - under.y0, (under.x1 - under.x0) * 4);
    Image patch = image_from_surface(s);
    cairo_surface_destroy(s);
    // Copies row by row, four bytes per pixel. With x0 2, y0 1 and an image 10 wide, the first row
    // lands at byte (10 + 2) * 4 = 48.
    for (int y = 0; y < patch.height; ++y)
      std::copy_n(patch.rgba.begin() + std::ptrdiff_t(y) * patch.width * 4, patch.width * 4,
                  img.rgba.begin() + (std::ptrdiff_t(under.y0 + y) * img.width + under.x0) * 4);
  }
  return img;
}

// Draws even when nothing is marked dirty, unlike render_image.
tl::expected<Image, Error> Window::draw_now() {
  if (impl_->closed) return tl::unexpected(Error::window_gone());
  draw();
  return render_image(false);
}

// Reads from the platform window rather than from the surface we painted.
tl::expected<Image, Error> Window::screen_image() {
  if (impl_->closed) return tl::unexpected(Error::window_gone());
  return impl_->pw->read_back();
}

std::uint64_t Window::frame_count() const {
  return impl_->frames;
}
const FrameTimes& Window::last_frame_times() const {
  return impl_->times;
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
  // Set before the platform window is closed, so a close reached again from there returns at once.
  impl_->closed = true;
  impl_->pw->close();
  app_.platform().window_closed(*this);
}
// The first handler to return false keeps the window open, and the ones after it are not asked.
// Returns true if the window is closed, including when it already was.
bool Window::request_close() {
  if (impl_->closed) return true;
  // Copied: a handler may add another one.
  auto handlers = impl_->should_close;
  for (auto& h : handlers)
    if (!h(*this)) return false;
  close();
  return true;
}
void Window::on_should_close(std::function<bool(Window&)> f) {
  impl_->should_close.push_back(std::move(f));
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

// Focusing the same handle again changes nothing and costs no frame. A real change resets
// focus_visible.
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

// Draws first if the last frame is stale, so results reflect current state. Several nodes may
// share an id; they come in the frame's node order, which makes find return the first. The infos
// are copies and do not point into the frame.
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
    // A node without its own handle gets a new one filled with its current position and limits, a
    // snapshot: changing it does not scroll the node.
    ScrollHandle h;
    h.state()->offset = {0, n->c.scroll_y};
    h.state()->bounds = n->c.bounds;
    h.state()->max_offset = {0, n->c.scroll_max};
    return h;
  }
  return std::nullopt;
}

// Joins messages from the outermost to the root cause, as in "open: read: denied".
std::string Error::chain() const {
  std::string s = message;
  for (auto c = cause; c; c = c->cause) s += ": " + c->message;
  return s;
}

}  // namespace ui
