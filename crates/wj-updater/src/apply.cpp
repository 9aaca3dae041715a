#include "wj_updater/apply.hpp"

#include "apply_flag.hpp"
#include "spawn.hpp"
#include "wj_updater/log.hpp"
#include "wj_updater/state.hpp"

#include <wj_release/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace wj_updater {

using wj_release::Version;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A start marker holds one version text; anything longer is no marker of ours.
constexpr std::size_t kMarkerLimit = 1024;

UpdateError files(const OsError& e) {
  return UpdateError(update_error::Files{e.to_string()});
}

// The rename is done when this runs; a folder that cannot be flushed does not undo it.
void flush_folder_of(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (auto ok = state::sync_folder(dir); !ok)
    log_line(fmt::format("каталог {} не сброшен на диск: {}", dir.string(), ok.error().to_string()));
}

std::optional<std::string> read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > kMarkerLimit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

namespace apply {

tl::expected<void, OsError> swap_in(const fs::path& program, const fs::path& new_path,
                                    const fs::path& old_path) {
  if (auto ok = state::remove_if_exists(old_path); !ok) return ok;
  if (::link(program.c_str(), old_path.c_str()) != 0) return tl::unexpected(OsError::last());
  if (::rename(new_path.c_str(), program.c_str()) != 0) return tl::unexpected(OsError::last());
  flush_folder_of(program);
  return {};
}

tl::expected<void, OsError> PendingConfirm::confirm() && {
  if (auto ok = state::write_atomic(marker, version); !ok) return ok;
  if (!journal) return {};  // the watchdog that started us sees the marker and commits
  // Started without a watchdog: finish the update here. A journal that stays leaves the
  // marker too, so the next start-up step finds the update confirmed and commits it.
  if (auto ok = state::remove_if_exists(journal->first); !ok) return ok;
  (void)state::remove_if_exists(marker);
  (void)state::remove_if_exists(journal->second);
  return {};
}

}  // namespace apply

bool Updater::confirmed(const fs::path& dir, const Version& version) const {
  const auto text = read_small(dir / ("started-" + version.to_string()));
  if (!text || !wj_release::is_valid_utf8(*text)) return false;
  std::string_view t(*text);
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  return t == version.to_string();
}

void Updater::commit(const fs::path& journal_path, const state::Journal& journal) const {
  (void)state::remove_if_exists(journal_path);
  (void)state::remove_if_exists(confirm_path(journal.to_version));
  (void)state::remove_if_exists(sibling(program_path, ".old"));
}

tl::expected<void, OsError> Updater::roll_back(const fs::path& journal_path,
                                               const state::Journal& journal) const {
  // Counted first: when the count cannot be kept, nothing is touched and the next start-up
  // step settles the update.
  if (auto ok = state::record_failure(state_dir, journal.to_version, journal.sha256); !ok) return ok;
  const fs::path old_copy = sibling(program_path, ".old");
  if (::rename(old_copy.c_str(), program_path.c_str()) != 0) return tl::unexpected(OsError::last());
  flush_folder_of(program_path);
  (void)state::remove_if_exists(confirm_path(journal.to_version));
  if (auto ok = state::remove_if_exists(journal_path); !ok) return ok;
  clear_staged();  // the failed release must be fetched and checked again
  return {};
}

tl::expected<void, UpdateError> Updater::apply_and_watch(const Staged& staged) const {
  const detail::ApplyScope applying;
  auto lock = state::ApplyLock::try_acquire(state_dir);
  if (!lock) return tl::unexpected(files(lock.error()));
  if (!*lock) return tl::unexpected(UpdateError(update_error::Busy{}));

  state::Journal journal{current_version, staged.version, staged.sha256, 0, clock()};
  const fs::path jpath = state::journal_path(state_dir, staged.version, staged.sha256);
  const fs::path marker = confirm_path(staged.version);
  {
    // From the check of the staged file through the swap, no staging run may replace it.
    const auto staging = lock_staging();
    if (auto ok = verify_staged_file(staged, std::nullopt); !ok) {
      clear_staged_unlocked();
      return tl::unexpected(ok.error());
    }
    // A marker left by an earlier attempt must not confirm this one.
    if (auto ok = state::remove_if_exists(marker); !ok) return tl::unexpected(files(ok.error()));
    if (auto ok = state::write_journal(jpath, journal); !ok) return tl::unexpected(files(ok.error()));
    if (auto ok = apply::swap_in(program_path, staged.path, sibling(program_path, ".old")); !ok) {
      (void)state::remove_if_exists(jpath);
      return tl::unexpected(files(ok.error()));
    }
  }

  std::string reason;
  auto child = detail::spawn_program(program_path, program_args, marker.string());
  if (!child) {
    reason = fmt::format("не запускается: {}", child.error().to_string());
  } else {
    const auto deadline = monotonic() + confirm_timeout;
    auto finish = [&] {
      commit(jpath, journal);
      (void)state::remove_if_exists(staged_manifest_path());
      (void)state::remove_if_exists(staged_signature_path());
    };
    bool reaped = false;
    for (;;) {
      // The marker first: a child that confirmed and ended before this pass still counts.
      if (confirmed(state_dir, staged.version)) {
        finish();
        return {};  // the child runs on as the new client
      }
      auto ended = detail::poll_child(*child);
      if (!ended) {
        reason = fmt::format("состояние процесса неизвестно: {}", ended.error().to_string());
        break;
      }
      if (*ended) {
        reaped = true;
        // It may have written its marker between the look above and its end.
        if (confirmed(state_dir, staged.version)) {
          finish();
          return {};
        }
        reason = fmt::format("завершилась до отметки о запуске ({})", **ended);
        break;
      }
      if (monotonic() >= deadline) {
        reason = fmt::format("нет отметки о запуске за {} с", whole_seconds(confirm_timeout));
        break;
      }
      sleep(kPollInterval);
    }
    // A reaped child's number may already belong to another process.
    if (!reaped) detail::kill_and_reap(*child);
  }

  if (auto ok = roll_back(jpath, journal); !ok) return tl::unexpected(files(ok.error()));
  return tl::unexpected(UpdateError(update_error::StartFailed{reason}));
}

}  // namespace wj_updater
