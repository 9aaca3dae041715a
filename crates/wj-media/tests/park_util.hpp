#pragma once
// Whether a park ends because of a wake-up rather than its time-out: the time-out is far longer than
// any delay a busy machine adds, so only a missing wake-up lets it run out.

#include <chrono>

#include "wj_media/thread.hpp"

namespace wj_media::test {

// Parks the calling thread for up to `limit`; true when a wake-up (pending or coming) ended it first.
inline bool park_ends_by_itself(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  park_timeout(limit);
  return std::chrono::steady_clock::now() < end;
}

}  // namespace wj_media::test
