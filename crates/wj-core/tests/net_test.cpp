#include <gtest/gtest.h>

#include "wj_core/net.hpp"

using namespace wj_core;

namespace {

const Pin kPin = *wj_updater::parse_pin(std::string(64, 'a'));

struct Good {
  std::string address;
  std::string base;
  std::string host;
  std::uint16_t port;
};

TEST(Endpoint, NormalisesTheAddress) {
  const std::vector<Good> cases = {
      {"https://[::1]:8443/", "https://[::1]:8443", "::1", 8443},
      {"https://[::1]/", "https://[::1]", "::1", 443},
      {"https://[::1]:443/", "https://[::1]", "::1", 443},
      {"https://[0:0::1]:8443", "https://[::1]:8443", "::1", 8443},
      {"https://example.com/api///", "https://example.com/api", "example.com", 443},
      {"https://example.com/api/v2/", "https://example.com/api/v2", "example.com", 443},
      {"HTTPS://Example.COM:9000/x", "https://example.com:9000/x", "example.com", 9000},
      {"  https://127.0.0.1:8443\n", "https://127.0.0.1:8443", "127.0.0.1", 8443},
      {"https://h", "https://h", "h", 443},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::create({c.address, {kPin}});
    ASSERT_TRUE(e) << c.address << ": " << e.error();
    EXPECT_EQ(e->base(), c.base) << c.address;
    EXPECT_EQ(e->host(), c.host) << c.address;
    EXPECT_EQ(e->port(), c.port) << c.address;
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
      {"https:example.com", true, "в адресе сервера нет узла"},
      {"https:///path", true, "в адресе сервера нет узла"},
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
  auto e = Endpoint::create({"https://h.example:8443/api/", {kPin}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->gateway_host_header(), "h.example:8443");
  EXPECT_EQ(e->gateway_target(), "/api/v1/gateway");
  auto plain = Endpoint::create({"https://h.example", {kPin}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->gateway_host_header(), "h.example");
  EXPECT_EQ(plain->gateway_target(), "/v1/gateway");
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
