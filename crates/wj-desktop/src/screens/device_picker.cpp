// The device picker menu.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::device_picker(const Menu& menu) {
  (void)menu;
  return ui::div();
}

}  // namespace wj_desktop
