// Russian typography for user-facing text. Pure functions, no UI dependency, so the
// installer and the client share them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wj_desktop::fmt {

// Binds short words (prepositions, conjunctions, "ещё раз") to the next word and the word
// before an em dash to the dash, with U+00A0, so a wrapping paragraph never ends a line on them.
// Only single U+0020 spaces are considered; every space stays a space or becomes U+00A0.
std::string typo(std::string_view text);

// The value with exactly `places` digits after a decimal comma: decimal(1, 12.5) == "12,5".
std::string decimal(unsigned places, double value);

// The two forms of a room name after "в": {in the room, into the room}.
// "Общая" -> {"«Общей»", "«Общую»"}; "Лобби" -> {"комнате «Лобби»", "комнату «Лобби»"}.
std::pair<std::string, std::string> room_in(std::string_view name);

// "A", "A и B", "A, B и C".
std::string and_list(std::span<const std::string_view> names);
std::string and_list(std::initializer_list<std::string_view> names);

// Russian plural forms of a count: `one` for 1, 21, 101…, `few` for 2–4, 22–24…, `many`
// otherwise (0, 5–20, 11–14 included).
std::string_view plural(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);
// The count, a blank and the chosen form: "5 участников".
std::string count(std::uint64_t n, std::string_view one, std::string_view few, std::string_view many);

}  // namespace wj_desktop::fmt
