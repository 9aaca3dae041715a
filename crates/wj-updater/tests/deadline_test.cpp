// Whole-request deadlines of the update fetches: a server or network that trickles one byte a
// second must not hold the update thread past them. First on an injected clock, then against the
// pinned HTTPS test server dripping for real.
#include "test_keys.hpp"
#include "tls_server.hpp"
#include "wj_updater/updater.hpp"

#include <wj_release/text.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <fstream>

using namespace wj_updater;
using wj_net_test::Recorded;
using wj_net_test::Reply;
using wj_net_test::TlsServer;
using wj_release::testing::TestSigner;
using Clock = std::chrono::steady_clock;

namespace {

// The digest serves twice: whole in the release, and cut to its first 16 digits in the name of the
// part file.
std::string sha256_hex(const std::string& data) {
  std::array<std::uint8_t, 32> d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return wj_release::hex(d);
}

// An answer that yields one byte per read and moves the injected clock one second on.
class DripReader : public ByteReader {
 public:
  // Keeps references to the clock and the counter, so both must outlive the reader.
  DripReader(std::string data, Clock::duration& elapsed, std::size_t& served)
      : data_(std::move(data)), elapsed_(elapsed), served_(served) {}
  tl::expected<std::size_t, std::string> read(std::span<std::byte> out) override {
    // The end of the data is reported as 0 bytes and costs no time, so elapsed seconds equal bytes
    // served.
    if (pos_ == data_.size() || out.empty()) return 0;
    // The clock moves before the byte is handed over, so a caller that looks at the time after a
    // read sees 60 s along with the 60th byte.
    elapsed_ += std::chrono::seconds(1);
    out[0] = static_cast<std::byte>(data_[pos_++]);
    ++served_;
    return 1;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  Clock::duration& elapsed_;
  std::size_t& served_;
};

class DripFetch : public Fetch {
 public:
  DripFetch(std::string body, Clock::duration& elapsed) : body_(std::move(body)), elapsed_(elapsed) {}
  // Answers like a server that honours ranges: an offset yields the rest of the body with 206, and
  // 0 yields all of it with 200. Each call makes a new reader, but served goes on counting across
  // them, so a repeated fetch would show in the total.
  tl::expected<Fetched, FetchError> get(std::string_view, std::uint64_t offset) override {
    return Fetched{std::make_unique<DripReader>(body_.substr(offset), elapsed_, served),
                   offset ? 206u : 200u};
  }
  std::size_t served = 0;

 private:
  std::string body_;
  Clock::duration& elapsed_;
};

class DeadlineTest : public ::testing::Test {
 protected:
  fs::path dir;
  Updater u;
  Clock::duration elapsed{};
  const Clock::time_point start = Clock::now();

  void SetUp() override {
    char tmpl[] = "/tmp/wj-deadline-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "bin");
    u.base_url = "https://updates.invalid/";
    u.program_path = dir / "bin" / "wj-desktop";
    u.state_dir = dir / "data" / "update";
    u.channel = wj_release::Channel::Stable;
    // Time stands still except when a byte is read or the updater sleeps, so half an hour of
    // trickling passes at once and the limits can be checked to the second.
    u.monotonic = [this] { return start + elapsed; };
    // Sleeping moves the clock instead of waiting, so pauses between attempts use up time as they
    // would in a real run.
    u.sleep = [this](std::chrono::nanoseconds d) {
      elapsed += std::chrono::duration_cast<Clock::duration>(d);
    };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds the release by hand, so a download can be tested without first fetching and verifying a
  // signed manifest.
  Release release_of(const std::string& artifact) const {
    Release r;
    r.manifest.version = *wj_release::Version::parse("0.1.6");
    r.artifact = {std::string(kPlatform), "wj-desktop-0.1.6", artifact.size(), sha256_hex(artifact)};
    return r;
  }
  // Must follow the name the updater gives its part file, which sits beside the program.
  fs::path part_of(const std::string& artifact) const {
    return dir / "bin" / (".wj-desktop." + sha256_hex(artifact).substr(0, 16) + ".part");
  }
};

TEST_F(DeadlineTest, AManifestTrickledByteByByteFailsAtSixtySeconds) {
  // The body would need 10000 s at one byte a second, far beyond the limit, so only the deadline
  // can end the read.
  DripFetch fetch(std::string(10000, ' '), elapsed);
  auto r = u.check(fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "сеть: ответ не уложился в 60 с");
  EXPECT_EQ(fetch.served, 60u);
  // 60 bytes account for the whole 60 s, so no time went into sleeping or into a second attempt.
  EXPECT_EQ(elapsed, std::chrono::seconds(60));
}

TEST_F(DeadlineTest, AProgramFileTrickledByteByByteStopsAtTheBudgetAndKeepsWhatCame) {
  const std::string artifact(5000, 'x');
  DripFetch fetch(artifact, elapsed);
  auto r = u.download(fetch, release_of(artifact), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "загрузка не уложилась в 1800 с");
  EXPECT_EQ(fetch.served, 1800u);
  // The part file holds as many bytes as were served, so nothing received before the cut was lost
  // in a buffer.
  EXPECT_EQ(fs::file_size(part_of(artifact)), 1800u) << "the next run resumes from here";
}

TEST_F(DeadlineTest, AFastAnswerIsUntouchedByTheDeadlines) {
  // A short answer still fits: 100 bytes at one a second take 100 s of the 1800.
  const std::string artifact(100, 'y');
  DripFetch fetch(artifact, elapsed);
  auto r = u.download(fetch, release_of(artifact), {});
  ASSERT_TRUE(r) << r.error().to_string();
  // Exactly one pass over the 100 bytes, with no part of the file fetched again.
  EXPECT_EQ(fetch.served, 100u);
}

// The same trickle from the pinned HTTPS test server, on the real clock with short limits.
class SlowServerTest : public ::testing::Test {
 protected:
  // Declared before fetch, so the client is destroyed first and the server outlives its
  // connections.
  TlsServer server;
  TestSigner publisher;
  fs::path dir;
  Updater u;
  std::unique_ptr<PinnedHttps> fetch;

  void SetUp() override {
    char tmpl[] = "/tmp/wj-slow-srv-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "bin");
    u.base_url = server.base() + "/u/";
    u.publisher_keys = {*wj_release::parse_public_key(publisher.public_key_base64())};
    u.program_path = dir / "bin" / "wj-desktop";
    u.state_dir = dir / "data" / "update";
    u.channel = wj_release::Channel::Stable;
    // Pauses between attempts are skipped, while monotonic is left alone here, so the deadlines
    // run on real time.
    u.sleep = [](std::chrono::nanoseconds) {};
    const Pin pins[] = {server.pin()};
    fetch = std::make_unique<PinnedHttps>(pins);
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SlowServerTest, AManifestDrippedOneBytePerSecondFailsAtTheDeadline) {
  // The head is dripped in the second round because a limit that covered only the body would let
  // slow headers hold the request. At one byte a second, 2 s end long before the head is complete.
  for (const bool head_too : {false, true}) {
    SCOPED_TRACE(head_too ? "head and body dripped" : "body dripped");
    server.set_handler([&](const Recorded&) {
      Reply r{200, {}, std::string(200, ' ')};
      r.drip = std::chrono::milliseconds(1000);
      r.drip_head = head_too;
      return r;
    });
    u.fetch_deadline = std::chrono::seconds(2);
    const auto t0 = Clock::now();
    auto r = u.check(*fetch);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "сеть: ответ не уложился в 2 с");
    // The deadline, not the 200 s the drip would take: the text says so, and it never ends early.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
  }
}

TEST_F(SlowServerTest, AProgramFileDrippedOneBytePerSecondEndsAtTheBudget) {
  const std::string artifact(4000, 'z');
  Release release;
  release.manifest.version = *wj_release::Version::parse("0.1.6");
  release.artifact = {std::string(kPlatform), "wj-desktop-0.1.6", artifact.size(), sha256_hex(artifact)};
  const auto part = dir / "bin" / (".wj-desktop." + sha256_hex(artifact).substr(0, 16) + ".part");
  u.download_budget = std::chrono::seconds(3);
  for (const bool head_too : {false, true}) {
    SCOPED_TRACE(head_too ? "head and body dripped" : "body dripped");
    // Each round must start from nothing. A part file left by the first would make the second ask
    // for a range, while the handler always answers 200 with the whole file.
    fs::remove(part);
    server.set_handler([&](const Recorded&) {
      Reply r{200, {}, artifact};
      r.drip = std::chrono::milliseconds(1000);
      r.drip_head = head_too;
      return r;
    });
    const auto t0 = Clock::now();
    // The release was built above, so no manifest is requested and the budget of 3 s is spent on
    // this file alone.
    auto r = u.download(*fetch, release, {});
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "загрузка не уложилась в 3 с");
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    // With the head dripped as well, 3 s bring only a few bytes of headers and no content, so a
    // part file is expected only in the first round.
    if (!head_too) {
      // What came before the budget ran out stays for the next run to resume.
      ASSERT_TRUE(fs::exists(part));
      EXPECT_GT(fs::file_size(part), 0u);
      EXPECT_LT(fs::file_size(part), artifact.size());
    }
  }
}

}  // namespace
