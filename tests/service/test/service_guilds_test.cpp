// Guilds, rooms, voice presence and the media route, with their fan-out on the gateway.
#include "service_fixture.hpp"

namespace wj_test::service_tests {
namespace {

// Checks that changes to guilds, rooms and voice presence reach the gateways of the people
// concerned, and that the HTTP answers follow the rules on owners, members and limits. A test
// opens gateways, makes a change over HTTP and then reads the expected events from each
// connection. Friendship has to come before membership, membership before joining a room, and
// joining before a media offer, so the setup steps can't be reordered. Reads consume frames, which
// is why some events are read only to clear the way for a later one.
TEST_F(ServiceTest, GuildWithRoomsAndPresenceFanOut) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);

  auto created = call("POST", "/v1/guilds", {{"name", "Друзья"}}, alice.token);
  ASSERT_EQ(created.status, 200);
  auto guild = created.json();
  EXPECT_EQ(guild["owner_id"], alice.id);
  // Creating a guild makes alice its owner and also its first member.
  EXPECT_EQ(guild["members"][0]["user"]["id"], alice.id);
  const std::string gid = guild["id"];
  auto joined = ga.gw->read_op("guild_joined");
  ASSERT_TRUE(joined);
  // The event carries the same guild object as the HTTP answer, compared whole.
  EXPECT_EQ((*joined)["guild"], guild);

  // Only friends can be invited.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", bob.id}}, alice.token).json()["code"],
            "conflict");
  befriend(alice, bob);
  // The same call as the refused one above; only the friendship has changed in between.
  ASSERT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", bob.id}}, alice.token).status, 204);
  auto bob_joined = gb.gw->read_op("guild_joined");
  ASSERT_TRUE(bob_joined);
  // Bob's copy of the guild already counts him, so it holds two members, while alice gets just the
  // new member in an event of her own.
  EXPECT_EQ((*bob_joined)["guild"]["members"].size(), 2u);
  auto member = ga.gw->read_op("member_added");
  ASSERT_TRUE(member);
  EXPECT_EQ((*member)["member"]["user"]["id"], bob.id);
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", bob.id}}, alice.token).json()["code"],
            "conflict");

  // Rooms: owner only, positions grow.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Чужая"}}, bob.token).status, 403);
  auto r1 = call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Общая"}}, alice.token).json();
  auto r2 = call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Вторая"}}, alice.token).json();
  EXPECT_EQ(r1["position"], 0);
  EXPECT_EQ(r2["position"], 1);
  const std::string room = r1["id"];
  // Two rooms were made, so two room_created events are due on each gateway. This reads the first
  // one, hence the comparison with r1 and not r2.
  for (auto* g : {ga.gw.get(), gb.gw.get()}) {
    auto e = g->read_op("room_created");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["guild_id"], gid);
    EXPECT_EQ((*e)["room"], r1);
  }

  // Bob joins voice with his connection: everyone in the guild hears of it.
  EXPECT_EQ(join(room, ga, bob.token).json()["code"], "conflict");  // not his connection
  // The call names a gateway connection, and it must be one of the caller's own: bob's token with
  // alice's connection was refused above, and with his own it works.
  ASSERT_EQ(join(room, gb, bob.token).status, 204);
  for (auto* g : {ga.gw.get(), gb.gw.get()}) {
    auto e = g->read_op("presence_updated");
    ASSERT_TRUE(e);
    // The seq is copied from the event because the number of earlier frames doesn't matter here;
    // the other fields must match exactly, with none extra.
    EXPECT_EQ(*e, json({{"seq", (*e)["seq"]},
                        {"op", "presence_updated"},
                        {"guild_id", gid},
                        {"user_id", bob.id},
                        {"room_id", room}}));
  }
  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/voice-state", {{"mic_muted", true}, {"deafened", false}},
                 bob.token)
                .status,
            204);
  auto vs = ga.gw->read_op("voice_state_updated");
  ASSERT_TRUE(vs);
  EXPECT_EQ((*vs)["mic_muted"], true);
  EXPECT_EQ((*vs)["deafened"], false);
  // A new connection gets a ready built after the change, so it shows whether the mute flag was
  // stored and not just sent on to those already connected.
  auto snapshot = gateway(*svc->new_token("alice"));
  ASSERT_EQ(snapshot.ready["guilds"][0]["presence"].size(), 1u);
  EXPECT_EQ(snapshot.ready["guilds"][0]["presence"][0],
            json({{"room_id", room}, {"user_id", bob.id}, {"mic_muted", true}, {"deafened", false}}));

  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/leave", nullptr, bob.token).status, 204);
  auto left = ga.gw->read_op("presence_updated");
  ASSERT_TRUE(left);
  // Leaving may be told either by a missing room_id or by a null one; only a real room id fails.
  EXPECT_FALSE(left->contains("room_id") && !(*left)["room_id"].is_null());
  // Voice state belongs to someone in the room, so after leaving the same route answers 404.
  EXPECT_EQ(
      call("POST", "/v1/rooms/" + room + "/voice-state", {{"mic_muted", true}, {"deafened", true}}, bob.token)
          .status,
      404);

  // Rename and delete, owner rules.
  EXPECT_EQ(call("PATCH", "/v1/rooms/" + room, {{"name", "x"}}, bob.token).status, 403);
  ASSERT_EQ(call("PATCH", "/v1/rooms/" + room, {{"name", "Переименована"}}, alice.token).status, 204);
  auto upd = gb.gw->read_op("room_updated");
  ASSERT_TRUE(upd);
  EXPECT_EQ((*upd)["room"]["name"], "Переименована");
  ASSERT_EQ(call("DELETE", "/v1/rooms/" + room, nullptr, alice.token).status, 204);
  auto del = gb.gw->read_op("room_deleted");
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)["room_id"], room);
  EXPECT_EQ(call("DELETE", "/v1/rooms/" + room, nullptr, alice.token).status, 404);

  // Leaving, kicking, deleting.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/leave", nullptr, alice.token).json()["code"], "conflict");
  // Bob is still a member, so he is refused with 403. The owner has her own limit: her leave above
  // got a conflict, and deleting the guild is what ends it for her.
  EXPECT_EQ(call("DELETE", "/v1/guilds/" + gid, nullptr, bob.token).status, 403);
  ASSERT_EQ(call("DELETE", "/v1/guilds/" + gid + "/members/" + bob.id, nullptr, alice.token).status, 204);
  // The person removed gets guild_removed with a reason, while those who stay get member_removed.
  // The reason tells a kick from a departure or a deletion.
  auto kicked = gb.gw->read_op("guild_removed");
  ASSERT_TRUE(kicked);
  EXPECT_EQ((*kicked)["reason"], "kicked");
  auto removed = ga.gw->read_op("member_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["user_id"], bob.id);
  ASSERT_EQ(call("DELETE", "/v1/guilds/" + gid, nullptr, alice.token).status, 204);
  // The owner who deleted the guild is told as well, over the same event that bob got for the
  // kick.
  auto deleted = ga.gw->read_op("guild_removed");
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["reason"], "deleted");
}

// A member leaves of his own accord: he gets guild_removed with the reason "left", the owner gets
// member_removed. Both gateways are opened after the guild is set up, so the setup events don't
// come into it.
TEST_F(ServiceTest, MemberLeavingTellsTheOthers) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto gid = guild_with_member(alice, bob);
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  ASSERT_EQ(call("POST", "/v1/guilds/" + gid + "/leave", nullptr, bob.token).status, 204);
  auto gone = gb.gw->read_op("guild_removed");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["reason"], "left");
  auto removed = ga.gw->read_op("member_removed");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["user_id"], bob.id);
  // He is no longer a member, so a second leave finds nothing to leave.
  EXPECT_EQ(call("POST", "/v1/guilds/" + gid + "/leave", nullptr, bob.token).status, 404);
}

// Fills a room from a guild of eleven, the owner and ten members. Indexes 0 to 9 get in, index 10
// gets 409, and one departure makes room for that last person.
TEST_F(ServiceTest, RoomHoldsAtMostTenPeople) {
  auto owner = user("owner");
  auto g = call("POST", "/v1/guilds", {{"name", "Большая"}}, owner.token).json();
  const std::string gid = g["id"];
  const std::string room = room_in(gid, owner, "Тесная");
  // Keeps the gateways open for the whole test. Letting one go would close its connection and take
  // that person out of the room, so the limit would not be reached.
  std::vector<Authed> gws;
  std::vector<wj_test::SeededUser> people{owner};
  for (int i = 1; i <= 10; ++i) {
    auto u = user("member" + std::to_string(i));
    // Only friends can be added to a guild, so this must come before the members call.
    befriend(owner, u);
    ASSERT_EQ(call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", u.id}}, owner.token).status, 204);
    people.push_back(u);
  }
  for (std::size_t i = 0; i < people.size(); ++i) {
    gws.push_back(gateway(people[i].token));
    auto r = join(room, gws.back(), people[i].token);
    if (i < 10) {
      EXPECT_EQ(r.status, 204) << i;
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.json()["code"], "limit_reached");
    }
  }
  // Someone leaves: the eleventh fits.
  ASSERT_EQ(call("POST", "/v1/rooms/" + room + "/leave", nullptr, people[0].token).status, 204);
  // The refused join did no harm to the connection: the same one is used again here.
  EXPECT_EQ(join(room, gws[10], people[10].token).status, 204);
}

// Dropping a connection must undo what hung on it: first the place in the room, then the online
// status. Alice watches both from her own gateway, which has to be open before bob connects or she
// would miss him coming online.
TEST_F(ServiceTest, ClosedGatewayTakesPresenceAndOnlineAway) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto gid = guild_with_member(alice, bob);
  const std::string room = room_in(gid, alice);
  auto ga = gateway(alice.token);
  {
    auto gb = gateway(bob.token);
    auto online = ga.gw->read_op("status_updated");
    ASSERT_TRUE(online);
    EXPECT_EQ((*online)["user_id"], bob.id);
    EXPECT_EQ((*online)["online"], true);
    ASSERT_EQ(join(room, gb, bob.token).status, 204);
    // Takes the event of the join off the queue, so that the next presence_updated read after the
    // block can only be the departure.
    ASSERT_TRUE(ga.gw->read_op("presence_updated"));
  }  // bob's connection drops here
  auto left = ga.gw->read_op("presence_updated");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["user_id"], bob.id);
  // Here room_id must be missing altogether.
  EXPECT_FALSE(left->contains("room_id"));
  auto offline = ga.gw->read_op("status_updated");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["online"], false);
}

// Follows media offers in a room of two, then replaces the answers by scripted ones. An offer is
// refused until its sender has joined the room.
TEST_F(ServiceTest, MediaRouteAnswersAndTellsOtherParticipants) {
  auto alice = user("alice");
  auto bob = user("bob");
  auto gid = guild_with_member(alice, bob);
  const std::string room = room_in(gid, alice);
  auto ga = gateway(alice.token);
  auto gb = gateway(bob.token);
  // Sends a minimal offer for the given connection; room is captured, so it works on this one
  // room.
  auto offer = [&](const Authed& g, const std::string& token) {
    return call("POST", "/v1/rooms/" + room + "/media",
                {{"connection_id", g.ready["connection_id"]}, {"offer_sdp", "v=0\r\n"}, {"red", false}},
                token);
  };
  EXPECT_EQ(offer(ga, alice.token).json()["code"], "conflict");  // not in the room yet
  // The pairs hold pointers, so the connections themselves stay in ga and gb.
  for (auto [g, u] : {std::pair{&ga, alice}, std::pair{&gb, bob}})
    ASSERT_EQ(join(room, *g, u.token).status, 204);

  auto first = offer(ga, alice.token);
  ASSERT_EQ(first.status, 200);
  EXPECT_THAT(first.json()["answer_sdp"].get<std::string>(), ::testing::StartsWith("v=0\r\n"));
  // Nobody else has offered yet, so alice's map is empty. When bob offers second, his map lists
  // alice but not himself.
  EXPECT_TRUE(first.json()["participant_map"].empty());
  auto second = offer(gb, bob.token).json();
  ASSERT_EQ(second["participant_map"].size(), 1u);
  EXPECT_EQ(second["participant_map"][0]["user_id"], alice.id);
  EXPECT_GT(second["participant_map_version"].get<std::uint64_t>(),
            first.json()["participant_map_version"].get<std::uint64_t>());
  // Bob's offer changes the picture for alice, so she gets the new map as an event. It has the
  // version that bob's answer had, but lists bob, since the map is made for its receiver.
  auto map = ga.gw->read_op("room_media_map");
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["version"], second["participant_map_version"]);
  ASSERT_EQ((*map)["entries"].size(), 1u);
  EXPECT_EQ((*map)["entries"][0]["user_id"], bob.id);

  wj_test::MediaScript scripted;
  scripted.answer_sdp = "v=0\r\ns=scripted\r\n";
  svc->script_media(scripted);
  EXPECT_EQ(offer(ga, alice.token).json()["answer_sdp"], "v=0\r\ns=scripted\r\n");
  // A scripted failure goes out as it is: status 502 and a body that isn't JSON.
  wj_test::MediaScript failing;
  failing.status = 502;
  failing.body = "<html>bad gateway</html>";
  svc->script_media(failing);
  auto failed = offer(ga, alice.token);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "<html>bad gateway</html>");
}

}  // namespace
}  // namespace wj_test::service_tests
