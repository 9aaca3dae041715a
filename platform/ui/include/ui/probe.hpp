// Test support: a headless application with one window, synthetic input and queries on the
// last frame. Time moves only when the test says so.
//
//   ui::Probe probe({800, 600});
//   probe.render([&](ui::Window&) { return ui::div().size_full().child(button()); });
//   probe.click("login-submit");
//   EXPECT_EQ(probe.bounds("login-submit").size.height, 40);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/app.hpp"

namespace ui {

class Probe {
 public:
  struct Options {
    Size size{1280, 800};
    float scale = 1;  // headless only; a real window has the display's
    std::shared_ptr<AssetSource> assets;
    // A real window on the display (tests under Xvfb); falls back to headless when there
    // is none, which real() tells.
    bool real_window = false;
    // Our painted window buttons (real windows only).
    bool window_controls = false;
  };
  explicit Probe(Size size = {1280, 800}, float scale = 1, std::shared_ptr<AssetSource> assets = {});
  static std::unique_ptr<Probe> open(Options options);
  ~Probe();

  App& app() { return *app_; }
  // Whether the window is on a real display.
  bool real() const;
  Window& window() { return *window_; }
  ManualTime& time() { return *time_; }

  // The root view: a function of the window, or a view object.
  void render(std::function<Element(Window&)> f);
  void set_root(std::shared_ptr<View> v);
  template <class T>
  void set_root(const Entity<T>& e) {
    window_->set_root(e);
    settle();
  }
  void resize(Size s);

  // Runs queued work and due timers and draws when a frame is due, until nothing is left.
  void settle();
  // Moves the clock and settles.
  void advance(Duration d);

  std::optional<Window::ElementInfo> find(const ElementId& id, std::size_t occurrence = 0);
  std::vector<Window::ElementInfo> find_all(const ElementId& id);
  // Bounds of an element that must exist (a zero box otherwise, and the test fails on it).
  Bounds bounds(const ElementId& id, std::size_t occurrence = 0);
  std::string text(const ElementId& id, std::size_t occurrence = 0);
  Point center(const ElementId& id, std::size_t occurrence = 0);

  void move_to(Point p);
  void mouse_down(Point p, MouseButton b = MouseButton::left, Modifiers m = {});
  void mouse_up(Point p, MouseButton b = MouseButton::left, Modifiers m = {});
  void click(Point p, MouseButton b = MouseButton::left, Modifiers m = {});
  // Clicks the centre of the element; false when it is not on screen.
  bool click(const ElementId& id, std::size_t occurrence = 0);
  bool hover(const ElementId& id, std::size_t occurrence = 0);
  void scroll(Point p, float dy);
  // "tab", "shift-tab", "ctrl-a"...; returns whether something handled it.
  bool key(std::string_view keystroke);
  bool action(const Action& a);
  void type(std::string_view text);
  void compose(std::string_view text, int cursor_start, int cursor_length = 0);

  std::optional<std::string> clipboard() { return app_->read_clipboard(); }
  int bells() const { return app_->bell_count(); }
  Image image();

 private:
  struct Tag {};
  explicit Probe(Tag) {}
  void init(Options options);
  std::shared_ptr<ManualTime> time_;
  std::unique_ptr<App> app_;
  std::shared_ptr<Window> window_;
};

}  // namespace ui
