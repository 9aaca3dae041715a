/*
 * Carries the client's HTTP calls to the server and turns each outcome into a value or an
 * `ApiFailure`. The functions in `requests` build a path and, where needed, a JSON body, and await
 * `Api::call`. `exchange` moves the blocking work of `call_blocking` to the blocking pool and
 * waits for its answer on a channel, so the awaiting coroutine does not hold up its executor.
 * Failures travel as values: either `Network` with a text, or `Server` with the status and
 * whatever the error answer told.
 */
#include "wj_core/api.hpp"

#include <cctype>

#include <fmt/format.h>

#include "wj_proto/debug.hpp"
#include "wj_proto/ids.hpp"

namespace wj_core {

namespace asio = boost::asio;

namespace {

// Answer bodies are read whole into memory; anything longer is refused.
constexpr std::size_t kMaxAnswer = 10 << 20;

// Unlike `std::isspace` this ignores the locale and takes a negative char without undefined
// behaviour.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which has to outlive it. Serves both the Retry-After
// value and the test for a blank answer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the length of a sequence from its lead byte, gathers the code point from the bytes that
// follow and then checks its range. C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes; C0 80 gives 0,
// which is too small for two bytes, and fails. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte with no lead byte, or a byte from 0xF8 up, cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF are not UTF-8
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

const char* method_text(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

ApiFailure network(std::string text) {
  return ApiFailure{ApiFailure::Network{std::move(text)}};
}

}  // namespace

// Network text goes out quoted, and fields without a value print as None, for example "Server {
// status: 429, code: None, retry_after_secs: Some(5) }".
std::string ApiFailure::debug() const {
  if (auto* n = std::get_if<Network>(&v)) {
    std::string out = "Network(";
    wj_proto::debug_append_quoted(out, n->text);
    return out + ")";
  }
  const auto& s = std::get<Server>(v);
  return fmt::format(
      "Server {{ status: {}, code: {}, retry_after_secs: {} }}", s.status,
      s.code ? fmt::format("Some({})", wj_proto::error_code_name(*s.code)) : std::string("None"),
      s.retry_after_secs ? fmt::format("Some({})", *s.retry_after_secs) : std::string("None"));
}

// Understands only the form in seconds: " +120 " gives 120, while the date form of the header, a
// minus sign or an empty value gives nothing.
std::optional<std::uint32_t> parse_retry_after(std::string_view value) {
  value = trim(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so `n` stays below 2^32 before the next multiplication and cannot
    // wrap. 4294967295 is accepted, 4294967296 is not.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// An exception from `dump()` becomes an error text here, so a body that cannot be written reaches
// the caller as a value.
tl::expected<std::optional<std::string>, std::string> Api::write_body(const Json& body) {
  try {
    return body.dump();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// Overload resolution picks this for a media request, whose writer reports failure by value and
// needs no try block.
tl::expected<std::optional<std::string>, std::string> Api::write_body(const wj_proto::MediaRequest& body) {
  return wj_proto::write_media_request(body);
}

// Empty text is a parse error here; `call_blocking` marks a blank answer with an empty optional
// instead of passing it on as text.
tl::expected<Json, std::string> Api::read_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// Holds the calling thread until the answer has been read, which is why `exchange` runs it on the
// blocking pool. Success is the answer's text, or an empty optional for a blank answer; everything
// else is an `ApiFailure`. A null `token` sends no Authorization header.
tl::expected<std::optional<std::string>, ApiFailure> Api::call_blocking(
    Method method, std::string_view path, const wj_proto::Secret* token,
    std::optional<std::string> body) const {
  wj_updater::HttpRequest request;
  request.method = method_text(method);
  // The two are joined with nothing between them. The paths in `requests` start with "/", so a
  // base that ended in "/" would give "//v1".
  request.url = base_ + std::string(path);
  if (token) {
    // The token comes from the server; a line break in it would smuggle headers into the request.
    for (unsigned char c : token->expose())
      if (c < 0x20 || c == 0x7f) return tl::unexpected(network("токен сеанса содержит недопустимые символы"));
    request.headers.emplace_back("Authorization", "Bearer " + token->expose());
  }
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }

  auto answer = agent_.call(std::move(request));
  if (!answer) {
    // A transport error has no response to look at, so it must be sorted out before `err.response`
    // is dereferenced below.
    auto& err = answer.error();
    if (err.kind == wj_updater::HttpError::Kind::Transport)
      return tl::unexpected(network(std::move(err.text)));
    auto& response = *err.response;
    // The status alone makes this a `Server` failure; the code and the delay are extras. If the
    // header is malformed, or the body is too long or not the expected JSON, the field stays empty
    // and the status is still reported.
    ApiFailure::Server server{response.status, std::nullopt, std::nullopt};
    if (auto ra = response.header("Retry-After")) server.retry_after_secs = parse_retry_after(*ra);
    if (auto text = wj_updater::read_all(*response.body, kMaxAnswer)) {
      if (auto parsed = wj_proto::json::read_text<wj_proto::ApiError>(*text)) server.code = parsed->code;
    }
    return tl::unexpected(ApiFailure{server});
  }
  // Redirects are not followed, so the request was not carried out.
  if (answer->status >= 300) return tl::unexpected(ApiFailure{ApiFailure::Server{answer->status, {}, {}}});

  auto text = wj_updater::read_all(*answer->body, kMaxAnswer);
  if (!text) return tl::unexpected(network(std::move(text.error())));
  // Comes before the blank test and the return, so text handed on from here is valid UTF-8.
  if (!valid_utf8(*text)) return tl::unexpected(network("ответ сервера не в кодировке UTF-8"));
  // A body of nothing but white space, such as a lone line break, is a success without content,
  // not an error.
  if (trim(*text).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

asio::awaitable<Api::Raw> Api::exchange(Method method, std::string path, const wj_proto::Secret* token,
                                        std::optional<std::string> body) const {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Raw)>;
  auto executor = co_await asio::this_coro::executor;
  // Room for one answer lets `try_send` succeed before anyone receives; with no buffer, a job that
  // finished before the wait began would lose its answer. The channel is shared because a started
  // job can outlive this coroutine, and is the concurrent kind because the job sends from another
  // thread.
  auto ch = std::make_shared<Channel>(executor, 1);

  // The job owns copies of everything it needs; if it never runs, or throws, the waiting task still
  // gets an answer. An exchange that has started runs to its end even when nobody waits any more.
  struct Job {
    std::shared_ptr<Channel> ch;
    Api api;
    Method method;
    std::string path;
    // A copy, not the caller's pointer: the caller may drop the wait and free its token while the
    // job is still running.
    std::optional<wj_proto::Secret> token;
    std::optional<std::string> body;
    bool answered = false;
    Job(std::shared_ptr<Channel> c, Api a, Method m, std::string p, std::optional<wj_proto::Secret> t,
        std::optional<std::string> b)
        : ch(std::move(c)),
          api(std::move(a)),
          method(m),
          path(std::move(p)),
          token(std::move(t)),
          body(std::move(b)) {}
    // A copy would carry its own `answered` flag, and its destructor could put a false failure
    // into the channel's single slot.
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    void answer(Raw r) {
      // Set before sending, so the destructor stays quiet afterwards. The result of `try_send` is
      // ignored: if nobody waits any more, the answer is simply dropped.
      answered = true;
      ch->try_send(boost::system::error_code{}, std::move(r));
    }
    // Runs unanswered when the pool discards the closure without calling it; the waiting coroutine
    // then gets a failure instead of waiting forever.
    ~Job() {
      if (!answered)
        ch->try_send(boost::system::error_code{}, Raw(tl::unexpect, network("задание HTTP не выполнено")));
    }
  };
  // Held by a shared pointer so that the lambda stays copyable although `Job` is not.
  auto job =
      std::make_shared<Job>(ch, *this, method, std::move(path),
                            token ? std::optional<wj_proto::Secret>(*token) : std::nullopt, std::move(body));
  blocking_([job]() mutable {
    try {
      job->answer(job->api.call_blocking(job->method, job->path, job->token ? &*job->token : nullptr,
                                         std::move(job->body)));
    } catch (const std::exception& e) {
      job->answer(Raw(tl::unexpect, network(fmt::format("задание HTTP прервано: {}", e.what()))));
    }
    // Lets go of the job as soon as it is done, even if the pool keeps the closure for a while;
    // this is why the lambda is mutable.
    job.reset();
  });
  // This coroutine must not keep its own reference during the wait. Otherwise a job dropped by the
  // pool would stay alive in this frame, its destructor would not run and the receive below would
  // never finish.
  job.reset();

  // `as_tuple` delivers an error of the channel as `ec` instead of throwing, so it can be turned
  // into a `Network` failure.
  auto [ec, result] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Raw(tl::unexpect, network(fmt::format("задание HTTP прервано: {}", ec.message())));
  co_return std::move(result);
}

// ---- the catalogue ----

namespace requests {

namespace {

// An absent value is sent as an explicit null, so the key is present in the body either way.
Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

std::string id_text(const wj_proto::Uuid& u) {
  return wj_proto::uuid_text(u);
}

}  // namespace

// As in the other calls here, strings and secrets come by value and live in the coroutine frame
// until the answer is there, but `api` is only a reference: the caller has to keep it alive until
// the call ends. No token is sent, since logging in is what yields a session.
Call<wj_proto::LoginResponse> login(const Api& api, std::string login, wj_proto::Secret password,
                                    std::optional<std::string> device_label) {
  Json body = Json::object();
  body["login"] = login;
  body["password"] = password.expose();
  body["device_label"] = text_or_null(device_label);
  std::string path = "/v1/auth/login";
  auto result = co_await api.call<wj_proto::LoginResponse>(Method::Post, std::move(path), nullptr, body);
  co_return result;
}

// Sent without a token, like `login`; the invite code in the body takes its place.
Call<wj_proto::RegisterResponse> register_account(const Api& api, wj_proto::Secret invite_code,
                                                  std::string login, wj_proto::Secret password,
                                                  std::optional<std::string> display_name,
                                                  std::optional<std::string> device_label) {
  Json body = Json::object();
  body["invite_code"] = invite_code.expose();
  body["login"] = login;
  body["password"] = password.expose();
  body["display_name"] = text_or_null(display_name);
  body["device_label"] = text_or_null(device_label);
  std::string path = "/v1/auth/register";
  auto result = co_await api.call<wj_proto::RegisterResponse>(Method::Post, std::move(path), nullptr, body);
  co_return result;
}

// The recovery code stands in for the old password. The token is passed on as given, and a null
// one just leaves out the Authorization header.
Call<wj_proto::ResetPasswordResponse> reset_password(const Api& api, Token token, std::string login,
                                                     wj_proto::Secret recovery_code,
                                                     wj_proto::Secret new_password) {
  Json body = Json::object();
  body["login"] = login;
  body["recovery_code"] = recovery_code.expose();
  body["new_password"] = new_password.expose();
  std::string path = "/v1/auth/reset";
  auto result =
      co_await api.call<wj_proto::ResetPasswordResponse>(Method::Post, std::move(path), token, body);
  co_return result;
}

// Has no body; the token alone tells which session is meant.
Call<Json> logout(const Api& api, Token token) {
  std::string path = "/v1/auth/logout";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token);
  co_return result;
}

Call<Json> change_password(const Api& api, Token token, wj_proto::Secret current_password,
                           wj_proto::Secret new_password) {
  Json body = Json::object();
  body["current_password"] = current_password.expose();
  body["new_password"] = new_password.expose();
  std::string path = "/v1/me/password";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token, body);
  co_return result;
}

Call<wj_proto::MeResponse> set_display_name(const Api& api, Token token, std::string display_name) {
  Json body = Json::object();
  body["display_name"] = display_name;
  std::string path = "/v1/me";
  auto result = co_await api.call<wj_proto::MeResponse>(Method::Patch, std::move(path), token, body);
  co_return result;
}

Call<wj_proto::SessionsResponse> sessions(const Api& api, Token token) {
  std::string path = "/v1/me/sessions";
  auto result = co_await api.call<wj_proto::SessionsResponse>(Method::Get, std::move(path), token);
  co_return result;
}

// The id goes into the path unescaped, here and in the calls below, which works because ids are
// written as plain text without reserved characters.
Call<Json> revoke_session(const Api& api, Token token, wj_proto::Uuid session_id) {
  std::string path = "/v1/me/sessions/" + id_text(session_id);
  auto result = co_await api.call<Json>(Method::Delete, std::move(path), token);
  co_return result;
}

Call<wj_proto::InvitesResponse> invites(const Api& api, Token token) {
  std::string path = "/v1/me/invites";
  auto result = co_await api.call<wj_proto::InvitesResponse>(Method::Get, std::move(path), token);
  co_return result;
}

// Trims the login before sending, so " ann " asks for "ann". A login of blanks only becomes an
// empty string and is still sent, leaving the refusal to the server.
Call<Json> friend_request(const Api& api, Token token, std::string login) {
  Json body = Json::object();
  std::string_view trimmed = login;
  // The cast matters: `std::isspace` is undefined for the negative values that UTF-8 bytes have as
  // plain char.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  body["login"] = std::string(trimmed);
  std::string path = "/v1/friends/requests";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token, body);
  co_return result;
}

Call<Json> friend_accept(const Api& api, Token token, wj_proto::FriendRequestId id) {
  std::string path = "/v1/friends/requests/" + id.to_string() + "/accept";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token);
  co_return result;
}

Call<Json> friend_decline(const Api& api, Token token, wj_proto::FriendRequestId id) {
  std::string path = "/v1/friends/requests/" + id.to_string() + "/decline";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token);
  co_return result;
}

// Withdraws the request with DELETE on the request itself, whereas accepting and declining are
// POSTs to sub-paths of it.
Call<Json> friend_cancel(const Api& api, Token token, wj_proto::FriendRequestId id) {
  std::string path = "/v1/friends/requests/" + id.to_string();
  auto result = co_await api.call<Json>(Method::Delete, std::move(path), token);
  co_return result;
}

// Addressed by the user's id, not by the id of the request that once made the friendship.
Call<Json> friend_remove(const Api& api, Token token, wj_proto::UserId user) {
  std::string path = "/v1/friends/" + user.to_string();
  auto result = co_await api.call<Json>(Method::Delete, std::move(path), token);
  co_return result;
}

Call<wj_proto::Guild> guild_create(const Api& api, Token token, std::string name) {
  Json body = Json::object();
  body["name"] = name;
  std::string path = "/v1/guilds";
  auto result = co_await api.call<wj_proto::Guild>(Method::Post, std::move(path), token, body);
  co_return result;
}

Call<Json> guild_delete(const Api& api, Token token, wj_proto::GuildId guild) {
  std::string path = "/v1/guilds/" + guild.to_string();
  auto result = co_await api.call<Json>(Method::Delete, std::move(path), token);
  co_return result;
}

// The user to add goes in the body, while `guild_kick` names the user in the path of the same
// collection.
Call<Json> guild_invite(const Api& api, Token token, wj_proto::GuildId guild, wj_proto::UserId user) {
  Json body = Json::object();
  body["user_id"] = user.to_string();
  std::string path = "/v1/guilds/" + guild.to_string() + "/members";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token, body);
  co_return result;
}

Call<Json> guild_kick(const Api& api, Token token, wj_proto::GuildId guild, wj_proto::UserId user) {
  std::string path = "/v1/guilds/" + guild.to_string() + "/members/" + user.to_string();
  auto result = co_await api.call<Json>(Method::Delete, std::move(path), token);
  co_return result;
}

// Names only the guild, so who leaves follows from the token.
Call<Json> guild_leave(const Api& api, Token token, wj_proto::GuildId guild) {
  std::string path = "/v1/guilds/" + guild.to_string() + "/leave";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token);
  co_return result;
}

Call<wj_proto::Room> room_create(const Api& api, Token token, wj_proto::GuildId guild, std::string name) {
  Json body = Json::object();
  body["name"] = name;
  std::string path = "/v1/guilds/" + guild.to_string() + "/rooms";
  auto result = co_await api.call<wj_proto::Room>(Method::Post, std::move(path), token, body);
  co_return result;
}

// A room is addressed by its own id alone; the guild matters only in `room_create`.
Call<Json> room_rename(const Api& api, Token token, wj_proto::RoomId room, std::string name) {
  Json body = Json::object();
  body["name"] = name;
  std::string path = "/v1/rooms/" + room.to_string();
  auto result = co_await api.call<Json>(Method::Patch, std::move(path), token, body);
  co_return result;
}

Call<Json> room_delete(const Api& api, Token token, wj_proto::RoomId room) {
  std::string path = "/v1/rooms/" + room.to_string();
  auto result = co_await api.call<Json>(Method::Delete, std::move(path), token);
  co_return result;
}

// Sends the id of a connection along with the room; `room_leave` needs no such id.
Call<Json> room_join(const Api& api, Token token, wj_proto::RoomId room, wj_proto::ConnectionId connection) {
  Json body = Json::object();
  body["connection_id"] = connection.to_string();
  std::string path = "/v1/rooms/" + room.to_string() + "/join";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token, body);
  co_return result;
}

Call<Json> room_leave(const Api& api, Token token, wj_proto::RoomId room) {
  std::string path = "/v1/rooms/" + room.to_string() + "/leave";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token);
  co_return result;
}

// Both flags go out on every call, so a caller that changes one has to pass the current value of
// the other.
Call<Json> voice_state(const Api& api, Token token, wj_proto::RoomId room, bool mic_muted, bool deafened) {
  Json body = Json::object();
  body["mic_muted"] = mic_muted;
  body["deafened"] = deafened;
  std::string path = "/v1/rooms/" + room.to_string() + "/voice-state";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token, body);
  co_return result;
}

// The body is a `MediaRequest`, not `Json`, and so is written by the second `write_body` overload.
Call<wj_proto::MediaResponse> media(const Api& api, Token token, wj_proto::RoomId room,
                                    wj_proto::MediaRequest body) {
  std::string path = "/v1/rooms/" + room.to_string() + "/media";
  auto result = co_await api.call<wj_proto::MediaResponse>(Method::Post, std::move(path), token, body);
  co_return result;
}

// The report is sent exactly as the caller built it; nothing is added or checked here.
Call<Json> send_diag(const Api& api, Token token, Json report) {
  std::string path = "/v1/diag";
  auto result = co_await api.call<Json>(Method::Post, std::move(path), token, report);
  co_return result;
}

}  // namespace requests
}  // namespace wj_core
