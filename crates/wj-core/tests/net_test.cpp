#include <gtest/gtest.h>

#include "wj_core/net.hpp"

using namespace wj_core;

namespace {

const Pin kPin = *wj_updater::parse_pin(std::string(64, 'a'));

struct Good {
  std::string address;
  std::string base;  // as configured, trailing "/" removed
  std::string host;
  std::uint16_t port;
  std::string api;      // where API paths are appended
  std::string gateway;  // the whole gateway address
};

// Read as a browser reads an "https" address; every network address comes from the parsed parts.
TEST(Endpoint, ReadsTheAddressAsABrowserDoes) {
  const std::vector<Good> cases = {
      {"https://пример.рф/", "https://пример.рф", "xn--e1afmkfd.xn--p1ai", 443,
       "https://xn--e1afmkfd.xn--p1ai", "wss://xn--e1afmkfd.xn--p1ai/v1/gateway"},
      {"https://ПРИМЕР.рф:8443/чат/", "https://ПРИМЕР.рф:8443/чат", "xn--e1afmkfd.xn--p1ai", 8443,
       "https://xn--e1afmkfd.xn--p1ai:8443/%D1%87%D0%B0%D1%82",
       "wss://xn--e1afmkfd.xn--p1ai:8443/%D1%87%D0%B0%D1%82/v1/gateway"},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84",
       "https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84", "xn--e1afmkfd.xn--p1ai", 443,
       "https://xn--e1afmkfd.xn--p1ai", "wss://xn--e1afmkfd.xn--p1ai/v1/gateway"},
      {"https://faß.de", "https://faß.de", "xn--fa-hia.de", 443, "https://xn--fa-hia.de",
       "wss://xn--fa-hia.de/v1/gateway"},
      {"https://127.1:8443", "https://127.1:8443", "127.0.0.1", 8443, "https://127.0.0.1:8443",
       "wss://127.0.0.1:8443/v1/gateway"},
      {"https://0x7f.1/", "https://0x7f.1", "127.0.0.1", 443, "https://127.0.0.1",
       "wss://127.0.0.1/v1/gateway"},
      {"https://2130706433", "https://2130706433", "127.0.0.1", 443, "https://127.0.0.1",
       "wss://127.0.0.1/v1/gateway"},
      {"https://0177.0.0.01:9", "https://0177.0.0.01:9", "127.0.0.1", 9, "https://127.0.0.1:9",
       "wss://127.0.0.1:9/v1/gateway"},
      {"https://example.com:443/api/", "https://example.com:443/api", "example.com", 443,
       "https://example.com/api", "wss://example.com/api/v1/gateway"},
      {"https://[::1]:8443/", "https://[::1]:8443", "::1", 8443, "https://[::1]:8443",
       "wss://[::1]:8443/v1/gateway"},
      {"https://[::1]/", "https://[::1]", "::1", 443, "https://[::1]", "wss://[::1]/v1/gateway"},
      {"https://[::1]:443/", "https://[::1]:443", "::1", 443, "https://[::1]", "wss://[::1]/v1/gateway"},
      {"https://[0:0::1]:8443", "https://[0:0::1]:8443", "::1", 8443, "https://[::1]:8443",
       "wss://[::1]:8443/v1/gateway"},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:DB8:0:0:1:0:0:1]", "2001:db8::1:0:0:1", 443,
       "https://[2001:db8::1:0:0:1]", "wss://[2001:db8::1:0:0:1]/v1/gateway"},
      {"https://[::ffff:127.0.0.1]", "https://[::ffff:127.0.0.1]", "::ffff:7f00:1", 443,
       "https://[::ffff:7f00:1]", "wss://[::ffff:7f00:1]/v1/gateway"},
      {"HTTPS://Example.COM:9000/x", "HTTPS://Example.COM:9000/x", "example.com", 9000,
       "https://example.com:9000/x", "wss://example.com:9000/x/v1/gateway"},
      {"https:example.com", "https:example.com", "example.com", 443, "https://example.com",
       "wss://example.com/v1/gateway"},
      {"https:\\\\example.com\\api\\", "https:\\\\example.com\\api\\", "example.com", 443,
       "https://example.com/api", "wss://example.com/api/v1/gateway"},
      {"https:///h/", "https:///h", "h", 443, "https://h", "wss://h/v1/gateway"},
      {"https://example.com/api///", "https://example.com/api", "example.com", 443, "https://example.com/api",
       "wss://example.com/api/v1/gateway"},
      {"https://example.com/a/./b/../c/", "https://example.com/a/./b/../c", "example.com", 443,
       "https://example.com/a/c", "wss://example.com/a/c/v1/gateway"},
      {"  https://127.0.0.1:8443\n", "https://127.0.0.1:8443", "127.0.0.1", 8443, "https://127.0.0.1:8443",
       "wss://127.0.0.1:8443/v1/gateway"},
      {"https://exa\tmple.com", "https://exa\tmple.com", "example.com", 443, "https://example.com",
       "wss://example.com/v1/gateway"},
      {"https://h.example.:8443", "https://h.example.:8443", "h.example.", 8443, "https://h.example.:8443",
       "wss://h.example.:8443/v1/gateway"},
      {"https://h:/", "https://h:", "h", 443, "https://h", "wss://h/v1/gateway"},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::create({c.address, {kPin}});
    ASSERT_TRUE(e) << c.address << ": " << e.error();
    EXPECT_EQ(e->base(), c.base) << c.address;
    EXPECT_EQ(e->host(), c.host) << c.address;
    EXPECT_EQ(e->port(), c.port) << c.address;
    EXPECT_EQ(e->api_base(), c.api) << c.address;
    EXPECT_EQ(e->gateway_url(), c.gateway) << c.address;
    EXPECT_EQ(e->pins(), std::vector<Pin>{kPin});
    ASSERT_TRUE(e->tls());
    EXPECT_EQ(e->tls()->verifier()->pins(), std::vector<Pin>{kPin});
  }
}

TEST(Endpoint, RefusesBadAddressesWithItsTexts) {
  struct Bad {
    std::string address;
    bool pins;
    std::string text;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Bad> cases = {
      {"http://example.com", false, "адрес сервера: только https"},
      {"http://example.com", true, "адрес сервера: только https"},
      {"wss://example.com", true, "адрес сервера: только https"},
      {"https://example.com", false, "нет отпечатков ключа сервера"},
      // the scheme is judged before anything else is looked at
      {"http://exa mple.com:99999/?q#f", true, "адрес сервера: только https"},
      {"ftp://user:secret@", false, "адрес сервера: только https"},
      {"HTTP://пример.рф", true, "адрес сервера: только https"},
      {"https://", true, "в адресе сервера нет узла"},
      {"https://:8443/x", true, "в адресе сервера нет узла"},
      {"https:", false, "нет отпечатков ключа сервера"},
      {"https://1.2.3.256", true, "адрес сервера: "},
      {"https://1.2.3.4.5", true, "адрес сервера: "},
      {"https://0x100000000", true, "адрес сервера: "},
      {"https://09.1", true, "адрес сервера: "},
      {"https://xn--a.com", true, "адрес сервера: "},
      {"https://a\u200Db.com", true, "адрес сервера: "},
      {"https://exa%20mple.com", true, "адрес сервера: "},
      {"https://exa%zzmple.com", true, "адрес сервера: "},
      {"https://a<b.com", true, "адрес сервера: "},
      {"https://[::1", true, "адрес сервера: "},
      {"https://[v1.x]", true, "адрес сервера: "},
      {"example.com", true, "адрес сервера: "},
      {"", true, "адрес сервера: "},
      {"https://exa mple.com", true, "адрес сервера: "},
      {"https://user:secret@example.com", true, "адрес сервера: "},
      {"https://example.com/?q=1", true, "адрес сервера: "},
      {"https://example.com/#top", true, "адрес сервера: "},
      {"https://example.com:70000", true, "адрес сервера: "},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::create({c.address, c.pins ? std::vector<Pin>{kPin} : std::vector<Pin>{}});
    ASSERT_FALSE(e) << c.address;
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(e.error().starts_with(c.text)) << c.address << " -> " << e.error();
      EXPECT_GT(e.error().size(), c.text.size()) << "says what is wrong";
    } else {
      EXPECT_EQ(e.error(), c.text) << c.address;
    }
    EXPECT_EQ(e.error().find("secret"), std::string::npos) << "a password in the address is never repeated";
  }
}

TEST(Endpoint, GatewayAddressKeepsHostPortAndPrefix) {
  auto e = Endpoint::create({"HTTPS://H.Example:8443/api/", {kPin}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->gateway_host_header(), "h.example:8443");
  EXPECT_EQ(e->gateway_target(), "/api/v1/gateway");
  EXPECT_EQ(e->server_name(), "h.example");
  auto plain = Endpoint::create({"https://h.example.", {kPin}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->gateway_host_header(), "h.example.");
  EXPECT_EQ(plain->gateway_target(), "/v1/gateway");
  EXPECT_EQ(plain->server_name(), "h.example") << "no final dot in the TLS server name";
  auto v6 = Endpoint::create({"https://[::1]:8443", {kPin}});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->gateway_host_header(), "[::1]:8443");
  EXPECT_EQ(v6->server_name(), "") << "an address is sent without a server name";
  auto v4 = Endpoint::create({"https://127.1", {kPin}});
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->server_name(), "");
}

TEST(Endpoint, EachEndpointHasItsOwnTlsConfiguration) {
  auto a = Endpoint::create({"https://h", {kPin}});
  auto b = Endpoint::create({"https://h", {kPin}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->tls().get(), b->tls().get());
  auto copy = *a;
  EXPECT_EQ(copy.tls().get(), a->tls().get()) << "copies share it";
}

}  // namespace
