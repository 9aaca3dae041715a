// The program wj-desktop: its command line, its fixed texts and its normal start.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wj_desktop {

inline constexpr std::string_view kProgramName = "wj-desktop";
inline constexpr std::string_view kProductName = "Tavrin";
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Args {
  std::optional<std::string> screen;
  std::optional<std::filesystem::path> shot;
  std::optional<std::pair<float, float>> size;
  std::optional<std::filesystem::path> shots;
  std::optional<std::string> server;
  std::optional<std::string> pin;
  std::optional<std::filesystem::path> audio_in;
  std::optional<std::filesystem::path> audio_out;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> autopilot;
  bool open_diagnostics = false;
};

// What the command line asks for; the informational options end the reading at once.
struct ShowVersion {};
struct ShowIconLicense {};
struct BadUsage {};
using Parsed = std::variant<Args, ShowVersion, ShowIconLicense, BadUsage>;

// The arguments after the program path, read strictly from left to right.
Parsed parse_args(std::span<const std::string> args);
// "WxH": split at the first lower-case x; both halves finite numbers from 1 to 16384.
std::optional<std::pair<float, float>> parse_size(std::string_view text);

// The two usage lines for standard error.
std::string usage_text(std::string_view program_name);
// "wj-desktop 0.1.5 (Tavrin, wj-ui 0.2.0, backend=sdl2-opengl+cairo)": the UI layer's own name and
// version, and a line break.
std::string version_line(std::string_view version);
// A header line naming the icon set, an empty line, then its licence.
std::string icon_license_text();

// Where the data lives without --data-dir: $XDG_DATA_HOME when absolute, else ~/.local/share, joined
// with the program's name; none without a home folder.
std::optional<std::filesystem::path> default_data_dir(const char* xdg_data_home, const char* home);
std::optional<std::filesystem::path> default_data_dir();

// The device label the server shows for this client's sessions: Linux · "linux-x86_64".
std::string device_label();

// The whole program; `version` is this build's client version.
int run_program(int argc, char** argv, std::string_view version);

}  // namespace wj_desktop
