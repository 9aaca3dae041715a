/*
 * Checks how frames from several lines are grouped into 10 ms steps and summed, first with
 * hand-written times, then on a real thread, and last how users are assigned to lines. The rig
 * passes messages and timeouts straight to the mixer, and a flushed step reaches the tap and, if
 * an output is set, a ring. Frames hold one constant value, so a single number shows what went
 * into a step: 100 and 200 together give 300. A generation must be set by a reset before its
 * frames count, which the rig does for generation 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "wj_media/lines.hpp"
#include "wj_media/mixer.hpp"
#include "wj_media/thread.hpp"

using namespace wj_media;

namespace {

// Millisecond times become integer nanoseconds, so a limit can be hit exactly: ms(22) - ms(20) is
// 2'000'000.
constexpr std::uint64_t ms(double v) {
  return static_cast<std::uint64_t>(v * 1'000'000);
}

// One scripted input. A reset uses only its time and generation, a timeout only its time. The
// defaults make a valid frame: generation 1 is the one the rig sets, and 480 samples are 10 ms at
// 48 kHz.
struct Ev {
  enum Kind { frame, reset, timeout } kind = frame;
  std::uint32_t line = 0;
  double at_ms = 0;
  std::int16_t value = 0;
  std::uint64_t gen = 1;
  std::size_t len = 480;
};

Ev F(std::uint32_t line, double at, std::int16_t v, std::uint64_t gen = 1) {
  return Ev{Ev::frame, line, at, v, gen};
}
// The generation comes first here and the time second, unlike in F.
Ev R(std::uint64_t gen, double at) {
  return Ev{Ev::reset, 0, at, 0, gen};
}
Ev T(double at = 0) {
  return Ev{Ev::timeout, 0, at};
}

// Every mixed step the tap saw: its value (each step is one constant value) and its time.
struct MixedTap : FrameTap {
  std::vector<std::pair<int, std::uint64_t>> steps;
  // A step with mixed values would mean that frames were shifted against each other or only partly
  // added.
  void on_mixed(std::span<const std::int16_t> s, std::uint64_t t) override {
    EXPECT_EQ(s.size(), 480u);
    for (auto v : s) EXPECT_EQ(v, s[0]);
    steps.emplace_back(s[0], t);
  }
  std::vector<int> values() const {
    std::vector<int> v;
    for (auto& [x, t] : steps) v.push_back(x);
    return v;
  }
};

// A mixer with nine lines, numbered 0 to 8, driven without a thread or a clock. State carries over
// from one run() to the next.
struct Rig {
  std::shared_ptr<MixControls> controls = std::make_shared<MixControls>(9);
  std::shared_ptr<MixedTap> tap = std::make_shared<MixedTap>();
  StepMixer mixer{controls, -45.0f, 300, tap};
  SpscReader<std::int16_t> out;

  Rig() {
    // Room for 100 steps, so the ring doesn't fill up before a test reads it.
    auto [w, r] = spsc<std::int16_t>(48000);
    out = std::move(r);
    mixer.handle(MixMsg{MixMsg::SetOutput{std::move(w)}}, 1);
    mixer.handle(MixMsg{MixMsg::Reset{1}}, 1);
  }
  void run(const std::vector<Ev>& evs) {
    for (const auto& e : evs) {
      if (e.kind == Ev::timeout) {
        mixer.timeout(ms(e.at_ms));
      } else if (e.kind == Ev::reset) {
        mixer.handle(MixMsg{MixMsg::Reset{e.gen}}, ms(e.at_ms));
      } else {
        mixer.handle(MixMsg{MixMsg::Frame{std::vector<std::int16_t>(e.len, e.value), e.line, e.gen}},
                     ms(e.at_ms));
      }
    }
  }
  // The value of every flushed step (each step must be one constant value).
  std::vector<int> steps() {
    // Empties the ring, so a second call returns only the steps flushed since the first. Samples
    // left over at the end would mean a step of the wrong length.
    std::vector<int> v;
    std::vector<std::int16_t> buf(480);
    while (out.available() >= 480) {
      out.pop(buf);
      for (auto s : buf) EXPECT_EQ(s, buf[0]);
      v.push_back(buf[0]);
    }
    EXPECT_EQ(out.available(), 0u);
    return v;
  }
};

// pending is the number of frames still waiting in the open step after the last event; setup
// changes the controls before the first one.
struct Case {
  const char* name;
  std::vector<Ev> events;
  std::vector<int> steps;
  std::size_t pending = 0;
  std::function<void(MixControls&)> setup = nullptr;
};

TEST(Mixer, StepTable) {
  // Two lines become active at 10 ms and 10.5 ms; the second one's first frame waits in a step.
  const std::vector<Ev> warm = {F(0, 10, 100), F(1, 10.5, 200)};
  auto with = [&](std::vector<Ev> more) {
    auto v = warm;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const std::vector<Case> cases = {
      {"one active line flushes frame by frame",
       {F(0, 10, 100), F(0, 20, 100), F(0, 30, 100)},
       {100, 100, 100}},
      {"frames 1 ms apart form one step", with({F(0, 20, 100), F(1, 21, 200)}), {100, 200, 300}},
      {"frames 2.5 ms apart form two steps",
       with({F(0, 20, 100), F(1, 22.5, 200), T(25.5)}),
       {100, 200, 100, 200}},
      {"a line heard twice flushes the step at its second frame",
       with({F(0, 20, 100), F(0, 20.5, 50)}),
       {100, 200, 100},
       1},
      {"a line silent for 200 ms no longer holds a step", with({F(0, 210.6, 100)}), {100, 200, 100}},
      {"exactly 2 ms still joins the step", with({F(0, 20, 100), F(1, 22, 200)}), {100, 200, 300}},
      {"volume 300 mixes like 200",
       {F(0, 10, 100)},
       {200},
       0,
       [](MixControls& c) { c.lines[0].volume = 300; }},
      {"volume truncates toward zero",
       {F(0, 10, -3)},
       {-1},
       0,
       [](MixControls& c) { c.lines[0].volume = 50; }},
      {"a muted line adds nothing but completes the step",
       with({F(0, 20, 100), F(1, 20.5, 200)}),
       {0, 200, 200},
       0,
       [](MixControls& c) { c.lines[0].muted = true; }},
      {"sums saturate", with({F(0, 20, 30000), F(1, 20.5, 30000)}), {100, 200, 32767}},
      {"deafened plays silence",
       {F(0, 10, 100), F(0, 20, 100)},
       {0, 0},
       0,
       [](MixControls& c) { c.deafened = true; }},
      {"gating with a gate of 0 is silent",
       {F(0, 10, 100), F(0, 20, 100)},
       {0, 0},
       0,
       [](MixControls& c) { c.gating = true; }},
      {"gating spends the gate one step at a time",
       {F(0, 10, 7), F(0, 20, 7), F(0, 30, 7)},
       {7, 7, 0},
       0,
       [](MixControls& c) {
         // The gate counts steps: two pass with their sound, the third is silent.
         c.gating = true;
         c.gate = 2;
       }},
      {"stale generation leaves no trace", {R(2, 5), F(0, 10, 100, 1), F(0, 20, 100, 2)}, {100}},
      {"reset forgets arrivals and the open step", with({R(2, 11), F(0, 12, 100, 2)}), {100, 100}},
      {"wrong line and wrong length are dropped",
       {F(9, 10, 100), Ev{Ev::frame, 0, 11, 100, 1, 479}, F(0, 20, 5)},
       {5}},
  };
  // A fresh rig for each case, since arrivals, the open step and the controls would carry over.
  for (const auto& c : cases) {
    Rig rig;
    if (c.setup) c.setup(*rig.controls);
    rig.run(c.events);
    EXPECT_EQ(rig.steps(), c.steps) << c.name;
    EXPECT_EQ(rig.tap->values(), c.steps) << c.name;
    // Tells a frame that is still waiting from one that was lost, which the flushed steps alone
    // can't show.
    EXPECT_EQ(rig.mixer.contributions(), c.pending) << c.name;
  }
}

TEST(Mixer, TapSeesEachStepWhenItIsFlushedWithOrWithoutOutput) {
  Rig rig;
  // Two lines come in (the second one's first frame waits in a step until the next frame); then
  // a step goes at its second frame, and a lone frame when its timer runs out.
  rig.run({F(0, 10, 100), F(1, 10.5, 200), F(0, 20, 100), F(1, 20.5, 200), F(0, 30, 100), T(33)});
  EXPECT_EQ(rig.steps(), (std::vector<int>{100, 200, 300, 100}));
  // The time is that of the event that caused the flush, not of the step's first frame: 200
  // arrived at 10.5 ms but went out at 20 ms.
  EXPECT_EQ(rig.tap->steps, (std::vector<std::pair<int, std::uint64_t>>{
                                {100, ms(10)}, {200, ms(20)}, {300, ms(20.5)}, {100, ms(33)}}));
  // Without an output the steps are discarded, and still seen.
  rig.mixer.handle(MixMsg{MixMsg::SetOutput{std::nullopt}}, ms(34));
  // The second frame completes the step, so 7 + 7 = 14 is seen at 40.5 ms.
  rig.run({F(0, 40, 7), F(1, 40.5, 7)});
  EXPECT_EQ(rig.steps(), std::vector<int>{});
  ASSERT_EQ(rig.tap->steps.size(), 5u);
  EXPECT_EQ(rig.tap->steps.back(), (std::pair<int, std::uint64_t>{14, ms(40.5)}));
}

// Level and speech are taken from the frame as it arrives, before volume and deafening: 1000 of
// 32768 is about -30.3 dB on both lines.
TEST(Mixer, LevelsStillMoveWhenSilencedOrMuted) {
  Rig rig;
  rig.controls->deafened = true;
  rig.controls->lines[1].volume = 0;
  rig.run({F(0, 10, 1000), F(1, 10.5, 1000)});
  for (int l : {0, 1}) {
    EXPECT_NEAR(rig.controls->lines[l].level_db(), 20 * std::log10(1000.0 / 32768.0), 0.01);
    EXPECT_TRUE(rig.controls->lines[l].speaking);
  }
  // A stale frame changes nothing.
  rig.run({F(2, 11, 1000, 7)});
  EXPECT_EQ(rig.controls->lines[2].level_db(), -100.0f);
  EXPECT_FALSE(rig.controls->lines[2].speaking);
}

// The level drops with the first quiet frame, but speaking holds for the 300 ms given to the
// mixer: quiet frame 29, at 290 ms, still counts and frame 30 ends it.
TEST(Mixer, VoiceActivityHangover) {
  Rig rig;
  double t = 10;
  rig.run({F(0, t, 3000)});
  EXPECT_TRUE(rig.controls->lines[0].speaking);
  for (int i = 1; i <= 30; ++i) {
    t += 10;
    rig.run({F(0, t, 0)});
    EXPECT_EQ(rig.controls->lines[0].speaking.load(), i <= 29) << "quiet frame " << i;
    EXPECT_EQ(rig.controls->lines[0].level_db(), -100.0f);
  }
}

// The lone frame at 10 ms is flushed at once and leaves no timer; the one at 10.5 ms has to wait
// and starts it.
TEST(Mixer, TimerStartsWithAStepAndRunsOut) {
  Rig rig;
  EXPECT_FALSE(rig.mixer.deadline());
  rig.run({F(0, 10, 100), F(1, 10.5, 200)});
  ASSERT_TRUE(rig.mixer.deadline());
  EXPECT_EQ(*rig.mixer.deadline(), ms(10.5) + StepMixer::kTimerNs);
  // A flush at a step boundary keeps the running timer for the step it opens.
  rig.run({F(1, 11, 200)});
  EXPECT_EQ(*rig.mixer.deadline(), ms(10.5) + StepMixer::kTimerNs);
  rig.run({T(13.5)});
  // The timeout flushed the open step, and without one there is nothing to wait for.
  EXPECT_FALSE(rig.mixer.deadline());
  EXPECT_EQ(rig.steps(), (std::vector<int>{100, 200, 200}));
}

// The real loop has to wake by itself: no message follows the second frame, so only the timer can
// flush it.
TEST(Mixer, ThreadFlushesALoneStepAfterItsTimerAndEndsOnStop) {
  auto controls = std::make_shared<MixControls>(9);
  auto [tx, rx] = channel<MixMsg>();
  auto [w, r] = spsc<std::int16_t>(48000);
  auto rxp = std::make_shared<MixReceiver>(std::move(rx));
  auto t = spawn("wj-media-mixer",
                 [rxp, controls] { mixer::run(std::move(*rxp), controls, -45.0f, 300, nullptr); });
  ASSERT_TRUE(t);
  tx.send(MixMsg{MixMsg::SetOutput{std::move(w)}});
  tx.send(MixMsg{MixMsg::Reset{3}});
  tx.send(MixMsg{MixMsg::Frame{std::vector<std::int16_t>(480, 9), 0, 3}});  // flushed at once
  tx.send(MixMsg{MixMsg::Frame{std::vector<std::int16_t>(480, 4), 1, 3}});  // waits for line 0
  // The time limit turns a step that never comes into a failed check instead of a hang.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (r.available() < 960 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(r.available(), 960u);
  std::int16_t a = 0, b = 0;
  r.pop_one(a);
  // One sample read and 479 skipped make up the first step, so the next sample belongs to the
  // second.
  r.skip(479);
  r.pop_one(b);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(b, 4);
  // The sender is still alive here, so the thread ends because of the message and not because of a
  // closed queue.
  tx.send(MixMsg{MixMsg::Stop{}});
  t->join();
}

TEST(Mixer, ThreadEndsWhenEverySenderIsGone) {
  auto controls = std::make_shared<MixControls>(1);
  auto [tx, rx] = channel<MixMsg>();
  auto rxp = std::make_shared<MixReceiver>(std::move(rx));
  auto t = spawn("wj-media-mixer",
                 [rxp, controls] { mixer::run(std::move(*rxp), controls, -45.0f, 300, nullptr); });
  ASSERT_TRUE(t);
  // Drops the only sender without sending Stop.
  tx.reset();
  t->join();  // would hang if the closed queue went unnoticed
}

// ---------------------------------------------------------------- lines

MediaMap map(std::uint64_t v, std::vector<std::pair<std::string, std::string>> e) {
  // Entries keep the order given, which matters when two of them name the same mid.
  MediaMap m;
  m.version = v;
  for (auto& [user, mid] : e) m.entries.push_back({user, mid});
  return m;
}

// A line's index is the position of its mid in the connection's list. Volume and mute belong to
// the user and move along when the user changes lines.
TEST(Lines, MapsFollowVersionsMidsAndSettings) {
  auto controls = std::make_shared<MixControls>(3);
  Lines lines(controls, "me");
  lines.set_local_mute("bob", true);  // before bob is on any line
  lines.set_volume("ann", 250);
  // eve's mid 7 is not among the connection's three, so she gets no line and two users are
  // assigned.
  lines.apply_conn_lines({"1", "2", "3"}, map(2, {{"ann", "2"}, {"me", "1"}, {"bob", "3"}, {"eve", "7"}}));
  auto p = lines.participants();
  EXPECT_EQ(p.version, 2u);
  EXPECT_FALSE(p.lines[0]);  // the own user never gets a line
  EXPECT_EQ(p.lines[1], "ann");
  EXPECT_EQ(p.lines[2], "bob");
  // The requested 250 is capped at 200.
  EXPECT_EQ(controls->lines[1].volume, 200u);
  EXPECT_TRUE(controls->lines[2].muted);
  EXPECT_EQ(controls->lines[0].volume, 100u);
  EXPECT_EQ(lines.assigned(), 2u);

  EXPECT_FALSE(lines.apply_map(map(1, {{"ann", "1"}})));  // older: ignored
  EXPECT_EQ(lines.participants().lines[1], "ann");
  EXPECT_TRUE(lines.apply_map(map(2, {{"ann", "1"}, {"ann", "3"}, {"bob", "3"}})));  // equal: applied
  p = lines.participants();
  EXPECT_EQ(p.lines[0], "ann");
  EXPECT_EQ(p.lines[2], "bob");  // a later entry for a mid replaces an earlier one
  EXPECT_FALSE(p.lines[1]);
  EXPECT_EQ(controls->lines[0].volume, 200u);
  // A line that loses its user goes back to 100, so the next user doesn't inherit ann's volume.
  EXPECT_EQ(controls->lines[1].volume, 100u);

  // A rebuilt connection without a map: the stored assignment follows the new mids.
  lines.apply_conn_lines({"3", "1"}, std::nullopt);
  p = lines.participants();
  EXPECT_EQ(p.lines[0], "bob");
  EXPECT_EQ(p.lines[1], "ann");
  EXPECT_FALSE(p.lines[2]);  // more lines than mids
  EXPECT_TRUE(controls->lines[0].muted);
  EXPECT_FALSE(controls->lines[1].muted);
  EXPECT_EQ(controls->lines[2].volume, 100u);
}

}  // namespace
