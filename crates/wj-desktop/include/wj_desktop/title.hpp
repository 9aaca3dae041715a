// The title strip at the top of the client's and the installer's borderless windows.
#pragma once

#include "ui/element.hpp"

namespace wj_desktop {

// 32 px high, full width, the window's drag area, with the mark and the product name centred.
// With `window_buttons` it paints three grey circles where the window buttons sit (screenshots).
ui::Element title_bar(bool window_buttons);

}  // namespace wj_desktop
