// The lists' copy-on-write across threads. This program is built with ThreadSanitizer: an in-place change
// made right after another thread dropped its snapshot is reported as a race unless dropping the snapshot
// orders that thread's reads before the change.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "wj_core/list.hpp"

namespace wj_core {
namespace {

TEST(ListThreads, InPlaceChangeAfterAnotherThreadDroppedItsSnapshot) {
  List<std::string> owner(std::vector<std::string>(16, "начало"));
  std::mutex m;
  std::optional<List<std::string>> slot;  // the published snapshot, as the state cell holds one
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> read{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::optional<List<std::string>> snapshot;
      {
        std::lock_guard lock(m);
        snapshot.swap(slot);
      }
      if (!snapshot) {
        std::this_thread::yield();
        continue;
      }
      std::size_t n = 0;
      for (const auto& s : *snapshot) n += s.size();
      read.fetch_add(n, std::memory_order_relaxed);
      snapshot.reset();  // dropped with no other word to the owner
    }
  });
  for (int round = 0; round < 3000; ++round) {
    {
      std::lock_guard lock(m);
      if (!slot) slot = owner;
    }
    for (int k = 0; k < 40; ++k) owner.set(static_cast<std::size_t>(k % 16), std::to_string(round));
  }
  stop = true;
  reader.join();
  EXPECT_GT(read.load(), 0u);
  EXPECT_EQ(owner[0], "2999");
}

// Copies share until one of them changes; the change never shows in the other.
TEST(ListThreads, SnapshotsKeepTheirItemsWhileTheOwnerChanges) {
  List<int> owner = std::vector<int>{1, 2, 3};
  std::vector<List<int>> snapshots;
  std::thread t([snap = owner] {
    int sum = 0;
    for (int v : snap) sum += v;
    EXPECT_EQ(sum, 6);
  });
  owner.set(0, 10);
  t.join();
  List<int> copy = owner;
  EXPECT_TRUE(copy.shares_with(owner));
  owner.push_back(4);
  EXPECT_FALSE(copy.shares_with(owner));
  EXPECT_EQ(copy.to_vector(), (std::vector<int>{10, 2, 3}));
  EXPECT_EQ(owner.to_vector(), (std::vector<int>{10, 2, 3, 4}));
}

}  // namespace
}  // namespace wj_core
