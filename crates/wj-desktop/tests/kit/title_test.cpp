/*
 * Checks the strip that title_bar() builds, mostly by drawing it at the top of a small page and
 * comparing boxes, styles and single pixels. One flag adds three placeholder buttons, and several
 * tests run with and without them, as they must not move the mark or the name. The drag test needs
 * no window: it walks the element tree itself.
 */
#include "wj_desktop/title.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "kit_support.hpp"
#include "wj_desktop/theme.hpp"

using namespace wj_desktop;
using kit_test::Harness;

namespace {

// The bar sits at the top of a page that fills the window, so its bounds start at (0, 0) and are
// as wide as the window.
ui::Element page(bool buttons) {
  return ui::div().size_full().flex_col().bg(ui::rgb(palette::window)).child(title_bar(buttons));
}

TEST(TitleBar, MarkAndNameCentredAtAnyWidth) {
  for (float width : {360.f, 1280.f}) {
    Harness h({width, 120}, [](ui::Window&) { return page(false); });
    auto bar = h.find("title-bar");
    EXPECT_EQ(bar.bounds, (ui::Bounds{{0, 0}, {width, 32}}));
    auto mark = h.find("title-mark"), name = h.find("title-name");
    EXPECT_EQ(mark.bounds.size, (ui::Size{14, 14}));
    EXPECT_EQ(name.text, "Tavrin");
    EXPECT_EQ(name.text_style.font_size, 12);
    EXPECT_EQ(name.text_style.font_weight, 500);
    EXPECT_EQ(name.text_style.color, ui::rgb(0xA6B0C0));
    // Mark and name form one group, 6 apart.
    EXPECT_NEAR(name.bounds.left() - mark.bounds.right(), 6, 0.01);
    // The group is centred as a whole, not the name alone: the middle between the mark's left and
    // the name's right is 180 in a window 360 wide and 640 in one of 1280.
    EXPECT_NEAR((mark.bounds.left() + name.bounds.right()) / 2, width / 2, 0.5);
    // Half of the mark's 14 added to its top gives its centre, which has to be 16, the middle of
    // the strip 32 high. The name is held to the same line.
    EXPECT_NEAR(mark.bounds.top() + 7, 16, 0.5);
    EXPECT_NEAR(name.bounds.top() + name.bounds.size.height / 2, 16, 0.5);
    EXPECT_TRUE(h.win().find_all(ui::ElementId("title-button", 0)).empty());
  }
}

TEST(TitleBar, PlaceholderButtonsLeaveTheRowInPlace) {
  Harness off({800, 120}, [](ui::Window&) { return page(false); });
  Harness on({800, 120}, [](ui::Window&) { return page(true); });
  // Equal boxes show that the buttons take no room from the centred group.
  EXPECT_EQ(on.find("title-mark").bounds, off.find("title-mark").bounds);
  EXPECT_EQ(on.find("title-name").bounds, off.find("title-name").bounds);
  // Buttons 12 wide with 8 between them, so each starts 20 after the last; a top of 10 centres
  // them, as (32 - 12) / 2 = 10.
  const float xs[] = {12, 32, 52};
  for (int i = 0; i < 3; ++i) {
    auto b = on.find(ui::ElementId("title-button", i));
    EXPECT_EQ(b.bounds, (ui::Bounds{{xs[i], 10}, {12, 12}})) << i;
    EXPECT_EQ(b.style.background.color, ui::rgb(0x2C3442));
    // Far more than half the button's side, so the square is drawn as a circle.
    EXPECT_EQ(b.style.radius.top_left, 9999);
  }
  // The circle's centre is filled, its corner box is the strip's gradient.
  auto img = on.draw();
  // (18, 16) is the first button's centre, 12 + 6 and 10 + 6, while (12, 10) is the corner of its
  // box, outside the circle.
  EXPECT_TRUE(kit_test::near_colour(img.pixel(18, 16), 0x2C3442, 3));
  EXPECT_FALSE(kit_test::near_colour(img.pixel(12, 10), 0x2C3442, 3));
}

TEST(TitleBar, GradientAndDragArea) {
  // At a width of 1000 one percent is 10 pixels, so the gradient runs from x = 60 to x = 520.
  Harness h({1000, 60}, [](ui::Window&) { return page(false); });
  auto bar = h.find("title-bar");
  EXPECT_EQ(bar.style.background.kind, ui::Background::Kind::gradient);
  auto img = h.draw();
  // Before 6 % the first colour, after 52 % the second.
  EXPECT_TRUE(kit_test::near_colour(img.pixel(20, 2), 0x0D1015, 1));
  EXPECT_TRUE(kit_test::near_colour(img.pixel(900, 2), 0x1A1F28, 1));
  // 290 is halfway between 60 and 520, so the colour must differ from both ends. Row 2 lies above
  // the mark and the name.
  EXPECT_FALSE(kit_test::near_colour(img.pixel(290, 2), 0x0D1015, 1));
  EXPECT_FALSE(kit_test::near_colour(img.pixel(290, 2), 0x1A1F28, 1));
}

// Pressing anywhere on the strip drags the window: the strip is the drag area, and nothing
// inside it takes the mouse or the focus (which would cut a hole into the area).
TEST(TitleBar, WholeStripDragsTheWindow) {
  for (bool buttons : {false, true}) {
    auto strip = title_bar(buttons);
    EXPECT_TRUE(strip.node()->drag_area);
    // A std::function, because the lambda calls itself through the captured reference to go down
    // to every descendant.
    std::function<void(const ui::detail::Node&)> check = [&](const ui::detail::Node& n) {
      EXPECT_TRUE(n.on_click.empty() && n.on_mouse_down.empty() && !n.focus && !n.implicit_focus);
      for (const auto& c : n.children) check(*c);
    };
    check(*strip.node());
    // The mark and the name, plus the three buttons when asked for. The count also shows that the
    // walk had children to look at.
    EXPECT_EQ(strip.node()->children.size(), buttons ? 5u : 2u);
  }
}

TEST(TitleBar, Golden) {
  // The window is 16 higher than the strip, so the picture includes its lower edge against the
  // page.
  Harness h({480, 48}, [](ui::Window&) { return page(true); });
  auto img = h.draw();
  EXPECT_TRUE(kit_test::matches_golden(img, "title-bar",
                                       h.regions({"title-bar",
                                                  "title-mark",
                                                  "title-name",
                                                  {"title-button", 0},
                                                  {"title-button", 1},
                                                  {"title-button", 2}})));
}

}  // namespace
