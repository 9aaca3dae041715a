/*
 * Binds the text input's keys, then four shell keys as one batch, and ties Quit to ending the app;
 * the other three actions get no handler here.
 */
#include "wj_desktop/actions.hpp"

#include <memory>
#include <string>
#include <vector>

#include "wj_desktop/applog.hpp"
#include "wj_desktop/input.hpp"

namespace wj_desktop {

// Registered while static objects are built, before main; this file is always linked because
// bind_keys lives here.
UI_ACTION(Quit);
UI_ACTION(FocusNext);
UI_ACTION(FocusPrev);
UI_ACTION(Cancel);

namespace {
ui::KeyBinding binding(std::string_view keys, std::unique_ptr<ui::Action> action) {
  auto b = ui::KeyBinding::make(keys, std::move(action));
  // A key text that fails to parse ends the process here, so b holds a value on the next line.
  if (!b) panic("key binding «" + std::string(keys) + "»: " + b.error());
  return std::move(*b);
}
}  // namespace

void bind_keys(ui::App& app) {
  TextInput::bind_keys(app);
  std::vector<ui::KeyBinding> bindings;
  bindings.push_back(binding("tab", ui::make_action<FocusNext>()));
  bindings.push_back(binding("shift-tab", ui::make_action<FocusPrev>()));
  bindings.push_back(binding("escape", ui::make_action<Cancel>()));
  bindings.push_back(binding("cmd-q", ui::make_action<Quit>()));
  app.bind_keys(std::move(bindings));
  // The handler holds app by reference, so app must outlive it.
  app.on_action<Quit>([&app](const Quit&) { app.quit(); });
}

}  // namespace wj_desktop
