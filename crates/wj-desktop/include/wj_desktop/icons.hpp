// The embedded icons as the UI layer's asset source, the icon element and the window icon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ui/app.hpp"
#include "ui/element.hpp"
#include "wj_desktop/icon_table.hpp"

namespace wj_desktop {

// Serves the 48 icon documents; any other path gives no data (not an error).
class Assets final : public ui::AssetSource {
 public:
  tl::expected<std::optional<std::string_view>, std::string> load(std::string_view path) const override;
  std::vector<std::string> list(std::string_view prefix) const override;
};

// The icon `number` (0 to 47; callers test for ic::none first) as a size × size drawing
// tinted with `colour` (0xRRGGBB); it neither grows nor shrinks in a flex row.
ui::Element icon(std::uint8_t number, std::uint32_t colour, float size);

// Gives the window our application icon. Main thread only: anywhere else the program stops.
// When the icon cannot be made the window keeps the system's default.
void set_dock_icon(ui::Window& window);

}  // namespace wj_desktop
