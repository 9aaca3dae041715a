#pragma once

#include "wj_updater/os_error.hpp"

#include <wj_release/time.hpp>
#include <wj_release/version.hpp>

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wj_updater::state {

namespace fs = std::filesystem;
using wj_release::OffsetTime;
using wj_release::Version;

// Replaces the file's content in one step: a hidden temporary file beside it is written,
// flushed and renamed over it, and the folder is flushed so the rename itself survives a
// power loss. Missing folders are not created. A failure means the file is unchanged: once
// the rename is done, a folder that cannot be flushed is only logged.
tl::expected<void, OsError> write_atomic(const fs::path& path, std::string_view bytes);

// Flushes a folder's entries (renames, links, removals) to the storage device.
tl::expected<void, OsError> sync_folder(const fs::path& dir);

namespace testing {
// Makes every later folder flush fail with that error number; 0 ends it.
void fail_folder_sync(int err);
}  // namespace testing

// An exclusive lock on "apply.lock" between processes. The handle is close-on-exec, so
// programs started by the updater do not hold it; the lock ends with the object.
class ApplyLock {
 public:
  // A value without a lock means another handle (in this or another process) holds it.
  static tl::expected<std::optional<ApplyLock>, OsError> try_acquire(const fs::path& dir);

  ApplyLock(ApplyLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ApplyLock& operator=(ApplyLock&& other) noexcept;
  ApplyLock(const ApplyLock&) = delete;
  ApplyLock& operator=(const ApplyLock&) = delete;
  ~ApplyLock();

 private:
  explicit ApplyLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct Seen {
  std::optional<Version> max_version;
  std::optional<OffsetTime> max_published_at;
  std::optional<Version> max_min_supported;
};

struct FailureRecord {
  Version version;
  std::string sha256;
  std::uint32_t failures = 0;
  OffsetTime last_failure;
};

struct Journal {
  Version from_version;
  Version to_version;
  std::string sha256;
  std::uint32_t unconfirmed_runs = 0;
  OffsetTime created_at;
};

// Readers never fail: a missing or unreadable file reads as nothing recorded.
Seen read_seen(const fs::path& dir);
tl::expected<void, OsError> record_seen(const fs::path& dir, const Version& version,
                                        const OffsetTime& published_at, const Version& min_supported);

// Failed starts younger than seven days at `now`, in file order.
std::vector<FailureRecord> live_failures(const fs::path& dir, const OffsetTime& now);
tl::expected<void, OsError> record_failure(const fs::path& dir, const Version& version,
                                           std::string_view sha256);
tl::expected<void, OsError> record_failure(const fs::path& dir, const Version& version,
                                           std::string_view sha256, const OffsetTime& now);
// Two or more failed starts of exactly this version and file within seven days.
bool is_banned(const fs::path& dir, const Version& version, std::string_view sha256);
bool is_banned(const fs::path& dir, const Version& version, std::string_view sha256, const OffsetTime& now);

fs::path journal_path(const fs::path& dir, const Version& to_version, std::string_view sha256);
tl::expected<void, OsError> write_journal(const fs::path& path, const Journal& journal);
// Every "pending-*.json" of the folder, sorted by name; the journal is absent when unreadable.
std::vector<std::pair<fs::path, std::optional<Journal>>> journals(const fs::path& dir);

// Success when the file was removed or was not there.
tl::expected<void, OsError> remove_if_exists(const fs::path& path);

// The JSON texts of the files, as written (two-space pretty form, no final newline).
tl::expected<std::string, std::string> seen_json(const Seen& seen);
tl::expected<std::string, std::string> failures_json(const std::vector<FailureRecord>& records);
tl::expected<std::string, std::string> journal_json(const Journal& journal);

}  // namespace wj_updater::state
