#include "wj_desktop/startup.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace wj_desktop::startup {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// GLib's reading of the same file: its key-file parser undoes the string escapes, "%%" is the one
// field code a path can hold, and the rest is split by the shell rules GLib applies to Exec lines.
std::optional<std::string> glib_program(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> out;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      std::string line;
      for (const char* p = exec; *p; ++p) {
        line += *p;
        if (p[0] == '%' && p[1] == '%') ++p;
      }
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr) && argc == 1) out = argv[0];
      g_strfreev(argv);
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}
using testing::spit;
using testing::TempDir;

struct Autostart : ::testing::Test {
  TempDir dir;
  system::Place place{dir.path / "config" / "autostart", "/opt/Tavrin.app/Contents/MacOS/wj-desktop"};
};

// Written entries parse back, through the reader, to the same program path.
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
  for (const char* p : paths) {
    place.program = p;
    fs::remove_all(place.autostart_dir);
    ASSERT_EQ(system::set(true, place), std::nullopt) << p;
    const auto keys = read_desktop_entry(slurp(place.entry()));
    ASSERT_TRUE(keys) << p;
    const auto args = split_exec(keys->at("Exec"));
    ASSERT_TRUE(args) << p << " " << keys->at("Exec");
    EXPECT_EQ(*args, std::vector<std::string>{p}) << keys->at("Exec");
    EXPECT_EQ(glib_program(place.entry()), std::string(p));
    EXPECT_TRUE(system::enabled(place)) << p;
    // Only the entry itself is in the folder: the temporary file was moved over it.
    EXPECT_EQ(std::distance(fs::directory_iterator(place.autostart_dir), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(*exec_value("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(*exec_value("/a\\b$c"), "\"/a\\\\\\\\b\\\\$c\"");
  EXPECT_EQ(*exec_value("/50%"), "\"/50%%\"");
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
