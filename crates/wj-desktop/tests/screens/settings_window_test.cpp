// The settings screen in a real window on an X server, over the real core against the local test
// service and a sound server with null devices: the login item in a private config folder, the
// device choice kept across a restart, and the meter fed by a real microphone stream.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "window_rig.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/startup.hpp"
#include "wj_desktop/theme.hpp"

// Drives the settings screen by clicks and checks what is drawn, what the root's snapshot holds
// and what lands on disk. The fixture first points XDG_CONFIG_HOME at a temporary folder, then
// brings up the service, a user, the build config, the window and last the core with its root. The
// core and root can be stopped and started again inside a test, while the data folder, the token
// store and the window stay. Helpers read either the drawn window through the probe or a page
// built on the spot by the root's own methods.
extern char** environ;

namespace wj_desktop {
namespace {

using namespace std::chrono_literals;
using testing::plain;
using testing::slurp;
using testing::spit;
using wj_core::state::SessionPhase;

// Plays a 440 Hz tone into the virtual microphone's feed until stopped.
class Tone {
 public:
  // Writes one minute of mono 16-bit samples, 48000 * 60 = 2,880,000 of them or 5.76 MB, then
  // leaves the playing to a pacat child process. The peak of 16000 is about half of the 16-bit
  // range, so the tone is loud but does not clip.
  explicit Tone(const std::filesystem::path& raw) {
    {
      // The stream lives in its own block, so it is flushed and closed before pacat opens the
      // file.
      std::ofstream out(raw, std::ios::binary);
      for (int i = 0; i < 48000 * 60; ++i) {
        const auto s = static_cast<std::int16_t>(16000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
        out.write(reinterpret_cast<const char*>(&s), sizeof s);
      }
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens the file as its standard input, which pacat plays when it is given no file
    // name.
    posix_spawn_file_actions_addopen(&fa, 0, raw.c_str(), O_RDONLY, 0);
    // Raw samples carry no header, so format, rate and channel count here must match what the loop
    // above wrote.
    const char* argv[] = {"pacat",        "--playback",        "--raw", "--format=s16le", "--rate=48000",
                          "--channels=1", "--device=mic_feed", nullptr};
    if (posix_spawnp(&pid_, "pacat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends the playback early and reaps the child, so no zombie is left. The wait blocks until pacat
  // has exited.
  ~Tone() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Tells that the spawn succeeded, not that pacat is still playing: the pid is kept after the
  // child exits by itself.
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class SettingsOnService : public testing::WindowRig {
 protected:
  // The variable is changed before the core and the window exist, so all that they read from it
  // later points into the temporary folder.
  void SetUp() override {
    config_home = dir.path / "config";
    std::filesystem::create_directories(config_home);
    // Left empty when the variable was not set, so that TearDown can tell "unset" from "set to an
    // empty string".
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_config_home = v;
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);

    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_FALSE(seed_user("alice", "Алиса").id.empty());
    ASSERT_NO_FATAL_FAILURE(load_config());
    ASSERT_NO_FATAL_FAILURE(open_window());
    start_program();
  }
  // The program stops while the window is still open, and the environment is put back last. This
  // also runs after a SetUp that failed halfway, which is why stop_program checks the probe and
  // the core first.
  void TearDown() override {
    stop_program();
    WindowRig::TearDown();
    if (saved_config_home)
      ::setenv("XDG_CONFIG_HOME", saved_config_home->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  // The core and the root as the program starts them, over the same data folder and token store.
  void start_program() {
    // The token store is the fixture's own object, so a second start finds the session that the
    // first one saved.
    core = start_core(core_config(dir.path / "data" / "core", tokens), testing::real_media());
    ASSERT_TRUE(core);
    create_root(dir.path / "data", core->handle());
    probe->set_root(root);
  }
  void stop_program() {
    root = {};
    // An empty page takes the root's place, so the window no longer draws from a root whose core
    // is about to stop.
    if (probe) probe->render([](ui::Window&) { return ui::div(); });
    if (core) core->stop();
    core.reset();
  }

  void sign_in() {
    type_sign_in("alice", "alice-password-1");
    ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  }
  // The sound page through the user panel's settings button (or straight, where the current
  // screen has no panel), once the devices have come.
  void open_sound(bool through_panel = true) {
    if (through_panel)
      ASSERT_TRUE(probe->click("panel-settings"));
    else
      root->go(View::settings(SettingsPage::Sound));
    ASSERT_TRUE(wait([&] { return shown("settings-sound"); }));
    ASSERT_TRUE(wait([&] {
      int outputs = 0;
      // Adds 1 for an output and 0 for a microphone.
      for (const auto& d : root->snapshot->devices) outputs += !d.input;
      return outputs >= 2;
    }));
  }
  // The picker row of a device by its drawn name; none when not listed.
  std::optional<std::size_t> row_of(bool input, std::string_view name) {
    for (std::size_t i = 0; i < 20; ++i) {
      const std::string id = std::string("dev-") + (input ? "true" : "false") + "-" + std::to_string(i);
      // Rows are numbered without gaps, so the first id not drawn ends the search. The picker must
      // be open, or the answer is none at once.
      if (!shown(id.c_str())) return std::nullopt;
      if (probe->text(id) == name) return i;
    }
    return std::nullopt;
  }
  // Builds the picker without opening it and reads each row's shape: a row with a check mark has
  // three children. The index is the same as in row_of, with 0 for the system default.
  std::vector<bool> checks(bool input) {
    auto panel = root->device_picker(Menu{menu_kind::DevicePick{input}, {}, std::nullopt});
    std::vector<bool> out;
    for (const auto& item : panel.node()->children) out.push_back(item->children.size() == 3);
    return out;
  }
  // Builds the sound page afresh and counts the meter's segments whose colour differs from the
  // unlit one. A page without a meter also gives 0.
  unsigned lit_segments() {
    auto page = root->sound(probe->window());
    // A std::function, because the search calls itself by name.
    std::function<const ui::detail::Node*(const ui::detail::Node&)> find = [&](const ui::detail::Node& n) {
      if (n.id == ui::ElementId("level-meter")) return &n;
      for (const auto& c : n.children)
        if (auto* hit = find(*c)) return hit;
      // The cast gives this return the same type as the others, which the lambda's deduced return
      // type requires.
      return static_cast<const ui::detail::Node*>(nullptr);
    };
    const auto* meter = find(*page.node());
    unsigned n = 0;
    if (meter)
      for (const auto& seg : meter->children)
        n += seg->style.background.color != ui::rgb(palette::secondary_bg);
    return n;
  }
  std::filesystem::path entry() const { return config_home / "autostart" / "wj-desktop.desktop"; }

  std::filesystem::path config_home;
  std::optional<std::string> saved_config_home;
  std::shared_ptr<wj_core::TokenStore> tokens = std::make_shared<wj_core::MemoryStore>();
};

TEST_F(SettingsOnService, SignedOutTheEntryOpensTheApplicationPageAndTheToggleWritesTheEntry) {
  ASSERT_TRUE(wait([&] { return root->snapshot->phase == SessionPhase::SignedOut; }));
  ASSERT_TRUE(probe->click("login-settings"));
  ASSERT_TRUE(shown("settings-app"));
  EXPECT_TRUE(shown("set-app") && shown("set-diag"));
  // These two pages belong to an account, so they are not offered before sign-in.
  EXPECT_FALSE(shown("set-sound") || shown("set-account"));
  EXPECT_EQ(background("startup"), ui::rgb(palette::secondary_bg));

  ASSERT_TRUE(probe->click("startup"));
  ASSERT_TRUE(std::filesystem::exists(entry()));
  const std::string text = slurp(entry());
  EXPECT_NE(text.find("[Desktop Entry]"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec="), std::string::npos) << text;
  EXPECT_EQ(background("startup"), ui::rgb(palette::accent));
  EXPECT_FALSE(shown("startup-notice"));

  ASSERT_TRUE(probe->click("startup"));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(background("startup"), ui::rgb(palette::secondary_bg));

  ASSERT_TRUE(probe->click("settings-back"));
  EXPECT_TRUE(shown("login-submit"));
  EXPECT_TRUE(root->fields.login->focus.is_focused(probe->window()));
}

TEST_F(SettingsOnService, AFileInPlaceOfTheAutostartFolderShowsTheFailure) {
  // A regular file under that name keeps the folder from being created, so writing the entry has
  // to fail.
  spit(config_home / "autostart", "not a folder");
  ASSERT_TRUE(probe->click("login-settings"));
  ASSERT_TRUE(probe->click("startup"));
  ASSERT_TRUE(shown("startup-notice"));
  EXPECT_EQ(plain(probe->text("startup-notice")), startup::system::kFailed);
  EXPECT_EQ(background("startup"), ui::rgb(palette::secondary_bg)) << "the switch shows the real status";
  EXPECT_TRUE(std::filesystem::is_regular_file(config_home / "autostart"));
}

TEST_F(SettingsOnService, SoundPageListsTheNullDevicesAndTheChoiceSurvivesARestart) {
  sign_in();
  open_sound();
  EXPECT_EQ(probe->text("pick-out"), "Динамики Speakers") << "the system default before any choice";
  EXPECT_EQ(probe->text("pick-mic"), "Микрофон Mic");

  ASSERT_TRUE(probe->click("pick-out"));
  ASSERT_TRUE(shown("menu"));
  EXPECT_EQ(probe->text("dev-false-0"), "Как в системе");
  for (const char* name : {"Speakers", "Headphones", "Warm", "MicFeed", "MicFeed44"})
    EXPECT_TRUE(row_of(false, name)) << name;
  const auto headphones = row_of(false, "Headphones");
  ASSERT_TRUE(headphones);
  EXPECT_TRUE(checks(false).at(0));

  ASSERT_TRUE(probe->click(std::string("dev-false-") + std::to_string(*headphones)));
  EXPECT_FALSE(shown("menu"));
  // The setting holds the device's id, "headphones", while the row and the button show its name,
  // "Headphones".
  ASSERT_TRUE(wait([&] { return root->snapshot->settings.output_device == std::string("headphones"); }));
  EXPECT_EQ(probe->text("pick-out"), "Динамики Headphones");
  EXPECT_FALSE(checks(false).at(0));
  EXPECT_TRUE(checks(false).at(*headphones)) << "the check mark moved";
  EXPECT_EQ(root->snapshot->settings.input_device, std::nullopt) << "the microphone stays as it was";

  // A new core and window state over the same data folder.
  stop_program();
  start_program();
  // Nobody types a password here: the session comes back from the kept token store.
  ASSERT_TRUE(wait([&] { return root->snapshot->phase == SessionPhase::SignedIn; }, 20s));
  ASSERT_TRUE(wait([&] { return shown("signed-in"); }));
  open_sound();
  EXPECT_EQ(probe->text("pick-out"), "Динамики Headphones");
  ASSERT_TRUE(probe->click("pick-out"));
  // The picker was opened just above because row_of looks at drawn rows.
  EXPECT_TRUE(checks(false).at(*row_of(false, "Headphones")));
  EXPECT_FALSE(checks(false).at(0));
}

TEST_F(SettingsOnService, TheMeterFollowsTheOwnLevelInARoom) {
  sign_in();
  root->core->guild_create("Штаб");
  // The snapshot fills in later than the call returns, and front() on an empty list would be
  // undefined.
  ASSERT_TRUE(wait([&] { return !root->snapshot->guilds.empty(); }));
  const auto guild = root->snapshot->guilds.front().id;
  root->core->room_create(guild, "Голос");
  ASSERT_TRUE(wait([&] { return !root->snapshot->guilds.front().rooms.empty(); }));
  const auto room = root->snapshot->guilds.front().rooms.front().id;

  open_sound(false);  // a new server's screen is shown now
  EXPECT_EQ(plain(probe->text("level-caption")), "Уровень виден, пока вы в комнате");
  EXPECT_EQ(lit_segments(), 0u);
  // A steady tone is what the suppressor removes: switch it off through the page itself.
  ASSERT_TRUE(probe->click(ui::ElementId("noise", 0)));
  ASSERT_TRUE(wait([&] { return root->snapshot->settings.noise == wj_core::Noise::Off; }));

  root->join_room(room);
  ASSERT_TRUE(wait([&] { return root->snapshot->voice.has_value(); }, 20s));
  // Returns to the sound page whatever the join has put on screen, since the caption is read from
  // the drawn window below.
  root->go(View::settings(SettingsPage::Sound));
  probe->settle();
  // Started once voice is up: the minute of sound then outlasts the 20 s allowed for the level to
  // arrive.
  Tone tone(dir.path / "tone.raw");
  ASSERT_TRUE(tone.running());
  ASSERT_TRUE(
      wait([&] { return root->speaking && root->speaking->own && root->speaking->own->db > -40.f; }, 20s))
      << "no own level from the microphone: "
      << (root->speaking && root->speaking->own ? std::to_string(root->speaking->own->db) : "none")
      << ", media " << (root->snapshot->voice ? int(root->snapshot->voice->media) : -1);
  EXPECT_EQ(plain(probe->text("level-caption")), "Скажите что-нибудь — полоска должна доходить до середины");
  // Read right before the segments are counted, to keep the two readings close in time.
  const auto level = root->speaking->own->db;
  const unsigned lit = lit_segments();
  // Needed beside the comparison below, whose tolerance of 3 would accept a dark meter when the
  // formula gives 3 or less. For a formula value of 12, counts from 9 to 15 pass.
  EXPECT_GT(lit, 0u);
  // Levels move between frames; the drawn count is the formula's for a level close to the last one.
  EXPECT_NEAR(double(lit), double(screens::settings::meter_lit(level)), 3.0) << level;
}

}  // namespace
}  // namespace wj_desktop
