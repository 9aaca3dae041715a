#include "wj_diag/scrub.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "wj_proto/utf8.hpp"

namespace wj_diag::scrub {
namespace {

constexpr std::string_view home_mark = "~";
constexpr std::string_view redacted = "<redacted>";

// Sized by its entries: a fixed size with one entry too few would leave an empty key behind.
constexpr std::string_view secret_key_table[] = {
    "password", "passwd",        "пароль",  "token",         "токен",      "secret",
    "api_key",  "key",           "session", "sid",           "code",       "код",
    "bearer",   "authorization", "cookie",  "recovery_code", "invite_code"};
static_assert(std::size(secret_key_table) == 17);

// One character of UTF-8 text at a byte offset; invalid bytes decode as a negative value.
struct Char {
  UChar32 c;
  std::size_t end;
};

Char char_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto j = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(p, j, static_cast<std::int32_t>(s.size()), c);
  return {c, static_cast<std::size_t>(j)};
}

UChar32 char_before(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto j = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_PREV(p, 0, j, c);
  return c;
}

bool is_letter(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_word(UChar32 c) {
  if (c < 0) return false;
  if (c == '_') return true;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white(UChar32 c) {
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t skip_blanks(std::string_view s, std::size_t p) {
  while (p < s.size() && is_blank(s[p])) ++p;
  return p;
}

std::size_t skip_word(std::string_view s, std::size_t p, bool with_hyphen) {
  while (p < s.size()) {
    const Char ch = char_at(s, p);
    if (!is_word(ch.c) && !(with_hyphen && ch.c == '-')) break;
    p = ch.end;
  }
  return p;
}

// The value after "key: " or "key=", as a cut, when the occurrence ending at `p` has one.
std::optional<Cut> key_value(std::string_view f, std::size_t p) {
  const std::size_t n = f.size();
  p = skip_word(f, p, true);
  if (p < n && (f[p] == '"' || f[p] == '\'')) ++p;
  p = skip_blanks(f, p);
  if (p < n && is_letter(char_at(f, p).c)) {
    // One more word may stand between key and separator ("session id: …").
    const std::size_t q = skip_blanks(f, skip_word(f, p, false));
    if (q < n && (f[q] == '=' || f[q] == ':')) p = q;
  }
  if (p >= n || (f[p] != '=' && f[p] != ':')) return std::nullopt;
  p = skip_blanks(f, p + 1);
  if (f.substr(p).starts_with("bearer ")) p = skip_blanks(f, p + 7);
  if (f.substr(p).starts_with("basic ")) p = skip_blanks(f, p + 6);
  const std::size_t line_end = std::min(f.find('\n', p), n);
  if (p >= line_end) return std::nullopt;
  std::size_t start = p;
  std::string_view close;
  if (f[p] == '"') {
    close = "\"";
  } else if (f[p] == '\'') {
    close = "'";
  } else if (f.substr(p).starts_with("\u00AB")) {
    close = "\u00BB";
  }
  std::size_t end = line_end;
  if (!close.empty()) {
    start = p + (close == "\u00BB" ? 2 : 1);
    const std::size_t found = f.substr(0, line_end).find(close, start);
    if (found != std::string_view::npos) end = found;
  }
  if (end <= start) return std::nullopt;
  return Cut{start, end};
}

void bearer_cuts(std::string_view f, std::vector<Cut>& cuts) {
  for (const Cut& occ : find_all(f, "bearer ", false)) {
    const std::size_t start = skip_blanks(f, occ.end);
    std::size_t p = start;
    while (p < f.size()) {
      const Char ch = char_at(f, p);
      if (is_white(ch.c) || ch.c == '"' || ch.c == '\'') break;
      p = ch.end;
    }
    if (p > start) cuts.push_back({start, p});
  }
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Three-part tokens ("eyJ…" header, payload and signature joined by dots), matched case-sensitively.
void token_cuts(std::string_view t, std::vector<Cut>& cuts) {
  std::size_t pos = 0;
  while ((pos = t.find("eyJ", pos)) != std::string_view::npos) {
    std::size_t end = pos;
    std::size_t dots = 0;
    while (end < t.size() && token_char(t[end])) dots += t[end++] == '.';
    if (dots >= 2) cuts.push_back({pos, end});
    pos = end;
  }
}

// The password database entry of the real user, with the buffer it points into.
struct Account {
  passwd pw{};
  std::vector<char> buf;
};

std::optional<Account> own_account() {
  Account a;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  a.buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::getuid(), &a.pw, a.buf.data(), a.buf.size(), &found);
    if (err == ERANGE && a.buf.size() < (1u << 20)) {
      a.buf.resize(a.buf.size() * 2);
      continue;
    }
    if (err != 0 || !found) return std::nullopt;
    return a;
  }
}

std::string home_text() {
  if (const char* home = std::getenv("HOME"); home && *home) return wj_proto::utf8_lossy(home);
  if (auto a = own_account(); a && a->pw.pw_dir) return wj_proto::utf8_lossy(a->pw.pw_dir);
  return {};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !wj_proto::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i = char_at(s, i).end) ++n;
  return n;
}

}  // namespace

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    const Char ch = char_at(text, i);
    // U+0130 is the one character whose full lower-case mapping is longer than its simple one.
    const UChar32 lower = ch.c < 0 || ch.c == 0x130 ? ch.c : u_tolower(ch.c);
    if (lower >= 0 && lower != ch.c && U8_LENGTH(lower) == static_cast<int>(ch.end - i)) {
      char buf[4];
      std::int32_t len = 0;
      U8_APPEND_UNSAFE(buf, len, lower);
      out.append(buf, static_cast<std::size_t>(len));
    } else {
      out.append(text.substr(i, ch.end - i));
    }
    i = ch.end;
  }
  return out;
}

std::vector<Cut> find_all(std::string_view haystack, std::string_view needle, bool whole_word) {
  std::vector<Cut> cuts;
  if (needle.empty()) return cuts;
  std::size_t pos = 0;
  while ((pos = haystack.find(needle, pos)) != std::string_view::npos) {
    const std::size_t end = pos + needle.size();
    bool keep = true;
    if (whole_word) {
      if (pos > 0 && is_word(char_before(haystack, pos))) keep = false;
      if (end < haystack.size() && is_word(char_at(haystack, end).c)) keep = false;
    }
    if (keep) cuts.push_back({pos, end});
    pos = end;
  }
  return cuts;
}

std::string apply_cuts(std::string_view text, std::vector<Cut> cuts, std::string_view replacement) {
  std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Cut> merged;
  for (const Cut& c : cuts) {
    if (!merged.empty() && c.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, c.end);
    } else {
      merged.push_back(c);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t prev = 0;
  for (const Cut& c : merged) {
    out.append(text.substr(prev, c.start - prev));
    out.append(replacement);
    prev = c.end;
  }
  out.append(text.substr(prev));
  return out;
}

std::span<const std::string_view> secret_keys() {
  return secret_key_table;
}

Scrubber Scrubber::from_env() {
  const std::string home = home_text();
  auto user = env_text("USER");
  if (!user) user = env_text("USERNAME");
  // Without either (a service, a desktop file started by a bare session) the name still leaks
  // into paths and logs, so ask the login name and then the account itself.
  if (!user) user = env_text("LOGNAME");
  if (!user) {
    if (auto a = own_account(); a && a->pw.pw_name && wj_proto::is_valid_utf8(a->pw.pw_name))
      user = std::string(a->pw.pw_name);
  }
  return Scrubber(home.empty() ? std::nullopt : std::optional<std::string_view>(home),
                  user ? std::optional<std::string_view>(*user) : std::nullopt);
}

Scrubber::Scrubber(std::optional<std::string_view> home, std::optional<std::string_view> user) {
  if (home) {
    std::string_view trimmed = *home;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
    if (char_count(trimmed) >= 2) {
      std::string forward(trimmed), backward(trimmed);
      std::replace(forward.begin(), forward.end(), '\\', '/');
      std::replace(backward.begin(), backward.end(), '/', '\\');
      for (const std::string& v : {std::string(trimmed), forward, backward}) {
        std::string folded = fold(v);
        if (std::find(home_variants_.begin(), home_variants_.end(), folded) == home_variants_.end())
          home_variants_.push_back(std::move(folded));
      }
    }
  }
  if (user && char_count(*user) >= 2) {
    user_ = fold(*user);
    // The short form that file systems give long names ("DEMOUS~1").
    std::string stem;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < user_->size() && taken < 6;) {
      const Char ch = char_at(*user_, i);
      if (!is_white(ch.c) && ch.c != '.') {
        stem.append(*user_, i, ch.end - i);
        ++taken;
      }
      i = ch.end;
    }
    user_stem_ = stem + "~";
  }
}

std::string Scrubber::scrub(std::string_view text) const {
  // Home folders.
  std::string folded = fold(text);
  std::vector<Cut> cuts;
  for (const auto& variant : home_variants_) {
    auto found = find_all(folded, variant, false);
    cuts.insert(cuts.end(), found.begin(), found.end());
  }
  std::string step1 = apply_cuts(text, std::move(cuts), home_mark);

  // The user name and its short file-system form.
  folded = fold(step1);
  cuts.clear();
  if (user_stem_) {
    for (const Cut& occ : find_all(folded, *user_stem_, false)) {
      std::size_t end = occ.end;
      while (end < folded.size() && folded[end] >= '0' && folded[end] <= '9') ++end;
      if (end == occ.end) continue;
      if (occ.start > 0 && is_word(char_before(folded, occ.start))) continue;
      cuts.push_back({occ.start, end});
    }
  }
  if (user_) {
    auto found = find_all(folded, *user_, true);
    cuts.insert(cuts.end(), found.begin(), found.end());
  }
  std::string step2 = apply_cuts(step1, std::move(cuts), home_mark);

  // Secrets.
  folded = fold(step2);
  cuts.clear();
  for (std::string_view key : secret_key_table) {
    for (const Cut& occ : find_all(folded, key, false))
      if (auto cut = key_value(folded, occ.end)) cuts.push_back(*cut);
  }
  bearer_cuts(folded, cuts);
  token_cuts(step2, cuts);
  return apply_cuts(step2, std::move(cuts), redacted);
}

void Scrubber::scrub_value(Value& value, std::span<const std::string_view> exempt_keys) const {
  if (value.is_string()) {
    value = scrub(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& el : value) scrub_value(el, exempt_keys);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (std::find(exempt_keys.begin(), exempt_keys.end(), it.key()) != exempt_keys.end()) continue;
      scrub_value(*it, exempt_keys);
    }
  }
}

}  // namespace wj_diag::scrub
