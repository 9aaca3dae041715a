// The golden comparison fails on what a person would see and passes the rasteriser's noise.
#include <gtest/gtest.h>

#include <functional>

#include "golden.hpp"

namespace {

// Checks the region comparison by painting a flat grey golden, changing a copy of it and asking
// compare_regions whether anything failed. px gives writable access to the four bytes of one
// pixel, so a change is written as plain channel assignments. The first test runs a table of
// changes with an empty region list, and the second passes two named regions and reads the region
// name from the start of the returned message.
ui::Image flat(int w, int h, std::uint8_t grey) {
  ui::Image img;
  img.width = w, img.height = h;
  img.rgba.assign(std::size_t(w) * std::size_t(h) * 4, grey);
  for (std::size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  return img;
}

std::uint8_t* px(ui::Image& img, int x, int y) {
  return &img.rgba[(std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 4];
}

struct Case {
  const char* what;
  std::function<void(ui::Image&)> change;
  bool fails;
};

TEST(GoldenCompare, CountsPixelsAPersonSeesNotAShareOfTheRegion) {
  const Case cases[] = {
      {"nothing", [](ui::Image&) {}, false},
      {"four pixels of another colour", [](ui::Image& a) {
         for (int x = 0; x < 4; ++x) px(a, 10 + x, 10)[0] = 255;
       }, false},
      {"five pixels of another colour", [](ui::Image& a) {
         for (int x = 0; x < 5; ++x) px(a, 10 + x, 10)[0] = 255;
       }, true},
      {"a 16 px icon recoloured in a large region", [](ui::Image& a) {
         for (int y = 0; y < 16; ++y)
           for (int x = 0; x < 16; ++x) px(a, 100 + x, 20 + y)[1] = 200;
       }, true},
      {"edge noise within the per-pixel threshold", [](ui::Image& a) {
         for (int x = 0; x < 200; ++x) px(a, x, 30)[2] = 40 + 8;
       }, false},
      {"one level past the threshold on many pixels", [](ui::Image& a) {
         // Blue goes from 40 to 49 here and from 40 to 48 in the case before, so the pair pins the
         // limit: a difference of 8 passes and 9 fails.
         for (int x = 0; x < 200; ++x) px(a, x, 30)[2] = 40 + 9;
       }, true},
      {"a faint shift of every pixel", [](ui::Image& a) {
         // Each channel moves by one level only, far below the per-pixel limit, yet the case must
         // fail because the shift covers the whole image.
         for (int y = 0; y < a.height; ++y)
           for (int x = 0; x < a.width; ++x)
             for (int c = 0; c < 3; ++c) px(a, x, y)[c] = 41;
       }, true},
      {"alpha alone", [](ui::Image& a) {
         for (int y = 0; y < a.height; ++y)
           for (int x = 0; x < a.width; ++x) px(a, x, y)[3] = 0;
       }, false},
  };
  const ui::Image golden = flat(480, 56, 40);  // the size of a banner's region
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ui::Image drawn = golden;
    c.change(drawn);
    auto failed = ui_test::compare_regions(drawn, golden, {}, 1, {});
    EXPECT_EQ(!failed.empty(), c.fails) << (failed.empty() ? "" : failed.front());
  }
}

TEST(GoldenCompare, EachRegionIsJudgedOnItsOwn) {
  const ui::Image golden = flat(100, 40, 40);
  ui::Image drawn = golden;
  for (int x = 0; x < 5; ++x) px(drawn, 60 + x, 5)[0] = 255;
  std::vector<ui_test::Region> regions{{"left", {{0, 0}, {50, 20}}}, {"right", {{50, 0}, {50, 20}}}};
  auto failed = ui_test::compare_regions(drawn, golden, regions, 1, {});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("right:", 0), 0u) << failed[0];
  // At scale 2 the same logical regions cover twice the pixels: the change is in "left".
  failed = ui_test::compare_regions(drawn, golden, regions, 2, {});
  // At scale 2 "left" spans pixels 0 to 99 and holds the change at 60 to 64, while "right" starts
  // at pixel 100, the image's width. A region with no pixels counts as a failure.
  ASSERT_EQ(failed.size(), 2u) << "right becomes empty at scale 2";
  EXPECT_EQ(failed[0].rfind("left:", 0), 0u) << failed[0];
}

}  // namespace
