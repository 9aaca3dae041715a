// Runs a piece of a test in a forked child (no exec: the child shares the test's code and memory
// image) and waits for it with a limit, so a child that hangs fails the test instead of stopping it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace wj_desktop::testing {

struct Ended {
  bool exited = false;
  int code = -1;   // with exited
  int signal = 0;  // killed by a signal
};

// None when the child was still running after `limit` (it is killed then). An exception out of
// `body` ends the child with status 125.
inline std::optional<Ended> run_forked(const std::function<void()>& body,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Never back into the test runner: an exception ends the child with a status of its own.
    try {
      body();
    } catch (...) {
      ::_exit(125);
    }
    ::_exit(0);
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Ended e;
  e.exited = WIFEXITED(status);
  e.code = e.exited ? WEXITSTATUS(status) : -1;
  e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return e;
}

// The write end of a pipe whose buffer is full and whose read end stays open unread: a blocking
// write to it never returns.
inline int full_pipe() {
  int p[2];
  if (::pipe(p) != 0) return -1;
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  while (::write(p[1], block, sizeof block) > 0) {
  }
  ::fcntl(p[1], F_SETFL, 0);
  return p[1];
}

}  // namespace wj_desktop::testing
