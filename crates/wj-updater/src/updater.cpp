/*
 * Fetches and judges release manifests, and holds the path rules and small checks that the rest of
 * the updater builds on. A check downloads the manifest and then its signature, each within a size
 * limit and a deadline, and hands both to validate_keeping. That verifies the signature before
 * using any field, then compares channel, expiry, remembered maxima, version and artifact. Only an
 * accepted manifest is recorded in the state folder, where later checks and required_min_version
 * read it back.
 */
#include "wj_updater/updater.hpp"

#include "wj_updater/state.hpp"

#include <wj_release/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace wj_updater {

using wj_release::OffsetTime;
using wj_release::Version;

// Appends the suffix to the last name, ignoring trailing slashes: /opt/app/ with .old gives
// /opt/app.old. Where there is no real name to extend, as in / or a path ending in "..", the
// suffix becomes a file name inside that folder: /.old.
fs::path sibling(const fs::path& path, std::string_view suffix) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path p(text);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return p / std::string(suffix);
  return p.parent_path() / (wj_release::utf8_lossy(name.native()) + std::string(suffix));
}

namespace {

// The limit of read_limited, and optionally a deadline looked at after every read.
tl::expected<std::string, UpdateError> read_bounded(std::unique_ptr<ByteReader> reader, std::uint64_t limit,
                                                    std::string_view what,
                                                    const std::function<std::optional<UpdateError>()>& late) {
  std::string out;
  std::array<std::byte, 16384> buf;
  while (out.size() <= limit) {
    // One byte more than allowed is requested, to tell a full body from an oversized one. With a
    // limit of 10, a body of 10 bytes leaves room for 1 and the next read finds the end; an
    // eleventh byte ends the loop and is refused. The size in that error is therefore what was
    // read, not the full length.
    const std::uint64_t room = limit + 1 - out.size();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, buf.size()));
    auto n = reader->read(std::span(buf.data(), want));
    // Looked at before the read's own result, so a read that fails after the deadline is reported
    // as late.
    if (late)
      if (auto e = late()) return tl::unexpected(std::move(*e));
    if (!n) return tl::unexpected(UpdateError(NetFailure{NetFailure::Transport{n.error()}}));
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  reader.reset();
  if (out.size() > limit)
    return tl::unexpected(UpdateError(update_error::TooLarge{std::string(what), out.size(), limit}));
  return out;
}

}  // namespace

tl::expected<std::string, UpdateError> read_limited(std::unique_ptr<ByteReader> reader, std::uint64_t limit,
                                                    std::string_view what) {
  return read_bounded(std::move(reader), limit, what, {});
}

fs::path Updater::staged_manifest_path() const {
  return state_dir / "staged-manifest.v1.json";
}
fs::path Updater::staged_signature_path() const {
  return state_dir / "staged-manifest.v1.json.sig";
}
// The name depends on the version, and startup accepts a marker from the environment only if it
// equals this path for the running version.
fs::path Updater::confirm_path(const Version& version) const {
  return state_dir / ("started-" + version.to_string());
}

// Answers from the remembered maximum, so it works without a network. Running exactly the minimum
// is enough: with 1.3.0 required, 1.3.0 gives nothing and 1.2.0 gives 1.3.0.
std::optional<Version> Updater::required_min_version() const {
  const auto seen = state::read_seen(state_dir);
  if (seen.max_min_supported && *seen.max_min_supported > current_version) return seen.max_min_supported;
  return std::nullopt;
}

// Really creates a file, because permission bits alone would not reveal a read-only file system.
// The probe is removed at once.
tl::expected<void, std::string> Updater::check_install_dir_writable() const {
  const fs::path folder = program_path.parent_path();
  if (folder.empty()) return tl::unexpected(std::string("у пути программы нет каталога"));
  const fs::path probe = folder / fmt::format(".wj-write-test-{}", ::getpid());
  // O_EXCL refuses a name that already exists, so no existing file is opened and then deleted as
  // the probe.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return tl::unexpected(fmt::format("нет права записи в каталог программы {}: {}", folder.string(),
                                      os_error_text(std::error_code(err, std::system_category()))));
  }
  ::unlink(probe.c_str());
  ::close(fd);
  return {};
}

namespace {

// A manifest or signature: the whole request, body included, within the updater's deadline, so
// that a server trickling a byte at a time cannot hold the update thread for hours.
tl::expected<std::string, UpdateError> fetch_small(const Updater& u, Fetch& fetcher, const std::string& url,
                                                   std::uint64_t limit, std::string_view what) {
  // The updater's own clock decides whether the answer is late; the fetcher gets the same span as
  // a point on the steady clock, to end its waiting by itself.
  const auto limit_at = u.monotonic() + u.fetch_deadline;
  auto late = [&]() -> std::optional<UpdateError> {
    if (u.monotonic() < limit_at) return std::nullopt;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(u.fetch_deadline).count();
    return UpdateError(NetFailure{NetFailure::Transport{fmt::format("ответ не уложился в {} с", secs)}});
  };
  auto answer = fetcher.get_until(url, 0, std::chrono::steady_clock::now() + u.fetch_deadline);
  // Comes before the answer is examined, so a request that fails after the deadline is reported as
  // late, whatever its own error was.
  if (auto e = late()) return tl::unexpected(std::move(*e));
  if (!answer) return tl::unexpected(UpdateError(NetFailure::from(answer.error())));
  // Only 200 carries the whole file; other success codes are refused too.
  if (answer->status != 200)
    return tl::unexpected(UpdateError(NetFailure{NetFailure::HttpStatus{answer->status}}));
  return read_bounded(std::move(answer->body), limit, what, late);
}

}  // namespace

// Asks the server and returns the verdict; nothing is downloaded beyond the manifest and its
// signature.
tl::expected<CheckOutcome, UpdateError> Updater::check(Fetch& fetcher) const {
  // The manifest is read completely before the signature is asked for.
  auto manifest = fetch_small(*this, fetcher, base_url + "manifest.v1.json", kManifestLimit, "манифест");
  if (!manifest) return tl::unexpected(manifest.error());
  auto signature = fetch_small(*this, fetcher, base_url + "manifest.v1.json.sig", kSignatureLimit, "подпись");
  if (!signature) return tl::unexpected(signature.error());

  wj_release::Manifest accepted;
  auto outcome = validate_keeping(*manifest, wj_release::utf8_lossy(*signature), accepted);
  // A refused manifest returns here and leaves the remembered maxima as they were. If recording an
  // accepted one fails, the error replaces the outcome and no release is offered.
  if (!outcome) return outcome;
  // Every accepted manifest raises the remembered maxima, also when it brings nothing newer.
  if (auto ok =
          state::record_seen(state_dir, accepted.version, accepted.published_at, accepted.min_supported);
      !ok)
    return tl::unexpected(UpdateError(ok.error()));
  return outcome;
}

// The same judgement without recording anything: the accepted manifest is dropped.
tl::expected<CheckOutcome, UpdateError> Updater::validate(std::string_view manifest_bytes,
                                                          std::string_view signature) const {
  wj_release::Manifest ignored;
  return validate_keeping(manifest_bytes, signature, ignored);
}

tl::expected<CheckOutcome, UpdateError> Updater::validate_keeping(std::string_view manifest_bytes,
                                                                  std::string_view signature,
                                                                  wj_release::Manifest& accepted) const {
  // Comes first because the fields below mean nothing until the signature over these exact bytes
  // holds.
  auto manifest = wj_release::verify_manifest(manifest_bytes, signature, publisher_keys);
  if (!manifest) return tl::unexpected(UpdateError(update_error::ManifestRejected{manifest.error()}));
  const auto& m = *manifest;

  if (!(m.channel == channel))
    return tl::unexpected(UpdateError(update_error::ChannelMismatch{m.channel, channel}));

  // Read once, so expiry and ban are judged at the same moment. A manifest is still valid at the
  // very instant it expires.
  const OffsetTime now = clock();
  if (now > m.expires_at)
    return tl::unexpected(UpdateError(update_error::Expired{m.expires_at.to_rfc3339().value_or("")}));

  // Going back behind something already seen is refused, so an old but correctly signed manifest
  // cannot be served again. Equal values pass, since the same manifest is fetched at each check
  // until a new one appears.
  const auto seen = state::read_seen(state_dir);
  if (seen.max_version && m.version < *seen.max_version)
    return tl::unexpected(
        UpdateError(update_error::Replay{fmt::format("версия {}", seen.max_version->to_string())}));
  if (seen.max_published_at && m.published_at < *seen.max_published_at)
    return tl::unexpected(UpdateError(update_error::Replay{
        fmt::format("опубликован {}", seen.max_published_at->to_rfc3339().value_or(""))}));

  if (m.version < current_version)
    return tl::unexpected(UpdateError(update_error::NotNewer{m.version, current_version}));
  // Nothing to install, so the artifact is not looked at; the manifest still counts as accepted
  // and its minimum version gets remembered.
  if (m.version == current_version) {
    accepted = m;
    return NothingNewer{};
  }

  const wj_release::Artifact* artifact = m.artifact_for(platform);
  if (!artifact) return tl::unexpected(UpdateError(update_error::NoArtifact{platform}));
  if (state::is_banned(state_dir, m.version, artifact->sha256, now))
    return tl::unexpected(UpdateError(update_error::Banned{m.version}));
  // The declared size is refused here, before any of the artifact is downloaded.
  if (artifact->size > max_artifact_size)
    return tl::unexpected(UpdateError(update_error::TooLarge{"артефакт", artifact->size, max_artifact_size}));

  // Set only after the last check, so a manifest refused for its platform, ban or size does not
  // raise the maxima.
  accepted = m;
  // Keeps the manifest as the bytes that were verified: written out anew from its fields, it might
  // no longer match the signature.
  Release release{m, *artifact, std::string(manifest_bytes), std::string(signature)};
  return release;
}

}  // namespace wj_updater
