/*
 * Puts the setup view on a probe's window and lets a test steer the background installation from
 * its own thread. A Rig opens the probe, attaches the view and then settles; its wait_for keeps
 * settling until a condition holds. HeldInstallation hands the view a function that blocks on a
 * condition variable until the test supplies a result or releases it. The state of both sides sits
 * behind one mutex, in an object they own jointly.
 */
#include "window_support.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wj_desktop/icons.hpp"

namespace setup_ui_test {

using namespace wj_desktop::setup;

Rig::Rig(Installation installation, const std::optional<std::string>& screenshot, bool real) {
  ui::Probe::Options o;
  o.size = {624, 428};
  o.assets = std::make_shared<wj_desktop::Assets>();
  o.real_window = real;
  probe = ui::Probe::open(o);
  setup = make_setup(screenshot, std::move(installation));
  attach(probe->window(), setup);
  probe->settle();
}

// Each round settles the probe before it asks `done`, so the condition sees the view after pending
// work has run. The 5 ms sleep leaves the worker time to move on, and the steady clock keeps the
// 20 second limit independent of changes to the system time.
bool Rig::wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    probe->settle();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<ui_test::Region> screen_regions(ui::Probe& probe) {
  const std::vector<ui::ElementId> ids = {
      "title-bar",      "setup-tile", "setup-heading", "setup-paragraph", "setup-caption", "setup-percent",
      "setup-progress", "setup-note", "setup-version", "consent",         "next",          "back",
      "install",        "finish",     "open",          "cancel",          "retry"};
  // Which elements exist depends on the screen, so ids that the probe doesn't find are dropped
  // before their regions are requested.
  std::vector<ui::ElementId> drawn;
  for (const auto& id : ids)
    if (probe.find(id)) drawn.push_back(id);
  auto regions = ui_test::regions_of(probe, drawn);
  regions.push_back({"whole", ui::Bounds{{0, 0}, {624, 428}}});
  return regions;
}

::testing::AssertionResult matches_screen(const ui::Image& image, const std::string& name,
                                          const std::vector<ui_test::Region>& regions) {
  return ui_test::matches_golden(image, WJ_SETUP_GOLDEN_DIR, name, regions);
}

struct HeldInstallation::Shared {
  std::mutex m;
  std::condition_variable cv;
  std::optional<tl::expected<void, std::string>> result;
  int runs = 0;
  bool released = false;
  std::stop_token stop;
};

HeldInstallation::HeldInstallation() : shared_(std::make_shared<Shared>()) {}

Installation HeldInstallation::function() {
  // The function holds its own shared_ptr, so a worker still inside it keeps the mutex and the
  // condition variable alive even after the HeldInstallation is gone.
  return [shared = shared_](Progress&, std::stop_token stop) {
    std::unique_lock lk(shared->m);
    ++shared->runs;
    shared->stop = std::move(stop);
    // The predicate looks at stored state, so a result given before the worker gets here isn't
    // lost: the wait then ends at once. A stored result also wins over a release.
    shared->cv.wait(lk, [&] { return shared->result.has_value() || shared->released; });
    if (!shared->result) return tl::expected<void, std::string>(tl::unexpect, "released");
    auto r = *shared->result;
    // Each result serves one run. Without the reset, a retry would end immediately with the
    // outcome of the run before it.
    shared->result.reset();
    return r;
  };
}

void HeldInstallation::finish(tl::expected<void, std::string> result) {
  {
    std::lock_guard lk(shared_->m);
    shared_->result = std::move(result);
  }
  shared_->cv.notify_all();
}

void HeldInstallation::release() {
  {
    std::lock_guard lk(shared_->m);
    shared_->released = true;
  }
  shared_->cv.notify_all();
}

int HeldInstallation::runs() const {
  std::lock_guard lk(shared_->m);
  return shared_->runs;
}

bool HeldInstallation::stop_requested() const {
  std::lock_guard lk(shared_->m);
  // Before the first run this is a default-constructed token, which reports false.
  return shared_->stop.stop_requested();
}

}  // namespace setup_ui_test
