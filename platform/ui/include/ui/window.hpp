// Windows: the root view, frames drawn on demand, focus, input and the services views call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "ui/element.hpp"
#include "ui/entity.hpp"

namespace ui {

class App;
class TextSystem;

// A framework failure with the chain of its causes.
struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, Error c) : message(std::move(m)), cause(std::make_shared<const Error>(std::move(c))) {}
  // "message: cause: cause of cause".
  std::string chain() const;
  static Error window_gone() { return Error("окно закрыто"); }
  static Error app_gone() { return Error("приложение завершается"); }
};

// Straight-alpha RGBA, 8 bits per channel, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;

  tl::expected<void, Error> save_png(const std::filesystem::path& path) const;
  static tl::expected<Image, Error> load_png(const std::filesystem::path& path);
  std::uint32_t pixel(int x, int y) const;  // 0xRRGGBBAA
};

struct RendererInfo {
  std::string backend;                 // how frames reach the screen, e.g. "sdl2-opengl+cairo"
  std::optional<std::string> adapter;  // the graphics adapter's name when known
  std::optional<bool> software;        // rendering emulated on the CPU, when known
};

// UTF-16 offsets, as input methods count.
struct Range16 {
  std::size_t start = 0, end = 0;
  friend bool operator==(const Range16&, const Range16&) = default;
};

// Text input and input-method requests for the focused editable element.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  virtual std::optional<std::string> text_for_range(Range16 range, Range16& actual) = 0;
  struct Selection {
    Range16 range;
    bool reversed = false;
  };
  virtual std::optional<Selection> selected_text_range() = 0;
  virtual std::optional<Range16> marked_text_range() = 0;
  virtual void unmark_text() = 0;
  // Typing and committed compositions: range none means the marked text, else the selection.
  virtual void replace_text_in_range(std::optional<Range16> range, std::string_view text) = 0;
  // A composition in progress; new_selection is relative to the new text.
  virtual void replace_and_mark_text_in_range(std::optional<Range16> range, std::string_view text,
                                              std::optional<Range16> new_selection) = 0;
  virtual std::optional<Bounds> bounds_for_range(Range16 range, const Bounds& element_bounds) = 0;
  virtual std::optional<std::size_t> character_index_for_point(Point p) = 0;
};

// A window's root view: renders the whole element tree for a frame.
class View {
 public:
  virtual ~View() = default;
  virtual Element render(Window& window) = 0;
};

// When the last frame was drawn and what its parts cost.
struct FrameTimes {
  std::chrono::steady_clock::time_point start;
  // The view's render with the looks resolved; layout with placing; painting; handing the
  // picture to the screen.
  std::chrono::nanoseconds build{}, layout{}, paint{}, present{};
  // False when the frame kept the last one's geometry, or its pixels: its tree and state had
  // not changed there.
  bool laid_out = false, painted = false, presented = false;
};

struct WindowOptions {
  Size size{1280, 800};
  std::optional<Size> min_size;
  bool centered = true;
  std::string title;
  // No system frame: the views draw a title strip and mark a drag area; edges resize.
  bool borderless = true;
  // Where our own close, minimise and maximise buttons sit (none: no buttons).
  std::optional<Point> controls_at = Point{12, 10};
  bool resizable = true;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  struct Impl;
  Window(App& app, std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;

  App& app();
  TextSystem& text_system();

  void set_root(std::shared_ptr<View> view);
  // The root view is an entity: its notify() repaints the window.
  template <class T>
  void set_root(const Entity<T>& view) {
    auto holder = std::make_shared<Entity<T>>(view);
    set_root_with(std::shared_ptr<View>(holder, static_cast<View*>(&view.get())),
                  view.observe([this] { refresh(); }));
  }

  // Frames.
  void refresh();  // draw a new frame soon
  bool needs_frame() const;
  void request_animation_frame();               // keep drawing: one more frame after this one
  void on_next_frame(std::function<void()> f);  // after the next frame reaches the screen
  // Builds, lays out and paints the current tree now; also what the event loop does.
  void draw();
  // The last drawn frame as an image; draws first when a frame is due. Our own window
  // buttons are left out unless asked for, as a system's would be.
  tl::expected<Image, Error> render_image(bool with_window_controls = false);
  // draw() and then render_image(): the screenshot path.
  tl::expected<Image, Error> draw_now();
  // What the last presented frame left on the screen, read back from the renderer.
  tl::expected<Image, Error> screen_image();
  std::uint64_t frame_count() const;
  const FrameTimes& last_frame_times() const;

  // Facts.
  Size viewport_size() const;
  float scale_factor() const;
  float rem_size() const { return 16; }
  bool is_active() const;
  RendererInfo renderer_info() const;
  Point mouse_position() const;
  Modifiers modifiers() const;
  // The text style at the root (what custom elements inherit when nothing sets it).
  const ResolvedText& default_text_style() const;
  void set_default_text_style(const ResolvedText& t);

  // Window operations.
  void set_title(const std::string& title);
  void activate();  // bring to the front and give it the keyboard
  void close();
  // A close asked for by the user (the system's close, our painted close button): closes
  // unless an on_should_close handler refuses. Returns whether the window closed.
  bool request_close();
  // Runs before a requested close; returning false keeps the window open.
  void on_should_close(std::function<bool(Window&)> f);
  bool closed() const;
  // Neither closed nor in an application that is quitting.
  bool usable() const;
  void minimize();
  void toggle_maximize();
  // PNG or SVG bytes.
  tl::expected<void, Error> set_icon(std::string_view image_bytes);
  void resize(Size s);

  // Focus.
  void focus(const FocusHandle& h);
  void blur();
  std::optional<FocusHandle> focused() const;
  bool focus_visible() const;
  void focus_next();
  void focus_prev();
  // Input-method bookkeeping from the focused field.
  void text_changed(const FocusHandle&) {}
  void selection_changed(const FocusHandle&) {}
  void show_on_screen_keyboard() {}

  // Events in, as the platform or a test delivers them. Each returns whether a handler ran.
  bool dispatch_mouse_down(const MouseDownEvent& e);
  bool dispatch_mouse_up(const MouseUpEvent& e);
  bool dispatch_mouse_move(const MouseMoveEvent& e);
  bool dispatch_scroll(const ScrollWheelEvent& e);
  bool dispatch_keystroke(const Keystroke& k, bool repeat = false);
  // Sends an action along the focus path, then to the application's handlers.
  bool dispatch_action(const Action& a);
  void dispatch_text_input(std::string_view text);
  // An input-method composition: text with a cursor range in characters of that text.
  void dispatch_text_editing(std::string_view text, int cursor_start, int cursor_length);
  void mouse_left_window();
  void set_active(bool a);

  // Inside a handler: do not pass this mouse or key event on.
  void stop_propagation();
  // Inside an action handler: let the action travel further up the focus path.
  void propagate();

  // Queries on the last frame (tests, scripted drivers, handlers that need geometry).
  struct ElementInfo {
    ElementId id;
    Bounds bounds;
    Style style;  // resolved for the current hover, press and focus
    ResolvedText text_style;
    std::string text;  // the text of its text descendants, joined
    bool hovered = false;
    bool focused = false;
  };
  std::vector<ElementInfo> find_all(const ElementId& id);
  std::optional<ElementInfo> find(const ElementId& id);
  std::optional<ScrollHandle> scroll_state(const ElementId& id);
  bool has_input_handler() const;
  std::shared_ptr<InputHandler> input_handler() const;

  Impl& impl() { return *impl_; }

 private:
  void set_root_with(std::shared_ptr<View> view, Subscription sub);
  App& app_;
  std::unique_ptr<Impl> impl_;
};

// A weak reference to a window for tasks: update() fails once the window or app is gone.
class WindowHandle {
 public:
  WindowHandle() = default;
  explicit WindowHandle(std::weak_ptr<Window> w) : w_(std::move(w)) {}
  template <class F>
  auto update(F&& f) const -> tl::expected<decltype(f(std::declval<Window&>())), Error> {
    auto w = w_.lock();
    if (!w || w->closed()) return tl::unexpected(Error::window_gone());
    if (!w->usable()) return tl::unexpected(Error::app_gone());
    if constexpr (std::is_void_v<decltype(f(*w))>) {
      f(*w);
      return {};
    } else {
      return f(*w);
    }
  }
  std::shared_ptr<Window> lock() const { return w_.lock(); }

 private:
  std::weak_ptr<Window> w_;
};

}  // namespace ui
