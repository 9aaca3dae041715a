/*
 * Passes log messages to one process-wide receiver that can be replaced or removed at run time.
 * The pointer is copied under the lock and called after release, so a receiver may itself log
 * without deadlock.
 */
#include "wj_media/log.hpp"

#include <memory>
#include <mutex>

namespace wj_media::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<const Receiver> g_receiver;
}  // namespace

void set_receiver(Receiver receiver) {
  std::shared_ptr<const Receiver> r;
  if (receiver) r = std::make_shared<const Receiver>(std::move(receiver));
  std::lock_guard lock(g_mutex);
  g_receiver = std::move(r);
}

void write(Level level, std::string_view message) {
  write(level, "wj_media", message);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Receiver> r;
  {
    std::lock_guard lock(g_mutex);
    r = g_receiver;
  }
  if (r) (*r)(level, target, message);
}

}  // namespace wj_media::log
