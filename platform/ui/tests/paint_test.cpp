// Painting: pixel facts that follow from the styles, and a few golden images.
//
// Goldens live in platform/ui/tests/golden (each scene is one small region; see
// support/golden.hpp). To regenerate them after an intended change of drawing, run the test
// binary with WJ_UPDATE_GOLDENS=1 and review the new images:
//   WJ_UPDATE_GOLDENS=1 build-x/platform/ui/tests/wj_ui_tests --gtest_filter='Golden*'
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "golden.hpp"
#include "test_assets.hpp"
#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using ui::div;
using ui::rgb;
using ui::rgba;

// Pixels are packed as 0xRRGGBBAA, so opaque red reads 0xFF0000FF. The expected values in these
// tests are written in that order, alpha last.
std::uint32_t px(const ui::Image& img, int x, int y) {
  return img.pixel(x, y);
}
// Channel 0 is red and 3 is alpha. For 0x3CC8E6FF and i = 1 the shift is 16, which leaves 0xC8.
int channel(std::uint32_t p, int i) {
  return int((p >> (24 - 8 * i)) & 0xFF);
}
// The largest difference of one channel, alpha included, so a tolerance of 1 means that no channel
// may be further off than 1. 0x7F7F7FFF against 0x808080FF gives 1.
int max_diff(std::uint32_t a, std::uint32_t b) {
  int m = 0;
  for (int i = 0; i < 4; ++i) m = std::max(m, std::abs(channel(a, i) - channel(b, i)));
  return m;
}

// Renders one frame and hands back its image. The size is in layout units; the image has size
// times scale pixels. The probe ends with this call, so a test that needs a second frame has to
// make its own.
ui::Image draw(ui::Size size, std::function<ui::Element()> scene, float scale = 1) {
  ui::Probe probe(size, scale, std::make_shared<uitest::TestAssets>());
  probe.render([&](ui::Window&) { return scene(); });
  return probe.image();
}

TEST(Paint, SubtreeOpacityBlendsTheGroupOnce) {
  // Two overlapping white boxes at half opacity as a group: the overlap is not darker twice.
  auto img = draw({40, 20}, [] {
    // The boxes cover x 0 to 30 and 10 to 40, so they overlap from 10 to 30. White at half opacity
    // over black is 127.5, hence 0x80 with a tolerance of 1. Blending each box by itself would
    // leave the overlap at three quarters, about 191.
    return div()
        .size_full()
        .bg(rgb(0x000000))
        .child(div()
                   .relative()
                   .size(40, 20)
                   .opacity(0.5f)
                   .child(div().absolute().left(0).top(0).size(30, 20).bg(rgb(0xFFFFFF)))
                   .child(div().absolute().left(10).top(0).size(30, 20).bg(rgb(0xFFFFFF))));
  });
  // x = 5 lies in the first box alone and x = 20 in both; the same grey at both points is what
  // shows a single blend.
  EXPECT_LE(max_diff(px(img, 5, 10), 0x808080FF), 1);
  EXPECT_LE(max_diff(px(img, 20, 10), 0x808080FF), 1);
}

TEST(Paint, OverflowHiddenClipsChildrenToThePaddingBox) {
  auto img = draw({60, 60}, [] {
    // The outer box covers 10 to 30 on both axes, and its border of 2 leaves a padding box of 12
    // to 28. The child is far larger, so without the clip its red would cover both the border's
    // right and bottom sides and the pixel at (40, 40).
    return div()
        .size_full()
        .bg(rgb(0x000000))
        .child(div()
                   .ml(10)
                   .mt(10)
                   .size(20, 20)
                   .border(2)
                   .border_color(rgb(0x0000FF))
                   .overflow_hidden()
                   .child(div().size(100, 100).bg(rgb(0xFF0000))));
  });
  EXPECT_EQ(px(img, 20, 20), 0xFF0000FFu);  // inside
  EXPECT_EQ(px(img, 10, 20), 0x0000FFFFu);  // the border stays visible
  EXPECT_EQ(px(img, 40, 40), 0x000000FFu);  // outside the clip
}

TEST(Paint, LinearGradientHoldsItsColoursOutsideTheStops) {
  // Over a width of 200 the stops fall at x = 12 and x = 104, with 90 degrees running left to
  // right. x = 2 lies before the first and x = 150 after the last, where the end colours must
  // hold; the middle sample lands near x = 58.
  ui::LinearGradient g{90, {rgb(0x0D1015), 0.06f}, {rgb(0x1A1F28), 0.52f}};
  auto img = draw({200, 10}, [&] { return div().size_full().bg(g); });
  EXPECT_LE(max_diff(px(img, 2, 5), 0x0D1015FF), 1);
  EXPECT_LE(max_diff(px(img, 150, 5), 0x1A1F28FF), 1);
  // Half way between the stops the colour is half way (sRGB interpolation).
  int mid = int(200 * (0.06 + 0.52) / 2);
  // #0D1015 and #1A1F28 averaged per channel: #13171E (rounding either way).
  EXPECT_LE(max_diff(px(img, mid, 5), 0x13171EFF), 2);
}

TEST(Paint, FullRadiusMakesACircle) {
  auto img = draw({40, 40}, [] {
    // The radius comes to 20 around (20, 20). The centre of pixel (1, 1) is about 26 away and so
    // outside, while that of (20, 1) is 18.5 away, far enough from the edge to have the full
    // colour without smoothing.
    return div().size_full().bg(rgb(0)).child(div().size(40, 40).rounded_full().bg(rgb(0x3DD68C)));
  });
  EXPECT_EQ(px(img, 20, 20), 0x3DD68CFFu);
  EXPECT_EQ(px(img, 1, 1), 0x000000FFu);  // the corner is cut away
  EXPECT_EQ(px(img, 20, 1), 0x3DD68CFFu);
}

TEST(Paint, ShadowIsAGaussianOfTheBoxMovedByItsOffset) {
  // Black, offset (0, 12), blur 32 (sigma 16) under an 80 x 60 box at (50, 50) on white: the
  // shadow is the box moved to (50, 62) and blurred. Darkness is compared with that model
  // on all four sides, so a wrong offset or blur shows.
  auto img = draw({240, 240}, [] {
    return div()
        .size_full()
        .bg(rgb(0xFFFFFF))
        .padding(50)
        .child(div().size(80, 60).bg(rgb(0x3CC8E6)).shadow({{rgba(0x000000FF), {0, 12}, 32, 0}}));
  });
  // The shadow reaches under the box, so an exact match here shows that the box is painted over
  // it.
  EXPECT_EQ(px(img, 90, 80), 0x3CC8E6FFu);  // the box itself is untouched
  // The normal distribution function: the share of a Gaussian that lies below v, 0.5 at v = 0.
  auto phi = [](double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); };
  // Edges of the shadow before blurring: x stays at 50 to 130, y moves from 50 to 110 down by 12.
  const double sigma = 16, x0 = 50, x1 = 130, y0 = 62, y1 = 122;
  // Expected brightness of a pixel, from 0 for full shadow to 255 for none.
  auto model = [&](int x, int y) {
    // Pixels are sampled at their centres, half a unit in from their corner.
    double cx = x + 0.5, cy = y + 0.5;
    // A Gaussian blur of a rectangle splits into one factor per axis, each the difference of phi
    // at the two edges. At (90, 122) the x factor is about 0.99 and the y factor about 0.49, as
    // the lower edge runs through that pixel; the cover is 0.48 and the result about 132.
    double cover =
        (phi((cx - x0) / sigma) - phi((cx - x1) / sigma)) * (phi((cy - y0) / sigma) - phi((cy - y1) / sigma));
    return 255.0 * (1 - cover);
  };
  struct P {
    int x, y;
  };
  // The points lie outside the box, which would hide the shadow: four below it, three above, two
  // to the right, two to the left and one off the lower right corner. A wrong offset makes one
  // side too dark and the opposite side too light.
  for (P p : std::vector<P>{{90, 115},
                            {90, 122},
                            {90, 138},
                            {90, 154},
                            {90, 46},
                            {90, 38},
                            {90, 30},
                            {136, 92},
                            {146, 92},
                            {40, 92},
                            {28, 92},
                            {140, 125}}) {
    // Black on white gives greys, so red alone stands for the brightness. The tolerance of 10 out
    // of 255 leaves room for a blur that only approximates a Gaussian.
    double got = channel(px(img, p.x, p.y), 0);
    EXPECT_NEAR(got, model(p.x, p.y), 10) << p.x << "," << p.y;
  }
  // More than two sigmas from the shadow on both axes the cover is too small to change even one
  // level, so white must be exact.
  EXPECT_EQ(px(img, 5, 5), 0xFFFFFFFFu);
}

TEST(Paint, SpreadShadowDrawsARingOfExactWidth) {
  // The focus ring: spread 2, no blur, follows the corners.
  auto img = draw({40, 40}, [] {
    // The box covers 10 to 30 and has no background of its own. Spread 2 grows the shadow to 8 to
    // 32, so columns 8 and 9 are ring and column 7 is not.
    return div().size_full().bg(rgb(0)).padding(10).child(
        div().size(20, 20).shadow({{rgb(0xE9EDF3), {0, 0}, 0, 2}}));
  });
  EXPECT_EQ(px(img, 9, 20), 0xE9EDF3FFu);
  EXPECT_EQ(px(img, 8, 20), 0xE9EDF3FFu);
  EXPECT_EQ(px(img, 7, 20), 0x000000FFu);
  // With no background to cover it, a shadow filled in under the box would show here.
  EXPECT_EQ(px(img, 15, 15), 0x000000FFu);  // not inside the box
}

TEST(Paint, IconIsTintedWithTheTextColour) {
  auto img = draw({20, 20}, [] {
    return div().size_full().bg(rgb(0)).child(ui::svg("icons/check.svg").size(20).text_color(rgb(0x3CC8E6)));
  });
  // Only exact matches count. Pixels on the edge of the stroke are blended with the black behind
  // them, so the bound is kept low.
  int tinted = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      if (px(img, x, y) == 0x3CC8E6FFu) ++tinted;
  EXPECT_GT(tinted, 5);
}

TEST(Paint, MissingIconDrawsNothing) {
  auto img = draw({20, 20}, [] {
    return div().size_full().bg(rgb(0)).child(ui::svg("icons/nope.svg").size(20).text_color(rgb(0xFFFFFF)));
  });
  // ASSERT stops at the first lit pixel instead of reporting up to 400 of them.
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(px(img, x, y), 0x000000FFu);
}

TEST(Paint, EllipsisKeepsTextInsideItsBoxAndEndsInDots) {
  auto img = draw({200, 20}, [] {
    // The text box takes the left half of the image. The clip alone already keeps the right half
    // black, so the shape of the last glyph is what tells an ellipsis from a cut letter.
    return div()
        .size_full()
        .bg(rgb(0))
        .text_color(rgb(0xFFFFFF))
        .text_size(14)
        .line_height(20)
        .child(div().w(100).text_ellipsis().overflow_hidden().child(
            "Очень длинное название комнаты для проверки"));
  });
  // A level above 40 counts as lit, which leaves out faint smoothing at glyph edges. right stays
  // -1 if nothing is lit and then fails the check below.
  int lit_inside = 0, right = -1;
  for (int y = 0; y < 20; ++y) {
    for (int x = 100; x < 200; ++x) ASSERT_EQ(px(img, x, y), 0x000000FFu) << x << "," << y;
    for (int x = 0; x < 100; ++x)
      if (channel(px(img, x, y), 0) > 40) {
        ++lit_inside;
        right = std::max(right, x);
      }
  }
  EXPECT_GT(lit_inside, 50);
  // The last glyph is "…": three dots on the baseline, so the rightmost columns are lit in a
  // band a few pixels high. A letter cut by the clip would reach up to the x-height.
  ASSERT_GT(right, 50);
  // The range starts inverted so that the first lit pixel sets both ends. Column right holds at
  // least one lit pixel, so both do get set.
  int top = 20, bottom = -1;
  for (int y = 0; y < 20; ++y)
    for (int x = right - 9; x <= right; ++x)
      if (channel(px(img, x, y), 0) > 40) top = std::min(top, y), bottom = std::max(bottom, y);
  // A difference of 3 allows a band of four rows.
  EXPECT_LE(bottom - top, 3) << "rows " << top << " to " << bottom;
}

TEST(Paint, NothingOfTheLastFrameShowsThroughARootThatIsNotOpaque) {
  // This test keeps one probe for all its frames, since what the previous frame left behind is the
  // point.
  ui::Probe probe({40, 20});
  bool box = true;
  float alpha_root = 0.5f;
  // The scene reads box and alpha_root by reference, so changing them and calling refresh() draws
  // a different frame from the same closure.
  probe.render([&](ui::Window&) {
    auto root = div().size_full().bg(rgb(0x000000).with_alpha(alpha_root));
    if (box) root.child(div().size(20, 20).bg(rgb(0xFFFFFF)));
    return root;
  });
  EXPECT_EQ(px(probe.image(), 10, 10), 0xFFFFFFFFu);
  box = false;
  probe.window().refresh();
  // Black at half alpha has no colour of its own, so a nonzero colour channel here could only be
  // left over from the white box. Alpha is half of 255, about 128.
  EXPECT_EQ(px(probe.image(), 10, 10) & 0xFFFFFF00u, 0u);
  EXPECT_NEAR(channel(px(probe.image(), 10, 10), 3), 128, 1);
  // An opaque root paints every pixel itself.
  alpha_root = 1;
  // The white box is drawn once more so that the last frame again has something to cover.
  box = true;
  probe.window().refresh();
  EXPECT_EQ(px(probe.image(), 10, 10), 0xFFFFFFFFu);
  box = false;
  probe.window().refresh();
  EXPECT_EQ(px(probe.image(), 10, 10), 0x000000FFu);
}

TEST(Paint, ScaleFactorDoublesThePixels) {
  auto img = draw(
      {20, 10}, [] { return div().size_full().bg(rgb(0)).child(div().size(10, 10).bg(rgb(0xFF0000))); }, 2);
  // The box is 10 units wide and so 20 pixels: column 19 is still red and 21 is black.
  EXPECT_EQ(img.width, 40);
  EXPECT_EQ(img.height, 20);
  EXPECT_EQ(px(img, 19, 10), 0xFF0000FFu);
  EXPECT_EQ(px(img, 21, 10), 0x000000FFu);
}

// One scene to compare with a stored image. The name is both the file name of the golden and the
// label in failures.
struct Golden {
  const char* name;
  ui::Size size;
  std::function<ui::Element()> scene;
  // Rectangles in layout units, each held to the limits by itself, so a change in a small spot is
  // not averaged away over the image. If empty, the whole image is compared.
  std::vector<ui_test::Region> regions = {};  // besides the whole image
};

TEST(Golden, Scenes) {
  const std::vector<Golden> scenes = {
      {"rounded_border",
       {120, 80},
       [] {
         // Covers a border of fractional width and a box that mixes rounded and square corners.
         return div()
             .size_full()
             .bg(rgb(0x1A1F28))
             .flex_row()
             .items_center()
             .justify_center()
             .gap(8)
             .child(div().size(40, 40).rounded(8).bg(rgb(0x11151B)).border(1.5f).border_color(rgb(0x3CC8E6)))
             .child(div()
                        .size(40, 40)
                        .rounded(ui::Corners{12, 0, 12, 0})
                        .bg(rgb(0x222834))
                        .border(2)
                        .border_color(rgb(0xE9EDF3)));
       }},
      {"shadow",
       {160, 120},
       [] {
         return div()
             .size_full()
             .bg(rgb(0x1A1F28))
             .flex_row()
             .items_center()
             .justify_center()
             .child(div()
                        .size(90, 50)
                        .rounded(12)
                        .bg(rgb(0x222834))
                        .border(1)
                        .border_color(rgb(0x2F3746))
                        .shadow({{rgba(0x00000073), {0, 12}, 32, 0}}));
       }},
      {"gradient",
       {160, 32},
       [] {
         return div().size_full().bg(ui::LinearGradient{90, {rgb(0x0D1015), 0.06f}, {rgb(0x3CC8E6), 0.52f}});
       }},
      {"opacity_group",
       {100, 60},
       [] {
         // The ring starts 4 units outside the 40 x 40 group and ends 4 beyond it, so the scene
         // also shows whether a group with opacity cuts off what overflows it. The padding of 10
         // leaves room for that.
         return div()
             .size_full()
             .bg(rgb(0x1A1F28))
             .padding(10)
             .child(
                 div()
                     .relative()
                     .size(40, 40)
                     .opacity(0.45f)
                     .child(div().absolute().inset(0).rounded_full().bg(rgb(0x3DD68C)))
                     .child(
                         div().absolute().left(-4).top(-4).size(48, 48).rounded_full().border(2).border_color(
                             rgb(0x3CC8E6))));
       }},
      {"ellipsis_russian",
       {180, 40},
       [] {
         // The text box runs from x = 10 to 160; the extra region covers its last 40 units, where
         // the ellipsis is drawn.
         return div()
             .size_full()
             .bg(rgb(0x1A1F28))
             .padding(10)
             .text_color(rgb(0xE9EDF3))
             .text_size(14)
             .line_height(20)
             .child(div().w(150).text_ellipsis().overflow_hidden().child("Малая переговорная для встреч"));
       },
       {{"end of the line", {{120, 10}, {40, 20}}}}},
      {"tinted_icon",
       {40, 24},
       [] {
         return div()
             .size_full()
             .bg(rgb(0x1A1F28))
             .flex_row()
             .gap(4)
             .padding(2)
             .child(ui::svg("icons/check.svg").size(20).text_color(rgb(0x3CC8E6)))
             .child(ui::svg("icons/check.svg").size(14).text_color(rgb(0xF26D78)));
       }},
  };
  for (auto& g : scenes) {
    SCOPED_TRACE(g.name);
    auto regions = g.regions;
    // An empty list already means the whole image, but a list with entries replaces it, so the
    // whole image has to be added by hand.
    if (!regions.empty()) regions.push_back({"whole image", {{0, 0}, g.size}});
    // EXPECT lets the loop go on after a mismatch, so one run reports every scene that differs, or
    // rewrites all goldens when updating.
    EXPECT_TRUE(ui_test::matches_golden(draw(g.size, g.scene), WJ_UI_GOLDEN_DIR, g.name, regions));
  }
}

}  // namespace
