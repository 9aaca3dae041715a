#include "wj_desktop/setup/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <vector>

#include "posix_fd.hpp"

namespace wj_desktop::setup {
namespace {

using posix::DirCloser;
using posix::Fd;
using posix::kMaxDepth;
using posix::sys;

tl::expected<std::vector<std::string>, std::string> list_names(int dirfd,
                                                               const std::filesystem::path& where) {
  const int listfd = ::dup(dirfd);
  std::unique_ptr<DIR, DirCloser> dir(listfd >= 0 ? ::fdopendir(listfd) : nullptr);
  if (!dir) {
    const int err = errno;
    if (listfd >= 0) ::close(listfd);
    return tl::unexpected(fmt::format("{}: {}", where.string(), sys(err)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return tl::unexpected(fmt::format("{}: {}", where.string(), sys(errno)));
  return names;
}

tl::expected<void, std::string> copy_file_data(int in, int out, const std::filesystem::path& where) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 20, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return tl::unexpected(fmt::format("{}: {}", where.string(), sys(errno)));
  }
  // Some file systems refuse copy_file_range: a plain loop from where it stopped.
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(fmt::format("{}: {}", where.string(), sys(errno)));
    }
    if (n == 0) return {};
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(fmt::format("{}: {}", where.string(), sys(errno)));
      }
      done += static_cast<std::size_t>(w);
    }
  }
}

using OnEntry = std::function<void(const std::filesystem::path&)>;

tl::expected<void, std::string> copy_dir(int from, int to, const std::filesystem::path& rel, int depth,
                                         const OnEntry& on_entry) {
  if (depth > kMaxDepth) return tl::unexpected(fmt::format("{}: folders nested too deep", rel.string()));
  auto names = list_names(from, rel);
  if (!names) return tl::unexpected(names.error());
  for (const auto& name : *names) {
    const auto path = rel / name;
    const char* n = name.c_str();
    struct stat st {};
    if (::fstatat(from, n, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
    if (S_ISDIR(st.st_mode)) {
      Fd src(::openat(from, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (src.fd < 0) return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      // Owner-only while it fills; the folder's own mode comes last so a read-only one can be filled.
      if (::mkdirat(to, n, 0700) != 0)
        return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      Fd dst(::openat(to, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dst.fd < 0) return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      if (auto ok = copy_dir(src.fd, dst.fd, path, depth + 1, on_entry); !ok) return ok;
      struct stat now {};
      if (::fstat(src.fd, &now) != 0) return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      if (::fchmod(dst.fd, now.st_mode & 07777) != 0)
        return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      const timespec times[2] = {now.st_atim, now.st_mtim};
      ::futimens(dst.fd, times);
    } else if (S_ISREG(st.st_mode)) {
      Fd src(::openat(from, n, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (src.fd < 0) return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      struct stat fst {};
      if (::fstat(src.fd, &fst) != 0 || !S_ISREG(fst.st_mode))
        return tl::unexpected(fmt::format("{}: changed while being copied", path.string()));
      Fd dst(::openat(to, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (dst.fd < 0) return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      if (auto ok = copy_file_data(src.fd, dst.fd, path); !ok) return ok;
      if (::fchmod(dst.fd, fst.st_mode & 07777) != 0)
        return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      const timespec times[2] = {fst.st_atim, fst.st_mtim};
      ::futimens(dst.fd, times);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      const ssize_t len = ::readlinkat(from, n, target.data(), target.size());
      if (len < 0) return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
      if (static_cast<std::size_t>(len) >= target.size())
        return tl::unexpected(fmt::format("{}: link too long", path.string()));
      target.resize(static_cast<std::size_t>(len));
      if (::symlinkat(target.c_str(), to, n) != 0)
        return tl::unexpected(fmt::format("{}: {}", path.string(), sys(errno)));
    } else {
      return tl::unexpected(fmt::format("{}: special file", path.string()));
    }
    if (on_entry) on_entry(path);
  }
  return {};
}

void remove_at(int dirfd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  if (depth <= kMaxDepth) {
    Fd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd >= 0) {
      // A read-only folder must become writable before its entries can go.
      ::fchmod(sub.fd, 0700);
      if (auto names = list_names(sub.fd, name))
        for (const auto& child : *names) remove_at(sub.fd, child.c_str(), depth + 1);
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

tl::expected<void, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const OnEntry& on_entry) {
  Fd src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (src.fd < 0) return tl::unexpected(fmt::format("{}: {}", from.string(), sys(errno)));
  if (::mkdir(to.c_str(), 0700) != 0) return tl::unexpected(fmt::format("{}: {}", to.string(), sys(errno)));
  Fd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.fd < 0) return tl::unexpected(fmt::format("{}: {}", to.string(), sys(errno)));
  if (auto ok = copy_dir(src.fd, dst.fd, {}, 0, on_entry); !ok) return ok;
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return tl::unexpected(fmt::format("{}: {}", from.string(), sys(errno)));
  if (::fchmod(dst.fd, st.st_mode & 07777) != 0)
    return tl::unexpected(fmt::format("{}: {}", to.string(), sys(errno)));
  return {};
}

void remove_tree(const std::filesystem::path& path) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || !path.has_filename()) return;
  remove_at(dir.fd, path.filename().c_str(), 0);
}

}  // namespace wj_desktop::setup
