// The home sidebar: the two home rows with their counters, the rooms where somebody talks right
// now, and the sidebar foot.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;

namespace {

constexpr std::uint32_t kSidebar = 0x14181F;
// A room with nine members shows the first six faces and nothing stands for the other three; a
// room with two shows both.
constexpr std::size_t kLiveAvatars = 6;

// Builds the card from an entry that the caller owns. The reference `a` is good just for the
// length of this call, so whatever a click needs later has to be copied out of it.
ui::Element live_card(Root& r, const wj_core::state::ActiveRoom& a) {
  auto faces = ui::div().flex_row().gap(4);
  const std::size_t shown = std::min(a.members.size(), kLiveAvatars);
  for (std::size_t i = 0; i < shown; ++i)
    faces.child(avatar(a.members[i]->user.display_name, a.members[i]->user.login, 24, {}));
  // The room id is part of the element id, which keeps the join buttons of several cards apart.
  auto join =
      button("live-join-" + a.room->id.to_string(), "Зайти", {.size = 0, .kind = button_kind::secondary});
  // The room id is captured by value: the click comes after `a` and the list it sits in are gone.
  join.on_click(
      screens::with_root(r, [room = a.room->id](Root& root, ui::Window&) { root.join_room(room); }));
  return ui::div()
      .flex_col()
      .flex_none()
      .w_full()
      .gap(12)
      .padding(12)
      .rounded(8)
      .bg(ui::rgb(raised))
      .child(ui::div()
                 .flex_row()
                 .items_center()
                 .gap(8)
                 .child(icon(ic::volume_2, secondary, 16))
                 .child(title_with_sub(theme::body_medium, a.room->name, a.guild->name, secondary)))
      .child(ui::div()
                 .flex_row()
                 .items_center()
                 .gap(8)
                 .child(std::move(faces))
                 .child(spacer())
                 .child(std::move(join)));
}

}  // namespace

// The count has two sources. Until the invite list is loaded, the number of codes in
// `invite_codes` stands in; after that the entries still free are counted, so five loaded invites
// with two used give 3. A list that is loaded but empty gives 0 and does not fall back to the
// codes.
std::size_t screens::home::invites_counter(const wj_core::AppState& s) {
  if (!s.invites) return s.invite_codes.size();
  return static_cast<std::size_t>(std::count_if(s.invites->begin(), s.invites->end(), [](const auto& i) {
    return i.state == wj_proto::InviteState::Free;
  }));
}

// Stacks the column from top to bottom out of a single snapshot, so the counters and the live
// rooms agree with each other. The order of the `child` calls is the order on screen. The invites
// screen puts this same column beside its own content.
ui::Element Root::sidebar_home(ui::Window& window) {
  const auto& s = *snapshot;
  const auto tag = ui.view.tag;
  auto col = ui::div().id("sidebar-home").flex_col().flex_none().w(256).h_full().bg(ui::rgb(kSidebar));
  col.child(ui::div().flex_row().flex_none().w_full().h(48).items_center().px(16).child(
      theme::t(theme::heading, primary, "Главная")));
  col.child(hline());

  const std::size_t requests = s.incoming.size();
  const std::size_t invites = screens::home::invites_counter(s);
  // A count of zero passes `nullopt`, so the row goes without a badge instead of showing a 0. The
  // row is drawn as selected by the tag of the current view.
  auto friends = list_row("nav-friends", ic::users, "Друзья",
                          tag == wj_desktop::View::Tag::Friends ? row_variant::selected : row_variant::idle,
                          requests ? std::optional(badge(requests, true)) : std::nullopt);
  friends.on_click(
      screens::with_root(*this, [](Root& r, ui::Window&) { r.go(wj_desktop::View::friends()); }));
  auto inv = list_row("nav-invites", ic::ticket, "Приглашения",
                      tag == wj_desktop::View::Tag::Invites ? row_variant::selected : row_variant::idle,
                      invites ? std::optional(badge(invites, false)) : std::nullopt);
  // go() asks the core for the invite list on the way.
  inv.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.go(wj_desktop::View::invites()); }));
  col.child(ui::div().flex_col().w_full().gap(4).padding(8).child(std::move(friends)).child(std::move(inv)));

  col.child(ui::div().flex_row().flex_none().w_full().h(32).items_center().px(16).pt(8).child(
      theme::t(theme::caption_medium, muted, "Сейчас в комнатах")));

  // Held in a local because the cards read its entries by reference while they are built.
  const auto rooms = s.active_rooms();
  if (!rooms.empty()) {
    // `shrink` together with a zero minimum height lets the list become shorter than its cards. It
    // then scrolls, where otherwise many live rooms would push the foot of the sidebar out of
    // view.
    auto list =
        ui::div().id("live-rooms").flex_col().w_full().gap(8).px(8).shrink(1).min_h(0).overflow_y_scroll();
    for (const auto& a : rooms) list.child(live_card(*this, a));
    col.child(std::move(list));
  } else {
    col.child(ui::div()
                  .id("live-empty")
                  .w_full()
                  .px(16)
                  .pt(4)
                  .child(theme::p(
                      theme::caption, muted,
                      "Пока никто не разговаривает. Когда друзья зайдут в комнату, она появится здесь.")));
  }
  // An empty filler takes up the height that is left, which keeps the update card and the user
  // panel at the bottom when few rooms or none are listed.
  col.child(ui::div().grow(1).shrink(1).basis(0));
  col.child(update_card(window));
  return col.child(user_panel(window));
}

}  // namespace wj_desktop
