/*
 * Drives TextBuffer without any window: each test builds a buffer, edits it and compares the text,
 * selection and mark. Most states are written as strings in which `|` is the caret and `<` the
 * fixed end of the selection; state() reads that form and show() writes it back. The buffer's own
 * ranges count UTF-8 bytes, while Utf16Range arguments and results count UTF-16 units, so the
 * tests use Cyrillic, kana and emoji, where the two differ. The later tests cover the conversions,
 * the cluster boundaries and the masked display.
 */
#include "wj_desktop/text_buffer.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffer_notation.hpp"

using wj_desktop::ByteRange;
using wj_desktop::TextBuffer;
using wj_desktop::Utf16Range;
namespace text = wj_desktop::text;

namespace {

using kit_test::family;
using kit_test::flag;
using kit_test::short_i;
using kit_test::show;
using kit_test::state;
using kit_test::thumbs;

using Op = std::function<void(TextBuffer&)>;
const Op left = [](TextBuffer& b) { b.left(); };
const Op right = [](TextBuffer& b) { b.right(); };
const Op sel_left = [](TextBuffer& b) { b.select_left(); };
const Op sel_right = [](TextBuffer& b) { b.select_right(); };
const Op home = [](TextBuffer& b) { b.home(); };
const Op end = [](TextBuffer& b) { b.end(); };
// Expects a real edit each time, so a key case where nothing is deleted cannot use this step or
// `del`; the bell result has its own test.
const Op backspace = [](TextBuffer& b) { EXPECT_EQ(b.backspace(), TextBuffer::Deleted::edited); };
const Op del = [](TextBuffer& b) { EXPECT_EQ(b.delete_forward(), TextBuffer::Deleted::edited); };

struct KeyCase {
  std::string before;
  std::vector<Op> ops;
  std::string after;
};

TEST(TextBuffer, KeysMoveSelectAndDelete) {
  // With a selection, a plain left or right only drops it at that edge and takes no further step:
  // "ab<cd|" goes left to "ab|cd", not to "a|bcd". Backspace and delete then remove just the
  // selection, whichever end the caret is on.
  const KeyCase cases[] = {
      // Caret at 5 of seven letters: two steps left with shift, one right, then a plain left.
      {"abcde|fg", {sel_left, sel_left}, "abc|de<fg"},
      {"abcde|fg", {sel_left, sel_left, sel_right}, "abcd|e<fg"},
      {"abcde|fg", {sel_left, sel_left, sel_right, left}, "abcd|efg"},
      {"ab<cd|", {left}, "ab|cd"},
      {"ab<cd|", {right}, "abcd|"},
      {"ab|cd<", {right}, "abcd|"},
      {"|ab", {left}, "|ab"},
      {"ab|", {right}, "ab|"},
      {"a<b|c", {home}, "|abc"},
      {"a|bc", {end}, "abc|"},
      {"при|вет", {left, left}, "п|ривет"},
      {"при|вет", {right, sel_right}, "прив<е|т"},
      {"при|вет", {backspace}, "пр|вет"},
      {"при|вет", {del}, "при|ет"},
      {"при<ве|т", {backspace}, "при|т"},
      {"при|ве<т", {del}, "при|т"},
      // Clusters of several code points are one step.
      {"a" + family + "|", {left}, "a|" + family},
      {"a|" + family + "b", {right}, "a" + family + "|b"},
      {"a" + family + "|", {backspace}, "a|"},
      {"|" + family + "b", {del}, "|b"},
      {"|" + family, {sel_right}, "<" + family + "|"},
      {thumbs + flag + "|", {left}, thumbs + "|" + flag},
      {thumbs + flag + "|", {backspace, backspace}, "|"},
      {"й" + short_i + "|", {backspace}, "й|"},
      {"й" + short_i + "|", {left}, "й|" + short_i},
  };
  for (const auto& c : cases) {
    auto b = state(c.before);
    for (const auto& op : c.ops) op(b);
    EXPECT_EQ(show(b), c.after) << "from " << c.before;
    // None of these keys may leave a composition mark behind.
    EXPECT_FALSE(b.marked);
  }
}

TEST(TextBuffer, SelectionFlipsWhenExtendedPastItsAnchor) {
  auto b = state("abc|de<fg");
  // The anchor is byte 5 and the caret 3. Moving the caret to 7 keeps the anchor, so the range
  // becomes 5 to 7 with the caret at its end.
  b.select_to(7);
  EXPECT_EQ(b.selection, (ByteRange{5, 7}));
  EXPECT_FALSE(b.reversed);
  // Back across the anchor: the range is stored in ascending order, 1 to 5, and `reversed` tells
  // that the caret is at its start.
  b.select_to(1);
  EXPECT_EQ(b.selection, (ByteRange{1, 5}));
  EXPECT_TRUE(b.reversed);
}

TEST(TextBuffer, BackspaceAtStartAndDeleteAtEndChangeNothing) {
  // The lone "|" is the empty buffer, where both directions have nothing to delete.
  for (auto s : {"|abc", "|"}) {
    auto b = state(s);
    EXPECT_EQ(b.backspace(), TextBuffer::Deleted::bell);
    EXPECT_EQ(show(b), s);
  }
  for (auto s : {"abc|", "|"}) {
    auto b = state(s);
    EXPECT_EQ(b.delete_forward(), TextBuffer::Deleted::bell);
    EXPECT_EQ(show(b), s);
  }
}

TEST(TextBuffer, BackspaceRemovesTheCompositionFirst) {
  auto b = state("ab|c");
  b.replace_and_mark(std::nullopt, "xy", std::nullopt);  // "abxy|c", xy marked
  ASSERT_EQ(b.marked, (ByteRange{2, 4}));
  // One backspace takes both marked letters; without a mark it would remove only the "y".
  EXPECT_EQ(b.backspace(), TextBuffer::Deleted::edited);
  EXPECT_EQ(show(b), "ab|c");
  EXPECT_FALSE(b.marked);
}

TEST(TextBuffer, TypingReplacesTheSelection) {
  auto b = state("a<bc|d");
  // With no range and no mark, the text goes over the selection and leaves the caret behind it.
  b.replace(std::nullopt, "Ж");
  EXPECT_EQ(show(b), "aЖ|d");
  // The selection is empty by now, so the same call simply inserts at the caret.
  b.replace(std::nullopt, family);
  EXPECT_EQ(show(b), "aЖ" + family + "|d");
}

TEST(TextBuffer, LineBreaksBecomeSpacesWhereverTextEnters) {
  struct Case {
    std::string in, out;
  };
  // A CR LF pair is matched before its single characters: "\n\r\n\r" reads as LF, CR LF, CR and
  // gives three spaces, not four.
  const Case cases[] = {
      {"a\nb\nc", "a b c"},  // a pasted text with two line feeds: two spaces
      {"a\r\nb", "a b"},     // CR LF is one break
      {"a\rb", "a b"},      {"\n\r\n\r", "   "}, {"a\n\nb", "a  b"}, {"ok", "ok"},
  };
  for (const auto& c : cases) {
    auto typed = state("|");
    typed.replace(std::nullopt, c.in);
    EXPECT_EQ(typed.text, c.out);
    // The caret follows the converted text: "a\r\nb" is four bytes going in, but the caret stops
    // at 3.
    EXPECT_EQ(typed.cursor_offset(), c.out.size());

    auto composed = state("|");
    // Composed text takes another entry point and has to be converted as well.
    composed.replace_and_mark(std::nullopt, c.in, std::nullopt);
    EXPECT_EQ(composed.text, c.out);
  }
}

TEST(TextBuffer, InvalidUtf8NeverSplitsCharacters) {
  auto b = state("|");
  // 0xFF never occurs in UTF-8, and 0xC3 opens a two byte character that does not follow.
  b.replace(std::nullopt, std::string("a\xFF\xC3", 3));
  EXPECT_EQ(b.text, "a\uFFFD\uFFFD");
  b.left();
  // Each replacement character is three bytes, so the text is 7 long and one step left from its
  // end lands on 4.
  EXPECT_EQ(b.cursor_offset(), 4u);
}

TEST(TextBuffer, CompositionMarksThenCommits) {
  auto b = state("ab|");
  b.replace_and_mark(std::nullopt, "ni", std::nullopt);
  EXPECT_EQ(b.text, "abni");
  EXPECT_EQ(b.marked, (ByteRange{2, 4}));
  EXPECT_EQ(b.marked_range(), (Utf16Range{2, 4}));
  // Without a given selection the caret goes to the end of the marked text.
  EXPECT_EQ(b.selection, (ByteRange{4, 4}));

  // The second step replaces the marked text; its selection is relative to the new text.
  b.replace_and_mark(std::nullopt, "に", Utf16Range{0, 1});
  EXPECT_EQ(b.text, "abに");
  EXPECT_EQ(b.marked, (ByteRange{2, 5}));
  // Unit range 0 to 1 covers the one new character, which is three bytes long; added to the mark's
  // start at 2 that gives 2 to 5.
  EXPECT_EQ(b.selection, (ByteRange{2, 5}));

  // A relative selection past the new text is held at its end.
  b.replace_and_mark(std::nullopt, "日本", Utf16Range{5, 9});
  EXPECT_EQ(b.text, "ab日本");
  // The new text has two units, so both 5 and 9 are held at 2, which is six bytes: 2 + 6 = 8.
  EXPECT_EQ(b.selection, (ByteRange{8, 8}));

  // Committing replaces the marked text; inserting at the caret instead would leave "日本" there
  // twice.
  b.replace(std::nullopt, "日本");
  EXPECT_EQ(show(b), "ab日本|");
  EXPECT_FALSE(b.marked);
}

TEST(TextBuffer, EmptyCompositionClearsTheMark) {
  auto b = state("ab|");
  b.replace_and_mark(std::nullopt, "x", std::nullopt);
  // Empty text removes the "x" and must leave no mark at all, rather than an empty one.
  b.replace_and_mark(std::nullopt, "", std::nullopt);
  EXPECT_EQ(show(b), "ab|");
  EXPECT_FALSE(b.marked);
}

TEST(TextBuffer, ExplicitUtf16RangesLandOnCharacters) {
  const std::string smile = "\U0001F600";
  struct Case {
    std::string before;
    Utf16Range range;
    std::string insert, after;
  };
  // An explicit range wins over the caret in `before`, and the caret ends up behind the inserted
  // text. The emoji is two units, so {0, 2} covers exactly it; 99 is held at the end of the text.
  const Case cases[] = {
      {smile + "b|", {0, 2}, "a", "a|b"},
      {smile + "b|", {1, 1}, "a", smile + "a|b"},  // inside a surrogate pair: after the character
      {"ab|", {1, 99}, "Я", "aЯ|"},
      {"abc|", {2, 1}, "", "a|c"},  // ends in the wrong order are put in order
  };
  for (const auto& c : cases) {
    auto b = state(c.before);
    b.replace(c.range, c.insert);
    EXPECT_EQ(show(b), c.after) << c.before;
  }
}

TEST(Utf16, OffsetsBothWays) {
  const std::string s = "aп\U0001F600b";  // 1 + 2 + 4 + 1 bytes; 1 + 1 + 2 + 1 units
  // Offsets past the end are held at the total, so byte 100 gives 5 units.
  const std::pair<std::size_t, std::size_t> byte_to_u16[] = {{0, 0}, {1, 1}, {3, 2},
                                                             {7, 4}, {8, 5}, {100, 5}};
  for (auto [b, u] : byte_to_u16) EXPECT_EQ(text::utf16_of(s, b), u) << b;
  // Unit 3 lies between the halves of the emoji and moves forward to its end, byte 7, the same as
  // unit 4.
  const std::pair<std::size_t, std::size_t> u16_to_byte[] = {{0, 0}, {1, 1}, {2, 3}, {3, 7},
                                                             {4, 7}, {5, 8}, {9, 8}};
  for (auto [u, b] : u16_to_byte) EXPECT_EQ(text::byte_of_utf16(s, u), b) << u;
}

TEST(Graphemes, ClusterStarts) {
  // The end of the text counts as a boundary too, so the list is never empty and "ab" gives three
  // entries.
  EXPECT_EQ(text::cluster_starts(""), (std::vector<std::size_t>{0}));
  EXPECT_EQ(text::cluster_starts("ab"), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(text::cluster_starts(family), (std::vector<std::size_t>{0, family.size()}));
  EXPECT_EQ(text::cluster_starts("a" + short_i), (std::vector<std::size_t>{0, 1, 1 + short_i.size()}));
  // The flag and the thumb are two code points of four bytes each, and each pair forms one
  // cluster.
  EXPECT_EQ(text::cluster_starts(flag + thumbs), (std::vector<std::size_t>{0, 8, 16}));
  // At either end of the text the search stays where it is.
  EXPECT_EQ(text::prev_boundary("abc", 0), 0u);
  EXPECT_EQ(text::next_boundary("abc", 3), 3u);
}

TEST(Masked, DisplayIsBulletsAndOffsetsMapByCharacter) {
  auto b = state("пa" + family + "|", true);
  // п, a and the seven code points of the family emoji: nine characters.
  EXPECT_EQ(b.display_text().size(), 27u);
  EXPECT_EQ(b.display_text().substr(0, 3), "\u2022");
  EXPECT_EQ(b.to_display(0), 0u);
  // Byte 2 is behind the two byte "п", hence one bullet or 3 display bytes; byte 3 is behind "a"
  // as well, hence 6.
  EXPECT_EQ(b.to_display(2), 3u);
  EXPECT_EQ(b.to_display(3), 6u);
  EXPECT_EQ(b.from_display(3), 2u);
  EXPECT_EQ(b.from_display(5), 2u);  // inside a bullet: the character before it
  EXPECT_EQ(b.from_display(6), 3u);
  EXPECT_EQ(b.from_display(999), b.text.size());

  // Unmasked text is shown as it is, and offsets pass through unchanged.
  auto plain = state("abc|");
  EXPECT_EQ(plain.display_text(), "abc");
  EXPECT_EQ(plain.to_display(2), 2u);
  EXPECT_EQ(plain.from_display(2), 2u);
}

TEST(Masked, NothingToCopyAndQueriesSeeBullets) {
  auto b = state("<пароль|", true);
  // The whole text is selected here, so it is the masking that refuses the copy.
  EXPECT_FALSE(b.copyable());
  Utf16Range actual;
  EXPECT_EQ(b.text_for_range({1, 3}, actual), "\u2022\u2022");
  EXPECT_EQ(actual, (Utf16Range{1, 3}));
  // The range is cut to the six characters there are, and `actual` reports what was really
  // returned.
  EXPECT_EQ(b.text_for_range({0, 100}, actual), "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(actual, (Utf16Range{0, 6}));

  auto plain = state("<пароль|");
  EXPECT_EQ(plain.copyable(), "пароль");
  EXPECT_EQ(plain.text_for_range({1, 3}, actual), "ар");
  // Without a selection there is nothing to copy in plain text either.
  EXPECT_FALSE(state("ab|").copyable());
}

TEST(TextBuffer, SetContentAndSelectedRange) {
  auto b = state("a|bc<");
  b.replace_and_mark(std::nullopt, "x", std::nullopt);
  // New content drops the mark and puts the caret at the end: five Cyrillic letters of two bytes
  // each, so 10.
  b.set_content("новый");
  EXPECT_EQ(b.text, "новый");
  EXPECT_EQ(b.selection, (ByteRange{10, 10}));
  EXPECT_FALSE(b.marked);

  // Units 1 to 3 become bytes 2 to 6, and reading the range back gives the same units.
  b.set_selected_range({1, 3});
  EXPECT_EQ(b.selection, (ByteRange{2, 6}));
  EXPECT_FALSE(b.reversed);
  EXPECT_EQ(b.selected_range(), (Utf16Range{1, 3}));
  EXPECT_EQ(b.utf16_length(), 5u);
}

}  // namespace
