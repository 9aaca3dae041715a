// The picture left of the sign-in pages: rings around a speaking avatar, friends on orbits.
#include <cmath>

#include "common.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop {

namespace {

// Draws the fixed 520 by 768 picture beside the sign-in pages, from two constant tables. The rings
// share the centre (260, 384) but are given by their top-left corners: the first is 180 + 160 / 2
// = 260 across and 304 + 80 = 384 down. Each orbiter's radius is half the diameter of one of the
// three outer rings, so a ring and its avatars must be changed together, and orbit_position must
// keep the same centre.
struct Ring {
  float left, top, diameter, opacity;
};
constexpr Ring kRings[] = {
    {180, 304, 160, 0.55f}, {122, 246, 276, 0.34f}, {64, 188, 392, 0.20f}, {6, 130, 508, 0.12f}};

struct Orbiter {
  const char* initials;
  float radius, degrees, size;
  std::uint32_t colour;
};
constexpr Orbiter kOrbiters[] = {{"ОК", 138, -38, 44, 0xE2B36B}, {"ДМ", 138, 152, 44, 0xA99BF0},
                                 {"ЕС", 196, 62, 36, 0xB3D46A},  {"ИП", 196, -128, 36, 0xF0A05A},
                                 {"АВ", 254, 30, 28, 0xEE8A78},  {"НЛ", 254, -62, 28, 0xEE8A78},
                                 {"ТР", 254, 118, 28, 0xF0A05A}};

}  // namespace

// Gives the top-left corner of a square of side s whose middle lies on the orbit. Angles grow
// clockwise, as y points down: radius 138, -38 degrees and size 44 give 260 + 108.7 - 22, rounded
// to 347, and 277 down.
ui::Point screens::auth::orbit_position(float r, float degrees, float s) {
  const float theta = degrees * 0.017453292f;
  return {std::round(260.f + r * std::cos(theta) - s / 2), std::round(384.f + r * std::sin(theta) - s / 2)};
}

ui::Element screens::auth::art() {
  auto stage = ui::div().id("art-stage").relative().flex_none().w(520).h(768);
  for (const Ring& ring : kRings) {
    stage.child(ui::div()
                    .absolute()
                    .left(ring.left)
                    .top(ring.top)
                    .size(ring.diameter)
                    .rounded(9999)
                    .border(1.5f)
                    .border_color(ui::rgb(colour::accent))
                    .opacity(ring.opacity));
  }
  stage.child(ui::div().absolute().left(228).top(352).child(
      avatar_with("МС", 0xE58FB4, AvatarState{.speaking = true}, 64)));
  int i = 0;
  for (const Orbiter& o : kOrbiters) {
    const ui::Point at = orbit_position(o.radius, o.degrees, o.size);
    stage.child(ui::div()
                    .id("art-avatar", i++)
                    .absolute()
                    .left(at.x)
                    .top(at.y)
                    .child(avatar_with(o.initials, o.colour, AvatarState{}, o.size)));
  }
  // A window lower than the stage clips it here, while the name is placed against this outer
  // column and so keeps its distance from the top.
  return ui::div()
      .id("art")
      .relative()
      .flex_row()
      .grow(0)
      .shrink(0)
      .items_center()
      .justify_center()
      .w(520)
      .h_full()
      .bg(ui::rgb(colour::darkest))
      .overflow_hidden()
      .child(std::move(stage))
      .child(
          ui::div().absolute().left(48).top(40).child(theme::t(theme::display, colour::primary, "Tavrin")));
}

}  // namespace wj_desktop
