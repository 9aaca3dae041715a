/*
 * Copies a checked bundle into a new folder and deletes whole trees, reaching entries through open
 * folder descriptors so that a link put in place of a folder is not followed. copy_bundle takes
 * its entries from the inventory, not from a listing of the source, and copy_entry makes each one
 * with owner-only rights first. The signature folder comes next, then the folder modes from the
 * deepest up, and the root last, because a read-only folder could not be filled. Removal is best
 * effort and reports nothing, while the copy stops at its first error and leaves what it has made.
 */
#include "wj_desktop/setup/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <vector>

#include "bundle_files.hpp"
#include "posix_fd.hpp"

namespace wj_desktop::setup {
namespace {

using posix::DirCloser;
using posix::Fd;
using posix::kMaxDepth;
using posix::sys;

// Short enough that a quit is seen soon during a large file.
constexpr std::uint64_t kCopyChunk = 1 << 20;

// Collects the names before returning, so remove_at does not delete from a folder while it is
// being read.
tl::expected<std::vector<std::string>, std::string> list_names(int dirfd,
                                                               const std::filesystem::path& where) {
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's stays open.
  const int listfd = ::dup(dirfd);
  std::unique_ptr<DIR, DirCloser> dir(listfd >= 0 ? ::fdopendir(listfd) : nullptr);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    if (listfd >= 0) ::close(listfd);
    return tl::unexpected(fmt::format("{}: {}", where.string(), sys(err)));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return tl::unexpected(fmt::format("{}: {}", where.string(), sys(errno)));
  return names;
}

// Copies exactly `size` bytes from where `in` stands; a source that ends sooner stops the copy,
// and whatever it holds past `size` is never read.
tl::expected<void, std::string> copy_file_data(int in, int out, std::uint64_t size, const std::string& where,
                                               const std::stop_token& stop) {
  // Shared by both loops, so the second continues with exactly what the first left. A size of 0
  // skips both and succeeds.
  std::uint64_t left = size;
  while (left > 0) {
    if (stop.stop_requested()) return tl::unexpected(std::string(kStopped));
    // For 2.5 MiB the requests are 1 MiB, 1 MiB and 512 KiB if each is met in full; a shorter
    // result only adds rounds.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyChunk));
    // The null offsets make the call use and advance the positions of both descriptors, which lets
    // the read and write loop carry on from the same place.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return tl::unexpected(fmt::format("{}: shorter than listed", where));
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return tl::unexpected(fmt::format("{}: {}", where, sys(errno)));
  }
  // Some file systems refuse copy_file_range: a plain loop from where it stopped.
  std::vector<char> buf(1 << 16);
  while (left > 0) {
    if (stop.stop_requested()) return tl::unexpected(std::string(kStopped));
    const ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(fmt::format("{}: {}", where, sys(errno)));
    }
    if (n == 0) return tl::unexpected(fmt::format("{}: shorter than listed", where));
    // write may take only part of the buffer, so the rest is offered again from done; left drops
    // only once the whole block is written.
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(fmt::format("{}: {}", where, sys(errno)));
      }
      done += static_cast<std::size_t>(w);
    }
    left -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// "Contents/MacOS/tool" gives {"Contents/MacOS", "tool"}. "Contents" gives an empty parent, which
// open_under takes as the root itself.
std::pair<std::string, std::string> split_last(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A folder made by the copy: its listed mode and its source's times are set once it is full.
struct MadeFolder {
  std::string path;
  std::uint32_t mode;
  // Access time, then modification time, the order futimens expects.
  timespec times[2];
};

tl::expected<void, std::string> copy_entry(int src_root, int dst_root, const InventoryEntry& e,
                                           const WalkControl& control, std::vector<MadeFolder>& folders) {
  const auto [parent, name] = split_last(e.path);
  // The parent must already exist in the copy, which the inventory's order provides.
  Fd to = posix::open_under(dst_root, parent, O_RDONLY | O_DIRECTORY);
  if (to.fd < 0) return tl::unexpected(fmt::format("{}: {}", e.path, sys(errno)));
  const char* n = name.c_str();
  switch (e.kind) {
    case InventoryEntry::Kind::Dir: {
      // Opened only for its times and to confirm that it is still a folder; the contents come as
      // entries of their own.
      Fd src = posix::open_under(src_root, e.path, O_RDONLY | O_DIRECTORY);
      struct stat st {};
      if (src.fd < 0 || ::fstat(src.fd, &st) != 0)
        return tl::unexpected(fmt::format("{}: changed while being copied", e.path));
      // Owner-only while it fills; the listed mode comes last so a read-only folder can be filled.
      if (::mkdirat(to.fd, n, 0700) != 0) return tl::unexpected(fmt::format("{}: {}", e.path, sys(errno)));
      folders.push_back(MadeFolder{e.path, e.mode, {st.st_atim, st.st_mtim}});
      return {};
    }
    case InventoryEntry::Kind::File: {
      // O_NONBLOCK keeps the open from hanging if a pipe now stands under this name; the S_ISREG
      // test then turns it down.
      Fd src = posix::open_under(src_root, e.path, O_RDONLY | O_NONBLOCK);
      struct stat st {};
      if (src.fd < 0 || ::fstat(src.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return tl::unexpected(fmt::format("{}: changed while being copied", e.path));
      // O_EXCL makes a name that already exists, such as a path listed twice, an error instead of
      // an overwrite.
      Fd dst(::openat(to.fd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (dst.fd < 0) return tl::unexpected(fmt::format("{}: {}", e.path, sys(errno)));
      if (auto ok = copy_file_data(src.fd, dst.fd, e.size, e.path, control.stop); !ok) return ok;
      // Set through the descriptor after the data, so the listed mode applies in full, without the
      // umask.
      if (::fchmod(dst.fd, e.mode) != 0) return tl::unexpected(fmt::format("{}: {}", e.path, sys(errno)));
      // Writing changes the modification time, so the source's times go on last. A failure to set
      // them is ignored.
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(dst.fd, times);
      return {};
    }
    case InventoryEntry::Kind::Link:
      // The target comes from the inventory; the link in the source is not read again.
      if (::symlinkat(e.target.c_str(), to.fd, n) != 0)
        return tl::unexpected(fmt::format("{}: {}", e.path, sys(errno)));
      return {};
  }
  return {};
}

// A link is examined and unlinked as itself, so what it points to stays.
void remove_at(int dirfd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  // A folder beyond the depth limit is not entered, and the removal below then succeeds only if it
  // is empty. One descriptor stays open per level during the descent.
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

// The folder to must not exist yet, but its parent must: mkdir fails otherwise, so nothing is
// merged into an older copy.
tl::expected<void, std::string> copy_bundle(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const CheckedBundle& listed, const WalkControl& control) {
  Fd src(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (src.fd < 0) return tl::unexpected(fmt::format("{}: {}", from.string(), sys(errno)));
  if (::mkdir(to.c_str(), 0700) != 0) return tl::unexpected(fmt::format("{}: {}", to.string(), sys(errno)));
  Fd dst(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.fd < 0) return tl::unexpected(fmt::format("{}: {}", to.string(), sys(errno)));
  // Only what is listed, in the inventory's order (a folder before what it holds): an entry that
  // appeared in the source after the check is never copied.
  std::vector<MadeFolder> folders;
  for (const auto& e : listed.inventory.entries) {
    if (control.stop.stop_requested()) return tl::unexpected(std::string(kStopped));
    if (auto ok = copy_entry(src.fd, dst.fd, e, control, folders); !ok) return ok;
    if (control.on_entry) control.on_entry(e.path);
  }
  // Written from the text and signature held in memory, while the root still has mode 0700.
  if (auto ok = write_signature_folder(dst.fd, listed.text, listed.signature); !ok) return ok;
  // Deepest first, so a read-only folder is closed only after everything in it is written.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // With "Contents" and "Contents/MacOS" recorded in that order, the inner one gets its mode
    // first, while its parent can still be passed through.
    Fd dir = posix::open_under(dst.fd, it->path, O_RDONLY | O_DIRECTORY);
    if (dir.fd < 0 || ::fchmod(dir.fd, it->mode) != 0)
      return tl::unexpected(fmt::format("{}: {}", it->path, sys(errno)));
    ::futimens(dir.fd, it->times);
  }
  // The root is not among the recorded folders, so its times are read here and its mode comes from
  // the inventory.
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return tl::unexpected(fmt::format("{}: {}", from.string(), sys(errno)));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(dst.fd, listed.inventory.root_mode) != 0)
    return tl::unexpected(fmt::format("{}: {}", to.string(), sys(errno)));
  ::futimens(dst.fd, times);
  return {};
}

void remove_entry_at(int dirfd, const char* name) {
  remove_at(dirfd, name, 0);
}

// Works from the parent, since an entry is removed by name within its folder. A bare name uses
// "."; a path ending in a slash has no file name, so nothing is removed.
void remove_tree(const std::filesystem::path& path) {
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0 || !path.has_filename()) return;
  remove_at(dir.fd, path.filename().c_str(), 0);
}

}  // namespace wj_desktop::setup
