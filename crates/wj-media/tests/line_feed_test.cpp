// A remote line's feed hands its frames to the mixer through jobs on the runtime: one job at a
// time, every frame in the order it came, none left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "wj_media/line_feed.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> pool;
  explicit Runtime(int threads) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
};

// One 10 ms frame whose samples all hold `v`.
void push(LineFeed& feed, std::int16_t v) {
  std::vector<std::int16_t> f(480, v);
  feed.sink().OnData(f.data(), 16, 48000, 1, f.size());
}

// What the feed handed over, and how many hand-overs ran at once at most.
struct Taken {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int16_t> values;
  int inside = 0;
  int most = 0;
  void enter(std::int16_t v) {
    std::lock_guard l(m);
    values.push_back(v);
    most = std::max(most, ++inside);
    cv.notify_all();
  }
  void leave() {
    std::lock_guard l(m);
    --inside;
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, 30s, [&] { return values.size() >= n; });
  }
};

// A frame arrives while the first hand-over is still busy. With two runtime threads, the job
// posted after it runs on the free thread, after anything the frame's arrival posted before it:
// a second drain of the line would be inside the hand-over by then.
TEST(LineFeed, AFrameArrivingDuringADrainDoesNotStartASecondOne) {
  Runtime rt(2);
  Taken taken;
  std::mutex m;
  std::condition_variable cv;
  bool marker = false;
  std::atomic<int> calls{0};
  std::shared_ptr<LineFeed> feed;
  feed = LineFeed::create(rt.io.get_executor(), [&](std::vector<std::int16_t> f) {
    taken.enter(f[0]);
    if (calls.fetch_add(1) == 0) {
      push(*feed, 2);
      asio::post(rt.io, [&] {
        std::lock_guard l(m);
        marker = true;
        cv.notify_all();
      });
      std::unique_lock l(m);
      EXPECT_TRUE(cv.wait_for(l, 30s, [&] { return marker; })) << "the free runtime thread never ran the job";
    }
    taken.leave();
    return true;
  });
  push(*feed, 1);
  ASSERT_TRUE(taken.wait_for(2)) << taken.values.size() << " frames handed over";
  std::lock_guard l(taken.m);
  EXPECT_EQ(taken.most, 1);
  EXPECT_EQ(taken.values, (std::vector<std::int16_t>{1, 2}));
  feed->abort();
}

// Frames pushed one after another from a library thread and drained by four runtime threads
// arrive in order, never two hand-overs at once, and the last one arrives. A slow runtime may let
// the sink drop old frames, never new ones.
TEST(LineFeed, FramesFromALibraryThreadArriveInOrder) {
  Runtime rt(4);
  Taken taken;
  auto feed = LineFeed::create(rt.io.get_executor(), [&](std::vector<std::int16_t> f) {
    taken.enter(f[0]);
    if (f[0] % 7 == 0) std::this_thread::yield();
    taken.leave();
    return true;
  });
  constexpr std::int16_t kFrames = 3000;
  for (std::int16_t v = 1; v <= kFrames; ++v) {
    push(*feed, v);
    if (v % 50 == 0) std::this_thread::yield();
  }
  {
    std::unique_lock l(taken.m);
    EXPECT_TRUE(
        taken.cv.wait_for(l, 30s, [&] { return !taken.values.empty() && taken.values.back() == kFrames; }))
        << "last frame handed over: " << (taken.values.empty() ? 0 : taken.values.back());
    EXPECT_EQ(taken.most, 1);
    EXPECT_TRUE(std::is_sorted(taken.values.begin(), taken.values.end()));
    EXPECT_EQ(std::adjacent_find(taken.values.begin(), taken.values.end()), taken.values.end());
  }
  feed->abort();
}

// Once the mixer is gone the feed stops asking for drains; after abort() frames go nowhere.
TEST(LineFeed, NoDrainAfterTheMixerIsGoneOrAfterAbort) {
  Runtime rt(1);  // one thread: a job posted later runs after every drain posted before it
  std::atomic<int> calls{0};
  auto gone = LineFeed::create(rt.io.get_executor(), [&](std::vector<std::int16_t>) {
    ++calls;
    return false;
  });
  auto flush = [&] {
    std::promise<void> done;
    asio::post(rt.io, [&] { done.set_value(); });
    return done.get_future().wait_for(30s) == std::future_status::ready;
  };
  push(*gone, 1);
  ASSERT_TRUE(flush());
  EXPECT_EQ(calls, 1);
  push(*gone, 2);
  push(*gone, 3);
  std::atomic<int> aborted_calls{0};
  auto aborted = LineFeed::create(rt.io.get_executor(), [&](std::vector<std::int16_t>) {
    ++aborted_calls;
    return true;
  });
  aborted->abort();
  push(*aborted, 1);
  ASSERT_TRUE(flush());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(aborted_calls, 0);
}

}  // namespace
