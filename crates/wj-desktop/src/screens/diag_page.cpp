// The diagnostics page.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::diag(bool narrow, ui::Window& window) {
  (void)narrow, (void)window;
  return ui::div();
}

}  // namespace wj_desktop
