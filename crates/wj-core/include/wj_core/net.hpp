// The configured server and its validated form, from which the API client and the gateway are built.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <tl/expected.hpp>

#include "wj_updater/net.hpp"

namespace wj_core {

using Pin = wj_updater::Pin;

struct ServerConfig {
  std::string address;    // an absolute "https" URL, optionally with a port and a path
  std::vector<Pin> pins;  // in the configured order
};

using GatewayStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

// Each connection step has its own limit.
struct GatewayLimits {
  std::chrono::milliseconds tcp{10'000};
  std::chrono::milliseconds tls{10'000};
  std::chrono::milliseconds websocket{10'000};
};

class Endpoint {
 public:
  // Validates the address; the error is a finished Russian text.
  static tl::expected<Endpoint, std::string> create(const ServerConfig& config);

  // The address exactly as configured (blanks around it dropped), with its trailing "/" removed. It
  // names the server to people; nothing is sent to it.
  const std::string& base() const { return base_; }
  const std::string& host() const { return host_; }  // ASCII, without IPv6 brackets
  std::uint16_t port() const { return port_; }
  const std::string& path() const { return path_; }  // the parsed path without trailing "/"; may be empty
  const std::vector<Pin>& pins() const { return pins_; }
  const wj_updater::SharedTlsConfig& tls() const { return tls_; }

  // Every network address is built from the parsed host, port and path, never from `base`:
  // "https://" + host (IPv6 in brackets) + ":port" unless 443 + path. API paths are appended to it.
  std::string api_base() const;
  // The upgrade's Host header and target, and the whole gateway address they make.
  std::string gateway_host_header() const;
  std::string gateway_target() const;
  std::string gateway_url() const;
  // The TLS server name: a domain host without its final "."; empty for an IP address.
  std::string server_name() const;

  // Connects `ws` (made on the caller's executor from an SSL object of tls()): TCP, TLS, then the
  // WebSocket upgrade. The caller owns the stream and the resolver, so it can close them to stop a step.
  boost::asio::awaitable<tl::expected<void, std::string>> gateway(GatewayStream& ws,
                                                                  boost::asio::ip::tcp::resolver& resolver,
                                                                  GatewayLimits limits = {}) const;

 private:
  std::string base_;
  std::string host_;
  std::uint16_t port_ = 443;
  bool ipv6_ = false;
  bool ip_ = false;
  std::string path_;
  std::vector<Pin> pins_;
  wj_updater::SharedTlsConfig tls_;
};

}  // namespace wj_core
