// Runs under tests/env/with-pulse.sh: a private sound server with null outputs and virtual microphones.
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "wj_diag/audio.hpp"

namespace {

using namespace wj_diag;

const AudioDevice* find(const std::vector<AudioDevice>& list, const std::string& name) {
  for (const auto& d : list)
    if (d.name == name) return &d;
  return nullptr;
}

int defaults(const std::vector<AudioDevice>& list) {
  int n = 0;
  for (const auto& d : list) n += d.is_default;
  return n;
}

TEST(AudioInventory, ListsTheServersDevicesWithoutMonitors) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run through tests/env/with-pulse.sh";
  const AudioInfo info = audio::devices();
  EXPECT_FALSE(info.error);

  const AudioDevice* mic = find(info.inputs, "Mic");
  ASSERT_NE(mic, nullptr);
  EXPECT_EQ(*mic, (AudioDevice{"Mic", true, 1, 48000.0, {48000.0}}));
  const AudioDevice* mic44 = find(info.inputs, "Mic44");
  ASSERT_NE(mic44, nullptr);
  EXPECT_FALSE(mic44->is_default);
  EXPECT_EQ(mic44->sample_rate, 44100.0);
  for (const auto& d : info.inputs) EXPECT_EQ(d.name.find("Monitor"), std::string::npos) << d.name;
  EXPECT_EQ(defaults(info.inputs), 1);

  const AudioDevice* speakers = find(info.outputs, "Speakers");
  ASSERT_NE(speakers, nullptr);
  EXPECT_EQ(*speakers, (AudioDevice{"Speakers", true, 2, 48000.0, {48000.0}}));
  const AudioDevice* phones = find(info.outputs, "Headphones");
  ASSERT_NE(phones, nullptr);
  EXPECT_FALSE(phones->is_default);
  EXPECT_EQ(phones->sample_rate, 44100.0);
  EXPECT_EQ(defaults(info.outputs), 1);
  EXPECT_EQ(find(info.inputs, "Speakers"), nullptr);
}

TEST(AudioInventory, SeesDevicesAddedWhileRunning) {
  const std::string long_name(300, 'n');
  const std::string cmd = fmt::format(
      "pactl load-module module-null-sink sink_name=wide rate=96000 channels=6 "
      "sink_properties=device.description={}",
      long_name);
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, out) != nullptr;
  ASSERT_EQ(::pclose(out), 0);
  ASSERT_TRUE(read);
  const int module = std::atoi(buf);

  const AudioInfo info = audio::devices();
  const AudioDevice* wide = find(info.outputs, "?");
  ASSERT_NE(wide, nullptr);  // the description is longer than a device name may be
  EXPECT_EQ(wide->channels, 6u);
  EXPECT_EQ(wide->sample_rates, std::vector<double>{96000.0});
  EXPECT_FALSE(wide->is_default);
  EXPECT_EQ(std::system(fmt::format("pactl unload-module {}", module).c_str()), 0);
  EXPECT_EQ(find(audio::devices().outputs, "?"), nullptr);
}

TEST(AudioInventory, NoSoundServerGivesEmptyListsAndNoError) {
  const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/wj-diag/native", 1);
  const AudioInfo info = audio::devices();
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_TRUE(info.inputs.empty());
  EXPECT_TRUE(info.outputs.empty());
  EXPECT_FALSE(info.error);
}

}  // namespace
