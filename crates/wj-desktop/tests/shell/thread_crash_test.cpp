// A stack overflow on any thread our program starts leaves its record: the crash handler runs on
// the thread's own signal stack, writes the log line and the note, and ends with status 1.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "forked.hpp"
#include "temp_dir.hpp"
#include "ui/executor.hpp"
#include "wj_core/runtime.hpp"
#include "wj_desktop/applog.hpp"
#include "wj_media/thread.hpp"

namespace wj_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run_forked;
using testing::slurp;
using testing::TempDir;

volatile int g_never = 0;

// Recurses until the thread's stack runs out.
[[gnu::noinline]] int overflow(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (g_never == 1) return pad[0];
  return overflow(depth + 1) + pad[0];
}

TEST(ThreadCrash, AStackOverflowOnEveryKindOfOurThreadsLeavesItsRecord) {
  struct Start {
    const char* name;
    std::function<void()> run;  // starts a thread that overflows, then waits
  } starts[] = {
      {"core runtime worker",
       [] {
         auto rt = wj_core::Runtime::build({1, 1, "wj-test"});
         if (!rt) ::_exit(3);
         boost::asio::post((*rt)->io(), [] { overflow(0); });
         std::this_thread::sleep_for(60s);
       }},
      {"core runtime blocking pool",
       [] {
         auto rt = wj_core::Runtime::build({1, 1, "wj-test"});
         if (!rt) ::_exit(3);
         (*rt)->spawn_blocking([] { overflow(0); });
         std::this_thread::sleep_for(60s);
       }},
      {"media engine thread",
       [] {
         auto t = wj_media::spawn("wj-media-test", [] { overflow(0); });
         if (!t) ::_exit(3);
         std::this_thread::sleep_for(60s);
       }},
      {"UI background worker",
       [] {
         ui::BackgroundExecutor workers(1);
         workers.spawn([] { overflow(0); });
         std::this_thread::sleep_for(60s);
       }},
  };
  for (const auto& s : starts) {
    applog::reset_for_test();
    TempDir dir;
    const fs::path data = dir.path / "data";
    const auto ended = run_forked(
        [&] {
          applog::init(data / "logs");
          install_panic_hook(data);
          s.run();
          ::_exit(4);
        },
        120s);
    ASSERT_TRUE(ended) << s.name << ": the process did not end within 120 s";
    EXPECT_TRUE(ended->exited && ended->code == 1)
        << s.name << ": code " << ended->code << ", killed by signal " << ended->signal;
    EXPECT_NE(slurp(data / "logs" / "wj-desktop.log").find("Z ERROR паника: panicked at SIGSEGV:\n"),
              std::string::npos)
        << s.name;
    EXPECT_EQ(slurp(data / "last-crash.txt"), "panicked at SIGSEGV:") << s.name;
  }
}

}  // namespace
}  // namespace wj_desktop
