// wj-setup on a display (Xvfb): the screenshot form against the goldens, a screenshot that
// cannot be written, the normal installer ended by SIGTERM and SIGINT, and a real window that
// refuses its close while installing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "setup_support.hpp"
#include "window_support.hpp"
#include "x_pointer.hpp"

extern char** environ;

using namespace setup_test;
using namespace setup_ui_test;
using namespace wj_desktop::setup;

namespace {

// wj-setup with its standard error in a file, so a test can read it after the end.
class Program {
 public:
  Program(const std::vector<std::string>& args, const fs::path& err,
          const fs::path& path = WJ_TEST_SETUP_PROGRAM) {
    std::vector<std::string> all = {path.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit code, or 128 + the signal; none when it has not ended within the time.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Whether the main thread has SIGTERM and SIGINT in its blocked set, read from /proc.
  bool signals_taken() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("SigBlk:")) continue;
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      const auto want = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
      return (mask & want) == want;
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;

 public:
  pid_t pid() const { return pid_; }

 private:
  std::optional<int> status_;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SetupProgram, ScreenshotsMatchTheScreens) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* golden;
  };
  for (const Case c : {Case{"welcome", "welcome"}, Case{"consent", "consent"}, Case{"progress", "progress"},
                       Case{"done", "done"}, Case{"failed", "welcome"}}) {
    const auto shot = dir.path() / (std::string(c.name) + ".png");
    const auto err = dir.path() / (std::string(c.name) + ".err");
    Program program({"--screen", c.name, "--shot", shot.string()}, err);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait(), 0) << c.name << ": " << read_all(err);
    auto image = ui::Image::load_png(shot);
    ASSERT_TRUE(image.has_value()) << c.name;
    EXPECT_EQ(image->width, 624);
    EXPECT_EQ(image->height, 428);
    // The regions come from the same screen drawn in this process.
    Rig same({}, std::string(c.name));
    EXPECT_TRUE(matches_screen(*image, c.golden, screen_regions(*same.probe))) << c.name;
  }
}

TEST(SetupProgram, AScreenshotThatCannotBeWrittenEndsWithAnError) {
  TempDir dir;
  for (const auto& target : {dir.path() / "missing/shot.png", dir.path() / "shot.jpg"}) {
    const auto err = dir.path() / "err.txt";
    Program program({"--screen", "done", "--shot", target.string()}, err);
    ASSERT_TRUE(program.started());
    const auto status = program.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << target;
    EXPECT_NE(read_all(err).find("Снимок окна установки не сохранён"), std::string::npos) << read_all(err);
    EXPECT_FALSE(fs::exists(target));
  }
}

// Five arguments are not the screenshot form: the normal installer opens, writes no picture,
// and a signal outside an installation ends it with status 0.
TEST(SetupProgram, TheNormalInstallerEndsOnSigtermAndSigint) {
  TempDir dir;
  for (int sig : {SIGTERM, SIGINT}) {
    const auto shot = dir.path() / "shot.png";
    Program program({"--screen", "done", "--shot", shot.string(), "extra"}, dir.path() / "err.txt");
    ASSERT_TRUE(program.started());
    for (int i = 0; i < 2000 && !program.signals_taken(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(program.signals_taken());
    // Longer than the screenshot form's wait, so a picture would be there by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_FALSE(program.wait(std::chrono::seconds(0)).has_value());
    program.signal(sig);
    EXPECT_EQ(program.wait(), 0) << sig;
    EXPECT_FALSE(fs::exists(shot));
  }
}

bool near(std::optional<std::uint32_t> got, std::uint32_t want) {
  if (!got) return false;
  for (int shift : {0, 8, 16}) {
    const int a = int((*got >> shift) & 0xFF), b = int((want >> shift) & 0xFF);
    if (std::abs(a - b) > 6) return false;
  }
  return true;
}

// Waits until the window shows `colour` at `p`.
bool wait_for_colour(XPointer& x, ui::Point p, std::uint32_t colour) {
  // Generous: on a machine busy with other tests a new program can take many seconds to draw.
  for (int i = 0; i < 6000; ++i) {
    if (near(x.pixel(int(p.x), int(p.y)), colour)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Clicks `at` until `probe` shows `colour`. A click that a window still getting ready lost is
// sent again, but only while the screen still shows what it showed before (`was` at `before`).
bool click_until(XPointer& x, ui::Point at, ui::Point probe, std::uint32_t colour, ui::Point before,
                 std::uint32_t was) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    x.click(int(at.x), int(at.y));
    for (int i = 0; i < 1000; ++i) {
      if (near(x.pixel(int(probe.x), int(probe.y)), colour)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!near(x.pixel(int(before.x), int(before.y)), was)) return false;
  }
  return false;
}

// Where things are on the screens, from the same screens drawn in this process.
struct Places {
  ui::Point next, next_edge, consent, install_edge, install, track_end, open_edge, open;
  Places() {
    Rig options({}, std::string("consent"));
    Rig progress({}, std::string("progress"));
    Rig done({}, std::string("done"));
    Rig welcome;
    next = welcome.probe->center("next");
    const auto n = welcome.probe->bounds("next");
    next_edge = {n.left() + 3, n.origin.y + n.size.height / 2};
    consent = options.probe->center("consent-box");
    install = options.probe->center("install");
    const auto b = options.probe->bounds("install");
    install_edge = {b.left() + 3, b.origin.y + b.size.height / 2};
    const auto t = progress.probe->bounds("setup-progress");
    track_end = {t.right() - 3, t.origin.y + 2};
    open = done.probe->center("open");
    const auto o = done.probe->bounds("open");
    open_edge = {o.left() + 3, o.origin.y + o.size.height / 2};
  }
};

// The real program in a real installer bundle, trusting a test key through the test build
// configuration, clicked through its screens on the display.
class SetupThroughTheWindow : public ::testing::Test {
 protected:
  TempDir dir;
  wj_release::testing::TestSigner signer;
  fs::path home = dir.path() / "home";
  fs::path config = dir.path() / "build-config.json";
  ScopedEnv env_home{"HOME", home.c_str()};
  ScopedEnv env_config{"WJ_TEST_BUILD_CONFIG", config.c_str()};
  fs::path program;
  Places at;
  XPointer x;

  void SetUp() override {
    fs::create_directories(home);
    write_file(config,
               R"({"server_url": "https://wj.example:8443", "update_url": "https://wj.example:8443/u/",
      "server_spki_sha256": [")" +
                   std::string(64, 'a') + R"("], "publisher_keys": [")" + signer.public_key_base64() +
                   R"("], "channel": "test"})");
    program = make_setup_bundle(dir.path() / "media", signer,
                                "#!/bin/sh\necho started > \"$HOME/started.part\"\n"
                                "mv \"$HOME/started.part\" \"$HOME/started\"\n");
    fs::copy_file(WJ_TEST_SETUP_TEST_PROGRAM, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    ASSERT_TRUE(x.connected());
  }

  // Welcome, next, consent, install; returns once the progress screen is up.
  void install_with(Program& p) {
    for (int i = 0; i < 6000 && !x.find_window_of(p.pid()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(wait_for_colour(x, at.next_edge, 0x3CC8E6));
    ASSERT_TRUE(click_until(x, at.next, at.install_edge, 0x222834, at.next_edge, 0x3CC8E6));
    ASSERT_TRUE(click_until(x, at.consent, at.install_edge, 0x3CC8E6, at.install_edge, 0x222834));
    x.click(int(at.install.x), int(at.install.y));
    x.move_to(8, 200);  // off the buttons, so the next screen's look is not a hover
    ASSERT_TRUE(wait_for_colour(x, at.track_end, 0x384255));
  }
};

// SIGTERM while installing stops the installation unless it is already moving its copy into
// place; either way the program ends with status 0 and leaves a whole installation or none,
// never a partial copy or a temporary folder.
TEST_F(SetupThroughTheWindow, SigtermWhileInstallingEndsWithAWholeInstallationOrNone) {
  Program p({}, dir.path() / "err.txt", program);
  ASSERT_TRUE(p.started());
  install_with(p);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << read_all(dir.path() / "err.txt");
  const auto left = names_in(home / "Applications");
  if (!left.empty()) {
    EXPECT_EQ(left, std::vector<std::string>{"Tavrin.app"});
    EXPECT_TRUE(check_bundle(home / "Applications/Tavrin.app", keys_of(signer).publisher_keys));
  }
  EXPECT_FALSE(fs::exists(home / "started"));
}

// The system's close (what a window manager sends) is refused while installing; the window
// lives on to the done screen, where the same close ends the program.
TEST_F(SetupThroughTheWindow, TheSystemsCloseWaitsForTheEndOfTheInstallation) {
  Program p({}, dir.path() / "err.txt", program);
  ASSERT_TRUE(p.started());
  install_with(p);
  x.ask_to_close();
  ASSERT_TRUE(wait_for_colour(x, at.open_edge, 0x3CC8E6));
  EXPECT_FALSE(p.wait(std::chrono::seconds(0)).has_value());
  EXPECT_TRUE(fs::is_regular_file(home / "Applications/Tavrin.app/Contents/MacOS/wj-desktop"));
  x.ask_to_close();
  EXPECT_EQ(p.wait(), 0) << read_all(dir.path() / "err.txt");
}

TEST_F(SetupThroughTheWindow, ReinstallsAndTheStartButtonStartsTheClientAndQuits) {
  for (int round = 0; round < 2; ++round) {
    Program p({}, dir.path() / "err.txt", program);
    ASSERT_TRUE(p.started());
    install_with(p);
    ASSERT_TRUE(wait_for_colour(x, at.open_edge, 0x3CC8E6)) << round;
    EXPECT_EQ(names_in(home / "Applications"), std::vector<std::string>{"Tavrin.app"});
    if (round == 0) {
      p.signal(SIGINT);  // on the done screen a signal quits at once
      EXPECT_EQ(p.wait(), 0);
      continue;
    }
    x.click(int(at.open.x), int(at.open.y));
    EXPECT_EQ(p.wait(), 0) << read_all(dir.path() / "err.txt");
  }
  bool started = false;
  for (int i = 0; i < 500 && !started; ++i) {
    started = fs::exists(home / "started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(started);
}

TEST(SetupProgram, TheWindowIsCentredFixedInSizeAndNamed) {
  TempDir dir;
  XPointer x;
  ASSERT_TRUE(x.connected());
  Program p({}, dir.path() / "err.txt");
  ASSERT_TRUE(p.started());
  for (int i = 0; i < 6000 && !x.find_window_of(p.pid()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The window can exist a moment before the program has named it and set its size limits.
  auto f = x.facts();
  for (int i = 0; i < 2000 && (!f || f->title.empty() || f->max_width == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f = x.facts();
  }
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->title, "Установка Tavrin");
  EXPECT_EQ(f->width, 624);
  EXPECT_EQ(f->height, 428);
  EXPECT_EQ(f->left, (f->screen_width - 624) / 2);
  EXPECT_EQ(f->top, (f->screen_height - 428) / 2);
  // Not resizable: the system is told the smallest and the largest size are both this one.
  EXPECT_EQ(f->min_width, 624);
  EXPECT_EQ(f->max_width, 624);
  EXPECT_EQ(f->min_height, 428);
  EXPECT_EQ(f->max_height, 428);
  // The normal installer takes the keyboard when it opens.
  bool focused = false;
  for (int i = 0; i < 2000 && !focused; ++i) {
    focused = x.has_focus();
    if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(focused);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST(SetupRealWindow, CloseIsRefusedWhileInstalling) {
  HeldInstallation held;
  {
    Rig rig(held.function(), std::nullopt, true);
    // Lets the worker go before the window's application is torn down, also on a failed check.
    std::shared_ptr<void> release(nullptr, [&](void*) { held.release(); });
    ASSERT_TRUE(rig.probe->real());
    rig.probe->click("next");
    rig.probe->click("consent");
    ASSERT_TRUE(rig.probe->click("install"));
    ASSERT_TRUE(rig.wait_for([&] { return held.runs() == 1; }));
    EXPECT_FALSE(rig.window().request_close());
    rig.probe->settle();
    EXPECT_FALSE(rig.window().closed());
    EXPECT_EQ(rig.state().screen, Screen::Installing);
    held.finish({});
    ASSERT_TRUE(rig.wait_for([&] { return rig.state().screen == Screen::Done; }));
    EXPECT_TRUE(rig.window().request_close());
    EXPECT_TRUE(rig.window().closed());
  }
}

}  // namespace
