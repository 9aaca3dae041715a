// The gateway: auth, ready and heartbeats, and the friend events it carries.
#include "service_fixture.hpp"

namespace wj_test::service_tests {
namespace {

// Plays a client against a running test service, with frames on a WebSocket and calls over HTTP,
// and checks what the service sends back. The first two tests do the auth exchange by hand, so
// they see the raw seq numbers and the close code. The friend tests take connections that are
// already authenticated, make HTTP calls as one user and look for the resulting events on both
// users' gateways. Those gateways have to be open before the HTTP call, because the events are
// read from live connections.
TEST_F(ServiceTest, GatewayAuthReadyAndHeartbeat) {
  auto alice = user("alice");
  auto gw = Gateway::connect(t);
  ASSERT_TRUE(gw) << gw.error();
  ASSERT_TRUE((*gw)->send(R"({"op":"auth","token":")" + alice.token + R"("})"));
  auto ready = (*gw)->read_json();
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["seq"], 1);
  EXPECT_EQ((*ready)["op"], "ready");
  EXPECT_EQ((*ready)["heartbeat_interval_secs"], 30);
  EXPECT_TRUE(std::regex_match((*ready)["connection_id"].get<std::string>(), kUuid));
  EXPECT_EQ((*ready)["user"]["id"], alice.id);
  EXPECT_TRUE((*ready)["friends"].is_array());
  EXPECT_TRUE((*ready)["friend_requests"]["incoming"].is_array());
  EXPECT_TRUE((*ready)["friend_requests"]["outgoing"].is_array());
  EXPECT_TRUE((*ready)["guilds"].is_array());
  EXPECT_TRUE((*ready)["invited_by"].is_null());
  EXPECT_EQ(svc->wait_for_gateway(alice.id, 1s), (*ready)["connection_id"].get<std::string>());

  // The ready took seq 1, so the three acks must carry 2, 3 and 4: one counter runs through the
  // frames of a connection, whatever their op.
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE((*gw)->send(R"({"op":"heartbeat"})"));
    auto ack = (*gw)->read_json();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, json({{"seq", i}, {"op", "heartbeat_ack"}}));
  }
  // Four client frames are due: one auth and three heartbeats.
  ASSERT_TRUE(svc->wait_for_frames(4, 1s));
  auto frames = svc->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_THAT(frames[0].data, ::testing::HasSubstr("\"auth\""));
  EXPECT_EQ(frames[1].data, R"({"op":"heartbeat"})");
  // Recorded times may be equal, as two frames can fall on the same clock reading, but they must
  // not run backwards.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LE(frames[i - 1].at, frames[i].at);
}

TEST_F(ServiceTest, GatewayRefusesBadAuthWith4001) {
  user("alice");
  // A wrong token, a first frame that is not auth, text that is not JSON and a token of the wrong
  // type must all end the same way.
  for (const std::string first : {R"({"op":"auth","token":"wrong"})", R"({"op":"heartbeat"})", "not json",
                                  R"({"op":"auth","token":5})"}) {
    SCOPED_TRACE(first);
    auto gw = Gateway::connect(t);
    ASSERT_TRUE(gw);
    (*gw)->send(first);
    // An empty read alone could also be a timeout; the two checks after it show that a close frame
    // with the right code ended the connection.
    EXPECT_FALSE((*gw)->read(3s));
    EXPECT_TRUE((*gw)->closed_by_frame()) << (*gw)->end_error();
    EXPECT_EQ((*gw)->close_code(), 4001);
  }
}

TEST_F(ServiceTest, FriendRequestAcceptedWithEventsOnBothGateways) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);

  // The login is trimmed.
  ASSERT_EQ(call("POST", "/v1/friends/requests", {{"login", "  bob "}}, alice.token).status, 204);
  auto out = ga.gw->read_op("friend_request_outgoing");
  auto in = gb.gw->read_op("friend_request_incoming");
  ASSERT_TRUE(out && in);
  const std::string id = (*out)["request"]["id"];
  EXPECT_EQ((*in)["request"]["id"], id);
  EXPECT_EQ((*out)["request"]["login"], "bob");
  EXPECT_EQ((*in)["request"]["from"],
            json({{"id", alice.id}, {"login", "alice"}, {"display_name", "alice"}}));

  // While a request is pending, neither a repeat by alice nor one in the other direction by bob is
  // taken.
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "bob"}}, alice.token).json()["code"], "conflict");
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "alice"}}, bob.token).json()["code"], "conflict");
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "nobody"}}, alice.token).status, 404);
  // Only the addressee may accept.
  EXPECT_EQ(call("POST", "/v1/friends/requests/" + id + "/accept", nullptr, alice.token).status, 404);
  ASSERT_EQ(call("POST", "/v1/friends/requests/" + id + "/accept", nullptr, bob.token).status, 204);

  // Each gateway is paired with the other person: alice's must announce bob, and bob's must
  // announce alice. Reading consumes frames, so the order of the two reads is also the order
  // expected on the wire.
  for (auto [g, other] : {std::pair{ga.gw.get(), bob}, std::pair{gb.gw.get(), alice}}) {
    auto removed = g->read_op("friend_request_removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["request_id"], id);
    auto added = g->read_op("friend_added");
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["friend"]["user"]["id"], other.id);
    EXPECT_EQ((*added)["friend"]["online"], true);
  }
  // A fresh ready lists the friendship and no pending request.
  auto again = gateway(*svc->new_token("bob"));
  ASSERT_EQ(again.ready["friends"].size(), 1u);
  EXPECT_EQ(again.ready["friends"][0]["user"]["id"], alice.id);
  EXPECT_TRUE(again.ready["friend_requests"]["incoming"].empty());

  // An existing friendship blocks a new request just as a pending one did.
  EXPECT_EQ(call("POST", "/v1/friends/requests", {{"login", "bob"}}, alice.token).json()["code"], "conflict");
  ASSERT_EQ(call("DELETE", "/v1/friends/" + bob.id, nullptr, alice.token).status, 204);
  auto gone = gb.gw->read_op("friend_removed");
  ASSERT_TRUE(gone);
  // The event names the person who is gone from the receiver's list, so bob is told alice's id.
  EXPECT_EQ((*gone)["user_id"], alice.id);
  EXPECT_EQ(call("DELETE", "/v1/friends/" + bob.id, nullptr, alice.token).status, 404);
}

TEST_F(ServiceTest, DeclinedAndCancelledRequestsDisappearForBoth) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  // The second round also proves that a declined request is really gone: were it still pending,
  // the new POST would get a conflict.
  for (bool decline : {true, false}) {
    SCOPED_TRACE(decline ? "decline" : "cancel");
    ASSERT_EQ(call("POST", "/v1/friends/requests", {{"login", "bob"}}, alice.token).status, 204);
    auto in = gb.gw->read_op("friend_request_incoming");
    ASSERT_TRUE(in);
    std::string id = (*in)["request"]["id"];
    // Declining belongs to the addressee and is a POST; cancelling belongs to the sender and is a
    // DELETE on the request itself.
    auto r = decline ? call("POST", "/v1/friends/requests/" + id + "/decline", nullptr, bob.token)
                     : call("DELETE", "/v1/friends/requests/" + id, nullptr, alice.token);
    EXPECT_EQ(r.status, 204);
    for (auto* g : {ga.gw.get(), gb.gw.get()}) {
      auto e = g->read_op("friend_request_removed");
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)["request_id"], id);
    }
  }
}

}  // namespace
}  // namespace wj_test::service_tests
