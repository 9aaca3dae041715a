// Layout of small trees against the boxes a browser's flexbox would give.
#include <gtest/gtest.h>

#include "ui/probe.hpp"
#include "ui/text.hpp"
#include "ui/ui.hpp"

namespace {

using ui::Bounds;
using ui::div;
using ui::Element;

// Lays out small element trees in a headless probe and compares the resulting boxes with positions
// worked out by hand from the flexbox rules. Most of it is a table: cases() pairs a tree builder
// with the boxes expected for its ids, and one test renders each tree and looks the ids up.
// Separate tests cover what depends on fonts or on the window, such as baselines, wrapping,
// ellipsis and anchored boxes, and take their reference values from the text system instead of
// fixed numbers. The last group checks shaped lines directly, without a tree.
struct Box {
  const char* id;
  float x, y, w, h;
};

// build is run inside the render closure, so it must return a fresh tree on each call. The
// expected boxes are in window coordinates, not relative to the parent, and their order is free
// because they are found by id.
struct Case {
  const char* name;
  std::function<Element()> build;
  std::vector<Box> expect;
};

Element box(const char* id) {
  return div().id(id);
}

// The numbers follow from the trees. In the shrink case, for example, two 200 px items overflow a
// 300 px row by 100, weighted 200 x 1 against 200 x 3, so they lose 25 and 75 and end at 175 and
// 125.
std::vector<Case> cases() {
  return {
      {"row with gap, padding and fixed sizes",
       [] {
         // "a" starts at the padding of 5, and "b" at 5 + 40 + 10 = 55.
         return div()
             .flex_row()
             .gap(10)
             .padding(5)
             .size(400, 100)
             .child(box("a").size(40, 20))
             .child(box("b").size(60, 30));
       },
       {{"a", 5, 5, 40, 20}, {"b", 55, 5, 60, 30}}},
      {"column stretches auto widths and keeps margins",
       [] { return div().flex_col().size(400, 200).child(box("a").h(20).margin(4)).child(box("b").h(10)); },
       {{"a", 4, 4, 392, 20}, {"b", 0, 28, 400, 10}}},
      {"row stretches auto heights to the line",
       [] { return div().flex_row().w(300).child(box("a").w(10)).child(box("b").size(10, 50)); },
       {{"a", 0, 0, 10, 50}, {"b", 10, 0, 10, 50}}},
      {"percent sizes of a definite parent",
       [] { return div().flex_row().size(400, 100).child(box("a").w(ui::pct(25)).h(ui::pct(50))); },
       {{"a", 0, 0, 100, 50}}},
      {"percent of an automatic height is automatic",
       [] {
         // The div in between has no height of its own, so 50% has nothing to refer to and "a"
         // falls back to its content, 12. The width is definite all the way down and resolves to
         // 200.
         return div().flex_col().w(200).child(
             div().child(box("a").w(ui::full()).h(ui::pct(50)).child(box("in").h(12))));
       },
       {{"a", 0, 0, 200, 12}}},
      {"grow shares free space by factor from basis",
       [] {
         // After the fixed 100 px, 300 are free and are split 1 to 3, giving 75 and 225. This
         // works only because both growing items start from a basis of zero.
         return div()
             .flex_row()
             .size(400, 10)
             .child(box("a").flex_1())
             .child(box("b").w(100).flex_none())
             .child(box("c").grow(3).basis(ui::pct(0)));
       },
       {{"a", 0, 0, 75, 10}, {"b", 75, 0, 100, 10}, {"c", 175, 0, 225, 10}}},
      {"shrink weighs by factor times base size",
       [] { return div().flex_row().size(300, 10).child(box("a").w(200)).child(box("b").w(200).shrink(3)); },
       {{"a", 0, 0, 175, 10}, {"b", 175, 0, 125, 10}}},
      {"max size freezes a growing item and the rest takes over",
       [] {
         // An even split would give 200 each; "a" stops at 100 and the remaining 300 all go to
         // "b".
         return div().flex_row().size(400, 10).child(box("a").flex_1().max_w(100)).child(box("b").flex_1());
       },
       {{"a", 0, 0, 100, 10}, {"b", 100, 0, 300, 10}}},
      {"min size wins over a smaller width",
       [] { return div().flex_row().size(400, 10).child(box("a").w(50).min_w(80)).child(box("b").w(10)); },
       {{"a", 0, 0, 80, 10}, {"b", 80, 0, 10, 10}}},
      {"items never grow or shrink with flex none",
       [] {
         return div()
             .flex_row()
             .size(100, 10)
             .child(box("a").w(80).flex_none())
             .child(box("b").w(80).flex_none());
       },
       {{"a", 0, 0, 80, 10}, {"b", 80, 0, 80, 10}}},
      {"min-width 0 lets an item shrink below its content",
       [] {
         // "free" shrinks to the row's 100 px while its 300 px child keeps its width and sticks
         // out. The next case is the same without min_w(0), and there the item stays at 300.
         return div().flex_row().size(100, 20).child(
             box("free").flex_1().min_w(0).child(box("wide").w(300).h(5)));
       },
       {{"free", 0, 0, 100, 20}, {"wide", 0, 0, 300, 5}}},
      {"automatic minimum keeps an item at its content width",
       [] {
         return div().flex_row().size(100, 20).child(box("auto").flex_1().child(box("wide").w(300).h(5)));
       },
       {{"auto", 0, 0, 300, 20}}},
      {"an item's own size caps its automatic minimum, also when squeezed",
       [] {
         // The two 10 px items do not fit into 15, yet neither shrinks: the automatic minimum is
         // the smaller of the item's own 10 and its content's 50. The second one therefore ends at
         // 20, past the container.
         return div()
             .flex_col()
             .size(40, 15)
             .child(box("fixed").h(10).child(box("tall").h(50)))
             .child(box("other").h(10).child(box("tall2").h(50)));
       },
       {{"fixed", 0, 0, 40, 10}, {"other", 0, 10, 40, 10}}},
      {"justify center",
       [] {
         return div()
             .flex_row()
             .justify_center()
             .size(100, 10)
             .child(box("a").size(20, 10))
             .child(box("b").size(20, 10));
       },
       {{"a", 30, 0, 20, 10}, {"b", 50, 0, 20, 10}}},
      {"justify end",
       [] { return div().flex_row().justify_end().size(100, 10).child(box("a").size(20, 10)); },
       {{"a", 80, 0, 20, 10}}},
      {"justify space between",
       [] {
         // The 40 px left over form two gaps of 20, so the items start at 0, 40 and 80.
         return div()
             .flex_row()
             .justify_between()
             .size(100, 10)
             .child(box("a").size(20, 10))
             .child(box("b").size(20, 10))
             .child(box("c").size(20, 10));
       },
       {{"a", 0, 0, 20, 10}, {"b", 40, 0, 20, 10}, {"c", 80, 0, 20, 10}}},
      {"align items center and end, align self start",
       [] {
         // In a 50 px line a 10 px item sits at 20 when centred and at 40 when aligned to the end;
         // self_end and self_start override the container's setting.
         return div()
             .flex_row()
             .items_center()
             .size(100, 50)
             .child(box("a").size(10, 10))
             .child(box("b").size(10, 10).self_end())
             .child(box("c").size(10, 10).self_start());
       },
       {{"a", 0, 20, 10, 10}, {"b", 10, 40, 10, 10}, {"c", 20, 0, 10, 10}}},
      {"column centred on both axes",
       [] {
         return div().flex_col().items_center().justify_center().size(100, 100).child(box("a").size(20, 10));
       },
       {{"a", 40, 45, 20, 10}}},
      {"absolute children with negative and far-side insets",
       [] {
         // The margins put the parent at (50, 50). The ring starts 5 px before that, at 45, and
         // the corner at 50 + 100 - 10 = 140.
         return div().size(300, 300).child(
             div()
                 .relative()
                 .mt(50)
                 .ml(50)
                 .size(100, 100)
                 .child(box("ring").absolute().top(-5).left(-5).size(110, 110))
                 .child(box("corner").absolute().right(0).bottom(0).size(10, 10)));
       },
       {{"ring", 45, 45, 110, 110}, {"corner", 140, 140, 10, 10}}},
      {"absolute child takes no space in the row",
       [] {
         return div()
             .flex_row()
             .size(100, 20)
             .child(box("abs").absolute().top(2).left(3).size(5, 5))
             .child(box("a").size(10, 10));
       },
       {{"abs", 3, 2, 5, 5}, {"a", 0, 0, 10, 10}}},
      {"absolute inside padding and border uses the padding box",
       [] {
         // Insets count from inside the 2 px border and ignore the padding. The full width is 100
         // - 2 x 2 = 96, as the border is part of the declared size.
         return div().size(100, 100).padding(10).border(2).child(
             box("a").absolute().top(0).left(0).w(ui::full()).h(4));
       },
       {{"a", 2, 2, 96, 4}}},
      {"absolute with both insets stretches",
       [] { return div().size(200, 100).child(box("a").absolute().top(10).bottom(20).left(5).right(5)); },
       {{"a", 5, 10, 190, 70}}},
      {"block children stack at full width",
       [] { return div().size(120, 100).padding(10).child(box("a").h(10)).child(box("b").h(20).mt(5)); },
       {{"a", 10, 10, 100, 10}, {"b", 10, 25, 100, 20}}},
      {"container height follows its content plus padding and border",
       [] {
         // The height is two rows of 10 plus 8 px of padding and 1 px of border on both sides, 38
         // in all. The width is that of the default probe window, 1280.
         return div().flex_col().child(
             box("c").flex_col().padding(8).border(1).child(box("a").h(10)).child(box("b").h(10)));
       },
       {{"c", 0, 0, 1280, 38}}},
      {"min height of a percentage fills a scroll viewport",
       [] {
         // The grid gets its 300 px from flex_1, not from a declared height, and the percentage
         // inside must still resolve against it. The tile is then centred at (200 - 50) / 2 = 75
         // and (300 - 50) / 2 = 125.
         return div().flex_col().size(200, 300).child(
             div().id("grid").flex_1().min_h(0).overflow_y_scroll().child(
                 box("inner")
                     .flex_col()
                     .min_h(ui::full())
                     .items_center()
                     .justify_center()
                     .child(box("tile").size(50, 50))));
       },
       {{"grid", 0, 0, 200, 300}, {"inner", 0, 0, 200, 300}, {"tile", 75, 125, 50, 50}}},
      {"a child wider than its clipped parent stays centred",
       [] {
         // Centring leaves (400 - 768) / 2 = -184 on the left, so the overflow is equal on both
         // sides. flex_none keeps the stage from shrinking to 400.
         return div().flex_row().justify_center().items_center().size(400, 200).overflow_hidden().child(
             box("stage").size(768, 100).flex_none());
       },
       {{"stage", -184, 50, 768, 100}}},
  };
}

TEST(Layout, TableOfTrees) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new probe for each case keeps state under reused ids such as "a" from carrying over.
    ui::Probe probe;
    probe.render([&](ui::Window&) { return div().size_full().child(c.build()); });
    for (auto& e : c.expect) {
      auto f = probe.find(e.id);
      ASSERT_TRUE(f) << e.id;
      EXPECT_NEAR(f->bounds.left(), e.x, 0.01) << e.id;
      EXPECT_NEAR(f->bounds.top(), e.y, 0.01) << e.id;
      EXPECT_NEAR(f->bounds.size.width, e.w, 0.01) << e.id;
      EXPECT_NEAR(f->bounds.size.height, e.h, 0.01) << e.id;
    }
  }
}

TEST(Layout, BaselineAlignmentLinesUpTextOfDifferentSizes) {
  ui::Probe probe;
  probe.render([](ui::Window&) {
    return div()
        .flex_row()
        .items_baseline()
        .gap(8)
        .w(600)
        .child(div().id("title").text_size(20).line_height(28).font_weight(600).child("Заголовок"))
        .child(div().id("sub").text_size(12).line_height(16).child("подпись"));
  });
  auto title = probe.find("title"), sub = probe.find("sub");
  ASSERT_TRUE(title && sub);
  // These styles must repeat the sizes, line heights and weight set on the elements above, or the
  // measured baselines would belong to different text.
  ui::ResolvedText big, small;
  big.font_size = 20, big.line_height = 28, big.font_weight = 600;
  small.font_size = 12, small.line_height = 16;
  auto& ts = probe.app().text_system();
  float bb = ts.measure("Заголовок", big, std::nullopt).baseline;
  float sb = ts.measure("подпись", small, std::nullopt).baseline;
  // A baseline is measured from the top of its own text box, so top plus baseline is the line's
  // position in the window and must agree for both.
  EXPECT_NEAR(title->bounds.top() + bb, sub->bounds.top() + sb, 0.01);
  EXPECT_GT(sub->bounds.top(), title->bounds.top());
}

TEST(Layout, TextWrapsAtSpacesButNeverAtNoBreakSpaces) {
  ui::Probe probe;
  ui::ResolvedText st;
  st.font_size = 14, st.line_height = 20;
  auto& ts = probe.app().text_system();
  // The box holds "проверка с" but not "с переносом". A plain space breaks after "с"; the
  // no-break space carries "с" down with the next word, so the widest line differs.
  const float head = ts.measure("проверка с", st, std::nullopt).size.width;
  const float pair = ts.measure("с\u00A0переносом", st, std::nullopt).size.width;
  const float next = ts.measure("переносом", st, std::nullopt).size.width;
  // If these widths were nearly equal, the checks below, with their tolerance of 0.5, could not
  // tell the two ways of breaking apart.
  ASSERT_GT(pair, std::max(head, next) + 2);
  const float width = head + 4;
  auto plain = ts.measure("проверка с переносом строки", st, width);
  auto bound = ts.measure("проверка с\u00A0переносом строки", st, width);
  EXPECT_EQ(plain.lines, 3);
  EXPECT_NEAR(plain.size.width, std::max(head, next), 0.5);
  EXPECT_EQ(bound.lines, 3);
  EXPECT_NEAR(bound.size.width, pair, 0.5);  // "проверка" / "с переносом" / "строки"
  // The layout gives the element that height too.
  probe.render([&](ui::Window&) {
    return div().flex_col().items_start().child(
        div().id("bound").w(width).text_size(14).line_height(20).child("проверка с\u00A0переносом строки"));
  });
  // Three lines of 20 px.
  EXPECT_EQ(probe.bounds("bound").size.height, 60);
}

TEST(Layout, NowrapKeepsOneLineAndEllipsisFitsTheBox) {
  ui::Probe probe;
  const std::string long_text = "Очень длинная подпись, которая не помещается в узкой колонке";
  probe.render([&](ui::Window&) {
    return div()
        .flex_col()
        .items_start()
        .child(div().id("nowrap").w(80).whitespace_nowrap().child(long_text))
        .child(div().id("ell").w(80).text_ellipsis().overflow_hidden().child(long_text));
  });
  EXPECT_EQ(probe.bounds("nowrap").size.height, 20);
  EXPECT_EQ(probe.bounds("ell").size.height, 20);
  // The shortened line itself fits the box on one line, cut with "…".
  ui::ResolvedText st;
  st.white_space = ui::WhiteSpace::nowrap;
  st.ellipsis = true;
  auto& ts = probe.app().text_system();
  auto cut = ts.measure(long_text, st, 80);
  EXPECT_EQ(cut.lines, 1);
  EXPECT_LE(cut.size.width, 80.5f);
  // The lower bound catches a line cut much too early, and the check after it confirms that the
  // full text really is too long for the box.
  EXPECT_GT(cut.size.width, 60.f);
  EXPECT_GT(ts.measure(long_text, st, std::nullopt).size.width, 300.f);
}

TEST(Layout, EmptyTextTakesOneLine) {
  ui::Probe probe;
  probe.render([](ui::Window&) {
    // The empty string still counts as text, so the element keeps its line height of 16 and does
    // not collapse to zero.
    return div().flex_col().items_start().child(div().id("t").text_size(12).line_height(16).child(""));
  });
  EXPECT_EQ(probe.bounds("t").size.height, 16);
}

TEST(Layout, AnchoredBoxIsFittedIntoTheWindowWithMargin) {
  struct C {
    ui::Point at;
    float x, y;
  };
  // The window is 1280 by 800, the menu 200 by 120 and the margin 8. The first point fits and is
  // kept, the second is pulled back to (1072, 672), and the third is pushed in to (8, 8).
  for (auto c : std::vector<C>{
           {{100, 100}, 100, 100}, {{1250, 790}, 1280 - 8 - 200, 800 - 8 - 120}, {{-20, -5}, 8, 8}}) {
    ui::Probe probe;
    probe.render([&](ui::Window&) {
      return div().size_full().child(ui::deferred(ui::anchored(c.at, div().id("menu").size(200, 120)), 1));
    });
    auto b = probe.bounds("menu");
    EXPECT_EQ(b.left(), c.x);
    EXPECT_EQ(b.top(), c.y);
  }
}

TEST(Layout, HiddenElementsTakeNoSpace) {
  ui::Probe probe;
  probe.render([](ui::Window&) {
    return div().flex_row().gap(0).child(box("a").size(10, 10).hidden()).child(box("b").size(10, 10));
  });
  // A hidden element is missing from the frame altogether, not merely given an empty box.
  EXPECT_FALSE(probe.find("a"));
  EXPECT_EQ(probe.bounds("b").left(), 0);
}

}  // namespace

namespace {

TEST(Shaping, PositionsAndIndicesStayOnGraphemeBoundaries) {
  ui::Probe probe;
  auto& ts = probe.app().text_system();
  // "a", a family emoji of seven code points, "b".
  const std::string text = "a\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466b";
  auto line = ts.shape_line(text, 14, {}, ui::rgb(0xE9EDF3));
  EXPECT_EQ(line.text(), text);
  EXPECT_EQ(line.x_for_index(0), 0);
  float after_a = line.x_for_index(1);
  // Indices are byte offsets: "a" takes one byte and the emoji 25 (four code points of 4 bytes,
  // three joiners of 3), so "b" starts at 26 of 27.
  float before_b = line.x_for_index(text.size() - 1);
  EXPECT_GT(after_a, 0);
  EXPECT_GT(before_b, after_a);
  EXPECT_EQ(line.x_for_index(text.size()), line.width());
  // Positions outside the line are clamped to its ends, as for a click left or right of the text.
  EXPECT_EQ(line.closest_index_for_x(-5), 0u);
  EXPECT_EQ(line.closest_index_for_x(line.width() + 5), text.size());
  // Anywhere over the emoji lands on one of its two edges, never inside it.
  for (float x = after_a; x < before_b; x += 1) {
    auto i = line.closest_index_for_x(x);
    EXPECT_TRUE(i == 1 || i == text.size() - 1) << x << " -> " << i;
  }
  EXPECT_GT(line.baseline_in(20), 0);
  EXPECT_LT(line.baseline_in(20), 20);
}

TEST(Shaping, WeightsAndRunsChangeTheShape) {
  ui::Probe probe;
  auto& ts = probe.app().text_system();
  auto regular = ts.shape_line("Настройки", 14, {"Inter", 400}, ui::rgb(0));
  auto semibold = ts.shape_line("Настройки", 14, {"Inter", 600}, ui::rgb(0));
  EXPECT_GT(semibold.width(), regular.width());
  // The run makes only part of the word semibold, so the width must fall strictly between the two
  // uniform ones.
  auto mixed = ts.shape_line("Настройки", 14, {"Inter", 400}, ui::rgb(0), {{6, {}, 600, {}}});
  EXPECT_GT(mixed.width(), regular.width());
  EXPECT_LT(mixed.width(), semibold.width());
}

}  // namespace
