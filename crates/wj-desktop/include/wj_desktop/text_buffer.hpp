// The editing state of a single-line text field: content, selection, composition and the
// offset conversions the input method needs. No UI dependency: `TextInput` wraps it with the
// window's focus, clipboard, bell and repaint bookkeeping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wj_desktop {

// A byte range into UTF-8 text, start <= end, both on character boundaries.
struct ByteRange {
  std::size_t start = 0, end = 0;
  bool empty() const { return start == end; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A range in UTF-16 code units, as input methods count.
struct Utf16Range {
  std::size_t start = 0, end = 0;
  friend bool operator==(const Utf16Range&, const Utf16Range&) = default;
};

namespace text {

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// Byte length of the first n characters (the whole length when there are fewer).
std::size_t byte_len_of_chars(std::string_view s, std::size_t n);
// UTF-16 offset of a byte offset; past the end gives the total.
std::size_t utf16_of(std::string_view s, std::size_t byte);
// Byte offset of a UTF-16 offset, always on a character boundary; past the end gives the length.
std::size_t byte_of_utf16(std::string_view s, std::size_t u16);
// Starts of the extended grapheme clusters (Pango's cursor positions), the text's length included.
std::vector<std::size_t> cluster_starts(std::string_view s);
// The largest cluster start below o (0 when none) and the smallest above o (the length when none).
std::size_t prev_boundary(std::string_view s, std::size_t o);
std::size_t next_boundary(std::string_view s, std::size_t o);
// Text that enters a single-line field: CR LF, CR and LF each become one space, and bytes that
// are not UTF-8 become U+FFFD.
std::string one_line(std::string_view s);
// Bytes that are not UTF-8 become U+FFFD; everything else stays.
std::string valid_utf8(std::string_view s);

}  // namespace text

class TextBuffer {
 public:
  std::string text;
  ByteRange selection;
  bool reversed = false;  // the caret is the selection's start
  std::optional<ByteRange> marked;
  bool masked = false;

  // The caret: the selection's active end.
  std::size_t cursor_offset() const { return reversed ? selection.start : selection.end; }
  // What the field shows: one "•" per character when masked, else the text.
  std::string display_text() const;
  std::size_t to_display(std::size_t content_offset) const;
  std::size_t from_display(std::size_t display_offset) const;
  Utf16Range to_utf16(ByteRange r) const;
  // Ends are put in order and land on character boundaries inside the text.
  ByteRange from_utf16(Utf16Range r) const;
  std::size_t prev_boundary(std::size_t o) const { return text::prev_boundary(text, o); }
  std::size_t next_boundary(std::size_t o) const { return text::next_boundary(text, o); }

  void move_to(std::size_t o);
  void select_to(std::size_t o);
  // Owner's change: caret at the end, no composition.
  void set_content(std::string_view s);

  // Caret and selection movement.
  void left();
  void right();
  void select_left();
  void select_right();
  void home() { move_to(0); }
  void end() { move_to(text.size()); }

  enum class Deleted { nothing, bell, edited };
  // Backspace and Delete: select the cluster before or after an empty selection, then remove
  // the composition or the selection. At the start (Backspace) or end (Delete) nothing changes
  // and the caller rings the bell.
  Deleted backspace();
  Deleted delete_forward();

  // The selected text for the clipboard; nothing when masked or when the selection is empty.
  std::optional<std::string> copyable() const;

  // Input-method edits. Without a range they replace the composition, else the selection.
  // Line breaks in `s` become spaces.
  void replace(std::optional<Utf16Range> range, std::string_view s);
  void replace_and_mark(std::optional<Utf16Range> range, std::string_view s,
                        std::optional<Utf16Range> relative_selection);

  // Input-method queries, in UTF-16 units. Masked fields answer with bullets.
  std::string text_for_range(Utf16Range range, Utf16Range& actual) const;
  Utf16Range selected_range() const { return to_utf16(selection); }
  std::optional<Utf16Range> marked_range() const;
  std::size_t utf16_length() const { return text::utf16_of(text, text.size()); }
  void set_selected_range(Utf16Range r);

 private:
  ByteRange edit_range(std::optional<Utf16Range> range) const;
};

}  // namespace wj_desktop
