#include "wj_core/net.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace wj_core {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Characters no host may hold (besides controls and blanks).
bool forbidden_in_host(unsigned char c) {
  return c <= 0x20 || c == 0x7f ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A name TLS can carry as server name: labels of letters, digits, "-" and "_", 1 to 63 long.
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

tl::expected<Endpoint, std::string> Endpoint::create(const ServerConfig& config) {
  auto fail = [](std::string text) { return tl::unexpected(std::move(text)); };
  // Leading and trailing blanks and control characters are not part of the address.
  std::string_view text = config.address;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(fmt::format("адрес сервера: не разбирается ({})", parsed.error().message()));
  const auto& url = *parsed;
  if (url.has_userinfo()) return fail("адрес сервера: имя пользователя и пароль в адресе не допускаются");
  if (url.has_query()) return fail("адрес сервера: запрос («?») в адресе не допускается");
  if (url.has_fragment()) return fail("адрес сервера: фрагмент («#») в адресе не допускается");

  if (lower(std::string(url.scheme())) != "https") return fail("адрес сервера: только https");
  if (config.pins.empty()) return fail("нет отпечатков ключа сервера");
  if (!url.has_authority() || url.encoded_host().empty()) return fail("в адресе сервера нет узла");

  Endpoint e;
  std::string host_in_base;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      e.host_ = url.host_ipv4_address().to_string();
      host_in_base = e.host_;
      break;
    case boost::urls::host_type::ipv6:
      e.host_ = url.host_ipv6_address().to_string();
      host_in_base = "[" + e.host_ + "]";
      break;
    case boost::urls::host_type::name: {
      e.host_ = lower(url.host());  // percent escapes decoded
      for (unsigned char c : e.host_)
        if (forbidden_in_host(c)) return fail("адрес сервера: недопустимый символ в имени узла");
      host_in_base = e.host_;
      break;
    }
    default:
      return fail("адрес сервера: неподдерживаемый вид узла");
  }

  e.port_ = 443;
  if (url.has_port() && !url.port().empty()) {
    const auto digits = url.port();
    unsigned long value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return fail("адрес сервера: номер порта больше 65535");
    }
    e.port_ = static_cast<std::uint16_t>(value);
  }

  e.base_ = "https://" + host_in_base;
  if (e.port_ != 443) e.base_ += fmt::format(":{}", e.port_);
  e.base_ += std::string(url.encoded_path());
  while (e.base_.ends_with('/')) e.base_.pop_back();

  e.pins_ = config.pins;
  e.tls_ = wj_updater::pinned_tls_config(e.pins_);
  return e;
}

std::string Endpoint::gateway_host_header() const {
  std::string_view rest(base_);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string Endpoint::gateway_target() const {
  std::string_view rest(base_);
  while (rest.starts_with("https://")) rest.remove_prefix(8);
  const auto slash = rest.find('/');
  return (slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash))) + "/v1/gateway";
}

asio::awaitable<tl::expected<void, std::string>> Endpoint::gateway(GatewayStream& ws,
                                                                   asio::ip::tcp::resolver& resolver,
                                                                   GatewayLimits limits) const {
  using Result = tl::expected<void, std::string>;
  auto& socket = beast::get_lowest_layer(ws);
  asio::steady_timer watchdog(co_await asio::this_coro::executor);
  // Shared with the timer's handler, which may run after this frame is gone: it acts only for the
  // step that armed it and only while that step still runs.
  struct Watch {
    unsigned step = 0;
    bool active = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  auto arm = [&](std::chrono::milliseconds limit) {
    watch->step++;
    watch->active = true;
    watch->fired = false;
    watchdog.expires_after(limit);
    watchdog.async_wait([watch, step = watch->step, &socket, &resolver](beast::error_code ec) {
      if (ec || !watch->active || watch->step != step) return;
      watch->fired = true;
      resolver.cancel();
      beast::error_code ignored;
      socket.close(ignored);
    });
  };
  auto disarm = [&] {
    watch->active = false;
    watchdog.cancel();
  };
  const auto& fired = watch->fired;

  // 1. TCP, the name lookup inside the same limit.
  arm(limits.tcp);
  auto [rec, results] =
      co_await resolver.async_resolve(host_, std::to_string(port_), asio::as_tuple(asio::use_awaitable));
  if (rec) {
    disarm();
    co_return Result(tl::unexpect, fired ? "TCP: таймаут" : fmt::format("TCP: {}", rec.message()));
  }
  auto [cec, connected] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  disarm();
  if (cec) co_return Result(tl::unexpect, fired ? "TCP: таймаут" : fmt::format("TCP: {}", cec.message()));
  (void)connected;
  beast::error_code nodelay_ec;
  socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);  // best effort

  // 2. Server name: a DNS name goes into SNI; an IP address is sent without one.
  SSL* ssl = ws.next_layer().native_handle();
  beast::error_code addr_ec;
  asio::ip::make_address(host_, addr_ec);
  if (addr_ec) {
    if (!is_dns_name(host_)) co_return Result(tl::unexpect, fmt::format("имя узла: «{}» не имя DNS", host_));
    if (SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      co_return Result(tl::unexpect, fmt::format("имя узла: «{}» не подходит для TLS", host_));
    }
  }

  // 3. TLS with the pinned configuration.
  arm(limits.tls);
  auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  disarm();
  if (tec) co_return Result(tl::unexpect, fired ? "TLS: таймаут" : fmt::format("TLS: {}", tec.message()));

  // 4 and 5. The upgrade, with nothing added to the request.
  ws.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  arm(limits.websocket);
  auto [wec] = co_await ws.async_handshake(gateway_host_header(), gateway_target(),
                                           asio::as_tuple(asio::use_awaitable));
  disarm();
  if (wec)
    co_return Result(tl::unexpect,
                     fired ? "WebSocket: таймаут" : fmt::format("WebSocket: {}", wec.message()));
  co_return Result();
}

}  // namespace wj_core
