// The invite-to-server dialog.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

std::vector<ui::Element> Root::invite_dialog(ui::Window& window) {
  (void)window;
  return {};
}

}  // namespace wj_desktop
