/*
 * Gathers the updater's failures into UpdateError, a variant with one alternative per kind of
 * failure, most of them carrying the values that describe it. NetFailure does the same on a
 * smaller scale for requests and travels inside the Network alternative. Code can branch on the
 * kind or show the text from to_string().
 */
#pragma once

#include "wj_updater/net.hpp"
#include "wj_updater/os_error.hpp"

#include <wj_release/release.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace wj_updater {

// Why a request to the update server gave no usable answer.
struct NetFailure {
  struct InsecureUrl {
    std::string url;
  };
  struct HttpStatus {
    std::uint16_t status = 0;
  };
  struct Transport {
    std::string text;
  };
  std::variant<InsecureUrl, HttpStatus, Transport> v;

  static NetFailure from(const FetchError& e);
  std::string to_string() const;
};

namespace update_error {
struct Network {
  NetFailure failure;
};
struct ManifestRejected {
  wj_release::ReleaseError error;
};
struct ChannelMismatch {
  wj_release::Channel manifest;
  wj_release::Channel client;
};
struct NotNewer {
  wj_release::Version manifest;
  wj_release::Version current;
};
struct Banned {
  wj_release::Version version;
};
struct Replay {
  std::string seen;
};
struct Expired {
  std::string expires_at;
};
struct BudgetExceeded {
  std::uint64_t seconds = 0;
};
struct Busy {};
struct NoArtifact {
  std::string platform;
};
struct TooLarge {
  std::string what;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
};
struct SizeMismatch {
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
};
struct HashMismatch {};
struct TooManyAttempts {
  std::uint32_t requests = 0;
};
struct StartFailed {
  std::string reason;
};
struct Files {
  std::string text;
};
}  // namespace update_error

// Every failure of the updater, with its finished Russian text.
struct UpdateError {
  using Variant =
      std::variant<update_error::Network, update_error::ManifestRejected, update_error::ChannelMismatch,
                   update_error::NotNewer, update_error::Banned, update_error::Replay, update_error::Expired,
                   update_error::BudgetExceeded, update_error::Busy, update_error::NoArtifact,
                   update_error::TooLarge, update_error::SizeMismatch, update_error::HashMismatch,
                   update_error::TooManyAttempts, update_error::StartFailed, update_error::Files>;
  Variant v;

  // Not explicit, so a function returning UpdateError can simply return an alternative such as
  // update_error::Busy{}. OsError and NetFailure are not alternatives themselves; the two
  // overloads below wrap them and win over this template when the match is equally good.
  template <class T>
  UpdateError(T value) : v(std::move(value)) {}
  // Keeps just the text, so the original system error cannot be recovered from the result.
  UpdateError(const OsError& e) : v(update_error::Files{e.to_string()}) {}
  UpdateError(NetFailure f) : v(update_error::Network{std::move(f)}) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    // Throws std::bad_variant_access if another alternative is held, so ask is<T>() first. The
    // reference points into this object and lives no longer than it.
    return std::get<T>(v);
  }

  std::string to_string() const;
};

}  // namespace wj_updater
