#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wj_diag/audio.hpp"

namespace {

using namespace wj_diag;
using namespace wj_diag::audio::imp;

TEST(AudioList, FiltersAndDegradesLikeTheReportExpects) {
  const std::vector<RawDevice> sources = {
      {"mic", "USB Mic", 1, 48000, false},
      {"speakers.monitor", "Monitor of Speakers", 2, 48000, true},
      {"silent", "No channels", 0, 48000, false},
      {"bad", std::string("Mic \xff"), 2, 0, false},
      {"long", std::string(256, 'x'), 1, 44100, false},
      {"nameless", std::nullopt, 1, 16000, false},
  };
  const auto inputs = list(sources, std::string("mic"), true);
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0], (AudioDevice{"USB Mic", true, 1, 48000.0, {48000.0}}));
  EXPECT_EQ(inputs[1], (AudioDevice{"Mic \xEF\xBF\xBD", false, 2, 0.0, {}}));
  EXPECT_EQ(inputs[2].name, "?");
  EXPECT_EQ(inputs[3].name, "?");
  EXPECT_EQ(list({{"x", std::string(255, 'x'), 1, 8000, false}}, std::nullopt, true)[0].name,
            std::string(255, 'x'));

  // Without a known default nothing is marked; outputs keep monitors out of the question.
  for (const auto& d : list(sources, std::nullopt, true)) EXPECT_FALSE(d.is_default);
  const auto outputs =
      list({{"a", "A", 2, 48000, false}, {"b", "B", 6, 96000, false}}, std::string("b"), false);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_FALSE(outputs[0].is_default);
  EXPECT_TRUE(outputs[1].is_default);
  EXPECT_EQ(outputs[1].channels, 6u);
}

TEST(AudioList, RatesAscendWithoutRepeats) {
  EXPECT_EQ(rate_list({8000, 8000, 8000, 48000}), (std::vector<double>{8000, 48000}));
  EXPECT_EQ(rate_list({48000, 44100, 44100, 48000}), (std::vector<double>{44100, 48000}));
  EXPECT_TRUE(rate_list({}).empty());
  const auto zeros = rate_list({0.0, -0.0});
  ASSERT_EQ(zeros.size(), 1u);
  EXPECT_TRUE(std::signbit(zeros[0]));
  const auto nans = rate_list({std::nan(""), 1.0, std::nan("")});
  ASSERT_EQ(nans.size(), 3u);
  EXPECT_EQ(nans[0], 1.0);
  EXPECT_TRUE(std::isnan(nans[1]) && std::isnan(nans[2]));
}

}  // namespace
