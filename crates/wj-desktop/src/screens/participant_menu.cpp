// A participant's menu: volume and local mute.
#include <algorithm>
#include <cmath>
#include <memory>

#include "common.hpp"
#include "wj_desktop/room.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;

namespace {

constexpr std::uint32_t kMutedFill = 0x46516A;

std::uint8_t look(const Menu& m, std::size_t index) {
  return m.highlighted == index ? menu_item_state::highlighted : menu_item_state::normal;
}

// A user with no entry in the settings plays at 100 percent, so a missing key and a stored 100
// look the same to callers.
std::uint32_t stored_volume(const wj_core::AppState& s, const UserId& user) {
  auto it = s.settings.volumes.find(user);
  return it == s.settings.volumes.end() ? 100 : it->second;
}

}  // namespace

// Turns a pointer's x into a volume from 0 to 200 percent in steps of 5. Positions beyond either
// end of the knob's travel are clamped, so a press on the slider's outer 8 px gives exactly 0 or
// 200. Halfway along the travel t is 0.5, which gives 100, the middle of the scale.
std::uint32_t screens::room::volume_at(float pointer_x, float slider_left) {
  // The knob's centre runs from 8 px into the slider over its width less the knob.
  const float travel = slider_width - 16;
  float t = (pointer_x - (slider_left + 8)) / travel;
  t = std::clamp(t, 0.f, 1.f);
  const auto percent = static_cast<std::uint32_t>(std::lround(t * 200.f));
  // Integer division drops to the step below rather than the nearest one: t of 0.43 gives 86, then
  // 17 * 5 = 85.
  return percent / 5 * 5;
}

// Builds the menu from the current snapshot, looking the participant up by id each time, so volume
// and mute state follow the latest snapshot instead of the moment the menu was opened.
ui::Element Root::participant_menu(const Menu& m) {
  const auto& s = *snapshot;
  const UserId user = std::get<menu_kind::Participant>(m.kind).user;
  const auto rows = s.voice_participants();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.user_id == user; });
  auto panel = menu(menu_width::participant);
  // The participant may have left the room while the menu was open. The bare panel is returned
  // then, and everything below may dereference row.
  if (row == rows.end()) return panel;
  // The check of s.voice comes first because the guild is read through it. The kick entry relies
  // on this too: owner being true implies that s.voice is set.
  const bool owner = s.voice && s.is_owner(s.voice->guild);

  // The fixed width and right alignment keep the caption beside it still while the value changes
  // between texts of different length, such as "5 %" and "200 %".
  auto label_value = ui::div().flex_row().justify_end().w(72).flex_none();
  if (row->locally_muted)
    label_value.child(theme::t(theme::caption_medium, secondary, "заглушён"));
  else
    label_value.child(theme::t(theme::caption_medium, primary, std::to_string(row->volume) + " %"));
  auto label = ui::div()
                   .flex_row()
                   .items_center()
                   .child(theme::t(theme::caption_medium, secondary, "Громкость для меня"))
                   .child(spacer())
                   .child(std::move(label_value));

  // The volume comes from where the slider was drawn: the frame may have moved the panel away from
  // the anchor to keep it inside the window. A value is sent only when it differs from the one
  // stored (or last sent from this frame), since every change rewrites the settings file.
  ui::BoundsHandle drawn;
  // Shared because set_from is copied into both the press and the move handler. With a plain
  // optional each copy would remember its own last value, and a move right after a press could
  // send the same volume again.
  auto last_sent = std::make_shared<std::optional<std::uint32_t>>();
  // The handlers hold a weak reference to the root and a copy of the user id, so they neither keep
  // the root alive nor point into this frame's rows. Until the slider has been placed there is no
  // left edge to measure from, and the call does nothing.
  auto set_from = [weak = weak(), user, drawn, last_sent](float x) {
    auto root = weak.upgrade();
    if (!root || !drawn.placed()) return;
    Root& r = root.get();
    const std::uint32_t percent = screens::room::volume_at(x, drawn.bounds().left());
    // Before the first send the comparison is with the snapshot, afterwards with last_sent,
    // because the snapshot may lag behind a drag. With 100 stored, dragging to 105 sends 105,
    // further moves at 105 send nothing, and going back to 100 is sent again.
    if (percent == last_sent->value_or(stored_volume(*r.snapshot, user))) return;
    // Checked before last_sent is written, so a value that could not be sent is not remembered as
    // sent.
    if (!r.core) return;
    r.core->set_volume(user, percent);
    *last_sent = percent;
  };
  auto slider_box =
      ui::div()
          .id("volume-slider")
          .flex_none()
          .w(screens::room::slider_width)
          .cursor_pointer()
          .track_bounds(drawn)
          .child(slider(row->locally_muted ? kMutedFill : accent, 0.5f, screens::room::slider_width,
                        float(row->volume) / 200.f))
          .on_mouse_down(ui::MouseButton::left,
                         [set_from](const ui::MouseDownEvent& e, ui::Window&) { set_from(e.position.x); })
          .on_mouse_move([set_from, drawn](const ui::MouseMoveEvent& e, ui::Window&) {
            // A move counts as a drag when the left button is held and the pointer is still over
            // the slider. Leaving its bounds stops the changes at the last value sent.
            if (e.pressed != ui::MouseButton::left || !drawn.bounds().contains(e.position)) return;
            set_from(e.position.x);
          });

  auto scale_label = [](const char* text) { return theme::t(theme::caption, secondary, text); };
  // The middle label's box spans 84 to 140, so its centre is at 112. The last box ends at 176 + 48
  // = 224, exactly twice that, which puts "100 %" halfway along the scale.
  auto scale = ui::div()
                   .relative()
                   .flex_none()
                   .w(screens::room::slider_width)
                   .h(16)
                   .child(scale_label("0").absolute().left(0).top(0))
                   .child(ui::div().absolute().left(84).top(0).w(56).flex_row().justify_center().child(
                       scale_label("100 %")))
                   .child(ui::div().absolute().left(176).top(0).w(48).flex_row().justify_end().child(
                       scale_label("200 %")));
  auto volume = ui::div()
                    .flex_col()
                    .gap(8)
                    .w_full()
                    .padding(8)
                    .child(std::move(label))
                    .child(std::move(slider_box))
                    .child(std::move(scale));

  // Captured by the click below, so the command asks for the opposite of what the entry's text
  // showed, even if the state has changed since.
  const bool muted = row->locally_muted;
  auto mute = menu_item(muted ? "pm-unmute" : "pm-mute", muted ? ic::volume_2 : ic::volume_x,
                        muted ? "Вернуть звук" : "Заглушить для себя", look(m, 0), false, ic::none);
  mute.on_click(screens::with_root(*this, [user, muted](Root& r, ui::Window&) {
    if (r.core) r.core->set_local_mute(user, !muted);
    r.ui.menu.reset();
    r.repaint();
  }));
  panel.child(menu_head(row->display_name, row->login))
      .child(hline())
      .child(std::move(volume))
      .child(hline())
      .child(std::move(mute));
  // Index 1 follows the mute entry's index 0. These numbers are compared with the menu's
  // highlighted index, so they must match the order in which the entries are added.
  if (owner) {
    auto kick = menu_item("pm-kick", ic::user_x, "Исключить с сервера", look(m, 1), true, ic::none);
    kick.on_click(screens::with_root(*this, [guild = s.voice->guild, user](Root& r, ui::Window& w) {
      r.open_dialog(dialog::Kick{guild, user}, w);
    }));
    panel.child(std::move(kick));
  }
  return panel;
}

}  // namespace wj_desktop
