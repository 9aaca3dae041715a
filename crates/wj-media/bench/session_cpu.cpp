// CPU of one session that sends and hears 4 speakers, against a bare peer doing the same work
// (the library's echo cancellation and noise suppression on what it sends, 4 receive lines), both
// in one run: the process's CPU is taken while neither runs, with the session, and with the bare
// peer, so every thread either causes counts, the runtime's share included. The hub answers both
// in this process: what it spends on a listener shows on both sides alike.
#include <dirent.h>
#include <time.h>

#include <fstream>
#include <set>
#include <sstream>

#include "modules/audio_processing/include/audio_processing.h"
#include "session_rig.hpp"

using namespace wj_media;

namespace bench {
namespace {

constexpr auto kSettle = 3s;
constexpr auto kMeasure = 10s;

std::uint64_t process_ns() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// CPU time of every live thread: tid -> (name, ns).
std::map<std::string, std::pair<std::string, std::uint64_t>> threads() {
  std::map<std::string, std::pair<std::string, std::uint64_t>> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
    std::string name;
    std::getline(comm, name);
    std::uint64_t ns = 0;
    if (!(sched >> ns)) continue;
    out[e->d_name] = {name, ns};
  }
  closedir(d);
  return out;
}

struct Phase {
  double process = 0;                    // ms of CPU per s
  std::map<std::string, double> by_name;  // ms per s, threads grouped by name
};

// The process's and each thread's CPU over `length`, per second of it.
Phase measure(std::chrono::seconds length) {
  auto t0 = threads();
  auto p0 = process_ns();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(length);
  auto p1 = process_ns();
  auto t1 = threads();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  Phase ph;
  ph.process = double(p1 - p0) / 1e6 / secs;
  for (auto& [tid, v] : t1) {
    auto it = t0.find(tid);
    std::uint64_t before = it == t0.end() ? 0 : it->second.second;
    ph.by_name[v.first] += double(v.second - before) / 1e6 / secs;
  }
  return ph;
}

}  // namespace

void cpu(std::shared_ptr<wj_test::MediaHub> hub, const fs::path& dir) {
  Rt rt;
  std::vector<std::int16_t> tone(48000 * 60);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330 * double(i) / 48000));
  write_wav(dir / "tone.wav", tone);

  // Four speakers in each room, from one factory, running through every phase.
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
    pacers.push_back(pace(
        std::move(t), stop,
        [n, k = std::uint64_t(0)](auto& f, std::uint64_t) mutable {
          for (auto& s : f)
            s = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * (200 + 50 * n) * double(k++) / 48000));
        },
        "speaker"));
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
      name_this("speaker-drain");
      while (!stop) rx->recv_for(50ms);
    });

  // The session: a file source and a file sink (the stand-ins of the devices).
  SessionConfig cs;
  cs.label = "me";
  cs.input = InputSpec{InputSpec::File{dir / "tone.wav", 0}};
  cs.output = OutputSpec{OutputSpec::File{dir / "cpu-out.wav", 48000, 1, 0}};
  auto session = start(rt, cs, sig(hub, "cpu-s", "me", s_names));
  std::this_thread::sleep_for(kSettle);
  std::size_t heard = session->levels().users.size();
  auto with_session = measure(kMeasure);
  session.reset();
  hub->leave("cpu-s", "me");
  std::this_thread::sleep_for(kSettle);
  auto idle = measure(kMeasure);

  // The bare peer: the library's processing on what it sends, the decoded frames of its 4 lines
  // taken, the last one kept as the echo canceller's far end.
  auto apm = webrtc::AudioProcessingBuilder().Create();
  webrtc::AudioProcessing::Config c;
  c.echo_canceller.enabled = true;
  c.noise_suppression.enabled = true;
  apm->ApplyConfig(c);
  auto bare = std::make_unique<Bare>(rt, factory(), sig(hub, "cpu-p", "bare", p_names), "bare", 9);
  std::mutex far_m;
  std::array<std::int16_t, 480> far{};
  const webrtc::StreamConfig mono(48000, 1);
  std::atomic<bool> bare_stop{false};
  std::thread bare_send([&, k = std::uint64_t(0)]() mutable {
    name_this("bare-send");
    std::array<std::int16_t, 480> f{}, rev{};
    auto at = std::chrono::steady_clock::now();
    while (!bare_stop) {
      for (auto& s : f) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330 * double(k++) / 48000));
      {
        std::lock_guard l(far_m);
        rev = far;
      }
      apm->ProcessReverseStream(rev.data(), mono, mono, rev.data());
      apm->ProcessStream(f.data(), mono, mono, f.data());
      bare->inner->track->send_frame(f);
      at += 10ms;
      std::this_thread::sleep_until(at);
    }
  });
  std::thread bare_recv([&] {
    name_this("bare-recv");
    while (!bare_stop) {
      auto m = bare->frames->recv_for(50ms);
      if (!m) continue;
      if (auto* fr = std::get_if<MixMsg::Frame>(&m->v)) {
        std::lock_guard l(far_m);
        std::copy_n(fr->samples.begin(), 480, far.begin());
      }
    }
  });
  std::this_thread::sleep_for(kSettle);
  auto with_bare = measure(kMeasure);
  const double load = load1();
  bare_stop = true;
  bare_send.join();
  bare_recv.join();
  bare.reset();
  stop = true;
  for (auto& t : pacers) t.join();
  for (auto& t : drains) t.join();

  const double s = with_session.process - idle.process, p = with_bare.process - idle.process;
  std::printf("cpu: process CPU in ms per s of audio; load average %.2f\n", load);
  std::printf("  without either %.1f, with the session %.1f, with the bare peer %.1f\n", idle.process,
              with_session.process, with_bare.process);
  std::printf("  session (capture, processing, encode, %zu receive lines, mixer, ring, file source and sink): %.1f\n",
              heard, s);
  std::printf("  bare peer (library processing, 4 receive lines): %.1f\n", p);
  std::printf("  ratio %.2f (goal: at most 1.3)\n", s / p);
  std::printf("cpu: per thread name, ms per s: without either / with the session (+change) / with the bare peer "
              "(+change)\n");
  std::set<std::string> names;
  for (auto* ph : {&idle, &with_session, &with_bare})
    for (auto& [n, v] : ph->by_name) names.insert(n);
  auto get = [](const Phase& ph, const std::string& n) {
    auto it = ph.by_name.find(n);
    return it == ph.by_name.end() ? 0.0 : it->second;
  };
  for (const auto& n : names) {
    double i = get(idle, n), ws = get(with_session, n), wb = get(with_bare, n);
    if (std::max({i, ws, wb}) < 0.5) continue;
    std::printf("  %-16s %7.1f   %7.1f (%+6.1f)   %7.1f (%+6.1f)\n", n.c_str(), i, ws, ws - i, wb, wb - i);
  }
}

}  // namespace bench
