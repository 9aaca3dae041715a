#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <vector>
#include <stdexcept>

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "park_util.hpp"
#include "wj_media/log.hpp"
#include "wj_media/priority.hpp"
#include "wj_media/thread.hpp"

using namespace wj_media;
using wj_media::test::park_ends_by_itself;
using namespace std::chrono_literals;

TEST(Threads, NamesFitTheKernelLimit) {
  struct Case {
    const char* name;
    const char* os;
  } cases[] = {
      {"wj-media-input", "wj-media-input"},   {"wj-media-output", "wj-media-output"},
      {"wj-media-send", "wj-media-send"},     {"wj-media-mixer", "wj-media-mixer"},
      {"wj-media-devices", "wj-m-devices"},   {"wj-media-file-in", "wj-m-file-in"},
      {"wj-media-file-out", "wj-m-file-out"}, {"some-very-long-thread-name", "some-very-long-"},
  };
  for (auto k : cases) EXPECT_EQ(os_thread_name(k.name), k.os);

  std::string seen;
  auto t = spawn("wj-media-file-out", [&] {
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", ::syscall(SYS_gettid)));
    std::getline(comm, seen);
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->thread().name(), "wj-media-file-out");
  t->join();
  EXPECT_EQ(seen, "wj-m-file-out");
}

TEST(Threads, ParkAndUnpark) {
  // A wake-up given before the park is kept and consumed by it; the next park waits again.
  current_thread().unpark();
  EXPECT_TRUE(park_ends_by_itself()) << "the earlier wake-up was lost";
  EXPECT_FALSE(park_ends_by_itself(200ms)) << "a consumed wake-up ended another park";

  // Without one, the park lasts at least its time-out (a busy machine only makes it longer).
  auto t0 = std::chrono::steady_clock::now();
  park_timeout(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);

  // Another thread's unpark ends a long wait, whether it comes before the park or during it.
  for (auto before : {0ms, 50ms}) {
    std::atomic<bool> ready{false}, by_itself{false};
    auto t = spawn("wj-test-park", [&] {
      ready = true;
      by_itself = park_ends_by_itself();
    });
    ASSERT_TRUE(t);
    while (!ready) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(before);
    t->thread().unpark();
    t->join();
    EXPECT_TRUE(by_itself) << "the unpark did not end the wait (" << before.count() << " ms)";
  }

  // An exception escaping a thread's body does not take the process down.
  auto bad = spawn("wj-test-throw", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad);
  bad->join();
}

// Sessions start their audio threads again and again: what a kind of thread got is logged once.
TEST(Threads, RaisedPriorityIsLoggedOncePerKindOfThread) {
  std::mutex m;
  std::vector<std::string> lines;
  log::set_receiver([&](log::Level, std::string_view, std::string_view msg) {
    std::lock_guard l(m);
    lines.emplace_back(msg);
  });
  for (const char* role : {"wj-test-a", "wj-test-a", "wj-test-b", "wj-test-a"}) {
    auto t = spawn(role, [role] { raise_priority(role); });
    ASSERT_TRUE(t);
    t->join();
  }
  log::set_receiver(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("wj-media: поток wj-test-a: приоритет ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("wj-media: поток wj-test-b: приоритет ", 0), 0u) << lines[1];
}
