// A real update round: a newer build of the program is served by the local test service with a
// signed manifest, downloaded and staged, and the restart from Root swaps it in and starts it; the
// new program confirms after its first frame on the display. Without a display the new one cannot
// start and the old file comes back. The whole program also applies a staged release at its start.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "../shell/temp_dir.hpp"
#include "child.hpp"
#include "test_keys.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/root.hpp"
#include "wj_release/text.hpp"
#include "wj_test/service.hpp"

namespace wj_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The manifest's digest is made here from the same bytes that the service hands out, so both
// follow when the next build changes.
std::string sha256_hex(const std::string& data) {
  std::array<std::uint8_t, 32> d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return wj_release::hex(d);
}

// The condition is checked before the clock, so it runs at least once whatever the limit. This
// blocks the thread without settling any probe, which suits conditions that other processes bring
// about; OldRoot::wait is the one for UI work.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Processes whose program file is `program`, by their /proc entries.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit entries are processes, and std::stoi below relies on that.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code lec;
    // A process can end between the listing and this read, or its link may not be readable; such
    // an entry is skipped.
    const fs::path exe = fs::read_symlink(e.path() / "exe", lec);
    // Linux adds " (deleted)" to the link once the running file has been unlinked or replaced, so
    // the prefix match still finds a process of the old file. The space in the prefix keeps out
    // longer names such as wj-desktop-next.
    if (!lec && (exe == program || exe.string().rfind(program.string() + " ", 0) == 0))
      out.push_back(std::stoi(name));
  }
  return out;
}

// Each test gets its own service, signer, directory and program copy. old_bytes and new_bytes let
// a test tell which build sits at the program path afterwards.
struct Round : ::testing::Test {
  std::unique_ptr<wj_test::Service> svc;
  wj_release::testing::TestSigner publisher;
  TempDir dir;
  fs::path program, data;
  std::string old_bytes, new_bytes;

  void SetUp() override {
    wj_test::Options o;
    o.also_ipv6 = false;
    auto started = wj_test::Service::start(o);
    ASSERT_TRUE(started) << started.error();
    svc = std::move(*started);
    fs::create_directories(dir.path / "bin");
    program = dir.path / "bin" / "wj-desktop";
    data = dir.path / "data";
    // The update replaces the file at this path, so the tests work on a copy and leave the built
    // binary alone.
    fs::copy_file(WJ_DESKTOP_TESTENV_BIN, program);
    old_bytes = slurp(program);
    new_bytes = slurp(WJ_DESKTOP_NEXT_BIN);
    ASSERT_FALSE(new_bytes.empty());
    // Doubled braces are fmt's escapes; only the size and the digest are filled in. The url is a
    // bare name that must match the add_file call below, and min_supported 0.1.0 lies under the
    // 0.1.5 that OldRoot reports.
    const std::string manifest = fmt::format(
        R"({{"format":1,"channel":"test","version":"9.9.9","published_at":"2026-01-01T10:00:00Z",)"
        R"("expires_at":"2099-01-01T00:00:00Z","min_supported":"0.1.0","notes":"",)"
        R"("artifacts":[{{"platform":"linux-x86_64","url":"wj-desktop-next","size":{},"sha256":"{}"}}]}})",
        new_bytes.size(), sha256_hex(new_bytes));
    svc->add_file("manifest.v1.json", manifest);
    // The signature covers exactly the string served above, so the manifest must be complete
    // before this step.
    svc->add_file("manifest.v1.json.sig", publisher.sign_base64(manifest));
    svc->add_file("wj-desktop-next", new_bytes);
    spit(dir.path / "config.json", R"({"server_url":")" + svc->base_url() + R"(","update_url":")" +
                                       svc->base_url() + R"(/files/","server_spki_sha256":[")" +
                                       svc->pin_hex() + R"("],"publisher_keys":[")" +
                                       publisher.public_key_base64() + R"("],"channel":"test"})");
    // The programs started by the updater inherit this process's environment.
    ::setenv("WJ_TEST_BUILD_CONFIG", (dir.path / "config.json").c_str(), 1);
  }
  void TearDown() override {
    // A successful round leaves the new build running. It is stopped here, with up to 10 s to end,
    // before the fixture's temporary directory goes away.
    for (pid_t p : running(program)) ::kill(p, SIGTERM);
    eventually([&] { return running(program).empty(); }, 10s);
    ::unsetenv("WJ_TEST_BUILD_CONFIG");
  }

  // The updater as the old program builds it.
  std::shared_ptr<wj_updater::Updater> updater() const {
    auto u = std::make_shared<wj_updater::Updater>();
    u->base_url = svc->base_url() + "/files/";
    u->publisher_keys = {*wj_release::parse_public_key(publisher.public_key_base64())};
    u->program_path = program;
    u->state_dir = data / "update";
    u->channel = wj_release::Channel::Test;
    // The restarted program gets the same data directory, which is why its log lines turn up in
    // log().
    u->program_args = {"--data-dir", data.string()};
    return u;
  }
  std::string log() const { return slurp(data / "logs" / "wj-desktop.log"); }
};

// Plays the old program inside the test process: a Root in a probe window, with an updater status
// that starts at 0.1.5. Its executable is the test's own, so running(program) does not count it.
struct OldRoot {
  ui::Probe probe;
  std::shared_ptr<Shared> shared = Shared::create(wj_updater::initial_status("0.1.5"));
  ui::Entity<Root> root;

  explicit OldRoot(std::shared_ptr<const wj_updater::Updater> u) {
    auto ctx = std::make_shared<AppCtx>();
    ctx->updater = std::move(u);
    root = Root::create(ctx, shared, std::nullopt, nullptr, probe.window());
    root->use_shell_steps();
    probe.set_root(root);
  }
  // Settles the probe between checks, so that UI work queued by the restart gets its turn on this
  // thread.
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      probe.settle();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(Round, RestartStartsTheNewBuildWhichConfirmsAfterItsFirstFrame) {
  auto u = updater();
  OldRoot old(u);
  const wj_updater::Pin pins[] = {*wj_updater::parse_pin(svc->pin_hex())};
  wj_updater::PinnedHttps fetch(pins);
  auto staged = u->run_once(fetch, old.shared->updater_status);
  ASSERT_TRUE(staged) << staged.error().to_string();
  // Success alone does not mean a release was staged, so the kind of result is checked as well.
  ASSERT_TRUE(std::holds_alternative<wj_updater::Staged>(*staged));

  old.root->restart_into_update_now(false);
  ASSERT_TRUE(old.root->ui.restart.started);
  EXPECT_EQ(old.root->ui.restart.after_room, false);
  // Confirmed: the old side's UI is asked to quit (the program then stops its core and ends with 0).
  ASSERT_TRUE(old.wait([&] { return old.probe.app().quitting(); }))
      << lock(old.shared->updater_status).last_error.value_or("");
  EXPECT_EQ(lock(old.shared->updater_status).state,
            wj_updater::UpdateState(wj_updater::update_state::Applying{"9.9.9"}));
  EXPECT_EQ(slurp(program), new_bytes);
  const std::string l = log();
  EXPECT_NE(l.find("INFO запуск wj-desktop 9.9.9, "), std::string::npos) << l;
  EXPECT_NE(l.find("INFO обновление: отметка о запуске записана после первого кадра"), std::string::npos)
      << l;
  // One process means that the new build outlived its confirmation and that no second copy was
  // started.
  EXPECT_EQ(running(program).size(), 1u) << "the new build runs on";
}

TEST_F(Round, WithoutADisplayTheNewBuildFailsAndTheOldOneStays) {
  auto u = updater();
  OldRoot old(u);
  const wj_updater::Pin pins[] = {*wj_updater::parse_pin(svc->pin_hex())};
  wj_updater::PinnedHttps fetch(pins);
  ASSERT_TRUE(u->run_once(fetch, old.shared->updater_status));
  // Copied into a string first, because the pointer from getenv may not survive unsetenv.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  old.root->restart_into_update_now(false);
  const bool ended = old.wait([&] { return lock(old.shared->updater_status).last_error.has_value(); });
  // Put back before the assertion below, which would leave the test on failure and rob later tests
  // of the display.
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(ended);
  // A copy, kept to compare with the status after the second request.
  const auto status = lock(old.shared->updater_status);
  EXPECT_EQ(status.state, wj_updater::UpdateState(wj_updater::update_state::Idle{}));
  // A starts-with check: the reason in the brackets is left open.
  EXPECT_EQ(status.last_error->rfind("новая версия не запустилась (", 0), 0u) << *status.last_error;
  EXPECT_FALSE(old.probe.app().quitting());
  EXPECT_EQ(slurp(program), old_bytes) << "the previous program is back";
  // A second restart in the same process does nothing.
  old.root->restart_into_update_now(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lock(old.shared->updater_status).last_error, status.last_error);
}

TEST_F(Round, AfterARoomTheRestartWaitsThreeSecondsFirst) {
  auto u = updater();
  OldRoot old(u);
  const wj_updater::Pin pins[] = {*wj_updater::parse_pin(svc->pin_hex())};
  wj_updater::PinnedHttps fetch(pins);
  ASSERT_TRUE(u->run_once(fetch, old.shared->updater_status));
  const auto ready = wj_updater::UpdateState(wj_updater::update_state::Ready{"9.9.9"});
  ASSERT_EQ(lock(old.shared->updater_status).state, ready);
  // Read before the request, so the measured span cannot come out shorter than the real pause.
  const auto asked = std::chrono::steady_clock::now();
  old.root->restart_into_update_now(true);
  old.root->restart_into_update_now(false);  // one restart per process
  // The second call passed false, yet the flag stays true: it neither replaces the first request
  // nor cuts its pause short.
  EXPECT_EQ(old.root->ui.restart.after_room, true);
  // Nothing is loaded during the pause: the update leaves Ready no sooner than 3 s after the ask
  // (a busy machine can only make it later).
  ASSERT_TRUE(old.wait([&] { return lock(old.shared->updater_status).state != ready; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s);
  ASSERT_TRUE(old.wait([&] { return old.probe.app().quitting(); }));
  EXPECT_EQ(slurp(program), new_bytes);
}

TEST_F(Round, NothingStagedEndsQuietly) {
  OldRoot old(updater());
  old.root->restart_into_update_now(true);
  ASSERT_TRUE(old.root->ui.restart.started);
  EXPECT_EQ(old.root->ui.restart.after_room, true);
  std::this_thread::sleep_for(3500ms);  // past the pause after a room
  old.probe.settle();
  // The whole status is compared, so a leftover error would fail the test just as a changed state
  // would.
  EXPECT_EQ(lock(old.shared->updater_status), wj_updater::initial_status("0.1.5"));
  EXPECT_FALSE(old.probe.app().quitting());
}

// Without an updater the request is refused at once and started stays false, unlike the case
// above, where it is set although nothing is staged.
TEST_F(Round, NoUpdaterNoRestart) {
  OldRoot old(nullptr);
  old.root->restart_into_update_now(false);
  EXPECT_FALSE(old.root->ui.restart.started);
}

TEST_F(Round, TheWholeProgramDownloadsThenAppliesAtItsNextStart) {
  testing::Child first(program.string(), {"--data-dir", data.string()}, dir.path.string());
  // The first program downloads in its own time, so its log is polled; stopping it before this
  // line appears could leave nothing staged for the second start.
  ASSERT_TRUE(eventually([&] {
    return log().find("обновление: версия 9.9.9 скачана и проверена") != std::string::npos;
  })) << log();
  first.signal(SIGTERM);
  auto f1 = first.wait(20s);
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->status, 0);

  testing::Child second(program.string(), {"--data-dir", data.string()}, dir.path.string());
  auto f2 = second.wait(60s);
  ASSERT_TRUE(f2) << log();
  EXPECT_EQ(f2->status, 0) << f2->err;
  const std::string l = log();
  // Both programs write to one log: this line comes from the old one as it hands over and exits
  // with 0, the next from the new one after its first frame.
  EXPECT_NE(l.find("INFO обновление: запущена версия 9.9.9; выход"), std::string::npos) << l;
  EXPECT_NE(l.find("INFO обновление: отметка о запуске записана после первого кадра"), std::string::npos)
      << l;
  EXPECT_EQ(slurp(program), new_bytes);
}

}  // namespace
}  // namespace wj_desktop
