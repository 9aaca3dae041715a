// The command line: parsing in process, then whole command lines run as child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <regex>

#include "../shell/temp_dir.hpp"
#include "child.hpp"
#include "ui/app.hpp"
#include "wj_desktop/demo.hpp"
#include "wj_desktop/program.hpp"

namespace wj_desktop {
namespace {

using testing::run;
using testing::TempDir;

// Checks how the program reads its command line, first by calling the parsing functions directly
// and then by running the built binary. The in-process tests cover sizes, the order of options,
// the default data folder and the device label. The later ones run one process per command line
// and compare its exit status and both output streams with the expected text. Expected text is
// either exact or, after a `re:` prefix, a pattern, and parts taken from the UI layer are escaped
// before they enter a pattern.
TEST(Size, AcceptsOnlyFiniteSizesFromOneTo16384) {
  // Both bounds are inclusive: 1 and 16384 pass, 0.5 and 16385 do not. Exponents are read as
  // numbers, so `1e3` is 1000, but `1e39` does not fit a float, whose largest value is about
  // 3.4e38.
  struct Case {
    const char* text;
    std::optional<std::pair<float, float>> want;
  } cases[] = {
      {"1280x800", std::pair{1280.f, 800.f}},
      {"960.5x600.25", std::pair{960.5f, 600.25f}},
      {"1x16384", std::pair{1.f, 16384.f}},
      {"1e3x5e2", std::pair{1000.f, 500.f}},
      {"1280X800", std::nullopt},  // upper-case X
      {"1280x", std::nullopt},
      {"x800", std::nullopt},
      {"1280x800x2", std::nullopt},  // split at the first x: "800x2" is no number
      {" 1280x800", std::nullopt},
      {"0x800", std::nullopt},
      {"0.5x800", std::nullopt},
      {"-1280x800", std::nullopt},
      {"16385x800", std::nullopt},
      {"nanx800", std::nullopt},
      {"infx800", std::nullopt},
      {"1280xinf", std::nullopt},
      {"1e39x800", std::nullopt},  // beyond a float
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.want) << c.text;
}

TEST(Args, ReadStrictlyFromLeftToRight) {
  auto parse = [](std::vector<std::string> v) { return parse_args(v); };
  // The first argument that settles the outcome wins. An unknown option before `--version` is an
  // error, while one after it is never reached.
  EXPECT_TRUE(std::holds_alternative<BadUsage>(parse({"--bogus", "--version"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version", "--bogus"})));
  EXPECT_TRUE(
      std::holds_alternative<ShowIconLicense>(parse({"--data-dir", "d", "--icon-license", "--version"})));
  // A value must be an argument of its own, and option names may not be shortened.
  EXPECT_TRUE(std::holds_alternative<BadUsage>(parse({"--data-dir=d"})));
  EXPECT_TRUE(std::holds_alternative<BadUsage>(parse({"--data"})));
  EXPECT_TRUE(std::holds_alternative<BadUsage>(parse({"--data-dir"})));
  // `--screen` and `--shot` need each other; either one alone is bad usage.
  EXPECT_TRUE(std::holds_alternative<BadUsage>(parse({"--screen", "a"})));
  EXPECT_TRUE(std::holds_alternative<BadUsage>(parse({"--shot", "a.png"})));

  auto ok = parse({"--server", "https://a", "--pin", "p1", "--pin", "p2", "--size", "10x20",
                   "--open-diagnostics", "--audio-in", "in.wav", "--data-dir", "--version"});
  ASSERT_TRUE(std::holds_alternative<Args>(ok));
  const auto& a = std::get<Args>(ok);
  EXPECT_EQ(a.server, "https://a");
  EXPECT_EQ(a.pin, "p2");                      // a repeated option replaces the earlier value
  EXPECT_EQ(a.size, (std::pair{10.f, 20.f}));  // parsed, then ignored without --screen
  EXPECT_TRUE(a.open_diagnostics);
  EXPECT_EQ(a.audio_in, std::filesystem::path("in.wav"));
  // The audio options, unlike the screenshot pair, may be given one without the other.
  EXPECT_FALSE(a.audio_out);
  EXPECT_EQ(a.data_dir, std::filesystem::path("--version"));  // a value is taken as it is
}

TEST(DataDir, FromXdgDataHomeWhenAbsoluteElseHome) {
  EXPECT_EQ(default_data_dir("/x/data", "/home/u"), std::filesystem::path("/x/data/wj-desktop"));
  // A relative XDG path is passed over just like an empty or missing one, so the folder never
  // depends on the working directory.
  EXPECT_EQ(default_data_dir("relative", "/home/u"),
            std::filesystem::path("/home/u/.local/share/wj-desktop"));
  EXPECT_EQ(default_data_dir("", "/home/u"), std::filesystem::path("/home/u/.local/share/wj-desktop"));
  EXPECT_EQ(default_data_dir(nullptr, "/home/u"), std::filesystem::path("/home/u/.local/share/wj-desktop"));
  // With no absolute path from either variable there is no default at all, rather than a guess.
  EXPECT_EQ(default_data_dir(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(default_data_dir(nullptr, ""), std::nullopt);
  EXPECT_EQ(default_data_dir("rel", "also-relative"), std::nullopt);
}

TEST(DeviceLabel, NamesLinuxAndThePlatformKeyInQuotes) {
  EXPECT_EQ(device_label(), "Linux · \"linux-x86_64\"");
}

// ---- Child processes ----

const std::string kUsage = usage_text("wj-desktop");

// One command line and what it must give. The `re:` prefix works for `err` too, since both streams
// go through `matches`.
struct Line {
  std::vector<std::string> args;
  int status;
  std::string out;  // "re:" for a pattern
  std::string err;
};

// `text` as a regular expression that matches only itself.
std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the backslash a version such as `1.2` would also match `1x2`, because a bare dot
    // stands for any character.
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

bool matches(const std::string& want, const std::string& got) {
  // The pattern must cover the whole output, including the final newline. A pattern for text of
  // several lines ends in `[^]*`, since a dot does not match a line break.
  if (want.rfind("re:", 0) == 0) return std::regex_match(got, std::regex(want.substr(3)));
  return want == got;
}

TEST(CommandLine, TextsAndExitStatuses) {
  TempDir dir;
  const std::string d = dir.path.string();
  // The UI framework named is the UI layer itself, with its own version.
  const std::string version_re = "re:wj-desktop 0\\.1\\.5 \\(Tavrin, " + quoted(ui::layer_name()) + " " +
                                 quoted(ui::layer_version()) + R"(, backend=sdl2-[a-z0-9_]+\+cairo\)\n)";
  // An unknown scene: the message, then every name in catalogue order.
  std::string unknown_scene = "нет такого кадра: «nope». Кадры:\n";
  // The list comes from the same catalogue the program uses, so a new scene needs no change here.
  for (const auto& n : demo::names()) unknown_scene += "  " + n + "\n";
  // Status 2 means that the command line was refused, 1 that the work itself failed. Bad sizes are
  // refused even before a later `--version`. The short pin gets its own message instead of the
  // usage text, and `/dev/null/shots` cannot be created because its parent is not a folder.
  const Line lines[] = {
      {{"--version"}, 0, version_re, ""},
      {{"--version", "--bogus"}, 0, version_re, ""},
      {{"--bogus", "--version"}, 2, "", kUsage},
      {{"--icon-license"},
       0,
       "re:Иконки: набор Lucide \\(https://lucide\\.dev\\), лицензия ISC\n\nISC License\n[^]*",
       ""},
      {{"--version="}, 2, "", kUsage},
      {{"--data-dir"}, 2, "", kUsage},
      {{"--screen", "a"}, 2, "", kUsage},
      {{"--shot", d + "/a.png"}, 2, "", kUsage},
      {{"--size", "800X600", "--screen", "a", "--shot", d + "/a.png"}, 2, "", kUsage},
      {{"--size", "nanx600", "--version"}, 2, "", kUsage},
      {{"--size", "0x600", "--version"}, 2, "", kUsage},
      {{"--size", "20000x600", "--version"}, 2, "", kUsage},
      {{"--screen", "nope", "--shot", d + "/a.png"}, 2, "", unknown_scene},
      {{"--shots", "/dev/null/shots"}, 1, "", "/dev/null/shots: Not a directory\n"},
      {{"--server", "https://127.0.0.1:9", "--pin", "abc", "--data-dir", d + "/pin"},
       2,
       "",
       "--pin: нужен SHA-256 SPKI в hex (64 знака)\n"},
  };
  for (const auto& l : lines) {
    // The joined arguments name the failing row in each message.
    std::string shown;
    for (const auto& a : l.args) shown += a + " ";
    auto f = run(WJ_DESKTOP_BIN, l.args, d);
    EXPECT_EQ(f.status, l.status) << shown << "\nstderr: " << f.err;
    EXPECT_TRUE(matches(l.out, f.out)) << shown << "\nstdout: " << f.out;
    EXPECT_TRUE(matches(l.err, f.err)) << shown << "\nstderr: " << f.err;
  }
  // --shots wins over --screen and makes its folder first; without any display the run then stops
  // at once (the real runs are the screenshot tests').
  auto shots = run(WJ_DESKTOP_BIN, {"--shots", d + "/deep/shots", "--screen", "nope", "--shot", d + "/a.png"},
                   d, testing::environment_with({}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}));
  // Status 1 shows that the run got past the command line and failed at the missing display; a
  // refused scene would have given 2.
  EXPECT_EQ(shots.status, 1) << shots.err;
  EXPECT_EQ(shots.out, "");
  EXPECT_EQ(shots.err.find("нет такого кадра"), std::string::npos) << shots.err;
  // The parent `deep` did not exist either, so missing parents are created as well.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "deep" / "shots"));
  // The usage text's two lines, exactly.
  EXPECT_EQ(
      kUsage,
      "usage: wj-desktop [--version | --icon-license | --open-diagnostics | --screen <кадр> [--size WxH] "
      "--shot <png> | --shots <каталог>]\n       сборка для разработки: [--server <url> --pin <hex>] "
      "[--audio-in <wav> --audio-out <wav>] [--data-dir <каталог>] [--autopilot <файл>]\n");
}

TEST(CommandLine, IconLicenceIsTheEmbeddedIscText) {
  TempDir dir;
  auto f = run(WJ_DESKTOP_BIN, {"--icon-license"}, dir.path.string());
  const std::string licence = testing::slurp(WJ_TEST_ICON_LICENSE);
  // An empty licence would reduce the comparison below to the heading line.
  ASSERT_FALSE(licence.empty());
  EXPECT_EQ(f.out, "Иконки: набор Lucide (https://lucide.dev), лицензия ISC\n\n" + licence);
}

}  // namespace
}  // namespace wj_desktop
