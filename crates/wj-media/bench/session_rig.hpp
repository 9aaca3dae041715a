#pragma once
// What the whole-session benchmark shares between its latency and CPU parts: signalling through
// the test service's media hub, a runtime, bare WebRTC peers built from our own connection code,
// coded clicks and their onsets on the engine's clock.

#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/wav_files.hpp"
#include "media_hub.hpp"
#include "wj_media/clock.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/session.hpp"

namespace bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wj_media::test::write_wav;

struct HubSignaling : wj_media::Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string room, user;
  std::vector<std::string> others;
  asio::awaitable<tl::expected<wj_media::SignalingAnswer, wj_media::SignalingError>> exchange(
      std::string offer) override {
    auto a = hub->answer(room, user, offer);
    if (!a) co_return tl::unexpected(wj_media::SignalingError{a.error()});
    wj_media::SignalingAnswer ans{*a, wj_media::MediaMap{}};
    for (auto& o : others)
      if (auto mid = hub->mid_for(room, user, o)) ans.map->entries.push_back({o, *mid});
    ans.map->version = 1;
    co_return ans;
  }
};

inline std::shared_ptr<HubSignaling> sig(std::shared_ptr<wj_test::MediaHub> hub, std::string room,
                                         std::string user, std::vector<std::string> others) {
  auto s = std::make_shared<HubSignaling>();
  s->hub = std::move(hub);
  s->room = std::move(room);
  s->user = std::move(user);
  s->others = std::move(others);
  return s;
}

// Names the calling thread (the CPU table groups threads by name).
inline void name_this(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

// The client core's runtime stand-in.
struct Rt {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> pool;
  Rt() {
    for (int i = 0; i < 4; ++i)
      pool.emplace_back([this] {
        name_this("runtime");
        io.run();
      });
  }
  ~Rt() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
};

inline std::shared_ptr<wj_media::PeerConnectionFactory> factory() {
  auto f = wj_media::PeerConnectionFactory::create_with_field_trials(
      wj_media::MediaConfig{}.factory_field_trials());
  if (!f) std::exit(1);
  (*f)->audio_device().set_adm_recording_enabled(false);
  (*f)->audio_device().set_adm_playout_enabled(false);
  (*f)->allow_loopback();
  return *f;
}

// A bare peer: our factory and connection, a plain source fed frame by frame, and the decoded
// frames of its receiving lines taken straight off the connection.
struct Bare {
  std::shared_ptr<wj_media::Inner> inner = std::make_shared<wj_media::Inner>();
  std::optional<wj_media::Conn> conn;
  std::optional<wj_media::MixReceiver> frames;
  Bare(Rt& rt, std::shared_ptr<wj_media::PeerConnectionFactory> f, std::shared_ptr<wj_media::Signaling> s,
       std::string user, std::uint32_t lines) {
    using namespace wj_media;
    inner->factory = std::move(f);
    inner->track = *inner->factory->create_audio_track(user);
    inner->exec = rt.io.get_executor();
    inner->label = user;
    inner->signaling = std::move(s);
    inner->media.lines = lines;
    inner->mix = std::make_shared<MixControls>(lines);
    inner->lines = std::make_unique<Lines>(inner->mix, user);
    auto [tx, rx] = channel<MixMsg>();
    inner->mix_tx = tx;
    frames.emplace(std::move(rx));
    auto [stx, srx] = channel<StateMsg>();
    inner->state_tx = stx;
    auto c = asio::co_spawn(rt.io, build_conn(inner), asio::use_future).get();
    if (!c) {
      std::fprintf(stderr, "bare peer %s: %s\n", user.c_str(), to_string(c.error()).c_str());
      std::exit(1);
    }
    conn = std::move(*c);
  }
  ~Bare() {
    if (conn) conn->close();
  }
};

inline std::unique_ptr<wj_media::Session> start(Rt& rt, wj_media::SessionConfig cfg,
                                                std::shared_ptr<wj_media::Signaling> s) {
  auto r =
      asio::co_spawn(rt.io, wj_media::Session::start(std::move(cfg), std::move(s)), asio::use_future).get();
  if (!r) {
    std::fprintf(stderr, "session: %s\n", to_string(r.error()).c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Paces 10 ms frames from `next` into a track on an absolute schedule until `stop`. `next` gets
// the instant the frame's first sample was captured, had it come from a microphone: the frame is
// handed over when its last sample is in, 10 ms later.
inline std::thread pace(std::shared_ptr<wj_media::LocalAudioTrack> track, std::atomic<bool>& stop,
                        std::function<void(std::array<std::int16_t, 480>&, std::uint64_t)> next,
                        const char* name = "pace") {
  return std::thread([track, &stop, next, name] {
    name_this(name);
    std::array<std::int16_t, 480> f{};
    auto at = std::chrono::steady_clock::now();
    while (!stop) {
      auto now = wj_media::now_ns();
      next(f, now > 10'000'000 ? now - 10'000'000 : 0);
      track->send_frame(f);
      at += 10ms;
      std::this_thread::sleep_until(at);
    }
  });
}


// ---------------------------------------------------------------- clicks

// A click is 5 ms of one of three tones at half scale; the tone is its code, so that a click that
// comes very late is never taken for the next one.
inline constexpr std::array<double, 3> kTones = {1000, 2000, 3000};
inline constexpr std::size_t kClickLen = 240;
inline constexpr std::size_t kCodeLen = 192;  // samples after the onset that tell the tone

inline void click(std::int16_t* at, std::size_t room, int code) {
  for (std::size_t i = 0; i < room && i < kClickLen; ++i)
    at[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * kTones[code] * double(i) / 48000));
}

struct Onset {
  std::uint64_t t = 0;
  int code = -1;
};

// Onsets in a stream of 48 kHz chunks, each chunk stamped with the instant of its first sample: a
// sample at or above the threshold after at least 100 ms below it; the zero crossings of the next
// 4 ms tell which tone it is.
class Onsets {
 public:
  explicit Onsets(int threshold) : threshold_(threshold) {}
  void feed(std::span<const std::int16_t> s, std::uint64_t t0) {
    std::lock_guard l(m_);
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::uint64_t t = t0 + i * 1'000'000'000ull / 48000;
      if (collecting_) {
        code_.push_back(s[i]);
        if (code_.size() == kCodeLen) {
          out_.push_back({onset_, classify()});
          code_.clear();
          collecting_ = false;
        }
      }
      if (std::abs(int(s[i])) >= threshold_) {
        if (t > last_loud_ + 100'000'000ull && !collecting_) {
          onset_ = t;
          collecting_ = true;
          code_.assign(1, s[i]);
        }
        last_loud_ = t;
      }
    }
  }
  std::vector<Onset> list() {
    std::lock_guard l(m_);
    return out_;
  }

 private:
  int classify() const {
    int crossings = 0;
    for (std::size_t i = 1; i < code_.size(); ++i) crossings += (code_[i - 1] < 0) != (code_[i] < 0);
    double best = 1e9;
    int code = -1;
    for (int c = 0; c < int(kTones.size()); ++c) {
      double want = 2.0 * kTones[c] * double(kCodeLen) / 48000.0;
      if (std::abs(crossings - want) < best) {
        best = std::abs(crossings - want);
        code = c;
      }
    }
    return code;
  }
  std::mutex m_;
  int threshold_;
  std::uint64_t last_loud_ = 0;
  bool collecting_ = false;
  std::uint64_t onset_ = 0;
  std::vector<std::int16_t> code_;
  std::vector<Onset> out_;
};

struct Paired {
  std::vector<double> ms;   // one latency per paired click
  std::size_t missing = 0;  // sent clicks never received
  std::size_t extra = 0;    // received onsets paired with nothing, or with a click already paired
};

// Each received onset against the latest sent onset of its tone before it, within `limit_ms`.
inline Paired pair(const std::vector<Onset>& sent, const std::vector<Onset>& got, double limit_ms) {
  Paired p;
  std::vector<bool> used(sent.size(), false);
  for (const auto& g : got) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < sent.size() && sent[i].t <= g.t; ++i)
      if (sent[i].code == g.code) best = i;
    if (!best || double(g.t - sent[*best].t) / 1e6 > limit_ms || used[*best]) {
      ++p.extra;
      continue;
    }
    used[*best] = true;
    p.ms.push_back(double(g.t - sent[*best].t) / 1e6);
  }
  for (bool u : used) p.missing += !u;
  return p;
}

inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

inline double load1() {
  double l = NAN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = NAN;
    std::fclose(f);
  }
  return l;
}

}  // namespace bench
