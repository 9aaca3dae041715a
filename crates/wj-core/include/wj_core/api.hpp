// The HTTP API client: JSON over the pinned HTTPS agent, a bearer token per call, typed failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "wj_proto/json.hpp"
#include "wj_proto/records.hpp"
#include "wj_proto/secret.hpp"
#include "wj_updater/net.hpp"

namespace wj_core {

// An untyped JSON value whose object keys keep their insertion order.
using Json = nlohmann::ordered_json;

enum class Method : std::uint8_t { Get, Post, Patch, Delete };

struct ApiFailure {
  // The exchange gave no usable answer.
  struct Network {
    std::string text;
  };
  // An answer with status 400 or more, or a redirect, which is never followed.
  struct Server {
    std::uint16_t status = 0;
    std::optional<wj_proto::ErrorCode> code;
    std::optional<std::uint32_t> retry_after_secs;
  };
  std::variant<Network, Server> v;

  // "Network(\"…\")" or "Server { status: 429, code: Some(RateLimited), retry_after_secs: Some(30) }"
  std::string debug() const;
};

// Success carries the answer, or nothing when the body was empty or only white space.
template <class T>
using ApiResult = tl::expected<std::optional<T>, ApiFailure>;

// The "Retry-After" value as whole seconds: optional "+", decimal digits, at most 2^32-1, blanks around.
std::optional<std::uint32_t> parse_retry_after(std::string_view value);

class Api {
 public:
  // Runs one blocking job on the runtime's pool for blocking work.
  using Blocking = std::function<void(std::function<void()>)>;

  Api(std::string base, wj_updater::Agent agent, Blocking blocking)
      : base_(std::move(base)), agent_(std::move(agent)), blocking_(std::move(blocking)) {}

  const std::string& base() const { return base_; }
  const wj_updater::Agent& agent() const { return agent_; }

  // The blocking exchange: `base + path`, the body as finished JSON text. Success is the answer's text,
  // or nothing when it is empty or only white space.
  tl::expected<std::optional<std::string>, ApiFailure> call_blocking(Method method, std::string_view path,
                                                                     const wj_proto::Secret* token,
                                                                     std::optional<std::string> body) const;

  // Writes the body, runs the exchange on the blocking pool and reads the answer as `Answer` (a record of
  // the protocol, or Json). `Body` is std::nullopt_t, Json or wj_proto::MediaRequest.
  template <class Answer, class Body = std::nullopt_t>
  boost::asio::awaitable<ApiResult<Answer>> call(Method method, std::string path,
                                                 const wj_proto::Secret* token,
                                                 const Body& body = std::nullopt) const {
    auto text = write_body(body);
    if (!text) co_return tl::unexpected(ApiFailure{ApiFailure::Network{std::move(text.error())}});
    std::optional<std::string> body_text = std::move(*text);
    auto answer = co_await exchange(method, std::move(path), token, std::move(body_text));
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    if (!*answer) co_return std::optional<Answer>();
    auto parsed = read_answer<Answer>(**answer);
    if (!parsed)
      co_return tl::unexpected(ApiFailure{ApiFailure::Network{"ответ не разбирается: " + parsed.error()}});
    co_return std::optional<Answer>(std::move(*parsed));
  }

 private:
  using Raw = tl::expected<std::optional<std::string>, ApiFailure>;

  static tl::expected<std::optional<std::string>, std::string> write_body(std::nullopt_t) {
    return std::nullopt;
  }
  static tl::expected<std::optional<std::string>, std::string> write_body(const Json& body);
  static tl::expected<std::optional<std::string>, std::string> write_body(const wj_proto::MediaRequest& body);

  template <class T>
  static tl::expected<T, std::string> read_answer(const std::string& text) {
    if constexpr (std::is_same_v<T, Json>) {
      return read_json(text);
    } else {
      return wj_proto::json::read_text<T>(text);
    }
  }
  static tl::expected<Json, std::string> read_json(const std::string& text);

  boost::asio::awaitable<Raw> exchange(Method method, std::string path, const wj_proto::Secret* token,
                                       std::optional<std::string> body) const;

  std::string base_;
  wj_updater::Agent agent_;
  Blocking blocking_;
};

// Every request of the catalogue, with its body written as the service expects it.
namespace requests {

using Token = const wj_proto::Secret*;
template <class T>
using Call = boost::asio::awaitable<ApiResult<T>>;

Call<wj_proto::LoginResponse> login(const Api& api, std::string login, wj_proto::Secret password,
                                    std::optional<std::string> device_label);
Call<wj_proto::RegisterResponse> register_account(const Api& api, wj_proto::Secret invite_code,
                                                  std::string login, wj_proto::Secret password,
                                                  std::optional<std::string> display_name,
                                                  std::optional<std::string> device_label);
Call<wj_proto::ResetPasswordResponse> reset_password(const Api& api, Token token, std::string login,
                                                     wj_proto::Secret recovery_code,
                                                     wj_proto::Secret new_password);
Call<Json> logout(const Api& api, Token token);
Call<Json> change_password(const Api& api, Token token, wj_proto::Secret current_password,
                           wj_proto::Secret new_password);
Call<wj_proto::MeResponse> set_display_name(const Api& api, Token token, std::string display_name);
Call<wj_proto::SessionsResponse> sessions(const Api& api, Token token);
Call<Json> revoke_session(const Api& api, Token token, wj_proto::Uuid session_id);
Call<wj_proto::InvitesResponse> invites(const Api& api, Token token);
Call<Json> friend_request(const Api& api, Token token, std::string login);  // blanks around the login dropped
Call<Json> friend_accept(const Api& api, Token token, wj_proto::FriendRequestId id);
Call<Json> friend_decline(const Api& api, Token token, wj_proto::FriendRequestId id);
Call<Json> friend_cancel(const Api& api, Token token, wj_proto::FriendRequestId id);
Call<Json> friend_remove(const Api& api, Token token, wj_proto::UserId user);
Call<wj_proto::Guild> guild_create(const Api& api, Token token, std::string name);
Call<Json> guild_delete(const Api& api, Token token, wj_proto::GuildId guild);
Call<Json> guild_invite(const Api& api, Token token, wj_proto::GuildId guild, wj_proto::UserId user);
Call<Json> guild_kick(const Api& api, Token token, wj_proto::GuildId guild, wj_proto::UserId user);
Call<Json> guild_leave(const Api& api, Token token, wj_proto::GuildId guild);
Call<wj_proto::Room> room_create(const Api& api, Token token, wj_proto::GuildId guild, std::string name);
Call<Json> room_rename(const Api& api, Token token, wj_proto::RoomId room, std::string name);
Call<Json> room_delete(const Api& api, Token token, wj_proto::RoomId room);
Call<Json> room_join(const Api& api, Token token, wj_proto::RoomId room, wj_proto::ConnectionId connection);
Call<Json> room_leave(const Api& api, Token token, wj_proto::RoomId room);
Call<Json> voice_state(const Api& api, Token token, wj_proto::RoomId room, bool mic_muted, bool deafened);
Call<wj_proto::MediaResponse> media(const Api& api, Token token, wj_proto::RoomId room,
                                    wj_proto::MediaRequest body);
Call<Json> send_diag(const Api& api, Token token, Json report);

}  // namespace requests
}  // namespace wj_core
