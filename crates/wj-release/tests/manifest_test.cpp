/*
 * Checks the manifest path from text to result: parsing, error kinds and wording, places in the
 * text, artifact lookup, the URL rule and signatures. manifest_text builds a valid manifest and
 * lets a test replace, drop or add keys, so a case states just what differs. Several tests compare
 * whole messages, so a change of wording in the library has to be made here too.
 */
#include "test_keys.hpp"
#include "wj_release/release.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>

using namespace wj_release;
using wj_release::testing::TestSigner;

namespace {

// Passes the digest rule by its shape alone: 64 characters from 0-9 and a-f.
const std::string kSha = std::string(64, 'a');

// A manifest text whose keys can be replaced (a value of nullopt drops the key).
std::string manifest_text(const std::map<std::string, std::optional<std::string>>& change = {}) {
  // A vector keeps the keys in this order in the output. Values are raw JSON, so strings bring
  // their own quotes and a test can put in a value of another type just as well.
  std::vector<std::pair<std::string, std::string>> keys = {
      {"format", "1"},
      {"channel", "\"stable\""},
      {"version", "\"0.1.6\""},
      {"published_at", "\"2025-03-01T10:00:00+03:00\""},
      {"expires_at", "\"2099-01-01T00:00:00Z\""},
      {"min_supported", "\"0.1.0\""},
      {"notes", "\"исправления\""},
      {"artifacts",
       fmt::format(R"([{{"platform":"linux-x86_64","url":"wj-desktop-0.1.6","size":10,"sha256":"{}"}}])",
                   kSha)},
  };
  std::string out = "{";
  bool first = true;
  for (auto& [k, v] : keys) {
    auto it = change.find(k);
    if (it != change.end() && !it->second) continue;
    // The comma depends on what has been written and not on the position, so dropping format, the
    // first key, leaves no stray comma.
    out += fmt::format("{}\"{}\":{}", first ? "" : ",", k, it != change.end() ? *it->second : v);
    first = false;
  }
  for (auto& [k, v] : change) {
    // Keys from the list were handled above; writing them again would make a duplicate, which the
    // parser refuses.
    const bool known = std::any_of(keys.begin(), keys.end(), [&](auto& p) { return p.first == k; });
    // The comma is written without a test, so at least one known key must still be there. An
    // unknown key with nullopt adds nothing.
    if (!known && v) out += fmt::format(",\"{}\":{}", k, *v);
  }
  return out + "}";
}

std::string artifact(std::string_view platform, std::string_view url, std::string_view sha) {
  return fmt::format(R"({{"platform":"{}","url":"{}","size":1,"sha256":"{}"}})", platform, url, sha);
}

}  // namespace

TEST(Manifest, ValidManifestIsReadWhole) {
  const auto m = parse_manifest(manifest_text());
  // The message after << is evaluated on failure alone, so error() is not called on a good result.
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->channel, Channel::Stable);
  EXPECT_EQ(m->version.to_string(), "0.1.6");
  EXPECT_EQ(m->min_supported.to_string(), "0.1.0");
  // +03:00 is 3 * 60 = 180 minutes. The instant is kept in UTC as 07:00, so the next line shows
  // that the offset is applied again on output.
  EXPECT_EQ(m->published_at.offset_minutes, 180);
  EXPECT_EQ(*m->published_at.to_rfc3339(), "2025-03-01T10:00:00+03:00");
  EXPECT_EQ(m->notes, "исправления");
  ASSERT_EQ(m->artifacts.size(), 1u);
  EXPECT_EQ(m->artifacts[0].size, 10u);
  EXPECT_EQ(m->artifacts[0].url, "wj-desktop-0.1.6");
}

// Second 60 is carried into the next minute, here across midnight and the end of the year.
TEST(Manifest, LeapSecondTimesAreTheInstantThatFollows) {
  const auto m = parse_manifest(manifest_text(
      {{"published_at", "\"2016-12-31T23:59:60+00:00\""}, {"expires_at", "\"2098-12-31T23:59:60Z\""}}));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->published_at, *OffsetTime::parse("2017-01-01T00:00:00Z"));
  EXPECT_EQ(m->expires_at, *OffsetTime::parse("2099-01-01T00:00:00Z"));
  EXPECT_LT(*OffsetTime::parse("2016-12-31T23:59:59.999Z"), m->published_at);
}

// A row is one text with the expected error kind, or nullopt where it must parse. The row with
// 4294967297 uses 2^32 + 1, which would become a valid 1 if it were cut to 32 bits.
TEST(Manifest, RuleTable) {
  using K = ReleaseError::Kind;
  struct Case {
    const char* name;
    std::string text;
    std::optional<K> error;
    std::string exact = {};  // the whole error text, when it is fixed
  };
  const std::string bad_sha_upper = std::string(64, 'A');
  // The rows with a bad size also carry the sha256 "x" and still expect Parse, because reading the
  // record fails before the artifact checks run. The row with a key given twice cuts off the
  // closing brace, adds a second notes key and closes the object again.
  const Case cases[] = {
      {"extra key", manifest_text({{"comment", "\"x\""}}), std::nullopt},
      {"trailing white space", manifest_text() + " \t\r\n", std::nullopt},
      {"empty artifact list", manifest_text({{"artifacts", "[]"}}), std::nullopt},
      {"format 2 with nothing else", R"({"format":2})", K::UnknownFormat,
       "неизвестный формат манифеста 2 (поддерживается 1)"},
      {"format 0", manifest_text({{"format", "0"}}), K::UnknownFormat},
      {"format as text", manifest_text({{"format", "\"1\""}}), K::Parse},
      {"format above 32 bits", manifest_text({{"format", "4294967297"}}), K::Parse},
      {"format negative", manifest_text({{"format", "-1"}}), K::Parse},
      {"format missing", manifest_text({{"format", std::nullopt}}), K::Parse},
      {"format 2 behind a syntax fault", R"({"format":2,)", K::Parse},
      {"notes missing", manifest_text({{"notes", std::nullopt}}), K::Parse},
      {"artifacts missing", manifest_text({{"artifacts", std::nullopt}}), K::Parse},
      {"channel capitalised", manifest_text({{"channel", "\"Stable\""}}), K::Parse},
      {"version not semantic", manifest_text({{"version", "\"0.1\""}}), K::Parse},
      {"min_supported with leading zero", manifest_text({{"min_supported", "\"0.01.0\""}}), K::Parse},
      {"time without offset", manifest_text({{"expires_at", "\"2099-01-01T00:00:00\""}}), K::Parse},
      {"leap second", manifest_text({{"published_at", "\"2016-12-31T23:59:60Z\""}}), std::nullopt},
      {"second 61", manifest_text({{"published_at", "\"2016-12-31T23:59:61Z\""}}), K::Parse},
      {"key given twice", manifest_text().substr(0, manifest_text().size() - 1) + ",\"notes\":\"b\"}",
       K::Parse},
      {"text after the value", manifest_text() + "x", K::Parse},
      {"two values", manifest_text() + manifest_text(), K::Parse},
      {"not an object", "\"manifest\"", K::Parse},
      {"negative size",
       manifest_text({{"artifacts", R"([{"platform":"p","url":"u","size":-1,"sha256":"x"}])"}}), K::Parse},
      {"fractional size",
       manifest_text({{"artifacts", R"([{"platform":"p","url":"u","size":1.5,"sha256":"x"}])"}}), K::Parse},
      {"artifact key missing", manifest_text({{"artifacts", R"([{"platform":"p","url":"u","size":1}])"}}),
       K::Parse},
      {"upper-case sha256",
       manifest_text({{"artifacts", "[" + artifact("linux-x86_64", "f", bad_sha_upper) + "]"}}),
       K::BadArtifact,
       "неверный артефакт в манифесте: linux-x86_64: sha256 не 64 строчные шестнадцатеричные цифры"},
      {"63 hex digits", manifest_text({{"artifacts", "[" + artifact("p", "f", kSha.substr(1)) + "]"}}),
       K::BadArtifact, "неверный артефакт в манифесте: p: sha256 не 64 строчные шестнадцатеричные цифры"},
      {"absolute url", manifest_text({{"artifacts", "[" + artifact("p", "https://evil/x", kSha) + "]"}}),
       K::BadArtifact,
       "неверный артефакт в манифесте: p: url «https://evil/x» должен быть относительным путём из "
       "[A-Za-z0-9._-] без «.» и «..»"},
      {"first failing artifact wins",
       manifest_text({{"artifacts", "[" + artifact("ok", "f", kSha) + "," + artifact("one", "../x", kSha) +
                                        "," + artifact("two", "f", "zz") + "]"}}),
       K::BadArtifact,
       "неверный артефакт в манифесте: one: url «../x» должен быть относительным путём из [A-Za-z0-9._-] без "
       "«.» и «..»"},
      {"sha checked before url", manifest_text({{"artifacts", "[" + artifact("p", "/abs", "zz") + "]"}}),
       K::BadArtifact, "неверный артефакт в манифесте: p: sha256 не 64 строчные шестнадцатеричные цифры"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_manifest(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    // ASSERT leaves the whole test, so later rows are not run; it is needed here because error()
    // is read next.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.error) << r.error().to_string();
    if (!c.exact.empty()) {
      EXPECT_EQ(r.error().to_string(), c.exact);
    }
    if (*c.error == K::Parse) {
      EXPECT_TRUE(r.error().to_string().starts_with("манифест не разбирается: "));
    }
  }
}

TEST(Manifest, ParseErrorsNameLineAndColumn) {
  // Strings with escaped quotes and braces, and Cyrillic text, stand before some faults: columns count
  // characters, not bytes.
  const std::string base = fmt::format(R"({{
  "format": 1,
  "channel": "stable",
  "version": "0.1.6",
  "published_at": "2025-03-01T10:00:00+03:00",
  "expires_at": "2099-01-01T00:00:00Z",
  "min_supported": "0.1.0",
  "notes": "правка \"сети\"", "x": [1, {{"y": "}}"}}],
  "artifacts": [
    {{"platform": "linux-x86_64", "url": "wj", "size": 10, "sha256": "{}"}}
  ]
}})",
                                       kSha);
  // The base has to parse, or a row could meet a fault that was there before its edit.
  ASSERT_TRUE(parse_manifest(base)) << parse_manifest(base).error().to_string();
  // Takes the comma along, so that removing this text leaves valid JSON with a key missing.
  const std::string sha = fmt::format(R"(, "sha256": "{}")", kSha);
  // In the row with notes given twice, the first value fills columns 12 to 28 and the second key
  // stands at 31. Its ten Cyrillic letters take two bytes each, so a byte count would give 41.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
    int line, column;
  } cases[] = {
      {"format as text", {{R"("format": 1)", R"("format": "1")"}}, 2, 13},
      {"channel capitalised", {{R"("channel": "stable")", R"("channel": "Stable")"}}, 3, 14},
      {"version not semantic", {{R"("version": "0.1.6")", R"("version": "0.1")"}}, 4, 14},
      {"time without offset",
       {{R"("expires_at": "2099-01-01T00:00:00Z")", R"("expires_at": "2099-01-01T00:00:00")"}},
       6,
       17},
      {"size negative", {{R"("size": 10)", R"("size": -1)"}}, 10, 55},
      {"size as text", {{R"("size": 10)", R"("size": "10")"}}, 10, 55},
      {"sha256 missing: the artifact's own place", {{sha, ""}}, 10, 5},
      {"key given twice: the second key", {{R"("x": [1)", R"("notes": "b", "x": [1)"}}, 8, 31},
      {"after Cyrillic on its line",
       {{"  \"min_supported\": \"0.1.0\",\n", ""},
        {R"("x": [1, {"y": "}"}])", R"("x": [1, {"y": "}"}], "min_supported": 5)"}},
       7,
       70},
      {"notes missing: the manifest's own place", {{R"("notes": "правка \"сети\"", )", ""}}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    for (const auto& [from, to] : c.edits) {
      const auto at = text.find(from);
      // replace() would throw for npos; the assertion stops first and names the text that was not
      // found.
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    }
    const auto r = parse_manifest(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ReleaseError::Kind::Parse);
    EXPECT_TRUE(r.error().to_string().ends_with(fmt::format(" at line {}, column {}", c.line, c.column)))
        << r.error().to_string();
  }
  // Syntax faults carry the reader's own position.
  std::string broken = base;
  broken.replace(broken.find(R"("version")"), 1, "");
  const auto r = parse_manifest(broken);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("line 4, column"), std::string::npos) << r.error().to_string();
}

// The macOS entry in front shows that the search goes past other platforms, and the two
// linux-x86_64 entries show that the earlier one is taken.
TEST(Manifest, ArtifactForTakesTheFirstEntryOfAPlatform) {
  const auto text = manifest_text({{"artifacts", "[" + artifact("macos-aarch64", "a", kSha) + "," +
                                                     artifact("linux-x86_64", "first", kSha) + "," +
                                                     artifact("linux-x86_64", "second", kSha) + "]"}});
  const auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_NE(m->artifact_for("linux-x86_64"), nullptr);
  EXPECT_EQ(m->artifact_for("linux-x86_64")->url, "first");
  EXPECT_EQ(m->artifact_for("Linux-x86_64"), nullptr);
  EXPECT_EQ(m->artifact_for("linux"), nullptr);
}

// Dots are refused when they make up a whole segment as "." or "..", so a..b and a/.../b pass.
TEST(Manifest, RelativeUrlTable) {
  const std::pair<const char*, bool> cases[] = {
      {"wj-desktop-0.1.6", true},
      {"macos/aarch64/wj-desktop_0.1.6.bin", true},
      {"a/.../b", true},
      {"a..b", true},
      {"", false},
      {"/wj-desktop", false},
      {"wj-desktop/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a b", false},
      {"a%2fb", false},
      {"c:x", false},
      {"x?y", false},
      {"x#y", false},
      {"https://host/x", false},
      {"путь", false},
  };
  for (auto [url, ok] : cases) EXPECT_EQ(is_relative_url(url), ok) << url;
}

TEST(Manifest, SignatureIsCheckedBeforeAnyParsing) {
  TestSigner publisher, stranger;
  // Holds the publisher's key alone, so the stranger's signature is well formed but matches
  // nothing.
  const std::vector<PublisherKey> keys{*parse_public_key(publisher.public_key_base64())};

  const std::string good = manifest_text();
  const auto m = verify_manifest(good, publisher.sign_base64(good), keys);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version.to_string(), "0.1.6");

  // Broken JSON with a foreign signature is a signature error, not a parse error.
  const std::string broken = "{\"format\":";
  const auto r = verify_manifest(broken, stranger.sign_base64(broken), keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReleaseError::Kind::NoMatchingKey);

  // Properly signed but broken: now the parse error shows.
  const auto p = verify_manifest(broken, publisher.sign_base64(broken), keys);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ReleaseError::Kind::Parse);

  // The signature covers the exact bytes: re-encoding breaks it.
  const auto re = verify_manifest(good + "\n", publisher.sign_base64(good), keys);
  // The added newline is white space that the parser would accept, so the refusal comes from the
  // signature.
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().kind, ReleaseError::Kind::NoMatchingKey);
}

// Matching is exact: neither a capital nor a leading space is forgiven, and the error quotes the
// text as given. text() has to give back the spelling that from_str reads.
TEST(Manifest, ChannelFromText) {
  EXPECT_EQ(*Channel::from_str("test"), Channel::Test);
  EXPECT_EQ(*Channel::from_str("stable"), Channel::Stable);
  EXPECT_EQ(Channel::from_str("Stable").error(), "неизвестный канал «Stable» (test | stable)");
  EXPECT_EQ(Channel::from_str(" test").error(), "неизвестный канал « test» (test | stable)");
  EXPECT_EQ(Channel(Channel::Stable).text(), "stable");
  EXPECT_EQ(Channel(Channel::Test).text(), "test");
}

// Pins which field feeds which message: Parse and BadKey quote detail, while UnknownFormat prints
// number.
TEST(Manifest, ErrorTexts) {
  using K = ReleaseError::Kind;
  EXPECT_EQ((ReleaseError{K::Parse, "x"}).to_string(), "манифест не разбирается: x");
  EXPECT_EQ((ReleaseError{K::BadKey, "y"}).to_string(), "неверный ключ: y");
  EXPECT_EQ((ReleaseError{K::UnknownFormat, {}, 7}).to_string(),
            "неизвестный формат манифеста 7 (поддерживается 1)");
}
