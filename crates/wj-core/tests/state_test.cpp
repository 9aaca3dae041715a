/*
 * Checks the lookups and derived views of AppState on a small fixed world, and the sharing
 * behaviour of the List type that holds its data. Presence entries carry only ids, so views such
 * as room_members and voice_participants have to match them with the guild's members. The views
 * return pointers into the state, so the tests read them before changing it. Each test that needs
 * a World builds its own, and no change carries over to another.
 */
#include <gtest/gtest.h>

#include "test_ids.hpp"
#include "wj_core/state.hpp"

namespace wj_core::state {
namespace {

using testing::contact;
using testing::id;

// Two guilds: g1 owned by the signed-in user with rooms r1 (alice present, bob present but not a
// member any more) and r2 (empty); g2 owned by someone else with room r3 where carol is present.
struct World {
  UserId me = id<UserId>(0x01);
  UserId alice = id<UserId>(0x02);
  UserId bob = id<UserId>(0x03);
  UserId carol = id<UserId>(0x04);
  GuildId g1 = id<GuildId>(0x10);
  GuildId g2 = id<GuildId>(0x11);
  RoomId r1 = id<RoomId>(0x20);
  RoomId r2 = id<RoomId>(0x21);
  RoomId r3 = id<RoomId>(0x22);
  // An id that no guild's room has, for the lookups that must find nothing.
  RoomId nowhere = id<RoomId>(0x2f);
  AppState s;

  World() {
    s.user = User{me, "me", "Me", {}};
    s.friends = std::vector<Contact>{contact(alice, "alice", true), contact(bob, "bob", false),
                                     contact(carol, "carol", true)};
    // The presence of r1 is listed as bob, alice, me, and the tests rely on that order. Bob has an
    // entry but is missing from the member list.
    Guild a{g1,
            "one",
            me,
            {{r1, "r1", 0}, {r2, "r2", 1}},
            {contact(me, "me", true), contact(alice, "alice", true)},
            {{r1, bob, true, false}, {r1, alice, true, true}, {r1, me, true, true}}};
    // Alice is a member here as well but not present in r3, and carol, a friend, is not a member
    // of g1; the invite test needs both facts.
    Guild b{g2,
            "two",
            carol,
            {{r3, "r3", 0}},
            {contact(carol, "carol", true), contact(alice, "alice")},
            {{r3, carol, false, false}}};
    s.guilds = std::vector<Guild>{a, b};
  }
};

TEST(AppState, DefaultSnapshot) {
  AppState s;
  EXPECT_EQ(s.phase, SessionPhase::Restoring);
  EXPECT_TRUE(s.connection.is<ConnectionStatus::Offline>());
  EXPECT_FALSE(s.voice);
  EXPECT_TRUE(s.friends.empty() && s.guilds.empty() && s.devices.empty());
  EXPECT_FALSE(s.invites) << "absent, not empty, until loaded once";
  EXPECT_FALSE(s.sessions);
  EXPECT_TRUE(s.actions.empty());
  EXPECT_EQ(s.settings, Settings{});
  EXPECT_TRUE(s.settings.echo_cancellation);
  EXPECT_EQ(s.settings.noise, Noise::Normal);
}

TEST(AppState, LookupsByRoomAndGuild) {
  World w;
  // Pointers are compared, so both lookups must lead to the same element of the list, not to equal
  // copies.
  EXPECT_EQ(w.s.room_guild(w.r3), w.s.guild(w.g2));
  EXPECT_EQ(w.s.room_guild(w.r2)->id, w.g1);
  EXPECT_EQ(w.s.room_guild(w.nowhere), nullptr);
  EXPECT_EQ(w.s.guild(id<GuildId>(0x99)), nullptr);
}

TEST(AppState, Ownership) {
  World w;
  struct Case {
    bool signed_in;
    GuildId guild;
    bool owner;
  } cases[] = {
      {true, w.g1, true}, {true, w.g2, false}, {true, id<GuildId>(0x99), false}, {false, w.g1, false}};
  for (const auto& c : cases) {
    AppState s = w.s;
    if (!c.signed_in) s.user.reset();
    EXPECT_EQ(s.is_owner(c.guild), c.owner);
  }
}

TEST(AppState, RoomMembersSkipPresenceOfNonMembers) {
  World w;
  std::vector<std::string> logins;
  for (const Contact* m : w.s.room_members(w.r1)) logins.push_back(m->user.login);
  // presence order, with bob skipped: he is present but no member of the guild
  EXPECT_EQ(logins, (std::vector<std::string>{"alice", "me"}));
  // An empty room and an unknown one give the same empty result, so callers cannot tell them apart
  // by it.
  EXPECT_TRUE(w.s.room_members(w.r2).empty());
  EXPECT_TRUE(w.s.room_members(w.nowhere).empty());
}

TEST(AppState, ActiveRoomsListOnlyRoomsWithSomeonePresent) {
  World w;
  auto active = w.s.active_rooms();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].room->id, w.r1);
  EXPECT_EQ(active[0].guild->id, w.g1);
  // Three presence entries but two members: bob is skipped here just as in room_members. Room r2
  // has no entry and is left out of the list.
  EXPECT_EQ(active[0].members.size(), 2u);
  EXPECT_EQ(active[1].room->id, w.r3);
  EXPECT_EQ(active[1].members[0]->user.id, w.carol);
}

TEST(AppState, FriendsOnlineKeepListOrder) {
  World w;
  auto online = w.s.friends_online();
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0]->user.login, "alice");
  EXPECT_EQ(online[1]->user.login, "carol");
}

TEST(AppState, InviteTargetsOnlyOwnGuilds) {
  World w;
  auto alice = w.s.invite_targets(w.alice);
  ASSERT_EQ(alice.size(), 1u) << "g2 belongs to carol";
  EXPECT_EQ(alice[0].guild->id, w.g1);
  EXPECT_TRUE(alice[0].is_member);
  // Carol is not in g1, yet the guild is still offered with `is_member` false: membership marks a
  // target, it does not filter it.
  EXPECT_FALSE(w.s.invite_targets(w.carol)[0].is_member);

  w.s.user.reset();
  EXPECT_TRUE(w.s.invite_targets(w.alice).empty()) << "signed out: nothing, guilds or not";
}

TEST(AppState, VoiceParticipantsTakeOwnFlagsFromSettings) {
  World w;
  EXPECT_TRUE(w.s.voice_participants().empty()) << "no voice part";
  w.s.voice = VoiceState{std::nullopt, std::nullopt, w.g1, w.r1, MediaStatus::Connected};
  w.s.settings.volumes[w.alice] = 150;
  w.s.settings.local_mutes.insert(w.alice);
  w.s.settings.mic_muted = false;  // the server still says muted: ours wins
  w.s.settings.deafened = false;

  // Both users have both presence flags set to true. Alice's row keeps hers, while the signed-in
  // user's row takes the false values from settings. The volume is 150 for alice from the map and
  // 100 for the user without an entry. Bob is dropped as a non-member, which leaves two rows.
  auto rows = w.s.voice_participants();
  ASSERT_EQ(rows.size(), 2u);
  VoiceParticipant alice{"alice", "alice name", w.alice, 150, true, false, true, true, true};
  VoiceParticipant me{"me", "me name", w.me, 100, true, true, false, false, false};
  EXPECT_EQ(rows[0], alice);
  EXPECT_EQ(rows[1], me);
}

TEST(AppState, SortRoomsByPositionThenIdStably) {
  Room low_id{id<RoomId>(0x0a), "a", 1};
  Room high_id{id<RoomId>(0x9f), "b", 1};
  Room second{id<RoomId>(0x01), "c", 2};
  Room negative{id<RoomId>(0xff), "d", -1};
  Room twin1{id<RoomId>(0x50), "twin1", 5};
  Room twin2{id<RoomId>(0x50), "twin2", 5};
  // Position decides first, so -1 leads despite the highest id, 0xff. At position 1 the id breaks
  // the tie, 0x0a before 0x9f, although they are given the other way round. The twins match in
  // both and must keep their input order.
  std::vector<Room> rooms{second, high_id, twin1, low_id, twin2, negative};
  sort_rooms(rooms);
  std::vector<std::string> names;
  for (const auto& r : rooms) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"d", "a", "b", "c", "twin1", "twin2"}));
}

TEST(AppState, SnapshotCopiesShareUnchangedLists) {
  World w;
  const AppState snapshot = w.s;
  // one guild changes in the live state: the snapshot keeps the old guild, the friends stay shared
  w.s.guilds.modify(0, [](Guild& g) { g.presence.clear(); });
  EXPECT_TRUE(w.s.friends.shares_with(snapshot.friends));
  // Equal addresses show that elements are shared one by one: changing guild 0 gives the live
  // state a new first guild, while g2 remains a single object seen from both lists.
  EXPECT_EQ(&w.s.guilds[1], &snapshot.guilds[1]) << "the untouched guild is not copied";
  EXPECT_EQ(snapshot.guilds[0].presence.size(), 3u);
  EXPECT_TRUE(w.s.guilds[0].presence.empty());
  EXPECT_TRUE(w.s.room_members(w.r1).empty());
  EXPECT_EQ(snapshot.room_members(w.r1).size(), 2u);
}

TEST(List, ChangesNeverReachOtherHolders) {
  List<int> a = std::vector<int>{3, 1, 2};
  List<int> b = a;
  // `a` goes from {3, 1, 2} to {3, 1, 2, 4}, {30, 1, 2, 4}, {30, 2, 4} and finally {2, 4, 30},
  // while `b`, which shared its content at the start, keeps the old values.
  a.push_back(4);
  a.set(0, 30);
  a.erase_if([](int v) { return v == 1; });
  a.stable_sort(std::less<int>());
  EXPECT_EQ(a.to_vector(), (std::vector<int>{2, 4, 30}));
  EXPECT_EQ(b.to_vector(), (std::vector<int>{3, 1, 2}));
  // erase_if returns how many elements it removed, 0 when none match.
  EXPECT_EQ(a.erase_if([](int v) { return v > 100; }), 0u);
  // The other direction: clearing the copy leaves the three elements of `a` in place.
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(a.size(), 3u);
}

}  // namespace
}  // namespace wj_core::state
