// What handlers and programs ask of windows beyond drawing: the drawn rectangle of an
// element, moves while a button is held, refusable closes, clicks that keep the focus,
// image files by name and the layer's own version.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using ui::div;
using ui::rgb;

TEST(Services, BoundsHandleHoldsTheDrawnRectangleForHandlers) {
  ui::Probe probe({300, 200});
  // The handle is made outside the scene, so every frame fills in the same one and the click
  // handler can read it later.
  ui::BoundsHandle where;
  EXPECT_FALSE(where.placed());
  std::optional<ui::Bounds> seen_in_click;
  float left = 40;
  probe.render([&](ui::Window&) {
    return div().size_full().padding(10).child(
        div().id("slider").ml(left).size(120, 16).track_bounds(where).on_click(
            [&](const ui::ClickEvent&, ui::Window&) { seen_in_click = where.bounds(); }));
  });
  EXPECT_TRUE(where.placed());
  // Padding 10 plus margin 40 puts the left edge at 50; the top is the padding alone.
  EXPECT_EQ(where.bounds(), (ui::Bounds{{50, 10}, {120, 16}}));
  probe.click("slider");
  ASSERT_TRUE(seen_in_click);
  EXPECT_EQ(*seen_in_click, where.bounds());
  // A new placement updates it.
  left = 0;
  probe.window().refresh();
  probe.settle();
  // With the margin gone only the padding of 10 is left.
  EXPECT_EQ(where.bounds().left(), 10);
}

TEST(Services, HeldMovesReachTheElementOnlyWhileOverItWithTheButtonDown) {
  ui::Probe probe({300, 100});
  std::vector<ui::HeldMoveEvent> got;
  probe.render([&](ui::Window&) {
    // The track covers x 20 to 220 and y 0 to 20; the points below are chosen against that
    // rectangle.
    return div().size_full().flex_row().child(div().id("track").ml(20).size(200, 20).on_held_move(
        [&](const ui::HeldMoveEvent& e, ui::Window&) { got.push_back(e); }));
  });
  probe.move_to({50, 10});
  EXPECT_TRUE(got.empty()) << "no button held";
  probe.mouse_down({50, 10});
  probe.move_to({100, 10});
  // The press itself adds no event; only the move after it does. ASSERT guards the indexing that
  // follows.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].position, (ui::Point{100, 10}));
  EXPECT_EQ(got[0].button, ui::MouseButton::left);
  EXPECT_EQ(got[0].bounds, (ui::Bounds{{20, 0}, {200, 20}}));
  probe.move_to({100, 60});  // off the track: no capture
  EXPECT_EQ(got.size(), 1u);
  // Leaving the track does not end the hold: the press began on it and the button is still down,
  // so moves count again on return.
  probe.move_to({150, 5});  // back over it, still held
  EXPECT_EQ(got.size(), 2u);
  probe.mouse_up({150, 5});
  probe.move_to({160, 5});
  EXPECT_EQ(got.size(), 2u);
  // A press that began elsewhere does not count.
  probe.mouse_down({280, 50});
  // The press at (280, 50) was off the track, so this move over it with the button down adds
  // nothing.
  probe.move_to({100, 10});
  EXPECT_EQ(got.size(), 2u);
  // The left button is released so that the next hold has the right one alone.
  probe.mouse_up({100, 10});
  // The right button reports itself.
  probe.mouse_down({60, 10}, ui::MouseButton::right);
  probe.move_to({70, 10});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].button, ui::MouseButton::right);
}

TEST(Services, CloseRequestCanBeRefused) {
  ui::Probe probe({200, 100});
  probe.render([](ui::Window&) { return div().size_full(); });
  int asked = 0;
  bool allow = false;
  // The return value decides: false keeps the window open. allow is read at each request, so the
  // test can change the answer without setting a new handler.
  probe.window().on_should_close([&](ui::Window&) {
    ++asked;
    return allow;
  });
  // A refusal is reported to the caller and leaves the window open.
  EXPECT_FALSE(probe.window().request_close());
  EXPECT_FALSE(probe.window().closed());
  allow = true;
  EXPECT_TRUE(probe.window().request_close());
  EXPECT_TRUE(probe.window().closed());
  // One call for each request, the refused one included.
  EXPECT_EQ(asked, 2);
}

TEST(Services, ClickOnAnElementThatKeepsFocusLeavesItWhereItWas) {
  ui::Probe probe({300, 100});
  int clicks = 0;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .flex_row()
        .gap(10)
        .child(div().id("field").size(100, 30).focusable())
        .child(div().id("rail").size(40, 30).focusable().keep_focus_on_click().on_click(
            [&](const ui::ClickEvent&, ui::Window&) { ++clicks; }))
        .child(div().id("other").size(40, 30).focusable());
  });
  probe.click("field");
  ASSERT_TRUE(probe.find("field")->focused);
  probe.click("rail");
  // Keeping the focus must not swallow the click.
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(probe.find("field")->focused);
  EXPECT_FALSE(probe.find("rail")->focused);
  probe.click("other");
  EXPECT_TRUE(probe.find("other")->focused);
}

TEST(Services, ImagesAreSavedInTheFormatTheirNameGives) {
  // Two RGBA pixels in one row, red and then blue; pixel(1, 0) is therefore 0x0000FFFF.
  ui::Image img{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}};
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("wj-ui-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(img.save_png(dir / "a.png"));
  // The extension counts in either case.
  ASSERT_TRUE(img.save_png(dir / "b.PNG"));
  auto back = ui::Image::load_png(dir / "b.PNG");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixel(1, 0), 0x0000FFFFu);
  // Other formats and a name with no extension are refused, with an error that mentions PNG and
  // without leaving a file behind.
  for (const char* name : {"c.jpg", "d.bmp", "e"}) {
    auto r = img.save_png(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message.find("PNG"), std::string::npos) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(Services, LayerNamesItself) {
  EXPECT_EQ(ui::layer_name(), "wj-ui");
  EXPECT_FALSE(ui::layer_version().empty());
  // Only the form is checked, a dot somewhere in the text, so a new version number needs no change
  // here.
  EXPECT_NE(ui::layer_version().find('.'), std::string_view::npos);
}

}  // namespace
