/*
 * Sets up the headless application and window that the kit tests draw in. The constructor paints
 * one frame, so elements can be found right after construction.
 */
#include "kit_support.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "wj_desktop/icons.hpp"

namespace kit_test {

Harness::Harness(ui::Size size, std::function<ui::Element(ui::Window&)> build) {
  ui::App::Options o;
  o.headless = true;
  o.assets = std::make_shared<wj_desktop::Assets>();
  app = std::make_unique<ui::App>(o);
  ui::WindowOptions wo;
  wo.size = size;
  wo.title = "Tavrin";
  auto view = std::make_shared<FnView>(std::move(build));
  auto h = app->open_window(wo, [&](ui::Window& w) { w.set_root(view); });
  if (!h) ADD_FAILURE() << "open_window: " << h.error().chain();
  handle = *h;
  draw();
}

ui::Image Harness::draw() {
  auto img = win().draw_now();
  // ADD_FAILURE does not end the test, so an empty image is returned and the remaining checks
  // still run. find does the same with an empty element.
  if (!img) {
    ADD_FAILURE() << "draw_now: " << img.error().chain();
    return {};
  }
  return *img;
}

ui::Window::ElementInfo Harness::find(const ui::ElementId& id) {
  auto e = win().find(id);
  if (!e) {
    ADD_FAILURE() << "no element " << id.to_string();
    return {};
  }
  return *e;
}

::testing::AssertionResult matches_golden(const ui::Image& img, const std::string& name,
                                          const std::vector<ui_test::Region>& regions) {
  return ui_test::matches_golden(img, WJ_KIT_GOLDEN_DIR, name, regions);
}

bool near_colour(std::uint32_t rgba, std::uint32_t rgb, int tol) {
  // The pixel has alpha in its low byte, so its channels sit 8 bits higher than those of the
  // colour: shift 8 pairs with 0 for blue, 24 with 16 for red. Alpha is not compared.
  for (int shift : {8, 16, 24}) {
    int a = int((rgba >> shift) & 0xFF), b = int((rgb >> (shift - 8)) & 0xFF);
    if (std::abs(a - b) > tol) return false;
  }
  return true;
}

}  // namespace kit_test
