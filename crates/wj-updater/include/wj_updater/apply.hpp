// Swapping a staged release in under a watchdog, committing or undoing it, and the updater's
// step at every start of the client.
#pragma once

#include "wj_updater/os_error.hpp"
#include "wj_updater/updater.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace wj_updater::apply {

namespace fs = std::filesystem;

// Set by the watchdog for the program it starts; the value is the start marker's path.
inline constexpr const char* kConfirmEnv = "WJ_UPDATE_CONFIRM";
// Starts without a watchdog that a new version may make unconfirmed before it is rolled back.
inline constexpr std::uint32_t kMaxUnconfirmedRuns = 2;

// A start confirmation that waits for the window's first frame.
struct PendingConfirm {
  fs::path marker;
  std::string version;
  // (journal path, old copy path): only when no watchdog waits and this process must commit.
  std::optional<std::pair<fs::path, fs::path>> journal;

  // Writes the marker and, with a journal, finishes the update.
  tl::expected<void, OsError> confirm() &&;

  friend bool operator==(const PendingConfirm&, const PendingConfirm&) = default;
};

// What the start-up step tells the shell.
struct StartupOutcome {
  // Go on starting: log the messages, report the error, keep the confirmation for the first frame.
  struct Continue {
    std::vector<std::string> messages;
    std::optional<PendingConfirm> pending;
    std::optional<std::string> error;
  };
  // End this process now: another version has been started in its place (or failed to, as said).
  struct Exit {
    std::string message;
  };
  std::variant<Continue, Exit> form;

  bool is_exit() const { return std::holds_alternative<Exit>(form); }
  const Continue& cont() const { return std::get<Continue>(form); }
  const Exit& exit() const { return std::get<Exit>(form); }
};

// Replaces the program file: the previous one stays reachable as `old_path` (a hard link), the
// new one takes its name in one rename. At every moment `program` names a complete file.
tl::expected<void, OsError> swap_in(const fs::path& program, const fs::path& new_path,
                                    const fs::path& old_path);

}  // namespace wj_updater::apply
