#pragma once

// The installer's window: its command line, its view state and screens, and the close rule.

#include "ui/app.hpp"
#include "ui/entity.hpp"
#include "ui/window.hpp"
#include "wj_desktop/setup/install.hpp"

#include <tl/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace wj_desktop::setup {

// ---- Command line ----

struct NormalRequest {};
struct IconLicenseRequest {};
struct VersionRequest {};
struct ScreenshotRequest {
  std::string screen;
  std::string path;
};
using Request = std::variant<NormalRequest, IconLicenseRequest, VersionRequest, ScreenshotRequest>;

// `args` are the arguments after the program path. Anything not recognised is the normal
// installer, silently.
Request parse_command_line(std::span<const std::string_view> args);

// "Tavrin Setup 0.1.5\n".
std::string version_line();
// A Russian heading line naming the icon set, then its licence text as shipped.
std::string icon_license_notice();

// ---- View state ----

enum class Screen { Welcome, Options, Installing, Done, Failed };

// One installation, run on the background executor; gives the failure's display text. The token
// is requested to stop when the program is asked to quit meanwhile.
using Installation = std::function<tl::expected<void, std::string>(Progress&, std::stop_token)>;

class Setup final : public ui::View {
 public:
  std::string error;
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();
  bool consent = false;
  Screen screen = Screen::Welcome;

  ui::Element render(ui::Window& window) override;
  // The body of the options screen.
  ui::Element choice();

  // UI thread: starts one installation, only with consent and never while one runs.
  static void start(const ui::Entity<Setup>& setup, ui::App& app);
  // A quit asked for from outside the window (SIGTERM, SIGINT): at once, or, while installing,
  // the installation is asked to stop (it stops before the swap and removes its temporary
  // folder; a swap under way runs to its end) and the program quits when it has ended.
  static void request_quit(const ui::Entity<Setup>& setup, ui::App& app);

  bool quit_pending() const { return quit_when_installed_; }

 private:
  friend ui::Entity<Setup> make_setup(const std::optional<std::string>&, Installation);
  ui::Element body(ui::Window& window);
  ui::Element footer();
  ui::Element installing(ui::Window& window);

  Installation installation_;
  std::stop_source stop_;
  ui::WeakEntity<Setup> self_;
  bool quit_when_installed_ = false;
};

// The view state the window opens with: Welcome, or the screen a screenshot names ("consent",
// "progress" with its demo progress, "done"; any other name gives Welcome).
ui::Entity<Setup> make_setup(const std::optional<std::string>& screenshot, Installation installation);

// The installation the installer runs with the publisher keys it trusts.
Installation installation_with(SetupKeys keys);

// ---- Window ----

inline constexpr const char* kWindowTitle = "Установка Tavrin";
ui::WindowOptions window_options();

// Makes `setup` the window's root and refuses the user's close while installing.
void attach(ui::Window& window, const ui::Entity<Setup>& setup);

// The whole program after its informational forms: the window, the screenshot form, signals.
// Returns the process status.
int run_window(const std::optional<ScreenshotRequest>& shot, const SetupKeys& keys);

}  // namespace wj_desktop::setup
