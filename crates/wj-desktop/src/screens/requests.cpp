// The Requests and Add tabs of the friends screen.
#include <chrono>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ActionStatus;

namespace {

// Folds A to Z alone, independent of the locale, and compares all other bytes exactly. "Anna"
// equals "aNNA", but two Cyrillic logins that differ in case do not match. Lengths are compared
// first, which keeps the indexing of b in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An outgoing request is shown from its login, so the display name is searched for among the
// members of all guilds in the snapshot. The first match wins, and a person who shares no guild
// with the user appears under the login itself.
std::string shown_name(const wj_core::AppState& s, const std::string& login) {
  for (const auto& g : s.guilds)
    for (const auto& m : g.members)
      if (ascii_iequal(m.user.login, login)) return m.user.display_name;
  return login;
}

}  // namespace

// Gives day, month name in the genitive and year. The offset is added before the time is cut to a
// day, so it can change the date: 22:30 UTC on 31 December with an offset of 10800 seconds becomes
// "1 января" of the following year.
std::string screens::home::date_text(const wj_proto::Time& t) {
  static constexpr const char* months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                           "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
  // The record's own offset, never the local zone.
  const auto local = t.utc + std::chrono::seconds(t.offset_seconds);
  // Floor rather than a plain cast, which would round times before the epoch towards zero and so
  // onto the next day.
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local)};
  // Months count from 1 and the table from 0, hence the subtraction.
  return std::to_string(static_cast<unsigned>(ymd.day())) + " " +
         months[static_cast<unsigned>(ymd.month()) - 1] + " " + std::to_string(static_cast<int>(ymd.year()));
}

// Compares the previous state with the current snapshot, so it has to run after the snapshot has
// been replaced. It records which kind of action failed, not the message. If several fail in the
// same update, the last in the list's order is kept, so a cancel outranks a decline and a decline
// an accept.
void Root::note_request_failures(const wj_core::AppState& before) {
  for (ActionKind k : {ActionKind::FriendAccept, ActionKind::FriendDecline, ActionKind::FriendCancel}) {
    const auto* now = snapshot->action(k);
    if (!now || !now->is<ActionStatus::Failed>()) continue;
    const auto* was = before.action(k);
    // A failure equal to the one already present in the earlier state is not news. Without this
    // comparison each later snapshot would raise the same failure again.
    if (!was || !(*was == *now)) ui.request_failure = k;
  }
}

// Builds either the empty state or a scrolling list with incoming requests above outgoing ones.
// The failure notice is offered in both cases, because the failed action may have concerned the
// last request on the list.
ui::Element Root::requests_body(ui::Window& window) {
  (void)window;
  const auto& s = *snapshot;
  // The latest failed accept, decline or withdrawal shows once, as the screen's notice.
  auto failure_notice = [this, &s]() -> std::optional<ui::Element> {
    if (!ui.request_failure) return std::nullopt;
    // The message is read from the current snapshot through the remembered kind. Once that
    // action's status is no longer a failure, no notice is built even though request_failure is
    // still set.
    const auto* st = s.action(*ui.request_failure);
    if (const auto* f = st ? std::get_if<ActionStatus::Failed>(&st->v) : nullptr)
      return notice_without_icon(tone::error, f->error.message).id("requests-notice");
    return std::nullopt;
  };
  if (s.incoming.empty() && s.outgoing.empty()) {
    auto add = button("empty-add", "Добавить друга",
                      {.size = 1, .kind = button_kind::secondary, .icon = ic::user_plus});
    // The tab is switched before the field is given focus, so the next build contains the field
    // that should receive the typing.
    add.on_click(screens::with_root(*this, [](Root& r, ui::Window& w) {
      r.ui.friends_tab = FriendsTab::Add;
      w.focus(r.fields.add_friend->focus);
      r.repaint();
    }));
    auto empty = screens::home::empty_state(ic::user_plus, "Заявок пока нет",
                                            "Здесь появятся заявки в друзья — ваши и к вам.", std::move(add));
    auto n = failure_notice();
    // The empty state is returned on its own when there is nothing to report. Otherwise it is
    // wrapped in a column with the notice above it.
    if (!n) return empty;
    return ui::div()
        .flex_col()
        .grow(1)
        .shrink(1)
        .basis(0)
        .w_full()
        .child(ui::div().w_full().px(24).pt(16).child(std::move(*n)))
        .child(std::move(empty));
  }
  auto col = ui::div()
                 .id("requests")
                 .flex_col()
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_h(0)
                 .w_full()
                 .px(24)
                 .pt(16)
                 .overflow_y_scroll();
  if (auto n = failure_notice()) col.child(ui::div().w_full().pb(16).child(std::move(*n)));
  // Through the double-submit guard: a double click sends one request.
  auto queue = [this](ActionKind kind, const auto& id, auto command) {
    return screens::with_root(*this, [kind, object = id.to_string(), command](Root& r, ui::Window&) {
      r.guarded(kind, object, command);
    });
  };
  if (!s.incoming.empty()) {
    col.child(screens::home::label("Входящие — " + std::to_string(s.incoming.size()), 40, 0));
    for (const auto& req : s.incoming) {
      const std::string rid = req.id.to_string();
      auto accept = button("accept-" + rid, "Принять", {.size = 0, .kind = button_kind::primary});
      // The command captures the request id by value and receives the core handle when guarded
      // runs it, so nothing is sent while the list is being built.
      accept.on_click(queue(ActionKind::FriendAccept, req.id,
                            [id = req.id](const wj_core::CoreHandle& c) { c.friends_accept(id); }));
      auto decline = button("decline-" + rid, "Отклонить", {.size = 0, .kind = button_kind::ghost});
      decline.on_click(queue(ActionKind::FriendDecline, req.id,
                             [id = req.id](const wj_core::CoreHandle& c) { c.friends_decline(id); }));
      std::vector<ui::Element> trailing;
      trailing.push_back(std::move(accept));
      trailing.push_back(std::move(decline));
      col.children(
          friend_row(req.from.display_name, req.from.login, 2,
                     theme::t(theme::caption, muted, req.from.login + " · хочет добавить вас в друзья"),
                     std::move(trailing), false));
    }
    col.child(hline());
  }
  if (!s.outgoing.empty()) {
    // With both groups present the second heading is 56 high with an offset of 16 instead of 40
    // and 0. The extra 16 px separate it from the group above and are not wanted when it comes
    // first.
    const bool both = !s.incoming.empty();
    col.child(screens::home::label("Исходящие — " + std::to_string(s.outgoing.size()), both ? 56 : 40,
                                   both ? 16 : 0));
    for (const auto& req : s.outgoing) {
      auto cancel =
          button("cancel-" + req.id.to_string(), "Отменить", {.size = 0, .kind = button_kind::ghost});
      cancel.on_click(queue(ActionKind::FriendCancel, req.id,
                            [id = req.id](const wj_core::CoreHandle& c) { c.friends_cancel(id); }));
      std::vector<ui::Element> trailing;
      trailing.push_back(std::move(cancel));
      col.children(
          friend_row(shown_name(s, req.login), req.login, 2,
                     theme::t(theme::caption, muted,
                              req.login + " · заявка отправлена " + screens::home::date_text(req.created_at)),
                     std::move(trailing), false));
    }
    col.child(hline());
  }
  return col;
}

// The form's state is derived anew on each build from the text field, the request in flight and
// the last result. The result is hidden while a request is pending, so an old answer does not
// stand beside a new question.
ui::Element Root::add_friend_body(ui::Window& window) {
  // A request queued but not yet seen by the core counts as pending too: the status still shown
  // then is the previous request's, and it must not be read as this login's answer.
  const bool pending = in_flight(ActionKind::FriendRequest);
  const auto* status = pending ? nullptr : snapshot->action(ActionKind::FriendRequest);
  // The text is trimmed before the test, so a login made of spaces alone leaves the button
  // disabled, as does a request still on its way.
  const bool disabled = wj_core::trim(app::text(fields.add_friend)).empty() || pending;
  auto send = button("send-request", "Отправить заявку",
                     {.width = 168,
                      .size = 1,
                      .kind = button_kind::primary,
                      .state = disabled ? button_state::disabled : button_state::normal});
  // Leaving the handler off is what blocks a second request while one is pending. The handler
  // captures nothing, so the login is not fixed at the time the button is drawn.
  if (!disabled)
    send.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.send_friend_request(); }));

  FieldSpec spec;
  spec.width = 384;
  spec.label = "Логин";
  // The width is the sum of the row inside: the 384 px field, a gap of 8 and the 168 px button
  // make 560.
  auto form =
      ui::div()
          .flex_col()
          .w(560)
          .gap(16)
          .child(ui::div()
                     .flex_col()
                     .gap(4)
                     .child(theme::t(theme::headline, primary, "Добавить друга"))
                     .child(theme::p(theme::body, secondary,
                                     "Введите логин. Если такой человек есть, он увидит вашу заявку.")))
          .child(ui::div()
                     .flex_row()
                     .items_end()
                     .gap(8)
                     .w_full()
                     .child(input(fields.add_friend, spec, std::nullopt, window))
                     .child(std::move(send)));
  // Done and failed are the two results that produce a notice. The success text takes the login
  // from ui.last_request rather than the field, whose content may have been edited since the
  // request went out.
  if (status) {
    if (status->is<ActionStatus::Done>())
      form.child(notice_without_icon(tone::success, "Заявка отправлена. Если логин " + ui.last_request +
                                                        " существует, заявка появится у этого человека и у "
                                                        "вас во вкладке «Заявки».")
                     .id("add-notice"));
    else if (const auto* f = std::get_if<ActionStatus::Failed>(&status->v))
      form.child(notice_without_icon(tone::error, f->error.message).id("add-notice"));
  }
  return ui::div()
      .id("add-friend")
      .flex_col()
      .grow(1)
      .shrink(1)
      .basis(0)
      .w_full()
      .px(24)
      .pt(24)
      .child(std::move(form));
}

}  // namespace wj_desktop
