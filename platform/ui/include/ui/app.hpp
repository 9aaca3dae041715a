// The application: event loop, windows, assets, key bindings, clipboard and clocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ui/action.hpp"
#include "ui/executor.hpp"
#include "ui/window.hpp"

namespace ui {

class TextSystem;

// The UI layer's own name and version, for the program's --version line.
std::string_view layer_name();
std::string_view layer_version();

// Embedded files (icons): load gives no data, not an error, for an unknown path.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual tl::expected<std::optional<std::string_view>, std::string> load(std::string_view path) const = 0;
  virtual std::vector<std::string> list(std::string_view prefix) const = 0;
};

namespace detail {
class Platform;
}

class App {
 public:
  struct Options {
    // No display: windows draw into memory only; clipboard and bell stay in the process.
    bool headless = false;
    std::shared_ptr<AssetSource> assets;
    // Timers' clock; a ManualTime lets tests move time by hand.
    std::shared_ptr<TimeSource> time;
  };
  App();
  explicit App(Options options);
  ~App();
  App(const App&) = delete;

  // The application of the calling thread, if one exists.
  static App* current();

  // Runs the event loop until quit(); on_launch runs once the loop is ready.
  tl::expected<void, Error> run(std::function<void(App&)> on_launch);
  // Ends the loop after the quit hooks ran; callable from tasks and handlers.
  void quit();
  bool quitting() const;
  void on_quit(std::function<void()> hook);
  // Default on: closing the last window quits.
  void set_quit_when_last_window_closes(bool q);

  tl::expected<WindowHandle, Error> open_window(const WindowOptions& options,
                                                const std::function<void(Window&)>& init);
  std::vector<WindowHandle> windows() const;

  Executor& executor();
  BackgroundExecutor& background();
  TextSystem& text_system();
  const AssetSource* assets() const;

  // Key bindings; later bindings win over earlier ones for the same keys and context.
  void bind_keys(std::vector<KeyBinding> bindings);
  const std::vector<KeyBinding>& key_bindings() const;
  void clear_key_bindings();
  // Application-wide action handlers, tried after the focus path.
  template <class A>
  void on_action(std::function<void(const A&)> f) {
    on_action_named(std::string(A::name), [f = std::move(f)](const Action& a) {
      if (auto* v = a.as<A>()) f(*v);
    });
  }
  void on_action_named(std::string name, std::function<void(const Action&)> f);
  bool dispatch_global_action(const Action& a);

  // Plain-text clipboard.
  void write_clipboard(const std::string& text);
  std::optional<std::string> read_clipboard();
  void bell();
  int bell_count() const;  // bells rung so far (tests)
  // Bring the application in front of the others.
  void activate();

  // Display clock: real unless frozen (demo scenes).
  std::chrono::system_clock::time_point now() const;
  Clock::time_point steady_now() const;
  void freeze_clock(std::chrono::system_clock::time_point at);
  void unfreeze_clock();
  bool clock_frozen() const;

  // Runs queued tasks and due timers, then draws windows that asked for a frame.
  // The loop calls it; tests without a loop call it directly.
  void pump();

  detail::Platform& platform();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
