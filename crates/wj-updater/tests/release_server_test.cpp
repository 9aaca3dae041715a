// The check, the download and the periodic run against a real pinned HTTPS server that serves
// release files with byte ranges, and breaks them on request.
#include "test_keys.hpp"
#include "tls_server.hpp"
#include "wj_updater/state.hpp"
#include "wj_updater/updater.hpp"

#include <wj_release/text.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>

using namespace wj_updater;
using wj_net_test::Recorded;
using wj_net_test::Reply;
using wj_net_test::TlsServer;
using wj_release::OffsetTime;
using wj_release::Version;
using wj_release::testing::TestSigner;

// Manifests are described with designated initializers that leave the usual values in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

Version v(const char* text) {
  return *Version::parse(text);
}

// Lower layers and file names use the digest as hex text, so the manifests and part_path below
// both take it in this form.
std::string sha256_hex(const std::string& data) {
  std::array<std::uint8_t, 32> d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return wj_release::hex(d);
}

// The seed is fixed and mt19937 has a standardised sequence, so the same call gives the same bytes
// on each run. Different seeds give different artifacts.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The defaults describe a release that a client on stable 0.1.5 accepts, so a test names only what
// it changes. A size of 0 and an empty sha256 mean "not given" and are filled in by
// fields_for_artifact. Designated initializers have to follow this field order.
struct ManifestFields {
  std::string channel = "stable";
  std::string version = "0.1.6";
  std::string published_at = "2025-03-01T10:00:00+03:00";
  std::string expires_at = "2099-01-01T00:00:00Z";
  std::string min_supported = "0.1.0";
  std::string platform = "linux-x86_64";
  std::string url = "wj-desktop-0.1.6";
  std::uint64_t size = 0;
  std::string sha256;
};

// Values are inserted without JSON escaping, so they must not contain quotes or backslashes. The
// doubled braces are fmt's way of writing a single one.
std::string manifest_json(const ManifestFields& m) {
  return fmt::format(
      R"({{"format":1,"channel":"{}","version":"{}","published_at":"{}","expires_at":"{}","min_supported":"{}",)"
      R"("notes":"","artifacts":[{{"platform":"{}","url":"{}","size":{},"sha256":"{}"}}]}})",
      m.channel, m.version, m.published_at, m.expires_at, m.min_supported, m.platform, m.url, m.size,
      m.sha256);
}

// Serves /u/<name> from a table with "Range: bytes=N-" support; single answers can be
// replaced for fault tests.
class ReleaseServer {
 public:
  ReleaseServer() {
    // The handler keeps a pointer to this object, so the object has to stay where it is while the
    // server runs.
    server_.set_handler([this](const Recorded& r) { return answer(r); });
  }

  std::string base() const { return server_.base() + "/u/"; }
  Pin pin() const { return server_.pin(); }

  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(m_);
    files_[name] = std::move(bytes);
  }
  // The next requests of that name get these answers, in order.
  void script(const std::string& name, std::function<Reply(const Recorded&, const std::string&)> f) {
    std::lock_guard lock(m_);
    scripts_[name].push_back(std::move(f));
  }
  std::vector<Recorded> requests_for(const std::string& name) const {
    std::vector<Recorded> out;
    for (auto& r : server_.requests())
      if (r.target == "/u/" + name) out.push_back(r);
    return out;
  }

  // The honest answer to a ranged request, static so that scripts can start from it and then
  // damage it. "bytes=100000-" on 300000 bytes gives "bytes 100000-299999/300000"; a start equal
  // to the size leaves nothing to send and gives 416.
  static Reply ranged(const Recorded& r, const std::string& content) {
    const std::string range = r.header("Range");
    if (range.empty()) return Reply{200, {}, content};
    const std::uint64_t first = std::stoull(range.substr(6));
    if (first >= content.size())
      return Reply{416, {{"Content-Range", fmt::format("bytes */{}", content.size())}}, ""};
    return Reply{
        206,
        {{"Content-Range", fmt::format("bytes {}-{}/{}", first, content.size() - 1, content.size())}},
        content.substr(first)};
  }

 private:
  Reply answer(const Recorded& r) {
    // The lock is held while a script runs, and std::mutex is not recursive, so a script must not
    // call put or script on this object.
    std::lock_guard lock(m_);
    const std::string name = r.target.starts_with("/u/") ? r.target.substr(3) : "";
    auto f = files_.find(name);
    if (auto s = scripts_.find(name); s != scripts_.end() && !s->second.empty()) {
      // The function is moved out before its entry is erased, because erasing destroys the stored
      // one. A script comes before the file table and also answers for a name with no file; it
      // then gets empty content.
      auto fn = std::move(s->second.front());
      s->second.erase(s->second.begin());
      return fn(r, f == files_.end() ? std::string() : f->second);
    }
    if (f == files_.end()) return Reply{404, {}, "not found"};
    return ranged(r, f->second);
  }

  TlsServer server_;
  mutable std::mutex m_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::function<Reply(const Recorded&, const std::string&)>>> scripts_;
};

// Gives each test a server with a signed default release, a temporary install folder and an
// Updater that points at both. Since the default release is published in SetUp, a test can call
// check or download straight away, or publish something else first to replace the manifest.
class UpdateServerTest : public ::testing::Test {
 protected:
  ReleaseServer server;
  TestSigner publisher;
  fs::path dir;
  Updater u;
  std::unique_ptr<PinnedHttps> fetch;
  std::vector<std::chrono::nanoseconds> waits;
  std::string artifact = random_bytes(300000, 1);
  std::string published;

  void SetUp() override {
    char tmpl[] = "/tmp/wj-update-srv-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir / "bin");
    u.base_url = server.base();
    u.publisher_keys = {*wj_release::parse_public_key(publisher.public_key_base64())};
    u.program_path = dir / "bin" / "wj-desktop";
    u.state_dir = dir / "data" / "update";
    u.channel = wj_release::Channel::Stable;
    // Waits between attempts are recorded instead of slept, so retry tests run at once and can
    // compare the exact delays.
    u.sleep = [this](std::chrono::nanoseconds d) { waits.push_back(d); };
    const Pin pins[] = {server.pin()};
    fetch = std::make_unique<PinnedHttps>(pins);
    published = publish({});
  }
  void TearDown() override { fs::remove_all(dir); }

  ManifestFields fields_for_artifact(ManifestFields m = {}) {
    // Only values that were not given are derived from the current artifact. A test can thus
    // announce a false size, such as 314572801, while the served file stays small.
    if (m.size == 0) m.size = artifact.size();
    if (m.sha256.empty()) m.sha256 = sha256_hex(artifact);
    return m;
  }
  // Publishes a signed manifest; the artifact file is served under its url.
  std::string publish(ManifestFields m) {
    m = fields_for_artifact(m);
    const std::string text = manifest_json(m);
    server.put("manifest.v1.json", text);
    // The signature covers exactly the bytes served as the manifest, so both are made from the
    // same text. The line break after the base64 is part of the file and has to be tolerated by
    // the client.
    server.put("manifest.v1.json.sig", publisher.sign_base64(text) + "\n");
    server.put(m.url, artifact);
    return text;
  }
  Release release_now() {
    // A successful check is not free of effects: it also records the version and times in
    // seen.json. If it fails, std::get throws and ends the test, since there is no release to go
    // on with.
    auto r = u.check(*fetch);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    EXPECT_TRUE(r && std::holds_alternative<Release>(*r));
    return std::get<Release>(*r);
  }
  fs::path part_path() const {
    // This has to match the name the updater chooses: a leading dot, the program name and the
    // first 16 hex digits of the artifact's digest. Assigning new content to artifact therefore
    // changes the path too.
    return dir / "bin" / (".wj-desktop." + sha256_hex(artifact).substr(0, 16) + ".part");
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  std::string seen_text() const { return read(u.state_dir / "seen.json"); }
};

std::chrono::nanoseconds secs(int s) {
  return std::chrono::seconds(s);
}

}  // namespace

TEST_F(UpdateServerTest, RunChecksDownloadsAndStagesThenReusesTheStagedRelease) {
  const std::string manifest = published;
  StatusCell status{{}, initial_status("0.1.5")};
  // An old error is planted to show that a successful run clears it.
  status.status.last_error = "старая ошибка";

  auto r = u.run_once(*fetch, status);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Staged>(*r));
  const auto staged = std::get<Staged>(*r);
  EXPECT_EQ(staged.path, dir / "bin" / "wj-desktop.new");
  EXPECT_EQ(staged.version, v("0.1.6"));

  const auto snap = status.snapshot();
  EXPECT_EQ(snap.state, UpdateState(update_state::Ready{"0.1.6"}));
  EXPECT_FALSE(snap.last_error);
  EXPECT_TRUE(snap.last_check);
  EXPECT_FALSE(snap.required_min_version);

  EXPECT_EQ(read(staged.path), artifact);
  struct stat st {};
  ASSERT_EQ(::stat(staged.path.c_str(), &st), 0);
  // The file has to be executable once staged, because it is going to take the program's place.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(read(u.staged_manifest_path()), manifest);
  EXPECT_EQ(read(u.staged_signature_path()), publisher.sign_base64(manifest) + "\n");
  // The part file is gone after staging, and since the first attempt succeeded, no delay was
  // requested.
  EXPECT_FALSE(fs::exists(part_path()));
  EXPECT_NE(seen_text().find("\"max_version\": \"0.1.6\""), std::string::npos);
  EXPECT_TRUE(waits.empty());

  // The next run finds the same release staged and downloads nothing.
  auto again = u.run_once(*fetch, status);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(std::holds_alternative<Staged>(*again));
  // The second run still checks the manifest, but the count of artifact requests stays at one: the
  // staged file was recognised as this release.
  EXPECT_EQ(server.requests_for("wj-desktop-0.1.6").size(), 1u);
  EXPECT_EQ(status.snapshot().state, UpdateState(update_state::Ready{"0.1.6"}));
}

TEST_F(UpdateServerTest, ProgressRisesToTheTotal) {
  const auto release = release_now();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  auto r = u.download(*fetch, release, [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(seen.empty());
  const std::pair<std::uint64_t, std::uint64_t> last{artifact.size(), artifact.size()};
  EXPECT_EQ(seen.back(), last);
  // Progress has to rise strictly, so a repeated value fails too. The last report equals the
  // total, which lets a display end at 100 percent.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
}

TEST_F(UpdateServerTest, DroppedConnectionResumesFromThePartFile) {
  const auto release = release_now();
  // Head and half the body, then the connection closes.
  server.script("wj-desktop-0.1.6", [](const Recorded&, const std::string& content) {
    return Reply{200, {}, content, {}, false, std::chrono::milliseconds(1)};
  });
  std::uint64_t first_progress = 0;
  auto r = u.download(*fetch, release, [&](std::uint64_t d, std::uint64_t) {
    if (!first_progress) first_progress = d;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(r->path), artifact);

  const auto reqs = server.requests_for("wj-desktop-0.1.6");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].has_header("Range"));
  const std::string range = reqs[1].header("Range");
  ASSERT_TRUE(range.starts_with("bytes="));
  const auto resumed_at = std::stoull(range.substr(6));
  // The resume point is what had reached the part file, not what the server had sent. It therefore
  // lies above 0 and at most at 150000, half of the 300000 bytes, and its exact value is left
  // open.
  EXPECT_GT(resumed_at, 0u);
  EXPECT_LE(resumed_at, artifact.size() / 2);
  EXPECT_EQ(range, fmt::format("bytes={}-", resumed_at));
  // One broken attempt costs one delay of two seconds before the next request.
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{secs(2)});
}

TEST_F(UpdateServerTest, PartFileFromAnEarlierRunIsResumedAcrossRuns) {
  const auto release = release_now();
  // The first 100000 bytes are genuine, so a correct resume asks for "bytes=100000-" and the
  // digest of the joined file still fits. The two other files test the tidying: a part file of
  // this program from another release is removed, one that belongs to another program stays.
  write(part_path(), artifact.substr(0, 100000));
  write(dir / "bin" / ".wj-desktop.0000000000000000.part", "old release");
  write(dir / "bin" / ".other-program.0000000000000000.part", "not ours");
  std::vector<std::uint64_t> progress;
  auto r = u.download(*fetch, release, [&](std::uint64_t d, std::uint64_t) { progress.push_back(d); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(r->path), artifact);
  ASSERT_EQ(server.requests_for("wj-desktop-0.1.6").size(), 1u);
  EXPECT_EQ(server.requests_for("wj-desktop-0.1.6")[0].header("Range"), "bytes=100000-");
  ASSERT_FALSE(progress.empty());
  // Progress counts the bytes already on disk, so the first report lies above 100000 instead of
  // starting again near zero.
  EXPECT_GT(progress.front(), 100000u);
  EXPECT_FALSE(fs::exists(dir / "bin" / ".wj-desktop.0000000000000000.part"));
  EXPECT_TRUE(fs::exists(dir / "bin" / ".other-program.0000000000000000.part"));
}

TEST_F(UpdateServerTest, CompletePartFileIsStagedWithoutARequest) {
  const auto release = release_now();
  // All the bytes are present, so there is nothing to ask for and the file goes straight to
  // staging. The empty callback shows that progress reporting is optional.
  write(part_path(), artifact);
  auto r = u.download(*fetch, release, {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(server.requests_for("wj-desktop-0.1.6").empty());
}

TEST_F(UpdateServerTest, DownloadFaultTable) {
  using Script = std::function<Reply(const Recorded&, const std::string&)>;
  struct Case {
    const char* name;
    std::optional<std::size_t> part_before;  // bytes of the part file before the download
    std::vector<Script> answers;
    std::string error;  // empty: success
    // Whether the part file survives matters as much as the error. What cannot lead to the right
    // file is removed so that the next run starts afresh, while sound bytes are kept for resuming.
    bool part_after;
    std::vector<std::chrono::nanoseconds> waits = {};
  };
  const std::size_t n = artifact.size();
  const std::vector<Case> cases = {
      {"one byte long",
       std::nullopt,
       {[](auto&, const std::string& c) {
         // 300001 bytes arrive for an announced 300000. The size comparison rejects this, so the
         // message names both sizes and not the digest.
         return Reply{200, {}, c + "x"};
       }},
       fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили {}", n, n + 1),
       false},
      {"one byte short",
       std::nullopt,
       {[](auto&, const std::string& c) {
         return Reply{200, {}, c.substr(0, c.size() - 1)};
       }},
       fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили {}", n, n - 1),
       false},
      {"wrong bytes",
       std::nullopt,
       {[](auto&, const std::string& c) {
         auto x = c;
         // Flipping one bit keeps the size right, so only the digest can reveal the damage.
         x[5000] ^= 1;
         return Reply{200, {}, x};
       }},
       "SHA-256 артефакта не совпал с манифестом",
       false},
      {"416 for a ranged request",
       1000,
       {[](auto&, const std::string&) {
         // The server says that nothing exists at offset 1000 although the manifest promises
         // 300000 bytes. The 1000 bytes on disk are reported as the size received, and the part
         // file is dropped.
         return Reply{416, {}, ""};
       }},
       fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили 1000", n),
       false},
      {"server ignores Range",
       1000,
       {[](auto&, const std::string& c) {
         // A 200 carries the file from its start, so the 1000 bytes on disk have to be discarded.
         // Appending would give 301000 bytes and fail the size comparison.
         return Reply{200, {}, c};
       }},
       "",
       false},
      {"206 to a request without Range",
       std::nullopt,
       {[](auto&, const std::string& c) {
         // Partial content was not asked for, so the answer is refused although its body happens
         // to be the whole file.
         return Reply{206, {}, c};
       }},
       "сервер ответил 206",
       false},
      {"404",
       std::nullopt,
       {[](auto&, const std::string&) {
         return Reply{404, {}, ""};
       }},
       "сервер ответил 404",
       false},
      {"a redirect is not followed",
       1000,
       {[](auto&, const std::string&) {
         // The redirect says nothing about the bytes already stored, so the part file of 1000
         // bytes is kept for a later run.
         return Reply{302, {{"Location", "/u/x"}}, ""};
       }},
       "сервер ответил 302",
       true},
      {"every body breaks",
       std::nullopt,
       std::vector<Script>(4,
                           [](const Recorded& r, const std::string& c) {
                             auto reply = ReleaseServer::ranged(r, c);
                             reply.body = reply.body.substr(0, 20000);  // half of it is sent
                             // The header promises 60000 bytes while 10000 are sent, so the client
                             // sees a broken body and not a short but complete one. Four attempts
                             // bring at most 40000 of the 300000 bytes, so the download cannot
                             // finish.
                             reply.headers.emplace_back("Content-Length",
                                                        std::to_string(reply.body.size() * 3));
                             reply.stall_after_head = std::chrono::milliseconds(1);
                             return reply;
                           }),
       "загрузка не завершилась за 4 запросов",
       true,
       {secs(2), secs(4), secs(8), secs(16)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = release_now();
    // The rows share one folder, and some leave a part file behind on purpose. Both files are
    // removed so that each row starts only from its own part_before.
    fs::remove(part_path());
    fs::remove(dir / "bin" / "wj-desktop.new");
    if (c.part_before) write(part_path(), artifact.substr(0, *c.part_before));
    // Scripts wait in a queue until requested. A row has to use up all it adds, or a leftover
    // would answer the next row's download.
    for (auto& a : c.answers) server.script("wj-desktop-0.1.6", a);
    waits.clear();
    auto r = u.download(*fetch, release, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read(r->path), artifact);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_FALSE(fs::exists(dir / "bin" / "wj-desktop.new")) << "nothing may be staged";
    }
    EXPECT_EQ(fs::exists(part_path()), c.part_after);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(UpdateServerTest, BrokenBodiesKeepWhatArrivedForTheNextRun) {
  const auto release = release_now();
  for (int i = 0; i < 4; ++i)
    server.script("wj-desktop-0.1.6", [](const Recorded& r, const std::string& c) {
      auto reply = ReleaseServer::ranged(r, c);
      reply.body = reply.body.substr(0, 40000);
      // Each of the four answers sends 20000 bytes of a promised 120000, so up to 80000 bytes
      // reach the client before it gives up.
      reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size() * 3));
      reply.stall_after_head = std::chrono::milliseconds(1);
      return reply;
    });
  auto r = u.download(*fetch, release, {});
  ASSERT_FALSE(r);
  const auto kept = fs::file_size(part_path());
  // The bound works out as 80000 - 65536 = 14464 bytes. The test asks for that much and no more,
  // since not all that was sent need have reached the disk; what did reach it has to be an exact
  // prefix of the artifact.
  EXPECT_GE(kept, 4u * 20000u - 65536u);
  EXPECT_EQ(read(part_path()), artifact.substr(0, kept));
  // The next run completes from there with a single ranged request.
  auto next = u.download(*fetch, release, {});
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(read(next->path), artifact);
  EXPECT_EQ(server.requests_for("wj-desktop-0.1.6").back().header("Range"), fmt::format("bytes={}-", kept));
}

TEST_F(UpdateServerTest, BudgetAndSizeLimitStopBeforeAnyRequest) {
  const auto release = release_now();
  // Changing a copy leaves the fixture's updater as it was, so the second half starts from the
  // normal settings again.
  Updater tight = u;
  tight.download_budget = std::chrono::nanoseconds(0);
  auto r = tight.download(*fetch, release, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "загрузка не уложилась в 0 с");

  Updater small = u;
  // The limit is set one byte below the announced size. The size in the manifest is enough to
  // refuse, so no artifact request is made.
  small.max_artifact_size = artifact.size() - 1;
  auto s = small.download(*fetch, release, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            fmt::format("артефакт: {} байт больше предела {}", artifact.size(), artifact.size() - 1));
  EXPECT_TRUE(server.requests_for("wj-desktop-0.1.6").empty());
}

TEST_F(UpdateServerTest, CheckRefusalsLeaveTheSeenMaximaAsTheyWere) {
  ASSERT_TRUE(
      state::record_seen(u.state_dir, v("0.1.7"), *OffsetTime::parse("2025-03-05T00:00:00Z"), v("0.1.0")));
  // Kept as text to compare after each refusal: a rejected manifest must not raise the recorded
  // maxima, or it could block good ones later.
  const std::string seen_before = seen_text();
  const std::string sha = sha256_hex(artifact);
  // Ban 0.1.9 with this very file.
  const auto now = OffsetTime::now_utc();
  // Two recorded failures are needed before a build is banned. They are stamped with the current
  // time because the ban lasts a week from then.
  ASSERT_TRUE(state::record_failure(u.state_dir, v("0.1.9"), sha, now));
  ASSERT_TRUE(state::record_failure(u.state_dir, v("0.1.9"), sha, now));

  struct Case {
    const char* name;
    ManifestFields fields;
    std::string error;
  };
  // Rows that carry two problems fix the order of the checks. The first is both on another channel
  // and expired, and the channel is reported. In the third the date is later than the one seen, so
  // only version 0.1.6 < 0.1.7 can refuse it; in the fourth the version is newer but the date is
  // one second too early. The last exceeds the limit of 314572800 by one byte.
  const Case cases[] = {
      {"other channel",
       {.channel = "test", .version = "0.1.9", .expires_at = "2000-01-01T00:00:00Z"},
       "манифест для канала test, а клиент на канале stable"},
      {"expired",
       {.version = "0.1.9", .expires_at = "2020-01-01T00:00:00+03:00"},
       "срок действия манифеста истёк 2020-01-01T00:00:00+03:00"},
      {"older than seen",
       {.version = "0.1.6", .published_at = "2025-03-06T00:00:00Z"},
       "манифест старше уже виденного (версия 0.1.7) — повтор старого манифеста отклонён"},
      {"published before the seen time",
       {.version = "0.1.8", .published_at = "2025-03-04T23:59:59Z"},
       "манифест старше уже виденного (опубликован 2025-03-05T00:00:00Z) — повтор старого манифеста "
       "отклонён"},
      {"banned",
       {.version = "0.1.9", .published_at = "2025-03-06T00:00:00Z"},
       "сборка 0.1.9 дважды не запустилась на этой машине и неделю не ставится"},
      {"no artifact for this platform",
       {.version = "0.1.9", .published_at = "2025-03-06T00:00:00Z", .platform = "macos-aarch64"},
       "в манифесте нет артефакта для платформы linux-x86_64"},
      {"too large",
       {.version = "0.1.10", .published_at = "2025-03-06T00:00:00Z", .size = 314572801},
       "артефакт: 314572801 байт больше предела 314572800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.fields);
    auto r = u.check(*fetch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(seen_text(), seen_before);
  }

  // Downgrade below the running version when nothing was seen.
  fs::remove(u.state_dir / "seen.json");
  // With 0.1.7 still recorded as seen, this would be refused as a replay. Removing the record lets
  // the comparison with the running 0.1.5 decide.
  publish({.version = "0.1.4"});
  auto down = u.check(*fetch);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().to_string(), "версия 0.1.4 не новее текущей 0.1.5 — откат версии отклонён");
  EXPECT_FALSE(fs::exists(u.state_dir / "seen.json"));

  // The banned file under another version is offered.
  publish({.version = "0.1.10", .published_at = "2025-03-06T00:00:00Z", .min_supported = "0.1.6"});
  auto ok = u.check(*fetch);
  // The digest is the banned one, so a ban has to match the version as well as the file.
  ASSERT_TRUE(ok) << ok.error().to_string();
}

TEST_F(UpdateServerTest, CheckAnswersAndLimits) {
  // 404 for the manifest: the signature is never asked for.
  server.script("manifest.v1.json", [](auto&, auto&) { return Reply{404, {}, "gone"}; });
  auto r = u.check(*fetch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "сервер ответил 404");
  // The manifest is fetched first, and its failure ends the check before the signature's turn.
  EXPECT_TRUE(server.requests_for("manifest.v1.json.sig").empty());

  // 206 is no answer to a plain request.
  server.script("manifest.v1.json", [](auto&, const std::string& c) { return Reply{206, {}, c}; });
  EXPECT_EQ(u.check(*fetch).error().to_string(), "сервер ответил 206");

  server.script("manifest.v1.json", [](auto&, auto&) { return Reply{200, {}, std::string(65537, ' ')}; });
  EXPECT_EQ(u.check(*fetch).error().to_string(), "манифест: 65537 байт больше предела 65536");

  // Exactly 65536 bytes are read (and then refused by the signature, not by size).
  server.script("manifest.v1.json", [](auto&, const std::string& c) {
    // Trailing spaces leave the JSON valid, but the signature covers exact bytes, so the padded
    // text no longer fits it. Getting as far as the signature error proves that 65536 bytes passed
    // the size limit.
    return Reply{200, {}, c + std::string(65536 - c.size(), ' ')};
  });
  EXPECT_EQ(u.check(*fetch).error().to_string(),
            "манифест отклонён: подпись не подходит ни к одному ключу издателя");

  // Only the signature is scripted from here on; the manifest is served normally, so the check
  // gets as far as reading the signature.
  server.script("manifest.v1.json.sig", [](auto&, auto&) { return Reply{200, {}, std::string(1025, 'A')}; });
  EXPECT_EQ(u.check(*fetch).error().to_string(), "подпись: 1025 байт больше предела 1024");

  server.script("manifest.v1.json.sig", [](auto&, const std::string& c) {
    return Reply{200, {}, c + "\xff"};
  });
  EXPECT_EQ(u.check(*fetch).error().to_string(), "манифест отклонён: подпись не в base64 или не 64 байта");
  // None of the failures above may have recorded anything as seen.
  EXPECT_FALSE(fs::exists(u.state_dir / "seen.json"));

  // An address that is not https is refused without any request.
  Updater plain = u;
  plain.base_url = "http://127.0.0.1:1/u/";
  EXPECT_EQ(plain.check(*fetch).error().to_string(),
            "разрешён только https: http://127.0.0.1:1/u/manifest.v1.json");
}

TEST_F(UpdateServerTest, RunningVersionIsNothingNewerAndStillRecorded) {
  // The manifest offers the running version but demands at least 0.1.6. The run is a success with
  // nothing to install, and the demand still reaches both the status and seen.json.
  publish({.version = "0.1.5", .min_supported = "0.1.6"});
  StatusCell status{{}, initial_status("0.1.5")};
  status.status.last_error = "старая ошибка";
  auto r = u.run_once(*fetch, status);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(std::holds_alternative<NothingNewer>(*r));
  const auto snap = status.snapshot();
  EXPECT_EQ(snap.state, UpdateState(update_state::UpToDate{}));
  EXPECT_FALSE(snap.last_error);
  EXPECT_EQ(snap.required_min_version, std::optional<std::string>("0.1.6"));
  EXPECT_NE(seen_text().find("\"max_min_supported\": \"0.1.6\""), std::string::npos);
}

TEST_F(UpdateServerTest, UnwritableSeenFileFailsTheCheck) {
  fs::create_directories(u.state_dir / "seen.json");  // a folder in the way of the rename
  auto r = u.check(*fetch);
  ASSERT_FALSE(r);
  // Failing to record what was seen fails the whole check, even though the manifest itself was
  // good. Going on would leave replay protection without its record.
  EXPECT_TRUE(r.error().to_string().starts_with("файлы: ")) << r.error().to_string();
}

TEST_F(UpdateServerTest, UnreachableServerEndsIdleWithTheError) {
  Updater gone = u;
  gone.base_url = "https://127.0.0.1:1/u/";
  StatusCell status{{}, initial_status("0.1.5")};
  auto r = gone.run_once(*fetch, status);
  ASSERT_FALSE(r);
  const auto snap = status.snapshot();
  // The state returns to Idle and does not stay at Checking, and last_check is set although the
  // attempt failed.
  EXPECT_EQ(snap.state, UpdateState(update_state::Idle{}));
  ASSERT_TRUE(snap.last_error);
  EXPECT_TRUE(snap.last_error->starts_with("сеть: ")) << *snap.last_error;
  EXPECT_TRUE(snap.last_check);
}

TEST_F(UpdateServerTest, StagedReleaseIsRevalidatedWhenLoaded) {
  // The release is kept for the whole test, so restage can download it again without another
  // check.
  const auto release = release_now();
  auto staged = u.download(*fetch, release, {});
  ASSERT_TRUE(staged) << staged.error().to_string();
  const fs::path newfile = dir / "bin" / "wj-desktop.new";
  // Clearing means that all three files are gone: the program, the manifest and its signature. A
  // leftover of any one counts as not cleared.
  auto cleared = [&] {
    return !fs::exists(newfile) && !fs::exists(u.staged_manifest_path()) &&
           !fs::exists(u.staged_signature_path());
  };
  auto restage = [&] { ASSERT_TRUE(u.download(*fetch, release, {})); };

  auto ok = u.load_staged();
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->version, v("0.1.6"));

  // The file beside the program was changed.
  write(newfile, artifact.substr(0, 1000) + std::string(1, artifact[1000] ^ 1) + artifact.substr(1001));
  // One bit at offset 1000 differs and the length is the same, so the digest has to be computed
  // again when loading; the result of the download is not relied upon.
  auto changed = u.load_staged();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "SHA-256 артефакта не совпал с манифестом");
  EXPECT_TRUE(cleared());

  restage();
  write(newfile, artifact + "x");
  auto longer = u.load_staged();
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().to_string(),
            fmt::format("размер артефакта не совпал с манифестом: ждали {}, получили {}", artifact.size(),
                        artifact.size() + 1));

  // The manifest has expired meanwhile.
  restage();
  Updater later = u;
  // The default manifest expires at 2099-01-01T00:00:00Z, and this clock stands one second later.
  // The whole second is enough, because the case below shows that the expiry instant itself still
  // passes.
  later.clock = [] { return *OffsetTime::parse("2099-01-01T00:00:01Z"); };
  auto expired = later.load_staged();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), "срок действия манифеста истёк 2099-01-01T00:00:00Z");
  EXPECT_TRUE(cleared());

  // Expiring exactly now still passes.
  restage();
  later.clock = [] { return *OffsetTime::parse("2099-01-01T00:00:00Z"); };
  EXPECT_TRUE(later.load_staged());

  // The staged version is now the running one.
  Updater updated = u;
  // After an update the staged files are leftovers of the version now running. That is an expected
  // state, so the result is empty and not an error, and the files are cleaned up.
  updated.current_version = v("0.1.6");
  auto none = updated.load_staged();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(cleared());

  // Without a staged signature nothing is staged, and nothing is removed.
  restage();
  fs::remove(u.staged_signature_path());
  auto unsigned_ = u.load_staged();
  ASSERT_TRUE(unsigned_);
  EXPECT_FALSE(*unsigned_);
  // Without its signature the staged file is not offered, but it is left in place, unlike the
  // cases above that ended in a refusal.
  EXPECT_TRUE(fs::exists(newfile));
}

TEST_F(UpdateServerTest, StagedFilesLargerThanTheirAnswersAreNotRead) {
  const auto release = release_now();
  ASSERT_TRUE(u.download(*fetch, release, {}));
  const fs::path newfile = dir / "bin" / "wj-desktop.new";
  const std::string manifest = read(u.staged_manifest_path());
  const std::string signature = read(u.staged_signature_path());

  // Padding that the checks would trim or refuse still is never read: nothing is staged, nothing removed.
  write(u.staged_signature_path(), signature + std::string(1025 - signature.size(), '\n'));
  // The signature file now has 1025 bytes, one over the limit that also applies to a download.
  // Exceeding it counts as nothing staged, which is why the result is empty and no error is
  // returned.
  auto long_signature = u.load_staged();
  ASSERT_TRUE(long_signature) << long_signature.error().to_string();
  EXPECT_FALSE(*long_signature);

  // Padded to exactly 1024 bytes. The added line breaks are trimmed, so the signature still
  // verifies and the release loads.
  write(u.staged_signature_path(), signature + std::string(1024 - signature.size(), '\n'));
  auto padded_to_the_limit = u.load_staged();
  ASSERT_TRUE(padded_to_the_limit && *padded_to_the_limit) << "a signature of 1024 bytes is read";

  write(u.staged_manifest_path(), manifest + std::string(65537 - manifest.size(), ' '));
  // The signature on disk is still the valid padded one, so the manifest's 65537 bytes alone
  // decide this result.
  auto long_manifest = u.load_staged();
  ASSERT_TRUE(long_manifest) << long_manifest.error().to_string();
  EXPECT_FALSE(*long_manifest);
  EXPECT_TRUE(fs::exists(newfile));
  EXPECT_TRUE(fs::exists(u.staged_signature_path()));
}

TEST_F(UpdateServerTest, StagedFileIsReusedOnlyForTheSameVersionAndFile) {
  StatusCell status{{}, initial_status("0.1.5")};
  ASSERT_TRUE(u.run_once(*fetch, status));
  ASSERT_EQ(server.requests_for("wj-desktop-0.1.6").size(), 1u);

  // Same version, rebuilt file: downloaded again, not reused.
  artifact = random_bytes(200000, 2);
  // Version and publication time equal those already seen, which does not count as a replay. Only
  // the size and digest differ, and that has to be enough for a new download.
  publish({.published_at = "2025-03-01T10:00:00+03:00"});
  auto r = u.run_once(*fetch, status);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(server.requests_for("wj-desktop-0.1.6").size(), 2u);
  EXPECT_EQ(read(dir / "bin" / "wj-desktop.new"), artifact);
  // The result carries the digest of the rebuilt file, so a caller is not handed data about the
  // earlier build.
  EXPECT_EQ(std::get<Staged>(*r).sha256, sha256_hex(artifact));

  // A newer release replaces the staged one.
  publish({.version = "0.1.7", .published_at = "2025-03-02T00:00:00Z", .url = "wj-desktop-0.1.7"});
  // The new release has its own url and a later date, so it passes the check and then takes the
  // place of the file staged before.
  auto newer = u.run_once(*fetch, status);
  ASSERT_TRUE(newer) << newer.error().to_string();
  EXPECT_EQ(std::get<Staged>(*newer).version, v("0.1.7"));
  EXPECT_EQ(status.snapshot().state, UpdateState(update_state::Ready{"0.1.7"}));
}

TEST_F(UpdateServerTest, EmptyArtifactCannotBeVerified) {
  artifact.clear();
  // 0 is also the "not given" value, but the artifact is empty, so the size filled in is 0 again
  // and the digest is that of no bytes. No byte is written, and the later step fails with a file
  // error because the part file is missing.
  publish({.size = 0});
  // size 0 and the digest of nothing: no part file ever exists.
  const auto release = release_now();
  auto r = u.download(*fetch, release, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("файлы: ")) << r.error().to_string();
}

TEST_F(UpdateServerTest, StagingWaitsWhileAnUpdateIsBeingSwappedIn) {
  const auto release = release_now();
  auto held = lock_staging();  // as the apply step holds it
  // The download runs on a thread of its own because it is going to block on the lock held here.
  auto pending = std::async(std::launch::async, [&] { return u.download(*fetch, release, {}); });
  // The download itself goes ahead; only the step that puts the file beside the program waits.
  for (int i = 0; i < 3000 && !(fs::exists(part_path()) && fs::file_size(part_path()) == artifact.size()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows up to 3000 waits of 10 ms, 30 seconds in all, for the part file to reach
  // its full size. Only then does the next check say something about the lock and not about a slow
  // transfer.
  ASSERT_EQ(fs::file_size(part_path()), artifact.size());
  // The transfer is complete, yet the call has not returned 200 ms later and nothing lies beside
  // the program: it is waiting for the lock.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(dir / "bin" / "wj-desktop.new"));
  // The lock has to be released before get, which would otherwise wait for a download that cannot
  // finish.
  held.unlock();
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read(dir / "bin" / "wj-desktop.new"), artifact);
}
