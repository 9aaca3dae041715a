/*
 * Fetches a release's program file into a hidden partial file beside the program, resuming across
 * requests and runs, and turns it into the staged ".new" file once its size and digest match. The
 * signature and manifest are then saved in the state folder, and loading puts them through
 * validation again before rechecking the file they describe. The partial file's size on disk is
 * the only resume state, so each pass of the download loop starts by reading it. Renaming, loading
 * and clearing staged files share one process-wide mutex, while the network transfer runs without
 * it.
 */
#include "wj_updater/state.hpp"
#include "wj_updater/updater.hpp"

#include <wj_proto/files.hpp>
#include <wj_release/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wj_updater {
namespace {

using wj_proto::fsync_retrying;

constexpr std::uint32_t kMaxRequests = 4;
constexpr std::size_t kBlock = 65536;

UpdateError os_failure(int err) {
  return UpdateError(OsError::from_errno(err));
}

// Owns one descriptor, with -1 meaning none. Move assignment lets the download loop declare it
// empty and fill it once the answer's status decides the open flags; early returns then close it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Repeats until everything is written, since write may accept only part: if 40000 of 65536 bytes
// go through, the next call gets the remaining 25536. The error number is handed out through err,
// which is set only on failure.
bool write_all(int fd, const std::byte* data, std::size_t size, int& err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Any stat failure reads as no size, which the caller turns into offset 0 and so into a request
// from the start.
std::optional<std::uint64_t> part_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

tl::expected<void, UpdateError> remove_part(const fs::path& part) {
  if (auto ok = state::remove_if_exists(part); !ok) return tl::unexpected(UpdateError(ok.error()));
  return {};
}

// Removes the unfinished downloads of other releases of this program.
void remove_other_parts(const fs::path& program, const fs::path& keep) {
  const fs::path folder = program.parent_path();
  const fs::path name = program.filename();
  if (folder.empty() || name.empty()) return;
  // The trailing dot keeps programs with longer names out of the match: for a program "app" the
  // prefix is ".app.", which ".apple.x.part" does not start with.
  const std::string prefix = "." + wj_release::utf8_lossy(name.native()) + ".";
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string entry = wj_release::utf8_lossy(it->path().filename().native());
    if (entry.starts_with(prefix) && entry.ends_with(".part") && it->path() != keep)
      (void)state::remove_if_exists(it->path());
  }
}

// An empty folder means a program path without a directory part, hence ".". errno is read while
// building the return value, before the descriptor's destructor can change it.
tl::expected<void, UpdateError> sync_folder(const fs::path& folder) {
  Fd dfd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0 || fsync_retrying(dfd.get()) != 0) return tl::unexpected(os_failure(errno));
  return {};
}

}  // namespace

// The function-local static gives the process a single mutex. The lock moves out to the caller and
// lasts as long as the returned object.
std::unique_lock<std::mutex> lock_staging() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

tl::expected<Staged, UpdateError> Updater::download(Fetch& fetcher, const Release& release,
                                                    const Progress& progress) const {
  const auto& artifact = release.artifact;
  const std::uint64_t size = artifact.size;
  if (size > max_artifact_size)
    return tl::unexpected(UpdateError(update_error::TooLarge{"артефакт", size, max_artifact_size}));

  const std::string url = base_url + artifact.url;
  const std::string program_name = wj_release::utf8_lossy(program_path.filename().native());
  // Sixteen characters of the digest in the name tie the partial file to one release, so a resume
  // does not append to another release's bytes.
  const fs::path part =
      program_path.parent_path() /
      fmt::format(".{}.{}.part", program_name, std::string_view(artifact.sha256).substr(0, 16));
  remove_other_parts(program_path, part);

  const auto started = monotonic();
  const auto budget_gone = [&] { return monotonic() - started >= download_budget; };
  const auto budget_error = [&] {
    return UpdateError(update_error::BudgetExceeded{static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(download_budget).count())});
  };
  std::uint32_t requests = 0;
  std::vector<std::byte> block(kBlock);

  for (;;) {
    // Taken from disk on every pass, so a retry continues after exactly what the file holds,
    // including bytes left by an earlier run.
    std::uint64_t offset = part_size(part).value_or(0);
    if (offset > size) {
      if (auto ok = remove_part(part); !ok) return tl::unexpected(ok.error());
      offset = part_size(part).value_or(0);
    }
    if (offset == size) break;  // complete: verify below without another request

    if (budget_gone()) return tl::unexpected(budget_error());
    // The wait doubles with each retry: with a retry_base of 2 s, the second, third and fourth
    // requests follow waits of 2, 4 and 8 s. The budget is checked again afterwards because the
    // wait itself uses it up.
    if (requests > 0) sleep(retry_base * (1u << std::min<std::uint32_t>(requests - 1, 4)));
    if (++requests > kMaxRequests)
      return tl::unexpected(UpdateError(update_error::TooManyAttempts{kMaxRequests}));

    // The request may not outlive the budget either: a trickling answer is cut off at its end.
    if (budget_gone()) return tl::unexpected(budget_error());
    // What remains is measured on the replaceable clock, then added to the real steady clock,
    // because the fetcher takes a steady_clock time point.
    const auto left = download_budget - (monotonic() - started);
    auto answer =
        fetcher.get_until(url, offset,
                          std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    // A request that fails outright ends the download; only a body that breaks off midway is
    // retried. The budget is checked first so that a request cut off by its deadline is reported
    // as an exceeded budget.
    if (!answer) {
      if (budget_gone()) return tl::unexpected(budget_error());
      const auto& e = answer.error();
      // The server refuses the range although the partial file is still shorter than the
      // manifest's size, so the two disagree about the file. The partial file is dropped, or each
      // later run would ask for the same range.
      if (offset > 0 && std::holds_alternative<FetchError::Status>(e.v) &&
          std::get<FetchError::Status>(e.v).status == 416) {
        if (auto ok = remove_part(part); !ok) return tl::unexpected(ok.error());
        return tl::unexpected(UpdateError(update_error::SizeMismatch{size, offset}));
      }
      return tl::unexpected(UpdateError(NetFailure::from(e)));
    }

    Fd fd;
    if (answer->status == 200) {
      fd = Fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      offset = 0;  // the server sent the whole file
    } else if (answer->status == 206 && offset > 0) {
      // Appending fits only a partial answer to a request that had an offset. O_CREAT is left out:
      // if the partial file has vanished, the open fails instead of starting a file with its
      // beginning missing.
      fd = Fd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    } else {
      return tl::unexpected(UpdateError(NetFailure{NetFailure::HttpStatus{answer->status}}));
    }
    if (fd.get() < 0) return tl::unexpected(os_failure(errno));

    bool read_failed = false;
    bool out_of_time = false;
    for (;;) {
      if (budget_gone()) {
        out_of_time = true;  // what was written stays for the next run to resume
        break;
      }
      auto n = answer->body->read(std::span(block.data(), block.size()));
      if (!n) {
        read_failed = true;  // the next pass resumes from what was written
        break;
      }
      if (*n == 0) break;
      offset += *n;
      // Checked before writing, so the block that crosses the limit never reaches the disk: with
      // size 100000 and 65536 bytes stored, a further 40000 gives 105536 and ends the download.
      if (offset > size) {
        fd.close();
        if (auto ok = remove_part(part); !ok) return tl::unexpected(ok.error());
        return tl::unexpected(UpdateError(update_error::SizeMismatch{size, offset}));
      }
      int err = 0;
      if (!write_all(fd.get(), block.data(), *n, err)) return tl::unexpected(os_failure(err));
      if (progress) progress(offset, size);
    }
    answer->body.reset();
    // Reached after a timeout or broken read as well, so the bytes a later resume builds on are
    // flushed too.
    if (fsync_retrying(fd.get()) != 0) return tl::unexpected(os_failure(errno));
    fd.close();

    if (out_of_time) return tl::unexpected(budget_error());
    if (read_failed) continue;
    // The body ended without an error yet too early. This counts as a wrong size and is not
    // retried, unlike a failed read.
    if (offset < size) {
      if (auto ok = remove_part(part); !ok) return tl::unexpected(ok.error());
      return tl::unexpected(UpdateError(update_error::SizeMismatch{size, offset}));
    }
  }

  // Nothing is staged before its size and digest are proven.
  auto digest = wj_release::sha256_file(part);
  if (!digest) return tl::unexpected(UpdateError(OsError{digest.error(), {}}));
  if (digest->size != size) {
    if (auto ok = remove_part(part); !ok) return tl::unexpected(ok.error());
    return tl::unexpected(UpdateError(update_error::SizeMismatch{size, digest->size}));
  }
  if (digest->sha256 != artifact.sha256) {
    if (auto ok = remove_part(part); !ok) return tl::unexpected(ok.error());
    return tl::unexpected(UpdateError(update_error::HashMismatch{}));
  }

  const auto staging = lock_staging();
  if (::chmod(part.c_str(), 0755) != 0) return tl::unexpected(os_failure(errno));
  const fs::path staged = sibling(program_path, ".new");
  if (::rename(part.c_str(), staged.c_str()) != 0) return tl::unexpected(os_failure(errno));
  if (auto ok = sync_folder(program_path.parent_path()); !ok) return tl::unexpected(ok.error());
  std::error_code ec;
  fs::create_directories(state_dir, ec);
  if (ec) return tl::unexpected(UpdateError(OsError{ec, {}}));
  // The manifest goes last, after the program file and signature are in place. Loading needs both
  // texts, so stopping before the first manifest is written leaves nothing that loads as staged.
  if (auto ok = state::write_atomic(staged_signature_path(), release.signature); !ok)
    return tl::unexpected(UpdateError(ok.error()));
  if (auto ok = state::write_atomic(staged_manifest_path(), release.manifest_bytes); !ok)
    return tl::unexpected(UpdateError(ok.error()));
  return Staged{staged, release.manifest.version, artifact.sha256};
}

tl::expected<std::optional<Staged>, UpdateError> Updater::load_staged() const {
  const auto staging = lock_staging();
  return load_staged_unlocked();
}

tl::expected<std::optional<Staged>, UpdateError> Updater::load_staged_unlocked() const {
  // Bounded like the answers they were saved from: anything larger was not written by us.
  const auto manifest = wj_proto::read_file(staged_manifest_path(), kManifestLimit);
  const auto signature = wj_proto::read_file(staged_signature_path(), kSignatureLimit);
  // A missing or oversized file counts as nothing staged and is left where it is; clearing happens
  // only once both texts were read and then failed a rule.
  if (!manifest || !signature || !wj_release::is_valid_utf8(*signature)) return std::optional<Staged>{};

  auto outcome = validate(*manifest, *signature);
  if (!outcome) {
    clear_staged_unlocked();
    return tl::unexpected(outcome.error());
  }
  if (std::holds_alternative<NothingNewer>(*outcome)) {
    clear_staged_unlocked();  // the staged version is the one running
    return std::optional<Staged>{};
  }
  const auto& release = std::get<Release>(*outcome);
  Staged staged{sibling(program_path, ".new"), release.manifest.version, release.artifact.sha256};
  // The size comes from the manifest just validated. The apply step passes none and relies on the
  // digest alone.
  if (auto ok = verify_staged_file(staged, release.artifact.size); !ok) {
    clear_staged_unlocked();
    return tl::unexpected(ok.error());
  }
  return std::optional<Staged>(std::move(staged));
}

tl::expected<void, UpdateError> Updater::verify_staged_file(
    const Staged& staged, std::optional<std::uint64_t> expected_size) const {
  auto digest = wj_release::sha256_file(staged.path);
  if (!digest) return tl::unexpected(UpdateError(OsError{digest.error(), {}}));
  if (expected_size && *expected_size != digest->size)
    return tl::unexpected(UpdateError(update_error::SizeMismatch{*expected_size, digest->size}));
  if (digest->sha256 != staged.sha256) return tl::unexpected(UpdateError(update_error::HashMismatch{}));
  return {};
}

void Updater::clear_staged() const {
  const auto staging = lock_staging();
  clear_staged_unlocked();
}

// The caller must hold the staging lock. Removals are independent and their failures ignored, so
// one stubborn file does not keep the others in place.
void Updater::clear_staged_unlocked() const {
  (void)state::remove_if_exists(sibling(program_path, ".new"));
  (void)state::remove_if_exists(staged_manifest_path());
  (void)state::remove_if_exists(staged_signature_path());
}

}  // namespace wj_updater
