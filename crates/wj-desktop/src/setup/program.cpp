// The installer's life after its command line: the application, its one window, the
// screenshot form, and SIGTERM/SIGINT, which follow the same rule as a close.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "wj_desktop/icons.hpp"
#include "wj_desktop/setup/window.hpp"

namespace wj_desktop::setup {

namespace {

using namespace std::chrono_literals;

constexpr auto kShotDelay = 600ms;

// SIGTERM and SIGINT, and SIGUSR2 that only wakes the watcher to end it.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR2);
  return set;
}

// Takes SIGTERM and SIGINT off the default handling and hands them to the UI thread. The mask
// is set before any thread starts, so every thread inherits it; the client started from the
// done screen gets a clean mask of its own.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal) : on_signal_(std::move(on_signal)) {
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "wj-setup-sig");
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stop_.load()) return;
        if (sig != SIGUSR2) on_signal_();
      }
    });
  }
  ~SignalWatch() {
    stop_.store(true);
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  const sigset_t set_ = watched_signals();
  std::function<void()> on_signal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void print_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

int run_window(const std::optional<ScreenshotRequest>& shot, const SetupKeys& keys) {
  int status = 0;
  // Blocked before the application starts its threads.
  const sigset_t blocked = watched_signals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  ui::App::Options options;
  options.assets = std::make_shared<Assets>();
  ui::App app(options);
  ui::Entity<Setup> root;
  ui::WindowHandle handle;
  {
    SignalWatch watch([&app, &root] {
      app.executor().post([&app, &root] {
        if (root)
          Setup::request_quit(root, app);
        else
          app.quit();
      });
    });

    auto ran = app.run([&](ui::App& a) {
      std::optional<std::string> screen;
      if (shot) screen = shot->screen;
      auto opened = a.open_window(window_options(), [&](ui::Window& w) {
        set_dock_icon(w);
        root = make_setup(screen, installation_with(keys));
        attach(w, root);
      });
      if (!opened) {
        print_error("Окно установки Tavrin: " + opened.error().chain());
        status = 1;
        a.quit();
        return;
      }
      handle = *opened;
      if (!shot) {
        a.activate();
        handle.update([](ui::Window& w) { w.activate(); });
        return;
      }
      a.executor().after(kShotDelay, [&a, &status, handle = handle, path = shot->path] {
        auto saved = handle.update([&](ui::Window& w) -> tl::expected<void, ui::Error> {
          auto image = w.draw_now();
          if (!image) return tl::unexpected(image.error());
          return image->save_png(path);
        });
        tl::expected<void, ui::Error> result = saved ? *saved : tl::unexpected(saved.error());
        if (!result) {
          print_error("Снимок окна установки не сохранён: " + result.error().chain());
          status = 1;
        }
        a.quit();
      });
    });
    if (!ran) {
      print_error("Окно установки Tavrin: " + ran.error().chain());
      status = 1;
    }
  }
  return status;
}

}  // namespace wj_desktop::setup
