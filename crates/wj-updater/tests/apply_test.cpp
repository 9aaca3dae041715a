// Apply under the watchdog with a real child process standing in for the new version.
#include "apply_rig.hpp"

#include "wj_updater/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <future>

using namespace apply_rig;
using namespace wj_updater;

namespace {

// Adds nothing to Rig and only gives these cases a suite name of their own. SetUp makes a new
// temporary folder for each case, so none depends on files another left behind.
class ApplyTest : public Rig {};

// Holds the apply lock from another process until destroyed.
class LockHolder {
 public:
  // Forks a child that takes the lock and reports over one pipe, then blocks on the other until
  // the destructor closes it. The constructor returns only after the child has answered, so a test
  // can rely on the lock being held without sleeping.
  explicit LockHolder(const fs::path& dir) {
    int ready[2], stop[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(stop), 0);
    pid_ = ::fork();
    // The child must close its own copy of stop[1]; while any write end is open, its read on
    // stop[0] never sees end of file and the destructor would wait forever. It leaves through
    // _exit so that the test framework's exit handlers do not run a second time in the copy.
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(ready[0]);
      // The lock object lives until the child exits. An error and a lock that was not obtained
      // both come back as 'n', because the result and the value inside it must both hold.
      auto lock = state::ApplyLock::try_acquire(dir);
      char c = (lock && *lock) ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(stop[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char c = 0;
    // The parent has closed its copy of ready[1], so a child that dies early makes this read
    // return 0 instead of blocking.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  // Closing the last write end wakes the child, which exits and thereby gives up the lock. Waiting
  // for it means the lock is free again once the destructor returns, and no zombie is left.
  ~LockHolder() {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

}  // namespace

TEST_F(ApplyTest, ConfirmedStartCommitsAndLeavesOnlyTheNewProgram) {
  const auto staged = stage_new();
  env.set("WJ_FAKE_MODE", "confirm");
  env.set("WJ_FAKE_VERSION", "0.1.6");
  // Descriptors of ours without close-on-exec, as a display connection or a socket may be.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  // Both ends of the pair and the file above must stay open across the apply, or there would be
  // nothing for the new program to inherit and the "fd " check below would prove nothing.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);

  auto r = u.apply_and_watch(staged);
  ::close(leaked_file);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(r) << r.error().to_string();

  EXPECT_EQ(read(program), new_bytes);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_FALSE(fs::exists(new_path));
  EXPECT_FALSE(any_journal());
  EXPECT_FALSE(fs::exists(u.confirm_path(v("0.1.6"))));
  EXPECT_FALSE(fs::exists(u.staged_manifest_path()));
  EXPECT_FALSE(fs::exists(u.staged_signature_path()));
  EXPECT_EQ(failures_of("0.1.6", staged.sha256), 0u);

  // The report is written by the new program, which is a separate process, so its presence is
  // awaited rather than assumed.
  ASSERT_TRUE(wait_for(report));
  // The new program comes back on the same data folder and learns where to confirm.
  EXPECT_EQ(report_lines("arg "), (std::vector<std::string>{"--data-dir", data.string()}));
  EXPECT_EQ(report_lines("confirm "), std::vector<std::string>{u.confirm_path(v("0.1.6")).string()});
  EXPECT_EQ(report_lines("fd "), std::vector<std::string>{}) << "the child inherited descriptors of ours";
}

TEST_F(ApplyTest, AnEarlyExitRollsBackAndTheSecondFailureBans) {
  env.set("WJ_FAKE_MODE", "exit:3");
  // The digest kept here serves both rounds: stage_new writes the same bytes again later, so both
  // failures count against the same version and digest.
  const auto staged = stage_new();
  auto r = u.apply_and_watch(staged);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<update_error::StartFailed>()) << r.error().to_string();
  EXPECT_EQ(
      r.error().to_string(),
      "новая версия не запустилась (завершилась до отметки о запуске (код выхода 3)); возвращена прежняя");
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_FALSE(any_journal());
  EXPECT_FALSE(fs::exists(new_path)) << "a failed release is fetched again before another attempt";
  EXPECT_FALSE(fs::exists(u.staged_manifest_path()));
  EXPECT_EQ(failures_of("0.1.6", staged.sha256), 1u);
  EXPECT_FALSE(state::is_banned(u.state_dir, v("0.1.6"), staged.sha256));

  // Exit code 0 is a failure too when no marker was written, so this second round takes the count
  // from 1 to the ban.
  env.set("WJ_FAKE_MODE", "exit:0");
  // The first failure removed the staged files, so they have to be staged again before another
  // apply.
  auto again = u.apply_and_watch(stage_new());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().to_string().find("(код выхода 0)"), std::string::npos);
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_TRUE(state::is_banned(u.state_dir, v("0.1.6"), staged.sha256));
}

TEST_F(ApplyTest, AHangingStartIsKilledAtTheTimeLimitAndRolledBack) {
  env.set("WJ_FAKE_MODE", "hang");
  // Shortens the 10 s of the rig; the same number appears in the expected message.
  u.confirm_timeout = std::chrono::seconds(2);
  auto r = u.apply_and_watch(stage_new());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "новая версия не запустилась (нет отметки о запуске за 2 с); возвращена прежняя");
  EXPECT_EQ(read(program), old_bytes);
  ASSERT_TRUE(wait_for(report));
  const auto pid = std::stoi(report_lines("pid ").at(0));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still exist as a zombie, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hanging child still runs";
}

TEST_F(ApplyTest, AProgramThatCannotStartIsRolledBack) {
  // The file is executable and its digest matches, so it passes the staging checks, but the
  // interpreter it names does not exist and exec fails. That counts as a failed attempt just as an
  // early exit does.
  const auto staged = stage_new("#!/nowhere/at/all\n");
  auto r = u.apply_and_watch(staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("новая версия не запустилась (не запускается: "))
      << r.error().to_string();
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_EQ(failures_of("0.1.6", staged.sha256), 1u);
}

TEST_F(ApplyTest, AStaleMarkerOfAnEarlierAttemptDoesNotConfirm) {
  env.set("WJ_FAKE_MODE", "exit:0");
  const auto staged = stage_new();
  // The child runs in a mode that exits without confirming, so this old marker is the only thing
  // that could make the apply succeed.
  write(u.confirm_path(v("0.1.6")), "0.1.6");
  auto r = u.apply_and_watch(staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<update_error::StartFailed>());
  EXPECT_EQ(read(program), old_bytes);
}

TEST_F(ApplyTest, BusyWhileAnotherProcessHoldsTheLock) {
  const auto staged = stage_new();
  LockHolder holder(u.state_dir);
  auto r = u.apply_and_watch(staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<update_error::Busy>());
  EXPECT_EQ(r.error().to_string(), "обновление уже применяет другой процесс");
  EXPECT_EQ(read(program), old_bytes);
  // Busy leaves the staged file in place, unlike a failed start or a changed digest, so it is
  // still there for a later attempt.
  EXPECT_EQ(read(new_path), new_bytes);
  EXPECT_FALSE(any_journal());
}

TEST_F(ApplyTest, AChangedStagedFileIsClearedBeforeAnyChange) {
  auto staged = stage_new();
  // staged still carries the digest of the bytes before this write, so the apply has to hash the
  // file again to notice the difference.
  write(new_path, new_bytes + "tampered", 0755);
  auto r = u.apply_and_watch(staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<update_error::HashMismatch>());
  EXPECT_FALSE(fs::exists(new_path));
  EXPECT_FALSE(fs::exists(u.staged_manifest_path()));
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_FALSE(any_journal());
  EXPECT_FALSE(fs::exists(report)) << "nothing was started";
}

TEST_F(ApplyTest, WhenTheFailureCannotBeCountedTheNewProgramStaysForTheNextStart) {
  env.set("WJ_FAKE_MODE", "exit:1");
  const auto staged = stage_new();
  // Unlike permission bits, a folder in the file's place also stops a test run as root from
  // writing it.
  fs::create_directories(u.state_dir / "failed-attempts.json");  // a folder: the count cannot be written
  auto r = u.apply_and_watch(staged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<update_error::Files>()) << r.error().to_string();
  // With no count on disk a rollback would lose the failure, so the new program, the previous copy
  // and the journal all stay together for the next start to settle.
  EXPECT_EQ(read(program), new_bytes);
  EXPECT_EQ(read(old_copy), old_bytes);
  EXPECT_TRUE(any_journal());
}

TEST_F(ApplyTest, MarkerContentDecidesConfirmation) {
  fs::create_directories(u.state_dir);
  const fs::path marker = u.confirm_path(v("0.1.6"));
  // Whitespace around the version is ignored, but the rest must match exactly: "0.1.6-rc.1" merely
  // begins with the right text and is refused. The last case would trim to 0.1.6 as well, yet its
  // 4101 bytes are refused, so length matters too.
  const std::pair<std::string, bool> cases[] = {
      {"0.1.6", true},         {"0.1.6\n", true},
      {"  0.1.6\t\r\n", true}, {"0.1.7", false},
      {"0.1.6-rc.1", false},   {"", false},
      {"0.1.6\xff", false},    {std::string(4096, ' ') + "0.1.6", false},
  };
  for (const auto& [text, want] : cases) {
    write(marker, text);
    EXPECT_EQ(u.confirmed(u.state_dir, v("0.1.6")), want) << "marker text: " << text.substr(0, 20);
  }
  // A missing marker is simply no confirmation, the same answer as an empty one.
  fs::remove(marker);
  EXPECT_FALSE(u.confirmed(u.state_dir, v("0.1.6")));
}

TEST_F(ApplyTest, ConfirmWithoutAJournalLeavesTheMarkerForTheWatchdog) {
  fs::create_directories(u.state_dir);
  const fs::path marker = u.confirm_path(v("0.1.6"));
  // The empty third field means there is no journal to finish, so confirm only writes the marker
  // and leaves it to be read by whoever is watching.
  ASSERT_TRUE((apply::PendingConfirm{marker, "0.1.6", std::nullopt}.confirm()));
  EXPECT_EQ(read(marker), "0.1.6");
  EXPECT_TRUE(u.confirmed(u.state_dir, v("0.1.6")));
}

TEST_F(ApplyTest, ConfirmWithAJournalFinishesTheUpdate) {
  // Builds the state after a swap by hand, with no child and no watchdog. Confirm then has to do
  // the finishing itself: the journal, the marker and the previous copy all go.
  const auto jpath = swapped();
  const fs::path marker = u.confirm_path(v("0.1.6"));
  ASSERT_TRUE((apply::PendingConfirm{marker, "0.1.6", std::pair{jpath, old_copy}}.confirm()));
  EXPECT_FALSE(fs::exists(jpath));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_EQ(read(program), new_bytes);
}

TEST_F(ApplyTest, SwapKeepsTheProgramWhenTheNewFileIsMissing) {
  auto r = apply::swap_in(program, new_path, old_copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(read(program), old_bytes);
  // The previous file stays reachable by its second name either way.
  EXPECT_EQ(read(old_copy), old_bytes);

  // old_copy is still there from the failed call, so this also shows that a leftover copy does not
  // stop the next swap.
  write(new_path, new_bytes, 0755);
  ASSERT_TRUE(apply::swap_in(program, new_path, old_copy));
  EXPECT_EQ(read(program), new_bytes);
  EXPECT_EQ(read(old_copy), old_bytes);
  EXPECT_FALSE(fs::exists(new_path));
}

TEST_F(ApplyTest, AWatchdogKilledAfterTheSwapIsSettledByTheNextStart) {
  env.set("WJ_FAKE_MODE", "hang");
  const auto staged = stage_new();
  // The watchdog runs in a process of its own so that SIGKILL can end it with no chance to roll
  // back or clean up.
  const pid_t watchdog = ::fork();
  if (watchdog == 0) {
    (void)u.apply_and_watch(staged);
    ::_exit(0);
  }
  // The report exists only once the new program runs, which is after the swap. Killing the
  // watchdog earlier could catch it with the old program still in place.
  ASSERT_TRUE(wait_for(report)) << "the new program never started";
  ::kill(watchdog, SIGKILL);
  ::waitpid(watchdog, nullptr, 0);
  const auto child = std::stoi(report_lines("pid ").at(0));
  EXPECT_EQ(read(program), new_bytes);
  EXPECT_TRUE(any_journal());

  // The next start of the program (the new version, without a watchdog) takes the lock even
  // though the orphaned child still runs, counts the run and confirms it after its first frame.
  Updater next = u;
  // The copy keeps the same paths and state folder; only the version changes, so startup acts as
  // the program named in the journal.
  next.current_version = v("0.1.6");
  auto outcome = next.startup();
  ::kill(child, SIGKILL);
  ASSERT_FALSE(outcome.is_exit());
  const auto& c = outcome.cont();
  EXPECT_EQ(c.messages, std::vector<std::string>{"0.1.6: запуск без сторожа 1 из 2, жду первого кадра"});
  ASSERT_TRUE(c.pending);
  ASSERT_TRUE(apply::PendingConfirm(*c.pending).confirm());
  EXPECT_FALSE(any_journal());
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_EQ(read(program), new_bytes);
}

TEST_F(ApplyTest, ThePeriodicRunSkipsItsRoundWhileAnApplyRuns) {
  // Any call to get fails the test; the error is returned only because the function must return
  // something.
  struct NoFetch : Fetch {
    tl::expected<Fetched, FetchError> get(std::string_view, std::uint64_t) override {
      ADD_FAILURE() << "the periodic run fetched during an apply";
      return tl::unexpected(FetchError{FetchError::Network{"no"}});
    }
  } no_fetch;
  env.set("WJ_FAKE_MODE", "hang");
  const auto staged = stage_new();
  // The future's destructor waits for the apply, so a failed ASSERT below cannot leave the thread
  // using staged after it is gone.
  auto applying = std::async(std::launch::async, [&] { return u.apply_and_watch(staged); });
  ASSERT_TRUE(wait_for(report));

  // The state is set to Applying by hand, so the later comparison shows that the skipped round
  // left it alone.
  StatusCell status{{}, initial_status("0.1.5")};
  status.status.state = update_state::Applying{"0.1.6"};
  auto r = u.run_once(no_fetch, status);
  ::kill(std::stoi(report_lines("pid ").at(0)), SIGKILL);  // ends the apply at its next look
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<ApplyRunning>(*r));
  EXPECT_EQ(status.snapshot().state, UpdateState(update_state::Applying{"0.1.6"}));
  auto applied = applying.get();
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().to_string().find("SIGKILL"), std::string::npos) << applied.error().to_string();
}

TEST_F(ApplyTest, StagedFilesWaitForTheStagingLock) {
  stage_new();
  // Declared outside the block on purpose. Inside, after the lock, it would be destroyed first and
  // wait for a thread that is itself waiting for that lock.
  std::future<void> clearing;
  {
    auto staging = lock_staging();
    clearing = std::async(std::launch::async, [&] { u.clear_staged(); });
    EXPECT_EQ(clearing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(fs::exists(new_path));
  }
  clearing.get();
  EXPECT_FALSE(fs::exists(new_path));
}

TEST_F(ApplyTest, AFolderThatCannotBeFlushedAfterTheRenameIsNoFailedWrite) {
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  const fs::path target = dir / "state.json";
  write(target, "old");
  // The injected error stays in force until it is reset, so it is cleared before the first ASSERT,
  // which may leave the test early. The sink is dropped there too, because it refers to the local
  // lines.
  state::testing::fail_folder_sync(EIO);
  auto r = state::write_atomic(target, "new");
  state::testing::fail_folder_sync(0);
  set_log_sink({});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(target), "new");
  // The failed flush is logged once and not returned: by then the rename has already put the new
  // content in place. EIO is 5 on Linux, hence the text looked for.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("os error 5"), std::string::npos) << lines[0];

  // A write that fails before its rename still fails and leaves the file as it was.
  EXPECT_FALSE(state::write_atomic(dir / "missing" / "state.json", "x"));
}
