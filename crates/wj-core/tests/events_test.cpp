#include <gtest/gtest.h>

#include "test_ids.hpp"
#include "wj_core/events.hpp"

namespace wj_core::state {
namespace {

using namespace wj_proto;
using testing::contact;
using testing::id;

const UserId kMe = id<UserId>(0x01, 1);
const UserId kBob = id<UserId>(0x02, 2);
const UserId kEve = id<UserId>(0x03, 3);
const GuildId kG1 = id<GuildId>(0x10, 1);
const GuildId kG2 = id<GuildId>(0x10, 2);
const RoomId kA = id<RoomId>(0x20, 1);
const RoomId kB = id<RoomId>(0x20, 2);
const RoomId kC = id<RoomId>(0x20, 3);  // a room of guild 2

Room room(const RoomId& r, std::int32_t pos, std::string name = "room") {
  return Room{r, std::move(name), pos};
}

// Me and Bob in guild 1 (rooms A, B); Bob and Eve in guild 2 (room C), Bob sits muted in A.
AppState world() {
  AppState s;
  s.user = User{kMe, "me", "Me", {}};
  s.friends = std::vector<Contact>{contact(kBob, "bob", true), contact(kEve, "eve")};
  s.incoming = std::vector<IncomingFriendRequest>{{id<FriendRequestId>(0x30, 1), {kEve, "eve", "Eve"}, {}}};
  s.outgoing = std::vector<OutgoingFriendRequest>{{id<FriendRequestId>(0x30, 2), "zed", {}}};
  Guild g1{kG1,
           "one",
           kMe,
           {room(kA, 0), room(kB, 1)},
           {contact(kMe, "me"), contact(kBob, "bob")},
           {RoomPresence{kA, kBob, true, false}}};
  Guild g2{kG2, "two", kBob, {room(kC, 0)}, {contact(kBob, "bob"), contact(kEve, "eve")}, {}};
  s.guilds = std::vector<Guild>{g1, g2};
  return s;
}

template <class E>
void apply(AppState& s, E e) {
  apply_event(s, GatewayEvent{std::move(e)});
}

std::vector<RoomId> room_ids(const Guild& g) {
  std::vector<RoomId> out;
  for (const auto& r : g.rooms) out.push_back(r.id);
  return out;
}

TEST(ApplyReady, ReplacesTheAccountDataAndSortsRooms) {
  AppState s = world();
  s.recovery_code = Secret("keep");
  s.actions[ActionKind::Login] = ActionStatus{ActionStatus::Pending{}};
  s.sessions = std::vector<SessionInfo>{};
  Ready r;
  r.user = User{kMe, "me2", "Me Two", {}};
  r.invited_by = kBob;
  r.friends = {contact(kEve, "eve"), contact(kEve, "eve")};  // duplicates stay as sent
  r.friend_requests.outgoing = {{id<FriendRequestId>(0x30, 9), "x", {}}};
  r.guilds = {Guild{kG2, "two", kBob, {room(kC, 5), room(kB, -1), room(kA, 5)}, {}, {}}};
  apply_ready(s, r);
  EXPECT_EQ(s.user->login, "me2");
  EXPECT_EQ(s.invited_by, kBob);
  EXPECT_EQ(s.friends.size(), 2u);
  EXPECT_TRUE(s.incoming.empty());
  EXPECT_EQ(s.outgoing.size(), 1u);
  ASSERT_EQ(s.guilds.size(), 1u);
  EXPECT_EQ(room_ids(s.guilds[0]), (std::vector<RoomId>{kB, kA, kC}));
  // everything else is left as it was
  EXPECT_EQ(s.recovery_code, Secret("keep"));
  EXPECT_TRUE(s.action(ActionKind::Login));
  EXPECT_TRUE(s.sessions);

  // a ready repeated as an event does the same
  r.invited_by.reset();
  apply_event(s, GatewayEvent{std::make_unique<Ready>(r)});
  EXPECT_FALSE(s.invited_by);
}

TEST(ApplyEvent, FriendsAndRequestsByIdNeverByPosition) {
  AppState s = world();
  // an existing friend keeps his place and takes the new data
  apply(s, FriendAdded{Contact{{kBob, "bobby", "Bobby"}, false}});
  ASSERT_EQ(s.friends.size(), 2u);
  EXPECT_EQ(s.friends[0].user.login, "bobby");
  EXPECT_FALSE(s.friends[0].online);
  apply(s, FriendAdded{contact(kMe, "me")});
  EXPECT_EQ(s.friends.size(), 3u);
  apply(s, FriendRemoved{kBob});
  EXPECT_EQ(s.friends.size(), 2u);
  EXPECT_EQ(s.friends[0].user.id, kEve);

  // the same incoming request twice: one entry, now at the end
  const auto r1 = id<FriendRequestId>(0x30, 1);
  const auto r3 = id<FriendRequestId>(0x30, 3);
  apply(s, FriendRequestIncoming{{r3, {kBob, "bob", "Bob"}, {}}});
  apply(s, FriendRequestIncoming{{r1, {kEve, "eve", "Eve"}, {}}});
  ASSERT_EQ(s.incoming.size(), 2u);
  EXPECT_EQ(s.incoming[0].id, r3);
  EXPECT_EQ(s.incoming[1].id, r1);
  apply(s, FriendRequestOutgoing{{r3, "bob", {}}});
  EXPECT_EQ(s.outgoing.size(), 2u);

  // an id that is only outgoing leaves incoming alone... and one in both goes from both
  apply(s, FriendRequestRemoved{id<FriendRequestId>(0x30, 2)});
  EXPECT_EQ(s.outgoing.size(), 1u);
  EXPECT_EQ(s.incoming.size(), 2u);
  apply(s, FriendRequestRemoved{r3});
  EXPECT_TRUE(s.outgoing.empty());
  ASSERT_EQ(s.incoming.size(), 1u);
  EXPECT_EQ(s.incoming[0].id, r1);
}

TEST(ApplyEvent, UserUpdatedRenamesEveryPlaceButOnline) {
  AppState s = world();
  apply(s, UserUpdated{{kBob, "robert", "Robert"}});
  EXPECT_EQ(s.friends[0].user.display_name, "Robert");
  EXPECT_TRUE(s.friends[0].online);
  EXPECT_EQ(s.guilds[0].members[1].user.login, "robert");
  EXPECT_EQ(s.guilds[1].members[0].user.login, "robert");
  EXPECT_EQ(s.guilds[1].members[1].user.login, "eve");

  apply(s, UserUpdated{{kEve, "eva", "Eva"}});
  EXPECT_EQ(s.incoming[0].from.display_name, "Eva");

  apply(s, UserUpdated{{kMe, "me_new", "New Me"}});
  EXPECT_EQ(s.user->login, "me_new");
  EXPECT_EQ(s.user->display_name, "New Me");
  EXPECT_EQ(s.user->id, kMe);
  EXPECT_EQ(s.guilds[0].members[0].user.display_name, "New Me");
  EXPECT_EQ(s.outgoing[0].login, "zed");  // outgoing holds logins the user typed
}

TEST(ApplyEvent, StatusUpdatedReachesFriendsAndMembers) {
  AppState s = world();
  apply(s, StatusUpdated{kEve, true});
  EXPECT_TRUE(s.friends[1].online);
  EXPECT_TRUE(s.guilds[1].members[1].online);
  EXPECT_FALSE(s.guilds[0].members[0].online);
}

TEST(ApplyEvent, GuildsAndMembers) {
  AppState s = world();
  // joined again: the old entry goes, the new one comes last with sorted rooms
  apply(s, GuildJoined{Guild{kG1, "one again", kMe, {room(kB, 3), room(kA, 1)}, {}, {}}});
  ASSERT_EQ(s.guilds.size(), 2u);
  EXPECT_EQ(s.guilds[0].id, kG2);
  EXPECT_EQ(s.guilds[1].name, "one again");
  EXPECT_EQ(room_ids(s.guilds[1]), (std::vector<RoomId>{kA, kB}));

  apply(s, GuildUpdated{kG2, "renamed"});
  EXPECT_EQ(s.guilds[0].name, "renamed");

  apply(s, MemberAdded{kG2, Contact{{kEve, "eve", "Eve 2"}, true}});
  EXPECT_EQ(s.guilds[0].members.size(), 2u);
  EXPECT_EQ(s.guilds[0].members[1].user.display_name, "Eve 2");
  apply(s, MemberAdded{kG2, contact(kMe, "me")});
  EXPECT_EQ(s.guilds[0].members.size(), 3u);

  apply(s, GuildRemoved{kG2, GuildRemovedReason::Kicked});
  ASSERT_EQ(s.guilds.size(), 1u);
  EXPECT_EQ(s.guilds[0].id, kG1);
}

TEST(ApplyEvent, MemberRemoved) {
  AppState s = world();
  // another user in voice: his member entry and presence go, in that guild only
  apply(s, MemberRemoved{kG1, kBob});
  EXPECT_EQ(s.guilds[0].members.size(), 1u);
  EXPECT_TRUE(s.guilds[0].presence.empty());
  EXPECT_EQ(s.guilds[1].members.size(), 2u);
  // the signed-in user: the whole guild goes
  apply(s, MemberRemoved{kG1, kMe});
  ASSERT_EQ(s.guilds.size(), 1u);
  EXPECT_EQ(s.guilds[0].id, kG2);
}

TEST(ApplyEvent, RoomsStayInRoomOrder) {
  AppState s = world();
  const RoomId kD = id<RoomId>(0x05, 4);
  apply(s, RoomCreated{kG1, room(kD, 1)});  // position 1 like B, smaller id
  EXPECT_EQ(room_ids(s.guilds[0]), (std::vector<RoomId>{kA, kD, kB}));
  apply(s, RoomUpdated{kG1, room(kD, 7, "moved")});
  EXPECT_EQ(room_ids(s.guilds[0]), (std::vector<RoomId>{kA, kB, kD}));
  EXPECT_EQ(s.guilds[0].rooms[2].name, "moved");
  // an update for a room not held yet adds it
  apply(s, RoomUpdated{kG2, room(kA, -3)});
  EXPECT_EQ(room_ids(s.guilds[1]), (std::vector<RoomId>{kA, kC}));

  apply(s, RoomsReordered{kG1, {room(kD, 3), room(kA, 1), room(kB, 2)}});
  EXPECT_EQ(room_ids(s.guilds[0]), (std::vector<RoomId>{kA, kB, kD}));

  // deleting a room takes the presence in it along
  EXPECT_EQ(s.room_members(kA).size(), 1u);
  apply(s, RoomDeleted{kG1, kA});
  EXPECT_EQ(room_ids(s.guilds[0]), (std::vector<RoomId>{kB, kD}));
  EXPECT_TRUE(s.guilds[0].presence.empty());
}

TEST(ApplyEvent, PresenceKeepsFlagsAcrossRooms) {
  AppState s = world();
  // Bob moves from A to B with his microphone muted: one entry, for B, still muted, at the end
  s.guilds.modify(0, [](Guild& g) { g.presence.push_back(RoomPresence{kA, kMe, false, true}); });
  apply(s, PresenceUpdated{kG1, kBob, kB});
  ASSERT_EQ(s.guilds[0].presence.size(), 2u);
  EXPECT_EQ(s.guilds[0].presence[1], (RoomPresence{kB, kBob, true, false}));

  // Bob also sits in guild 2; leaving voice there leaves guild 1 alone
  apply(s, PresenceUpdated{kG2, kBob, kC});
  EXPECT_EQ(s.guilds[0].presence.size(), 1u) << "entering a room removes the entries everywhere";
  EXPECT_EQ(s.guilds[1].presence[0], (RoomPresence{kC, kBob, true, false}));
  s.guilds.modify(0, [](Guild& g) { g.presence.push_back(RoomPresence{kB, kBob, false, false}); });
  apply(s, PresenceUpdated{kG2, kBob, std::nullopt});
  EXPECT_TRUE(s.guilds[1].presence.empty());
  EXPECT_EQ(s.guilds[0].presence.size(), 2u);

  // a room of another guild: removed everywhere, nothing added
  apply(s, PresenceUpdated{kG2, kBob, kA});
  EXPECT_EQ(s.guilds[0].presence.size(), 1u);
  EXPECT_TRUE(s.guilds[1].presence.empty());

  // a newcomer starts unmuted
  apply(s, PresenceUpdated{kG2, kEve, kC});
  EXPECT_EQ(s.guilds[1].presence[0], (RoomPresence{kC, kEve, false, false}));
  // an unknown guild still clears the user's entries
  apply(s, PresenceUpdated{id<GuildId>(0x77), kEve, kC});
  EXPECT_TRUE(s.guilds[1].presence.empty());
}

TEST(ApplyEvent, VoiceStateOnlyForPresentUsers) {
  AppState s = world();
  apply(s, VoiceStateUpdated{kG1, kBob, false, true});
  EXPECT_EQ(s.guilds[0].presence[0], (RoomPresence{kA, kBob, false, true}));
  const auto before = s.guilds;
  apply(s, VoiceStateUpdated{kG1, kEve, true, true});  // not stored for later
  EXPECT_EQ(s.guilds, before);
  apply(s, PresenceUpdated{kG1, kEve, kB});
  EXPECT_EQ(s.guilds[0].presence[1], (RoomPresence{kB, kEve, false, false}));
}

TEST(ApplyEvent, UnknownTargetsAndForeignEventsChangeNothing) {
  const AppState base = world();
  const GuildId ghost = id<GuildId>(0x99);
  std::vector<GatewayEvent> events;
  events.emplace_back(GuildUpdated{ghost, "x"});
  events.emplace_back(GuildRemoved{ghost, GuildRemovedReason::Deleted});
  events.emplace_back(MemberAdded{ghost, contact(kEve, "eve")});
  events.emplace_back(MemberRemoved{ghost, kBob});
  events.emplace_back(RoomCreated{ghost, room(kA, 0)});
  events.emplace_back(RoomUpdated{ghost, room(kA, 0)});
  events.emplace_back(RoomDeleted{ghost, kA});
  events.emplace_back(RoomsReordered{ghost, {}});
  events.emplace_back(PresenceUpdated{ghost, kEve, std::nullopt});
  events.emplace_back(VoiceStateUpdated{ghost, kBob, true, true});
  events.emplace_back(FriendRemoved{id<UserId>(0x98)});
  events.emplace_back(FriendRequestRemoved{id<FriendRequestId>(0x98)});
  events.emplace_back(UserUpdated{{id<UserId>(0x98), "n", "n"}});
  events.emplace_back(HeartbeatAck{});
  events.emplace_back(SessionEnded{});
  events.emplace_back(RoomMediaMap{kA, 3, {}});
  events.emplace_back(RoomMediaUnavailable{kA});
  events.emplace_back(std::unique_ptr<Ready>());  // an empty ready pointer is ignored
  for (const auto& e : events) {
    AppState s = world();
    apply_event(s, e);
    EXPECT_EQ(s.friends, base.friends) << event_name(e);
    EXPECT_EQ(s.guilds, base.guilds) << event_name(e);
    EXPECT_EQ(s.incoming, base.incoming) << event_name(e);
    EXPECT_EQ(s.outgoing, base.outgoing) << event_name(e);
    EXPECT_EQ(s.user, base.user) << event_name(e);
  }
}

TEST(ApplyEvent, UnchangedGuildsStayShared) {
  AppState s = world();
  const AppState published = s;
  apply(s, PresenceUpdated{kG2, kEve, kC});
  // only the touched guild was copied: the other one is still the very same item
  EXPECT_EQ(&s.guilds[0], &published.guilds[0]);
  EXPECT_NE(&s.guilds[1], &published.guilds[1]);
  EXPECT_TRUE(published.guilds[1].presence.empty());
}

}  // namespace
}  // namespace wj_core::state
