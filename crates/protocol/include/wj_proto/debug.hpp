// Diagnostic texts: "Name { field: value, ... }" for records, "UserId(<uuid>)" for identifiers.
//
// Only types that specialize Debug have one. Secret has none, and neither has any record holding one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "wj_proto/ids.hpp"
#include "wj_proto/json.hpp"
#include "wj_proto/time.hpp"

namespace wj_proto {

// Declared without a definition, so asking for the text of a type that has no specialization fails
// at compile time instead of printing something by default.
template <class T, class = void>
struct Debug;

// Checks that append can be called, not that its body compiles. The vector and optional
// specializations require it of their element, so a container of a type without a text has none
// either.
template <class T>
concept HasDebug = requires(std::string& s, const T& v) {
  Debug<T>::append(s, v);
};

template <HasDebug T>
void debug_append(std::string& out, const T& v) {
  Debug<T>::append(out, v);
}

template <HasDebug T>
std::string debug_text(const T& v) {
  std::string out;
  Debug<T>::append(out, v);
  return out;
}

// A text in double quotes with quotes, backslashes and control characters escaped.
void debug_append_quoted(std::string& out, std::string_view s);
void debug_append_time(std::string& out, const Time& t);

template <>
struct Debug<std::string> {
  static void append(std::string& out, const std::string& v) { debug_append_quoted(out, v); }
};
template <>
struct Debug<bool> {
  static void append(std::string& out, bool v) { out += v ? "true" : "false"; }
};
// Going through std::to_string prints one-byte integers as numbers, not as characters.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Debug<T> {
  static void append(std::string& out, T v) { out += std::to_string(v); }
};
template <>
struct Debug<Time> {
  static void append(std::string& out, const Time& v) { debug_append_time(out, v); }
};
template <class Tag>
struct Debug<Id<Tag>> {
  static void append(std::string& out, const Id<Tag>& v) {
    out += Tag::name;
    out += '(';
    append_uuid_text(out, v.value);
    out += ')';
  }
};
template <HasDebug T>
struct Debug<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      Debug<T>::append(out, v[i]);
    }
    out += ']';
  }
};
// The Some wrapper keeps an absent value apart from a present one: an empty optional string gives
// None, one holding None gives Some("None").
template <HasDebug T>
struct Debug<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Debug<T>::append(out, *v);
    out += ')';
  }
};

// Needs debug_names besides the JSON names, so an enumeration without them stays unprintable. The
// value is used as an index unchecked and must lie within 0 to N-1.
template <class E>
requires(json::IsEnum<E>&& requires { json::Enum<E>::debug_names; }) struct Debug<E> {
  static void append(std::string& out, E v) {
    out += json::Enum<E>::debug_names[static_cast<std::size_t>(v)];
  }
};

// The debug flag of the record decides whether it has a text. Setting it on a record with a member
// that has no Debug still satisfies HasDebug, and the build then fails inside append.
template <class R>
requires(json::IsRecord<R>&& json::Record<R>::debug) struct Debug<R> {
  static void append(std::string& out, const R& v) {
    out += json::Record<R>::name;
    // A record without fields prints as its bare name, with no braces.
    if constexpr (json::detail::field_count<R> == 0) {
      return;
    } else {
      out += " { ";
      bool first = true;
      // The comma fold runs left to right, so fields come out in table order, and first drops the
      // separator before the first one. Labels are the JSON keys, not the member names.
      std::apply(
          [&](const auto&... f) {
            ((out += first ? "" : ", ", first = false, out += f.key, out += ": ",
              debug_append(out, v.*(f.member))),
             ...);
          },
          json::Record<R>::fields);
      out += " }";
    }
  }
};

}  // namespace wj_proto
