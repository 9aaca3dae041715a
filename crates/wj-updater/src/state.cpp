/*
 * Keeps the updater's memory on disk: the highest versions and dates seen, recent failed attempts,
 * one journal per pending update, and the lock that admits one process at a time. Reading goes
 * through the Record descriptions and turns an unreadable file into an absent value; writing
 * builds the JSON text by hand and passes it to write_atomic, so a reader meets either the old or
 * the new content. The record functions read, change and rewrite a whole file and take no lock
 * themselves.
 */
#include "wj_updater/state.hpp"

#include <wj_proto/files.hpp>
#include "wj_updater/log.hpp"

#include <wj_release/json.hpp>
#include <wj_release/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wj_proto::json {

// Used for reading only: seen_json writes the same keys by hand, so a renamed key must change in
// both places. The fields are optional because a maximum may not be known yet.
template <>
struct Record<wj_updater::state::Seen> {
  static constexpr std::string_view name = "Seen";
  static constexpr bool debug = false;
  static constexpr auto fields = std::make_tuple(
      field("max_version", &wj_updater::state::Seen::max_version, Presence::optional),
      field("max_published_at", &wj_updater::state::Seen::max_published_at, Presence::optional),
      field("max_min_supported", &wj_updater::state::Seen::max_min_supported, Presence::optional));
};

// The keys must match those written by failure_object.
template <>
struct Record<wj_updater::state::FailureRecord> {
  static constexpr std::string_view name = "FailureRecord";
  static constexpr bool debug = false;
  static constexpr auto fields =
      std::make_tuple(field("version", &wj_updater::state::FailureRecord::version),
                      field("sha256", &wj_updater::state::FailureRecord::sha256),
                      field("failures", &wj_updater::state::FailureRecord::failures),
                      field("last_failure", &wj_updater::state::FailureRecord::last_failure));
};

// The keys must match those written by journal_json; otherwise startup would find its own journals
// unreadable and delete them.
template <>
struct Record<wj_updater::state::Journal> {
  static constexpr std::string_view name = "Journal";
  static constexpr bool debug = false;
  static constexpr auto fields =
      std::make_tuple(field("from_version", &wj_updater::state::Journal::from_version),
                      field("to_version", &wj_updater::state::Journal::to_version),
                      field("sha256", &wj_updater::state::Journal::sha256),
                      field("unconfirmed_runs", &wj_updater::state::Journal::unconfirmed_runs),
                      field("created_at", &wj_updater::state::Journal::created_at));
};

}  // namespace wj_proto::json

namespace wj_updater::state {
namespace {

// Seven days: 7 × 24 × 3600 = 604800.
constexpr std::int64_t kFailureLifetimeSeconds = 604800;

// Together with the process id it keeps temporary names apart when several threads write at once.
std::atomic<std::uint64_t> tmp_counter{0};
// Zero means off. Another value makes sync_folder fail with that errno until zero is stored again.
std::atomic<int> injected_sync_error{0};

// The state files hold a few small records; a larger one is treated as unreadable.
constexpr std::uint64_t kStateFileLimit = 65536;

// A missing, oversized or malformed file all give nullopt, so callers cannot tell them apart and
// go on as if nothing had been recorded.
template <class T>
std::optional<T> read_json_file(const fs::path& path) {
  const auto text = wj_proto::read_file(path, kStateFileLimit);
  if (!text) return std::nullopt;
  auto value = wj_proto::json::read_text<T>(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

tl::expected<void, OsError> create_dirs(const fs::path& dir) {
  // Created with 0777 under the process's file-creation mask, like mkdir -p.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(OsError{ec, {}});
  return {};
}

// Values of the pretty JSON form, already encoded.
std::string json_str(std::string_view s) {
  std::string out;
  wj_proto::json::append_string(out, s);
  return out;
}

// The result goes into object() unchanged, without json_str around it. A time that cannot be
// written is passed on as an error text.
tl::expected<std::string, std::string> time_value(const OffsetTime& t) {
  std::string out;
  if (auto ok = wj_release::append_time(out, t); !ok) return tl::unexpected(ok.error());
  return out;
}

using Members = std::vector<std::pair<std::string_view, std::string>>;

// Only the keys are encoded here; the values are inserted as they come. The indent counts levels
// of two spaces: with 1, members get four spaces and the closing brace two. The opening brace gets
// none, since the caller has already placed it on its line.
std::string object(const Members& members, int indent) {
  const std::string outer(static_cast<std::size_t>(indent) * 2, ' ');
  const std::string inner = outer + "  ";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += inner;
    out += json_str(members[i].first);
    out += ": ";
    out += members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + outer + "}";
}

tl::expected<std::string, std::string> failure_object(const FailureRecord& r, int indent) {
  auto last = time_value(r.last_failure);
  if (!last) return tl::unexpected(last.error());
  return object({{"version", json_str(r.version.to_string())},
                 {"sha256", json_str(r.sha256)},
                 {"failures", std::to_string(r.failures)},
                 {"last_failure", *last}},
                indent);
}

// Takes the text together with its possible error, so a value that could not be encoded stops
// here, before the folder or the old file is touched. Such an error carries a text and no system
// code.
tl::expected<void, OsError> write_json(const fs::path& path,
                                       const tl::expected<std::string, std::string>& text) {
  if (!text) return tl::unexpected(OsError{{}, text.error()});
  if (auto ok = create_dirs(path.parent_path()); !ok) return ok;
  return write_atomic(path, *text);
}

}  // namespace

// Writes a temporary file beside the target, flushes it and renames it over the target. On failure
// before the rename the target keeps its old content and the temporary file is removed.
tl::expected<void, OsError> write_atomic(const fs::path& path, std::string_view bytes) {
  const std::string name = wj_release::utf8_lossy(path.filename().string());
  const std::uint64_t counter = tmp_counter.fetch_add(1);
  fs::path tmp = path;
  // For seen.json this gives a name like .seen.json.4321.0.tmp. The same folder keeps the rename
  // within one file system, and the leading dot keeps a half-written journal out of journals(),
  // which looks for names starting with "pending-".
  tmp.replace_filename(fmt::format(".{}.{}.{}.tmp", name, ::getpid(), counter));

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(OsError::last());
  // The error number comes in by value because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(OsError::from_errno(err));
  };
  std::size_t done = 0;
  // One write may take only part of the bytes, so the loop goes on from where the last one ended.
  // A signal before anything was written is no failure.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (wj_proto::fsync_retrying(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  ::close(fd);
  // The new content is in place now: a folder that cannot be flushed only weakens durability
  // after a power loss, so it is logged and the write counts as done.
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  if (auto synced = sync_folder(dir); !synced)
    log_line(fmt::format("каталог {} не сброшен на диск после записи {}: {}", dir.string(), name,
                         synced.error().to_string()));
  return {};
}

namespace testing {
// The value stays in force for all later calls; passing 0 restores real flushing.
void fail_folder_sync(int err) {
  injected_sync_error.store(err);
}
}  // namespace testing

// Flushes the folder itself, because a rename changes the folder's entries and not the file's
// data.
tl::expected<void, OsError> sync_folder(const fs::path& dir) {
  if (const int err = injected_sync_error.load(); err != 0) return tl::unexpected(OsError::from_errno(err));
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return tl::unexpected(OsError::last());
  const int r = wj_proto::fsync_retrying(dfd);
  // Saved before close, which may change errno; it matters only when the flush failed.
  const int err = errno;
  ::close(dfd);
  if (r != 0) return tl::unexpected(OsError::from_errno(err));
  return {};
}

// Closing our own descriptor first gives up any lock held so far. The source is left with -1, so
// its destructor does not close the descriptor that now belongs here.
ApplyLock& ApplyLock::operator=(ApplyLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ApplyLock::~ApplyLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Does not wait. The result has three forms: an error, an empty optional when someone else holds
// the lock, or the lock itself, held for as long as the object lives.
tl::expected<std::optional<ApplyLock>, OsError> ApplyLock::try_acquire(const fs::path& dir) {
  if (auto ok = create_dirs(dir); !ok) return tl::unexpected(ok.error());
  const fs::path file = dir / "apply.lock";
  // The file's content does not matter and the file stays after release; only the flock on it
  // counts. Close-on-exec keeps a program started later from inheriting the descriptor and holding
  // the lock beyond our own release.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(OsError::last());
  // flock belongs to the open file description: a second open in this process is refused
  // too, and the lock ends when the handle closes or the process dies.
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    // The refusal by another holder, which is an expected answer and not an error.
    if (err == EWOULDBLOCK) return std::optional<ApplyLock>{};
    return tl::unexpected(OsError::from_errno(err));
  }
  return std::optional<ApplyLock>(ApplyLock(fd));
}

// Without a readable file there are no maxima, so nothing is ruled out as older than what was
// seen.
Seen read_seen(const fs::path& dir) {
  return read_json_file<Seen>(dir / "seen.json").value_or(Seen{});
}

tl::expected<std::string, std::string> seen_json(const Seen& s) {
  std::string published = "null";
  if (s.max_published_at) {
    auto t = time_value(*s.max_published_at);
    if (!t) return tl::unexpected(t.error());
    published = *t;
  }
  return object({{"max_version", s.max_version ? json_str(s.max_version->to_string()) : std::string("null")},
                 {"max_published_at", published},
                 {"max_min_supported",
                  s.max_min_supported ? json_str(s.max_min_supported->to_string()) : std::string("null")}},
                0);
}

// Each maximum rises on its own and is never lowered. If 1.5.0 is stored and 1.4.0 arrives with a
// later date, the version stays and the date moves.
tl::expected<void, OsError> record_seen(const fs::path& dir, const Version& version,
                                        const OffsetTime& published_at, const Version& min_supported) {
  Seen s = read_seen(dir);
  if (!s.max_version || *s.max_version < version) s.max_version = version;
  if (!s.max_published_at || *s.max_published_at < published_at) s.max_published_at = published_at;
  if (!s.max_min_supported || *s.max_min_supported < min_supported) s.max_min_supported = min_supported;
  return write_json(dir / "seen.json", seen_json(s));
}

// A record exactly 604800 seconds old is already dropped. The filter works on the copy in memory;
// the file shrinks when record_failure next writes the list.
std::vector<FailureRecord> live_failures(const fs::path& dir, const OffsetTime& now) {
  auto all = read_json_file<std::vector<FailureRecord>>(dir / "failed-attempts.json");
  std::vector<FailureRecord> out;
  if (!all) return out;
  for (auto& r : *all)
    if (now.seconds_since(r.last_failure) < kFailureLifetimeSeconds) out.push_back(std::move(r));
  return out;
}

// Each object is built at indent 1, and its first line gets the matching two spaces here.
tl::expected<std::string, std::string> failures_json(const std::vector<FailureRecord>& records) {
  if (records.empty()) return std::string("[]");
  std::string out = "[\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto obj = failure_object(records[i], 1);
    if (!obj) return tl::unexpected(obj.error());
    out += "  " + *obj + (i + 1 < records.size() ? ",\n" : "\n");
  }
  return out + "]";
}

tl::expected<void, OsError> record_failure(const fs::path& dir, const Version& version,
                                           std::string_view sha256) {
  return record_failure(dir, version, sha256, OffsetTime::now_utc());
}

// Starts from the live records, so expired ones disappear with this write and their counts start
// again at 1. A repeated failure also renews the time, which extends the record's life.
tl::expected<void, OsError> record_failure(const fs::path& dir, const Version& version,
                                           std::string_view sha256, const OffsetTime& now) {
  auto list = live_failures(dir, now);
  // Version and hash must both match: a rebuilt file under the same version starts with a clean
  // count.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const FailureRecord& r) { return r.version == version && r.sha256 == sha256; });
  if (it != list.end()) {
    ++it->failures;
    it->last_failure = now;
  } else {
    list.push_back(FailureRecord{version, std::string(sha256), 1, now});
  }
  return write_json(dir / "failed-attempts.json", failures_json(list));
}

bool is_banned(const fs::path& dir, const Version& version, std::string_view sha256) {
  return is_banned(dir, version, sha256, OffsetTime::now_utc());
}

// The first failure leaves the count at 1 and the release allowed; the second, while the record is
// still live, bans it. The ban ends by itself once seven days have passed since the last failure.
bool is_banned(const fs::path& dir, const Version& version, std::string_view sha256, const OffsetTime& now) {
  const auto list = live_failures(dir, now);
  return std::any_of(list.begin(), list.end(), [&](const FailureRecord& r) {
    return r.version == version && r.sha256 == sha256 && r.failures > 1;
  });
}

// The prefix and the extension are what journals() filters by, so they must change together. The
// version and the first 16 characters of the hash give different builds of one version separate
// journals; a shorter hash is used whole.
fs::path journal_path(const fs::path& dir, const Version& to_version, std::string_view sha256) {
  return dir / fmt::format("pending-{}-{}.json", to_version.to_string(), sha256.substr(0, 16));
}

tl::expected<std::string, std::string> journal_json(const Journal& j) {
  auto created = time_value(j.created_at);
  if (!created) return tl::unexpected(created.error());
  return object({{"from_version", json_str(j.from_version.to_string())},
                 {"to_version", json_str(j.to_version.to_string())},
                 {"sha256", json_str(j.sha256)},
                 {"unconfirmed_runs", std::to_string(j.unconfirmed_runs)},
                 {"created_at", *created}},
                0);
}

tl::expected<void, OsError> write_journal(const fs::path& path, const Journal& journal) {
  return write_json(path, journal_json(journal));
}

// A folder that cannot be opened gives an empty list, the same answer as no journals.
std::vector<std::pair<fs::path, std::optional<Journal>>> journals(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::optional<Journal>>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!wj_release::is_valid_utf8(name) || !name.starts_with("pending-") || !name.ends_with(".json"))
      continue;
    // An unreadable journal stays in the list without a value, so that startup can report and
    // remove it.
    out.emplace_back(it->path(), read_json_file<Journal>(it->path()));
  }
  // Folder order is arbitrary; sorting makes each run settle journals in the same order. It is
  // text order, not version order: pending-1.10.0 comes before pending-1.9.0.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// A file that is already gone counts as success, so cleaning up can be repeated.
tl::expected<void, OsError> remove_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return tl::unexpected(OsError::last());
}

}  // namespace wj_updater::state
