// The account page: display name, password, sessions and signing out.
#include <algorithm>
#include <chrono>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ActionStatus;
using wj_core::state::Field;
using wj_proto::SessionInfo;

namespace {

constexpr std::uint32_t kSuccess = 0x3DD68C;
constexpr float kPage = 720;

// Null means either that the action has no status or that its status is not a failure. The pointer
// leads into s, so it must not outlive that state.
const ActionStatus::Failed* failure(const wj_core::AppState& s, ActionKind kind) {
  const auto* st = s.action(kind);
  return st ? std::get_if<ActionStatus::Failed>(&st->v) : nullptr;
}

// Keeps the last two decimal digits: 7 gives "07" and 123 gives "23".
std::string two_digits(unsigned v) {
  return std::string(1, char('0' + v / 10 % 10)) + char('0' + v % 10);
}

}  // namespace

std::string screens::home::time_text(const wj_proto::Time& t) {
  // The record's own offset, never the local zone.
  const auto local = t.utc + std::chrono::seconds(t.offset_seconds);
  // Rounding down to the day leaves a time of day that is not negative, even for dates before
  // 1970. For 22:30 UTC and an offset of 10800 seconds, the local time is 01:30 on the next day,
  // and the text is "01:30".
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss hms{local - day};
  return two_digits(static_cast<unsigned>(hms.hours().count())) + ":" +
         two_digits(static_cast<unsigned>(hms.minutes().count()));
}

// Puts the current session first and the others by latest activity. The sort is stable, so
// sessions with equal times keep the order they came in. If no list has been loaded, the result is
// empty.
std::vector<SessionInfo> screens::settings::session_order(const wj_core::AppState& s) {
  std::vector<SessionInfo> out;
  if (s.sessions) out.assign(s.sessions->begin(), s.sessions->end());
  std::stable_sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.current != b.current) return a.current;
    return a.last_seen_at > b.last_seen_at;
  });
  return out;
}

// The match is a case-sensitive search anywhere in the label, so "My PC" gets the monitor. Labels
// without one of these words, including the page's fallback name, get the laptop.
std::uint8_t screens::settings::session_icon(std::string_view label) {
  for (std::string_view word : {"Компьютер", "PC", "Desktop"})
    if (label.find(word) != std::string_view::npos) return ic::monitor;
  return ic::laptop;
}

// Builds the whole page from the current snapshot and the text now in the fields. Without a
// signed-in user it returns an empty element, so the code below can rely on `me`. Buttons only
// call back into Root.
ui::Element Root::account(ui::Window& window) {
  const auto& s = *snapshot;
  if (!s.user) return ui::div();
  const auto& me = *s.user;
  // 720 px, or less where the smallest windows leave less room, as on the sound page; the name,
  // login and password fields give up the difference so that no control is cut off.
  const float page = std::min(kPage, screens::settings::page_room(window.viewport_size().width));
  // Each row has two fields that can shrink, so each gives up half of the missing width. On a 680
  // px page `give` is 20: the 256 px name field becomes 236 and the 232 px login field 212, which
  // saves 40 in all.
  const float give = (kPage - page) / 2;
  auto narrowed = [give](float width) { return std::max(0.f, width - give); };

  // Trimming comes before the comparison, so spaces added around the same name do not count as a
  // change and a name of spaces alone cannot be saved.
  const std::string name_field = wj_core::trim(app::text(fields.account_name));
  const bool name_changed = !name_field.empty() && name_field != me.display_name;
  const bool passwords_filled =
      !app::text(fields.current_password).empty() && !app::text(fields.new_password).empty();

  // Profile.
  std::optional<std::string> name_error;
  if (const auto* f = failure(s, ActionKind::SetDisplayName)) name_error = f->error.message;
  auto save = button("save-name", "Сохранить",
                     {.width = 120,
                      .size = 1,
                      .kind = button_kind::primary,
                      .state = name_changed ? button_state::normal : button_state::disabled});
  // The rows align their fields by the top, so an error line under one field moves nothing beside it;
  // the buttons sit level with the boxes, below the labels.
  save.mt(field_label_room);
  // The handler is attached under the same condition that enables the button, so a disabled button
  // has nothing to run.
  if (name_changed)
    save.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.save_display_name(); }));
  // The login is plain text inside a locked frame, not an input, because it cannot be edited here.
  auto login_frame = field_frame({.width = narrowed(232), .label = "Логин", .state = field_state::locked},
                                 theme::t(theme::body, secondary, me.login))
                         .id("account-login");
  // At full width the first row adds up to the page: 64 + 16 + 256 + 16 + 120 + 16 + 232 = 720.
  // The second row repeats these columns with an empty 64 px block under the avatar, and its first
  // caption spans the name field, the gap and the button. Changing one width means changing the
  // matching one.
  auto profile =
      ui::div()
          .flex_col()
          .gap(8)
          .w_full()
          .child(ui::div()
                     .flex_row()
                     .items_start()
                     .gap(16)
                     .child(avatar(me.display_name, me.login, 64, {}))
                     .child(input(fields.account_name,
                                  {.width = narrowed(256), .label = "Отображаемое имя", .error = name_error},
                                  std::nullopt, window))
                     .child(std::move(save))
                     .child(std::move(login_frame)))
          .child(ui::div()
                     .flex_row()
                     .items_start()
                     .gap(16)
                     .child(ui::div().w(64).flex_none())
                     .child(theme::p(theme::caption, muted,
                                     name_changed ? "Имя изменено. Друзья увидят новое после сохранения."
                                                  : "Так вас видят друзья. Изменённое имя нужно сохранить.")
                                .w(narrowed(256) + 16 + 120))
                     .child(theme::p(theme::caption, secondary, "Логин изменить нельзя.").w(narrowed(232))));

  // Password. A failure that names neither field is shown once, as the block's notice.
  auto change = button("change-password", "Сменить пароль",
                       {.width = 192,
                        .size = 1,
                        .kind = button_kind::secondary,
                        .state = passwords_filled ? button_state::normal : button_state::disabled});
  change.mt(field_label_room);
  if (passwords_filled)
    change.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.change_password(); }));
  // This row also fills the page: 248 + 16 + 248 + 16 + 192 = 720. Errors tied to one of the two
  // fields are shown under that field through field_error.
  auto password =
      ui::div()
          .flex_col()
          .gap(12)
          .w_full()
          .child(theme::t(theme::heading, primary, "Пароль"))
          .child(
              ui::div()
                  .flex_row()
                  .items_start()
                  .gap(16)
                  .child(input(fields.current_password,
                               {.width = narrowed(248),
                                .label = "Текущий пароль",
                                .error = field_error(ActionKind::ChangePassword, Field::CurrentPassword, {})},
                               std::string("current"), window))
                  .child(input(fields.new_password,
                               {.width = narrowed(248),
                                .label = "Новый пароль",
                                .error = field_error(ActionKind::ChangePassword, Field::Password, {})},
                               std::string("new"), window))
                  .child(std::move(change)));
  if (const auto* f = failure(s, ActionKind::ChangePassword);
      f && f->error.field != Field::CurrentPassword && f->error.field != Field::Password)
    password.child(notice_without_icon(tone::error, f->error.message).id("password-notice"));

  // Sessions.
  auto others = ui::div()
                    .id("revoke-others")
                    .w(240)
                    .flex_none()
                    .flex_row()
                    .justify_end()
                    .cursor_pointer()
                    .focusable(0)
                    .child(theme::t(theme::body_medium, danger, "Завершить все, кроме этой"));
  // The click opens a dialog instead of ending the sessions at once.
  others.on_click(screens::with_root(
      *this, [](Root& r, ui::Window& w) { r.open_dialog({dialog::RevokeOtherSessions{}}, w); }));
  auto sessions =
      ui::div().flex_col().w_full().child(ui::div()
                                              .flex_row()
                                              .items_center()
                                              .h(40)
                                              .pb(8)
                                              .child(theme::t(theme::heading, primary, "Активные сессии"))
                                              .child(spacer())
                                              .child(std::move(others)));
  // The rows share this one notice, so a failed revocation appears above the list and not beside
  // its session.
  if (const auto* f = failure(s, ActionKind::RevokeSession))
    sessions.child(notice_without_icon(tone::error, f->error.message).id("sessions-notice").mb(8));
  for (const auto& session : screens::settings::session_order(s)) {
    // The fallback name also goes to session_icon, so a session without a label gets the laptop
    // icon.
    const std::string label = session.label ? *session.label : "Устройство";
    auto text = ui::div().flex_col().child(theme::t(theme::body_medium, primary, label));
    if (session.current)
      text.child(theme::t(theme::caption, kSuccess, "Это устройство · в сети"));
    else
      text.child(theme::t(theme::caption, muted,
                          "Последний вход " + screens::home::date_text(session.last_seen_at) + ", " +
                              screens::home::time_text(session.last_seen_at)));
    auto row = ui::div()
                   .flex_row()
                   .items_center()
                   .gap(12)
                   .w_full()
                   .h(64)
                   .child(ui::div()
                              .size(40)
                              .flex_none()
                              .flex_row()
                              .items_center()
                              .justify_center()
                              .rounded(8)
                              .bg(ui::rgb(raised))
                              .child(icon(screens::settings::session_icon(label), secondary, 20)))
                   .child(std::move(text))
                   .child(spacer());
    // The current session has no button of its own; leaving it goes through the logout button at
    // the bottom of the page.
    if (!session.current) {
      // The session's id is part of the element id, which keeps the buttons of different rows
      // distinct.
      auto revoke = button("revoke-" + wj_proto::uuid_text(session.id), "Завершить",
                           {.size = 0, .kind = button_kind::ghost});
      // The id is copied into the handler because `session` refers to an element of the temporary
      // list from session_order, which is gone once the loop ends, long before a click.
      revoke.on_click(screens::with_root(*this, [id = session.id](Root& r, ui::Window&) {
        r.guarded(ActionKind::RevokeSession, wj_proto::uuid_text(id),
                  [&](const wj_core::CoreHandle& c) { c.revoke_session(id); });
      }));
      row.child(std::move(revoke));
    }
    // Each row brings the line above it, and the line after the loop closes the list. With no
    // sessions, that single line is what remains under the heading.
    sessions.child(hline()).child(std::move(row));
  }
  sessions.child(hline());

  auto logout = button("logout", "Выйти из учётной записи", {.size = 1, .kind = button_kind::danger});
  // Signing out also starts with a dialog, so this click alone does not end the session.
  logout.on_click(
      screens::with_root(*this, [](Root& r, ui::Window& w) { r.open_dialog({dialog::Logout{}}, w); }));

  return ui::div()
      .id("account")
      .flex_col()
      .gap(24)
      .w(page)
      .child(theme::t(theme::display, primary, "Учётная запись"))
      .child(std::move(profile))
      .child(hline())
      .child(std::move(password))
      .child(std::move(sessions))
      .child(ui::div().flex_row().child(std::move(logout)));
}

}  // namespace wj_desktop
