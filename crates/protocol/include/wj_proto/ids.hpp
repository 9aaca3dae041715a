// Identifiers: UUIDs carried as text, one distinct type per kind of thing they name.
#pragma once

#include <compare>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "wj_proto/json.hpp"

namespace wj_proto {

using Uuid = boost::uuids::uuid;

// Accepts the hyphenated form (36), 32 bare hex digits, the hyphenated form in braces (38) and the
// "urn:uuid:" form (45, prefix in any case); hex digits in either case. Anything else is refused.
std::optional<Uuid> parse_uuid(std::string_view text);
// The 36-character hyphenated lower-case form.
std::string uuid_text(const Uuid& u);
void append_uuid_text(std::string& out, const Uuid& u);

inline std::strong_ordering compare_uuid(const Uuid& a, const Uuid& b) {
  const int c = std::memcmp(a.data, b.data, 16);
  return c < 0   ? std::strong_ordering::less
         : c > 0 ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

template <class Tag>
struct Id {
  Uuid value{};

  static std::optional<Id> parse(std::string_view text) {
    auto u = parse_uuid(text);
    if (!u) return std::nullopt;
    return Id{*u};
  }
  std::string to_string() const { return uuid_text(value); }

  friend bool operator==(const Id& a, const Id& b) { return a.value == b.value; }
  friend std::strong_ordering operator<=>(const Id& a, const Id& b) { return compare_uuid(a.value, b.value); }
};

struct UserIdTag {
  static constexpr std::string_view name = "UserId";
};
struct GuildIdTag {
  static constexpr std::string_view name = "GuildId";
};
struct RoomIdTag {
  static constexpr std::string_view name = "RoomId";
};
struct FriendRequestIdTag {
  static constexpr std::string_view name = "FriendRequestId";
};
struct ConnectionIdTag {
  static constexpr std::string_view name = "ConnectionId";
};

using UserId = Id<UserIdTag>;
using GuildId = Id<GuildIdTag>;
using RoomId = Id<RoomIdTag>;
using FriendRequestId = Id<FriendRequestIdTag>;
using ConnectionId = Id<ConnectionIdTag>;

std::size_t hash_uuid(const Uuid& u) noexcept;

}  // namespace wj_proto

template <class Tag>
struct std::hash<wj_proto::Id<Tag>> {
  std::size_t operator()(const wj_proto::Id<Tag>& id) const noexcept { return wj_proto::hash_uuid(id.value); }
};

namespace wj_proto::json {

bool read_uuid(Ctx& ctx, std::uint32_t idx, Uuid& out);

template <>
struct Reader<Uuid> {
  static bool read(Ctx& ctx, std::uint32_t idx, Uuid& out) { return read_uuid(ctx, idx, out); }
};

template <class Tag>
struct Reader<Id<Tag>> {
  static bool read(Ctx& ctx, std::uint32_t idx, Id<Tag>& out) { return read_uuid(ctx, idx, out.value); }
};

// An identifier as a JSON string value.
template <class Tag>
void append_id(std::string& out, const Id<Tag>& id) {
  out += '"';
  append_uuid_text(out, id.value);
  out += '"';
}

}  // namespace wj_proto::json
