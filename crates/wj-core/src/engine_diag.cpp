// Devices, noise and the diagnostic check: the slow halves run on the blocking pool and report back
// through the internal queue. Also the voice and device commands themselves.
#include <fmt/format.h>

#include "wj_core/engine.hpp"
#include "wj_core/errors.hpp"
#include "wj_core/log.hpp"
#include "wj_updater/os_error.hpp"

namespace wj_core::engine {
namespace {

// Applies the user's voice and device commands to the engine state, and builds and uploads the
// diagnostic report. Slow work gets its inputs by value in a blocking-pool lambda or a coroutine,
// so it reads no engine state; what the engine must learn comes back through msg_tx, and diag_done
// turns a finished action into app_state. A check runs from run_diagnostics through run_check to
// diag_done, which goes on to send_report when an upload is waiting. The busy flag in
// app_state.diagnostics keeps a second check from starting meanwhile.
constexpr std::string_view kTarget = "wj_core::engine";
// Shown when the built report cannot be written as JSON: nothing is sent then.
constexpr std::string_view kReportUnwritable = "Отчёт не удалось подготовить к отправке.";

using state::ActionStatus;

// Merges several lambdas into one callable, so std::visit picks the handler by the type of the
// alternative. An exact non-template handler wins over a generic one, which is what makes a
// catch-all `auto&` lambda possible.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// What the check gathered on the engine's thread.
struct DiagJob {
  std::optional<wj_diag::RenderInfo> render;
  // Filled only when a media session is live at the moment the check starts; otherwise it stays
  // empty.
  std::optional<wj_diag::MediaSessionInfo> media;
  wj_diag::GatewayInfo gateway;
  std::string media_node;
  // When set, sound goes through these specs instead of real devices, and the check does not list
  // devices at all.
  std::optional<std::pair<wj_media::InputSpec, wj_media::OutputSpec>> io_override;
  std::string base;
  std::vector<wj_updater::Pin> pins;
  std::string version;
  wj_updater::UpdaterStatus updater;
  std::vector<std::filesystem::path> log_files;
};

// Runs on a pool thread and works only on the job, the services and the sender. Progress goes 2
// before the devices, 3 before the server probe and 4 before the report is built; step 1 was set
// by run_diagnostics. The Done message comes last, so no progress from this check can follow its
// own result.
void run_check(DiagJob job, services::Diagnostics& diag, const chan::Sender<Msg>& tx) {
  tx.send(Msg{Msg::DiagProgress{2}});
  wj_diag::AudioInfo audio;
  // With overridden input and output the error field carries a description of the two specs in
  // place of a device list, so the report shows why there is none.
  if (job.io_override) {
    audio.error =
        fmt::format("файловый тракт: ввод {}, вывод {}", wj_media::debug_form(job.io_override->first),
                    wj_media::debug_form(job.io_override->second));
  } else {
    audio = diag.audio_devices();
  }
  tx.send(Msg{Msg::DiagProgress{3}});
  auto probe = diag.probe_server(job.base, job.pins);
  tx.send(Msg{Msg::DiagProgress{4}});
  wj_diag::Inputs inputs;
  inputs.app_name = "wj-desktop";
  inputs.app_version = std::move(job.version);
  inputs.app_build = "configured";
  inputs.render = std::move(job.render);
  inputs.audio = std::move(audio);
  inputs.media = std::move(job.media);
  inputs.network = wj_diag::NetworkInfo{std::move(probe), std::move(job.media_node), std::move(job.gateway)};
  inputs.updater = std::move(job.updater);
  inputs.log_files = std::move(job.log_files);
  const auto scrubber = diag.scrubber();
  // Shared and const: the same report object is kept in app_state for display and handed to
  // send_report without copying it.
  auto report = std::make_shared<const wj_diag::DiagReport>(diag.build_report(std::move(inputs), scrubber));
  tx.send(Msg{Msg::Done{ActionKind::RunDiagnostics, Effect{Effect::DiagReport{std::move(report)}}}});
}

// The token is taken by value because the task is detached: the pointer below refers to the copy
// in the coroutine frame, which stays valid across the await even if the engine signs out
// meanwhile.
asio::awaitable<void> upload_task(Api api, std::optional<Secret> token, chan::Sender<Msg> tx, Json body) {
  const Secret* t = token ? &*token : nullptr;
  auto answer = co_await requests::send_diag(api, t, std::move(body));
  tl::expected<Effect, ApiFailure> result;
  if (!answer) {
    result = tl::unexpected(std::move(answer.error()));
  } else {
    // A successful answer without a body, with a body that is not an object, or with an id that is
    // not a string still counts as sent; the id is then left empty.
    std::string id;
    if (*answer && (*answer)->is_object()) {
      auto it = (*answer)->find("id");
      if (it != (*answer)->end() && it->is_string()) id = it->get<std::string>();
    }
    result = Effect{Effect::ReportSent{std::move(id)}};
  }
  tx.send(Msg{Msg::Done{ActionKind::SendDiagnostics, std::move(result)}});
}

ActionStatus pending() {
  return ActionStatus{ActionStatus::Pending{}};
}

}  // namespace

// ---- Devices and noise ----

void Engine::refresh_devices() {
  // An override needs no enumeration, so the list is filled at once and the Devices action never
  // becomes pending.
  if (core_config.io_override) {
    app_state.devices =
        voice::override_devices(core_config.io_override->first, core_config.io_override->second);
    return;
  }
  app_state.actions[ActionKind::Devices] = pending();
  auto devices = links.devices ? links.devices : voice::real_devices();
  // The lambda owns its device service and its own sender, so it does not depend on the engine's
  // members while the enumeration runs.
  runtime->spawn_blocking([devices = std::move(devices), tx = msg_tx] {
    tx.send(Msg{Msg::Done{ActionKind::Devices, Effect{Effect::Devices{voice::device_list(*devices)}}}});
  });
}

void Engine::switch_devices() {
  // Nothing to switch without a live session, and an override must not be replaced by real
  // devices. The choice is not lost: start_media reads the same settings when it next builds a
  // session.
  if (core_config.io_override || !voice || !voice->session) return;
  std::optional<wj_media::DeviceId> in, out;
  if (app_state.settings.input_device) in = wj_media::DeviceId{*app_state.settings.input_device};
  if (app_state.settings.output_device) out = wj_media::DeviceId{*app_state.settings.output_device};
  // The shared pointer keeps the session alive until both calls are over, even if the room is left
  // meanwhile.
  runtime->spawn_blocking([s = voice->session, in = std::move(in), out = std::move(out)]() mutable {
    // a device that cannot be opened leaves the session on what the media engine kept
    (void)s->set_input(wj_media::InputSpec{wj_media::InputSpec::Device{std::move(in)}});
    (void)s->set_output(wj_media::OutputSpec{wj_media::OutputSpec::Device{std::move(out)}});
  });
}

void Engine::switch_noise() {
  if (!voice || !voice->session) return;
  // The mode is worked out here, on the engine's thread, because it reads the settings; only the
  // resulting value travels to the pool.
  const auto noise = voice::noise_mode(app_state.settings.noise, core_config.media_config);
  if (noise.substituted) {
    log::warn(kTarget,
              "wj-core: сильное шумоподавление: не задан путь к модели — вместо него шумоподавление WebRTC");
  }
  runtime->spawn_blocking([s = voice->session, mode = noise.mode] {
    auto r = s->set_noise(mode);
    if (!r) log::warn(kTarget, fmt::format("wj-core: шумоподавление: {}", r.error()));
  });
}

// ---- The diagnostic check ----

void Engine::run_diagnostics(std::optional<wj_diag::RenderInfo> render, bool send) {
  auto& diag = app_state.diagnostics;
  // A request during a running check or upload is dropped before any status is touched, so the
  // statuses of the work in progress stay as they are.
  if (diag.busy) return;
  diag.busy = true;
  diag.progress = 1;
  app_state.actions[ActionKind::RunDiagnostics] = pending();
  // This pending status is also the note that an upload must follow: diag_done looks at it when
  // the report arrives.
  if (send) app_state.actions[ActionKind::SendDiagnostics] = pending();

  DiagJob job;
  job.render = std::move(render);
  // Voice, connection and settings belong to the engine's thread, so everything is copied into the
  // job before the pool takes over. The media snapshot has to come before media_summary below,
  // which reads it.
  if (voice && voice->session) job.media = voice->session->diag();
  job.gateway.connected = current_connection.has_value();
  // Without a ready connection the seconds keep their default. Fractions are cut off: 59.9 seconds
  // are reported as 59.
  if (connected_since) {
    job.gateway.connected_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - *connected_since).count());
  }
  job.gateway.reconnects = reconnects;
  job.gateway.last_close = last_close;
  job.media_node = voice::media_summary(app_state.voice, job.media);
  job.io_override = core_config.io_override;
  job.base = endpoint.api_base();
  job.pins = endpoint.pins();
  job.version = core_config.client_version;
  job.updater = app_state.updater.value_or(wj_updater::UpdaterStatus{});
  job.log_files = core_config.log_files;

  auto services = links.diagnostics ? links.diagnostics : voice::real_diagnostics();
  // The lambda is mutable so that the job can be moved out of the capture into run_check.
  runtime->spawn_blocking([job = std::move(job), services = std::move(services), tx = msg_tx]() mutable {
    run_check(std::move(job), *services, tx);
  });
}

void Engine::send_report(std::shared_ptr<const wj_diag::DiagReport> report) {
  auto& diag = app_state.diagnostics;
  // Set again here because diag_done has just cleared it when a check leads straight into an
  // upload, and because a stored report can be sent without any check.
  diag.busy = true;
  auto services = links.diagnostics ? links.diagnostics : voice::real_diagnostics();
  // The local copy is written before the upload and does not decide it: a failed write is only
  // logged.
  if (auto saved = services->save_copy(*report, core_config.data_dir / "diag"); !saved) {
    log::warn(kTarget,
              fmt::format("wj-core: копия отчёта не записана: {}", wj_updater::os_error_text(saved.error())));
  }
  auto value = services->to_value(*report);
  if (!value) {
    // An upload without a body would "succeed" with nothing sent.
    log::warn(kTarget, fmt::format("wj-core: отчёт не записывается в JSON: {}", value.error()));
    // No task is started on this path, so no Done message would ever clear busy; it has to be
    // cleared by hand.
    diag.busy = false;
    app_state.actions[ActionKind::SendDiagnostics] = ActionStatus{ActionStatus::Failed{state::ActionError{
        state::ErrorKind::Server, std::nullopt, std::string(kReportUnwritable), std::nullopt}}};
    return;
  }
  app_state.actions[ActionKind::SendDiagnostics] = pending();
  runtime->spawn_detached(upload_task(api_client, current_token, msg_tx, std::move(*value)));
}

// Returns true when the message is fully dealt with here, false to leave it to the caller's common
// handling. Only the three kinds below are looked at.
bool Engine::diag_done(Msg::Done& m) {
  const bool mine = m.kind == ActionKind::Devices || m.kind == ActionKind::RunDiagnostics ||
                    m.kind == ActionKind::SendDiagnostics;
  if (!mine) return false;
  // Cleared before the result is examined, so that a failed upload, including one answered with
  // 401, also makes room for the next check.
  if (m.kind == ActionKind::SendDiagnostics) app_state.diagnostics.busy = false;
  if (!m.result) {
    // a 401 signs out on the common path
    const auto* server = std::get_if<ApiFailure::Server>(&m.result.error().v);
    if (server && server->status == 401) return false;
    app_state.actions[m.kind] =
        ActionStatus{ActionStatus::Failed{errors::from_api(m.kind, m.result.error())}};
    return true;
  }
  auto& v = m.result->v;
  if (auto* d = std::get_if<Effect::Devices>(&v)) {
    app_state.devices = std::move(d->devices);
    app_state.actions[m.kind] = ActionStatus{ActionStatus::Done{state::Outcome{state::Outcome::None{}}}};
    return true;
  }
  if (auto* r = std::get_if<Effect::DiagReport>(&v)) {
    auto& diag = app_state.diagnostics;
    diag.report = r->report;
    diag.progress.reset();
    diag.busy = false;
    app_state.actions[m.kind] = ActionStatus{ActionStatus::Done{state::Outcome{state::Outcome::None{}}}};
    // The upload starts only if its status is still pending. A plain check leaves the status
    // alone, so its report is merely stored.
    if (const auto* s = app_state.action(ActionKind::SendDiagnostics); s && s->is<ActionStatus::Pending>()) {
      send_report(r->report);
    }
    return true;
  }
  if (auto* s = std::get_if<Effect::ReportSent>(&v)) {
    auto& diag = app_state.diagnostics;
    diag.busy = false;
    diag.sent = std::pair{s->id, std::chrono::system_clock::now()};
    app_state.actions[m.kind] =
        ActionStatus{ActionStatus::Done{state::Outcome{state::Outcome::DiagReport{s->id}}}};
    return true;
  }
  return false;
}

// ---- The commands ----

bool Engine::voice_command(wj_core::Command& cmd) {
  using C = wj_core::Command;
  // A reference into app_state: switch_noise, switch_devices and send_voice_state read the same
  // settings, so each handler has to assign the new value before calling them.
  auto& settings = app_state.settings;
  return std::visit(
      Overload{
          [&](C::RoomJoin& c) {
            // A room found in no known guild is answered locally in the form of a server 404, so
            // the user sees the same error as for a refused request.
            const state::Guild* guild = app_state.room_guild(c.room);
            if (!guild) {
              app_state.actions[ActionKind::RoomJoin] = ActionStatus{ActionStatus::Failed{errors::from_api(
                  ActionKind::RoomJoin,
                  ApiFailure{ApiFailure::Server{404, wj_proto::ErrorCode::NotFound, std::nullopt}})}};
              return true;
            }
            // Joining the room one is already in, or is still joining, changes nothing; the
            // session is not restarted.
            if (voice && voice->room == c.room) return true;
            // A join names the gateway connection it belongs to, so without one it fails at once
            // as a network error instead of waiting.
            if (!current_connection) {
              app_state.actions[ActionKind::RoomJoin] = ActionStatus{ActionStatus::Failed{
                  errors::from_api(ActionKind::RoomJoin, ApiFailure{ApiFailure::Network{"нет связи"}})}};
              return true;
            }
            room_join(c.room, guild->id);
            return true;
          },
          [&](C::RoomLeave&) {
            room_leave();
            return true;
          },
          [&](C::SetMicMuted& c) {
            settings.mic_muted = c.muted;
            live_mic_muted(c.muted);
            save_settings();
            send_voice_state();
            return true;
          },
          [&](C::SetDeafened& c) {
            settings.deafened = c.deafened;
            live_deafened(c.deafened);
            save_settings();
            send_voice_state();
            return true;
          },
          [&](C::SetVolume& c) {
            // 100 percent is the normal level and is kept as no entry; other values are stored up
            // to 200, so 250 is saved as 200. The live session is still told about 100, since it
            // has to undo an earlier level.
            if (c.percent == 100) {
              settings.volumes.erase(c.user);
            } else {
              settings.volumes[c.user] = std::min<std::uint32_t>(c.percent, 200);
            }
            live_volume(c.user, c.percent);
            save_settings();
            return true;
          },
          [&](C::SetLocalMute& c) {
            if (c.muted) {
              settings.local_mutes.insert(c.user);
            } else {
              settings.local_mutes.erase(c.user);
            }
            live_local_mute(c.user, c.muted);
            save_settings();
            return true;
          },
          [&](C::SetNoise& c) {
            settings.noise = c.noise;
            switch_noise();
            save_settings();
            return true;
          },
          [&](C::SetEchoCancellation& c) {
            // Saved only: a running session keeps its setting, and start_media picks the new one
            // up for the next session.
            settings.echo_cancellation = c.on;
            save_settings();
            return true;
          },
          [&](C::SetDevices& c) {
            settings.input_device = std::move(c.input);
            settings.output_device = std::move(c.output);
            switch_devices();
            save_settings();
            return true;
          },
          [&](C::RefreshDevices&) {
            refresh_devices();
            return true;
          },
          [&](C::RunDiagnostics& c) {
            run_diagnostics(std::move(c.render), false);
            return true;
          },
          [&](C::SendDiagnostics&) {
            // A report already at hand is sent as it is, without a new check. Otherwise a check
            // runs first, with no render information, and the upload follows from diag_done.
            if (app_state.diagnostics.report) {
              send_report(app_state.diagnostics.report);
            } else {
              run_diagnostics(std::nullopt, true);
            }
            return true;
          },
          [&](auto&) { return false; },
      },
      cmd.v);
}

}  // namespace wj_core::engine
