// Media signalling over the API: a voice session's offer goes to the service, its answer and the room's
// media map come back.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wj_core/api.hpp"
#include "wj_media/config.hpp"
#include "wj_proto/records.hpp"

namespace wj_core::media {

// The service's media map entries as the media engine's map entries, in the same order.
std::vector<wj_media::MapEntry> to_map(const std::vector<wj_proto::MediaMapEntry>& entries);

// One per voice session; shared by the engine and the session, used for every (re)negotiation.
class ApiSignaling final : public wj_media::Signaling {
 public:
  ApiSignaling(Api api, std::optional<wj_proto::Secret> token, wj_proto::RoomId room,
               wj_proto::ConnectionId connection, bool red)
      : api_(std::move(api)), token_(std::move(token)), room_(room), connection_(connection), red_(red) {}

  // POST "/v1/rooms/{room}/media"; failures come back as text. Keep this object alive until it finishes.
  boost::asio::awaitable<tl::expected<wj_media::SignalingAnswer, wj_media::SignalingError>> exchange(
      std::string offer) override;

  // The gateway connection the room was joined with; later exchanges send it.
  void set_connection(wj_proto::ConnectionId id);

 private:
  Api api_;
  std::optional<wj_proto::Secret> token_;
  wj_proto::RoomId room_;
  std::mutex m_;
  wj_proto::ConnectionId connection_;
  bool red_;
};

}  // namespace wj_core::media
