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

extern char** environ;

using namespace setup_test;
using namespace setup_ui_test;
using namespace wj_desktop::setup;

namespace {

// wj-setup with its standard error in a file, so a test can read it after the end.
class Program {
 public:
  Program(const std::vector<std::string>& args, const fs::path& err) {
    std::vector<std::string> all = {WJ_TEST_SETUP_PROGRAM};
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
