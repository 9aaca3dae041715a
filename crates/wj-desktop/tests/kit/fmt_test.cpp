/*
 * Pins the Russian text helpers against literal expected strings: no-break spaces after short
 * words and before dashes, decimal commas, room names in two case forms, lists joined with «и» and
 * the choice among three plural forms. Most tests walk a local table and print the input of a row
 * that fails. In the typo table the expected column passes through nb, which turns the visible '~'
 * into U+00A0, while the input column goes to the helper untouched.
 */
#include "wj_desktop/fmt.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wf = wj_desktop::fmt;

namespace {

// U+00A0 spelled visibly in the tables below.
std::string nb(std::string s) {
  std::string out;
  // Going byte by byte is sound because '~' is ASCII, and UTF-8 uses no ASCII byte inside a
  // multi-byte character. Cyrillic letters are therefore copied whole.
  for (char c : s) {
    if (c == '~')
      out += "\u00A0";
    else
      out += c;
  }
  return out;
}

struct TypoCase {
  const char* in;
  const char* out;  // '~' stands for U+00A0
};

TEST(Typo, BindsShortWordsAndDashes) {
  const TypoCase cases[] = {
      {"Проверка связи — 3 шага", "Проверка связи~— 3 шага"},
      {"В сети", "В~сети"},
      {"в сети", "в~сети"},
      {"ДЛЯ всех и каждого", "ДЛЯ~всех и~каждого"},
      {"Без звука", "Без~звука"},
      {"ещё раз", "ещё~раз"},
      {"Ещё разок", "Ещё~разок"},
      {"ещё два", "ещё два"},
      {"ещё Раз", "ещё Раз"},  // the next word is tested as written
      {"ещё", "ещё"},
      {"Пароль", "Пароль"},
      {"", ""},
      {"Пойдём в", "Пойдём в"},  // a listed word at the very end has nothing after it
      {"б  д", "б  д"},
      // The empty word between two spaces matches nothing; a listed word before it still binds.
      {"в  сети", "в~ сети"},
      {" в", " в"},
      {"в, и (в сети)", "в, и~(в сети)"},  // punctuation attached to a word keeps it from matching
      {"на не ни но по из за от до об во со ко к с у о и а я x",
       "на~не~ни~но~по~из~за~от~до~об~во~со~ко~к~с~у~о~и~а~я~x"},
      {"Каждый код — для одного человека.", "Каждый код~— для~одного человека."},
      {"вне сети", "вне сети"},
      {"text\twith\u00A0other spaces", "text\twith\u00A0other spaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::typo(c.in), nb(c.out)) << c.in;
}

TEST(Typo, KeepsOneSeparatorPerSpace) {
  std::string in = "  а  в — с  ";
  auto out = wf::typo(in);
  std::size_t plain = 0, bound = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ') ++plain;
    // U+00A0 is two bytes, C2 A0, so it is counted once, at its first byte. At the last index
    // compare sees one byte and cannot match.
    if (out.compare(i, 2, "\u00A0") == 0) ++bound;
  }
  // The input holds 2 + 2 + 1 + 1 + 2 = 8 spaces. Binding may change a space's kind but must not
  // merge, drop or add one, so both counts together stay 8.
  EXPECT_EQ(plain + bound, std::size_t(std::count(in.begin(), in.end(), ' ')));
}

TEST(Decimal, CommaAndRounding) {
  struct Case {
    unsigned places;
    double value;
    const char* out;
  };
  // Digits are not grouped, and zeros pad up to the asked places. The double nearest 0.0005 lies
  // slightly above it, so rounding to three places gives 0,001.
  const Case cases[] = {
      {1, 12.5, "12,5"},
      {0, 3.6, "4"},
      {0, 0.4, "0"},
      {1, 0, "0,0"},
      {1, -3.14, "-3,1"},
      {2, 1234.5, "1234,50"},
      {1, 1000000.0, "1000000,0"},
      {3, 0.0005, "0,001"},
  };
  for (const auto& c : cases) EXPECT_EQ(wf::decimal(c.places, c.value), c.out) << c.value;
}

TEST(RoomIn, DeclinesAdjectiveNamesOnly) {
  struct Case {
    const char* name;
    const char* in;
    const char* into;
  };
  // A declined name stands alone in quotes, while the others keep their form behind the noun
  // «комната». A name with a space is not declined even when it ends in "ая".
  const Case cases[] = {
      {"Общая", "«Общей»", "«Общую»"},
      {"Большая", "«Большей»", "«Большую»"},  // ш before the ending takes "ей"
      {"Свежая", "«Свежей»", "«Свежую»"},
      {"Малая переговорная", "комнате «Малая переговорная»", "комнату «Малая переговорная»"},
      {"Лобби", "комнате «Лобби»", "комнату «Лобби»"},
      {"ая", "«ой»", "«ую»"},
      {"ОБЩАЯ", "комнате «ОБЩАЯ»", "комнату «ОБЩАЯ»"},  // only the lower-case ending counts
      {"", "комнате «»", "комнату «»"},
  };
  for (const auto& c : cases) {
    auto [in, into] = wf::room_in(c.name);
    EXPECT_EQ(in, c.in) << c.name;
    EXPECT_EQ(into, c.into) << c.name;
  }
}

TEST(AndList, RussianEnumeration) {
  EXPECT_EQ(wf::and_list({}), "");
  EXPECT_EQ(wf::and_list({"Аня"}), "Аня");
  EXPECT_EQ(wf::and_list({"A", "B"}), "A и B");
  EXPECT_EQ(wf::and_list({"A", "B", "C"}), "A, B и C");
  EXPECT_EQ(wf::and_list({"Аня", "Борис", "Вера", "Глеб"}), "Аня, Борис, Вера и Глеб");
}

TEST(Plural, ThreeForms) {
  struct Case {
    std::uint64_t n;
    const char* word;
  };
  // The last digit chooses the form except for 11 to 14, which also hold after a hundred: 21 takes
  // the first form, but 111 and 112 take the third.
  const Case cases[] = {
      {0, "участников"},  {1, "участник"},     {2, "участника"},    {4, "участника"},    {5, "участников"},
      {11, "участников"}, {12, "участников"},  {14, "участников"},  {21, "участник"},    {22, "участника"},
      {101, "участник"},  {111, "участников"}, {112, "участников"}, {1004, "участника"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wf::plural(c.n, "участник", "участника", "участников"), c.word) << c.n;
  EXPECT_EQ(wf::count(3, "комната", "комнаты", "комнат"), "3 комнаты");
}

}  // namespace
