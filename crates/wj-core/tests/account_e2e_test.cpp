// Whole account flows against the local test service in its stateful mode, two clients at once where
// the flow has two sides; what one does, the other sees through its gateway.
#include <gtest/gtest.h>

#include "account_rig.hpp"

namespace wj_core::testing {
namespace {

using state::Outcome;

const wj_proto::Contact* friend_named(const AppState& s, const std::string& login) {
  for (const auto& f : s.friends) {
    if (f.user.login == login) return &f;
  }
  return nullptr;
}

Outcome outcome(const ActionStatus* s) {
  if (auto* d = s ? std::get_if<ActionStatus::Done>(&s->v) : nullptr) return d->outcome;
  ADD_FAILURE() << "not done: " << failed_text(s);
  return Outcome{};
}

TEST(AccountFlow, RegistrationFriendsGuildsAndNamesSeenOnBothSides) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto alice_seed = seed(*svc, "alice", 2);
  ASSERT_FALSE(alice_seed.invite_codes.empty());

  Client alice;
  alice.build(*svc);
  ASSERT_TRUE(alice.sign_in("alice", alice_seed.password));
  EXPECT_EQ(alice.state().user->login, "alice");
  EXPECT_EQ(failed_text(alice.action(ActionKind::Login)), "<done>");

  // registration with alice's invite: the recovery code and the new invites are kept for the user
  Client bob;
  bob.build(*svc);
  bob.send(
      Command::Register{alice_seed.invite_codes[0], "bob_b", Secret("bob-secret-pw"), std::string("Бобби")});
  ASSERT_TRUE(
      bob.pump_until([](const AppState& s) { return s.connection.is<ConnectionStatus::Connected>(); }));
  EXPECT_EQ(bob.state().phase, SessionPhase::SignedIn);
  EXPECT_TRUE(bob.state().recovery_code);
  EXPECT_FALSE(bob.state().invite_codes.empty());
  EXPECT_EQ(bob.state().invited_by.value_or(UserId{}).to_string(), alice_seed.id);
  EXPECT_EQ(bob.state().user->display_name, "Бобби");
  auto stored = bob.store->load();
  ASSERT_TRUE(stored && *stored);
  bob.send(Command::AckRecoveryCode{});
  ASSERT_TRUE(bob.pump_until([](const AppState& s) { return !s.recovery_code && s.invite_codes.empty(); }));

  // the friend request, blanks around the login dropped, seen on both sides
  alice.send(Command::FriendRequest{"  bob_b \t"});
  ASSERT_TRUE(alice.settle(ActionKind::FriendRequest));
  EXPECT_EQ(failed_text(alice.action(ActionKind::FriendRequest)), "<done>");
  ASSERT_TRUE(alice.pump_until([](const AppState& s) { return s.outgoing.size() == 1; }));
  EXPECT_EQ(alice.state().outgoing[0].login, "bob_b");
  ASSERT_TRUE(bob.pump_until([](const AppState& s) { return s.incoming.size() == 1; }));
  EXPECT_EQ(bob.state().incoming[0].from.login, "alice");

  bob.send(Command::FriendAccept{bob.state().incoming[0].id});
  ASSERT_TRUE(
      bob.pump_until([](const AppState& s) { return friend_named(s, "alice") && s.incoming.empty(); }));
  ASSERT_TRUE(
      alice.pump_until([](const AppState& s) { return friend_named(s, "bob_b") && s.outgoing.empty(); }));
  const UserId bob_id = bob.state().user->id;

  // a guild with a room: in the list as soon as the answers are applied, and listed once only
  alice.send(Command::GuildCreate{"Кухня"});
  ASSERT_TRUE(alice.settle(ActionKind::GuildCreate));
  const Outcome created = outcome(alice.action(ActionKind::GuildCreate));
  auto g = std::get_if<Outcome::Guild>(&created.v);
  ASSERT_TRUE(g);
  ASSERT_TRUE(alice.state().guild(g->id));
  alice.send(Command::RoomCreate{g->id, "Общая"});
  ASSERT_TRUE(alice.settle(ActionKind::RoomCreate));
  const Outcome made = outcome(alice.action(ActionKind::RoomCreate));
  auto r = std::get_if<Outcome::Room>(&made.v);
  ASSERT_TRUE(r);
  EXPECT_EQ(alice.state().room_guild(r->id), alice.state().guild(g->id));
  alice.pump_for(300ms);  // the server's own events for the same guild and room
  EXPECT_EQ(alice.state().guilds.size(), 1u);
  std::size_t rooms_named = 0;
  for (const auto& room : alice.state().guild(g->id)->rooms) rooms_named += room.name == "Общая";
  EXPECT_EQ(rooms_named, 1u);
  EXPECT_TRUE(alice.state().is_owner(g->id));

  // the member invited: bob gets the guild, alice the member
  alice.send(Command::GuildInvite{g->id, bob_id});
  ASSERT_TRUE(alice.settle(ActionKind::GuildInvite));
  EXPECT_EQ(failed_text(alice.action(ActionKind::GuildInvite)), "<done>");
  ASSERT_TRUE(bob.pump_until([&](const AppState& s) { return s.guild(g->id) != nullptr; }));
  EXPECT_TRUE(bob.state().room_guild(r->id));
  ASSERT_TRUE(alice.pump_until([&](const AppState& s) { return s.guild(g->id)->members.size() == 2; }));

  // bob's new name reaches alice as a friend and as a member
  bob.send(Command::SetDisplayName{"Роберт"});
  ASSERT_TRUE(bob.settle(ActionKind::SetDisplayName));
  EXPECT_EQ(bob.state().user->display_name, "Роберт");
  ASSERT_TRUE(alice.pump_until([&](const AppState& s) {
    auto* f = friend_named(s, "bob_b");
    if (!f || f->user.display_name != "Роберт") return false;
    for (const auto& m : s.guild(g->id)->members) {
      if (m.user.id == bob_id) return m.user.display_name == "Роберт";
    }
    return false;
  }));

  // the member removed: the guild leaves bob's list, the member alice's
  alice.send(Command::GuildKick{g->id, bob_id});
  ASSERT_TRUE(alice.settle(ActionKind::GuildKick));
  ASSERT_TRUE(bob.pump_until([&](const AppState& s) { return s.guild(g->id) == nullptr; }));
  ASSERT_TRUE(alice.pump_until([&](const AppState& s) { return s.guild(g->id)->members.size() == 1; }));

  // a rename and a removal of the room
  alice.send(Command::RoomRename{r->id, "Тихая"});
  ASSERT_TRUE(alice.pump_until([&](const AppState& s) {
    auto* gg = s.room_guild(r->id);
    return gg && gg->rooms[0].name == "Тихая";
  }));
  alice.send(Command::RoomDelete{r->id});
  ASSERT_TRUE(alice.pump_until([&](const AppState& s) { return !s.room_guild(r->id); }));

  // the invites alice handed out: one of them is used now
  alice.send(Command::LoadInvites{});
  ASSERT_TRUE(alice.settle(ActionKind::LoadInvites));
  ASSERT_TRUE(alice.state().invites);
  std::size_t used = 0;
  for (const auto& i : *alice.state().invites) used += i.state == wj_proto::InviteState::Used;
  EXPECT_EQ(used, 1u);

  // friends part: bob removes alice, both lists empty
  bob.send(Command::FriendRemove{alice.state().user->id});
  ASSERT_TRUE(bob.pump_until([](const AppState& s) { return s.friends.empty(); }));
  ASSERT_TRUE(alice.pump_until([](const AppState& s) { return s.friends.empty(); }));

  // sign-out keeps the settings and forgets the rest; the keyring entry goes
  bob.send(Command::Logout{});
  ASSERT_TRUE(bob.pump_until([](const AppState& s) { return s.phase == SessionPhase::SignedOut; }));
  EXPECT_TRUE(bob.state().actions.empty());
  EXPECT_FALSE(bob.state().user);
  EXPECT_TRUE(bob.state().connection.is<ConnectionStatus::Offline>());
  auto after = bob.store->load();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(AccountFlow, DeclineAndWithdrawRequests) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto a = seed(*svc, "anna");
  auto b = seed(*svc, "boris");
  Client anna, boris;
  anna.build(*svc);
  boris.build(*svc);
  ASSERT_TRUE(anna.sign_in("anna", a.password));
  ASSERT_TRUE(boris.sign_in("boris", b.password));

  auto request_boris = [&] {
    ASSERT_TRUE(anna.run(Command{Command::FriendRequest{"boris"}}, ActionKind::FriendRequest));
    EXPECT_EQ(failed_text(anna.action(ActionKind::FriendRequest)), "<done>");
    ASSERT_TRUE(anna.pump_until([](const AppState& s) { return s.outgoing.size() == 1; }));
    ASSERT_TRUE(boris.pump_until([](const AppState& s) { return s.incoming.size() == 1; }));
  };
  request_boris();
  boris.send(Command::FriendDecline{boris.state().incoming[0].id});
  ASSERT_TRUE(boris.pump_until([](const AppState& s) { return s.incoming.empty(); }));
  ASSERT_TRUE(anna.pump_until([](const AppState& s) { return s.outgoing.empty(); }));

  request_boris();
  anna.send(Command::FriendCancel{anna.state().outgoing[0].id});
  ASSERT_TRUE(anna.pump_until([](const AppState& s) { return s.outgoing.empty(); }));
  ASSERT_TRUE(boris.pump_until([](const AppState& s) { return s.incoming.empty(); }));
  EXPECT_TRUE(anna.state().friends.empty());

  // leaving and deleting guilds
  anna.send(Command::GuildCreate{"Клуб"});
  ASSERT_TRUE(anna.settle(ActionKind::GuildCreate));
  const auto gid = anna.state().guilds[0].id;
  anna.send(Command::GuildLeave{gid});
  ASSERT_TRUE(anna.settle(ActionKind::GuildLeave));
  EXPECT_EQ(failed_text(anna.action(ActionKind::GuildLeave)),
            "Владелец не может покинуть свой сервер — его можно удалить.");
  anna.send(Command::GuildDelete{gid});
  ASSERT_TRUE(anna.pump_until([](const AppState& s) { return s.guilds.empty(); }));
}

TEST(AccountFlow, EndingOtherSessionsSignsThatClientOut) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto seeded = seed(*svc, "carol");
  Client desk, laptop;
  desk.build(*svc);
  laptop.build(*svc);
  ASSERT_TRUE(desk.sign_in("carol", seeded.password));
  ASSERT_TRUE(laptop.sign_in("carol", seeded.password));

  desk.send(Command::LoadSessions{});
  ASSERT_TRUE(desk.settle(ActionKind::LoadSessions));
  ASSERT_TRUE(desk.state().sessions);
  // the seed's own session, the laptop's and the desk's, of which exactly one is this one
  ASSERT_EQ(desk.state().sessions->size(), 3u);
  std::size_t current = 0;
  for (const auto& s : *desk.state().sessions) current += s.current;
  EXPECT_EQ(current, 1u);

  desk.send(Command::RevokeOtherSessions{});
  ASSERT_TRUE(desk.settle(ActionKind::RevokeOtherSessions));
  EXPECT_EQ(failed_text(desk.action(ActionKind::RevokeOtherSessions)), "<done>");
  ASSERT_EQ(desk.state().sessions->size(), 1u);
  EXPECT_TRUE((*desk.state().sessions)[0].current);

  // the laptop's gateway is closed by the server: signed out as ended by the server
  ASSERT_TRUE(laptop.pump_until([](const AppState& s) { return s.phase == SessionPhase::Ended; }));
  EXPECT_FALSE(laptop.state().user);
  EXPECT_TRUE(laptop.state().connection.is<ConnectionStatus::Offline>());
  EXPECT_FALSE(*laptop.store->load());
  EXPECT_FALSE(laptop.engine->gateway_task);

  // the desk is still signed in
  desk.pump_for(200ms);
  EXPECT_EQ(desk.state().phase, SessionPhase::SignedIn);
  EXPECT_TRUE(desk.connected());
}

TEST(AccountFlow, OneSessionEndedAndPasswordChangedAndReset) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto seeded = seed(*svc, "dmitry");
  Client c;
  c.build(*svc);
  ASSERT_TRUE(c.sign_in("dmitry", seeded.password));
  c.send(Command::LoadSessions{});
  ASSERT_TRUE(c.settle(ActionKind::LoadSessions));
  ASSERT_EQ(c.state().sessions->size(), 2u);
  wj_proto::Uuid other{};
  for (const auto& s : *c.state().sessions) {
    if (!s.current) other = s.id;
  }
  c.send(Command::RevokeSession{other});
  ASSERT_TRUE(c.settle(ActionKind::RevokeSession));
  EXPECT_EQ(failed_text(c.action(ActionKind::RevokeSession)), "<done>");
  EXPECT_EQ(c.state().sessions->size(), 1u);

  // a wrong current password is shown next to its field, without signing out
  c.send(Command::ChangePassword{Secret("not-the-password"), Secret("brand-new-password")});
  ASSERT_TRUE(c.settle(ActionKind::ChangePassword));
  EXPECT_EQ(failed_text(c.action(ActionKind::ChangePassword)), "Неверный текущий пароль");
  EXPECT_EQ(c.state().phase, SessionPhase::SignedIn);
  ASSERT_TRUE(c.run(Command{Command::ChangePassword{Secret(seeded.password), Secret("brand-new-password")}},
                    ActionKind::ChangePassword));
  EXPECT_EQ(failed_text(c.action(ActionKind::ChangePassword)), "<done>");

  // the reset hands over a new recovery code
  Client other_device;
  other_device.build(*svc);
  other_device.send(
      Command::ResetPassword{"dmitry", Secret(seeded.recovery_code), Secret("after-reset-pass")});
  ASSERT_TRUE(other_device.settle(ActionKind::ResetPassword));
  EXPECT_EQ(failed_text(other_device.action(ActionKind::ResetPassword)), "<done>");
  ASSERT_TRUE(other_device.state().recovery_code);
  EXPECT_NE(other_device.state().recovery_code->expose(), seeded.recovery_code);
  EXPECT_EQ(other_device.state().phase, SessionPhase::SignedOut);
  ASSERT_TRUE(other_device.sign_in("dmitry", "after-reset-pass"));
}

}  // namespace
}  // namespace wj_core::testing

namespace wj_core::testing {
namespace {

bool in_room(const AppState& s, GuildId g, RoomId r, UserId u) {
  const auto* guild = s.guild(g);
  if (!guild) return false;
  for (const auto& p : guild->presence) {
    if (p.user_id == u && p.room_id == r) return true;
  }
  return false;
}

// Both engines run on the test's thread: each is stepped in turn until `pred` holds on the watcher's state.
bool pump_both(Client& actor, Client& watcher, const std::function<bool(const AppState&)>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    actor.pump_for(20ms);
    if (watcher.pump_until(pred, 20ms)) return true;
  }
  return false;
}

// Joining and leaving a voice room is seen by another member through the server's presence events.
TEST(VoiceFlow, JoinAndLeaveChangePresenceForAnotherMember) {
  auto svc = start_service();
  ASSERT_TRUE(svc);
  auto alice_seed = seed(*svc, "alice", 0);
  auto bob_seed = seed(*svc, "bob", 0);
  Client alice;
  alice.build(*svc);
  Client bob;
  bob.build(*svc);
  ASSERT_TRUE(alice.sign_in("alice", alice_seed.password));
  ASSERT_TRUE(bob.sign_in("bob", bob_seed.password));

  ASSERT_TRUE(alice.run(Command{Command::FriendRequest{"bob"}}, ActionKind::FriendRequest));
  ASSERT_TRUE(bob.pump_until([](const AppState& s) { return s.incoming.size() == 1; }));
  ASSERT_TRUE(bob.run(Command{Command::FriendAccept{bob.state().incoming[0].id}}, ActionKind::FriendAccept));
  ASSERT_TRUE(alice.pump_until([](const AppState& s) { return s.friends.size() == 1; }));

  ASSERT_TRUE(alice.run(Command{Command::GuildCreate{"Штаб"}}, ActionKind::GuildCreate));
  const auto g = std::get<Outcome::Guild>(outcome(alice.action(ActionKind::GuildCreate)).v).id;
  ASSERT_TRUE(alice.run(Command{Command::RoomCreate{g, "Голос"}}, ActionKind::RoomCreate));
  const auto r = std::get<Outcome::Room>(outcome(alice.action(ActionKind::RoomCreate)).v).id;
  ASSERT_TRUE(alice.run(Command{Command::GuildInvite{g, bob.state().user->id}}, ActionKind::GuildInvite));
  ASSERT_TRUE(bob.pump_until([&](const AppState& s) { return s.guild(g) != nullptr; }));

  const UserId alice_id = alice.state().user->id;
  alice.send(Command::RoomJoin{r});
  ASSERT_TRUE(pump_both(alice, bob, [&](const AppState& s) { return in_room(s, g, r, alice_id); }));

  alice.send(Command::RoomLeave{});
  ASSERT_TRUE(pump_both(alice, bob, [&](const AppState& s) { return !in_room(s, g, r, alice_id); }));
}

}  // namespace
}  // namespace wj_core::testing
