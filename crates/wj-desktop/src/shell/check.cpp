// The diagnostic check: the frame meter in the window, the local gathering without a core, and the
// report's sending or saved copy.
#include <fmt/format.h>

#include <thread>

#include "wj_desktop/applog.hpp"
#include "wj_desktop/root.hpp"
#include "wj_diag/audio.hpp"
#include "wj_diag/build.hpp"
#include "wj_diag/probe.hpp"
#include "wj_diag/scrub.hpp"
#include "wj_thread/alt_stack.hpp"

namespace wj_desktop {

using namespace std::chrono_literals;

namespace {

// Runs on its own thread: the slow half of a check without a core.
void local_check(std::shared_ptr<Shared> shared, std::shared_ptr<const Config> cfg) {
  // An alternate signal stack belongs to a single thread, so this thread needs its own for the
  // fatal signal handler to run after a stack overflow.
  wj_thread::use_alt_signal_stack();
  wj_diag::AudioInfo audio = wj_diag::audio::devices();
  wj_diag::ServerProbe probe;
  if (cfg) {
    probe = wj_diag::probe_server(cfg->server_url, cfg->server_spki_sha256);
  } else {
    probe.error = "сборка для разработки: сеть выключена";
  }
  wj_diag::NetworkInfo network;
  network.server = std::move(probe);
  network.media_node = "нет";
  // Locked only once the slow work is done, so the window's side never waits for the probe. The
  // result stays in shared until try_finish_local_check_now takes it.
  std::lock_guard guard(shared->local_check_mutex);
  shared->local_check = std::pair{std::move(audio), std::move(network)};
}

}  // namespace

// Fills the replaceable steps with the real methods. meter_step and finish_meter_now call a step
// if it is set and the method directly if not.
void Root::use_shell_steps() {
  finish_meter = [](Root& r) { r.finish_meter_now(); };
  try_finish_local_check = [](Root& r) { r.try_finish_local_check_now(); };
  restart_into_update = [](Root& r, bool after_room) { r.restart_into_update_now(after_room); };
}

// Starts the frame meter and, without a core, the gathering thread beside it; with a core, the
// rest begins when finish_meter_now hands over the measurement. A running meter or a busy record
// makes the call do nothing.
void Root::start_check() {
  if (frame_meter) return;
  const bool local = !core && !demo;
  const auto& record = local ? local_diag : snapshot->diagnostics;
  if (record.busy) return;
  applog::info("диагностика: запуск проверки");
  FrameMeter meter;
  meter.start = executor_ ? executor_->now() : ui::Clock::now();
  frame_meter = std::move(meter);
  if (!core) {
    local_save.reset();
    local_diag.sent.reset();
    local_diag.progress = 1;
    local_diag.busy = true;
    try {
      // The thread is detached and owns its share of shared and the config, so it may outlive this
      // object.
      std::thread(local_check, shared, ctx ? ctx->build_config : nullptr).detach();
    } catch (const std::system_error&) {
      panic("failed to spawn thread");
    }
  }
  repaint();
}

// One step per frame: each step asks for the next frame until six seconds have passed, then ends
// the meter.
void Root::meter_step(ui::Window& window) {
  if (!frame_meter) return;
  auto& m = *frame_meter;
  // Renderer and window state are taken once, on the first step; a later change of scale or focus
  // is not recorded.
  if (!m.gpu) {
    const ui::RendererInfo info = window.renderer_info();
    FrameMeter::Gpu gpu;
    gpu.adapter = info.adapter;
    gpu.software = info.software;
    gpu.backend = info.backend;
    gpu.scale = window.scale_factor();
    gpu.active = window.is_active();
    m.gpu = std::move(gpu);
  }
  const auto now = executor_ ? executor_->now() : ui::Clock::now();
  const double elapsed = std::chrono::duration<double>(now - m.start).count();
  // The first second is left out as warm-up. With steps at 0.99, 1.01 and 1.03 s, the second only
  // sets last and the third records 20 ms.
  if (elapsed >= 1.0) {
    if (m.last) m.intervals_ms.push_back(std::chrono::duration<double, std::milli>(now - *m.last).count());
    m.last = now;
  }
  if (elapsed < 6.0) {
    window.request_animation_frame();
  } else if (finish_meter) {
    finish_meter(*this);
  } else {
    finish_meter_now();
  }
}

void Root::finish_meter_now() {
  if (!frame_meter) return;
  // Taken out and reset before the result is used, so a second call returns at once and a new
  // check can start.
  FrameMeter m = std::move(*frame_meter);
  frame_meter.reset();
  wj_diag::RenderInfo info;
  info.backend = m.gpu && !m.gpu->backend.empty() ? m.gpu->backend : "sdl2+cairo";
  if (m.gpu) {
    info.adapter = m.gpu->adapter;
    info.software = m.gpu->software;
    info.scale = m.gpu->scale;
    info.window_active = m.gpu->active;
  } else {
    info.scale = 0;
    info.window_active = false;
  }
  // The nominal span from second 1 to second 6, not the measured time.
  info.seconds = 5.0;
  info.set_intervals(m.intervals_ms);
  if (core) {
    core->run_diagnostics(std::move(info));
  } else {
    local_diag.progress = 2;
    // Parked until the thread's half arrives; the try below succeeds at once if it is already
    // there.
    local_render = std::move(info);
    if (try_finish_local_check)
      try_finish_local_check(*this);
    else
      try_finish_local_check_now();
  }
  repaint();
}

// Builds the report once both halves exist. A call that comes too early changes nothing, so it can
// be repeated.
void Root::try_finish_local_check_now() {
  if (!local_diag.busy || !local_render) return;
  std::optional<std::pair<wj_diag::AudioInfo, wj_diag::NetworkInfo>> gathered;
  {
    // The exchange empties the slot, so a result serves one report, and the lock is released
    // before the report is built.
    std::lock_guard guard(shared->local_check_mutex);
    gathered = std::exchange(shared->local_check, std::nullopt);
  }
  if (!gathered) return;
  wj_diag::Inputs in;
  in.app_name = "wj-desktop";
  in.app_version = status_copy.current_version;
  in.app_build = "dev";
  // Clearing local_render makes the next check wait for its own measurement.
  in.render = std::exchange(local_render, std::nullopt);
  in.audio = std::move(gathered->first);
  in.network = std::move(gathered->second);
  in.updater = status_copy;
  if (ctx && ctx->log_dir) in.log_files = applog::files(*ctx->log_dir);
  auto report = wj_diag::build_report(std::move(in), wj_diag::Scrubber::from_env());
  applog::info("диагностика: отчёт собран");
  local_report = std::make_shared<const wj_diag::DiagReport>(std::move(report));
  local_diag.report = local_report;
  local_diag.busy = false;
  local_diag.progress.reset();
  repaint();
}

// With a core the report is sent through it; without one a copy is saved under "diag" in the data
// folder. A missing report, context or data folder ends the call without a message.
void Root::send_report() {
  if (core) {
    core->send_diagnostics();
    return;
  }
  if (!local_report || !ctx || !ctx->data_dir) return;
  auto saved = wj_diag::save_copy(*local_report, *ctx->data_dir / "diag");
  // The page shows the outcome too: a failed save must not pass for a saved one.
  if (saved) {
    applog::info(fmt::format("диагностика: сервер не настроен, отчёт сохранён в {}", saved->string()));
    local_save = LocalSave{true, saved->string()};
  } else {
    applog::error(fmt::format("диагностика: отчёт не сохранён: {}", saved.error().message()));
    local_save = LocalSave{false, saved.error().message()};
  }
  repaint();
}

}  // namespace wj_desktop
