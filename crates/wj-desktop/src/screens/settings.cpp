// The settings screen: navigation, the application page and the row and card the pages share.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::SessionPhase;

namespace {

constexpr std::uint32_t kNav = 0x14181F;
// Stands in for the version line of the navigation when status_copy.current_version is empty.
constexpr std::string_view kDefaultVersion = "0.1.5";
// page_room subtracts this same width, so changing it here also changes the room the pages are
// told they have.
constexpr float nav_width(bool narrow) {
  return narrow ? 240 : 328;
}
// The padding of one side; page_room takes it off twice.
constexpr float pad_x(bool narrow) {
  return narrow ? 32 : 48;
}

// One navigation entry. Its pointers refer to string literals, so copying a row into a vector and
// using it later needs no care about ownership.
struct PageRow {
  SettingsPage page;
  const char* id;
  std::uint8_t icon;
  const char* label;
};
constexpr PageRow kSound{SettingsPage::Sound, "set-sound", ic::headphones, "Звук"};
constexpr PageRow kApp{SettingsPage::Application, "set-app", ic::laptop, "Приложение"};
constexpr PageRow kDiag{SettingsPage::Diagnostics, "set-diag", ic::activity, "Диагностика"};
constexpr PageRow kAccount{SettingsPage::Account, "set-account", ic::user_round, "Учётная запись"};

// Builds the left column from top to bottom: the back row, the title, one row per reachable page
// and the version. It stores nothing; current only decides which row is drawn as selected, so the
// column has to be rebuilt when the page changes.
ui::Element nav(Root& r, SettingsPage current, bool narrow, bool signed_in) {
  auto back = ui::div()
                  .id("settings-back")
                  .flex_row()
                  .items_center()
                  .gap(12)
                  .h(40)
                  .px(12)
                  .rounded(8)
                  .cursor_pointer()
                  .focusable(0)
                  .hover([](ui::StyleRef s) { s.bg(ui::rgb(raised)); })
                  .child(icon(ic::arrow_left, secondary, 20))
                  .child(theme::t(theme::body_medium, secondary, "Назад"));
  // The target is chosen when the click comes, not when the row is built, so it follows the view
  // and snapshot held at that moment.
  back.on_click(screens::with_root(r, [](Root& root, ui::Window& w) {
    // A server deleted or left meanwhile has no screen to go back to.
    wj_desktop::View to = root.ui.back_view;
    // Only a guild view needs the lookup, because it names something that can vanish from the
    // snapshot; other views go back as stored.
    if (to.tag == wj_desktop::View::Tag::Guild && !root.snapshot->guild(to.guild))
      to = wj_desktop::View::friends();
    root.go(to);
    // Without a signed-in session the login field gets the keyboard focus, and this comes after go
    // so that the view has been changed first.
    if (root.snapshot->phase != SessionPhase::SignedIn) w.focus(root.fields.login->focus);
  }));

  auto col = ui::div()
                 .id("settings-nav")
                 .flex_col()
                 .flex_none()
                 .w(nav_width(narrow))
                 .h_full()
                 .padding(16)
                 .gap(4)
                 .bg(ui::rgb(kNav))
                 .child(std::move(back))
                 .child(ui::div().flex_row().items_center().h(56).px(12).child(
                     theme::t(theme::headline, primary, "Настройки")));
  // The order of the pushes is the order on screen. Sound and account are offered only to a
  // signed-in user, so a signed-out one sees two rows, application and diagnostics.
  std::vector<PageRow> rows;
  if (signed_in) rows.push_back(kSound);
  rows.push_back(kApp);
  rows.push_back(kDiag);
  if (signed_in) rows.push_back(kAccount);
  for (const auto& p : rows) {
    auto row = list_row(p.id, p.icon, p.label, p.page == current ? row_variant::selected : row_variant::idle,
                        std::nullopt);
    // The page is captured by value, since p refers into rows, which is gone once this function
    // returns.
    row.on_click(screens::with_root(
        r, [page = p.page](Root& root, ui::Window&) { root.go(wj_desktop::View::settings(page)); }));
    col.child(std::move(row));
  }
  const std::string& version = r.status_copy.current_version;
  // The growing empty element takes up the spare height and so pushes the version down to the
  // bottom edge.
  col.child(ui::div().grow(1));
  col.child(ui::div()
                .id("settings-version")
                .flex_row()
                .items_center()
                .h(24)
                .px(12)
                .child(theme::t(theme::caption, muted,
                                "Tavrin " + (version.empty() ? std::string(kDefaultVersion) : version))));
  return col;
}

}  // namespace

ui::Element Root::application_settings() {
  // In demo mode the switch shows as on, whatever login_item holds.
  const bool on = demo || ui.login_item;
  auto toggle_el = toggle("startup", on);
  // The click asks for the opposite of the state that was drawn, so the captured value and the
  // picture agree even if login_item changes before the click.
  toggle_el.on_click(screens::with_root(*this, [on](Root& root, ui::Window&) { root.choose_startup(!on); }));
  auto page = ui::div()
                  .id("settings-app")
                  .flex_col()
                  .gap(24)
                  .w_full()
                  .max_w(720)
                  .child(theme::t(theme::display, primary, "Приложение"))
                  .child(screens::settings::set_row(
                      "Автозапуск", "Открывать Tavrin при входе в систему на этом компьютере.",
                      std::move(toggle_el)));
  // The notice exists only while startup_message holds a text, and it stands directly below the
  // switch it concerns.
  if (ui.startup_message)
    page.child(notice_without_icon(tone::error, *ui.startup_message).id("startup-notice"));
  return page.child(hline()).child(theme::t(
      theme::caption, muted, "Настройка действует для всех аккаунтов Tavrin в вашем профиле системы."));
}

// The width left for a page after the navigation and both side paddings. A narrow window of 700 px
// leaves 700 - 240 - 64 = 396, a wide one of 1200 px leaves 1200 - 328 - 96 = 776. The result
// stops at 0, so a tiny window never yields a negative width.
float screens::settings::page_room(float window_width) {
  const bool narrow = window_width < kWideFrom;
  return std::max(0.f, window_width - nav_width(narrow) - 2 * pad_x(narrow));
}

// The text column starts from a zero basis and may shrink below its natural width, so a long
// description gives way to the control instead of pushing it out of the row. Without a description
// the title stands alone.
ui::Element screens::settings::set_row(std::string_view title, std::optional<std::string_view> description,
                                       ui::Element control) {
  auto text = ui::div().flex_col().grow(1).shrink(1).basis(0).min_w(0).gap(4).child(
      theme::t(theme::body_medium, primary, title));
  if (description) text.child(theme::p(theme::caption, secondary, *description));
  return ui::div()
      .flex_row()
      .items_center()
      .gap(24)
      .w_full()
      .child(std::move(text))
      .child(std::move(control));
}

// The caller sets the width, and flex_none keeps a surrounding row from squeezing it. The spacer
// in the heading pushes the header element to the right edge; an empty rows vector leaves only
// that heading.
ui::Element screens::settings::card(std::uint8_t icon_number, std::string_view title, ui::Element header,
                                    const std::vector<CardRow>& rows, float width) {
  auto c = ui::div()
               .flex_col()
               .gap(12)
               .w(width)
               .flex_none()
               .padding(16)
               .rounded(12)
               .bg(ui::rgb(raised))
               .child(ui::div()
                          .flex_row()
                          .items_center()
                          .gap(8)
                          .h(24)
                          .child(icon(icon_number, secondary, 16))
                          .child(theme::t(theme::body_medium, primary, title))
                          .child(spacer())
                          .child(std::move(header)));
  for (const auto& row : rows) {
    // The value sits in a fixed 168 px column, aligned right, so values line up from row to row. A
    // longer value is cut with an ellipsis, which needs the zero minimum width and the hidden
    // overflow. A row without its own colour uses the primary one.
    c.child(ui::div()
                .flex_row()
                .items_center()
                .child(theme::t(theme::body, secondary, row.label))
                .child(spacer())
                .child(ui::div().flex_row().flex_none().justify_end().w(168).child(
                    theme::t(theme::body, row.colour.value_or(primary), row.value)
                        .shrink(1)
                        .min_w(0)
                        .overflow_hidden()
                        .text_ellipsis())));
  }
  return c;
}

// Puts the navigation beside the one page asked for. The page scrolls in its own container, so the
// navigation stays in place.
ui::Element Root::settings_screen(SettingsPage page, ui::Window& window) {
  // The same threshold as in page_room; if the two differed, pages would size themselves for
  // another layout than the one drawn here.
  const bool narrow = window.viewport_size().width < screens::settings::kWideFrom;
  const bool signed_in = snapshot->phase == SessionPhase::SignedIn;
  ui::Element content;
  // Every page builder runs only when its page is shown. A new SettingsPage value needs a case
  // here and a row in nav, otherwise the content stays a default element or the page has no entry.
  switch (page) {
    case SettingsPage::Application:
      content = application_settings();
      break;
    case SettingsPage::Sound:
      content = sound(window);
      break;
    case SettingsPage::Diagnostics:
      content = diag(narrow, window);
      break;
    case SettingsPage::Account:
      content = account(window);
      break;
  }
  return ui::div()
      .id("settings")
      .flex_row()
      .size_full()
      .child(nav(*this, page, narrow, signed_in))
      .child(ui::div()
                 .id("settings-content")
                 .flex_col()
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_w(0)
                 .h_full()
                 .overflow_y_scroll()
                 .px(pad_x(narrow))
                 .py(narrow ? 24 : 32)
                 .child(std::move(content)));
}

}  // namespace wj_desktop
