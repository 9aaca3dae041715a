// Starting another copy of the program: detached from our terminal and session, with nothing of
// ours but the three standard streams (and those on the null device).
#pragma once

#include "wj_updater/os_error.hpp"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wj_updater::detail {

// `confirm_marker` set: the child finds it in WJ_UPDATE_CONFIRM; unset: the variable is left out.
tl::expected<pid_t, OsError> spawn_program(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           const std::optional<std::string>& confirm_marker);

// Running: none. Ended: how, as a text. The question failed: the error.
tl::expected<std::optional<std::string>, OsError> poll_child(pid_t pid);

// Kills and reaps; results ignored.
void kill_and_reap(pid_t pid);

}  // namespace wj_updater::detail
