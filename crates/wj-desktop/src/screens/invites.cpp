// The invites screen.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::invites_screen(ui::Window& window) {
  return sidebar_home(window);
}

}  // namespace wj_desktop
