/*
 * Runs one update round: checks for a release, reuses a staged file or downloads a new one, and
 * publishes progress and outcome in the shared StatusCell. The cell's mutex is taken for short
 * assignments and is free during the check and the download, so readers can follow the state. If
 * an apply is running, the round ends before touching the status. A failed round ends as Idle with
 * last_error set, and a successful one clears that field.
 */
#include "wj_updater/updater.hpp"

#include "apply_flag.hpp"

namespace wj_updater {

tl::expected<RunOutcome, UpdateError> Updater::run_once(Fetch& fetcher, StatusCell& status) const {
  // The apply thread owns the status and the staged files meanwhile.
  if (detail::applies_running.load() > 0) return ApplyRunning{};
  {
    std::lock_guard lock(status.mutex);
    status.status.state = update_state::Checking{};
  }

  // Only a starting value: each branch below overwrites it.
  tl::expected<RunOutcome, UpdateError> outcome = tl::unexpected(UpdateError(update_error::Busy{}));
  auto checked = check(fetcher);
  if (!checked) {
    outcome = tl::unexpected(checked.error());
  } else if (std::holds_alternative<NothingNewer>(*checked)) {
    outcome = NothingNewer{};
  } else {
    const auto& release = std::get<Release>(*checked);
    // A staged file is reused only when it is this very release: same version and same file.
    auto staged = load_staged();
    // A failed load and an empty result both fall through to a download, so an unreadable staged
    // record doesn't end the round.
    if (staged && *staged && (*staged)->version == release.manifest.version &&
        (*staged)->sha256 == release.artifact.sha256) {
      outcome = **staged;
    } else {
      const std::string version = release.manifest.version.to_string();
      // Called from within download(), where it takes the status mutex itself; holding that mutex
      // around the download would deadlock.
      auto progress = [&](std::uint64_t done, std::uint64_t total) {
        std::lock_guard lock(status.mutex);
        status.status.state = update_state::Downloading{version, done, total};
      };
      auto downloaded = download(fetcher, release, progress);
      if (downloaded)
        outcome = std::move(*downloaded);
      else
        outcome = tl::unexpected(downloaded.error());
    }
  }

  const auto finished = clock();
  const auto required = required_min_version();
  {
    std::lock_guard lock(status.mutex);
    status.status.required_min_version =
        required ? std::optional<std::string>(required->to_string()) : std::nullopt;
  }
  // The texts are made before locking; the lock covers only the assignments.
  std::optional<std::string> error_text = outcome ? std::nullopt : std::optional(outcome.error().to_string());
  // Stays Idle when the round failed; the two successful outcomes replace it below.
  UpdateState end_state = update_state::Idle{};
  if (outcome && std::holds_alternative<NothingNewer>(*outcome)) end_state = update_state::UpToDate{};
  if (outcome && std::holds_alternative<Staged>(*outcome))
    end_state = update_state::Ready{std::get<Staged>(*outcome).version.to_string()};
  {
    std::lock_guard lock(status.mutex);
    status.status.state = std::move(end_state);
    status.status.last_check = finished;
    status.status.last_error = std::move(error_text);
  }
  return outcome;
}

}  // namespace wj_updater
