/*
 * Decides whether a manifest was signed by one of the publisher keys, and holds the checks around
 * that decision. verify_manifest tests the signature over the raw bytes and hands them to
 * parse_manifest only after a key has matched. parse_public_key runs the point check that
 * ed25519::verify requires beforehand. sha256_file writes its digest in the same lower-case hex
 * that a manifest must use, so the two can be compared as text.
 */
#include "wj_release/release.hpp"

#include "ed25519.hpp"
#include "wj_release/text.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace wj_release {

// Builds a PublisherKey from bare bytes. It checks nothing itself, so a caller must have got
// PointCheck::Ok for them first.
struct PublisherKeyAccess {
  static PublisherKey make(const std::array<std::uint8_t, 32>& b) { return PublisherKey(b); }
};

tl::expected<Channel, std::string> Channel::from_str(std::string_view text) {
  if (text == "test") return Channel(Test);
  if (text == "stable") return Channel(Stable);
  return tl::unexpected(fmt::format("неизвестный канал «{}» (test | stable)", text));
}

// Takes the first entry on an exact, case-sensitive match. The pointer leads into artifacts, so it
// lasts no longer than that vector's storage.
const Artifact* Manifest::artifact_for(std::string_view platform) const {
  for (const auto& a : artifacts)
    if (a.platform == platform) return &a;
  return nullptr;
}

std::string ReleaseError::to_string() const {
  switch (kind) {
    case Kind::NoPublisherKeys:
      return "не задано ни одного открытого ключа издателя";
    case Kind::BadSignatureEncoding:
      return "подпись не в base64 или не 64 байта";
    case Kind::NoMatchingKey:
      return "подпись не подходит ни к одному ключу издателя";
    case Kind::Parse:
      return fmt::format("манифест не разбирается: {}", detail);
    case Kind::UnknownFormat:
      return fmt::format("неизвестный формат манифеста {} (поддерживается 1)", number);
    case Kind::BadArtifact:
      return fmt::format("неверный артефакт в манифесте: {}", detail);
    case Kind::BadKey:
      return fmt::format("неверный ключ: {}", detail);
  }
  return {};
}

// Splits at slashes and accepts segments of plain ASCII characters. Since ':', '%' and '?' are
// outside the set, a scheme, an escape or a query cannot get in.
bool is_relative_url(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    const auto segment =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment stands for a leading, trailing or doubled slash: "a/" yields "a" and then
    // "".
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

tl::expected<void, ReleaseError> verify_signature(std::span<const std::uint8_t> message,
                                                  std::string_view signature_text,
                                                  std::span<const PublisherKey> keys) {
  // Reported apart from NoMatchingKey, and before the signature text is looked at.
  if (keys.empty()) return tl::unexpected(ReleaseError{ReleaseError::Kind::NoPublisherKeys, {}});
  const auto sig = base64_decode(trim_unicode_space(signature_text));
  if (!sig || sig->size() != 64)
    return tl::unexpected(ReleaseError{ReleaseError::Kind::BadSignatureEncoding, {}});
  const std::span<const std::uint8_t, 64> sig64(sig->data(), 64);
  // One matching key is enough, so several publisher keys can be in use side by side.
  for (const auto& key : keys)
    if (ed25519::verify(key.bytes(), message, sig64)) return {};
  return tl::unexpected(ReleaseError{ReleaseError::Kind::NoMatchingKey, {}});
}

tl::expected<Manifest, ReleaseError> verify_manifest(std::string_view manifest_bytes,
                                                     std::string_view signature_text,
                                                     std::span<const PublisherKey> keys) {
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(manifest_bytes.data()),
                                              manifest_bytes.size());
  // Parsing comes second so that bytes without a matching signature do not reach the JSON reader;
  // a text that is both broken and wrongly signed reports the signature error.
  if (auto ok = verify_signature(message, signature_text, keys); !ok) return tl::unexpected(ok.error());
  return parse_manifest(manifest_bytes);
}

tl::expected<PublisherKey, ReleaseError> parse_public_key(std::string_view text) {
  auto bad = [](const char* why) { return tl::unexpected(ReleaseError{ReleaseError::Kind::BadKey, why}); };
  const auto raw = base64_decode(trim_unicode_space(text));
  if (!raw) return bad("открытый ключ не в base64");
  // Must precede the copy, which writes as many bytes as were decoded into an array of 32.
  if (raw->size() != 32) return bad("открытый ключ не 32 байта");
  std::array<std::uint8_t, 32> bytes;
  std::copy(raw->begin(), raw->end(), bytes.begin());
  switch (ed25519::check_point(bytes)) {
    case ed25519::PointCheck::NotAPoint:
      return bad("не точка кривой Ed25519");
    case ed25519::PointCheck::SmallOrder:
      return bad("слабый ключ (малый порядок)");
    case ed25519::PointCheck::Ok:
      break;
  }
  return PublisherKeyAccess::make(bytes);
}

tl::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return tl::unexpected(std::make_error_code(std::errc::not_enough_memory));
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // The error code is built before closer runs, so close() cannot overwrite errno first.
    if (n < 0) return tl::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
    // Counted from the bytes read for hashing, so size and digest describe the same data even if
    // the file grows meanwhile.
    size += static_cast<std::uint64_t>(n);
  }
  std::array<std::uint8_t, 32> digest;
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  return FileDigest{size, hex(digest)};
}

}  // namespace wj_release
