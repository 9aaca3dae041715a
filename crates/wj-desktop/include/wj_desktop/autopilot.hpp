// The scripted UI driver: a plain-text script of commands run against the live window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "ui/entity.hpp"
#include "ui/executor.hpp"
#include "ui/window.hpp"
#include "wj_core/core.hpp"

namespace wj_desktop {

class Root;
struct AppCtx;

namespace autopilot {

// ---- Script text (driver_parse.cpp) ----

// The script's lines: split at line feeds, a carriage return before one removed, trimmed; empty
// lines and "#" comments left out.
std::vector<std::string> script_lines(std::string_view text);

// A line's command word and its trimmed argument text (empty without a space).
struct Command {
  std::string word;
  std::string arg;
};
Command split_command(std::string_view line);

// The longest wait or sleep a script may ask for.
inline constexpr double kMaxSeconds = 86400;

// "type": the field name and the text (empty without a space).
struct TypeArgs {
  std::string field;
  std::string text;
};
TypeArgs parse_type(std::string_view arg);
// "press": the action name and its argument.
struct PressArgs {
  std::string action;
  std::string arg;
};
PressArgs parse_press(std::string_view arg);
// "wait": seconds, condition, argument; the usage text when the seconds are not a finite decimal
// number from 0 to 86400.
struct WaitArgs {
  std::chrono::milliseconds limit{};
  std::string condition;
  std::string arg;
};
tl::expected<WaitArgs, std::string> parse_wait(std::string_view arg);
struct WaitFileArgs {
  std::chrono::milliseconds limit{};
  std::string path;
};
tl::expected<WaitFileArgs, std::string> parse_waitfile(std::string_view arg);
// "sleep": milliseconds, at most 86400 s; the usage text otherwise.
tl::expected<std::chrono::milliseconds, std::string> parse_sleep(std::string_view arg);
// Seconds as the driver reads them: a decimal number, finite, 0 to 86400.
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text);
// An unsigned decimal integer; the parser's message ("пустой текст", "недопустимая цифра",
// "слишком большое число") otherwise.
tl::expected<std::uint64_t, std::string> parse_count(std::string_view text);
// `start` plus `limit`, held at the clock's end instead of running over.
std::chrono::steady_clock::time_point deadline(std::chrono::steady_clock::time_point start,
                                               std::chrono::milliseconds limit);

// Whether the named field is a masked one.
bool masked_field(std::string_view name);
// The line as it may be shown: the text of a "type" into a masked field is replaced by "***".
std::string shown_line(std::string_view line);

// ---- Running (driver.cpp, driver_ops.cpp) ----

// The first friend with that login, else the first member with it in the guilds, in order.
std::optional<wj_core::UserId> user_by_login(const wj_core::AppState& snapshot, std::string_view login);

// What the snapshot's per-action table says, for a wait that ran out.
std::string action_table(const wj_core::AppState& snapshot);

tl::expected<void, std::string> set_text(Root& root, std::string_view field, std::string_view text);
tl::expected<void, std::string> press(Root& root, std::string_view action, std::string_view arg,
                                      ui::Window& window);
tl::expected<bool, std::string> check(const Root& root, std::string_view condition, std::string_view arg);

// The running script: its lines, the main window and its root.
struct Driver {
  std::vector<std::string> lines;
  std::size_t index = 0;
  ui::WindowHandle window;
  ui::WeakEntity<Root> root;
  std::shared_ptr<const AppCtx> ctx;
};

// Reads the script and starts the driver on the UI executor; an unreadable script ends the
// process with status 2.
void start(const std::filesystem::path& script, ui::WindowHandle window, ui::WeakEntity<Root> root,
           std::shared_ptr<const AppCtx> ctx);

}  // namespace autopilot
}  // namespace wj_desktop
