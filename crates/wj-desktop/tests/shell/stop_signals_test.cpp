// SIGINT and SIGTERM in child processes: the first asks the program to quit, a second one while that
// quit is on its way ends the process at once with 128 + its number, after its log line.
#include "wj_desktop/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "forked.hpp"
#include "temp_dir.hpp"
#include "wj_desktop/applog.hpp"

namespace wj_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_forked;
using testing::slurp;
using testing::TempDir;

// In the child: waits until the first signal has been taken.
void await_first() {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!stop_signals::requested()) {
    if (std::chrono::steady_clock::now() > end) ::_exit(3);  // the first signal was never taken
    std::this_thread::sleep_for(1ms);
  }
}

TEST(StopSignals, ASecondSignalEndsAtOnceWithItsStatus) {
  struct Case {
    int sig;
    const char* name;
    int status;
  } cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};
  for (const auto& c : cases) {
    applog::reset_for_test();
    TempDir dir;
    const fs::path logs = dir.path / "logs";
    const auto ended = run_forked(
        [&] {
          applog::init(logs);
          stop_signals::start();
          ::kill(::getpid(), c.sig);
          await_first();
          ::kill(::getpid(), c.sig);
          std::this_thread::sleep_for(60s);
          ::_exit(4);  // the second signal did nothing
        },
        90s);
    ASSERT_TRUE(ended) << c.name << ": the process did not end within 90 s";
    EXPECT_TRUE(ended->exited) << c.name << ": killed by signal " << ended->signal;
    EXPECT_EQ(ended->code, c.status) << c.name
                                     << " (3: the first signal was never taken; 4: the second did nothing)";
    const std::string log = slurp(logs / "wj-desktop.log");
    EXPECT_NE(log.find(std::string("Z INFO сигнал ") + c.name + ": выход\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("Z INFO сигнал ") + c.name + ": выход сразу, статус " +
                       std::to_string(c.status) + "\n"),
              std::string::npos)
        << log;
  }
}

TEST(StopSignals, TheFirstSignalRunsTheQuitThatWasSet) {
  auto ended = run_forked(
      [] {
        stop_signals::start();
        if (stop_signals::on_quit([](int sig) { ::_exit(sig == SIGTERM ? 7 : 8); })) ::_exit(5);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(60s);
        ::_exit(4);
      },
      90s);
  ASSERT_TRUE(ended) << "the process did not end within 90 s";
  EXPECT_TRUE(ended->exited && ended->code == 7) << "code " << ended->code << ", signal " << ended->signal;

  // A quit set after the first signal came learns so, and quits itself.
  ended = run_forked(
      [] {
        stop_signals::start();
        ::kill(::getpid(), SIGINT);
        await_first();
        ::_exit(stop_signals::on_quit([](int) { ::_exit(8); }) ? 6 : 9);
      },
      90s);
  ASSERT_TRUE(ended) << "the process did not end within 90 s";
  EXPECT_TRUE(ended->exited && ended->code == 6) << "code " << ended->code << ", signal " << ended->signal;
}

}  // namespace
}  // namespace wj_desktop
