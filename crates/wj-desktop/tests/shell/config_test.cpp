/*
 * Tests how build settings are checked, loaded and turned into source text. The table cases start
 * from one valid set of values, change it and compare the exact error text, which names the field
 * and often quotes the bad value. The loading tests go on to the parsed result, from values in
 * memory and from a file named by an environment variable. The last test runs the CMake script as
 * a separate process and searches the source it writes.
 */
#include "wj_desktop/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_dir.hpp"

namespace wj_desktop {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

const std::string kKey1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const std::string kKey2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
// Both pins have 64 hexadecimal digits; the second uses upper case, which must be accepted as
// well.
const std::string kPin1(64, 'a');
const std::string kPin2 = std::string(32, 'F') + std::string(32, '0');

// Returns a fresh valid set on each call, so a change made by one case can't reach the next.
BuildValues good() {
  return {"https://wj.example:8443", "https://wj.example:8443/updates/", {kPin1}, {kKey1}, "test"};
}

// A case edits the valid values through a plain function pointer, so its lambda can't capture and
// relies on the file's constants. An empty error means that the check must pass.
struct CheckCase {
  const char* name;
  void (*change)(BuildValues&);
  std::optional<std::string> error;
};

// The key cases around 32 bytes share one text length, 44 characters, so counting characters can't
// tell them apart. Ten full groups give 30 bytes: a last group with two pads adds one (31), with
// one pad two (32), and with none three (33).
TEST(BuildConfig, CheckTable) {
  const CheckCase cases[] = {
      {"good", [](BuildValues&) {}, std::nullopt},
      {"bare scheme", [](BuildValues& v) { v.server_url = "https://"; }, "server_url: нужен адрес https://…"},
      {"one more character", [](BuildValues& v) { v.server_url = "https://h"; }, std::nullopt},
      {"http server", [](BuildValues& v) { v.server_url = "http://h:80"; },
       "server_url: нужен адрес https://…"},
      {"update url", [](BuildValues& v) { v.update_url = "ftp://x"; }, "update_url: нужен адрес https://…"},
      {"both bad: server first",
       [](BuildValues& v) {
         // With both addresses invalid only the server's message is expected, which fixes the
         // order of the checks.
         v.server_url = "";
         v.update_url = "";
       },
       "server_url: нужен адрес https://…"},
      {"no pin", [](BuildValues& v) { v.server_spki_sha256.clear(); },
       "server_spki_sha256: нужен хотя бы один отпечаток"},
      {"upper-case pin", [](BuildValues& v) { v.server_spki_sha256 = {kPin2}; }, std::nullopt},
      {"63 digits", [](BuildValues& v) { v.server_spki_sha256 = {std::string(63, 'a')}; },
       "server_spki_sha256: «" + std::string(63, 'a') + "» — нужно 64 шестнадцатеричные цифры"},
      {"65 digits",
       [](BuildValues& v) {
         // The first pin is valid, so this passes only if the later entries are checked too and
         // the message quotes the failing one.
         v.server_spki_sha256 = {kPin1, std::string(65, 'b')};
       },
       "server_spki_sha256: «" + std::string(65, 'b') + "» — нужно 64 шестнадцатеричные цифры"},
      {"blank before pin", [](BuildValues& v) { v.server_spki_sha256 = {" " + kPin1.substr(1)}; },
       "server_spki_sha256: « " + kPin1.substr(1) + "» — нужно 64 шестнадцатеричные цифры"},
      {"blank after pin", [](BuildValues& v) { v.server_spki_sha256 = {kPin1 + " "}; },
       "server_spki_sha256: «" + kPin1 + " » — нужно 64 шестнадцатеричные цифры"},
      {"not hex", [](BuildValues& v) { v.server_spki_sha256 = {std::string(63, 'a') + "g"}; },
       "server_spki_sha256: «" + std::string(63, 'a') + "g» — нужно 64 шестнадцатеричные цифры"},
      {"no key", [](BuildValues& v) { v.publisher_keys.clear(); }, "publisher_keys: нужен хотя бы один ключ"},
      {"blanks around key", [](BuildValues& v) { v.publisher_keys = {"  " + kKey1 + "\n"}; }, std::nullopt},
      {"three pads",
       [](BuildValues& v) { v.publisher_keys = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==="}; },
       "publisher_keys: «AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA===» — нужен base64 от 32 байт"},
      {"length not a multiple of 4", [](BuildValues& v) { v.publisher_keys = {kKey1.substr(1)}; },
       "publisher_keys: «" + kKey1.substr(1) + "» — нужен base64 от 32 байт"},
      {"31 bytes", [](BuildValues& v) { v.publisher_keys = {std::string(40, 'A') + "AA=="}; },
       "publisher_keys: «" + std::string(40, 'A') + "AA==» — нужен base64 от 32 байт"},
      {"33 bytes", [](BuildValues& v) { v.publisher_keys = {std::string(44, 'A')}; },
       "publisher_keys: «" + std::string(44, 'A') + "» — нужен base64 от 32 байт"},
      {"pad inside", [](BuildValues& v) { v.publisher_keys = {"A=" + kKey1.substr(2)}; },
       "publisher_keys: «A=" + kKey1.substr(2) + "» — нужен base64 от 32 байт"},
      {"untrimmed key in text", [](BuildValues& v) { v.publisher_keys = {" x "}; },
       "publisher_keys: « x » — нужен base64 от 32 байт"},
      {"stable", [](BuildValues& v) { v.channel = "stable"; }, std::nullopt},
      {"Stable", [](BuildValues& v) { v.channel = "Stable"; }, "channel: «Stable» — test или stable"},
      {"blank channel", [](BuildValues& v) { v.channel = "test "; }, "channel: «test » — test или stable"},
  };
  for (const auto& c : cases) {
    BuildValues v = good();
    c.change(v);
    auto r =
        build_config_check(v.server_url, v.update_url, v.server_spki_sha256, v.publisher_keys, v.channel);
    if (c.error) {
      // Stops here if the check unexpectedly passed, since the next line reads an error that a
      // successful result doesn't hold.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST(BuildConfig, LoadKeepsEveryValueInOrder) {
  BuildValues v = good();
  v.server_spki_sha256 = {kPin1, kPin2};
  // The blank before the second key must be dropped on loading too, not just tolerated by the
  // check.
  v.publisher_keys = {kKey1, " " + kKey2};
  v.channel = "stable";
  auto loaded = config::load_from(v);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
  // The three stars unwrap the result, then the optional that is empty when there is no build
  // configuration, then the pointer to the configuration.
  const Config& c = ***loaded;
  EXPECT_EQ(c.server_url, v.server_url);
  EXPECT_EQ(c.update_url, v.update_url);
  ASSERT_EQ(c.server_spki_sha256.size(), 2u);
  // The expected value comes from the same parser, so this proves which pin sits at which index,
  // not that the parser itself is right.
  EXPECT_EQ(c.server_spki_sha256[0], *wj_updater::parse_pin(kPin1));
  EXPECT_EQ(c.server_spki_sha256[1], *wj_updater::parse_pin(kPin2));
  ASSERT_EQ(c.publisher_keys.size(), 2u);
  // The two keys start with different bytes, so comparing the first byte is enough to notice
  // swapped or repeated entries.
  EXPECT_EQ(c.publisher_keys[0].bytes()[0], 0xd7);
  EXPECT_EQ(c.publisher_keys[1].bytes()[0], 0x3d);
  EXPECT_EQ(c.channel, wj_release::Channel::Stable);
}

TEST(BuildConfig, LoadFailures) {
  // Absent values are a success holding nothing, distinct from an error; callers have to test both
  // levels.
  EXPECT_EQ(config::load_from(std::nullopt).value(), std::nullopt);  // a development build
  BuildValues v = good();
  v.channel = "beta";
  EXPECT_EQ(config::load_from(v).error(), "channel: «beta» — test или stable");
  // Well-formed base64 of 32 bytes that is no usable key: the key parser's own text follows.
  v = good();
  v.publisher_keys = {std::string(43, 'A') + "="};
  auto r = config::load_from(v);
  ASSERT_FALSE(r);
  // A search from the end limited to position 0 matches only a prefix. The next check then
  // requires some text after it, without tying the test to the key parser's wording.
  EXPECT_EQ(r.error().rfind("publisher_keys: ", 0), 0u) << r.error();
  EXPECT_NE(r.error(), "publisher_keys: ");
}

// The tests' provider reads the file named by WJ_TEST_BUILD_CONFIG at run time.
TEST(BuildConfig, TestProviderReadsTheNamedFile) {
  TempDir dir;
  ::unsetenv("WJ_TEST_BUILD_CONFIG");
  // The variable is cleared first because one inherited from the environment would make this load
  // read a file.
  EXPECT_EQ(config::load().value(), std::nullopt);
  const auto file = dir.path / "config.json";
  spit(file, R"({"server_url":"https://127.0.0.1:4443","update_url":"https://127.0.0.1:4443/updates/",
                 "server_spki_sha256":[")" +
                 kPin1 + R"("],"publisher_keys":[")" + kKey1 + R"("],"channel":"test"})");
  ::setenv("WJ_TEST_BUILD_CONFIG", file.c_str(), 1);
  auto loaded = config::load();
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error());
  EXPECT_EQ((**loaded)->server_url, "https://127.0.0.1:4443");
  // The path stays the same and only the content changes, so the new outcome also shows that the
  // earlier configuration isn't reused. Text that isn't JSON gets no message of its own: it
  // surfaces as the first field check, the one for the server address.
  spit(file, "not json");
  EXPECT_EQ(config::load().error(), "server_url: нужен адрес https://…");
  ::unsetenv("WJ_TEST_BUILD_CONFIG");
}

// The build step turns the JSON file into source text in which no value can end its literal.
TEST(BuildConfig, GeneratedSourceEscapesEveryValue) {
  TempDir dir;
  const auto json = dir.path / "c.json", out = dir.path / "values.cpp";
  // After JSON decoding, the server address contains a real quote followed by a call. Pasted
  // unescaped into a string literal, it would close the literal and become code.
  spit(
      json,
      R"({"server_url":"https://x\"); boom(); (\"","update_url":"https://u/","server_spki_sha256":["ab","cd"],
                 "publisher_keys":[],"channel":"test"})");
  // The definitions have to come before -P, because CMake sets only those given ahead of the
  // script. Error output is discarded, as the second run is meant to fail.
  const std::string cmd = std::string("'") + WJ_CMAKE_COMMAND + "' -DCONFIG_JSON=" + json.string() +
                          " -DOUT=" + out.string() + " -P " + WJ_BUILD_CONFIG_SCRIPT + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string src = slurp(out);
  // Characters are written as hexadecimal escapes, so even the harmless letters of the call must
  // not appear in readable form.
  EXPECT_EQ(src.find("boom"), std::string::npos) << src;
  EXPECT_NE(src.find(R"(v.server_url = std::string("\x68\x74\x74\x70\x73)"), std::string::npos) << src;
  // Each list entry becomes its own string, in input order: "ab" turns into \x61\x62 and "cd" into
  // \x63\x64. The comma after the last entry is valid in a C++ initializer list.
  EXPECT_NE(src.find(R"(v.server_spki_sha256 = {std::string("\x61\x62"), std::string("\x63\x64"), };)"),
            std::string::npos)
      << src;
  EXPECT_NE(src.find("v.publisher_keys = {};"), std::string::npos);
  // A value of the wrong type stops the build.
  spit(
      json,
      R"({"server_url":1,"update_url":"https://u/","server_spki_sha256":[],"publisher_keys":[],"channel":"test"})");
  // The command is unchanged and reads the rewritten file, where the server address is a number. A
  // non-zero status is what makes the calling build stop.
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace wj_desktop
