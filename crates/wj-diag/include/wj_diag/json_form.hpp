// The report's JSON form, driven by the records' field tables (wj_proto::json::Record):
// writing to an ordered value, writing indented text, and reading back from a value.
//
// Writing puts every key every time, in table order, absent values as null and non-finite floats as
// null. Reading takes an object by keys (unknown keys skipped, a repeated key refused) or an array of
// values in table order; the first failure ends it and its text reaches the caller unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>
#include <wj_proto/json.hpp>
#include <wj_proto/time.hpp>
#include <wj_updater/status.hpp>

#include "wj_diag/json_text.hpp"

namespace wj_diag::form {

using wj_proto::json::IsRecord;
using wj_proto::json::Presence;
using wj_proto::json::Record;

// The kind and value found, as error texts name it: "null", "integer `5`", "string \"x\"", "map" …
std::string unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);

// RFC 3339 in UTC with a fraction only when there is one; fails for years outside 0 to 9999.
tl::expected<std::string, std::string> time_text(const wj_proto::Time& t);
inline constexpr std::string_view time_expected = "an RFC 3339 date-time string";

// ---- declarations, so that every overload is visible inside the templates ----

bool put(const std::string& v, Value& out, std::string& err);
// A string literal passed to put or pretty would land in the bool overload, since pointer to bool
// is a standard conversion and beats the one to std::string. Pass a std::string.
bool put(bool v, Value& out, std::string& err);
bool put(std::uint32_t v, Value& out, std::string& err);
bool put(std::uint64_t v, Value& out, std::string& err);
bool put(std::int64_t v, Value& out, std::string& err);
bool put(double v, Value& out, std::string& err);
bool put(float v, Value& out, std::string& err);
bool put(const wj_proto::Time& v, Value& out, std::string& err);
// The updater's status, in the updater's own JSON form.
bool put(const wj_updater::UpdaterStatus& v, Value& out, std::string& err);
// Lookup by argument type would not find these overloads for standard or built-in types, because
// it searches the namespaces of the arguments and not this one. A new overload for such a type
// must therefore be declared up here, before the template bodies.
template <class T>
bool put(const std::optional<T>& v, Value& out, std::string& err);
template <class T>
bool put(const std::vector<T>& v, Value& out, std::string& err);
template <IsRecord R>
bool put(const R& v, Value& out, std::string& err);

bool pretty(const std::string& v, PrettyWriter& w, std::string& err);
bool pretty(bool v, PrettyWriter& w, std::string& err);
bool pretty(std::uint32_t v, PrettyWriter& w, std::string& err);
bool pretty(std::uint64_t v, PrettyWriter& w, std::string& err);
bool pretty(std::int64_t v, PrettyWriter& w, std::string& err);
bool pretty(double v, PrettyWriter& w, std::string& err);
bool pretty(float v, PrettyWriter& w, std::string& err);
bool pretty(const wj_proto::Time& v, PrettyWriter& w, std::string& err);
bool pretty(const wj_updater::UpdaterStatus& v, PrettyWriter& w, std::string& err);
template <class T>
bool pretty(const std::optional<T>& v, PrettyWriter& w, std::string& err);
template <class T>
bool pretty(const std::vector<T>& v, PrettyWriter& w, std::string& err);
template <IsRecord R>
bool pretty(const R& v, PrettyWriter& w, std::string& err);

bool get(const Value& v, std::string& out, std::string& err);
bool get(const Value& v, bool& out, std::string& err);
bool get(const Value& v, std::uint32_t& out, std::string& err);
bool get(const Value& v, std::uint64_t& out, std::string& err);
bool get(const Value& v, std::int64_t& out, std::string& err);
bool get(const Value& v, double& out, std::string& err);
bool get(const Value& v, float& out, std::string& err);
bool get(const Value& v, wj_proto::Time& out, std::string& err);
bool get(const Value& v, wj_updater::UpdaterStatus& out, std::string& err);
template <class T>
bool get(const Value& v, std::optional<T>& out, std::string& err);
template <class T>
bool get(const Value& v, std::vector<T>& out, std::string& err);
template <IsRecord R>
bool get(const Value& v, R& out, std::string& err);

// ---- containers ----

template <class T>
bool put(const std::optional<T>& v, Value& out, std::string& err) {
  if (!v) {
    out = nullptr;
    return true;
  }
  return put(*v, out, err);
}

template <class T>
bool put(const std::vector<T>& v, Value& out, std::string& err) {
  // Set before the loop so that an empty vector is written as [] and not as the null a fresh Value
  // holds.
  out = Value::array();
  for (const auto& el : v) {
    Value item;
    if (!put(el, item, err)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

template <class T>
bool pretty(const std::optional<T>& v, PrettyWriter& w, std::string& err) {
  if (!v) {
    w.null();
    return true;
  }
  return pretty(*v, w, err);
}

template <class T>
bool pretty(const std::vector<T>& v, PrettyWriter& w, std::string& err) {
  w.begin_array();
  // A failing element leaves the array open in the writer, so the text is unusable after false;
  // to_pretty throws it away.
  for (const auto& el : v)
    if (!pretty(el, w, err)) return false;
  w.end_array();
  return true;
}

template <class T>
bool get(const Value& v, std::optional<T>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  // The inner reader needs an object to fill, so T must be default constructible. After a failure
  // the optional stays engaged with a partly read value.
  out.emplace();
  return get(v, *out, err);
}

// Elements are built in place and then read into, so T must be default constructible. It cannot be
// bool, because vector<bool> hands out proxies that do not bind to bool&.
template <class T>
bool get(const Value& v, std::vector<T>& out, std::string& err) {
  if (!v.is_array()) {
    err = invalid_type(v, "a sequence");
    return false;
  }
  out.clear();
  out.reserve(v.size());
  for (const auto& el : v) {
    out.emplace_back();
    if (!get(el, out.back(), err)) return false;
  }
  return true;
}

// ---- records ----

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

// Calls fn(index, field) for every field in table order until fn returns false.
template <class R, class Fn>
bool each_field(Fn&& fn) {
  // The fold over && runs left to right and stops at the first false, so i matches the field's
  // place in the table. The result is true only when no call returned false, which includes an
  // empty table.
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return ((fn(i++, f)) && ...);
      },
      Record<R>::fields);
}

template <IsRecord R>
bool put(const R& v, Value& out, std::string& err) {
  out = Value::object();
  return each_field<R>([&](std::size_t, const auto& f) {
    Value item;
    if (!put(v.*(f.member), item, err)) return false;
    // The value keeps insertion order, so the walk in table order fixes the order of the keys.
    out[std::string(f.key)] = std::move(item);
    return true;
  });
}

template <IsRecord R>
bool pretty(const R& v, PrettyWriter& w, std::string& err) {
  w.begin_object();
  const bool ok = each_field<R>([&](std::size_t, const auto& f) {
    w.key(f.key);
    return pretty(v.*(f.member), w, err);
  });
  // The object is closed only when every member was written; after a failure the text stops in the
  // middle.
  if (ok) w.end_object();
  return ok;
}

// Fills out from an object or from an array. Fields are written as they are read, so a failure
// leaves out partly changed; from_value reads into a local record for that reason.
template <IsRecord R>
bool get(const Value& v, R& out, std::string& err) {
  constexpr std::size_t n = field_count<R>;
  // The object branch keeps one bit per field in a 64-bit mask, so a longer table would shift out
  // of range.
  static_assert(n <= 64);
  const auto length_text = [n] { return fmt::format("struct {} with {} elements", Record<R>::name, n); };
  if (v.is_object()) {
    std::uint64_t met = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      bool ok = true;
      // Here the return value only steers the search: true tries the next field, false stops at
      // the matching one. The outcome travels in ok, which is why the result of each_field is
      // ignored. An unknown key runs through the whole table and leaves ok true.
      each_field<R>([&](std::size_t i, const auto& f) {
        if (f.key != key) return true;
        if (met & (std::uint64_t{1} << i)) {
          err = fmt::format("duplicate field `{}`", key);
          ok = false;
        } else {
          met |= std::uint64_t{1} << i;
          ok = get(*it, out.*(f.member), err);
        }
        return false;
      });
      if (!ok) return false;
    }
    // Second pass, for the fields no key named. For a GatewayInfo read from {"connected":true},
    // bit 0 is set, connected_secs is optional and gets cleared, then reconnects ends the read
    // with "missing field `reconnects`".
    return each_field<R>([&](std::size_t i, const auto& f) {
      if (met & (std::uint64_t{1} << i)) return true;
      if (f.presence != Presence::optional) {
        err = fmt::format("missing field `{}`", f.key);
        return false;
      }
      // Clears whatever the caller's record held before, so no old value passes for one that was
      // read.
      out.*(f.member) = {};
      return true;
    });
  }
  if (v.is_array()) {
    const std::size_t size = v.size();
    const bool ok = each_field<R>([&](std::size_t i, const auto& f) {
      // Presence does not count in the array form: even an optional field needs its place, filled
      // with null. Two elements for OsInfo give "invalid length 2, expected struct OsInfo with 3
      // elements".
      if (i >= size) {
        err = fmt::format("invalid length {}, expected {}", size, length_text());
        return false;
      }
      return get(v[i], out.*(f.member), err);
    });
    if (!ok) return false;
    // Checked after the elements are read, so a bad element is reported ahead of the surplus
    // length.
    if (size > n) {
      err = fmt::format("invalid length {}, expected fewer elements in array", size);
      return false;
    }
    return true;
  }
  err = invalid_type(v, fmt::format("struct {}", Record<R>::name));
  return false;
}

// Whole-value helpers.
template <class T>
tl::expected<Value, std::string> to_value(const T& v) {
  Value out;
  std::string err;
  if (!put(v, out, err)) return tl::unexpected(std::move(err));
  return out;
}

template <class T>
tl::expected<std::string, std::string> to_pretty(const T& v) {
  std::string out;
  PrettyWriter w(out);
  std::string err;
  // On failure the half-written text in out is dropped and only the error goes back.
  if (!pretty(v, w, err)) return tl::unexpected(std::move(err));
  return out;
}

template <class T>
tl::expected<T, std::string> from_value(const Value& v) {
  T out{};
  std::string err;
  if (!get(v, out, err)) return tl::unexpected(std::move(err));
  return out;
}

}  // namespace wj_diag::form
