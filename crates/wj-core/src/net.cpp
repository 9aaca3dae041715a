/*
 * Checks a configured server address and its key pins, and opens the gateway WebSocket to it.
 * create fills an Endpoint with the parsed parts and the pinned TLS configuration, and the string
 * methods build URLs, the Host header and the TLS server name from those parts. gateway then runs
 * TCP, TLS and the WebSocket upgrade in that order on one stream. Each of these runs under its own
 * time limit, and the error text names the one that failed.
 */
#include "wj_core/net.hpp"

#include "wj_core/address.hpp"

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
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace wj_core {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// A name TLS can carry as server name: labels of letters, digits, "-" and "_", 1 to 63 long.
bool is_dns_name(std::string_view name) {
  // One trailing dot is allowed and not counted: "example.com." passes as "example.com", while
  // "a.." still ends in an empty label and is refused.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The "<=" gives the part after a last dot its own turn, so "a." yields an empty label at start
  // 2 and fails. For "a.b" start goes 0, 2, 4 and the loop ends.
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // isalnum is undefined for negative values, hence the unsigned char.
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

tl::expected<Endpoint, std::string> Endpoint::create(const ServerConfig& config) {
  auto fail = [](std::string text) { return tl::unexpected(std::move(text)); };
  auto parsed = address::parse_https(config.address);
  if (!parsed) {
    const auto& refusal = parsed.error();
    if (std::holds_alternative<address::NotHttps>(refusal)) return fail("адрес сервера: только https");
    if (auto* m = std::get_if<address::Malformed>(&refusal)) return fail("адрес сервера: " + m->text);
  }
  // Checked before the remaining parse refusal, so an address without a host and without pins is
  // reported as lacking pins.
  if (config.pins.empty()) return fail("нет отпечатков ключа сервера");
  if (!parsed) return fail("в адресе сервера нет узла");

  Endpoint e;
  // Blanks and controls around the address are not part of it.
  std::string_view text = config.address;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  e.base_ = std::string(text);
  e.host_ = std::move(parsed->host);
  e.port_ = parsed->port;
  e.ipv6_ = parsed->kind == address::HostKind::Ipv6;
  e.ip_ = parsed->kind != address::HostKind::Domain;
  e.path_ = std::move(parsed->path);
  e.pins_ = config.pins;
  e.tls_ = wj_updater::pinned_tls_config(e.pins_);
  return e;
}

std::string Endpoint::gateway_host_header() const {
  // Brackets keep the colons of an IPv6 address apart from the port: "::1" with port 8443 gives
  // "[::1]:8443", with 443 just "[::1]".
  std::string out = ipv6_ ? "[" + host_ + "]" : host_;
  if (port_ != 443) out += fmt::format(":{}", port_);
  return out;
}

std::string Endpoint::api_base() const {
  return "https://" + gateway_host_header() + path_;
}

std::string Endpoint::gateway_target() const {
  return path_ + "/v1/gateway";
}

std::string Endpoint::gateway_url() const {
  return "wss://" + gateway_host_header() + gateway_target();
}

std::string Endpoint::server_name() const {
  if (ip_) return {};
  std::string name = host_;
  // SNI carries the host name without its trailing dot.
  if (name.ends_with('.')) name.pop_back();
  return name;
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
    // A wait that has already expired can no longer be cancelled, and its handler still arrives
    // without an error; the new number makes it return at once.
    watch->step++;
    watch->active = true;
    watch->fired = false;
    watchdog.expires_after(limit);
    watchdog.async_wait([watch, step = watch->step, &socket, &resolver](beast::error_code ec) {
      if (ec || !watch->active || watch->step != step) return;
      watch->fired = true;
      // The TCP limit covers both lookup and connect, so both are stopped here. The pending
      // operation then completes with an error and the coroutine resumes.
      resolver.cancel();
      beast::error_code ignored;
      socket.close(ignored);
    });
  };
  auto disarm = [&] {
    // fired is left alone, so the caller can still tell a timeout from another error after
    // disarming.
    watch->active = false;
    watchdog.cancel();
  };
  // A reference, so the checks below see what the timer's handler wrote while the coroutine was
  // suspended.
  const auto& fired = watch->fired;

  // 1. TCP, the name lookup inside the same limit.
  arm(limits.tcp);
  // as_tuple delivers the error code as a value; plain use_awaitable would throw it.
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
  if (const auto name = server_name(); !ip_) {
    if (!is_dns_name(name)) co_return Result(tl::unexpect, fmt::format("имя узла: «{}» не имя DNS", host_));
    // Must come before the handshake, whose first message carries the name.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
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
