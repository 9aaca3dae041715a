// Whole-session figures through the test service's media hub, each beside bare WebRTC peers in
// the same run (the factory and peer connection with a plain source and the decoded frames, no
// capture pipeline, processing, mixer or ring of ours):
//   stages   coded clicks followed through the session's own taps on the engine's clock: send
//            side capture -> processed -> sent in several processing set-ups, receive side hub
//            -> line -> mixed -> played;
//   latency  clicks from A's source to B's output against the same road between bare peers;
//   cpu      one session sending and hearing 4 speakers against a bare peer doing the same work
//            (session_cpu.cpp).
// A plain program: scripts/bench.sh runs it like the others (its arguments are ignored).
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "session_cpu.hpp"
#include "session_rig.hpp"
#include "wj_media/process.hpp"

using namespace wj_media;
using namespace bench;

namespace {

constexpr int kClicks = 100;
constexpr int kPeriodMs = 300;
constexpr int kLeadMs = 2000;
// Far above any stage's p95; clicks of one tone repeat every 3 periods.
constexpr double kLimitMs = 3.0 * kPeriodMs;

// The session's taps, each feeding the onsets of one point of the road.
struct StageTaps : FrameTap {
  Onsets* source = nullptr;
  Onsets* processed = nullptr;
  std::vector<std::unique_ptr<Onsets>>* lines = nullptr;  // one per receive line
  Onsets* mixed = nullptr;
  Onsets* played = nullptr;
  void on_source(std::span<const std::int16_t> s, std::uint64_t t) override {
    if (source) source->feed(s, t);
  }
  void on_sent(std::span<const std::int16_t> s, std::uint64_t t) override {
    if (processed) processed->feed(s, t);
  }
  void on_line(std::uint32_t line, std::span<const std::int16_t> s, std::uint64_t t) override {
    if (lines && line < lines->size()) (*lines)[line]->feed(s, t);
  }
  void on_mixed(std::span<const std::int16_t> s, std::uint64_t t) override {
    if (mixed) mixed->feed(s, t);
  }
  void on_played(std::span<const std::int16_t> s, std::uint64_t t) override {
    if (played) played->feed(s, t);
  }
};

// Frames as the session hands them to the library: a sink on its send track.
class SentSink final : public webrtc::AudioTrackSinkInterface {
 public:
  explicit SentSink(Onsets* o) : o_(o) {}
  void OnData(const void* data, int bits, int, std::size_t channels, std::size_t frames) override {
    if (bits != 16 || channels != 1) return;
    o_->feed({static_cast<const std::int16_t*>(data), frames}, now_ns());
  }

 private:
  Onsets* o_;
};

// The track's sinks belong to the library's signalling thread.
void on_signaling(Session& s, const std::function<void(webrtc::AudioTrackInterface&)>& f) {
  auto inner = s.inner();
  inner->factory->impl().rt.signaling->BlockingCall([&] { f(*inner->track->impl().track); });
}

// One sending session in a processing set-up, with the onsets of its send side.
struct Sender {
  std::string name;
  std::uint8_t noise = 1;
  bool echo = true;
  Onsets source{8000}, processed{3000}, sent{3000};
  std::shared_ptr<StageTaps> taps = std::make_shared<StageTaps>();
  std::unique_ptr<SentSink> sink;
  std::unique_ptr<Session> session;
};

struct Row {
  double median, p95;
  std::size_t n, missing, extra;
};

Row row(const std::vector<Onset>& a, const std::vector<Onset>& b) {
  auto p = pair(a, b, kLimitMs);
  return Row{pct(p.ms, 0.5), pct(p.ms, 0.95), p.ms.size(), p.missing, p.extra};
}

void print(const char* what, const Row& r, const std::string& goal = {}) {
  std::printf("  %-34s %7.1f %7.1f   %3zu clicks", what, r.median, r.p95, r.n);
  if (r.missing || r.extra) std::printf(" (%zu missing, %zu unpaired)", r.missing, r.extra);
  if (!goal.empty()) std::printf("   %s", goal.c_str());
  std::printf("\n");
}

double stated_delay_ms(std::uint8_t noise) {
  auto plan = prepare_noise(noise, std::nullopt);
  if (!plan) return NAN;
  auto ns = plan->build();
  return ns ? (*ns)->latency_ms() : NAN;
}

void stages(std::shared_ptr<wj_test::MediaHub> hub, const fs::path& dir) {
  Rt rt;
  std::vector<std::int16_t> clicks(48000 * (kLeadMs + kClicks * kPeriodMs + 1000) / 1000);
  for (int c = 0; c < kClicks; ++c) click(&clicks[48 * (kLeadMs + c * kPeriodMs)], kClickLen, c % 3);
  write_wav(dir / "clicks.wav", clicks);

  // Where the hub decodes each voice.
  Onsets c_hub(3000), b_hub(3000);
  hub->observe([&](const std::string& user, std::span<const std::int16_t> s, std::uint64_t t) {
    if (user == "ann") c_hub.feed(s, t);
    if (user == "bare-a") b_hub.feed(s, t);
  });

  // The listener: a session with a file sink.
  std::vector<std::unique_ptr<Onsets>> lines;
  for (std::uint32_t i = 0; i < MediaConfig{}.lines; ++i) lines.push_back(std::make_unique<Onsets>(3000));
  Onsets mixed(3000), played(3000);
  auto tb = std::make_shared<StageTaps>();
  tb->lines = &lines;
  tb->mixed = &mixed;
  tb->played = &played;
  SessionConfig cb;
  cb.label = "bob";
  cb.output = OutputSpec{OutputSpec::File{dir / "out.wav", 48000, 1, 0}};
  cb.frame_tap = tb;
  auto b = start(rt, cb, sig(hub, "client", "bob", {"ann"}));

  // Bare peers over the same hub.
  Bare br(rt, factory(), sig(hub, "bare", "bare-b", {"bare-a"}), "bare-b", 9);
  Bare bs(rt, factory(), sig(hub, "bare", "bare-a", {"bare-b"}), "bare-a", 1);
  Onsets b_src(8000);
  std::vector<std::unique_ptr<Onsets>> b_lines;  // one per receive line, as on the session's side
  for (int i = 0; i < 9; ++i) b_lines.push_back(std::make_unique<Onsets>(3000));
  std::atomic<bool> stop{false};
  std::uint64_t frame_no = 0;
  auto sender = pace(bs.inner->track, stop, [&](std::array<std::int16_t, 480>& f, std::uint64_t t) {
    f.fill(0);
    auto ms = frame_no * 10;
    if (ms >= kLeadMs && (ms - kLeadMs) % kPeriodMs == 0 && int((ms - kLeadMs) / kPeriodMs) < kClicks)
      click(f.data(), 480, int((ms - kLeadMs) / kPeriodMs) % 3);
    ++frame_no;
    b_src.feed(f, t);
  });
  std::thread receiver([&] {
    while (!stop) {
      auto m = br.frames->recv_for(50ms);
      if (!m) continue;
      if (auto* fr = std::get_if<MixMsg::Frame>(&m->v))
        if (fr->line < b_lines.size()) b_lines[fr->line]->feed(fr->samples, now_ns());
    }
  });

  // The senders: ann (the defaults) is heard by bob; the others send into rooms of their own.
  std::vector<std::unique_ptr<Sender>> senders;
  auto add = [&](std::string name, std::uint8_t noise, bool echo) {
    auto s = std::make_unique<Sender>();
    s->name = std::move(name);
    s->noise = noise;
    s->echo = echo;
    senders.push_back(std::move(s));
  };
  add("ann", 1, true);
  add("n0", 0, true);
  add("n0-no-echo", 0, false);
  add("n3", 3, true);
  for (auto& s : senders) {
    s->taps->source = &s->source;
    s->taps->processed = &s->processed;
    SessionConfig c;
    c.label = s->name;
    c.media.noise_mode = s->noise;
    c.media.echo_cancellation = s->echo;
    c.input = InputSpec{InputSpec::File{dir / "clicks.wav", 0}};
    c.frame_tap = s->taps;
    s->session = s->name == "ann" ? start(rt, c, sig(hub, "client", "ann", {"bob"}))
                                  : start(rt, c, sig(hub, "send-" + s->name, s->name, {}));
    s->sink = std::make_unique<SentSink>(&s->sent);
    on_signaling(*s->session, [&](webrtc::AudioTrackInterface& t) { t.AddSink(s->sink.get()); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeadMs + kClicks * kPeriodMs + 1500));
  const double load = load1();
  stop = true;
  sender.join();
  receiver.join();
  for (auto& s : senders) {
    on_signaling(*s->session, [&](webrtc::AudioTrackInterface& t) { t.RemoveSink(s->sink.get()); });
    s->session.reset();
  }
  b.reset();
  hub->observe(nullptr);

  const MediaConfig m;
  std::printf("stages: %d coded clicks %d ms apart; load average %.2f; median and p95 in ms\n", kClicks,
              kPeriodMs, load);
  for (auto& s : senders) {
    std::printf(" send, noise mode %u, echo cancellation %s%s\n", s->noise, s->echo ? "on" : "off",
                s->name == "ann" ? " (the defaults)" : "");
    auto src = s->source.list(), proc = s->processed.list(), sent = s->sent.list();
    print("capture -> processed", row(src, proc));
    print("processed -> sent", row(proc, sent));
    double goal = 10.0 + stated_delay_ms(s->noise) + 2.0;
    print("capture -> sent", row(src, sent), fmt::format("goal: median at most {:.0f}", goal));
  }
  std::printf(" receive, one line\n");
  auto ann_src = senders.front()->source.list();
  // The line the clicks came on.
  auto busiest = [](const std::vector<std::unique_ptr<Onsets>>& ls) {
    std::vector<Onset> out;
    for (auto& l : ls)
      if (auto v = l->list(); v.size() > out.size()) out = std::move(v);
    return out;
  };
  auto line_l = busiest(lines);
  auto hub_l = c_hub.list(), mixed_l = mixed.list(), played_l = played.list();
  print("hub received -> line", row(hub_l, line_l));
  print("line -> mixed", row(line_l, mixed_l));
  print("mixed -> played", row(mixed_l, played_l));
  double rgoal = m.ring_target_ms + m.output_block * 1000.0 / 48000.0 + 2.0;
  auto rx = row(line_l, played_l);
  print("line -> played", rx, fmt::format("goal: median at most {:.1f}, p95 at most median + 5", rgoal));

  auto client = row(ann_src, played_l);
  auto bare = row(b_src.list(), busiest(b_lines));
  std::printf("latency: end to end, source to output; load average %.2f\n", load);
  print("client pipeline", client);
  print("bare peers", bare);
  std::printf("  the pipeline at both ends adds %.1f ms to the median\n", client.median - bare.median);
  print("client source -> hub received", row(ann_src, hub_l));
  print("bare source -> hub received", row(b_src.list(), b_hub.list()));
}

}  // namespace

int main() {
  // WJ_BENCH_PART=stages or cpu runs one part alone (under a profiler, say).
  const char* part = std::getenv("WJ_BENCH_PART");
  const bool run_stages = !part || std::string_view(part) != "cpu";
  const bool run_cpu = !part || std::string_view(part) != "stages";
  // Forked before any thread exists.
  std::optional<HubProcess> far;
  if (run_cpu) far.emplace(HubProcess::start());
  auto dir = fs::temp_directory_path() / ("wj-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  if (run_stages) {
    auto hub = wj_test::MediaHub::create();
    if (!hub) {
      std::fprintf(stderr, "hub: %s\n", hub.error().c_str());
      return 1;
    }
    stages(*hub, dir);
  }
  if (run_cpu) cpu(*far, dir);
  fs::remove_all(dir);
  return 0;
}
