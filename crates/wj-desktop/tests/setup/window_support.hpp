// The installer's window in a test: its view state on a probe's window, waits for the
// background installation, and the goldens of its screens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden.hpp"
#include "ui/probe.hpp"
#include "wj_desktop/setup/window.hpp"

namespace setup_ui_test {

struct Rig {
  std::unique_ptr<ui::Probe> probe;
  ui::Entity<wj_desktop::setup::Setup> setup;

  // 624 × 428 with the embedded icons; `real` asks for a window on the display.
  explicit Rig(wj_desktop::setup::Installation installation = {},
               const std::optional<std::string>& screenshot = std::nullopt, bool real = false);
  wj_desktop::setup::Setup& state() { return setup.get(); }
  ui::Window& window() { return probe->window(); }
  // Settles until `done` holds, for at most a few seconds of real time; false when it never did.
  bool wait_for(const std::function<bool()>& done);
  std::string text(const char* id) { return probe->text(id); }
  bool shown(const char* id) { return probe->find(id).has_value(); }
};

// Golden regions of a screen: every named element of the window that is drawn, and the whole.
std::vector<ui_test::Region> screen_regions(ui::Probe& probe);

// tests/setup/golden/<name>.png.
::testing::AssertionResult matches_screen(const ui::Image& image, const std::string& name,
                                          const std::vector<ui_test::Region>& regions);

// An installation that waits until the test lets it end, counting its runs. It stands for one
// that is already moving its copy into place: a stop asked for meanwhile is only noted.
class HeldInstallation {
 public:
  HeldInstallation();
  wj_desktop::setup::Installation function();
  // Ends the current run with this result.
  void finish(tl::expected<void, std::string> result);
  // Lets every run end with a failure from now on (teardown, so no worker is left waiting).
  void release();
  int runs() const;
  // Whether the current run has been asked to stop.
  bool stop_requested() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace setup_ui_test
