// The server sidebar: the server's name and menu, its voice rooms with who is in them, and the
// sidebars' foot.
#include <algorithm>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ConnectionStatus;
using wj_core::state::Contact;

namespace {

// Also the solid end of the fade over the room list, which blends into the sidebar because the two
// are one colour.
constexpr std::uint32_t kSidebar = 0x14181F;
constexpr std::uint32_t kOwnRoom = 0x2C3442;
// Used just for the text of the counter. Nothing here stops a click on a full room; a refusal
// arrives as a failed join.
constexpr unsigned kRoomCapacity = 10;

// What one person's row shows, worked out anew at each build. All marks start off, so missing data
// means no mark.
struct Marks {
  bool speaking = false;
  bool muted_for_me = false;
  bool mic_muted = false;
  bool deafened = false;
};

// Combines three sources: the local settings, the server's presence and the live speaking data.
// muted_for_me is set first because the speaking test depends on it.
Marks marks_of(const Root& r, const wj_proto::Guild& g, const Contact& m) {
  const auto& s = *r.snapshot;
  Marks k;
  k.muted_for_me = s.settings.local_mutes.contains(m.user.id);
  const bool me = s.user && s.user->id == m.user.id;
  if (me) {
    // The own marks follow the local settings before the server's presence catches up.
    k.mic_muted = s.settings.mic_muted;
    k.deafened = s.settings.deafened;
  } else {
    auto p = std::find_if(g.presence.begin(), g.presence.end(),
                          [&](const wj_proto::RoomPresence& e) { return e.user_id == m.user.id; });
    // Someone without a presence entry keeps both marks off.
    if (p != g.presence.end()) k.mic_muted = p->mic_muted, k.deafened = p->deafened;
  }
  // Speaking is shown only while connected, so old levels do not leave someone lit after the
  // connection drops. A person the user has muted is never shown as speaking, since nothing of
  // them is heard.
  if (s.connection.is<ConnectionStatus::Connected>() && !k.muted_for_me && r.speaking) {
    const auto& sp = *r.speaking;
    // The user's own voice is reported apart from the others' and counts only with the microphone
    // on; other people are looked up by id, and a missing entry means silence.
    if (me && sp.own && sp.own->speaking && !sp.mic_muted) {
      k.speaking = true;
    } else if (auto it = sp.remote.find(m.user.id); it != sp.remote.end() && it->second.speaking) {
      k.speaking = true;
    }
  }
  return k;
}

// The avatar and the name react differently: a muted microphone takes the speaking look off the
// avatar, while the name's colour follows the speaking mark alone.
ui::Element present_row(const Root& r, const wj_proto::Guild& g, const Contact& m) {
  const Marks k = marks_of(r, g, m);
  AvatarState look;
  look.speaking = k.speaking && !k.mic_muted;
  look.dimmed = k.muted_for_me;
  // The order of the tests does not matter for someone muted by the user: marks_of never sets
  // speaking for them, so they get the muted colour.
  const std::uint32_t name_colour = k.speaking ? primary : k.muted_for_me ? muted : secondary;
  auto row = ui::div()
                 .id("present-" + m.user.id.to_string())
                 .flex_row()
                 .flex_none()
                 .items_center()
                 .gap(8)
                 .w_full()
                 .h(32)
                 .px(8)
                 .child(avatar(m.user.display_name, m.user.login, 20, look))
                 .child(ui::div().grow(1).shrink(1).basis(0).min_w(0).child(
                     theme::t(theme::body, name_colour, m.user.display_name)
                         .id("present-name-" + m.user.id.to_string())
                         .text_ellipsis()));
  const std::string who = m.user.id.to_string();
  // The three marks are independent and can stand side by side. Their order is fixed, and the name
  // gives way with an ellipsis to leave them room.
  if (k.muted_for_me) row.child(icon(ic::volume_x, secondary, 14).id("present-volume-x-" + who));
  if (k.mic_muted) row.child(icon(ic::mic_off, danger, 14).id("present-mic-off-" + who));
  if (k.deafened) row.child(icon(ic::headphone_off, danger, 14).id("present-headphone-off-" + who));
  return row;
}

}  // namespace

// Stacks the header, the section title, the rooms and the foot in one fixed-width column. The
// rooms, or a filler when there are none, take the spare height, which keeps the foot at the
// bottom.
ui::Element Root::sidebar_guild(ui::Window& window, const GuildId& guild) {
  const auto& s = *snapshot;
  const auto* g = s.guild(guild);
  if (!g) return ui::div();
  const bool owner = s.is_owner(guild);
  const auto* open_guild = ui.menu ? std::get_if<menu_kind::Guild>(&ui.menu->kind) : nullptr;
  // Menus of other kinds, or of another server, do not count, so the arrow and the background
  // change just for this one.
  const bool menu_open = open_guild && open_guild->guild == guild;

  auto col = ui::div().id("sidebar-guild").flex_col().flex_none().w(256).h_full().bg(ui::rgb(kSidebar));

  auto head =
      ui::div()
          .id("guild-header")
          .flex_row()
          .flex_none()
          .w_full()
          .h(48)
          .items_center()
          .px(16)
          .cursor_pointer()
          .focusable(0)
          .focus_visible([](ui::StyleRef st) { st.shadow(focus_ring()); })
          .hover([](ui::StyleRef st) { st.bg(ui::rgb(raised)); })
          .child(ui::div().grow(1).shrink(1).basis(0).min_w(0).child(
              theme::t(theme::heading, primary, g->name).text_ellipsis()))
          .child(menu_open ? icon(ic::chevron_up, primary, 16) : icon(ic::chevron_down, secondary, 16));
  if (menu_open) head.bg(ui::rgb(raised));
  // The click looks at the menu as it is at that moment, not at menu_open from the build: if this
  // server's menu is open it closes, otherwise it opens here in place of any other. It opens at a
  // set point, not at the pointer.
  head.on_click(screens::with_root(*this, [guild](Root& r, ui::Window&) {
    const auto* open = r.ui.menu ? std::get_if<menu_kind::Guild>(&r.ui.menu->kind) : nullptr;
    if (open && open->guild == guild)
      r.ui.menu.reset();
    else
      r.ui.menu = Menu{menu_kind::Guild{guild}, {80, 84}, std::nullopt};
    r.repaint();
  }));
  col.child(std::move(head));
  col.child(hline());

  auto section = ui::div()
                     .flex_row()
                     .flex_none()
                     .w_full()
                     .h(40)
                     .items_center()
                     .pl(16)
                     .pr(12)
                     .pt(8)
                     .child(theme::t(theme::caption_medium, muted, "Голосовые комнаты"))
                     .child(spacer());
  // Only the owner sees the plus, in step with the text for an empty list, which mentions it to
  // the owner alone.
  if (owner) {
    auto add = ui::div().id("room-add").flex_none().cursor_pointer().child(icon(ic::plus, secondary, 16));
    add.tooltip(screens::shell::tip("Создать комнату"));
    add.on_click(screens::with_root(
        *this, [guild](Root& r, ui::Window& w) { r.open_dialog(dialog::CreateRoom{guild}, w); }));
    section.child(std::move(add));
  }
  col.child(std::move(section));

  if (!g->rooms.empty()) {
    // Zero basis and minimum height let the list shrink to the space left and scroll instead of
    // pushing the foot down. rooms_scroll records the position that the thumb and the fade below
    // are drawn from.
    auto list = ui::div()
                    .id("rooms")
                    .flex_col()
                    .gap(4)
                    .w_full()
                    .px(8)
                    .grow(1)
                    .shrink(1)
                    .basis(0)
                    .min_h(0)
                    .overflow_y_scroll()
                    .track_scroll(rooms_scroll);
    for (const auto& room : g->rooms) {
      const auto present = s.room_members(room.id);
      const std::size_t n = present.size();
      const bool own = s.voice && s.voice->room == room.id;
      // The mark is ignored for the room the user is in, so that its own background is not
      // replaced by the highlight.
      const bool forced = !own && ui.row_marks.room == room.id;
      auto row = ui::div()
                     .id("room-" + room.id.to_string())
                     .flex_row()
                     .flex_none()
                     .items_center()
                     .gap(8)
                     .w_full()
                     .h(36)
                     .px(8)
                     .rounded(8)
                     .focusable(0)
                     .cursor_pointer()
                     .focus_visible([](ui::StyleRef st) { st.shadow(focus_ring()); });
      // The user's own room gets a lasting background and no hover style, which would otherwise
      // cover it when the pointer passes.
      if (own)
        row.bg(ui::rgb(kOwnRoom));
      else
        row.hover([](ui::StyleRef st) { st.bg(ui::rgb(raised)); });
      if (forced) row.bg(ui::rgb(raised));
      // An empty room's name is pale unless the user is in it or it is marked; people in a room
      // make it stand out.
      const bool bright = own || forced || n > 0;
      row.child(icon(ic::volume_2, own ? accent : secondary, 16))
          .child(ui::div().grow(1).shrink(1).basis(0).min_w(0).child(
              theme::t(theme::body_medium, bright ? primary : secondary, room.name)
                  .id("room-name-" + room.id.to_string())
                  .text_ellipsis()));
      // Empty rooms have no counter; three people give "3 из 10". The fixed width and right
      // alignment line the counters up from row to row.
      if (n > 0)
        row.child(ui::div().flex_none().w(56).flex_row().justify_end().child(
            theme::t(theme::caption, own ? secondary : muted,
                     std::to_string(n) + " из " + std::to_string(kRoomCapacity))
                .id("room-count-" + room.id.to_string())));
      row.on_click(screens::with_root(*this, [id = room.id](Root& r, ui::Window&) { r.join_room(id); }));
      // The right-click menu is for the owner. It needs the pointer's position, so the handler is
      // written by hand with a weak handle and does nothing once the root is gone.
      if (owner) {
        row.on_mouse_down(ui::MouseButton::right,
                          [weak = weak(), id = room.id](const ui::MouseDownEvent& e, ui::Window&) {
                            if (auto root = weak.upgrade()) {
                              Root& r = root.get();
                              r.ui.menu = Menu{menu_kind::Room{id}, e.position, std::nullopt};
                              r.repaint();
                            }
                          });
      }
      list.child(std::move(row));
      // The block is added after the room's row, not inside it, so clicking a person does not join
      // the room. The left padding sets the people in under the room's name.
      if (n > 0) {
        auto block = ui::div().flex_col().flex_none().w_full().pl(28).pb(4);
        for (const Contact* m : present) block.child(present_row(*this, *g, *m));
        list.child(std::move(block));
      }
    }
    // Positioned so that the thumb and the fade, both absolute, are placed against this area. They
    // sit beside the list rather than in it, so they do not scroll away with the rooms.
    auto area = ui::div()
                    .id("rooms-area")
                    .relative()
                    .flex_col()
                    .grow(1)
                    .shrink(1)
                    .basis(0)
                    .min_h(0)
                    .child(std::move(list));
    if (auto thumb = scroll_thumb(rooms_scroll))
      area.child(
          ui::div().id("rooms-track").absolute().top(11).right(4).bottom(0).w(4).child(std::move(*thumb)));
    // Offsets are negative while scrolled down: what is left below is max + offset.
    if (rooms_scroll.max_offset().height + rooms_scroll.offset().y > 0.5f) {
      // With a maximum of 300 and an offset of -120 there are 180 left below, so the fade is
      // drawn; at -300 nothing is left and it goes. The half-pixel margin keeps rounding from
      // showing it at the very end.
      ui::LinearGradient fade;
      fade.angle_deg = 180;
      // Shifting by 8 bits turns 0xRRGGBB into 0xRRGGBBAA with zero alpha: 0x14181F becomes
      // 0x14181F00. Both ends share one colour, so only the opacity changes along the fade.
      fade.from = {ui::rgba((kSidebar << 8) | 0x00), 0};
      fade.to = {ui::rgb(kSidebar), 1};
      area.child(ui::div().id("rooms-fade").absolute().left(0).right(0).bottom(0).h(24).bg(fade));
    }
    col.child(std::move(area));
  } else {
    col.child(
        ui::div()
            .id("rooms-empty")
            .w_full()
            .px(16)
            .pt(24)
            .child(theme::p(theme::caption, muted,
                            owner ? "Комнат пока нет. Создайте первую — кнопкой «+» или в центре экрана."
                                  : "Комнат пока нет. Их создаёт владелец сервера.")));
    // Takes the height the room list would have filled; without it the update card and the user
    // panel would move up under the text.
    col.child(ui::div().grow(1).shrink(1).basis(0));
  }
  col.child(update_card(window));
  return col.child(user_panel(window));
}

}  // namespace wj_desktop
