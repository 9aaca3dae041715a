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

::testing::AssertionResult matches_golden(const ui::Image& img, const std::string& name) {
  namespace fs = std::filesystem;
  fs::path path = fs::path(WJ_KIT_GOLDEN_DIR) / (name + ".png");
  if (const char* u = std::getenv("WJ_UPDATE_GOLDENS"); u && std::string(u) == "1") {
    auto saved = img.save_png(path);
    if (!saved) return ::testing::AssertionFailure() << "saving " << path << ": " << saved.error().chain();
    return ::testing::AssertionSuccess();
  }
  auto golden = ui::Image::load_png(path);
  if (!golden)
    return ::testing::AssertionFailure() << "no golden " << path << " (" << golden.error().chain()
                                         << "); regenerate with WJ_UPDATE_GOLDENS=1";
  if (golden->width != img.width || golden->height != img.height)
    return ::testing::AssertionFailure() << name << ": size " << img.width << "x" << img.height << ", golden "
                                         << golden->width << "x" << golden->height;
  // Tolerance for anti-aliasing differences between font and rasteriser builds: a pixel
  // differs when a channel is off by more than 48; at most 0.5 % of the pixels may differ.
  std::size_t differ = 0;
  for (std::size_t i = 0; i < img.rgba.size(); i += 4) {
    for (int c = 0; c < 4; ++c) {
      if (std::abs(int(img.rgba[i + c]) - int(golden->rgba[i + c])) > 48) {
        ++differ;
        break;
      }
    }
  }
  auto total = img.rgba.size() / 4;
  if (differ * 200 > total) {
    auto out = fs::temp_directory_path() / (name + ".actual.png");
    (void)img.save_png(out);
    return ::testing::AssertionFailure()
           << name << ": " << differ << " of " << total << " pixels differ; actual image in " << out;
  }
  return ::testing::AssertionSuccess();
}

bool near_colour(std::uint32_t rgba, std::uint32_t rgb, int tol) {
  for (int shift : {8, 16, 24}) {
    int a = int((rgba >> shift) & 0xFF), b = int((rgb >> (shift - 8)) & 0xFF);
    if (std::abs(a - b) > tol) return false;
  }
  return true;
}

}  // namespace kit_test
