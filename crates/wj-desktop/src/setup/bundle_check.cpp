// The strict check of a bundle against its signed inventory. Nothing is read beyond what the
// inventory lists: the tree's shape, modes and sizes are compared first, and only then is each
// listed file hashed, over exactly its listed size.
#include "wj_desktop/setup/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <vector>

#include "bundle_files.hpp"
#include "posix_fd.hpp"

namespace wj_desktop::setup {
namespace {

using posix::DirCloser;
using posix::Fd;
using posix::kMaxDepth;
using posix::sys;

using Kind = InventoryEntry::Kind;

// Files are hashed in pieces of 64 KiB, so memory use does not depend on the file's size, and a
// stop request is noticed between pieces.
constexpr std::size_t kReadChunk = 1 << 16;

// Lets functions with different expected types return the same kind of error in one short
// statement.
tl::unexpected<std::string> refuse(std::string text) {
  return tl::unexpected(std::move(text));
}

// Entries at the top get no leading slash, so that the built path equals the inventory's spelling:
// an empty dir with "bin" gives "bin", and "bin" with "app" gives "bin/app".
std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

// One of the two signature files: its fixed mode, a bounded size, read to exactly that size.
tl::expected<std::string, std::string> read_signature_file(int dirfd, std::string_view name) {
  const std::string where = fmt::format("{}/{}", kSignatureFolder, name);
  // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
  // hanging on a FIFO before the type check below can reject it.
  Fd f(::openat(dirfd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return refuse(fmt::format("{}: {}", where, sys(errno)));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(fmt::format("{}: not a file", where));
  if ((st.st_mode & 07777) != kSignatureFileMode) return refuse(fmt::format("{}: different mode", where));
  // The limit is tested before the buffer is allocated, so the file's claimed size cannot demand
  // more memory than that.
  if (st.st_size > kMaxInventoryBytes) return refuse(fmt::format("{}: too large", where));
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // Reads until the buffer is full, then once more for a single byte. For 300 bytes, the read at
  // offset 300 must return 0; a byte there means the file grew, and a 0 before that means it
  // shrank. An empty file goes straight to the last read.
  for (;;) {
    // One byte past the size seen, to notice a file that grew meanwhile.
    char extra = 0;
    const bool full = done == out.size();
    const ssize_t n = full ? ::read(f.fd, &extra, 1) : ::read(f.fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(fmt::format("{}: {}", where, sys(errno)));
    }
    if (n == 0 && full) return out;
    if (n == 0 || full) return refuse(fmt::format("{}: changed while being read", where));
    done += static_cast<std::size_t>(n);
  }
}

// Ties a listed entry to whether the walk met it. entry points into the parsed inventory's vector,
// which must not be changed or moved while the map is in use.
struct Want {
  const InventoryEntry* entry;
  bool seen = false;
};
using WantMap = std::map<std::string, Want, std::less<>>;

// The tree's shape against the inventory, from metadata alone: no file is opened here.
tl::expected<void, std::string> compare_dir(int dirfd, const std::string& rel, int depth, WantMap& want,
                                            const WalkControl& control) {
  // The top folder has depth 0. The limit bounds both the recursion and the number of folders held
  // open at once.
  if (depth > kMaxDepth) return refuse(fmt::format("{}: folders nested too deep", rel));
  // fdopendir takes over the descriptor it is given, and closing the stream closes it, so a
  // duplicate goes in and dirfd stays usable for the *at calls below. Both share one read
  // position, so a second walk over the same dirfd would need a rewind first.
  const int listfd = ::dup(dirfd);
  std::unique_ptr<DIR, DirCloser> dir(listfd >= 0 ? ::fdopendir(listfd) : nullptr);
  if (!dir) {
    // errno is saved before close can overwrite it. The descriptor is still ours here, because a
    // failed fdopendir does not take it over.
    const int err = errno;
    if (listfd >= 0) ::close(listfd);
    return refuse(fmt::format("{}: {}", rel, sys(err)));
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, and only
    // if it was cleared before the call.
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return refuse(fmt::format("{}: {}", rel, sys(errno)));
      return {};
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    if (control.stop.stop_requested()) return refuse(std::string(kStopped));
    const std::string path = join(rel, name);
    // The comparison uses the whole path, so only the signature folder at the top is passed over;
    // a folder of that name deeper down must be listed like anything else. check_bundle examines
    // the top one itself.
    if (path == kSignatureFolder) continue;
    // An unlisted name ends the check at once, however large or many what it names.
    const auto it = want.find(path);
    if (it == want.end()) return refuse(fmt::format("unlisted entry {}", path));
    const InventoryEntry& w = *it->second.entry;
    struct stat st {};
    // The link itself is examined, not what it points to, so a link cannot pass for the file or
    // folder it leads to.
    if (::fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return refuse(fmt::format("{}: {}", path, sys(errno)));
    Kind kind;
    if (S_ISDIR(st.st_mode))
      kind = Kind::Dir;
    else if (S_ISREG(st.st_mode))
      kind = Kind::File;
    else if (S_ISLNK(st.st_mode))
      kind = Kind::Link;
    else
      return refuse(fmt::format("{}: special file", path));
    if (kind != w.kind) return refuse(fmt::format("{}: different kind", path));
    // A symbolic link's own permission bits carry no meaning on Linux, so the mode is compared for
    // files and folders only.
    if (kind != Kind::Link && (st.st_mode & 07777) != w.mode) return refuse(fmt::format("{}: different mode", path));
    if (kind == Kind::File && static_cast<std::uint64_t>(st.st_size) != w.size)
      return refuse(fmt::format("{}: different size", path));
    if (kind == Kind::Link) {
      // readlinkat cuts a long target silently, so the buffer has one byte more than the listed
      // target. With "a/b" listed and "a/bcd" on disk, four bytes come back, "a/bc", and the
      // comparison fails as it should.
      std::string target(w.target.size() + 1, '\0');
      const ssize_t n = ::readlinkat(dirfd, d->d_name, target.data(), target.size());
      if (n < 0) return refuse(fmt::format("{}: {}", path, sys(errno)));
      target.resize(static_cast<std::size_t>(n));
      if (target != w.target) return refuse(fmt::format("{}: different link target", path));
    }
    // Set only after kind, mode, size and link target have matched; check_bundle later looks for
    // entries where it is still false.
    it->second.seen = true;
    if (kind == Kind::Dir) {
      // The folder could have been swapped since fstatat; O_DIRECTORY and O_NOFOLLOW make the open
      // fail if a link or a file now has its name.
      Fd sub(::openat(dirfd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return refuse(fmt::format("{}: {}", path, sys(errno)));
      if (auto ok = compare_dir(sub.fd, path, depth + 1, want, control); !ok) return ok;
    }
  }
}

// One listed file's SHA-256 over exactly its listed size; a file holding more is refused
// after one byte past that size, whatever its length.
tl::expected<void, std::string> check_content(int root_fd, const InventoryEntry& e, const WalkControl& control) {
  Fd f = posix::open_under(root_fd, e.path, O_RDONLY | O_NONBLOCK);
  if (f.fd < 0) return refuse(fmt::format("{}: {}", e.path, sys(errno)));
  struct stat st {};
  // The walk compared the same metadata earlier, but the file may have changed since, so it is
  // compared again on the descriptor that is about to be read.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != e.mode ||
      static_cast<std::uint64_t>(st.st_size) != e.size)
    return refuse(fmt::format("{}: changed while being checked", e.path));
  // Called once per file, before its content is hashed, so the entry reported is the one being
  // worked on and not one already accepted.
  if (control.on_entry) control.on_entry(e.path);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return refuse("SHA-256 unavailable");
  std::vector<unsigned char> buf(kReadChunk);
  std::uint64_t left = e.size;
  // Never asks for more than the listed size: 150000 bytes are read as at most 65536, 65536 and
  // 18928, with short reads simply adding rounds. An empty file skips the loop and gets the digest
  // of no data.
  while (left > 0) {
    if (control.stop.stop_requested()) return refuse(std::string(kStopped));
    const ssize_t n = ::read(f.fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(fmt::format("{}: {}", e.path, sys(errno)));
    }
    if (n == 0) return refuse(fmt::format("{}: shorter than listed", e.path));
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    left -= static_cast<std::uint64_t>(n);
  }
  // Every listed byte has been hashed by now, so this read must find the end of the file. The loop
  // repeats only when a signal interrupts the read.
  for (;;) {
    unsigned char extra = 0;
    const ssize_t n = ::read(f.fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(fmt::format("{}: {}", e.path, sys(errno)));
    if (n > 0) return refuse(fmt::format("{}: holds more than listed", e.path));
    break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  if (posix::hex(digest, len) != e.sha256) return refuse(fmt::format("{}: different content", e.path));
  return {};
}

}  // namespace

// Runs from cheap to costly and stops at the first refusal: signature files, signature, inventory,
// tree shape, then file contents. On success the result carries the inventory text, the signature
// and the parsed inventory.
tl::expected<CheckedBundle, std::string> check_bundle(const std::filesystem::path& bundle,
                                                      std::span<const wj_release::PublisherKey> keys,
                                                      const WalkControl& control) {
  // With no key no signature could be accepted, so the refusal comes before the disk is touched
  // and names the real cause.
  if (keys.empty()) return refuse("no publisher keys in this build");
  Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return refuse(fmt::format("{}: {}", bundle.string(), sys(errno)));

  // The signature folder is in no inventory: it holds the two signature files and nothing else,
  // and it and they have fixed modes.
  Fd sigdir = posix::open_under(root.fd, kSignatureFolder, O_RDONLY | O_DIRECTORY);
  if (sigdir.fd < 0) return refuse(fmt::format("{}: {}", kSignatureFolder, sys(errno)));
  struct stat sst {};
  if (::fstat(sigdir.fd, &sst) != 0) return refuse(fmt::format("{}: {}", kSignatureFolder, sys(errno)));
  if ((sst.st_mode & 07777) != kSignatureFolderMode)
    return refuse(fmt::format("{}: different mode", kSignatureFolder));
  {
    const int listfd = ::dup(sigdir.fd);
    std::unique_ptr<DIR, DirCloser> dir(listfd >= 0 ? ::fdopendir(listfd) : nullptr);
    if (!dir) return refuse(fmt::format("{}: {}", kSignatureFolder, sys(errno)));
    // Only extra names are looked for here; a missing signature file comes to light when it is
    // opened below.
    while (const dirent* d = ::readdir(dir.get())) {
      const std::string_view name = d->d_name;
      if (name != "." && name != ".." && name != kInventoryName && name != kSignatureName)
        return refuse(fmt::format("unlisted entry {}/{}", kSignatureFolder, name));
    }
  }
  auto text = read_signature_file(sigdir.fd, kInventoryName);
  if (!text) return refuse(text.error());
  auto sig = read_signature_file(sigdir.fd, kSignatureName);
  if (!sig) return refuse(sig.error());
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(text->data()),
                                              text->size());
  // The signature covers the inventory's exact bytes, so it is verified on the text as read and
  // before parsing; nothing after this works from an inventory that no key has signed.
  if (auto ok = wj_release::verify_signature(message, *sig, keys); !ok)
    return refuse(fmt::format("signature: {}", ok.error().to_string()));

  auto listed = parse_inventory(*text);
  if (!listed) return refuse(listed.error());
  if (auto ok = check_links(listed->entries); !ok) return refuse(ok.error());

  struct stat rst {};
  if (::fstat(root.fd, &rst) != 0) return refuse(fmt::format("{}: {}", bundle.string(), sys(errno)));
  // compare_dir looks at what is inside a folder, and the top one is inside none, so its mode is
  // listed separately and compared here.
  if ((rst.st_mode & 07777) != listed->root_mode) return refuse("the top folder: different mode");
  WantMap want;
  for (const auto& e : listed->entries) want.emplace(e.path, Want{&e});
  if (auto ok = compare_dir(root.fd, "", 0, want, control); !ok) return refuse(ok.error());
  // The walk finds what is on disk but not listed; this finds the reverse, what is listed but was
  // never met.
  for (const auto& e : listed->entries)
    if (!want.at(e.path).seen) return refuse(fmt::format("missing entry {}", e.path));

  // Contents come last, once the whole tree has the listed shape. Folders and links have nothing
  // to hash and were settled by the walk.
  for (const auto& e : listed->entries) {
    if (e.kind != Kind::File) continue;
    if (control.stop.stop_requested()) return refuse(std::string(kStopped));
    if (auto ok = check_content(root.fd, e, control); !ok) return refuse(ok.error());
  }
  // The moves come last because message views text and want points into listed; neither may be
  // used afterwards.
  return CheckedBundle{std::move(*text), std::move(*sig), std::move(*listed)};
}

}  // namespace wj_desktop::setup
