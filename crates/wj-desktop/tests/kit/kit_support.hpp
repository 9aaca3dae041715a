// A headless application with one window whose root is built by a function, and golden image
// comparison for the kit's tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "golden.hpp"
#include "ui/app.hpp"
#include "ui/window.hpp"

namespace kit_test {

class FnView final : public ui::View {
 public:
  explicit FnView(std::function<ui::Element(ui::Window&)> f) : f_(std::move(f)) {}
  ui::Element render(ui::Window& w) override { return f_(w); }

 private:
  std::function<ui::Element(ui::Window&)> f_;
};

struct Harness {
  std::unique_ptr<ui::App> app;
  ui::WindowHandle handle;

  Harness(ui::Size size, std::function<ui::Element(ui::Window&)> build);
  ui::Window& win() { return *handle.lock(); }
  // Lays out and paints the current tree.
  ui::Image draw();
  ui::Window::ElementInfo find(const ui::ElementId& id);
  // Golden regions around these elements of the last frame.
  std::vector<ui_test::Region> regions(const std::vector<ui::ElementId>& ids) {
    return ui_test::regions_of(win(), ids);
  }
};

// Compares with tests/kit/golden/<name>.png region by region (see golden.hpp); no regions:
// the whole image. With WJ_UPDATE_GOLDENS=1 the image is written there instead.
::testing::AssertionResult matches_golden(const ui::Image& img, const std::string& name,
                                          const std::vector<ui_test::Region>& regions = {});

// Channels of a 0xRRGGBBAA pixel within `tol` of an opaque 0xRRGGBB colour.
bool near_colour(std::uint32_t rgba, std::uint32_t rgb, int tol = 12);

}  // namespace kit_test
