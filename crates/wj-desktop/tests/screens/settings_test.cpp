// The settings screen, the application and sound pages, the shared row and card, and the device
// picker; goldens of the two pages and the picker.
#include <cstdlib>

#include "../kit/components_support.hpp"
#include "../shell/temp_dir.hpp"
#include "golden.hpp"
#include "screen_rig.hpp"
#include "wj_desktop/screens.hpp"
#include "wj_desktop/startup.hpp"
#include "wj_desktop/theme.hpp"

namespace wj_desktop::testing {
namespace {

using wj_core::Noise;
using wj_core::state::AudioDevice;

// Checks the settings screens by publishing states, clicking elements by id and comparing drawn
// bounds, colours and texts with the commands that reach the queue. Plain value tables come first,
// then navigation, layout, the pages and the device picker, and last the images compared with
// stored goldens. Several tests share the device list below, which has two devices per direction,
// the first of each being the default. Tests that switch autostart, and the goldens, create
// ConfigHome before the rig, so the variable is redirected before the window exists and restored
// after it is gone.
std::vector<AudioDevice> devices() {
  return std::vector<AudioDevice>{
      {"mic", "Встроенный микрофон", true, true},
      {"usb-mic", "USB-микрофон", true, false},
      {"speakers", "Динамики ноутбука", false, true},
      {"headset", "Гарнитура", false, false},
  };
}

struct SettingsRig : ScreenRig {
  explicit SettingsRig(ui::Size size = {1280, 800}, bool with_core = true) : ScreenRig(size, with_core) {}
  // Goes through Root's own navigation instead of assigning `ui.view`, so the effects of entering
  // a page happen too: the way back is recorded, the sound page queues a device refresh and the
  // application page reads the autostart status.
  void open(SettingsPage page) {
    r().go(View::settings(page));
    probe.settle();
  }
  // User and devices are filled in before `signed_in` publishes, so they arrive in the same
  // snapshot as the phase. Anything a test put in `state` earlier, such as a server list, goes out
  // with them.
  void signed_in_with_devices() {
    wj_proto::User me;
    me.id = id<UserId>(1), me.login = "anna", me.display_name = "Анна Петрова";
    state.user = me;
    state.devices = devices();
    signed_in();
  }
  // Publishes a new speaking value and waits for that very pointer, as `publish` does for states.
  // No value means no own level at all, which the page treats differently from silence. The second
  // member of the level is set above -40 dB: -30 sets it, exactly -40 does not.
  void own_level(std::optional<float> db) {
    auto next = std::make_shared<wj_core::Speaking>();
    if (db) next->own = wj_core::state::Level{*db, *db > -40};
    std::shared_ptr<const wj_core::Speaking> ptr = next;
    speaking->send(ptr);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (root->speaking != ptr) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      probe.settle();
      std::this_thread::sleep_for(1ms);
    }
    probe.settle();
  }
  // Page rows of the navigation from top to bottom.
  std::vector<std::string> nav_rows() {
    // Pairs sort by the top edge first, so the result follows the layout and not the order of the
    // ids in the loop. Rows that are not drawn are left out.
    std::vector<std::pair<float, std::string>> at;
    for (const char* n : {"set-app", "set-sound", "set-diag", "set-account"})
      if (auto e = probe.find(n)) at.push_back({e->bounds.top(), n});
    std::sort(at.begin(), at.end());
    std::vector<std::string> out;
    for (auto& [y, n] : at) out.push_back(n);
    return out;
  }
};

// Which row of the device picker carries the check mark (rows are built as the frame draws them).
std::vector<bool> checks(Root& r, bool input) {
  auto panel = r.device_picker(Menu{menu_kind::DevicePick{input}, {}, std::nullopt});
  std::vector<bool> out;
  // A row with the check mark has three children and one without has fewer, so any other child
  // added to the rows would upset this count.
  for (const auto& item : panel.node()->children) out.push_back(item->children.size() == 3);
  return out;
}

// Searches depth first, the node itself before its children, and gives null when nothing matches.
// The pointer refers into the tree, so the caller has to keep the element alive while using it.
const ui::detail::Node* find_node(const ui::detail::Node& n, const ui::ElementId& id) {
  if (n.id == id) return &n;
  for (const auto& c : n.children)
    if (auto* hit = find_node(*c, id)) return hit;
  return nullptr;
}

// Lit segments of the sound page's meter, counted by colour in the page as built for this frame.
unsigned lit_segments(SettingsRig& rig) {
  // Held in a local because `meter` points into this tree.
  auto page = rig.r().sound(rig.probe.window());
  const auto* meter = find_node(*page.node(), "level-meter");
  // ASSERT macros need a function returning void, so a missing meter is reported here and the
  // early return below guards the dereference.
  EXPECT_TRUE(meter);
  if (!meter) return 0;
  EXPECT_EQ(meter->children.size(), 40u);
  // Everything that differs from the unlit colour counts, so lit segments may have more than one
  // colour.
  unsigned n = 0;
  for (const auto& seg : meter->children)
    if (seg->style.background.color != ui::rgb(palette::secondary_bg)) ++n;
  return n;
}

// Sets XDG_CONFIG_HOME for one test and restores it after.
struct ConfigHome {
  TempDir dir;
  std::optional<std::string> before;
  ConfigHome() {
    // Copied into a string at once, because a later setenv can invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) before = v;
    ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  }
  // A variable that was unset is removed again rather than set to an empty string, since programs
  // can tell the two apart.
  ~ConfigHome() {
    if (before)
      ::setenv("XDG_CONFIG_HOME", before->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::path entry() const { return dir.path / "autostart" / "wj-desktop.desktop"; }
};

TEST(MeterLit, FromTheOwnLevel) {
  const struct {
    std::optional<float> db;
    unsigned lit;
  } cases[] = {{std::nullopt, 0}, {-90.f, 0},  {-60.f, 0}, {-59.2f, 1}, {-45.f, 10},
               {-30.f, 20},       {-1.5f, 39}, {0.f, 40},  {3.f, 40},   {-100.f, 0}};
  // The 999 appears in a failure message in place of a missing level.
  for (const auto& c : cases) EXPECT_EQ(screens::settings::meter_lit(c.db), c.lit) << (c.db ? *c.db : 999.f);
}

// The name is settled in steps: a stored id found in the right direction gives its device's name,
// and a stored id not found there is shown as it is. With nothing stored the default of that
// direction is named, and without a default the system text appears.
TEST(DeviceName, StoredDefaultOrSystem) {
  const struct {
    std::vector<AudioDevice> list;
    std::optional<std::string> in, out;
    const char* mic;
    const char* speakers;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, "Как в системе", "Как в системе"},
      {devices(), std::nullopt, std::nullopt, "Встроенный микрофон", "Динамики ноутбука"},
      {devices(), "usb-mic", "headset", "USB-микрофон", "Гарнитура"},
      // The direction must match: an output stored under a microphone's id shows the id.
      {devices(), "headset", "usb-mic", "headset", "usb-mic"},
      {devices(), "gone", std::nullopt, "gone", "Динамики ноутбука"},
      {{{"a", "Не по умолчанию", true, false}}, std::nullopt, std::nullopt, "Как в системе", "Как в системе"},
  };
  SettingsRig rig;
  // One rig serves all cases because each pass overwrites the list and both stored ids before
  // publishing.
  for (const auto& c : cases) {
    rig.state.devices = c.list;
    rig.state.settings.input_device = c.in;
    rig.state.settings.output_device = c.out;
    rig.publish();
    EXPECT_EQ(rig.r().device_name(true), c.mic);
    EXPECT_EQ(rig.r().device_name(false), c.speakers);
  }
}

TEST(SettingsNav, SignedOutShowsApplicationAndDiagnosticsOnly) {
  SettingsRig rig;
  rig.open(SettingsPage::Application);
  EXPECT_EQ(rig.nav_rows(), (std::vector<std::string>{"set-app", "set-diag"}));
  EXPECT_EQ(rig.probe.text("settings-version"), "Tavrin 0.1.5");
  EXPECT_EQ(rig.probe.find("set-app")->style.background.color, ui::rgb(palette::secondary_bg))
      << "the selected row";

  // The page is not opened again: publishing the new phase is enough to redraw the navigation with
  // the two rows that need an account.
  rig.signed_in();
  EXPECT_EQ(rig.nav_rows(), (std::vector<std::string>{"set-sound", "set-app", "set-diag", "set-account"}));
}

TEST(SettingsNav, VersionFooterFallsBackWhenEmpty) {
  const struct {
    const char* version;
    const char* shown;
  } cases[] = {{"", "Tavrin 0.1.5"}, {"0.2.0", "Tavrin 0.2.0"}};
  for (const auto& c : cases) {
    SettingsRig rig;
    auto st = rig.r().status_copy;
    st.current_version = c.version;
    rig.r().set_status(st);
    rig.open(SettingsPage::Application);
    EXPECT_EQ(rig.probe.text("settings-version"), c.shown);
  }
}

// Follows one visit to the settings from the invites view, through several pages and back,
// checking after each click what it queued.
TEST(SettingsNav, RowsQueueTheirRefreshAndKeepTheBackView) {
  SettingsRig rig;
  rig.signed_in();
  rig.r().ui.view = View::invites();
  // An open menu is planted so that the last check of the menu shows that navigation closed it.
  rig.r().ui.menu = Menu{menu_kind::DevicePick{true}, {}, std::nullopt};
  rig.open(SettingsPage::Application);
  EXPECT_EQ(rig.r().ui.back_view, View::invites());
  // Discards what opening queued, so the counts below belong to single clicks.
  rig.take();

  ASSERT_TRUE(rig.probe.click("set-sound"));
  EXPECT_EQ(rig.r().ui.view, View::settings(SettingsPage::Sound));
  EXPECT_EQ(rig.take_of<Command::RefreshDevices>().size(), 1u);
  ASSERT_TRUE(rig.probe.click("set-sound"));
  EXPECT_EQ(rig.take_of<Command::RefreshDevices>().size(), 1u) << "the selected row still refreshes";
  ASSERT_TRUE(rig.probe.click("set-account"));
  EXPECT_EQ(rig.take_of<Command::LoadSessions>().size(), 1u);
  ASSERT_TRUE(rig.probe.click("set-diag"));
  // The diagnostics page asks the core for nothing, so the whole queue is checked and not one
  // command type.
  EXPECT_TRUE(rig.take().empty());
  EXPECT_EQ(rig.r().ui.back_view, View::invites()) << "moving between pages keeps the way back";
  EXPECT_FALSE(rig.r().ui.menu);

  ASSERT_TRUE(rig.probe.click("settings-back"));
  EXPECT_EQ(rig.r().ui.view, View::invites());
  // Going back runs the entry effects of the target view too, here a reload of the invites.
  EXPECT_EQ(rig.take_of<Command::LoadInvites>().size(), 1u);
}

TEST(SettingsNav, BackToAServerThatIsGoneShowsFriends) {
  // Settings entered from a server's screen; meanwhile the server stays, is deleted, or the user is
  // removed from it (it leaves the list the same way).
  const struct {
    const char* what;
    bool server_stays;
  } cases[] = {{"kept", true}, {"gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsRig rig;
    wj_proto::Guild g;
    g.id = id<GuildId>(5), g.name = "сквер";
    rig.state.guilds = std::vector{g};
    // Publishes the server list set just above, so the server exists when its view becomes the way
    // back.
    rig.signed_in_with_devices();
    rig.r().ui.view = View::of_guild(g.id);
    rig.open(SettingsPage::Sound);
    ASSERT_EQ(rig.r().ui.back_view, View::of_guild(g.id));
    if (!c.server_stays) {
      // Removed after the way back was recorded, so `back_view` now names a server the snapshot no
      // longer has and the back button has to settle for friends.
      rig.state.guilds.clear();
      rig.publish();
    }
    ASSERT_TRUE(rig.probe.click("settings-back"));
    const View expected = c.server_stays ? View::of_guild(g.id) : View::friends();
    EXPECT_EQ(rig.r().ui.view, expected);
    EXPECT_TRUE(rig.shown(c.server_stays ? "guild-screen" : "sidebar-home"))
        << "a screen, not a blank window";
    EXPECT_TRUE(rig.shown("user-panel"));
  }
}

TEST(SettingsNav, BackWhileSignedOutFocusesTheLogin) {
  SettingsRig rig;
  rig.open(SettingsPage::Diagnostics);
  // Focus is first put on the root itself, so finding it in the login field afterwards proves that
  // the back button moved it.
  rig.probe.window().focus(rig.r().focus);
  ASSERT_TRUE(rig.probe.click("settings-back"));
  EXPECT_EQ(rig.r().ui.view, View::friends());
  EXPECT_TRUE(rig.r().fields.login->focus.is_focused(rig.probe.window()));
  EXPECT_TRUE(rig.shown("login-submit"));
}

TEST(SettingsNav, WithoutCoreTheRowsStillMove) {
  // With no handle there is nowhere to queue a refresh, yet the view must change all the same.
  SettingsRig rig({1280, 800}, false);
  rig.open(SettingsPage::Application);
  ASSERT_TRUE(rig.probe.click("set-diag"));
  EXPECT_EQ(rig.r().ui.view, View::settings(SettingsPage::Diagnostics));
}

// The wide layout begins at exactly 1279, so the cases sit on both sides of that edge, with the
// smaller and larger widths showing that nothing else changes further out.
TEST(SettingsLayout, NarrowBelow1279) {
  const struct {
    float width;
    float nav, pad_x, pad_y;
  } cases[] = {{1278, 240, 32, 24}, {1279, 328, 48, 32}, {960, 240, 32, 24}, {1600, 328, 48, 32}};
  for (const auto& c : cases) {
    SettingsRig rig({c.width, 800});
    rig.open(SettingsPage::Application);
    EXPECT_EQ(rig.probe.bounds("settings-nav").size.width, c.nav) << c.width;
    const auto content = rig.probe.bounds("settings-content");
    const auto page = rig.probe.bounds("settings-app");
    EXPECT_EQ(content.left(), c.nav);
    EXPECT_EQ(page.left() - content.left(), c.pad_x) << c.width;
    EXPECT_EQ(page.top() - content.top(), c.pad_y) << c.width;
    // The padding and navigation leave 960 - 240 - 2 * 32 = 656 at the narrow end, while at 1600
    // the remaining 1176 has to be capped.
    EXPECT_LE(page.size.width, 720);
  }
}

TEST(ApplicationPage, ToggleWritesAndRemovesTheEntry) {
  ConfigHome home;
  SettingsRig rig;
  rig.open(SettingsPage::Application);
  // The fresh config folder holds no entry, so the switch starts off.
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::secondary_bg));

  ASSERT_TRUE(rig.probe.click("startup"));
  // Checks the file itself as well as the flag, since the switch could change its look without
  // anything being written.
  EXPECT_TRUE(std::filesystem::exists(home.entry()));
  EXPECT_TRUE(rig.r().ui.login_item);
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::accent));
  EXPECT_FALSE(rig.shown("startup-notice"));

  ASSERT_TRUE(rig.probe.click("startup"));
  EXPECT_FALSE(std::filesystem::exists(home.entry()));
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::secondary_bg));
}

TEST(ApplicationPage, StatusIsReadWhenThePageOpensNotWhileDrawing) {
  ConfigHome home;
  SettingsRig rig;
  // The call gives a value that tests true on failure, so a false result means the entry was
  // written. Root is not told, which is why the next redraw still shows it off.
  ASSERT_FALSE(startup::system::set(true));  // switched on behind the window's back
  rig.redraw();
  EXPECT_FALSE(rig.r().ui.login_item);
  rig.open(SettingsPage::Application);
  EXPECT_TRUE(rig.r().ui.login_item);
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::accent));

  // The entry is gone but the page stays open, so the switch keeps showing the status read on
  // entry.
  ASSERT_FALSE(startup::system::set(false));
  rig.redraw();
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::accent))
      << "a frame does not read the file";
}

TEST(ApplicationPage, FailureIsShownAndTheSwitchStaysOff) {
  ConfigHome home;
  // A plain file takes the place of the autostart folder, so no entry can be created below it and
  // switching on has to fail.
  testing::spit(home.dir.path / "autostart", "not a folder");
  SettingsRig rig;
  rig.open(SettingsPage::Application);
  ASSERT_TRUE(rig.probe.click("startup"));
  ASSERT_TRUE(rig.shown("startup-notice"));
  EXPECT_EQ(plain(rig.probe.text("startup-notice")), startup::system::kFailed);
  EXPECT_EQ(rig.probe.find("startup-notice")->style.background.color,
            ui::rgb(tone_colors(tone::error).background));
  EXPECT_FALSE(rig.r().ui.login_item);
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::secondary_bg));
}

TEST(ApplicationPage, DemoShowsOnAndIgnoresClicks) {
  ConfigHome home;
  SettingsRig rig;
  // Set before the page opens, because opening is when the status is determined. There is no entry
  // on disk, so the switch being on comes from demo mode alone.
  rig.r().demo = true;
  rig.open(SettingsPage::Application);
  EXPECT_EQ(rig.probe.find("startup")->style.background.color, ui::rgb(palette::accent));
  ASSERT_TRUE(rig.probe.click("startup"));
  // Looks for the folder and not just the entry, so even a partly finished write would be noticed.
  EXPECT_FALSE(std::filesystem::exists(home.dir.path / "autostart"));
  EXPECT_FALSE(rig.r().ui.startup_message);
}

TEST(SetRow, TitleDescriptionAndControl) {
  // Both forms are placed in a width of 600. The control takes its own 40 at the right end and a
  // gap of 24 stays before it, leaving 536 for the text. Without a description the text column has
  // a single child, not an empty second one.
  for (bool described : {true, false}) {
    kit_test::Placed p(screens::settings::set_row(
        "Заголовок", described ? std::optional<std::string_view>("Описание строки") : std::nullopt,
        ui::div().size(40, 24)));
    const auto& row = p.node();
    EXPECT_EQ(row.c.bounds.size.width, 600);
    ASSERT_EQ(row.children.size(), 2u);
    const auto& text = p.at({0});
    EXPECT_EQ(text.children.size(), described ? 2u : 1u);
    EXPECT_EQ(kit_test::rel(p, p.at({1})).origin.x, 600 - 40);
    EXPECT_EQ(text.c.bounds.size.width, 600 - 40 - 24);
  }
}

// The card has one child for the header and one per row, so data row `i` is child `i + 1`. Within
// a row, child 2 is the value's box and its first child is the value text.
TEST(Card, HeaderRowsColoursAndEllipsis) {
  using screens::settings::CardRow;
  const std::vector<CardRow> rows = {
      {"Задержка", "42 мс", palette::success},
      {"Адаптер", "Очень длинное название видеоадаптера, которое не помещается", std::nullopt},
  };
  kit_test::Placed p(
      screens::settings::card(ic::activity, "Сеть", ui::div().id("chip").size(50, 24), rows, 320));
  const auto& c = p.node();
  EXPECT_EQ(c.c.bounds.size.width, 320);
  EXPECT_EQ(kit_test::bg(c), "#222834");
  ASSERT_EQ(c.children.size(), 3u);
  const auto header = kit_test::rel(p, p.at({0}));
  EXPECT_EQ(header.origin.y, 16);
  EXPECT_EQ(header.size.height, 24);
  EXPECT_EQ(p.p->bounds("chip").right(), c.c.bounds.right() - 16) << "the header element at the right end";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& box = p.at({i + 1, 2});
    // The box has a fixed width while the text inside may be narrower, which is why the two are
    // measured separately.
    EXPECT_EQ(box.c.bounds.size.width, 168);
    const auto& value = p.at({i + 1, 2, 0});
    EXPECT_LE(value.c.bounds.size.width, 168);
    EXPECT_EQ(value.c.bounds.right(), box.c.bounds.right()) << "values sit at the end";
    // A row without a colour of its own falls back to the primary text colour.
    EXPECT_EQ(value.c.style.text.color, ui::rgb(rows[i].colour.value_or(palette::text_primary)));
  }
  EXPECT_LT(p.at({1, 2, 0}).c.bounds.size.width, 168) << "a short value keeps its width";
  // A wrapped value would be taller than this single line of 20.
  EXPECT_EQ(p.at({2, 2, 0}).c.bounds.size.height, 20) << "a long one stays on one line";
}

TEST(SoundPage, PickersMeterAndVolume) {
  SettingsRig rig;
  rig.signed_in_with_devices();
  // Only the output is stored, so one picker shows the default device of its direction and the
  // other a stored choice.
  rig.state.settings.output_device = "headset";
  rig.publish();
  rig.open(SettingsPage::Sound);
  EXPECT_EQ(rig.take_of<Command::RefreshDevices>().size(), 1u);
  // Two pickers of 352 and the gap of 16 fill the page's full 720.
  EXPECT_EQ(rig.probe.bounds("pick-mic").size.width, 352);
  EXPECT_EQ(rig.probe.bounds("pick-mic-box").size.width, 352);
  EXPECT_EQ(rig.probe.text("pick-mic"), "Микрофон Встроенный микрофон");
  EXPECT_EQ(rig.probe.text("pick-out"), "Динамики Гарнитура");
  EXPECT_EQ(rig.probe.bounds("pick-out").left() - rig.probe.bounds("pick-mic").right(), 16);
  EXPECT_EQ(rig.probe.bounds("settings-sound").size.width, 720);
  EXPECT_EQ(rig.probe.text("output-volume"), "100 %");

  // No level has been published yet, so the caption explains why the meter is dark. Once a level
  // arrives it turns into the instruction to speak.
  EXPECT_EQ(plain(rig.probe.text("level-caption")), "Уровень виден, пока вы в комнате");
  EXPECT_EQ(lit_segments(rig), 0u);
  rig.own_level(-30.f);
  EXPECT_EQ(plain(rig.probe.text("level-caption")),
            "Скажите что-нибудь — полоска должна доходить до середины");
  // -30 dB is half of the 60 dB span and so half of the forty segments, the middle that the
  // caption speaks of.
  EXPECT_EQ(lit_segments(rig), 20u);
  rig.own_level(0.f);
  EXPECT_EQ(lit_segments(rig), 40u);
}

// The page gets the window less 240 of navigation and 64 of padding, up to 720: 1023 gives 719 and
// 1024 is the first width to reach the cap. Each picker takes half of what the gap of 16 leaves,
// so 719 gives (719 - 16) / 2 = 351.5.
TEST(SoundPage, TheSmallestWindowCutsNoControlOff) {
  const struct {
    float width;
    float page, picker;
  } cases[] = {{960, 656, 320}, {1023, 719, 351.5f}, {1024, 720, 352}, {1280, 720, 352}};
  for (const auto& c : cases) {
    SettingsRig rig({c.width, 600});
    rig.signed_in_with_devices();
    rig.open(SettingsPage::Sound);
    EXPECT_EQ(rig.probe.bounds("settings-sound").size.width, c.page) << c.width;
    EXPECT_EQ(rig.probe.bounds("pick-mic").size.width, c.picker) << c.width;
    const float right = rig.probe.bounds("settings-sound").right();
    for (const char* id : {"pick-out", "echo", "output-volume", "level-meter"})
      EXPECT_LE(rig.probe.bounds(id).right(), right) << id << " at " << c.width;
  }
}

TEST(SoundPage, PickerOpensTheMenuBesideTheClick) {
  SettingsRig rig;
  rig.signed_in_with_devices();
  rig.open(SettingsPage::Sound);
  const auto at = rig.probe.center("pick-out");
  rig.probe.click(at);
  ASSERT_TRUE(rig.r().ui.menu);
  EXPECT_EQ(rig.r().ui.menu->kind, MenuKind(menu_kind::DevicePick{false}));
  // The menu is anchored relative to the pointer, 160 to the left and 24 below, not to the
  // picker's own box.
  EXPECT_EQ(rig.r().ui.menu->anchor.x, at.x - 160);
  EXPECT_EQ(rig.r().ui.menu->anchor.y, at.y + 24);
  // The id holds the direction, true for input, and the row number. Row 0 is the system choice and
  // the devices of that direction follow, so `dev-true-2` below is the second microphone.
  EXPECT_TRUE(rig.shown("dev-false-0"));

  // The first menu is removed and the window redrawn, so the second click starts with no menu
  // open.
  rig.r().ui.menu.reset();
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("pick-mic"));
  EXPECT_EQ(rig.r().ui.menu->kind, MenuKind(menu_kind::DevicePick{true}));
  EXPECT_TRUE(rig.shown("dev-true-2"));
}

TEST(SoundPage, NoiseAndEchoQueueWithoutRepaint) {
  SettingsRig rig;
  rig.signed_in_with_devices();
  rig.state.settings.noise = Noise::Strong;
  rig.state.settings.echo_cancellation = false;
  rig.publish();
  rig.open(SettingsPage::Sound);
  rig.take();
  // The stored Strong is the segment with index 2. The test relies on segments and enum values
  // having the same order, as the cast in the loop does.
  EXPECT_EQ(rig.probe.find(ui::ElementId("noise", 2))->style.background.color,
            ui::rgb(palette::secondary_bg));
  // Index 2 is clicked twice, and it is also the stored value: every click queues its command,
  // with no filtering of repeats.
  for (std::int64_t i : {0, 1, 2, 2}) {
    ASSERT_TRUE(rig.probe.click(ui::ElementId("noise", i)));
    auto sent = rig.take_of<Command::SetNoise>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].noise, static_cast<Noise>(i));
  }
  ASSERT_TRUE(rig.probe.click("echo"));
  auto echo = rig.take_of<Command::SetEchoCancellation>();
  ASSERT_EQ(echo.size(), 1u);
  // The click sends the opposite of the stored value, which was off.
  EXPECT_TRUE(echo[0].on);
  // Nothing is published after the click, so the switch still draws the old snapshot. A control
  // that changed its look by itself would fail here.
  EXPECT_EQ(rig.probe.find("echo")->style.background.color, ui::rgb(palette::secondary_bg))
      << "the stored value stays until the next snapshot";
}

TEST(SoundPage, TestButtonLook) {
  for (bool demo : {false, true}) {
    SettingsRig rig;
    rig.signed_in_with_devices();
    rig.r().demo = demo;
    rig.open(SettingsPage::Sound);
    const auto b = rig.probe.find("test-sound");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->style.background.color,
              ui::rgb(demo ? kind_colors(button_kind::secondary).background.value() : palette::subtle));
    EXPECT_EQ(b->bounds.size.height, 40);
    // Opening the page queued a device refresh, which has to be drained before the empty queue
    // below means anything.
    rig.take();
    rig.probe.click("test-sound");
    EXPECT_TRUE(rig.take().empty());
  }
}

TEST(DevicePicker, RowsCheckAndChoice) {
  SettingsRig rig;
  rig.signed_in_with_devices();
  rig.state.settings.input_device = "usb-mic";
  rig.publish();
  // The rows are the system choice, the built-in microphone and the USB one, so the stored id puts
  // the mark on the third.
  EXPECT_EQ(checks(rig.r(), true), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(checks(rig.r(), false), (std::vector<bool>{true, false, false}))
      << "nothing stored: the system row";

  // The menu is written straight into the interface state, so a redraw is needed before its rows
  // can be measured or clicked.
  rig.r().ui.menu = Menu{menu_kind::DevicePick{false}, {400, 200}, std::nullopt};
  rig.redraw();
  EXPECT_EQ(rig.probe.bounds("menu").size.width, 352);
  EXPECT_EQ(rig.probe.text("dev-false-0"), "Как в системе");
  EXPECT_EQ(rig.probe.text("dev-false-2"), "Гарнитура");
  // Two outputs plus the system row end at index 2, so the microphones have not slipped into this
  // list.
  EXPECT_FALSE(rig.shown("dev-false-3"));
  rig.take();
  ASSERT_TRUE(rig.probe.click("dev-false-2"));
  auto sent = rig.take_of<Command::SetDevices>();
  ASSERT_EQ(sent.size(), 1u);
  // The command carries both directions, so the one not being chosen has to be filled in from the
  // snapshot, or picking speakers would reset the microphone.
  EXPECT_EQ(sent[0].input, std::optional<std::string>("usb-mic")) << "the other direction is kept";
  EXPECT_EQ(sent[0].output, std::optional<std::string>("headset"));
  EXPECT_FALSE(rig.r().ui.menu);

  rig.r().ui.menu = Menu{menu_kind::DevicePick{true}, {400, 200}, std::nullopt};
  rig.redraw();
  ASSERT_TRUE(rig.probe.click("dev-true-0"));
  sent = rig.take_of<Command::SetDevices>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input, std::nullopt) << "the system row stores none";
  // The headset chosen earlier was never published back, so the snapshot still has no stored
  // output and the command repeats that.
  EXPECT_EQ(sent[0].output, std::nullopt);
}

TEST(DevicePicker, NoDeviceOfTheDirectionStillOffersTheSystem) {
  SettingsRig rig;
  // The one device is a microphone, so the output picker is left with the system row, which is
  // checked because nothing is stored.
  rig.state.devices = std::vector<AudioDevice>{{"mic", "Микрофон", true, true}};
  rig.signed_in();
  EXPECT_EQ(checks(rig.r(), false), (std::vector<bool>{true}));
  SettingsRig bare({1280, 800}, false);
  bare.r().ui.menu = Menu{menu_kind::DevicePick{false}, {400, 200}, std::nullopt};
  bare.redraw();
  ASSERT_TRUE(bare.probe.click("dev-false-0"));
  EXPECT_FALSE(bare.r().ui.menu) << "without a core the menu still closes";
}

// ---- Goldens ----

struct Scene {
  // Becomes part of both the image's file name and the test's name.
  const char* name;
  std::function<void(SettingsRig&)> setup;
};

// A sound page with something in every part: a stored output, a default input and a live level. At
// -21 dB the meter lights (60 - 21) / 1.5 = 26 segments.
void sound_state(SettingsRig& rig) {
  rig.signed_in_with_devices();
  rig.state.settings.output_device = "headset";
  rig.publish();
  rig.open(SettingsPage::Sound);
  rig.own_level(-21.f);
}

// The parameters refer to scenes by position, so the order here decides which scene an index
// means. Being static inside the function, the list is built on first use, even when that is while
// test names are being generated.
const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"settings-app",
       [](SettingsRig& rig) {
         rig.signed_in_with_devices();
         rig.open(SettingsPage::Application);
         // Set after opening, because opening reads the real status and would replace it. The
         // redraw in the test brings both values into the image.
         rig.r().ui.login_item = true;
         rig.r().ui.startup_message = std::string(startup::system::kFailed);
       }},
      {"settings-app-signed-out", [](SettingsRig& rig) { rig.open(SettingsPage::Application); }},
      {"settings-sound", sound_state},
      {"device-picker",
       [](SettingsRig& rig) {
         sound_state(rig);
         rig.probe.click(rig.probe.center("pick-mic"));
       }},
  };
  return all;
}

// Each parameter pairs a scene's index with a window size.
class Golden : public ::testing::TestWithParam<std::tuple<std::size_t, ui::Size>> {};

TEST_P(Golden, Matches) {
  const auto& [index, size] = GetParam();
  const Scene& scene = scenes()[index];
  // Keeps the machine's own autostart entry from changing how the switch is drawn.
  ConfigHome home;
  SettingsRig rig(size);
  scene.setup(rig);
  // Some scenes change the interface state without a repaint, so the frame is brought up to date
  // before the image is taken.
  rig.redraw();
  // The size is part of the name, as in `screens-settings-app-1280x800`, so every size has its own
  // golden.
  const std::string name = std::string("screens-") + scene.name + "-" + std::to_string(int(size.width)) +
                           "x" + std::to_string(int(size.height));
  std::vector<ui_test::Region> regions = {{"whole", {{0, 0}, size}}};
  EXPECT_TRUE(ui_test::matches_golden(rig.probe.image(), WJ_SCREENS_GOLDEN_DIR, name, regions));
}

// GoogleTest accepts only letters, digits and underscores in these names, hence
// `settings_app_1280`. The height is left out, so two sizes of equal width would produce the same
// name twice, which GoogleTest rejects.
std::string scene_name(const ::testing::TestParamInfo<std::tuple<std::size_t, ui::Size>>& info) {
  std::string n = scenes()[std::get<0>(info.param)].name;
  for (char& c : n)
    if (c == '-') c = '_';
  return n + "_" + std::to_string(int(std::get<1>(info.param).width));
}

// The end of the range is exclusive and has to equal the number of scenes: a smaller one skips
// scenes, a larger one indexes past the list. Four scenes in two sizes make eight tests.
INSTANTIATE_TEST_SUITE_P(Settings, Golden,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 4),
                                            ::testing::Values(ui::Size{1280, 800}, ui::Size{960, 600})),
                         scene_name);

}  // namespace
}  // namespace wj_desktop::testing
