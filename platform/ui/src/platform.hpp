// The layer between windows and the system: SDL2 on a display, memory only when headless.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/app.hpp"

namespace ui::detail {

// Our own close, minimise and maximise buttons of a borderless window: three circles in a
// row from `origin` (WindowOptions::controls_at).
struct WindowButtons {
  static constexpr int count = 3;
  static constexpr float radius = 6, pitch = 20, slack = 2;
  static Point centre(Point origin, int i) {
    return {origin.x + radius + pitch * float(i), origin.y + radius};
  }
  // The group with a little slack around it: the system must not drag the window there.
  static Bounds area(Point origin) {
    return {{origin.x - slack, origin.y - slack},
            {pitch * (count - 1) + 2 * radius + 2 * slack, 2 * radius + 2 * slack}};
  }
  // The button under p, or -1.
  static int at(Point origin, Point p) {
    for (int i = 0; i < count; ++i) {
      Point c = centre(origin, i);
      float dx = p.x - c.x, dy = p.y - c.y;
      if (dx * dx + dy * dy <= radius * radius) return i;
    }
    return -1;
  }
};

class PlatformWindow {
 public:
  virtual ~PlatformWindow() = default;
  virtual Size logical_size() const = 0;
  virtual float scale() const = 0;
  virtual bool active() const = 0;
  // Premultiplied ARGB32 pixels (Cairo's image format) at the physical size.
  virtual void present(const unsigned char* data, int width, int height, int stride) = 0;
  // What reached the screen, read back.
  virtual tl::expected<Image, Error> read_back() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void raise() = 0;
  virtual void close() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void resize(Size s) = 0;
  virtual tl::expected<void, Error> set_icon(const Image& image) = 0;
  // Rectangles where pressing moves the window.
  virtual void set_drag_areas(std::vector<Bounds> areas, std::vector<Bounds> holes) = 0;
  virtual void set_cursor(Cursor c) = 0;
  virtual void set_text_input(bool on, std::optional<Bounds> caret) = 0;
  virtual RendererInfo renderer_info() const = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool headless() const = 0;
  virtual tl::expected<std::unique_ptr<PlatformWindow>, Error> open_window(const WindowOptions& o,
                                                                           Window& owner) = 0;
  virtual void write_clipboard(const std::string& text) = 0;
  virtual std::optional<std::string> read_clipboard() = 0;
  virtual void bell() = 0;
  virtual void activate() = 0;
  // Waits for events (at most timeout) and hands them to their windows.
  virtual void wait_and_dispatch(std::optional<Duration> timeout) = 0;
  // Thread-safe: ends a wait early.
  virtual void wake() = 0;
  virtual void window_closed(Window& w) { (void)w; }
};

std::unique_ptr<Platform> make_headless_platform();
void set_headless_scale(Window& w, float scale);
tl::expected<std::unique_ptr<Platform>, Error> make_sdl_platform(App& app);

}  // namespace ui::detail
