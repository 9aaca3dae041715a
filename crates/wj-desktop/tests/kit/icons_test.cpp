/*
 * Checks icons the way the interface uses them: served by the asset source, drawn as tinted
 * drawings in a window, and set as the window and dock icon. The drawing tests open a headless
 * Harness, render a frame and count pixels near a colour inside a box, so they need no golden
 * images and survive small changes in antialiasing.
 */
#include "wj_desktop/icons.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "kit_support.hpp"
#include "wj_desktop/embedded.hpp"
#include "wj_desktop/theme.hpp"

using namespace wj_desktop;
using kit_test::Harness;

namespace {

TEST(Assets, LoadAndListThroughTheAssetSource) {
  std::shared_ptr<ui::AssetSource> src = std::make_shared<Assets>();
  auto mic = src->load("icons/mic.svg");
  ASSERT_TRUE(mic);
  // load returns two layers: the outer one says whether the call succeeded, the inner one whether
  // there is data. Both are asserted before the text is read.
  ASSERT_TRUE(*mic);
  EXPECT_TRUE((*mic)->starts_with("<svg"));
  for (auto other : {"icons/Mic.svg", "icons/mic", "mic.svg", "window-icon.svg"}) {
    auto r = src->load(other);
    ASSERT_TRUE(r) << other;  // success, with no data
    EXPECT_FALSE(*r) << other;
  }
  EXPECT_EQ(src->list("icons/signal"), (std::vector<std::string>{"icons/signal.svg", "icons/signal-low.svg",
                                                                 "icons/signal-medium.svg"}));
  EXPECT_TRUE(src->list("nothing/").empty());
  EXPECT_EQ(src->list("").size(), 48u);
}

// Counts pixels of a box that are close to a colour.
int count_colour(const ui::Image& img, ui::Bounds b, std::uint32_t rgb) {
  int n = 0;
  // The box is half open, so neighbouring boxes share no pixel. Edge pixels blended more than 8
  // steps away from the colour in some channel are not counted.
  for (int y = int(b.top()); y < int(b.bottom()); ++y)
    for (int x = int(b.left()); x < int(b.right()); ++x)
      if (kit_test::near_colour(img.pixel(x, y), rgb, 8)) ++n;
  return n;
}

TEST(Icon, SizedAndTintedWithTheTextColour) {
  Harness h({200, 60}, [](ui::Window&) {
    return ui::div()
        .size_full()
        .flex_row()
        .items_center()
        .gap(10)
        .bg(ui::rgb(palette::window))
        .child(icon(ic::activity, palette::accent, 14).id("a"))
        .child(icon(ic::mic_off, palette::danger, 32).id("b"))
        .child(ui::div().w(0).grow().id("filler"))
        .child(icon(ic::x, palette::success, 20).id("c"));
  });
  auto a = h.find("a"), b = h.find("b"), c = h.find("c");
  EXPECT_EQ(a.bounds.size, (ui::Size{14, 14}));
  EXPECT_EQ(b.bounds.size, (ui::Size{32, 32}));
  EXPECT_EQ(c.bounds.size, (ui::Size{20, 20}));
  // With grow and shrink at 0 a flex row can neither stretch nor squeeze the icon, so it keeps the
  // size it was given.
  EXPECT_EQ(a.style.grow, 0);
  EXPECT_EQ(a.style.shrink, 0);
  EXPECT_EQ(a.text_style.color, ui::rgb(0x3CC8E6));

  auto img = h.draw();
  // Each drawing is there in its own colour, and only inside its own box.
  EXPECT_GT(count_colour(img, a.bounds, palette::accent), 3);
  EXPECT_GT(count_colour(img, b.bounds, palette::danger), 20);
  EXPECT_GT(count_colour(img, c.bounds, palette::success), 10);
  // Equal counts for the whole window and for the icon's box mean that no pixel of this colour
  // lies outside the box.
  EXPECT_EQ(count_colour(img, {{0, 0}, {200, 60}}, palette::accent),
            count_colour(img, a.bounds, palette::accent));
}

TEST(Icon, EveryNumberDraws) {
  // The window is as wide as 48 cells of 24 px, one for each icon. Icon i starts at x = i * 24, so
  // the last one, 47, covers 1128 to 1152. A longer table needs a wider window.
  Harness h({48 * 24, 24}, [](ui::Window&) {
    auto row = ui::div().size_full().flex_row().bg(ui::rgb(0x000000));
    for (std::uint8_t i = 0; i < icon_count; ++i) row.child(icon(i, 0xFFFFFF, 24));
    return row;
  });
  auto img = h.draw();
  for (int i = 0; i < int(icon_count); ++i)
    EXPECT_GT(count_colour(img, {{float(i * 24), 0}, {24, 24}}, 0xFFFFFF), 0) << icon_paths[i];
}

TEST(Icon, UnknownPathDrawsNothing) {
  Harness h({40, 40}, [](ui::Window&) {
    return ui::div()
        .size_full()
        .bg(ui::rgb(0x000000))
        .child(ui::svg("icons/none.svg").size(24).text_color(ui::rgb(0xFFFFFF)));
  });
  auto img = h.draw();
  // All 1600 pixels stay black: a path that is not found leaves no placeholder behind.
  EXPECT_EQ(count_colour(img, {{0, 0}, {40, 40}}, 0x000000), 40 * 40);
}

TEST(WindowIcon, SetOnTheMainThread) {
  Harness h({40, 40}, [](ui::Window&) { return ui::div(); });
  // Our artwork decodes as an image (a broken document would not).
  EXPECT_TRUE(h.win().set_icon(embedded::window_icon_svg));
  EXPECT_FALSE(h.win().set_icon("<svg"));
  set_dock_icon(h.win());
  // The call above, from the test's own thread, has to pass. The one from a second thread must end
  // the process, so EXPECT_DEATH runs it in a child process and looks for the message in its error
  // output.
  EXPECT_DEATH(
      {
        std::thread t([&] { set_dock_icon(h.win()); });
        t.join();
      },
      "main thread");
}

}  // namespace
