// The 48 embedded line icons: numbers, asset paths and documents. No UI dependency.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wj_desktop {

// Icon numbers, in alphabetical order of the file names.
namespace ic {
// These values are zero-based positions in `icon_paths` and in `embedded::icon_documents`, so the
// three lists must stay in the same order. For example, `chevron_down` is 3, and `icon_paths[3]`
// is "icons/chevron-down.svg". Inserting a name in the middle means renumbering every later
// constant and moving the entries of both arrays with it. Zero is a real icon, so a zeroed icon
// field selects this one; "no icon" has to be written as `none`.
inline constexpr std::uint8_t activity = 0;
inline constexpr std::uint8_t arrow_left = 1;
inline constexpr std::uint8_t check = 2;
inline constexpr std::uint8_t chevron_down = 3;
inline constexpr std::uint8_t chevron_right = 4;
inline constexpr std::uint8_t chevron_up = 5;
inline constexpr std::uint8_t circle_check = 6;
inline constexpr std::uint8_t clock = 7;
inline constexpr std::uint8_t copy = 8;
inline constexpr std::uint8_t cpu = 9;
inline constexpr std::uint8_t crown = 10;
inline constexpr std::uint8_t download = 11;
inline constexpr std::uint8_t ellipsis = 12;
inline constexpr std::uint8_t eye = 13;
inline constexpr std::uint8_t globe = 14;
// The hyphen of the file name counts in the sort and comes before any letter, so "headphone-off"
// precedes "headphones", just as "user-x" precedes "users".
inline constexpr std::uint8_t headphone_off = 15;
inline constexpr std::uint8_t headphones = 16;
inline constexpr std::uint8_t house = 17;
inline constexpr std::uint8_t info = 18;
inline constexpr std::uint8_t laptop = 19;
inline constexpr std::uint8_t loader_circle = 20;
inline constexpr std::uint8_t lock = 21;
inline constexpr std::uint8_t log_out = 22;
inline constexpr std::uint8_t mic = 23;
// The order compares names without ".svg": "mic" is a prefix of "mic-off" and comes first. Sorting
// full file names by byte would swap the two, because '-' sorts before '.'.
inline constexpr std::uint8_t mic_off = 24;
inline constexpr std::uint8_t monitor = 25;
inline constexpr std::uint8_t package = 26;
inline constexpr std::uint8_t pencil = 27;
inline constexpr std::uint8_t play = 28;
inline constexpr std::uint8_t plus = 29;
inline constexpr std::uint8_t refresh_cw = 30;
inline constexpr std::uint8_t search = 31;
inline constexpr std::uint8_t send = 32;
inline constexpr std::uint8_t settings = 33;
inline constexpr std::uint8_t signal = 34;
inline constexpr std::uint8_t signal_low = 35;
inline constexpr std::uint8_t signal_medium = 36;
inline constexpr std::uint8_t ticket = 37;
inline constexpr std::uint8_t trash_2 = 38;
inline constexpr std::uint8_t triangle_alert = 39;
inline constexpr std::uint8_t user_plus = 40;
inline constexpr std::uint8_t user_round = 41;
inline constexpr std::uint8_t user_x = 42;
inline constexpr std::uint8_t users = 43;
inline constexpr std::uint8_t volume_2 = 44;
inline constexpr std::uint8_t volume_x = 45;
inline constexpr std::uint8_t wifi_off = 46;
// The highest valid index, `icon_count` - 1. An icon added after it takes 48, and `icon_count`
// grows with it.
inline constexpr std::uint8_t x = 47;
// Components that take an optional icon use this for none.
inline constexpr std::uint8_t none = 255;
}  // namespace ic

// Sets the length of `icon_paths`. Too many paths fail to compile, but too few leave empty entries
// at the end without an error. The array in embedded.hpp spells its 48 out separately, so both
// must change together. `none` (255) lies outside this range and must be ruled out before a number
// is used as an index.
inline constexpr std::size_t icon_count = 48;

// "icons/" + name + ".svg", by icon number.
inline constexpr std::array<std::string_view, icon_count> icon_paths = {
    "icons/activity.svg",      "icons/arrow-left.svg", "icons/check.svg",        "icons/chevron-down.svg",
    "icons/chevron-right.svg", "icons/chevron-up.svg", "icons/circle-check.svg", "icons/clock.svg",
    "icons/copy.svg",          "icons/cpu.svg",        "icons/crown.svg",        "icons/download.svg",
    "icons/ellipsis.svg",      "icons/eye.svg",        "icons/globe.svg",        "icons/headphone-off.svg",
    "icons/headphones.svg",    "icons/house.svg",      "icons/info.svg",         "icons/laptop.svg",
    "icons/loader-circle.svg", "icons/lock.svg",       "icons/log-out.svg",      "icons/mic.svg",
    "icons/mic-off.svg",       "icons/monitor.svg",    "icons/package.svg",      "icons/pencil.svg",
    "icons/play.svg",          "icons/plus.svg",       "icons/refresh-cw.svg",   "icons/search.svg",
    "icons/send.svg",          "icons/settings.svg",   "icons/signal.svg",       "icons/signal-low.svg",
    "icons/signal-medium.svg", "icons/ticket.svg",     "icons/trash-2.svg",      "icons/triangle-alert.svg",
    "icons/user-plus.svg",     "icons/user-round.svg", "icons/user-x.svg",       "icons/users.svg",
    "icons/volume-2.svg",      "icons/volume-x.svg",   "icons/wifi-off.svg",     "icons/x.svg",
};

// The document of an icon path (exact, case-sensitive); nothing for any other path.
std::optional<std::string_view> icon_document(std::string_view path);
// The icon paths that start with `prefix`, in icon-number order.
std::vector<std::string> icon_paths_with_prefix(std::string_view prefix);

}  // namespace wj_desktop
