/*
 * Converts single values between C++ fields, a JSON Value and pretty JSON text, through three
 * overload sets: put fills a Value, pretty writes to a PrettyWriter, get reads a Value back. Each
 * overload returns true on success; on failure it returns false with the reason in err, and put
 * and get leave out as it was. Mismatch texts come from unexpected, which invalid_type and
 * invalid_value wrap. Times pass through time_text on both writing paths, and updater status is
 * handed to wj_updater's own conversions.
 */
#include "wj_diag/json_form.hpp"

#include <chrono>
#include <limits>

#include "wj_proto/debug.hpp"

namespace wj_diag::form {
namespace {

// Quotes, backslashes and non-printable characters escaped, as error texts show a string.
std::string quoted_text(std::string_view s) {
  std::string out;
  wj_proto::debug_append_quoted(out, s);
  return out;
}

// Gives false so that a failing branch is a single return statement. err is written only here, so
// after a successful call it still holds whatever it held before.
bool fail(std::string& err, std::string text) {
  err = std::move(text);
  return false;
}
bool fail_text(std::string& err, std::string text) {
  return fail(err, std::move(text));
}

using T = Value::value_t;

// Reads an integer with a range check for I. A number outside the range is an invalid value, while
// any other kind, 1.0 included, is an invalid type. For u32, 4294967296 gives "invalid value:
// integer `4294967296`, expected u32".
template <class I>
bool read_integer(const Value& v, I& out, std::string& err, std::string_view name) {
  // The library keeps unsigned and signed integers as separate kinds, so both need a branch,
  // whatever the sign of I.
  if (v.type() == T::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return fail(err, invalid_value(v, name));
    out = static_cast<I>(u);
    return true;
  }
  if (v.type() == T::number_integer) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      out = static_cast<I>(i);
      return true;
    } else {
      // The sign is tested first because a negative number cast to unsigned turns into a huge one.
      // -1 read as u32 stops here.
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(err, invalid_value(v, name));
      out = static_cast<I>(i);
      return true;
    }
  }
  return fail(err, invalid_type(v, name));
}

}  // namespace

// Names the value found, for the first half of a mismatch message. Scalars show their content and
// containers only their kind, which keeps the message short for large input.
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case T::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_float:
      // format_plain never uses an exponent, so 1e20 shows as 100000000000000000000.0 here, unlike
      // in the JSON output.
      return fmt::format("floating point `{}`", format_plain(v.get<double>()));
    case T::string:
      return "string " + quoted_text(v.get_ref<const std::string&>());
    case T::array:
      return "sequence";
    case T::object:
      return "map";
    default:
      return "unit value";
  }
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(v), expected);
}

// Builds the text from utc and nanos alone; offset_seconds plays no part in it. put and pretty
// share this, so both refuse the same times with the same words.
tl::expected<std::string, std::string> time_text(const wj_proto::Time& t) {
  auto text = wj_proto::rfc3339_text(t.utc, t.nanos);
  if (text) return std::move(*text);
  if (text.error().kind == wj_proto::TimeTextFault::Kind::year)
    return tl::unexpected(
        fmt::format("year {} is out of range for RFC 3339 (\"0000\" to \"9999\")", text.error().year));
  return tl::unexpected(std::string("fraction of a second out of range"));
}

bool put(const std::string& v, Value& out, std::string&) {
  return out = v, true;
}
bool put(bool v, Value& out, std::string&) {
  return out = v, true;
}
bool put(std::uint32_t v, Value& out, std::string&) {
  return out = static_cast<std::uint64_t>(v), true;
}
bool put(std::uint64_t v, Value& out, std::string&) {
  return out = v, true;
}
bool put(std::int64_t v, Value& out, std::string&) {
  return out = v, true;
}
bool put(double v, Value& out, std::string&) {
  // JSON has no NaN or infinity, so they become null. get for a double takes numbers only and
  // refuses such a null.
  if (std::isfinite(v))
    out = v;
  else
    out = nullptr;
  return true;
}
bool put(float v, Value& out, std::string& err) {
  // Widening keeps the float's exact value but not its short text: 0.1f is stored as the double
  // 0.10000000149011612. The pretty overload for float writes 0.1 instead.
  return put(static_cast<double>(v), out, err);
}
bool put(const wj_proto::Time& v, Value& out, std::string& err) {
  auto text = time_text(v);
  if (!text) return fail(err, std::move(text.error()));
  out = std::move(*text);
  return true;
}

bool pretty(const std::string& v, PrettyWriter& w, std::string&) {
  return w.string(v), true;
}
bool pretty(bool v, PrettyWriter& w, std::string&) {
  return w.boolean(v), true;
}
bool pretty(std::uint32_t v, PrettyWriter& w, std::string&) {
  return w.u64(v), true;
}
bool pretty(std::uint64_t v, PrettyWriter& w, std::string&) {
  return w.u64(v), true;
}
bool pretty(std::int64_t v, PrettyWriter& w, std::string&) {
  return w.i64(v), true;
}
bool pretty(double v, PrettyWriter& w, std::string&) {
  return w.f64(v), true;
}
bool pretty(float v, PrettyWriter& w, std::string&) {
  return w.f32(v), true;
}
bool pretty(const wj_proto::Time& v, PrettyWriter& w, std::string& err) {
  auto text = time_text(v);
  // The text is checked before the writer is touched, so this call adds nothing on failure.
  // Whatever was written earlier, such as a key, stays in the writer.
  if (!text) return fail(err, std::move(text.error()));
  w.string(*text);
  return true;
}

bool get(const Value& v, std::string& out, std::string& err) {
  if (!v.is_string()) return fail(err, invalid_type(v, "a string"));
  out = v.get_ref<const std::string&>();
  return true;
}

bool get(const Value& v, bool& out, std::string& err) {
  if (!v.is_boolean()) return fail(err, invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return true;
}

bool get(const Value& v, std::uint32_t& out, std::string& err) {
  return read_integer(v, out, err, "u32");
}
bool get(const Value& v, std::uint64_t& out, std::string& err) {
  return read_integer(v, out, err, "u64");
}
bool get(const Value& v, std::int64_t& out, std::string& err) {
  return read_integer(v, out, err, "i64");
}

// Integers are accepted too, so 5 reads as 5.0. Above 2^53 they round to the nearest double:
// 9007199254740993 becomes 9007199254740992.
bool get(const Value& v, double& out, std::string& err) {
  switch (v.type()) {
    case T::number_float:
      out = v.get<double>();
      return true;
    case T::number_unsigned:
      out = static_cast<double>(v.get<std::uint64_t>());
      return true;
    case T::number_integer:
      out = static_cast<double>(v.get<std::int64_t>());
      return true;
    default:
      return fail(err, invalid_type(v, "f64"));
  }
}

bool get(const Value& v, float& out, std::string& err) {
  switch (v.type()) {
    case T::number_float:
      out = static_cast<float>(v.get<double>());
      return true;
    case T::number_unsigned:
      // Converted straight from the integer so that it rounds once; a detour through double could
      // round twice.
      out = static_cast<float>(v.get<std::uint64_t>());
      return true;
    case T::number_integer:
      out = static_cast<float>(v.get<std::int64_t>());
      return true;
    default:
      return fail(err, invalid_type(v, "f32"));
  }
}

bool get(const Value& v, wj_proto::Time& out, std::string& err) {
  if (!v.is_string()) return fail(err, invalid_type(v, time_expected));
  const auto& text = v.get_ref<const std::string&>();
  auto t = wj_proto::Time::parse(text);
  // The text is quoted and escaped, so control characters in the input cannot garble the message.
  if (!t) return fail(err, fmt::format("invalid RFC 3339 date-time: {}", quoted_text(text)));
  out = *t;
  out.offset_seconds = 0;  // kept as the instant in UTC
  return true;
}

}  // namespace wj_diag::form

namespace wj_diag::form {

bool put(const wj_updater::UpdaterStatus& v, Value& out, std::string& err) {
  auto value = wj_updater::to_json(v);
  if (!value) return fail_text(err, std::move(value.error()));
  out = std::move(*value);
  return true;
}

bool pretty(const wj_updater::UpdaterStatus& v, PrettyWriter& w, std::string& err) {
  // The status becomes a complete Value before anything is written. Its text therefore follows
  // that Value's member order and the number rules of PrettyWriter::value.
  auto value = wj_updater::to_json(v);
  if (!value) return fail_text(err, std::move(value.error()));
  w.value(*value);
  return true;
}

bool get(const Value& v, wj_updater::UpdaterStatus& out, std::string& err) {
  auto status = wj_updater::status_from_json(v);
  if (!status) return fail_text(err, std::move(status.error()));
  out = std::move(*status);
  return true;
}

}  // namespace wj_diag::form
