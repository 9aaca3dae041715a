// The account page.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::account(ui::Window& window) {
  (void)window;
  return ui::div();
}

}  // namespace wj_desktop
