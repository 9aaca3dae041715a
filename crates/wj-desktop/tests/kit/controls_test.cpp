// Buttons, fields, selection controls and rows: their looks by state, and how they behave
// under the pointer and the keyboard, driven through the probe.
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

// Every argument has a default, so a call names only what differs from an idle button of size 1
// and kind 0. Width and full are not parameters; tests that need them set them on the result.
ButtonOpts opts(std::uint8_t size = 1, std::uint8_t kind = 0, std::uint8_t state = 0,
                std::uint8_t icon = ic::none) {
  ButtonOpts o;
  o.size = size, o.kind = kind, o.state = state, o.icon = icon;
  return o;
}

// Gives an absent fill the word "none", so that tables can hold it in the same string column as a
// hex colour. The colour is read only when there is a fill.
std::string bg_of(const ui::Window::ElementInfo& e) {
  return e.style.background.kind == ui::Background::Kind::none ? "none" : e.style.background.color.hex();
}

// What the shell binds Tab and Shift-Tab to.
void press_tab(ui::Probe& p, bool back = false) {
  if (back)
    p.window().focus_prev();
  else
    p.window().focus_next();
  // Callers look up focus and ring straight after this, so the probe has to settle before it
  // returns.
  p.settle();
}

TEST(Button, SizesAndKindsUnderThePointer) {
  // Each of the twelve pairs gets a probe of its own, so no hover or press carries over from the
  // pair before.
  for (std::uint8_t size = 0; size < 3; ++size)
    for (std::uint8_t kind = 0; kind < 4; ++kind) {
      // The casts matter: a uint8_t would be streamed as a character, not as a number.
      SCOPED_TRACE(testing::Message() << "size " << int(size) << " kind " << int(kind));
      auto p = kit_test::probe({400, 120});
      p->render([&](ui::Window&) {
        return ui::div().size_full().padding(20).child(button("b", "Войти", opts(size, kind)));
      });
      auto k = kind_colors(kind);
      auto e = p->find("b");
      ASSERT_TRUE(e);
      // Sizes 0, 1 and 2 give heights of 32, 40 and 48.
      EXPECT_EQ(e->bounds.size.height, 32 + 8 * size);
      EXPECT_EQ(e->style.padding.left, size == 0 ? 12 : size == 1 ? 16 : 24);
      EXPECT_EQ(e->style.padding.top, 0);
      EXPECT_EQ(e->text_style.font_size, size == 2 ? 16 : 14);
      EXPECT_EQ(e->text_style.font_weight, size == 2 ? 600 : 500);
      EXPECT_EQ(e->style.radius, ui::Corners::all(8));
      // The kind's background is optional; a kind without one must paint nothing at rest, not some
      // default colour.
      EXPECT_EQ(bg_of(*e), k.background ? hex(*k.background) : "none");
      EXPECT_EQ(hex(e->text_style.color), hex(k.text));
      EXPECT_EQ(e->style.cursor, ui::Cursor::pointing_hand);
      p->hover("b");
      EXPECT_EQ(bg_of(*p->find("b")), hex(k.hover));
      // Kind 2 is the exception here: its label changes to 0xE9EDF3 under the pointer, while the
      // other kinds keep their resting text colour.
      EXPECT_EQ(hex(p->find("b")->text_style.color), hex(kind == 2 ? 0xE9EDF3 : k.text));
      p->mouse_down(p->center("b"));
      EXPECT_EQ(bg_of(*p->find("b")), hex(k.pressed));
      // The pointer is still over the button after the release, so the fill goes back to the hover
      // colour and not to the resting one.
      p->mouse_up(p->center("b"));
      EXPECT_EQ(bg_of(*p->find("b")), hex(k.hover));
    }
}

TEST(Button, RestingStates) {
  // One forced state of one kind: its fill and text at rest, whether a shadow ring is drawn, and
  // whether it reacts to pointer and keyboard.
  struct C {
    std::uint8_t kind, state;
    std::string bg;
    std::uint32_t text;
    bool ring, interactive;
  };
  // State 4 mutes the text to 0x5C6677 in each kind listed. Kinds 0 and 3 also swap their fill for
  // 0x222834, but kind 2 stays without one, so disabling a button must not give it a fill.
  for (auto c : std::vector<C>{{2, 1, hex(0x222834), 0xE9EDF3, false, true},
                               {0, 1, hex(0x62D6EE), 0x062129, false, true},
                               {1, 2, hex(0x222834), 0xE9EDF3, false, true},
                               {0, 3, hex(0x3CC8E6), 0x062129, true, true},
                               {2, 4, "none", 0x5C6677, false, false},
                               {0, 4, hex(0x222834), 0x5C6677, false, false},
                               {3, 4, hex(0x222834), 0x5C6677, false, false}}) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " state " << int(c.state));
    auto p = kit_test::probe({400, 120});
    p->render([&](ui::Window&) {
      return ui::div().size_full().padding(20).child(button("b", "Отмена", opts(1, c.kind, c.state)));
    });
    // Taken by value before the pointer moves, so these checks describe the resting look; h below
    // is looked up again for the hovered one.
    auto e = *p->find("b");
    EXPECT_EQ(bg_of(e), c.bg);
    EXPECT_EQ(hex(e.text_style.color), hex(c.text));
    EXPECT_EQ(!e.style.shadows.empty(), c.ring);
    EXPECT_EQ(e.style.cursor.has_value(), c.interactive);
    p->hover("b");
    auto h = *p->find("b");
    // Hover wins over the forced state: the expected fill depends on the kind alone, even for the
    // row whose state is 2. Only the ring of state 3 must survive it.
    if (c.interactive) {
      EXPECT_EQ(bg_of(h), hex(kind_colors(c.kind).hover));
      EXPECT_EQ(!h.style.shadows.empty(), c.ring) << "the ring stays under the pointer";
    } else {
      EXPECT_EQ(bg_of(h), c.bg) << "a disabled button shows no hover";
    }
    // The button is alone in the window, so one Tab either lands on it or, when it is disabled,
    // finds nothing to focus.
    press_tab(*p);
    EXPECT_EQ(p->find("b")->focused, c.interactive);
  }
}

TEST(Button, IconWidthAndFullWidth) {
  auto p = kit_test::probe({600, 200});
  p->render([](ui::Window&) {
    // With items_start each button takes its own width instead of the column's. The width
    // comparison between "plain" and "icon" depends on that.
    return ui::div()
        .size_full()
        .padding(20)
        .flex_col()
        .items_start()
        .gap(8)
        .child(button("plain", "Сохранить", opts()))
        .child(button("icon", "Сохранить", opts(1, 0, 0, ic::plus)))
        .child(button("both", "Сохранить",
                      [] {
                        // Sets both a width and full, to settle which of the two wins.
                        auto o = opts();
                        o.width = 120, o.full = true;
                        return o;
                      }()))
        .child(button("fixed", "Сохранить", [] {
          auto o = opts();
          o.width = 120;
          return o;
        }()));
  });
  EXPECT_EQ(p->find("plain")->text, "Сохранить");
  auto plain = p->bounds("plain"), icon = p->bounds("icon");
  EXPECT_NEAR(icon.size.width - plain.size.width, 16 + 8, 0.01);  // icon and gap
  // Full wins over the width of 120: the button fills the 600 px window less 20 px of padding on
  // either side, which is 560.
  EXPECT_EQ(p->bounds("both").size.width, 560);
  EXPECT_EQ(p->bounds("fixed").size.width, 120);
  // The probe reports the button as one element. Placed gives access to the node tree, where the
  // icon is child 0 and the label child 1.
  Placed b(button("x", "Сохранить", opts(1, 1, 0, ic::plus)));
  ASSERT_EQ(b.node().children.size(), 2u);
  EXPECT_EQ(b.at({0}).svg_path, "icons/plus.svg");
  EXPECT_EQ(b.at({0}).c.size, (ui::Size{16, 16}));
  // The icon takes the kind's text colour and has none of its own.
  EXPECT_EQ(hex(b.at({0}).c.text.color), hex(0xE9EDF3));
}

TEST(IconButton, Variants) {
  // An empty colour or background leaves the choice to the variant. The last three fields are the
  // expected fill at rest, icon colour and fill under the pointer.
  struct C {
    std::uint8_t variant;
    std::optional<std::uint32_t> colour, background;
    std::string bg;
    std::uint32_t icon;
    std::string hover;  // after hovering
  };
  // The arguments count differently by variant. Variant 0 uses both. Variant 1 keeps its 0x222834
  // fill when given a background, yet then hovers to 0x384255 instead of 0x222834. Variant 3
  // ignores both and stays red. Variant 4 ignores the colour but keeps the background, and its
  // fill is the same with and without the pointer.
  for (auto c : std::vector<C>{{0, {}, {}, "none", 0xA6B0C0, hex(0x222834)},
                               {0, 0x3DD68C, 0x11151B, hex(0x11151B), 0x3DD68C, hex(0x384255)},
                               {1, {}, {}, hex(0x222834), 0xE9EDF3, hex(0x222834)},
                               {1, {}, 0x11151B, hex(0x222834), 0xE9EDF3, hex(0x384255)},
                               {2, 0xF2B84B, {}, hex(0x2C3442), 0xF2B84B, hex(0x222834)},
                               {3, 0x3DD68C, 0x11151B, hex(0x3A1E25), 0xF26D78, hex(0x4A242D)},
                               {4, 0x3DD68C, 0x11151B, hex(0x11151B), 0x4A5364, hex(0x11151B)},
                               {4, {}, {}, "none", 0x4A5364, "none"}}) {
    SCOPED_TRACE(int(c.variant));
    auto p = kit_test::probe({200, 100});
    p->render([&](ui::Window&) {
      return ui::div().size_full().padding(20).child(
          icon_button("i", ic::mic, c.variant, c.colour, c.background, 32));
    });
    auto e = *p->find("i");
    EXPECT_EQ(bg_of(e), c.bg);
    p->hover("i");
    EXPECT_EQ(bg_of(*p->find("i")), c.hover);
    // Built a second time without the probe's pointer, because the icon's colour and the implicit
    // focus flag are read from the nodes themselves.
    Placed pl(icon_button("i", ic::mic, c.variant, c.colour, c.background, 32));
    EXPECT_EQ(hex(pl.at({0}).c.text.color), hex(c.icon));
    // Variant 4 is the one that must not take focus, which also keeps it out of the Tab order.
    EXPECT_EQ(pl.node().implicit_focus, c.variant != 4);
  }
  // 43.9 and 44 sit on either side of the step: below 44 the corners are 8 and the icon 16, from
  // 44 on they are 12 and 20.
  for (float size : {28.f, 32.f, 43.9f, 44.f, 56.f}) {
    Placed b(icon_button("i", ic::mic, 1, {}, {}, size));
    EXPECT_EQ(b.node().c.size, (ui::Size{size, size}));
    EXPECT_EQ(b.node().c.style.radius, ui::Corners::all(size >= 44 ? 12 : 8)) << size;
    EXPECT_EQ(b.at({0}).c.size.width, size >= 44 ? 20 : 16) << size;
  }
}

TEST(FieldFrame, StatesAndLines) {
  struct C {
    FieldSpec spec;
    float border;
    std::string border_colour;
    // Border and padding add up to 12 in each row: 1 + 11, 2 + 10 or 0 + 12. A change to one needs
    // the opposite change to the other, or the text would jump when the border thickens.
    float padding;
    std::string background;
    std::vector<std::string> lines;  // texts under the box
    bool lock;
  };
  // Label and hint are set for each spec, so a row without the hint among its lines proves that
  // the field dropped it.
  auto with = [](std::uint8_t state, std::optional<std::string> error = {},
                 std::optional<std::string> ok = {}) {
    FieldSpec s;
    s.label = "Код";
    s.hint = "Восемь символов";
    s.state = state;
    s.error = std::move(error);
    s.ok = std::move(ok);
    return s;
  };
  // An error replaces the hint, while an ok line is added above it; with both, the error comes
  // first. State 3 has the error border but no line at all. An error also beats state 2, whose
  // border falls from 2 px to 1 and turns red. In state 5 it changes only the line, since there is
  // no border to colour.
  for (auto& c : std::vector<C>{
           {with(0), 1, hex(0x2F3746), 11, hex(0x11151B), {"Восемь символов"}, false},
           {with(1), 1, hex(0x46516A), 11, hex(0x11151B), {"Восемь символов"}, false},
           {with(2), 2, hex(0x3CC8E6), 10, hex(0x11151B), {"Восемь символов"}, false},
           {with(3), 1, hex(0xF26D78), 11, hex(0x11151B), {}, false},
           {with(2, "Неверный код"), 1, hex(0xF26D78), 11, hex(0x11151B), {"Неверный код"}, false},
           {with(0, "Неверный код", "Формат кода верный"),
            1,
            hex(0xF26D78),
            11,
            hex(0x11151B),
            {"Неверный код", "Формат кода верный"},
            false},
           {with(0, {}, "Формат кода верный"),
            1,
            hex(0x2F3746),
            11,
            hex(0x11151B),
            {"Формат кода верный", "Восемь символов"},
            false},
           {with(5), 0, "", 12, hex(0x222834), {"Восемь символов"}, true},
           {with(5, "Неверный код"), 0, "", 12, hex(0x222834), {"Неверный код"}, true},
       }) {
    SCOPED_TRACE(testing::Message() << int(c.spec.state) << " " << c.spec.error.value_or("-"));
    Placed f(field_frame(c.spec, ui::div().id("input").h(20), ui::div().id("trail").size(16)), {600, 300},
             300);
    // The label is child 0 and the box child 1; whatever follows is a line of text under the box.
    auto& box = f.at({1});
    EXPECT_EQ(rel(f, box).size, (ui::Size{300, 40}));
    EXPECT_EQ(box.c.style.border, ui::Edges::all(c.border));
    // Without a border its colour has no visible effect, so those rows leave the expected colour
    // empty and it is not compared.
    if (c.border > 0) {
      EXPECT_EQ(hex(box.c.style.border_color), c.border_colour);
    }
    EXPECT_EQ(box.c.style.padding.left, c.padding);
    EXPECT_EQ(bg(box), c.background);
    EXPECT_EQ(f.p->find("input")->bounds.left() - box.c.bounds.left(), 12) << "the text never moves";
    // The lock takes the place of the caller's trailing element: state 5 must drop "trail" and end
    // the box with the lock icon.
    EXPECT_EQ(bool(f.p->find("trail")), !c.lock);
    EXPECT_EQ(box.children.back()->svg_path == "icons/lock.svg", c.lock);
    std::vector<std::string> lines;
    for (std::size_t i = 2; i < f.node().children.size(); ++i) {
      const auto& n = *f.node().children[i];
      std::string t;
      // A std::function, because the lambda has to call itself. It joins the text of the whole
      // subtree, so the comparison doesn't depend on how a line is nested.
      std::function<void(const ui::detail::Node&)> walk = [&](const ui::detail::Node& x) {
        if (x.kind == ui::detail::NodeKind::text) t += x.text;
        for (auto& ch : x.children) walk(*ch);
      };
      walk(n);
      lines.push_back(t);
    }
    EXPECT_EQ(lines, c.lines);
  }
  // State 4 dims the field as a whole through opacity, and the label keeps its ordinary colour
  // underneath.
  Placed d(field_frame(with(4), ui::div()));
  EXPECT_FLOAT_EQ(d.node().c.style.opacity, 0.45f);
  EXPECT_EQ(hex(d.at({0, 0}).c.text.color), hex(0xA6B0C0));
}

TEST(FieldFrame, OnlyAnIdleFieldAnswersThePointer) {
  for (std::uint8_t state : {0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(int(state));
    FieldSpec spec;
    spec.state = state;
    Placed f(field_frame(spec, ui::div().h(20)), {600, 300}, 300);
    // No label is set in this spec, so the box is child 0 here and not child 1.
    const auto& box = f.at({0});
    // The colour is kept as a string and the bounds as a value, because the box is looked up
    // afresh after the pointer has moved.
    const std::string rest = hex(box.c.style.border_color);
    auto b = box.c.bounds;
    f.p->move_to({b.left() + b.size.width / 2, b.top() + b.size.height / 2});
    // State 0 takes on the border colour that state 1 shows at rest; the other five must keep
    // theirs.
    EXPECT_EQ(hex(f.at({0}).c.style.border_color), state == 0 ? hex(0x46516A) : rest);
  }
}

// Compares a pixel that has alpha in its lowest byte with a colour that has none, so each channel
// sits 8 bits higher in the pixel: red is at bit 24 in one and at bit 16 in the other. Alpha is
// ignored, and each channel may be off by up to 3. The casts to int keep the difference signed.
bool near(std::uint32_t rgba, std::uint32_t rgb) {
  for (int shift : {8, 16, 24})
    if (std::abs(int((rgba >> shift) & 0xFF) - int((rgb >> (shift - 8)) & 0xFF)) > 3) return false;
  return true;
}

TEST(Select, LongValueIsClippedBeforeTheChevron) {
  auto p = kit_test::probe({600, 200});
  p->render([](ui::Window&) {
    return ui::div().size_full().padding(20).child(
        select("mic", "Микрофон",
               "Очень длинное название устройства ввода, которое не помещается в поле выбора целиком",
               ic::mic, 260.f));
  });
  auto box = p->bounds("mic");
  // The long value must not stretch the control beyond the width it was given.
  EXPECT_EQ(box.size, (ui::Size{260, 40}));
  EXPECT_EQ(p->find("mic")->style.cursor, ui::Cursor::pointing_hand);
  auto img = p->image();
  // The chevron is drawn at the right end, 11 px padding from the border box.
  int lit = 0;
  // The square is 16 px wide and ends 12 px from the right edge: 11 of padding and 1 of border.
  // The top byte of a pixel is red; the well's is 0x11, so anything above 0x60 belongs to the
  // chevron's strokes.
  for (int y = int(box.top()) + 12; y < int(box.top()) + 28; ++y)
    for (int x = int(box.right()) - 28; x < int(box.right()) - 12; ++x)
      lit += ((img.pixel(x, y) >> 24) & 0xFF) > 0x60;
  EXPECT_GT(lit, 4);
  // Between the value's clip and the chevron (the 8 px gap) nothing of the text shows.
  for (int y = int(box.top()) + 10; y < int(box.top()) + 30; ++y)
    for (int x = int(box.right()) - 35; x < int(box.right()) - 28; ++x)
      EXPECT_TRUE(near(img.pixel(x, y), 0x11151B)) << x << "," << y;
  p->hover("mic");
  EXPECT_EQ(hex(p->find("mic")->style.border_color), hex(0x46516A));
}

TEST(Toggle, OnAndOffAndClicks) {
  for (bool on : {true, false}) {
    Placed t(toggle("t", on));
    EXPECT_EQ(t.node().c.size, (ui::Size{40, 24}));
    EXPECT_EQ(bg(t.node()), hex(on ? 0x3CC8E6 : 0x2C3442));
    // The knob keeps 4 px from the edge on both ends: 40 - 16 - 4 = 20 when on, 4 when off.
    // Vertically (24 - 16) / 2 = 4 centres it.
    EXPECT_EQ(rel(t, t.at({0})), (ui::Bounds{{on ? 20.f : 4.f, 4}, {16, 16}}));
    EXPECT_EQ(bg(t.at({0})), hex(on ? 0x062129 : 0xA6B0C0));
  }
  auto p = kit_test::probe({200, 100});
  bool on = false;
  p->render([&](ui::Window&) {
    return ui::div().size_full().padding(20).child(
        toggle("t", on).on_click([&](const ui::ClickEvent&, ui::Window& w) {
          on = !on;
          w.refresh();
        }));
  });
  p->click("t");
  EXPECT_TRUE(on);
  EXPECT_EQ(bg_of(*p->find("t")), hex(0x3CC8E6));
}

TEST(Segmented, ReportsClicksAndShowsTheSelection) {
  auto p = kit_test::probe({600, 100});
  std::vector<std::size_t> clicked;
  std::size_t selected = 1;
  // Called with an option's index, it returns the handler for that option. The handler runs after
  // this call has ended, so it holds the index by value; the test's variables outlive the window's
  // use of them and are held by reference.
  OptionAction act = [&](std::size_t i) {
    return std::function<void(ui::Window&)>([&, i](ui::Window& w) {
      clicked.push_back(i);
      selected = i;
      w.refresh();
    });
  };
  p->render([&](ui::Window&) {
    return ui::div().size_full().padding(20).child(
        segmented("noise", {"Выкл.", "Обычное", "Сильное"}, selected, act));
  });
  // Each option is an element with an id made of the control's name and its index.
  EXPECT_EQ(bg_of(*p->find({"noise", 1})), hex(0x2C3442));
  EXPECT_EQ(bg_of(*p->find({"noise", 0})), "none");
  EXPECT_EQ(p->bounds({"noise", 0}).size.height, 32);
  p->click({"noise", 2});
  p->click({"noise", 0});
  // Both clicks are reported once each and in order, and the last one decides the selection.
  EXPECT_EQ(clicked, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(bg_of(*p->find({"noise", 0})), hex(0x2C3442));
  // Out of range: nothing selected and every option hovers.
  selected = 7;
  // The selection was changed outside a click handler, so nothing else asks for the redraw.
  p->window().refresh();
  for (std::int64_t i = 0; i < 3; ++i) {
    p->hover({"noise", i});
    EXPECT_EQ(bg_of(*p->find({"noise", i})), hex(0x222834)) << i;
  }
}

TEST(TabAndChip, Looks) {
  // State 9 must fall back to the look of state 5, in both fill and label colour.
  Placed a(tab("t", "Все", 5, {}, 96)), b(tab("t", "Все", 9, {}, 96));
  EXPECT_EQ(bg(a.node()), bg(b.node()));
  EXPECT_EQ(bg(a.node()), hex(0x143540));
  EXPECT_EQ(hex(a.at({0}).c.text.color), hex(b.at({0}).c.text.color));
  // The 2 px border of state 3 is drawn inside the requested width, so the tab still measures 120.
  // The badge is a second child after the label.
  Placed f(tab("t", "Все", 3, badge(3, false), 120));
  EXPECT_EQ(f.node().c.style.border, ui::Edges::all(2));
  EXPECT_EQ(f.node().c.size, (ui::Size{120, 32}));
  EXPECT_EQ(f.node().children.size(), 2u);
  Placed c(chip("Онлайн", tone::success, ic::none)), ci(chip("Онлайн", tone::success, ic::check));
  EXPECT_EQ(c.node().c.size.height, 24);
  // With ic::none the icon is left out altogether, so no empty child remains to take up a gap.
  EXPECT_EQ(c.node().children.size(), 1u);
  EXPECT_EQ(ci.node().children.size(), 2u);
  EXPECT_EQ(bg(c.node()), hex(0x153326));
  EXPECT_EQ(hex(c.at({0}).c.text.color), hex(0x3DD68C));
}

TEST(Rows, BannerNoticeTooltipAndNote) {
  Placed b(banner(tone::error, ic::wifi_off, "Нет связи с сервером", {}));
  EXPECT_EQ(b.node().c.size, (ui::Size{600, 48}));
  EXPECT_EQ(bg(b.node()), hex(0x3A1E25));
  struct N {
    std::uint8_t tone, icon;
    const char* want;
  };
  // ic::none asks for the icon that goes with the tone; an icon named explicitly, as in the last
  // row, wins over it. Tones 2 and 3 share one icon, as do 0 and 4.
  for (auto n : std::vector<N>{{0, ic::none, "icons/info.svg"},
                               {1, ic::none, "icons/circle-check.svg"},
                               {2, ic::none, "icons/triangle-alert.svg"},
                               {3, ic::none, "icons/triangle-alert.svg"},
                               {4, ic::none, "icons/info.svg"},
                               {1, ic::lock, "icons/lock.svg"}}) {
    Placed no(notice(n.tone, "Текст", n.icon));
    EXPECT_EQ(no.at({0, 0}).svg_path, n.want);
    EXPECT_EQ(hex(no.at({0, 0}).c.text.color), hex(tone_colors(n.tone).foreground));
  }
  // A notice with no icon needs its own function, because ic::none already stands for the tone's
  // default.
  Placed bare(notice_without_icon(tone::warning, "Текст"));
  EXPECT_EQ(bare.node().children.size(), 1u);
  // A long notice wraps; its icon stays on the first line.
  Placed lng(notice(tone::info,
                    "Очень длинное сообщение, которое не помещается в одну строку и поэтому переносится на "
                    "следующую строку, а значок остаётся наверху"),
             {800, 400}, 300);
  // Two lines of 20 px and 12 px of padding above and below make 64; the 1 allows for rounding. A
  // single line would give 44 and fail.
  EXPECT_GT(lng.node().c.size.height, 12 + 40 + 12 - 1);
  // The icon's box is as tall as one line, 20 px, so the 16 px icon centred in it starts at 12 + 2
  // = 14 however many lines follow.
  EXPECT_EQ(rel(lng, lng.at({0})), (ui::Bounds{{12, 12}, {16, 20}}));
  EXPECT_EQ(rel(lng, lng.at({0, 0})).top(), 14);
  // With a fixed width the side padding is dropped and the label is centred; without one the box
  // is sized by its label and 10 px of padding.
  Placed t(tooltip_box("Выйти", 120.f)), tp(tooltip_box("Выйти", {}));
  EXPECT_EQ(t.node().c.size, (ui::Size{120, 28}));
  EXPECT_EQ(t.node().c.style.padding.left, 0);
  EXPECT_EQ(tp.node().c.style.padding.left, 10);
  auto label = rel(t, t.at({0}));
  EXPECT_NEAR(label.left(), 120 - label.right(), 0.5) << "centred";
  Placed m(menu_note("Пояснение"));
  EXPECT_EQ(m.node().c.style.padding, (ui::Edges{0, 8, 8, 8}));
  EXPECT_EQ(m.node().c.style.display, ui::Display::block);
}

TEST(Rows, ListRowAndMenuItemLooks) {
  struct R {
    std::uint8_t variant;
    std::string bg, hover;
    std::uint32_t fg;
  };
  // Variants 1 and 3 already rest in their hover colour, so the pointer changes nothing there.
  // Variant 4 has the colours of variant 0 and adds a 2 px border.
  for (auto r : std::vector<R>{{0, "none", hex(0x222834), 0xA6B0C0},
                               {1, hex(0x222834), hex(0x222834), 0xE9EDF3},
                               {2, hex(0x2C3442), hex(0x384255), 0xE9EDF3},
                               {3, hex(0x384255), hex(0x384255), 0xE9EDF3},
                               {4, "none", hex(0x222834), 0xA6B0C0}}) {
    auto p = kit_test::probe({400, 100});
    p->render([&](ui::Window&) {
      return ui::div().size_full().padding(20).child(list_row("r", ic::settings, "Звук", r.variant, {}));
    });
    auto e = *p->find("r");
    EXPECT_EQ(bg_of(e), r.bg) << int(r.variant);
    // 360 is the window's 400 less the padding. The size is the same for variant 4, so its border
    // must not make the row grow.
    EXPECT_EQ(e.bounds.size, (ui::Size{360, 40}));
    EXPECT_EQ(e.style.border, ui::Edges::all(r.variant == 4 ? 2.f : 0.f));
    p->hover("r");
    EXPECT_EQ(bg_of(*p->find("r")), r.hover) << int(r.variant);
    Placed pl(list_row("r", ic::settings, "Звук", r.variant, {}));
    EXPECT_EQ(hex(pl.at({0}).c.text.color), hex(r.fg));
    EXPECT_EQ(pl.at({0}).c.size.width, 20);
  }
  struct M {
    std::uint8_t state;
    bool danger;
    std::string rest, hover;
    std::uint32_t label;
  };
  // Being disabled beats danger: the last row has danger set, yet shows the muted label and no
  // fill under the pointer. State 1 rests in the colour that state 0 takes on hover.
  for (auto m : std::vector<M>{{0, false, "none", hex(0x2C3442), 0xE9EDF3},
                               {0, true, "none", hex(0x3A1E25), 0xF26D78},
                               {1, false, hex(0x2C3442), hex(0x2C3442), 0xE9EDF3},
                               {2, true, "none", "none", 0x5C6677}}) {
    auto p = kit_test::probe({400, 100});
    p->render([&](ui::Window&) {
      return ui::div().size_full().padding(20).child(
          menu_item("m", ic::log_out, "Выйти", m.state, m.danger, ic::chevron_right));
    });
    EXPECT_EQ(bg_of(*p->find("m")), m.rest);
    EXPECT_EQ(p->bounds("m").size.height, 36);
    p->hover("m");
    EXPECT_EQ(bg_of(*p->find("m")), m.hover);
    Placed pl(menu_item("m", ic::log_out, "Выйти", m.state, m.danger, ic::chevron_right));
    // The label is the middle child, between the leading icon and the trailing chevron.
    EXPECT_EQ(hex(pl.at({1}).c.text.color), hex(m.label));
    EXPECT_EQ(pl.node().children.size(), 3u);
    EXPECT_EQ(pl.node().implicit_focus, m.state != 2);
  }
  // The leading place also accepts an element, here an avatar that keeps its 24 px. With ic::none
  // at the end there is no third child.
  Placed lead(menu_item("m", avatar("Анна", "a", 24, {}), "Анна", 0, false, ic::none));
  EXPECT_EQ(lead.at({0}).c.size, (ui::Size{24, 24}));
  EXPECT_EQ(lead.node().children.size(), 2u);
}

TEST(Keyboard, TabVisitsEnabledControlsInOrderAndTheRingShowsOnlyForKeys) {
  auto p = kit_test::probe({900, 400});
  p->render([](ui::Window&) {
    return ui::div()
        .size_full()
        .padding(20)
        .flex_col()
        .items_start()
        .gap(8)
        .child(button("b1", "Первая", opts()))
        .child(button("b-off", "Выключена", opts(1, 0, button_state::disabled)))
        .child(list_row("row", ic::house, "Главная", 0, {}))
        .child(ui::div()
                   .flex_row()
                   .gap(4)
                   .child(tab("tab1", "Все", 2, {}, 96))
                   .child(tab("tab2", "В сети", 0, {}, 96)))
        .child(segmented("seg", {"А", "Б"}, 0, {}))
        .child(menu_item("mi-off", ic::x, "Нельзя", menu_item_state::disabled, false, ic::none))
        .child(icon_button("ib-off", ic::mic, icon_variant::disabled, {}, {}, 32))
        .child(toggle("tg", true))
        .child(button("b2", "Последняя", opts(1, button_kind::ghost)));
  });
  // The three disabled controls stand between enabled ones in the window and are missing here, so
  // Tab must step over them. Each option of the segmented control is a stop of its own.
  const std::vector<ui::ElementId> order = {"b1", "row", "tab1", "tab2", {"seg", 0}, {"seg", 1}, "tg", "b2"};
  // The second round proves the wrap: after "b2" the next Tab has to land on "b1" again.
  for (std::size_t round = 0; round < 2; ++round)
    for (auto& id : order) {
      press_tab(*p);
      EXPECT_TRUE(p->find(id)->focused) << id.to_string();
    }
  // The rounds end with "b2" focused, so the way back starts one before it, at "tg".
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    press_tab(*p, true);
    EXPECT_TRUE(p->find(*it)->focused) << it->to_string();
  }
  // A click focuses without the ring; the keyboard brings it.
  p->click("b2");
  EXPECT_TRUE(p->find("b2")->focused);
  EXPECT_TRUE(p->find("b2")->style.shadows.empty());
  // One step back and one forward return to the same button, so only the way it got its focus has
  // changed.
  press_tab(*p, true);
  press_tab(*p);
  EXPECT_EQ(p->find("b2")->style.shadows, focus_ring());
  p->click("row");
  // A list row shows its ring as a border and not as a shadow, so here it is the border that must
  // be absent after a click.
  EXPECT_EQ(p->find("row")->style.border, ui::Edges{});
  press_tab(*p, true);
  press_tab(*p);
  EXPECT_EQ(p->find("row")->style.border, ui::Edges::all(2));
}

}  // namespace
