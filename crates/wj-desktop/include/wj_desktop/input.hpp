// TextInput: the single-line editable text field, as a UI entity. The editing rules live in
// TextBuffer; this adds focus, key bindings, mouse selection, the clipboard, the bell, the
// input method, and the field's layout and painting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app.hpp"
#include "ui/element.hpp"
#include "ui/entity.hpp"
#include "ui/paint.hpp"
#include "ui/text.hpp"
#include "ui/window.hpp"
#include "wj_desktop/text_buffer.hpp"

namespace wj_desktop {

// Emitted after every change of the content made through the field.
struct Edited {};

// The field's actions, bound in the key context "TextInput". Submit is left to the
// enclosing view.
namespace text_input {
#define WJ_TEXT_INPUT_ACTION(T)                                 \
  struct T {                                                    \
    static constexpr std::string_view name = "text_input::" #T; \
    friend bool operator==(const T&, const T&) { return true; } \
  }
WJ_TEXT_INPUT_ACTION(Submit);
WJ_TEXT_INPUT_ACTION(Backspace);
WJ_TEXT_INPUT_ACTION(Delete);
WJ_TEXT_INPUT_ACTION(Left);
WJ_TEXT_INPUT_ACTION(Right);
WJ_TEXT_INPUT_ACTION(SelectLeft);
WJ_TEXT_INPUT_ACTION(SelectRight);
WJ_TEXT_INPUT_ACTION(SelectAll);
WJ_TEXT_INPUT_ACTION(Paste);
WJ_TEXT_INPUT_ACTION(Copy);
WJ_TEXT_INPUT_ACTION(Cut);
WJ_TEXT_INPUT_ACTION(Home);
WJ_TEXT_INPUT_ACTION(End);
#undef WJ_TEXT_INPUT_ACTION
}  // namespace text_input

class TextInput : public TextBuffer {
 public:
  ui::FocusHandle focus;
  std::string placeholder;
  // From the last paint: the shaped display text and the line's bounds.
  std::optional<ui::ShapedLine> layout;
  std::optional<ui::Bounds> line_bounds;
  bool dragging = false;

  // An empty field, caret at 0, a tab stop with `tab_index`.
  static ui::Entity<TextInput> create(std::string_view placeholder, int tab_index, bool masked);
  // Registers the 17 key bindings of the field (context "TextInput").
  static void bind_keys(ui::App& app);

  // The owner's change: caret at the end, composition dropped; no Edited.
  void set_content(std::string_view s);

  // The actions (all but Submit).
  void left(ui::Window& w);
  void right(ui::Window& w);
  void select_left(ui::Window& w);
  void select_right(ui::Window& w);
  void home(ui::Window& w);
  void end(ui::Window& w);
  void select_all(ui::Window& w);
  void backspace(ui::Window& w);
  void delete_forward(ui::Window& w);
  void copy(ui::Window& w);
  void cut(ui::Window& w);
  void paste(ui::Window& w);

  // Input method (offsets in UTF-16 units).
  void replace(ui::Window& w, std::optional<Utf16Range> range, std::string_view s);
  void replace_and_mark(ui::Window& w, std::optional<Utf16Range> range, std::string_view s,
                        std::optional<Utf16Range> relative_selection);
  void unmark(ui::Window& w);
  void set_selected(ui::Window& w, Utf16Range r);
  std::optional<ui::Bounds> bounds_for_range(Utf16Range r, const ui::Bounds& element_bounds) const;
  std::optional<std::size_t> character_index_for_point(ui::Point p) const;

  // Mouse (left button).
  void mouse_down(ui::Window& w, ui::Point position, bool shift);
  void mouse_move(ui::Window& w, ui::Point position);
  void mouse_up();
  // The content offset under a window position, from the last paint.
  std::size_t index_for_position(ui::Point position) const;

  // The field's element: key context, focus, handlers, text style 3, and the text line.
  ui::Element render() const;

  ui::Entity<TextInput> entity() const { return self_.upgrade(); }

 private:
  void selection_changed(ui::Window& w);
  void text_changed(ui::Window& w, bool edited);
  ui::WeakEntity<TextInput> self_;
};

// What one frame of the field draws, in window coordinates.
struct FieldPaint {
  ui::ShapedLine line;
  std::optional<ui::Bounds> caret;
  std::optional<ui::Bounds> selection;
  std::vector<ui::Bounds> dots;  // masked fields: one 4.5 px round dot per character
  ui::Color dot_colour;
};

// Lays out the field's line inside `bounds` with the inherited text style.
FieldPaint prepaint_field(const TextInput& field, const ui::Bounds& bounds, const ui::ResolvedText& style,
                          bool focused, ui::TextSystem& text_system);

// The custom element that draws a field's line, caret, selection or dots.
class TextElement final : public ui::CustomElement {
 public:
  explicit TextElement(ui::Entity<TextInput> field) : field_(std::move(field)) {}
  void request_layout(ui::Style& style, ui::Window& window) override;
  void paint(const ui::Bounds& bounds, ui::PaintContext& cx) override;
  std::optional<std::string> paint_state(const ui::Bounds& bounds, ui::Window& window) override;

 private:
  ui::Entity<TextInput> field_;
};

}  // namespace wj_desktop
