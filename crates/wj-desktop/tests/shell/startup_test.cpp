#include "wj_desktop/startup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "temp_dir.hpp"

extern char** environ;

namespace wj_desktop::startup {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

using namespace std::chrono_literals;

// Launches the entry as a GLib-based session does, with `gio launch`, and gives what the started
// program saw as its own path (its $0); none when nothing started.
std::optional<std::string> launched_as(const fs::path& entry, const fs::path& mark) {
  fs::remove(mark);
  ::setenv("WJ_LAUNCH_MARK", mark.c_str(), 1);
  std::string gio = "gio", launch = "launch", file = entry.string();
  char* argv[] = {gio.data(), launch.data(), file.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "gio", nullptr, nullptr, argv, environ) != 0) {
    ADD_FAILURE() << "gio is missing (libglib2.0-bin)";
    return std::nullopt;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;  // GLib refused the entry
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(mark)) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "gio launched the entry, but its program did not start within 30 s";
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return slurp(mark);
}

// A stand-in for the program at `path`: it writes the path it was started as.
void stand_in(const fs::path& path) {
  fs::create_directories(path.parent_path());
  spit(path,
       "#!/bin/sh\nprintf '%s' \"$0\" > \"$WJ_LAUNCH_MARK.new\" && mv \"$WJ_LAUNCH_MARK.new\" "
       "\"$WJ_LAUNCH_MARK\"\n");
  fs::permissions(path, fs::perms::owner_all);
}

using testing::TempDir;

struct Autostart : ::testing::Test {
  TempDir dir;
  system::Place place{dir.path / "config" / "autostart", "/opt/Tavrin.app/Contents/MacOS/wj-desktop"};
};

// Written entries parse back, through the reader, to the same program path, and a GLib-based
// session starts exactly that program from them.
TEST_F(Autostart, NastyPathsRoundTrip) {
  const char* paths[] = {
      "/opt/Tavrin.app/Contents/MacOS/wj-desktop",
      "/home/ivan/My Apps/Tavrin.app/wj-desktop",
      "/home/ivan/\"quoted\"/wj-desktop",
      "/home/ivan/$HOME/wj-desktop",
      "/home/ivan/`id`/wj-desktop",
      "/home/ivan/back\\slash/wj-desktop",
      "/home/ivan/100%/%f %u %%/wj-desktop",
      "/home/ivan/it's; rm -rf ~ &/wj-desktop",
      "/home/иван/Программы/wj-desktop",
  };
  for (const char* named : paths) {
    // The program lives at the awkward path under the test's folder.
    const std::string p = dir.path.string() + named;
    stand_in(p);
    place.program = p;
    fs::remove_all(place.autostart_dir);
    ASSERT_EQ(system::set(true, place), std::nullopt) << p;
    const auto keys = read_desktop_entry(slurp(place.entry()));
    ASSERT_TRUE(keys) << p;
    const auto args = split_exec(keys->at("Exec"));
    ASSERT_TRUE(args) << p << " " << keys->at("Exec");
    if (std::string(named).find('%') == std::string::npos)
      EXPECT_EQ(*args, std::vector<std::string>{p}) << keys->at("Exec");
    else
      EXPECT_EQ(*args, (std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\"", p})) << keys->at("Exec");
    EXPECT_EQ(launched_as(place.entry(), dir.path / "launched"), p) << keys->at("Exec");
    EXPECT_TRUE(system::enabled(place)) << p;
    // Only the entry itself is in the folder: the temporary file was moved over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(place.autostart_dir), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(*exec_value("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(*exec_value("/a\\b$c"), "\"/a\\\\\\\\b\\\\$c\"");
  EXPECT_EQ(*exec_value("/50%"), "/bin/sh -c \"exec \\\\\"\\\\$0\\\\\"\" \"/50%%\"");
}

TEST_F(Autostart, PathWithControlCharactersIsRefused) {
  for (const char* p : {"/tmp/a\nExec=/bin/evil", "/tmp/tab\there", "/tmp/del\x7f"}) {
    place.program = p;
    EXPECT_FALSE(exec_value(p)) << p;
    EXPECT_EQ(system::set(true, place), std::string(system::kFailed));
    EXPECT_FALSE(fs::exists(place.entry()));
  }
}

TEST_F(Autostart, AFileWhereTheFolderShouldBe) {
  fs::create_directories(place.autostart_dir.parent_path());
  spit(place.autostart_dir, "not a folder");
  EXPECT_EQ(system::set(true, place), "Проверьте, что Tavrin.app установлен в папке «~/Applications».");
  EXPECT_FALSE(system::enabled(place));
}

TEST_F(Autostart, EnabledStates) {
  fs::create_directories(place.autostart_dir);
  const std::string exec = "Exec=\"" + place.program.string() + "\"\n";
  struct Case {
    const char* name;
    std::string content;
    bool enabled;
  } cases[] = {
      {"ours", "[Desktop Entry]\nType=Application\n" + exec, true},
      {"hidden", "[Desktop Entry]\nHidden=true\n" + exec, false},
      {"gnome off", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n" + exec, false},
      {"gnome on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n" + exec, true},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/other\n", false},
      {"unquoted, with an argument", "[Desktop Entry]\nExec=" + place.program.string() + " --x\n", true},
      {"no group", exec, false},
      {"broken quoting", "[Desktop Entry]\nExec=\"" + place.program.string() + "\n", false},
      {"key twice", "[Desktop Entry]\n" + exec + exec, false},
      {"other group only", "[Other]\n" + exec, false},
  };
  for (const auto& c : cases) {
    spit(place.entry(), c.content);
    EXPECT_EQ(system::enabled(place), c.enabled) << c.name;
  }
  fs::remove(place.entry());
  EXPECT_FALSE(system::enabled(place));
}

TEST_F(Autostart, SwitchingOffRemovesOnlyOurOwnEntry) {
  EXPECT_EQ(system::set(false, place), std::nullopt);  // nothing registered: nothing changes
  ASSERT_EQ(system::set(true, place), std::nullopt);
  EXPECT_EQ(system::set(true, place), std::nullopt);  // already on
  EXPECT_EQ(system::set(false, place), std::nullopt);
  EXPECT_FALSE(fs::exists(place.entry()));
  // An entry of the same name that starts something else stays.
  spit(place.entry(), "[Desktop Entry]\nExec=/usr/bin/other\n");
  EXPECT_EQ(system::set(false, place), std::nullopt);
  EXPECT_EQ(slurp(place.entry()), "[Desktop Entry]\nExec=/usr/bin/other\n");
  // A switched-off entry of ours is switched on again by rewriting it.
  spit(place.entry(), "[Desktop Entry]\nHidden=true\nExec=\"" + place.program.string() + "\"\n");
  EXPECT_EQ(system::set(true, place), std::nullopt);
  EXPECT_TRUE(system::enabled(place));
}

TEST_F(Autostart, PlaceFollowsXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (dir.path / "xdg").c_str(), 1);
  EXPECT_EQ(system::place().autostart_dir, dir.path / "xdg" / "autostart");
  EXPECT_EQ(system::place().entry(), dir.path / "xdg" / "autostart" / "wj-desktop.desktop");
  EXPECT_FALSE(system::place().program.empty());
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.path.c_str(), 1);
  EXPECT_EQ(system::place().autostart_dir, dir.path / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(system::place().autostart_dir, dir.path / ".config" / "autostart");
}

// The entry lives under the same home as the data folder: HOME, else the account's own home. Never
// a folder relative to wherever the program runs.
TEST_F(Autostart, PlaceWithoutHome) {
  std::optional<fs::path> account_home;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && fs::path(pw->pw_dir).is_absolute())
    account_home = pw->pw_dir;
  struct Case {
    const char* name;
    const char* home;  // null: unset
    std::optional<fs::path> expected;
  } cases[] = {
      {"HOME set", "/home/ivan", fs::path("/home/ivan")},
      {"HOME unset", nullptr, account_home},
      {"HOME empty", "", account_home},
      {"HOME relative", "ivan", std::nullopt},
  };
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> saved_home = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  for (const auto& c : cases) {
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(user_home(), c.expected) << c.name;
    const fs::path want = c.expected ? *c.expected / ".config" / "autostart" : fs::path();
    EXPECT_EQ(system::place().autostart_dir, want) << c.name;
  }
  if (saved_home)
    ::setenv("HOME", saved_home->c_str(), 1);
  else
    ::unsetenv("HOME");

  // Switching on with no folder to put the entry in fails with the message, and writes nothing
  // where the program runs.
  const fs::path cwd = fs::current_path();
  fs::create_directories(dir.path / "cwd");
  fs::current_path(dir.path / "cwd");
  for (const fs::path& folder : {fs::path(), fs::path(".config/autostart")}) {
    place.autostart_dir = folder;
    EXPECT_EQ(system::set(true, place), std::string(system::kFailed)) << folder;
    EXPECT_EQ(system::set(false, place), std::nullopt) << folder;
    EXPECT_FALSE(system::enabled(place)) << folder;
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path / "cwd"));
}

TEST_F(Autostart, StartupChoice) {
  ::setenv("XDG_CONFIG_HOME", (dir.path / "xdg").c_str(), 1);
  const fs::path data = dir.path / "data" / "deep";
  EXPECT_TRUE(should_ask(data));
  ASSERT_TRUE(remember(data));
  EXPECT_EQ(slurp(data / "startup-choice"), "1");
  EXPECT_FALSE(should_ask(data));
  // A folder of that name counts as an answer.
  const fs::path other = dir.path / "other";
  fs::create_directories(other / "startup-choice");
  EXPECT_FALSE(should_ask(other));
  // With the login item already on, nothing is asked.
  const fs::path third = dir.path / "third";
  ASSERT_EQ(system::set(true), std::nullopt);
  EXPECT_FALSE(should_ask(third));
  // A data folder that cannot be made gives the error.
  spit(dir.path / "file", "x");
  EXPECT_FALSE(remember(dir.path / "file" / "sub"));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace wj_desktop::startup
