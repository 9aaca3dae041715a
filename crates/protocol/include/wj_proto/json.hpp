// Strict JSON reading for every record the client takes from the service, and the small writers it needs.
//
// Text is parsed once (nlohmann's SAX parser) into a flat token tape; records are then read from the tape by
// generic readers driven by a per-record field table. The rules: keys matched exactly and in any order,
// unknown keys skipped, a repeated known key, a missing required key, null outside optional fields, an
// unknown enumeration name or an out-of-range integer make the whole record unreadable. A record may also
// be written as an array of its field values in declaration order; an enumeration also reads from a
// one-key object whose value is null. A read never throws and never yields a partial record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace wj_proto::json {

enum class Kind : std::uint8_t {
  object,
  array,
  string,
  negative,
  unsigned_int,
  floating,
  true_,
  false_,
  null
};

struct Token {
  Kind kind;
  // Index of the token after this value; for containers, after their last child.
  std::uint32_t next;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
    struct {
      std::uint32_t off, len;
    } s;
  };
};

// A parsed JSON text: objects hold key and value tokens alternately, arrays their elements.
class Document {
 public:
  static constexpr std::size_t default_max_depth = 128;

  // Exactly one JSON value, then only blank, tab, line feed or carriage return.
  static tl::expected<Document, std::string> parse(std::string_view text,
                                                   std::size_t max_depth = default_max_depth);

  const Token& at(std::uint32_t i) const { return tokens_[i]; }
  std::string_view text(const Token& t) const { return {strings_.data() + t.s.off, t.s.len}; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(tokens_.size()); }

 private:
  friend class TapeBuilder;
  std::vector<Token> tokens_;
  std::string strings_;
};

std::string_view kind_name(Kind k);

// Reading state: the document, the first failure met and the token it was met at.
struct Ctx {
  static constexpr std::uint32_t no_token = std::numeric_limits<std::uint32_t>::max();

  const Document& doc;
  std::string error;
  std::uint32_t at = no_token;

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool fail_at(std::uint32_t idx, std::string message) {
    if (error.empty()) at = idx;
    return fail(std::move(message));
  }
  // Names the token of a failure that was reported without one; an inner, more precise one stays.
  void locate(std::uint32_t idx) {
    if (at == no_token) at = idx;
  }
  // Prefixes the current error with where it happened, innermost first.
  bool wrap(std::string_view where) {
    error = std::string(where) + ": " + error;
    return false;
  }
  bool type_error(std::uint32_t idx, std::string_view expected);
};

// One key of an object (or of the top level of a gateway frame) and the token of its value.
struct Member {
  std::string_view key;
  std::uint32_t value;
};

template <class F>
bool for_each_member(const Document& doc, std::uint32_t obj, F&& f) {
  const std::uint32_t end = doc.at(obj).next;
  std::uint32_t pos = obj + 1;
  while (pos < end) {
    const std::uint32_t value = pos + 1;
    if (!f(Member{doc.text(doc.at(pos)), value})) return false;
    pos = doc.at(value).next;
  }
  return true;
}

template <class F>
bool for_each_element(const Document& doc, std::uint32_t arr, F&& f) {
  const std::uint32_t end = doc.at(arr).next;
  std::size_t n = 0;
  for (std::uint32_t pos = arr + 1; pos < end; pos = doc.at(pos).next, ++n)
    if (!f(n, pos)) return false;
  return true;
}

inline std::size_t element_count(const Document& doc, std::uint32_t arr) {
  std::size_t n = 0;
  for (std::uint32_t pos = arr + 1, end = doc.at(arr).next; pos < end; pos = doc.at(pos).next) ++n;
  return n;
}

// ---- field tables ----

enum class Presence : std::uint8_t {
  required,       // key present, value of the type, null refused
  optional,       // absent or null give none (member is std::optional)
  default_false,  // absent gives false, null refused (member is bool)
  nullable_key,   // key present, null gives none (member is std::optional)
};

template <class R, class M>
struct FieldDef {
  using record_type = R;
  using member_type = M;
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member, Presence presence = Presence::required) {
  return {key, member, presence};
}

// Specialize for each record:
//   static constexpr std::string_view name; static constexpr bool debug;
//   static constexpr auto fields = std::make_tuple(field("key", &R::member), ...);
template <class T>
struct Record;

// Specialize for each enumeration whose values are 0..N-1:
//   static constexpr std::array<std::string_view, N> names;            (JSON names)
//   static constexpr std::array<std::string_view, N> debug_names;      (only where it has a diagnostic text)
template <class T>
struct Enum;

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};
template <class T>
concept IsEnum = requires {
  Enum<T>::names;
};

// Reads one value of type T at token idx. Specialized for scalars, containers, records and enumerations;
// other headers specialize it for identifiers, times and secrets.
template <class T, class = void>
struct Reader;

template <class T>
bool read_value(Ctx& ctx, std::uint32_t idx, T& out) {
  return Reader<T>::read(ctx, idx, out);
}

template <>
struct Reader<std::string> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::string& out) {
    const Token& t = ctx.doc.at(idx);
    if (t.kind != Kind::string) return ctx.type_error(idx, "a string");
    out.assign(ctx.doc.text(t));
    return true;
  }
};

template <>
struct Reader<bool> {
  static bool read(Ctx& ctx, std::uint32_t idx, bool& out) {
    const Token& t = ctx.doc.at(idx);
    if (t.kind == Kind::true_) return out = true, true;
    if (t.kind == Kind::false_) return out = false, true;
    return ctx.type_error(idx, "a boolean");
  }
};

bool integer_range_error(Ctx& ctx, std::uint32_t idx, std::string_view type);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static bool read(Ctx& ctx, std::uint32_t idx, T& out) {
    const Token& t = ctx.doc.at(idx);
    constexpr std::string_view type =
        std::is_signed_v<T> ? (sizeof(T) == 4 ? "i32" : "i64") : (sizeof(T) == 4 ? "u32" : "u64");
    if (t.kind == Kind::unsigned_int) {
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return integer_range_error(ctx, idx, type);
      out = static_cast<T>(t.u);
      return true;
    }
    if (t.kind == Kind::negative) {
      if constexpr (std::is_signed_v<T>) {
        if (t.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return integer_range_error(ctx, idx, type);
        out = static_cast<T>(t.i);
        return true;
      } else {
        if (t.i == 0) return out = 0, true;  // "-0"
        return integer_range_error(ctx, idx, type);
      }
    }
    if (t.kind == Kind::floating) return integer_range_error(ctx, idx, type);
    return ctx.type_error(idx, "an integer");
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::vector<T>& out) {
    if (ctx.doc.at(idx).kind != Kind::array) return ctx.type_error(idx, "an array");
    out.clear();
    out.reserve(element_count(ctx.doc, idx));
    return for_each_element(ctx.doc, idx, [&](std::size_t n, std::uint32_t el) {
      out.emplace_back();
      if (!read_value(ctx, el, out.back())) {
        ctx.locate(el);
        return ctx.wrap("element " + std::to_string(n));
      }
      return true;
    });
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static bool read(Ctx& ctx, std::uint32_t idx, std::optional<T>& out) {
    if (ctx.doc.at(idx).kind == Kind::null) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_value(ctx, idx, *out);
  }
};

bool unknown_variant(Ctx& ctx, std::string_view got, const std::string_view* names, std::size_t n);

template <IsEnum E>
struct Reader<E> {
  static bool match(Ctx& ctx, std::string_view name, E& out) {
    const auto& names = Enum<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return out = static_cast<E>(i), true;
    return unknown_variant(ctx, name, names.data(), names.size());
  }
  static bool read(Ctx& ctx, std::uint32_t idx, E& out) {
    const Token& t = ctx.doc.at(idx);
    if (t.kind == Kind::string) return match(ctx, ctx.doc.text(t), out);
    if (t.kind == Kind::object) {
      // {"name": null}: exactly one key, its value null.
      const std::uint32_t first = idx + 1;
      if (first >= t.next || ctx.doc.at(first + 1).next != t.next)
        return ctx.fail("expected an object with exactly one key for an enumeration");
      if (!match(ctx, ctx.doc.text(ctx.doc.at(first)), out)) return false;
      if (ctx.doc.at(first + 1).kind != Kind::null) return ctx.type_error(first + 1, "null");
      return true;
    }
    return ctx.type_error(idx, "a string naming a variant");
  }
};

// ---- records ----

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

template <class R, class Fn>
bool visit_field(std::size_t i, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((i == I ? (result = fn(std::get<I>(Record<R>::fields)), true) : false) || ...);
    return result;
  }
  (std::make_index_sequence<field_count<R>>{});
}

template <class R>
constexpr auto field_keys() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record<R>::fields);
}
template <class R>
constexpr auto field_presences() {
  return std::apply([](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; },
                    Record<R>::fields);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Optional members (optional and nullable-key fields) take null as none; every other field refuses null.
template <class R, class F>
bool read_field_value(Ctx& ctx, std::uint32_t idx, R& out, const F& f) {
  using M = typename F::member_type;
  if constexpr (!is_optional<M>::value) {
    if (ctx.doc.at(idx).kind == Kind::null) return ctx.type_error(idx, "a value");
  }
  return read_value(ctx, idx, out.*(f.member));
}

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string in_field(std::string_view key);

}  // namespace detail

// Reads a record from a sequence of members (an object's, or the kept entries of a gateway frame).
template <class R, class Members>
bool read_record_members(Ctx& ctx, const Members& for_each, R& out) {
  static constexpr auto keys = detail::field_keys<R>();
  static constexpr auto presences = detail::field_presences<R>();
  static_assert(keys.size() <= 64);
  std::uint64_t met = 0;
  const bool ok = for_each([&](const Member& m) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != m.key) continue;
      if (met & (std::uint64_t{1} << i)) return ctx.fail_at(m.value - 1, detail::duplicate_field(m.key));
      met |= std::uint64_t{1} << i;
      return detail::visit_field<R>(i, [&](const auto& f) {
        if (!detail::read_field_value(ctx, m.value, out, f)) {
          ctx.locate(m.value);
          return ctx.wrap(detail::in_field(m.key));
        }
        return true;
      });
    }
    return true;  // unknown key: skipped unexamined
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (met & (std::uint64_t{1} << i)) continue;
    switch (presences[i]) {
      case Presence::required:
      case Presence::nullable_key:
        return ctx.fail(detail::missing_field(keys[i]));
      case Presence::optional:
        detail::visit_field<R>(i, [&](const auto& f) {
          using M = typename std::remove_cvref_t<decltype(f)>::member_type;
          if constexpr (detail::is_optional<M>::value) (out.*(f.member)).reset();
          return true;
        });
        break;
      case Presence::default_false:
        detail::visit_field<R>(i, [&](const auto& f) {
          using M = typename std::remove_cvref_t<decltype(f)>::member_type;
          if constexpr (std::is_same_v<M, bool>) out.*(f.member) = false;
          return true;
        });
        break;
    }
  }
  return true;
}

template <class R>
bool read_record_array(Ctx& ctx, std::uint32_t idx, R& out) {
  static constexpr auto keys = detail::field_keys<R>();
  static constexpr auto presences = detail::field_presences<R>();
  const std::size_t n = element_count(ctx.doc, idx);
  if (n > keys.size())
    return ctx.fail("invalid length " + std::to_string(n) + ", expected " + std::to_string(keys.size()) +
                    " elements");
  const bool ok = for_each_element(ctx.doc, idx, [&](std::size_t i, std::uint32_t el) {
    return detail::visit_field<R>(i, [&](const auto& f) {
      if (!detail::read_field_value(ctx, el, out, f)) {
        ctx.locate(el);
        return ctx.wrap(detail::in_field(keys[i]));
      }
      return true;
    });
  });
  if (!ok) return false;
  for (std::size_t i = n; i < keys.size(); ++i) {
    if (presences[i] != Presence::default_false)
      return ctx.fail("invalid length " + std::to_string(n) + ", expected " + std::to_string(keys.size()) +
                      " elements");
    detail::visit_field<R>(i, [&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      if constexpr (std::is_same_v<M, bool>) out.*(f.member) = false;
      return true;
    });
  }
  return true;
}

template <IsRecord R>
struct Reader<R> {
  static bool read(Ctx& ctx, std::uint32_t idx, R& out) {
    const Token& t = ctx.doc.at(idx);
    bool ok;
    if (t.kind == Kind::object) {
      ok = read_record_members(
          ctx, [&](auto&& f) { return for_each_member(ctx.doc, idx, f); }, out);
    } else if (t.kind == Kind::array) {
      ok = read_record_array(ctx, idx, out);
    } else {
      return ctx.type_error(idx, "an object");
    }
    if (!ok) ctx.locate(idx);  // a missing field is the record's own fault
    return ok;
  }
};

// Reads a whole text as one T.
template <class T>
tl::expected<T, std::string> read_document(const Document& doc, std::uint32_t idx = 0) {
  Ctx ctx{doc, {}};
  T out{};
  if (!read_value(ctx, idx, out)) return tl::unexpected(std::move(ctx.error));
  return out;
}

// "line L, column C" (both from 1, the column in characters) of where a token of the
// document parsed from text starts; text must be the one the document was parsed from.
std::string token_position(std::string_view text, std::uint32_t token);

// As read_document, with the line and column of the fault after its description.
template <class T>
tl::expected<T, std::string> read_document_located(const Document& doc, std::string_view text) {
  Ctx ctx{doc, {}};
  T out{};
  if (!read_value(ctx, 0, out)) {
    if (ctx.at != Ctx::no_token) ctx.error += " at " + token_position(text, ctx.at);
    return tl::unexpected(std::move(ctx.error));
  }
  return out;
}

template <class T>
tl::expected<T, std::string> read_text(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return read_document<T>(*doc);
}

// ---- writing ----

// Appends s as a JSON string: quotes, backslashes and control characters escaped, everything else as is.
void append_string(std::string& out, std::string_view s);

}  // namespace wj_proto::json
