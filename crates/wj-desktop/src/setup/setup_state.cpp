// The installer's command line, its view state, the start of an installation and the close rule.
#include "wj_desktop/embedded.hpp"
#include "wj_desktop/setup/window.hpp"
#include "wj_updater/updater.hpp"

namespace wj_desktop::setup {

// The size is tested before any element is read. The screenshot form needs exactly four arguments
// in this order: "--screen done --shot a.png" gives {"done", "a.png"}, while the two pairs swapped
// open the normal window, as does any unknown argument.
Request parse_command_line(std::span<const std::string_view> args) {
  if (!args.empty() && args[0] == "--icon-license") return IconLicenseRequest{};
  if (!args.empty() && args[0] == "--version") return VersionRequest{};
  if (args.size() == 4 && args[0] == "--screen" && args[2] == "--shot")
    return ScreenshotRequest{std::string(args[1]), std::string(args[3])};
  return NormalRequest{};
}

std::string version_line() {
  return "Tavrin Setup " + std::string(wj_updater::kClientVersion) + "\n";
}

std::string icon_license_notice() {
  std::string out = "Значки: набор Lucide, https://lucide.dev, лицензия ISC\n";
  out += embedded::icon_license;
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

// The keys live in the closure and are copied into the options on each call, so a retry gets the
// same ones.
Installation installation_with(SetupKeys keys) {
  return [keys = std::move(keys)](Progress& progress, std::stop_token stop) {
    return run_installation(progress, InstallOptions{keys, std::move(stop), {}, {}});
  };
}

ui::Entity<Setup> make_setup(const std::optional<std::string>& screenshot, Installation installation) {
  auto setup = ui::make_entity<Setup>();
  auto& s = setup.get();
  // Has to be set before the first render, because choice and footer copy it into their handlers.
  // A name not matched below leaves the default screen.
  s.self_ = setup.downgrade();
  s.installation_ = std::move(installation);
  if (screenshot) {
    if (*screenshot == "consent") {
      s.screen = Screen::Options;
    } else if (*screenshot == "progress") {
      s.progress->set("Загружаем Tavrin   ·   37,2 из 55,6 МБ", 0.56f);
      s.screen = Screen::Installing;
    } else if (*screenshot == "done") {
      s.screen = Screen::Done;
    }
  }
  return setup;
}

// The screen changes before the work is queued, so a second click finds Installing and returns.
void Setup::start(const ui::Entity<Setup>& setup, ui::App& app) {
  auto& s = setup.get();
  if (s.screen == Screen::Installing || !s.consent) return;
  s.screen = Screen::Installing;
  s.progress->set(kCaptionPreparing, 0.01f);
  s.error.clear();
  setup.notify();

  // The worker gets these copies instead of the view; Setup itself is touched only in the
  // completion, which goes through the application's executor.
  auto progress = s.progress;
  auto installation = s.installation_;
  // A stop request cannot be taken back, so each attempt needs a new source. The token must be
  // taken after this assignment, or request_quit would signal a different source.
  s.stop_ = std::stop_source();
  auto stop = s.stop_.get_token();
  auto weak = setup.downgrade();
  ui::App* owner = &app;
  app.background().run<tl::expected<void, std::string>>(
      [progress, installation, stop]() -> tl::expected<void, std::string> {
        if (!installation) return tl::unexpected(std::string(kTextBadSignature));
        return installation(*progress, stop);
      },
      app.executor(),
      [weak, owner](tl::expected<void, std::string> result) {
        // If the view is gone, the result is dropped.
        auto view = weak.upgrade();
        if (!view) return;
        if (result) {
          view->screen = Screen::Done;
        } else {
          view->error = result.error();
          view->screen = Screen::Failed;
        }
        view.notify();
        // Applies to failure as well as success: a stopped installation returns an error, and the
        // application must still quit.
        if (view->quit_when_installed_) owner->quit();
      });
}

// During an installation this only asks: the worker sees the stop at its next check, and the
// completion in start does the quitting.
void Setup::request_quit(const ui::Entity<Setup>& setup, ui::App& app) {
  if (setup->screen == Screen::Installing) {
    setup->quit_when_installed_ = true;
    setup->stop_.request_stop();
    return;
  }
  app.quit();
}

ui::WindowOptions window_options() {
  ui::WindowOptions o;
  o.size = {624, 428};
  o.min_size = std::nullopt;
  o.centered = true;
  o.title = kWindowTitle;
  o.borderless = true;
  o.controls_at = ui::Point{12, 10};
  o.resizable = false;
  return o;
}

void attach(ui::Window& window, const ui::Entity<Setup>& setup) {
  auto weak = setup.downgrade();
  // Closing during an installation would leave a half-made copy behind: refused, silently.
  window.on_should_close([weak](ui::Window&) {
    // A view that no longer exists does not hold the window open.
    auto view = weak.upgrade();
    return !view || view->screen != Screen::Installing;
  });
  window.set_root(setup);
}

}  // namespace wj_desktop::setup
