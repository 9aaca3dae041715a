// Voice on a busy machine: two sessions of the core's real starter on the core's runtime, through the
// test service's media hub, while busy threads occupy every core twice over. The audio path runs at
// raised priority; nearly every tone burst must still arrive as sent, at its level. Run on its own
// (see cmake/test_resources.cmake): whatever else keeps the machine busy only adds to the load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bursts.hpp"
#include "hub_sessions.hpp"
#include "wav_files.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using wj_media::test::Bursts;


// How much the output has played, and where the first burst began.
struct Played : wj_media::FrameTap {
  static constexpr std::size_t kNone = std::size_t(-1);
  std::atomic<std::size_t> total{0};
  std::atomic<std::size_t> first_loud{kNone};
  void on_played(std::span<const std::int16_t> s, std::uint64_t) override {
    if (first_loud == kNone) {
      for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > 2000) {
          first_loud = total + i;
          break;
        }
    }
    total += s.size();
  }
};

// Two threads per core that keep it busy while the object lives: the machine of someone who builds a
// program while he talks.
struct BusyCores {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  BusyCores() {
    const unsigned n = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        if (x == 0) std::abort();  // keeps the loop's work
      });
  }
  ~BusyCores() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(VoiceUnderLoad, NearlyEveryBurstArrivesWhileEveryCoreIsBusy) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  const auto dir = fs::temp_directory_path() / fmt::format("wj-core-load-{}", ::getpid());
  fs::create_directories(dir);
  ASSERT_TRUE(wj_media::test::write_wav(dir / "ann.wav", wj_media::test::burst_pattern(60)));
  auto played = std::make_shared<Played>();
  std::size_t from = 0, to = 0;
  {
    BusyCores busy;
    auto rt = wj_core::Runtime::build({4, 8, "wj-core"});
    ASSERT_TRUE(rt) << rt.error();
    auto starter = wj_core::media_session::starter();
    auto start = [&](std::string user, std::string other, wj_media::SessionConfig cfg) {
      return wj_core::test::start_through_hub(**rt, *starter, *hub, user, other, std::move(cfg));
    };
    wj_media::SessionConfig ca;
    ca.input = wj_media::InputSpec{wj_media::InputSpec::File{dir / "ann.wav", 0}};
    ca.media.noise_mode = 0;
    auto a = start("ann", "bob", ca);
    ASSERT_TRUE(a) << wj_media::to_string(a.error());
    wj_media::SessionConfig cb;
    cb.output = wj_media::OutputSpec{wj_media::OutputSpec::File{dir / "bob.wav", 48000, 1, 0}};
    cb.frame_tap = played;
    auto b = start("bob", "ann", cb);
    ASSERT_TRUE(b) << wj_media::to_string(b.error());

    ASSERT_TRUE(eventually([&] { return played->first_loud != Played::kNone; }, 60s)) << "bob played no burst";
    // Two seconds for the jitter buffer to settle to the load, then 12 s judged.
    from = played->first_loud + 2 * 48000;
    to = from + 12 * 48000;
    EXPECT_TRUE(eventually([&] { return played->total >= to; }, 120s))
        << "bob played " << played->total - std::min<std::size_t>(played->total, from) << " samples of the 12 s judged";
    const auto d = (*b)->diag();
    std::printf("bob: concealed %.2f %%, playout ring underruns %llu, jitter buffer %.0f ms\n",
                d.concealed_pct.value_or(-1), static_cast<unsigned long long>(d.ring_underruns),
                d.jitter_buffer_ms.value_or(-1));
    b->reset();
    a->reset();
    (*rt)->shutdown(10s);
  }
  const auto got = wj_media::test::read_wav(dir / "bob.wav");
  const auto r = wj_media::test::judge_bursts(got, from, to);
  EXPECT_TRUE(r.holds()) << r.text();
  fs::remove_all(dir);
}

}  // namespace
