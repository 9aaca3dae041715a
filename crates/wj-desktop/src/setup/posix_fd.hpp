// Small POSIX helpers shared by the bundle check and the tree copy.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace wj_desktop::setup::posix {

// Both walks stop at this depth: a bundle never nests deeper, a crafted one might.
constexpr int kMaxDepth = 64;

inline std::string sys(int err) {
  return std::generic_category().message(err);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using Listing = std::unique_ptr<DIR, DirCloser>;

// A listing of the open folder `fd` through a descriptor of its own; empty on failure.
inline Listing open_listing(int fd) {
  const int copy = ::dup(fd);
  if (copy < 0) return nullptr;
  DIR* d = ::fdopendir(copy);
  if (!d) ::close(copy);
  return Listing(d);
}

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `rel` ('/'-separated, relative) below the folder `dirfd` without following a link in
// any component: a listed path whose folder was swapped for a link fails here (ELOOP/ENOTDIR).
// An empty `rel` opens the folder itself. errno is set on failure.
inline Fd open_under(int dirfd, std::string_view rel, int flags) {
  Fd cur(::dup(dirfd));
  if (cur.fd < 0) return cur;
  if (rel.empty()) return cur;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string comp(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos)
      return Fd(::openat(cur.fd, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    Fd next(::openat(cur.fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return next;
    cur = std::move(next);
    start = slash + 1;
  }
}

inline std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace wj_desktop::setup::posix
