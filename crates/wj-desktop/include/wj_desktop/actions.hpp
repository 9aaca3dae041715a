// The application's four keyboard actions and the key bindings of the whole program.
#pragma once

#include <string_view>

#include "ui/app.hpp"

namespace wj_desktop {

#define WJ_APP_ACTION(T)                                        \
  struct T {                                                    \
    static constexpr std::string_view name = "wj_desktop::" #T; \
    friend bool operator==(const T&, const T&) { return true; } \
  }
WJ_APP_ACTION(Quit);
WJ_APP_ACTION(FocusNext);
WJ_APP_ACTION(FocusPrev);
WJ_APP_ACTION(Cancel);
#undef WJ_APP_ACTION

// The text field's bindings, then "tab", "shift-tab", "escape" and "cmd-q" (Ctrl+Q here) for the
// whole window, and the application-wide handler of Quit.
void bind_keys(ui::App& app);

}  // namespace wj_desktop
