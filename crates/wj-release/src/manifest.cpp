/*
 * Turns manifest JSON into a checked Manifest and writes times back as JSON strings. The text is
 * parsed once and then read twice: first for the format number, then for the full record. In the
 * second read the Reader specialisations hand each string to its type's own parser and report a
 * failure at that token. Artifact digests and URLs are checked afterwards, so their faults come
 * out as BadArtifact and not as Parse.
 */
#include "wj_release/json.hpp"

#include <fmt/format.h>

namespace wj_proto::json {

bool Reader<wj_release::Version>::read(Ctx& ctx, std::uint32_t idx, wj_release::Version& out) {
  const Token& t = ctx.doc.at(idx);
  if (t.kind != Kind::string) return ctx.type_error(idx, "a semantic version string");
  auto v = wj_release::Version::parse(ctx.doc.text(t));
  if (!v) return ctx.fail_at(idx, fmt::format("\"{}\" is not a semantic version", ctx.doc.text(t)));
  out = std::move(*v);
  return true;
}

bool Reader<wj_release::OffsetTime>::read(Ctx& ctx, std::uint32_t idx, wj_release::OffsetTime& out) {
  const Token& t = ctx.doc.at(idx);
  if (t.kind != Kind::string) return ctx.type_error(idx, "an RFC 3339 date-time string");
  auto v = wj_release::OffsetTime::parse(ctx.doc.text(t));
  if (!v) return ctx.fail_at(idx, fmt::format("\"{}\" is not an RFC 3339 date-time", ctx.doc.text(t)));
  out = *v;
  return true;
}

bool Reader<wj_release::Channel>::read(Ctx& ctx, std::uint32_t idx, wj_release::Channel& out) {
  // Passed on for the error report; the matching is done by Channel::from_str, so a new channel
  // has to be added in both places.
  static constexpr std::string_view names[] = {"test", "stable"};
  const Token& t = ctx.doc.at(idx);
  if (t.kind != Kind::string) return ctx.type_error(idx, "variant identifier");
  auto c = wj_release::Channel::from_str(ctx.doc.text(t));
  if (!c) {
    // unknown_variant gets no token index, so the place has to be set beforehand.
    ctx.locate(idx);
    return unknown_variant(ctx, ctx.doc.text(t), names, 2);
  }
  out = *c;
  return true;
}

}  // namespace wj_proto::json

namespace wj_release {
namespace {

struct FormatOnly {
  std::uint32_t format = 0;
};

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Maps a reader failure to a Parse error with the record's name in front, as in "struct Manifest:
// ...".
template <class T>
tl::expected<T, ReleaseError> read_as(std::string_view what, const wj_proto::json::Document& doc,
                                      std::string_view text) {
  auto r = wj_proto::json::read_document_located<T>(doc, text);
  if (!r)
    return tl::unexpected(
        ReleaseError{ReleaseError::Kind::Parse, fmt::format("struct {}: {}", what, r.error())});
  return std::move(*r);
}

}  // namespace
}  // namespace wj_release

namespace wj_proto::json {
// Has to stand before parse_manifest, whose read_as<FormatOnly> call needs this description of the
// record.
template <>
struct Record<wj_release::FormatOnly> {
  static constexpr std::string_view name = "FormatOnly";
  static constexpr bool debug = false;
  static constexpr auto fields = std::make_tuple(field("format", &wj_release::FormatOnly::format));
};
}  // namespace wj_proto::json

namespace wj_release {

// Syntax faults win over the format check, since the whole text is parsed first: {"format":2}
// gives UnknownFormat with number 2, while {"format":2,} gives Parse.
tl::expected<Manifest, ReleaseError> parse_manifest(std::string_view bytes) {
  auto doc = wj_proto::json::Document::parse(bytes);
  if (!doc) return tl::unexpected(ReleaseError{ReleaseError::Kind::Parse, doc.error()});
  // The format is read first and alone, so that a future format may change every other key.
  auto format = read_as<FormatOnly>("FormatOnly", *doc, bytes);
  if (!format) return tl::unexpected(format.error());
  if (format->format != 1)
    return tl::unexpected(ReleaseError{ReleaseError::Kind::UnknownFormat, {}, format->format});
  auto manifest = read_as<Manifest>("Manifest", *doc, bytes);
  if (!manifest) return tl::unexpected(manifest.error());
  // Stops at the first bad artifact and tests its digest before its URL; an empty list passes.
  for (const auto& a : manifest->artifacts) {
    if (!is_lower_hex64(a.sha256))
      return tl::unexpected(
          ReleaseError{ReleaseError::Kind::BadArtifact,
                       fmt::format("{}: sha256 не 64 строчные шестнадцатеричные цифры", a.platform)});
    if (!is_relative_url(a.url))
      return tl::unexpected(ReleaseError{
          ReleaseError::Kind::BadArtifact,
          fmt::format("{}: url «{}» должен быть относительным путём из [A-Za-z0-9._-] без «.» и «..»",
                      a.platform, a.url)});
  }
  return std::move(*manifest);
}

// On failure out is left as it was, because the text is made before anything is appended.
tl::expected<void, std::string> append_time(std::string& out, const OffsetTime& t) {
  auto text = t.to_rfc3339();
  if (!text) return tl::unexpected(text.error());
  wj_proto::json::append_string(out, *text);
  return {};
}

}  // namespace wj_release
