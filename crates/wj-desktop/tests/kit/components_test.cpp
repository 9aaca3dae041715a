// The components' geometry and colours, table by table, from the frames they produce.
#include <gtest/gtest.h>

#include "components_support.hpp"
#include "wj_desktop/components.hpp"
#include "wj_desktop/theme.hpp"

namespace {

using namespace wj_desktop;
using kit_test::bg;
using kit_test::hex;
using kit_test::Placed;
using kit_test::rel;

TEST(Colours, KindAndToneTables) {
  struct K {
    std::uint8_t kind;
    KindColors want;
  };
  // Kind 2 is the one without a first colour. Kinds 7 and 255 expect the same four colours as kind
  // 3, so an unknown kind falls back to those instead of failing.
  for (auto k : std::vector<K>{{0, {0x3CC8E6, 0x62D6EE, 0x25AFCD, 0x062129}},
                               {1, {0x2C3442, 0x384255, 0x222834, 0xE9EDF3}},
                               {2, {std::nullopt, 0x222834, 0x2C3442, 0xA6B0C0}},
                               {3, {0x3A1E25, 0x4A242D, 0x2E181E, 0xF26D78}},
                               {7, {0x3A1E25, 0x4A242D, 0x2E181E, 0xF26D78}},
                               {255, {0x3A1E25, 0x4A242D, 0x2E181E, 0xF26D78}}})
    EXPECT_EQ(kind_colors(k.kind), k.want) << int(k.kind);
  const ToneColors tones[] = {{0x2C3442, 0xA6B0C0},
                              {0x153326, 0x3DD68C},
                              {0x3A2E14, 0xF2B84B},
                              {0x3A1E25, 0xF26D78},
                              {0x143540, 0x3CC8E6}};
  for (std::uint8_t t = 0; t < 5; ++t) EXPECT_EQ(tone_colors(t), tones[t]) << int(t);
}

TEST(Avatar, Initials) {
  struct C {
    const char* name;
    const char* want;
  };
  // The first two words give one initial each, so "anna maria lee" is AM. Upper-casing may
  // lengthen a letter: "ßen bob" becomes SS plus B. Names that are empty or all white space give
  // "?", and the no-break, em and ideographic spaces count as white space too.
  for (auto c : std::vector<C>{{"", "?"},
                               {" \t\n\u00A0\u3000 ", "?"},
                               {"anna", "A"},
                               {"anna maria lee", "AM"},
                               {"  anna   maria\t lee ", "AM"},
                               {"ßen bob", "SSB"},
                               {"мария иванова", "МИ"},
                               {"ёлка", "Ё"},
                               {"ﬁsh tank", "FIT"},  // the ligature upper-cases to two letters
                               {"🎧 bob", "🎧B"},
                               {"anna\u00A0maria", "AM"},
                               {"x\u2003y", "XY"},
                               {"a\u200Bb", "A"}})  // a zero-width space is not white space
    EXPECT_EQ(avatar_initials(c.name), c.want) << c.name;
}

TEST(Avatar, ColourIndexFromTheKey) {
  struct C {
    const char* key;
    int want;
  };
  // The fixed results pin the key's mapping, so a change to it, which would recolour existing
  // avatars, fails here. Different keys may share a colour, as "a" and "b" do, and the empty key
  // is valid and gives 0.
  for (auto c : std::vector<C>{{"", 0},
                               {"a", 3},
                               {"b", 3},
                               {"anna", 6},
                               {"00000000-0000-0000-0000-000000000001", 4},
                               {"Мария", 5},
                               {"🎧", 0}})
    EXPECT_EQ(avatar_colour_index(c.key), c.want) << c.key;
  // The colour follows the key, not the name.
  Placed a(avatar("Анна", "anna", 36, {}));
  // With no marks asked for, the circle is the first child and the initials the second.
  EXPECT_EQ(bg(a.at({0})), hex(avatar_palette[6]));
  Placed q(avatar("   ", "", 36, {}));
  EXPECT_EQ(q.at({1, 0}).text, "?");
  EXPECT_EQ(bg(q.at({0})), hex(avatar_palette[0]));
}

TEST(Avatar, SizesFollowTheSizeSteps) {
  struct C {
    float s;
    float font, dot, gap, ring;
  };
  // Each step includes its lower bound: 56 still has font 20, dot 16 and gap 5, while 55.9 drops
  // to 16, 12 and 3. The font changes at more sizes than the dot does: 36 and 32 share a dot of 12
  // but have fonts of 14 and 12.
  for (auto c : std::vector<C>{{72, 28, 16, 5, 3},
                               {56, 20, 16, 5, 3},
                               {55.9f, 16, 12, 3, 2},
                               {36, 14, 12, 3, 2},
                               {32, 12, 12, 3, 2},
                               {28, 11, 8, 3, 2},
                               {24, 10, 8, 3, 2},
                               {20, 9, 8, 3, 2}}) {
    SCOPED_TRACE(c.s);
    Placed a(avatar("Анна Ли", "k", c.s,
                    {.dot_ring = 0x14181F, .speaking = true, .dimmed = false, .online = true}));
    // With speaking and online both set, the children are, in order, the speaking ring, the
    // circle, the initials, the dot's surround and the dot. The paths below depend on this order.
    ASSERT_EQ(a.node().children.size(), 5u);
    // The ring lies outside the avatar by the gap on each side: at size 72 with gap 5 it starts at
    // -5 and is 82 wide.
    EXPECT_EQ(rel(a, a.at({0})), (ui::Bounds{{-c.gap, -c.gap}, {c.s + 2 * c.gap, c.s + 2 * c.gap}}));
    EXPECT_EQ(a.at({0}).c.style.border, ui::Edges::all(c.ring));
    EXPECT_EQ(hex(a.at({0}).c.style.border_color), hex(0x3CC8E6));
    EXPECT_EQ(a.at({2}).c.text.font_size, c.font);
    EXPECT_EQ(a.at({2}).c.text.line_height, c.font + 4);
    EXPECT_EQ(a.at({2}).c.text.font_weight, 600);
    EXPECT_EQ(a.at({2, 0}).text, "АЛ");
    // The surround leaves 3 px around the dot. At size 72 with dot 16 it starts at 55 and is 22
    // wide, while the dot starts at 58, so both reach a little past the avatar's edge.
    EXPECT_EQ(rel(a, a.at({3})), (ui::Bounds{{c.s - c.dot - 1, c.s - c.dot - 1}, {c.dot + 6, c.dot + 6}}));
    EXPECT_EQ(bg(a.at({3})), hex(0x14181F));
    EXPECT_EQ(rel(a, a.at({4})), (ui::Bounds{{c.s - c.dot + 2, c.s - c.dot + 2}, {c.dot, c.dot}}));
    EXPECT_EQ(bg(a.at({4})), hex(0x3DD68C));
  }
}

TEST(Avatar, MarksAndDimming) {
  Placed plain(avatar("a", "a", 32, {}));
  EXPECT_EQ(plain.node().children.size(), 2u);  // circle and initials only
  EXPECT_EQ(plain.node().c.size, (ui::Size{32, 32}));
  Placed off(avatar("a", "a", 32, {.dot_ring = {}, .speaking = false, .dimmed = true, .online = false}));
  // online = false still draws the dot and its surround, in grey; only leaving online unset, as
  // above, omits them. Without a speaking ring the circle moves to index 0 and the rest follow.
  ASSERT_EQ(off.node().children.size(), 4u);
  EXPECT_EQ(bg(off.at({2})), hex(0x1A1F28));  // no ring colour given
  EXPECT_EQ(bg(off.at({3})), hex(0x7F8A9D));
  // Circle and initials are dimmed separately, each with its own opacity, and the dot's colours
  // are checked apart from that.
  EXPECT_FLOAT_EQ(off.at({0}).c.style.opacity, 0.45f);
  EXPECT_FLOAT_EQ(off.at({1}).c.style.opacity, 0.6f);
  EXPECT_EQ(hex(off.at({1}).c.text.color), hex(0x0D1015));
}

TEST(Tiles, LetterAndIconTiles) {
  Placed l(letter_tile("С"));
  EXPECT_EQ(l.node().c.size, (ui::Size{32, 32}));
  EXPECT_EQ(bg(l.node()), hex(0x143540));
  EXPECT_EQ(hex(l.at({0}).c.text.color), hex(0x3CC8E6));
  EXPECT_EQ(l.at({0}).c.text.font_weight, 500);
  Placed i(icon_tile(ic::trash_2));
  EXPECT_EQ(bg(i.node()), hex(0x2C3442));
  EXPECT_EQ(i.at({0}).svg_path, "icons/trash-2.svg");
  // A 16 px icon centred in the 32 px tile leaves (32 - 16) / 2 = 8 on each side.
  EXPECT_EQ(rel(i, i.at({0})), (ui::Bounds{{8, 8}, {16, 16}}));
}

TEST(Indicators, MeterColoursByThreshold) {
  struct C {
    unsigned segments, lit;
    int green, amber;  // lit segments of each colour
  };
  // Four fifths of all segments may be green, counted from the left: 32 of 40, 8 of 10, and 2 of
  // 3, where the share is 2.4. The split depends on the total and not on the lit count, so 20 lit
  // of 40 are all green. A lit count above the total, 12 of 10, acts as 10.
  for (auto c : std::vector<C>{{40, 40, 32, 8},
                               {40, 20, 20, 0},
                               {10, 10, 8, 2},
                               {10, 12, 8, 2},
                               {0, 3, 0, 0},
                               {5, 0, 0, 0},
                               {3, 3, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << c.segments << " " << c.lit);
    Placed m(meter(c.segments, c.lit, 15));
    ASSERT_EQ(m.node().children.size(), c.segments);
    int green = 0, amber = 0, dark = 0;
    for (std::size_t i = 0; i < c.segments; ++i) {
      auto& s = m.at({i});
      // Segments are 15 wide and start 18 apart, which leaves a gap of 3.
      EXPECT_EQ(rel(m, s), (ui::Bounds{{18.f * float(i), 0}, {15, 12}}));
      auto b = bg(s);
      green += b == hex(0x3DD68C), amber += b == hex(0xF2B84B), dark += b == hex(0x2C3442);
      if (b == hex(0xF2B84B)) {
        EXPECT_EQ(green, c.green) << "amber only after every green";
      }
    }
    EXPECT_EQ(green, c.green);
    EXPECT_EQ(amber, c.amber);
    // Dark is the remainder, so a segment in some fourth colour would make the counts fall short.
    EXPECT_EQ(dark, int(c.segments) - c.green - c.amber);
  }
}

TEST(Indicators, SliderGeometryAtTheEdges) {
  struct C {
    float w, v;
    std::optional<float> m;
    float knob, fill;
    std::optional<float> marker;
  };
  // The 16 px knob travels w - 16, so at 224 a value of 1 puts it at 208, and values outside 0..1
  // are clamped. The fill ends at the knob's centre, knob + 8. The 2 px marker is centred on the
  // same scale, round(208 * 0.5) + 7 = 111, but is not clamped: 1.25 gives 267, past the track's
  // end.
  for (auto c : std::vector<C>{{224, 0, {}, 0, 8, {}},
                               {224, 1, {}, 208, 216, {}},
                               {224, 1.5f, 0.5f, 208, 216, 111},
                               {224, -2, {}, 0, 8, {}},
                               {224, 0.5f, 1.25f, 104, 112, 267},
                               {720, 0.334f, {}, 235, 243, {}},
                               // Halves round away from zero: 4.5 and 2.5.
                               {25, 0.5f, 0.5f, 5, 13, 12},
                               {21, 0.5f, 0.5f, 3, 11, 10}}) {
    SCOPED_TRACE(testing::Message() << c.w << " " << c.v);
    // The widest case is 720, more than the default 600 px holder, hence the larger window and
    // holder.
    Placed s(slider(0x3CC8E6, c.m, c.w, c.v), {1000, 100}, 900);
    EXPECT_EQ(s.node().c.size, (ui::Size{c.w, 16}));
    // An optional marker sits between the fill and the knob, so the knob's index is 3 with a
    // marker and 2 without; it is the last child either way.
    std::size_t k = c.m ? 3 : 2;
    ASSERT_EQ(s.node().children.size(), k + 1);
    EXPECT_EQ(rel(s, s.at({0})), (ui::Bounds{{0, 6}, {c.w, 4}}));
    EXPECT_EQ(rel(s, s.at({1})), (ui::Bounds{{0, 6}, {c.fill, 4}}));
    EXPECT_EQ(bg(s.at({1})), hex(0x3CC8E6));
    EXPECT_EQ(rel(s, s.at({k})), (ui::Bounds{{c.knob, 0}, {16, 16}}));
    if (c.m) {
      EXPECT_EQ(rel(s, s.at({2})), (ui::Bounds{{*c.marker, 2}, {2, 12}}));
    }
    // The geometry function must agree with what the frame drew.
    EXPECT_EQ(slider_geometry(c.w, c.v, c.m).knob_x, c.knob);
  }
}

TEST(Indicators, ProgressIsClamped) {
  struct C {
    std::optional<float> width;
    float fraction, track, fill;
  };
  // Fractions are clamped to 0..1, and NaN, which ordinary comparisons let slip through, counts as
  // 0. Without a width the track fills the 600 px holder, so 0.5 gives 300.
  for (auto c : std::vector<C>{{240, -0.5f, 240, 0},
                               {240, 0.25f, 240, 60},
                               {240, 1.7f, 240, 240},
                               {std::nullopt, 0.5f, 600, 300},
                               {100, std::nanf(""), 100, 0}}) {
    SCOPED_TRACE(c.fraction);
    Placed p(progress(c.width, 0x3DD68C, c.fraction));
    EXPECT_EQ(p.node().c.size, (ui::Size{c.track, 4}));
    EXPECT_EQ(rel(p, p.at({0})), (ui::Bounds{{0, 0}, {c.fill, 4}}));
  }
}

TEST(Indicators, BadgeSignalAndCheckbox) {
  for (std::uint64_t n : {0ull, 7ull, 100ull, 12345ull}) {
    Placed b(badge(n, n == 7));
    // The box stays 20 by 20 even for 12345, and the number is written out in full.
    EXPECT_EQ(b.node().c.size, (ui::Size{20, 20}));
    EXPECT_EQ(b.at({0, 0}).text, std::to_string(n));
    EXPECT_EQ(bg(b.node()), hex(n == 7 ? 0x3CC8E6 : 0x384255));
  }
  struct Q {
    std::uint8_t q;
    const char* icon;
    std::uint32_t colour;
  };
  for (auto q : std::vector<Q>{{0, "icons/signal.svg", 0x3DD68C},
                               {1, "icons/signal-medium.svg", 0xF2B84B},
                               {2, "icons/signal-low.svg", 0xF26D78},
                               {3, nullptr, 0},
                               {255, nullptr, 0}}) {
    Placed s(signal(q.q, 16));
    // A grey base icon is present in every case, with the coloured one laid over it at the same
    // bounds. An unknown quality, 3 or 255, leaves just the base.
    ASSERT_EQ(s.node().children.size(), q.icon ? 2u : 1u) << int(q.q);
    EXPECT_EQ(hex(s.at({0}).c.text.color), hex(0x4A5364));
    if (q.icon) {
      EXPECT_EQ(s.at({1}).svg_path, q.icon);
      EXPECT_EQ(hex(s.at({1}).c.text.color), hex(q.colour));
      EXPECT_EQ(rel(s, s.at({1})), rel(s, s.at({0})));
    }
  }
  Placed on(checkbox(true)), off(checkbox(false));
  // A set box has a fill and one child but no border; a clear one has a border and no child.
  EXPECT_EQ(on.node().c.style.border, ui::Edges{});
  EXPECT_EQ(on.node().children.size(), 1u);
  EXPECT_EQ(bg(on.node()), hex(0x3CC8E6));
  EXPECT_EQ(off.node().c.style.border, ui::Edges::all(1));
  EXPECT_EQ(off.node().children.size(), 0u);
  EXPECT_EQ(hex(off.node().c.style.border_color), hex(0x46516A));
}

TEST(Layout, ScrollThumbFollowsARealScrollContainer) {
  EXPECT_FALSE(scroll_thumb(ui::ScrollHandle{})) << "before the first layout";
  struct C {
    float viewport, content;
    std::vector<float> wheel;  // wheel steps, each a delta
    std::optional<float> height, top;
  };
  // Height is viewport² / content, 400² / 2000 = 80, but at least 24: 100² / 10100 would be under
  // 1. Top is the scrolled share of the free strip: 800 of 1600 scrolled gives 0.5 * 320 = 160.
  // Scrolling stops at the end, so -5000 then +400 leaves 1200, top 240. An overflow of 0.5 px
  // shows no thumb, one of 1 px does.
  for (auto c : std::vector<C>{{400, 2000, {}, 80, 0},
                               {400, 2000, {-400, -400}, 80, 160},
                               {400, 2000, {-5000}, 80, 320},
                               {400, 2000, {-5000, 400}, 80, 240},
                               {100, 10100, {}, 24, 0},
                               {100, 10100, {-5000}, 24, 38},
                               {400, 400, {}, {}, {}},
                               {400, 400.5f, {}, {}, {}},
                               {400, 401, {}, 399.0025f, 0}}) {
    SCOPED_TRACE(testing::Message() << c.viewport << " " << c.content);
    auto p = kit_test::probe({300, 600});
    ui::ScrollHandle h;
    std::optional<ui::Bounds> thumb;
    p->render([&](ui::Window&) {
      // The handle is read while the tree is being built, before this frame's layout, so it still
      // holds the previous frame's measurements. On the first frame there are none and the strip
      // stays empty.
      auto t = scroll_thumb(h);
      thumb.reset();
      auto strip = ui::div().absolute().top(0).right(0).w(4).h(c.viewport);
      if (t) strip.child(t->id("thumb"));
      return ui::div().size_full().child(ui::div()
                                             .relative()
                                             .w(200)
                                             .h(c.viewport)
                                             .child(ui::div()
                                                        .id("list")
                                                        .size(ui::full())
                                                        .overflow_y_scroll()
                                                        .track_scroll(h)
                                                        .child(ui::div().w_full().h(c.content)))
                                             .child(strip));
    });
    // The point (100, 50) lies inside the list even in the cases where the viewport is just 100
    // high.
    for (float d : c.wheel) p->scroll({100, 50}, d);
    p->window().refresh();  // the thumb reads the handle on the next frame
    p->settle();
    auto f = p->find("thumb");
    ASSERT_EQ(bool(f), bool(c.height));
    if (!f) continue;
    EXPECT_NEAR(f->bounds.size.height, *c.height, 0.01);
    EXPECT_NEAR(f->bounds.top(), *c.top, 0.01);
    EXPECT_EQ(f->bounds.size.width, 4);
  }
}

TEST(Layout, HlineSpacerAndMenuHead) {
  auto p = kit_test::probe({400, 200});
  p->render([](ui::Window&) {
    return ui::div().child(ui::div()
                               .size(300, 100)
                               .flex_col()
                               .child(hline().id("line"))
                               .child(ui::div()
                                          .id("row")
                                          .w_full()
                                          .flex_row()
                                          .child(ui::div().size(40, 10))
                                          .child(spacer())
                                          .child(ui::div().id("end").size(40, 10))));
  });
  EXPECT_EQ(p->bounds("line").size, (ui::Size{300, 1}));
  // The spacer takes what the two 40 px boxes leave of 300, that is 220, and pushes the last one
  // to 260.
  EXPECT_EQ(p->bounds("end").left(), 260);
  // An empty name gives the "?" avatar and an empty first line; it is not replaced by the second
  // argument, which supplies the colour key and the second line.
  Placed h(menu_head("", "user@example"));
  EXPECT_EQ(h.at({0, 1, 0}).text, "?");
  EXPECT_EQ(bg(h.at({0, 0})), hex(avatar_palette[avatar_colour_index("user@example")]));
  EXPECT_EQ(h.at({1, 0, 0}).text, "");
  EXPECT_EQ(h.at({1, 1, 0}).text, "user@example");
  auto ring = focus_ring();
  // The focus ring is a box shadow and not a border, so showing it does not change an element's
  // size.
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0], (ui::BoxShadow{ui::rgb(0xE9EDF3), {0, 0}, 0, 2}));
  Placed m(menu(224));
  EXPECT_EQ(m.node().c.size.width, 224);
  EXPECT_EQ(m.node().c.style.shadows, (std::vector<ui::BoxShadow>{{ui::rgba(0x00000073), {0, 12}, 32, 0}}));
}

}  // namespace
