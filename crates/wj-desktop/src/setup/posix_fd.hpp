// Small POSIX helpers shared by the bundle check and the tree copy.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace wj_desktop::setup::posix {

// Both walks stop at this depth: a bundle never nests deeper, a crafted one might.
constexpr int kMaxDepth = 64;

inline std::string sys(int err) {
  return std::generic_category().message(err);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace wj_desktop::setup::posix
