// The invites screen: the summary of the user's codes and the code list with copy buttons.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ActionStatus;
using wj_proto::InviteInfo;
using wj_proto::InviteState;

namespace {

constexpr std::uint32_t kDimBar = 0x2C3442;

// Maps a state to its label and tone. There is no `default`, so a compiler with switch warnings on
// can point out a newly added state; until it gets a case of its own, such a state would read as
// revoked.
ui::Element state_chip(InviteState state) {
  switch (state) {
    case InviteState::Free:
      return chip("Свободен", tone::success, ic::none);
    case InviteState::Used:
      return chip("Использован", tone::neutral, ic::none);
    case InviteState::Revoked:
      break;
  }
  return chip("Отозван", tone::neutral, ic::none);
}

}  // namespace

// Sorts a copy and leaves the snapshot alone: free codes first, then codes with a use time from
// newest to oldest, then the rest. Entries used at 10 and 20, a revoked one without a time and a
// free one come out as free, 20, 10, revoked. A list that is not loaded yet gives an empty result.
std::vector<InviteInfo> screens::home::invite_order(const wj_core::AppState& state) {
  std::vector<InviteInfo> out;
  if (state.invites) out.assign(state.invites->begin(), state.invites->end());
  // The stable sort keeps codes that compare equal, such as several free ones, in the order of the
  // loaded list, so rows do not trade places between repaints.
  std::stable_sort(out.begin(), out.end(), [](const InviteInfo& a, const InviteInfo& b) {
    const bool a_free = a.state == InviteState::Free, b_free = b.state == InviteState::Free;
    if (a_free != b_free) return a_free;
    if (a.used_at.has_value() != b.used_at.has_value()) return a.used_at.has_value();
    // The check above leaves two cases, both times set or both missing, so testing `a.used_at` is
    // enough before reading the two. The strict comparison gives false for equal times, as the
    // sort requires.
    return a.used_at && *a.used_at > *b.used_at;
  });
  return out;
}

// Shows one of three things: a loading text or a failure while there is no list, the list alone,
// or the list with a failure above it when a later load went wrong. The choice rests on whether
// `invites` holds a value, not on whether it has entries.
ui::Element Root::invites_screen(ui::Window& window) {
  const auto& s = *snapshot;
  auto header =
      main_header({icon(ic::ticket, secondary, 20), theme::t(theme::heading, primary, "Приглашения")});

  // A failed load is shown with a way to ask again; the loading text must not stay forever.
  std::optional<ui::Element> failed;
  // Built ahead of the branch below because both sides may need it. Just one of them runs, so the
  // element is moved out once.
  if (const auto* st = s.action(ActionKind::LoadInvites)) {
    if (const auto* f = std::get_if<ActionStatus::Failed>(&st->v)) {
      auto retry = button("invites-retry", "Повторить", {.size = 0, .kind = button_kind::secondary});
      // Asks for the list under the same action kind whose failure is displayed, then repaints so
      // that a changed status can show.
      retry.on_click(screens::with_root(*this, [](Root& r, ui::Window&) {
        r.guarded(ActionKind::LoadInvites, {}, [](const wj_core::CoreHandle& c) { c.load_invites(); });
        r.repaint();
      }));
      failed = ui::div()
                   .id("invites-failed")
                   .flex_row()
                   .items_center()
                   .gap(16)
                   .w_full()
                   .child(notice_without_icon(tone::error, f->error.message).flex_1().min_w(0))
                   .child(std::move(retry));
    }
  }

  ui::Element content;
  // Having no list differs from having an empty one. An empty list takes the other branch and
  // shows a summary of 0 out of 0 with no bars.
  if (!s.invites) {
    content = ui::div().id("invites-loading").padding(24).w_full();
    if (failed)
      content.child(std::move(*failed));
    else
      content.child(theme::t(theme::body, secondary, "Загружаем коды…"));
  } else {
    const auto order = screens::home::invite_order(s);
    const std::size_t total = order.size();
    // Counted from the same ordered copy that the rows use, so the headline, the bars and the list
    // cannot disagree.
    const std::size_t free = static_cast<std::size_t>(std::count_if(
        order.begin(), order.end(), [](const auto& i) { return i.state == InviteState::Free; }));
    auto bars = ui::div().flex_row().gap(4);
    // One bar per code, lit ones first: with five codes and two free, bars 0 and 1 take the accent
    // colour and bars 2 to 4 the dim one.
    for (std::size_t i = 0; i < total; ++i)
      bars.child(ui::div().w(32).h(8).flex_none().rounded(4).bg(ui::rgb(i < free ? accent : kDimBar)));
    auto summary =
        ui::div()
            .id("invites-summary")
            .flex_row()
            .items_center()
            .gap(32)
            .w_full()
            .padding(24)
            .rounded(12)
            .bg(ui::rgb(raised))
            .child(
                ui::div()
                    .flex_col()
                    .flex_1()
                    .min_w(0)
                    .gap(4)
                    .child(theme::t(theme::headline, primary,
                                    "Осталось " + std::to_string(free) + " из " + std::to_string(total)))
                    .child(theme::p(theme::body, secondary,
                                    "Каждый код — для одного человека. Тот, кто зарегистрируется по вашему "
                                    "коду, сразу станет вашим другом.")))
            .child(std::move(bars.id("invites-meter")));

    auto list = ui::div().flex_col().w_full().child(screens::home::label("Мои коды", 32, 0));
    // Every row starts with the code and its state in columns of fixed width, which lines them up
    // down the list. The end of the row depends on the state: a copy button for a free code, the
    // person who used it if known, or nothing.
    for (const auto& inv : order) {
      const bool is_free = inv.state == InviteState::Free;
      auto row = ui::div()
                     .flex_row()
                     .items_center()
                     .gap(16)
                     .w_full()
                     .h(64)
                     .px(8)
                     .child(ui::div().w(176).flex_none().child(
                         theme::t(theme::heading, is_free ? primary : muted, inv.code)))
                     .child(ui::div().w(112).flex_none().flex_row().child(state_chip(inv.state)));
      if (is_free) {
        // `copied` holds a single code, so the confirmation sits on one row at a time and moves
        // when another code is copied.
        const bool copied = ui.copied && *ui.copied == inv.code;
        auto copy_button = button("copy-" + inv.code, copied ? "Скопировано" : "Скопировать",
                                  {.size = 0,
                                   .kind = copied ? button_kind::ghost : button_kind::secondary,
                                   .state = copied ? button_state::hover : button_state::normal,
                                   .icon = copied ? ic::check : ic::copy});
        // The code is captured by value because `order` is gone once the screen has been built,
        // long before a click.
        copy_button.on_click(
            screens::with_root(*this, [code = inv.code](Root& r, ui::Window& w) { r.copy(code, w.app()); }));
        // The fixed width holds both labels, so the row keeps its shape when the text changes
        // after copying.
        row.child(spacer()).child(
            ui::div().w(152).flex_none().flex_row().justify_end().child(std::move(copy_button)));
      } else if (inv.used_by) {
        // Reached for codes that are not free and name a user. The date is a separate optional
        // value; without it the line under the name is empty.
        const auto& u = *inv.used_by;
        row.child(
            ui::div()
                .flex_row()
                .items_center()
                .gap(8)
                .child(avatar(u.display_name, u.login, 24, {}))
                .child(title_with_sub(theme::body_medium, u.display_name,
                                      inv.used_at ? screens::home::date_text(*inv.used_at) : "", muted)));
      }
      // A line goes above each row and one more closes the list after the loop, so an empty list
      // still shows a single line.
      list.child(hline()).child(std::move(row));
    }
    list.child(hline());

    // The zero minimum height lets the body be shorter than its content and scroll inside the
    // screen instead of stretching it.
    content = ui::div()
                  .id("invites-body")
                  .flex_col()
                  .flex_1()
                  .min_h(0)
                  .w_full()
                  .gap(24)
                  .pt(24)
                  .px(24)
                  .overflow_y_scroll();
    // A failed reload does not hide the codes already loaded; the notice and its retry button go
    // above them.
    if (failed) content.child(std::move(*failed));
    content.child(std::move(summary)).child(std::move(list));
  }

  return screens::home::screen("invites", sidebar_home(window), std::move(header), std::move(content));
}

}  // namespace wj_desktop
