// Frames that keep what did not change: a tree that lays out as the last one takes its geometry,
// one that would paint the same pixels is neither painted nor presented. What the window shows
// must still be exactly what a fresh window would draw for the same state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using ui::div;
using ui::rgb;

// Everything the scene below draws from.
struct State {
  std::string label = "Голосовые комнаты";
  std::uint32_t card = 0x222834;
  float width = 200;
  std::string field = "текст";
  bool field_tells = true;  // the custom element reports its paint state
  int generation = 0;       // seen only by the click handler
  int clicked_generation = -1;
};

// A custom element that paints its text as a bar whose width is the text's length.
class Field final : public ui::CustomElement {
 public:
  explicit Field(const State& s) : s_(s) {}
  void request_layout(ui::Style& style, ui::Window&) override {
    style.width = ui::full();
    style.height = 12;
  }
  void paint(const ui::Bounds& b, ui::PaintContext& cx) override {
    cx.paint_quad({{b.origin, {float(s_.field.size()) * 4, b.size.height}}, rgb(0x3CC8E6), {}, {}, {}});
  }
  std::optional<std::string> paint_state(const ui::Bounds&, ui::Window&) override {
    if (!s_.field_tells) return std::nullopt;
    return s_.field;
  }

 private:
  const State& s_;  // read at paint time, as fields that keep their state elsewhere do
};

ui::Element scene(State& s) {
  auto list = div().id("list").flex_col().h(60).w(120).overflow_y_scroll();
  for (int i = 0; i < 6; ++i) list.child(div().id("item", i).h(20).flex_none().child(fmt::format("Строка {}", i)));
  const int generation = s.generation;
  return div()
      .size_full()
      .bg(rgb(0x1A1F28))
      .text_color(rgb(0xE9EDF3))
      .text_size(12)
      .line_height(16)
      .flex_col()
      .gap(8)
      .padding(8)
      .child(div().id("label").child(s.label))
      .child(div()
                 .id("card")
                 .h(30)
                 .w(s.width)
                 .rounded(6)
                 .bg(rgb(s.card))
                 .hover([](ui::StyleRef st) { st.bg(rgb(0x384255)); }))
      // No look of its own for hover or press: clicking it draws no new frame.
      .child(div().id("tap").size(40, 12).bg(rgb(0x2F3746)).on_click(
          [&s, generation](const ui::ClickEvent&, ui::Window&) { s.clicked_generation = generation; }))
      .child(div().id("button").size(60, 20).focusable(0).focus_visible([](ui::StyleRef st) {
        st.shadow({{rgb(0xE9EDF3), {0, 0}, 0, 2}});
      }))
      .child(div().w(120).child(ui::custom(std::make_shared<Field>(s))))
      .child(list);
}

struct Rig {
  State s;
  ui::Probe probe{{300, 220}};
  Rig() {
    probe.render([this](ui::Window&) { return scene(s); });
    probe.settle();
  }
  // Draws the current state as the next frame of this window.
  const ui::FrameTimes& draw() {
    probe.window().refresh();
    probe.settle();
    return probe.window().last_frame_times();
  }
};

// The same state drawn by a window that has drawn nothing before.
ui::Image fresh(const State& from, ui::Point hover, bool tab) {
  State s = from;
  ui::Probe p({300, 220});
  p.render([&s](ui::Window&) { return scene(s); });
  p.settle();
  if (hover.x >= 0) p.move_to(hover);
  if (tab) {
    p.window().focus_next();
    p.settle();
  }
  return p.image();
}

struct Case {
  const char* what;
  std::function<void(Rig&)> change;
  bool laid_out, painted;
};

TEST(FrameReuse, EachKindOfChangeRedoesOnlyWhatItAffects) {
  const Case cases[] = {
      {"nothing", [](Rig&) {}, false, false},
      {"a handler's capture only", [](Rig& r) { ++r.s.generation; }, false, false},
      {"a colour", [](Rig& r) { r.s.card = 0x3DD68C; }, false, true},
      {"a text", [](Rig& r) { r.s.label = "Голосовые комнаты и чаты"; }, true, true},
      {"a width", [](Rig& r) { r.s.width = 160; }, true, true},
      {"the pointer over a hover look", [](Rig& r) { r.probe.move_to(r.probe.center("card")); }, false, true},
      {"keyboard focus with a ring",
       [](Rig& r) {
         r.probe.window().focus_next();
         r.probe.settle();
       },
       false, true},
      {"a scroll offset", [](Rig& r) { r.probe.scroll(r.probe.center("list"), -20); }, false, true},
      {"a custom element's state", [](Rig& r) { r.s.field = "другой текст"; }, false, true},
      {"a custom element that cannot tell", [](Rig& r) { r.s.field_tells = false; }, false, true},
      {"the window's size", [](Rig& r) { r.probe.resize({320, 220}); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.draw();
    // The probe draws the frame after an input itself; a change of the state needs asking.
    const auto frames = r.probe.window().frame_count();
    c.change(r);
    if (r.probe.window().frame_count() == frames) r.draw();
    const ui::FrameTimes t = r.probe.window().last_frame_times();
    EXPECT_EQ(t.laid_out, c.laid_out);
    EXPECT_EQ(t.painted, c.painted);
    // Whatever was kept, the pixels are those of a window drawing this state afresh.
    const bool hovering = std::string(c.what) == "the pointer over a hover look";
    const bool tabbed = std::string(c.what) == "keyboard focus with a ring";
    if (std::string(c.what) != "a scroll offset" && std::string(c.what) != "the window's size") {
      auto now = r.probe.image();
      auto expected = fresh(r.s, hovering ? r.probe.center("card") : ui::Point{-1, -1}, tabbed);
      ASSERT_EQ(now.width, expected.width);
      EXPECT_TRUE(now.rgba == expected.rgba) << "the kept frame differs from a fresh one";
    }
  }
}

TEST(FrameReuse, AFrameKeptWholeStillRunsTheNewestHandlers) {
  Rig r;
  r.s.generation = 7;
  const ui::FrameTimes t = r.draw();
  ASSERT_FALSE(t.painted);
  const auto frames = r.probe.window().frame_count();
  ASSERT_TRUE(r.probe.click("tap"));
  ASSERT_EQ(r.probe.window().frame_count(), frames) << "the click drew a frame: it would hide a stale handler";
  EXPECT_EQ(r.s.clicked_generation, 7);
}

TEST(FrameReuse, ScrolledContentAfterAKeptLayoutIsWhereAFreshFrameHasIt) {
  Rig r;
  r.probe.scroll(r.probe.center("list"), -20);
  const ui::FrameTimes t = r.draw();
  EXPECT_FALSE(t.laid_out);
  EXPECT_EQ(r.probe.bounds(ui::ElementId("item", 1)).top(),
            r.probe.bounds("list").top());  // item 1 scrolled to the top of the list
}

TEST(FrameReuse, AnUnchangedFrameIsNotPresentedAgain) {
  Rig r;
  r.draw();
  const ui::FrameTimes t = r.draw();
  EXPECT_FALSE(t.painted);
  EXPECT_FALSE(t.presented);
  r.s.card = 0x3DD68C;
  EXPECT_TRUE(r.draw().presented);
}

// A view may keep an element and return it in every frame: the old and the new tree then share
// its node, whose last layout the new frame has already cleared.
TEST(FrameReuse, AnElementReturnedAgainKeepsItsPlaceAndLooks) {
  ui::Element kept = div().id("kept").size(50, 20).bg(rgb(0x222834)).hover([](ui::StyleRef st) {
    st.bg(rgb(0x3DD68C));
  });
  ui::Probe probe({200, 100});
  probe.render([&kept](ui::Window&) { return div().size_full().bg(rgb(0x1A1F28)).padding(10).child(kept); });
  probe.settle();
  const ui::Bounds placed = probe.bounds("kept");
  ASSERT_EQ(placed, (ui::Bounds{{10, 10}, {50, 20}}));
  probe.window().refresh();
  probe.settle();
  EXPECT_EQ(probe.bounds("kept"), placed);
  probe.move_to(probe.center("kept"));
  EXPECT_EQ(probe.bounds("kept"), placed);
  EXPECT_EQ(probe.image().pixel(35, 20), 0x3DD68CFFu) << "the kept element lost its hover look";
}

}  // namespace
