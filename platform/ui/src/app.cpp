/*
 * Runs an application: App owns the platform layer, the main executor and the list of windows.
 * run() posts the launch callback, then alternates pump(), which runs ready tasks, drops closed
 * windows and draws the ones that are due, with a platform wait bounded by the nearest timer or
 * frame. Posts to the executor and quit() end that wait early through the platform's wake(). The
 * second half supplies a platform without a screen, used on request and also in place of an SDL
 * platform that failed to start.
 */
#include <algorithm>

#include "platform.hpp"
#include "window_impl.hpp"

namespace ui {

namespace {
// Per thread: App::current() on another thread than the constructing one does not see this App.
thread_local App* t_current = nullptr;
}

struct App::Impl {
  App* self = nullptr;
  Options options;
  std::unique_ptr<detail::Platform> platform;
  // Set when the SDL platform could not be made. The headless one then keeps `platform` non-null,
  // while open_window() and run() return this error.
  std::optional<Error> platform_error;
  std::shared_ptr<TimeSource> time;
  Executor executor;
  std::unique_ptr<BackgroundExecutor> background;
  std::unique_ptr<TextSystem> text;
  std::vector<std::shared_ptr<Window>> windows;
  std::vector<KeyBinding> bindings;
  std::vector<std::pair<std::string, std::function<void(const Action&)>>> global_actions;
  std::vector<std::function<void()>> quit_hooks;
  bool quit_requested = false;
  bool quit_when_last = true;
  bool running = false;
  int bells = 0;
  std::optional<std::chrono::system_clock::time_point> frozen;
  std::optional<Clock::time_point> frozen_steady;
  // Keyed by address, so pump() erases the entry as it drops a window; a later window could get
  // the same address.
  std::unordered_map<Window*, Clock::time_point> last_draw;

  // `time` is declared before `executor` and so initialised first; the executor must read the
  // member, because `t` has been moved from.
  explicit Impl(std::shared_ptr<TimeSource> t) : time(std::move(t)), executor(time) {}
};

App::App() : App(Options{}) {}

App::App(Options options) : impl_(std::make_unique<Impl>(options.time)) {
  impl_->self = this;
  impl_->options = options;
  if (options.headless) {
    impl_->platform = detail::make_headless_platform();
  } else {
    auto p = detail::make_sdl_platform(*this);
    if (p)
      impl_->platform = std::move(*p);
    else {
      impl_->platform_error = p.error();
      impl_->platform = detail::make_headless_platform();
    }
  }
  // The waker holds a bare pointer to the platform, so the destructor has to clear it before the
  // platform goes.
  auto* plat = impl_->platform.get();
  impl_->executor.set_waker([plat] { plat->wake(); });
  t_current = this;
}

App::~App() {
  impl_->executor.set_waker({});
  for (auto& w : impl_->windows)
    if (!w->closed()) w->close();
  impl_->windows.clear();
  // Joins the workers after they finish their queue, so jobs that still post find the executor and
  // the platform alive.
  impl_->background.reset();
  if (t_current == this) t_current = nullptr;
}

std::string_view layer_name() {
  return "wj-ui";
}
std::string_view layer_version() {
  return "0.2.0";
}

App* App::current() {
  return t_current;
}

detail::Platform& App::platform() {
  return *impl_->platform;
}
Executor& App::executor() {
  return impl_->executor;
}
BackgroundExecutor& App::background() {
  if (!impl_->background) impl_->background = std::make_unique<BackgroundExecutor>(2);
  return *impl_->background;
}
TextSystem& App::text_system() {
  // Made when first needed: fonts being prepared on another thread get that long.
  if (!impl_->text) impl_->text = std::make_unique<TextSystem>();
  return *impl_->text;
}
const AssetSource* App::assets() const {
  return impl_->options.assets.get();
}

void App::quit() {
  impl_->quit_requested = true;
  // run() may be asleep in wait_and_dispatch() and would otherwise notice the flag only at the
  // next event.
  impl_->platform->wake();
}
bool App::quitting() const {
  return impl_->quit_requested;
}
void App::on_quit(std::function<void()> hook) {
  impl_->quit_hooks.push_back(std::move(hook));
}
void App::set_quit_when_last_window_closes(bool q) {
  impl_->quit_when_last = q;
}

// Fails after quit() or when the platform did not start. The Window is made first because the
// platform's open_window() takes a reference to it; it joins the list only once the platform
// window exists, so a failure leaves nothing behind. `init` runs with that platform window already
// in place.
tl::expected<WindowHandle, Error> App::open_window(const WindowOptions& options,
                                                   const std::function<void(Window&)>& init) {
  if (impl_->quit_requested) return tl::unexpected(Error::app_gone());
  if (impl_->platform_error) return tl::unexpected(Error("окно не открылось", *impl_->platform_error));
  auto wimpl = std::make_unique<Window::Impl>();
  wimpl->options = options;
  auto win = std::make_shared<Window>(*this, std::move(wimpl));
  auto pw = impl_->platform->open_window(options, *win);
  if (!pw) return tl::unexpected(pw.error());
  win->impl().pw = std::move(*pw);
  impl_->windows.push_back(win);
  if (init) init(*win);
  win->refresh();
  return WindowHandle(win);
}

std::vector<WindowHandle> App::windows() const {
  std::vector<WindowHandle> out;
  for (auto& w : impl_->windows)
    if (!w->closed()) out.emplace_back(w);
  return out;
}

void App::bind_keys(std::vector<KeyBinding> bindings) {
  for (auto& b : bindings) impl_->bindings.push_back(std::move(b));
}
const std::vector<KeyBinding>& App::key_bindings() const {
  return impl_->bindings;
}
void App::clear_key_bindings() {
  impl_->bindings.clear();
}
void App::on_action_named(std::string name, std::function<void(const Action&)> f) {
  impl_->global_actions.emplace_back(std::move(name), std::move(f));
}
bool App::dispatch_global_action(const Action& a) {
  // Searches from the newest registration: with two handlers under one name only the later one
  // runs.
  for (auto it = impl_->global_actions.rbegin(); it != impl_->global_actions.rend(); ++it)
    if (it->first == a.name()) {
      it->second(a);
      return true;
    }
  return false;
}

void App::write_clipboard(const std::string& text) {
  impl_->platform->write_clipboard(text);
}
std::optional<std::string> App::read_clipboard() {
  return impl_->platform->read_clipboard();
}
void App::bell() {
  ++impl_->bells;
  impl_->platform->bell();
}
int App::bell_count() const {
  return impl_->bells;
}
void App::activate() {
  impl_->platform->activate();
}

std::chrono::system_clock::time_point App::now() const {
  if (impl_->frozen) return *impl_->frozen;
  return std::chrono::system_clock::now();
}
Clock::time_point App::steady_now() const {
  if (impl_->frozen_steady) return *impl_->frozen_steady;
  return impl_->executor.now();
}
// Holds both clocks: now() returns `at`, steady_now() the executor's time at this call. Timers and
// frame pacing read executor.now() directly and keep going.
void App::freeze_clock(std::chrono::system_clock::time_point at) {
  impl_->frozen = at;
  impl_->frozen_steady = impl_->executor.now();
}
void App::unfreeze_clock() {
  impl_->frozen.reset();
  impl_->frozen_steady.reset();
}
bool App::clock_frozen() const {
  return impl_->frozen.has_value();
}

// One turn of the loop, without waiting. Tasks run before drawing, so what they change in a window
// shows in the same turn.
void App::pump() {
  impl_->executor.run_ready();
  // Closed windows leave the list; the last one may end the application.
  auto& ws = impl_->windows;
  // Tells "the last window has just closed" from "no window was opened yet", which must not quit
  // the application.
  bool had = !ws.empty();
  ws.erase(std::remove_if(ws.begin(), ws.end(),
                          [this](const std::shared_ptr<Window>& w) {
                            if (w->closed()) impl_->last_draw.erase(w.get());
                            return w->closed();
                          }),
           ws.end());
  if (had && ws.empty() && impl_->quit_when_last && impl_->running) quit();
  auto now = impl_->executor.now();
  // Drawing may open or close windows and so change the list; the copy keeps the iteration valid
  // and each window alive. For the same reason `closed` is tested again below.
  auto copy = ws;
  for (auto& w : copy) {
    auto& im = w->impl();
    if (im.closed) continue;
    bool due = im.dirty;
    if (!due && im.anim) {
      auto it = impl_->last_draw.find(w.get());
      // An animated window that is not dirty is held to one frame per 16 ms: drawn at 100, it is
      // not due at 110 but is at 116. With no earlier draw it is due at once.
      due = it == impl_->last_draw.end() || now - it->second >= std::chrono::milliseconds(16);
    }
    if (due) {
      impl_->last_draw[w.get()] = now;
      w->draw();
    }
  }
}

// Blocks until quit is requested. The launch callback is posted rather than called, so it runs
// inside the first pump(), with `running` already set. A platform error returns before anything
// runs, quit hooks included.
tl::expected<void, Error> App::run(std::function<void(App&)> on_launch) {
  if (impl_->platform_error) return tl::unexpected(*impl_->platform_error);
  impl_->running = true;
  impl_->executor.post([this, on_launch = std::move(on_launch)] {
    if (on_launch) on_launch(*this);
  });
  while (!impl_->quit_requested) {
    pump();
    if (impl_->quit_requested) break;
    // Sleep until an event, a timer or a frame is due: never spin.
    std::optional<Duration> timeout;
    auto now = impl_->executor.now();
    // Drawing may have posted work, and run_ready() stops after a fixed number of rounds; a zero
    // wait still lets platform events in between.
    if (impl_->executor.has_queued()) timeout = Duration::zero();
    if (auto d = impl_->executor.next_deadline()) {
      // A deadline already past gives a negative difference, clamped to zero.
      auto left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(*d - now));
      timeout = timeout ? std::min(*timeout, left) : left;
    }
    for (auto& w : impl_->windows) {
      auto& im = w->impl();
      if (im.closed) continue;
      if (im.dirty)
        timeout = Duration::zero();
      else if (im.anim) {
        auto it = impl_->last_draw.find(w.get());
        Duration left = Duration::zero();
        if (it != impl_->last_draw.end())
          left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(
                                                it->second + std::chrono::milliseconds(16) - now));
        // The shortest wait wins: with a timer 40 ms away and an animated window drawn 10 ms ago,
        // the wait is 6 ms.
        timeout = timeout ? std::min(*timeout, left) : left;
      }
    }
    impl_->platform->wait_and_dispatch(timeout);
  }
  // Hooks run while the remaining windows are still open, and are cleared so that a second run()
  // does not repeat them.
  for (auto& h : impl_->quit_hooks) h();
  impl_->quit_hooks.clear();
  for (auto& w : impl_->windows)
    if (!w->closed()) w->close();
  impl_->windows.clear();
  impl_->running = false;
  return {};
}

// Headless: windows draw into memory; the clipboard and the bell stay inside the process.
namespace detail {
namespace {

// Only the size and the scale are kept; frames given to present() are dropped, so read_back() has
// nothing to return and fails.
class HeadlessWindow final : public PlatformWindow {
 public:
  explicit HeadlessWindow(const WindowOptions& o) : size_(o.size) {}
  Size logical_size() const override { return size_; }
  float scale() const override { return scale_; }
  bool active() const override { return true; }
  void present(const unsigned char*, int, int, int) override {}
  tl::expected<Image, Error> read_back() override { return tl::unexpected(Error("нет экрана")); }
  void set_title(const std::string&) override {}
  void raise() override {}
  void close() override {}
  void minimize() override {}
  void toggle_maximize() override {}
  void resize(Size s) override { size_ = s; }
  tl::expected<void, Error> set_icon(const Image&) override { return {}; }
  void set_drag_areas(std::vector<Bounds>, std::vector<Bounds>) override {}
  void set_cursor(Cursor) override {}
  void set_text_input(bool, std::optional<Bounds>) override {}
  RendererInfo renderer_info() const override { return {"cairo-offscreen", std::nullopt, true}; }
  Size size_;
  float scale_ = 1;
};

class HeadlessPlatform final : public Platform {
 public:
  bool headless() const override { return true; }
  tl::expected<std::unique_ptr<PlatformWindow>, Error> open_window(const WindowOptions& o, Window&) override {
    return std::make_unique<HeadlessWindow>(o);
  }
  void write_clipboard(const std::string& text) override { clip_ = text; }
  std::optional<std::string> read_clipboard() override { return clip_; }
  void bell() override {}
  void activate() override {}
  // There are no events to dispatch, so this only sleeps until wake() or the timeout. A wake()
  // that came before the wait is remembered in `woken_` and ends it at once; several such calls
  // count as one.
  void wait_and_dispatch(std::optional<Duration> timeout) override {
    std::unique_lock lk(m_);
    // Also guards against spurious wakeups of the condition variable.
    auto pred = [this] { return woken_; };
    if (timeout)
      cv_.wait_for(lk, *timeout, pred);
    else
      cv_.wait(lk, pred);
    woken_ = false;
  }
  void wake() override {
    {
      std::lock_guard lk(m_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<std::string> clip_;
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<Platform> make_headless_platform() {
  return std::make_unique<HeadlessPlatform>();
}

// Lets tests give a headless window a scale factor.
void set_headless_scale(Window& w, float scale) {
  // The cast yields null for a window of another platform, which is then left alone.
  if (auto* hw = dynamic_cast<HeadlessWindow*>(w.impl().pw.get())) hw->scale_ = scale;
}

}  // namespace detail

tl::expected<void, Error> Window::set_icon(std::string_view bytes) {
  // Decoding comes first, so bytes that cannot be read leave the current icon untouched.
  auto img = decode_image(bytes);
  if (!img) return tl::unexpected(img.error());
  return impl_->pw->set_icon(*img);
}

}  // namespace ui
