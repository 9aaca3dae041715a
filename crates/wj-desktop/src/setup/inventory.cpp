/*
 * Builds, reads and signs the inventory of a bundle: a JSON list of its folders, files and links
 * with modes, sizes, SHA-256 digests and link targets. Signing walks the tree, refuses modes open
 * to others and links that don't resolve inside the list, turns the result into text, has the
 * caller's function sign that text, and writes both into the signature folder. Reading goes the
 * other way and accepts only a strictly formed list. Both sides rely on a folder being listed
 * before what it holds, and on the signature folder never being listed.
 */
#include "wj_desktop/setup/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "bundle_files.hpp"
#include "posix_fd.hpp"

namespace wj_desktop::setup {
namespace {

// Bounds the scan: the list may reach 200000 entries, and one more fails it.
constexpr std::size_t kMaxEntries = 200000;
// Bounds the recursion in resolve, so links that point at each other end in an error instead of
// running forever.
constexpr int kMaxLinkHops = 40;

using posix::DirCloser;
using posix::Fd;
using posix::hex;
using posix::kMaxDepth;
using posix::sys;

// Hashes an already opened regular file to its end; the size read must equal the size seen by
// fstat. Only the signing side reads this way: its input is the build's own tree.
tl::expected<std::pair<std::uint64_t, std::string>, std::string> hash_fd(int fd, const std::string& rel,
                                                                        std::uint64_t expected_size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return tl::unexpected(std::string("SHA-256 unavailable"));
  std::vector<unsigned char> buf(1 << 16);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any data came; nothing was consumed, so it is
      // simply tried again.
      if (errno == EINTR) continue;
      return tl::unexpected(fmt::format("{}: {}", rel, sys(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  // A file that grew or shrank after fstat would otherwise be listed with a size that doesn't
  // belong to its digest.
  if (size != expected_size) return tl::unexpected(fmt::format("{}: changed while being read", rel));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return std::pair{size, hex(digest, len)};
}

// The top folder's path is "", so its children get no leading slash: "" and "a" give "a", "a" and
// "b" give "a/b".
std::string join(const std::string& dir, const char* name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Appends everything below dirfd to out, each folder before its contents, and calls itself for
// subfolders. Names are looked up relative to the open folder, so renaming a parent meanwhile
// can't lead the walk elsewhere. The first error ends the whole scan; out then holds a partial
// list.
tl::expected<void, std::string> scan_dir(int dirfd, const std::string& rel, int depth,
                                         std::vector<InventoryEntry>& out) {
  if (depth > kMaxDepth) return tl::unexpected(fmt::format("{}: folders nested too deep", rel));
  // closedir closes the descriptor its stream was made from, while dirfd belongs to the caller and
  // is still needed for the lookups below; hence the duplicate.
  const int listfd = ::dup(dirfd);
  if (listfd < 0) return tl::unexpected(fmt::format("{}: {}", rel, sys(errno)));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listfd));
  if (!dir) {
    ::close(listfd);
    return tl::unexpected(fmt::format("{}: {}", rel, sys(errno)));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before every call, since the code in the loop may change it.
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return tl::unexpected(fmt::format("{}: {}", rel, sys(errno)));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = join(rel, name.c_str());
    // The inventory can't list the folder that will hold it. Skipping it also lets a signed bundle
    // be scanned again with the old signature still there. The whole relative path is compared, so
    // a folder of the same name elsewhere is listed.
    if (path == kSignatureFolder) continue;
    if (out.size() >= kMaxEntries) return tl::unexpected(std::string("too many entries"));
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return tl::unexpected(fmt::format("{}: {}", path, sys(errno)));
    InventoryEntry e;
    e.path = path;
    if (S_ISDIR(st.st_mode)) {
      e.kind = InventoryEntry::Kind::Dir;
      e.mode = st.st_mode & 07777;
      Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) return tl::unexpected(fmt::format("{}: {}", path, sys(errno)));
      out.push_back(e);
      if (auto ok = scan_dir(sub.fd, path, depth + 1, out); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      e.kind = InventoryEntry::Kind::File;
      // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since fstatat; the
      // fstat below then refuses it. Mode and size come from the opened file, not from the earlier
      // look at the name.
      Fd f(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (f.fd < 0) return tl::unexpected(fmt::format("{}: {}", path, sys(errno)));
      struct stat fst {};
      if (::fstat(f.fd, &fst) != 0 || !S_ISREG(fst.st_mode))
        return tl::unexpected(fmt::format("{}: changed while being read", path));
      e.mode = fst.st_mode & 07777;
      auto h = hash_fd(f.fd, path, static_cast<std::uint64_t>(fst.st_size));
      if (!h) return tl::unexpected(h.error());
      e.size = h->first;
      e.sha256 = std::move(h->second);
      out.push_back(std::move(e));
    } else if (S_ISLNK(st.st_mode)) {
      e.kind = InventoryEntry::Kind::Link;
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
      if (n < 0) return tl::unexpected(fmt::format("{}: {}", path, sys(errno)));
      // readlinkat cuts a long target silently and adds no NUL, so a completely filled buffer is
      // treated as a cut one.
      if (static_cast<std::size_t>(n) >= target.size())
        return tl::unexpected(fmt::format("{}: link too long", path));
      target.resize(static_cast<std::size_t>(n));
      e.target = std::move(target);
      out.push_back(std::move(e));
    } else {
      // Sockets, devices and FIFOs have no form in the inventory, so one of them fails the scan
      // rather than being left out.
      return tl::unexpected(fmt::format("{}: special file", path));
    }
  }
  return {};
}

// These words are the ones parse_inventory accepts as "type"; the two must change together.
const char* kind_name(InventoryEntry::Kind k) {
  switch (k) {
    case InventoryEntry::Kind::Dir:
      return "dir";
    case InventoryEntry::Kind::File:
      return "file";
    case InventoryEntry::Kind::Link:
      return "link";
  }
  return "?";
}

// Accepts only plain relative paths with one spelling each: "a/b" passes, while "", "/a", "a/",
// "a//b", "./a" and "a/../b" fail. This lets paths be compared as strings elsewhere.
bool valid_rel_path(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/' || p.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    // For the last component find gives npos, which min turns into the length. With "a/b" the ends
    // are 1 and 3; start then becomes 4, beyond the size, and the loop stops.
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view comp = p.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    start = end + 1;
  }
  return true;
}

// Gives "a/b" for "a/b/c" and "" for a top-level name, where "" stands for the bundle's root.
std::string parent_of(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Keeps empty components: "a//b" gives "a", "", "b", and "" gives one empty component, not none.
// Callers must allow for both.
std::vector<std::string> split(std::string_view p) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    out.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join_all(const std::vector<std::string>& comps) {
  std::string out;
  for (const auto& c : comps) out = out.empty() ? c : out + "/" + c;
  return out;
}

using EntryMap = std::map<std::string, const InventoryEntry*>;

// Follows a link's target the way the kernel would, inside the listed tree; the result is the
// listed path it ends at ("" is the bundle's root).
tl::expected<std::vector<std::string>, std::string> resolve(const EntryMap& map, std::vector<std::string> cur,
                                                            std::string_view target, int hops) {
  // cur starts as the folder holding the link, in components. A link in "A" with target "../B/y"
  // goes from [A] to [], [B] and [B, y], and each name on the way must be listed.
  if (target.empty() || target.front() == '/') return tl::unexpected(std::string("not relative"));
  const auto comps = split(target);
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const auto& c = comps[i];
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // cur holds no unresolved link, so ".." means the parent of the place a link led to, not of
      // the link itself. Going above the root is refused even if later components would come back
      // in.
      if (cur.empty()) return tl::unexpected(std::string("leaves the bundle"));
      cur.pop_back();
      continue;
    }
    cur.push_back(c);
    const auto it = map.find(join_all(cur));
    if (it == map.end()) return tl::unexpected(std::string("points to nothing listed"));
    const InventoryEntry& e = *it->second;
    if (e.kind == InventoryEntry::Kind::Link) {
      if (hops >= kMaxLinkHops) return tl::unexpected(std::string("too many levels of links"));
      // The link's own name is dropped because its target counts from the folder the link is in.
      cur.pop_back();
      auto r = resolve(map, std::move(cur), e.target, hops + 1);
      if (!r) return r;
      cur = std::move(*r);
    } else if (e.kind == InventoryEntry::Kind::File) {
      if (i + 1 != comps.size()) return tl::unexpected(std::string("goes through a file"));
    }
  }
  return cur;
}

}  // namespace

// The bundle itself may not be a link. Its mode is taken from the opened folder and kept in
// root_mode, as the top folder has no entry of its own.
tl::expected<Inventory, std::string> scan_bundle(const std::filesystem::path& bundle) {
  Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return tl::unexpected(fmt::format("{}: {}", bundle.string(), sys(errno)));
  struct stat st {};
  if (::fstat(root.fd, &st) != 0) return tl::unexpected(fmt::format("{}: {}", bundle.string(), sys(errno)));
  Inventory out;
  out.root_mode = st.st_mode & 07777;
  if (auto ok = scan_dir(root.fd, "", 0, out.entries); !ok) return tl::unexpected(ok.error());
  // Orders by whole path, which differs from the walk's order: the walk gives "a", "a/x", "a.b",
  // the sort "a", "a.b", "a/x", since '.' comes before '/'. A folder still precedes its contents,
  // because a prefix sorts first, and parse_inventory depends on that.
  std::sort(out.entries.begin(), out.entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

// The signature covers this text byte for byte, so ordered_json keeps the keys in the order
// written here and equal inventories give equal text. Modes appear as decimal numbers: 0755
// becomes 493. The final newline is signed too.
std::string inventory_json(const Inventory& inventory) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : inventory.entries) {
    nlohmann::ordered_json j;
    j["path"] = e.path;
    j["type"] = kind_name(e.kind);
    switch (e.kind) {
      case InventoryEntry::Kind::Dir:
        j["mode"] = e.mode;
        break;
      case InventoryEntry::Kind::File:
        j["mode"] = e.mode;
        j["size"] = e.size;
        j["sha256"] = e.sha256;
        break;
      case InventoryEntry::Kind::Link:
        j["target"] = e.target;
        break;
    }
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["format"] = kInventoryFormat;
  doc["root_mode"] = inventory.root_mode;
  doc["entries"] = std::move(list);
  return doc.dump(1) + "\n";
}

// Reads the list strictly: the first entry that breaks a rule refuses the whole inventory. It
// checks neither the signature nor where links lead; the latter is the job of check_links.
tl::expected<Inventory, std::string> parse_inventory(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return tl::unexpected(std::string("inventory is not a JSON object"));
  // An inventory of the first form does not sign the top folder's mode: refused like any other.
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_number_unsigned() || format->get<std::uint64_t>() != kInventoryFormat)
    return tl::unexpected(std::string("unknown inventory format"));
  Inventory out;
  const auto root_mode = doc.find("root_mode");
  // The range is tested on the 64-bit value, before narrowing to 32 bits could turn a huge number
  // into a valid mode.
  if (root_mode == doc.end() || !root_mode->is_number_unsigned() || root_mode->get<std::uint64_t>() > 07777)
    return tl::unexpected(std::string("inventory without the top folder's mode"));
  out.root_mode = root_mode->get<std::uint32_t>();
  if (!publishable(out.root_mode))
    return tl::unexpected(std::string("inventory lists the top folder writable by group or others"));
  const auto list = doc.find("entries");
  if (list == doc.end() || !list->is_array()) return tl::unexpected(std::string("inventory has no entries"));
  std::map<std::string, InventoryEntry::Kind> seen;
  for (const auto& j : *list) {
    if (!j.is_object()) return tl::unexpected(std::string("inventory entry is not an object"));
    // A missing key and a value of another type both give nullopt, so get is called only where it
    // can't throw.
    auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto it = j.find(key);
      if (it == j.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto uint_of = [&](const char* key) -> std::optional<std::uint64_t> {
      const auto it = j.find(key);
      if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
      return it->get<std::uint64_t>();
    };
    InventoryEntry e;
    const auto path = text_of("path");
    const auto type = text_of("type");
    if (!path || !type) return tl::unexpected(std::string("inventory entry without path or type"));
    e.path = *path;
    if (!valid_rel_path(e.path)) return tl::unexpected(fmt::format("bad path in inventory: {}", e.path));
    // The slash is added so that only paths inside the folder match, not a sibling whose name
    // merely begins the same way.
    if (e.path == kSignatureFolder || e.path.starts_with(std::string(kSignatureFolder) + "/"))
      return tl::unexpected(fmt::format("inventory lists the signature folder: {}", e.path));
    if (*type == "dir" || *type == "file") {
      e.kind = *type == "dir" ? InventoryEntry::Kind::Dir : InventoryEntry::Kind::File;
      const auto mode = uint_of("mode");
      if (!mode || *mode > 07777) return tl::unexpected(fmt::format("bad mode in inventory: {}", e.path));
      e.mode = static_cast<std::uint32_t>(*mode);
      if (!publishable(e.mode))
        return tl::unexpected(fmt::format("inventory lists {} writable by group or others", e.path));
      if (e.kind == InventoryEntry::Kind::File) {
        const auto size = uint_of("size");
        const auto sha = text_of("sha256");
        if (!size || !sha || sha->size() != 64 ||
            sha->find_first_not_of("0123456789abcdef") != std::string::npos)
          return tl::unexpected(fmt::format("bad file entry in inventory: {}", e.path));
        e.size = *size;
        e.sha256 = *sha;
      }
    } else if (*type == "link") {
      e.kind = InventoryEntry::Kind::Link;
      const auto target = text_of("target");
      if (!target) return tl::unexpected(fmt::format("link without target in inventory: {}", e.path));
      e.target = *target;
    } else {
      return tl::unexpected(fmt::format("unknown entry type in inventory: {}", *type));
    }
    // Demanding a parent already seen as a folder forces parents first and rules out entries
    // beneath a file or a link, so no listed path leads through a link.
    const std::string parent = parent_of(e.path);
    if (!parent.empty()) {
      const auto p = seen.find(parent);
      if (p == seen.end() || p->second != InventoryEntry::Kind::Dir)
        return tl::unexpected(fmt::format("inventory lists {} before its folder", e.path));
    }
    if (!seen.emplace(e.path, e.kind).second)
      return tl::unexpected(fmt::format("inventory lists {} twice", e.path));
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Requires each link to end at a listed entry or at the root itself. The map points into entries,
// which must stay unchanged while it is used.
tl::expected<void, std::string> check_links(const std::vector<InventoryEntry>& entries) {
  EntryMap map;
  for (const auto& e : entries) map.emplace(e.path, &e);
  for (const auto& e : entries) {
    if (e.kind != InventoryEntry::Kind::Link) continue;
    const auto parent = parent_of(e.path);
    // A top-level link starts from no components at all. split("") would give one empty component,
    // and a first ".." would remove that instead of being refused as leaving the bundle.
    auto r = resolve(map, parent.empty() ? std::vector<std::string>{} : split(parent), e.target, 0);
    if (!r) return tl::unexpected(fmt::format("link {} -> {}: {}", e.path, e.target, r.error()));
  }
  return {};
}

tl::expected<void, std::string> write_signature_folder(int root_fd, std::string_view text,
                                                       std::string_view signature) {
  const std::string folder(kSignatureFolder);
  Fd contents = posix::open_under(root_fd, parent_of(folder), O_RDONLY | O_DIRECTORY);
  if (contents.fd < 0) return tl::unexpected(fmt::format("{}: {}", parent_of(folder), sys(errno)));
  const std::string name = folder.substr(folder.rfind('/') + 1);
  // Fails if the folder already exists, so the caller must have removed an old one. It stays
  // private to its owner until both files are complete.
  if (::mkdirat(contents.fd, name.c_str(), 0700) != 0)
    return tl::unexpected(fmt::format("{}: {}", folder, sys(errno)));
  Fd dir(::openat(contents.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return tl::unexpected(fmt::format("{}: {}", folder, sys(errno)));
  for (const auto& [file, bytes] : {std::pair{kInventoryName, text}, std::pair{kSignatureName, signature}}) {
    const auto where = fmt::format("{}/{}", folder, file);
    Fd f(::openat(dir.fd, std::string(file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
    if (f.fd < 0) return tl::unexpected(fmt::format("{}: {}", where, sys(errno)));
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where it stopped.
    while (done < bytes.size()) {
      const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(fmt::format("{}: {}", where, sys(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    // Exact modes whatever the file-creation mask: the check demands them.
    if (::fchmod(f.fd, kSignatureFileMode) != 0 || ::fsync(f.fd) != 0)
      return tl::unexpected(fmt::format("{}: {}", where, sys(errno)));
  }
  // The final mode comes last, as files still have to be created in the folder before it.
  if (::fchmod(dir.fd, kSignatureFolderMode) != 0) return tl::unexpected(fmt::format("{}: {}", folder, sys(errno)));
  return {};
}

// All checks and the signing come before the old signature folder is removed, so a refused bundle
// or a failed signer leaves the tree as it was. A failure while writing, however, can leave the
// folder missing or incomplete.
tl::expected<void, std::string> sign_bundle(const std::filesystem::path& bundle, const SignFn& sign) {
  auto inventory = scan_bundle(bundle);
  if (!inventory) return tl::unexpected(inventory.error());
  // What the installer would copy as it is: nothing in it may be open to other users.
  if (!publishable(inventory->root_mode))
    return tl::unexpected(fmt::format("{}: writable by group or others", bundle.string()));
  for (const auto& e : inventory->entries)
    if (e.kind != InventoryEntry::Kind::Link && !publishable(e.mode))
      return tl::unexpected(fmt::format("{}: writable by group or others", e.path));
  if (auto ok = check_links(inventory->entries); !ok) return ok;
  const std::string text = inventory_json(*inventory);
  const auto sig = sign(text);
  if (sig.size() != 64) return tl::unexpected(std::string("the signer gave no Ed25519 signature"));
  // 64 signature bytes need 4 * 22 + 1 = 89 bytes with the NUL; the text is cut to 88 characters
  // and then gets its newline.
  std::string sig_text(4 * ((sig.size() + 2) / 3) + 1, '\0');
  sig_text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sig_text.data()),
                                                           sig.data(), static_cast<int>(sig.size()))));
  sig_text += "\n";

  const auto folder = bundle / std::string(kSignatureFolder);
  std::error_code ec;
  // A bundle never signed before has no such folder, which remove_all doesn't count as an error.
  std::filesystem::remove_all(folder, ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  Fd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return tl::unexpected(fmt::format("{}: {}", bundle.string(), sys(errno)));
  return write_signature_folder(root.fd, text, sig_text);
}

}  // namespace wj_desktop::setup
