// The server's member column: who is online, who is not, who owns the server.
#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::Contact;

namespace {

constexpr std::uint32_t kColumn = 0x14181F;

// What the rows of one build have in common. `guild` points into the snapshot and must not outlive
// the build, so click handlers take `id` instead. `me` is empty when the snapshot has no user.
struct RowCtx {
  bool owner;
  std::optional<UserId> me;
  const wj_proto::Guild* guild;
  GuildId id;
};

// The look follows the section the caller chose, not `m.online`. This matters for the user's own
// row, which is placed among the online ones whatever its flag says.
ui::Element member_row(Root& r, const RowCtx& cx, const Contact& m, bool offline_section) {
  // A marked row keeps the hover colour without the pointer over it, and the ring round the status
  // dot takes the same colour to blend with the row behind it.
  const bool forced = r.ui.row_marks.member == m.user.id;
  AvatarState look;
  look.dot_ring = forced ? raised : kColumn;
  if (offline_section)
    look.dimmed = true;
  else
    look.online = true;
  auto row =
      ui::div()
          .id("member-" + m.user.id.to_string())
          .flex_row()
          .flex_none()
          .items_center()
          .gap(12)
          .w_full()
          .h(40)
          .px(8)
          .rounded(8)
          .hover([](ui::StyleRef s) { s.bg(ui::rgb(raised)); })
          .child(avatar(m.user.display_name, m.user.login, 28, look))
          .child(ui::div().grow(1).shrink(1).basis(0).min_w(0).child(
              theme::t(theme::body, offline_section ? muted : primary, m.user.display_name).text_ellipsis()));
  if (forced) row.bg(ui::rgb(raised));
  if (cx.guild->owner_id == m.user.id) row.child(icon(ic::crown, 0xF2B84B, 14));
  // The menu is for the owner and is left off their own row, so owners cannot pick themselves for
  // removal.
  if (cx.owner && cx.me != m.user.id) {
    // The handler holds a weak handle and copies of the ids. If the root is gone by the time of
    // the click, the upgrade fails and nothing happens.
    row.on_mouse_down(ui::MouseButton::right, [weak = r.weak(), guild = cx.id, user = m.user.id](
                                                  const ui::MouseDownEvent& e, ui::Window&) {
      if (auto root = weak.upgrade()) {
        Root& rr = root.get();
        rr.ui.menu = Menu{menu_kind::Member{guild, user}, e.position, std::nullopt};
        rr.repaint();
      }
    });
  }
  return row;
}

ui::Element header(std::string id, std::string text, float height, float top) {
  return ui::div()
      .id(std::move(id))
      .flex_row()
      .flex_none()
      .items_center()
      .w_full()
      .h(height)
      .pt(top)
      .px(8)
      .child(theme::t(theme::caption_medium, muted, text));
}

}  // namespace

// Splits the members in one pass and draws the two sections from that split. A server missing from
// the snapshot gives a bare element without the column's width or background.
ui::Element Root::members_column(ui::Window& window, const GuildId& guild) {
  (void)window;
  const auto& s = *snapshot;
  const auto* g = s.guild(guild);
  if (!g) return ui::div();
  RowCtx cx{s.is_owner(guild), s.user ? std::optional<UserId>(s.user->id) : std::nullopt, g, guild};

  std::vector<const Contact*> online, offline;
  // The user's own row counts as online even if the server's flag lags behind. Of five members
  // with two flagged online and the user not among them, the headings say 3 and 2. Both groups
  // keep the order of the member list.
  for (const auto& m : g->members) (m.online || cx.me == m.user.id ? online : offline).push_back(&m);

  auto col = ui::div()
                 .id("members")
                 .flex_col()
                 .flex_none()
                 .w(240)
                 .h_full()
                 .bg(ui::rgb(kColumn))
                 .py(12)
                 .px(8)
                 .overflow_y_scroll();
  // The online heading is drawn even for a count of zero, while the offline one appears just when
  // someone is in it.
  col.child(header("members-online", "В сети — " + std::to_string(online.size()), 28, 0));
  for (const Contact* m : online) col.child(member_row(*this, cx, *m, false));
  if (!offline.empty()) {
    col.child(header("members-offline", "Не в сети — " + std::to_string(offline.size()), 36, 8));
    for (const Contact* m : offline) col.child(member_row(*this, cx, *m, true));
  }
  return col;
}

}  // namespace wj_desktop
