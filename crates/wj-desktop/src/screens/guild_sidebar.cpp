// The server sidebar: the server's name, its rooms and the voice bar's place.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::sidebar_guild(ui::Window& window, const GuildId& guild) {
  (void)window, (void)guild;
  return ui::div();
}

}  // namespace wj_desktop
