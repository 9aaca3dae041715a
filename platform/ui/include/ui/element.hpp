// The element tree. A view builds a fresh tree on every frame:
//
//   ui::div().id("login-submit").flex_row().items_center().gap(8).h(40).px(16)
//       .bg(ui::rgb(0x3CC8E6)).rounded(8).cursor_pointer().focusable()
//       .hover([](ui::StyleRef s) { s.bg(ui::rgb(0x62D6EE)); })
//       .on_click([](const ui::ClickEvent&, ui::Window& w) { ... })
//       .child(ui::text("Войти"));
//
// Elements are cheap shared handles: copying an Element refers to the same node. Hover,
// press, focus and scroll state is kept from frame to frame by element identity: the id
// together with the ids of its ancestors and its occurrence among equal ids, so an id that
// appears twice in one frame still names two separate elements.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "ui/action.hpp"
#include "ui/styled.hpp"

namespace ui {

class Window;
class PaintContext;
class InputHandler;

enum class MouseButton : unsigned char { left, right, middle };

struct MouseDownEvent {
  MouseButton button = MouseButton::left;
  Point position;
  Modifiers modifiers;
  int click_count = 1;
};
struct MouseUpEvent {
  MouseButton button = MouseButton::left;
  Point position;
  Modifiers modifiers;
};
struct MouseMoveEvent {
  Point position;
  Modifiers modifiers;
  std::optional<MouseButton> pressed;  // the button held while moving, if any
};
// A pointer move over an element while a mouse button that went down on it is held.
struct HeldMoveEvent {
  Point position;
  MouseButton button = MouseButton::left;
  Modifiers modifiers;
  Bounds bounds;  // the element's drawn rectangle, window coordinates
};
struct ScrollWheelEvent {
  Point position;
  Point delta;  // logical pixels; positive y scrolls towards the top of the content
  Modifiers modifiers;
};
struct ClickEvent {
  MouseDownEvent down;
  MouseUpEvent up;
};
struct KeyDownEvent {
  Keystroke keystroke;
  bool repeat = false;
};

// Element ids: a text, optionally with an index ("seg", 2) for repeated controls.
struct ElementId {
  std::string name;
  std::optional<std::int64_t> index;
  ElementId() = default;
  ElementId(std::string n) : name(std::move(n)) {}  // NOLINT
  ElementId(const char* n) : name(n) {}             // NOLINT
  ElementId(std::string_view n) : name(n) {}        // NOLINT
  ElementId(std::string n, std::int64_t i) : name(std::move(n)), index(i) {}
  std::string to_string() const;
  friend bool operator==(const ElementId&, const ElementId&) = default;
};

// A keyboard focus target. Copies refer to the same target.
class FocusHandle {
 public:
  FocusHandle();
  std::uint64_t id() const;
  int tab_index() const;
  bool tab_stop() const;
  FocusHandle& set_tab_index(int i);
  FocusHandle& set_tab_stop(bool s);
  bool is_focused(const Window& w) const;
  // True when this handle or an element inside the one that tracks it has the focus.
  bool contains_focused(const Window& w) const;
  void focus(Window& w) const;
  friend bool operator==(const FocusHandle& a, const FocusHandle& b) { return a.id() == b.id(); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The scroll position of a scroll container, owned by whoever wants to read or set it.
class ScrollHandle {
 public:
  ScrollHandle();
  // Zero or negative: how far the content is moved up.
  Point offset() const;
  void set_offset(Point p);
  // The container's bounds in window coordinates at the last frame.
  Bounds bounds() const;
  // The largest scroll distance (positive), from the last frame.
  Size max_offset() const;

  struct State {
    Point offset;
    Bounds bounds;
    Size max_offset;
  };
  std::shared_ptr<State> state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// Where an element was drawn: filled when the element is placed in each frame, so a handler
// can read the rectangle without drawing again.
class BoundsHandle {
 public:
  BoundsHandle();
  // Window coordinates at the last frame that drew the element.
  Bounds bounds() const;
  // False until a frame has placed the element.
  bool placed() const;

  struct State {
    Bounds bounds;
    bool placed = false;
  };
  std::shared_ptr<State> state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

struct Underline {
  float thickness = 1;
  std::optional<Color> color;  // the run's colour when unset
  friend bool operator==(const Underline&, const Underline&) = default;
};

// A run of text with its own look, over `len` bytes.
struct TextRun {
  std::size_t len = 0;
  std::optional<Color> color;
  std::optional<int> font_weight;
  std::optional<Underline> underline;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

// An element with its own layout request, prepaint and paint, for what the built-in
// elements cannot draw (the text field).
class CustomElement {
 public:
  virtual ~CustomElement() = default;
  // Fill in the element's style (size, flex item properties); no children.
  virtual void request_layout(Style& style, Window& window) = 0;
  // Runs after layout with the final bounds, before anything is painted.
  virtual void prepaint(const Bounds& bounds, Window& window) { (void)bounds, (void)window; }
  virtual void paint(const Bounds& bounds, PaintContext& cx) = 0;
  // Everything the element's paint depends on besides its bounds and text style, as text: two
  // frames whose element gives the same text paint the same pixels. None (the default) when it
  // cannot tell; the element is then painted in every frame.
  virtual std::optional<std::string> paint_state(const Bounds& bounds, Window& window) {
    (void)bounds, (void)window;
    return std::nullopt;
  }
};

namespace detail {

enum class NodeKind : unsigned char { div, text, svg, custom, deferred, anchored };

template <class E>
using Handler = std::function<void(const E&, Window&)>;

struct ActionHandler {
  std::string name;
  std::function<void(const Action&, Window&)> fn;
};

struct Node;

struct MeasureEntry {
  std::optional<float> kw, kh, aw, ah;
  Size size;
  float baseline;
};

// What a frame computes for a node: resolved looks, identity and geometry.
struct Computed {
  Node* parent = nullptr;
  std::uint64_t key = 0;    // identity across frames
  std::uint64_t scope = 0;  // identity scope for descendants with ids
  Style style;              // resolved for hover, press and focus
  ResolvedText text;
  Point rel;  // border-box origin relative to the parent's border box
  Size size;
  Bounds bounds;        // window coordinates
  Bounds clip;          // clip in force when painted, window coordinates
  float baseline = -1;  // from the top of the border box; negative when none
  float scroll_max = 0;
  float scroll_y = 0;
  int paint_index = -1;
  bool performed = false;
  // Whether the parent gave a size that percentages of children may resolve against.
  bool definite_w = false, definite_h = false;
  // Measurements of this frame under different constraints; a few suffice.
  std::array<MeasureEntry, 6> cache;
  std::uint8_t cached = 0;
  // The text's one-line measurement in this frame (the text system's entry), found once.
  const void* natural_text = nullptr;
  std::optional<FocusHandle> focus;  // explicit or kept by the window for this identity
};

struct Node {
  NodeKind kind = NodeKind::div;
  Style style;
  std::optional<ElementId> id;
  std::vector<std::shared_ptr<Node>> children;

  // Text and images.
  std::string text;
  std::vector<TextRun> runs;
  std::string svg_path;
  std::shared_ptr<CustomElement> custom;

  // Layers.
  int priority = 0;
  Point anchor;
  float anchor_margin = 8;

  // State-dependent looks.
  std::vector<std::function<void(StyleRef)>> hover, active, focus_visible, focused;
  std::vector<std::pair<std::string, std::function<void(StyleRef)>>> group_hover;
  std::string group;

  // Interaction.
  std::vector<Handler<ClickEvent>> on_click;
  std::vector<std::pair<MouseButton, Handler<MouseDownEvent>>> on_mouse_down;
  std::vector<std::pair<MouseButton, Handler<MouseUpEvent>>> on_mouse_up, on_mouse_up_out;
  std::vector<Handler<MouseMoveEvent>> on_mouse_move;
  std::vector<Handler<HeldMoveEvent>> on_held_move;
  std::vector<Handler<ScrollWheelEvent>> on_scroll;
  std::vector<Handler<KeyDownEvent>> on_key_down;
  std::vector<ActionHandler> on_action;
  std::string key_context;
  std::optional<FocusHandle> focus;
  bool implicit_focus = false;
  std::optional<int> implicit_tab_index;
  bool implicit_tab_stop = true;
  std::optional<ScrollHandle> scroll;
  std::optional<BoundsHandle> bounds_handle;
  bool keep_focus = false;
  std::function<std::shared_ptr<Node>(Window&)> tooltip;
  bool occlude = false;
  bool drag_area = false;

  Computed c;
};

}  // namespace detail

class Element : public Styled<Element> {
 public:
  Element();
  explicit Element(std::shared_ptr<detail::Node> n) : n_(std::move(n)) {}

  Style& style_ref() { return n_->style; }
  const std::shared_ptr<detail::Node>& node() const { return n_; }

  Element& id(ElementId id);
  Element& id(std::string name, std::int64_t index) { return id(ElementId(std::move(name), index)); }

  Element& child(const Element& e);
  Element& child(std::string_view text);
  Element& child(const char* text) { return child(std::string_view(text)); }
  Element& child(const std::string& text) { return child(std::string_view(text)); }
  Element& child(std::optional<Element> e) {
    if (e) child(*e);
    return *this;
  }
  Element& children(const std::vector<Element>& es);
  // Calls f(*this) when cond holds: `.when(disabled, [](Element& e) { e.opacity(.45f); })`.
  template <class F>
  Element& when(bool cond, F&& f) {
    if (cond) f(*this);
    return *this;
  }

  // Looks for states; each runs on a copy of the resolved style.
  Element& hover(std::function<void(StyleRef)> f);
  // While a mouse button that went down on this element is held.
  Element& active(std::function<void(StyleRef)> f);
  // While this element has the keyboard focus and the focus came from the keyboard.
  Element& focus_visible(std::function<void(StyleRef)> f);
  // While this element has the keyboard focus, however it came.
  Element& focused(std::function<void(StyleRef)> f);
  // Names this element a group for group_hover of its descendants.
  Element& group(std::string name);
  Element& group_hover(std::string name, std::function<void(StyleRef)> f);

  // Mouse. Down, up and move listeners run in bubble order (topmost element first, then its
  // ancestors); down and up only for their button and only while the pointer is over the
  // element. A click goes to the innermost element with a click handler on which both the
  // press and the release of the left button happened.
  Element& on_click(detail::Handler<ClickEvent> f);
  Element& on_mouse_down(MouseButton b, detail::Handler<MouseDownEvent> f);
  Element& on_mouse_up(MouseButton b, detail::Handler<MouseUpEvent> f);
  // A release anywhere but over this element.
  Element& on_mouse_up_out(MouseButton b, detail::Handler<MouseUpEvent> f);
  // Every pointer move in the window while this element is drawn (a drag keeps reporting
  // outside the element).
  Element& on_mouse_move(detail::Handler<MouseMoveEvent> f);
  // Pointer moves over this element while a button that went down on it is held. Moving off
  // the element stops them (no capture); coming back resumes them.
  Element& on_held_move(detail::Handler<HeldMoveEvent> f);
  Element& on_scroll_wheel(detail::Handler<ScrollWheelEvent> f);
  // Mouse events on this element never reach the elements painted below it.
  Element& occlude();
  // Pressing here and dragging moves the window.
  Element& window_drag_area();
  Element& tooltip(std::function<Element(Window&)> build);

  // Keyboard.
  Element& key_context(std::string name);
  Element& track_focus(const FocusHandle& h);
  // Focusable through a handle the window keeps for this element's identity; needs an id.
  Element& focusable(int tab_index = 0);
  Element& tab_stop(bool stop);
  // A click here leaves the keyboard focus where it is.
  Element& keep_focus_on_click();
  Element& on_key_down(detail::Handler<KeyDownEvent> f);
  // Handles the action type A while this element is on the focus path. Call
  // Window::propagate() inside to let it travel further up.
  template <class A>
  Element& on_action(std::function<void(const A&, Window&)> f) {
    n_->on_action.push_back({std::string(A::name), [f = std::move(f)](const Action& a, Window& w) {
                               if (auto* v = a.as<A>()) f(*v, w);
                             }});
    return *this;
  }
  Element& on_action_named(std::string name, std::function<void(const Action&, Window&)> f);

  // Scrolling: the offset of this scroll container lives in the handle.
  Element& track_scroll(const ScrollHandle& h);
  // The element's drawn rectangle goes into the handle at every frame.
  Element& track_bounds(const BoundsHandle& h);

 private:
  std::shared_ptr<detail::Node> n_;
};

// A container.
Element div();
// A text: wraps at spaces (never at U+00A0) unless a container sets nowrap.
Element text(std::string_view s);
// A text of several runs (colour, weight, underline), runs covering the text in order.
Element styled_text(std::string_view s, std::vector<TextRun> runs);
// An SVG asset drawn into the element's box, tinted with the element's text colour.
Element svg(std::string_view asset_path);
Element custom(std::shared_ptr<CustomElement> e);
// Painted and hit-tested after the whole tree, above it; higher priorities above lower.
Element deferred(const Element& child, int priority = 0);
// Placed with its top-left corner at a window position, moved to stay inside the window
// with `margin` on every side. Takes no space in its parent.
Element anchored(Point position, const Element& child, float margin = 8);

}  // namespace ui
