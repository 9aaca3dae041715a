// The procedure as the installer runs it: from inside an installer bundle, in a process of its own.

#include "setup_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace setup_test;
using namespace wj_desktop::setup;
using wj_release::testing::TestSigner;

namespace {

const fs::path kFixture = WJ_TEST_FIXTURE_DIR;

std::string public_key_of(const fs::path& pem) {
  auto r = run({WJ_TEST_BUNDLE_SIGN, "--public-key", pem.string()});
  EXPECT_EQ(r.status, 0);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

bool wait_for(const fs::path& path, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(SetupProcess, BuiltInstallerInstallsAndStartsTheClient) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const auto probe = kFixture / "wj-setup.app/Contents/MacOS/wj-setup";
  const auto key = public_key_of(kFixture / "test-key.pem");
  ASSERT_EQ(key.size(), 44u);

  auto installed = run({probe.string(), "install", key}, {"HOME=" + home.string()});
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_EQ(installed.out.substr(0, 3), "ok\n");
  const auto target = home / "Applications/Tavrin.app";
  EXPECT_TRUE(check_bundle(target, std::vector{*wj_release::parse_public_key(key)}));

  // The stand-in client waits before it notes its start: the installer must be gone by then.
  const auto mark = dir.path() / "started";
  const auto started_at = std::chrono::steady_clock::now();
  auto launched =
      run({probe.string(), "launch"},
          {"HOME=" + home.string(), "WJ_STAND_IN_MARK=" + mark.string(), "WJ_STAND_IN_DELAY_MS=1500"}, false);
  EXPECT_EQ(launched.status, 0);
  if (std::chrono::steady_clock::now() - started_at < std::chrono::milliseconds(1400)) {
    EXPECT_FALSE(fs::exists(mark)) << "the installer waited for the client";
  }
  ASSERT_TRUE(wait_for(mark, std::chrono::seconds(20)));
  std::istringstream facts(read_file(mark));
  int pid = 0, ppid = 0, sid = 0, stdin_null = 0;
  facts >> pid >> ppid >> sid >> stdin_null;
  EXPECT_EQ(sid, pid) << "the client leads a session of its own";
  EXPECT_EQ(stdin_null, 1);
}

TEST(SetupProcess, StartWithoutAnInstallationFails) {
  TempDir dir;
  const auto probe = kFixture / "wj-setup.app/Contents/MacOS/wj-setup";
  auto r = run({probe.string(), "launch"}, {"HOME=" + dir.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "fail\nОткройте Tavrin из папки «Программы».\nNo such file or directory (os error 2)\n");
}

TEST(SetupProcess, InstallKilledDuringTheCopyDoesNotStopTheNextOne) {
  TempDir dir;
  TestSigner signer;
  const auto program = make_setup_bundle(dir.path(), signer);
  fs::copy_file(WJ_TEST_PROBE, program, fs::copy_options::overwrite_existing);
  const auto home = dir.path() / "home";
  const auto apps = home / "Applications";
  const std::vector<std::string> env{"HOME=" + home.string()};

  auto killed = run({program.string(), "install", signer.public_key_base64(), "4"}, env);
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  const auto left = names_in(apps);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".tmp"));
  EXPECT_TRUE(fs::exists(apps / left[0] / "Tavrin.app")) << "killed with a partial copy";

  auto next = run({program.string(), "install", signer.public_key_base64()}, env);
  ASSERT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(next.out, "ok\n0.88 Завершаем установку Tavrin.app\n");
  EXPECT_TRUE(check_bundle(apps / "Tavrin.app", keys_of(signer).publisher_keys));
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"Tavrin.app"}) << "the killed copy's folder is gone";
}

TEST(SetupProcess, BackgroundTaskEndsReadyAfterEveryPause) {
  TempDir dir;
  TestSigner signer;
  const auto program = make_setup_bundle(dir.path(), signer);
  fs::copy_file(WJ_TEST_PROBE, program, fs::copy_options::overwrite_existing);
  const auto started = std::chrono::steady_clock::now();
  auto r =
      run({program.string(), "run", signer.public_key_base64()}, {"HOME=" + (dir.path() / "home").string()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "ok\n1.00 Приложение готово к запуску\n");
  // Five captions, each held on screen for its pause.
  EXPECT_GE(took, 5 * kStepPause);
}

TEST(SetupProcess, InstallFromTheProbeReportsTheFirstCheck) {
  TempDir dir;
  TestSigner signer, other;
  const auto program = make_setup_bundle(dir.path(), signer);
  fs::copy_file(WJ_TEST_PROBE, program, fs::copy_options::overwrite_existing);
  const auto home = dir.path() / "home";
  auto r = run({program.string(), "install", other.public_key_base64()}, {"HOME=" + home.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("fail\nНе удалось проверить подпись Tavrin.app.\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("0.10 Проверяем подпись пакета Tavrin.app\n")) << r.out;
  EXPECT_FALSE(fs::exists(home));
}

TEST(SignTool, MakesKeysAndSignsBundles) {
  TempDir dir;
  const auto pem = dir.path() / "key.pem";
  ASSERT_EQ(run({WJ_TEST_BUNDLE_SIGN, "--new-key", pem.string()}).status, 0);
  EXPECT_EQ(mode_of(pem), 0600u);
  EXPECT_NE(run({WJ_TEST_BUNDLE_SIGN, "--new-key", pem.string()}).status, 0)
      << "an existing key is never replaced";
  const auto key = wj_release::parse_public_key(public_key_of(pem));
  ASSERT_TRUE(key);

  const auto bundle = dir.path() / "Tavrin.app";
  make_bundle(bundle);
  ASSERT_EQ(run({WJ_TEST_BUNDLE_SIGN, "--key", pem.string(), bundle.string()}).status, 0);
  EXPECT_TRUE(check_bundle(bundle, std::vector{*key}));
  // Signing again after a change gives a valid signature over the new content.
  write_file(bundle / "Contents/Resources/new.txt", "new");
  EXPECT_FALSE(check_bundle(bundle, std::vector{*key}));
  ASSERT_EQ(run({WJ_TEST_BUNDLE_SIGN, "--key", pem.string(), bundle.string()}).status, 0);
  EXPECT_TRUE(check_bundle(bundle, std::vector{*key}));

  fs::create_symlink("/etc", bundle / "Contents/etc");
  EXPECT_NE(run({WJ_TEST_BUNDLE_SIGN, "--key", pem.string(), bundle.string()}).status, 0);
  write_file(dir.path() / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
  EXPECT_NE(
      run({WJ_TEST_BUNDLE_SIGN, "--key", (dir.path() / "not-a-key.pem").string(), bundle.string()}).status,
      0);
  EXPECT_EQ(run({WJ_TEST_BUNDLE_SIGN, "--bogus"}).status, 2);
}

}  // namespace
