/*
 * Decides what a freshly started program does about updates before its normal work: go on,
 * possibly with a confirmation still owed, or exit because another copy takes over. A start by the
 * watchdog is recognised by an environment variable and returns at once. Otherwise the state
 * folder's lock is taken, each journal is settled by comparing the program on disk with what the
 * journal promises, and only then is a staged release applied. The lock must be free again before
 * another program is started or the staged release is applied.
 */
#include "spawn.hpp"
#include "wj_updater/apply.hpp"
#include "wj_updater/state.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <sys/stat.h>

namespace wj_updater {

using apply::PendingConfirm;
using apply::StartupOutcome;

namespace {

// Follows symbolic links, and any failure of stat counts as absent, not only a missing file.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

StartupOutcome Updater::startup() const {
  // Messages add up across the steps, while error keeps only the last one set.
  StartupOutcome::Continue out;

  // 1. Started by a watchdog: confirm after the first frame and leave everything else to it.
  if (const char* value = std::getenv(apply::kConfirmEnv)) {
    // The text is copied before unsetenv, which may invalidate the pointer that getenv returned.
    const fs::path marker(value);
    ::unsetenv(apply::kConfirmEnv);  // programs we start later must not inherit it
    // Only our own marker: the request must not make us write into any other file.
    if (marker == confirm_path(current_version)) {
      out.messages.push_back("запущена сторожем обновления: жду первого кадра");
      out.pending = PendingConfirm{marker, current_version.to_string(), std::nullopt};
      return StartupOutcome{std::move(out)};
    }
    out.messages.push_back(fmt::format("отметка о запуске {} не для этой версии — не пишу", marker.string()));
  }

  // 2. One process at a time settles or applies updates.
  auto lock = state::ApplyLock::try_acquire(state_dir);
  // A failed attempt is an error; an empty optional further down only means that the lock is held
  // elsewhere. Neither stops the program from starting.
  if (!lock) {
    out.error = fmt::format("каталог состояния: {}", lock.error().to_string());
    return StartupOutcome{std::move(out)};
  }
  if (!*lock) {
    out.messages.push_back("обновление применяет другой процесс");
    return StartupOutcome{std::move(out)};
  }

  const fs::path old_copy = sibling(program_path, ".old");
  const fs::path failed_copy = sibling(program_path, ".failed");

  // 3. Settle what earlier processes left, journal by journal.
  for (auto& [path, entry] : state::journals(state_dir)) {
    if (!entry) {
      out.messages.push_back(fmt::format("нечитаемый журнал {} удалён", path.string()));
      (void)state::remove_if_exists(path);
      continue;
    }
    state::Journal& journal = *entry;
    const std::string to = journal.to_version.to_string();

    // A missing program with the old copy present is an interrupted replacement. This comes before
    // the hash, which needs a file to read.
    if (!has_metadata(program_path)) {
      if (!has_metadata(old_copy)) {
        out.error = fmt::format("{}: нет ни программы, ни прежней копии", program_path.string());
        continue;
      }
      if (auto ok = roll_back(path, journal); !ok)
        out.error = fmt::format("откат прерванного обновления: {}", ok.error().to_string());
      else
        out.messages.push_back(fmt::format("{}: прерванное обновление откатено", to));
      continue;
    }

    // The journal's hash tells whether the new file really reached the program path. On a mismatch
    // there is nothing to roll back, so only the journal goes.
    const auto digest = wj_release::sha256_file(program_path);
    if (!digest || digest->sha256 != journal.sha256) {
      (void)state::remove_if_exists(path);
      out.messages.push_back(fmt::format("{}: замена не состоялась, журнал снят", to));
      continue;
    }

    if (confirmed(state_dir, journal.to_version)) {
      commit(path, journal);
      out.messages.push_back(fmt::format("{}: подтверждена, обновление завершено", to));
      continue;
    }

    // The new file is on disk but this process runs another version, so its start proves nothing
    // about the new one.
    if (!(journal.to_version == current_version)) {
      out.messages.push_back(fmt::format("журнал {} не для этой версии — не трогаю", to));
      continue;
    }

    // The run is counted and saved before the first frame, so a crash still counts. With a limit
    // of 2, two starts are let through and the third rolls back.
    if (journal.unconfirmed_runs < apply::kMaxUnconfirmedRuns) {
      ++journal.unconfirmed_runs;
      if (auto ok = state::write_journal(path, journal); !ok)
        out.error = fmt::format("журнал: {}", ok.error().to_string());
      out.messages.push_back(fmt::format("{}: запуск без сторожа {} из {}, жду первого кадра", to,
                                         journal.unconfirmed_runs, apply::kMaxUnconfirmedRuns));
      out.pending = PendingConfirm{confirm_path(journal.to_version), to, std::pair{path, old_copy}};
      continue;
    }

    if (auto ok = roll_back(path, journal); !ok) {
      out.error = fmt::format("откат: {}", ok.error().to_string());
      continue;
    }
    // The program started next runs this same function and would find the lock taken if we still
    // held it.
    lock->reset();
    const auto started = detail::spawn_program(program_path, program_args, std::nullopt);
    if (!started)
      return StartupOutcome{StartupOutcome::Exit{fmt::format(
          "{}: откат выполнен, прежняя версия не запустилась: {}", to, started.error().to_string())}};
    return StartupOutcome{StartupOutcome::Exit{fmt::format(
        "{}: {} запуска без отметки — откат, запущена прежняя версия", to, journal.unconfirmed_runs)}};
  }

  // 4. With every update settled, the leftovers beside the program go.
  if (state::journals(state_dir).empty()) {
    // The old copy is what a rollback restores, so it may go only when no journal is left.
    for (const auto& p : {old_copy, failed_copy})
      if (auto ok = state::remove_if_exists(p); !ok)
        out.messages.push_back(fmt::format("{} не удалён: {}", p.string(), ok.error().to_string()));
  }

  // 5. The staged release takes the lock again itself.
  lock->reset();

  // 6. A staged release, unless a started version still waits for its confirmation.
  if (!out.pending) {
    auto staged = load_staged();
    if (!staged) {
      out.error = fmt::format("скачанная версия отклонена: {}", staged.error().to_string());
    } else if (*staged) {
      const Staged& s = **staged;
      out.messages.push_back(fmt::format("применяю скачанную версию {}", s.version.to_string()));
      if (auto ok = apply_and_watch(s); ok)
        return StartupOutcome{StartupOutcome::Exit{fmt::format("запущена версия {}", s.version.to_string())}};
      else
        out.error = ok.error().to_string();
    }
  }
  return StartupOutcome{std::move(out)};
}

}  // namespace wj_updater
