#include "wj_desktop/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "wj_desktop/applog.hpp"
#include "wj_thread/alt_stack.hpp"

namespace wj_desktop::stop_signals {

namespace {

std::mutex g_mutex;
bool g_requested = false;         // under g_mutex
std::function<void(int)> g_quit;  // under g_mutex

sigset_t both() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

std::string name(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "сигнал " + std::to_string(sig);
}

// The lines go through the bounded write: a log lock held by a stuck thread, or a standard error
// nobody reads, must not keep this thread from the second signal.
void watch() {
  wj_thread::use_alt_signal_stack();
  pthread_setname_np(pthread_self(), "wj-d-signals");
  // A standard error whose reader has gone fails the write here instead of ending the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  const sigset_t s = both();
  for (;;) {
    int sig = 0;
    if (::sigwait(&s, &sig) != 0) continue;
    std::function<void(int)> quit;
    bool again = false;
    {
      std::lock_guard lock(g_mutex);
      again = g_requested;
      g_requested = true;
      quit = g_quit;
    }
    if (again) end_now(sig);
    applog::write_last(applog::Level::Info, "сигнал " + name(sig) + ": выход");
    if (quit) quit(sig);
  }
}

}  // namespace

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t s = both();
    ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
    try {
      std::thread(watch).detach();
    } catch (const std::system_error&) {
      panic("failed to spawn thread");
    }
  });
}

bool on_quit(std::function<void(int)> quit) {
  std::lock_guard lock(g_mutex);
  g_quit = std::move(quit);
  return g_requested;
}

bool requested() {
  std::lock_guard lock(g_mutex);
  return g_requested;
}

void end_now(int sig) {
  applog::write_last(applog::Level::Info,
                     "сигнал " + name(sig) + ": выход сразу, статус " + std::to_string(128 + sig));
  ::_exit(128 + sig);
}

}  // namespace wj_desktop::stop_signals
