// What the service's own tests share: a started service, the plain clients and a few shortcuts.
#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.hpp"
#include "wj_test/service.hpp"

namespace wj_test::service_tests {

using namespace std::chrono_literals;
using nlohmann::json;
using wj_test::client::Authed;
using wj_test::client::Gateway;
using wj_test::client::Response;
using wj_test::client::Target;
using R = wj_test::HttpRule;

// Gives each test a running service of its own and short helpers that talk to it as a client
// would. SetUp starts the service and stores its address in t, which the request and gateway
// helpers then use. Larger helpers such as befriend and guild_with_member are built from call()
// and gateway(), so they follow the public API. A failed helper records a test failure.
inline const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
// Checks the shape only: "2030-01-02T03:04:05Z" and "2030-01-02T03:04:05.5+02:00" match, but so
// would a month of 99.
inline const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$)");
inline const std::regex kHex64("^[0-9a-f]{64}$");

template <class F>
wj_test::GatewayScript gs(F&& f) {
  wj_test::GatewayScript s;
  f(s);
  return s;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Can be called again from a test that needs other options. The old service is destroyed before
  // the new one starts, and t is refreshed because the port may differ.
  void start(wj_test::Options o) {
    svc.reset();
    auto s = wj_test::Service::start(std::move(o));
    ASSERT_TRUE(s) << s.error();
    svc = std::move(*s);
    t = Target{"127.0.0.1", svc->port()};
  }

  Response call(const std::string& method, const std::string& path, const json& body = nullptr,
                const std::string& token = {}) {
    // A null body is sent as no body at all, so this helper cannot send a bare JSON null.
    auto r = wj_test::client::request(t, method, path, body.is_null() ? "" : body.dump(), token);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error());
    return r ? *r : Response{};
  }

  wj_test::SeededUser user(const std::string& login, std::size_t invites = 0) {
    wj_test::SeedUser s;
    s.login = login;
    // Tests rely on this pattern when they sign in, for example "password-bobby" for bobby.
    s.password = "password-" + login;
    s.extra_invites = invites;
    auto u = svc->add_user(s);
    EXPECT_TRUE(u) << u.error();
    return *u;
  }

  Authed gateway(const std::string& token) {
    auto a = wj_test::client::connect_authed(t, token);
    EXPECT_TRUE(a) << a.error();
    return a ? std::move(*a) : Authed{};
  }

  // Makes a and b friends through the API; b's pending request is read from a fresh ready.
  void befriend(const wj_test::SeededUser& a, const wj_test::SeededUser& b) {
    ASSERT_EQ(call("POST", "/v1/friends/requests", {{"login", b.login}}, a.token).status, 204);
    // This opens a further session for b, so b has one more than before when a test counts them.
    auto bt = svc->new_token(b.login);
    ASSERT_TRUE(bt);
    auto g = gateway(*bt);
    ASSERT_TRUE(g.gw);
    std::string id;
    for (const auto& r : g.ready["friend_requests"]["incoming"])
      if (r["from"]["id"] == a.id) id = r["id"];
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(call("POST", "/v1/friends/requests/" + id + "/accept", nullptr, b.token).status, 204);
  }

  std::string guild_with_member(const wj_test::SeededUser& owner, const wj_test::SeededUser& m) {
    auto g = call("POST", "/v1/guilds", {{"name", "Гильдия"}}, owner.token);
    EXPECT_EQ(g.status, 200);
    std::string gid = g.json()["id"];
    befriend(owner, m);
    EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", m.id}}, owner.token).status, 204);
    return gid;
  }

  std::string room_in(const std::string& gid, const wj_test::SeededUser& owner,
                      const std::string& name = "Р") {
    auto r = call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", name}}, owner.token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    // Without a usable id the result is an empty string, not an exception from the conversion.
    return j.is_object() && j["id"].is_string() ? j["id"].get<std::string>() : std::string();
  }

  // Joins the room's voice with the connection of `g`, as the holder of `token`.
  Response join(const std::string& room, const Authed& g, const std::string& token) {
    return call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", g.ready["connection_id"]}}, token);
  }

  std::unique_ptr<wj_test::Service> svc;
  Target t;
};

}  // namespace wj_test::service_tests
