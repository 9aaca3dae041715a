// The diagnostics page: the check's progress, the report's four cards and its sending.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "common.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ActionStatus;

using screens::settings::card;
using screens::settings::CardRow;

namespace {

// The last resort for the version card, used when there is no report and the updater's status
// carries no version either.
constexpr const char* kClientVersion = "0.1.5";
// Stands for a value that has no source yet, such as a row drawn before the first report.
constexpr const char* kDash = "—";
// Stands for a value that a report's rendering section lacks, as opposed to the dash for having no
// such section at all.
constexpr const char* kNoData = "н/д";
constexpr const char* kChecking = "проверяется…";

std::string ms_text(double v) {
  return std::to_string(screens::settings::whole_ms(v)) + " мс";
}

// The step is clamped to the four names: 0 and 1 give the first, 4 gives the last, and 9 would
// give the last too instead of reading past the array.
const char* step_name(std::uint8_t step) {
  static constexpr std::array<const char*, 4> names = {"замеряем отрисовку", "проверяем звуковые устройства",
                                                       "проверяем сеть", "собираем отчёт"};
  return names[step == 0 ? 0 : std::min<std::size_t>(step, 4) - 1];
}

// The default device is preferred, then the first in the list; an empty list gives null. The
// pointer refers into the list, so it is valid only as long as the report that owns it.
const wj_diag::AudioDevice* chosen(const std::vector<wj_diag::AudioDevice>& list) {
  for (const auto& d : list)
    if (d.is_default) return &d;
  return list.empty() ? nullptr : &list.front();
}

// An empty build gives the bare version. "configured" gives "0.1.5 · релиз" for version 0.1.5, and
// an unrecognised build is shown as it is after "сборка".
std::string build_label(const wj_diag::AppInfo& app) {
  if (app.build.empty()) return app.version;
  const std::string label = app.build == "dev"          ? "сборка для разработки"
                            : app.build == "configured" ? "релиз"
                                                        : "сборка " + app.build;
  return app.version + " · " + label;
}

// Each state other than Downloading and Ready reads as the latest version, so the caller has to
// deal with Disabled and Checking before it calls this.
std::string updates_text(const wj_updater::UpdateState& state) {
  namespace us = wj_updater::update_state;
  if (const auto* d = std::get_if<us::Downloading>(&state)) return "доступна " + d->version;
  if (const auto* r = std::get_if<us::Ready>(&state)) return "доступна " + r->version;
  return "последняя версия";
}

}  // namespace

// Snaps the median frame time to the nearest common display rate. 16.7 ms is about 59.9 frames a
// second and gives 60; 6.9 ms is about 144.9 and gives 144.
unsigned screens::settings::refresh_rate(double p50_ms) {
  static constexpr std::array<unsigned, 11> rates = {30, 48, 50, 60, 75, 90, 100, 120, 144, 165, 240};
  const double f = 1000.0 / p50_ms;
  unsigned best = rates[0];
  // The strict comparison keeps the lower of two equally near rates. For a time of zero the
  // frequency is infinite, no comparison succeeds and the first rate, 30, stays.
  for (unsigned r : rates)
    if (std::abs(f - r) < std::abs(f - best)) best = r;
  return best;
}

long long screens::settings::whole_ms(double v) {
  // Written as a negated comparison so that NaN also ends up here, along with zero and negative
  // values; rounding NaN has no defined result.
  if (!(v > 0)) return 0;
  // Halves round away from zero, so 2.5 becomes 3.
  return std::llround(v);
}

// The share is lost / (received + lost): 950 received and 50 lost give 50 of 1000, which is 5
// percent.
std::string screens::settings::loss_text(std::uint64_t received, std::int64_t lost) {
  // The lost count is signed and may go below zero, as such counters do when duplicates arrive. It
  // then counts as no loss, so the percentage cannot be negative.
  const double l = lost < 0 ? 0.0 : static_cast<double>(lost);
  const double total = static_cast<double>(received) + l;
  // Before the first packet the total is zero, and the division is skipped in favour of 0.
  return fmt::decimal(1, total > 0 ? l * 100.0 / total : 0.0) + " %";
}

// Keeps the part before the first dash, so "a1b2-c3d4" is shown as "a1b2". Without a dash, find
// returns npos and substr keeps the whole id.
std::string screens::settings::report_number(std::string_view id) {
  return std::string(id.substr(0, id.find('-')));
}

// Everything is rebuilt from the current record on each render. The page changes nothing itself;
// its two buttons call start_check and send_report.
ui::Element Root::diag(bool narrow, ui::Window& window) {
  (void)window;
  // A demo has no core but is drawn from the snapshot like a live session. Only a client with
  // neither reads the local record.
  const bool with_core = core.has_value() || demo;
  const auto& record = with_core ? snapshot->diagnostics : local_diag;
  // A raw pointer into the record's shared report; null until there is one, which is why each card
  // below has a variant without it.
  const auto* report = record.report.get();
  // The frame meter counts as well as the busy flag, so the page shows a running check while
  // frames are still being measured, even if the record is not marked busy.
  const bool checking = frame_meter.has_value() || record.busy;
  // A check that has not reported its progress yet is shown as being at step 1.
  const std::uint8_t step = record.progress ? *record.progress : 1;
  const float page_width = narrow ? 656 : 720;
  // Two cards and the 16 gap between them fill the page: (720 - 16) / 2 = 352, or (656 - 16) / 2 =
  // 320 when narrow.
  const float card_width = (page_width - 16) / 2;

  // Buttons.
  ui::Element check;
  // No click handler is attached in this state, so a second check cannot be started from here
  // while one runs.
  if (checking) {
    check = button("run-check", "Проверка идёт…",
                   {.size = 1,
                    .kind = button_kind::secondary,
                    .state = button_state::disabled,
                    .icon = ic::loader_circle});
  } else {
    check = button("run-check", "Запустить проверку",
                   {.size = 1, .kind = button_kind::secondary, .icon = ic::play});
    check.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.start_check(); }));
  }
  ui::Element send;
  // The order matters: a running check disables sending even if an earlier report went out, and a
  // sent report keeps the button off until the record no longer says so.
  if (checking) {
    send =
        button("send-report", "Отправить отчёт",
               {.size = 1, .kind = button_kind::primary, .state = button_state::disabled, .icon = ic::send});
  } else if (record.sent) {
    send =
        button("send-report", "Отчёт отправлен",
               {.size = 1, .kind = button_kind::primary, .state = button_state::disabled, .icon = ic::check});
  } else {
    // With a core the button is active even before there is a report. Without one the report can
    // only be saved locally, so there has to be a report first.
    const bool off = !core && !report;
    send = button("send-report", "Отправить отчёт",
                  {.size = 1,
                   .kind = button_kind::primary,
                   .state = off ? button_state::disabled : button_state::normal,
                   .icon = ic::send});
    send.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.send_report(); }));
  }

  auto page = ui::div().id("diag").flex_col().w(page_width).gap(narrow ? 16 : 24);
  page.child(ui::div()
                 .flex_col()
                 .gap(8)
                 .w_full()
                 .child(ui::div()
                            .flex_row()
                            .items_center()
                            .gap(12)
                            .child(theme::t(theme::display, primary, "Диагностика"))
                            .child(spacer())
                            .child(std::move(check))
                            .child(std::move(send)))
                 .child(theme::p(theme::body, secondary,
                                 with_core ? "Отчёт уходит владельцу сервиса. В нём нет паролей и разговоров."
                                           : "Сервер не настроен: отчёт сохранится на этом компьютере. В нём "
                                             "нет паролей и разговоров.")));

  // Progress, or the outcome of the last sending or saving.
  if (checking) {
    // The bar stands partway into the current step: (1 - 0.6) / 4 = 0.1 at step 1 and (4 - 0.6) /
    // 4 = 0.85 at step 4, so it never looks finished while the check is running.
    page.child(ui::div()
                   .id("diag-progress")
                   .flex_col()
                   .gap(8)
                   .w_full()
                   .child(progress(page_width, accent, (static_cast<float>(step) - 0.6f) / 4.f))
                   .child(theme::t(theme::caption, secondary,
                                   "Шаг " + std::to_string(step) + " из 4: " + step_name(step))));
  } else if (record.sent) {
    wj_proto::Time at;
    // Fractions of a second are cut off, not rounded, so the time shown is never ahead of the
    // moment of sending.
    at.utc = std::chrono::floor<std::chrono::seconds>(record.sent->second);
    page.child(notice_without_icon(tone::success,
                                   "Отчёт № " + screens::settings::report_number(record.sent->first) +
                                       " отправлен " + screens::home::date_text(at) + " в " +
                                       screens::home::time_text(at) +
                                       ". Владелец сервиса увидит его сам — пересылать ничего не нужно.")
                   .id("diag-notice"));
  } else if (core) {
    // A failed sending is shown, not only logged.
    const auto* st = snapshot->action(ActionKind::SendDiagnostics);
    // Reached only when nothing is marked as sent, so a success takes precedence over a failure.
    // The null check comes first because the action may have no status at all.
    if (const auto* f = st ? std::get_if<ActionStatus::Failed>(&st->v) : nullptr)
      page.child(
          notice_without_icon(tone::error, "Отчёт не отправлен. " + f->error.message).id("diag-notice"));
  } else if (local_save) {
    // The text has two meanings: where the report was saved on success, and the reason on failure.
    page.child(
        local_save->saved
            ? notice_without_icon(tone::success, "Отчёт сохранён в " + local_save->text).id("diag-notice")
            : notice_without_icon(tone::error, "Отчёт не сохранён: " + local_save->text).id("diag-notice"));
  }

  // Cards are numbered in step order. At step 2, cards 3 and 4 are queued, card 2 is being
  // checked, and card 1 falls through to the lines that judge it by the report.
  auto chip_of = [&](unsigned k, bool remarks) {
    if (checking && step < k) return chip("В очереди", tone::neutral, ic::none);
    if (checking && step == k) return chip("Проверяется", tone::warning, ic::none);
    // Also reached during a check by cards whose step has passed, if no report exists yet.
    if (!report) return chip("Не проверялось", tone::neutral, ic::none);
    if (remarks) return chip("Есть замечания", tone::warning, ic::none);
    return chip("В норме", tone::success, ic::none);
  };

  // Rendering.
  std::vector<CardRow> render_rows;
  // A report may lack its rendering section, so both levels are tested. The rows keep their labels
  // either way, and the card keeps its height.
  if (!report || !report->render) {
    render_rows = {
        {"Отрисовка кадра", kDash, {}}, {"Частота экрана", kDash, {}}, {"Видеоадаптер", kDash, {}}};
  } else {
    const auto& r = *report->render;
    // Two known backends get their usual names; another one is shown as the report spells it.
    const std::string backend = r.backend == "directx11" ? "Direct3D 11"
                                : r.backend == "metal"   ? "Metal"
                                                         : r.backend;
    // The two rows use different percentiles. The 95th shows how slow the worse frames get, while
    // the median is the typical interval and so the one that matches the display's rate.
    render_rows = {
        {"Отрисовка кадра", r.p95_ms ? fmt::decimal(1, *r.p95_ms) + " мс" : kNoData, {}},
        {"Частота экрана",
         r.p50_ms ? std::to_string(screens::settings::refresh_rate(*r.p50_ms)) + " Гц" : kNoData,
         {}},
        {"Видеоадаптер", r.adapter.value_or(kNoData) + " · " + backend, {}},
    };
  }

  // Sound.
  const wj_diag::MediaSessionInfo* media = report && report->media ? &*report->media : nullptr;
  // These point into the report and are null when it has no devices in that direction.
  const wj_diag::AudioDevice* in = report ? chosen(report->audio.inputs) : nullptr;
  const wj_diag::AudioDevice* out = report ? chosen(report->audio.outputs) : nullptr;
  // The device named by the media session comes before the default one, because that is what the
  // session uses. The latency exists only with a session, hence "вне комнаты" without one.
  std::vector<CardRow> sound_rows = {
      {"Микрофон",
       media && media->input_device ? *media->input_device
       : in                         ? in->name
                                    : kDash,
       {}},
      {"Динамики",
       media && media->output_device ? *media->output_device
       : out                         ? out->name
                                     : kDash,
       {}},
      {"Частота", in ? fmt::decimal(0, in->sample_rate / 1000.0) + " кГц" : kDash, {}},
      {"Задержка тракта", media ? ms_text(media->ring_ms) : "вне комнаты", {}},
  };

  // Network.
  const bool probe_error = report && report->network.server && report->network.server->error;
  std::vector<CardRow> net_rows;
  // Until step 4 the network rows hide whatever an earlier report said, so old figures are not
  // taken for the result of this check.
  if (checking && step < 4) {
    net_rows = {{"Сервер", kChecking, secondary},
                {"Медиа-узел", kChecking, secondary},
                {"Потери пакетов", kChecking, secondary}};
  } else {
    CardRow server{"Сервер", kDash, {}};
    if (report && report->network.server) {
      const auto& p = *report->network.server;
      // An error outranks the timings, which may be present next to it. Otherwise the health
      // request's time is shown, then the TCP connect time, and 0 when neither was measured.
      if (p.error)
        server = {"Сервер", "нет связи", danger};
      else
        server.value = "подключён · " + ms_text(p.health_ms ? *p.health_ms : p.tcp_connect_ms.value_or(0));
    }
    CardRow node{"Медиа-узел", kDash, {}};
    if (report) {
      // Without a media session there is no round trip to show, so the node's text stands alone
      // and dimmed. With a session the time is appended once it has been measured.
      if (!media)
        node = {"Медиа-узел", report->network.media_node, secondary};
      else if (media->rtt_ms)
        node.value = report->network.media_node + " · " + ms_text(*media->rtt_ms);
      else
        node.value = report->network.media_node;
    }
    // Loss is computed from the session's packet counters, so without a session the row shows a
    // dash instead of a misleading zero.
    net_rows = {std::move(server),
                std::move(node),
                {"Потери пакетов",
                 media ? screens::settings::loss_text(media->packets_received, media->packets_lost) : kDash,
                 {}}};
  }

  // Version.
  std::string version = report                                 ? build_label(report->app)
                        : !status_copy.current_version.empty() ? status_copy.current_version
                                                               : kClientVersion;
  // Starts out as "being checked", and that text stays if the page's check is running or the
  // updater itself is in its Checking state.
  CardRow updates{"Обновления", kChecking, secondary};
  if (!checking) {
    namespace us = wj_updater::update_state;
    // Disabled must be singled out here, because updates_text would call it the latest version.
    if (std::holds_alternative<us::Disabled>(status_copy.state))
      updates = {"Обновления", "выключены", secondary};
    else if (!std::holds_alternative<us::Checking>(status_copy.state))
      updates = {"Обновления", updates_text(status_copy.state), {}};
  }
  // The version and updates values are moved into the rows and must not be read afterwards.
  std::vector<CardRow> version_rows = {
      {"Tavrin", std::move(version), {}},
      {"Система", report ? report->os.os : kDash, {}},
      std::move(updates),
  };

  // Stretching makes both cards of a pair as tall as the taller one, even when their texts wrap
  // differently.
  auto pair_row = [](ui::Element a, ui::Element b) {
    return ui::div().flex_row().items_stretch().gap(16).child(std::move(a)).child(std::move(b));
  };
  // The first argument of chip_of has to match the order of the steps. Only the network card can
  // carry remarks, when the server probe failed; the others pass false.
  page.child(
      ui::div()
          .flex_col()
          .gap(16)
          .child(pair_row(
              card(ic::cpu, "Отрисовка", chip_of(1, false), render_rows, card_width).id("diag-render"),
              card(ic::headphones, "Звук", chip_of(2, false), sound_rows, card_width).id("diag-sound")))
          .child(pair_row(
              card(ic::globe, "Сеть", chip_of(3, probe_error), net_rows, card_width).id("diag-network"),
              card(ic::package, "Версия", chip_of(4, false), version_rows, card_width).id("diag-version"))));

  // The two footers exclude each other, and before the first check there is none.
  if (checking) {
    page.child(
        theme::t(theme::caption, muted, "Проверка занимает около 10 секунд. Разговор она не прерывает.")
            .id("diag-footer"));
  } else if (report) {
    page.child(theme::t(theme::caption, muted,
                        "Последняя проверка: " + screens::home::date_text(report->generated_at) + ", " +
                            screens::home::time_text(report->generated_at))
                   .id("diag-footer"));
  }
  return page;
}

}  // namespace wj_desktop
