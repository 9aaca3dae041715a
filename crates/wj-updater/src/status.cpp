/*
 * Turns the updater's status into JSON and back, and supplies the texts for a disabled updater. A
 * state is an object whose "kind" names the variant, with that variant's fields beside it. Reading
 * also accepts arrays, where position replaces the key; Fields hides the difference from the
 * readers. Errors travel as texts, and the first one met ends the reading. The list of kinds ties
 * both directions together, since its positions serve as variant indexes when writing and as case
 * numbers when reading.
 */
#include "wj_updater/status.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace wj_updater {
namespace {

using Json = nlohmann::ordered_json;
using namespace update_state;

// The order is part of the logic: to_json indexes it with the variant's index, and state_from_json
// switches on the position. A new kind put in the middle shifts all those after it, so the variant
// and the cases must move with it.
constexpr std::array<std::string_view, 7> kKinds = {"idle",        "disabled", "checking", "up_to_date",
                                                    "downloading", "ready",    "applying"};

std::string missing(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

// Describes the value found, for error texts. Scalars show their content, while arrays and objects
// are named only by their form.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string:
      return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}

tl::expected<std::string, std::string> read_string(const Json& v) {
  if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// A non-negative number may be stored as signed when the JSON was built in code, so both integer
// forms are accepted. A negative one is an invalid value: -3 gives "invalid value: integer `-3`,
// expected u64". A fraction such as 1.5 is an invalid type.
tl::expected<std::uint64_t, std::string> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer())
    return tl::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return tl::unexpected(invalid_type(v, "u64"));
}

// Field access that works for the object form (by key) and the array form (by position).
class Fields {
 public:
  Fields(const Json& v, std::size_t first) : v_(v), first_(first) {}
  // Returns a pointer into the JSON value, or null when the field is absent; a field holding null
  // is present. The value must be an object or an array, which the readers check before they build
  // a Fields.
  const Json* get(std::string_view key, std::size_t position) const {
    if (v_.is_object()) {
      auto it = v_.find(std::string(key));
      return it == v_.end() ? nullptr : &*it;
    }
    // For the array ["downloading", "1.2.0", 5, 10] the first field is at index 1, so "done" at
    // position 1 is read from index 2, which holds 5.
    const std::size_t i = first_ + position;
    return i < v_.size() ? &v_[i] : nullptr;
  }

 private:
  // A reference, so the JSON value must outlive this object and the pointers it hands out.
  const Json& v_;
  std::size_t first_;
};

// For required fields. An absent one is reported as missing; a null one reaches the reader, which
// refuses it as a wrong type.
template <class T>
tl::expected<T, std::string> with_field(const Fields& f, std::string_view key, std::size_t pos,
                                        tl::expected<T, std::string> (*read)(const Json&)) {
  const Json* v = f.get(key, pos);
  if (!v) return tl::unexpected(missing(key));
  return read(*v);
}

}  // namespace

UpdaterStatus initial_status(std::string current_version) {
  return UpdaterStatus{std::move(current_version), Idle{}, std::nullopt, std::nullopt, std::nullopt};
}

std::string disabled_no_configuration() {
  return "сборка для разработки";
}
std::string disabled_program_path_unknown(const std::string& os_error_text) {
  return fmt::format("путь к программе неизвестен: {}", os_error_text);
}
std::string disabled_no_data_dir() {
  return "нет каталога данных пользователя";
}

Json to_json(const UpdateState& state) {
  Json out = Json::object();
  out["kind"] = std::string(kKinds[state.index()]);
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Idle, Checking and UpToDate match no branch: their kind alone says everything.
        if constexpr (std::is_same_v<S, Disabled>) {
          out["reason"] = s.reason;
        } else if constexpr (std::is_same_v<S, Downloading>) {
          out["version"] = s.version;
          out["done"] = s.done;
          out["total"] = s.total;
        } else if constexpr (std::is_same_v<S, Ready> || std::is_same_v<S, Applying>) {
          out["version"] = s.version;
        }
      },
      state);
  return out;
}

// The only step that can fail is writing the time of the last check.
tl::expected<Json, std::string> to_json(const UpdaterStatus& s) {
  Json out = Json::object();
  out["current_version"] = s.current_version;
  out["state"] = to_json(s.state);
  if (s.last_check) {
    // Works on a copy, so the status keeps its own offset while the text is written with offset
    // zero.
    wj_release::OffsetTime utc = *s.last_check;
    utc.offset_minutes = 0;
    auto text = utc.to_rfc3339();
    if (!text) return tl::unexpected(text.error());
    out["last_check"] = *text;
  } else {
    // Absent values are written as null and their keys kept; status_from_json insists on finding
    // last_check.
    out["last_check"] = nullptr;
  }
  out["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  out["required_min_version"] = s.required_min_version ? Json(*s.required_min_version) : Json(nullptr);
  return out;
}

// Finds the kind first, then reads only the fields that kind needs. Extra keys or trailing array
// elements are ignored.
tl::expected<UpdateState, std::string> state_from_json(const Json& v) {
  const Json* kind_value = nullptr;
  std::size_t first = 0;
  if (v.is_object()) {
    auto it = v.find("kind");
    if (it == v.end()) return tl::unexpected(missing("kind"));
    kind_value = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return tl::unexpected(missing("kind"));
    kind_value = &v[0];
    // The kind takes the first element, so the fields start after it.
    first = 1;
  } else {
    return tl::unexpected(invalid_type(v, "internally tagged enum UpdateState"));
  }
  auto kind = read_string(*kind_value);
  if (!kind) return tl::unexpected(kind.error());
  // The list's size stands for "not found", as no valid index reaches it.
  std::size_t index = kKinds.size();
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i] == *kind) index = i;
  if (index == kKinds.size()) {
    std::string expected;
    for (std::size_t i = 0; i < kKinds.size(); ++i)
      expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", kKinds[i]);
    return tl::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *kind, expected));
  }
  const Fields f(v, first);
  // The numbers are positions in kKinds. Unknown kinds have already returned, so the default
  // branch sees only 5 and 6, which share the same single field.
  switch (index) {
    case 0:
      return Idle{};
    case 2:
      return Checking{};
    case 3:
      return UpToDate{};
    case 1: {
      auto reason = with_field<std::string>(f, "reason", 0, read_string);
      if (!reason) return tl::unexpected(reason.error());
      return Disabled{*reason};
    }
    case 4: {
      auto version = with_field<std::string>(f, "version", 0, read_string);
      if (!version) return tl::unexpected(version.error());
      auto done = with_field<std::uint64_t>(f, "done", 1, read_u64);
      if (!done) return tl::unexpected(done.error());
      auto total = with_field<std::uint64_t>(f, "total", 2, read_u64);
      if (!total) return tl::unexpected(total.error());
      return Downloading{*version, *done, *total};
    }
    default: {
      auto version = with_field<std::string>(f, "version", 0, read_string);
      if (!version) return tl::unexpected(version.error());
      if (index == 5) return Ready{*version};
      return Applying{*version};
    }
  }
}

tl::expected<UpdaterStatus, std::string> status_from_json(const Json& v) {
  // The array form must be complete, whereas an object may leave out the last two fields and carry
  // unknown keys.
  if (v.is_array() && v.size() != 5)
    return tl::unexpected(
        fmt::format("invalid length {}, expected struct UpdaterStatus with 5 elements", v.size()));
  if (!v.is_object() && !v.is_array()) return tl::unexpected(invalid_type(v, "struct UpdaterStatus"));
  const Fields f(v, 0);
  UpdaterStatus out;

  const Json* cv = f.get("current_version", 0);
  if (!cv) return tl::unexpected(missing("current_version"));
  auto current = read_string(*cv);
  if (!current) return tl::unexpected(current.error());
  out.current_version = *current;

  const Json* st = f.get("state", 1);
  if (!st) return tl::unexpected(missing("state"));
  auto state = state_from_json(*st);
  if (!state) return tl::unexpected(state.error());
  out.state = *state;

  const Json* lc = f.get("last_check", 2);
  // The key must be there even when no check has been made; null then says so.
  if (!lc) return tl::unexpected(missing("last_check"));
  if (!lc->is_null()) {
    auto text = read_string(*lc);
    if (!text) return tl::unexpected(text.error());
    auto t = wj_release::OffsetTime::parse(*text);
    if (!t) return tl::unexpected(fmt::format("\"{}\" is not an RFC 3339 date-time", *text));
    out.last_check = *t;
  }

  // Each tuple points at a member of out, so writing through the pointer fills the result. Here an
  // absent key and null mean the same, and the member stays empty.
  for (auto [key, pos, field] :
       {std::tuple{"last_error", std::size_t{3}, &out.last_error},
        std::tuple{"required_min_version", std::size_t{4}, &out.required_min_version}}) {
    const Json* x = f.get(key, pos);
    if (!x || x->is_null()) continue;
    auto text = read_string(*x);
    if (!text) return tl::unexpected(text.error());
    *field = *text;
  }
  return out;
}

}  // namespace wj_updater
