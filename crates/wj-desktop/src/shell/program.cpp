// The program's entry: the command line's branches and the normal start, in its fixed order.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "ui/app.hpp"
#include "ui/text.hpp"
#include "wj_core/media_session.hpp"
#include "wj_core/store.hpp"
#include "wj_desktop/actions.hpp"
#include "wj_desktop/applog.hpp"
#include "wj_desktop/autopilot.hpp"
#include "wj_desktop/config.hpp"
#include "wj_desktop/demo.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/program.hpp"
#include "wj_desktop/quit.hpp"
#include "wj_desktop/root.hpp"
#include "wj_desktop/shots.hpp"
#include "wj_desktop/start_times.hpp"
#include "wj_desktop/startup.hpp"
#include "wj_desktop/stop_signals.hpp"
#include "wj_thread/alt_stack.hpp"
#include "wj_updater/apply.hpp"
#include "wj_updater/log.hpp"

namespace wj_desktop {

namespace fs = std::filesystem;

namespace {

void print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

// Opened once the window's first frame is on the screen.
struct FirstFrame {
  std::mutex m;
  std::condition_variable cv;
  bool shown = false;
  void open() {
    {
      std::lock_guard lock(m);
      shown = true;
    }
    cv.notify_all();
  }
  // True when the frame came; false when the limit passed first.
  bool wait_for(std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [this] { return shown; });
  }
};

void update_thread(std::shared_ptr<const Config> cfg, std::shared_ptr<const wj_updater::Updater> updater,
                   std::shared_ptr<Shared> shared, std::shared_ptr<FirstFrame> first_frame) {
  wj_thread::use_alt_signal_stack();
  // The first round's network and disk work waits for the first frame (at most a few seconds),
  // so that it does not compete with the start for the processor.
  (void)first_frame->wait_for(std::chrono::seconds(5));
  wj_updater::PinnedHttps fetcher(cfg->server_spki_sha256);
  for (;;) {
    auto outcome = updater->run_once(fetcher, shared->updater_status);
    if (!outcome) {
      applog::error(fmt::format("обновление: {}", outcome.error().to_string()));
    } else if (auto* staged = std::get_if<wj_updater::Staged>(&*outcome)) {
      applog::info(fmt::format("обновление: версия {} скачана и проверена", staged->version.to_string()));
    } else if (std::holds_alternative<wj_updater::NothingNewer>(*outcome)) {
      applog::info("обновление: установлена последняя версия");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1800));
  }
}

// The arguments a restarted program keeps: where its data lives and where its audio goes.
std::vector<std::string> kept_args(const Args& a) {
  std::vector<std::string> out;
  if (a.data_dir) out.insert(out.end(), {"--data-dir", a.data_dir->string()});
  if (a.audio_in && a.audio_out)
    out.insert(out.end(), {"--audio-in", a.audio_in->string(), "--audio-out", a.audio_out->string()});
  return out;
}

// Without any display SDL would fall back to an invisible offscreen window that nobody sees (and
// that a new version under the updater's watchdog would confirm). Asking for X11 makes that a
// failure to open the window. Set before any thread starts, as setenv must be.
void refuse_invisible_window() {
  const auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!set("SDL_VIDEODRIVER") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    ::setenv("SDL_VIDEODRIVER", "x11", 1);
}

int normal_start(const Args& a, std::string_view version) {
  // The font configuration and the faces take a while to load; loading them while the rest
  // starts spares the first frame that wait.
  ui::TextSystem::prepare({{"Inter", 400}, {"Inter", 500}, {"Inter", 600}});
  // 1-5: data folder, log, crash handler and the previous run's note.
  const std::optional<fs::path> data_dir = a.data_dir ? a.data_dir : default_data_dir();
  std::optional<fs::path> log_dir;
  if (data_dir) {
    log_dir = *data_dir / "logs";
    applog::init(*log_dir);
  }
  applog::info(fmt::format("запуск {} {}, платформа Some(\"{}\")", kProgramName, version, kPlatformKey));
  install_panic_hook(data_dir);
  wj_updater::set_log_sink([](std::string_view line) { applog::info(fmt::format("обновление: {}", line)); });
  auto ctx = std::make_shared<AppCtx>();
  ctx->data_dir = data_dir;
  ctx->log_dir = log_dir;
  if (data_dir) ctx->crash_note = take_crash_note(*data_dir);

  // 6-7: the update status and the build configuration.
  auto status = wj_updater::initial_status(std::string(version));
  auto loaded = config::load();
  if (!loaded) {
    ctx->config_error = fmt::format("настройки сборки: {}", loaded.error());
    applog::error(*ctx->config_error);
  } else if (*loaded) {
    ctx->build_config = **loaded;
  }
  const auto& cfg = ctx->build_config;

  // 8-10: the program's own file, then the updater when everything it needs is there.
  std::error_code exe_ec;
  const fs::path program_path = fs::read_symlink("/proc/self/exe", exe_ec);
  std::shared_ptr<wj_updater::apply::PendingConfirm> pending;
  std::shared_ptr<const wj_updater::Updater> updater;
  if (!cfg) {
    status.state = wj_updater::update_state::Disabled{wj_updater::disabled_no_configuration()};
  } else if (exe_ec) {
    status.state =
        wj_updater::update_state::Disabled{wj_updater::disabled_program_path_unknown(exe_ec.message())};
  } else if (!data_dir) {
    status.state = wj_updater::update_state::Disabled{wj_updater::disabled_no_data_dir()};
  } else {
    auto u = std::make_shared<wj_updater::Updater>();
    u->base_url = cfg->update_url;
    u->platform = std::string(kPlatformKey);
    u->publisher_keys = cfg->publisher_keys;
    u->program_path = program_path;
    u->state_dir = *data_dir / "update";
    if (auto v = wj_release::Version::parse(version)) u->current_version = *v;
    u->channel = cfg->channel;
    u->program_args = kept_args(a);
    auto outcome = u->startup();
    if (outcome.is_exit()) {
      applog::info(fmt::format("обновление: {}; выход", outcome.exit().message));
      return 0;
    }
    const auto& cont = outcome.cont();
    for (const auto& m : cont.messages) applog::info(fmt::format("обновление: {}", m));
    if (cont.error) {
      applog::error(fmt::format("обновление: {}", *cont.error));
      status.last_error = *cont.error;
    }
    if (cont.pending) pending = std::make_shared<wj_updater::apply::PendingConfirm>(*cont.pending);
    if (auto min = u->required_min_version()) status.required_min_version = min->to_string();
    if (auto w = u->check_install_dir_writable(); !w) {
      applog::error(fmt::format("обновление: {}", w.error()));
      status.state = wj_updater::update_state::Disabled{w.error()};
      u.reset();
    }
    updater = std::move(u);
  }
  ctx->updater = updater;
  start_times::mark(start_times::Step::configured);

  // 11-12: shared state and the update thread, which lives as long as the process.
  auto shared = Shared::create(std::move(status));
  auto first_frame = std::make_shared<FirstFrame>();
  if (updater) {
    try {
      std::thread(update_thread, cfg, updater, shared, first_frame).detach();
    } catch (const std::system_error&) {
      panic("failed to spawn thread");
    }
  }

  // 13-16: the server and the core.
  std::optional<wj_core::ServerConfig> server;
  std::shared_ptr<wj_core::TokenStore> store;
  if (cfg) {
    server = wj_core::ServerConfig{cfg->server_url, cfg->server_spki_sha256};
    store = std::make_shared<wj_core::KeyringStore>(cfg->server_url);
  } else if (a.server && a.pin) {
    auto pin = wj_updater::parse_pin(*a.pin);
    if (!pin) {
      print(stderr, "--pin: нужен SHA-256 SPKI в hex (64 знака)\n");
      return 2;
    }
    server = wj_core::ServerConfig{*a.server, {*pin}};
    store = std::make_shared<wj_core::MemoryStore>();
  }
  std::optional<wj_core::Core> core;
  if (server) {
    wj_core::CoreConfig cc;
    cc.server = *server;
    cc.data_dir = data_dir ? *data_dir / "core" : wj_core::CoreConfig::default_data_dir();
    // Made owner-only now, as the core demands; an existing folder is left for the core to judge.
    if (data_dir) {
      std::error_code ec;
      fs::create_directories(*data_dir, ec);
      ::mkdir(cc.data_dir.c_str(), 0700);
    }
    cc.token_store = store;
    cc.client_version = std::string(version);
    cc.device_label = device_label();
    if (log_dir) cc.log_files = applog::files(*log_dir);
    if (a.audio_in && a.audio_out)
      cc.io_override = std::pair{wj_media::InputSpec{wj_media::InputSpec::File{*a.audio_in, 0}},
                                 wj_media::OutputSpec{wj_media::OutputSpec::File{*a.audio_out, 48000, 2, 0}}};
    // Voice runs on the real media engine; devices and reports default to the real ones in the core.
    wj_core::services::Services services;
    services.sessions = wj_core::media_session::starter();
    auto started = wj_core::Core::start(std::move(cc), std::move(services));
    if (started) {
      applog::info(fmt::format("ядро запущено, сервер {}", server->address));
      core.emplace(std::move(*started));
    } else {
      applog::error(fmt::format("ядро не запустилось: {}", started.error()));
      ctx->core_error = started.error();
    }
  }
  std::optional<wj_core::CoreHandle> handle;
  if (core) handle = core->handle();
  start_times::mark(start_times::Step::core);

  // 17-18: the application and its window. A stop signal that came during the start-up ends the
  // program here; from now on one ends it as its Quit does: on the UI thread, core first.
  if (stop_signals::requested()) end_process(0, core);
  ui::App app({.assets = std::make_shared<Assets>()});
  ui::Executor* executor = &app.executor();
  const bool stopped = stop_signals::on_quit([executor](int) {
    executor->post([] {
      if (auto* running = ui::App::current()) running->quit();
    });
  });
  if (stopped) end_process(0, core);

  const bool ask_allowed = !a.open_diagnostics && !a.autopilot && cfg && data_dir;
  auto result = app.run([&](ui::App& app) {
    bind_keys(app);
    app.set_quit_when_last_window_closes(true);
    app.on_quit([&core] {
      if (core) {
        core->stop();
        core.reset();
      }
    });
    ui::WindowOptions o;
    o.size = {1280, 800};
    o.min_size = ui::Size{960, 600};
    o.title = std::string(kProductName);
    o.controls_at = ui::Point{12, 10};
    ui::WeakEntity<Root> root_ref;
    auto window = app.open_window(o, [&](ui::Window& w) {
      // Where the time to the first frame went, once that frame is on the screen.
      w.on_next_frame([frame = ui::WindowHandle(w.weak_from_this())] {
        if (auto shown = frame.lock()) applog::info(start_times::summary(shown->last_frame_times()));
      });
      // The window's icon is not part of the first frame: it is set right after it, and the
      // update thread's first round may start.
      w.on_next_frame([frame = ui::WindowHandle(w.weak_from_this()), first_frame] {
        if (auto shown = frame.lock()) set_dock_icon(*shown);
        first_frame->open();
      });
      // The first frame shows the core's first answer (a stored sign-in or none), not the moment
      // before it; the keyring was asked while the window opened.
      if (handle) {
        auto first_state = handle->app_state;
        (void)first_state.changed_for(std::chrono::seconds(2));
      }
      auto root = Root::create(ctx, shared, handle, std::move(pending), w);
      root->use_shell_steps();
      w.set_root(root);
      root_ref = root.downgrade();
      Root& r = root.get();
      if (ask_allowed && startup::should_ask(*data_dir)) {
        r.ui.startup_prompt = true;
        w.focus(r.focus);
      } else {
        w.focus(r.fields.login->focus);
      }
      if (a.open_diagnostics) {
        r.ui.view = View::settings(SettingsPage::Diagnostics);
        r.start_check();
      }
    });
    if (!window) panic("не удалось открыть окно: " + window.error().chain());
    start_times::mark(start_times::Step::window);
    (void)app.text_system();
    start_times::mark(start_times::Step::fonts);
    app.activate();
    if (a.autopilot) autopilot::start(*a.autopilot, *window, root_ref, ctx);
  });
  if (!result) panic("не удалось открыть окно: " + result.error().chain());
  end_process(0, core);
}

}  // namespace

int run_program(int argc, char** argv, std::string_view version) {
  start_times::mark(start_times::Step::entry);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Parsed parsed = parse_args(args);
  if (std::holds_alternative<ShowVersion>(parsed)) {
    print(stdout, version_line(version));
    return 0;
  }
  if (std::holds_alternative<ShowIconLicense>(parsed)) {
    print(stdout, icon_license_text());
    return 0;
  }
  if (std::holds_alternative<BadUsage>(parsed)) {
    print(stderr, usage_text(kProgramName));
    return 2;
  }
  const Args& a = std::get<Args>(parsed);
  // Before any other thread (setenv), then the stop signals are waited for from here on.
  refuse_invisible_window();
  stop_signals::start();

  if (a.shots) {
    std::error_code ec;
    fs::create_directories(*a.shots, ec);
    if (ec) {
      print(stderr, fmt::format("{}: {}\n", a.shots->string(), ec.message()));
      return 1;
    }
    stop_signals::on_quit(stop_signals::end_now);  // nothing to wind down
    shots::run(shots::run_all(*a.shots));
    return 0;
  }
  if (a.screen) {
    const auto& names = demo::names();
    if (std::find(names.begin(), names.end(), *a.screen) == names.end()) {
      std::string text = fmt::format("нет такого кадра: «{}». Кадры:\n", *a.screen);
      for (const auto& n : names) text += fmt::format("  {}\n", n);
      print(stderr, text);
      return 2;
    }
    stop_signals::on_quit(stop_signals::end_now);
    shots::run({shots::Job{*a.screen, *a.shot, a.size}});
    return 0;
  }
  return normal_start(a, version);
}

}  // namespace wj_desktop
