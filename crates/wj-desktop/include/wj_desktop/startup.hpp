// Starting at log-in: the question's marker file and the login item, which on Linux is an XDG
// autostart entry "$XDG_CONFIG_HOME/autostart/wj-desktop.desktop" (else ~/.config/autostart).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace wj_desktop {

// The user's home folder: HOME when set (only when absolute), else the account's own home; none
// without either. The data folder and the login item both live under it.
std::optional<std::filesystem::path> user_home();

}  // namespace wj_desktop

namespace wj_desktop::startup {

// True when the start-at-login question is to be shown: no answer remembered and the login item
// not enabled.
bool should_ask(const std::filesystem::path& data_dir);
// Creates the data directory and writes "1" to its "startup-choice".
tl::expected<void, std::error_code> remember(const std::filesystem::path& data_dir);

namespace system {

inline constexpr std::string_view kFailed = "Проверьте, что Tavrin.app установлен в папке «~/Applications».";

// Where the entry lives and which program it starts; no folder without a home.
struct Place {
  std::filesystem::path autostart_dir;
  std::filesystem::path program;
  std::filesystem::path entry() const { return autostart_dir / "wj-desktop.desktop"; }
};
// From XDG_CONFIG_HOME when absolute, else the user's home joined with ".config", and the running
// program's path.
Place place();

// The entry exists, parses, starts this program and is not switched off.
bool enabled(const Place& place);
bool enabled();

// Switches the login item; a message for the user when that failed, none on success or when
// nothing had to change. Only an entry that starts this program is ever removed.
std::optional<std::string> set(bool on, const Place& place);
std::optional<std::string> set(bool on);

}  // namespace system

// Desktop Entry helpers.
// A program path with a `%` is started through the shell, the path handed over as its $0.
inline constexpr std::string_view kShell = "/bin/sh";
inline constexpr std::string_view kShellExec = "exec \"$0\"";
// The Exec= value that starts `program` with no arguments; none when the path cannot be written
// safely (control characters, not UTF-8).
std::optional<std::string> exec_value(std::string_view program);
// The "[Desktop Entry]" group's keys with their string escapes undone; none when it is malformed
// or the group is missing.
std::optional<std::map<std::string, std::string>> read_desktop_entry(std::string_view text);
// Splits an Exec= value (escapes already undone) into its arguments; none when malformed.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

}  // namespace wj_desktop::startup
