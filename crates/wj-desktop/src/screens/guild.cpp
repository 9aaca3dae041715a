// The server screen: sidebar, main column with the lobby or the room, member column.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::guild_screen(ui::Window& window, const GuildId& guild, float width, float height) {
  (void)window, (void)guild, (void)width, (void)height;
  return ui::div().id("guild-screen").flex_1().h_full();
}

}  // namespace wj_desktop
