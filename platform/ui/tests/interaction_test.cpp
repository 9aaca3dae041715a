// Interaction through the probe: hit testing, hover, press, focus, keys, scrolling, layers.
#include <gtest/gtest.h>

#include "ui/probe.hpp"
#include "ui/ui.hpp"

namespace {

using ui::div;
using ui::Element;
using ui::rgb;

// Drives a headless ui::Probe: a test hands render a closure that builds an element tree, sends
// pointer, key, text or time input, and checks the outcome. Counters, logs and handles live in the
// test body and are captured, so they survive when the closure runs again for a new frame. The tag
// structs become actions through UI_ACTION, are tied to keys by binding(), and travel from the
// focused element outwards to the application. Text input is covered with a recording handler that
// a custom element installs while painting. The closing tests exercise the action registry and the
// keystroke parser without a probe.
struct FocusNext {
  static constexpr std::string_view name = "test::FocusNext";
};
struct FocusPrev {
  static constexpr std::string_view name = "test::FocusPrev";
};
struct Submit {
  static constexpr std::string_view name = "test_input::Submit";
};
struct Cancel {
  static constexpr std::string_view name = "test::Cancel";
};
// Ends in the same word as the action above but carries another prefix, so Escape can be bound to
// two distinct actions and the key context decides which one runs.
struct FieldCancel {
  static constexpr std::string_view name = "test_input::Cancel";
};
struct Quit {
  static constexpr std::string_view name = "test::Quit";
};
UI_ACTION(FocusNext);
UI_ACTION(FocusPrev);
UI_ACTION(Submit);
UI_ACTION(Cancel);
UI_ACTION(FieldCancel);
UI_ACTION(Quit);

// Unwraps the result of make, so callers must pass key strings that parse. Without ctx the binding
// applies wherever the focus is; with it, only when an element on the focus path carries that key
// context.
ui::KeyBinding binding(std::string_view keys, std::unique_ptr<ui::Action> a, std::string_view ctx = {}) {
  auto b = ui::KeyBinding::make(keys, std::move(a), ctx);
  EXPECT_TRUE(b) << keys;
  return *b;
}

TEST(Interaction, ClickGoesToTheInnermostHandlerUnderThePointer) {
  ui::Probe probe({200, 100});
  std::vector<std::string> clicks;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .on_click([&](auto&, auto&) { clicks.push_back("root"); })
        .child(div()
                   .id("row")
                   .size(100, 40)
                   .on_click([&](auto&, auto&) { clicks.push_back("row"); })
                   .child(div().id("btn").size(20, 20).on_click(
                       [&](auto&, auto&) { clicks.push_back("btn"); })));
  });
  probe.click("btn");
  // (60, 10) lies in the 100 by 40 row but right of the 20 px button, and (150, 80) lies outside
  // the row. Each click adds a single entry, so a handled click does not also run the handlers of
  // outer elements.
  probe.click(ui::Point{60, 10});
  probe.click(ui::Point{150, 80});
  EXPECT_EQ(clicks, (std::vector<std::string>{"btn", "row", "root"}));
}

TEST(Interaction, ClickNeedsPressAndReleaseOnTheSameElement) {
  ui::Probe probe({200, 100});
  int a = 0, b = 0;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .flex_row()
        .child(div().id("a").size(50, 50).on_click([&](auto&, auto&) { ++a; }))
        .child(div().id("b").size(50, 50).on_click([&](auto&, auto&) { ++b; }));
  });
  // A press on one element and a release on its neighbour is a click for neither of them. The
  // right-button click that follows must not run on_click either.
  probe.mouse_down(probe.center("a"));
  probe.mouse_up(probe.center("b"));
  probe.click(probe.center("a"), ui::MouseButton::right);
  EXPECT_EQ(a + b, 0);
}

TEST(Interaction, OccludingLayerBlocksEverythingPaintedBelow) {
  ui::Probe probe({200, 200});
  int under = 0, scrim = 0, panel = 0;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .child(div()
                   .id("under")
                   .size(200, 200)
                   .on_click([&](auto&, auto&) { ++under; })
                   .hover([](ui::StyleRef s) { s.bg(rgb(0xFF0000)); }))
        .child(div()
                   .absolute()
                   .inset(0)
                   .child(div().id("scrim").absolute().inset(0).occlude().on_mouse_down(
                       ui::MouseButton::left, [&](auto&, auto&) { ++scrim; }))
                   .child(div().id("panel").absolute().left(50).top(50).size(100, 100).occlude().on_click(
                       [&](auto&, auto&) { ++panel; })));
  });
  // (10, 10) misses the panel, which spans 50 to 150 on both axes, and lands on the scrim. (100,
  // 100) hits the panel, whose own occlusion keeps the scrim's count at 1.
  probe.click(ui::Point{10, 10});
  probe.click(ui::Point{100, 100});
  EXPECT_EQ(under, 0);
  EXPECT_EQ(scrim, 1);
  EXPECT_EQ(panel, 1);
  // Occlusion covers hovering as well as clicks: the pointer is still inside the box of "under",
  // but the layers above take it.
  EXPECT_FALSE(probe.find("under")->hovered);
}

TEST(Interaction, TransparentOverlayLetsTheMouseThrough) {
  ui::Probe probe({200, 200});
  int under = 0;
  probe.render([&](ui::Window&) {
    // "glass" covers the whole window and is painted last, but it neither occludes nor has a
    // listener, so the click must reach the element below it.
    return div()
        .size_full()
        .child(div().id("under").size(200, 200).on_click([&](auto&, auto&) { ++under; }))
        .child(div().id("glass").absolute().inset(0));
  });
  probe.click(ui::Point{10, 10});
  EXPECT_EQ(under, 1);
}

TEST(Interaction, HoverAndGroupHoverFollowThePointer) {
  ui::Probe probe({300, 100});
  probe.render([](ui::Window&) {
    return div()
        .size_full()
        .flex_row()
        .child(div()
                   .id("row")
                   .group("row")
                   .size(100, 40)
                   .bg(rgb(0x111111))
                   .hover([](ui::StyleRef s) { s.bg(rgb(0x222834)); })
                   .child(div()
                              .id("label")
                              .size(20, 20)
                              .text_color(rgb(0xA6B0C0))
                              .group_hover("row", [](ui::StyleRef s) { s.text_color(rgb(0xE9EDF3)); })))
        .child(div().id("other").size(100, 40));
  });
  // Nothing has moved the pointer yet, so this is the base look that the row must return to once
  // the pointer leaves.
  EXPECT_EQ(probe.find("row")->style.background.color, rgb(0x111111));
  probe.move_to({90, 30});  // on the row, not on the label
  EXPECT_EQ(probe.find("row")->style.background.color, rgb(0x222834));
  // The pointer at (90, 30) is outside the label's 20 px box. Its colour changes because
  // group_hover follows the ancestor that declared the group "row".
  EXPECT_EQ(probe.find("label")->text_style.color, rgb(0xE9EDF3));
  probe.hover("other");
  EXPECT_EQ(probe.find("row")->style.background.color, rgb(0x111111));
  EXPECT_EQ(probe.find("label")->text_style.color, rgb(0xA6B0C0));
}

TEST(Interaction, RepeatedIdsKeepSeparateHoverState) {
  ui::Probe probe({300, 100});
  // All four rows have the id "join": one under "friends", one under "live" and two in a column
  // without an id. Hover state keyed by the bare id would light them all at once.
  auto row = [] {
    return div().id("join").size(50, 20).bg(rgb(0)).hover([](ui::StyleRef s) { s.bg(rgb(0xFFFFFF)); });
  };
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .flex_row()
        .gap(10)
        .child(div().id("friends").child(row()))
        .child(div().id("live").child(row()))
        .child(div().flex_col().child(row()).child(row()));
  });
  ASSERT_EQ(probe.find_all("join").size(), 4u);
  // Index 1 is the second match in tree order, the row under "live". Its namesake under "friends"
  // must stay black.
  probe.hover("join", 1);
  auto all = probe.find_all("join");
  std::vector<bool> hovered;
  // Hover is read from the resolved background, which is white only while the hover style is
  // applied.
  for (auto& e : all) hovered.push_back(e.style.background.color == rgb(0xFFFFFF));
  EXPECT_EQ(hovered, (std::vector<bool>{false, true, false, false}));
  probe.hover("join", 3);  // two equal ids under one parent are told apart by their order
  all = probe.find_all("join");
  hovered.clear();
  for (auto& e : all) hovered.push_back(e.style.background.color == rgb(0xFFFFFF));
  EXPECT_EQ(hovered, (std::vector<bool>{false, false, false, true}));
}

TEST(Interaction, PressedStyleLastsWhileTheButtonIsHeld) {
  ui::Probe probe({200, 100});
  probe.render([](ui::Window&) {
    return div().size_full().child(
        div().id("b").size(40, 40).bg(rgb(0x3CC8E6)).active([](ui::StyleRef s) { s.bg(rgb(0x25AFCD)); }));
  });
  probe.mouse_down(probe.center("b"));
  EXPECT_EQ(probe.find("b")->style.background.color, rgb(0x25AFCD));
  probe.move_to({150, 90});  // dragging away keeps it pressed, as browsers do
  EXPECT_EQ(probe.find("b")->style.background.color, rgb(0x25AFCD));
  // The release happens at (150, 90), outside the 40 px box, and must still end the pressed state;
  // otherwise the element would stay in its active colour.
  probe.mouse_up({150, 90});
  EXPECT_EQ(probe.find("b")->style.background.color, rgb(0x3CC8E6));
}

TEST(Interaction, DragReportsMovesAndReleaseOutsideTheElement) {
  ui::Probe probe({300, 100});
  std::vector<ui::Point> moves;
  int up_out = 0, up_in = 0;
  // Set by the press and cleared by either kind of release. It lives outside the render closure,
  // so a frame drawn in mid-drag does not reset it, and moves without a press are not recorded.
  bool dragging = false;
  probe.render([&](ui::Window&) {
    return div().size_full().child(
        div()
            .id("field")
            .size(100, 20)
            .on_mouse_down(ui::MouseButton::left, [&](auto&, auto&) { dragging = true; })
            .on_mouse_move([&](const ui::MouseMoveEvent& e, auto&) {
              if (dragging) moves.push_back(e.position);
            })
            .on_mouse_up(ui::MouseButton::left,
                         [&](auto&, auto&) {
                           ++up_in;
                           dragging = false;
                         })
            .on_mouse_up_out(ui::MouseButton::left, [&](auto&, auto&) {
              ++up_out;
              dragging = false;
            }));
  });
  probe.mouse_down({10, 10});
  probe.move_to({250, 80});
  probe.mouse_up({250, 80});
  ASSERT_FALSE(moves.empty());
  // (250, 80) is well outside the 100 by 20 field, so move events must reach a listener even when
  // the pointer is not over its element.
  EXPECT_EQ(moves.back(), (ui::Point{250, 80}));
  // One release runs exactly one of the two listeners: on_mouse_up when it happens over the
  // element, on_mouse_up_out when it happens elsewhere.
  EXPECT_EQ(up_out, 1);
  EXPECT_EQ(up_in, 0);
  EXPECT_FALSE(dragging);
}

TEST(Interaction, MouseDownListenersRunOnlyForTheirButtonWithThePosition) {
  ui::Probe probe({200, 100});
  // Stays empty until the listener runs, so a listener that was never called cannot be mistaken
  // for a click at (0, 0).
  std::optional<ui::Point> right;
  int left = 0;
  probe.render([&](ui::Window&) {
    return div().size_full().child(
        div()
            .id("row")
            .size(100, 40)
            .on_mouse_down(ui::MouseButton::right,
                           [&](const ui::MouseDownEvent& e, auto&) { right = e.position; })
            .on_mouse_down(ui::MouseButton::left, [&](auto&, auto&) { ++left; }));
  });
  probe.click({30, 12}, ui::MouseButton::right);
  ASSERT_TRUE(right);
  EXPECT_EQ(*right, (ui::Point{30, 12}));
  EXPECT_EQ(left, 0);
  probe.click({150, 80}, ui::MouseButton::right);  // not over the element
  // The old position is still there because the second click, at (150, 80), falls outside the 100
  // by 40 row and must not overwrite it.
  EXPECT_EQ(*right, (ui::Point{30, 12}));
}

TEST(Interaction, DeferredLayerIsPaintedAndHitAboveByPriority) {
  ui::Probe probe({400, 300});
  std::vector<std::string> hits;
  probe.render([&](ui::Window&) {
    // The menu spans 100 to 200 on both axes and the tip 120 to 170. The dialog comes last among
    // the siblings and fills the window, so without deferral it would cover both of them.
    auto menu = div().id("menu").size(100, 100).occlude().bg(rgb(0x222834)).on_click([&](auto&, auto&) {
      hits.push_back("menu");
    });
    auto tip = div().id("tip").size(50, 50).occlude().on_click([&](auto&, auto&) { hits.push_back("tip"); });
    return div()
        .size_full()
        .child(ui::deferred(ui::anchored({100, 100}, menu), 1))
        .child(ui::deferred(ui::anchored({120, 120}, tip), 0))
        .child(div().id("dialog").absolute().inset(0).occlude().bg(rgb(0x111111)).on_click([&](auto&, auto&) {
          hits.push_back("dialog");
        }));
  });
  probe.click({130, 130});  // all three overlap: priority 1 wins
  // Only the dialog lies under (300, 250), which shows that the deferred layers block no more than
  // their own boxes.
  probe.click({300, 250});
  EXPECT_EQ(hits, (std::vector<std::string>{"menu", "dialog"}));
  auto img = probe.image();
  // (110, 110) is inside the menu but outside the tip, so the pixel shows paint order rather than
  // hit order. The value is packed as red, green, blue, alpha, hence the trailing FF.
  EXPECT_EQ(img.pixel(110, 110), 0x222834FFu);
}

TEST(Interaction, TabOrderFollowsTabIndexAndSkipsNonStops) {
  ui::Probe probe({400, 100});
  probe.app().bind_keys(
      {binding("tab", ui::make_action<FocusNext>()), binding("shift-tab", ui::make_action<FocusPrev>())});
  // The children stand in the order c, a, disabled, b on purpose. Index 0 comes before index 1 and
  // ties keep tree order, so Tab must visit a, b, c. The root holds both action handlers, and they
  // must work even for the first Tab, when nothing has focus.
  probe.render([](ui::Window&) {
    return div()
        .size_full()
        .flex_row()
        .on_action<FocusNext>([](auto&, ui::Window& w) { w.focus_next(); })
        .on_action<FocusPrev>([](auto&, ui::Window& w) { w.focus_prev(); })
        .child(div().id("c").size(20, 20).focusable(1))
        .child(div().id("a").size(20, 20).focusable(0))
        .child(div().id("disabled").size(20, 20).focusable(0).tab_stop(false))
        .child(div().id("b").size(20, 20).focusable(0).focus_visible([](ui::StyleRef s) { s.border(2); }));
  });
  // Gives the id of the focused element, or an empty string when none of the four has focus, so a
  // lost focus shows up as a mismatch in the list.
  auto focused = [&]() -> std::string {
    for (auto id : {"a", "b", "c", "disabled"})
      if (probe.find(id)->focused) return id;
    return "";
  };
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    probe.key("tab");
    order.push_back(focused());
  }
  // Four presses over three stops also show the wrap: the fourth returns to "a". From there the
  // first shift-tab has to wrap backwards to "c".
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a"}));
  probe.key("shift-tab");
  EXPECT_EQ(focused(), "c");
  probe.key("shift-tab");
  EXPECT_EQ(focused(), "b");
  EXPECT_EQ(probe.find("b")->style.border.top, 2);  // keyboard focus shows
  probe.click("b");
  EXPECT_EQ(focused(), "b");
  EXPECT_EQ(probe.find("b")->style.border.top, 0);  // a click focuses without the ring
  probe.click("disabled");                          // focusable by mouse, never by Tab
  EXPECT_EQ(focused(), "disabled");
}

TEST(Interaction, ClickInsideATrackingContainerFocusesIt) {
  ui::Probe probe({200, 100});
  // Declared outside the closure so that each frame tracks the same handle and the focus can be
  // queried after the click.
  ui::FocusHandle field;
  probe.render([&](ui::Window&) {
    return div().size_full().child(
        div().id("field").size(100, 40).track_focus(field).child(div().id("inner").size(20, 20)));
  });
  // "inner" tracks no focus of its own, so the click has to give it to the nearest ancestor that
  // does.
  probe.click("inner");
  EXPECT_TRUE(field.is_focused(probe.window()));
  // Focus taken with the mouse is not marked visible; this flag is what separates it from focus
  // moved by the keyboard.
  EXPECT_FALSE(probe.window().focus_visible());
}

TEST(Interaction, KeyBindingsPreferTheDeepestContextAndBubbleUnhandledActions) {
  ui::Probe probe({300, 100});
  probe.app().bind_keys({binding("enter", ui::make_action<Submit>(), "TextInput"),
                         binding("escape", ui::make_action<Cancel>()),
                         binding("escape", ui::make_action<FieldCancel>(), "TextInput"),
                         binding("ctrl-q", ui::make_action<Quit>())});
  std::vector<std::string> got;
  int quits = 0;
  // No element handles Quit, so ctrl-q ends here. cmd-q parses to the same keystroke and comes
  // here as well, which gives the count of 2.
  probe.app().on_action<Quit>([&](const Quit&) { ++quits; });
  ui::FocusHandle field;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .key_context("Root")
        .on_action<Submit>([&](auto&, auto&) { got.push_back("root submit"); })
        .on_action<Cancel>([&](auto&, auto&) { got.push_back("root cancel"); })
        .child(div()
                   .id("field")
                   .size(100, 20)
                   .key_context("TextInput")
                   .track_focus(field)
                   .on_action<FieldCancel>([&](auto&, auto&) { got.push_back("field cancel"); }));
  });
  probe.key("escape");  // nothing focused: only the global binding applies
  probe.key("enter");   // no TextInput on the path: no binding at all
  // From here on the focus path contains the "TextInput" context, so the bindings limited to it
  // start to match.
  field.focus(probe.window());
  probe.key("escape");  // the field's context wins
  probe.key("enter");   // the field does not handle Submit: it reaches the root
  probe.key("ctrl-q");  // nobody on the path: the application handler
  probe.key("cmd-q");   // "cmd" means Ctrl here
  // "root cancel" appears once although Escape was pressed twice: the second press matches both
  // bindings, and only the one from the deeper context is dispatched.
  EXPECT_EQ(got, (std::vector<std::string>{"root cancel", "field cancel", "root submit"}));
  EXPECT_EQ(quits, 2);
}

TEST(Interaction, PropagateLetsAnActionTravelFurther) {
  ui::Probe probe({200, 100});
  probe.app().bind_keys({binding("escape", ui::make_action<Cancel>())});
  std::vector<std::string> got;
  ui::FocusHandle inner;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .on_action<Cancel>([&](auto&, auto&) { got.push_back("outer"); })
        .child(div().size(10, 10).track_focus(inner).on_action<Cancel>([&](auto&, ui::Window& w) {
          got.push_back("inner");
          // Asks for the action to go on to the ancestors after this handler, so "outer" runs
          // second. The key still counts as handled, as the check on key() below shows.
          w.propagate();
        }));
  });
  inner.focus(probe.window());
  EXPECT_TRUE(probe.key("escape"));
  EXPECT_EQ(got, (std::vector<std::string>{"inner", "outer"}));
}

TEST(Interaction, ScrollOffsetPersistsAcrossFramesAndIsClamped) {
  ui::Probe probe({200, 200});
  int renders = 0;
  probe.render([&](ui::Window&) {
    ++renders;
    // Five rows of 50 make 250 px of content in a 100 px viewport, so the list can scroll by 150.
    // flex_none is needed because the column would otherwise be free to squeeze the rows into the
    // viewport.
    auto list = div().id("list").flex_col().h(100).overflow_y_scroll();
    for (int i = 0; i < 5; ++i) list.child(div().id("item", i).h(50).flex_none());
    return div().size_full().child(list);
  });
  probe.scroll({50, 50}, -30);
  // Row 1 starts at 50 and moves up by the 30 px scrolled, which leaves its top at 20.
  EXPECT_EQ(probe.bounds(ui::ElementId("item", 1)).top(), 20);
  probe.window().refresh();  // a new frame keeps the offset
  // Read before settle so that the check below proves a new frame was really built; otherwise the
  // unchanged position would say nothing about persistence.
  int before = renders;
  probe.settle();
  EXPECT_GT(renders, before);
  EXPECT_EQ(probe.bounds(ui::ElementId("item", 1)).top(), 20);
  auto st = probe.window().scroll_state("list");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->offset().y, -30);
  EXPECT_EQ(st->max_offset().height, 150);
  // Both large scrolls overshoot on purpose: -1030 stops at -150, the end of the content, and the
  // way back stops at 0.
  probe.scroll({50, 50}, -1000);
  EXPECT_EQ(probe.window().scroll_state("list")->offset().y, -150);
  probe.scroll({50, 50}, 5000);
  EXPECT_EQ(probe.window().scroll_state("list")->offset().y, 0);
  probe.scroll({50, 150}, -30);  // outside the list: nothing moves
  EXPECT_EQ(probe.window().scroll_state("list")->offset().y, 0);
}

TEST(Interaction, ScrollHandleOwnedByTheViewReportsGeometry) {
  ui::Probe probe({200, 400});
  ui::ScrollHandle rooms;
  // The 20 px top margin puts the viewport at y = 20, and three rows of 60 make 180 px of content,
  // which is 80 more than the viewport shows.
  probe.render([&](ui::Window&) {
    auto list = div().id("rooms").flex_col().h(100).mt(20).overflow_y_scroll().track_scroll(rooms);
    for (int i = 0; i < 3; ++i) list.child(div().h(60).flex_none());
    return div().size_full().child(list);
  });
  EXPECT_EQ(rooms.bounds(), (ui::Bounds{{0, 20}, {200, 100}}));
  EXPECT_EQ(rooms.max_offset().height, 80);
  // The view may store any offset in its handle. By the time a new frame has been laid out it must
  // be back in range, here -80.
  rooms.set_offset({0, -500});
  probe.window().refresh();
  probe.settle();
  EXPECT_EQ(rooms.offset().y, -80);
}

TEST(Interaction, TooltipAppearsAfterAPauseAndGoesAwayOnLeave) {
  ui::Probe probe({300, 200});
  probe.render([](ui::Window&) {
    return div().size_full().child(div().id("btn").size(40, 40).tooltip(
        [](ui::Window&) { return div().id("tip").h(28).px(10).bg(rgb(0x384255)).child("Настройки"); }));
  });
  probe.hover("btn");
  EXPECT_FALSE(probe.find("tip"));
  // The pause has to be over within these 600 ms of probe time; the check before it shows that
  // hovering alone opens nothing.
  probe.advance(std::chrono::milliseconds(600));
  auto tip = probe.find("tip");
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->text, "Настройки");
  // Hovering put the pointer at the button's centre (20, 20); the bubble starts there, 20 px
  // lower, so it never hides what the pointer is on.
  EXPECT_EQ(tip->bounds.origin, (ui::Point{20, 40}));
  probe.move_to({250, 150});
  EXPECT_FALSE(probe.find("tip"));
}

// An input handler that keeps no text, only a log of what it was told and the current marked
// range. The queries give fixed answers, an empty text with the caret at 0, so the log depends
// solely on the calls the window makes.
class RecordingInput final : public ui::InputHandler {
 public:
  std::vector<std::string> log;
  std::optional<ui::Range16> marked;
  std::optional<std::string> text_for_range(ui::Range16, ui::Range16& actual) override {
    actual = {};
    return std::string();
  }
  std::optional<Selection> selected_text_range() override { return Selection{{0, 0}, false}; }
  std::optional<ui::Range16> marked_text_range() override { return marked; }
  void unmark_text() override { marked.reset(); }
  // A commit also ends the composition, so marked is cleared here. The empty composition sent
  // after the commit in the test then has nothing to replace and must leave no entry in the log.
  void replace_text_in_range(std::optional<ui::Range16>, std::string_view t) override {
    log.push_back("insert " + std::string(t));
    marked.reset();
  }
  void replace_and_mark_text_in_range(std::optional<ui::Range16>, std::string_view t,
                                      std::optional<ui::Range16> sel) override {
    // The selection is written as start-end after the text and left out when none is given, so one
    // string checks both arguments.
    log.push_back("mark " + std::string(t) +
                  (sel ? " " + std::to_string(sel->start) + "-" + std::to_string(sel->end) : ""));
    // Empty text means that the composition was cancelled, so no marked range remains.
    marked = t.empty() ? std::nullopt : std::optional(ui::Range16{0, t.size()});
  }
  std::optional<ui::Bounds> bounds_for_range(ui::Range16, const ui::Bounds& b) override { return b; }
  std::optional<std::size_t> character_index_for_point(ui::Point) override { return 0; }
};

// Connects a RecordingInput to a focus handle the way a text field would. The recorder is shared
// with the test, which reads its log afterwards.
class FieldElement final : public ui::CustomElement {
 public:
  FieldElement(ui::FocusHandle f, std::shared_ptr<RecordingInput> in)
      : focus_(std::move(f)), input_(std::move(in)) {}
  // Takes the parent's full width and one default line of height, so that the box passed on to the
  // input handler is not empty.
  void request_layout(ui::Style& s, ui::Window& w) override {
    s.width = ui::full();
    s.height = w.default_text_style().line_height;
  }
  void paint(const ui::Bounds& b, ui::PaintContext& cx) override {
    // The handler is handed over during paint and tied to focus_, so it takes effect only once a
    // frame has been painted with that handle focused. This is why the test settles after moving
    // the focus.
    cx.handle_input(focus_, b, input_);
    // The painted text is fixed and does not come from the recorder; typing changes the log, not
    // the picture.
    auto line = cx.window().text_system().shape_line("абв", 14, {}, rgb(0xE9EDF3));
    cx.paint_line(line, b.origin, b.size.height);
  }

 private:
  ui::FocusHandle focus_;
  std::shared_ptr<RecordingInput> input_;
};

TEST(Interaction, TextAndCompositionReachTheFocusedInputHandler) {
  ui::Probe probe({300, 100});
  auto input = std::make_shared<RecordingInput>();
  ui::FocusHandle field, other;
  probe.render([&](ui::Window&) {
    return div()
        .size_full()
        .flex_col()
        .child(div().id("field").w(200).track_focus(field).child(
            ui::custom(std::make_shared<FieldElement>(field, input))))
        .child(div().id("other").size(10, 10).track_focus(other));
  });
  probe.type("x");  // nothing focused: dropped
  field.focus(probe.window());
  probe.settle();
  EXPECT_TRUE(probe.window().has_input_handler());
  // With one number the selection is a caret, logged as 5-5. The next call gives start 2 and
  // length 3, logged as 2-5.
  probe.compose("приве", 5);
  probe.compose("привет", 2, 3);
  probe.type("привет");
  probe.compose("", 0);  // an empty composition after the commit changes nothing
  // "other" tracks focus but installs no input handler, so the "y" must be dropped and not go to
  // the handler that was active before.
  other.focus(probe.window());
  probe.type("y");
  EXPECT_EQ(input->log, (std::vector<std::string>{"mark приве 5-5", "mark привет 2-5", "insert привет"}));
}

TEST(Interaction, ClipboardAndBellInTheHeadlessApplication) {
  ui::Probe probe;
  // Before the first write the clipboard is empty as an absent value, not as an empty string.
  EXPECT_FALSE(probe.clipboard());
  probe.app().write_clipboard("код XXXXX-XXXXX");
  EXPECT_EQ(probe.clipboard(), "код XXXXX-XXXXX");
  probe.app().bell();
  probe.app().bell();
  EXPECT_EQ(probe.bells(), 2);
}

TEST(Interaction, RepaintsOnlyWhenAskedOrWhenALookChanges) {
  ui::Probe probe({200, 100});
  int renders = 0;
  probe.render([&](ui::Window&) {
    ++renders;
    return div()
        .size_full()
        .child(div().id("plain").size(40, 40))
        .child(div().id("hot").size(40, 40).hover([](ui::StyleRef s) { s.bg(rgb(0xFFFFFF)); }));
  });
  // Later counts are compared with this one, so it does not matter how many frames the first
  // render took.
  int base = renders;
  probe.hover("plain");
  probe.advance(std::chrono::seconds(2));
  EXPECT_EQ(renders, base);  // nothing depends on hovering it
  // "hot" has a hover style, so entering it changes its look and costs exactly one render.
  probe.hover("hot");
  EXPECT_EQ(renders, base + 1);
  probe.window().request_animation_frame();
  probe.advance(std::chrono::milliseconds(20));  // animation frames come at display pace
  EXPECT_EQ(renders, base + 2);
  probe.advance(std::chrono::milliseconds(100));  // and stop when nobody asks again
  EXPECT_EQ(renders, base + 2);
}

TEST(Interaction, NextFrameCallbackRunsOnceAfterTheFrame) {
  ui::Probe probe({100, 100});
  probe.render([](ui::Window&) { return div().size_full(); });
  int calls = 0;
  // Taken before the callback is registered, so the comparison inside it proves that a frame was
  // finished first.
  auto frames = probe.window().frame_count();
  probe.window().on_next_frame([&] {
    ++calls;
    EXPECT_GT(probe.window().frame_count(), frames);
  });
  probe.settle();
  // Forces a second frame; a callback that stayed registered would raise the count to 2.
  probe.window().refresh();
  probe.settle();
  EXPECT_EQ(calls, 1);
}

TEST(Actions, RegistryBuildsActionsByNameAndComparesByKind) {
  EXPECT_TRUE(ui::is_action_registered("test::Quit"));
  // Quit has no fields, and an unknown key in the JSON must not make the build fail.
  auto a = ui::build_action("test::Quit", nlohmann::json{{"ignored", 1}});
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->name(), "test::Quit");
  // Two separately made instances are equal because they are of the same kind; identity plays no
  // part.
  EXPECT_TRUE((*a)->equals(*ui::make_action<Quit>()));
  EXPECT_FALSE((*a)->equals(*ui::make_action<Cancel>()));
  EXPECT_TRUE((*a)->clone()->equals(**a));
  auto missing = ui::build_action("test::Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "неизвестное действие test::Nope");
}

TEST(Actions, KeystrokeParsing) {
  struct C {
    const char* text;
    bool ok;
    const char* normal;
  };
  // normal is the text the keystroke prints back, with "cmd" folded into "ctrl". In "ctrl--" the
  // last dash is the key itself, while "ctrl-" names a modifier without a key and is refused, as
  // are an unknown modifier and an unknown key name.
  for (auto c : std::vector<C>{{"tab", true, "tab"},
                               {"shift-tab", true, "shift-tab"},
                               {"cmd-q", true, "ctrl-q"},
                               {"ctrl-a", true, "ctrl-a"},
                               {"shift-left", true, "shift-left"},
                               {"escape", true, "escape"},
                               {"enter", true, "enter"},
                               {"backspace", true, "backspace"},
                               {"delete", true, "delete"},
                               {"home", true, "home"},
                               {"end", true, "end"},
                               {"ctrl--", true, "ctrl--"},
                               {"hyper-a", false, ""},
                               {"ctrl-", false, ""},
                               {"", false, ""},
                               {"shift-nokey", false, ""}}) {
    auto k = ui::Keystroke::parse(c.text);
    EXPECT_EQ(bool(k), c.ok) << c.text;
    // Refused strings have no keystroke to print, so their normal field is never looked at.
    if (k) {
      EXPECT_EQ(k->to_string(), c.normal) << c.text;
    }
  }
}

}  // namespace
