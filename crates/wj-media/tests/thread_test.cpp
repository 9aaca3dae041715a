#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include <sys/syscall.h>
#include <unistd.h>

#include "wj_media/thread.hpp"

using namespace wj_media;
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
  // A wake-up given before the park is kept and consumed by it.
  current_thread().unpark();
  auto t0 = std::chrono::steady_clock::now();
  park_timeout(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Without one, the park lasts its time-out.
  t0 = std::chrono::steady_clock::now();
  park_timeout(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);

  // Another thread's unpark ends a long wait early.
  std::atomic<bool> woke{false};
  auto t = spawn("wj-test-park", [&] {
    park_timeout(10s);
    woke = true;
  });
  ASSERT_TRUE(t);
  std::this_thread::sleep_for(50ms);
  t0 = std::chrono::steady_clock::now();
  t->thread().unpark();
  t->join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // An exception escaping a thread's body does not take the process down.
  auto bad = spawn("wj-test-throw", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad);
  bad->join();
}
