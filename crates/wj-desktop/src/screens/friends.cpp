// The friends screen: header with its tabs, the Online and All lists with search, and the
// contact rows they share with the request lists.
#include <glib.h>

#include <algorithm>

#include "common.hpp"
#include "wj_desktop/fmt.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::Contact;

namespace {

// Colours are plain 0xRRGGBB numbers that ui::rgb takes; this one fills the search box.
constexpr std::uint32_t kWell = 0x11151B;
// Used for a row's hover, for its lasting highlight and for the ring around the avatar's dot. A
// change here moves all three together, which keeps the ring the same colour as the highlighted
// row under it.
constexpr std::uint32_t kHighlight = 0x222834;
constexpr std::uint32_t kTileBg = 0x2C3442;

// Lower-cases by Unicode rules, so Cyrillic works as well as ASCII. g_utf8_strdown needs valid
// UTF-8, so text that fails the check comes back unchanged and can still be compared byte for
// byte. The length is passed explicitly because a string_view need not end in a NUL.
std::string lower(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* low = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  // GLib allocated this buffer, so it is copied first and then released with g_free.
  std::string out(low);
  g_free(low);
  return out;
}

// Unicode white space at both ends.
std::string trim_unicode(std::string_view text) {
  // The character walk below reads whole UTF-8 sequences and could run past the end on broken
  // input, so invalid text is returned untrimmed.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && g_unichar_isspace(g_utf8_get_char(b))) b = g_utf8_next_char(b);
  // Walks back from the end by whole characters and stops at b. For text that is all white space
  // the loop above has already moved b to e, so this one does not run and the result is empty.
  while (e > b) {
    // A character's bytes cannot be read backwards, so the start of the last one is found first; e
    // moves there once that character proves to be white space.
    const char* prev = g_utf8_prev_char(e);
    if (!g_unichar_isspace(g_utf8_get_char(prev))) break;
    e = prev;
  }
  return std::string(b, e);
}

// Shared by the invites card and by the button of the empty Online list, so both lead to the same
// view.
void open_invites(Root& r) {
  r.go(wj_desktop::View::invites());  // also asks the core for the list
}

// Unlike the other tabs, this one also moves the keyboard focus into its field, so the user can
// type at once. Tab and focus are both set before the repaint that shows them.
void open_add(Root& r, ui::Window& w) {
  r.ui.friends_tab = FriendsTab::Add;
  w.focus(r.fields.add_friend->focus);
  r.repaint();
}

}  // namespace

// A case-insensitive substring test against the display name or the login; one hit is enough. The
// query is trimmed, the names are not: " АН " becomes "ан" and finds "Иван".
bool screens::home::matches(std::string_view query, std::string_view display_name, std::string_view login) {
  const std::string q = lower(trim_unicode(query));
  // An empty or blank query lets everybody through, so an untouched search box shows the whole
  // list.
  if (q.empty()) return true;
  return lower(display_name).find(q) != std::string::npos || lower(login).find(q) != std::string::npos;
}

// Russian needs three noun forms after a number, as in 1 код, 2 кода, 5 кодов; they are passed in
// that order and fmt::count picks one.
std::string screens::home::invite_codes_text(std::size_t n) {
  return "У вас " + fmt::count(n, "код приглашения", "кода приглашения", "кодов приглашения");
}

// Takes the query from the search field at the time of the call and keeps no copy, so the lists
// filter by what the field holds when they are built.
bool Root::matches_search(const wj_proto::UserSummary& user) const {
  return screens::home::matches(app::text(fields.friend_search), user.display_name, user.login);
}

// Goes through the servers in snapshot order and returns the first room the user is present in,
// copied out with its server's name. A user found nowhere gives nullopt, which the callers take as
// not being in a room.
std::optional<Root::RoomPlace> Root::friend_room(const UserId& user) const {
  for (const auto& g : snapshot->guilds) {
    auto p =
        std::find_if(g.presence.begin(), g.presence.end(), [&](const auto& e) { return e.user_id == user; });
    if (p == g.presence.end()) continue;
    auto room =
        std::find_if(g.rooms.begin(), g.rooms.end(), [&](const auto& r) { return r.id == p->room_id; });
    // The presence entry names a room that this server's list does not hold, so there is no name
    // to show; the search goes on with the next server.
    if (room == g.rooms.end()) continue;
    return RoomPlace{room->name, room->id, g.name};
  }
  return std::nullopt;
}

// Returns two elements, a separating line and then the row, so the caller must append both and
// draw the line under the last row itself. Kind 0 is online; kind 1 is offline, with a dimmed
// avatar and a paler name; kind 2 leaves the online state unset, for people whose presence is not
// shown.
std::vector<ui::Element> Root::friend_row(std::string_view name, std::string_view login, std::uint8_t kind,
                                          ui::Element subtitle, std::vector<ui::Element> trailing,
                                          bool highlighted) {
  AvatarState look;
  // The ring takes the colour behind the row, which changes when the row is highlighted; with the
  // wrong one it would show as a circle around the dot.
  look.dot_ring = highlighted ? kHighlight : window;
  if (kind != 2) look.online = kind == 0;
  look.dimmed = kind == 1;
  auto row = ui::div()
                 .flex_row()
                 .flex_none()
                 .items_center()
                 .gap(12)
                 .w_full()
                 .h(56)
                 .px(8)
                 .hover([](ui::StyleRef s) { s.bg(ui::rgb(kHighlight)); })
                 .child(avatar(name, login, 36, look))
                 .child(ui::div()
                            .flex_col()
                            .min_w(0)
                            .child(theme::t(theme::body_medium, kind == 1 ? secondary : primary, name))
                            .child(std::move(subtitle)))
                 .child(spacer())
                 .child(ui::div().flex_row().items_center().gap(8).children(trailing));
  // Hover shows the same colour, but goes when the pointer leaves; this one stays for as long as
  // the caller asks for it.
  if (highlighted) row.bg(ui::rgb(kHighlight));
  return {hline(), std::move(row)};
}

// Keeps the order it is given, so sorting and filtering are the caller's work. The contacts are
// borrowed pointers, read while the rows are built; the click handlers keep copies of the ids
// instead.
std::vector<ui::Element> Root::contact_rows(const std::vector<const Contact*>& contacts) {
  std::vector<ui::Element> out;
  // Null when no menu is open and also when the open one is of another kind, so rows are compared
  // with a friend's menu alone.
  const auto* open = ui.menu ? std::get_if<menu_kind::Friend>(&ui.menu->kind) : nullptr;
  for (const Contact* c : contacts) {
    // Offline contacts are not looked up, so a presence entry left in the snapshot cannot show
    // them as sitting in a room.
    const auto place = c->online ? friend_room(c->user.id) : std::nullopt;
    std::vector<ui::Element> trailing;
    ui::Element subtitle;
    if (place) {
      subtitle = ui::div()
                     .flex_row()
                     .items_center()
                     .gap(4)
                     .child(icon(ic::volume_2, accent, 12))
                     .child(theme::t(theme::caption, secondary,
                                     "В комнате «" + place->room_name + "» · " + place->guild_name));
      auto join =
          button("join-" + place->room.to_string(), "Зайти", {.size = 0, .kind = button_kind::secondary});
      // The room id is copied into the handler, because place ends with this pass of the loop and
      // the click comes later.
      join.on_click(
          screens::with_root(*this, [room = place->room](Root& r, ui::Window&) { r.join_room(room); }));
      trailing.push_back(std::move(join));
    } else {
      std::string status = c->online ? "В сети" : "Не в сети";
      // The inviter is marked in this branch alone; a friend who is in a room has the room's name
      // as the subtitle instead.
      if (snapshot->invited_by == c->user.id) status += " · пригласивший";
      subtitle = theme::t(theme::caption, muted, status);
    }
    const bool menu_open = open && open->user == c->user.id;
    auto more =
        icon_button("more-" + c->user.id.to_string(), ic::ellipsis,
                    menu_open ? icon_variant::active : icon_variant::plain, std::nullopt, std::nullopt, 32);
    // Written out rather than made with with_root because it needs the event's position. The weak
    // handle keeps the button from holding the root alive; if the root has gone, the click does
    // nothing.
    more.on_click([weak = weak(), user = c->user.id](const ui::ClickEvent& e, ui::Window&) {
      if (auto root = weak.upgrade()) {
        Root& r = root.get();
        // The menu opens 240 to the left of the pointer and 24 below it: a click at (900, 300)
        // puts it at (660, 324). The button sits at the row's right end, so the menu has to extend
        // leftwards.
        const ui::Point at{e.up.position.x - 240, e.up.position.y + 24};
        r.ui.menu = Menu{menu_kind::Friend{user, false}, at, std::nullopt};
        r.repaint();
      }
    });
    trailing.push_back(std::move(more));
    // The row stays lit while its menu is open, even with the pointer away from it, so it is clear
    // whom the menu is for.
    const bool highlighted = menu_open || ui.row_marks.friend_contact == c->user.id;
    for (auto& e : friend_row(c->user.display_name, c->user.login, c->online ? 0 : 1, std::move(subtitle),
                              std::move(trailing), highlighted))
      out.push_back(std::move(e));
  }
  return out;
}

ui::Element Root::search_box(ui::Window& window) {
  // Focus changes both the border and the padding, and their sum stays 12: 2 + 10 with focus, 1 +
  // 11 without. Change them together, or the icon and the text will jump sideways when the field
  // gains focus.
  const bool focused = fields.friend_search->focus.is_focused(window);
  auto box = ui::div()
                 .id("friend-search-box")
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
                 .px(focused ? 10.f : 11.f);
  // Zero basis and zero minimum width let the field take what the icon leaves and shrink below the
  // width of a long query.
  return box.child(icon(ic::search, muted, 16))
      .child(ui::div().grow(1).shrink(1).basis(0).min_w(0).child(fields.friend_search.read().render()));
}

// Does not check the count itself: the caller leaves the card out when there are no free invites.
ui::Element Root::invites_card(std::size_t free_invites) {
  auto open = button("open-invites", "Открыть приглашения", {.size = 0, .kind = button_kind::secondary});
  open.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { open_invites(r); }));
  return ui::div()
      .id("invites-card")
      .flex_row()
      .flex_none()
      .items_center()
      .gap(16)
      .w_full()
      .padding(16)
      .rounded(12)
      .bg(ui::rgb(raised))
      .child(ui::div()
                 .flex_none()
                 .size(40)
                 .rounded(8)
                 .bg(ui::rgb(kTileBg))
                 .flex_row()
                 .items_center()
                 .justify_center()
                 .child(icon(ic::ticket, accent, 20)))
      .child(ui::div()
                 .flex_col()
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_w(0)
                 .gap(4)
                 .child(theme::t(theme::body_medium, primary, screens::home::invite_codes_text(free_invites)))
                 .child(theme::p(theme::caption, secondary,
                                 "По каждому можно позвать одного человека — он сразу станет вашим другом.")))
      .child(std::move(open));
}

// Builds the screen afresh from the snapshot and ui.friends_tab. The tab clicks only change that
// state and ask for a repaint; the next build then picks the matching body.
ui::Element Root::friends_screen(ui::Window& window) {
  const auto& s = *snapshot;
  const auto tab = ui.friends_tab;
  const std::size_t incoming = s.incoming.size();

  // Makes one tab button and its handler. The local names are captured by reference, which is fine
  // because the lambda is used only during this call; the click handlers outlive it and so take t
  // by value.
  auto tab_el = [&](const char* id, const char* label, float width, FriendsTab t, bool accent_tab,
                    std::optional<ui::Element> trailing) {
    const bool on = tab == t;
    // The accent tab has its own pair of looks, so selection is worked out within the pair: accent
    // or accent_selected, idle or selected.
    const std::uint8_t look = accent_tab ? (on ? tab_variant::accent_selected : tab_variant::accent)
                                         : (on ? tab_variant::selected : tab_variant::idle);
    auto e = wj_desktop::tab(id, label, look, std::move(trailing), width);
    if (t == FriendsTab::Add) {
      e.on_click(screens::with_root(*this, [](Root& r, ui::Window& w) { open_add(r, w); }));
    } else {
      e.on_click(screens::with_root(*this, [t](Root& r, ui::Window&) {
        r.ui.friends_tab = t;
        r.repaint();
      }));
    }
    return e;
  };
  // The requests tab grows from 80 to 104 when something has come in, to make room for the badge.
  // With nothing incoming it gets no badge at all rather than a zero.
  auto tabs = ui::div()
                  .flex_row()
                  .gap(4)
                  .child(tab_el("tab-online", "В сети", 72, FriendsTab::Online, false, std::nullopt))
                  .child(tab_el("tab-all", "Все", 56, FriendsTab::All, false, std::nullopt))
                  .child(tab_el("tab-requests", "Заявки", incoming ? 104 : 80, FriendsTab::Requests, false,
                                incoming ? std::optional(badge(incoming, true)) : std::nullopt))
                  .child(tab_el("tab-add", "Добавить", 96, FriendsTab::Add, true, std::nullopt));
  auto header = main_header({icon(ic::users, secondary, 20),
                             ui::div().w(64).child(theme::t(theme::heading, primary, "Друзья")),
                             ui::div().w(1).h(20).bg(ui::rgb(border)), std::move(tabs)});

  ui::Element body;
  // Online and All share one builder, which reads ui.friends_tab again to tell them apart.
  switch (tab) {
    case FriendsTab::Online:
    case FriendsTab::All:
      body = friends_list_body(window);
      break;
    case FriendsTab::Requests:
      body = requests_body(window);
      break;
    case FriendsTab::Add:
      body = add_friend_body(window);
      break;
  }
  // An invite sent from a friend's menu that failed with no invite dialog to show it in.
  if (ui.invite_failure && !ui.invite_failure->in_dialog)
    header = ui::div()
                 .flex_col()
                 .flex_none()
                 .w_full()
                 .child(std::move(header))
                 .child(ui::div().w_full().px(24).pt(16).child(
                     notice_without_icon(tone::error, ui.invite_failure->message).id("friends-notice")));
  return screens::home::screen("friends", sidebar_home(window), std::move(header), std::move(body));
}

// The frame for a screen with a sidebar: the sidebar keeps its own width and the column takes the
// rest. The zero minimum width lets the column get narrower than its content instead of pushing
// the layout wider than the window.
ui::Element screens::home::screen(std::string id, ui::Element sidebar, ui::Element header, ui::Element body) {
  return ui::div()
      .id(std::move(id))
      .flex_row()
      .grow(1)
      .h_full()
      .min_w(0)
      .child(std::move(sidebar))
      .child(ui::div()
                 .flex_col()
                 .grow(1)
                 .shrink(1)
                 .basis(0)
                 .min_w(0)
                 .h_full()
                 .child(std::move(header))
                 .child(std::move(body)));
}

// Online and All differ in more than the filter: Online has an empty state and counts the matches,
// while All adds the offline friends and perhaps the invites card.
ui::Element Root::friends_list_body(ui::Window& window) {
  const auto& s = *snapshot;
  // A stable sort, so the order within each group is kept: with B and D in rooms, A B C D becomes
  // B D A C. The comparison is true only when the first is in a room and the second is not, so two
  // friends of the same group count as equal, as the sort requires.
  auto in_room_first = [this](std::vector<const Contact*>& v) {
    std::stable_sort(v.begin(), v.end(), [this](const Contact* a, const Contact* b) {
      return friend_room(a->user.id).has_value() && !friend_room(b->user.id).has_value();
    });
  };
  // The scrolling container for both lists. The zero minimum height lets it shrink to the space
  // available, so that long lists scroll inside it.
  auto body = [](ui::Element&& e) {
    return std::move(e.id("friends-body")
                         .flex_col()
                         .grow(1)
                         .shrink(1)
                         .basis(0)
                         .min_h(0)
                         .w_full()
                         .px(24)
                         .pt(16)
                         .overflow_y_scroll());
  };

  if (ui.friends_tab == FriendsTab::Online) {
    const auto online = s.friends_online();
    // Tested before the search is applied. If friends are online but none matches the query, the
    // search box has to stay so that the query can be changed, and the label shows 0.
    if (online.empty()) {
      std::string text = "Когда друзья зайдут, они появятся здесь. Позвать новых можно кодами приглашения.";
      // With a single friend who is also the inviter, the text names that person, since the list
      // would otherwise look empty for no clear reason.
      if (s.friends.size() == 1 && s.invited_by && *s.invited_by == s.friends[0].user.id)
        text = "Вы здесь по приглашению: " + s.friends[0].user.display_name +
               " — уже в ваших друзьях. Появится здесь, когда зайдёт в сеть.";
      auto invite = button("empty-invite", "Позвать своих",
                           {.size = 1, .kind = button_kind::secondary, .icon = ic::ticket});
      invite.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { open_invites(r); }));
      return screens::home::empty_state(ic::users, "Сейчас никого нет в сети", text, std::move(invite));
    }
    std::vector<const Contact*> matching;
    for (const Contact* c : online)
      if (matches_search(c->user)) matching.push_back(c);
    in_room_first(matching);
    auto col = body(ui::div());
    col.child(search_box(window));
    col.child(screens::home::label("В сети — " + std::to_string(matching.size()), 40, 8));
    col.children(contact_rows(matching));
    // Rows bring the line above them, so the list is closed with one more below the last.
    return col.child(hline());
  }

  // Offline friends are kept apart so that they end up below everyone online, in snapshot order.
  std::vector<const Contact*> on, off;
  // The loop variable must stay a reference: its address is stored and has to point at the contact
  // in the snapshot, not at a copy that ends with the pass.
  for (const auto& c : s.friends)
    if (matches_search(c.user)) (c.online ? on : off).push_back(&c);
  // Sorted before the offline friends are appended; contact_rows shows no room for those, so a
  // presence entry must not lift them to the top.
  in_room_first(on);
  on.insert(on.end(), off.begin(), off.end());
  auto col = body(ui::div());
  col.child(search_box(window));
  // Counts the whole list whatever the search leaves, unlike the Online label: with 12 friends and
  // 2 matches this says 12.
  col.child(screens::home::label("Все друзья — " + std::to_string(s.friends.size()), 40, 8));
  col.children(contact_rows(on));
  col.child(hline());
  const std::size_t free_invites = screens::home::invites_counter(s);
  // The offer is for people with no friends or just one. It looks at the full list, not at the
  // matches, so a narrow search does not bring the card up.
  if (free_invites > 0 && s.friends.size() < 2) {
    col.child(ui::div().flex_none().h(24));
    col.child(invites_card(free_invites));
  }
  return col;
}

}  // namespace wj_desktop
