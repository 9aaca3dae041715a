// The window frame: banners, overlays, window-wide keys, the frame meter and the screen choice.
#include "../shell/temp_dir.hpp"
#include "screen_rig.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/startup.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::state::ConnectionStatus;
namespace dlg = wj_desktop::dialog;

// Time left is rounded up to whole seconds and never shown below one: 1010ms gives 2, while 200ms,
// 0s and -3s give 1. The noun follows the last two digits before the last one, so 111 takes
// "секунд" like 11, but 21 takes "секунду" and 104 takes "секунды".
TEST(Countdown, WordsAndRounding) {
  const struct {
    std::chrono::nanoseconds left;
    const char* text;
  } cases[] = {
      {1s, "1 секунду"},    {2s, "2 секунды"},     {5s, "5 секунд"},    {11s, "11 секунд"},
      {14s, "14 секунд"},   {21s, "21 секунду"},   {22s, "22 секунды"}, {111s, "111 секунд"},
      {200ms, "1 секунду"}, {1010ms, "2 секунды"}, {0s, "1 секунду"},   {-3s, "1 секунду"},
      {12s, "12 секунд"},   {104s, "104 секунды"},
  };
  for (const auto& c : cases) EXPECT_EQ(screens::countdown(c.left), c.text) << c.left.count();
}

// The share is elapsed time over 4 s, or over 5 s when the flag is true, held between 0.05 and
// 0.95. So 100ms of 4 s would be 0.025 and is raised to 0.05, 10 s would be 2.5 and is cut to
// 0.95, and 2500ms of 5 s is 0.5.
TEST(RestartProgress, ClampedShareOfTheExpectedTime) {
  EXPECT_FLOAT_EQ(screens::restart_progress(1s, false), 0.25f);
  EXPECT_FLOAT_EQ(screens::restart_progress(100ms, false), 0.05f);
  EXPECT_FLOAT_EQ(screens::restart_progress(10s, false), 0.95f);
  EXPECT_FLOAT_EQ(screens::restart_progress(2500ms, true), 0.5f);
}

TEST(ConnectionBanner, OnlyWhileSignedInAndByStatus) {
  ScreenRig rig;
  rig.state.connection.v = ConnectionStatus::Reconnecting{};
  rig.publish();
  EXPECT_FALSE(rig.shown("connection-banner")) << "signed out: no banner whatever the status";

  rig.state.phase = SessionPhase::SignedIn;
  rig.publish();
  EXPECT_EQ(rig.probe.text("connection-banner"),
            "Переподключение… Комната восстановится сама, ничего делать не нужно.");

  // The flag inside Connected decides: true announces the restored link, false is among the quiet
  // statuses below.
  rig.state.connection.v = ConnectionStatus::Connected{true};
  rig.publish();
  EXPECT_EQ(rig.probe.text("connection-banner"), "Связь восстановлена");

  for (auto quiet :
       {ConnectionStatus{ConnectionStatus::Connected{false}},
        ConnectionStatus{ConnectionStatus::Connecting{}}, ConnectionStatus{ConnectionStatus::Offline{}}}) {
    rig.state.connection = quiet;
    rig.publish();
    EXPECT_FALSE(rig.shown("connection-banner"));
  }

  // The half second is slack. The text rounds up, so it reads 22 as long as less than 500 ms pass
  // between this line and the drawing.
  rig.state.connection.v = ConnectionStatus::OfflineUntil{std::chrono::steady_clock::now() + 21500ms};
  rig.publish();
  EXPECT_NE(
      rig.probe.text("connection-banner").find("Нет связи с сервером. Следующая попытка через 22 секунды."),
      std::string::npos)
      << rig.probe.text("connection-banner");
  rig.take();
  ASSERT_TRUE(rig.probe.click("retry-now"));
  EXPECT_EQ(rig.take_of<Command::RetryNow>().size(), 1u);
}

TEST(ConnectionBanner, ScreenshotsCountOnTheFrozenClock) {
  ScreenRig rig;
  rig.r().demo = true;
  rig.probe.app().freeze_clock(std::chrono::system_clock::now());
  // The deadline is built from the app's own steady clock, since the banner in demo mode has to
  // count from that same frozen reading.
  const auto frozen = rig.probe.app().steady_now();
  rig.state.phase = SessionPhase::SignedIn;
  rig.state.connection.v = ConnectionStatus::OfflineUntil{frozen + 5s};
  rig.publish();
  rig.probe.advance(3s);
  // Forces a fresh frame after the 3 s; without it the text could still say 5 merely because
  // nothing was drawn again.
  rig.r().repaint();
  rig.probe.settle();
  EXPECT_NE(rig.probe.text("connection-banner").find("через 5 секунд."), std::string::npos)
      << rig.probe.text("connection-banner");
}

TEST(CrashBanner, ShowsTheNoteUntilClosed) {
  ScreenRig rig;
  rig.r().ui.crash_note = "SIGSEGV в wj-m-engine";
  rig.r().repaint();
  rig.probe.settle();
  EXPECT_NE(rig.probe.text("crash-banner").find("Прошлый запуск завершился ошибкой: SIGSEGV в wj-m-engine"),
            std::string::npos);
  ASSERT_TRUE(rig.probe.click("crash-close"));
  EXPECT_FALSE(rig.r().ui.crash_note);
  EXPECT_FALSE(rig.shown("crash-banner"));
}

TEST(Overlays, EscapeClosesTheMenuFirstThenTheDialog) {
  ScreenRig rig;
  rig.signed_in();
  auto& r = rig.r();
  r.open_dialog({dlg::CreateGuild{}}, rig.probe.window());
  // Menu and dialog are separate slots in the ui state and can be open together. Writing the menu
  // directly schedules no frame, hence the repaint and settle before looking for it.
  r.ui.menu = Menu{menu_kind::Guild{id<GuildId>(1)}, {100, 100}, {}};
  r.repaint();
  rig.probe.settle();
  ASSERT_TRUE(rig.shown("menu-backdrop"));
  ASSERT_TRUE(rig.shown("dialog"));

  EXPECT_TRUE(rig.probe.key("escape"));
  EXPECT_FALSE(r.ui.menu);
  EXPECT_TRUE(r.ui.dialog);
  EXPECT_FALSE(rig.shown("menu-backdrop"));
  EXPECT_TRUE(rig.probe.key("escape"));
  EXPECT_FALSE(r.ui.dialog);
  EXPECT_FALSE(rig.shown("scrim"));
}

TEST(Overlays, ScrimClosesOnLeftPressOnlyAndThePanelKeepsClicks) {
  ScreenRig rig;
  rig.signed_in();
  auto& r = rig.r();
  r.open_dialog({dlg::CreateGuild{}}, rig.probe.window());
  rig.probe.settle();
  // Left of the panel, which spans x 400 to 880 in the 1280-wide window, and below the title
  // strip, so the point lies on the scrim.
  const ui::Point outside{20, 400};
  rig.probe.mouse_down(outside, ui::MouseButton::right);
  rig.probe.mouse_up(outside, ui::MouseButton::right);
  EXPECT_TRUE(r.ui.dialog) << "a right press keeps the dialog";
  rig.probe.click(rig.probe.center("dialog"));
  EXPECT_TRUE(r.ui.dialog) << "a press on the panel never reaches the scrim";
  // The dialog is checked between press and release: the scrim acts on the press and does not wait
  // for a full click.
  rig.probe.mouse_down(outside);
  EXPECT_FALSE(r.ui.dialog);
  rig.probe.mouse_up(outside);
}

TEST(Overlays, DialogCentredBelowTheTopAndAtAFixedOffset) {
  ScreenRig rig;
  rig.signed_in();
  rig.r().open_dialog({dlg::CreateGuild{}}, rig.probe.window());
  rig.probe.settle();
  auto b = rig.probe.bounds("dialog");
  EXPECT_FLOAT_EQ(b.size.width, 480);
  EXPECT_NEAR(b.origin.x, (1280 - 480) / 2.f, 0.5);
  // The panel is centred in the space from y 80 to the bottom at 800, not in the whole window. A
  // panel 300 high would start at 290, with 210 free on either side.
  EXPECT_NEAR(b.origin.y - 80, 800 - (b.origin.y + b.size.height), 1.0);
  auto s = rig.probe.bounds("scrim");
  // The scrim begins under the 32-high title strip and leaves that strip uncovered, unlike the
  // menu backdrop.
  EXPECT_FLOAT_EQ(s.origin.y, 32);
  EXPECT_FLOAT_EQ(s.size.height, 800 - 32);

  // A set top replaces the vertical centring: the panel starts at exactly that window coordinate,
  // whatever its height.
  rig.r().ui.dialog->top = 120;
  rig.r().repaint();
  rig.probe.settle();
  EXPECT_FLOAT_EQ(rig.probe.bounds("dialog").origin.y, 120);
}

TEST(Overlays, MenuBackdropClosesOnEitherButtonOverTheWholeWindow) {
  ScreenRig rig;
  rig.signed_in();
  auto& r = rig.r();
  for (auto button : {ui::MouseButton::left, ui::MouseButton::right}) {
    // The menu is put back on each pass, because the press of the pass before has closed it.
    r.ui.menu = Menu{menu_kind::Room{id<RoomId>(1)}, {600, 400}, {}};
    rig.redraw();
    EXPECT_EQ(rig.probe.bounds("menu-backdrop"), (ui::Bounds{{0, 0}, {1280, 800}}));
    rig.probe.mouse_down({5, 5}, button);  // over the title strip: the backdrop covers it too
    EXPECT_FALSE(r.ui.menu);
    rig.probe.mouse_up({5, 5}, button);
  }
}

TEST(Overlays, DemoShieldSwallowsClicks) {
  ScreenRig rig;
  rig.r().demo = true;
  rig.r().ui.crash_note = "x";
  rig.r().repaint();
  rig.probe.settle();
  ASSERT_TRUE(rig.shown("demo-shield"));
  // The click goes to where the close button is drawn. The note surviving it shows that the shield
  // lies above the banner and takes the press.
  rig.probe.click(rig.probe.center("crash-close"));
  EXPECT_TRUE(rig.r().ui.crash_note);
}

TEST(Keys, SubmitRoutingByState) {
  ScreenRig rig;
  auto& r = rig.r();
  // Both fields are filled first, so an empty login or password cannot be the reason why the first
  // two submits send nothing.
  r.fields.login->set_content("alice");
  r.fields.password->set_content("alice-password-1");

  r.ui.startup_prompt = true;
  rig.redraw();
  rig.probe.action(*ui::make_action<text_input::Submit>());
  r.ui.startup_prompt = false;
  r.ui.view = View::settings(SettingsPage::Application);
  rig.redraw();
  rig.probe.action(*ui::make_action<text_input::Submit>());
  EXPECT_TRUE(rig.take_of<Command::Login>().empty()) << "no sign-in from the question or a settings page";

  r.ui.view = View::friends();
  rig.redraw();
  // Enter acts on the focused input, so the password field gets the focus explicitly after the
  // screen has changed back to the sign-in form.
  rig.probe.window().focus(r.fields.password->focus);
  rig.probe.key("enter");
  EXPECT_EQ(rig.take_of<Command::Login>().size(), 1u);
}

TEST(Keys, EnterTwiceWhilePendingSendsOneRegistration) {
  ScreenRig rig;
  auto& r = rig.r();
  r.set_auth_page(AuthPage::Register, rig.probe.window());
  // Opening the page leaves the focus in the invite code field, so typing can start at once. One
  // tab leads to the login; two more pass over a field to reach the password. The code is typed in
  // small letters and has to be sent in capitals.
  rig.probe.type("abcde-12345");
  rig.probe.key("tab");
  rig.probe.type("new_user");
  rig.probe.key("tab");
  rig.probe.key("tab");
  rig.probe.type("password-123");
  rig.probe.key("enter");
  // Enter again and then the button, with no publish between them: the page itself must remember
  // that a registration is on its way.
  rig.probe.key("enter");
  rig.probe.click("register-submit");
  auto sent = rig.take_of<Command::Register>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].invite_code, "ABCDE-12345");
  EXPECT_EQ(sent[0].login, "new_user");
}

TEST(FrameMeter, SkipsTheFirstSecondAndReportsOnce) {
  ScreenRig rig;
  auto& r = rig.r();
  int reports = 0;
  // Stands in for the real end of a measurement. It also drops the meter, which is what the loop
  // further down waits for.
  r.finish_meter = [&](Root& root) {
    ++reports;
    root.frame_meter.reset();
  };
  r.frame_meter = FrameMeter{};
  // The start is taken from the executor's clock, the one that advance() moves, so the test's
  // steps count as measured time.
  r.frame_meter->start = rig.probe.app().executor().now();
  r.repaint();
  rig.probe.settle();
  ASSERT_TRUE(r.frame_meter);
  ASSERT_TRUE(r.frame_meter->gpu) << "the renderer is asked once, at the first frame";
  EXPECT_TRUE(r.frame_meter->intervals_ms.empty());
  // Ten steps of 100 ms end exactly at the one-second mark. Frames in this warm-up update the time
  // of the last frame but record no interval.
  for (int i = 0; i < 10; ++i) rig.probe.advance(100ms);
  EXPECT_TRUE(r.frame_meter->intervals_ms.empty()) << "the first second is not measured";
  EXPECT_TRUE(r.frame_meter->last);
  // The last warm-up frame was at 1 s and this one comes at 1.25 s, so the first recorded interval
  // is 250 ms.
  rig.probe.advance(250ms);
  ASSERT_FALSE(r.frame_meter->intervals_ms.empty());
  EXPECT_NEAR(r.frame_meter->intervals_ms.back(), 250, 0.01);
  // Allows at most 6 s more and stops as soon as the meter is gone. The extra second afterwards
  // would expose a second report.
  for (int i = 0; i < 60 && r.frame_meter; ++i) rig.probe.advance(100ms);
  EXPECT_FALSE(r.frame_meter);
  rig.probe.advance(1s);
  EXPECT_EQ(reports, 1);
}

TEST(Body, ScreenChoiceInOrder) {
  ScreenRig rig;
  auto& r = rig.r();
  EXPECT_TRUE(rig.shown("auth"));

  rig.state.phase = SessionPhase::SignedIn;
  rig.state.recovery_code = wj_core::Secret("AAAAA-BBBBB-CCCCC-DDDDD");
  rig.publish();
  EXPECT_TRUE(rig.shown("recovery-code")) << "a pending code wins over the signed-in row";
  rig.state.recovery_code.reset();
  rig.publish();
  EXPECT_TRUE(rig.shown("signed-in"));

  // Settings, the startup question, a running restart and a required update are all set at once.
  // The test then removes them from the top down, and each removal must uncover the next screen in
  // the order of precedence.
  r.ui.view = View::settings(SettingsPage::Account);
  r.ui.startup_prompt = true;
  r.ui.restart = {false, rig.probe.app().executor().now(), std::nullopt};
  auto status = r.status_copy;
  status.required_min_version = "0.2.0";
  r.set_status(status);
  r.repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("required-update"));
  EXPECT_FALSE(rig.shown("required-restart")) << "the button waits for a ready update";

  status.required_min_version.reset();
  r.set_status(status);
  r.repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("restart"));
  r.ui.restart = {};
  r.repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("startup-question"));
  r.ui.startup_prompt = false;
  r.repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("settings"));

  rig.state.phase = SessionPhase::SignedOut;
  rig.publish();  // signing out returns the view to the friends list
  r.ui.view = View::settings(SettingsPage::Sound);
  r.repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("auth")) << "sound settings need a signed-in user";
  // Unlike the sound page, diagnostics must open while signed out, so the choice depends on the
  // page and not just on the session phase.
  r.ui.view = View::settings(SettingsPage::Diagnostics);
  r.repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("settings"));
}

TEST(Body, RestartScreenTextsAndProgress) {
  ScreenRig rig;
  auto& r = rig.r();
  auto status = r.status_copy;
  status.state = wj_updater::update_state::Ready{"0.2.0"};
  r.set_status(status);
  // The true flag selects the text about having left the room and the 5 s wait. After 2500ms
  // another 2.5 s remain, which the countdown rounds up to "3 секунды".
  r.ui.restart = {true, rig.probe.app().executor().now(), std::nullopt};
  r.repaint();
  rig.probe.advance(2500ms);
  const auto text = plain(rig.probe.text("restart"));
  EXPECT_NE(text.find("Вы вышли из комнаты. Tavrin перезапустится сам через 3 секунды"), std::string::npos);
  EXPECT_NE(text.find("Версия 0.1.5 → 0.2.0 · подпись издателя проверена"), std::string::npos);
}

TEST(Body, StartupQuestionStaysWithTheMessageWhenEnablingFails) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path / "xdg").c_str(), 1);
  // A regular file sits at the path used as the config folder, so nothing can be created beneath
  // it. This fails for root as well, which a folder without write permission would not.
  spit(dir.path / "xdg", "a file where the folder should be");
  ScreenRig rig;
  auto& r = rig.r();
  rig.ctx->data_dir = dir.path / "data";
  r.ui.startup_prompt = true;
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("startup-yes"));
  EXPECT_TRUE(r.ui.startup_prompt);
  EXPECT_EQ(plain(rig.probe.text("startup-message")), startup::system::kFailed);
  EXPECT_FALSE(r.fields.login->focus.is_focused(rig.probe.window()));
  // The choice file marks the question as answered. A failed attempt must not write it, or the
  // question would not be asked again.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "startup-choice"));

  // Declining needs nothing from the config folder, so it succeeds despite the same obstacle: the
  // choice is stored and the focus moves to the login field.
  ASSERT_TRUE(rig.probe.click("startup-no"));
  EXPECT_FALSE(r.ui.startup_prompt);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "data" / "startup-choice"));
  EXPECT_TRUE(r.fields.login->focus.is_focused(rig.probe.window()));
  EXPECT_TRUE(rig.shown("login-submit"));
  ::unsetenv("XDG_CONFIG_HOME");
}

// The box covered by the tooltip bubble's fill in the last frame.
std::optional<ui::Bounds> bubble(ui::Probe& probe) {
  const ui::Image img = probe.image();
  // The box starts inside out, so the first matching pixel sets all four edges. With no match x1
  // stays -1, which is how a missing bubble is told apart.
  int x0 = img.width, y0 = img.height, x1 = -1, y1 = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.pixel(x, y) == 0x384255FFu) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  if (x1 < 0) return std::nullopt;
  // The edges are inclusive, hence the + 1: pixels 10 to 19 make a width of 10.
  return ui::Bounds{{float(x0), float(y0)}, {float(x1 - x0 + 1), float(y1 - y0 + 1)}};
}

TEST(Tooltips, ShownAfterHoverOnOneLine) {
  ScreenRig rig;
  // The targets are 40 wide and 200 apart. The long tip must grow past its target's width instead
  // of wrapping to it.
  rig.probe.render([&](ui::Window&) {
    return ui::div()
        .size_full()
        .flex_row()
        .gap(200)
        .child(ui::div().id("a").size(40).tooltip(
            screens::shell::tip("Пригласить друга на сервер — он увидит приглашение сразу")))
        .child(ui::div().id("b").size(40).tooltip(screens::shell::tip("Выйти")));
  });
  EXPECT_FALSE(bubble(rig.probe));
  rig.probe.hover("a");
  rig.probe.advance(600ms);
  auto wide = bubble(rig.probe);
  ASSERT_TRUE(wide);
  EXPECT_NEAR(wide->size.height, 28, 1) << "one line";
  EXPECT_GT(wide->size.width, 300);
  // The first bubble has to be gone by now: the scan returns one box around every matching pixel,
  // so a leftover would stretch it far beyond 80.
  rig.probe.hover("b");
  rig.probe.advance(600ms);
  auto narrow = bubble(rig.probe);
  ASSERT_TRUE(narrow);
  EXPECT_LT(narrow->size.width, 80);
}

}  // namespace
}  // namespace wj_desktop::testing
