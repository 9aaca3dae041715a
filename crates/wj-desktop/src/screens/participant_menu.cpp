// A participant's menu: volume and local mute.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::participant_menu(const Menu& menu) {
  (void)menu;
  return ui::div();
}

}  // namespace wj_desktop
