// Stands in for a new version of the client. WJ_FAKE_MODE picks what it does:
//   confirm  - runs the start-up step and writes the start confirmation at once
//   exit:N   - ends with status N
//   hang     - runs until killed
//   record   - only writes its report
// With WJ_FAKE_OUT set it first writes a report there: its process id, its arguments, the value of
// WJ_UPDATE_CONFIRM and every open descriptor above 2.
#include "wj_updater/apply.hpp"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void write_report(int argc, char** argv) {
  const std::string out = env("WJ_FAKE_OUT");
  if (out.empty()) return;
  std::string text = "pid " + std::to_string(::getpid()) + "\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  if (const char* c = std::getenv(wj_updater::apply::kConfirmEnv)) text += std::string("confirm ") + c + "\n";
  DIR* d = ::opendir("/proc/self/fd");
  const int own = d ? ::dirfd(d) : -1;
  while (d) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) text += "fd " + std::to_string(fd) + "\n";
  }
  if (d) ::closedir(d);
  // Whole or not at all: the test waits for the file to appear.
  const std::string tmp = out + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  write_report(argc, argv);
  const std::string mode = env("WJ_FAKE_MODE");
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "confirm") {
    std::filesystem::path data;
    for (int i = 1; i + 1 < argc; ++i)
      if (std::string(argv[i]) == "--data-dir") data = argv[i + 1];
    wj_updater::Updater u;
    u.program_path = argv[0];
    u.state_dir = data / "update";
    u.current_version = *wj_release::Version::parse(env("WJ_FAKE_VERSION"));
    auto outcome = u.startup();
    if (outcome.is_exit() || !outcome.cont().pending) return 70;
    auto pending = *outcome.cont().pending;
    if (!std::move(pending).confirm()) return 71;
    return 0;
  }
  return 0;
}
