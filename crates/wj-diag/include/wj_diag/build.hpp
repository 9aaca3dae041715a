// Building a finished, scrubbed report from what a check gathered, and saving dated copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "wj_diag/report.hpp"
#include "wj_diag/scrub.hpp"

namespace wj_diag {

// What a caller (the core engine, or the window without a core) hands to build_report.
struct Inputs {
  std::string app_name;
  std::string app_version;
  std::string app_build;
  std::optional<RenderInfo> render;
  AudioInfo audio;
  std::optional<MediaSessionInfo> media;
  NetworkInfo network;
  UpdaterStatus updater;
  std::vector<std::filesystem::path> log_files;  // oldest first
};

inline constexpr std::size_t log_tail_lines = 200;
// Bytes read from the end of each log file: the log keeps its files near 1 MiB, and 200 lines
// fit well within this even from one file.
inline constexpr std::uint64_t log_read_limit = 4 << 20;
// Keys whose values the scrubber leaves alone: the time stamps and the updater's state tag.
inline constexpr std::string_view exempt_keys[] = {"generated_at", "last_check", "kind"};
inline constexpr std::string_view hidden_note = "скрыто: отчёт не прошёл чистку";

// Never fails: when the scrubbed report cannot be read back, a fallback that keeps only the time,
// the application, the system and the rendering parts is returned instead.
DiagReport build_report(Inputs inputs, const Scrubber& scrubber);

// This build's platform and the system's long version text ("?" when there is none).
OsInfo os_info();
// The same from the texts of os-release and the kernel release, either possibly missing.
OsInfo os_info_from(std::optional<std::string_view> os_release, std::optional<std::string_view> kernel);

// The last `limit` lines of the files in order; unreadable files are skipped silently.
std::vector<std::string> log_tail(std::span<const std::filesystem::path> files, std::size_t limit);

// Writes the report's text to folder/"diag-YYYYMMDD-HHMMSS.json" and returns that path. Missing
// folders are made private to the user (0700) and the file is readable by the user alone (0600):
// a report can still hold personal data that the scrubber did not recognise.
tl::expected<std::filesystem::path, std::error_code> save_copy(const DiagReport& report,
                                                               const std::filesystem::path& folder);

// The time now, in UTC, to the clock's precision.
wj_proto::Time now_utc();

}  // namespace wj_diag
