// The sound page: device pickers, the own microphone level, noise and echo switches.
#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

using namespace screens::colour;

namespace {

// Shared by meter_lit and the drawn meter, so the number of lit segments and the number shown have
// the same scale.
constexpr unsigned kSegments = 40;
// The widest the page gets; sound narrows it when page_room reports less.
constexpr float kPage = 720;

// One builder serves both directions: input picks the id, the caption, the icon and the device
// list that the opened menu is asked for.
ui::Element picker(Root& r, bool input, float width) {
  const char* id = input ? "pick-mic" : "pick-out";
  auto e = ui::div().id(id).flex_none().w(width).child(
      select(std::string(id) + "-box", input ? "Микрофон" : "Динамики", r.device_name(input),
             input ? ic::mic : ic::headphones, std::nullopt));
  // Written out here because it needs the click position, which the callbacks passed to with_root
  // do not receive. The weak handle makes a click do nothing once the root is gone.
  e.on_click([weak = r.weak(), input](const ui::ClickEvent& ev, ui::Window&) {
    if (auto root = weak.upgrade()) {
      Root& rr = root.get();
      // The menu opens relative to the pointer, 160 px to the left and 24 px below: a click at
      // 500, 200 puts it at 340, 224.
      const ui::Point at{ev.up.position.x - 160, ev.up.position.y + 24};
      rr.ui.menu = Menu{menu_kind::DevicePick{input}, at, std::nullopt};
      rr.repaint();
    }
  });
  return e;
}

}  // namespace

// Maps -60 to 0 dB linearly onto the segments and rounds to the nearest: -60 gives 0, -45 gives
// 10, -30 gives 20 and 0 gives 40. No level at all also gives 0.
unsigned screens::settings::meter_lit(std::optional<float> db) {
  if (!db) return 0;
  float x = (*db + 60.f) / 60.f * float(kSegments);
  // The negated comparison matters: x <= 0 would be false for NaN and let it through to lround.
  // Both clamps have to come before the cast, because a negative value does not fit an unsigned
  // result.
  if (!(x > 0.f)) x = 0.f;  // NaN lights nothing
  if (x > float(kSegments)) x = float(kSegments);
  return static_cast<unsigned>(std::lround(x));
}

// Looks through the snapshot's devices of the wanted direction, for the stored id if there is one
// and otherwise for the system default, and returns the first match's name.
std::string Root::device_name(bool input) const {
  const auto& settings = snapshot->settings;
  const auto& stored = input ? settings.input_device : settings.output_device;
  for (const auto& d : snapshot->devices) {
    if (d.input != input) continue;
    if (stored ? d.id == *stored : d.is_default) return d.name;
  }
  // Reached when no device matched. A stored choice that is not in the list, such as an unplugged
  // headset, shows its raw id, so the setting remains visible; without one the general system
  // caption is used.
  return stored ? *stored : std::string("Как в системе");
}

// Draws the page from the snapshot's settings. The switches keep no state of their own: a click
// passes the new value to the core, and what is shown comes from the settings read at the next
// build.
ui::Element Root::sound(ui::Window& window) {
  // 720 px, or less where the smallest windows leave less room, so no control is cut off.
  const float page = std::min(kPage, screens::settings::page_room(window.viewport_size().width));
  // Two pickers and the 16 px gap between them fill the page exactly: 720 gives 352 each.
  const float picker_width = (page - 16) / 2;
  // Whole-pixel segments with 3 px gaps, of which there are 39. At 720 px, (720 - 117) / 40 is
  // 15.075 and becomes 15; at 396 px it is 6.975 and becomes 6. Rounding down keeps the meter from
  // running wider than the page.
  const float segment = std::min(15.f, std::floor((page - 3 * (kSegments - 1)) / kSegments));
  const auto& settings = snapshot->settings;
  // Stays empty unless there is speaking data with an own entry. The meter then lights nothing and
  // the caption explains when a level can be seen.
  std::optional<float> own;
  if (speaking && speaking->own) own = speaking->own->db;

  // The segment index is the numeric value of wj_core::Noise in both directions, so the three
  // labels have to stay in the order of that enum.
  auto noise = segmented("noise", {"Выкл", "Обычное", "Сильное"}, static_cast<std::size_t>(settings.noise),
                         [this](std::size_t i) -> std::function<void(ui::Window&)> {
                           return [weak = weak(), i](ui::Window&) {
                             if (auto root = weak.upgrade(); root && root->core)
                               root->core->set_noise(static_cast<wj_core::Noise>(i));
                           };
                         });
  const bool echo_on = settings.echo_cancellation;
  auto echo = toggle("echo", echo_on);
  // The click sends the opposite of the value that was drawn. Without a core it does nothing.
  echo.on_click(screens::with_root(*this, [echo_on](Root& r, ui::Window&) {
    if (r.core) r.core->set_echo_cancellation(!echo_on);
  }));

  auto test = button("test-sound", "Проверить звук",
                     {.width = std::nullopt,
                      .size = 1,
                      .kind = button_kind::secondary,
                      .state = demo ? button_state::normal : button_state::disabled,
                      .icon = ic::play});

  return ui::div()
      .id("settings-sound")
      .flex_col()
      .gap(24)
      .w(page)
      .child(theme::t(theme::display, primary, "Звук"))
      .child(ui::div()
                 .flex_row()
                 .gap(16)
                 .child(picker(*this, true, picker_width))
                 .child(picker(*this, false, picker_width)))
      .child(ui::div()
                 .flex_col()
                 .gap(8)
                 .w_full()
                 .child(ui::div()
                            .flex_row()
                            .child(theme::t(theme::caption_medium, secondary, "Уровень микрофона"))
                            .child(spacer())
                            .child(theme::t(theme::caption, muted,
                                            own ? "Скажите что-нибудь — полоска должна доходить до середины"
                                                : "Уровень виден, пока вы в комнате")
                                       .id("level-caption")))
                 .child(meter(kSegments, screens::settings::meter_lit(own), segment).id("level-meter")))
      .child(hline())
      .child(ui::div()
                 .flex_col()
                 .gap(12)
                 .w_full()
                 .child(screens::settings::set_row("Шумоподавление", std::nullopt, std::move(noise)))
                 .child(theme::p(theme::caption, secondary,
                                 "Обычное убирает ровный шум: вентилятор, улицу за окном. Сильное глушит ещё "
                                 "клавиатуру и голоса рядом, но добавляет около 10 мс задержки и заметно "
                                 "нагружает процессор.")))
      .child(hline())
      .child(screens::settings::set_row(
          "Эхоподавление", "Нужно, если звук идёт из колонок. В наушниках можно выключить.", std::move(echo)))
      .child(hline())
      .child(
          ui::div()
              .flex_col()
              .gap(12)
              .w_full()
              .child(ui::div()
                         .flex_row()
                         .child(theme::t(theme::body_medium, primary, "Громкость вывода"))
                         .child(spacer())
                         .child(theme::t(theme::body_medium, primary, std::to_string(ui.output_volume) + " %")
                                    .id("output-volume")))
              .child(slider(accent, std::nullopt, page, float(ui.output_volume) / 100.f)))
      .child(ui::div().flex_row().child(std::move(test)));
}

}  // namespace wj_desktop
