#include "wj_desktop/icons.hpp"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "ui/window.hpp"
#include "wj_desktop/embedded.hpp"

namespace wj_desktop {

tl::expected<std::optional<std::string_view>, std::string> Assets::load(std::string_view path) const {
  return icon_document(path);
}

std::vector<std::string> Assets::list(std::string_view prefix) const {
  return icon_paths_with_prefix(prefix);
}

ui::Element icon(std::uint8_t number, std::uint32_t colour, float size) {
  assert(number < icon_count);
  return ui::svg(icon_paths[number]).size(size).flex_none().text_color(ui::rgb(colour));
}

void set_dock_icon(ui::Window& window) {
  // The UI layer's application belongs to the main thread.
  if (ui::App::current() == nullptr) {
    std::fputs("set_dock_icon: UI main thread\n", stderr);
    std::abort();
  }
  // A failure leaves the default icon in place; nothing for the user to act on.
  (void)window.set_icon(embedded::window_icon_svg);
}

}  // namespace wj_desktop
