// The settings screen: navigation and the application page.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::settings_screen(SettingsPage page, ui::Window& window) {
  (void)page, (void)window;
  return ui::div().id("settings").size_full();
}

}  // namespace wj_desktop
