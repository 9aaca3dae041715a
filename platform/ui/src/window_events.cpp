// Input: hit testing, hover, cursor and tooltip tracking, focus order, and the dispatch of
// mouse, wheel, key, action and text events to the elements of the last frame.
#include <algorithm>
#include <unordered_set>

#include "window_impl.hpp"

namespace ui {

// Turns platform input into handler calls on the nodes of the last painted frame: hit() finds the
// pointer's targets and focus_path() the keyboard's, both innermost first. A new frame brings a
// new tree, so state that must outlast one (hovered, pressed, click_key, tip_key) is kept as keys,
// not pointers. Handlers run between begin_dispatch() and end_dispatch(), which keep a replaced
// frame alive until the outermost dispatch ends. A mouse down records the pressed keys, button and
// click target that later moves and the mouse up read. A left press on our own window buttons
// never reaches the tree.
int Window::Impl::control_at(Point p) const {
  if (!options.borderless || !options.controls_at || app->platform().headless()) return -1;
  return detail::WindowButtons::at(*options.controls_at, p);
}

// Dispatches nest: dispatch_keystroke() calls dispatch_action(), so the depth goes 1, 2, 1, 0.
// Replaced frames are freed only at 0, since outer loops still hold raw pointers to their nodes.
void Window::Impl::end_dispatch() {
  if (--dispatch_depth == 0) retired.clear();
}

// Null also when something has focus but was not painted in this frame. If several nodes share the
// handle, the first in paint order wins.
Node* Window::Impl::focused_node() const {
  if (!focus || !frame) return nullptr;
  for (Node* n : frame->nodes)
    if (n->c.focus && *n->c.focus == *focus) return n;
  return nullptr;
}

std::vector<Node*> Window::Impl::focus_path() const {
  std::vector<Node*> path;
  if (!frame) return path;
  // With nothing focused, or the focused element not painted, the path is just the root, so
  // actions and keys still reach handlers there.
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
  // An occluding node ends the search above before its own ancestors, which were painted earlier,
  // are reached. They are added here, even when the pointer is outside their box. The count is
  // fixed first because the loop appends to the list it walks.
  std::size_t direct = out.size();
  for (std::size_t i = 0; i < direct; ++i)
    for (Node* a = out[i]->c.parent; a; a = a->c.parent)
      if (a->c.paint_index >= 0 && seen.insert(a).second) out.push_back(a);
  // A parent gets its index before its children, so descending order puts inner nodes before outer
  // ones; the dispatch loops rely on this for bubbling.
  std::sort(out.begin(), out.end(), [](Node* a, Node* b) { return a->c.paint_index > b->c.paint_index; });
  return out;
}

void Window::Impl::update_hover(bool from_move) {
  std::unordered_set<std::uint64_t> now;
  if (mouse_in)
    for (Node* n : hit(mouse)) now.insert(n->c.key);
  if (now == hovered) return;
  bool repaint = false;
  // Only elements entered or left can cause a repaint. With {1, 2} before and {2, 3} now, keys 3
  // and 1 are checked and 2 is not.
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
  // The same owner keeps its running delay or visible tooltip. After a mouse down has cleared
  // both, this test fails, so a later hover change starts the delay again.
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
// Moves the focus one step through the tab stops of the last frame, wrapping at both ends. Equal
// tab indexes keep paint order because the sort is stable.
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
  // Without a current stop, forward starts at the first and backward at the last. Adding n keeps
  // the remainder from being negative: with n = 3, at = 0 and dir = -1 it is (-1 + 3) % 3 = 2.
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
// The opposite default to stop_propagation(): an action ends at the first element handler that
// runs, unless that handler calls this to pass it on.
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
  // A copy, because a handler may cause a new frame and im.frame->nodes would then be another
  // list. Move handlers run on all painted nodes, not just those under the pointer.
  auto nodes = im.frame->nodes;
  for (auto it = nodes.rbegin(); it != nodes.rend() && !im.stop; ++it)
    for (auto& h : (*it)->on_mouse_move) {
      h(e, *this);
      ran = true;
      if (im.stop) break;
    }
  if (im.pressed_button && !im.stop) {
    // Only the elements under the pointer on which the held button went down.
    for (Node* n : im.hit(e.position)) {
      if (n->on_held_move.empty() || !im.pressed.count(n->c.key)) continue;
      HeldMoveEvent he{e.position, *im.pressed_button, e.modifiers, n->c.bounds};
      for (auto& h : n->on_held_move) {
        h(he, *this);
        ran = true;
        if (im.stop) break;
      }
      if (im.stop) break;
    }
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
  // The press is only remembered; dispatch_mouse_up() acts if the release is on the same button.
  // Returning before begin_dispatch() leaves the depth balanced.
  if (e.button == MouseButton::left && im.control_at(e.position) >= 0) {
    im.control_pressed = im.control_at(e.position);
    return true;
  }
  im.begin_dispatch();
  auto list = im.hit(e.position);
  bool ran = false;
  if (!list.empty()) {
    // Focus goes to the innermost focusable element around the pointer, unless an element on
    // the way asks to leave it where it is.
    for (Node* n = list.front(); n; n = n->c.parent)
      if (n->keep_focus) {
        break;
      } else if (n->c.focus) {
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
  // The click target is the innermost hit node with a click handler, kept by key because the tree
  // may be rebuilt before the release.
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
  // A release after a press on a window button is used up here wherever it happens; moving off the
  // button before letting go cancels the action.
  if (im.control_pressed >= 0) {
    int c = im.control_pressed;
    im.control_pressed = -1;
    if (e.button == MouseButton::left && im.control_at(e.position) == c) {
      if (c == 0)
        request_close();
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
  // A click needs press and release to find the same innermost clickable node. If another
  // clickable node is now innermost, its key differs and the search ends without trying the outer
  // ones.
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
      // Offsets run from -scroll_max to 0. At -90 with a delta of -20 and a maximum of 100, -110
      // is clamped to -100.
      float off = std::clamp(n->c.scroll_y + e.delta.y, -n->c.scroll_max, 0.f);
      if (off != n->c.scroll_y) {
        if (n->scroll)
          n->scroll->set_offset({n->scroll->offset().x, off});
        else
          im.scroll_offsets[n->c.key] = off;
        refresh();
        ran = true;
      }
      // The innermost scrollable element takes the wheel even at its limit, so outer ones do not
      // move.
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
          // Depth counts from the root, so an inner context is larger: in a path of 4, the focused
          // node (j = 0) gets 3 and the root 0. Bindings without a context keep -1.
          depth = int(path.size() - 1 - j);
          break;
        }
      if (depth < 0) continue;
    }
    cands.push_back({depth, i, &b});
  }
  // Deeper contexts go first, and at equal depth the binding later in the list, so it overrides
  // earlier ones.
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.index > b.index;
  });
  bool handled = false;
  for (auto& c : cands)
    if (dispatch_action(*c.b->action)) {
      handled = true;
      break;
    }
  // Raw key handlers see only keys that no binding's action handled. Running one counts as
  // handling the key; stop just decides whether further handlers get it too.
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
  // Inputs are registered through PaintContext::handle_input() while custom elements paint, so a
  // focused element has a handler only once painted.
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
    // Walks the UTF-8 text by lead byte; a four-byte character needs a surrogate pair. For the
    // letter a followed by an emoji, 2 characters give 1 + 2 = 3 units. A count past the end stops
    // at the end.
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
  // With mouse_in off, update_hover() compares against an empty set, so all hovered elements count
  // as left.
  if (impl_->frame) impl_->update_hover(true);
}

void Window::set_active(bool a) {
  if (impl_->active == a) return;
  impl_->active = a;
  refresh();
}

}  // namespace ui
