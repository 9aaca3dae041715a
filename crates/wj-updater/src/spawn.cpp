/*
 * Starts a program cut off from this process's streams, descriptors, signal settings and session,
 * then watches or ends it. The new process is still our child: a caller has to follow
 * spawn_program with poll_child until it reports an end, or with kill_and_reap, or a finished
 * child stays behind as a zombie.
 */
#include "spawn.hpp"

#include "wj_updater/apply.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wj_updater::detail {
namespace {

// posix_spawn's own objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Set after each successful init, so an early return destroys only what exists.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Exit code 3 gives "код выхода 3" and signal 11 gives "сигнал 11 (SIGSEGV)". sigabbrev_np leaves
// out the "SIG" and returns null for unknown numbers.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("код выхода {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("сигнал {} (SIG{})", sig, abbrev) : fmt::format("сигнал {}", sig);
  }
  return fmt::format("состояние {}", status);
}

}  // namespace

tl::expected<pid_t, OsError> spawn_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::optional<std::string>& confirm_marker) {
  // The environment is ours, less a confirmation request of our own start, plus the new one.
  const std::string prefix = std::string(apply::kConfirmEnv) + "=";
  std::vector<std::string> env_text;
  // The prefix includes "=", so a variable whose name merely begins the same way is kept.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env_text.emplace_back(*e);
  if (confirm_marker) env_text.push_back(prefix + *confirm_marker);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, since further growth could move the
  // strings. argv below follows the same order.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text;
  // By convention the first argument is the program itself.
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0)
    return tl::unexpected(OsError::from_errno(e));
  setup.actions_ok = true;
  if (int e = posix_spawnattr_init(&setup.attr); e != 0) return tl::unexpected(OsError::from_errno(e));
  setup.attr_ok = true;

  // Gives the child valid standard streams, so a file it opens later can't land on descriptors 0
  // to 2.
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (int e = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0); e != 0)
      return tl::unexpected(OsError::from_errno(e));
  }
  // Our window's display connection, the gateway socket, the sound server and the log stay ours,
  // whatever their close-on-exec flags say.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); e != 0)
    return tl::unexpected(OsError::from_errno(e));

  sigset_t none, all_default;
  sigemptyset(&none);
  sigfillset(&all_default);
  // The system doesn't allow the handling of these two signals to be changed.
  sigdelset(&all_default, SIGKILL);
  sigdelset(&all_default, SIGSTOP);
  // Blocked and ignored signals survive exec, so without this reset the child would start with
  // ours.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all_default);
  // The mask and the default set take effect only through these flags. SETSID also detaches the
  // child from our terminal.
  if (int e = posix_spawnattr_setflags(&setup.attr,
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      e != 0)
    return tl::unexpected(OsError::from_errno(e));

  pid_t pid = -1;
  // The error number is the return value; errno is not used.
  if (int e = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
      e != 0)
    return tl::unexpected(OsError::from_errno(e));
  return pid;
}

// Has three results: an error, an empty optional while the child runs, or a description of how it
// ended. Reporting the end also reaps the child, so the pid must not be used afterwards.
tl::expected<std::optional<std::string>, OsError> poll_child(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return tl::unexpected(OsError::last());
  if (r == 0) return std::optional<std::string>{};
  return std::optional<std::string>(describe_status(status));
}

// Only for a child not yet reaped, because the system may give a freed pid to another process.
// SIGKILL can't be caught, so the blocking wait needs no help from the child.
void kill_and_reap(pid_t pid) {
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace wj_updater::detail
