// The command line and the program's fixed texts.
#include <SDL.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "ui/app.hpp"
#include "wj_desktop/embedded.hpp"
#include "wj_desktop/program.hpp"
#include "wj_desktop/startup.hpp"

namespace wj_desktop {

namespace {

// Accepts the text only if the whole of it is a number: from_chars stops at the first character it
// can't use, and the end check then turns "800px" down. It also reads "inf" and "nan", so callers
// must check the range.
std::optional<float> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Options that take a value, and where it goes.
template <class T>
void put(std::optional<T>& slot, const std::string& value) {
  slot = T(value);
}

}  // namespace

// Splits at the first x, so "1280x720" gives 1280 and 720, while "800x600x2" fails because "600x2"
// is not a number. Fractions pass; both sides must lie in 1 to 16384.
std::optional<std::pair<float, float>> parse_size(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_float(text.substr(0, x));
  auto h = parse_float(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  // A window needs a real size: no NaN, no infinity, nothing the renderer cannot hold.
  for (float v : {*w, *h})
    if (!std::isfinite(v) || v < 1 || v > 16384) return std::nullopt;
  return std::pair{*w, *h};
}

// Reads from left to right and stops at the first deciding argument: --version or --icon-license
// wins over whatever follows it, but a bad argument before it gives BadUsage. A repeated option
// overwrites its earlier value.
Parsed parse_args(std::span<const std::string> args) {
  Args out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--version") return ShowVersion{};
    if (a == "--icon-license") return ShowIconLicense{};
    if (a == "--open-diagnostics") {
      out.open_diagnostics = true;
      continue;
    }
    static const char* const with_value[] = {"--screen",   "--shot",     "--size",     "--shots",
                                             "--server",   "--pin",      "--audio-in", "--audio-out",
                                             "--data-dir", "--autopilot"};
    bool known = false;
    for (const char* o : with_value) known = known || a == o;
    // An unknown argument and a known option with nothing after it end the same way; this check
    // also keeps the read of the next argument in bounds.
    if (!known || i + 1 >= args.size()) return BadUsage{};
    // The next argument is taken as the value whatever it looks like: "--shot --version" stores
    // "--version" as the shot.
    const std::string& v = args[++i];
    if (a == "--screen") {
      out.screen = v;
    } else if (a == "--shot") {
      put(out.shot, v);
    } else if (a == "--size") {
      out.size = parse_size(v);
      if (!out.size) return BadUsage{};
    } else if (a == "--shots") {
      put(out.shots, v);
    } else if (a == "--server") {
      out.server = v;
    } else if (a == "--pin") {
      out.pin = v;
    } else if (a == "--audio-in") {
      put(out.audio_in, v);
    } else if (a == "--audio-out") {
      put(out.audio_out, v);
    } else if (a == "--data-dir") {
      put(out.data_dir, v);
    } else {
      // Only --autopilot is left here. A name added to with_value needs its own branch above, or
      // its value lands in this slot.
      put(out.autopilot, v);
    }
  }
  // --screen and --shot are valid only as a pair; --size is not tied to them here.
  if (out.screen.has_value() != out.shot.has_value()) return BadUsage{};
  return out;
}

std::string usage_text(std::string_view program_name) {
  return fmt::format(
      "usage: {} [--version | --icon-license | --open-diagnostics | --screen <кадр> [--size WxH] --shot "
      "<png> | "
      "--shots <каталог>]\n"
      "       сборка для разработки: [--server <url> --pin <hex>] [--audio-in <wav> --audio-out <wav>] "
      "[--data-dir <каталог>] [--autopilot <файл>]\n",
      program_name);
}

std::string version_line(std::string_view version) {
  // The renderer the UI layer gets first; SDL lists its drivers without opening anything.
  std::string renderer = "software";
  SDL_RendererInfo info;
  // The order matters: info is uninitialised until SDL fills it, so its name is read only after
  // success. Otherwise "software" stays.
  if (SDL_GetNumRenderDrivers() > 0 && SDL_GetRenderDriverInfo(0, &info) == 0 && info.name)
    renderer = info.name;
  return fmt::format("{} {} ({}, {} {}, backend=sdl2-{}+cairo)\n", kProgramName, version, kProductName,
                     ui::layer_name(), ui::layer_version(), renderer);
}

std::string icon_license_text() {
  return fmt::format("Иконки: набор Lucide (https://lucide.dev), лицензия ISC\n\n{}", embedded::icon_license);
}

std::optional<std::filesystem::path> default_data_dir(const char* xdg_data_home, const char* home) {
  // An empty or relative value counts as unset and falls through to the home folder, which must be
  // absolute too, so the result never depends on the working directory.
  if (xdg_data_home && *xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute())
    return std::filesystem::path(xdg_data_home) / kProgramName;
  if (!home || !*home || !std::filesystem::path(home).is_absolute()) return std::nullopt;
  return std::filesystem::path(home) / ".local" / "share" / kProgramName;
}

std::optional<std::filesystem::path> default_data_dir() {
  // Kept in a local because the call below borrows its c_str pointer.
  const auto home = user_home();
  return default_data_dir(std::getenv("XDG_DATA_HOME"), home ? home->c_str() : nullptr);
}

std::string device_label() {
  return fmt::format("Linux · \"{}\"", kPlatformKey);
}

}  // namespace wj_desktop
