#include "wj_desktop/applog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

namespace wj_desktop {

namespace fs = std::filesystem;

namespace {

struct Log {
  fs::path path;
  int fd = -1;
};

std::mutex g_mutex;
std::optional<Log> g_log;  // under g_mutex
// Copies for the crash paths, which may not take the lock.
std::atomic<int> g_fd{-1};
std::atomic<bool> g_has_log{false};

// Writes everything, retrying after signals; any other error drops the rest.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
void write_all(int fd, std::string_view s) {
  write_all(fd, s.data(), s.size());
}

int open_log(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    // The log holds server addresses and error texts: keep an older, looser file to its owner.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  }
  return fd;
}

// Missing folders are made owner-only; existing ones are left as they are.
void create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  create_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian); no library call, so the signal
// path may use it.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Writes "YYYY-MM-DD HH:MM:SSZ" (20 bytes) into out; false for years outside 0..9999.
bool time_text(long long secs, char out[20]) {
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y < 0 || y > 9999) return false;
  put2(out, static_cast<unsigned>(y / 100));
  put2(out + 2, static_cast<unsigned>(y % 100));
  out[4] = '-';
  put2(out + 5, m);
  out[7] = '-';
  put2(out + 8, d);
  out[10] = ' ';
  put2(out + 11, static_cast<unsigned>(rem / 3600));
  out[13] = ':';
  put2(out + 14, static_cast<unsigned>(rem / 60 % 60));
  out[16] = ':';
  put2(out + 17, static_cast<unsigned>(rem % 60));
  out[19] = 'Z';
  return true;
}

const char* level_text(applog::Level level) {
  return level == applog::Level::Info ? "INFO" : "ERROR";
}

bool same_file(const Log& log, struct stat& own) {
  struct stat at_path {};
  return ::fstat(log.fd, &own) == 0 && ::stat(log.path.c_str(), &at_path) == 0 &&
         at_path.st_dev == own.st_dev && at_path.st_ino == own.st_ino;
}

// Under g_mutex: moves the file to its backup when it grew past the limit. Another process that
// shares the log (an update's old and new program) may rotate it too: the rotation happens under
// an exclusive lock on the file being moved, and the path is checked again under it, so a file
// the other process has just started is followed, never rotated away over the backup.
void rotate_if_needed(Log& log) {
  for (int round = 0; round < 2; ++round) {
    struct stat own {};
    if (::fstat(log.fd, &own) != 0) return;
    bool same = same_file(log, own);
    if (same && own.st_size <= static_cast<off_t>(applog::kRotateLimit)) return;
    bool rotated = false;
    if (same) {
      ::flock(log.fd, LOCK_EX);
      if (same_file(log, own) && own.st_size > static_cast<off_t>(applog::kRotateLimit)) {
        std::error_code ec;
        fs::rename(log.path, log.path.parent_path() / applog::kBackupName, ec);
        rotated = true;
      }
    }
    ::close(log.fd);  // also releases the lock
    log.fd = open_log(log.path);
    g_fd.store(log.fd);
    if (log.fd < 0 || rotated) return;
    // Followed a file another process started: check its size once more.
  }
}

// Standard error may be a pipe that nobody reads: on the way out it is written without blocking,
// and given up after a short while. A new open description of the same file carries the
// non-blocking flag, so the one shared with other processes is never changed; where that cannot be
// had (a socket), the flag is set on ours for the write and put back.
void write_stderr_bounded(const char* data, std::size_t size) {
  if (size == 0) return;
  struct stat st {};
  if (::fstat(2, &st) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    write_all(2, data, size);
    return;
  }
  int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  int restore = -1;
  if (fd < 0) {
    const int flags = ::fcntl(2, F_GETFL);
    if (flags < 0) return;
    if (!(flags & O_NONBLOCK)) {
      if (::fcntl(2, F_SETFL, flags | O_NONBLOCK) != 0) return;
      restore = flags;
    }
    fd = 2;
  }
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  constexpr long kBudgetMs = 250;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= kBudgetMs) break;
    struct pollfd p {
      fd, POLLOUT, 0
    };
    if (::poll(&p, 1, static_cast<int>(kBudgetMs - spent)) <= 0) break;
  }
  if (fd != 2)
    ::close(fd);
  else if (restore >= 0)
    ::fcntl(2, F_SETFL, restore);
}

void locked_write(std::string_view line) {
  if (!g_log) {
    write_all(2, line);
    return;
  }
  if (g_log->fd < 0) return;
  rotate_if_needed(*g_log);
  if (g_log->fd < 0) return;
  write_all(g_log->fd, line);
}

// ---- Crash handling ----

char g_crash_path[4096];
std::atomic<bool> g_has_crash_path{false};
std::atomic<bool> g_hook_installed{false};
std::atomic<int> g_crashing{0};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_actions[32];

// Writes the crash file without allocating; good on the signal path too.
void write_crash_file(const char* text, std::size_t size) {
  if (!g_has_crash_path.load()) return;
  // Non-blocking: a pipe planted at that name must not hold the process up.
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  write_all(fd, text, size);
  ::close(fd);
}

// A second failing thread waits for the first to end the process (bounded, then ends it too).
void enter_crash() {
  if (g_crashing.fetch_add(1) == 0) return;
  for (int i = 0; i < 150; ++i) ::usleep(10000);
  ::_exit(1);
}

// A crash may end the process while the reader of standard error has gone: the write must fail,
// not end the process with SIGPIPE before its status.
void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// One line on the way out: the lock is tried for a short while (a thread that died holding it, or
// one blocked inside it, must not keep the process alive), then the line goes straight to the file;
// standard error is never waited on.
void last_line(std::string_view line) {
  for (int i = 0; i < 50; ++i) {
    if (g_mutex.try_lock()) {
      if (g_log)
        locked_write(line);
      else
        write_stderr_bounded(line.data(), line.size());
      g_mutex.unlock();
      return;
    }
    ::usleep(10000);
  }
  if (g_has_log.load())
    write_all(g_fd.load(), line);
  else
    write_stderr_bounded(line.data(), line.size());
}

// The records first (log line, then the note), then the text for standard error: a full pipe there
// must not cost the records. No stdio: another thread may hold a stream's lock while it blocks.
[[noreturn]] void crash(std::string_view location, std::string_view message, std::string_view stderr_text) {
  enter_crash();
  ignore_sigpipe();
  const std::string description = crash_description(location, message);
  last_line(
      applog::format_line(std::chrono::system_clock::now(), applog::Level::Error, "паника: " + description));
  write_crash_file(description.data(), description.size());
  write_stderr_bounded(stderr_text.data(), stderr_text.size());
  ::_exit(1);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Async-signal-safe: fixed buffers, no locks waited for, no allocation. The records come first; the
// handler that was installed before runs after them, so a handler that never returns (or one that
// blocks on standard error) cannot cost them.
void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  enter_crash();
  ignore_sigpipe();
  char desc[64];
  std::size_t dn = 0;
  auto put = [](char* buf, std::size_t& n, std::size_t cap, const char* s) {
    while (*s && n < cap) buf[n++] = *s++;
  };
  put(desc, dn, sizeof desc, "panicked at ");
  put(desc, dn, sizeof desc, signal_name(sig));
  put(desc, dn, sizeof desc, ":");

  char line[160];
  std::size_t ln = 0;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char when[20];
  if (time_text(ts.tv_sec, when)) {
    for (char c : when) line[ln++] = c;
  }
  put(line, ln, sizeof line, " ERROR паника: ");
  for (std::size_t i = 0; i < dn && ln < sizeof line; ++i) line[ln++] = desc[i];
  if (ln < sizeof line) line[ln++] = '\n';
  const bool locked = g_mutex.try_lock();
  if (g_has_log.load())
    write_all(g_fd.load(), line, ln);
  else
    write_stderr_bounded(line, ln);
  if (locked) g_mutex.unlock();
  write_crash_file(desc, dn);

  if (sig > 0 && sig < 32) {
    const auto& prev = g_previous_actions[sig];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction)
      prev.sa_sigaction(sig, info, context);
    else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN)
      prev.sa_handler(sig);
  }
  if (dn < sizeof desc) desc[dn++] = '\n';
  write_stderr_bounded(desc, dn);
  ::_exit(1);
}

void on_terminate() {
  std::string message;
  if (auto ep = std::current_exception()) {
    const char* type = nullptr;
    if (auto* t = abi::__cxa_current_exception_type()) type = t->name();
    int status = 0;
    char* readable = type ? abi::__cxa_demangle(type, nullptr, nullptr, &status) : nullptr;
    const std::string type_text = readable ? readable : (type ? type : "?");
    std::free(readable);
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = "uncaught " + type_text + ": " + e.what();
    } catch (...) {
      message = "uncaught " + type_text;
    }
  } else {
    message = "terminate called without an active exception";
  }
  // The standard failure text, as the library's own handler would print it, after the records.
  crash("std::terminate", message, "terminate: " + message + "\n");
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

namespace applog {

std::string format_time(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  char out[20];
  if (!time_text(secs, out)) return {};
  return std::string(out, sizeof out);
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view message) {
  std::string line = format_time(t);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void init(const fs::path& log_dir) {
  create_private_dirs(log_dir);
  Log log{log_dir / kFileName, -1};
  log.fd = open_log(log.path);
  std::lock_guard lock(g_mutex);
  if (g_log && g_log->fd >= 0) ::close(g_log->fd);
  g_log = std::move(log);
  g_fd.store(g_log->fd);
  g_has_log.store(true);
}

void write(Level level, std::string_view message) {
  const std::string line = format_line(std::chrono::system_clock::now(), level, message);
  std::lock_guard lock(g_mutex);
  locked_write(line);
}

void write_last(Level level, std::string_view message) {
  last_line(format_line(std::chrono::system_clock::now(), level, message));
}

std::vector<fs::path> files(const fs::path& log_dir) {
  return {log_dir / kBackupName, log_dir / kFileName};
}

std::unique_lock<std::mutex> hold_lock_for_test() {
  return std::unique_lock<std::mutex>(g_mutex);
}

void reset_for_test() {
  std::lock_guard lock(g_mutex);
  if (g_log && g_log->fd >= 0) ::close(g_log->fd);
  g_log.reset();
  g_fd.store(-1);
  g_has_log.store(false);
}

}  // namespace applog

std::string crash_description(std::string_view location, std::string_view message) {
  std::string d = "panicked at ";
  d += location;
  d += ':';
  if (!message.empty()) {
    d += '\n';
    d += message;
  }
  return d;
}

void install_panic_hook(std::optional<fs::path> data_dir) {
  if (data_dir) {
    const std::string p = (*data_dir / "last-crash.txt").string();
    if (p.size() < sizeof g_crash_path) {
      std::memcpy(g_crash_path, p.c_str(), p.size() + 1);
      g_has_crash_path.store(true);
    }
  } else {
    g_has_crash_path.store(false);
  }
  if (g_hook_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);

  // The fatal signals run on their own stack, so a stack overflow still gets its note.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous_actions[sig]);
  }
}

void panic(std::string_view message, std::source_location where) {
  std::string location = where.file_name();
  location += ':';
  location += std::to_string(where.line());
  location += ':';
  location += std::to_string(where.column());
  crash(location, message, crash_description(location, message) + "\n");
}

std::optional<std::string> take_crash_note(const fs::path& data_dir) {
  const fs::path path = data_dir / "last-crash.txt";
  // Only a regular file is read, without ever blocking (a pipe planted at that name would hold the
  // start forever) and only up to a bound; anything else counts as no note.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kCrashNoteLimit))
    return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  std::string text;
  bool ok = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == st.st_dev &&
            opened.st_ino == st.st_ino;
  if (ok) {
    text.resize(kCrashNoteLimit + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    ok = ok && got <= kCrashNoteLimit;
  }
  ::close(fd);
  if (!ok || !valid_utf8(text)) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() != text.size() && !line.empty() && line.back() == '\r') line.pop_back();
  // At most 200 code points.
  std::size_t count = 0, i = 0;
  while (i < line.size() && count < 200) {
    const auto c = static_cast<unsigned char>(line[i]);
    i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    ++count;
  }
  line.resize(std::min(i, line.size()));
  return line;
}

void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace wj_desktop
