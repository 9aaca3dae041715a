#pragma once

#include "wj_updater/errors.hpp"
#include "wj_updater/net.hpp"
#include "wj_updater/state.hpp"
#include "wj_updater/status.hpp"

#include <wj_release/release.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <thread>
#include <vector>

namespace wj_updater {

namespace fs = std::filesystem;

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::string_view kClientVersion = "0.1.5";

// The most bytes a manifest and its signature may have, from the server and on disk alike.
inline constexpr std::uint64_t kManifestLimit = 65536;
inline constexpr std::uint64_t kSignatureLimit = 1024;

// The path with its last component replaced by that component followed by the suffix.
fs::path sibling(const fs::path& path, std::string_view suffix);

// Reads a whole answer, at most limit bytes; the reader is closed before returning.
tl::expected<std::string, UpdateError> read_limited(std::unique_ptr<ByteReader> reader, std::uint64_t limit,
                                                    std::string_view what);

// A newer release that passed every rule of the check.
struct Release {
  wj_release::Manifest manifest;
  wj_release::Artifact artifact;
  std::string manifest_bytes;
  std::string signature;
};

struct NothingNewer {};
using CheckOutcome = std::variant<NothingNewer, Release>;

// A verified program file waiting beside the running one.
struct Staged {
  fs::path path;
  wj_release::Version version;
  std::string sha256;
};

// The periodic run left its round out because this process is applying an update.
struct ApplyRunning {};

using RunOutcome = std::variant<NothingNewer, Staged, ApplyRunning>;

using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Held while a release is staged beside the program, while staged files are read or cleared,
// and from the check of a staged file through its swap, so these never overlap within a
// process. Not recursive: callers that hold it use the `_unlocked` variants.
std::unique_lock<std::mutex> lock_staging();

namespace apply {
struct StartupOutcome;
}

// The updater's settings, built once by the shell and shared read-only afterwards.
struct Updater {
  std::string base_url;
  std::string platform = std::string(kPlatform);
  std::vector<wj_release::PublisherKey> publisher_keys;
  fs::path program_path;
  fs::path state_dir;
  std::chrono::nanoseconds confirm_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds download_budget = std::chrono::seconds(1800);
  std::chrono::nanoseconds retry_base = std::chrono::seconds(2);
  wj_release::Version current_version = *wj_release::Version::parse(kClientVersion);
  std::uint64_t max_artifact_size = 314572800;
  wj_release::Channel channel;
  // Arguments the program must keep when it starts itself again (the new version under the
  // watchdog, the previous one after a rollback), such as "--data-dir" and its folder.
  std::vector<std::string> program_args;
  // The whole-request limit of the manifest and of its signature.
  std::chrono::nanoseconds fetch_deadline = std::chrono::seconds(60);

  // Where the current time and the waits between download requests come from; tests
  // replace them to run a thirty-minute schedule in milliseconds.
  std::function<wj_release::OffsetTime()> clock = [] { return wj_release::OffsetTime::now_utc(); };
  std::function<void(std::chrono::nanoseconds)> sleep = [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
  };
  // Deadlines and budgets of requests are measured on this clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };

  fs::path staged_manifest_path() const;
  fs::path staged_signature_path() const;
  fs::path confirm_path(const wj_release::Version& version) const;

  // The highest minimum version demanded by manifests seen here, when above the running one.
  std::optional<wj_release::Version> required_min_version() const;
  tl::expected<void, std::string> check_install_dir_writable() const;

  tl::expected<CheckOutcome, UpdateError> check(Fetch& fetcher) const;
  tl::expected<CheckOutcome, UpdateError> validate(std::string_view manifest_bytes,
                                                   std::string_view signature) const;

  tl::expected<Staged, UpdateError> download(Fetch& fetcher, const Release& release,
                                             const Progress& progress) const;
  // Nothing usable staged: none. A staged release that fails any rule is cleared and reported.
  tl::expected<std::optional<Staged>, UpdateError> load_staged() const;
  tl::expected<std::optional<Staged>, UpdateError> load_staged_unlocked() const;
  tl::expected<void, UpdateError> verify_staged_file(const Staged& staged,
                                                     std::optional<std::uint64_t> expected_size) const;
  void clear_staged() const;
  void clear_staged_unlocked() const;

  // One cycle of the update thread: check, reuse or download, and keep the status current.
  tl::expected<RunOutcome, UpdateError> run_once(Fetch& fetcher, StatusCell& status) const;

  // Swaps the staged program in, starts it and waits for its start marker; commits when it
  // comes, rolls back otherwise. Success means the new program runs and the caller should end.
  tl::expected<void, UpdateError> apply_and_watch(const Staged& staged) const;
  // The start marker of that version holds that version's text.
  bool confirmed(const fs::path& dir, const wj_release::Version& version) const;
  // Ends a confirmed update; removals that fail are ignored.
  void commit(const fs::path& journal_path, const state::Journal& journal) const;
  // Puts the previous program back and counts the failed start.
  tl::expected<void, OsError> roll_back(const fs::path& journal_path, const state::Journal& journal) const;
  // The updater's work at every start of the client, before any window opens.
  apply::StartupOutcome startup() const;

 private:
  tl::expected<CheckOutcome, UpdateError> validate_keeping(std::string_view manifest_bytes,
                                                           std::string_view signature,
                                                           wj_release::Manifest& accepted) const;
};

}  // namespace wj_updater
