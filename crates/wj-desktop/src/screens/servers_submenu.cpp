// The servers submenu beside a friend's menu.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::servers_submenu(const UserId& user) {
  (void)user;
  return ui::div();
}

}  // namespace wj_desktop
