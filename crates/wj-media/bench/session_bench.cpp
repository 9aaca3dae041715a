// Whole-pipeline figures through the test service's media hub, each beside two bare WebRTC peers
// in the same run (the factory and peer connection with a plain source and the decoded frames, no
// capture pipeline, processing, mixer or ring of ours):
//   latency  clicks from A's source to B's output (file source and sink: no device buffers);
//   cpu      one session sending and hearing 4 speakers, against a bare peer that also hears 4
//            and runs the library's own audio processing on what it sends.
// A plain program: scripts/bench.sh runs it like the others (its arguments are ignored).
#include <dirent.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "media_hub.hpp"
#include "modules/audio_processing/include/audio_processing.h"
#include "wj_media/clock.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/session.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kClicks = 110;
constexpr int kPeriodMs = 200;
constexpr int kLeadMs = 2000;

struct HubSignaling : Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string room, user;
  std::vector<std::string> others;
  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    auto a = hub->answer(room, user, offer);
    if (!a) co_return tl::unexpected(SignalingError{a.error()});
    SignalingAnswer ans{*a, MediaMap{}};
    for (auto& o : others)
      if (auto mid = hub->mid_for(room, user, o)) ans.map->entries.push_back({o, *mid});
    ans.map->version = 1;
    co_return ans;
  }
};

std::shared_ptr<HubSignaling> sig(std::shared_ptr<wj_test::MediaHub> hub, std::string room, std::string user,
                                  std::vector<std::string> others) {
  auto s = std::make_shared<HubSignaling>();
  s->hub = std::move(hub);
  s->room = std::move(room);
  s->user = std::move(user);
  s->others = std::move(others);
  return s;
}

// 5 ms bursts of 2 kHz at half scale.
void click(std::int16_t* at, std::size_t n) {
  for (std::size_t i = 0; i < n && i < 240; ++i)
    at[i] = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 2000 * double(i) / 48000));
}

// Onsets: a sample above the threshold after at least 100 ms below it.
class Onsets {
 public:
  explicit Onsets(int threshold) : threshold_(threshold) {}
  void feed(std::span<const std::int16_t> s, std::uint64_t t0, std::uint32_t rate = 48000) {
    std::lock_guard l(m_);
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::uint64_t t = t0 + i * 1'000'000'000ull / rate;
      if (std::abs(int(s[i])) >= threshold_) {
        if (t > last_loud_ + 100'000'000ull) times_.push_back(t);
        last_loud_ = t;
      }
    }
  }
  std::vector<std::uint64_t> times() {
    std::lock_guard l(m_);
    return times_;
  }

 private:
  std::mutex m_;
  int threshold_;
  std::uint64_t last_loud_ = 0;
  std::vector<std::uint64_t> times_;
};

struct Taps : FrameTap {
  Onsets* src = nullptr;
  Onsets* out = nullptr;
  void on_source(std::span<const std::int16_t> s, std::uint64_t t) override {
    if (src) src->feed(s, t);
  }
  void on_played(std::span<const std::int16_t> s, std::uint64_t t) override {
    if (out) out->feed(s, t);
  }
};

// Each received onset against the last sent one before it (within 400 ms).
std::vector<double> latencies(const std::vector<std::uint64_t>& sent, const std::vector<std::uint64_t>& got) {
  std::vector<double> out;
  for (auto g : got) {
    auto it = std::upper_bound(sent.begin(), sent.end(), g);
    if (it == sent.begin()) continue;
    auto s = *std::prev(it);
    if (g - s < 400'000'000ull) out.push_back(double(g - s) / 1e6);
  }
  return out;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

struct Rt {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> pool;
  Rt() {
    for (int i = 0; i < 4; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Rt() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
};

// A bare peer: our factory and connection, a plain source fed frame by frame, and the decoded
// frames of its receiving lines taken straight off the connection.
struct Bare {
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  std::optional<Conn> conn;
  std::optional<MixReceiver> frames;
  Bare(Rt& rt, std::shared_ptr<PeerConnectionFactory> f, std::shared_ptr<Signaling> s, std::string user,
       std::uint32_t lines) {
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

std::shared_ptr<PeerConnectionFactory> factory() {
  auto f = PeerConnectionFactory::create_with_field_trials(MediaConfig{}.factory_field_trials());
  if (!f) std::exit(1);
  (*f)->audio_device().set_adm_recording_enabled(false);
  (*f)->audio_device().set_adm_playout_enabled(false);
  (*f)->allow_loopback();
  return *f;
}

void write_wav(const fs::path& p, const std::vector<std::int16_t>& s) {
  SF_INFO si{};
  si.samplerate = 48000;
  si.channels = 1;
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &si);
  sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
  sf_close(f);
}

std::unique_ptr<Session> start(Rt& rt, SessionConfig cfg, std::shared_ptr<Signaling> s) {
  auto r = asio::co_spawn(rt.io, Session::start(std::move(cfg), std::move(s)), asio::use_future).get();
  if (!r) {
    std::fprintf(stderr, "session: %s\n", to_string(r.error()).c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Paces 10 ms frames from `next` into a track until `stop`.
std::thread pace(std::shared_ptr<LocalAudioTrack> track, std::atomic<bool>& stop,
                 std::function<void(std::array<std::int16_t, 480>&, std::uint64_t)> next) {
  return std::thread([track, &stop, next] {
    std::array<std::int16_t, 480> f{};
    auto at = std::chrono::steady_clock::now();
    while (!stop) {
      next(f, now_ns());
      track->send_frame(f);
      at += 10ms;
      std::this_thread::sleep_until(at);
    }
  });
}

void latency(std::shared_ptr<wj_test::MediaHub> hub, const fs::path& dir) {
  Rt rt;
  std::vector<std::int16_t> clicks(48000 * (kLeadMs + kClicks * kPeriodMs + 1000) / 1000);
  for (int c = 0; c < kClicks; ++c) click(&clicks[48 * (kLeadMs + c * kPeriodMs)], 240);
  write_wav(dir / "clicks.wav", clicks);

  // Where the hub decodes each voice: the first leg of the road.
  Onsets c_hub(3000), b_hub(3000);
  hub->observe([&](const std::string& user, std::span<const std::int16_t> s, std::uint64_t t) {
    if (user == "ann") c_hub.feed(s, t);
    if (user == "bare-a") b_hub.feed(s, t);
  });

  // The client pipeline: sessions with a file source and a file sink.
  Onsets c_src(8000), c_out(3000);
  auto ta = std::make_shared<Taps>();
  ta->src = &c_src;
  auto tb = std::make_shared<Taps>();
  tb->out = &c_out;
  SessionConfig ca;
  ca.label = "ann";
  ca.input = InputSpec{InputSpec::File{dir / "clicks.wav", 0}};
  ca.frame_tap = ta;
  SessionConfig cb;
  cb.label = "bob";
  cb.output = OutputSpec{OutputSpec::File{dir / "out.wav", 48000, 1, 0}};
  cb.frame_tap = tb;
  auto b = start(rt, cb, sig(hub, "client", "bob", {"ann"}));

  // Bare peers over the same hub, in the same run.
  Bare br(rt, factory(), sig(hub, "bare", "bare-b", {"bare-a"}), "bare-b", 9);
  Bare bs(rt, factory(), sig(hub, "bare", "bare-a", {"bare-b"}), "bare-a", 1);
  Onsets b_src(8000), b_out(3000);
  std::atomic<bool> stop{false};
  std::uint64_t frame_no = 0;
  auto sender = pace(bs.inner->track, stop, [&](std::array<std::int16_t, 480>& f, std::uint64_t t) {
    f.fill(0);
    auto ms = frame_no * 10;
    if (ms >= kLeadMs && (ms - kLeadMs) % kPeriodMs == 0 && int((ms - kLeadMs) / kPeriodMs) < kClicks)
      click(f.data(), 240);
    ++frame_no;
    b_src.feed(f, t);
  });
  std::thread receiver([&] {
    while (!stop) {
      auto m = br.frames->recv_for(50ms);
      if (!m) continue;
      if (auto* fr = std::get_if<MixMsg::Frame>(&m->v)) b_out.feed(fr->samples, now_ns());
    }
  });
  auto a = start(rt, ca, sig(hub, "client", "ann", {"bob"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeadMs + kClicks * kPeriodMs + 1500));
  stop = true;
  sender.join();
  receiver.join();
  a.reset();
  b.reset();

  auto client = latencies(c_src.times(), c_out.times());
  auto bare = latencies(b_src.times(), b_out.times());
  std::printf("latency: client pipeline %zu clicks: median %.1f ms, p95 %.1f ms\n", client.size(),
              pct(client, 0.5), pct(client, 0.95));
  std::printf("latency: bare peers      %zu clicks: median %.1f ms, p95 %.1f ms\n", bare.size(),
              pct(bare, 0.5), pct(bare, 0.95));
  std::printf("latency: the pipeline at both ends adds %.1f ms to the median (goal: at most 15)\n",
              pct(client, 0.5) - pct(bare, 0.5));
  // The hub's share: what follows its own decoding (its re-encoding, the second network hop and
  // the receiver's jitter buffer), which a direct call would not have.
  auto to_hub = latencies(b_src.times(), b_hub.times());
  auto c_to_hub = latencies(c_src.times(), c_hub.times());
  std::printf(
      "latency: bare source to the hub's decoding: median %.1f ms; the hub adds the remaining %.1f ms\n",
      pct(to_hub, 0.5), pct(bare, 0.5) - pct(to_hub, 0.5));
  std::printf("latency: client source to the hub's decoding: median %.1f ms\n", pct(c_to_hub, 0.5));
  hub->observe(nullptr);
}

// CPU time of the given threads in ms (utime + stime).
double cpu_ms(const std::set<std::string>& tids) {
  double ticks = 0;
  for (const auto& tid : tids) {
    std::ifstream f("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(f, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

std::set<std::string> tids() {
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  for (auto& x : a)
    if (!b.count(x)) out.insert(x);
  return out;
}

void cpu(std::shared_ptr<wj_test::MediaHub> hub, const fs::path& dir) {
  Rt rt;
  std::vector<std::int16_t> tone(48000 * 40);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330 * double(i) / 48000));
  write_wav(dir / "tone.wav", tone);

  // Four speakers in each room, from one factory that is measured nowhere.
  auto sf = factory();
  std::vector<std::unique_ptr<Bare>> speakers;
  std::vector<std::string> s_names, p_names;
  for (int i = 0; i < 4; ++i) {
    s_names.push_back("s" + std::to_string(i));
    p_names.push_back("p" + std::to_string(i));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> pacers;
  auto speak = [&](std::shared_ptr<LocalAudioTrack> t, int n) {
    pacers.push_back(pace(std::move(t), stop, [n, k = std::uint64_t(0)](auto& f, std::uint64_t) mutable {
      for (auto& s : f)
        s = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * (200 + 50 * n) * double(k++) / 48000));
    }));
  };
  for (int i = 0; i < 4; ++i) {
    speakers.push_back(std::make_unique<Bare>(rt, sf, sig(hub, "cpu-s", s_names[i], {}), s_names[i], 1));
    speak(speakers.back()->inner->track, i);
    speakers.push_back(std::make_unique<Bare>(rt, sf, sig(hub, "cpu-p", p_names[i], {}), p_names[i], 1));
    speak(speakers.back()->inner->track, i);
  }
  std::vector<std::thread> drains;
  for (auto& sp : speakers)
    drains.emplace_back([&stop, rx = &*sp->frames] {
      while (!stop) rx->recv_for(50ms);
    });
  const auto base = tids();

  // The session.
  SessionConfig cs;
  cs.label = "me";
  cs.input = InputSpec{InputSpec::File{dir / "tone.wav", 0}};
  cs.output = OutputSpec{OutputSpec::File{dir / "cpu-out.wav", 48000, 1, 0}};
  auto session = start(rt, cs, sig(hub, "cpu-s", "me", s_names));
  const auto session_tids = minus(tids(), base);

  // The bare peer: the library's processing (echo cancellation, noise suppression) on what it
  // sends, the decoded frames of its 4 lines taken and dropped.
  auto apm = webrtc::AudioProcessingBuilder().Create();
  webrtc::AudioProcessing::Config c;
  c.echo_canceller.enabled = true;
  c.noise_suppression.enabled = true;
  apm->ApplyConfig(c);
  auto before_bare = tids();
  auto bare = std::make_unique<Bare>(rt, factory(), sig(hub, "cpu-p", "bare", p_names), "bare", 9);
  std::array<std::int16_t, 480> far{};
  const webrtc::StreamConfig mono(48000, 1);
  std::thread bare_send([&, k = std::uint64_t(0)]() mutable {
    std::array<std::int16_t, 480> f{};
    auto at = std::chrono::steady_clock::now();
    while (!stop) {
      for (auto& s : f) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330 * double(k++) / 48000));
      apm->ProcessReverseStream(far.data(), mono, mono, far.data());
      apm->ProcessStream(f.data(), mono, mono, f.data());
      bare->inner->track->send_frame(f);
      at += 10ms;
      std::this_thread::sleep_until(at);
    }
  });
  std::thread bare_recv([&] {
    while (!stop) {
      auto m = bare->frames->recv_for(50ms);
      if (m)
        if (auto* fr = std::get_if<MixMsg::Frame>(&m->v)) std::copy_n(fr->samples.begin(), 480, far.begin());
    }
  });
  auto bare_tids = minus(tids(), before_bare);
  std::this_thread::sleep_for(3s);  // settle
  std::size_t heard = session->levels().users.size();
  const double s0 = cpu_ms(session_tids), p0 = cpu_ms(bare_tids);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double s = (cpu_ms(session_tids) - s0) / secs, p = (cpu_ms(bare_tids) - p0) / secs;
  stop = true;
  bare_send.join();
  bare_recv.join();
  for (auto& t : pacers) t.join();
  for (auto& t : drains) t.join();
  session.reset();
  bare.reset();
  std::printf(
      "cpu: session (capture, processing, encode, %zu receive lines, mixer): %.1f ms per s of audio\n", heard,
      s);
  std::printf(
      "cpu: bare peer (library processing, 4 receive lines): %.1f ms per s; ratio %.2f (goal: at most 1.5)\n",
      p, s / p);
}

}  // namespace

int main() {
  auto hub = wj_test::MediaHub::create();
  if (!hub) {
    std::fprintf(stderr, "hub: %s\n", hub.error().c_str());
    return 1;
  }
  auto dir = fs::temp_directory_path() / ("wj-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  latency(*hub, dir);
  cpu(*hub, dir);
  fs::remove_all(dir);
  return 0;
}
