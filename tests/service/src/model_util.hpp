// What the model's route files share: answers, body fields and the rules for names.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "model.hpp"

namespace wj_test::model_util {

// Builds HTTP answers as Reply values, and reads and checks the JSON fields that requests carry.
// Field readers such as str and name_field turn a missing or wrong field into an empty result or a
// ready answer, so a handler can return early. The refusals all go through error, which gives them
// one JSON shape with a code and a message. The functions defined here keep no state, and by_order
// hands out pointers into the caller's own map.
std::string time_text(std::chrono::system_clock::time_point t);

inline std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

inline std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Counts code points by skipping continuation bytes (10xxxxxx): the two bytes C3 A9 count as one.
// The text is not checked for being valid UTF-8.
inline std::size_t utf8_length(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// An empty string counts as blank too, since all_of holds for an empty range.
inline bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; });
}

// A name of a guild, a room or a person: 1 to 32 characters, not only blanks.
inline bool good_name(const std::string& s) {
  auto n = utf8_length(s);
  return n >= 1 && n <= 32 && !blank(s);
}

// Length is in bytes here, 3 to 20. The cast matters: isalnum is undefined for a negative char.
inline bool good_login(const std::string& s) {
  return s.size() >= 3 && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char ch) {
           return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
         });
}

inline std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  // Without this return an all-blank text would pass npos to substr, which throws.
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

inline Reply error(int status, std::string_view code, std::string_view message) {
  ojson j;
  j["code"] = code;
  j["message"] = message;
  return Reply{status, j.dump(), {}};
}

inline Reply ok_json(const ojson& j) {
  return Reply{200, j.dump(), {}};
}
inline Reply no_content() {
  return Reply{204, {}, {}};
}

inline Reply bad_request(std::string_view why) {
  return error(400, "invalid_request", why);
}
inline Reply no_body() {
  return bad_request("a JSON object is expected");
}
inline Reply not_found() {
  return error(404, "not_found", "not found");
}
inline Reply forbidden() {
  return error(403, "forbidden", "only the owner may do this");
}
inline Reply conflict(std::string_view why) {
  return error(409, "conflict", why);
}
inline Reply limit(std::string_view why) {
  return error(409, "limit_reached", why);
}

// A missing key and a value of another type look the same to the caller; opt_str tells them apart.
inline std::optional<std::string> str(const ojson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent or null: none; a string: the text; anything else: a failure.
inline tl::expected<std::optional<std::string>, int> opt_str(const ojson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  // The 0 carries no detail; only the failed state matters.
  if (!it->is_string()) return tl::unexpected(0);
  return std::optional<std::string>{it->get<std::string>()};
}

// The body's "name" of a guild or a room, or the answer refusing it.
inline tl::expected<std::string, Reply> name_field(const ojson& body) {
  auto name = str(body, "name");
  if (!name || !good_name(*name)) return tl::unexpected(bad_request("name: 1 to 32 characters"));
  return *name;
}

// The records of `items` that `keep` accepts, oldest first.
template <class Map, class Keep>
std::vector<const typename Map::mapped_type*> by_order(const Map& items, Keep keep) {
  // The pointers refer to the map's own entries, so they hold only while those entries stay in it.
  std::vector<const typename Map::mapped_type*> out;
  for (const auto& [key, item] : items)
    if (keep(item)) out.push_back(&item);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->order < b->order; });
  return out;
}

}  // namespace wj_test::model_util
