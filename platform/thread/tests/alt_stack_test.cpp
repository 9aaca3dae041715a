#include "wj_thread/alt_stack.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace wj_thread {
namespace {

using namespace std::chrono_literals;

volatile int g_never = 0;

// Recurses until the thread's stack runs out.
[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_never == 1) return pad[0];
  return overflow(depth + 1) + pad[0];
}

// A fatal-signal handler in the manner of the crash handler: it needs a stack to run on, and uses a
// good part of the one it gets.
void on_segv(int) {
  volatile char work[16 * 1024];
  for (std::size_t i = 0; i < sizeof work; i += 512) work[i] = 1;
  static const char note[] = "handled\n";
  (void)!::write(2, note, sizeof note - 1);
  ::_exit(42);
}

struct End {
  bool exited = false;
  int code = -1;
  int signal = 0;
};

// Runs `body` in a forked child and waits for it; a child that does not end within a minute is
// killed and reported.
End run_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  End end;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child did not end within 60 s";
      return end;
    }
    std::this_thread::sleep_for(5ms);
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

void install_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_segv;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGSEGV, &sa, nullptr);
}

TEST(AltStack, AStackOverflowOnAThreadReachesTheHandlerOnlyWithItsOwnStack) {
  struct Case {
    const char* name;
    bool use;
    bool exited;
    int code;
    int signal;
  } cases[] = {
      {"with the stack", true, true, 42, 0},
      {"without", false, false, -1, SIGSEGV},
  };
  for (const auto& c : cases) {
    const End end = run_child([&] {
      install_handler();
      std::thread([&] {
        if (c.use && !use_alt_signal_stack()) ::_exit(3);
        overflow(0);
      }).join();
    });
    EXPECT_EQ(end.exited, c.exited) << c.name;
    EXPECT_EQ(end.code, c.code) << c.name;
    EXPECT_EQ(end.signal, c.signal) << c.name;
  }
}

TEST(AltStack, AThreadKeepsTheStackItHasAndGetsOneOfUsefulSize) {
  std::thread([] {
    ASSERT_TRUE(use_alt_signal_stack());
    stack_t first{};
    ASSERT_EQ(::sigaltstack(nullptr, &first), 0);
    EXPECT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, 64u * 1024);
    EXPECT_EQ(first.ss_size, alt_signal_stack_size());
    ASSERT_TRUE(use_alt_signal_stack());
    stack_t second{};
    ASSERT_EQ(::sigaltstack(nullptr, &second), 0);
    EXPECT_EQ(second.ss_sp, first.ss_sp);
  }).join();
}

std::size_t mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// Threads come and go all the time in a pool: each one's stack goes with it.
TEST(AltStack, TheStackIsGivenBackWhenTheThreadEnds) {
  std::thread([] { use_alt_signal_stack(); }).join();
  const std::size_t before = mappings();
  for (int i = 0; i < 300; ++i) std::thread([] { ASSERT_TRUE(use_alt_signal_stack()); }).join();
  EXPECT_LT(mappings(), before + 30);
}

}  // namespace
}  // namespace wj_thread
