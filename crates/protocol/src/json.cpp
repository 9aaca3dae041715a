/*
 * Parses JSON into a flat tape of tokens and provides the error texts, source positions and string
 * escaping that go with it. The parser's events reach TapeBuilder, which appends one token for
 * each value, key or container in order of appearance and puts all string bytes in one shared
 * buffer. Readers then address tokens by index and can skip a whole container through its next
 * index. The same numbering lets token_position find a token again in the source text, so no
 * offsets are stored.
 */
#include "wj_proto/json.hpp"

#include <nlohmann/json.hpp>

namespace wj_proto::json {

// Collects the SAX events of one text into a flat tape; refuses nesting past the depth limit.
class TapeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TapeBuilder(Document& doc, std::size_t max_depth) : doc_(doc), max_depth_(max_depth) {}

  bool null() { return scalar(Kind::null); }
  bool boolean(bool v) { return scalar(v ? Kind::true_ : Kind::false_); }
  // The library reports integers without a minus sign through number_unsigned, so what arrives
  // here was written with one. An integer too large for 64 bits arrives as number_float.
  bool number_integer(number_integer_t v) {
    if (!scalar(Kind::negative)) return false;
    doc_.tokens_.back().i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (!scalar(Kind::unsigned_int)) return false;
    doc_.tokens_.back().u = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    if (!scalar(Kind::floating)) return false;
    doc_.tokens_.back().d = v;
    return true;
  }
  bool string(string_t& v) { return text(v); }
  // Keys become string tokens just like values; only their place inside an object tells them
  // apart.
  bool key(string_t& v) { return text(v); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json.exception"))
      what.remove_prefix(p + 2);
    return fail(std::string(what));
  }

  std::string error;

 private:
  // Keeps the first error only. The false it returns travels back through the event method and
  // makes the library stop parsing.
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  bool push(Kind k) {
    // Token indices, and next with them, are 32-bit; stopping here keeps the cast below from
    // wrapping.
    if (doc_.tokens_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
      return fail("document too large");
    Token t;
    t.kind = k;
    // Right for a scalar, whose successor is the following token. For a container it is
    // provisional until close() sets it.
    t.next = static_cast<std::uint32_t>(doc_.tokens_.size() + 1);
    t.u = 0;
    doc_.tokens_.push_back(t);
    return true;
  }
  bool scalar(Kind k) { return push(k); }
  bool text(const string_t& v) {
    if (doc_.strings_.size() + v.size() >= std::numeric_limits<std::uint32_t>::max())
      return fail("document too large");
    if (!push(Kind::string)) return false;
    auto& t = doc_.tokens_.back();
    // Offset and length are stored instead of a pointer, because strings_ may move its storage as
    // it grows.
    t.s.off = static_cast<std::uint32_t>(doc_.strings_.size());
    t.s.len = static_cast<std::uint32_t>(v.size());
    doc_.strings_.append(v);
    return true;
  }
  bool open(Kind k) {
    // With a limit of 2, [[1]] is accepted and the third bracket of [[[1]]] fails.
    if (stack_.size() >= max_depth_)
      return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    // This is the index the container is about to get, so it must be taken before push() adds the
    // token.
    stack_.push_back(static_cast<std::uint32_t>(doc_.tokens_.size()));
    return push(k);
  }
  bool close() {
    // Points next past the whole content: [1,2] makes tokens 0, 1 and 2, so token 0 gets next 3.
    // An empty container keeps next at its own index plus 1.
    doc_.tokens_[stack_.back()].next = static_cast<std::uint32_t>(doc_.tokens_.size());
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  std::size_t max_depth_;
  // Indices of the containers still open, innermost last; its size is the current depth.
  std::vector<std::uint32_t> stack_;
};

tl::expected<Document, std::string> Document::parse(std::string_view text, std::size_t max_depth) {
  Document doc;
  // Both reserves are guesses from the text's length that save reallocations; neither is a limit.
  doc.tokens_.reserve(text.size() / 8 + 4);
  doc.strings_.reserve(text.size() / 2);
  TapeBuilder builder(doc, max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("unreadable JSON: ") + e.what());
  }
  // Refusing an empty tape means a returned document has a token 0, on which callers rely when
  // they look at the root.
  if (!ok || doc.tokens_.empty()) {
    return tl::unexpected(builder.error.empty() ? std::string("unreadable JSON") : std::move(builder.error));
  }
  return doc;
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::object:
      return "an object";
    case Kind::array:
      return "an array";
    case Kind::string:
      return "a string";
    case Kind::negative:
    case Kind::unsigned_int:
      return "an integer";
    case Kind::floating:
      return "a floating-point number";
    case Kind::true_:
    case Kind::false_:
      return "a boolean";
    case Kind::null:
      return "null";
  }
  return "a value";
}

bool Ctx::type_error(std::uint32_t idx, std::string_view expected) {
  return fail_at(idx, "invalid type: " + std::string(kind_name(doc.at(idx).kind)) + ", expected " +
                          std::string(expected));
}

// The last branch reads t.u, so call this only for number tokens: floating, negative or unsigned.
bool integer_range_error(Ctx& ctx, std::uint32_t idx, std::string_view type) {
  const Token& t = ctx.doc.at(idx);
  std::string got = t.kind == Kind::floating   ? "a number with a fraction or an exponent"
                    : t.kind == Kind::negative ? "integer " + std::to_string(t.i)
                                               : "integer " + std::to_string(t.u);
  return ctx.fail_at(idx, "invalid value: " + got + ", expected " + std::string(type));
}

bool unknown_variant(Ctx& ctx, std::string_view got, const std::string_view* names, std::size_t n) {
  std::string msg = "unknown variant \"";
  // At most 64 bytes of the received name are quoted, so a huge value can't flood the message.
  msg.append(got.substr(0, 64));
  msg += "\", expected one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) msg += ", ";
    msg += '"';
    msg += names[i];
    msg += '"';
  }
  return ctx.fail(std::move(msg));
}

namespace detail {
std::string missing_field(std::string_view key) {
  return "missing field \"" + std::string(key) + "\"";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field \"" + std::string(key) + "\"";
}
std::string in_field(std::string_view key) {
  return "field \"" + std::string(key) + "\"";
}
}  // namespace detail

namespace {

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Byte offset where the given token starts. Tokens are numbered in the order their first
// characters appear (containers, keys and values alike), so one flat pass finds it.
std::size_t token_offset(std::string_view s, std::uint32_t token) {
  // A leading byte order mark is skipped, as it makes no token.
  std::size_t p = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::uint32_t n = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (is_json_space(c) || c == '}' || c == ']' || c == ',' || c == ':') {
      ++p;
      continue;
    }
    // In {"a":[1]} token 0 is the brace at offset 0, token 1 the key at 1, token 2 the bracket at
    // 5 and token 3 the number at 6.
    if (n++ == token) return p;
    if (c == '{' || c == '[') {
      ++p;
    } else if (c == '"') {
      // Steps over the character after a backslash, so an escaped quote doesn't end the string.
      // Brackets and commas inside strings are passed over here too.
      for (++p; p < s.size() && s[p] != '"'; ++p)
        if (s[p] == '\\') ++p;
      ++p;
    } else {
      while (p < s.size() && !is_json_space(s[p]) && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
    }
  }
  return s.size();
}

}  // namespace

// Lines and columns count from 1, and a token number past the end gives the position of the end.
// It rescans the text from the start on each call, so it suits error reports, not normal reading.
std::string token_position(std::string_view text, std::uint32_t token) {
  const std::size_t offset = std::min(token_offset(text, token), text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      // UTF-8 continuation bytes, 10xxxxxx, don't advance the column below, so a two-byte letter
      // counts as one.
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Appends to what out already holds. Bytes from 0x20 up, other than the quote and the backslash,
// are copied without a UTF-8 check, so s should already be valid.
void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Room for the text and its two quotes; escapes can still make out grow further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace wj_proto::json
