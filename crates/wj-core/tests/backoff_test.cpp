/*
 * Checks the reconnect delays: jitter_with for exact values with a given random number,
 * backoff_delay for the range around each step's base.
 */
#include <gtest/gtest.h>

#include "wj_core/backoff.hpp"

namespace wj_core::engine {
namespace {

TEST(Backoff, JitterSpreadsTheBaseBetweenFourFifthsAndSixFifths) {
  struct Case {
    std::uint64_t base;
    std::uint16_t r;
    std::int64_t ms;
  };
  // The result runs from 4/5 to 6/5 of the base as r goes from 0 to 65535: 500 gives 400 to 600.
  for (const Case& c : {Case{500, 0, 400}, Case{500, 65535, 600}, Case{500, 32768, 500}, Case{10000, 0, 8000},
                        Case{10000, 65535, 12000}, Case{1000, 1, 800}}) {
    EXPECT_EQ(jitter_with(c.base, c.r).count(), c.ms) << c.base << " " << c.r;
  }
}

TEST(Backoff, DelaysFollowTheTableAndStayAtTheLastStep) {
  const std::uint64_t bases[] = {500, 1000, 2000, 5000, 10000, 10000, 10000};
  for (std::uint32_t n = 0; n < std::size(bases); ++n) {
    const auto d = backoff_delay(n).count();
    EXPECT_GE(d, static_cast<std::int64_t>(bases[n] * 4 / 5)) << n;
    EXPECT_LE(d, static_cast<std::int64_t>(bases[n] * 6 / 5)) << n;
  }
}

}  // namespace
}  // namespace wj_core::engine
