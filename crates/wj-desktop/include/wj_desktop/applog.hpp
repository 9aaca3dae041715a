// The application log, the crash handler and the one way the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace wj_desktop {

namespace applog {

enum class Level : std::uint8_t { Info, Error };

inline constexpr std::uint64_t kRotateLimit = 1048576;
inline constexpr std::string_view kFileName = "wj-desktop.log";
inline constexpr std::string_view kBackupName = "wj-desktop.1.log";

// Opens (creating it and its folders, owner-only) the log in `log_dir` and makes it the process's
// log. A failure leaves a log without a file: lines are then dropped.
void init(const std::filesystem::path& log_dir);
// One line "time LEVEL message"; never fails. Without init the line goes to standard error.
void write(Level level, std::string_view message);
inline void info(std::string_view message) {
  write(Level::Info, message);
}
inline void error(std::string_view message) {
  write(Level::Error, message);
}
// One line on the way out of the process: the log's lock is waited for only briefly and standard
// error never blocks.
void write_last(Level level, std::string_view message);
// The backup, then the current file.
std::vector<std::filesystem::path> files(const std::filesystem::path& log_dir);

// "2026-03-01 07:05:09Z".
std::string format_time(std::chrono::system_clock::time_point t);
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view message);

// Tests: hold the log's lock as a failing thread would.
std::unique_lock<std::mutex> hold_lock_for_test();
// Tests: forget the installed log (closing its file).
void reset_for_test();

}  // namespace applog

// Installs the crash handler for uncaught exceptions, fatal signals and panic(). It writes
// "паника: …" to the log and the description to "last-crash.txt" in `data_dir`, then ends the
// process with status 1 without running static destructors.
void install_panic_hook(std::optional<std::filesystem::path> data_dir);

// A fatal program error with its source location; runs the crash handler (or, when none is
// installed, prints the description and ends with status 1).
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// "panicked at file:line:column:" and, with a message, a line feed and the message.
std::string crash_description(std::string_view location, std::string_view message);

// The largest crash file read at start; a larger one counts as unreadable.
inline constexpr std::size_t kCrashNoteLimit = 64 * 1024;

// Reads the previous run's crash note once: the first line of "last-crash.txt", at most 200
// characters; the file is deleted. None when it is missing, unreadable, not a regular file or larger
// than kCrashNoteLimit; it is then left as it is.
std::optional<std::string> take_crash_note(const std::filesystem::path& data_dir);

// The normal end of the process: the log is on disk already (every line is written unbuffered);
// standard streams are flushed, then _exit, so no static destructor runs under threads that are
// still working.
[[noreturn]] void end_process(int status);

}  // namespace wj_desktop
