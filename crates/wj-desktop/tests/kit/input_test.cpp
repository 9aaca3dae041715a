/*
 * Drives a text field through a headless window: keystrokes, clipboard, composition calls and
 * mouse events go in, and the resulting text, caret and selection are compared in a short notation
 * where '|' is the caret and '<' the fixed end of a selection. FieldWindow owns the field and the
 * window and counts Edited events and Submit actions. Tests place a state with set, which also
 * repaints, because hit testing and geometry work on the last painted layout. The field counts in
 * bytes, the input handler in UTF-16 units.
 */
#include "wj_desktop/input.hpp"

#include <gtest/gtest.h>

#include "buffer_notation.hpp"
#include "kit_support.hpp"
#include "wj_desktop/theme.hpp"

using namespace wj_desktop;
using kit_test::family;
using kit_test::Harness;
using kit_test::show;

namespace {

// A window with one field (240 px wide, at 20, 20) inside a form that handles Submit.
struct FieldWindow {
  ui::Entity<TextInput> field;
  int submits = 0;
  int edits = 0;
  ui::Subscription sub;
  // Declared last and so destroyed first: the window, whose view renders the field, goes before
  // the subscription and the field.
  std::unique_ptr<Harness> h;

  explicit FieldWindow(bool masked = false, std::string placeholder = "Логин") {
    // The field has to exist before the Harness, whose constructor already draws a frame and so
    // calls field->render(). The lambdas below capture this, so a FieldWindow must stay where it
    // was built.
    field = TextInput::create(placeholder, 0, masked);
    sub = field.subscribe<Edited>([this](const Edited&) { ++edits; });
    h = std::make_unique<Harness>(ui::Size{300, 60}, [this](ui::Window&) {
      return ui::div()
          .size_full()
          .bg(ui::rgb(palette::window))
          .padding(20)
          .id("form")
          .on_action<text_input::Submit>([this](const text_input::Submit&, ui::Window&) { ++submits; })
          .child(ui::div().w(240).id("box").child(field->render()));
    });
    TextInput::bind_keys(*h->app);
    field->focus.focus(win());
    // The Harness painted its first frame before the field had focus. This one brings the focused
    // state on screen before a test starts.
    h->draw();
  }
  ui::Window& win() { return h->win(); }
  void keys(std::initializer_list<const char*> ks) {
    for (auto k : ks) {
      auto s = ui::Keystroke::parse(k);
      // A failed ASSERT leaves only this function, not the calling test. It also requires the
      // function to return void.
      ASSERT_TRUE(s) << k;
      win().dispatch_keystroke(*s);
    }
  }
  // Puts text, caret and selection in place directly. No Edited event results, which the edit
  // counts in the tests rely on, and the repaint brings layout and line_bounds in step with the
  // new text.
  void set(const std::string& notation) {
    kit_test::set_state(field.get(), notation);
    field.notify();
    h->draw();
  }
};

TEST(TextInputKeys, EachBindingOnAFewTexts) {
  struct Case {
    std::string before;
    std::vector<const char*> keys;
    std::string after;
    int edits;
  };
  // In the first row two steps left move the caret from 5 to 3 while the anchor stays at 5. In the
  // second, shift-right brings the caret to 4, and a plain left then collapses the selection to
  // its left end. The family emoji is several code points but moves and deletes as one character.
  // Deleting a selection counts as one edit.
  const Case cases[] = {
      {"abcde|fg", {"shift-left", "shift-left"}, "abc|de<fg", 0},
      {"abcde|fg", {"shift-left", "shift-left", "shift-right", "left"}, "abcd|efg", 0},
      {"при|вет", {"right", "shift-right"}, "прив<е|т", 0},
      {"a" + family + "|b", {"left"}, "a|" + family + "b", 0},
      {"a" + family + "|b", {"backspace"}, "a|b", 1},
      {"a|" + family + "b", {"delete"}, "a|b", 1},
      {"при<ве|т", {"backspace"}, "при|т", 1},
      {"ab|c", {"home"}, "|abc", 0},
      {"a|bc", {"end"}, "abc|", 0},
      {"Ж|ук", {"ctrl-a"}, "<Жук|", 0},
      {"Ж|ук", {"cmd-a"}, "<Жук|", 0},
      {"a|b", {"home", "shift-right", "shift-right", "backspace"}, "|", 1},
  };
  for (const auto& c : cases) {
    FieldWindow fw;
    fw.set(c.before);
    for (auto k : c.keys) fw.keys({k});
    EXPECT_EQ(show(fw.field.get()), c.after) << c.before;
    EXPECT_EQ(fw.edits, c.edits) << c.before;
    EXPECT_EQ(fw.submits, 0);
  }
}

TEST(TextInputKeys, EnterReachesTheEnclosingView) {
  FieldWindow fw;
  fw.set("login|");
  fw.keys({"enter"});
  // The field does not handle Submit itself: the action reaches the form around it, and the text
  // stays as it was.
  EXPECT_EQ(fw.submits, 1);
  EXPECT_EQ(fw.field->text, "login");
}

TEST(TextInputKeys, BellAtTheEdgesWithoutChange) {
  FieldWindow fw;
  fw.set("|ab");
  int before = fw.h->app->bell_count();
  fw.keys({"backspace"});
  fw.set("ab|");
  fw.keys({"delete"});
  // The bell count runs on for the whole application, so it is compared with the value from
  // before. Each of the two keys with nothing to delete adds one.
  EXPECT_EQ(fw.h->app->bell_count(), before + 2);
  EXPECT_EQ(show(fw.field.get()), "ab|");
  EXPECT_EQ(fw.edits, 0);
}

TEST(TextInputKeys, BindingsAreSeventeenInTheFieldContext) {
  FieldWindow fw;
  const auto& all = fw.h->app->key_bindings();
  std::vector<std::string> ours;
  for (const auto& b : all)
    if (b.context == "TextInput")
      ours.push_back(b.keystroke.to_string() + "=" + std::string(b.action->name()));
  // There are more bindings than the thirteen action names below because some actions have two
  // keystrokes, such as ctrl-a and cmd-a for SelectAll.
  ASSERT_EQ(ours.size(), 17u);
  EXPECT_EQ(ours.front(), ui::Keystroke::parse("enter")->to_string() + "=text_input::Submit");
  EXPECT_EQ(ours.back(), ui::Keystroke::parse("end")->to_string() + "=text_input::End");
  for (auto name : {"Submit", "Backspace", "Delete", "Left", "Right", "SelectLeft", "SelectRight",
                    "SelectAll", "Paste", "Copy", "Cut", "Home", "End"}) {
    auto a = ui::build_action(std::string("text_input::") + name, nlohmann::json{{"anything", 1}});
    ASSERT_TRUE(a) << name;
    auto b = ui::build_action(std::string("text_input::") + name);
    // These actions take no parameters, so one built with an unknown JSON key must equal one built
    // without any.
    EXPECT_TRUE((*a)->equals(**b)) << name;
  }
}

TEST(TextInputClipboard, CopyCutPaste) {
  FieldWindow fw;
  auto& app = *fw.h->app;
  app.write_clipboard("прежнее");
  fw.set("ab|");
  fw.keys({"ctrl-c", "ctrl-x"});  // empty selection: the clipboard stays
  EXPECT_EQ(app.read_clipboard(), "прежнее");

  fw.set("a<Жу|к");
  fw.keys({"ctrl-c"});
  EXPECT_EQ(app.read_clipboard(), "Жу");
  EXPECT_EQ(fw.edits, 0);
  fw.keys({"ctrl-x"});
  EXPECT_EQ(show(fw.field.get()), "a|к");
  EXPECT_EQ(fw.edits, 1);

  app.write_clipboard("x\ny\r\nz\r");
  fw.keys({"ctrl-v"});
  // "\n", "\r\n" and a lone "\r" each become one space, so the pair does not give two. The whole
  // paste raises a single Edited.
  EXPECT_EQ(show(fw.field.get()), "ax y z |к");
  EXPECT_EQ(fw.edits, 2);
}

TEST(TextInputClipboard, MaskedFieldNeverGivesItsText) {
  FieldWindow fw(true, "Пароль");
  auto& app = *fw.h->app;
  app.write_clipboard("прежнее");
  fw.set("<секрет|");
  fw.keys({"ctrl-c", "ctrl-x", "cmd-c", "cmd-x"});
  EXPECT_EQ(app.read_clipboard(), "прежнее");
  // Cutting is refused as a whole: the clipboard keeps its old text and the selection is not
  // deleted either.
  EXPECT_EQ(fw.field->text, "секрет");
  EXPECT_EQ(fw.edits, 0);
  // Pasting into it works, line breaks included as spaces.
  app.write_clipboard("a\nb");
  fw.keys({"ctrl-v"});
  EXPECT_EQ(fw.field->text, "a b");
}

TEST(TextInputIme, CompositionMarksEditsAndCommits) {
  FieldWindow fw;
  fw.set("ab|");
  auto& w = fw.win();
  ASSERT_TRUE(w.has_input_handler());
  w.dispatch_text_editing("ni", 2, 0);
  EXPECT_EQ(fw.field->text, "abni");
  EXPECT_EQ(fw.field->marked, (ByteRange{2, 4}));
  EXPECT_EQ(fw.edits, 1);
  // The new composition replaces the marked bytes 2 to 4 instead of being added after them, giving
  // "abに" and not "abniに". The commit below replaces the marked text in the same way and clears
  // the mark.
  w.dispatch_text_editing("に", 1, 0);
  EXPECT_EQ(fw.field->text, "abに");
  EXPECT_EQ(fw.edits, 2);
  w.dispatch_text_input("日本");
  EXPECT_EQ(show(fw.field.get()), "ab日本|");
  EXPECT_FALSE(fw.field->marked);
  EXPECT_EQ(fw.edits, 3);
  // Typed line breaks turn into spaces like pasted ones.
  w.dispatch_text_input("\r\n");
  EXPECT_EQ(fw.field->text, "ab日本 ");
}

TEST(TextInputIme, QueriesInUtf16AndBulletsForMasked) {
  for (bool masked : {false, true}) {
    FieldWindow fw(masked);
    fw.set("a\U0001F600б|");
    auto handler = fw.win().input_handler();
    ASSERT_TRUE(handler);
    ui::Range16 actual;
    auto s = handler->text_for_range({0, 99}, actual);
    // The text is 1 + 2 + 1 = 4 UTF-16 units, since the emoji is a surrogate pair, so the request
    // for 0 to 99 is cut to 0 to 4. A masked field reports the same range but gives one bullet per
    // character, three in all.
    EXPECT_EQ(actual, (ui::Range16{0, 4}));
    EXPECT_EQ(*s, masked ? "\u2022\u2022\u2022" : "a\U0001F600б");
    EXPECT_EQ(handler->selected_text_range()->range, (ui::Range16{4, 4}));
    EXPECT_FALSE(handler->marked_text_range());
    // Units 1 to 3 are exactly the emoji. The replacement "xy" is also two units long, so the mark
    // covers 1 to 3 again; removing the mark keeps the text.
    handler->replace_and_mark_text_in_range(ui::Range16{1, 3}, "xy", std::nullopt);
    EXPECT_EQ(handler->marked_text_range(), (ui::Range16{1, 3}));
    handler->unmark_text();
    EXPECT_FALSE(handler->marked_text_range());
    EXPECT_EQ(fw.field->text, "axyб");
  }
}

TEST(TextInputIme, GeometryNeedsAFreshLayout) {
  FieldWindow fw;
  fw.set("abc|");
  auto handler = fw.win().input_handler();
  auto el = fw.h->find("box").bounds;
  auto r = handler->bounds_for_range({1, 2}, el);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->top(), el.top());
  EXPECT_GT(r->size.width, 3);
  auto line = *fw.field->line_bounds;
  // Shifts the left edge of "b" from the box passed in to the painted line, then goes half a pixel
  // inside, which is nearest to index 1.
  auto idx = handler->character_index_for_point({line.left() + r->left() - el.left() + 0.5f, line.top() + 5});
  EXPECT_EQ(idx, 1u);
  EXPECT_FALSE(handler->character_index_for_point({line.left() + 1, line.bottom() + 3}));

  // Content changed without a repaint: nothing until the next paint.
  fw.field->set_content("abcd");
  // set_content leaves the old layout on screen, and positions from it would belong to the old
  // text. The handler therefore gives no answer until draw has run.
  EXPECT_FALSE(handler->bounds_for_range({1, 2}, el));
  EXPECT_FALSE(handler->character_index_for_point({line.left() + 1, line.top() + 5}));
  fw.h->draw();
  EXPECT_TRUE(fw.win().input_handler()->bounds_for_range({1, 2}, el));
}

TEST(TextInputMouse, ClickShiftClickAndDrag) {
  FieldWindow fw;
  fw.set("абвгд|");
  auto line = *fw.field->line_bounds;
  // Takes a byte offset. Each Cyrillic letter is two bytes, so x_of(4) is the edge between "б" and
  // "в".
  auto x_of = [&](std::size_t o) { return line.left() + fw.field->layout->x_for_index(o); };
  auto down = [&](float x, float y, bool shift) {
    ui::MouseDownEvent e;
    e.position = {x, y};
    e.modifiers.shift = shift;
    fw.win().dispatch_mouse_down(e);
  };
  float y = line.top() + 10;
  down(x_of(4) + 1, y, false);
  EXPECT_EQ(show(fw.field.get()), "аб|вгд");
  ui::MouseUpEvent up;
  up.position = {x_of(4), y};
  fw.win().dispatch_mouse_up(up);
  down(x_of(8) - 1, y, true);
  EXPECT_EQ(show(fw.field.get()), "аб<вг|д");
  fw.win().dispatch_mouse_up(up);

  // A drag that leaves the field keeps selecting until the button comes up anywhere.
  down(x_of(2), y, false);
  ui::MouseMoveEvent mv;
  mv.pressed = ui::MouseButton::left;
  mv.position = {x_of(6), y};
  fw.win().dispatch_mouse_move(mv);
  EXPECT_EQ(show(fw.field.get()), "а<бв|гд");
  // Left of the line's start the position clamps to offset 0. The anchor stays at byte 2, so the
  // selection turns round and now covers only "а".
  mv.position = {x_of(0) - 5, y};
  fw.win().dispatch_mouse_move(mv);
  EXPECT_EQ(show(fw.field.get()), "|а<бвгд");
  up.position = {295, 55};
  fw.win().dispatch_mouse_up(up);
  EXPECT_FALSE(fw.field->dragging);
  // With no button pressed, and dragging cleared by the release outside the field, this move must
  // leave the selection alone.
  mv.pressed.reset();
  mv.position = {x_of(10), y};
  fw.win().dispatch_mouse_move(mv);
  EXPECT_EQ(show(fw.field.get()), "|а<бвгд");
}

TEST(TextInputMouse, PositionRules) {
  FieldWindow fw(true);
  fw.set("a\U0001F600c|");
  auto line = *fw.field->line_bounds;
  auto& f = fw.field.get();
  // A click on the second bullet's right half: after the second character.
  float second_right = line.left() + (f.layout->x_for_index(3) * 0.25f + f.layout->x_for_index(6) * 0.75f);
  // The layout is measured over bullets of three bytes each, so 3 and 6 are the edges of the
  // second one. The answer is an offset in the real text: 1 byte for "a" plus 4 for the emoji.
  EXPECT_EQ(f.index_for_position({second_right, line.top() + 10}), 5u);
  EXPECT_EQ(f.index_for_position({line.left() + 200, line.top() - 1}), 0u);
  EXPECT_EQ(f.index_for_position({line.left(), line.bottom() + 1}), f.text.size());
  // Empties the text but leaves the old layout in place. The answer must be 0, not an offset
  // beyond the end of the text.
  f.text.clear();
  EXPECT_EQ(f.index_for_position({line.left() + 20, line.top() + 10}), 0u);
}

TEST(TextInput, SetContentIsTheOwnersQuietChange) {
  FieldWindow fw;
  fw.set("a<bc|");
  int notified = 0;
  auto obs = fw.field.observe([&] { ++notified; });
  fw.field->set_content("новый");
  EXPECT_EQ(show(fw.field.get()), "новый|");
  EXPECT_EQ(fw.edits, 0);
  // Observers hear of the change once, but no Edited is raised, so an owner that reacts to Edited
  // is not called back for its own change. The old selection is dropped and the caret goes to the
  // end.
  EXPECT_EQ(notified, 1);
}

}  // namespace
