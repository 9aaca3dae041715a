// The pure steps of voice control and the diagnostic check.
#include <gtest/gtest.h>

#include "wj_core/voice.hpp"

namespace wj_core::voice {
namespace {

// Strong is the only setting that needs the model. Without a model path it falls back to mode 3
// and says so through substituted; with one it gets mode 2. Off stays at mode 0 even when a model
// is configured.
TEST(VoiceSteps, NoiseSettingToMediaMode) {
  struct Case {
    state::Noise noise;
    bool model;
    std::uint8_t mode;
    bool substituted;
  };
  for (const auto& c :
       {Case{state::Noise::Off, false, 0, false}, Case{state::Noise::Normal, false, 1, false},
        Case{state::Noise::Strong, false, 3, true}, Case{state::Noise::Strong, true, 2, false},
        Case{state::Noise::Off, true, 0, false}}) {
    wj_media::MediaConfig media;
    // The test only sets the path and creates no file, so the choice here rests on a path being
    // configured.
    if (c.model) media.neural_model_path = "/m.tar";
    const auto got = noise_mode(c.noise, media);
    EXPECT_EQ(got.mode, c.mode) << static_cast<int>(c.noise) << c.model;
    EXPECT_EQ(got.substituted, c.substituted);
  }
}

// The share is taken of all expected packets: 90 received and 10 lost make 10 of 100, or 10.0.
TEST(VoiceSteps, LossOfTheStatistics) {
  struct Case {
    std::uint64_t received;
    std::int64_t lost;
    std::optional<double> loss;
  };
  // The lost count is signed and may be negative. With packets received, -5 counts as no loss and
  // gives 0.0. With nothing received, -4 gives no figure at all, just like 0 and 0, while 4 lost
  // out of 4 is 100.0.
  for (const auto& c : {Case{0, 0, std::nullopt}, Case{90, 10, 10.0}, Case{100, -5, 0.0}, Case{0, 4, 100.0},
                        Case{0, -4, std::nullopt}}) {
    EXPECT_EQ(loss_pct(services::SessionStats{std::nullopt, c.received, c.lost}), c.loss)
        << c.received << " " << c.lost;
  }
}

// The status word comes from the voice state and the figures from the media session, so a
// reconnecting room can still show its participants.
TEST(VoiceSteps, MediaSummaryOfTheReport) {
  const state::VoiceState connecting{std::nullopt, std::nullopt, {}, {}, state::MediaStatus::Connecting};
  auto with = [](state::MediaStatus m) { return state::VoiceState{std::nullopt, std::nullopt, {}, {}, m}; };
  wj_diag::MediaSessionInfo three;
  three.rtt_ms = 41.6;
  three.participants = 3;
  wj_diag::MediaSessionInfo no_rtt;
  no_rtt.participants = 1;
  wj_diag::MediaSessionInfo half;
  half.rtt_ms = 0.4;
  struct Case {
    std::optional<state::VoiceState> voice;
    std::optional<wj_diag::MediaSessionInfo> media;
    std::string text;
  };
  // RTT is rounded to whole milliseconds: 41.6 reads 42 and 0.4 reads 0. A missing RTT shows a
  // dash instead, so that it can't be taken for zero. Without session info the text is the bare
  // status, with no figures.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "не в комнате"},
      {connecting, std::nullopt, "Connecting"},
      {with(state::MediaStatus::Reconnecting), std::nullopt, "Reconnecting"},
      {with(state::MediaStatus::Connected), three, "Connected, RTT 42 мс, участников 3"},
      {with(state::MediaStatus::Reconnecting), no_rtt, "Reconnecting, RTT — мс, участников 1"},
      {with(state::MediaStatus::Connected), half, "Connected, RTT 0 мс, участников 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_summary(c.voice, c.media), c.text);
}

TEST(VoiceSteps, SpeakingKeepsOnlyUsersAndTheLastLineOfEach) {
  const auto a = "00000000-0000-4000-8000-00000000000a";
  services::Levels levels;
  levels.mic = {-3.0f, true};
  levels.mic_muted = true;
  // Four lines leave one entry. The empty name and "A-user" are not user ids and are dropped,
  // though both are marked as speaking. The id in a comes twice, and its later line, -20 and
  // speaking, replaces -40 and silent.
  levels.lines = {{a, {-40.0f, false}}, {"", {-1.0f, true}}, {"A-user", {-1.0f, true}}, {a, {-20.0f, true}}};
  const auto s = speaking_from(levels);
  EXPECT_EQ(s.own, (wj_media::Level{-3.0f, true}));
  EXPECT_TRUE(s.mic_muted);
  ASSERT_EQ(s.remote.size(), 1u);
  EXPECT_EQ(s.remote.begin()->second, (wj_media::Level{-20.0f, true}));
}

// A generation number ties each write to the session that was started with it, so a late report
// from an earlier session can't overwrite the current one.
TEST(VoiceSteps, GateLetsOnlyTheLiveGenerationWrite) {
  auto [tx, rx] = chan::cell<std::shared_ptr<const Speaking>>(std::make_shared<const Speaking>());
  auto cell = std::make_shared<chan::CellSender<std::shared_ptr<const Speaking>>>(std::move(tx));
  SpeakingGate gate(cell);
  Speaking loud;
  loud.own = wj_media::Level{-5.0f, true};
  EXPECT_FALSE(gate.publish(1, loud));  // nothing live yet
  gate.reset(1);
  EXPECT_TRUE(gate.publish(1, loud));
  EXPECT_EQ(*rx.borrow(), loud);
  // Moving to generation 2 also empties the cell, so readers don't keep seeing the levels of
  // generation 1. The refused write after it must leave that empty value in place.
  gate.reset(2);
  EXPECT_EQ(*rx.borrow(), Speaking{});
  EXPECT_FALSE(gate.publish(1, loud));
  EXPECT_EQ(*rx.borrow(), Speaking{});
  // Zero means that nothing is live. A publish with 0 is refused even though the numbers match.
  gate.reset(0);
  EXPECT_FALSE(gate.publish(0, loud));
}

}  // namespace
}  // namespace wj_core::voice
