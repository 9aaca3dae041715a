// Field states written as text with markers, for tables of editing cases: "|" is the caret,
// "<" the selection's other end. "ab<cd|" is 2..4 with the caret at its end; "ab|cd<" is 2..4
// reversed.
#pragma once

#include <algorithm>
#include <string>

#include "wj_desktop/text_buffer.hpp"

namespace kit_test {

inline const std::string family =
    "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // one cluster
inline const std::string thumbs = "\U0001F44D\U0001F3FD";          // with a skin tone
inline const std::string flag = "\U0001F1F7\U0001F1FA";
inline const std::string short_i = "\u0438\u0306";  // и + combining breve

inline void set_state(wj_desktop::TextBuffer& b, const std::string& s) {
  b.text.clear();
  b.marked.reset();
  std::size_t caret = 0, anchor = std::string::npos;
  for (char c : s) {
    if (c == '|')
      caret = b.text.size();
    else if (c == '<')
      anchor = b.text.size();
    else
      b.text += c;
  }
  if (anchor == std::string::npos) anchor = caret;
  b.selection = {std::min(caret, anchor), std::max(caret, anchor)};
  b.reversed = caret < anchor;
}

inline wj_desktop::TextBuffer state(const std::string& s, bool masked = false) {
  wj_desktop::TextBuffer b;
  b.masked = masked;
  set_state(b, s);
  return b;
}

inline std::string show(const wj_desktop::TextBuffer& b) {
  std::string out;
  auto caret = b.cursor_offset();
  auto other = b.reversed ? b.selection.end : b.selection.start;
  for (std::size_t i = 0; i <= b.text.size(); ++i) {
    if (i == caret) out += '|';
    if (i == other && other != caret) out += '<';
    if (i < b.text.size()) out += b.text[i];
  }
  return out;
}

}  // namespace kit_test
