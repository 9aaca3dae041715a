// Voice sessions on the private sound server, connected through the test service's media hub:
// start and shutdown, start failures that must leave nothing behind, and voice end to end.
#include <gtest/gtest.h>
#include <iostream>

#include <cmath>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bursts.hpp"
#include "media_hub.hpp"
#include "pulse_util.hpp"
#include "wav_files.hpp"
#include "wj_media/priority.hpp"
#include "wj_media/session.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

struct HubSignaling : Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string room = "room", user;
  std::vector<std::string> others;
  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    if (fail) co_return tl::unexpected(SignalingError{"служба недоступна"});
    if (stall) {
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto a = hub->answer(room, user, offer);
    if (!a) co_return tl::unexpected(SignalingError{a.error()});
    SignalingAnswer ans{*a, MediaMap{}};
    for (auto& o : others)
      if (auto mid = hub->mid_for(room, user, o)) ans.map->entries.push_back({o, *mid});
    ans.map->version = ++version;
    co_return ans;
  }
  std::atomic<std::uint64_t> version = 0;
  std::atomic<bool> fail = false;
  std::atomic<bool> stall = false;
};

// Threads of the media engine and of the WebRTC library, by their names.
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

int media_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(f, name);
      if (name.starts_with("wj-m") || name.starts_with("wj-rtc")) {
        ++n;
        if (getenv("WJ_SHOW_THREADS")) fprintf(stderr, "thread %s\n", name.c_str());
      }
    }
    closedir(d);
  }
  return n;
}

// The client core's runtime as the sessions see it: its workers carry the remote frames to the
// mixer, and like the core's they ask for the audio path's raised nice level.
struct Runtime {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> pool;
  Runtime() {
    for (int i = 0; i < 3; ++i)
      pool.emplace_back([this] {
        raise_priority("wj-core", 0, wj_audio::Want::HighPriority);
        io.run();
      });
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

// The loudest 100 ms played since the last reset, in dBFS, and where the voice began.
struct PlayedLevel : FrameTap {
  static constexpr std::size_t kNone = std::size_t(-1);
  std::atomic<double> peak_db{-100};
  std::atomic<std::size_t> total{0};        // samples played since the start
  std::atomic<std::size_t> first_loud{kNone};  // the first sample of the first burst heard
  std::mutex m;
  void reset() {
    std::lock_guard l(m);
    acc = 0;
    n = 0;
    peak_db = -100;
  }
  double acc = 0;
  std::size_t n = 0;
  void on_played(std::span<const std::int16_t> s, std::uint64_t) override {
    if (first_loud == kNone) {
      for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(s[i]) > 2000) {
          first_loud = total + i;
          break;
        }
    }
    total += s.size();
    std::lock_guard l(m);
    for (auto v : s) acc += double(v) * v;
    n += s.size();
    if (n >= 4800) {
      double db = 10 * std::log10(acc / double(n) / double(1 << 30) + 1e-12);
      if (db > peak_db) peak_db = db;
      acc = 0;
      n = 0;
    }
  }
};

std::shared_ptr<HubSignaling> signaling(std::shared_ptr<wj_test::MediaHub> hub, std::string user,
                                        std::vector<std::string> others) {
  auto s = std::make_shared<HubSignaling>();
  s->hub = std::move(hub);
  s->user = std::move(user);
  s->others = std::move(others);
  return s;
}

std::vector<SessionEvent> drain(EventReceiver& rx) {
  std::vector<SessionEvent> out;
  while (auto e = rx.try_recv())
    if (auto* ev = std::get_if<SessionEvent>(&*e)) out.push_back(*ev);
  return out;
}

template <class T>
bool wait_event(EventReceiver& rx, std::chrono::milliseconds limit, std::vector<SessionEvent>* seen = nullptr,
                std::function<bool(const T&)> pred = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    while (auto e = rx.try_recv()) {
      auto* ev = std::get_if<SessionEvent>(&*e);
      if (!ev) continue;
      if (seen) seen->push_back(*ev);
      if (auto* t = std::get_if<T>(&ev->v))
        if (!pred || pred(*t)) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(SessionStart, DefaultsStartAndStopOnceLeavingNoThread) {
  const int before = media_threads();
  std::weak_ptr<Inner> winner;
  std::weak_ptr<PeerConnectionFactory> wfac;
  {
    // The hub's own WebRTC threads go with it.
    auto hub = wj_test::MediaHub::create();
    ASSERT_TRUE(hub) << hub.error();
    Runtime rt;
    SessionConfig cfg;
    cfg.label = "ann";
    cfg.input = InputSpec{InputSpec::Device{}};
    cfg.output = OutputSpec{OutputSpec::Device{}};
    auto s = rt.start(cfg, signaling(*hub, "ann", {}));
    ASSERT_TRUE(s) << to_string(s.error());
    auto rx = (*s)->subscribe();
    winner = (*s)->inner();
    wfac = (*s)->inner()->factory;
    EXPECT_TRUE((*s)->stats().connected);
    auto d = (*s)->diag();
    EXPECT_TRUE(d.input_device.has_value());
    EXPECT_TRUE(d.output_device.has_value());
    EXPECT_EQ(d.participants, 1u);
    EXPECT_EQ(d.settings,
              "Opus 64 кбит/с, кадр 10 мс; кольцо 5 мс; блок 64/64; NetEq fast_accelerate=true "
              "max_packets=20; RED=true (глубина 1); FEC=true; эхо=true; усиление=false");
    (*s)->shutdown();
    (*s)->shutdown();
    s->reset();
    auto evs = drain(rx);
    int stopped = 0;
    for (auto& e : evs) stopped += std::holds_alternative<SessionEvent::Stopped>(e.v);
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(rx.ended());
  }
  EXPECT_TRUE(winner.expired()) << winner.use_count();
  EXPECT_TRUE(wfac.expired()) << wfac.use_count();
  EXPECT_TRUE(test::eventually([&] { return media_threads() == before; })) << media_threads();
}

// A start whose task is cancelled while it waits for the service stops what it started.
TEST(SessionStart, ACancelledStartLeavesNoThread) {
  const int before = media_threads();
  {
    auto hub = wj_test::MediaHub::create();
    ASSERT_TRUE(hub) << hub.error();
    Runtime rt;
    SessionConfig cfg;
    cfg.input = InputSpec{InputSpec::Device{}};
    cfg.output = OutputSpec{OutputSpec::Device{}};
    auto sig = signaling(*hub, "ann", {});
    sig->stall = true;
    asio::cancellation_signal cancel;
    auto strand = asio::make_strand(rt.io);
    auto done = asio::co_spawn(strand, Session::start(cfg, sig),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    // Cancelled once it waits for the service, with its threads started.
    EXPECT_TRUE(test::eventually([] { return threads_named("wj-media-send") > 0; }, 30s))
        << "the start never got as far as its sender thread";
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_ANY_THROW(done.get());
  }
  EXPECT_TRUE(test::eventually([&] { return media_threads() == before; })) << media_threads();
}

// A device unplugged mid-session: that direction falls back to the default and says so; plugged
// in again, the session goes back to it. Both directions, each on a device of its own.
TEST(SessionDevices, UnpluggedDeviceFallsBackAndReturns) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  auto load_sink = [] {
    return test::sh(
        "pactl load-module module-null-sink sink_name=usb_out rate=48000 channels=2 "
        "sink_properties=device.description=USB-Out");
  };
  auto load_source = [] {
    return test::sh(
        "pactl load-module module-remap-source master=mic_feed.monitor source_name=usb_in "
        "rate=48000 channels=1 source_properties=device.description=USB-In");
  };
  auto sink_mod = load_sink();
  auto src_mod = load_source();
  Runtime rt;
  SessionConfig cfg;
  cfg.label = "ann";
  cfg.watch_devices = true;
  cfg.input = InputSpec{InputSpec::Device{DeviceId{"usb_in"}}};
  cfg.output = OutputSpec{OutputSpec::Device{DeviceId{"usb_out"}}};
  auto s = rt.start(cfg, signaling(*hub, "ann", {}));
  ASSERT_TRUE(s) << to_string(s.error());
  auto rx = (*s)->subscribe();
  EXPECT_EQ((*s)->diag().output_device, "USB-Out");
  EXPECT_EQ((*s)->diag().input_device, "USB-In");

  struct Dir {
    bool output;
    std::string* mod;
    std::function<std::string()> load;
    const char* wanted;
    const char* fallback;
  } dirs[] = {{true, &sink_mod, load_sink, "USB-Out", "Speakers"},
              {false, &src_mod, load_source, "USB-In", "Mic"}};
  for (auto& d : dirs) {
    auto device = [&] { return d.output ? (*s)->diag().output_device : (*s)->diag().input_device; };
    test::sh("pactl unload-module " + *d.mod);
    std::vector<SessionEvent> seen;
    ASSERT_TRUE(wait_event<SessionEvent::DeviceFallback>(
        rx, 30s, &seen, [&](const SessionEvent::DeviceFallback& f) { return f.output == d.output; }))
        << d.wanted;
    const auto& fb = std::get<SessionEvent::DeviceFallback>(seen.back().v);
    ASSERT_TRUE(fb.lost && fb.now) << d.wanted;
    EXPECT_EQ(fb.lost->name, d.wanted);
    EXPECT_EQ(fb.now->name, d.fallback);
    EXPECT_EQ(device(), d.fallback);
    // The session still names the wanted device while it plays on the default.
    {
      auto inner = (*s)->inner();
      std::lock_guard l(inner->io_m);
      if (d.output)
        EXPECT_EQ(inner->io.output_spec, cfg.output);
      else
        EXPECT_EQ(inner->io.input_spec, cfg.input);
    }
    // The watch saw the removal too: its poll may report it before the stream's loss or after.
    auto removed = [&](const SessionEvent::Devices& e) {
      const auto* r = std::get_if<DeviceEvent::Removed>(&e.event.v);
      return r && r->info.name == d.wanted;
    };
    const bool before = std::any_of(seen.begin(), seen.end(), [&](const SessionEvent& e) {
      const auto* dev = std::get_if<SessionEvent::Devices>(&e.v);
      return dev && removed(*dev);
    });
    EXPECT_TRUE(before || wait_event<SessionEvent::Devices>(rx, 30s, &seen, removed)) << d.wanted;
    *d.mod = d.load();
    EXPECT_TRUE(test::eventually([&] { return device() == d.wanted; }, 30s)) << d.wanted;
  }
  (*s)->shutdown();
  test::sh("pactl unload-module " + src_mod);
  test::sh("pactl unload-module " + sink_mod);
}

struct FailCase {
  const char* name;
  std::function<void(SessionConfig&)> set;
  std::size_t error_index;  // MediaError alternative
};

TEST(SessionStart, FailuresLeaveNoThread) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  const FailCase cases[] = {
      {"output missing",
       [](SessionConfig& c) { c.output = OutputSpec{OutputSpec::Device{DeviceId{"no-such-sink"}}}; }, 3},
      {"input missing",
       [](SessionConfig& c) { c.input = InputSpec{InputSpec::Device{DeviceId{"no-such-source"}}}; }, 3},
      {"input file missing",
       [](SessionConfig& c) {
         c.input = InputSpec{InputSpec::File{"/nonexistent.wav", 0}};
       },
       3},
      {"strong noise without model", [](SessionConfig& c) { c.media.noise_mode = 2; }, 4},
  };
  const int before = media_threads();
  for (const auto& fc : cases) {
    Runtime rt;
    SessionConfig cfg;
    cfg.input = InputSpec{InputSpec::Device{}};
    cfg.output = OutputSpec{OutputSpec::Device{}};
    fc.set(cfg);
    auto s = rt.start(cfg, signaling(*hub, "ann", {}));
    ASSERT_FALSE(s) << fc.name;
    EXPECT_EQ(s.error().v.index(), fc.error_index) << fc.name << ": " << to_string(s.error());
    EXPECT_EQ(media_threads(), before) << fc.name;
  }
}

// Rebuilds that fail back off 500, 1000, 2000 ms; a reconnect cuts the wait short and starts the
// spacing again; a shutdown in the middle of it all leaves nothing behind.
TEST(SessionSupervisor, FailedRebuildsBackOffAndShutdownEndsThem) {
  const int before = media_threads();
  {
    auto hub = wj_test::MediaHub::create();
    ASSERT_TRUE(hub) << hub.error();
    Runtime rt;
    SessionConfig cfg;
    cfg.label = "ann";
    auto sig = signaling(*hub, "ann", {});
    auto s = rt.start(cfg, sig);
    ASSERT_TRUE(s) << to_string(s.error());
    auto rx = (*s)->subscribe();
    sig->fail = true;
    (*s)->reconnect();
    std::vector<SessionEvent> ev;
    ASSERT_TRUE(wait_event<SessionEvent::Lost>(rx, 30s, &ev));
    std::vector<std::chrono::steady_clock::time_point> failed;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(wait_event<SessionEvent::ReconnectFailed>(rx, 30s, &ev)) << i;
      failed.push_back(std::chrono::steady_clock::now());
      EXPECT_EQ(std::get<SessionEvent::ReconnectFailed>(ev.back().v).text, "сигналинг: служба недоступна");
    }
    auto gap = [&](int i) { return failed[i + 1] - failed[i]; };
    // The reconnect woke the first attempt at once; each failure then waits longer (a wait never
    // ends early, however busy the machine).
    EXPECT_GE(gap(0), 950ms);
    EXPECT_GE(gap(1), 1950ms);
    // The next wait is 4 s; a reconnect ends it: the attempt comes before the wait would have ended.
    auto t0 = std::chrono::steady_clock::now();
    (*s)->reconnect();
    ASSERT_TRUE(wait_event<SessionEvent::ReconnectFailed>(rx, 30s, &ev));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3900ms) << "the reconnect did not cut the 4 s wait short";
    EXPECT_FALSE((*s)->stats().connected);
    // Shut down while rebuilding: the signalling comes back just then, but no connection stays.
    sig->fail = false;
    (*s)->shutdown();
    EXPECT_FALSE(current_pc(*(*s)->inner()));
    s->reset();
  }
  EXPECT_TRUE(test::eventually([&] { return media_threads() == before; }, 30s)) << media_threads();
}

// Two switches of one direction at once (a user's choice racing the device follow-up) leave one
// input running, and it is the one the sender thread reads.
TEST(SessionSwitches, RacingInputSwitchesLeaveOneLiveInput) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  auto dir = fs::temp_directory_path() / fmt::format("wj-switch-{}", ::getpid());
  fs::create_directories(dir);
  std::vector<std::int16_t> tone(48000 * 20);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 300 * double(i) / 48000));
  ASSERT_TRUE(test::write_wav(dir / "a.wav", tone));
  ASSERT_TRUE(test::write_wav(dir / "b.wav", tone));
  Runtime rt;
  SessionConfig cfg;
  cfg.label = "ann";
  cfg.media.noise_mode = 0;
  auto s = rt.start(cfg, signaling(*hub, "ann", {}));
  ASSERT_TRUE(s) << to_string(s.error());
  for (int round = 0; round < 60; ++round) {
    std::thread t1([&] { EXPECT_TRUE((*s)->set_input(InputSpec{InputSpec::File{dir / "a.wav", 0}})); });
    std::thread t2([&] { EXPECT_TRUE((*s)->set_input(InputSpec{InputSpec::File{dir / "b.wav", 0}})); });
    t1.join();
    t2.join();
    EXPECT_TRUE(test::eventually([] { return threads_named("wj-m-file-in") == 1; }, 30s)) << round;
    // The live input is the one being read: the microphone level follows the tone.
    (*s)->inner()->mic_level->store(Level{});
    EXPECT_TRUE(test::eventually([&] { return (*s)->levels().mic.db > -20; }, 30s)) << round;
  }
  EXPECT_TRUE((*s)->set_input(InputSpec{}));
  EXPECT_TRUE(test::eventually([] { return threads_named("wj-m-file-in") == 0; }, 30s));
  (*s)->shutdown();
  fs::remove_all(dir);
}

// A remote line's feed hands frames over through jobs on the runtime. A job still queued when the
// runtime stops may be let go only when the runtime itself goes, after the sessions and their
// WebRTC threads: by then the feed must hold nothing of the library's.
TEST(SessionShutdown, FeedJobsLeftOnAStoppedRuntimeOutliveTheSessions) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  auto dir = fs::temp_directory_path() / fmt::format("wj-session-jobs-{}", ::getpid());
  fs::create_directories(dir);
  ASSERT_TRUE(test::write_wav(dir / "a.wav", test::burst_pattern(30)));

  auto rt = std::make_unique<Runtime>();
  SessionConfig ca;
  ca.label = "ann";
  ca.input = InputSpec{InputSpec::File{dir / "a.wav", 0}};
  ca.media.noise_mode = 0;
  auto a = rt->start(ca, signaling(*hub, "ann", {"bob"}));
  ASSERT_TRUE(a) << to_string(a.error());
  SessionConfig cb;
  cb.label = "bob";
  auto b = rt->start(cb, signaling(*hub, "bob", {"ann"}));
  ASSERT_TRUE(b) << to_string(b.error());
  auto heard = [&] {
    for (auto& [u, l] : (*b)->levels().users)
      if (u == "ann" && l.db > -40) return true;
    return false;
  };
  ASSERT_TRUE(test::eventually(heard, 30s));

  // The runtime stops while frames keep coming: the feeds' next jobs stay queued.
  rt->work.reset();
  rt->io.stop();
  for (auto& t : rt->pool) t.join();
  rt->pool.clear();
  std::this_thread::sleep_for(200ms);
  (*b)->shutdown();
  (*a)->shutdown();
  b->reset();
  a->reset();
  hub->reset();
  rt.reset();  // the queued jobs go here
  EXPECT_EQ(media_threads(), 0);
  fs::remove_all(dir);
}

TEST(SessionVoice, TwoSessionsHearEachOtherThroughReconnects) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  auto dir = fs::temp_directory_path() / fmt::format("wj-session-{}", ::getpid());
  fs::create_directories(dir);
  ASSERT_TRUE(test::write_wav(dir / "a.wav", test::burst_pattern(60)));

  Runtime rt;
  SessionConfig ca;
  ca.label = "ann";
  ca.input = InputSpec{InputSpec::File{dir / "a.wav", 0}};
  ca.media.noise_mode = 0;
  auto a = rt.start(ca, signaling(*hub, "ann", {"bob"}));
  ASSERT_TRUE(a) << to_string(a.error());
  SessionConfig cb;
  cb.label = "bob";
  cb.output = OutputSpec{OutputSpec::File{dir / "b.wav", 48000, 1, 0}};
  auto played = std::make_shared<PlayedLevel>();
  cb.frame_tap = played;
  auto b = rt.start(cb, signaling(*hub, "bob", {"ann"}));
  ASSERT_TRUE(b) << to_string(b.error());

  auto ann_level = [&] {
    for (auto& [u, l] : (*b)->levels().users)
      if (u == "ann") return l.db;
    return -100.0f;
  };
  EXPECT_TRUE(test::eventually([&] { return ann_level() > -40; }, 30s)) << ann_level();
  EXPECT_TRUE(test::eventually([&] { return (*b)->stats().recv_kbps > 10; }, 30s)) << (*b)->stats().recv_kbps;
  EXPECT_GT((*b)->stats().packets_received, 0u);

  // The bursts judged below are the first 3.5 s bob played after he began to hear ann: the rebuild
  // waits until they are out.
  ASSERT_TRUE(test::eventually([&] { return played->first_loud != PlayedLevel::kNone; }, 30s))
      << "bob played no burst";
  const std::size_t head = played->first_loud;
  EXPECT_TRUE(test::eventually([&] { return played->total >= head + 48000u * 4; }, 30s))
      << "bob played " << played->total - head << " samples since the first burst";

  // A forced rebuild: lost, then restored by way 2, and voice flows again.
  auto rxa = (*a)->subscribe();
  (*a)->reconnect();
  std::vector<SessionEvent> seen;
  EXPECT_TRUE(wait_event<SessionEvent::Restored>(rxa, 30s, &seen,
                                                 [](const SessionEvent::Restored& r) { return r.way == 2; }));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::holds_alternative<SessionEvent::Lost>(seen.front().v));
  EXPECT_TRUE(test::eventually([&] { return (*a)->stats().reconnects == 1; }, 30s));
  // bob's line for ann may move with ann's new connection; its level comes back.
  EXPECT_TRUE(test::eventually([&] { return ann_level() > -40; }, 30s)) << ann_level();

  // The hub holds back ann's traffic until her connection drops (the library reports that only
  // once its checks have gone unanswered for several seconds), then lets it through at once: the
  // connection comes back by itself.
  auto drop = [&](std::vector<SessionEvent>& ev) {
    hub.value()->stall("room", "ann", 60s);
    return wait_event<SessionEvent::Lost>(rxa, 30s, &ev);
  };
  {
    std::vector<SessionEvent> ev;
    auto before = (*a)->stats().ice_restarts;
    ASSERT_TRUE(drop(ev));
    hub.value()->stall("room", "ann", 0ms);
    EXPECT_TRUE(wait_event<SessionEvent::Restored>(rxa, 30s, &ev)) << ev.size();
    EXPECT_EQ(ev.back(), SessionEvent{SessionEvent::Restored{0}});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ((*a)->stats().ice_restarts, before);
    EXPECT_TRUE(test::eventually([&] { return ann_level() > -40; }, 30s)) << ann_level();
  }
  // Held back for 3 s more after the drop: past the 2 s wait, so ann restarts ICE on the same
  // connection, which the hub answers on its existing one.
  {
    std::vector<SessionEvent> ev;
    auto renegotiated = hub.value()->renegotiations();
    ASSERT_TRUE(drop(ev));
    hub.value()->stall("room", "ann", 3000ms);
    EXPECT_TRUE(wait_event<SessionEvent::Restored>(rxa, 30s, &ev)) << ev.size();
    EXPECT_EQ(ev.back(), SessionEvent{SessionEvent::Restored{1}});
    EXPECT_EQ(hub.value()->renegotiations(), renegotiated + 1);
    EXPECT_TRUE(test::eventually([&] { return (*a)->stats().ice_restarts == 1; }, 30s));
    EXPECT_EQ((*a)->stats().reconnects, 1u);
    EXPECT_TRUE(test::eventually([&] { return ann_level() > -40; }, 30s)) << ann_level();
  }

  // Mute on ann: bob hears silence; unmute: voice again.
  (*a)->set_mic_muted(true);
  EXPECT_TRUE(test::eventually([&] { return ann_level() < -80; }, 30s)) << ann_level();
  (*a)->set_mic_muted(false);
  EXPECT_TRUE(test::eventually([&] { return ann_level() > -40; }, 30s));
  // bob's volume and local mute for ann change what bob plays (the line's own level is measured
  // before them). The pattern's bursts come and go: compare the loudest 100 ms of 1.2 s played.
  auto play = [&](std::size_t samples) {
    const std::size_t from = played->total;
    EXPECT_TRUE(test::eventually([&] { return played->total >= from + samples; }, 30s))
        << "bob played " << played->total - from << " of " << samples << " samples";
  };
  auto loudest = [&] {
    play(14400);  // what was queued before the change has played
    played->reset();
    play(57600);
    return played->peak_db.load();
  };
  const double full = loudest();
  EXPECT_GT(full, -30);
  (*b)->set_volume("ann", 50);
  EXPECT_NEAR(loudest(), full - 6.0, 2.0);
  (*b)->set_local_mute("ann", true);
  EXPECT_LT(loudest(), -80);
  (*b)->set_local_mute("ann", false);
  (*b)->set_volume("ann", 100);
  EXPECT_NEAR(loudest(), full, 2.0);
  const std::size_t tail = played->total;
  play(48000 * 3);

  (*a)->shutdown();
  (*b)->shutdown();
  auto got = test::read_wav(dir / "b.wav");
  // What bob heard first, and what he hears after the reconnects, the mute and the volume changes:
  // nearly every burst, as sent and at its level.
  auto first = test::judge_bursts(got, head + 12000, head + 48000 * 4);
  EXPECT_TRUE(first.holds()) << "the first seconds: " << first.text();
  auto last = test::judge_bursts(got, tail, tail + 48000 * 3);
  EXPECT_TRUE(last.holds()) << "the last seconds: " << last.text();
  // A failure keeps the recordings, to be looked at.
  if (::testing::Test::HasFailure())
    std::cerr << "recordings kept in " << dir << " (bob's first burst at sample " << head << ", last seconds from " << tail
              << ")\n";
  else
    fs::remove_all(dir);
}

}  // namespace
