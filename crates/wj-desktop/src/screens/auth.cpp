// The sign-in screen: sign-in, registration, password reset, the recovery code, the restoring
// notice and the page of a build without a server.
#include <cctype>
#include <chrono>

#include "common.hpp"
#include "wj_core/errors.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace std::chrono_literals;
using wj_core::state::ActionStatus;
using wj_core::state::ErrorKind;
using wj_core::state::Field;
using wj_core::state::SessionPhase;
using namespace screens::colour;

namespace {

// Builds the sign-in pages from the current snapshot and the local ui state; clicks go back to
// Root through with_root handlers. auth_screen picks one page and sets it beside the picture, and
// the forms learn how the last attempt went from failure and is_pending. A refused sign-in with a
// wait takes two steps: follow_login_wait turns the status into a deadline in ui.login_wait, and
// login_form reads that deadline to count down and to unlock the form. follow_login_wait therefore
// has to run for the countdown to start or restart.
const wj_core::state::ActionError* failure(const Root& r, ActionKind kind) {
  auto* s = r.snapshot->action(kind);
  if (!s) return nullptr;
  auto* f = std::get_if<ActionStatus::Failed>(&s->v);
  return f ? &f->error : nullptr;
}

// The core's own words for a wait of `secs` seconds.
std::string wait_message(std::uint32_t secs) {
  // A 429 refusal is put together here and passed through from_api, so the countdown takes its
  // wording from the core and the text is not kept twice.
  return wj_core::errors::from_api(ActionKind::Login,
                                   {wj_core::ApiFailure::Server{429, wj_proto::ErrorCode::RateLimited, secs}})
      .message;
}

// False both when the action has no status yet and when it has finished, so a button is held back
// only while a request is running.
bool is_pending(const Root& r, ActionKind kind) {
  auto* s = r.snapshot->action(kind);
  return s && s->is<ActionStatus::Pending>();
}

// Leaves ok and state at their defaults; a form that needs them sets them on the returned value
// before handing it to input.
FieldSpec spec(std::string label, std::optional<std::string> hint = std::nullopt,
               std::optional<std::string> error = std::nullopt) {
  FieldSpec s;
  s.label = std::move(label);
  s.hint = std::move(hint);
  s.error = std::move(error);
  return s;
}

ui::Element page(float gap = 16) {
  return ui::div().id("auth-form").flex_col().w_full().gap(gap);
}

// Opens a settings page from the sign-in screen.
void open_settings(Root& r, SettingsPage p) {
  // Only the view changes here; the click handlers that call this ask for the repaint themselves.
  r.go(wj_desktop::View::settings(p));
}

// Returns a clickable element with no content, to which the caller adds layout and text. The
// target page is captured by value because the handler runs after this call has returned.
ui::Element link(Root& r, const char* id, AuthPage to) {
  return ui::div().id(id).cursor_pointer().on_click(
      screens::with_root(r, [to](Root& root, ui::Window& w) { root.set_auth_page(to, w); }));
}

// Shows the last refusal until it is replaced or, for a rate limit with a deadline, until the
// deadline passes. With no deadline stored, a rate-limited form stays locked and shows the core's
// message unchanged.
ui::Element login_form(Root& r, ui::Window& w) {
  const auto* err = failure(r, ActionKind::Login);
  bool limited = err && err->kind == ErrorKind::RateLimited;
  std::string message = err ? err->message : std::string();
  // The wait counts down and, once over, the refusal is done with. Screenshots know no end.
  if (limited && r.ui.login_wait.until) {
    // The deadline was set from the executor's clock in follow_login_wait, so it has to be
    // compared with that same clock.
    const auto left = *r.ui.login_wait.until - w.app().executor().now();
    if (left > ui::Duration::zero()) {
      // Rounding up keeps the text from reaching zero early: with 2.3 seconds left it says 3, and
      // with 0.2 left it still says 1.
      message =
          wait_message(static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(left).count()));
    } else {
      // The snapshot still holds the old failure, so it is dropped for this frame only: clearing
      // err hides the notice, and clearing limited unlocks the fields and the button.
      err = nullptr;
      limited = false;
    }
  }
  // A running request blocks only the button, while a rate limit also disables both fields further
  // down.
  const bool disabled = limited || is_pending(r, ActionKind::Login);

  auto settings =
      icon_button("login-settings", ic::settings, icon_variant::plain, std::nullopt, std::nullopt, 32);
  // Focus moves to Root's own handle because the login fields are not part of the page that opens
  // next.
  settings.on_click(screens::with_root(r, [](Root& root, ui::Window& win) {
    open_settings(root, SettingsPage::Application);
    win.focus(root.focus);
    root.repaint();
  }));
  auto p = page();
  p.child(ui::div()
              .flex_row()
              .items_center()
              .w_full()
              .child(ui::div().flex_1().child(screens::auth::head("Вход", "Рады снова вас слышать.")))
              .child(spacer())
              .child(std::move(settings)));
  // One notice at most, the most pressing first. The ended-session text waits behind an error and
  // can come back once a rate limit has run out, since err is null by then.
  if (err && limited)
    p.child(notice(tone::warning, message, ic::clock).id("login-notice"));
  else if (err)
    p.child(notice_without_icon(tone::error, message).id("login-notice"));
  else if (r.snapshot->phase == SessionPhase::Ended)
    p.child(notice_without_icon(tone::info, "Сессия закончилась — войдите снова.").id("login-notice"));

  auto login = spec("Логин"), password = spec("Пароль");
  if (limited) login.state = password.state = field_state::disabled;
  p.child(r.input(r.fields.login, login, std::nullopt, w));
  p.child(r.input(r.fields.password, password, "login", w));
  p.child(r.submit_row("login-submit", "Войти", disabled));
  p.child(ui::div()
              .flex_row()
              .w_full()
              .pt(4)
              .child(link(r, "to-register", AuthPage::Register)
                         .child(theme::t(theme::body_medium, accent, "У меня есть код приглашения")))
              .child(spacer())
              .child(link(r, "to-reset", AuthPage::Reset)
                         .w(120)
                         .flex_row()
                         .justify_end()
                         .child(theme::t(theme::body_medium, secondary, "Забыл пароль"))));
  return p;
}

ui::Element register_form(Root& r, ui::Window& w) {
  // In a window under 664 high the gaps shrink from 16 to 8 and the hint under the display name is
  // left out, to save height for the longest of the forms.
  const bool compact = w.viewport_size().height < 664.f;
  auto p = page(compact ? 8 : 16);
  p.child(screens::auth::head("Регистрация", "Нужен код приглашения от того, кто уже здесь."));
  // An error that names a field is kept out of the notice, because field_error shows it beside its
  // input; the notice takes those that belong to the whole request.
  if (const auto* err = failure(r, ActionKind::Register); err && !err->field) {
    const auto t = err->kind == ErrorKind::RateLimited ? tone::warning : tone::error;
    p.child(notice_without_icon(t, err->message).id("register-notice"));
  }
  auto code = spec("Код приглашения", std::nullopt,
                   r.field_error(ActionKind::Register, Field::InviteCode, FormField::InviteCode));
  // The mark speaks of the shape of the code only and gives way to an error, so a code of the
  // right form that was refused does not show both.
  if (!code.error && screens::auth::well_formed_invite(app::text(r.fields.invite_code)))
    code.ok = "Формат кода верный";
  p.child(r.input(r.fields.invite_code, code, std::nullopt, w));
  p.child(r.input(r.fields.reg_login,
                  spec("Логин", "3–20 символов: латинские буквы, цифры и _",
                       r.field_error(ActionKind::Register, Field::Login, FormField::Login)),
                  std::nullopt, w));
  p.child(r.input(r.fields.reg_name,
                  spec("Отображаемое имя",
                       compact ? std::nullopt
                               : std::optional<std::string>("Так вас увидят друзья. Можно изменить позже.")),
                  std::nullopt, w));
  p.child(r.input(r.fields.reg_password,
                  spec("Пароль", "Не короче 10 символов",
                       r.field_error(ActionKind::Register, Field::Password, FormField::Password)),
                  "register", w));
  // can_register alone decides whether the button works; the check of the code's form above has no
  // say in it here.
  p.child(r.submit_row("register-submit", "Создать учётную запись", !r.can_register()));
  p.child(link(r, "to-login", AuthPage::Login)
              .flex_row()
              .justify_center()
              .gap(8)
              .w_full()
              .child(theme::t(theme::body, secondary, "Уже есть учётная запись?"))
              .child(theme::t(theme::body_medium, accent, "Войти")));
  return p;
}

ui::Element reset_form(Root& r, ui::Window& w) {
  auto p = page();
  p.child(
      screens::auth::head("Сброс пароля", "Введите код восстановления, который сохранили при регистрации."));
  // Password and recovery code errors appear at their inputs below. The rest, including one tied
  // to the login, would have no other place on this page, so they come here.
  if (const auto* err = failure(r, ActionKind::ResetPassword);
      err && err->field != Field::Password && err->field != Field::RecoveryCode)
    p.child(notice_without_icon(tone::error, err->message).id("reset-notice"));
  p.child(r.input(r.fields.reset_login, spec("Логин"), std::nullopt, w));
  p.child(r.input(r.fields.recovery_code,
                  spec("Код восстановления", std::nullopt,
                       r.field_error(ActionKind::ResetPassword, Field::RecoveryCode, {})),
                  std::nullopt, w));
  p.child(r.input(r.fields.reset_password,
                  spec("Новый пароль", "Не короче 10 символов",
                       r.field_error(ActionKind::ResetPassword, Field::Password, {})),
                  "reset", w));
  p.child(notice_without_icon(tone::info,
                              "После сброса все сессии завершатся, а код восстановления заменится новым."));
  p.child(r.submit_row("reset-submit", "Сбросить пароль", is_pending(r, ActionKind::ResetPassword)));
  p.child(link(r, "reset-back", AuthPage::Login)
              .flex_row()
              .justify_center()
              .w_full()
              .child(theme::t(theme::body_medium, secondary, "←  Вернуться ко входу")));
  return p;
}

// Needs a recovery code in the snapshot, as the optional is read without a check; auth_screen
// tests for it before calling.
ui::Element recovery_form(Root& r) {
  const std::string& code = r.snapshot->recovery_code->expose();
  // Compares the copied text with this code, so a mark left from copying something else does not
  // show as done.
  const bool copied = r.ui.copied && *r.ui.copied == code;
  auto copy = button("copy-recovery", copied ? "Скопировано" : "Скопировать",
                     {.size = 1,
                      .kind = copied ? button_kind::ghost : button_kind::secondary,
                      .icon = copied ? ic::check : ic::copy});
  // The handler reads the code from the snapshot at the time of the click and checks again that it
  // is there, since the snapshot may have changed after the page was built.
  copy.on_click(screens::with_root(r, [](Root& root, ui::Window& w) {
    if (root.snapshot->recovery_code) root.copy(root.snapshot->recovery_code->expose(), w.app());
  }));
  const bool saved = r.ui.recovery_saved;
  auto cont = button("recovery-continue", "Продолжить",
                     {.full = true,
                      .size = 1,
                      .kind = button_kind::primary,
                      .state = saved ? button_state::normal : button_state::disabled});
  if (saved) {
    // Attached only when the box is ticked, and the tick is tested again on the click because the
    // state can change between drawing and clicking.
    cont.on_click(screens::with_root(r, [](Root& root, ui::Window&) {
      if (!root.ui.recovery_saved) return;
      // The core is told first, then the tick and the copied mark are cleared so that a later code
      // starts unconfirmed. The page stays for as long as the snapshot carries a code.
      if (root.core) root.core->ack_recovery_code();
      root.ui.recovery_saved = false;
      root.ui.copied.reset();
      root.repaint();
    }));
  }
  return page()
      .child(screens::auth::head("Код восстановления",
                                 "Сохраните его: он понадобится, если вы забудете пароль. Другого способа "
                                 "вернуть доступ нет."))
      .child(ui::div()
                 .flex_col()
                 .items_center()
                 .gap(20)
                 .w_full()
                 .padding(24)
                 .rounded(12)
                 .bg(ui::rgb(raised))
                 .child(theme::t(theme::headline, primary, code).id("recovery-code"))
                 .child(std::move(copy)))
      .child(
          notice_without_icon(tone::warning,
                              "Код показывается один раз. Запишите его или сохраните в менеджере паролей — "
                              "прислать его снова мы не сможем."))
      .child(ui::div()
                 .id("recovery-saved")
                 .flex_row()
                 .items_center()
                 .gap(12)
                 .w_full()
                 .py(4)
                 .cursor_pointer()
                 .on_click(screens::with_root(r,
                                              [](Root& root, ui::Window&) {
                                                // The whole row toggles the tick, and the repaint is
                                                // what rebuilds the button below with or without its
                                                // handler.
                                                root.ui.recovery_saved = !root.ui.recovery_saved;
                                                root.repaint();
                                              }))
                 .child(checkbox(saved))
                 .child(theme::t(theme::body, primary, "Я сохранил код")))
      .child(std::move(cont));
}

// Reached when there is no core, no demo and no start-up error. A faulty build configuration is
// reported here as well, when the context has one.
ui::Element not_configured(Root& r) {
  auto p = page();
  p.child(screens::auth::head("Сервер не настроен",
                              "Это сборка для разработки: адрес сервера при сборке не задан, поэтому вход и "
                              "комнаты недоступны."));
  if (r.ctx && r.ctx->config_error)
    p.child(notice_without_icon(tone::error, "Настройки сборки неверны: " + *r.ctx->config_error));
  p.child(notice_without_icon(
      tone::info,
      "Проверить устройства и отрисовку можно в диагностике — отчёт сохранится на этом компьютере."));
  auto diag =
      button("open-diag", "Диагностика", {.size = 1, .kind = button_kind::secondary, .icon = ic::activity});
  diag.on_click(screens::with_root(r, [](Root& root, ui::Window&) {
    // Diagnostics is one of the two settings pages that Root::body opens without a session, so
    // this button works with no server.
    open_settings(root, SettingsPage::Diagnostics);
    root.repaint();
  }));
  return p.child(ui::div().flex_row().child(std::move(diag)));
}

}  // namespace

ui::Element screens::auth::head(std::string_view title, std::string_view subtitle) {
  return ui::div()
      .flex_col()
      .gap(8)
      .pb(8)
      .w_full()
      .child(theme::t(theme::display, primary, title))
      .child(theme::p(theme::body, secondary, subtitle));
}

// Keeps the sign-in deadline in step with the snapshot and returns whether the page still needs
// refreshing for it. A wait of 30 seconds gives true up to 30.5. The deadline stays set after it
// has passed: login_form needs the past time to tell a finished wait from a refusal without one.
bool Root::follow_login_wait() {
  auto& wait = ui.login_wait;
  if (demo) return false;
  const auto now = executor_ ? executor_->now() : ui::Clock::now();
  // While a sign-in is on its way the status on screen is still the one before it.
  if (!in_flight(ActionKind::Login)) {
    // Without the in-flight test above, the earlier refusal would be read as the answer to the new
    // attempt and start its wait again.
    const auto* s = snapshot->action(ActionKind::Login);
    const std::optional<ActionStatus> status = s ? std::optional<ActionStatus>(*s) : std::nullopt;
    // Comparing with the stored status keeps repeated calls from pushing the deadline forward. The
    // sent flag covers the case where a new attempt gets an equal refusal: the statuses match, yet
    // the wait must start afresh.
    if (status != wait.status || wait.sent) {
      const auto* f = status ? std::get_if<ActionStatus::Failed>(&status->v) : nullptr;
      // A refusal that carries no wait counts as 60 seconds; every other outcome clears the
      // deadline.
      if (f && f->error.kind == ErrorKind::RateLimited)
        wait.until = now + std::chrono::seconds(f->error.retry_after_secs.value_or(60));
      else
        wait.until.reset();
      wait.status = status;
      wait.sent = false;
    }
  }
  // One more step after the end, so the page lets go.
  return wait.until && now - 500ms <= *wait.until;
}

// Accepts two groups of five ASCII letters or digits joined by one dash, in either case and with
// outer spaces trimmed: "AB12C-9xy7z" passes, "ABC-12345" fails on its first group. It says
// nothing about whether the code exists.
bool screens::auth::well_formed_invite(std::string_view text) {
  const std::string t = wj_core::trim(text);
  const auto dash = t.find('-');
  if (dash == std::string::npos || t.find('-', dash + 1) != std::string::npos) return false;
  auto group = [](std::string_view g) {
    if (g.size() != 5) return false;
    // The bytes are taken as unsigned because isalnum is undefined for negative values; those from
    // 0x80 up are refused first, so the locale cannot let parts of a non-ASCII letter through.
    for (unsigned char c : g)
      if (c >= 0x80 || !std::isalnum(c)) return false;
    return true;
  };
  return group(std::string_view(t).substr(0, dash)) && group(std::string_view(t).substr(dash + 1));
}

// The order of the tests matters. A recovery code comes before the session phase and the chosen
// page, because Root::body sends even a signed-in user here until that code is gone.
ui::Element Root::auth_screen(ui::Window& window) {
  ui::Element chosen;
  // A core that failed to start is not the same as a missing server: with core_error set, the
  // choice goes on to the usual pages and the reason is added above.
  if (!core && !demo && !(ctx && ctx->core_error))
    chosen = not_configured(*this);
  else if (snapshot->recovery_code)
    chosen = recovery_form(*this);
  else if (snapshot->phase == SessionPhase::Restoring)
    chosen = theme::p(theme::body, secondary, "Проверяем сохранённый вход…");
  else if (ui.auth_page == AuthPage::Login)
    chosen = login_form(*this, window);
  else if (ui.auth_page == AuthPage::Register)
    chosen = register_form(*this, window);
  else
    chosen = reset_form(*this, window);
  // A server is set but the core did not start (its data folder could not be made safe, say): the
  // reason shows above the sign-in page.
  if (!core && !demo && ctx && ctx->core_error)
    chosen = ui::div()
                 .flex_col()
                 .w_full()
                 .gap(16)
                 .child(notice_without_icon(tone::error, "Клиент не запустился: " + *ctx->core_error)
                            .id("core-error"))
                 .child(std::move(chosen));
  // The picture keeps its width and the right side takes the rest and scrolls. The inner page is
  // at least as tall as that side, so a short form sits in the middle and a tall one grows past it
  // and can be scrolled.
  return ui::div()
      .id("auth")
      .flex_row()
      .size_full()
      .child(screens::auth::art())
      .child(ui::div()
                 .id("auth-scroll")
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .h_full()
                 .flex_col()
                 .items_center()
                 .overflow_y_scroll()
                 .child(ui::div()
                            .id("auth-page")
                            .flex_col()
                            .flex_none()
                            .w(400)
                            .min_h(ui::pct(100))
                            .justify_center()
                            .py(8)
                            .gap(16)
                            .child(std::move(chosen))));
}

}  // namespace wj_desktop
