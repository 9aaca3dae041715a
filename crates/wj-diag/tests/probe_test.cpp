/*
 * Runs probe_server against a local test service, a closed port and stubbed resolvers, and checks
 * which fields of the resulting ServerProbe are filled. The probe goes through address parsing,
 * lookup, TCP connection, TLS handshake and health request in that order. A failure sets an error
 * whose opening words tell the stage, keeps the timings already taken and leaves later ones empty.
 * ProbeTest starts a new service for each of its tests, while the address tests pass their own
 * Resolver to see or replace the lookup.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <wj_test/service.hpp>

#include "wj_diag/probe.hpp"

namespace {

using namespace wj_diag;

// The parse result is dereferenced unchecked, so hex must be a well-formed pin; the callers here
// pass what the service reports.
std::vector<Pin> pins_of(const std::string& hex) {
  return {*wj_updater::parse_pin(hex)};
}

// Scales to hundredths and looks for a whole number: 12.35 becomes about 1235. The tolerance is
// needed because most two-decimal values have no exact binary form. An absent or negative time
// fails.
bool has_two_decimals(const std::optional<double>& ms) {
  return ms && *ms >= 0 && std::abs(*ms * 100 - std::round(*ms * 100)) < 1e-6;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { svc_ = start({}); }
  // Returns a value, so it has to use EXPECT: the ASSERT macros work only in functions returning
  // void. A failed start is recorded with its error and gives a null pointer.
  static std::unique_ptr<wj_test::Service> start(wj_test::Options options) {
    auto svc = wj_test::Service::start(std::move(options));
    EXPECT_TRUE(svc) << (svc ? "" : svc.error());
    return svc ? std::move(*svc) : nullptr;
  }
  std::vector<Pin> pins() const { return pins_of(svc_->pin_hex()); }
  std::unique_ptr<wj_test::Service> svc_;
};

TEST_F(ProbeTest, WorkingServerFillsEveryMeasurement) {
  const ServerProbe p = probe_server(svc_->base_url(), pins());
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_TRUE(has_two_decimals(p.tcp_connect_ms));
  EXPECT_TRUE(has_two_decimals(p.tls_handshake_ms));
  EXPECT_TRUE(has_two_decimals(p.health_ms));
  EXPECT_EQ(p.server_version, "wj-test-service 0.1.0");
  EXPECT_TRUE(p.protocol_version.has_value());
  // ASSERT stops the test here on an empty list, since back() on it would be undefined.
  ASSERT_FALSE(svc_->requests().empty());
  EXPECT_EQ(svc_->requests().back().target, "/v1/health");
}

// The host is in capitals and no Resolver is passed, so the default lookup has to cope with the
// name as well as the handshake and the health request.
TEST_F(ProbeTest, ANameIsResolvedAndSentAsTheServerName) {
  const ServerProbe p = probe_server(fmt::format("https://LOCALHOST:{}/", svc_->port()), pins());
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_TRUE(p.health_ms);
}

// The pin belongs to the service's second key, so the connection is made and timed but the
// handshake is refused, and no health request follows.
TEST_F(ProbeTest, AKeyThatMatchesNoPinStopsAtTheHandshake) {
  const ServerProbe p = probe_server(svc_->base_url(), pins_of(svc_->pin_hex(wj_test::KeySet::second_key)));
  EXPECT_TRUE(p.tcp_connect_ms);
  EXPECT_FALSE(p.tls_handshake_ms);
  EXPECT_FALSE(p.health_ms);
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.error->starts_with("TLS: ")) << *p.error;
  EXPECT_FALSE(p.server_version);
}

// A 503 leaves the health time empty, while a 200 is timed even when its body cannot be read. The
// last two bodies are valid JSON that still fails: one lacks server_time, the other holds "noon"
// there.
TEST_F(ProbeTest, HealthAnswersThatFail) {
  const struct {
    int status;
    std::string body;
    bool health_timed;
    std::string prefix;
  } cases[] = {
      {503, R"({"code":"unavailable","message":"later"})", false, "/v1/health: "},
      {200, "<html>oops</html>", true, "/v1/health: ответ не разбирается: "},
      {200, R"({"protocol_version":2,"server_version":"x"})", true, "/v1/health: ответ не разбирается: "},
      {200, R"({"protocol_version":2,"server_version":"x","server_time":"noon"})", true,
       "/v1/health: ответ не разбирается: "},
  };
  for (const auto& c : cases) {
    wj_test::HttpRule rule;
    rule.method = "GET";
    rule.path = "/v1/health";
    rule.status = c.status;
    rule.body = c.body;
    // The rule has to be in place before the probe, which makes the request it answers.
    svc_->script_http(rule);
    const ServerProbe p = probe_server(svc_->base_url(), pins());
    EXPECT_TRUE(p.tcp_connect_ms);
    EXPECT_TRUE(p.tls_handshake_ms);
    EXPECT_EQ(p.health_ms.has_value(), c.health_timed) << c.body;
    EXPECT_FALSE(p.server_version);
    EXPECT_FALSE(p.protocol_version);
    ASSERT_TRUE(p.error);
    EXPECT_TRUE(p.error->starts_with(c.prefix)) << *p.error;
    if (c.status == 503) {
      EXPECT_NE(p.error->find("503"), std::string::npos) << *p.error;
    }
  }
}

// Uses its own service because the path prefix has to be given at start. With "///" appended the
// request target must still be /base/v1/health, with no doubled slashes.
TEST(ProbePath, APathPrefixIsKeptAndTrailingSlashesDropped) {
  wj_test::Options options;
  options.path_prefix = "/base";
  auto svc = wj_test::Service::start(options);
  ASSERT_TRUE(svc) << svc.error();
  const auto pins = pins_of((*svc)->pin_hex());
  for (const std::string suffix : {"", "/", "///"}) {
    const ServerProbe p = probe_server((*svc)->base_url() + suffix, pins);
    EXPECT_EQ(p.error, std::nullopt) << suffix;
    ASSERT_FALSE((*svc)->requests().empty());
    EXPECT_EQ((*svc)->requests().back().target, "/base/v1/health");
  }
}

TEST(ProbeTcp, AClosedPortFailsTheConnection) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one; getsockname then
  // reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound, never listening: the port refuses
  // An empty pin list is enough, as the probe ends before TLS. Error 111 is ECONNREFUSED on Linux,
  // so the expected text is tied to that platform.
  const ServerProbe p = probe_server(fmt::format("https://127.0.0.1:{}", ntohs(a.sin_port)), {});
  EXPECT_EQ(p.error, "TCP: Connection refused (os error 111)");
  EXPECT_FALSE(p.tcp_connect_ms);
  EXPECT_FALSE(p.tls_handshake_ms);
}

// The brackets belong to URL syntax and are no part of the address: "[::1]" has to reach the
// connection as "::1".
TEST_F(ProbeTest, AnIpv6LiteralIsUsedWithoutItsBrackets) {
  if (!svc_->listening_ipv6()) GTEST_SKIP() << "no IPv6 loopback";
  const ServerProbe p = probe_server(fmt::format("https://[::1]:{}", svc_->port()), pins());
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_TRUE(p.health_ms);
}

TEST(ProbeAddress, ParserAndHostFailures) {
  const struct {
    std::string url;
    std::string error_start;
  } cases[] = {
      {"not a url", "адрес сервера: "},
      {"", "адрес сервера: "},
      {"unix:/path", "в адресе сервера нет узла"},
      {"https://", "в адресе сервера нет узла"},
      {"https://host:99999/", "адрес сервера: "},
  };
  // Counts lookups. These addresses must be rejected before any name is resolved, so the count has
  // to be still 0 after the loop.
  int calls = 0;
  const Resolver never = [&](const std::string&,
                             std::uint16_t) -> tl::expected<std::vector<SocketAddress>, std::string> {
    ++calls;
    return tl::unexpected(std::string("unexpected lookup"));
  };
  for (const auto& c : cases) {
    const ServerProbe p = probe_server(c.url, {}, never);
    ASSERT_TRUE(p.error) << c.url;
    EXPECT_TRUE(p.error->starts_with(c.error_start)) << c.url << " -> " << *p.error;
    // The missing-host message is complete in itself and compared whole; the other one continues
    // with the parser's detail, so its prefix is enough. Port 99999 falls under the latter, being
    // above 65535.
    if (c.error_start == "в адресе сервера нет узла") {
      EXPECT_EQ(*p.error, c.error_start);
    }
    EXPECT_FALSE(p.tcp_connect_ms);
  }
  EXPECT_EQ(calls, 0);
}

// A missing or empty port comes from the scheme: 443 for https and wss, 80 for http and ws, 21 for
// ftp. A scheme without a known port, such as gopher, gets 443. The host reaches the resolver in
// lower case.
TEST(ProbeAddress, PortsAndResolutionThroughTheResolver) {
  const struct {
    std::string url;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"https://example.test", "example.test", 443},
      {"https://example.test:443/", "example.test", 443},
      {"https://Example.TEST:8443/x", "example.test", 8443},
      {"http://example.test", "example.test", 80},
      {"ws://example.test", "example.test", 80},
      {"wss://example.test", "example.test", 443},
      {"ftp://example.test", "example.test", 21},
      {"gopher://example.test", "example.test", 443},
      {"https://example.test:/", "example.test", 443},
  };
  for (const auto& c : cases) {
    std::string seen_host;
    std::uint16_t seen_port = 0;
    // Records its arguments and then fails, which ends the probe at the DNS stage without opening
    // a connection.
    const Resolver fake = [&](const std::string& host,
                              std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
      seen_host = host;
      seen_port = port;
      return tl::unexpected(std::string("Name or service not known"));
    };
    const ServerProbe p = probe_server(c.url, {}, fake);
    EXPECT_EQ(seen_host, c.host) << c.url;
    EXPECT_EQ(seen_port, c.port) << c.url;
    EXPECT_EQ(p.error, "DNS: Name or service not known");
    EXPECT_FALSE(p.tcp_connect_ms || p.tls_handshake_ms || p.health_ms);
  }
  // A lookup that succeeds with an empty list is a separate case from a failed one and has its own
  // error text.
  const Resolver nothing = [](const std::string&, std::uint16_t) {
    return tl::expected<std::vector<SocketAddress>, std::string>(std::vector<SocketAddress>{});
  };
  EXPECT_EQ(probe_server("https://example.test", {}, nothing).error, "DNS: нет адресов");
  // The system's resolver reports its own text.
  const ServerProbe p = probe_server("https://no-such-host.invalid", {});
  // The .invalid top-level domain is reserved and does not resolve, so the lookup is bound to
  // fail.
  ASSERT_TRUE(p.error);
  EXPECT_TRUE(p.error->starts_with("DNS: ")) << *p.error;
}

// The second entry leads to port 1 of the same host, so taking the last address instead of the
// first would miss the service.
TEST_F(ProbeTest, OnlyTheFirstResolvedAddressIsUsed) {
  const Resolver two = [&](const std::string&, std::uint16_t port) {
    return tl::expected<std::vector<SocketAddress>, std::string>(std::vector<SocketAddress>{
        *SocketAddress::from_ip("127.0.0.1", port), *SocketAddress::from_ip("127.0.0.1", 1)});
  };
  // The health request resolves on its own; "localhost" keeps it on the same service.
  const ServerProbe p = probe_server(fmt::format("https://localhost:{}", svc_->port()), pins(), two);
  EXPECT_EQ(p.error, std::nullopt);
}

// A label may not begin or end with a hyphen, so "-bad-" cannot serve as a TLS server name. The
// resolver supplies a working address regardless, which shows that the name is checked after the
// TCP connection is made and timed.
TEST_F(ProbeTest, AHostThatIsNoServerNameStopsAfterTheConnection) {
  const Resolver here = [&](const std::string&, std::uint16_t port) {
    return tl::expected<std::vector<SocketAddress>, std::string>(
        std::vector<SocketAddress>{*SocketAddress::from_ip("127.0.0.1", port)});
  };
  const ServerProbe p = probe_server(fmt::format("https://-bad-.test:{}", svc_->port()), pins(), here);
  EXPECT_TRUE(p.tcp_connect_ms);
  EXPECT_EQ(p.error, "имя узла: invalid DNS name");
}

// The stall is switched on before the probe, and the timeouts are shortened so that the test need
// not wait long. Connecting still works; the handshake then ends with EAGAIN, number 11 on Linux,
// which a socket read returns when its receive timeout runs out.
TEST_F(ProbeTest, AServerThatNeverAnswersTheHelloTimesOut) {
  svc_->set_tls_stall(true);
  const ProbeTimeouts quick{std::chrono::milliseconds(5000), std::chrono::milliseconds(300)};
  const ServerProbe p = probe_server(svc_->base_url(), pins(), system_resolve, quick);
  EXPECT_TRUE(p.tcp_connect_ms);
  EXPECT_FALSE(p.tls_handshake_ms);
  EXPECT_EQ(p.error, "TLS: Resource temporarily unavailable (os error 11)");
}

// 12,345,678 ns is 12.345678 ms and gives 12.35, while 12,344,999 ns gives 12.34. The half itself
// goes up: 5,000 ns is 0.005 ms and gives 0.01, one nanosecond less gives 0.
TEST(ProbeTiming, MillisecondsKeepTwoDecimalsRoundingHalvesAway) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(probe_ms(nanoseconds(12'345'678)), 12.35);
  EXPECT_EQ(probe_ms(nanoseconds(12'344'999)), 12.34);
  EXPECT_EQ(probe_ms(nanoseconds(5'000)), 0.01);
  EXPECT_EQ(probe_ms(nanoseconds(4'999)), 0.0);
  EXPECT_EQ(probe_ms(nanoseconds(2'000'000'000)), 2000.0);
}

}  // namespace
