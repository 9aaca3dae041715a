// wj-setup: puts Tavrin into ~/Applications and starts it.
#include <cstdio>
#include <string_view>
#include <vector>

#include "wj_desktop/config.hpp"
#include "wj_desktop/setup/window.hpp"

using namespace wj_desktop;

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto request = setup::parse_command_line(args);
  if (std::holds_alternative<setup::IconLicenseRequest>(request)) {
    const auto notice = setup::icon_license_notice();
    std::fwrite(notice.data(), 1, notice.size(), stdout);
    return 0;
  }
  if (std::holds_alternative<setup::VersionRequest>(request)) {
    std::fputs(setup::version_line().c_str(), stdout);
    return 0;
  }

  // The keys Tavrin.app must be signed with; a build without them refuses every bundle.
  setup::SetupKeys keys;
  auto loaded = config::load();
  if (!loaded)
    std::fprintf(stderr, "настройки сборки: %s\n", loaded.error().c_str());
  else if (*loaded)
    keys.publisher_keys = (**loaded)->publisher_keys;

  std::optional<setup::ScreenshotRequest> shot;
  if (auto* s = std::get_if<setup::ScreenshotRequest>(&request)) shot = *s;
  return setup::run_window(shot, keys);
}
