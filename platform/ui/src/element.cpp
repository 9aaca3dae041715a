/*
 * Builds the element tree that a window works from. An Element is a thin handle on a shared Node:
 * the setters write into that node and return the Element so that calls chain, and the free
 * functions at the end make nodes of the different kinds. Focus, scroll and bounds handles keep
 * their state behind a shared pointer, and a node stores the handle it is given. Nothing is laid
 * out, drawn or dispatched here; callbacks are only recorded.
 */
#include <atomic>

#include <fmt/format.h>

#include "ui/element.hpp"
#include "ui/window.hpp"

namespace ui {

std::string ElementId::to_string() const {
  // Name "row" with index 3 gives "row[3]"; without an index it is just "row".
  return index ? fmt::format("{}[{}]", name, *index) : name;
}

struct FocusHandle::State {
  std::uint64_t id;
  int tab_index = 0;
  bool tab_stop = false;
};

namespace {
// Atomic, so handles made on different threads get different ids. Counting starts at 1, which
// leaves 0 unused.
std::atomic<std::uint64_t> g_next_focus{1};
}

FocusHandle::FocusHandle() : s_(std::make_shared<State>()) {
  s_->id = g_next_focus++;
}
std::uint64_t FocusHandle::id() const {
  return s_->id;
}
int FocusHandle::tab_index() const {
  return s_->tab_index;
}
bool FocusHandle::tab_stop() const {
  return s_->tab_stop;
}
FocusHandle& FocusHandle::set_tab_index(int i) {
  s_->tab_index = i;
  return *this;
}
FocusHandle& FocusHandle::set_tab_stop(bool s) {
  s_->tab_stop = s;
  return *this;
}
// False when nothing in the window has focus.
bool FocusHandle::is_focused(const Window& w) const {
  auto f = w.focused();
  return f && *f == *this;
}
void FocusHandle::focus(Window& w) const {
  w.focus(*this);
}

ScrollHandle::ScrollHandle() : s_(std::make_shared<State>()) {}
Point ScrollHandle::offset() const {
  return s_->offset;
}
void ScrollHandle::set_offset(Point p) {
  // Stored as given: no clamping to max_offset() happens here.
  s_->offset = p;
}
Bounds ScrollHandle::bounds() const {
  return s_->bounds;
}
Size ScrollHandle::max_offset() const {
  return s_->max_offset;
}

BoundsHandle::BoundsHandle() : s_(std::make_shared<State>()) {}
Bounds BoundsHandle::bounds() const {
  return s_->bounds;
}
bool BoundsHandle::placed() const {
  return s_->placed;
}

Element::Element() : n_(std::make_shared<detail::Node>()) {}

Element& Element::id(ElementId id) {
  n_->id = std::move(id);
  return *this;
}
// Shares the child's node instead of copying it. Setters called on `e` afterwards still change
// this tree, and an element added to two parents is one node in both.
Element& Element::child(const Element& e) {
  n_->children.push_back(e.n_);
  return *this;
}
Element& Element::child(std::string_view t) {
  return child(text(t));
}
Element& Element::children(const std::vector<Element>& es) {
  for (auto& e : es) child(e);
  return *this;
}
// Style callbacks add up: a second call appends another one and does not replace the first. The
// event handlers below work the same way, while single values such as id, group, tooltip or the
// tracked handles are overwritten.
Element& Element::hover(std::function<void(StyleRef)> f) {
  n_->hover.push_back(std::move(f));
  return *this;
}
Element& Element::active(std::function<void(StyleRef)> f) {
  n_->active.push_back(std::move(f));
  return *this;
}
Element& Element::focus_visible(std::function<void(StyleRef)> f) {
  n_->focus_visible.push_back(std::move(f));
  return *this;
}
Element& Element::focused(std::function<void(StyleRef)> f) {
  n_->focused.push_back(std::move(f));
  return *this;
}
Element& Element::group(std::string name) {
  n_->group = std::move(name);
  return *this;
}
Element& Element::group_hover(std::string name, std::function<void(StyleRef)> f) {
  // The name is stored with the callback, so one element can react to several groups.
  n_->group_hover.emplace_back(std::move(name), std::move(f));
  return *this;
}
Element& Element::on_click(detail::Handler<ClickEvent> f) {
  n_->on_click.push_back(std::move(f));
  return *this;
}
Element& Element::on_mouse_down(MouseButton b, detail::Handler<MouseDownEvent> f) {
  // The button is kept beside its handler; several handlers for one button stay in the order they
  // were added.
  n_->on_mouse_down.emplace_back(b, std::move(f));
  return *this;
}
Element& Element::on_mouse_up(MouseButton b, detail::Handler<MouseUpEvent> f) {
  n_->on_mouse_up.emplace_back(b, std::move(f));
  return *this;
}
Element& Element::on_mouse_up_out(MouseButton b, detail::Handler<MouseUpEvent> f) {
  n_->on_mouse_up_out.emplace_back(b, std::move(f));
  return *this;
}
Element& Element::on_mouse_move(detail::Handler<MouseMoveEvent> f) {
  n_->on_mouse_move.push_back(std::move(f));
  return *this;
}
Element& Element::on_held_move(detail::Handler<HeldMoveEvent> f) {
  n_->on_held_move.push_back(std::move(f));
  return *this;
}
Element& Element::on_scroll_wheel(detail::Handler<ScrollWheelEvent> f) {
  n_->on_scroll.push_back(std::move(f));
  return *this;
}
Element& Element::occlude() {
  n_->occlude = true;
  return *this;
}
Element& Element::window_drag_area() {
  n_->drag_area = true;
  return *this;
}
Element& Element::tooltip(std::function<Element(Window&)> build) {
  // The element is built only when this wrapper is called. Returning its node is enough, since the
  // shared pointer outlives the temporary Element.
  n_->tooltip = [build = std::move(build)](Window& w) { return build(w).node(); };
  return *this;
}
Element& Element::key_context(std::string name) {
  n_->key_context = std::move(name);
  return *this;
}
Element& Element::track_focus(const FocusHandle& h) {
  n_->focus = h;
  return *this;
}
Element& Element::focusable(int tab_index) {
  // Only records the request and the index on the node; no FocusHandle is made here.
  n_->implicit_focus = true;
  n_->implicit_tab_index = tab_index;
  return *this;
}
// The value stays on the node and is also written through to a handle that track_focus() has
// already set. That changes the handle's shared state, not just this element.
Element& Element::tab_stop(bool stop) {
  n_->implicit_tab_stop = stop;
  if (n_->focus) n_->focus->set_tab_stop(stop);
  return *this;
}
Element& Element::keep_focus_on_click() {
  n_->keep_focus = true;
  return *this;
}
Element& Element::on_key_down(detail::Handler<KeyDownEvent> f) {
  n_->on_key_down.push_back(std::move(f));
  return *this;
}
Element& Element::on_action_named(std::string name, std::function<void(const Action&, Window&)> f) {
  n_->on_action.push_back({std::move(name), std::move(f)});
  return *this;
}
Element& Element::track_scroll(const ScrollHandle& h) {
  n_->scroll = h;
  return *this;
}
Element& Element::track_bounds(const BoundsHandle& h) {
  n_->bounds_handle = h;
  return *this;
}

Element div() {
  Element e;
  return e;
}
Element text(std::string_view s) {
  Element e;
  e.node()->kind = detail::NodeKind::text;
  // Copies the characters, so the view has to live only for this call.
  e.node()->text = std::string(s);
  return e;
}
Element styled_text(std::string_view s, std::vector<TextRun> runs) {
  Element e = text(s);
  // The runs are stored as given, without being checked against the length of the text.
  e.node()->runs = std::move(runs);
  return e;
}
Element svg(std::string_view path) {
  Element e;
  e.node()->kind = detail::NodeKind::svg;
  // Only the path is kept; nothing is loaded here, so a wrong path does not show at this point.
  e.node()->svg_path = std::string(path);
  return e;
}
Element custom(std::shared_ptr<CustomElement> c) {
  Element e;
  e.node()->kind = detail::NodeKind::custom;
  // The node shares ownership, which keeps the custom element alive as long as the tree.
  e.node()->custom = std::move(c);
  return e;
}
// Wraps the child in a node of its own that carries the priority; the child's node stays as it
// was.
Element deferred(const Element& child, int priority) {
  Element e;
  e.node()->kind = detail::NodeKind::deferred;
  e.node()->priority = priority;
  e.child(child);
  return e;
}
Element anchored(Point position, const Element& child, float margin) {
  Element e;
  e.node()->kind = detail::NodeKind::anchored;
  // Position and margin belong to the wrapper, so the child needs to know nothing of where it is
  // anchored.
  e.node()->anchor = position;
  e.node()->anchor_margin = margin;
  e.child(child);
  return e;
}

}  // namespace ui
