#pragma once

// Readers of the strict JSON reader for the value types of this library, shared with the
// updater's state files.

#include "wj_release/release.hpp"
#include "wj_release/time.hpp"
#include "wj_release/version.hpp"

#include <wj_proto/json.hpp>

namespace wj_proto::json {

template <>
struct Reader<wj_release::Version> {
  static bool read(Ctx& ctx, std::uint32_t idx, wj_release::Version& out);
};

template <>
struct Reader<wj_release::OffsetTime> {
  static bool read(Ctx& ctx, std::uint32_t idx, wj_release::OffsetTime& out);
};

template <>
struct Reader<wj_release::Channel> {
  static bool read(Ctx& ctx, std::uint32_t idx, wj_release::Channel& out);
};

template <>
struct Record<wj_release::Artifact> {
  static constexpr std::string_view name = "Artifact";
  static constexpr bool debug = false;
  static constexpr auto fields = std::make_tuple(
      field("platform", &wj_release::Artifact::platform), field("url", &wj_release::Artifact::url),
      field("size", &wj_release::Artifact::size), field("sha256", &wj_release::Artifact::sha256));
};

template <>
struct Record<wj_release::Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr bool debug = false;
  static constexpr auto fields = std::make_tuple(
      field("format", &wj_release::Manifest::format), field("channel", &wj_release::Manifest::channel),
      field("version", &wj_release::Manifest::version),
      field("published_at", &wj_release::Manifest::published_at),
      field("expires_at", &wj_release::Manifest::expires_at),
      field("min_supported", &wj_release::Manifest::min_supported),
      field("notes", &wj_release::Manifest::notes), field("artifacts", &wj_release::Manifest::artifacts));
};

}  // namespace wj_proto::json

namespace wj_release {

// Writes t as a JSON string in RFC 3339 form; fails (writing nothing) outside the years 0..9999.
tl::expected<void, std::string> append_time(std::string& out, const OffsetTime& t);

}  // namespace wj_release
