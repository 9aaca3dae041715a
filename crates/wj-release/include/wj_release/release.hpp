#pragma once

#include "wj_release/time.hpp"
#include "wj_release/version.hpp"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace wj_release {

class Channel {
 public:
  enum Value : std::uint8_t { Test, Stable };

  constexpr Channel(Value v = Test) : value_(v) {}
  static tl::expected<Channel, std::string> from_str(std::string_view text);

  std::string_view text() const { return value_ == Test ? "test" : "stable"; }
  Value value() const { return value_; }
  friend bool operator==(Channel a, Channel b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// An Ed25519 public key that decodes to a curve point of large order; only
// parse_public_key makes one.
class PublisherKey {
 public:
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  friend struct PublisherKeyAccess;
  explicit PublisherKey(const std::array<std::uint8_t, 32>& b) : bytes_(b) {}
  std::array<std::uint8_t, 32> bytes_;
};

struct Artifact {
  std::string platform;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::uint32_t format = 0;
  Channel channel;
  Version version;
  OffsetTime published_at;
  OffsetTime expires_at;
  Version min_supported;
  std::string notes;
  std::vector<Artifact> artifacts;

  // The first artifact for the platform, compared byte for byte; null when there is none.
  const Artifact* artifact_for(std::string_view platform) const;
};

struct ReleaseError {
  enum class Kind : std::uint8_t {
    NoPublisherKeys,
    BadSignatureEncoding,
    NoMatchingKey,
    Parse,
    UnknownFormat,
    BadArtifact,
    BadKey,
  };
  Kind kind;
  std::string detail;        // Parse, BadArtifact, BadKey
  std::uint64_t number = 0;  // UnknownFormat

  std::string to_string() const;
  friend bool operator==(const ReleaseError&, const ReleaseError&) = default;
};

tl::expected<Manifest, ReleaseError> parse_manifest(std::string_view bytes);

bool is_relative_url(std::string_view text);

tl::expected<void, ReleaseError> verify_signature(std::span<const std::uint8_t> message,
                                                  std::string_view signature_text,
                                                  std::span<const PublisherKey> keys);

// The signature is checked before a single byte of the manifest is parsed.
tl::expected<Manifest, ReleaseError> verify_manifest(std::string_view manifest_bytes,
                                                     std::string_view signature_text,
                                                     std::span<const PublisherKey> keys);

tl::expected<PublisherKey, ReleaseError> parse_public_key(std::string_view text);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal characters
};

// Hashes in 64 KiB blocks; an interrupted read is reported like any other read error.
tl::expected<FileDigest, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace wj_release
