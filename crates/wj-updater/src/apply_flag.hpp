#pragma once

#include <atomic>

namespace wj_updater::detail {

// Applies under way in this process; the periodic run skips its round while one runs.
inline std::atomic<int> applies_running{0};

struct ApplyScope {
  ApplyScope() { applies_running.fetch_add(1); }
  ~ApplyScope() { applies_running.fetch_sub(1); }
  ApplyScope(const ApplyScope&) = delete;
  ApplyScope& operator=(const ApplyScope&) = delete;
};

}  // namespace wj_updater::detail
