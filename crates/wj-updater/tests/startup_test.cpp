// The start-up step over prepared program and state folders.
#include "apply_rig.hpp"

#include "test_keys.hpp"

#include <fmt/format.h>

using namespace apply_rig;
using namespace wj_updater;

namespace {

// Fixture for driving `u.startup()` over folders that each test prepares. GoogleTest builds a new
// fixture per test, so changes to `current_version` or `publisher_keys` last for one test only.
class StartupTest : public Rig {
 protected:
  // For tests where the client should carry on. An exit outcome is a non-fatal failure: its
  // message is printed and an empty `Continue` is returned, so later checks still run instead of
  // reading a value that is not there.
  apply::StartupOutcome::Continue go_on() {
    auto outcome = u.startup();
    EXPECT_FALSE(outcome.is_exit()) << (outcome.is_exit() ? outcome.exit().message : "");
    return outcome.is_exit() ? apply::StartupOutcome::Continue{} : outcome.cont();
  }
  // Changes only the version the updater believes it is running; the program file on disk stays as
  // it was. Startup compares this version with the one a journal names.
  void run_as_new_version() { u.current_version = v("0.1.6"); }

  // A release staged the way the download leaves it, signed by a key the updater trusts.
  wj_release::testing::TestSigner publisher;
  // The order matters: the artifact is written first because the manifest takes its digest from
  // the file, and the signature is made over the exact manifest string that is saved. Editing any
  // of the three afterwards breaks the chain, which the refusal test relies on.
  Staged stage_signed(const std::string& bytes) {
    u.publisher_keys = {*wj_release::parse_public_key(publisher.public_key_base64())};
    write(new_path, bytes, 0755);
    // The text goes through `fmt::format`, so doubled braces come out as single JSON braces, and
    // each plain `{}` takes platform, size and digest in that order.
    const std::string manifest = fmt::format(
        R"({{"format":1,"channel":"stable","version":"0.1.6","published_at":"2025-03-01T10:00:00Z",)"
        R"("expires_at":"2099-01-01T00:00:00Z","min_supported":"0.1.0","notes":"","artifacts":[{{"platform":"{}",)"
        R"("url":"wj-desktop-0.1.6","size":{},"sha256":"{}"}}]}})",
        kPlatform, bytes.size(), sha_of(new_path));
    fs::create_directories(u.state_dir);
    write(u.staged_manifest_path(), manifest);
    write(u.staged_signature_path(), publisher.sign_base64(manifest));
    return Staged{new_path, v("0.1.6"), sha_of(new_path)};
  }
};

}  // namespace

TEST_F(StartupTest, ConfirmationModeClearsTheVariableAndTouchesNothing) {
  const auto jpath = swapped("0.1.5");
  const std::string before = read(jpath);
  // A journal for the running version and a staged release are both present, so ordinary startup
  // would have work to do. The unchanged journal and files below show that confirmation mode
  // returns before either is handled.
  stage_new();
  const fs::path marker = u.confirm_path(u.current_version);
  ::setenv(apply::kConfirmEnv, marker.c_str(), 1);
  auto c = go_on();
  EXPECT_EQ(::getenv(apply::kConfirmEnv), nullptr);
  EXPECT_EQ(c.messages, std::vector<std::string>{"запущена сторожем обновления: жду первого кадра"});
  EXPECT_FALSE(c.error);
  ASSERT_TRUE(c.pending);
  // The last field is empty here, whereas an unwatched run gets the journal and old copy in it.
  EXPECT_EQ(*c.pending, (apply::PendingConfirm{marker, "0.1.5", std::nullopt}));
  EXPECT_EQ(read(jpath), before);
  EXPECT_EQ(read(new_path), new_bytes);
  EXPECT_TRUE(fs::exists(old_copy));
}

TEST_F(StartupTest, AConfirmationPathOfAnyOtherFileIsIgnored) {
  const fs::path victim = dir / "victim.txt";
  write(victim, "keep me");
  // The last value is a well-formed marker path, but for 0.1.6 while 0.1.5 is running, so the path
  // must match the running version exactly.
  for (const std::string value : {victim.string(), std::string(), u.confirm_path(v("0.1.6")).string()}) {
    ::setenv(apply::kConfirmEnv, value.c_str(), 1);
    auto c = go_on();
    EXPECT_EQ(::getenv(apply::kConfirmEnv), nullptr);
    EXPECT_FALSE(c.pending) << value;
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0], fmt::format("отметка о запуске {} не для этой версии — не пишу", value));
  }
  EXPECT_EQ(read(victim), "keep me");
}

TEST_F(StartupTest, NothingToDoIsQuiet) {
  auto c = go_on();
  EXPECT_TRUE(c.messages.empty());
  EXPECT_FALSE(c.pending);
  EXPECT_FALSE(c.error);
}

TEST_F(StartupTest, UnconfirmedRunsCountUpThenRollBackAndRestartThePreviousProgram) {
  run_as_new_version();
  const auto jpath = swapped();
  // Taken now because the rollback replaces the program, while the failure count is looked up by
  // version and the digest of the new file.
  const std::string sha = sha_of(program);
  stage_new();  // waits: a started version first has to confirm
  // Runs 1 and 2 continue and store their number in the journal. The third startup finds 2 already
  // recorded and rolls back instead of counting to 3.
  for (std::uint32_t run = 1; run <= 2; ++run) {
    auto c = go_on();
    EXPECT_EQ(c.messages, std::vector<std::string>{
                              fmt::format("0.1.6: запуск без сторожа {} из 2, жду первого кадра", run)});
    EXPECT_FALSE(c.error);
    ASSERT_TRUE(c.pending);
    EXPECT_EQ(*c.pending,
              (apply::PendingConfirm{u.confirm_path(v("0.1.6")), "0.1.6", std::pair{jpath, old_copy}}));
    EXPECT_NE(read(jpath).find(fmt::format("\"unconfirmed_runs\": {}", run)), std::string::npos);
    EXPECT_EQ(read(new_path), new_bytes);
    EXPECT_TRUE(fs::exists(old_copy));
  }

  env.set("WJ_FAKE_MODE", "record");
  env.set(apply::kConfirmEnv, (dir / "elsewhere").string());  // ignored, and not passed on
  auto outcome = u.startup();
  ASSERT_TRUE(outcome.is_exit());
  EXPECT_EQ(outcome.exit().message, "0.1.6: 2 запуска без отметки — откат, запущена прежняя версия");
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_FALSE(any_journal());
  EXPECT_EQ(failures_of("0.1.6", sha), 1u);
  // The restarted program is a separate process that writes its report in its own time, so the
  // file has to be awaited before its lines are read.
  ASSERT_TRUE(wait_for(report));
  EXPECT_EQ(report_lines("arg "), (std::vector<std::string>{"--data-dir", data.string()}));
  EXPECT_TRUE(report_lines("confirm ").empty());
  EXPECT_TRUE(report_lines("fd ").empty());
}

TEST_F(StartupTest, ADigestMismatchRemovesTheJournalThenTheOldCopy) {
  const auto jpath = swapped();
  // The journal holds the digest of the new program, so putting the old bytes back makes the file
  // differ from it.
  write(program, old_bytes, 0755);  // the swap never happened
  write(bin / "wj-desktop.failed", "left over");
  auto c = go_on();
  EXPECT_EQ(c.messages, std::vector<std::string>{"0.1.6: замена не состоялась, журнал снят"});
  EXPECT_FALSE(fs::exists(jpath));
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_FALSE(fs::exists(bin / "wj-desktop.failed"));
  EXPECT_EQ(read(program), old_bytes);
}

TEST_F(StartupTest, AJournalOfAnotherVersionIsLeftAlone) {
  // The program still matches this journal's digest, unlike in the mismatch tests, so the version
  // decides: 0.1.7 is not the running 0.1.5.
  const auto jpath = swapped("0.1.7");
  const std::string before = read(jpath);
  auto c = go_on();
  EXPECT_EQ(c.messages, std::vector<std::string>{"журнал 0.1.7 не для этой версии — не трогаю"});
  EXPECT_FALSE(c.pending);
  EXPECT_EQ(read(jpath), before);
  EXPECT_TRUE(fs::exists(old_copy)) << "a journal remains, so the old copy stays";
}

TEST_F(StartupTest, TwoJournalsAreHandledInNameOrder) {
  // 0.1.10 sorts before 0.1.9 by name; neither matches the program file.
  for (const char* to : {"0.1.9", "0.1.10"}) {
    // The digest is 64 letters that no file here hashes to. Both journals are dropped although
    // neither names the running version, so a mismatch counts before the version does.
    const auto j = journal(to, std::string(64, 'a'));
    ASSERT_TRUE(state::write_journal(state::journal_path(u.state_dir, j.to_version, j.sha256), j));
  }
  // Unparseable JSON. It is handled last because a letter sorts after the digits that begin the
  // version names, and it does not stop the other journals being processed.
  write(u.state_dir / "pending-broken.json", "{");
  auto c = go_on();
  ASSERT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(c.messages[0], "0.1.10: замена не состоялась, журнал снят");
  EXPECT_EQ(c.messages[1], "0.1.9: замена не состоялась, журнал снят");
  EXPECT_EQ(c.messages[2],
            fmt::format("нечитаемый журнал {} удалён", (u.state_dir / "pending-broken.json").string()));
  EXPECT_FALSE(any_journal());
}

TEST_F(StartupTest, TheLaterErrorReplacesTheEarlierOne) {
  const auto jpath = swapped("0.1.9");
  fs::remove(program);
  fs::remove(old_copy);
  const auto j = journal("0.1.10", std::string(64, 'b'), 2);
  ASSERT_TRUE(state::write_journal(state::journal_path(u.state_dir, j.to_version, j.sha256), j));
  // A directory occupies the name of the failure-count file, so the count cannot be saved.
  fs::create_directories(u.state_dir / "failed-attempts.json");
  auto c = go_on();
  EXPECT_EQ(c.error, fmt::format("{}: нет ни программы, ни прежней копии", program.string()));
  EXPECT_TRUE(fs::exists(jpath));
  // With the old copy back, the rollback itself fails (the count cannot be written) and says so.
  write(old_copy, old_bytes, 0755);
  // The same journals are met again, since the first startup kept them when it could restore
  // nothing.
  c = go_on();
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(c.error->starts_with("откат прерванного обновления: ")) << *c.error;
  EXPECT_TRUE(any_journal());
}

TEST_F(StartupTest, AMissingProgramIsRolledBackFromTheOldCopy) {
  const auto jpath = swapped();
  const std::string sha = sha_of(program);
  fs::remove(program);
  // Unlike the rollback after unconfirmed runs, this one restores the file and lets the current
  // process continue, yet it still counts as a failure of 0.1.6.
  auto c = go_on();
  EXPECT_EQ(c.messages, std::vector<std::string>{"0.1.6: прерванное обновление откатено"});
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_FALSE(fs::exists(jpath));
  EXPECT_EQ(failures_of("0.1.6", sha), 1u);
}

TEST_F(StartupTest, AConfirmedUpdateIsCommitted) {
  const auto jpath = swapped();
  // The marker alone settles the matter: the update is committed although the running version is
  // still 0.1.5, and journal, marker and old copy are all removed.
  write(u.confirm_path(v("0.1.6")), "0.1.6\n");
  auto c = go_on();
  EXPECT_EQ(c.messages, std::vector<std::string>{"0.1.6: подтверждена, обновление завершено"});
  EXPECT_FALSE(fs::exists(jpath));
  EXPECT_FALSE(fs::exists(u.confirm_path(v("0.1.6"))));
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_EQ(read(program), new_bytes);
}

TEST_F(StartupTest, AStagedReleaseIsAppliedAndTheProcessEnds) {
  stage_signed(new_bytes);
  env.set("WJ_FAKE_MODE", "confirm");
  env.set("WJ_FAKE_VERSION", "0.1.6");
  auto outcome = u.startup();
  ASSERT_TRUE(outcome.is_exit()) << (outcome.is_exit() ? "" : outcome.cont().error.value_or(""));
  EXPECT_EQ(outcome.exit().message, "запущена версия 0.1.6");
  EXPECT_EQ(read(program), new_bytes);
  EXPECT_FALSE(any_journal());
}

TEST_F(StartupTest, AStagedReleaseThatFailsLetsTheClientStart) {
  const auto staged = stage_signed(new_bytes);
  // The fake program exits with code 2 before writing its marker, so the swap is undone and the
  // failure recorded, and this process goes on as the client.
  env.set("WJ_FAKE_MODE", "exit:2");
  auto c = go_on();
  EXPECT_EQ(c.messages, std::vector<std::string>{"применяю скачанную версию 0.1.6"});
  EXPECT_EQ(
      c.error,
      "новая версия не запустилась (завершилась до отметки о запуске (код выхода 2)); возвращена прежняя");
  EXPECT_EQ(read(program), old_bytes);
  EXPECT_EQ(failures_of("0.1.6", staged.sha256), 1u);
}

TEST_F(StartupTest, ARefusedStagedReleaseIsReported) {
  stage_signed(new_bytes);
  std::string changed = new_bytes;
  // Flips one bit of the last byte. The length still equals the manifest's size, so only the
  // digest check can notice the change.
  changed.back() ^= 1;
  write(new_path, changed, 0755);
  auto c = go_on();
  EXPECT_EQ(c.error, "скачанная версия отклонена: SHA-256 артефакта не совпал с манифестом");
  EXPECT_FALSE(fs::exists(new_path));
  EXPECT_EQ(read(program), old_bytes);
}
