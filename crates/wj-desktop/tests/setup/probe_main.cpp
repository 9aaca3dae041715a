// Drives the install procedure from inside an installer bundle, as the installer's window will.
//   wj_setup_probe install <publisher key, base64, or "-" for none> [<entries to copy before dying>]
//   wj_setup_probe run <publisher key, base64>   (the whole background task, at the real pace)
//   wj_setup_probe launch
// Prints "ok", or "fail", the display text and the detail, each on its own line, then the progress.

#include "wj_desktop/setup/install.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace wj_desktop::setup;

namespace {

int report(const tl::expected<void, Failure>& result) {
  if (result) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("fail\n%s\n%s\n", result.error().text.c_str(), result.error().detail.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "launch") return report(platform::launch());
  if (what == "run" && argc == 3) {
    auto key = wj_release::parse_public_key(argv[2]);
    if (!key) return 2;
    Progress progress;
    const auto result = run_installation(progress, InstallOptions{SetupKeys{{*key}}, {}, {}, {}});
    std::printf("%s\n", result ? "ok" : ("fail\n" + result.error()).c_str());
    const auto seen = progress.get();
    std::printf("%.2f %s\n", static_cast<double>(seen.fraction), seen.caption.c_str());
    return result ? 0 : 1;
  }
  if (what != "install" || argc < 3) return 2;

  InstallOptions options;
  if (std::string_view(argv[2]) != "-") {
    auto key = wj_release::parse_public_key(argv[2]);
    if (!key) return 2;
    options.keys.publisher_keys.push_back(*key);
  }
  if (argc > 3) {
    const long die_after = std::atol(argv[3]);
    options.on_entry_copied = [die_after, copied = 0L](const std::filesystem::path&) mutable {
      if (++copied == die_after) ::raise(SIGKILL);
    };
  }
  Progress progress(std::chrono::milliseconds(0));
  const int rc = report(platform::install(progress, options));
  const auto seen = progress.get();
  std::printf("%.2f %s\n", static_cast<double>(seen.fraction), seen.caption.c_str());
  return rc;
}
