/*
 * Passes each log message to one process-wide receiver, or drops it when none is set.
 */
#include "wj_core/log.hpp"

#include <memory>
#include <mutex>

namespace wj_core::log {
namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Receiver>& slot() {
  static std::shared_ptr<const Receiver> r;
  return r;
}
}  // namespace

void set_receiver(Receiver receiver) {
  auto next = receiver ? std::make_shared<const Receiver>(std::move(receiver)) : nullptr;
  std::lock_guard g(lock());
  slot() = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Receiver> r;
  {
    // Held only for the pointer copy, so a receiver may itself call write or set_receiver without
    // deadlock.
    std::lock_guard g(lock());
    r = slot();
  }
  if (r) (*r)(level, target, message);
}

}  // namespace wj_core::log
