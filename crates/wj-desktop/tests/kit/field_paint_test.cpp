/*
 * Checks how a text field is painted, on two levels. The fixture's tests call prepaint_field
 * directly and measure the dots, caret, selection and line it returns. The others draw a form of
 * three fields in a harness and examine pixels or compare goldens; an image shows the form as it
 * was at draw(), so focus and content must be set before that call. Field states are written as
 * strings in which | is the caret and < the other end of a selection.
 */
#include <gtest/gtest.h>

#include "buffer_notation.hpp"
#include "kit_support.hpp"
#include "wj_desktop/input.hpp"
#include "wj_desktop/theme.hpp"

using namespace wj_desktop;
using kit_test::Harness;

namespace {

// The colour is the one for entered text, so a muted placeholder proves that the field replaced
// it.
ui::ResolvedText field_style() {
  ui::ResolvedText s;
  s.font_size = 14;
  s.line_height = 20;
  s.color = ui::rgb(palette::text_primary);
  return s;
}

// The harness shows an empty view, since these tests need only its window's text system. The
// bounds start at 10, 10 and not at zero, so a result that forgot the field's origin would fail.
struct PaintFixture : ::testing::Test {
  Harness h{{200, 40}, [](ui::Window&) { return ui::div(); }};
  ui::Bounds bounds{{10, 10}, {180, 20}};
};

TEST_F(PaintFixture, MaskedDotsAtAFixedPitch) {
  auto f = TextInput::create("Пароль", 0, true);
  kit_test::set_state(f.get(), "abc|de");
  auto fp = prepaint_field(f.get(), bounds, field_style(), true, h.win().text_system());
  ASSERT_EQ(fp.dots.size(), 5u);
  for (std::size_t i = 0; i < fp.dots.size(); ++i) {
    const auto& d = fp.dots[i];
    EXPECT_FLOAT_EQ(d.size.width, 4.5f);
    EXPECT_FLOAT_EQ(d.size.height, 4.5f);
    // Adding half of the 4.5 px dot to its top gives its centre, which is compared with the middle
    // of the 20 px field.
    EXPECT_NEAR(d.top() + 2.25f, bounds.top() + 10 + 1, 1e-4);  // one pixel below the centre
    if (i) {
      EXPECT_NEAR(d.left() - fp.dots[i - 1].left(), 7.8, 0.05) << i;
    }
  }
  // The shaped line has to be as wide as the dots' pitch implies, 5 * 7.8 = 39, or the caret and
  // the dots would drift apart.
  EXPECT_NEAR(fp.line.width(), 5 * 7.8, 0.1);
  // The caret after the third character sits at the end of the third bullet's advance.
  ASSERT_TRUE(fp.caret);
  EXPECT_NEAR(fp.caret->left(), bounds.left() + 3 * 7.8, 0.1);
  EXPECT_EQ(fp.caret->size, (ui::Size{1, 20}));
  EXPECT_FALSE(fp.selection);
  EXPECT_EQ(fp.dot_colour, ui::rgb(palette::text_primary));
}

TEST_F(PaintFixture, WhatTheLineShows) {
  struct Case {
    std::string state;
    bool masked, focused;
    std::string shown;
    std::uint32_t colour;
  };
  // The placeholder needs both an empty value and no focus. A masked value becomes one bullet for
  // each character, but the placeholder of an empty masked field stays readable.
  const Case cases[] = {
      {"|", false, false, "Логин", palette::text_muted},
      {"|", false, true, "", palette::text_muted},       // the placeholder hides while focused
      {"|", true, false, "Логин", palette::text_muted},  // an empty masked field: placeholder, no dots
      {"ab|", false, false, "ab", palette::text_primary},
      {"ab|", true, true, "\u2022\u2022", palette::text_primary},
  };
  for (const auto& c : cases) {
    auto f = TextInput::create("Логин", 0, c.masked);
    kit_test::set_state(f.get(), c.state);
    auto fp = prepaint_field(f.get(), bounds, field_style(), c.focused, h.win().text_system());
    EXPECT_EQ(fp.line.text(), c.shown) << c.state;
    EXPECT_EQ(fp.dot_colour, ui::rgb(c.colour)) << c.state;
    EXPECT_EQ(fp.dots.size(), c.masked && c.state != "|" ? 2u : 0u) << c.state;
  }
}

TEST_F(PaintFixture, SelectionRectangleInDisplayOffsets) {
  auto f = TextInput::create("", 0, true);
  // Content and display offsets differ here. In UTF-8 the selected "бв" covers bytes 1 to 5 of the
  // content, while its bullets, three bytes each, cover bytes 3 to 9 of the displayed line. The
  // rectangle must therefore start one bullet in and be two bullets wide.
  kit_test::set_state(f.get(), "a<бв|г");
  auto fp = prepaint_field(f.get(), bounds, field_style(), false, h.win().text_system());
  ASSERT_TRUE(fp.selection);
  // The field is prepainted without focus, which removes the caret but leaves the selection.
  EXPECT_FALSE(fp.caret);
  EXPECT_NEAR(fp.selection->left(), bounds.left() + 7.8, 0.1);
  EXPECT_NEAR(fp.selection->size.width, 2 * 7.8, 0.1);
  EXPECT_EQ(fp.selection->size.height, 20);
}

// A form of fields for pixel checks and goldens.
struct Form {
  ui::Entity<TextInput> login = TextInput::create("Логин", 0, false);
  ui::Entity<TextInput> password = TextInput::create("Пароль", 1, true);
  ui::Entity<TextInput> note = TextInput::create("Заметка", 2, false);
  // Declared after the fields because its view reads them: members are destroyed in reverse order,
  // so the harness goes first.
  std::unique_ptr<Harness> h;

  Form() {
    // The view captures this, so a Form has to stay where it was built.
    h = std::make_unique<Harness>(ui::Size{260, 112}, [this](ui::Window&) {
      auto well = [](const char* id, const ui::Entity<TextInput>& f) {
        // The padding leaves 28 - 8 = 20 px for the line and puts the text 10 px from the well's
        // left edge; the pixel checks below count on both.
        return ui::div().id(id).w(220).h(28).px(10).py(4).bg(ui::rgb(palette::well)).child(f->render());
      };
      return ui::div()
          .size_full()
          .flex_col()
          .gap(8)
          .padding(8)
          .bg(ui::rgb(palette::window))
          .child(well("login", login))
          .child(well("password", password))
          .child(well("note", note));
    });
  }
};

TEST(FieldPaint, CaretOnlyWithFocusSelectionAlways) {
  Form form;
  auto& w = form.h->win();
  auto login = form.h->find("login").bounds;
  auto img = form.h->draw();
  // Unfocused and empty: placeholder, no caret at the left edge.
  EXPECT_FALSE(
      kit_test::near_colour(img.pixel(int(login.left()) + 10, int(login.top()) + 12), palette::accent));

  // A click into it focuses it: the placeholder hides and the caret shows at the left edge.
  ui::MouseDownEvent down;
  // Well to the right of the text's start, yet the caret must land at the left edge, because the
  // field is empty.
  down.position = {login.left() + 100, login.top() + 14};
  w.dispatch_mouse_down(down);
  w.dispatch_mouse_up({ui::MouseButton::left, down.position, {}});
  EXPECT_TRUE(form.login->focus.is_focused(w));
  img = form.h->draw();
  EXPECT_TRUE(
      kit_test::near_colour(img.pixel(int(login.left()) + 10, int(login.top()) + 12), palette::accent, 24));
  // The neighbouring column must not have the accent colour: the caret is one pixel wide.
  EXPECT_FALSE(
      kit_test::near_colour(img.pixel(int(login.left()) + 11, int(login.top()) + 12), palette::accent, 24));
  EXPECT_EQ(form.h->find("login").text, "");

  // A selection stays highlighted after the focus moves on; the caret goes.
  form.note->set_content("выделено");
  form.note->focus.focus(w);
  form.note.update([&](TextInput& f) { f.select_all(w); });
  form.login->focus.focus(w);
  img = form.h->draw();
  auto note = form.h->find("note").bounds;
  // Less the well's padding this is 2 px into the text and 2 px below the top of the line, a spot
  // the highlight covers.
  auto px = img.pixel(int(note.left()) + 12, int(note.top()) + 6);
  EXPECT_FALSE(kit_test::near_colour(px, palette::well, 4));
}

TEST(FieldPaint, TabVisitsFieldsInTabIndexOrder) {
  Form form;
  auto& w = form.h->win();
  // Starts and ends with the login, so the third step checks the wrap from the last field to the
  // first. The step back after the loop checks it the other way.
  const ui::Entity<TextInput>* order[] = {&form.login, &form.password, &form.note, &form.login};
  form.login->focus.focus(w);
  for (int i = 1; i < 4; ++i) {
    w.focus_next();
    EXPECT_TRUE((*order[i])->focus.is_focused(w)) << i;
  }
  w.focus_prev();
  EXPECT_TRUE(form.note->focus.is_focused(w));
}

TEST(FieldPaint, LongTextIsClippedAtTheFieldsEdge) {
  Form form;
  // Far wider than the 200 px that the well leaves for text, so without clipping it would run over
  // the padding and out of the well.
  form.note->set_content(std::string(200, 'W'));
  form.note->focus.focus(form.h->win());
  auto img = form.h->draw();
  auto note = form.h->find("note").bounds;
  // Right of the well's padding nothing of the text shows.
  for (int x = int(note.right()) - 9; x < int(note.right()); ++x)
    EXPECT_TRUE(kit_test::near_colour(img.pixel(x, int(note.top()) + 14), palette::well, 2)) << x;
  // Just outside the well the window's own colour must show.
  EXPECT_TRUE(
      kit_test::near_colour(img.pixel(int(note.right()) + 4, int(note.top()) + 14), palette::window, 2));
}

TEST(FieldPaint, CompositionIsUnderlined) {
  Form form;
  auto& w = form.h->win();
  form.note->focus.focus(w);
  form.h->draw();
  w.dispatch_text_editing("под", 3, 0);
  auto img = form.h->draw();
  // The composed word alone is a small region of its own, so its 1 px underline weighs.
  auto note = form.h->find("note").bounds;
  auto regions = form.h->regions({"note"});
  regions.push_back({"composed text", {note.origin, {48, note.size.height}}});
  EXPECT_TRUE(kit_test::matches_golden(img, "field-composing", regions));
}

TEST(FieldPaint, GoldenPlaceholderSelectionAndMasked) {
  Form form;
  auto& w = form.h->win();
  form.password->set_content("пароль");
  form.note->set_content("Привет, мир");
  form.note->focus.focus(w);
  form.note.update([&](TextInput& f) {
    f.move_to(0);
    // The offset counts bytes: the six letters of "Привет" take two each in UTF-8, so 12 ends the
    // selection before the comma.
    f.select_to(12);
  });
  // Moving the focus here leaves the note's selection visible and the login empty and unfocused,
  // so one image holds a placeholder, a masked value and a selection.
  form.password->focus.focus(w);
  auto img = form.h->draw();
  EXPECT_TRUE(kit_test::matches_golden(img, "fields", form.h->regions({"login", "password", "note"})));
}

}  // namespace
