// The whole program under the test environment (display, keyring, sound server) against the local
// test service: the start order's traces, the stop signals, a configured build's stored session and
// the diagnostic check on the real window.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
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

  // Once the first frame is on the screen, the log tells where the time to it went.
  const std::regex steps(
      R"(INFO запуск: первый кадр через \d+\.\d мс после входа \(журнал и настройки \d+\.\d, запуск ядра \d+\.\d, )"
      R"(окно \d+\.\d, шрифты \d+\.\d, раскладка и рисование \d+\.\d, показ \d+\.\d; )"
      R"(вход в \d+\.\d{3} мс по монотонным часам\)\n)");
  EXPECT_TRUE(eventually([&] { return std::regex_search(log_of(data), steps); })) << log_of(data);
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

// An X display that takes the connection and never answers: opening it hangs, as a stuck display
// server does, in a step before the window's loop.
struct SilentDisplay {
  int listener = -1;
  int accepted = -1;
  int number = -1;
  SilentDisplay() {
    for (int n = 4000 + ::getpid() % 1000; n < 6000 && number < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(path)) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path + 1, path.data(), path.size());  // the abstract name X clients try first
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 4) == 0) {
        listener = fd;
        number = n;
      } else {
        ::close(fd);
      }
    }
  }
  ~SilentDisplay() {
    if (accepted >= 0) ::close(accepted);
    if (listener >= 0) ::close(listener);
  }
  std::string name() const { return ":" + std::to_string(number); }
  // True once a client has connected (and is now waiting for an answer that never comes).
  bool connected(std::chrono::milliseconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0;
  }
};

// The stop signals are waited for from the very start: a start-up step that hangs (here the
// display) is logged by the first signal and ended at once by the second, with 128 + its number.
TEST(Start, ASecondSignalEndsAStartThatHangs) {
  struct Case {
    int sig;
    const char* name;
    int status;
  } cases[] = {{SIGINT, "SIGINT", 130}, {SIGTERM, "SIGTERM", 143}};
  for (const auto& c : cases) {
    SilentDisplay display;
    ASSERT_GE(display.number, 0) << "no free display number";
    TempDir dir;
    const auto data = dir.path / "data";
    Child child(WJ_DESKTOP_BIN, {"--data-dir", data.string()}, dir.path.string(),
                environment_with({"DISPLAY=" + display.name()}, {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}));
    ASSERT_TRUE(display.connected(30s)) << c.name << ": the program never reached the display\n"
                                        << log_of(data);
    child.signal(c.sig);
    ASSERT_TRUE(eventually([&] {
      return log_of(data).find(std::string("INFO сигнал ") + c.name + ": выход\n") != std::string::npos;
    })) << c.name
        << ": the first signal was not taken\n"
        << log_of(data);
    child.signal(c.sig);
    auto f = child.wait(30s);
    ASSERT_TRUE(f) << c.name << ": the second signal did not end the program\n" << log_of(data);
    EXPECT_EQ(f->status, c.status) << c.name << f->err;
    EXPECT_NE(log_of(data).find(std::string("INFO сигнал ") + c.name + ": выход сразу, статус " +
                                std::to_string(c.status) + "\n"),
              std::string::npos)
        << log_of(data);
  }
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

// A data folder whose core folder others may enter (0755 is common) is narrowed to its owner and
// the core starts; the window never shows the page of a build without a server.
TEST(Start, ACoreFolderOpenToOthersIsNarrowed) {
  Served s;
  TempDir dir;
  const auto data = dir.path / "data";
  std::filesystem::create_directories(data / "core");
  ASSERT_EQ(::chmod((data / "core").c_str(), 0755), 0);
  Child c(WJ_DESKTOP_BIN,
          {"--server", s.svc->base_url(), "--pin", s.svc->pin_hex(), "--data-dir", data.string()},
          dir.path.string());
  ASSERT_TRUE(eventually([&] { return log_of(data).find("ядро запущено, сервер ") != std::string::npos; }))
      << log_of(data);
  struct stat st {};
  ASSERT_EQ(::stat((data / "core").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  c.signal(SIGTERM);
  auto f = c.wait(20s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 0) << f->err;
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
