// The voice room view: participant tiles and the voice bar.
#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "wj_desktop/icons.hpp"
#include "wj_desktop/room.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;
using wj_core::state::ConnectionStatus;
using wj_core::state::MediaStatus;
using wj_core::state::VoiceParticipant;

namespace {

constexpr std::uint32_t kHover = 0x2C3442;
constexpr std::uint32_t kOutline = 0x46516A;
constexpr std::uint32_t kBar = 0x14181F;
constexpr std::uint32_t kSuccess = 0x3DD68C;
constexpr std::uint32_t kWarning = 0xF2B84B;

}  // namespace

namespace screens::room {

// Width left for the room after the 72 px rail, a 256 px column and, when shown, the 240 px member
// column. A window of 1280 leaves 952, or 712 with the members.
float content_width(float window_width, bool member_column) {
  return window_width - 72 - 256 - (member_column ? 240.f : 0.f);
}

// Chooses columns first, then tile width, height and avatar size, each from the one before. Five
// people at w 952 and height 800 get 4 columns and 2 rows. The width comes to 223 and is cut to
// 216, the height to 305 and is cut to 0.75 * 216 = 162, which selects the 64 px avatar.
Grid grid(std::size_t n, float w, float height) {
  Grid g;
  const std::size_t most = n <= 3 ? (w >= 540 ? 3 : 2) : (w >= 560 ? 4 : 3);
  // An empty room still gets one column. This keeps the divisions below defined and lets the loop
  // that lays out the rows advance by at least one.
  g.columns = n == 0 ? 1 : std::min(n, most);
  // Division rounded up: 5 people in 4 columns give (5 + 3) / 4 = 2 rows. The outer maximum keeps
  // one row for an empty room.
  g.rows = std::max<std::size_t>(1, (n + g.columns - 1) / g.columns);
  // Taking 12 off the width and another 12 off each share leaves a 12 px gap between tiles and at
  // both sides. The result is floored, so a row does not exceed w unless the minimum width
  // applies.
  g.tile_width = std::floor((w - 12) / float(g.columns) - 12);
  g.tile_width = std::min(std::max(g.tile_width, 96.f), n <= 3 ? 288.f : 216.f);
  g.tile_height = std::floor((height - 166) / float(g.rows) - 12);
  // The cap comes first and the minimum second, so 96 wins when they conflict. A 96 px wide tile
  // would be capped at 72 and is raised to 96. Rows that no longer fit because of this are reached
  // by scrolling the grid.
  g.tile_height = std::max(std::min(g.tile_height, 0.75f * g.tile_width), 96.f);
  g.avatar = g.tile_height >= 200 ? 88 : g.tile_height >= 160 ? 64 : g.tile_height >= 112 ? 48 : 36;
  return g;
}

// Dims the tiles and stills the speaking rings. Plain Offline is not busy, unlike OfflineUntil.
bool link_busy(const ConnectionStatus& gateway) {
  return gateway.is<ConnectionStatus::Connecting>() || gateway.is<ConnectionStatus::Reconnecting>() ||
         gateway.is<ConnectionStatus::OfflineUntil>();
}

// Offline counts as enabled here, so the voice bar works in a state where the user panel, which
// requires Connected, has its buttons disabled.
bool controls_enabled(const ConnectionStatus& gateway) {
  return gateway.is<ConnectionStatus::Offline>() || gateway.is<ConnectionStatus::Connected>();
}

// Decides whether a participant's avatar shows the speaking ring. The user's own level comes from
// speaking.own and everyone else's from the map by user id, where a missing entry means silence. A
// busy link, a local mute or a muted microphone hides the ring even while sound is reported.
bool ring(const VoiceParticipant& row, const wj_core::Speaking& speaking, bool busy) {
  bool quiet;
  if (row.is_self) {
    quiet = !(speaking.own && speaking.own->speaking) || speaking.mic_muted;
  } else {
    auto it = speaking.remote.find(row.user_id);
    quiet = it == speaking.remote.end() || !it->second.speaking;
  }
  quiet = quiet || busy || row.locally_muted;
  return !quiet && !row.mic_muted;
}

// Checks run from the outermost layer inwards: the gateway link, then the media link, then the
// round-trip time. An earlier problem hides the later ones. The third value is the signal level, 0
// for the best and 2 for the worst, and is left empty while there is no working connection to
// measure.
Status status(const ConnectionStatus& gateway, const wj_core::state::VoiceState& voice) {
  if (gateway.is<ConnectionStatus::Connecting>() || gateway.is<ConnectionStatus::Reconnecting>())
    return {"Переподключение…", kWarning, std::nullopt};
  if (gateway.is<ConnectionStatus::OfflineUntil>()) return {"Нет связи с сервером", danger, std::nullopt};
  switch (voice.media) {
    case MediaStatus::Connecting:
      return {"Подключение звука…", kWarning, std::nullopt};
    case MediaStatus::Reconnecting:
      return {"Звук восстанавливается…", kWarning, std::nullopt};
    case MediaStatus::Connected:
      break;
  }
  // Connected but not yet measured: the text makes no claim about quality, and the signal shows
  // the best level until a time arrives.
  if (!voice.rtt_ms) return {"Связь есть", kSuccess, 0};
  const double rtt = *voice.rtt_ms;
  const std::string ms = std::to_string(std::llround(rtt)) + " мс";
  // The limits apply to the unrounded time, while the text shows it rounded. A value of 150.4
  // therefore reads as 150 ms but already counts as medium.
  if (rtt <= 150) return {"Связь хорошая · " + ms, kSuccess, 0};
  if (rtt <= 300) return {"Связь средняя · " + ms, kWarning, 1};
  return {"Связь плохая · " + ms, danger, 2};
}

}  // namespace screens::room

// Lays out header, tile grid and voice bar for one frame. All sizes follow from the window size
// passed in and from whether the member column is shown, not from measuring drawn elements, so the
// thresholds below refer to the computed content width w.
ui::Element Root::room_view(ui::Window& window, const GuildId& guild, std::optional<ui::Element> invite,
                            ui::Element members_toggle, float width, float height) {
  (void)window, (void)guild;
  namespace rm = screens::room;
  const auto& s = *snapshot;
  if (!s.voice) return ui::div().id("room-view");  // the server screen calls only while in voice
  const auto& voice = *s.voice;
  // A named local, so that the reference below has something to bind to for the whole build when
  // no levels are available. No remote participant then gets a speaking ring.
  const wj_core::Speaking no_levels;
  const wj_core::Speaking& levels = speaking ? *speaking : no_levels;

  // Stays empty if the room or its guild is not in the snapshot. The view is still drawn, so the
  // controls and the leave button remain within reach.
  std::string room_name;
  if (const auto* g = s.room_guild(voice.room))
    for (const auto& r : g->rooms)
      if (r.id == voice.room) room_name = r.name;
  const auto* voice_guild = s.guild(voice.guild);
  const std::string guild_name = voice_guild ? voice_guild->name : std::string();

  const auto rows = s.voice_participants();
  const std::size_t n = rows.size();
  const float w = rm::content_width(width, ui.room_members_shown);
  const bool busy = rm::link_busy(s.connection);
  const bool enabled = rm::controls_enabled(s.connection);
  const rm::Grid g = rm::grid(n, w, height);
  // Points into ui.menu and is null unless a participant's menu is open. It is used just during
  // this build, to outline the tile the menu belongs to.
  const auto* menu_for = ui.menu ? std::get_if<menu_kind::Participant>(&ui.menu->kind) : nullptr;

  // ---- Header ----
  std::vector<ui::Element> head{
      icon(ic::volume_2, secondary, 20),
      title_with_sub(theme::heading, room_name, std::to_string(n) + " из " + std::to_string(rm::capacity),
                     muted),
      spacer()};
  if (invite) head.push_back(std::move(*invite));
  head.push_back(std::move(members_toggle));

  // ---- Tiles ----
  auto tile_of = [&](const VoiceParticipant& row) {
    const std::string uid = row.user_id.to_string();
    const bool hovered = ui.row_marks.tile_hover == row.user_id;
    auto tile = ui::div()
                    .id("tile-" + uid)
                    .relative()
                    .flex_none()
                    .size(g.tile_width, g.tile_height)
                    .rounded(12)
                    .bg(ui::rgb(hovered ? kHover : raised));
    if ((menu_for && menu_for->user == row.user_id) || ui.row_marks.tile_highlight == row.user_id)
      tile.border(1).border_color(ui::rgb(kOutline));
    if (busy) tile.opacity(0.45f);

    AvatarState look;
    look.speaking = rm::ring(row, levels, busy);
    look.dimmed = row.locally_muted;
    const float a = g.avatar;
    // The avatar is centred and then moved up by 12 px to make room for the name strip. In a tile
    // of 216 by 162 with a 64 px avatar, left is 76 and top is 98 / 2 - 12 = 37.
    tile.child(avatar(row.display_name, row.login, a, look)
                   .absolute()
                   .left((g.tile_width - a) / 2)
                   .top(std::round((g.tile_height - a) / 2 - 12)));
    // The worded chip needs a tile at least 200 px wide. Narrower tiles still show the local mute
    // through the icon in the strip and the dimmed avatar.
    if (g.tile_width >= 200 && row.locally_muted)
      tile.child(chip("Заглушён для себя", tone::neutral, ic::volume_x).absolute().left(12).top(12));

    auto name = ui::div().flex_row().items_center().gap(8).grow(1).shrink(1).basis(0).min_w(0).child(
        theme::t(theme::body_medium, primary, row.display_name).text_ellipsis().min_w(0).shrink(1));
    if (row.is_self && g.tile_width >= 144)
      name.child(theme::t(theme::body, secondary, "(вы)").whitespace_nowrap().flex_none());
    // The strip is 24 px high and starts 36 px above the bottom edge, which leaves a 12 px margin
    // below it, equal to the margins at its sides. The name shrinks with an ellipsis, so the state
    // icons after it keep their place.
    auto strip = ui::div()
                     .absolute()
                     .left(12)
                     .top(g.tile_height - 36)
                     .w(g.tile_width - 24)
                     .h(24)
                     .flex_row()
                     .items_center()
                     .gap(8)
                     .child(std::move(name));
    if (row.locally_muted) strip.child(icon(ic::volume_x, secondary, 16));
    if (row.mic_muted) strip.child(icon(ic::mic_off, danger, 16));
    if (row.deafened) strip.child(icon(ic::headphone_off, danger, 16));
    tile.child(std::move(strip));
    if (w < 900) tile.tooltip(screens::shell::tip(row.display_name));

    // The user's own tile has no hover style, pointer cursor or menu, since volume and local mute
    // concern other people.
    if (!row.is_self) {
      tile.hover([](ui::StyleRef st) { st.bg(ui::rgb(kHover)); }).cursor_pointer();
      // Used by both the left click and the right press, so it copies the user id and holds the
      // root weakly. If the root has gone by then, the event is ignored.
      auto open = [weak = weak(), user = row.user_id](ui::Point at) {
        if (auto root = weak.upgrade()) {
          Root& r = root.get();
          // Replaces any menu already open, so a click on a second tile moves the menu there. The
          // position is the pointer's, and no entry is highlighted at first.
          r.ui.menu = Menu{menu_kind::Participant{user}, at, std::nullopt};
          r.repaint();
        }
      };
      tile.on_click([open](const ui::ClickEvent& e, ui::Window&) { open(e.up.position); });
      tile.on_mouse_down(ui::MouseButton::right,
                         [open](const ui::MouseDownEvent& e, ui::Window&) { open(e.position); });
    }
    return tile;
  };

  // A minimum height of 100 percent centres the tiles while they fit and lets the column grow past
  // the area when they do not, at which point the parent scrolls.
  auto column = ui::div()
                    .flex_col()
                    .flex_none()
                    .min_h(ui::pct(100))
                    .w_full()
                    .items_center()
                    .justify_center()
                    .py(12)
                    .gap(12);
  // Fills the rows from left to right. With 5 people in 4 columns the first row takes indices 0 to
  // 3 and the second index 4, where the minimum with n stops the inner loop. The column centres
  // the shorter last row.
  for (std::size_t at = 0; at < n; at += g.columns) {
    auto line = ui::div().flex_row().flex_none().gap(12);
    for (std::size_t i = at; i < std::min(n, at + g.columns); ++i) line.child(tile_of(rows[i]));
    column.child(std::move(line));
  }
  auto grid_area = ui::div()
                       .id("voice-grid")
                       .grow(1)
                       .shrink(1)
                       .basis(0)
                       .min_h(0)
                       .w_full()
                       .overflow_x_hidden()
                       .overflow_y_scroll()
                       .child(std::move(column));

  // ---- Voice bar ----
  const rm::Status st = rm::status(s.connection, voice);
  // Both ends of the bar get this same width, which keeps the buttons between them in the middle.
  // At w 952 the formula gives 394, limited to 300; at 500 it gives 168; at 300 it gives 68,
  // raised to 92.
  const float side = std::clamp((w - 164) / 2, 92.f, 300.f);
  auto left = ui::div().flex_row().items_center().gap(12).w(side).flex_none();
  if (w >= 600) {
    auto box = ui::div()
                   .flex_row()
                   .flex_none()
                   .size(40)
                   .rounded(8)
                   .bg(ui::rgb(raised))
                   .items_center()
                   .justify_center();
    // The box is drawn even without a signal level, so the texts beside it do not shift when the
    // connection drops or comes back.
    if (st.signal) box.child(signal(*st.signal, 20));
    left.child(std::move(box));
  }
  auto texts = ui::div().flex_col().min_w(0);
  if (w >= 600)
    texts.child(title_with_sub(theme::body_medium, room_name, guild_name, muted));
  else
    texts.child(theme::t(theme::body_medium, primary, room_name).text_ellipsis());
  texts.child(theme::t(theme::caption, st.colour, st.text).text_ellipsis());
  left.child(std::move(texts));

  const bool mic_muted = s.settings.mic_muted, deafened = s.settings.deafened;
  // Builds one button from a flag: the icon shows the present state and the tooltip names what a
  // click would do. When controls are disabled the icon still follows the flag, but the red
  // variant gives way to the disabled one.
  auto toggle = [&](const char* id, std::uint8_t ic_on, std::uint8_t ic_off, bool off, std::string tip_on,
                    std::string tip_off) {
    auto b = enabled
                 ? icon_button(id, off ? ic_off : ic_on, off ? icon_variant::danger : icon_variant::plain,
                               primary, kHover, 44)
                 : icon_button(id, off ? ic_off : ic_on, icon_variant::disabled, std::nullopt, kHover, 44);
    b.tooltip(screens::shell::tip(off ? std::move(tip_off) : std::move(tip_on)));
    return b;
  };
  auto mic = toggle("bar-mic", ic::mic, ic::mic_off, mic_muted, "Выключить микрофон", "Включить микрофон");
  auto deaf =
      toggle("bar-deaf", ic::headphones, ic::headphone_off, deafened, "Выключить звук", "Включить звук");
  // As in the user panel, the missing handler is what makes a disabled button inert.
  if (enabled) {
    // Each acts on the flag of this frame's snapshot; the next snapshot redraws the button.
    mic.on_click(screens::with_root(*this, [mic_muted](Root& r, ui::Window&) {
      if (r.core) r.core->set_mic_muted(!mic_muted);
    }));
    deaf.on_click(screens::with_root(*this, [deafened](Root& r, ui::Window&) {
      if (r.core) r.core->set_deafened(!deafened);
    }));
  }
  auto middle = ui::div()
                    .flex_row()
                    .grow(1)
                    .shrink(1)
                    .basis(0)
                    .items_center()
                    .justify_center()
                    .gap(12)
                    .child(std::move(mic))
                    .child(std::move(deaf));
  auto leave = button("leave-room", w >= 600 ? "Выйти из комнаты" : "Выйти",
                      {.size = 1, .kind = button_kind::danger, .icon = ic::log_out});
  // Attached without checking enabled, so the room can be left even while the connection is being
  // restored.
  leave.on_click(screens::with_root(*this, [](Root& r, ui::Window&) { r.leave_room(); }));
  auto right = ui::div().flex_row().items_center().justify_end().w(side).flex_none().child(std::move(leave));
  auto bar = ui::div()
                 .flex_row()
                 .items_center()
                 .w_full()
                 .h(72)
                 .px(24)
                 .bg(ui::rgb(kBar))
                 .child(std::move(left))
                 .child(std::move(middle))
                 .child(std::move(right));

  // The header and bar keep their own height and the grid area, which starts from a zero basis,
  // takes the rest. A crowded room therefore scrolls inside the grid and does not push the bar out
  // of the window.
  return ui::div()
      .id("room-view")
      .flex_col()
      .grow(1)
      .shrink(1)
      .basis(0)
      .min_w(0)
      .h_full()
      .child(main_header(head))
      .child(std::move(grid_area))
      .child(ui::div().flex_col().flex_none().w_full().child(hline()).child(std::move(bar)));
}

}  // namespace wj_desktop
