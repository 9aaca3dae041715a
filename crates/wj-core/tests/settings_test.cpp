/*
 * Checks how settings are written to settings.json in a folder and read back. load_settings has no
 * error result: the tests expect either the stored value or the complete defaults, never a mixture
 * with a damaged file's good keys. save_settings does report failure and goes through
 * settings.json.tmp, so the tests look at both names after finished, interrupted and failed saves.
 * Each test that touches the disk has its own TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "temp_dir.hpp"
#include "test_ids.hpp"
#include "wj_core/store.hpp"

namespace wj_core::store {
namespace {

using state::Noise;
using state::Settings;
using testing::TempDir;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the caller loads it. Opening also truncates, so repeated calls leave nothing of the earlier
  // text.
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every field except output_device differs from its default, so a load that fell back to defaults
// cannot pass for a good one. The volumes are set with the higher id first to show that the output
// is sorted, and the volume 0 must survive as an entry of its own.
Settings sample() {
  Settings s;
  s.input_device = "Микрофон \"USB\"";
  s.output_device = std::nullopt;
  s.noise = Noise::Strong;
  s.echo_cancellation = false;
  s.mic_muted = true;
  s.deafened = true;
  s.volumes[testing::id<wj_proto::UserId>(0x9f)] = 150;
  s.volumes[testing::id<wj_proto::UserId>(0x0a)] = 0;
  s.local_mutes.insert(testing::id<wj_proto::UserId>(0x33));
  return s;
}

TEST(SettingsFile, MissingFileGivesDefaults) {
  TempDir d;
  Settings s = load_settings(d.path);
  EXPECT_EQ(s, Settings{});
  // These checks name the default values outright; the comparison above would still hold if a
  // default changed.
  EXPECT_FALSE(s.input_device);
  EXPECT_EQ(s.noise, Noise::Normal);
  EXPECT_TRUE(s.echo_cancellation);
}

TEST(SettingsFile, RoundTripIntoAFolderThatDoesNotExistYet) {
  TempDir d;
  // Two levels are missing, so the save has to create both `data` and `core`; the mode of each is
  // checked below.
  const fs::path dir = d.path / "data" / "core";
  ASSERT_TRUE(save_settings(dir, sample()));
  EXPECT_EQ(load_settings(dir), sample());
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports, leaving the permissions: 0700 is
  // full access for the owner and none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "folders the core creates are private";
  ASSERT_EQ(::stat((d.path / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SettingsFile, LayoutOfTheWrittenText) {
  // The whole text is compared, so key order, the two-space indent, empty containers on one line
  // and the lack of a final newline are all fixed here.
  EXPECT_EQ(settings_json(Settings{}),
            "{\n"
            "  \"input_device\": null,\n"
            "  \"output_device\": null,\n"
            "  \"noise\": \"normal\",\n"
            "  \"echo_cancellation\": true,\n"
            "  \"mic_muted\": false,\n"
            "  \"deafened\": false,\n"
            "  \"volumes\": {},\n"
            "  \"local_mutes\": []\n"
            "}");
  // volumes in id byte order (0x0a before 0x9f), whatever order they were set in; quotes escaped
  EXPECT_EQ(settings_json(sample()),
            "{\n"
            "  \"input_device\": \"Микрофон \\\"USB\\\"\",\n"
            "  \"output_device\": null,\n"
            "  \"noise\": \"strong\",\n"
            "  \"echo_cancellation\": false,\n"
            "  \"mic_muted\": true,\n"
            "  \"deafened\": true,\n"
            "  \"volumes\": {\n"
            "    \"0a000000-0000-0000-0000-000000000000\": 0,\n"
            "    \"9f000000-0000-0000-0000-000000000000\": 150\n"
            "  },\n"
            "  \"local_mutes\": [\n"
            "    \"33000000-0000-0000-0000-000000000000\"\n"
            "  ]\n"
            "}");
}

TEST(SettingsFile, PartialAndExtraKeys) {
  TempDir d;
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings muted;
  muted.mic_muted = true;
  Settings upper;
  // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value; it must load unchanged, not be
  // clamped.
  upper.volumes[testing::id<wj_proto::UserId>(0xab)] = 4294967295u;
  Settings off;
  off.noise = Noise::Off;
  off.output_device = "Колонки";
  // A key that is absent keeps its default, an unknown key is skipped with everything nested in
  // it, and blanks around the object are allowed.
  const Case cases[] = {
      {R"({"mic_muted": true})", muted},
      {R"({"mic_muted": true, "theme": {"deep": [1, 2, {"x": null}]}, "future": 1.5})", muted},
      // ids are read in every accepted form
      {R"({"volumes": {"AB000000000000000000000000000000": 4294967295}})", upper},
      {" \n\t{\"noise\": \"off\", \"output_device\": \"Колонки\", \"input_device\": null}\n\n", off},
      {"{}", Settings{}},
  };
  for (const auto& c : cases) {
    write_file(d.path / "settings.json", c.text);
    EXPECT_EQ(load_settings(d.path), c.expected) << c.text;
  }
}

TEST(SettingsFile, DamagedFilesFallBackToDefaultsWhole) {
  TempDir d;
  // Several cases put a good `mic_muted` or `deafened` beside the fault, so a loader that kept the
  // readable keys would fail. The number cases mark the edges: 4294967296 is one too many for 32
  // bits, and 1e2 is refused although it equals 100. Names are case-sensitive, and null, accepted
  // for a device, is refused for `noise`, `volumes` and `local_mutes`.
  const char* cases[] = {
      "",
      "not json",
      R"({"mic_muted": true)",                      // truncated
      R"({"mic_muted": true,})",                    // trailing comma
      R"({"mic_muted": true} {"deafened": true})",  // a second value
      R"({"mic_muted": true} x)",
      R"([true])",
      R"("text")",
      R"({"mic_muted": 1, "deafened": true})",
      R"({"mic_muted": true, "mic_muted": true})",  // a key twice, even with equal values
      R"({"deafened": true, "volumes": {"0a000000-0000-0000-0000-000000000000": 1, "0a000000-0000-0000-0000-000000000000": 2}})",
      R"({"noise": null, "mic_muted": true})",
      R"({"noise": "loud", "mic_muted": true})",
      R"({"noise": "Normal"})",
      R"({"volumes": null})",
      R"({"volumes": []})",
      R"({"volumes": {"0a000000-0000-0000-0000-000000000000": -1}})",
      R"({"volumes": {"0a000000-0000-0000-0000-000000000000": 1.5}})",
      R"({"volumes": {"0a000000-0000-0000-0000-000000000000": 1e2}})",
      R"({"volumes": {"0a000000-0000-0000-0000-000000000000": 4294967296}})",
      R"({"volumes": {"0a000000-0000-0000-0000-000000000000": 99999999999999999999999}})",
      R"({"volumes": {"not-a-uuid": 100}, "mic_muted": true})",
      R"({"local_mutes": ["0a000000-0000-0000-0000-00000000000"]})",
      R"({"local_mutes": [7]})",
      R"({"local_mutes": null})",
      R"({"echo_cancellation": "false"})",
      R"({"input_device": 5})",
      "{\"input_device\": \"\xff\xfe\"}",  // not UTF-8
  };
  for (const char* text : cases) {
    write_file(d.path / "settings.json", text);
    EXPECT_EQ(load_settings(d.path), Settings{}) << text;
  }
}

TEST(SettingsFile, UnreadableFileGivesDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir d;
  ASSERT_TRUE(save_settings(d.path, sample()));
  // With all permission bits gone even the owner cannot open the file, although its content is
  // still valid.
  fs::permissions(d.path / "settings.json", fs::perms::none);
  EXPECT_EQ(load_settings(d.path), Settings{});
}

TEST(SettingsFile, FolderInPlaceOfTheFileGivesDefaults) {
  TempDir d;
  // On Linux a folder can be opened for reading and only the read itself fails, so checking the
  // open alone would not catch this.
  fs::create_directory(d.path / "settings.json");
  EXPECT_EQ(load_settings(d.path), Settings{});
}

// The file is read with a size limit: a huge one (here valid JSON padded with blanks) is not
// read whole but counts as damaged; one within the limit still loads.
TEST(SettingsFile, OversizedFileGivesDefaultsWithoutBeingReadWhole) {
  TempDir d;
  ASSERT_TRUE(save_settings(d.path, sample()));
  const std::string text = read_file(d.path / "settings.json");
  // 1 << 20 adds 1 MiB of blanks and still loads; 8 << 20 adds 8 MiB and does not, so the limit
  // lies between the two. Blanks after the value are valid JSON, which leaves size as the only
  // reason for the defaults.
  write_file(d.path / "settings.json", text + std::string(1 << 20, ' '));
  EXPECT_EQ(load_settings(d.path), sample());
  write_file(d.path / "settings.json", text + std::string(8 << 20, ' '));
  EXPECT_EQ(load_settings(d.path), Settings{});
}

TEST(SettingsFile, InterruptedSaveLeavesTheOldFileWhole) {
  TempDir d;
  Settings old = sample();
  ASSERT_TRUE(save_settings(d.path, old));
  const std::string before = read_file(d.path / "settings.json");

  // a crash after writing part of the temporary file and before the rename
  Settings next = old;
  next.mic_muted = false;
  const std::string text = settings_json(next);
  // Half of the new text stands under the temporary name. Loading must ignore it and still give
  // the old settings.
  write_file(d.path / "settings.json.tmp", text.substr(0, text.size() / 2));

  EXPECT_EQ(read_file(d.path / "settings.json"), before);
  EXPECT_EQ(load_settings(d.path), old);

  // the next save overwrites the leftover
  ASSERT_TRUE(save_settings(d.path, next));
  EXPECT_EQ(load_settings(d.path), next);
  EXPECT_FALSE(fs::exists(d.path / "settings.json.tmp"));
}

TEST(SettingsFile, FailedSaveKeepsTheOldFile) {
  TempDir d;
  ASSERT_TRUE(save_settings(d.path, sample()));
  // the temporary name is taken by a folder: the write fails before anything is replaced
  fs::create_directory(d.path / "settings.json.tmp");
  // The settings passed here differ from the stored ones, so the load below would show it if the
  // old file had been touched.
  auto r = save_settings(d.path, Settings{});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(load_settings(d.path), sample());
}

TEST(SettingsFile, ReadOnlyFolderFailsAndKeepsTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir d;
  ASSERT_TRUE(save_settings(d.path, sample()));
  // Creating or renaming a file needs write permission on the folder, which is removed here, while
  // settings.json itself stays writable. A save that wrote straight into the file would succeed
  // and fail this test.
  fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(save_settings(d.path, Settings{}));
  EXPECT_EQ(load_settings(d.path), sample());
}

TEST(SettingsFile, InvalidUtf8DeviceNameStillSaves) {
  TempDir d;
  Settings s;
  // The byte 0xff never occurs in UTF-8. Written out raw, it would make a file that the loader
  // rejects whole, so one bad device name would cost all the settings; the save replaces the byte,
  // and the name read back differs from the one stored.
  s.input_device = std::string("bad\xff name");
  ASSERT_TRUE(save_settings(d.path, s));
  auto back = load_settings(d.path);
  ASSERT_TRUE(back.input_device);
  EXPECT_EQ(*back.input_device, "bad\xEF\xBF\xBD name") << "the broken byte becomes U+FFFD";
}

}  // namespace
}  // namespace wj_core::store
