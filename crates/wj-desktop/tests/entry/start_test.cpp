// The whole program under the test environment (display, keyring, sound server) against the local
// test service: the start order's traces, the stop signals, a configured build's stored session and
// the diagnostic check on the real window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "../shell/temp_dir.hpp"
#include "child.hpp"
#include "wj_core/store.hpp"
#include "wj_test/service.hpp"

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::environment_with;
using testing::slurp;
using testing::spit;
using testing::TempDir;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Served {
  std::unique_ptr<wj_test::Service> svc;
  wj_test::SeededUser alice;
  Served() {
    wj_test::Options o;
    o.also_ipv6 = false;
    auto started = wj_test::Service::start(o);
    if (!started) throw std::runtime_error(started.error());
    svc = std::move(*started);
    wj_test::SeedUser seed;
    seed.login = "alice";
    seed.password = "alice-password-1";
    seed.display_name = "Алиса";
    alice = svc->add_user(seed).value();
  }
};

std::string log_of(const std::filesystem::path& data) {
  return slurp(data / "logs" / "wj-desktop.log");
}

TEST(Start, FreshDataFolderThenSigtermEndsWithZero) {
  Served s;
  TempDir dir;
  const auto data = dir.path / "data";
  Child c(WJ_DESKTOP_BIN,
          {"--server", s.svc->base_url(), "--pin", s.svc->pin_hex(), "--data-dir", data.string()},
          dir.path.string());
  ASSERT_TRUE(eventually([&] { return log_of(data).find("ядро запущено, сервер ") != std::string::npos; }))
      << log_of(data);
  const std::string log = log_of(data);
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ INFO запуск wj-desktop 0\.1\.5, )"
                                        R"(платформа Some\("linux-x86_64"\)\n)")))
      << log;
  EXPECT_NE(log.find("ядро запущено, сервер " + s.svc->base_url()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data / "core").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "logs" / "wj-desktop.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::this_thread::sleep_for(500ms);  // the window is up
  ASSERT_TRUE(c.running()) << log_of(data);
  c.signal(SIGTERM);
  auto f = c.wait(20s);
  ASSERT_TRUE(f) << "SIGTERM did not end the program";
  EXPECT_EQ(f->status, 0) << f->err << log_of(data);
  EXPECT_EQ(log_of(data).find("паника"), std::string::npos);
}

TEST(Start, SigintEndsWithZeroWithoutAServer) {
  TempDir dir;
  const auto data = dir.path / "data";
  Child c(WJ_DESKTOP_BIN, {"--data-dir", data.string()}, dir.path.string());
  ASSERT_TRUE(eventually([&] { return !log_of(data).empty(); }));
  std::this_thread::sleep_for(500ms);
  c.signal(SIGINT);
  auto f = c.wait(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0) << f->err;
  // A development build starts no core.
  EXPECT_EQ(log_of(data).find("ядро"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / "core"));
}

TEST(Start, WithoutAnyDisplayTheWindowCannotOpen) {
  TempDir dir;
  const auto data = dir.path / "data";
  Child c(WJ_DESKTOP_BIN, {"--data-dir", data.string()}, dir.path.string(),
          environment_with({}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}));
  auto f = c.wait(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 1);
  EXPECT_NE(slurp(data / "last-crash.txt").find("не удалось открыть окно: "), std::string::npos);
  EXPECT_NE(log_of(data).find("ERROR паника: "), std::string::npos);
}

std::string config_json(const wj_test::Service& svc) {
  return R"({"server_url":")" + svc.base_url() + R"(","update_url":")" + svc.base_url() +
         R"(/files/","server_spki_sha256":[")" + svc.pin_hex() +
         R"("],"publisher_keys":["11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="],"channel":"test"})";
}

bool authenticated(const wj_test::Service& svc, const std::string& user) {
  for (const auto& g : svc.gateway_connections())
    if (g.user_id == user) return true;
  return false;
}

TEST(Start, ConfiguredBuildWithStoredTokenStartsSignedIn) {
  Served s;
  TempDir dir;
  spit(dir.path / "config.json", config_json(*s.svc));
  // The token as a previous run left it in the keyring, under the server's address.
  wj_core::KeyringStore store(s.svc->base_url());
  ASSERT_TRUE(store.save(wj_proto::Secret{s.alice.token}));
  const auto data = dir.path / "data";
  Child c(WJ_DESKTOP_TESTENV_BIN,
          {"--data-dir", data.string(), "--server", "https://ignored.invalid", "--pin", "x"},
          dir.path.string(),
          environment_with({"WJ_TEST_BUILD_CONFIG=" + (dir.path / "config.json").string()}));
  ASSERT_TRUE(eventually([&] { return authenticated(*s.svc, s.alice.id); })) << log_of(data);
  EXPECT_NE(log_of(data).find("ядро запущено, сервер " + s.svc->base_url()), std::string::npos);
  c.signal(SIGTERM);
  auto f = c.wait(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0) << f->err;
  EXPECT_TRUE(eventually([&] { return !authenticated(*s.svc, s.alice.id); }, 30s));
  (void)store.clear();
}

TEST(Start, OpenDiagnosticsMeasuresTheRealWindowAndBuildsTheReport) {
  TempDir dir;
  const auto data = dir.path / "data";
  Child c(WJ_DESKTOP_BIN, {"--data-dir", data.string(), "--open-diagnostics"}, dir.path.string());
  ASSERT_TRUE(eventually([&] { return log_of(data).find("диагностика: отчёт собран") != std::string::npos; }))
      << log_of(data);
  EXPECT_NE(log_of(data).find("диагностика: запуск проверки"), std::string::npos);
  c.signal(SIGTERM);
  auto f = c.wait(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0);
}

TEST(Start, EndingDuringALocalCheckDoesNotCrash) {
  Served s;  // a configured server that never answers the probe in time would do as well
  TempDir dir;
  spit(dir.path / "config.json", config_json(*s.svc));
  s.svc->set_tls_stall(true);  // the probe hangs in its handshake while the program ends
  const auto data = dir.path / "data";
  Child c(WJ_DESKTOP_TESTENV_BIN, {"--data-dir", data.string(), "--open-diagnostics"}, dir.path.string(),
          environment_with({"WJ_TEST_BUILD_CONFIG=" + (dir.path / "config.json").string()}));
  ASSERT_TRUE(eventually([&] {
    return log_of(data).find("диагностика: запуск проверки") != std::string::npos;
  })) << log_of(data);
  c.signal(SIGTERM);
  auto f = c.wait(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0) << f->err;
  EXPECT_FALSE(std::filesystem::exists(data / "last-crash.txt"));
}

}  // namespace
}  // namespace wj_desktop
