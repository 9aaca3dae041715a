/*
 * Sends a media offer to the server and turns the reply into either the media library's answer or
 * one error text. set_connection and exchange share the connection id under a mutex; an exchange
 * that has already read the id keeps it even if a new one is set meanwhile.
 */
#include "wj_core/media.hpp"

#include <fmt/format.h>

namespace wj_core::media {

std::vector<wj_media::MapEntry> to_map(const std::vector<wj_proto::MediaMapEntry>& entries) {
  std::vector<wj_media::MapEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(wj_media::MapEntry{e.user_id.to_string(), e.mid});
  return out;
}

void ApiSignaling::set_connection(wj_proto::ConnectionId id) {
  std::lock_guard lock(m_);
  connection_ = id;
}

boost::asio::awaitable<tl::expected<wj_media::SignalingAnswer, wj_media::SignalingError>>
ApiSignaling::exchange(std::string offer) {
  using Result = tl::expected<wj_media::SignalingAnswer, wj_media::SignalingError>;
  wj_proto::ConnectionId connection;
  {
    // The lock ends before the co_await below: a mutex held across a suspension would block
    // set_connection for the whole request.
    std::lock_guard lock(m_);
    connection = connection_;
  }
  const Api api = api_;
  const auto token = token_;
  // Null stands for no token; otherwise it points into the local copy, which the coroutine frame
  // keeps alive until the request ends.
  const wj_proto::Secret* token_ptr = nullptr;
  if (token) token_ptr = &*token;
  wj_proto::MediaRequest body{connection, std::move(offer), red_};
  const wj_proto::RoomId room = room_;
  // g++ 12 mishandles temporaries inside co_await expressions: the operands are named locals.
  auto answer = co_await requests::media(api, token_ptr, room, std::move(body));
  if (!answer) {
    if (auto* n = std::get_if<ApiFailure::Network>(&answer.error().v)) {
      co_return Result(tl::unexpect, wj_media::SignalingError{fmt::format("сеть: {}", n->text)});
    }
    const auto& s = std::get<ApiFailure::Server>(answer.error().v);
    const auto code =
        s.code ? fmt::format("Some({})", wj_proto::error_code_name(*s.code)) : std::string("None");
    co_return Result(tl::unexpect,
                     wj_media::SignalingError{fmt::format("сервер ответил {} ({})", s.status, code)});
  }
  // Success can still come without a body, so this test must precede the double dereference.
  if (!*answer) co_return Result(tl::unexpect, wj_media::SignalingError{"пустой ответ media"});
  auto& response = **answer;
  co_return wj_media::SignalingAnswer{
      std::move(response.answer_sdp),
      wj_media::MediaMap{to_map(response.participant_map), response.participant_map_version}};
}

}  // namespace wj_core::media
