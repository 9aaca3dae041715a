#include "wj_desktop/applog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "forked.hpp"
#include "temp_dir.hpp"

namespace wj_desktop {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using namespace std::chrono_literals;
using testing::full_pipe;
using testing::run_forked;

class AppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Forked without exec: the child writes into this fixture's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    applog::reset_for_test();
  }
  void TearDown() override { applog::reset_for_test(); }
  TempDir dir;
  fs::path logs() const { return dir.path / "data" / "logs"; }
  fs::path log_file() const { return logs() / "wj-desktop.log"; }
  fs::path backup() const { return logs() / "wj-desktop.1.log"; }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(AppLog, LineFormat) {
  using namespace std::chrono;
  const auto t = sys_days(year(2026) / 3 / 1) + 7h + 5min + 9s + 700ms;
  EXPECT_EQ(applog::format_line(t, applog::Level::Info, "один\nдва"),
            "2026-03-01 07:05:09Z INFO один\nдва\n");
  EXPECT_EQ(
      applog::format_line(sys_days(year(1999) / 12 / 31) + 23h + 59min + 59s, applog::Level::Error, "x"),
      "1999-12-31 23:59:59Z ERROR x\n");
  EXPECT_EQ(applog::format_time(sys_days(year(2024) / 2 / 29)), "2024-02-29 00:00:00Z");
}

TEST_F(AppLog, WritesLinesIntoPrivateFilesAndFolders) {
  applog::init(logs());
  applog::info("обновление: проверка");
  applog::error("настройки сборки: плохо");
  const std::string text = slurp(log_file());
  EXPECT_TRUE(
      std::regex_search(text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ INFO обновление: проверка\n)")))
      << text;
  EXPECT_NE(text.find("Z ERROR настройки сборки: плохо\n"), std::string::npos);
  EXPECT_EQ(mode_of(log_file()), 0600u);
  EXPECT_EQ(mode_of(logs()), 0700u);
  EXPECT_EQ(mode_of(dir.path / "data"), 0700u);
  EXPECT_EQ(applog::files(logs()), (std::vector<fs::path>{backup(), log_file()}));
}

TEST_F(AppLog, WithoutLogLinesGoToStandardError) {
  ::testing::internal::CaptureStderr();
  applog::info("без каталога");
  applog::error("и ошибка");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(Z INFO без каталога\n.*Z ERROR и ошибка\n)"))) << err;
}

TEST_F(AppLog, RotatesOnlyAboveOneMebibyte) {
  fs::create_directories(logs());
  const std::string old(applog::kRotateLimit, 'a');
  spit(log_file(), old);
  applog::init(logs());
  applog::info("ровно на границе");  // the file holds exactly the limit: no rotation yet
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_GT(fs::file_size(log_file()), applog::kRotateLimit);
  applog::info("после границы");
  ASSERT_TRUE(fs::exists(backup()));
  const std::string moved = slurp(backup());
  EXPECT_EQ(moved.substr(0, old.size()), old);
  EXPECT_NE(moved.find("INFO ровно на границе\n"), std::string::npos);
  const std::string current = slurp(log_file());
  EXPECT_NE(current.find("INFO после границы\n"), std::string::npos);
  EXPECT_EQ(current.find("ровно"), std::string::npos);
  EXPECT_EQ(mode_of(log_file()), 0600u);
  // A second rotation replaces the one backup.
  spit(log_file(), std::string(applog::kRotateLimit + 1, 'b'));
  applog::info("третья");
  EXPECT_EQ(slurp(backup()).substr(0, 3), "bbb");
}

// Another process sharing the log (the old and the new program during an update) rotated it
// first: ours must follow the new file, not rotate it away over the backup.
TEST_F(AppLog, FollowsAFileRotatedByAnotherProcess) {
  applog::init(logs());
  applog::info("первая");
  {
    std::ofstream grow(log_file(), std::ios::app);
    grow << std::string(applog::kRotateLimit, 'x');
  }
  fs::rename(log_file(), backup());
  spit(log_file(), "другой процесс\n");
  applog::info("вторая");
  const std::string saved = slurp(backup());
  EXPECT_NE(saved.find("первая"), std::string::npos);
  EXPECT_EQ(saved.find("вторая"), std::string::npos);
  const std::string current = slurp(log_file());
  EXPECT_EQ(current.substr(0, 28), "другой процесс\n");
  EXPECT_NE(current.find("INFO вторая\n"), std::string::npos);
}

// The same race with two real processes writing at once across several rotations: every
// rotation must move a file that grew past the limit, so the one backup is never a small file that
// the other process had only just started.
TEST_F(AppLog, TwoProcessesShareOneLog) {
  const std::string filler(500, 'z');
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      applog::reset_for_test();
      applog::init(logs());
      for (int i = 0; i < 3000; ++i) applog::info(std::to_string(p) + " " + filler);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(fs::exists(backup()));
  EXPECT_GT(fs::file_size(backup()), applog::kRotateLimit);
  EXPECT_LE(fs::file_size(log_file()), applog::kRotateLimit + 2 * 520);
  // Whole lines only.
  for (const auto& f : {backup(), log_file()}) {
    const std::string text = slurp(f);
    std::size_t start = 0, bad = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      ASSERT_NE(nl, std::string::npos);
      if (nl - start != 20 + 6 + 2 + filler.size()) ++bad;
      start = nl + 1;
    }
    EXPECT_EQ(bad, 0u) << f;
  }
}

TEST_F(AppLog, OpeningFailureDropsLinesSilently) {
  fs::create_directories(dir.path / "data");
  spit(logs(), "a file where the folder should be");
  applog::init(logs());
  ::testing::internal::CaptureStderr();
  applog::info("пропадёт");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- The crash handler, in child processes ----

TEST_F(AppLog, PanicOnABackgroundThreadEndsTheProcess) {
  const fs::path data = dir.path / "data";
  EXPECT_EXIT(
      {
        applog::init(data / "logs");
        install_panic_hook(data);
        std::thread([] { panic("сломалось в фоне"); }).join();
        std::this_thread::sleep_for(5s);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "panicked at .*applog_test.cpp:[0-9]+:[0-9]+:\nсломалось в фоне");
  const std::string log = slurp(data / "logs" / "wj-desktop.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(Z ERROR паника: panicked at [^\n]*applog_test.cpp:\d+:\d+:\nсломалось в фоне\n)")))
      << log;
  const std::string note = slurp(data / "last-crash.txt");
  EXPECT_TRUE(
      std::regex_match(note, std::regex(R"(panicked at [^\n]*applog_test.cpp:\d+:\d+:\nсломалось в фоне)")))
      << note;
  EXPECT_EQ(mode_of(data / "last-crash.txt"), 0600u);
  // The next start reads the note once.
  const auto first = take_crash_note(data);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex(R"(panicked at .*applog_test.cpp:\d+:\d+:)"))) << *first;
  EXPECT_FALSE(take_crash_note(data));
}

TEST_F(AppLog, UncaughtExceptionIsAPanic) {
  const fs::path data = dir.path / "data";
  EXPECT_EXIT(
      {
        applog::init(data / "logs");
        install_panic_hook(data);
        std::thread([] { throw std::runtime_error("неожиданно"); }).join();
      },
      ::testing::ExitedWithCode(1), "неожиданно");
  EXPECT_NE(slurp(data / "logs" / "wj-desktop.log").find("ERROR паника: panicked at std::terminate:\n"),
            std::string::npos);
  EXPECT_NE(slurp(data / "last-crash.txt").find("неожиданно"), std::string::npos);
}

TEST_F(AppLog, FatalSignalLeavesANote) {
  const fs::path data = dir.path / "data";
  EXPECT_EXIT(
      {
        applog::init(data / "logs");
        install_panic_hook(data);
        std::raise(SIGSEGV);
      },
      ::testing::ExitedWithCode(1), "panicked at SIGSEGV:");
  EXPECT_NE(slurp(data / "logs" / "wj-desktop.log").find("Z ERROR паника: panicked at SIGSEGV:\n"),
            std::string::npos);
  EXPECT_EQ(slurp(data / "last-crash.txt"), "panicked at SIGSEGV:");
}

// The failing thread holds the log's lock (a panic inside a write), or another thread keeps it
// forever: the handler must neither hang nor lose its line.
TEST_F(AppLog, PanicWhileTheLogLockIsHeld) {
  const fs::path data = dir.path / "data";
  for (bool same_thread : {true, false}) {
    fs::remove_all(data);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          applog::init(data / "logs");
          install_panic_hook(data);
          if (same_thread) {
            auto held = applog::hold_lock_for_test();
            panic("под замком");
          }
          std::thread([] {
            auto held = applog::hold_lock_for_test();
            std::this_thread::sleep_for(60s);
          }).detach();
          std::this_thread::sleep_for(50ms);
          panic("под замком");
        },
        ::testing::ExitedWithCode(1), "под замком");
    // Ended long before the other thread would have let the lock go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << same_thread << ": the handler waited for the lock";
    EXPECT_NE(slurp(data / "logs" / "wj-desktop.log").find("ERROR паника: panicked at "), std::string::npos)
        << same_thread;
    EXPECT_NE(slurp(data / "last-crash.txt").find("\nпод замком"), std::string::npos);
  }
}

// The crash handler never hangs on the standard streams: standard error may be a pipe nobody reads,
// and another thread may hold standard output's lock while it blocks on a full pipe. Each way to
// crash still leaves its log line and its note and ends with status 1.
TEST_F(AppLog, CrashNeverWaitsOnTheStandardStreams) {
  struct Way {
    const char* name;
    std::function<void()> fail;
    const char* note;
  };
  const Way ways[] = {
      {"panic", [] { panic("стоп"); }, "\nстоп"},
      {"uncaught exception", [] { std::thread([] { throw std::runtime_error("стоп"); }).join(); }, "стоп"},
      {"fatal signal", [] { std::raise(SIGSEGV); }, "panicked at SIGSEGV:"},
  };
  struct Stream {
    const char* name;
    std::function<void()> jam;
  };
  const Stream streams[] = {
      {"standard error is a full pipe", [] { ::dup2(full_pipe(), 2); }},
      {"standard output's lock is held by a blocked thread",
       [] {
         ::dup2(full_pipe(), 1);
         static std::atomic<bool> holding{false};
         std::thread([] {
           ::flockfile(stdout);
           holding = true;
           static const std::string big(1 << 16, 'x');
           std::fwrite(big.data(), 1, big.size(), stdout);
           std::fflush(stdout);  // blocks with the lock held
         }).detach();
         while (!holding) std::this_thread::sleep_for(1ms);
         std::this_thread::sleep_for(20ms);
       }},
  };
  const fs::path data = dir.path / "data";
  for (const auto& way : ways) {
    for (const auto& stream : streams) {
      fs::remove_all(data);
      const auto ended = run_forked([&] {
        applog::init(data / "logs");
        install_panic_hook(data);
        stream.jam();
        way.fail();
      });
      if (!ended) {
        ADD_FAILURE() << way.name << ", " << stream.name << ": the process did not end within 60 s";
        continue;
      }
      EXPECT_TRUE(ended->exited && ended->code == 1)
          << way.name << ", " << stream.name << ": code " << ended->code << ", signal " << ended->signal;
      EXPECT_NE(slurp(data / "logs" / "wj-desktop.log").find("ERROR паника: panicked at "), std::string::npos)
          << way.name << ", " << stream.name;
      EXPECT_NE(slurp(data / "last-crash.txt").find(way.note), std::string::npos)
          << way.name << ", " << stream.name;
    }
  }
}

// Without a log folder the crash's log line goes to standard error: a full pipe there must not hold
// the note back; a reader that has gone must not turn the end into SIGPIPE.
TEST_F(AppLog, CrashWithoutALogOnAStandardErrorThatTakesNothing) {
  struct Case {
    const char* name;
    std::function<void()> jam;
  } cases[] = {
      {"full pipe", [] { ::dup2(full_pipe(), 2); }},
      {"no reader",
       [] {
         int p[2];
         ASSERT_EQ(::pipe(p), 0);
         ::close(p[0]);
         ::dup2(p[1], 2);
       }},
  };
  for (const auto& c : cases) {
    fs::remove(dir.path / "last-crash.txt");
    const auto ended = run_forked([&] {
      install_panic_hook(dir.path);
      c.jam();
      panic("без журнала");
    });
    if (!ended) {
      ADD_FAILURE() << c.name << ": the process did not end within 60 s";
      continue;
    }
    EXPECT_TRUE(ended->exited && ended->code == 1) << c.name << ": signal " << ended->signal;
    EXPECT_NE(slurp(dir.path / "last-crash.txt").find("без журнала"), std::string::npos) << c.name;
  }
}

TEST_F(AppLog, EndProcessSkipsStaticDestructors) {
  struct Loud {
    ~Loud() { std::fputs("destructor ran\n", stderr); }
  };
  EXPECT_EXIT(
      {
        static Loud loud;
        (void)loud;
        std::fputs("buffered", stdout);
        end_process(3);
      },
      ::testing::ExitedWithCode(3), "^$");
}

// ---- Reading the crash note ----

struct NoteCase {
  const char* name;
  std::string content;
  std::optional<std::string> note;
};

TEST_F(AppLog, CrashNoteTable) {
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "ж";
  const NoteCase cases[] = {
      {"no line feed", "panicked at a.cpp:1:2:", "panicked at a.cpp:1:2:"},
      {"crlf", "первая\r\nвторая\n", "первая"},
      {"only lf", "первая\nвторая", "первая"},
      {"carriage return inside", "a\rb", "a\rb"},
      {"empty", "", ""},
      {"300 letters", cyrillic, two_hundred},
      {"not utf-8", std::string("\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    spit(dir.path / "last-crash.txt", c.content);
    EXPECT_EQ(take_crash_note(dir.path), c.note) << c.name;
    EXPECT_EQ(fs::exists(dir.path / "last-crash.txt"), !c.note.has_value()) << c.name;
    fs::remove(dir.path / "last-crash.txt");
  }
  EXPECT_EQ(two_hundred.size(), 400u);
  EXPECT_FALSE(take_crash_note(dir.path / "missing"));
}

// Only a regular file is a crash note, and only up to its bound: a folder, a pipe, a device or an
// oversized file is no note, nothing else happens, and the start goes on (a pipe must not block it).
TEST_F(AppLog, CrashNoteThatIsNotARegularFile) {
  const fs::path note = dir.path / "last-crash.txt";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"folder", [&] { fs::create_directory(note); }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }},
      {"link to a named pipe",
       [&] {
         ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir.path / "pipe", note);
       }},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", note); }},
      {"above the bound", [&] { spit(note, std::string(kCrashNoteLimit + 1, 'a')); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    c.make();
    const auto ended = run_forked([&] { ::_exit(take_crash_note(dir.path) ? 1 : 0); }, 30s);
    if (!ended) {
      ADD_FAILURE() << c.name << ": reading the note did not end within 30 s";
      continue;
    }
    EXPECT_TRUE(ended->exited && ended->code == 0)
        << c.name << ": code " << ended->code << ", signal " << ended->signal;
    EXPECT_TRUE(fs::exists(fs::symlink_status(note))) << c.name << ": left as it is";
  }
  // A file of exactly the bound is read.
  fs::remove_all(dir.path);
  fs::create_directories(dir.path);
  spit(note, "первая\n" + std::string(kCrashNoteLimit - 13, 'b'));
  ASSERT_EQ(fs::file_size(note), kCrashNoteLimit);
  EXPECT_EQ(take_crash_note(dir.path), "первая");
  EXPECT_FALSE(fs::exists(note));
}

}  // namespace
}  // namespace wj_desktop
