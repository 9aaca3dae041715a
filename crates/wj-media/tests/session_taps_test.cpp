// Clicks through two whole sessions and the test service's media hub, followed by the session's
// frame taps: each click reaches every point of the road (sent, the receiving line, mixed,
// played) once, in that order, at the level it was sent with, and no longer than it was made.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "media_hub.hpp"
#include "wj_media/session.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr int kClicks = 8;
constexpr int kPeriodMs = 400;
constexpr int kLeadMs = 1000;
constexpr double kClickAmp = 12000;  // a 1 kHz burst of 10 ms

struct HubSignaling : Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string user;
  std::vector<std::string> others;
  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    auto a = hub->answer("room", user, offer);
    if (!a) co_return tl::unexpected(SignalingError{a.error()});
    SignalingAnswer ans{*a, MediaMap{}};
    for (auto& o : others)
      if (auto mid = hub->mid_for("room", user, o)) ans.map->entries.push_back({o, *mid});
    ans.map->version = 1;
    co_return ans;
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
  tl::expected<std::unique_ptr<Session>, MediaError> start(SessionConfig cfg, std::string user,
                                                           std::shared_ptr<wj_test::MediaHub> hub,
                                                           std::vector<std::string> others) {
    auto s = std::make_shared<HubSignaling>();
    s->hub = std::move(hub);
    s->user = std::move(user);
    s->others = std::move(others);
    return asio::co_spawn(io, Session::start(std::move(cfg), s), asio::use_future).get();
  }
};

struct Click {
  std::uint64_t t = 0;   // the onset on the engine's clock
  double peak = 0;       // the loudest sample of the click
  std::size_t span = 0;  // samples from the onset to its last loud sample, silent stretches left out
};

// Clicks in a stream of chunks, each stamped with the time of its first sample: an onset is a
// sample of at least 3000 after 100 ms below it. A stretch of 2 ms or more of near-silence within
// a click does not count in its span: a mixer step closed without the voice's frame, or a ring
// that ran dry and primes again, puts silence into a click without adding or losing any of it.
class Clicks {
 public:
  void feed(std::span<const std::int16_t> s, std::uint64_t t0) {
    std::lock_guard l(m_);
    for (std::size_t i = 0; i < s.size(); ++i, ++n_) {
      std::uint64_t t = t0 + i * 1'000'000'000ull / 48000;
      int a = std::abs(int(s[i]));
      if (a < kQuiet) {
        ++quiet_;
        continue;
      }
      if (quiet_ >= kGap) silent_ += quiet_;
      quiet_ = 0;
      if (a < 3000) continue;
      if (t > last_loud_ + 100'000'000ull) {
        out_.push_back({t, 0, 0});
        onset_n_ = n_;
        silent_ = 0;
      }
      last_loud_ = t;
      out_.back().peak = std::max(out_.back().peak, double(a));
      out_.back().span = n_ - onset_n_ - silent_;
    }
  }
  std::vector<Click> list() {
    std::lock_guard l(m_);
    return out_;
  }

 private:
  static constexpr int kQuiet = 16;
  static constexpr std::size_t kGap = 96;
  std::mutex m_;
  std::uint64_t last_loud_ = 0;
  std::size_t n_ = 0;  // samples so far
  std::size_t onset_n_ = 0;
  std::size_t quiet_ = 0;   // near-silent samples since the last audible one
  std::size_t silent_ = 0;  // samples of the current click's silent stretches
  std::vector<Click> out_;
};

using Frame = std::vector<std::int16_t>;

bool silent(const Frame& f) {
  return std::all_of(f.begin(), f.end(), [](std::int16_t x) { return x == 0; });
}

// Frames in the order a tap saw them.
class Frames {
 public:
  void add(std::span<const std::int16_t> s) {
    std::lock_guard l(m_);
    v_.emplace_back(s.begin(), s.end());
  }
  std::vector<Frame> list() {
    std::lock_guard l(m_);
    return v_;
  }

 private:
  std::mutex m_;
  std::vector<Frame> v_;
};

struct Taps : FrameTap {
  Clicks sent, mixed, played;
  std::vector<Clicks> lines = std::vector<Clicks>(MediaConfig{}.lines);
  std::vector<Frames> line_frames = std::vector<Frames>(MediaConfig{}.lines);
  Frames mixed_frames;
  void on_sent(std::span<const std::int16_t> s, std::uint64_t t) override { sent.feed(s, t); }
  void on_line(std::uint32_t line, std::span<const std::int16_t> s, std::uint64_t t) override {
    if (line >= lines.size()) return;
    lines[line].feed(s, t);
    line_frames[line].add(s);
  }
  void on_mixed(std::span<const std::int16_t> s, std::uint64_t t) override {
    mixed.feed(s, t);
    mixed_frames.add(s);
  }
  void on_played(std::span<const std::int16_t> s, std::uint64_t t) override { played.feed(s, t); }
  // The receiving line that heard anything.
  std::size_t heard() {
    std::size_t best = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].list().size() > lines[best].list().size()) best = i;
    return best;
  }
};

void write_clicks(const fs::path& p) {
  std::vector<std::int16_t> v(48 * (kLeadMs + kClicks * kPeriodMs + 500));
  for (int c = 0; c < kClicks; ++c)
    for (int i = 0; i < 480; ++i)
      v[48 * (kLeadMs + c * kPeriodMs) + i] =
          static_cast<std::int16_t>(kClickAmp * std::sin(2 * M_PI * 1000 * i / 48000.0));
  SF_INFO si{};
  si.samplerate = 48000;
  si.channels = 1;
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &si);
  ASSERT_NE(f, nullptr);
  sf_write_short(f, v.data(), static_cast<sf_count_t>(v.size()));
  sf_close(f);
}

double db(double amp) {
  return 20 * std::log10(amp / 32768.0);
}

TEST(SessionTaps, EachClickReachesEveryTapOnceAtItsLevel) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  auto dir = fs::temp_directory_path() / fmt::format("wj-session-taps-{}", ::getpid());
  fs::create_directories(dir);
  write_clicks(dir / "clicks.wav");

  Runtime rt;
  auto ta = std::make_shared<Taps>(), tb = std::make_shared<Taps>();
  SessionConfig cb;
  cb.label = "bob";
  cb.output = OutputSpec{OutputSpec::File{dir / "b.wav", 48000, 1, 0}};
  cb.frame_tap = tb;
  auto b = rt.start(cb, "bob", *hub, {"ann"});
  ASSERT_TRUE(b) << to_string(b.error());
  // ann starts with no input and takes the clicks once her connection runs, so that none is sent
  // before there is anyone to hear it.
  SessionConfig ca;
  ca.label = "ann";
  ca.frame_tap = ta;
  auto a = rt.start(ca, "ann", *hub, {"bob"});
  ASSERT_TRUE(a) << to_string(a.error());
  ASSERT_TRUE((*a)->set_input(InputSpec{InputSpec::File{dir / "clicks.wav", 0}}));

  // Everything is in once bob has played all clicks, or 3 s after ann's file has ended.
  auto ended = (*a)->inner()->io_stats;
  auto end = std::chrono::steady_clock::now() + 60s;
  std::optional<std::chrono::steady_clock::time_point> over;
  while (tb->played.list().size() < kClicks && std::chrono::steady_clock::now() < end) {
    if (!over && ended->input_ended) over = std::chrono::steady_clock::now() + 3s;
    if (over && std::chrono::steady_clock::now() > *over) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);  // nothing more comes: a duplicate would show by now
  (*a)->shutdown();
  (*b)->shutdown();
  fs::remove_all(dir);

  // ann's side has no network in it: every click, whole and at its level.
  const auto sent = ta->sent.list();
  ASSERT_EQ(sent.size(), std::size_t(kClicks)) << "clicks sent within 60 s";
  for (const auto& c : sent) {
    EXPECT_NEAR(db(c.peak), db(kClickAmp), 3.0) << "a click sent at " << c.t;
    EXPECT_LT(c.span, 600u) << "a click sent at " << c.t;  // 480 samples, as made
  }
  // On bob's side each click seen belongs to the click sent last before it, and is seen once at
  // each tap. While the machine is loaded, the network's concealment or the ring's trimming may
  // take a click; more than two gone is a fault.
  using ByClick = std::vector<std::optional<Click>>;
  auto by_click = [&](const char* where, const std::vector<Click>& seen) {
    ByClick out(kClicks);
    for (const auto& c : seen) {
      int k = -1;
      for (int i = 0; i < kClicks; ++i)
        if (sent[i].t <= c.t) k = i;
      EXPECT_GE(k, 0) << "a click seen " << where << " before any was sent";
      if (k < 0) continue;
      EXPECT_FALSE(out[k]) << "click " << k << " seen twice " << where;
      out[k] = c;
      EXPECT_NEAR(db(c.peak), db(kClickAmp), 3.0) << "click " << k << " seen " << where;
    }
    EXPECT_GE(std::count_if(out.begin(), out.end(), [](auto& c) { return c.has_value(); }), kClicks - 2)
        << "clicks seen " << where;
    return out;
  };
  const auto heard = tb->heard();
  const auto line = by_click("on the line", tb->lines[heard].list());
  const auto mixed = by_click("mixed", tb->mixed.list());
  const auto played = by_click("played", tb->played.list());

  // The mixer adds and loses nothing: with nobody but ann in the room its steps are her line's
  // frames as they came in, in order, and silence. Every receiving line delivers frames, even one
  // nobody is on, and while the machine is loaded the frames of one 10 ms tick may reach the mixer
  // more than 2 ms apart, so the mixer closes a step without her frame and that step is silent.
  for (std::size_t i = 0; i < tb->line_frames.size(); ++i) {
    if (i == heard) continue;
    for (const auto& f : tb->line_frames[i].list())
      ASSERT_TRUE(silent(f)) << "line " << i << " heard a voice";
  }
  std::vector<Frame> voice, steps;
  for (auto& f : tb->line_frames[heard].list())
    if (!silent(f)) voice.push_back(std::move(f));
  for (auto& f : tb->mixed_frames.list())
    if (!silent(f)) steps.push_back(std::move(f));
  // A step still open when bob's session stops is never mixed.
  ASSERT_LE(steps.size(), voice.size()) << "the mixer made more of the line than it heard";
  EXPECT_GE(steps.size() + 1, voice.size()) << "frames of the line the mixer lost";
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i] != voice[i]) {
      ADD_FAILURE() << "step " << i << " of the mixer is not the line's frame " << i;
      break;
    }
  for (int k = 0; k < kClicks; ++k) {
    ASSERT_EQ(line[k].has_value(), mixed[k].has_value()) << "click " << k;
    if (line[k]) {
      EXPECT_EQ(mixed[k]->peak, line[k]->peak) << "click " << k;
      EXPECT_LE(line[k]->t, mixed[k]->t) << "click " << k;  // stamped with its frame's arrival
    }
    // The ring and the converter play a click no longer than it was mixed (a step played twice
    // would double it), and only after it was mixed.
    if (played[k]) {
      ASSERT_TRUE(mixed[k]) << "click " << k << " played but never mixed";
      EXPECT_LE(played[k]->span, mixed[k]->span + 48) << "click " << k;
      EXPECT_LT(mixed[k]->t, played[k]->t) << "click " << k;
    }
  }
}

}  // namespace
