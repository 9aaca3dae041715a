// The device picker menu: the system default, then every device of one direction.
#include "common.hpp"
#include "wj_desktop/screens.hpp"

namespace wj_desktop {

ui::Element Root::device_picker(const Menu& m) {
  const bool input = std::get<menu_kind::DevicePick>(m.kind).input;
  const auto& settings = snapshot->settings;
  const auto& current = input ? settings.input_device : settings.output_device;

  std::vector<std::pair<std::optional<std::string>, std::string>> rows;
  rows.emplace_back(std::nullopt, "Как в системе");
  for (const auto& d : snapshot->devices)
    if (d.input == input) rows.emplace_back(d.id, d.name);

  auto panel = menu(menu_width::device_pick);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [device, name] = rows[i];
    auto item = menu_item(std::string("dev-") + (input ? "true" : "false") + "-" + std::to_string(i),
                          input ? ic::mic : ic::headphones, name, menu_item_state::normal, false,
                          device == current ? ic::check : ic::none);
    item.on_click(screens::with_root(*this, [input, device](Root& r, ui::Window&) {
      if (r.core) {
        // The other direction as stored now, not as it was when the menu opened.
        const auto& now = r.snapshot->settings;
        if (input)
          r.core->set_devices(device, now.output_device);
        else
          r.core->set_devices(now.input_device, device);
      }
      r.ui.menu.reset();
      r.repaint();
    }));
    panel.child(std::move(item));
  }
  return panel;
}

}  // namespace wj_desktop
