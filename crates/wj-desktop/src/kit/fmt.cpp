/*
 * Builds Russian interface text from UTF-8 strings: spacing that keeps words together at line
 * ends, decimal commas, case endings for room names, joined lists and number agreement. The
 * functions hold no state, and count and the list overload build on plural and the span version.
 * Suffix and word checks compare bytes, so they rely on the literals and the input being encoded
 * the same way.
 */
#include "wj_desktop/fmt.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

namespace wj_desktop::fmt {
namespace {

constexpr std::string_view nbsp = "\u00A0";
constexpr std::string_view em_dash = "\u2014";

// Kept in lower case, since typo() lowers a word before looking it up.
constexpr std::array<std::string_view, 23> short_words = {
    "в",  "к",  "с",  "у",  "о",  "и",  "а",  "я",  "на", "не",  "ни",  "но",
    "по", "из", "за", "от", "до", "об", "во", "со", "ко", "для", "без",
};

bool is_short_word(std::string_view lower) {
  for (auto w : short_words)
    if (w == lower) return true;
  return false;
}

std::string lower(std::string_view word) {
  gchar* l = g_utf8_strdown(word.data(), static_cast<gssize>(word.size()));
  std::string out = l ? l : "";
  g_free(l);
  return out;
}

}  // namespace

// Splits at single spaces and joins again, choosing a plain or no-break space for each gap. Two
// spaces in a row yield an empty word, so the spacing count survives.
std::string typo(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t from = 0;
  for (;;) {
    auto sp = text.find(' ', from);
    if (sp == std::string_view::npos) {
      words.push_back(text.substr(from));
      break;
    }
    words.push_back(text.substr(from, sp - from));
    from = sp + 1;
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    out += words[i];
    if (i + 1 == words.size()) break;
    auto next = words[i + 1];
    bool bind = false;
    // The dash is tied to the word before it, so a line can't begin with a dash.
    if (next == em_dash) {
      bind = true;
    } else {
      auto l = lower(words[i]);
      bind = is_short_word(l) || (l == "ещё" && next.starts_with("раз"));
    }
    out += bind ? nbsp : std::string_view(" ");
  }
  return out;
}

std::string decimal(unsigned places, double value) {
  auto s = ::fmt::format("{:.{}f}", value, places);
  for (auto& c : s)
    if (c == '.') c = ',';
  return s;
}

// Returns the form for "in" a room, then the one for "into" it. A single word in "ая" is declined:
// "Общая" gives «Общей» and «Общую», "Красная" gives «Красной» and «Красную». Other names stay
// unchanged behind the word for room.
std::pair<std::string, std::string> room_in(std::string_view name) {
  constexpr std::string_view aya = "ая";
  if (name.find(' ') == std::string_view::npos && name.size() >= 4 && name.ends_with(aya)) {
    auto stem = name.substr(0, name.size() - aya.size());
    bool hushing = false;
    for (std::string_view h : {"ж", "ц", "ч", "ш", "щ"}) hushing = hushing || stem.ends_with(h);
    return {::fmt::format("«{}{}»", stem, hushing ? "ей" : "ой"), ::fmt::format("«{}ую»", stem)};
  }
  return {::fmt::format("комнате «{}»", name), ::fmt::format("комнату «{}»", name)};
}

// Three names give "a, b и c", with no comma before the last; one name comes back alone and none
// gives an empty string.
std::string and_list(std::span<const std::string_view> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return std::string(names[0]);
  std::string out;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  out += " и ";
  out += names.back();
  return out;
}

std::string and_list(std::initializer_list<std::string_view> names) {
  return and_list(std::span<const std::string_view>(names.begin(), names.size()));
}

// The last digit decides, except for 11 to 14: 21 takes one, 22 takes few, but 11, 12 and 111 take
// many.
std::string_view plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  auto d = n % 10, h = n % 100;
  if (d == 1 && h != 11) return one;
  if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return few;
  return many;
}

std::string count(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many) {
  return ::fmt::format("{} {}", n, plural(n, one, few, many));
}

}  // namespace wj_desktop::fmt
