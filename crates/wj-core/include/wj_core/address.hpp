// The server address read the way a browser reads an "https" URL: Boost.URL splits it, and the host
// rules browsers follow are applied on top (international names to their ASCII form, the short and
// numeric IPv4 forms, slashes and backslashes after the scheme).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

namespace wj_core::address {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

struct Https {
  std::string host;  // ASCII: a lower-case domain, dotted IPv4, or IPv6 without brackets
  HostKind kind = HostKind::Domain;
  std::uint16_t port = 443;  // the written port, else 443
  std::string path;          // percent-encoded, dot segments resolved, no trailing "/"; may be empty
};

// Why an address was refused, in the order the checks run.
struct NotHttps {};
struct Malformed {
  std::string text;  // Russian, never repeating the address (it may hold a password)
};
struct NoHost {};
using Refusal = std::variant<NotHttps, Malformed, NoHost>;

// The scheme is looked at first, so an address with another scheme is refused as such whatever else
// is wrong with it.
tl::expected<Https, Refusal> parse_https(std::string_view text);

// The host as it goes into a URL or a Host header: IPv6 in brackets.
std::string host_in_url(const Https& a);

}  // namespace wj_core::address
