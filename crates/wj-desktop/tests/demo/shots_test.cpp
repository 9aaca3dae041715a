// Screenshot mode run as the real program on a private display: files, sizes, output lines, failures.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "../entry/child.hpp"
#include "../shell/temp_dir.hpp"
#include "golden.hpp"
#include "ui/window.hpp"
#include "wj_desktop/demo.hpp"

namespace wj_desktop {
namespace {

using testing::Child;
using testing::Finished;
using testing::TempDir;
namespace fs = std::filesystem;

// Runs the desktop binary in its screenshot modes as a child process and checks exit status, both
// output streams and the images left on disk. Each test works in its own temporary folder, starts
// the program through run_for, and reads the results back with png_size and lines. Expected names
// and sizes come from the demo scene table that is linked into the test, so the child and the test
// must agree on it. A run that outlasts its limit yields a default Finished instead of a crash.
Finished run_for(const std::vector<std::string>& args, const std::string& dir, std::chrono::seconds limit) {
  Child c(WJ_DESKTOP_BIN, args, dir);
  auto f = c.wait(limit);
  return f ? *f : Finished{};
}

// An image that can't be loaded gives 0x0, so a missing or broken file shows up as a plain size
// mismatch in the caller.
std::pair<int, int> png_size(const fs::path& p) {
  auto image = ui::Image::load_png(p);
  if (!image) return {0, 0};
  return {image->width, image->height};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Shots, EverySceneIntoAFolderThatIsCreated) {
  TempDir dir;
  const fs::path folder = dir.path / "deep" / "shots";
  auto f = run_for({"--shots", folder.string()}, dir.path.string(), std::chrono::seconds(600));
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  const auto out = lines(f.out);
  const auto& names = demo::names();
  // This must stop the test: the loop below indexes out by the position of each name.
  ASSERT_EQ(out.size(), names.size()) << f.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const fs::path png = folder / (names[i] + ".png");
    EXPECT_EQ(out[i], names[i] + " → " + png.string());
    const auto s = demo::scene(names[i]);
    EXPECT_EQ(png_size(png), (std::pair{static_cast<int>(s->size.width), static_cast<int>(s->size.height)}))
        << names[i];
    // The project's picture of every screen: each shot against its committed image.
    auto image = ui::Image::load_png(png);
    ASSERT_TRUE(image) << names[i];
    // File numbers start at 1 and have two digits, so the scene at index 0 is compared with
    // scene-01.
    EXPECT_TRUE(ui_test::matches_golden(*image, WJ_DEMO_GOLDEN_DIR, fmt::format("scene-{:02}", i + 1)))
        << names[i];
  }
  std::size_t files = 0;
  // The comparison adds 1 for a PNG and 0 for anything else.
  for (const auto& e : fs::directory_iterator(folder)) files += e.path().extension() == ".png";
  EXPECT_EQ(files, 64u);
}

TEST(Shots, AFolderThatCannotBeCreatedEndsWithStatus1) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating "file/shots" fails whatever
  // the user's permissions are.
  testing::spit(dir.path / "file", "x");
  const std::string bad = (dir.path / "file" / "shots").string();
  auto f = run_for({"--shots", bad}, dir.path.string(), std::chrono::seconds(30));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, bad + ": Not a directory\n");
}

TEST(Shots, OneSceneAtItsOwnOrAGivenSize) {
  TempDir dir;
  struct Case {
    std::string scene;
    std::vector<std::string> extra;
    std::pair<int, int> want;
  } cases[] = {
      {"05 — Главное друзья", {}, {1280, 800}},
      {"05 — Главное друзья (960×600)", {}, {960, 600}},
      {"05 — Главное друзья", {"--size", "1440x900"}, {1440, 900}},
      // Smaller than the usual minimum window: the minimum never enlarges it.
      {"05 — Подменю «Ваши серверы» (несколько серверов)", {}, {336, 252}},
  };
  int k = 0;
  for (const auto& c : cases) {
    // A separate file for each case, 0.png to 3.png, keeps an earlier image from passing for a
    // later one.
    const fs::path png = dir.path / (std::to_string(k++) + ".png");
    std::vector<std::string> args{"--screen", c.scene, "--shot", png.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto f = run_for(args, dir.path.string(), std::chrono::seconds(30));
    ASSERT_EQ(f.status, 0) << c.scene << "\n" << f.err;
    EXPECT_EQ(f.out, c.scene + " → " + png.string() + "\n");
    EXPECT_EQ(png_size(png), c.want) << c.scene;
  }
}

TEST(Shots, APathInAMissingFolderFailsAtSavingAndKeepsEarlierFiles) {
  TempDir dir;
  const fs::path good = dir.path / "good.png";
  auto ok = run_for({"--screen", "01 — Вход", "--shot", good.string()}, dir.path.string(),
                    std::chrono::seconds(30));
  ASSERT_EQ(ok.status, 0) << ok.err;
  const std::string bad = (dir.path / "missing" / "a.png").string();
  auto f = run_for({"--screen", "01 — Вход", "--shot", bad}, dir.path.string(), std::chrono::seconds(30));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  // rfind with position 0 tests for a prefix only; the text after the path is left open.
  EXPECT_EQ(f.err.rfind(bad + ": ", 0), 0u) << f.err;
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(png_size(good), (std::pair{1280, 800}));
}

}  // namespace
}  // namespace wj_desktop
