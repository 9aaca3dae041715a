/*
 * Raises a thread's priority and logs the result once per role. Later calls for the same role
 * still act and return their own result, but add no log line.
 */
#include "wj_media/priority.hpp"

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "wj_media/log.hpp"

namespace wj_media {

wj_audio::Granted raise_priority(std::string_view role, pid_t tid, wj_audio::Want want) {
  static std::mutex m;
  static std::set<std::string, std::less<>> told;
  auto g = wj_audio::raise_thread_priority(tid, want);
  bool first = false;
  {
    std::lock_guard lock(m);
    first = told.emplace(role).second;
  }
  if (first) log::info(fmt::format("wj-media: поток {}: приоритет {}", role, wj_audio::describe(g)));
  return g;
}

}  // namespace wj_media
