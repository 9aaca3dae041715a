// Runs against the private sound server of tests/env/with-pulse.sh.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pulse_util.hpp"
#include "wj_media/devices.hpp"
#include "wj_media/io.hpp"

using namespace wj_media;
using namespace wj_media::test;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> ids(const std::vector<DeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id.text);
  return out;
}

// Collects the events of a watch.
struct Recorder {
  std::mutex m;
  std::vector<DeviceEvent> events;
  void operator()(const DeviceEvent& e) {
    std::lock_guard l(m);
    events.push_back(e);
  }
  bool has(const DeviceEvent& e) {
    std::lock_guard l(m);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  bool has_added(const std::string& id) {
    std::lock_guard l(m);
    return std::any_of(events.begin(), events.end(), [&](const DeviceEvent& e) {
      auto* a = std::get_if<DeviceEvent::Added>(&e.v);
      return a && a->info.id.text == id;
    });
  }
  bool has_removed(const std::string& id) {
    std::lock_guard l(m);
    return std::any_of(events.begin(), events.end(), [&](const DeviceEvent& e) {
      auto* a = std::get_if<DeviceEvent::Removed>(&e.v);
      return a && a->info.id.text == id;
    });
  }
};

struct Module {
  std::string index;
  explicit Module(const std::string& args) : index(sh("pactl load-module " + args)) {}
  ~Module() { unload(); }
  void unload() {
    if (!index.empty()) sh("pactl unload-module " + index);
    index.clear();
  }
};

}  // namespace

TEST(DevicesOnServer, ListsBothDirectionsWithDefaults) {
  auto outputs = Devices::list(true);
  EXPECT_EQ(ids(outputs),
            (std::vector<std::string>{"speakers", "headphones", "sink_warm", "mic_feed", "mic_feed44"}));
  // Monitors record what a sink plays: they are not offered as microphones.
  auto inputs = Devices::list(false);
  EXPECT_EQ(ids(inputs), (std::vector<std::string>{"mic", "mic44"}));

  for (const auto& d : outputs) {
    EXPECT_TRUE(d.output);
    EXPECT_EQ(d.is_default, d.id.text == "speakers") << d.id.text;
  }
  for (const auto& d : inputs) {
    EXPECT_FALSE(d.output);
    EXPECT_EQ(d.is_default, d.id.text == "mic") << d.id.text;
  }
  EXPECT_EQ(outputs[1].name, "Headphones");
  EXPECT_EQ(outputs[1].sample_rate, 44100);
  EXPECT_EQ(outputs[1].channels, 2u);
  EXPECT_EQ(inputs[1].sample_rate, 44100);
  EXPECT_EQ(inputs[1].channels, 1u);

  auto def_out = Devices::find(true, std::nullopt);
  ASSERT_TRUE(def_out);
  EXPECT_EQ(def_out->id.text, "speakers");
  auto def_in = Devices::find(false, std::nullopt);
  ASSERT_TRUE(def_in);
  EXPECT_EQ(def_in->id.text, "mic");
  auto mic44 = Devices::find(false, DeviceId{"mic44"});
  ASSERT_TRUE(mic44);
  EXPECT_EQ(mic44->name, "Mic44");
  EXPECT_FALSE(Devices::find(false, DeviceId{"speakers"}));  // an output is no input
  EXPECT_FALSE(Devices::find(true, DeviceId{"nope"}));

  auto io = find_io_device(outputs[1]);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->name, "headphones");
}

// One sound card often shows its sink and its source under one description: opening either must
// find the device of its own direction.
TEST(DevicesOnServer, SinkAndSourceSharingADescriptionOpenInTheirOwnDirection) {
  auto sink_mod =
      sh("pactl load-module module-null-sink sink_name=card_out rate=48000 channels=2 "
         "sink_properties=device.description=Card");
  auto src_mod =
      sh("pactl load-module module-remap-source master=mic_feed.monitor source_name=card_in "
         "rate=48000 channels=1 source_properties=device.description=Card");
  auto out = Devices::find(true, DeviceId{"card_out"});
  auto in = Devices::find(false, DeviceId{"card_in"});
  ASSERT_TRUE(out && in);
  auto io_out = find_io_device(*out);
  auto io_in = find_io_device(*in);
  ASSERT_TRUE(io_out && io_in);
  EXPECT_EQ(io_out->name, "card_out");
  EXPECT_TRUE(io_out->output);
  EXPECT_EQ(io_in->name, "card_in");
  EXPECT_FALSE(io_in->output);

  auto [rw, rr, rs] = ring(5);
  auto stats = std::make_shared<IoStats>();
  auto run = start_output(OutputSpec{OutputSpec::Device{DeviceId{"card_out"}}}, 64, std::move(rr),
                          std::nullopt, stats, nullptr, nullptr, std::nullopt);
  EXPECT_TRUE(run) << (run ? "" : to_string(run.error()));
  // The server's buffer is part of the echo path.
  if (run && *run) EXPECT_GT((*run)->device_ms, 1.0);
  if (run && *run) (*run)->halt();
  sh("pactl unload-module " + src_mod);
  sh("pactl unload-module " + sink_mod);
}

// Only a stream that ran and then failed is lost: one that never opened reports its failure as
// the open's result alone.
TEST(DevicesOnServer, AStreamThatFailsToOpenIsNotReportedLost) {
  for (bool out : {false, true}) {
    wj_audio::DeviceDesc gone;
    gone.name = out ? "no_such_sink" : "no_such_source";
    gone.output = out;
    std::atomic<int> errors{0};
    auto on_error = [&](std::string_view) { ++errors; };
    auto s = out ? wj_audio::Stream::open_output(
                       gone, {2, 48000, 64}, [](float*, std::size_t, auto) {}, on_error)
                 : wj_audio::Stream::open_input(
                       gone, {1, 48000, 64}, [](const float*, std::size_t, auto) {}, on_error);
    EXPECT_FALSE(s) << out;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(errors.load(), 0) << out;
  }
}

// The stream's real-time callbacks run on the sound library's own thread: it gets a signal stack,
// so a stack overflow in a callback still reaches the crash handler.
TEST(DevicesOnServer, StreamCallbacksRunOnAThreadWithASignalStack) {
  for (bool out : {false, true}) {
    auto device = Devices::find(out, DeviceId{out ? "speakers" : "mic"});
    ASSERT_TRUE(device) << out;
    auto desc = find_io_device(*device);
    ASSERT_TRUE(desc) << out;
    std::atomic<int> seen{0};  // 0 no callback yet, 1 with a signal stack, 2 without
    auto look = [&seen] {
      stack_t ss{};
      if (seen.load() == 0) seen = ::sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE) ? 1 : 2;
    };
    auto s = out ? wj_audio::Stream::open_output(
                       *desc, {2, 48000, 64},
                       [&](float* b, std::size_t n, auto) { std::fill(b, b + n, 0.f), look(); },
                       [](std::string_view) {})
                 : wj_audio::Stream::open_input(
                       *desc, {1, 48000, 64}, [&](const float*, std::size_t, auto) { look(); },
                       [](std::string_view) {});
    ASSERT_TRUE(s) << out << ": " << s.error();
    ASSERT_TRUE((*s)->play()) << out;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (seen.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_NE(seen.load(), 0) << out << ": no callback within 20 s";
    EXPECT_EQ(seen.load(), 1) << out << ": the callback thread has no signal stack";
  }
}

// Each stream names the thread its callbacks run on (raised for audio): that thread, not the caller.
// Opened many times over, since noting the thread races with the stream's start-up.
TEST(DevicesOnServer, EveryStreamNamesItsCallbackThread) {
  auto speakers = Devices::find(true, DeviceId{"speakers"});
  ASSERT_TRUE(speakers);
  auto desc = find_io_device(*speakers);
  ASSERT_TRUE(desc);
  for (int i = 0; i < 200; ++i) {
    auto s = wj_audio::Stream::open_output(
        *desc, {2, 48000, 64}, [](float*, std::size_t, auto) {}, [](std::string_view) {});
    ASSERT_TRUE(s) << i << ": " << s.error();
    const pid_t tid = (*s)->thread_id();
    ASSERT_GT(tid, 0) << i;
    EXPECT_NE(tid, static_cast<pid_t>(::syscall(SYS_gettid))) << i;
    std::string name;
    std::getline(std::ifstream(fmt::format("/proc/self/task/{}/comm", tid)), name);
    EXPECT_EQ(name, "wj-audio-out") << i;
  }
}

// A sound server that stops answering must not hang a stream's open or start.
TEST(DevicesOnServer, AStalledServerFailsTheOpenInTime) {
  auto pid = sh("cat \"$XDG_RUNTIME_DIR/pulse/pid\"");
  ASSERT_FALSE(pid.empty());
  auto speakers = Devices::find(true, DeviceId{"speakers"});
  ASSERT_TRUE(speakers);
  auto desc = find_io_device(*speakers);
  ASSERT_TRUE(desc);
  // The server never answers while stopped: only the open's own time-out can end it.
  sh("kill -STOP " + pid);
  auto s = wj_audio::Stream::open_output(
      *desc, {2, 48000, 64}, [](float*, std::size_t, auto) {}, [](std::string_view) {});
  sh("kill -CONT " + pid);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "сервер звука не ответил вовремя");
  // And a start (uncork) on a stalled server.
  auto ok = wj_audio::Stream::open_output(
      *desc, {2, 48000, 64}, [](float*, std::size_t, auto) {}, [](std::string_view) {});
  ASSERT_TRUE(ok) << ok.error();
  sh("kill -STOP " + pid);
  auto played = (*ok)->play();
  sh("kill -CONT " + pid);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "сервер звука не ответил вовремя");
}

TEST(DevicesOnServer, NoDefaultInputIsReported) {
  // A monitor as the server's default source leaves no default microphone.
  sh("pactl set-default-source sink_warm.monitor");
  EXPECT_FALSE(Devices::find(false, std::nullopt));
  auto [w, r] = spsc<std::int16_t>(4800);
  auto stats = std::make_shared<IoStats>();
  auto run = start_input(InputSpec{InputSpec::Device{}}, 64, std::move(w), current_thread(), stats, nullptr,
                         nullptr);
  sh("pactl set-default-source mic");
  ASSERT_FALSE(run);
  EXPECT_EQ(to_string(run.error()), "нет устройства по умолчанию");

  auto [w2, r2] = spsc<std::int16_t>(4800);
  auto named = start_input(InputSpec{InputSpec::Device{DeviceId{"gone"}}}, 64, std::move(w2),
                           current_thread(), stats, nullptr, nullptr);
  ASSERT_FALSE(named);
  EXPECT_EQ(to_string(named.error()), "нет устройства gone");
}

TEST(DevicesOnServer, BlockOutsideTheRangeIsRefused) {
  auto [w, r, s] = ring(5);
  auto stats = std::make_shared<IoStats>();
  auto run = start_output(OutputSpec{OutputSpec::Device{}}, 8, std::move(r), std::nullopt, stats, nullptr,
                          nullptr, std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_EQ(to_string(run.error()), "блок 8 кадров вне допустимого 16..4096 у «Speakers»");
}

TEST(DevicesOnServer, WatchReportsAddedRemovedAndDefaults) {
  auto rec = std::make_shared<Recorder>();
  auto watch = Devices::watch(100ms, [rec](const DeviceEvent& e) { (*rec)(e); });
  ASSERT_TRUE(watch);
  std::this_thread::sleep_for(150ms);  // past the first snapshots

  Module sink("module-null-sink sink_name=plugged norewinds=1 sink_properties=device.description=Plugged");
  ASSERT_FALSE(sink.index.empty());
  EXPECT_TRUE(eventually([&] { return rec->has_added("plugged"); }));

  sh("pactl set-default-sink plugged");
  EXPECT_TRUE(eventually([&] {
    return rec->has(DeviceEvent{DeviceEvent::DefaultChanged{true, DeviceId{"plugged"}}});
  }));

  sink.unload();
  EXPECT_TRUE(eventually([&] { return rec->has_removed("plugged"); }));
  // The server falls back to another sink, which the watch reports as the new default.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(rec->m);
    auto& last = rec->events.back();
    auto* d = std::get_if<DeviceEvent::DefaultChanged>(&last.v);
    return d && d->output && d->id && d->id->text != "plugged";
  }));
  sh("pactl set-default-sink speakers");

  // Stopping interrupts the wait, even with a period far longer than the test.
  auto slow = Devices::watch(std::chrono::hours(1), [](const DeviceEvent&) {});
  ASSERT_TRUE(slow);
  std::this_thread::sleep_for(100ms);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    slow->stop();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); })) << "stop() waited for the watch's period";
  stopper.join();
}

// The watch's first listing is taken before it returns: a device unplugged at once is still
// reported, however late the watch's thread gets going.
TEST(DevicesOnServer, DeviceRemovedRightAfterTheWatchStartsIsReported) {
  for (int round = 0; round < 5; ++round) {
    Module sink("module-null-sink sink_name=brief norewinds=1 sink_properties=device.description=Brief");
    ASSERT_FALSE(sink.index.empty());
    auto rec = std::make_shared<Recorder>();
    auto watch = Devices::watch(50ms, [rec](const DeviceEvent& e) { (*rec)(e); });
    ASSERT_TRUE(watch);
    sink.unload();
    EXPECT_TRUE(eventually([&] { return rec->has_removed("brief"); })) << "round " << round;
    EXPECT_FALSE(rec->has_added("brief")) << "round " << round;
  }
}

TEST(DevicesOnServer, UnloadedDeviceIsReportedByItsStream) {
  // Output.
  Module sink("module-null-sink sink_name=doomed norewinds=1 sink_properties=device.description=Doomed");
  ASSERT_FALSE(sink.index.empty());
  auto [w, r, s] = ring(5);
  auto stats = std::make_shared<IoStats>();
  auto out = start_output(OutputSpec{OutputSpec::Device{DeviceId{"doomed"}}}, 64, std::move(r), std::nullopt,
                          stats, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(out) << to_string(out.error());
  ASSERT_TRUE(*out);
  EXPECT_EQ((*out)->info->id.text, "doomed");
  EXPECT_TRUE(eventually([&] { return stats->output_chunks.load() > 20; }));
  EXPECT_FALSE(stats->output_lost.load());
  sink.unload();
  EXPECT_TRUE(eventually([&] { return stats->output_lost.load(); }));
  (*out)->halt();
  (*out)->halt();  // harmless

  // Input: a virtual microphone whose module goes away.
  Module feed("module-null-sink sink_name=doomed_feed norewinds=1");
  Module mic(
      "module-remap-source master=doomed_feed.monitor source_name=doomed_mic "
      "source_properties=device.description=DoomedMic");
  ASSERT_FALSE(mic.index.empty());
  auto [cw, cr] = spsc<std::int16_t>(48000);
  auto in = start_input(InputSpec{InputSpec::Device{DeviceId{"doomed_mic"}}}, 64, std::move(cw),
                        current_thread(), stats, nullptr, nullptr);
  ASSERT_TRUE(in) << to_string(in.error());
  EXPECT_TRUE(eventually([&] { return stats->input_chunks.load() > 20; }));
  EXPECT_FALSE(stats->input_lost.load());
  mic.unload();
  EXPECT_TRUE(eventually([&] { return stats->input_lost.load(); }));
}
