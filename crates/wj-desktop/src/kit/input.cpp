/*
 * Runs a one-line text field: keys, mouse and input method change the text, and a custom element
 * paints it. The editing itself is done by the TextBuffer base; the TextInput methods wrap it and
 * then tell the window and the observers what changed. Painting shapes the line, registers the
 * input method's handler and stores the layout and bounds in the field. Turning points into text
 * offsets and back depends on those two, so it has nothing to work with before the first paint.
 */
#include "wj_desktop/input.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "wj_desktop/theme.hpp"

namespace wj_desktop {

namespace ti = text_input;
UI_ACTION(ti::Submit);
UI_ACTION(ti::Backspace);
UI_ACTION(ti::Delete);
UI_ACTION(ti::Left);
UI_ACTION(ti::Right);
UI_ACTION(ti::SelectLeft);
UI_ACTION(ti::SelectRight);
UI_ACTION(ti::SelectAll);
UI_ACTION(ti::Paste);
UI_ACTION(ti::Copy);
UI_ACTION(ti::Cut);
UI_ACTION(ti::Home);
UI_ACTION(ti::End);

namespace {

// The input method's view of the focused field.
class FieldInput final : public ui::InputHandler {
 public:
  FieldInput(ui::Entity<TextInput> field, ui::Window& window) : field_(std::move(field)), window_(&window) {}

  // Ranges on this side count UTF-16 units, while the buffer stores bytes. The qualified call
  // picks the buffer's version, and actual reports the range the buffer says it used.
  std::optional<std::string> text_for_range(ui::Range16 range, ui::Range16& actual) override {
    Utf16Range used;
    auto s = field_->TextBuffer::text_for_range({range.start, range.end}, used);
    actual = {used.start, used.end};
    return s;
  }
  // The range is ordered from start to end, so the reversed flag is what tells which end the caret
  // is on.
  std::optional<Selection> selected_text_range() override {
    auto r = field_->selected_range();
    return Selection{{r.start, r.end}, field_->reversed};
  }
  std::optional<ui::Range16> marked_text_range() override {
    auto r = field_->marked_range();
    if (!r) return std::nullopt;
    return ui::Range16{r->start, r->end};
  }
  void unmark_text() override { field_->unmark(*window_); }
  void replace_text_in_range(std::optional<ui::Range16> range, std::string_view text) override {
    field_->replace(*window_, conv(range), text);
  }
  void replace_and_mark_text_in_range(std::optional<ui::Range16> range, std::string_view text,
                                      std::optional<ui::Range16> new_selection) override {
    field_->replace_and_mark(*window_, conv(range), text, conv(new_selection));
  }
  std::optional<ui::Bounds> bounds_for_range(ui::Range16 range, const ui::Bounds& element_bounds) override {
    return field_->bounds_for_range({range.start, range.end}, element_bounds);
  }
  std::optional<std::size_t> character_index_for_point(ui::Point p) override {
    return field_->character_index_for_point(p);
  }

 private:
  // An absent range stays absent and leaves the choice of range to the buffer, just as cut and
  // paste do.
  static std::optional<Utf16Range> conv(std::optional<ui::Range16> r) {
    if (!r) return std::nullopt;
    return Utf16Range{r->start, r->end};
  }
  ui::Entity<TextInput> field_;
  ui::Window* window_;  // the window owns this handler
};

template <class A>
std::unique_ptr<ui::Action> act() {
  return ui::make_action<A>();
}

}  // namespace

// Focus settings and the handle to itself are filled in here, so a field made another way lacks
// them.
ui::Entity<TextInput> TextInput::create(std::string_view placeholder, int tab_index, bool masked) {
  auto e = ui::make_entity<TextInput>();
  e.update([&](TextInput& f) {
    f.placeholder = std::string(placeholder);
    f.masked = masked;
    f.focus.set_tab_index(tab_index).set_tab_stop(true);
    // A weak handle, since a strong one would make the field keep itself alive.
    f.self_ = e.downgrade();
  });
  return e;
}

void TextInput::bind_keys(ui::App& app) {
  struct B {
    const char* keys;
    std::unique_ptr<ui::Action> action;
  };
  // A plain array, because the actions can only be moved and an initializer_list would offer them
  // as const. Clipboard and select-all keys are listed for both cmd and ctrl.
  B table[] = {
      {"enter", act<ti::Submit>()},
      {"backspace", act<ti::Backspace>()},
      {"delete", act<ti::Delete>()},
      {"left", act<ti::Left>()},
      {"right", act<ti::Right>()},
      {"shift-left", act<ti::SelectLeft>()},
      {"shift-right", act<ti::SelectRight>()},
      {"cmd-a", act<ti::SelectAll>()},
      {"cmd-v", act<ti::Paste>()},
      {"cmd-c", act<ti::Copy>()},
      {"cmd-x", act<ti::Cut>()},
      {"ctrl-a", act<ti::SelectAll>()},
      {"ctrl-v", act<ti::Paste>()},
      {"ctrl-c", act<ti::Copy>()},
      {"ctrl-x", act<ti::Cut>()},
      {"home", act<ti::Home>()},
      {"end", act<ti::End>()},
  };
  std::vector<ui::KeyBinding> bindings;
  for (auto& b : table) {
    // The context name must equal the key_context set in render(), or the keys won't reach the
    // field.
    auto kb = ui::KeyBinding::make(b.keys, std::move(b.action), "TextInput");
    if (!kb) {
      // A binding text of our own that does not parse: a programming error.
      std::fprintf(stderr, "text field key binding \"%s\": %s\n", b.keys, kb.error().c_str());
      std::abort();
    }
    bindings.push_back(std::move(*kb));
  }
  app.bind_keys(std::move(bindings));
}

// To be called after each caret or selection move: the window hears about it for this focus
// handle, then the observers are notified. Without an entity the window is still told.
void TextInput::selection_changed(ui::Window& w) {
  w.selection_changed(focus);
  if (auto e = entity()) e.notify();
}

// The edited flag separates a changed text from a change of marking alone. Edited goes out before
// the general notification, and the buffer must already hold the new text when this is called.
void TextInput::text_changed(ui::Window& w, bool edited) {
  w.text_changed(focus);
  auto e = entity();
  if (!e) return;
  if (edited) e.emit(Edited{});
  e.notify();
}

// Setting the text from code emits no Edited event, so a listener that writes back into the field
// doesn't trigger itself. There is no window here to inform either.
void TextInput::set_content(std::string_view s) {
  TextBuffer::set_content(s);
  if (auto e = entity()) e.notify();
}

// This and the next five methods share one pattern: the buffer moves first, then the change is
// announced, so listeners see the new position.
void TextInput::left(ui::Window& w) {
  TextBuffer::left();
  selection_changed(w);
}
void TextInput::right(ui::Window& w) {
  TextBuffer::right();
  selection_changed(w);
}
void TextInput::select_left(ui::Window& w) {
  TextBuffer::select_left();
  selection_changed(w);
}
void TextInput::select_right(ui::Window& w) {
  TextBuffer::select_right();
  selection_changed(w);
}
void TextInput::home(ui::Window& w) {
  TextBuffer::home();
  selection_changed(w);
}
void TextInput::end(ui::Window& w) {
  TextBuffer::end();
  selection_changed(w);
}
// Anchors at the start and extends to the end, which leaves the caret behind the last character.
void TextInput::select_all(ui::Window& w) {
  move_to(0);
  selection_changed(w);
  select_to(text.size());
  selection_changed(w);
}

// When the buffer answers with bell, the text is reported as unchanged: the bell rings and no
// Edited event goes out.
void TextInput::backspace(ui::Window& w) {
  if (TextBuffer::backspace() == Deleted::bell) {
    w.app().bell();
    return;
  }
  text_changed(w, true);
}

void TextInput::delete_forward(ui::Window& w) {
  if (TextBuffer::delete_forward() == Deleted::bell) {
    w.app().bell();
    return;
  }
  text_changed(w, true);
}

// copyable() decides whether there is something to copy; if not, the clipboard keeps its content.
void TextInput::copy(ui::Window& w) {
  if (auto s = copyable()) w.app().write_clipboard(*s);
}

// Goes through the same check as copy, so what can't be copied can't be cut. Replacing with an
// empty text then removes the selection.
void TextInput::cut(ui::Window& w) {
  auto s = copyable();
  if (!s) return;
  w.app().write_clipboard(*s);
  replace(w, std::nullopt, "");
}

void TextInput::paste(ui::Window& w) {
  auto s = w.app().read_clipboard();
  if (!s) return;
  // Line breaks become spaces on the way in (TextBuffer::replace).
  replace(w, std::nullopt, *s);
}

// The common route for cut, paste and committed input, so Edited is emitted in one place for
// these. It goes out even if the new text equals the old one.
void TextInput::replace(ui::Window& w, std::optional<Utf16Range> range, std::string_view s) {
  TextBuffer::replace(range, s);
  text_changed(w, true);
}

// Text still being composed also counts as an edit, so listeners of Edited see unfinished input.
void TextInput::replace_and_mark(ui::Window& w, std::optional<Utf16Range> range, std::string_view s,
                                 std::optional<Utf16Range> relative_selection) {
  TextBuffer::replace_and_mark(range, s, relative_selection);
  text_changed(w, true);
}

// The characters stay and just their marking goes, hence edited is false and no Edited event
// follows.
void TextInput::unmark(ui::Window& w) {
  marked.reset();
  text_changed(w, false);
}

void TextInput::set_selected(ui::Window& w, Utf16Range r) {
  set_selected_range(r);
  selection_changed(w);
}

// Goes from UTF-16 units to bytes, then to offsets in the displayed text, then to x positions.
// With offsets at x = 10 and 34 and an element starting at 100, the result starts at 110 and is 24
// wide. If the stored layout is for another text, the answer is none, not a stale position.
std::optional<ui::Bounds> TextInput::bounds_for_range(Utf16Range r, const ui::Bounds& element_bounds) const {
  if (!layout || layout->text() != display_text()) return std::nullopt;
  auto bytes = from_utf16(r);
  float x0 = layout->x_for_index(to_display(bytes.start));
  float x1 = layout->x_for_index(to_display(bytes.end));
  return ui::Bounds{{element_bounds.left() + x0, element_bounds.top()},
                    {x1 - x0, element_bounds.size.height}};
}

// The way back: x to display offset, to byte offset, to UTF-16 units. A point outside the painted
// line has no answer, unlike index_for_position, which maps it to an end of the text.
std::optional<std::size_t> TextInput::character_index_for_point(ui::Point p) const {
  if (!layout || !line_bounds || layout->text() != display_text()) return std::nullopt;
  if (!line_bounds->contains(p)) return std::nullopt;
  auto o = from_display(layout->closest_index_for_x(p.x - line_bounds->left()));
  return text::utf16_of(text, o);
}

// Above the line means the start and below it the end, so dragging up or down out of the field
// selects up to that end.
std::size_t TextInput::index_for_position(ui::Point p) const {
  if (text.empty() || !layout || !line_bounds) return 0;
  if (p.y < line_bounds->top()) return 0;
  if (p.y <= line_bounds->bottom())
    return from_display(layout->closest_index_for_x(p.x - line_bounds->left()));
  return text.size();
}

// With shift the selection is extended to the click; without it the caret jumps there and the old
// selection is gone. The dragging flag makes the following moves extend from this point.
void TextInput::mouse_down(ui::Window& w, ui::Point position, bool shift) {
  dragging = true;
  w.show_on_screen_keyboard();
  auto o = index_for_position(position);
  if (shift)
    select_to(o);
  else
    move_to(o);
  selection_changed(w);
}

void TextInput::mouse_move(ui::Window& w, ui::Point position) {
  // Move events also arrive with no button held, and those must not select.
  if (!dragging) return;
  select_to(index_for_position(position));
  selection_changed(w);
}

void TextInput::mouse_up() {
  dragging = false;
}

// Builds the element tree anew from the current state. The handlers hold the entity, not this
// object's address, and go through update() to reach the field.
ui::Element TextInput::render() const {
  auto e = entity();
  // Turns a member function taking a window into an action handler; the action value itself is
  // ignored.
  auto on = [e](auto method) {
    return [e, method](const auto&, ui::Window& w) { e.update([&](TextInput& f) { (f.*method)(w); }); };
  };
  auto outer = ui::div()
                   .flex()
                   .key_context("TextInput")
                   .track_focus(focus)
                   .cursor_text()
                   .text_color(ui::rgb(palette::text_primary))
                   .style(theme::ts(theme::body))
                   .w_full();
  // Submit is bound to enter but has no handler here, so the field itself does nothing on that
  // key.
  outer.on_action<ti::Backspace>(on(&TextInput::backspace));
  outer.on_action<ti::Delete>(on(&TextInput::delete_forward));
  outer.on_action<ti::Left>(on(&TextInput::left));
  outer.on_action<ti::Right>(on(&TextInput::right));
  outer.on_action<ti::SelectLeft>(on(&TextInput::select_left));
  outer.on_action<ti::SelectRight>(on(&TextInput::select_right));
  outer.on_action<ti::SelectAll>(on(&TextInput::select_all));
  outer.on_action<ti::Paste>(on(&TextInput::paste));
  outer.on_action<ti::Copy>(on(&TextInput::copy));
  outer.on_action<ti::Cut>(on(&TextInput::cut));
  outer.on_action<ti::Home>(on(&TextInput::home));
  outer.on_action<ti::End>(on(&TextInput::end));
  outer.on_mouse_down(ui::MouseButton::left, [e](const ui::MouseDownEvent& ev, ui::Window& w) {
    e.update([&](TextInput& f) { f.mouse_down(w, ev.position, ev.modifiers.shift); });
  });
  outer.on_mouse_move([e](const ui::MouseMoveEvent& ev, ui::Window& w) {
    e.update([&](TextInput& f) { f.mouse_move(w, ev.position); });
  });
  outer.on_mouse_up(ui::MouseButton::left, [e](const ui::MouseUpEvent&, ui::Window&) {
    e.update([](TextInput& f) { f.mouse_up(); });
  });
  // A button released outside the field must end the drag too, or the next move over the field
  // would go on selecting.
  outer.on_mouse_up_out(ui::MouseButton::left, [e](const ui::MouseUpEvent&, ui::Window&) {
    e.update([](TextInput& f) { f.mouse_up(); });
  });
  outer.child(ui::div().h(20).w_full().overflow_hidden().child(ui::custom(std::make_shared<TextElement>(e))));
  return outer;
}

// Works out what to paint without painting. Selection, caret and marked offsets are converted to
// the displayed text first, because they index the shaped line and not the stored text.
FieldPaint prepaint_field(const TextInput& field, const ui::Bounds& bounds, const ui::ResolvedText& style,
                          bool focused, ui::TextSystem& ts) {
  auto display = field.display_text();
  auto sel = ByteRange{field.to_display(field.selection.start), field.to_display(field.selection.end)};
  auto cursor = field.to_display(field.cursor_offset());

  const auto muted = ui::rgb(palette::text_muted);
  std::string shown;
  ui::Color colour = style.color;
  // The placeholder and the muted colour stand in for an empty text; with focus the line is shaped
  // from an empty string, leaving just the caret.
  if (display.empty()) {
    colour = muted;
    if (!focused) shown = field.placeholder;  // hidden while the field has focus
  } else {
    shown = display;
  }

  std::vector<ui::TextRun> runs;
  // Splits the line into the parts before, inside and after the marked text, the middle one
  // underlined. In "hello" with 1 to 3 marked the lengths are 1, 2 and 2; they have to add up to
  // the shown length. Empty parts are skipped.
  if (field.marked && !display.empty()) {
    auto m0 = field.to_display(field.marked->start), m1 = field.to_display(field.marked->end);
    auto add = [&](std::size_t len, bool underline) {
      if (len == 0) return;
      ui::TextRun r;
      r.len = len;
      r.color = colour;
      if (underline) r.underline = ui::Underline{1, colour};
      runs.push_back(r);
    };
    add(m0, false);
    add(m1 - m0, true);
    add(shown.size() - m1, false);
  }

  ui::Font font{style.font_family, style.font_weight};
  float size = style.font_size;
  auto line = ts.shape_line(shown, size, font, colour, runs);

  FieldPaint out{line, std::nullopt, std::nullopt, {}, colour};
  std::size_t chars = text::char_count(field.text);
  if (field.masked && chars > 0) {
    // Each bullet advances 7.8 px whatever the font: two corrections of the size.
    for (int pass = 0; pass < 2; ++pass) {
      float w = out.line.width() / float(chars);
      // Scales by the measured average: 5 bullets 40 px wide average 8, so a size of 16 becomes
      // 15.6. The second pass corrects what rounding or hinting left over, and the test avoids
      // dividing by zero.
      if (w > 0) {
        size *= 7.8f / w;
        out.line = ts.shape_line(shown, size, font, colour, runs);
      }
    }
    float cy = bounds.top() + bounds.size.height / 2 + 1;
    // A bullet takes three bytes in UTF-8, hence the step of 3. The dot is centred between the x
    // positions on either side of its bullet.
    for (std::size_t i = 0; i < chars; ++i) {
      float cx = bounds.left() + (out.line.x_for_index(3 * i) + out.line.x_for_index(3 * i + 3)) / 2;
      out.dots.push_back({{cx - 2.25f, cy - 2.25f}, {4.5f, 4.5f}});
    }
  }

  // Either a caret or a selection is returned, not both. Both use out.line, so they must come
  // after the masked resizing above.
  if (sel.empty()) {
    out.caret =
        ui::Bounds{{bounds.left() + out.line.x_for_index(cursor), bounds.top()}, {1, bounds.size.height}};
  } else {
    float x0 = out.line.x_for_index(sel.start), x1 = out.line.x_for_index(sel.end);
    out.selection = ui::Bounds{{bounds.left() + x0, bounds.top()}, {x1 - x0, bounds.size.height}};
  }
  return out;
}

// Height is fixed at one text line and doesn't depend on the content.
void TextElement::request_layout(ui::Style& style, ui::Window&) {
  style.width = ui::full();
  // The field's view sets text style 3: its line height.
  style.height = theme::line_heights[theme::body];
}

std::optional<std::string> TextElement::paint_state(const ui::Bounds&, ui::Window& w) {
  // Everything prepaint_field and paint read from the field.
  const auto& f = field_.get();
  // Anything new that prepaint_field or paint reads from the field has to be added here as well.
  // The marked flag is separate from its offsets, so no marking differs from one at 0, and the
  // text's length shows where the text ends and the placeholder begins.
  std::string s = fmt::format("{} {} {} {} {} {} {} {} {}|", f.focus.is_focused(w), f.masked, f.selection.start,
                              f.selection.end, f.reversed, f.marked.has_value(), f.marked ? f.marked->start : 0,
                              f.marked ? f.marked->end : 0, f.text.size());
  s += f.text;
  s += '\x1f';
  s += f.placeholder;
  return s;
}

// Selection goes under the text and the caret over it, so this order matters. The selection is
// painted without focus too, the caret just with it.
void TextElement::paint(const ui::Bounds& bounds, ui::PaintContext& cx) {
  auto& w = cx.window();
  auto& f = field_.get();
  bool focused = f.focus.is_focused(w);
  const auto& style = cx.text_style();
  auto fp = prepaint_field(f, bounds, style, focused, w.text_system());

  // Registered with the current bounds on each paint, which is how the input method reaches the
  // field.
  cx.handle_input(f.focus, bounds, std::make_shared<FieldInput>(field_, w));
  if (fp.selection) cx.paint_quad({*fp.selection, ui::rgba(palette::text_selection_rgba), {}, {}, {}});
  // For masked text the dots replace the glyphs; the shaped line still serves to place caret and
  // selection.
  if (!fp.dots.empty()) {
    for (const auto& d : fp.dots) cx.paint_quad({d, fp.dot_colour, ui::Corners::all(2.25f), {}, {}});
  } else {
    cx.paint_line(fp.line, bounds.origin, style.line_height);
  }
  if (focused && fp.caret) cx.paint_quad({*fp.caret, ui::rgb(palette::accent), {}, {}, {}});
  // Kept for the mouse and input method lookups, which translate positions between paints.
  f.layout = fp.line;
  f.line_bounds = bounds;
}

}  // namespace wj_desktop
