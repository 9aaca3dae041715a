// The choice of screen under the frame, and the three full-window notices.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using screens::colour::accent;
using screens::colour::muted;
using screens::colour::primary;
using screens::colour::secondary;
using wj_core::state::SessionPhase;

namespace {

// Chooses the one screen drawn under the frame and builds the three notices that take the whole
// window. Root::body tests the conditions from the most to the least pressing: a required update,
// a restart under way, the start-up question, then settings, sign-in and the signed-in views. The
// first that holds returns at once, so the order of the tests is the priority. The notices read
// status_copy and ui, and their buttons act on Root through with_root.
constexpr std::string_view kVersion = "0.1.5";

// Stands in for an empty version, so the sentences built around it never have a gap.
std::string version_or_default(const std::string& v) {
  return v.empty() ? std::string(kVersion) : v;
}

ui::Element centred_paragraph(std::uint32_t colour, std::string_view text, float width) {
  return ui::div().w(width).text_center().child(theme::p(theme::body, colour, text));
}

// Root::body calls this only when a minimum version is set. There is no way past the screen,
// because that test comes before all others on each draw.
ui::Element required_update(Root& r) {
  const auto& st = r.status_copy;
  auto col = ui::div().flex_col().items_center().gap(24).w(400);
  col.child(screens::centered_icon(ic::refresh_cw));
  col.child(ui::div()
                .flex_col()
                .items_center()
                .gap(8)
                .w_full()
                .child(theme::t(theme::headline, primary, "Нужно обновиться"))
                .child(centred_paragraph(secondary,
                                         "Версия " + version_or_default(st.current_version) +
                                             " больше не поддерживается сервером: нужна " +
                                             st.required_min_version.value_or("") +
                                             " или новее. Новая версия загрузится сама.",
                                         400)));
  // The button appears once the update is in the Ready state; before that the text alone says that
  // it will load by itself.
  if (std::holds_alternative<wj_updater::update_state::Ready>(st.state)) {
    auto b = button("required-restart", "Перезапустить", {.size = 1, .kind = button_kind::primary});
    b.on_click(screens::with_root(r, [](Root& root, ui::Window&) {
      // The callback may be unset, in which case the click does nothing.
      if (root.restart_into_update) root.restart_into_update(root, false);
    }));
    col.child(std::move(b));
  }
  return ui::div()
      .id("required-update")
      .size_full()
      .flex_row()
      .items_center()
      .justify_center()
      .child(std::move(col));
}

// Takes the progress as a ready value from Root::body and reads no clock itself, so a fixed value
// draws the same picture each time.
ui::Element restart_screen(Root& r, ui::Window& window, float value) {
  const auto& st = r.status_copy;
  const bool after_room = r.ui.restart.after_room.value_or(false);
  std::string next;
  // The state is one of several alternatives, so at most one of these two tests sets the version;
  // in other states the text after the arrow stays empty.
  if (auto* ready = std::get_if<wj_updater::update_state::Ready>(&st.state)) next = ready->version;
  if (auto* applying = std::get_if<wj_updater::update_state::Applying>(&st.state)) next = applying->version;
  (void)window;
  return ui::div()
      .id("restart")
      .size_full()
      .flex_col()
      .items_center()
      .justify_center()
      .gap(24)
      .child(screens::centered_icon(ic::refresh_cw))
      .child(
          ui::div()
              .flex_col()
              .items_center()
              .gap(8)
              .w(400)
              .child(theme::t(theme::headline, primary, "Обновление применяется"))
              .child(centred_paragraph(secondary,
                                       after_room ? "Вы вышли из комнаты. Tavrin перезапустится сам через 3 "
                                                    "секунды — ничего нажимать не нужно."
                                                  : "Tavrin перезапустится сам через несколько секунд.",
                                       400)))
      .child(wj_desktop::progress(240.f, accent, value).id("restart-progress"))
      .child(
          ui::div().w(400).text_center().child(theme::t(theme::caption, muted,
                                                        "Версия " + version_or_default(st.current_version) +
                                                            " → " + next + " · подпись издателя проверена")));
}

// Both answers go through choose_startup, and the keyboard then moves to the login field so that
// typing can start without a click.
ui::Element startup_question(Root& r) {
  auto no = button("startup-no", "Не сейчас", {.size = 1, .kind = button_kind::secondary});
  no.on_click(screens::with_root(r, [](Root& root, ui::Window& w) {
    root.choose_startup(false);
    w.focus(root.fields.login->focus);
  }));
  auto yes = button("startup-yes", "Включить автозапуск", {.size = 1, .kind = button_kind::primary});
  yes.on_click(screens::with_root(r, [](Root& root, ui::Window& w) {
    root.choose_startup(true);
    // Saying yes can leave the question open, with startup_message giving the reason below. Focus
    // moves on only when the prompt is gone, or it would land on a field that is not on screen.
    if (!root.ui.startup_prompt) w.focus(root.fields.login->focus);
  }));
  auto col = ui::div()
                 .id("startup-question")
                 .size_full()
                 .flex_col()
                 .items_center()
                 .justify_center()
                 .gap(20)
                 .child(screens::centered_icon(ic::activity))
                 .child(theme::t(theme::display, primary, "Запускать Tavrin при входе?"))
                 .child(centred_paragraph(secondary,
                                          "Когда вы войдёте в систему, Tavrin откроется сам. Изменить выбор "
                                          "можно в настройках приложения.",
                                          380));
  if (r.ui.startup_message)
    col.child(centred_paragraph(screens::colour::danger, *r.ui.startup_message, 420).id("startup-message"));
  return col.child(ui::div().flex_row().gap(12).child(std::move(no)).child(std::move(yes)));
}

}  // namespace

ui::Element screens::centered_icon(std::uint8_t number) {
  return ui::div()
      .flex_none()
      .size(72)
      .rounded(14)
      .bg(ui::rgb(colour::raised))
      .flex_row()
      .items_center()
      .justify_center()
      .child(icon(number, colour::accent, 32));
}

// Turns elapsed time into a share of an expected 5 seconds after a room or 4 otherwise: 2 seconds
// give 0.4 or 0.5. The clamp shows a sliver at the start (0 gives 0.05) and holds at 0.95 however
// long the restart takes, so the bar never looks finished while the window is still there.
float screens::restart_progress(std::chrono::nanoseconds elapsed, bool after_room) {
  const double d = after_room ? 5.0 : 4.0;
  const double p = std::chrono::duration<double>(elapsed).count() / d;
  return static_cast<float>(std::clamp(p, 0.05, 0.95));
}

ui::Element Root::body(ui::Window& window) {
  // Comes before everything else, so neither a restart nor an open session hides the demand to
  // update.
  if (status_copy.required_min_version) return required_update(*this);

  const auto& rs = ui.restart;
  std::optional<float> progress;
  // A fixed value wins over the clock, but is ignored when a restart has started and after_room is
  // unset; then no restart screen is shown.
  if (rs.fixed_progress && (!rs.started || rs.after_room))
    progress = *rs.fixed_progress;
  else if (rs.after_room && rs.started)
    progress = screens::restart_progress(window.app().executor().now() - *rs.started, *rs.after_room);
  // after_room is an optional bool and the tests above ask only whether it is set. A restart
  // outside a room holds false there and still gets its progress, with the 4 second scale.
  if (progress) return restart_screen(*this, window, *progress);

  if (ui.startup_prompt) return startup_question(*this);

  const bool signed_in = snapshot->phase == SessionPhase::SignedIn;
  const bool recovery = snapshot->recovery_code.has_value();
  // A recovery code still to be confirmed blocks the settings too, so the user cannot walk away
  // from a code that is shown once.
  if (!recovery && ui.view.tag == wj_desktop::View::Tag::Settings) {
    // Application and Diagnostics open without a session, as the sign-in pages link to them. Other
    // settings pages fall back to sign-in, and the stored view is kept, so the page asked for
    // appears after signing in.
    if (ui.view.page == SettingsPage::Application || ui.view.page == SettingsPage::Diagnostics || signed_in)
      return settings_screen(ui.view.page, window);
    return auth_screen(window);
  }
  // From here on there is a session and no code waiting, which the rail and the views beside it
  // can count on.
  if (recovery || !signed_in) return auth_screen(window);
  auto row = ui::div().id("signed-in").size_full().flex_row().child(rail(window));
  if (ui.view.tag == wj_desktop::View::Tag::Guild) {
    const auto size = window.viewport_size();
    return row.child(guild_screen(window, ui.view.guild, size.width, size.height));
  }
  if (ui.view.tag == wj_desktop::View::Tag::Friends) return row.child(friends_screen(window));
  // The view that remains once settings, guild and friends are ruled out; a new tag without its
  // own test would also end up here.
  return row.child(invites_screen(window));
}

}  // namespace wj_desktop
