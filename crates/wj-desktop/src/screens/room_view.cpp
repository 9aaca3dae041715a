// The voice room view: participant tiles and the voice bar.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::room_view(ui::Window& window, const GuildId& guild, std::optional<ui::Element> invite,
                            ui::Element members_toggle, float width, float height) {
  (void)window, (void)guild, (void)invite, (void)members_toggle, (void)width, (void)height;
  return ui::div().id("room-view");
}

}  // namespace wj_desktop
