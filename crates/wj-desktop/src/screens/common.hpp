// What the screen files share: handlers that reach Root, and the palette's literal colours.
#pragma once

#include <cstdint>

#include "ui/element.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop::screens {

// A handler for any event that runs `f` with Root, if the window still has it.
template <class F>
auto with_root(const Root& r, F f) {
  return [weak = r.weak(), f](const auto&, ui::Window& w) {
    if (auto root = weak.upgrade()) f(root.get(), w);
  };
}

namespace colour {
inline constexpr std::uint32_t window = 0x1A1F28;
inline constexpr std::uint32_t raised = 0x222834;
inline constexpr std::uint32_t darkest = 0x0D1015;
inline constexpr std::uint32_t border = 0x2F3746;
inline constexpr std::uint32_t primary = 0xE9EDF3;
inline constexpr std::uint32_t secondary = 0xA6B0C0;
inline constexpr std::uint32_t muted = 0x7F8A9D;
inline constexpr std::uint32_t accent = 0x3CC8E6;
inline constexpr std::uint32_t accent_bg = 0x143540;
inline constexpr std::uint32_t danger = 0xF26D78;
}  // namespace colour

}  // namespace wj_desktop::screens
