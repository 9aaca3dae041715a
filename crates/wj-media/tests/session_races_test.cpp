// Sessions racing their own shutdown: a live switch, a noise change, an ICE restart and a rebuild
// under way when shutdown comes. The session's test seams hold each at the moment that matters,
// so no outcome depends on timing. Connected through the test service's media hub; inputs and
// outputs are WAV files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "../src/session_impl.hpp"
#include "media_hub.hpp"
#include "wj_media/session.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The session id of an offer's "o=" line: the same for every offer of one connection.
std::string session_id(const std::string& sdp) {
  auto at = sdp.rfind("o=", 0) == 0 ? 0 : sdp.find("\no=");
  if (at == std::string::npos) return {};
  if (sdp[at] == '\n') ++at;
  auto a = sdp.find(' ', at);
  auto b = a == std::string::npos ? a : sdp.find(' ', a + 1);
  return b == std::string::npos ? std::string() : sdp.substr(a + 1, b - a - 1);
}

// Answers through the hub. With `hold_restarts`, an offer of a connection that was already
// answered once (an ICE restart) waits until the session calls it off.
struct HubSignaling : Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string user = "ann";
  std::atomic<bool> hold_restarts{false};
  std::atomic<int> exchanges{0};
  std::atomic<int> restarts_begun{0};
  std::atomic<int> restarts_called_off{0};
  std::mutex m;
  std::vector<std::string> answered;  // session ids

  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    ++exchanges;
    const auto id = session_id(offer);
    bool again;
    {
      std::lock_guard l(m);
      again = std::find(answered.begin(), answered.end(), id) != answered.end();
    }
    if (again && hold_restarts) {
      ++restarts_begun;
      asio::steady_timer t(co_await asio::this_coro::executor, 600s);
      try {
        co_await t.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        ++restarts_called_off;
        throw;
      }
    }
    auto a = hub->answer("room", user, offer);
    if (!a) co_return tl::unexpected(SignalingError{a.error()});
    {
      std::lock_guard l(m);
      answered.push_back(id);
    }
    co_return SignalingAnswer{*a, std::nullopt};
  }
};

int threads_named(const std::string& want) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      n += name == want;
    }
    closedir(d);
  }
  return n;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A one-way gate between threads.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool is_open = false;
  void open() {
    std::lock_guard l(m);
    is_open = true;
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 60s) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return is_open; });
  }
  bool opened() {
    std::lock_guard l(m);
    return is_open;
  }
};

struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> pool;
  Runtime() {
    for (int i = 0; i < 3; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  tl::expected<std::unique_ptr<Session>, MediaError> start(SessionConfig cfg,
                                                           std::shared_ptr<Signaling> sig) {
    return asio::co_spawn(io, Session::start(std::move(cfg), std::move(sig)), asio::use_future).get();
  }
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    auto h = wj_test::MediaHub::create();
    ASSERT_TRUE(h) << h.error();
    hub = *h;
    sig = std::make_shared<HubSignaling>();
    sig->hub = hub;
    dir = fs::temp_directory_path() / fmt::format("wj-races-{}", ::getpid());
    fs::create_directories(dir);
    SF_INFO si{};
    si.samplerate = 48000;
    si.channels = 1;
    si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "in.wav").c_str(), SFM_WRITE, &si);
    ASSERT_TRUE(f);
    std::vector<std::int16_t> tone(48000 * 5);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 300 * double(i) / 48000));
    sf_write_short(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<Session> start() {
    SessionConfig cfg;
    cfg.label = "ann";
    cfg.media.noise_mode = 0;
    auto s = rt.start(cfg, sig);
    EXPECT_TRUE(s) << to_string(s.error());
    return s ? std::move(*s) : nullptr;
  }

  std::shared_ptr<wj_test::MediaHub> hub;
  std::shared_ptr<HubSignaling> sig;
  fs::path dir;
  Runtime rt;
};

bool is_closed(const MediaError& e) {
  return std::holds_alternative<MediaError::SessionClosed>(e.v);
}

template <class T>
bool wait_event(EventReceiver& rx, std::function<bool(const T&)> pred = nullptr,
                std::chrono::milliseconds limit = 60s) {
  return eventually(
      [&] {
        while (auto e = rx.try_recv()) {
          auto* ev = std::get_if<SessionEvent>(&*e);
          if (!ev) continue;
          if (auto* t = std::get_if<T>(&ev->v))
            if (!pred || pred(*t)) return true;
        }
        return false;
      },
      limit);
}

using SwitchResult = tl::expected<std::optional<DeviceInfo>, MediaError>;

struct SwitchCase {
  const char* name;
  bool output;
  std::function<SwitchResult(Session&, const fs::path&)> run;
  const char* thread;
};

const SwitchCase kSwitches[] = {
    {"input", false,
     [](Session& s, const fs::path& d) {
       return s.set_input(InputSpec{InputSpec::File{d / "in.wav", 0}});
     },
     "wj-m-file-in"},
    {"output", true,
     [](Session& s, const fs::path& d) {
       return s.set_output(OutputSpec{OutputSpec::File{d / "out.wav", 48000, 1, 0}});
     },
     "wj-m-file-out"},
};

using SessionRaces = Fixture;

// A switch holds its new stream open, not stored yet, when shutdown comes: shutdown waits for it,
// the switch finds the session closed and stops that stream, and nothing of it runs once shutdown
// has returned. Meanwhile the closing session takes no noise change.
TEST_F(SessionRaces, ShutdownWaitsForASwitchInFlightWhichStopsItsStream) {
  for (const auto& c : kSwitches) {
    SCOPED_TRACE(c.name);
    auto s = start();
    ASSERT_TRUE(s);
    auto rx = s->subscribe();
    auto shared = s->shared();
    Gate opened, release, waiting;
    shared->hooks.stream_opened = [&](bool output) {
      if (output != c.output) return;
      opened.open();
      EXPECT_TRUE(release.wait()) << "never released";
    };
    shared->hooks.shutdown_waits = [&] { waiting.open(); };

    std::optional<SwitchResult> switched;
    std::thread sw([&] { switched = c.run(*s, dir); });
    if (!opened.wait()) {
      ADD_FAILURE() << "the switch never opened its stream";
      release.open();
      sw.join();
      return;
    }
    // The stream's thread names itself once it runs.
    EXPECT_TRUE(eventually([&] { return threads_named(c.thread) == 1; }));

    std::atomic<bool> stopped{false};
    int running_at_stop = -1;
    std::thread stop([&] {
      s->shutdown();
      running_at_stop = threads_named(c.thread);
      stopped = true;
    });
    // Shutdown says when it has to wait for the switch; had it not waited, it would return.
    EXPECT_TRUE(eventually([&] { return waiting.opened() || stopped; }));
    if (waiting.opened()) {
      auto noise = s->set_noise(0);
      EXPECT_FALSE(noise) << "a noise change was taken while the session was closing";
      if (!noise) {
        EXPECT_TRUE(is_closed(noise.error())) << to_string(noise.error());
      }
    }
    release.open();
    sw.join();
    stop.join();

    EXPECT_EQ(running_at_stop, 0) << "the switch's stream outlived shutdown";
    EXPECT_EQ(threads_named(c.thread), 0);
    ASSERT_TRUE(switched);
    ASSERT_FALSE(*switched) << "the switch stored its stream in a closed session";
    EXPECT_TRUE(is_closed(switched->error())) << to_string(switched->error());
    {
      std::lock_guard l(shared->inner->io_m);
      EXPECT_FALSE(shared->inner->io.input);
      EXPECT_FALSE(shared->inner->io.output);
    }
    EXPECT_TRUE(wait_event<SessionEvent::Stopped>(rx));
  }
}

// After shutdown a switch or a noise change says the session is closed and starts nothing.
TEST_F(SessionRaces, ControlsAfterShutdownStartNothing) {
  auto s = start();
  ASSERT_TRUE(s);
  std::atomic<int> opened{0};
  s->shared()->hooks.stream_opened = [&](bool) { ++opened; };
  s->shutdown();
  for (const auto& c : kSwitches) {
    auto r = c.run(*s, dir);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(is_closed(r.error())) << c.name << ": " << to_string(r.error());
    EXPECT_EQ(threads_named(c.thread), 0) << c.name;
  }
  EXPECT_EQ(opened, 0) << "a stream was opened for a closed session";
  auto noise = s->set_noise(0);
  ASSERT_FALSE(noise);
  EXPECT_TRUE(is_closed(noise.error())) << to_string(noise.error());
}

// A rebuilt connection ready to be stored when shutdown comes is closed, never stored.
TEST_F(SessionRaces, ARebuiltConnectionIsNotStoredAfterShutdown) {
  auto s = start();
  ASSERT_TRUE(s);
  auto shared = s->shared();
  auto inner = s->inner();
  std::weak_ptr<SessionShared> weak = shared;
  Gate built, release;
  shared->hooks.conn_built = [&] {
    built.open();
    EXPECT_TRUE(release.wait()) << "never released";
  };
  shared.reset();
  s->reconnect();
  ASSERT_TRUE(built.wait()) << "no rebuild";
  s->shutdown();
  EXPECT_FALSE(current_pc(*inner));
  release.open();
  s.reset();
  // The supervisor holds the session's shared part until it ends.
  ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "the supervisor did not end";
  EXPECT_FALSE(current_pc(*inner)) << "a connection was stored after shutdown";
  EXPECT_EQ(inner->reconnects, 0u);
}

// The connection fails and the service does not answer the ICE restart's offer: the restart ends
// at its limit, its negotiation is called off there (it must not exchange an offer for the
// connection given up, later), and the connection is rebuilt.
TEST_F(SessionRaces, AnIceRestartPastItsLimitIsCalledOffAndTheConnectionRebuilt) {
  auto s = start();
  ASSERT_TRUE(s);
  auto rx = s->subscribe();
  auto inner = s->inner();
  sig->hold_restarts = true;
  auto cur = current_pc(*inner);
  ASSERT_TRUE(cur);
  inner->state_tx.send({cur->second, PcState::Failed});
  ASSERT_TRUE(wait_event<SessionEvent::Restored>(rx, [](const auto& r) { return r.way == 2; }));
  ASSERT_EQ(sig->restarts_begun, 1) << "the restart never reached the service within its limit";
  EXPECT_EQ(sig->restarts_called_off, 1) << "the restart's negotiation was left running";
  EXPECT_EQ(inner->ice_restarts, 0u);
  EXPECT_EQ(inner->reconnects, 1u);
  EXPECT_EQ(sig->exchanges, 3);
  s->shutdown();
}

// Shutdown while the service holds an ICE restart's offer: the negotiation is called off with
// the session and nothing more is exchanged.
TEST_F(SessionRaces, ShutdownCallsOffAnIceRestartUnderWay) {
  auto s = start();
  ASSERT_TRUE(s);
  auto inner = s->inner();
  sig->hold_restarts = true;
  auto cur = current_pc(*inner);
  ASSERT_TRUE(cur);
  inner->state_tx.send({cur->second, PcState::Failed});
  ASSERT_TRUE(eventually([&] { return sig->restarts_begun == 1; })) << "no ICE restart reached the service";
  s->shutdown();
  EXPECT_TRUE(eventually([&] { return sig->restarts_called_off == 1; }))
      << "the restart's negotiation outlived the session";
  EXPECT_EQ(sig->exchanges, 2);
}

}  // namespace
