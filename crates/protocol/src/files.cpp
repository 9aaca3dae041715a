#include "wj_proto/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wj_proto {
namespace {

constexpr std::size_t block = 65536;

std::error_code last_error() {
  return {errno, std::system_category()};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Appends what the descriptor gives until its end or until out holds at most bytes more.
tl::expected<void, std::error_code> read_up_to(int fd, std::string& out, std::uint64_t most) {
  std::uint64_t got = 0;
  while (got < most) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(most - got, block));
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      out.resize(old);
      if (errno == EINTR) continue;
      return tl::unexpected(last_error());
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::uint64_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(last_error());
  std::string out;
  // The size the file claims is only a hint: /proc files claim 0, a growing file more.
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(
        std::min({static_cast<std::uint64_t>(st.st_size), limit, std::uint64_t{16} << 20}) + 1));
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  if (auto ok = read_up_to(fd.get(), out, most); !ok) return tl::unexpected(ok.error());
  if (out.size() > limit) return tl::unexpected(std::make_error_code(std::errc::file_too_large));
  return out;
}

tl::expected<FileTail, std::error_code> read_file_tail(const std::filesystem::path& path,
                                                       std::uint64_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::unexpected(last_error());
  FileTail tail;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(last_error());
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) {
    const auto start = static_cast<off_t>(static_cast<std::uint64_t>(st.st_size) - limit);
    if (::lseek(fd.get(), start, SEEK_SET) < 0) return tl::unexpected(last_error());
    tail.cut = true;
  }
  // Whatever was appended since the size was taken is left for the next reader; a file that
  // is not a regular one (a pipe, /proc) is read to its end, keeping only the last bytes.
  std::string window;
  for (;;) {
    window.clear();
    if (auto ok = read_up_to(fd.get(), window, limit); !ok) return tl::unexpected(ok.error());
    if (window.empty()) break;
    if (tail.bytes.size() + window.size() > limit) {
      const std::size_t keep = static_cast<std::size_t>(limit) - window.size();
      tail.bytes.erase(0, tail.bytes.size() - keep);
      tail.cut = true;
    }
    tail.bytes += window;
    if (S_ISREG(st.st_mode)) break;
  }
  return tail;
}

int fsync_retrying(int fd) {
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace wj_proto
