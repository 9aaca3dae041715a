/*
 * Checks the text styles by laying text out in a Harness window, finding each element by its id
 * and reading its resolved style, text and box. `theme::t` gives a single line with its text
 * untouched, while `theme::p` gives wrapping text with short words bound to the next. The wrapping
 * is also measured directly with the window's text system, and a golden image covers the look of
 * each style.
 */
#include "wj_desktop/theme.hpp"

#include <gtest/gtest.h>

#include "kit_support.hpp"
#include "ui/text.hpp"

using namespace wj_desktop;
using kit_test::Harness;

namespace {

TEST(Theme, StylesAsTabled) {
  struct Row {
    std::uint8_t style;
    float size, line;
    int weight;
  };
  const Row rows[] = {{theme::display, 28, 36, 600},       {theme::headline, 20, 28, 600},
                      {theme::heading, 16, 24, 600},       {theme::body, 14, 20, 400},
                      {theme::body_medium, 14, 20, 500},   {theme::caption, 12, 16, 400},
                      {theme::caption_medium, 12, 16, 500}};
  Harness h({480, 400}, [&](ui::Window&) {
    auto col = ui::div().flex_col().items_start().bg(ui::rgb(palette::window));
    for (const auto& r : rows) col.child(theme::t(r.style, palette::text_primary, "Ж").id("s", r.style));
    return col;
  });
  // The column has no gap, so each line starts where the line heights before it end: 0, 36, 64 and
  // so on.
  float y = 0;
  for (const auto& r : rows) {
    auto e = h.find(ui::ElementId("s", r.style));
    EXPECT_EQ(e.text_style.font_size, r.size) << int(r.style);
    EXPECT_EQ(e.text_style.line_height, r.line) << int(r.style);
    EXPECT_EQ(e.text_style.font_weight, r.weight) << int(r.style);
    // A box as high as the line height means the text took exactly one line, with nothing added
    // around it.
    EXPECT_EQ(e.bounds.size.height, r.line) << int(r.style);
    EXPECT_EQ(e.bounds.top(), y) << int(r.style);
    y += r.line;
  }
}

TEST(Theme, LineIsOneUnchangedLineInItsColour) {
  // Holds a dash and short words, which a paragraph would bind to their neighbours, and is far too
  // long for the 60 wide column.
  const std::string long_text = "Проверка связи — в три шага и без ошибок";
  Harness h({120, 100}, [&](ui::Window&) {
    return ui::div()
        .flex_col()
        .w(60)
        .child(theme::t(6, 0xA6B0C0, "Tavrin").id("name"))
        .child(theme::t(3, 0xE9EDF3, long_text).id("long"))
        .child(theme::t(5, 0xE9EDF3, "").id("empty"))
        .child(theme::p(1, 0xE9EDF3, "").id("empty-para"));
  });
  auto name = h.find("name");
  EXPECT_EQ(name.text, "Tavrin");
  EXPECT_EQ(name.text_style.font_size, 12);
  EXPECT_EQ(name.text_style.line_height, 16);
  EXPECT_EQ(name.text_style.font_weight, 500);
  EXPECT_EQ(name.text_style.color, ui::rgb(0xA6B0C0));

  // No no-break spaces, no wrapping however narrow the box.
  auto line = h.find("long");
  EXPECT_EQ(line.text, long_text);
  EXPECT_EQ(line.text_style.white_space, ui::WhiteSpace::nowrap);
  EXPECT_EQ(line.bounds.size.height, 20);

  // Empty text still takes up one line of its style, 16 for style 5 and 28 for style 1, so the
  // layout does not jump when text arrives.
  EXPECT_EQ(h.find("empty").bounds.size.height, 16);
  EXPECT_EQ(h.find("empty-para").bounds.size.height, 28);
}

TEST(Theme, ParagraphKeepsShortWordsWithTheNextWord) {
  Harness h({400, 200}, [&](ui::Window&) {
    return ui::div().child(theme::p(3, 0xA6B0C0, "Тест с собеседниками").id("para"));
  });
  auto para = h.find("para");
  // Only the space after "с" is bound; the one before it stays an ordinary space where the line
  // may break.
  EXPECT_EQ(para.text, "Тест с\u00A0собеседниками");
  EXPECT_EQ(para.text_style.white_space, ui::WhiteSpace::normal);
  EXPECT_EQ(para.text_style.color, ui::rgb(0xA6B0C0));

  // Squeezed to just the width of "Тест с", a plain space would leave "с" at the end of the
  // first line; the bound one carries it to the second with its word.
  auto& ts = h.win().text_system();
  // Size and line height are those of style 3, so that the widths measured below fit the
  // paragraph's text.
  ui::ResolvedText style;
  style.font_size = 14;
  style.line_height = 20;
  auto head = ts.measure("Тест с", style, std::nullopt);
  auto word = ts.measure("собеседниками", style, std::nullopt);
  auto with_word = ts.measure("с собеседниками", style, std::nullopt);
  // One unit of slack keeps rounding from breaking "Тест с" itself.
  auto bound = ts.measure(para.text, style, head.size.width + 1);
  auto plain = ts.measure("Тест с собеседниками", style, head.size.width + 1);
  EXPECT_EQ(plain.lines, 2);
  // The plain text breaks behind "с", so its wider line is either "Тест с" or the long word alone.
  EXPECT_NEAR(plain.size.width, std::max(head.size.width, word.size.width), 0.5);
  EXPECT_EQ(bound.lines, 2);
  // The bound text breaks behind "Тест", so its second line is as wide as "с собеседниками".
  EXPECT_NEAR(bound.size.width, with_word.size.width, 0.5);
}

TEST(Theme, GoldenTextStyles) {
  Harness h({520, 200}, [](ui::Window&) {
    auto col = ui::div().size_full().flex_col().gap(2).padding(8).bg(ui::rgb(palette::window));
    const char* samples[] = {
        "Настройки",        "Друзья не в сети",     "Комнаты сервера", "Ваш пароль — для входа",
        "Пригласить друга", "Осталось 3 кода из 5", "Громкость 75 %"};
    // `samples` is indexed by style and must have an entry for each one up to `style_count`. Even
    // styles use the primary colour, odd ones the secondary.
    for (std::uint8_t s = 0; s < theme::style_count; ++s)
      col.child(
          theme::t(s, s % 2 ? palette::text_secondary : palette::text_primary, samples[s]).id("style", s));
    return col;
  });
  auto img = h.draw();
  std::vector<ui::ElementId> lines;
  // Each line is its own region, so a mismatch can be traced to one style.
  for (std::uint8_t s = 0; s < theme::style_count; ++s) lines.emplace_back("style", s);
  EXPECT_TRUE(kit_test::matches_golden(img, "text-styles", h.regions(lines)));
}

}  // namespace
