// Measures the path to the service: name resolution, a TCP connection, a pinned TLS handshake and
// the health answer, stopping at the first step that fails.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include <wj_updater/net.hpp>

#include "wj_diag/report.hpp"

namespace wj_diag {

using wj_updater::Pin;

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // A numeric IPv4 or IPv6 address (no brackets) with a port.
  static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
  std::string to_string() const;  // "127.0.0.1:443", "[::1]:443"
};

// Turns a host name and port into addresses, in the resolver's order, or gives its error text.
using Resolver = std::function<tl::expected<std::vector<SocketAddress>, std::string>(const std::string& host,
                                                                                     std::uint16_t port)>;

// The system's resolver (getaddrinfo).
tl::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host,
                                                                     std::uint16_t port);

struct ProbeTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds io{5000};  // each socket read or write of the handshake
};

// Never fails as a call: the first failing step's text lands in `error`; the fields of the steps
// that succeeded keep their values. Blocks for the whole probe.
ServerProbe probe_server(std::string_view url, std::span<const Pin> pins);
ServerProbe probe_server(std::string_view url, std::span<const Pin> pins, const Resolver& resolver,
                         ProbeTimeouts timeouts = {});

// Milliseconds with two decimals, halves away from zero: 12.345678 ms gives 12.35.
double probe_ms(std::chrono::nanoseconds elapsed);

}  // namespace wj_diag
