/*
 * Checks the parts of the updater that need no server: the texts of its errors, the size-limited
 * reader, the file names it derives, its folder checks and the JSON form of its status. A scripted
 * ByteReader stands in for the network, and a temporary folder takes the place of the install and
 * state directories. Many expectations are exact strings, so a change in wording, field order or
 * time format fails here.
 */
#include "wj_updater/state.hpp"
#include "wj_updater/status.hpp"
#include "wj_updater/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>

using namespace wj_updater;
using wj_release::OffsetTime;
using wj_release::Version;

namespace {

// Dereferences the parse result without a check, so it may be given only valid version text.
Version v(const char* text) {
  return *Version::parse(text);
}

// A body that hands out scripted chunks and failures.
class ScriptedBody : public ByteReader {
 public:
  // One scripted read result. When fail is set, data is ignored and the step stays in the queue,
  // so further reads fail as well.
  struct Step {
    std::string data;
    bool fail = false;
  };
  // closed may be null. When it is given, the destructor sets it, so a test can see that the
  // reader was destroyed after ownership had passed to the code under test.
  explicit ScriptedBody(std::deque<Step> steps, bool* closed = nullptr)
      : steps_(std::move(steps)), closed_(closed) {}
  ~ScriptedBody() override {
    if (closed_) *closed_ = true;
  }
  tl::expected<std::size_t, std::string> read(std::span<std::byte> buf) override {
    if (steps_.empty()) return 0;
    auto& s = steps_.front();
    if (s.fail) return tl::unexpected(std::string("Connection reset by peer (os error 104)"));
    // A step larger than the buffer is spread over several reads: 10 bytes into a buffer of 4 come
    // out as 4, 4 and 2. A step with no data returns 0, which a reader takes as the end;
    // body_of("") relies on that.
    const std::size_t n = std::min(buf.size(), s.data.size());
    std::memcpy(buf.data(), s.data.data(), n);
    s.data.erase(0, n);
    if (s.data.empty()) steps_.pop_front();
    return n;
  }

 private:
  std::deque<Step> steps_;
  bool* closed_;
};

std::unique_ptr<ByteReader> body_of(std::string text) {
  return std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{std::move(text)}});
}

}  // namespace

TEST(UpdateErrorText, EveryKindDisplaysItsText) {
  using namespace update_error;
  // A nested error from the release library. ManifestRejected puts its own prefix before that
  // error's text, so the expected string below joins both.
  const auto rel = wj_release::ReleaseError{wj_release::ReleaseError::Kind::NoMatchingKey, {}};
  const std::pair<UpdateError, std::string> cases[] = {
      {NetFailure{NetFailure::InsecureUrl{"http://x/"}}, "разрешён только https: http://x/"},
      {NetFailure{NetFailure::HttpStatus{404}}, "сервер ответил 404"},
      {NetFailure{NetFailure::Transport{"timeout"}}, "сеть: timeout"},
      {ManifestRejected{rel}, "манифест отклонён: подпись не подходит ни к одному ключу издателя"},
      {ChannelMismatch{wj_release::Channel::Test, wj_release::Channel::Stable},
       "манифест для канала test, а клиент на канале stable"},
      {NotNewer{v("0.1.4"), v("0.1.5")}, "версия 0.1.4 не новее текущей 0.1.5 — откат версии отклонён"},
      {Banned{v("0.1.6")}, "сборка 0.1.6 дважды не запустилась на этой машине и неделю не ставится"},
      {Replay{"версия 0.1.7"},
       "манифест старше уже виденного (версия 0.1.7) — повтор старого манифеста отклонён"},
      {Expired{"2025-01-01T00:00:00+03:00"}, "срок действия манифеста истёк 2025-01-01T00:00:00+03:00"},
      {BudgetExceeded{1800}, "загрузка не уложилась в 1800 с"},
      {Busy{}, "обновление уже применяет другой процесс"},
      {NoArtifact{"linux-x86_64"}, "в манифесте нет артефакта для платформы linux-x86_64"},
      {TooLarge{"манифест", 65537, 65536}, "манифест: 65537 байт больше предела 65536"},
      {SizeMismatch{10, 11}, "размер артефакта не совпал с манифестом: ждали 10, получили 11"},
      {HashMismatch{}, "SHA-256 артефакта не совпал с манифестом"},
      {TooManyAttempts{4}, "загрузка не завершилась за 4 запросов"},
      {StartFailed{"таймаут"}, "новая версия не запустилась (таймаут); возвращена прежняя"},
      {OsError::from_errno(EACCES), "файлы: Permission denied (os error 13)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

// Each FetchError alternative has its counterpart in NetFailure, and the payload (URL, status or
// text) has to survive the conversion, since the message is built from it.
TEST(UpdateErrorText, FetchFailuresMapOneToOne) {
  EXPECT_EQ(NetFailure::from(FetchError{FetchError::NotHttps{"http://a"}}).to_string(),
            "разрешён только https: http://a");
  EXPECT_EQ(NetFailure::from(FetchError{FetchError::Status{416}}).to_string(), "сервер ответил 416");
  EXPECT_EQ(NetFailure::from(FetchError{FetchError::Network{"x"}}).to_string(), "сеть: x");
}

TEST(ReadLimited, BoundsAndFailures) {
  // The limit is inclusive: a body of exactly 65536 bytes is returned whole.
  const std::string exact(65536, 'm');
  auto ok = read_limited(body_of(exact), 65536, "манифест");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 65536u);

  // The body has 200000 bytes but the error says 65537. Reading stops one byte past the limit, so
  // the number reported is the limit plus one and not the true size.
  auto big = read_limited(body_of(std::string(200000, 'm')), 65536, "манифест");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "манифест: 65537 байт больше предела 65536");

  auto empty = read_limited(body_of(""), 1024, "подпись");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Three bytes arrive before the failure. They are not returned as a short result, and the body
  // is already destroyed when the call has returned.
  bool closed = false;
  auto broken = read_limited(
      std::make_unique<ScriptedBody>(std::deque<ScriptedBody::Step>{{"abc"}, {"", true}}, &closed), 1024,
      "подпись");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "сеть: Connection reset by peer (os error 104)");
  EXPECT_TRUE(closed);
}

TEST(Paths, SiblingAndStateFiles) {
  EXPECT_EQ(sibling("/opt/Tavrin.app/Contents/MacOS/wj-desktop", ".new"),
            fs::path("/opt/Tavrin.app/Contents/MacOS/wj-desktop.new"));
  // A trailing slash is dropped before the suffix is added, so the new name lies beside the folder
  // and not inside it. A bare root or an empty path has no file name, and the suffix alone becomes
  // the name.
  EXPECT_EQ(sibling("/opt/app/", ".old"), fs::path("/opt/app.old"));
  EXPECT_EQ(sibling("/", ".new"), fs::path("/.new"));
  EXPECT_EQ(sibling("", ".new"), fs::path(".new"));
  // A byte that is not valid UTF-8 is replaced by U+FFFD, so the resulting name differs from the
  // original by more than the suffix.
  EXPECT_EQ(sibling("/opt/wj\xff", ".new"), fs::path("/opt/wj\uFFFD.new"));

  Updater u;
  u.state_dir = "/data/update";
  EXPECT_EQ(u.staged_manifest_path(), fs::path("/data/update/staged-manifest.v1.json"));
  EXPECT_EQ(u.staged_signature_path(), fs::path("/data/update/staged-manifest.v1.json.sig"));
  EXPECT_EQ(u.confirm_path(v("1.2.3-rc.1")), fs::path("/data/update/started-1.2.3-rc.1"));
  EXPECT_EQ(u.platform, "linux-x86_64");
  // The server tests build on this default: against 0.1.5, version 0.1.6 counts as newer and 0.1.4
  // as a downgrade.
  EXPECT_EQ(u.current_version, v("0.1.5"));
}

class UpdaterFolder : public ::testing::Test {
 protected:
  fs::path dir;
  Updater u;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // string literal. The state folder is not created here; record_seen has to make it.
    char tmpl[] = "/tmp/wj-updater-XXXXXX";
    dir = ::mkdtemp(tmpl);
    u.state_dir = dir / "update";
    u.program_path = dir / "bin" / "wj-desktop";
    fs::create_directories(dir / "bin");
  }
  // The write permission is restored first, because remove_all cannot delete entries from a folder
  // left at 0555.
  void TearDown() override {
    ::chmod((dir / "bin").c_str(), 0755);
    fs::remove_all(dir);
  }
};

TEST_F(UpdaterFolder, RequiredMinVersionOnlyWhenAboveTheRunningOne) {
  EXPECT_FALSE(u.required_min_version());
  const auto t = *OffsetTime::parse("2025-01-01T00:00:00Z");
  // A minimum equal to the running 0.1.5 requires nothing. 0.1.6-rc.1 does, because a pre-release
  // of 0.1.6 still ranks above 0.1.5.
  ASSERT_TRUE(state::record_seen(u.state_dir, v("0.1.5"), t, v("0.1.5")));
  EXPECT_FALSE(u.required_min_version());
  ASSERT_TRUE(state::record_seen(u.state_dir, v("0.1.6"), t, v("0.1.6-rc.1")));
  ASSERT_TRUE(u.required_min_version());
  EXPECT_EQ(*u.required_min_version(), v("0.1.6-rc.1"));

  // A pre-release ranks below its final version, so a client on 1.0.0-rc.1 is told that it needs
  // 1.0.0.
  u.current_version = v("1.0.0-rc.1");
  ASSERT_TRUE(state::record_seen(u.state_dir, v("1.0.0"), t, v("1.0.0")));
  EXPECT_EQ(*u.required_min_version(), v("1.0.0"));

  // Unreadable state counts as no requirement rather than as an error. The temporary stream closes
  // at the end of the statement, so the text is on disk before the next call.
  std::ofstream(u.state_dir / "seen.json") << "{broken";
  EXPECT_FALSE(u.required_min_version());
}

TEST_F(UpdaterFolder, WriteProbe) {
  EXPECT_TRUE(u.check_install_dir_writable());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator{}), 0)
      << "probe left behind";

  // A probe of the same process id left behind makes the folder count as not writable.
  const auto stale = dir / "bin" / (".wj-write-test-" + std::to_string(::getpid()));
  // The probe is named after the process id and must not exist beforehand: a leftover one gives
  // error 17, "File exists", and is not overwritten.
  std::ofstream(stale) << "";
  auto r = u.check_install_dir_writable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "нет права записи в каталог программы " + (dir / "bin").string() + ": File exists (os error 17)");
  fs::remove(stale);

  Updater bare;
  // A bare file name has no parent folder to probe, which is reported with a text of its own.
  bare.program_path = "wj-desktop";
  EXPECT_EQ(bare.check_install_dir_writable().error(), "у пути программы нет каталога");

  if (::geteuid() != 0) {  // root writes anywhere
    ::chmod((dir / "bin").c_str(), 0555);
    EXPECT_FALSE(u.check_install_dir_writable());
  }
}

TEST(Status, JsonFormAndRoundTrip) {
  UpdaterStatus s = initial_status("0.1.5");
  auto j = to_json(s);
  ASSERT_TRUE(j);
  EXPECT_EQ(
      j->dump(),
      R"({"current_version":"0.1.5","state":{"kind":"idle"},"last_check":null,"last_error":null,"required_min_version":null})");

  s.state = update_state::Downloading{"0.1.6", 10, 20};
  // The time is written in UTC with trailing zeros cut from the fraction: 13:00:00.120+03:00
  // becomes 10:00:00.12Z.
  s.last_check = *OffsetTime::parse("2025-03-01T13:00:00.120+03:00");
  s.last_error = "сеть: x";
  s.required_min_version = "0.1.6";
  j = to_json(s);
  ASSERT_TRUE(j);
  EXPECT_EQ(
      j->dump(),
      R"({"current_version":"0.1.5","state":{"kind":"downloading","version":"0.1.6","done":10,"total":20},)"
      R"("last_check":"2025-03-01T10:00:00.12Z","last_error":"сеть: x","required_min_version":"0.1.6"})");

  const UpdateState states[] = {update_state::Idle{},
                                update_state::Disabled{"сборка для разработки"},
                                update_state::Checking{},
                                update_state::UpToDate{},
                                update_state::Downloading{"1.0.0", 0, 5},
                                update_state::Ready{"1.0.0"},
                                update_state::Applying{"1.0.0"}};
  for (const auto& st : states) {
    s.state = st;
    // The time comes back with another offset than it was set with, and the statuses still compare
    // equal because times are compared as instants.
    auto back = status_from_json(*to_json(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

TEST(Status, ReadingRules) {
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* json;
    // Three meanings: null expects success, an empty string expects a failure with any text, and
    // other text has to match exactly.
    const char* error;  // nullptr: reads
  };
  // last_check may be null but may not be absent, while last_error and required_min_version may be
  // left out. Unknown fields are ignored. The array form is positional and needs exactly five
  // elements: the last two rows have four and six.
  const Case cases[] = {
      {R"({"current_version":"0.1.5","state":{"kind":"idle"},"last_check":null})", nullptr},
      {R"({"current_version":"0.1.5","state":{"kind":"idle","version":"x"},"last_check":null,"extra":1})",
       nullptr},
      {R"(["0.1.5",{"kind":"ready","version":"0.1.6"},null,null,null])", nullptr},
      {R"({"current_version":"0.1.5","state":["downloading","0.1.6",1,2],"last_check":"2025-01-01T00:00:00+05:00"})",
       nullptr},
      {R"({"current_version":"0.1.5","state":{"kind":"idle"}})", "missing field `last_check`"},
      {R"({"state":{"kind":"idle"},"last_check":null})", "missing field `current_version`"},
      {R"({"current_version":"0.1.5","state":{},"last_check":null})", "missing field `kind`"},
      {R"({"current_version":"0.1.5","state":{"kind":"downloading","version":"0.1.6","done":1},"last_check":null})",
       "missing field `total`"},
      {R"({"current_version":"0.1.5","state":{"kind":"sleeping"},"last_check":null})",
       "unknown variant `sleeping`, expected one of `idle`, `disabled`, `checking`, `up_to_date`, "
       "`downloading`, `ready`, `applying`"},
      {R"({"current_version":"0.1.5","state":{"kind":"downloading","version":"0.1.6","done":-1,"total":2},"last_check":null})",
       ""},
      {R"({"current_version":"0.1.5","state":{"kind":"downloading","version":"0.1.6","done":1.5,"total":2},"last_check":null})",
       ""},
      {R"({"current_version":"0.1.5","state":"idle","last_check":null})", ""},
      {R"({"current_version":"0.1.5","state":{"kind":"idle"},"last_check":"yesterday"})", ""},
      {R"({"current_version":"0.1.5","state":{"kind":"idle"},"last_check":5})", ""},
      {R"(["0.1.5",{"kind":"idle"},null,null])", ""},
      {R"(["0.1.5",{"kind":"idle"},null,null,null,null])", ""},
  };
  for (const auto& c : cases) {
    const auto r = status_from_json(Json::parse(c.json));
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      if (*c.error) {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

TEST(Status, EqualityComparesTimesAsInstants) {
  UpdaterStatus a = initial_status("0.1.5"), b = a;
  a.last_check = *OffsetTime::parse("2025-01-01T03:00:00+03:00");
  b.last_check = *OffsetTime::parse("2025-01-01T00:00:00Z");
  EXPECT_EQ(a, b);
  // Both times denote midnight UTC, so the statuses were equal until now; a difference in another
  // field still has to make them unequal.
  b.last_error = "x";
  EXPECT_NE(a, b);
}
