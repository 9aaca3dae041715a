// The check and the download against the local test service's ranged file serving.
#include "test_keys.hpp"
#include "wj_updater/state.hpp"
#include "wj_updater/updater.hpp"

#include <wj_release/text.hpp>
#include <wj_test/service.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <fstream>
#include <random>

using namespace wj_updater;
using wj_release::testing::TestSigner;

namespace {

// Used for the digest in the manifest and, shortened to 16 digits, for the name of the part file.
std::string sha256_hex(const std::string& data) {
  std::array<std::uint8_t, 32> d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return wj_release::hex(d);
}

class LocalService : public ::testing::Test {
 protected:
  std::unique_ptr<wj_test::Service> svc;
  TestSigner publisher;
  fs::path dir;
  Updater u;
  std::unique_ptr<PinnedHttps> fetch;
  std::string artifact;

  // Starts the service, then fills the artifact, then publishes. The order matters because publish
  // puts the artifact's size and digest into the manifest and needs the running service.
  void SetUp() override {
    auto started = wj_test::Service::start({});
    ASSERT_TRUE(started) << started.error();
    svc = std::move(*started);
    char tmpl[] = "/tmp/wj-update-svc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "bin");
    artifact.resize(250000);
    // The fixed seed gives the same bytes on every run. Unlike a repeated character, random
    // content makes a resume at the wrong offset change the digest.
    std::mt19937 rng(3);
    for (auto& c : artifact) c = static_cast<char>(rng());

    u.base_url = svc->base_url() + "/files/";
    u.publisher_keys = {*wj_release::parse_public_key(publisher.public_key_base64())};
    u.program_path = dir / "bin" / "wj-desktop";
    u.state_dir = dir / "update";
    u.channel = wj_release::Channel::Stable;
    u.sleep = [](std::chrono::nanoseconds) {};
    const Pin pins[] = {*parse_pin(svc->pin_hex())};
    fetch = std::make_unique<PinnedHttps>(pins);
    publish("0.1.6", "2099-01-01T00:00:00Z");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Signs exactly the string that is served, since a single differing byte would break the
  // signature. Publishing again under the same names replaces what was there. The doubled braces
  // are how fmt writes a literal brace.
  void publish(const std::string& version, const std::string& expires) {
    const std::string text = fmt::format(
        R"({{"format":1,"channel":"stable","version":"{}","published_at":"2025-03-01T10:00:00Z",)"
        R"("expires_at":"{}","min_supported":"0.1.0","notes":"",)"
        R"("artifacts":[{{"platform":"linux-x86_64","url":"wj-desktop-bin","size":{},"sha256":"{}"}}]}})",
        version, expires, artifact.size(), sha256_hex(artifact));
    svc->add_file("manifest.v1.json", text);
    svc->add_file("manifest.v1.json.sig", publisher.sign_base64(text));
    svc->add_file("wj-desktop-bin", artifact);
  }
  fs::path part() const {
    return dir / "bin" / (".wj-desktop." + sha256_hex(artifact).substr(0, 16) + ".part");
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Gives one entry for each request for the program file, empty when it had no Range header, and
  // skips manifest requests. A test can thus check both the offsets and the number of requests.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : svc->requests()) {
      if (r.path != "/files/wj-desktop-bin") continue;
      std::string range;
      for (const auto& [k, v] : r.headers)
        if (k == "Range" || k == "range") range = v;
      out.push_back(range);
    }
    return out;
  }
};

}  // namespace

TEST_F(LocalService, FullRunStagesTheRelease) {
  StatusCell status{{}, initial_status("0.1.5")};
  // One call covers the check, the download and the staging, so the status reaches Ready only with
  // the file in place.
  auto r = u.run_once(*fetch, status);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(dir / "bin" / "wj-desktop.new"), artifact);
  EXPECT_EQ(status.snapshot().state, UpdateState(update_state::Ready{"0.1.6"}));
}

TEST_F(LocalService, PartFileResumesWithARangedRequest) {
  auto release = u.check(*fetch);
  ASSERT_TRUE(release) << release.error().to_string();
  // Leaves the first 100000 of 250000 bytes as an interrupted download would. The remaining 150000
  // must be joined at exactly that point for the digest to match.
  std::ofstream(part(), std::ios::binary) << artifact.substr(0, 100000);
  auto r = u.download(*fetch, std::get<Release>(*release), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(r->path), artifact);
  // A single entry means the file was requested once, from byte 100000 on, and never from the
  // start.
  EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=100000-"});
}

TEST_F(LocalService, ServedFileFaults) {
  // The manifest is checked once, while the artifact is still intact; the cases then change only
  // the served file, so each one contradicts a release that was accepted.
  auto checked = u.check(*fetch);
  ASSERT_TRUE(checked) << checked.error().to_string();
  const auto release = std::get<Release>(*checked);
  const std::size_t n = artifact.size();
  struct Case {
    const char* name;
    std::string served;
    std::size_t part_before;
    std::string error;
  };
  std::string flipped = artifact;
  // Changes one bit and keeps the length, so the size check passes and only the digest can reveal
  // it.
  flipped[100] ^= 0x40;
  // With n at 250000, the first two cases report 250001 and 249999 bytes. In the last, 1000 bytes
  // are on disk but the service holds only 500, so the range starts past the end and the error
  // names the 1000 already there.
  const Case cases[] = {
      {"one byte long", artifact + "!", 0,
       fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили {}", n, n + 1)},
      {"one byte short", artifact.substr(0, n - 1), 0,
       fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили {}", n, n - 1)},
      {"wrong hash", flipped, 0, "SHA-256 артефакта не совпал с манифестом"},
      {"416 beyond the served end", artifact.substr(0, 500), 1000,
       fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили 1000", n)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->add_file("wj-desktop-bin", c.served);
    fs::remove(part());
    if (c.part_before) std::ofstream(part(), std::ios::binary) << artifact.substr(0, c.part_before);
    auto r = u.download(*fetch, release, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A file that contradicts the manifest is deleted, not kept for resuming, because the next run
    // would only build on wrong bytes.
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(dir / "bin" / "wj-desktop.new"));
  }

  // A server that ignores Range sends everything again: the download starts over.
  svc->add_file("wj-desktop-bin", artifact);
  // These bytes are not from the artifact. Had the full answer been appended to them, the file
  // would be 251000 bytes long, so success shows that they were thrown away.
  std::ofstream(part(), std::ios::binary) << std::string(1000, 'z');
  wj_test::HttpRule whole;
  whole.method = "GET";
  whole.path = "/files/wj-desktop-bin";
  whole.body = artifact;
  whole.content_type = "application/octet-stream";
  svc->script_http(whole);
  auto r = u.download(*fetch, release, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(r->path), artifact);
}

TEST_F(LocalService, ExpiredManifestIsRefusedAndNotRemembered) {
  // Replaces the manifest from SetUp with one that is signed just as correctly, so the expiry date
  // is the only reason left to refuse it.
  publish("0.1.6", "2020-01-01T00:00:00Z");
  auto r = u.check(*fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "срок действия манифеста истёк 2020-01-01T00:00:00Z");
  // A refused manifest must leave no record, so it cannot influence later checks.
  EXPECT_FALSE(fs::exists(u.state_dir / "seen.json"));
}
