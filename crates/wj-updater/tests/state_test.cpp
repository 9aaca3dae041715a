/*
 * Checks the updater's saved state by working on real files in a temporary folder that each test
 * gets for itself. Tests put sound, damaged or borderline files in place, call the state functions
 * and compare parsed results, exact file text or the folder's list of names. Child processes come
 * in where one process can't show the effect: a writer killed at a random moment, a second holder
 * of the apply lock, a started program that might inherit it. Times are passed in as values, so
 * expiry is tested to the second without waiting.
 */
#include "wj_updater/state.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

using namespace wj_updater::state;
using wj_release::OffsetTime;
using wj_release::Version;

namespace {

// Dereferences the parse result unchecked, so the text must be a valid version; the same goes for
// times in t().
Version v(const char* text) {
  return *Version::parse(text);
}
OffsetTime t(const char* text) {
  return *OffsetTime::parse(text);
}

// Values go in without escaping, so callers must pass text free of quotes and backslashes.
std::string fmt_record(const std::string& version, const std::string& sha, int failures,
                       const std::string& last) {
  return "{\"version\":\"" + version + "\",\"sha256\":\"" + sha +
         "\",\"failures\":" + std::to_string(failures) + ",\"last_failure\":\"" + last + "\"}";
}

class StateFiles : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    // mkdtemp overwrites the six X in place, so this must be a writable array.
    char tmpl[] = "/tmp/wj-state-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const fs::path& path, const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is
    // flushed before the next call reads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  // A file that can't be opened reads as an empty string, not as an error.
  std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

TEST_F(StateFiles, WriteAtomicReplacesWholeFileAndLeavesNoTemporary) {
  const auto target = dir / "seen.json";
  // Longer than the new content, so leftover bytes of the old file would show up.
  put(target, std::string(10000, 'x'));
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"seen.json"});
}

TEST_F(StateFiles, WriteAtomicIntoMissingFolderFailsWithoutTrace) {
  const auto r = write_atomic(dir / "absent" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  // Neither the missing folder nor a temporary file may have been created.
  EXPECT_TRUE(names().empty());
}

TEST_F(StateFiles, WriteAtomicFailedRenameKeepsTargetAndRemovesTemporary) {
  // A folder in the way makes the rename fail after the data was written.
  fs::create_directory(dir / "target");
  put(dir / "target" / "inside", "keep");
  const auto r = write_atomic(dir / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
  EXPECT_EQ(get(dir / "target" / "inside"), "keep");
}

TEST_F(StateFiles, ProcessKilledDuringWriteAtomicLeavesOldOrNewNeverPartial) {
  const auto target = dir / "failed-attempts.json";
  // 4 MiB, so that a write takes long enough for a kill to land inside one.
  const std::size_t size = 4 << 20;
  put(target, std::string(size, 'A'));
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until killed and never returns into the test framework. It writes B first
      // (i = 0), then A, and so on.
      const std::string a(size, 'A'), b(size, 'B');
      for (int i = 0;; ++i) (void)write_atomic(target, i % 2 ? a : b);
    }
    // Between 2 ms and just under 32 ms, so the kills fall at different points of the writes.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(child, SIGKILL);
    // The child is reaped before the file is read, so nothing replaces the file in the meantime.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string content = get(target);
    // A cut-off file fails on its size, a mixture of two writes on the search for a second letter.
    // All A or all B are both fine.
    ASSERT_EQ(content.size(), size) << "round " << round;
    ASSERT_TRUE(content.find_first_not_of(content[0]) == std::string::npos)
        << "mixed content, round " << round;
  }
}

TEST_F(StateFiles, ApplyLockIsExclusiveAcrossHandlesAndProcesses) {
  // The result has two layers: the outer one fails on an error, the inner one is empty when the
  // lock is already held. Missing folders are created on the way.
  auto first = ApplyLock::try_acquire(dir / "nested" / "update");
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(fs::exists(dir / "nested" / "update" / "apply.lock"));

  auto second = ApplyLock::try_acquire(dir / "nested" / "update");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "a second handle in the same process must be refused";

  // Empties the inner optional, which destroys the lock object and must free the lock for the next
  // attempt.
  first->reset();
  auto third = ApplyLock::try_acquire(dir / "nested" / "update");
  ASSERT_TRUE(third && third->has_value());
  // Released before the fork, since a lock still held here would make the child's own attempt
  // fail.
  third->reset();

  // Another process holds it until it ends.
  int ready[2], release[2];
  // One pipe carries the child's verdict to the parent, the other keeps the child waiting until
  // the parent lets it go.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = ApplyLock::try_acquire(dir / "nested" / "update");
    const char ok = (lock && lock->has_value()) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    // Blocks with the lock held until the parent writes. The _exit below runs no destructors, so
    // the lock has to vanish with the process itself.
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  char ok = 0;
  // Waits for the child's report, so the attempt that follows is sure to meet a held lock.
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  auto blocked = ApplyLock::try_acquire(dir / "nested" / "update");
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(blocked->has_value());
  (void)::write(release[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  auto after = ApplyLock::try_acquire(dir / "nested" / "update");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(StateFiles, ApplyLockIsNotInheritedByStartedPrograms) {
  auto lock = ApplyLock::try_acquire(dir);
  ASSERT_TRUE(lock && lock->has_value());
  pid_t pid = 0;
  char arg0[] = "sleep", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  // With no file actions or attributes, the program inherits every descriptor that isn't marked
  // close-on-exec.
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  // Released here while the other program still sleeps; a lock descriptor passed on to it would
  // keep the next attempt from succeeding.
  lock->reset();
  auto again = ApplyLock::try_acquire(dir);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the sleeper is killed and reaped, so a failed assertion leaves no process
  // behind.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "the started program kept the lock";
}

TEST_F(StateFiles, SeenReadsLeniently) {
  // A missing file means nothing seen yet, not an error.
  EXPECT_FALSE(read_seen(dir).max_version);

  // Unknown keys are ignored and missing ones stay empty.
  put(dir / "seen.json", R"({"max_version":"0.1.7","other":1})");
  auto s = read_seen(dir);
  ASSERT_TRUE(s.max_version);
  EXPECT_EQ(*s.max_version, v("0.1.7"));
  EXPECT_FALSE(s.max_published_at);
  EXPECT_FALSE(s.max_min_supported);

  // One flaw discards the whole file. Among the cases are a missing brace, a version of two parts,
  // a repeated key and text after the closing brace.
  for (const char* damaged : {"{\"max_version\":\"0.1.7\"", "{\"max_version\":\"0.1\"}", "[1,2", "",
                              R"({"max_version":"0.1.7","max_version":"0.1.8"})", "{} x"}) {
    put(dir / "seen.json", damaged);
    const auto d = read_seen(dir);
    EXPECT_FALSE(d.max_version || d.max_published_at || d.max_min_supported) << damaged;
  }
  // The file is read only up to 64 KiB: white space that pads a valid file past that makes it unreadable.
  const std::string valid = R"({"max_version":"0.1.7"})";
  // The text has 23 bytes, so 65513 spaces bring it to exactly 65536, which is still read; one
  // more byte is too many.
  put(dir / "seen.json", valid + std::string(65536 - valid.size(), ' '));
  EXPECT_TRUE(read_seen(dir).max_version);
  put(dir / "seen.json", valid + std::string(65537 - valid.size(), ' '));
  EXPECT_FALSE(read_seen(dir).max_version);

  // A damaged file is replaced by the new values alone.
  ASSERT_TRUE(record_seen(dir, v("0.1.2"), t("2025-01-01T00:00:00Z"), v("0.1.0")));
  // Lower than the 0.1.7 in the unreadable file, which shows that its text took no part in the
  // maximum.
  EXPECT_EQ(*read_seen(dir).max_version, v("0.1.2"));
}

TEST_F(StateFiles, RecordSeenKeepsMaximaAndWritesPrettyJson) {
  const auto sub = dir / "update";
  ASSERT_TRUE(record_seen(sub, v("1.0.0-beta"), t("2025-03-01T10:00:00+03:00"), v("0.1.0")));
  // Compared byte for byte: key order, two-space indent, no final line break and the time with its
  // offset as given.
  EXPECT_EQ(get(sub / "seen.json"),
            "{\n"
            "  \"max_version\": \"1.0.0-beta\",\n"
            "  \"max_published_at\": \"2025-03-01T10:00:00+03:00\",\n"
            "  \"max_min_supported\": \"0.1.0\"\n"
            "}");
  // Higher version, same instant written with another offset, lower minimum.
  ASSERT_TRUE(record_seen(sub, v("1.0.0"), t("2025-03-01T07:00:00Z"), v("0.0.9")));
  auto s = read_seen(sub);
  // Each field is judged by itself. The release ranks above its beta and replaces it; 07:00Z is
  // the same instant as 10:00+03:00, so the first spelling stays; 0.0.9 is below 0.1.0 and is
  // dropped.
  EXPECT_EQ(s.max_version->to_string(), "1.0.0");
  EXPECT_EQ(*s.max_published_at->to_rfc3339(), "2025-03-01T10:00:00+03:00");
  EXPECT_EQ(s.max_min_supported->to_string(), "0.1.0");

  // A pre-release does not replace its release; an equal call still rewrites the file.
  struct stat before {
  }, after{};
  ::stat((sub / "seen.json").c_str(), &before);
  ASSERT_TRUE(record_seen(sub, v("1.0.0-beta"), t("2025-03-01T07:00:00Z"), v("0.1.0")));
  ::stat((sub / "seen.json").c_str(), &after);
  // Replacing by rename brings a new inode, because the old file still exists while the new one is
  // written.
  EXPECT_NE(before.st_ino, after.st_ino) << "the file must be written again";
  s = read_seen(sub);
  EXPECT_EQ(s.max_version->to_string(), "1.0.0");

  ASSERT_TRUE(record_seen(sub, v("1.0.1"), t("2025-03-02T00:00:00.5Z"), v("1.0.0")));
  s = read_seen(sub);
  EXPECT_EQ(*s.max_published_at->to_rfc3339(), "2025-03-02T00:00:00.5Z");
  EXPECT_EQ(s.max_min_supported->to_string(), "1.0.0");
}

TEST_F(StateFiles, UnwritableTimeFailsBeforeTouchingTheFile) {
  ASSERT_TRUE(record_seen(dir, v("0.1.0"), t("2025-01-01T00:00:00Z"), v("0.1.0")));
  const auto old = get(dir / "seen.json");
  // Two hours on is 01:00 on 1 January 10000, a year that the four digits of RFC 3339 can't hold.
  const auto far = t("9999-12-31T23:00:00Z").plus(std::chrono::hours(2));
  const auto r = record_seen(dir, v("0.1.1"), far, v("0.1.0"));
  ASSERT_FALSE(r);
  // The failure carries no system error code, yet it must still have a text.
  EXPECT_FALSE(r.error().code);
  EXPECT_FALSE(r.error().to_string().empty());
  EXPECT_EQ(get(dir / "seen.json"), old);
}

TEST_F(StateFiles, FailuresExpireAfterSevenDays) {
  const auto now = t("2025-06-10T12:00:00Z");
  // Gives the time s seconds before now; a negative s lies in the future.
  const auto ago = [&](std::int64_t s) { return *now.plus(std::chrono::seconds(-s)).to_rfc3339(); };
  const std::string sha(64, 'a');
  put(dir / "failed-attempts.json", "[" + fmt_record("0.1.6", sha, 2, ago(604799)) + "," +
                                        fmt_record("0.1.7", sha, 2, ago(604800)) + "," +
                                        fmt_record("0.1.8", sha, 1, ago(-3600)) + "]");
  const auto live = live_failures(dir, now);
  // Seven days are 604800 seconds. At 604799 a record still counts, at exactly 604800 it has
  // expired, and one dated an hour ahead is kept.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].version, v("0.1.6"));
  EXPECT_EQ(live[1].version, v("0.1.8"));
  // Both versions have two failures, so only the age of the record makes the difference.
  EXPECT_TRUE(is_banned(dir, v("0.1.6"), sha, now));
  EXPECT_FALSE(is_banned(dir, v("0.1.7"), sha, now));

  // The next failure drops the expired record from the file.
  ASSERT_TRUE(record_failure(dir, v("0.1.9"), sha, now));
  const auto text = get(dir / "failed-attempts.json");
  EXPECT_EQ(text.find("0.1.7"), std::string::npos);
  EXPECT_NE(text.find("0.1.6"), std::string::npos);
}

TEST_F(StateFiles, TwoFailedStartsBanExactlyThatFile) {
  const std::string sha(64, 'b'), other(64, 'c');
  const auto now = t("2025-06-10T12:00:00Z");
  EXPECT_FALSE(is_banned(dir, v("0.1.6"), sha, now));
  ASSERT_TRUE(record_failure(dir, v("0.1.6"), sha, now));
  // One failure doesn't ban yet.
  EXPECT_FALSE(is_banned(dir, v("0.1.6"), sha, now));
  ASSERT_TRUE(record_failure(dir, v("0.1.6"), sha, now.plus(std::chrono::seconds(60))));
  EXPECT_TRUE(is_banned(dir, v("0.1.6"), sha, now.plus(std::chrono::seconds(61))));
  // A ban needs the same hash and the same full version; even the part after the plus counts.
  EXPECT_FALSE(is_banned(dir, v("0.1.6"), other, now));
  EXPECT_FALSE(is_banned(dir, v("0.1.6+b"), sha, now));
  // The second failure raised the count of the existing record and moved its time on by 60
  // seconds, to 12:01:00.
  EXPECT_EQ(get(dir / "failed-attempts.json"),
            "[\n"
            "  {\n"
            "    \"version\": \"0.1.6\",\n"
            "    \"sha256\": \"" +
                sha +
                "\",\n"
                "    \"failures\": 2,\n"
                "    \"last_failure\": \"2025-06-10T12:01:00Z\"\n"
                "  }\n"
                "]");
  EXPECT_EQ(*failures_json({}), "[]");
}

TEST_F(StateFiles, FailureListWithAnIncompleteRecordIsForgotten) {
  const std::string sha(64, 'a');
  // The second record lacks last_failure. That invalidates the whole list, so the sound first
  // record with its five failures is lost too.
  put(dir / "failed-attempts.json", "[" + fmt_record("0.1.6", sha, 5, "2025-06-10T00:00:00Z") +
                                        R"(,{"version":"0.1.7","sha256":"x","failures":1}])");
  const auto now = t("2025-06-10T12:00:00Z");
  EXPECT_TRUE(live_failures(dir, now).empty());
  ASSERT_TRUE(record_failure(dir, v("0.2.0"), sha, now));
  const auto live = live_failures(dir, now);
  // The new failure starts a fresh list with a count of one.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].version, v("0.2.0"));
  EXPECT_EQ(live[0].failures, 1u);
}

TEST_F(StateFiles, JournalsAreListedSortedWithUnreadableOnesAbsent) {
  const Journal j{v("0.1.5"), v("0.1.6"), std::string(64, 'd'), 0, t("2025-06-10T12:00:00Z")};
  const auto path = journal_path(dir / "update", v("0.1.6"), j.sha256);
  // The name takes at most the first 16 characters of the hash: 64 letters are cut to 16, while
  // "abc" below is used whole.
  EXPECT_EQ(path.filename().string(), "pending-0.1.6-dddddddddddddddd.json");
  EXPECT_EQ(journal_path(dir, v("0.1.6"), "abc").filename().string(), "pending-0.1.6-abc.json");
  ASSERT_TRUE(write_journal(path, j));  // creates the folder
  EXPECT_EQ(get(path),
            "{\n"
            "  \"from_version\": \"0.1.5\",\n"
            "  \"to_version\": \"0.1.6\",\n"
            "  \"sha256\": \"" +
                j.sha256 +
                "\",\n"
                "  \"unconfirmed_runs\": 0,\n"
                "  \"created_at\": \"2025-06-10T12:00:00Z\"\n"
                "}");

  const auto u = dir / "update";
  put(u / "pending-a.json", "{not json");
  // A sound journal under another name, to show that the content and not the name decides whether
  // it can be read.
  fs::copy_file(path, u / "pending-b.json");
  // Wrong ending here, wrong beginning in the next line: neither file may be listed at all.
  put(u / "pending-c.txt", get(path));
  put(u / "notes.json", get(path));
  put(u / "pending-0.1.10-x.json", get(path));
  // Lacks unconfirmed_runs, so it is listed but has no journal.
  put(u / "pending-0.1.9-x.json",
      R"({"from_version":"0.1.5","to_version":"0.1.9","sha256":"x","created_at":"2025-06-10T12:00:00Z"})");
  fs::create_directory(u / "pending-dir.json");

  const auto list = journals(u);
  std::vector<std::string> listed;
  for (auto& [p, jr] : list) listed.push_back(p.filename().string() + (jr ? "" : " (absent)"));
  // Names sort as text, not as versions: 0.1.10 comes before 0.1.6 because 1 sorts before 6.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "pending-0.1.10-x.json",
                        "pending-0.1.6-dddddddddddddddd.json",
                        "pending-0.1.9-x.json (absent)",
                        "pending-a.json (absent)",
                        "pending-b.json",
                        "pending-dir.json (absent)",
                    }));
  // Entry 4 is pending-b.json, the copy.
  EXPECT_EQ(list[4].second->to_version, v("0.1.6"));
  EXPECT_EQ(list[4].second->created_at, j.created_at);
  EXPECT_TRUE(journals(dir / "missing").empty());
}

TEST_F(StateFiles, RemoveIfExists) {
  // Nothing to remove counts as success.
  EXPECT_TRUE(remove_if_exists(dir / "absent"));
  put(dir / "file", "x");
  EXPECT_TRUE(remove_if_exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
  fs::create_directory(dir / "folder");
  // std::filesystem::remove would delete an empty folder, but this call must refuse it and leave
  // it in place.
  EXPECT_FALSE(remove_if_exists(dir / "folder"));
  EXPECT_TRUE(fs::exists(dir / "folder"));
}
