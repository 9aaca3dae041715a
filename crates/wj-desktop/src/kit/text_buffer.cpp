/*
 * Edits a UTF-8 string whose selection and marked range are kept as byte offsets. The free
 * functions walk the text one sequence at a time to convert between bytes, characters and UTF-16
 * units, and Pango supplies the places where a cursor may stand. Cursor keys and deletions pick
 * such a boundary and pass it to move_to or select_to; deletions then go through replace. The
 * selection keeps its start at or before its end, and `reversed` tells that the start is the end
 * being moved. When the buffer is masked, each character is displayed as a bullet and offsets must
 * pass through to_display and from_display.
 */
#include "wj_desktop/text_buffer.hpp"

#include <algorithm>

#include <glib.h>
#include <pango/pango.h>

namespace wj_desktop {
namespace text {
namespace {

// Length of the UTF-8 sequence that starts with byte b (valid text assumed).
std::size_t seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  if ((b >> 3) == 0x1E) return 4;
  // A byte that cannot start a sequence counts as one, so the loops built on this function still
  // advance.
  return 1;
}

}  // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += seq_len(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

std::size_t byte_len_of_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += seq_len(static_cast<unsigned char>(s[i]));
  // A sequence cut off at the end of the text can carry i past it, hence the clamp.
  return std::min(i, s.size());
}

// Four-byte sequences are surrogate pairs in UTF-16 and count as two units; shorter ones count as
// one. For a text of 1, 2 and 4 byte characters, byte 3 gives 2 and byte 7 gives 4.
std::size_t utf16_of(std::string_view s, std::size_t byte) {
  std::size_t u = 0;
  for (std::size_t i = 0; i < s.size() && i < byte;) {
    auto l = seq_len(static_cast<unsigned char>(s[i]));
    u += l == 4 ? 2 : 1;
    i += l;
  }
  return u;
}

// A position inside a surrogate pair moves to the end of that character. With a 1 byte and a 4
// byte character, unit 2 gives byte 5, not a byte within the sequence.
std::size_t byte_of_utf16(std::string_view s, std::size_t u16) {
  std::size_t u = 0, i = 0;
  while (i < s.size() && u < u16) {
    auto l = seq_len(static_cast<unsigned char>(s[i]));
    u += l == 4 ? 2 : 1;
    i += l;
  }
  return std::min(i, s.size());
}

// Returns the cursor positions as ascending byte offsets, with the start and the end of the text
// included. A combining mark does not begin a new one: "e" followed by a 2 byte accent gives 0 and
// 3.
std::vector<std::size_t> cluster_starts(std::string_view s) {
  std::vector<std::size_t> out;
  if (s.empty()) {
    out.push_back(0);
    return out;
  }
  auto chars = char_count(s);
  // Pango fills one entry per character plus one for the position after the last.
  std::vector<PangoLogAttr> attrs(chars + 1);
  pango_get_log_attrs(s.data(), static_cast<int>(s.size()), -1, pango_language_from_string("ru"),
                      attrs.data(), static_cast<int>(attrs.size()));
  std::size_t byte = 0;
  for (std::size_t c = 0; c <= chars; ++c) {
    if (attrs[c].is_cursor_position || c == 0 || c == chars) out.push_back(byte);
    if (c < chars) byte += seq_len(static_cast<unsigned char>(s[byte]));
  }
  return out;
}

// The list of boundaries is rebuilt on each call, so the cost grows with the whole text. At offset
// 0 the result is 0.
std::size_t prev_boundary(std::string_view s, std::size_t o) {
  std::size_t best = 0;
  for (auto b : cluster_starts(s))
    if (b < o) best = b;
  return best;
}

std::size_t next_boundary(std::string_view s, std::size_t o) {
  for (auto b : cluster_starts(s))
    if (b > o) return b;
  return s.size();
}

std::string valid_utf8(std::string_view s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return std::string(s);
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  // GLib returns a newly allocated string, so it is copied before being freed.
  std::string out = v;
  g_free(v);
  return out;
}

// Each line break becomes one space, and "\r\n" counts as a single break: "a\r\nb" gives "a b".
// UTF-8 is repaired last, so the result can differ in length from the input.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += ' ';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return valid_utf8(out);
}

}  // namespace text

std::string TextBuffer::display_text() const {
  if (!masked) return text;
  std::string out;
  auto n = text::char_count(text);
  // The bullet takes 3 bytes in UTF-8, the same factor that to_display and from_display use.
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += "\u2022";
  return out;
}

// Two Cyrillic letters take 4 bytes; offset 2, after the first, becomes 3, after the first bullet.
std::size_t TextBuffer::to_display(std::size_t o) const {
  if (!masked) return o;
  return 3 * text::char_count(std::string_view(text).substr(0, std::min(o, text.size())));
}

// The division rounds down, so an offset inside a bullet maps to the start of its character.
std::size_t TextBuffer::from_display(std::size_t d) const {
  if (!masked) return std::min(d, text.size());
  return text::byte_len_of_chars(text, d / 3);
}

Utf16Range TextBuffer::to_utf16(ByteRange r) const {
  return {text::utf16_of(text, r.start), text::utf16_of(text, r.end)};
}

ByteRange TextBuffer::from_utf16(Utf16Range r) const {
  auto a = text::byte_of_utf16(text, r.start), b = text::byte_of_utf16(text, r.end);
  return {std::min(a, b), std::max(a, b)};
}

void TextBuffer::move_to(std::size_t o) {
  selection = {o, o};
  reversed = false;
}

void TextBuffer::select_to(std::size_t o) {
  if (reversed)
    selection.start = o;
  else
    selection.end = o;
  // Dragging the moving end past the fixed one swaps them. With {2, 5} and `reversed` false,
  // selecting to 1 gives {2, 1}, then {1, 2} with `reversed` true, and 2 remains the anchor.
  if (selection.end < selection.start) {
    std::swap(selection.start, selection.end);
    reversed = !reversed;
  }
}

void TextBuffer::set_content(std::string_view s) {
  text = text::valid_utf8(s);
  selection = {text.size(), text.size()};
  marked.reset();
}

// With a selection, the key only collapses it to its left edge; right() does the same at the other
// edge.
void TextBuffer::left() {
  if (selection.empty())
    move_to(prev_boundary(cursor_offset()));
  else
    move_to(selection.start);
}

void TextBuffer::right() {
  if (selection.empty())
    move_to(next_boundary(selection.end));
  else
    move_to(selection.end);
}

void TextBuffer::select_left() {
  select_to(prev_boundary(cursor_offset()));
}
void TextBuffer::select_right() {
  select_to(next_boundary(cursor_offset()));
}

TextBuffer::Deleted TextBuffer::backspace() {
  if (selection.empty()) {
    auto prev = prev_boundary(cursor_offset());
    // No boundary before the cursor means that there is nothing to delete; the text stays as it is
    // and the caller is told through Deleted::bell.
    if (prev == cursor_offset()) return Deleted::bell;
    select_to(prev);
  }
  replace(std::nullopt, "");
  return Deleted::edited;
}

TextBuffer::Deleted TextBuffer::delete_forward() {
  if (selection.empty()) {
    auto next = next_boundary(cursor_offset());
    if (next == cursor_offset()) return Deleted::bell;
    select_to(next);
  }
  replace(std::nullopt, "");
  return Deleted::edited;
}

// Masked text is withheld even when selected.
std::optional<std::string> TextBuffer::copyable() const {
  if (masked || selection.empty()) return std::nullopt;
  return text.substr(selection.start, selection.end - selection.start);
}

// An explicit range wins, then the marked text, then the selection. A new composition step
// therefore replaces the previous one.
ByteRange TextBuffer::edit_range(std::optional<Utf16Range> range) const {
  if (range) return from_utf16(*range);
  if (marked) return *marked;
  return selection;
}

void TextBuffer::replace(std::optional<Utf16Range> range, std::string_view s) {
  auto r = edit_range(range);
  auto in = text::one_line(s);
  text = text.substr(0, r.start) + in + text.substr(r.end);
  // The caret is placed by the length of the cleaned text, since one_line may have changed it.
  auto caret = r.start + in.size();
  selection = {caret, caret};
  reversed = false;
  marked.reset();
}

// Works like replace, but leaves the inserted text marked so that the next edit without a range
// replaces it. Empty input removes the mark.
void TextBuffer::replace_and_mark(std::optional<Utf16Range> range, std::string_view s,
                                  std::optional<Utf16Range> relative_selection) {
  auto r = edit_range(range);
  auto in = text::one_line(s);
  text = text.substr(0, r.start) + in + text.substr(r.end);
  if (in.empty())
    marked.reset();
  else
    marked = ByteRange{r.start, r.start + in.size()};
  if (relative_selection) {
    // The requested selection counts UTF-16 units from the start of the inserted text. It is
    // clamped to that text, shifted by start16 and converted against the already updated buffer.
    // After one Cyrillic letter, r.start is 2 but start16 is 1, so a relative 1 means unit 2 of
    // the whole text.
    auto start16 = text::utf16_of(text, r.start);
    auto len16 = text::utf16_of(in, in.size());
    auto a = text::byte_of_utf16(text, start16 + std::min(relative_selection->start, len16));
    auto b = text::byte_of_utf16(text, start16 + std::min(relative_selection->end, len16));
    selection = {std::min(a, b), std::max(a, b)};
  } else {
    auto caret = r.start + in.size();
    selection = {caret, caret};
  }
  reversed = false;
}

std::string TextBuffer::text_for_range(Utf16Range range, Utf16Range& actual) const {
  auto r = from_utf16(range);
  // Reports the range really used, after its ends were ordered and moved to whole characters.
  actual = to_utf16(r);
  if (masked) {
    std::string bullets;
    auto n = text::char_count(std::string_view(text).substr(r.start, r.end - r.start));
    for (std::size_t i = 0; i < n; ++i) bullets += "\u2022";
    return bullets;
  }
  return text.substr(r.start, r.end - r.start);
}

std::optional<Utf16Range> TextBuffer::marked_range() const {
  if (!marked) return std::nullopt;
  return to_utf16(*marked);
}

void TextBuffer::set_selected_range(Utf16Range r) {
  selection = from_utf16(r);
  reversed = false;
}

}  // namespace wj_desktop
