// Screenshot mode: each scene in a window of its own, captured 700 ms after it opened.
#include "wj_desktop/shots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ui/app.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/demo.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/program.hpp"
#include "wj_thread/alt_stack.hpp"
#include "wj_updater/status.hpp"

namespace wj_desktop::shots {

namespace {

// Takes the screenshots one after another on the app's event loop. run starts a time limit and the
// app, then next opens a window for one job, applies its scene, and a timer captures, saves and
// closes it before calling next for the following index. Any failure ends the whole process with
// status 1, so run returns only after all the jobs have succeeded.
void say(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Other threads (the watchdog, the font loader) may still run: no destructors, just the status.
[[noreturn]] void fail(const std::string& line) {
  say(stderr, line + "\n");
  // _Exit need not flush C streams, so the lines about finished shots are pushed out here first.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

// Keeps the minimum from exceeding the window itself: 1280 by 800 gives 960 by 600, while the 336
// by 252 scene gives its own size.
ui::Size min_size(ui::Size window) {
  return {std::min(960.f, window.width), std::min(600.f, window.height)};
}

// Leaves the job size empty, so each scene's own size applies. The scene name becomes the file
// name; a slash in it would lead into a subdirectory.
std::vector<Job> run_all(const std::filesystem::path& dir) {
  std::vector<Job> jobs;
  for (const auto& name : demo::names()) jobs.push_back(Job{name, dir / (name + ".png"), std::nullopt});
  return jobs;
}

tl::expected<ui::Image, std::string> draw_now(ui::Window& window) {
  auto image = window.draw_now();
  if (!image) return tl::unexpected(image.error().chain());
  return std::move(*image);
}

// Calls itself from the timer rather than in a loop, so the event loop keeps running between
// shots. An index past the end quits the app, which also covers an empty list.
void next(Jobs jobs, std::size_t index, std::shared_ptr<const AppCtx> ctx) {
  ui::App* app = ui::App::current();
  if (!app) return;
  if (index >= jobs->size()) {
    app->quit();
    return;
  }
  const Job& job = (*jobs)[index];
  // The scenes' clock stands still; the offline countdown is measured from this instant.
  app->freeze_clock(demo::frozen_instant());
  auto scene = demo::scene(job.name);
  if (!scene) fail(fmt::format("{}: нет такого кадра", job.name));

  ui::WindowOptions o;
  o.size = job.size ? ui::Size{job.size->first, job.size->second} : scene->size;
  o.min_size = min_size(o.size);
  o.title = std::string(kProductName);
  o.controls_at = ui::Point{12, 10};
  // A new Shared for each window keeps one scene's shared state out of the next.
  auto shared = Shared::create(wj_updater::initial_status(""));
  auto window = app->open_window(o, [&](ui::Window& w) {
    auto root = Root::create(ctx, shared, std::nullopt, nullptr, w);
    w.set_root(root);
    scene->apply(root.get(), w, *ctx);
  });
  if (!window) fail(fmt::format("{}: окно не открылось: {}", job.name, window.error().chain()));

  app->executor().after(std::chrono::milliseconds(700), [jobs, index, ctx, handle = *window] {
    const Job& job = (*jobs)[index];
    // Two results are nested: the outer one fails if the window is gone, the inner one if drawing
    // failed.
    auto drawn = handle.update([](ui::Window& w) { return draw_now(w); });
    if (!drawn) fail(fmt::format("{}: окно пропало: {}", job.name, drawn.error().chain()));
    if (!*drawn) fail(fmt::format("{}: снимок не получился: {}", job.name, drawn->error()));
    const ui::Image& image = **drawn;
    // Expects 4 bytes per pixel, so 1280 by 800 needs 4,096,000 bytes. The factors are widened
    // before multiplying to keep the product out of int range.
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() !=
            static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
      fail(fmt::format("{}: снимок не получился: {}×{}, {} байт", job.name, image.width, image.height,
                       image.rgba.size()));
    if (auto saved = image.save_png(job.path); !saved)
      fail(fmt::format("{}: {}", job.path.string(), saved.error().chain()));
    say(stdout, fmt::format("{} → {}\n", job.name, job.path.string()));
    if (auto w = handle.lock()) w->close();
    next(jobs, index + 1, ctx);
  });
}

void run(std::vector<Job> jobs) {
  // 20 seconds per job plus 10 in reserve; 64 jobs get 1290 seconds. It must be read before jobs
  // is moved from below.
  const auto seconds = 20 * jobs.size() + 10;
  // Runs outside the event loop, so it can end the process even when the loop hangs. Nothing
  // cancels it after success, so the process should end before the time is up.
  std::thread([seconds] {
    wj_thread::use_alt_signal_stack();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    fail(fmt::format("снимки: не уложились в {} с", seconds));
  }).detach();

  // No data, log, crash note, build configuration or updater.
  auto ctx = std::make_shared<const AppCtx>();
  auto list = std::make_shared<const std::vector<Job>>(std::move(jobs));
  ui::App app({.assets = std::make_shared<Assets>()});
  auto result = app.run([&](ui::App& a) {
    bind_keys(a);
    // One window closes before the next opens.
    a.set_quit_when_last_window_closes(false);
    next(list, 0, ctx);
  });
  if (!result) fail(fmt::format("снимки: {}", result.error().chain()));
}

}  // namespace wj_desktop::shots
