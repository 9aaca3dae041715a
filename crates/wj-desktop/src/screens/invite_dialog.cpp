// The invite-to-server dialog, and the invites it sends one after another.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace std::chrono_literals;
using namespace screens::colour;
using wj_core::state::ActionStatus;
using wj_core::state::Contact;

namespace {

constexpr std::uint32_t kWell = 0x11151B;
// Shared by the list and the scroll track next to it; the two must stay equally tall for the thumb
// to match the list.
constexpr float kListHeight = 312;
// An answer that cannot be told from the one before (the same failure again) counts as this
// invite's own once this long has passed without a sign of it.
constexpr auto kUnseenAnswer = 2s;

// One row for both halves of the list. Friends who can be invited come with their online state and
// a button or chip; those already on the server come dimmed and with `nullopt` for the online
// state.
ui::Element pick_row(std::string_view name, std::string_view login, std::optional<bool> online, bool dimmed,
                     ui::Element trailing) {
  AvatarState look;
  look.online = online;
  look.dot_ring = raised;
  look.dimmed = dimmed;
  return ui::div()
      .flex_row()
      .flex_none()
      .items_center()
      .gap(12)
      .w_full()
      .h(48)
      .child(avatar(name, login, 32, look))
      .child(ui::div()
                 .flex_col()
                 .min_w(0)
                 .child(theme::t(theme::body_medium, dimmed ? secondary : primary, name))
                 .child(theme::t(theme::caption, secondary, login)))
      .child(spacer())
      .child(std::move(trailing));
}

bool member_of(const wj_proto::Guild& g, const UserId& user) {
  return std::any_of(g.members.begin(), g.members.end(), [&](const Contact& m) { return m.user.id == user; });
}

}  // namespace

// Marks the pair as invited at once, so the dialog shows the chip before any answer arrives, then
// queues the request. `settle_invites` takes the mark back if the request fails.
void Root::invite(GuildId guild, UserId user) {
  ui.invited.emplace(guild, user);
  ui.menu.reset();
  // A pair that is still queued or in flight is not added again, so a repeated call leads to one
  // request.
  const bool queued = std::any_of(invites_.begin(), invites_.end(),
                                  [&](const InviteSend& i) { return i.guild == guild && i.user == user; });
  if (core && !queued) {
    // The name is looked up now and kept with the entry, because the friend may have left the
    // snapshot by the time a failure has to be reported. An empty display name falls back to the
    // login, and a user who is not among the friends leaves the name empty.
    std::string name;
    for (const auto& f : snapshot->friends)
      if (f.user.id == user) name = f.user.display_name.empty() ? f.user.login : f.user.display_name;
    invites_.push_back({guild, user, std::move(name), std::nullopt, std::nullopt, false});
    // Sends at once if the queue was empty. Otherwise the front entry is already in flight and the
    // call returns without doing anything.
    send_next_invite();
  }
  repaint();
}

// Requests go out one at a time because the status is looked up by action kind alone and does not
// tell which friend it belongs to. The front entry is the one in flight, and a set `sent` marks it
// so.
void Root::send_next_invite() {
  if (!core || invites_.empty() || invites_.front().sent) return;
  auto& next = invites_.front();
  const auto* s = snapshot->action(ActionKind::GuildInvite);
  // The status is copied before the request goes out. It is the baseline that lets
  // `settle_invites` tell an old answer from a new one; taken after the call, it could already
  // belong to this invite.
  next.before = s ? std::optional<ActionStatus>(*s) : std::nullopt;
  // `settle_invites` chooses its clock by the same rule, since the two times are subtracted from
  // each other.
  next.sent = executor_ ? executor_->now() : ui::Clock::now();
  core->guild_invite(next.guild, next.user);
}

// Moves the queue on by at most one finished invite per call. An unsent front is sent, a pending
// one is noted, one without a recognisable answer waits, and an answered one is recorded and
// removed so that the next can go. The waiting limit is tested here too, so a call has to come
// after it has passed.
void Root::settle_invites() {
  if (invites_.empty()) return;
  // Leaving the signed-in phase drops the whole queue, so that invites of one session are not sent
  // in the next.
  if (snapshot->phase != wj_core::state::SessionPhase::SignedIn) {
    invites_.clear();
    return;
  }
  auto& f = invites_.front();
  if (!f.sent) {
    send_next_invite();
    return;
  }
  const auto* s = snapshot->action(ActionKind::GuildInvite);
  if (s && s->is<ActionStatus::Pending>()) {
    // Once a pending status has been seen, whatever follows it must be the answer to this invite,
    // even if it equals the earlier one.
    f.seen_pending = true;
    return;
  }
  const std::optional<ActionStatus> now = s ? std::optional<ActionStatus>(*s) : std::nullopt;
  // With no status before and `Done` now, the values differ and the answer counts. With the same
  // failure before and now, and no pending state seen in between, nothing proves it is new, so the
  // time limit below decides.
  const bool answered = now && (f.seen_pending || now != f.before);
  if (!answered) {
    const auto t = executor_ ? executor_->now() : ui::Clock::now();
    // After 1.5 seconds the entry keeps waiting; at exactly 2 seconds it is settled with whatever
    // status is there. If there is still none, it leaves the queue with no notice and keeps its
    // invited mark.
    if (t - *f.sent < kUnseenAnswer) return;
  }
  if (now) {
    if (const auto* failed = std::get_if<ActionStatus::Failed>(&now->v)) {
      // The friend was not invited after all: the button comes back and the notice says who.
      ui.invited.erase({f.guild, f.user});
      const std::string who = f.name.empty() ? std::string() : f.name + ": ";
      // Remembers whether the dialog of this very server was open when the answer came. The dialog
      // shows the message on that condition alone, so a failure that arrived while it was closed
      // does not turn up when it is opened later.
      const auto* open = ui.dialog ? std::get_if<dialog::Invite>(&ui.dialog->v) : nullptr;
      ui.invite_failure =
          Ui::InviteFailure{f.guild, f.user, who + failed->error.message, open && open->guild == f.guild};
    } else if (now->is<ActionStatus::Done>()) {
      // A success clears the last failure notice, whichever friend that was about.
      ui.invite_failure.reset();
    }
  }
  // The entry is removed before the next is sent, because `send_next_invite` looks at the front
  // and would stop at one already sent. `f` refers to the removed entry and must not be used from
  // here on.
  invites_.pop_front();
  send_next_invite();
  repaint();
}

// Returns the parts of the dialog in the order they are stacked. The result is empty when another
// dialog or none is open, and also when the server is no longer in the snapshot.
std::vector<ui::Element> Root::invite_dialog(ui::Window& window) {
  const auto* d = ui.dialog ? std::get_if<dialog::Invite>(&ui.dialog->v) : nullptr;
  if (!d) return {};
  const auto& s = *snapshot;
  const auto* g = s.guild(d->guild);
  if (!g) return {};
  const GuildId guild = d->guild;

  const bool focused = fields.invite_search->focus.is_focused(window);
  // Border and side padding add up to 12 in both states, 2 + 10 with focus and 1 + 11 without, so
  // the text does not shift sideways when focus changes.
  auto search =
      ui::div()
          .id("invite-search-box")
          .flex_row()
          .flex_none()
          .items_center()
          .gap(8)
          .w_full()
          .h(40)
          .rounded(8)
          .bg(ui::rgb(kWell))
          .border(focused ? 2.f : 1.f)
          .border_color(ui::rgb(focused ? accent : border))
          .px(focused ? 10.f : 11.f)
          .child(icon(ic::search, muted, 16))
          .child(ui::div().grow(1).shrink(1).basis(0).min_w(0).child(fields.invite_search.read().render()));

  // The pointers lead into the snapshot's friend list and are used just while the dialog is being
  // built. Handlers that live longer take copies of the ids.
  std::vector<const Contact*> outside, inside;
  for (const auto& f : s.friends) (member_of(*g, f.user.id) ? inside : outside).push_back(&f);
  const std::string query = app::text(fields.invite_search);
  auto hit = [&](const Contact* c) {
    return screens::home::matches(query, c->user.display_name, c->user.login);
  };

  auto list = ui::div()
                  .id("invite-list")
                  .flex_col()
                  .grow(1)
                  .shrink(1)
                  .basis(0)
                  .min_w(0)
                  .h(kListHeight)
                  .overflow_y_scroll()
                  .track_scroll(invite_list_scroll);
  // The headings count the whole group, not the search hits: with seven friends outside and two
  // matching the query, the heading still says 7.
  list.child(screens::home::label("Ещё не на сервере — " + std::to_string(outside.size()), 28, 0));
  for (const Contact* c : outside) {
    if (!hit(c)) continue;
    ui::Element trailing;
    // The mark set by `invite` swaps the button for a chip, which leaves nothing to press a second
    // time. When a failure erases the mark, the next build brings the button back.
    if (ui.invited.contains({guild, c->user.id})) {
      trailing = chip("Приглашён", tone::success, ic::check);
    } else {
      trailing =
          button("inv-" + c->user.id.to_string(), "Пригласить", {.size = 0, .kind = button_kind::primary});
      trailing.on_click(screens::with_root(
          *this, [guild, user = c->user.id](Root& r, ui::Window&) { r.invite(guild, user); }));
    }
    list.child(pick_row(c->user.display_name, c->user.login, c->online, false, std::move(trailing)));
  }
  list.child(screens::home::label("Уже на сервере — " + std::to_string(inside.size()), 44, 16));
  for (const Contact* c : inside) {
    if (!hit(c)) continue;
    list.child(pick_row(c->user.display_name, c->user.login, std::nullopt, true,
                        ui::div().flex_row().flex_none().w(72).justify_end().child(
                            theme::t(theme::caption, secondary, "Участник"))));
  }

  auto block = ui::div().flex_row().flex_none().items_start().gap(8).w_full().child(std::move(list));
  // The track is added just when there is a thumb to put in it. It reads the same scroll handle
  // that the list was given above.
  if (auto thumb = scroll_thumb(invite_list_scroll))
    block.child(ui::div()
                    .relative()
                    .flex_none()
                    .w(4)
                    .h(kListHeight)
                    .rounded(2)
                    .bg(ui::rgb(kWell))
                    .child(std::move(*thumb)));

  auto done = button("dlg-done", "Готово", {.size = 1, .kind = button_kind::secondary});
  done.on_click(screens::with_root(*this, [](Root& r, ui::Window&) {
    // Repaints on the condition that `close_dialog` reports true.
    if (r.close_dialog()) r.repaint();
  }));

  std::vector<ui::Element> out;
  out.push_back(dialog_head("Пригласить в «" + g->name + "»",
                            "Звать на сервер можно только друзей. Приглашение придёт сразу."));
  out.push_back(std::move(search));
  out.push_back(std::move(block));
  // The failure must belong to the server on show; one from another server's dialog stays hidden
  // here.
  if (ui.invite_failure && ui.invite_failure->in_dialog && ui.invite_failure->guild == guild)
    out.push_back(notice_without_icon(tone::error, ui.invite_failure->message).id("invite-notice"));
  out.push_back(ui::div().flex_row().w_full().justify_end().pt(4).child(std::move(done)));
  return out;
}

}  // namespace wj_desktop
