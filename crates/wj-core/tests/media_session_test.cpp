// The core's real session starter: two sessions through the test service's media hub, seen only
// through the core's session services (levels, statistics, events, diagnostics).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "hub_sessions.hpp"
#include "wav_files.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;


bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(RealStarter, SessionsReportLevelsStatisticsAndEventsThroughTheCoreServices) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  auto rt = wj_core::Runtime::build({});
  ASSERT_TRUE(rt) << rt.error();
  auto dir = fs::temp_directory_path() / ("wj-core-media-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::vector<std::int16_t> s(48000 * 30);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = std::int16_t(16384 * std::sin(2 * M_PI * 440 * i / 48000.0));
    ASSERT_TRUE(wj_media::test::write_wav(dir / "tone.wav", s));
  }
  auto starter = wj_core::media_session::starter();
  auto start = [&](std::string user, std::string other, wj_media::SessionConfig cfg) {
    return wj_core::test::start_through_hub(**rt, *starter, *hub, user, other, std::move(cfg));
  };
  wj_media::SessionConfig ca;
  ca.input = wj_media::InputSpec{wj_media::InputSpec::File{dir / "tone.wav", 0}};
  ca.media.noise_mode = 0;
  auto a = start("ann", "bob", ca);
  ASSERT_TRUE(a) << wj_media::to_string(a.error());
  auto b = start("bob", "ann", {});
  ASSERT_TRUE(b) << wj_media::to_string(b.error());

  auto ann_on_b = [&] {
    for (auto& [u, l] : (*b)->levels().lines)
      if (u == "ann") return l;
    return wj_media::Level{};
  };
  EXPECT_TRUE(eventually([&] { return ann_on_b().speaking; }, 30s));
  // One sample of the level can catch a late or short frame on a busy machine: wait for the steady level.
  EXPECT_TRUE(eventually([&] { return std::abs(ann_on_b().db + 9.0) <= 3.0; }, 30s)) << ann_on_b().db;
  EXPECT_TRUE(eventually([&] { return (*a)->levels().mic.db > -20; }, 30s));
  EXPECT_TRUE(eventually([&] { return (*b)->stats().packets_received > 50; }, 30s));
  EXPECT_TRUE(eventually([&] { return (*b)->diag().recv_kbps > 10; }, 30s)) << (*b)->diag().recv_kbps;
  EXPECT_EQ((*b)->diag().participants, 2u);

  // Events reach the core's subscriber: a forced rebuild is lost, then restored by way 2.
  auto events = std::shared_ptr<wj_core::services::SessionEvents>((*a)->subscribe());
  (*a)->reconnect();
  auto got = asio::co_spawn((*rt)->io(),
                            [events]() -> asio::awaitable<std::vector<wj_media::SessionEvent>> {
                              std::vector<wj_media::SessionEvent> out;
                              while (out.size() < 2) {
                                auto e = co_await events->recv();
                                if (!e) break;
                                if (auto* ev = std::get_if<wj_media::SessionEvent>(&*e)) out.push_back(*ev);
                              }
                              co_return out;
                            },
                            asio::use_future)
                 .get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wj_media::SessionEvent::Lost>(got[0].v));
  EXPECT_EQ(got[1], wj_media::SessionEvent{wj_media::SessionEvent::Restored{2}});

  // Releasing the last reference shuts the session down: its subscriber ends.
  a->reset();
  auto ended = asio::co_spawn((*rt)->io(),
                              [events]() -> asio::awaitable<bool> {
                                for (;;) {
                                  auto e = co_await events->recv();
                                  if (!e) co_return true;
                                }
                              },
                              asio::use_future)
                   .get();
  EXPECT_TRUE(ended);
  b->reset();
  (*rt)->shutdown(5s);
  fs::remove_all(dir);
}

}  // namespace
