#include "wj_desktop/setup/install.hpp"

#include "wj_desktop/setup/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "bundle_files.hpp"
#include "posix_fd.hpp"

namespace wj_desktop::setup {
namespace {

using posix::Fd;

constexpr int kMaxTempNames = 65536;
constexpr std::string_view kNameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

Failure os_failure(int err) {
  return Failure{os_error_text(err), {}};
}

// Removes the last component; none when only a root or nothing is left.
std::optional<std::filesystem::path> without_last(const std::filesystem::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

std::string random_name() {
  std::string name = ".tmp";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the kernel's source the name only has to differ from the ones tried.
      for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // 248 is the largest multiple of 62 below 256: draw again above it so every character is as likely.
  for (unsigned char b : bytes) {
    while (b >= 248) {
      if (::getrandom(&b, 1, 0) != 1) b = static_cast<unsigned char>(std::rand() % 248);
    }
    name.push_back(kNameChars[b % kNameChars.size()]);
  }
  return name;
}

bool temp_name(std::string_view name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         name.find_first_not_of(kNameChars, 4) == std::string_view::npos;
}

// The temporary folder of a running installation: private to the installer, so nobody else can
// change the checked copy before it is moved into place, and locked for as long as it runs, so
// another installer never takes it for one left by a killed installation.
struct TempFolder {
  std::filesystem::path path;
  Fd lock;
  bool keep = false;
  ~TempFolder() {
    if (!keep && !path.empty()) remove_tree(path);
  }
};

tl::expected<void, Failure> make_temp_folder(const std::filesystem::path& apps, TempFolder& out) {
  for (int i = 0; i < kMaxTempNames; ++i) {
    const auto path = apps / random_name();
    // Made without write access, so it is no stale folder's likeness until it is locked.
    if (::mkdir(path.c_str(), 0500) != 0) {
      if (errno == EEXIST) continue;
      return tl::unexpected(Failure{fmt::format("{} at path \"{}\"", os_error_text(errno), path.string()), {}});
    }
    out.path = path;
    out.lock = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.lock.fd < 0 || ::fchmod(out.lock.fd, 0700) != 0)
      return tl::unexpected(Failure{fmt::format("{} at path \"{}\"", os_error_text(errno), path.string()), {}});
    // A file system without locks only loses the guard against a second installer running.
    ::flock(out.lock.fd, LOCK_EX | LOCK_NB);
    return {};
  }
  return tl::unexpected(
      Failure{fmt::format("too many temporary files exist at path \"{}\"", apps.string()), {}});
}

// Removes the temporary folders that killed installations left in the Applications folder, and
// only those this installer can tell are its own: the name, owner and mode it makes them with,
// no running installation holding the lock, and nothing inside but a copy of Tavrin.app. A
// folder that holds "Previous.app" keeps an older installation and stays. Links are never
// followed; anything in doubt stays.
void remove_stale_temp_folders(const std::filesystem::path& apps) {
  Fd dir(::open(apps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return;
  std::vector<std::string> names;
  {
    const auto list = posix::open_listing(dir.fd);
    if (!list) return;
    while (const dirent* d = ::readdir(list.get()))
      if (temp_name(d->d_name)) names.emplace_back(d->d_name);
  }
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)
      continue;
    Fd folder(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (folder.fd < 0 || ::fstat(folder.fd, &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino)
      continue;
    if (::flock(folder.fd, LOCK_EX | LOCK_NB) != 0) continue;
    bool only_copy = true;
    {
      const auto list = posix::open_listing(folder.fd);
      if (!list) continue;
      while (const dirent* d = ::readdir(list.get())) {
        const std::string_view entry = d->d_name;
        if (entry != "." && entry != ".." && entry != "Tavrin.app") only_copy = false;
      }
    }
    if (!only_copy) continue;
    // Emptied through the folder that was checked, so a name swapped meanwhile loses nothing.
    remove_entry_at(folder.fd, "Tavrin.app");
    ::unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR);
  }
}

bool is_earlier_installation(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  const auto program = target / "Contents/MacOS/wj-desktop";
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void Progress::set(std::string caption, float fraction) {
  std::lock_guard lock(mutex_);
  caption_ = std::move(caption);
  fraction_ = fraction;
}

void Progress::step(const std::string& caption, float fraction) {
  set(caption, fraction);
  std::this_thread::sleep_for(pause_);
}

Progress::Snapshot Progress::get() const {
  std::lock_guard lock(mutex_);
  return Snapshot{fraction_, caption_};
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

std::filesystem::path home_folder() {
  // A relative HOME names no folder this installer should write into: it counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home && std::filesystem::path(home).is_absolute())
    return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return {};
  std::filesystem::path p(found->pw_dir);
  return p.is_absolute() ? p : std::filesystem::path();
}

namespace platform {

tl::expected<std::filesystem::path, Failure> folder() {
  const auto home = home_folder();
  if (home.empty()) return tl::unexpected(Failure{kTextNoHome, {}});
  return home / "Applications";
}

tl::expected<CheckedBundle, Failure> verify(const std::filesystem::path& bundle, const SetupKeys& keys,
                                            const WalkControl& control) {
  auto checked = check_bundle(bundle, keys.publisher_keys, control);
  if (!checked) return tl::unexpected(Failure{kTextBadSignature, checked.error()});
  return std::move(*checked);
}

tl::expected<void, Failure> install_from(const std::filesystem::path& program_path, Progress& progress,
                                         const InstallOptions& options) {
  const auto up1 = without_last(program_path);
  const auto up2 = up1 ? without_last(*up1) : std::nullopt;
  if (!up2) return tl::unexpected(Failure{kTextNotFromApp, {}});
  const auto source = *up2 / "Resources/Tavrin.app";
  // A quit stops the installation anywhere before the swap; the temporary folder goes with it.
  const auto stopped = [&] { return options.stop.stop_requested(); };
  const auto stop_failure = [] { return tl::unexpected(Failure{kTextStopped, std::string(kStopped)}); };
  const WalkControl checking{options.stop, options.on_file_checked};

  progress.step(kCaptionVerifySource, 0.1f);
  if (stopped()) return stop_failure();
  auto listed = verify(source, options.keys, checking);
  if (!listed) return stopped() ? stop_failure() : tl::unexpected(listed.error());

  auto apps = folder();
  if (!apps) return tl::unexpected(apps.error());
  std::error_code ec;
  std::filesystem::create_directories(*apps, ec);
  if (ec) return tl::unexpected(os_failure(ec.value()));
  remove_stale_temp_folders(*apps);

  TempFolder temp;
  if (auto made = make_temp_folder(*apps, temp); !made) return made;
  const SwapPaths paths{temp.path, temp.path / "Tavrin.app", temp.path / "Previous.app",
                        *apps / "Tavrin.app"};

  struct stat st {};
  if (::stat(paths.target.c_str(), &st) == 0 && !is_earlier_installation(paths.target))
    return tl::unexpected(Failure{kTextTargetTaken, {}});

  progress.step(kCaptionCopy, 0.32f);
  if (stopped()) return stop_failure();
  if (auto ok = copy_bundle(source, paths.staged, *listed, WalkControl{options.stop, options.on_entry_copied});
      !ok)
    return stopped() ? stop_failure() : tl::unexpected(Failure{kTextCopyFailed, ok.error()});

  progress.step(kCaptionVerifyCopy, 0.63f);
  if (stopped()) return stop_failure();
  if (auto ok = verify(paths.staged, options.keys, checking); !ok)
    return stopped() ? stop_failure() : tl::unexpected(ok.error());

  progress.step(kCaptionFinish, 0.88f);
  if (stopped()) return stop_failure();
  // From here on the installation runs to its end: a swap cut off half-way could leave nothing
  // at the target.
  Failure failure;
  switch (swap_into_place(
      paths, [](const char* a, const char* b) { return ::rename(a, b); }, failure)) {
    case SwapEnd::Done:
      return {};
    case SwapEnd::Failed:
      return tl::unexpected(std::move(failure));
    case SwapEnd::FailedKeepTemp:
      temp.keep = true;
      return tl::unexpected(std::move(failure));
  }
  return {};
}

tl::expected<void, Failure> install(Progress& progress, const InstallOptions& options) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tl::unexpected(os_failure(ec.value()));
  return install_from(self, progress, options);
}

}  // namespace platform

SwapEnd swap_into_place(const SwapPaths& paths, const RenameFn& rename_fn, Failure& failure) {
  struct stat st {};
  if (::stat(paths.target.c_str(), &st) == 0 &&
      rename_fn(paths.target.c_str(), paths.previous.c_str()) != 0) {
    failure = os_failure(errno);
    return SwapEnd::Failed;
  }
  if (rename_fn(paths.staged.c_str(), paths.target.c_str()) == 0) return SwapEnd::Done;
  const int placing = errno;
  if (::stat(paths.previous.c_str(), &st) != 0 ||
      rename_fn(paths.previous.c_str(), paths.target.c_str()) == 0) {
    failure = os_failure(placing);
    return SwapEnd::Failed;
  }
  failure = Failure{
      fmt::format("Предыдущая копия сохранена в {}. {}", paths.temp.string(), os_error_text(errno)), {}};
  return SwapEnd::FailedKeepTemp;
}

tl::expected<void, std::string> run_installation(Progress& progress, const InstallOptions& options) {
  if (auto ok = platform::install(progress, options); !ok) return tl::unexpected(ok.error().text);
  progress.step(kCaptionReady, 1.0f);
  return {};
}

}  // namespace wj_desktop::setup
