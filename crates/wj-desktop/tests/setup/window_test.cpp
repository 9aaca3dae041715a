// The installer's window without a display: command line, screens, consent, the close rule,
// installations started from the screens, the start button, and the goldens of every screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "setup_support.hpp"
#include "wj_desktop/fmt.hpp"
#include "window_support.hpp"

using namespace setup_test;
using namespace setup_ui_test;
using namespace wj_desktop::setup;

namespace {

using Args = std::vector<std::string_view>;

TEST(SetupCommandLine, FormsAreDecidedByTheirPlace) {
  struct Case {
    Args args;
    Request want;
  };
  // The first argument decides the informational forms, and whatever follows them is ignored. The
  // screenshot form needs exactly four arguments with both flags in their places, though its
  // values may be empty. Everything else here, a wrong letter case included, falls back to the
  // normal start.
  const std::vector<Case> cases = {
      {{}, NormalRequest{}},
      {{"--version"}, VersionRequest{}},
      {{"--version", "--icon-license"}, VersionRequest{}},
      {{"--icon-license", "--version"}, IconLicenseRequest{}},
      {{"--icon-license", "whatever", "else"}, IconLicenseRequest{}},
      {{"--bogus"}, NormalRequest{}},
      {{"--bogus", "--version"}, NormalRequest{}},
      {{"--Version"}, NormalRequest{}},
      {{"--screen", "done", "--shot", "/tmp/a b.png"}, ScreenshotRequest{"done", "/tmp/a b.png"}},
      {{"--screen", "", "--shot", ""}, ScreenshotRequest{"", ""}},
      {{"--screen", "done", "--shot", "x.png", "extra"}, NormalRequest{}},
      {{"--shot", "x.png", "--screen", "done"}, NormalRequest{}},
      {{"--screen", "done", "--shot"}, NormalRequest{}},
      {{"--screen", "done", "--version", "x.png"}, NormalRequest{}},
  };
  for (const auto& c : cases) {
    const auto got = parse_command_line(c.args);
    // The alternatives must match before the fields are compared, since std::get on the expected
    // value throws if it holds another type.
    ASSERT_EQ(got.index(), c.want.index()) << ::testing::PrintToString(c.args);
    if (auto* shot = std::get_if<ScreenshotRequest>(&got)) {
      EXPECT_EQ(shot->screen, std::get<ScreenshotRequest>(c.want).screen);
      EXPECT_EQ(shot->path, std::get<ScreenshotRequest>(c.want).path);
    }
  }
}

TEST(SetupCommandLine, InformationalFormsPrintAndEndWithoutAWindow) {
  // No DISPLAY: a form that started the UI would fail instead of printing.
  const std::vector<std::string> no_display = {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=none"};
  // Both calls pass the two informational flags in opposite orders, which shows in the real
  // program that the first one wins.
  auto version = run({WJ_TEST_SETUP_PROGRAM, "--version", "--icon-license"}, no_display);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Tavrin Setup 0.1.5\n");

  auto notice = run({WJ_TEST_SETUP_PROGRAM, "--icon-license", "--version"}, no_display);
  EXPECT_EQ(notice.status, 0);
  EXPECT_EQ(notice.out, icon_license_notice());
  const auto first_line = notice.out.substr(0, notice.out.find('\n'));
  EXPECT_NE(first_line.find("Lucide"), std::string::npos);
  EXPECT_NE(first_line.find("https://lucide.dev"), std::string::npos);
  EXPECT_NE(first_line.find("лицензия ISC"), std::string::npos);
  // The first line was cut before its newline, so size() + 1 skips that newline and lands on the
  // start of the licence text.
  EXPECT_TRUE(notice.out.substr(first_line.size() + 1).starts_with("ISC License"));
  EXPECT_TRUE(notice.out.ends_with("\n"));
}

TEST(SetupWindow, OptionsAreFixed) {
  const auto o = window_options();
  // The Rig opens its probe with the same 624 × 428, and the goldens are drawn at that size, so a
  // change here has to be made in all three places.
  EXPECT_EQ(o.size, (ui::Size{624, 428}));
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.centered);
  EXPECT_FALSE(o.min_size.has_value());
  EXPECT_EQ(o.title, "Установка Tavrin");
  EXPECT_TRUE(o.borderless);
  EXPECT_EQ(o.controls_at, (ui::Point{12, 10}));
}

TEST(SetupWindow, ScreenshotNamesPickTheFirstScreen) {
  struct Case {
    const char* name;
    Screen screen;
    float fraction;
    const char* caption;
  };
  // Three names are recognised, and the match is exact: "Done" ends on Welcome just like the empty
  // string. "failed" isn't one of them either, so a test that wants the Failed screen sets it on
  // the state itself.
  const std::array<Case, 6> cases = {{
      {"consent", Screen::Options, 0, ""},
      {"progress", Screen::Installing, 0.56f, "Загружаем Tavrin   ·   37,2 из 55,6 МБ"},
      {"done", Screen::Done, 0, ""},
      {"failed", Screen::Welcome, 0, ""},
      {"Done", Screen::Welcome, 0, ""},
      {"", Screen::Welcome, 0, ""},
  }};
  for (const auto& c : cases) {
    auto setup = make_setup(std::string(c.name), {});
    EXPECT_EQ(setup->screen, c.screen) << c.name;
    EXPECT_FALSE(setup->consent) << c.name;
    EXPECT_TRUE(setup->error.empty()) << c.name;
    const auto seen = setup->progress->get();
    // Exact float equality works because 0.56f is the same literal type on both sides and isn't
    // computed.
    EXPECT_EQ(seen.fraction, c.fraction) << c.name;
    EXPECT_EQ(seen.caption, c.caption) << c.name;
  }
  EXPECT_EQ(make_setup(std::nullopt, {})->screen, Screen::Welcome);
}

TEST(SetupScreens, InstallingHeadingAndPercentFollowTheFraction) {
  Rig rig({}, std::string("progress"));
  struct Case {
    float f;
    const char* heading;
    const char* percent;
  };
  // The pairs close to a boundary matter most. At 0.099 the percent already rounds to 10%, yet the
  // heading is still the first one, so the heading follows the raw fraction and not the rounded
  // number. The next heading begins by 0.1.
  const std::vector<Case> cases = {
      {0.0f, "Начинаем установку", "0%"},
      {0.01f, "Начинаем установку", "1%"},
      {0.099f, "Начинаем установку", "10%"},
      {0.1f, "Пытаемся скорее установить", "10%"},
      {0.32f, "Пытаемся скорее установить", "32%"},
      {0.42f, "Ещё совсем немного", "42%"},
      {0.56f, "Ещё совсем немного", "56%"},
      {0.63f, "Ещё совсем немного", "63%"},
      {0.8f, "Почти установили", "80%"},
      {0.88f, "Почти установили", "88%"},
      {1.0f, "Почти установили", "100%"},
  };
  for (const auto& c : cases) {
    // The caption carries the fraction, so it differs in every case; a frame left over from the
    // previous case would fail the caption check even where heading and percent are unchanged.
    rig.state().progress->set("шаг " + std::to_string(c.f), c.f);
    // No notify: the screen asks for every next frame and reads Progress itself.
    rig.probe->advance(std::chrono::milliseconds(20));
    EXPECT_EQ(rig.text("setup-heading"), c.heading) << c.f;
    EXPECT_EQ(rig.text("setup-percent"), c.percent) << c.f;
    EXPECT_EQ(rig.text("setup-caption"), "шаг " + std::to_string(c.f));
    const auto track = rig.probe->bounds("setup-progress");
    // The track spans the window less a 36 pixel margin on both sides, 624 - 72 = 552, and keeps
    // that width at every fraction, because the bounds are those of the track and not of its
    // filled part.
    EXPECT_EQ(track.size.width, 624 - 2 * 36);
    EXPECT_EQ(track.size.height, 4);
  }
  EXPECT_EQ(rig.text("setup-note"), "Не закрывайте окно до завершения");
  for (const char* id : {"next", "back", "install", "finish", "open", "cancel", "retry"})
    EXPECT_FALSE(rig.shown(id)) << id;
}

TEST(SetupScreens, EveryScreenHasTheSameFrame) {
  for (Screen s : {Screen::Welcome, Screen::Options, Screen::Installing, Screen::Done, Screen::Failed}) {
    Rig rig;
    rig.state().screen = s;
    // The screen is written straight into the state here, so the view has to be told; Progress
    // needs no such call because the installing screen polls it.
    rig.setup.notify();
    rig.probe->settle();
    EXPECT_EQ(rig.text("setup-version"), "Tavrin  0.1.5");
    EXPECT_EQ(rig.probe->bounds("title-bar"), (ui::Bounds{{0, 0}, {624, 32}}));
    const auto footer = rig.probe->bounds("setup-footer");
    EXPECT_EQ(footer.size.height, 76);
    // A height of 76 that ends at 428 puts the top of the footer at 352 on every screen, so moving
    // between screens doesn't shift it.
    EXPECT_EQ(footer.bottom(), 428);
    EXPECT_EQ(footer.left(), 36);
    EXPECT_EQ(footer.size.width, 624 - 72);
  }
}

TEST(SetupScreens, ConsentGatesTheInstallButton) {
  HeldInstallation held;
  Rig rig(held.function());
  ASSERT_TRUE(rig.probe->click("next"));
  ASSERT_EQ(rig.state().screen, Screen::Options);

  // Disabled: a click does nothing, not even to Progress.
  EXPECT_EQ(rig.probe->find("install")->style.background.color, ui::rgb(0x222834));
  // The click reports true although the button is disabled: the result says nothing about whether
  // an action ran, which is why the screen, the caption and the run count are checked afterwards.
  EXPECT_TRUE(rig.probe->click("install"));
  rig.probe->settle();
  EXPECT_EQ(rig.state().screen, Screen::Options);
  EXPECT_EQ(rig.state().progress->get().caption, "");
  EXPECT_EQ(held.runs(), 0);

  ASSERT_TRUE(rig.probe->click("consent"));
  EXPECT_TRUE(rig.state().consent);
  EXPECT_EQ(rig.probe->find("install")->style.background.color, ui::rgb(0x3CC8E6));
  // A click on the text of the row counts as well as one on the box.
  const auto row = rig.probe->bounds("consent");
  // The point lies 20 pixels inside the right edge at half the row's height, far from the box.
  // Consent goes on, off and on again over the three clicks, so each one has to toggle it exactly
  // once.
  rig.probe->click(ui::Point{row.right() - 20, row.origin.y + row.size.height / 2});
  EXPECT_FALSE(rig.state().consent);
  EXPECT_EQ(rig.probe->find("install")->style.background.color, ui::rgb(0x222834));
  rig.probe->click("consent-box");
  EXPECT_TRUE(rig.state().consent);

  // Back and next keep the consent.
  ASSERT_TRUE(rig.probe->click("back"));
  EXPECT_EQ(rig.state().screen, Screen::Welcome);
  ASSERT_TRUE(rig.probe->click("next"));
  EXPECT_TRUE(rig.state().consent);

  ASSERT_TRUE(rig.probe->click("install"));
  EXPECT_EQ(rig.state().screen, Screen::Installing);
  // The held installation never writes to Progress, so this caption and the 1% come from the start
  // itself, before the worker has reported anything.
  const auto seen = rig.state().progress->get();
  EXPECT_EQ(seen.caption, "Готовим файлы");
  EXPECT_FLOAT_EQ(seen.fraction, 0.01f);
  // The worker may not have entered the installation yet. The result is stored until it does, so
  // there's no need to wait for the run to begin.
  held.finish({});
  EXPECT_TRUE(rig.wait_for([&] { return rig.state().screen == Screen::Done; }));
  EXPECT_EQ(held.runs(), 1);
}

// A window whose installation ends when the test says so. `held` is declared before `rig` because
// the rig's initializer takes its function. Teardown releases first and drops the rig second, so
// that a worker still blocked in the installation can return before the window's application goes
// away, including when a check failed halfway through a test.
class SetupRun : public ::testing::Test {
 protected:
  HeldInstallation held;
  std::unique_ptr<Rig> rig = std::make_unique<Rig>(held.function());
  ~SetupRun() override {
    held.release();
    rig.reset();
  }
  void to_options_with_consent() {
    rig->probe->click("next");
    rig->probe->click("consent");
    // ASSERT leaves this helper and not the calling test, and it needs a function that returns
    // void.
    ASSERT_TRUE(rig->state().consent);
  }
};

TEST_F(SetupRun, OneInstallationAtATimeAndTheCloseIsRefusedMeanwhile) {
  to_options_with_consent();
  ASSERT_TRUE(rig->probe->click("install"));
  // This second start comes right after the click, possibly before the worker has entered the
  // installation; the one further down comes while it's certainly inside. Neither may add a run,
  // which the count of 1 at the end confirms.
  Setup::start(rig->setup, rig->probe->app());
  ASSERT_TRUE(rig->wait_for([&] { return held.runs() == 1; }));

  // A refused close has to leave everything as it was, so the window and the application are both
  // checked along with the return value.
  EXPECT_FALSE(rig->window().request_close());
  EXPECT_FALSE(rig->window().closed());
  EXPECT_FALSE(rig->probe->app().quitting());
  Setup::start(rig->setup, rig->probe->app());

  held.finish({});
  ASSERT_TRUE(rig->wait_for([&] { return rig->state().screen == Screen::Done; }));
  EXPECT_EQ(held.runs(), 1);
  EXPECT_TRUE(rig->state().error.empty());
  // The same window closes once the installation has ended, so the refusal depends on the current
  // screen and leaves nothing behind.
  EXPECT_TRUE(rig->window().request_close());
  EXPECT_TRUE(rig->window().closed());
}

TEST_F(SetupRun, CloseIsAllowedOnTheOtherScreens) {
  for (Screen s : {Screen::Welcome, Screen::Options, Screen::Done, Screen::Failed}) {
    Rig other;
    // No notify is needed: the close rule reads the screen at the moment of the request, not from
    // what was last drawn.
    other.state().screen = s;
    EXPECT_TRUE(other.window().request_close());
    EXPECT_TRUE(other.window().closed());
  }
}

// The installation is asked to stop; one that runs on (it is moving its copy into place) is
// waited for, so it is never cut off half-way.
TEST_F(SetupRun, AQuitFromOutsideStopsTheInstallationAndWaitsForItsEnd) {
  to_options_with_consent();
  rig->probe->click("install");
  ASSERT_TRUE(rig->wait_for([&] { return held.runs() == 1; }));
  EXPECT_FALSE(held.stop_requested());
  // The stop reaches the token within this call, as the next line checks it without settling. The
  // application keeps running and the quit is remembered as pending until the installation
  // returns.
  Setup::request_quit(rig->setup, rig->probe->app());
  EXPECT_TRUE(held.stop_requested());
  EXPECT_FALSE(rig->probe->app().quitting());
  EXPECT_TRUE(rig->state().quit_pending());

  // Even an installation that ends in failure completes the pending quit. Its result is still
  // applied to the view first, so the Failed screen and the quit are seen together.
  held.finish(tl::unexpected(std::string("Не удалось скопировать приложение.")));
  ASSERT_TRUE(rig->wait_for([&] { return rig->state().screen == Screen::Failed; }));
  EXPECT_TRUE(rig->probe->app().quitting());

  // With no installation running there's nothing to wait for, and the same request quits at once.
  Rig idle;
  Setup::request_quit(idle.setup, idle.probe->app());
  EXPECT_TRUE(idle.probe->app().quitting());
}

TEST_F(SetupRun, FailureShowsItsTextAndRetryStartsAfresh) {
  to_options_with_consent();
  rig->probe->click("install");
  ASSERT_TRUE(rig->wait_for([&] { return held.runs() == 1; }));
  // The test writes to Progress in the worker's place, since the held installation doesn't touch
  // it. The value 0.32 lets the later checks tell "left alone by the failure" from "reset to 0.01
  // by the retry".
  rig->state().progress->set("Копируем Tavrin в папку «Программы»", 0.32f);
  held.finish(tl::unexpected(std::string("Не удалось скопировать приложение.")));
  ASSERT_TRUE(rig->wait_for([&] { return rig->state().screen == Screen::Failed; }));
  EXPECT_EQ(rig->state().error, "Не удалось скопировать приложение.");
  EXPECT_EQ(rig->text("setup-heading"), "Установка прервана");
  // The state keeps the error as the installation returned it; fmt::typo is applied on the way to
  // the screen, so the two expected strings differ in form.
  EXPECT_EQ(rig->text("setup-paragraph"), wj_desktop::fmt::typo("Не удалось скопировать приложение."));
  // The failure leaves Progress where the installation stopped.
  EXPECT_FLOAT_EQ(rig->state().progress->get().fraction, 0.32f);

  ASSERT_TRUE(rig->probe->click("retry"));
  EXPECT_EQ(rig->state().screen, Screen::Installing);
  EXPECT_TRUE(rig->state().error.empty());
  EXPECT_FLOAT_EQ(rig->state().progress->get().fraction, 0.01f);
  EXPECT_EQ(rig->text("setup-heading"), "Начинаем установку");
  EXPECT_EQ(rig->text("setup-caption"), "Готовим файлы");
  // The first result was consumed by the first run, so the second one blocks again until the
  // finish below. Retry goes straight to installing, without passing the consent screen again.
  ASSERT_TRUE(rig->wait_for([&] { return held.runs() == 2; }));
  held.finish({});
  ASSERT_TRUE(rig->wait_for([&] { return rig->state().screen == Screen::Done; }));
}

TEST_F(SetupRun, CancelAndFinishQuit) {
  for (auto [screen, id] : {std::pair{Screen::Failed, "cancel"}, std::pair{Screen::Done, "finish"}}) {
    Rig other;
    other.state().screen = screen;
    other.setup.notify();
    // The button has to be part of a drawn frame before it can be clicked, hence the notify and
    // the settle after the screen is changed by hand.
    other.probe->settle();
    ASSERT_TRUE(other.probe->click(id));
    EXPECT_TRUE(other.probe->app().quitting()) << id;
  }
}

TEST(SetupOpen, AFailedStartStaysOnDoneWithItsText) {
  TempDir dir;
  // The home folder is a fresh temporary one, so there's no installed application for the button
  // to start.
  ScopedEnv home("HOME", dir.path().c_str());
  Rig rig({}, std::string("done"));
  // Taken before the click to show that the paragraph first holds the normal text; after the
  // failed start the error takes its place while both buttons remain.
  const std::string first = rig.text("setup-paragraph");
  EXPECT_NE(first.find("открывать"), std::string::npos);
  ASSERT_TRUE(rig.probe->click("open"));
  rig.probe->settle();
  EXPECT_FALSE(rig.probe->app().quitting());
  EXPECT_EQ(rig.state().screen, Screen::Done);
  EXPECT_EQ(rig.state().error, "Откройте Tavrin из папки «Программы».");
  EXPECT_EQ(rig.text("setup-paragraph"), wj_desktop::fmt::typo("Откройте Tavrin из папки «Программы»."));
  EXPECT_TRUE(rig.shown("open"));
  EXPECT_TRUE(rig.shown("finish"));
}

// The whole road through the window with the real procedure: a signed bundle inside an installer
// bundle, into a fresh home folder, then the start button.
TEST(SetupOpen, InstallsFromTheScreensAndStartsTheClient) {
  TempDir dir;
  wj_release::testing::TestSigner signer;
  const auto home = dir.path() / "home";
  ScopedEnv env("HOME", home.c_str());
  // The script writes to a temporary name and then renames it, so `started` appears in one step
  // with its content already in place.
  const auto program = make_setup_bundle(dir.path() / "media", signer,
                                         "#!/bin/sh\necho started > \"$HOME/started.part\"\n"
                                         "mv \"$HOME/started.part\" \"$HOME/started\"\n");
  const auto keys = keys_of(signer);
  Installation installation = [program, keys](Progress& progress,
                                              std::stop_token stop) -> tl::expected<void, std::string> {
    // The real procedure reports a structured error, while the window takes plain text, so just
    // the text is passed on. The final caption and the full fraction are set here after success,
    // not by install_from.
    auto done = platform::install_from(program, progress, InstallOptions{keys, std::move(stop), {}, {}});
    if (!done) return tl::unexpected(done.error().text);
    progress.set(kCaptionReady, 1.0f);
    return {};
  };
  Rig rig(installation);
  rig.probe->click("next");
  rig.probe->click("consent");
  rig.probe->click("install");
  std::vector<std::string> headings;
  // The predicate doubles as an observer: while the installing screen is up it advances a frame
  // and records the heading whenever it differs from the last one. It ends on any other screen, so
  // a failure shows up at once with its error text below instead of running into the time limit.
  ASSERT_TRUE(rig.wait_for([&] {
    if (rig.state().screen == Screen::Installing) {
      rig.probe->advance(std::chrono::milliseconds(20));
      const auto h = rig.text("setup-heading");
      if (headings.empty() || headings.back() != h) headings.push_back(h);
    }
    return rig.state().screen != Screen::Installing;
  }));
  ASSERT_EQ(rig.state().screen, Screen::Done) << rig.state().error;
  // The screen followed the worker's steps with no message from it.
  EXPECT_NE(std::find(headings.begin(), headings.end(), "Пытаемся скорее установить"), headings.end());
  EXPECT_NE(std::find(headings.begin(), headings.end(), "Почти установили"), headings.end());
  EXPECT_TRUE(fs::is_regular_file(home / "Applications/Tavrin.app/Contents/MacOS/wj-desktop"));
  // A listing with one name also shows that no temporary folder was left beside the application.
  EXPECT_EQ(names_in(home / "Applications"), std::vector<std::string>{"Tavrin.app"});

  ASSERT_TRUE(rig.probe->click("open"));
  EXPECT_TRUE(rig.probe->app().quitting());
  EXPECT_TRUE(rig.state().error.empty());
  bool started = false;
  // The client is a separate process and the button doesn't wait for it, so the file is polled
  // for: 400 rounds of 10 ms, about four seconds at most.
  for (int i = 0; i < 400 && !started; ++i) {
    started = fs::exists(home / "started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);
}

// A quit (SIGTERM, SIGINT) while the copy is being checked: the worker stops, the temporary
// folder goes, the earlier installation stays, and the program quits.
TEST(SetupOpen, AQuitDuringTheCheckStopsTheInstallationAndQuits) {
  TempDir dir;
  wj_release::testing::TestSigner signer;
  const auto home = dir.path() / "home";
  const auto apps = home / "Applications";
  ScopedEnv env("HOME", home.c_str());
  const auto keys = keys_of(signer);
  Progress quick(std::chrono::milliseconds(0));
  // Installs an earlier version first, whose script prints "old", so that the end of the test can
  // tell whether it was left in place.
  ASSERT_TRUE(platform::install_from(make_setup_bundle(dir.path() / "old", signer, "#!/bin/sh\necho old\n"), quick,
                                     InstallOptions{keys, {}, {}, {}}));
  const auto program = make_setup_bundle(dir.path() / "new", signer);

  // The worker waits inside the check of the copy until the quit has been asked for.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, quit_asked = false;
    int reads_after_quit = 0;
  };
  auto gate = std::make_shared<Gate>();
  Installation installation = [program, keys, gate](Progress& progress,
                                                    std::stop_token stop) -> tl::expected<void, std::string> {
    InstallOptions options{keys, std::move(stop), {}, {}};
    options.on_file_checked = [&progress, gate](const fs::path&) {
      // The callback can also fire in other phases; the caption picks out the check of the copy,
      // when the temporary folder already exists.
      if (progress.get().caption != kCaptionVerifyCopy) return;
      std::unique_lock lk(gate->m);
      // The call that was blocked when the quit came returns from the wait below and isn't
      // counted. Any later call lands here, so a worker that stops promptly leaves the count at
      // zero.
      if (gate->quit_asked) {
        ++gate->reads_after_quit;
        return;
      }
      gate->inside = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate->quit_asked; });
    };
    auto done = platform::install_from(program, progress, options);
    if (!done) return tl::unexpected(done.error().text);
    return {};
  };
  Rig rig(installation);
  // Lets the worker go before the window's application is torn down, also on a failed check.
  std::shared_ptr<void> release(nullptr, [gate](void*) {
    {
      std::lock_guard lk(gate->m);
      gate->quit_asked = true;
    }
    gate->cv.notify_all();
  });
  rig.probe->click("next");
  rig.probe->click("consent");
  rig.probe->click("install");
  {
    std::unique_lock lk(gate->m);
    // From here the worker is parked in the callback, so the folder listing below sees the
    // half-finished installation in a steady state.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(60), [&] { return gate->inside; }))
        << "the installation never reached the check of its copy";
  }
  const auto temp = [&] {
    for (const auto& name : names_in(apps))
      if (name.starts_with(".tmp")) return name;
    // An empty name means no temporary folder was found, which would make the later check for its
    // removal meaningless.
    return std::string();
  }();
  EXPECT_FALSE(temp.empty());
  // The stop has to be requested before the gate opens. In the other order the worker could wake,
  // find no stop and go on to the next file, and the count would no longer be zero.
  Setup::request_quit(rig.setup, rig.probe->app());
  {
    std::lock_guard lk(gate->m);
    gate->quit_asked = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(rig.wait_for([&] { return rig.probe->app().quitting(); })) << "the program did not quit";
  EXPECT_EQ(rig.state().screen, Screen::Failed);
  EXPECT_EQ(rig.state().error, kTextStopped);
  EXPECT_EQ(gate->reads_after_quit, 0) << "the check went on after the quit";
  // The temporary folder seen earlier is gone and the application's own name remains; the next
  // line reads its program to confirm that it's still the old one.
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"});
  EXPECT_EQ(read_file(apps / "Tavrin.app/Contents/MacOS/wj-desktop"), "#!/bin/sh\necho old\n");
}

// The installer's own installation, run from a program that is not inside a bundle, finds no
// signed Tavrin.app beside it and changes nothing in the home folder.
TEST(SetupOpen, TheInstallersOwnInstallationChecksBeforeItWrites) {
  TempDir dir;
  ScopedEnv env("HOME", dir.path().c_str());
  wj_release::testing::TestSigner signer;
  Rig rig(installation_with(keys_of(signer)));
  rig.probe->click("next");
  rig.probe->click("consent");
  rig.probe->click("install");
  // Waits for the installing screen to go away rather than for Failed, so an unexpected success is
  // reported by the next line without using up the whole time limit.
  ASSERT_TRUE(rig.wait_for([&] { return rig.state().screen != Screen::Installing; }));
  EXPECT_EQ(rig.state().screen, Screen::Failed);
  EXPECT_EQ(rig.state().error, "Не удалось проверить подпись Tavrin.app.");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// ---- Goldens ----

void golden_of(Rig& rig, const std::string& name) {
  rig.probe->settle();
  auto image = rig.window().draw_now();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 624);
  EXPECT_EQ(image->height, 428);
  EXPECT_TRUE(matches_screen(*image, name, screen_regions(*rig.probe)));
}

TEST(SetupGolden, Welcome) {
  Rig rig;
  golden_of(rig, "welcome");
}

TEST(SetupGolden, ConsentEmpty) {
  Rig rig({}, std::string("consent"));
  golden_of(rig, "consent");
}

TEST(SetupGolden, ConsentGiven) {
  Rig rig({}, std::string("consent"));
  rig.probe->click("consent");
  // Moves the pointer off the row it has just clicked and onto the title bar, which is 32 pixels
  // high, so the picture doesn't depend on a hover state of the consent row.
  rig.probe->move_to({300, 20});
  golden_of(rig, "consent-given");
}

TEST(SetupGolden, Progress) {
  // The screenshot name fixes the fraction at 0.56 along with its caption and starts no
  // installation, so the picture doesn't depend on how far a worker has got.
  Rig rig({}, std::string("progress"));
  golden_of(rig, "progress");
}

TEST(SetupGolden, Done) {
  Rig rig({}, std::string("done"));
  golden_of(rig, "done");
}

TEST(SetupGolden, FailedWithALongText) {
  Rig rig;
  // No screenshot name leads to this screen, so the state is filled in by hand and announced with
  // notify.
  rig.state().screen = Screen::Failed;
  rig.state().error =
      "Предыдущая копия сохранена в /home/someone/Applications/.tmpAb12Cd. No space left on device (os error "
      "28)";
  rig.setup.notify();
  golden_of(rig, "failed");
  // The long path must not widen the paragraph past 440 pixels; the text has to grow downwards
  // instead, which the minimum height of 40 checks.
  EXPECT_LE(rig.probe->bounds("setup-paragraph").size.width, 440);
  EXPECT_GE(rig.probe->bounds("setup-paragraph").size.height, 40);
}

}  // namespace
