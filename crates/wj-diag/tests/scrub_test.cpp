/*
 * Tests the text scrubber from its parts upwards: case folding, searching and cutting first, then
 * the Scrubber that puts "~" for the home path and the user name and "<redacted>" for secret
 * values. Folding must keep byte offsets, which lets a position found in folded text be used on
 * the original. The later tests cover plain strings, the table of secret keys, the sources of the
 * user name and whole JSON values. One test changes environment variables of the process and
 * relies on EnvGuard to restore them.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include "wj_diag/scrub.hpp"

namespace {

using namespace wj_diag::scrub;
using wj_diag::Value;

// Letters are mapped one by one without regard to their place, so the last letter of "ΣΑΣ" becomes
// σ and not the final form ς. The Kelvin sign takes three bytes and "k" one, so it stays as it is.
// The literal with invalid bytes is split because "B" is a hex digit and would otherwise be read
// as part of the \xfe escape.
TEST(Fold, LowersOnlyWhatKeepsItsByteLength) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"ABC xyz 09_", "abc xyz 09_"},
      {"ПАРОЛЬ Ёж", "пароль ёж"},
      {"ΣΑΣ", "σασ"},
      {"\u0130", "\u0130"},  // İ: its lower case is two characters
      {"\u212A", "\u212A"},  // Kelvin sign: lower case "k" is shorter
      {"\u1E9E", "\u1E9E"},  // capital sharp s: lower case ß is shorter
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"a\xff\xfe"
       "B",
       "a\xff\xfe"
       "b"},  // invalid bytes are kept as they are
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

// Character boundaries of UTF-8 text, invalid sequences counted as ICU steps over them.
std::vector<std::int32_t> boundaries(const std::string& s) {
  std::vector<std::int32_t> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    out.push_back(i);
    UChar32 c;
    // The macro itself moves i past one character or one invalid sequence, by at least a byte, so
    // the loop ends. The decoded value in c is not needed.
    U8_NEXT(p, i, n, c);
  }
  return out;
}

TEST(Fold, KeepsEveryCharacterAtItsByteOffsetOnRandomText) {
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(20240506);
  // Ranges rich in cased letters of every UTF-8 length, plus a few stray bytes.
  const std::pair<UChar32, UChar32> ranges[] = {{0x20, 0x7e},       {0xc0, 0x24f},     {0x370, 0x3ff},
                                                {0x400, 0x52f},     {0x1e00, 0x1fff},  {0x2100, 0x218f},
                                                {0x2c00, 0x2c7f},   {0xa640, 0xa7ff},  {0xff21, 0xff5a},
                                                {0x10400, 0x1044f}, {0x1e900, 0x1e95f}};
  // The upper bound is inclusive: an index equal to the number of ranges, one past the last,
  // stands for a stray byte.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(ranges));
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) {
      const std::size_t r = pick(rng);
      if (r == std::size(ranges)) {
        s += static_cast<char>(0x80 + rng() % 0x80);  // a lone continuation or lead byte
        continue;
      }
      std::uniform_int_distribution<UChar32> cp(ranges[r].first, ranges[r].second);
      const UChar32 c = cp(rng);
      // Four bytes hold the longest UTF-8 character. The macro does not check the buffer or the
      // code point, so the ranges above must stay free of surrogates.
      char buf[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(buf, n, c);
      s.append(buf, static_cast<std::size_t>(n));
    }
    const std::string f = fold(s);
    ASSERT_EQ(f.size(), s.size()) << s;
    // Equal size alone would not do, as one character growing and another shrinking could cancel
    // out. Comparing the boundaries catches that.
    ASSERT_EQ(boundaries(f), boundaries(s)) << s;
    // Folding text that is already folded must change nothing.
    EXPECT_EQ(fold(f), f);
  }
}

// The search goes on behind a match, so "aaaa" gives 0 to 2 and 2 to 4 but not 1 to 3, and an
// empty needle finds nothing. For whole words an underscore or digit next to the match counts as
// part of the word, a hyphen does not. Offsets are bytes: "ивандемо" takes 16 and the space one,
// which puts the second word at 17.
TEST(FindAll, OccurrencesNeverOverlapAndWholeWordsNeedBoundaries) {
  EXPECT_EQ(find_all("aaaa", "aa", false), (std::vector<Cut>{{0, 2}, {2, 4}}));
  EXPECT_EQ(find_all("abc", "", false), std::vector<Cut>{});
  EXPECT_EQ(find_all("demo demos demo", "demo", true), (std::vector<Cut>{{0, 4}, {11, 15}}));
  EXPECT_EQ(find_all("demo_x demo-x x1demo", "demo", true), (std::vector<Cut>{{7, 11}}));
  // Letters of any script are word characters: "иван" inside "ивандемо" is no whole word.
  EXPECT_EQ(find_all("ивандемо демо", "демо", true), (std::vector<Cut>{{17, 25}}));
  // Superscripts, digits of other scripts and Roman numeral signs are word characters as well.
  EXPECT_EQ(find_all("²demo demo٣ demoⅧ", "demo", true), std::vector<Cut>{});
}

// Cuts are half-open byte ranges and may come unsorted. {3, 5} and {1, 3} meet at 3 and join into
// 1 to 5, so "abcdef" gets one replacement and not two; the separate cuts in the last case get one
// each.
TEST(ApplyCuts, MergesOverlappingAndTouchingCuts) {
  EXPECT_EQ(apply_cuts("abcdef", {}, "~"), "abcdef");
  EXPECT_EQ(apply_cuts("abcdef", {{3, 5}, {1, 3}}, "<r>"), "a<r>f");
  EXPECT_EQ(apply_cuts("abcdef", {{1, 4}, {2, 3}, {0, 1}}, "~"), "~ef");
  EXPECT_EQ(apply_cuts("abcdef", {{4, 6}, {0, 1}}, "~"), "~bcd~");
}

// Trailing separators are dropped and the path is folded, then a second variant swaps the slash
// direction. A path that is nothing but separators, or a single character, gives no variant, as it
// would match far too much text.
TEST(Scrubber, HomeVariantsAndUserStem) {
  const struct {
    std::optional<std::string_view> home;
    std::vector<std::string> variants;
  } homes[] = {
      {std::nullopt, {}},
      {"/", {}},
      {"/\\//", {}},
      {"a", {}},
      {"/Users/demo/", {"/users/demo", "\\users\\demo"}},
      {"C:\\Users\\Demo\\", {"c:\\users\\demo", "c:/users/demo"}},
      {"/home/Ёлка", {"/home/ёлка", "\\home\\ёлка"}},
  };
  for (const auto& h : homes) EXPECT_EQ(Scrubber(h.home, std::nullopt).home_variants(), h.variants);

  // Length is counted in characters, so "Я" is too short despite its two bytes. The stem drops
  // spaces and dots, keeps at most six characters and adds "~": "J.R. Smith" becomes "jrsmith",
  // then "jrsmit~". This is the shape of Windows short names such as DEMOUS~1.
  const struct {
    std::optional<std::string_view> user;
    std::optional<std::string> folded, stem;
  } users[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"x", std::nullopt, std::nullopt},
      {"Я", std::nullopt, std::nullopt},
      {"qa", "qa", "qa~"},
      {"Demo User", "demo user", "demous~"},
      {"J.R. Smith", "j.r. smith", "jrsmit~"},
      {"Иван", "иван", "иван~"},
  };
  for (const auto& u : users) {
    Scrubber s(std::nullopt, u.user);
    EXPECT_EQ(s.user(), u.folded);
    EXPECT_EQ(s.user_stem(), u.stem);
  }
}

// The home path also matches in front of further letters, so "/Users/demos" becomes "~s", while
// the user name has to be a whole word. A stem needs digits after its tilde and no letter before
// it. With both home and user set, "/home/ivan/.config" becomes "~/.config", not
// "/home/~/.config", so the longer path has to win over the name inside it.
TEST(Scrubber, RemovesHomeUserAndSecrets) {
  const struct {
    std::optional<std::string_view> home, user;
    std::string in, out;
  } cases[] = {
      {"/Users/demo", "demo", "", ""},
      {"/Users/demo", std::nullopt, "/USERS/DEMO/x and \\Users\\Demo\\y", "~/x and ~\\y"},
      {"/Users/demo", std::nullopt, "/Users/demos/x", "~s/x"},
      {"C:\\Users\\Demo", std::nullopt, "C:\\Users\\Demo\\AppData; c:/users/demo/x", "~\\AppData; ~/x"},
      {std::nullopt, "Demo User", "C:\\Users\\DEMOUS~1\\AppData", "C:\\Users\\~\\AppData"},
      {std::nullopt, "Demo User", "demous~ stays, xdemous~1 stays, demous~12 goes",
       "demous~ stays, xdemous~1 stays, ~ goes"},
      {std::nullopt, "Demo User", "Demo User wrote", "~ wrote"},
      {std::nullopt, "demo", "demo demos demo_x demo-x Demo.", "~ demos demo_x ~-x ~."},
      {std::nullopt, "x", "x marks x", "x marks x"},
      {std::nullopt, "Иван", "ИВАН и иванов", "~ и иванов"},
      {"/home/ivan", "ivan", "/home/ivan/.config, ivan, token=abc", "~/.config, ~, token=<redacted>"},
      // Secrets.
      {std::nullopt, std::nullopt, "password: hunter2", "password: <redacted>"},
      {std::nullopt, std::nullopt, "ПАРОЛЬ: секрет 1\nnext", "ПАРОЛЬ: <redacted>\nnext"},
      {std::nullopt, std::nullopt, "token expired", "token expired"},
      {std::nullopt, std::nullopt, "inside: value", "inside: <redacted>"},
      {std::nullopt, std::nullopt, "passwords: a b", "passwords: <redacted>"},
      {std::nullopt, std::nullopt, "session id: 42", "session id: <redacted>"},
      {std::nullopt, std::nullopt, "token 2: x", "token 2: x"},
      {std::nullopt, std::nullopt, "api-key=1", "api-key=<redacted>"},
      {std::nullopt, std::nullopt, R"({"password": "hunter2", "x": 1})",
       R"({"password": "<redacted>", "x": 1})"},
      {std::nullopt, std::nullopt, R"({"password": ""})", R"({"password": ""})"},
      {std::nullopt, std::nullopt, "api_key='abc' rest", "api_key='<redacted>' rest"},
      {std::nullopt, std::nullopt, "пароль: «тайна» ok", "пароль: «<redacted>» ok"},
      {std::nullopt, std::nullopt, "password: \"abc\ndef\"", "password: \"<redacted>\ndef\""},
      {std::nullopt, std::nullopt, "Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {std::nullopt, std::nullopt, "authorization: Basic dXNlcjpwYXNz", "authorization: Basic <redacted>"},
      {std::nullopt, std::nullopt, "sent Bearer  tok123 'x'", "sent Bearer  <redacted> 'x'"},
      {std::nullopt, std::nullopt, "id eyJhbGciOi.payload ok", "id eyJhbGciOi.payload ok"},
      {std::nullopt, std::nullopt, "id eyJhb.pay_load.sig-1 ok", "id <redacted> ok"},
      {std::nullopt, std::nullopt, "id EYJhb.pay.sig ok", "id EYJhb.pay.sig ok"},
      {std::nullopt, std::nullopt, "invite_code=AB-12\nrecovery_code: W7 X8",
       "invite_code=<redacted>\nrecovery_code: <redacted>"},
      {std::nullopt, std::nullopt, "code:\nnext", "code:\nnext"},
  };
  // An unquoted secret runs to the end of its line, a quoted one to the closing quote or line end,
  // and an empty one is left alone. The key may sit inside a longer word: "inside:" counts because
  // it contains "sid". Without a colon or equals sign, as in "token expired", nothing is cut.
  // Bearer and Basic stay readable in front of the cut. A bare token needs three dotted parts and
  // an exact "eyJ" at its start.
  for (const auto& c : cases) EXPECT_EQ(Scrubber(c.home, c.user).scrub(c.in), c.out) << c.in;
}

TEST(Scrubber, EveryKeyOfTheTableRedactsItsValue) {
  const std::vector<std::string_view> keys = {
      "password", "passwd",        "пароль",  "token",         "токен",      "secret",
      "api_key",  "key",           "session", "sid",           "code",       "код",
      "bearer",   "authorization", "cookie",  "recovery_code", "invite_code"};
  const auto table = secret_keys();
  // Contents and order of the table are both pinned, so a new key has to be added to the list
  // above too.
  EXPECT_EQ(std::vector<std::string_view>(table.begin(), table.end()), keys);
  const Scrubber s(std::nullopt, std::nullopt);
  for (std::string_view key : keys) {
    const std::string k(key);
    // The three forms cover a key at the start of a line, one after other text and a quoted JSON
    // member, whose quotes and braces must survive.
    EXPECT_EQ(s.scrub(k + ": s3cr3t v\nnext"), k + ": <redacted>\nnext") << k;
    EXPECT_EQ(s.scrub("x " + k + "=s3cr3t"), "x " + k + "=<redacted>") << k;
    EXPECT_EQ(s.scrub("{\"" + k + "\": \"s3cr3t\"}"), "{\"" + k + "\": \"<redacted>\"}") << k;
  }
  // Cookies as they show up in logged requests and answers.
  const struct {
    std::string_view in, out;
  } cookies[] = {
      {"Cookie: wj_s=abc; theme=dark", "Cookie: <redacted>"},
      {"Set-Cookie: wj_s=abc; HttpOnly", "Set-Cookie: <redacted>"},
      {"curl -b cookie=abc", "curl -b cookie=<redacted>"},
      {"COOKIES: a", "COOKIES: <redacted>"},
  };
  // A semicolon does not end the value, so "theme=dark" and "HttpOnly" disappear together with the
  // cookie.
  for (const auto& c : cookies) EXPECT_EQ(s.scrub(c.in), c.out) << c.in;
}

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  // Values are copied, since a later setenv may invalidate what getenv returned. The names are
  // kept as bare pointers and must outlive the guard, as string literals do.
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~EnvGuard() {
    // A variable that was unset before is removed again and not left empty. Being in the
    // destructor, this also happens when an ASSERT leaves the test early.
    for (const auto& [n, v] : saved_) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Scrubber, UserNameComesFromUserUsernameLognameThenTheAccount) {
  const EnvGuard guard({"USER", "USERNAME", "LOGNAME"});
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Copied at once because getpwuid returns static storage that later account lookups may
  // overwrite.
  const std::string account_name = account->pw_name;
  // A name of one character is ignored by the Scrubber, so the fallback cases below could not hold
  // on such an account.
  ASSERT_GE(account_name.size(), 2u) << "the fallback needs a name of two characters or more";

  const struct {
    const char *user, *username, *logname;
    std::optional<std::string> expected;
  } cases[] = {
      {"Demo", "other", "third", "demo"},
      {nullptr, "Other", "third", "other"},
      {"bad\xff", "Other", "third", "other"},  // not valid UTF-8: the next source is asked
      {nullptr, nullptr, "Login Name", "login name"},
      {nullptr, "bad\xfe", "Login Name", "login name"},
      {nullptr, nullptr, nullptr, fold(account_name)},
      {nullptr, nullptr, "bad\xfe", fold(account_name)},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      // Null means the variable is removed, which is a different state from being set to an empty
      // string.
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    };
    set("USER", c.user);
    set("USERNAME", c.username);
    set("LOGNAME", c.logname);
    // A new Scrubber is made in each round because the environment has to be read after the
    // variables are set.
    EXPECT_EQ(Scrubber::from_env().user(), c.expected)
        << (c.user ? c.user : "-") << " " << (c.username ? c.username : "-") << " "
        << (c.logname ? c.logname : "-");
  }
  ::unsetenv("USER");
  ::unsetenv("USERNAME");
  ::unsetenv("LOGNAME");
  // With all three variables gone the name comes from the account; the spaces around it make it a
  // whole word.
  EXPECT_EQ(Scrubber::from_env().scrub("started by " + account_name + " at 9"), "started by ~ at 9");
}

// An exempt key shields what lies below it, here also the strings of an array under "kind". The
// same word elsewhere is replaced, while the member named "idle" keeps its name and its number.
TEST(Scrubber, ValueKeepsExemptKeysAtAnyDepthAndNeverTouchesNumbersOrKeys) {
  const Scrubber s("/home/idle", "idle");
  Value v = Value::parse(R"({
    "generated_at": "idle",
    "updater": {"state": {"kind": "idle"}, "last_check": "idle", "last_error": "idle /home/idle/x"},
    "list": ["idle", {"kind": ["idle"]}, 7, null, true],
    "idle": 42,
    "n": 1.5
  })");
  const std::string_view exempt[] = {"generated_at", "last_check", "kind"};
  s.scrub_value(v, exempt);
  EXPECT_EQ(
      v.dump(),
      R"({"generated_at":"idle","updater":{"state":{"kind":"idle"},"last_check":"idle","last_error":"~ ~/x"},)"
      R"("list":["~",{"kind":["idle"]},7,null,true],"idle":42,"n":1.5})");
  // The root may be a bare string with no key above it, and the list of exempt keys may be empty.
  Value plain = "idle";
  s.scrub_value(plain, {});
  EXPECT_EQ(plain, "~");
}

}  // namespace
