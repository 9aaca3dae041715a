// Restarting into a downloaded update, and the new version's confirmation after its first frame.
#include <fmt/format.h>

#include <thread>

#include "wj_desktop/applog.hpp"
#include "wj_desktop/root.hpp"
#include "wj_thread/alt_stack.hpp"
#include "wj_updater/apply.hpp"

namespace wj_desktop {

namespace {

// Runs on its own detached thread, so it reaches the UI through the mutex-guarded updater status,
// which timer_tick polls, and through a task posted to the executor. A failed load records only
// last_error and leaves the state as it was.
void restart_thread(std::shared_ptr<const wj_updater::Updater> updater, std::shared_ptr<Shared> shared,
                    std::chrono::seconds delay, ui::Executor* executor) {
  wj_thread::use_alt_signal_stack();
  std::this_thread::sleep_for(delay);
  auto staged = updater->load_staged();
  if (!staged) {
    const std::string text = staged.error().to_string();
    applog::error(fmt::format("обновление: {}", text));
    std::lock_guard guard(shared->updater_status.mutex);
    shared->updater_status.status.last_error = text;
    return;
  }
  // A load that succeeds with nothing staged ends quietly, with no error and no state change.
  if (!*staged) return;
  const wj_updater::Staged& s = **staged;
  const std::string version = s.version.to_string();
  {
    // The inner scope drops the lock before apply_and_watch; held across that call, it would block
    // timer_tick on the UI thread.
    std::lock_guard guard(shared->updater_status.mutex);
    shared->updater_status.status.state = wj_updater::update_state::Applying{version};
  }
  applog::info(fmt::format("обновление: перезапуск в {}", version));
  auto applied = updater->apply_and_watch(s);
  if (applied) {
    applog::info("обновление: новая версия отметилась, выход");
    // The UI thread ends the process: it stops the core first, and nothing exits under it.
    executor->post([] {
      if (auto* app = ui::App::current()) app->quit();
    });
    return;
  }
  const std::string text = applied.error().to_string();
  applog::error(fmt::format("обновление: {}", text));
  std::lock_guard guard(shared->updater_status.mutex);
  // Takes back Applying, so a failed attempt does not leave the status there.
  shared->updater_status.status.state = wj_updater::update_state::Idle{};
  shared->updater_status.status.last_error = text;
}

}  // namespace

void Root::restart_into_update_now(bool after_room) {
  if (!ctx || !ctx->updater || !executor_) return;
  // The start time doubles as a latch: once it is set, a second call returns before it can spawn
  // another thread.
  if (ui.restart.started) return;
  ui.restart.after_room = after_room;
  ui.restart.started = executor_->now();
  const auto delay = after_room ? std::chrono::seconds(3) : std::chrono::seconds(0);
  try {
    std::thread(restart_thread, ctx->updater, shared, delay, executor_).detach();
  } catch (const std::system_error&) {
    panic("failed to spawn thread");
  }
  repaint();
}

void Root::confirm_first_frame(ui::Window& window) {
  if (!pending_confirm) return;
  // Taking the pointer out leaves null behind, so later calls return at once and the confirmation
  // is registered for one frame only.
  auto pending = std::exchange(pending_confirm, nullptr);
  window.on_next_frame([pending] {
    auto written = std::move(*pending).confirm();
    if (written)
      applog::info("обновление: отметка о запуске записана после первого кадра");
    else
      applog::error(
          fmt::format("обновление: отметка о запуске не записана: {}", written.error().to_string()));
  });
}

}  // namespace wj_desktop
