// The server's member column.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::members_column(ui::Window& window, const GuildId& guild) {
  (void)window, (void)guild;
  return ui::div();
}

}  // namespace wj_desktop
