// The sign-in pages, the form fields, the artwork and the small shared builders.
#include "screen_rig.hpp"
#include "wj_core/errors.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::state::ErrorKind;
using wj_core::state::Field;

// Blanks and tabs around the code are ignored and either case is accepted, but the body must be
// two groups of five ASCII characters with one dash between. The Cyrillic row has five letters
// before its dash and still fails, so being a letter in Unicode is not enough.
TEST(InviteFormat, TwoGroupsOfFiveAsciiLettersOrDigits) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"abcde-12345", true},  {"  ABCDE-12345 \t", true}, {"AbC1e-9z9Z9", true},
      {"abcde-1234", false},  {"abcde-12345-x", false},   {"abcde12345", false},
      {"abcdé-12345", false}, {"abcd_-12345", false},     {"", false},
      {"-", false},           {"абвгд-12345", false},
  };
  for (const auto& c : cases) EXPECT_EQ(screens::auth::well_formed_invite(c.text), c.ok) << c.text;
}

TEST(Artwork, OrbitPlacement) {
  // The arguments work as radius, angle in degrees and avatar size; the result is the avatar's top
  // left corner, rounded, around the centre (260, 384) of a 520 by 768 stage. Here x = 260 +
  // 138·cos(-38°) - 44/2 = 346.75, giving 347, and y = 384 + 138·sin(-38°) - 22 = 277.04, giving
  // 277. A negative angle goes up, because y grows downwards.
  EXPECT_EQ(screens::auth::orbit_position(138, -38, 44), (ui::Point{347, 277}));
  EXPECT_EQ(screens::auth::orbit_position(254, 30, 28), (ui::Point{466, 497}));
}

// The stage keeps its 768 px height while the art panel shrinks to 568 px, so centring leaves 100
// px of the stage outside the panel at the top and at the bottom.
TEST(Artwork, ShortWindowKeepsTheTitleAndClipsTheRings) {
  ScreenRig rig({960, 600});
  const auto art = rig.probe.bounds("art");
  EXPECT_FLOAT_EQ(art.size.width, 520);
  EXPECT_FLOAT_EQ(art.size.height, 600 - 32);
  const auto stage = rig.probe.bounds("art-stage");
  EXPECT_FLOAT_EQ(stage.size.height, 768);
  EXPECT_NEAR(stage.origin.y + stage.size.height / 2, art.origin.y + art.size.height / 2, 0.5)
      << "the stage stays centred, so its middle band shows";
  const auto a1 = rig.probe.bounds(ui::ElementId("art-avatar", 0));
  // Measured from the stage, not the window, the first avatar sits where the first placement above
  // puts it. A short window moves the whole stage and leaves the distances inside it alone.
  EXPECT_FLOAT_EQ(a1.origin.x - stage.origin.x, 347);
  EXPECT_FLOAT_EQ(a1.origin.y - stage.origin.y, 277);
}

// The unit is a character, not a byte: Cyrillic letters take two bytes in UTF-8 and must not be
// cut in half. Upper-casing can also lengthen the result, as ß becomes SS, so callers cannot count
// on one character. An empty name gives an empty letter.
TEST(Letter, FirstCharacterUpperCasedNothingTrimmed) {
  const std::pair<const char*, const char*> cases[] = {
      {"ива", "И"},      {"straße", "S"},  {"ßeta", "SS"},
      {"7 ветров", "7"}, {"ёлка", "Ё"},    {"  ива", " "},  // a leading blank is the letter
      {"   ", " "},      {"\tклуб", "\t"}, {"", ""},
  };
  for (auto [text, letter] : cases) EXPECT_EQ(screens::overlays::letter(text), letter) << "'" << text << "'";
}

TEST(LoginPage, NoticesByFailureAndPhase) {
  ScreenRig rig;
  // With no sign-in action recorded yet, the notice comes from the phase alone.
  rig.state.phase = SessionPhase::Ended;
  rig.publish();
  EXPECT_EQ(plain(rig.probe.text("login-notice")), "Сессия закончилась — войдите снова.");

  // The phase stays Ended here, so both sources have something to say and the test settles which
  // one wins.
  rig.state.actions[ActionKind::Login] = failed(std::nullopt, "Неверный логин или пароль.");
  rig.publish();
  EXPECT_EQ(rig.probe.text("login-notice"), "Неверный логин или пароль.")
      << "the failure replaces the phase notice";
}

TEST(LoginPage, RateLimitLocksTheFormAndPendingOnlyTheButton) {
  ScreenRig rig;
  auto& r = rig.r();
  // Three password characters give the three dots looked for below. The dots appear in the page
  // text just when the field is drawn as plain text, so searching for them tells a locked form
  // from an editable one.
  r.fields.login->set_content("alice");
  r.fields.password->set_content("abc");
  rig.state.actions[ActionKind::Login] =
      failed(std::nullopt, "Слишком много попыток. Попробуйте через 60 секунд.", ErrorKind::RateLimited);
  rig.publish();
  EXPECT_NE(rig.probe.text("login-notice").find("Слишком много попыток"), std::string::npos);
  EXPECT_NE(rig.probe.text("auth-page").find("•••"), std::string::npos) << "a locked password shows its dots";
  // Empties the recorded commands, so that whatever is found after the click was sent by that
  // click.
  rig.take();
  rig.probe.click("login-submit");
  EXPECT_TRUE(rig.take_of<Command::Login>().empty());
  // Clicking where the field is puts no caret in it: it is plain text now.
  rig.probe.window().blur();
  rig.probe.click("login-submit");
  EXPECT_FALSE(r.fields.login->focus.is_focused(rig.probe.window()));

  // Pending replaces the rate-limit failure, since an action kind holds one status at a time. The
  // fields come back, but the button must stay dead or a second click would send the same sign-in
  // twice.
  rig.state.actions[ActionKind::Login] = pending();
  rig.publish();
  EXPECT_EQ(rig.probe.text("auth-page").find("•••"), std::string::npos)
      << "pending keeps the fields editable";
  rig.probe.click("login-submit");
  EXPECT_TRUE(rig.take_of<Command::Login>().empty());
}

// A refusal as the core words it for a wait of `secs` seconds.
ActionStatus rate_limited(std::uint32_t secs) {
  // Going through from_api keeps the wait of `secs` seconds in the error, which the countdown
  // needs; the failed() helper is given finished text and no number of seconds.
  return {ActionStatus::Failed{wj_core::errors::from_api(
      ActionKind::Login, {wj_core::ApiFailure::Server{429, wj_proto::ErrorCode::RateLimited, secs}})}};
}

TEST(LoginPage, RateLimitCountsDownAndLiftsWhenTheWaitIsOver) {
  // From 60 s up the remaining time is shown in minutes, below that in seconds, and both round up.
  // 125 s is a little over two minutes and reads as 3; 90 - 29.5 = 60.5 s reads as 2 minutes; 60 -
  // 59.5 = 0.5 s reads as 1 second, so a zero is not shown while the form is still locked. At
  // exactly 60 s of 60 the wait is over.
  const struct {
    std::uint32_t retry_after;
    std::chrono::milliseconds elapsed;
    const char* shown;  // none: the wait is over
  } cases[] = {
      {60, 0ms, "Повторите через 1 минуту."},
      {60, 2000ms, "Повторите через 58 секунд."},
      {60, 59500ms, "Повторите через 1 секунду."},
      {125, 0ms, "Повторите через 3 минуты."},
      {125, 66000ms, "Повторите через 59 секунд."},
      {90, 29500ms, "Повторите через 2 минуты."},
      {60, 60000ms, nullptr},
      {60, 65000ms, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.retry_after << " s after " << c.elapsed.count() << " ms");
    // A new rig for each case starts the wait afresh, so the elapsed times do not add up from one
    // row to the next.
    ScreenRig rig;
    auto& r = rig.r();
    r.fields.login->set_content("alice");
    r.fields.password->set_content("abc");
    rig.state.actions[ActionKind::Login] = rate_limited(c.retry_after);
    rig.publish();
    // Nothing is published after this point. Both the changing text and the unlocking must
    // therefore come from the passing of time, not from a new state.
    rig.probe.advance(c.elapsed);
    rig.take();
    if (c.shown) {
      EXPECT_NE(rig.probe.text("login-notice").find(c.shown), std::string::npos)
          << rig.probe.text("login-notice");
      EXPECT_NE(rig.probe.text("auth-page").find("•••"), std::string::npos) << "still read-only";
      rig.probe.click("login-submit");
      EXPECT_TRUE(rig.take_of<Command::Login>().empty());
    } else {
      // The failed status is still in the state here; the page has to stop showing it by itself
      // once the wait has run out.
      EXPECT_FALSE(rig.shown("login-notice")) << rig.probe.text("login-notice");
      EXPECT_EQ(rig.probe.text("auth-page").find("•••"), std::string::npos)
          << "the fields are editable again";
      // Checks more than the look of the form: the button takes the click again and exactly one
      // sign-in goes out.
      EXPECT_TRUE(rig.probe.click("login-submit"));
      EXPECT_EQ(rig.take_of<Command::Login>().size(), 1u);
    }
  }
}

// Guards against recognising a new refusal by comparing it with the old one. The two are equal, so
// a page that did so would treat the second as already waited out and leave the form open.
TEST(LoginPage, TheSameRefusalAgainAfterTheWaitStartsANewOne) {
  ScreenRig rig;
  auto& r = rig.r();
  r.fields.login->set_content("alice");
  r.fields.password->set_content("abc");
  rig.state.actions[ActionKind::Login] = rate_limited(30);
  rig.publish();
  // One second more than the wait of 30 s, so the first refusal has surely expired before the
  // retry.
  rig.probe.advance(31s);
  ASSERT_FALSE(rig.shown("login-notice"));
  // Enter in the password field, editable again, sends the sign-in.
  rig.probe.window().focus(r.fields.password->focus);
  rig.probe.key("enter");
  ASSERT_EQ(rig.take_of<Command::Login>().size(), 1u);
  // The answer looks exactly like the refusal before; once it counts as this sign-in's own, a new
  // wait of its own runs.
  rig.publish();
  // The count still reads 30 after 2.5 s. Since seconds round up, more than 29 s must remain, so
  // the new wait began less than a second ago and not at the publish above.
  rig.probe.advance(2500ms);
  EXPECT_NE(rig.probe.text("login-notice").find("Повторите через 30 секунд."), std::string::npos)
      << rig.probe.text("login-notice");
  EXPECT_NE(rig.probe.text("auth-page").find("•••"), std::string::npos) << "read-only again";
  // Another 31 s covers the whole second wait, wherever in the previous step it began.
  rig.probe.advance(31s);
  EXPECT_FALSE(rig.shown("login-notice"));
}

TEST(LoginPage, LinksAndSettings) {
  ScreenRig rig;
  auto& r = rig.r();
  ASSERT_TRUE(rig.probe.click("to-register"));
  EXPECT_EQ(r.ui.auth_page, AuthPage::Register);
  // Switching the page also moves the caret to the first thing to fill in; without that, typing
  // would still go to a field of the page just left.
  EXPECT_TRUE(r.fields.invite_code->focus.is_focused(rig.probe.window()));
  ASSERT_TRUE(rig.probe.click("to-login"));
  ASSERT_TRUE(rig.probe.click("to-reset"));
  EXPECT_EQ(r.ui.auth_page, AuthPage::Reset);
  ASSERT_TRUE(rig.probe.click("reset-back"));
  EXPECT_EQ(r.ui.auth_page, AuthPage::Login);
  ASSERT_TRUE(rig.probe.click("login-settings"));
  EXPECT_EQ(r.ui.view, View::settings(SettingsPage::Application));
  // Settings opened from the sign-in page record the friends view as the place to return to. While
  // nobody is signed in, that view draws the sign-in pages.
  EXPECT_EQ(r.ui.back_view, View::friends());
  // The field that had focus is no longer on screen, so the root takes it over.
  EXPECT_TRUE(r.focus.is_focused(rig.probe.window()));
}

TEST(RegisterPage, CompactBelow664) {
  const std::string hint = "Так вас увидят друзья. Можно изменить позже.";
  float heights[2] = {};
  int i = 0;
  // The two heights sit on either side of the limit: 664 still gets the roomy layout, 663 the
  // compact one. The tall form lands in heights[0] and the compact one in heights[1], the order
  // the subtraction below relies on.
  for (float h : {664.f, 663.f}) {
    ScreenRig rig({1280, h});
    rig.r().set_auth_page(AuthPage::Register, rig.probe.window());
    rig.probe.settle();
    const bool compact = h < 664;
    // The hint must be missing exactly when the layout is compact, so one comparison covers both
    // window heights.
    EXPECT_EQ(rig.probe.text("auth-page").find(hint) == std::string::npos, compact) << h;
    heights[i++] = rig.probe.bounds("auth-form").size.height;
  }
  // Six gaps of 8 px instead of 16, and no hint line.
  EXPECT_GE(heights[0] - heights[1], 6 * 8 + 16);
  // The gaps account for 48 px and the rest is the hint line, taken to be 16 to 40 px high. The
  // bounds are thus 64 and 88, which leaves room for differences in font metrics.
  EXPECT_LT(heights[0] - heights[1], 6 * 8 + 40);
}

TEST(RegisterPage, FieldErrorsNoticesAndFormatNote) {
  ScreenRig rig;
  auto& r = rig.r();
  r.set_auth_page(AuthPage::Register, rig.probe.window());
  r.fields.invite_code->set_content("  abcde-12345 ");
  // Field contents belong to the screen and not to the published state, so the test asks for a
  // repaint instead of publishing.
  r.repaint();
  rig.probe.settle();
  EXPECT_NE(rig.probe.text("auth-page").find("Формат кода верный"), std::string::npos);

  // The code in the field is still well formed, so the format note would qualify to be shown; the
  // refusal has to push it out.
  rig.state.actions[ActionKind::Register] = failed(Field::InviteCode, "Код приглашения не подошёл.");
  rig.publish();
  auto text = rig.probe.text("auth-page");
  EXPECT_NE(text.find("Код приглашения не подошёл."), std::string::npos);
  EXPECT_EQ(text.find("Формат кода верный"), std::string::npos) << "the note hides behind an error";
  EXPECT_FALSE(rig.shown("register-notice")) << "a field's error is not repeated as a notice";

  // A failure that names no field has no place beside one and goes to the page notice instead.
  rig.state.actions[ActionKind::Register] = failed(std::nullopt, "Сервер недоступен.");
  rig.publish();
  EXPECT_EQ(rig.probe.text("register-notice"), "Сервер недоступен.");
}

// The lookup goes from the form's own error to the action's failure, and the latter counts just
// for the field it names.
TEST(FieldError, LocalFormErrorOutranksTheActionAndOtherFieldsStayQuiet) {
  ScreenRig rig;
  auto& r = rig.r();
  rig.state.actions[ActionKind::Register] = failed(Field::Login, "Логин занят.");
  rig.publish();
  EXPECT_EQ(r.field_error(ActionKind::Register, Field::Login, FormField::Login), "Логин занят.");
  EXPECT_EQ(r.field_error(ActionKind::Register, Field::Password, FormField::Password), std::nullopt);
  // The login field did fail, but under Register. Asking for the Login action must not pick that
  // up.
  EXPECT_EQ(r.field_error(ActionKind::Login, Field::Login, std::nullopt), std::nullopt);
  r.ui.form_errors[FormField::Login] = "Только латинские буквы.";
  EXPECT_EQ(r.field_error(ActionKind::Register, Field::Login, FormField::Login), "Только латинские буквы.");
  // Without a form field there is no local error to look up, so the action's message shows through
  // although the local one is still set.
  EXPECT_EQ(r.field_error(ActionKind::Register, Field::Login, std::nullopt), "Логин занят.");
}

TEST(ResetPage, ErrorsWhereTheyBelong) {
  ScreenRig rig;
  rig.r().set_auth_page(AuthPage::Reset, rig.probe.window());
  // The failure names a field, yet this page shows it as the notice; leaving it to the field would
  // hide the reason from the user.
  rig.state.actions[ActionKind::ResetPassword] = failed(Field::Login, "Нет такого пользователя.");
  rig.publish();
  EXPECT_EQ(rig.probe.text("reset-notice"), "Нет такого пользователя.")
      << "the login field never shows errors";
  rig.state.actions[ActionKind::ResetPassword] = failed(Field::RecoveryCode, "Код не подошёл.");
  rig.publish();
  EXPECT_FALSE(rig.shown("reset-notice"));
  EXPECT_NE(rig.probe.text("auth-page").find("Код не подошёл."), std::string::npos);
}

// The set of revealed names drives the eye icon and the field's masked flag drives the text. They
// are stored separately, so both are checked after each click.
TEST(RevealToggle, TwoClicksMaskAgain) {
  ScreenRig rig;
  auto& r = rig.r();
  r.fields.password->set_content("secret");
  ASSERT_TRUE(rig.probe.click("eye-login"));
  EXPECT_TRUE(r.ui.revealed.contains("login"));
  EXPECT_FALSE(r.fields.password->masked);
  ASSERT_TRUE(rig.probe.click("eye-login"));
  EXPECT_FALSE(r.ui.revealed.contains("login"));
  EXPECT_TRUE(r.fields.password->masked);
}

TEST(RevealToggle, SigningOutHidesShownPasswordsAgain) {
  ScreenRig rig;
  auto& r = rig.r();
  ASSERT_TRUE(rig.probe.click("eye-login"));
  ASSERT_FALSE(r.fields.password->masked);
  // Signing in first makes the later SignedOut a real change of phase, which is what has to clear
  // the revealed state. The field object outlives the sign-in page and would otherwise carry its
  // unmasked flag to the next user.
  rig.signed_in();
  rig.state.phase = SessionPhase::SignedOut;
  rig.publish();
  r.fields.password->set_content("typed-by-someone-else");
  rig.redraw();
  EXPECT_TRUE(r.fields.password->masked) << "the eye is grey again, so the field must hide its text";
  EXPECT_FALSE(r.ui.revealed.contains("login"));
}

TEST(RecoveryPage, CopyTickContinue) {
  ScreenRig rig;
  auto& r = rig.r();
  rig.state.recovery_code = wj_core::Secret("AAAAA-BBBBB-CCCCC-DDDDD");
  // The phase alone would lead to the main view; a recovery code in the state keeps its own page
  // in front until it is acknowledged.
  rig.state.phase = SessionPhase::SignedIn;
  rig.publish();
  EXPECT_EQ(rig.probe.text("recovery-code"), "AAAAA-BBBBB-CCCCC-DDDDD");
  EXPECT_EQ(rig.probe.text("copy-recovery"), "Скопировать");
  rig.take();
  rig.probe.click("recovery-continue");
  EXPECT_TRUE(rig.take_of<Command::AckRecoveryCode>().empty()) << "nothing before the box is ticked";

  ASSERT_TRUE(rig.probe.click("copy-recovery"));
  EXPECT_EQ(rig.probe.clipboard(), "AAAAA-BBBBB-CCCCC-DDDDD");
  EXPECT_EQ(rig.probe.text("copy-recovery"), "Скопировано");
  ASSERT_TRUE(rig.probe.click("recovery-saved"));
  ASSERT_TRUE(rig.probe.click("recovery-continue"));
  EXPECT_EQ(rig.take_of<Command::AckRecoveryCode>().size(), 1u);
  // Both flags are cleared on leaving, so a later code starts with an unticked box and a copy
  // button in its first wording.
  EXPECT_FALSE(r.ui.recovery_saved);
  EXPECT_FALSE(r.ui.copied);
}

TEST(NotConfigured, WithoutACoreOnlyDiagnostics) {
  // The false argument builds the rig without a core, so what the page shows has to come from the
  // context's error text.
  ScreenRig rig({1280, 800}, false);
  rig.ctx->config_error = "нет адреса";
  rig.r().repaint();
  rig.probe.settle();
  const auto text = rig.probe.text("auth-page");
  EXPECT_NE(text.find("Сервер не настроен"), std::string::npos);
  EXPECT_NE(text.find("Настройки сборки неверны: нет адреса"), std::string::npos);
  EXPECT_FALSE(rig.shown("login-submit"));
  ASSERT_TRUE(rig.probe.click("open-diag"));
  EXPECT_EQ(rig.r().ui.view, View::settings(SettingsPage::Diagnostics));

  // Demo mode outranks the configuration error, which is still set. The view is put back by hand
  // because the click above left the settings open.
  rig.r().demo = true;  // screenshots draw the real pages
  rig.r().ui.view = View::friends();
  rig.r().repaint();
  rig.probe.settle();
  EXPECT_TRUE(rig.shown("login-submit"));
}

// A server is set but the core could not start (its data folder cannot be made ours alone): the
// sign-in page says why; the page of a build without a server would be false.
TEST(NotConfigured, ACoreThatDidNotStartShowsItsReasonOnTheSignInPage) {
  ScreenRig rig({1280, 800}, false);
  // This sets core_error, not config_error: the two lead to different pages, and here the login
  // form stays in place with the reason added to it.
  rig.ctx->core_error = "папка данных /home/u/.local/share/wj-desktop/core принадлежит другому пользователю";
  rig.r().repaint();
  rig.probe.settle();
  const auto text = rig.probe.text("auth-page");
  EXPECT_EQ(text.find("Сервер не настроен"), std::string::npos) << text;
  EXPECT_EQ(plain(rig.probe.text("core-error")),
            "Клиент не запустился: папка данных /home/u/.local/share/wj-desktop/core принадлежит другому "
            "пользователю");
  EXPECT_TRUE(rig.shown("login-submit"));
}

TEST(Restoring, OnlyTheNotice) {
  ScreenRig rig;
  rig.state.phase = SessionPhase::Restoring;
  rig.publish();
  // Compares the whole page text, so a leftover form label or button would fail the test.
  EXPECT_EQ(rig.probe.text("auth-page"), "Проверяем сохранённый вход…");
  EXPECT_TRUE(rig.shown("art"));
}

TEST(SharedBuilders, HeaderTipEmptyStateLabel) {
  ScreenRig rig;
  // Replaces the rig's normal content with a bare column holding the builders, each with an id so
  // that its bounds can be read back.
  rig.probe.render([&](ui::Window&) {
    return ui::div()
        .size_full()
        .flex_col()
        .child(rig.r().main_header({}).id("hdr"))
        .child(screens::home::label("Входящие — 2", 40, 0).id("lbl"))
        .child(screens::home::empty_state(0, "Заявок пока нет", "Длинный текст пояснения. ", std::nullopt)
                   .id("empty"))
        .child(ui::div()
                   .id("tip-host")
                   .child(screens::shell::Tip{"Очень длинная подсказка в одну строку"}.render()));
  });
  EXPECT_FLOAT_EQ(rig.probe.bounds("hdr").size.height, 49);
  EXPECT_FLOAT_EQ(rig.probe.bounds("lbl").size.height, 40);
  // The host has no height of its own and takes it from the tip. A text that wrapped would make it
  // taller than 28 px.
  EXPECT_FLOAT_EQ(rig.probe.bounds("tip-host").size.height, 28);
  EXPECT_EQ(rig.probe.text("lbl"), "Входящие — 2");
}

}  // namespace
}  // namespace wj_desktop::testing
