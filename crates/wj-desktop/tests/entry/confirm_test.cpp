// The first-frame confirmation of a new version, in a window that draws frames.
#include <gtest/gtest.h>

#include "../shell/temp_dir.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/applog.hpp"
#include "wj_desktop/root.hpp"

namespace wj_desktop {
namespace {

using testing::slurp;
using testing::TempDir;

// Draws Root in a probe window and checks when the marker of a newly started version is written
// and what the log says about it. Each test has its own folder and log, opened before the test and
// reset after it, so `log` sees only that test's lines. `root_with` hands Root the pending
// confirmation, and the first frame follows from `probe.set_root`.
struct Confirm : ::testing::Test {
  TempDir dir;
  ui::Probe probe;
  void SetUp() override { applog::init(dir.path / "logs"); }
  void TearDown() override { applog::reset_for_test(); }
  ui::Entity<Root> root_with(std::shared_ptr<wj_updater::apply::PendingConfirm> pending) {
    auto root = Root::create(std::make_shared<AppCtx>(), Shared::create(wj_updater::initial_status("0.1.5")),
                             std::nullopt, std::move(pending), probe.window());
    root->use_shell_steps();
    return root;
  }
  std::string log() { return slurp(dir.path / "logs" / "wj-desktop.log"); }
};

TEST_F(Confirm, TheMarkerIsWrittenOnceAfterTheFirstFrame) {
  // The folder has to exist beforehand: the next test shows that the write fails without it.
  std::filesystem::create_directories(dir.path / "update");
  const auto marker = dir.path / "update" / "started-0.1.5";
  auto root = root_with(std::make_shared<wj_updater::apply::PendingConfirm>(
      wj_updater::apply::PendingConfirm{marker, "0.1.5", std::nullopt}));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "nothing before a frame";
  // Comparing the count proves that `set_root` really drew, so the marker below can be tied to a
  // frame.
  const auto frames = probe.window().frame_count();
  probe.set_root(root);
  EXPECT_GT(probe.window().frame_count(), frames);
  EXPECT_EQ(slurp(marker), "0.1.5");
  EXPECT_FALSE(root->pending_confirm);
  EXPECT_NE(log().find("INFO обновление: отметка о запуске записана после первого кадра"), std::string::npos);

  // With the marker removed, the extra frames would bring it back if the confirmation ran again.
  std::filesystem::remove(marker);
  root->repaint();
  probe.settle();
  probe.window().refresh();
  probe.settle();
  EXPECT_FALSE(std::filesystem::exists(marker)) << "written once per process";
}

TEST_F(Confirm, AMarkerThatCannotBeWrittenIsLogged) {
  // The parent folder is never created, so opening the marker fails with the error text expected
  // in the log.
  const auto marker = dir.path / "missing" / "started-0.1.5";
  auto root = root_with(std::make_shared<wj_updater::apply::PendingConfirm>(
      wj_updater::apply::PendingConfirm{marker, "0.1.5", std::nullopt}));
  probe.set_root(root);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_NE(
      log().find("ERROR обновление: отметка о запуске не записана: No such file or directory (os error 2)"),
      std::string::npos)
      << log();
}

TEST_F(Confirm, ANormalStartRegistersNothing) {
  auto root = root_with(nullptr);
  probe.set_root(root);
  EXPECT_EQ(log().find("отметка"), std::string::npos);
}

}  // namespace
}  // namespace wj_desktop
