#include "wj_desktop/setup/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace wj_desktop::setup::platform {

tl::expected<void, Failure> launch() {
  auto apps = folder();
  if (!apps) return tl::unexpected(apps.error());
  const auto program = *apps / "Tavrin.app/Contents/MacOS/wj-desktop";

  // The client starts in a session of its own with plain signal handling and none of the
  // installer's descriptors, so it lives on after the installer quits.
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(Failure{kTextOpenFromApplications, os_error_text(rc)});
  return {};
}

}  // namespace wj_desktop::setup::platform
