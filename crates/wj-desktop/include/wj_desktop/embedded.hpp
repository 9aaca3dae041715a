// Files compiled into the program at build time (see cmake/embed_assets.cmake).
#pragma once

#include <array>
#include <string_view>

namespace wj_desktop::embedded {

// The 48 icon drawings in icon-number order, each an SVG document starting at its root element.
extern const std::array<std::string_view, 48> icon_documents;
// The icon set's licence text, printed for "--icon-license".
extern const std::string_view icon_license;
// Our application icon (SVG), used as the window icon.
extern const std::string_view window_icon_svg;

}  // namespace wj_desktop::embedded
