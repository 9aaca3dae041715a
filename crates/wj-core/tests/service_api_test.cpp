// The API client, the pinned agents and media signalling against the local test service over real TLS.
#include <algorithm>
#include <cctype>

#include "service_rig.hpp"
#include "wj_core/media.hpp"

using namespace wj_svc_test;
using wj_core::Api;
using wj_core::ApiFailure;
using wj_core::Json;
using wj_core::Method;
using wj_proto::Secret;
using wj_test::HttpRule;
using wj_test::KeySet;
namespace rq = wj_core::requests;

namespace {

std::string header(const wj_test::RecordedRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return {};
}

// The last API request the service saw (gateway upgrades left out).
std::optional<wj_test::RecordedRequest> last_api_request(const wj_test::Service& svc) {
  const auto all = svc.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->path != "/v1/gateway") return *it;
  return std::nullopt;
}

// What went on the wire for the last call: method, path, body ("" for none) and the bearer token ("" for
// none).
void expect_sent(const wj_test::Service& svc, std::string_view method, const std::string& path,
                 const std::string& body, const std::string& token) {
  const auto r = last_api_request(svc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, method);
  EXPECT_EQ(r->path, path);
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(header(*r, "Authorization"), token.empty() ? "" : "Bearer " + token);
  EXPECT_EQ(header(*r, "Content-Type"), body.empty() ? "" : "application/json");
}

std::string server_failure(const ApiFailure& f) {
  if (!std::holds_alternative<ApiFailure::Server>(f.v)) return "not a server failure: " + f.debug();
  return f.debug();
}

// ---------------------------------------------------------------- pins

// Every user of the verifier (API client, plain agent, fetcher) accepts exactly the servers whose leaf key
// matches a pin, whatever the certificate says, and sends nothing to any other.
TEST(ServicePins, KeyMatchDecidesForEveryConnection) {
  ServiceRig rig;
  auto& svc = rig.svc();
  const auto primary = rig.pin(KeySet::primary);
  struct Case {
    std::string name;
    KeySet served;
    wj_core::Pin pin;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"same key", KeySet::primary, primary, true},
      {"renewed certificate, same key", KeySet::renewed, primary, true},
      {"expired certificate, same key", KeySet::expired, primary, true},
      {"certificate for another name", KeySet::other_name, primary, true},
      {"RSA key with its own pin", KeySet::rsa, rig.pin(KeySet::rsa), true},
      {"chain, leaf pinned", KeySet::chain, rig.pin(KeySet::chain), true},
      {"chain, root pinned", KeySet::chain, pin_of(svc.chain_root_pin_hex()), false},
      {"chain, intermediate pinned", KeySet::chain, pin_of(svc.chain_intermediate_pin_hex()), false},
      {"second key", KeySet::second_key, primary, false},
      {"TLS 1.2 only", KeySet::tls12_only, primary, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.use_key_set(c.served);
    svc.clear_records();
    const auto accepts = svc.tcp_accepts();

    const Api api = rig.api({c.pin});
    auto task = api.call<wj_proto::HealthResponse>(Method::Get, "/v1/health", nullptr);
    const auto health = rig.await(std::move(task));

    wj_updater::PinnedHttps https(std::vector{c.pin});
    auto fetched = https.get(svc.base_url() + "/v1/health", 0);

    if (c.accepted) {
      ASSERT_TRUE(health && *health) << outcome(health);
      EXPECT_EQ((*health)->server_version, "wj-test-service 0.1.0");
      ASSERT_TRUE(fetched);
      EXPECT_EQ(fetched->status, 200);
      auto body = wj_updater::read_all(*fetched->body, 1 << 16);
      ASSERT_TRUE(body) << body.error();
      EXPECT_TRUE(wj_proto::json::read_text<wj_proto::HealthResponse>(*body));
      EXPECT_EQ(svc.requests().size(), 2u);
    } else {
      ASSERT_FALSE(health);
      EXPECT_TRUE(std::holds_alternative<ApiFailure::Network>(health.error().v)) << health.error().debug();
      ASSERT_FALSE(fetched);
      EXPECT_TRUE(std::holds_alternative<wj_updater::FetchError::Network>(fetched.error().v));
      EXPECT_TRUE(svc.requests().empty()) << "no HTTP before the key is accepted";
      EXPECT_GE(svc.tcp_accepts(), accepts + 2) << "the refusals came from the service itself";
    }
  }
}

// ---------------------------------------------------------------- the catalogue

// Every request of the catalogue against the stateful service: what was sent, the typed answer, and the
// events the other side's gateway connection received.
TEST(ServiceCatalogue, EveryRequestWithItsAnswer) {
  wj_test::Options opts;
  opts.invites_per_new_user = 3;
  ServiceRig rig(opts);
  auto& svc = rig.svc();
  wj_test::SeedUser sa;
  sa.login = "alice";
  sa.password = "alice-password-1";
  sa.display_name = "Алиса";
  sa.invite_codes = {"ALICE-INVITE-1"};
  const auto alice = svc.add_user(sa).value();
  wj_test::SeedUser sb;
  sb.login = "bob";
  sb.password = "bob-password-12";
  const auto bob = svc.add_user(sb).value();
  const auto alice_id = *wj_proto::UserId::parse(alice.id);
  const auto bob_id = *wj_proto::UserId::parse(bob.id);

  const Api api = rig.api();
  const Secret alice_tok(alice.token);
  const Secret bob_tok(bob.token);
  auto call = [&](auto task) { return rig.await(std::move(task)); };

  // Both users are online, so the other side's actions reach them as events.
  constexpr std::uint64_t kAliceGen = 11, kBobGen = 12;
  auto alice_gw = std::make_shared<Sink>();
  auto bob_gw = std::make_shared<Sink>();
  rig.gateway(alice_gw, alice.token, kAliceGen);
  rig.gateway(bob_gw, bob.token, kBobGen);
  const auto alice_ready = alice_gw->wait_ready();
  ASSERT_TRUE(alice_ready);
  const auto bob_ready = bob_gw->wait_ready();
  ASSERT_TRUE(bob_ready);
  const auto bob_conn = bob_ready->connection_id;

  {
    SCOPED_TRACE("health");
    auto task = api.call<wj_proto::HealthResponse>(Method::Get, "/v1/health", nullptr);
    const auto r = call(std::move(task));
    ASSERT_TRUE(r && *r) << outcome(r);
    expect_sent(svc, "GET", "/v1/health", "", "");
  }

  // Accounts.
  std::string carol_token;
  Secret carol_recovery("");
  wj_proto::UserId carol_id;
  {
    SCOPED_TRACE("register with an invite");
    const auto r = call(rq::register_account(api, Secret("ALICE-INVITE-1"), "carol",
                                             Secret("carol-password-1"), "Кэрол", "Ноутбук"));
    ASSERT_TRUE(r && *r) << outcome(r);
    EXPECT_EQ((*r)->user.login, "carol");
    EXPECT_EQ((*r)->user.display_name, "Кэрол");
    EXPECT_EQ((*r)->invite_codes.size(), 3u);
    EXPECT_FALSE((*r)->session_token.expose().empty());
    EXPECT_FALSE((*r)->recovery_code.expose().empty());
    carol_id = (*r)->user.id;
    carol_recovery = (*r)->recovery_code;
    expect_sent(svc, "POST", "/v1/auth/register",
                R"({"invite_code":"ALICE-INVITE-1","login":"carol","password":"carol-password-1",)"
                R"("display_name":"Кэрол","device_label":"Ноутбук"})",
                "");
    const auto again = call(rq::register_account(api, Secret("ALICE-INVITE-1"), "carol2",
                                                 Secret("carol-password-1"), std::nullopt, std::nullopt));
    ASSERT_FALSE(again);
    EXPECT_EQ(server_failure(again.error()),
              "Server { status: 400, code: Some(InvalidInvite), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("login");
    const auto wrong = call(rq::login(api, "carol", Secret("not-her-password"), std::nullopt));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(server_failure(wrong.error()),
              "Server { status: 401, code: Some(InvalidCredentials), retry_after_secs: None }");
    const auto r = call(rq::login(api, "carol", Secret("carol-password-1"), std::nullopt));
    ASSERT_TRUE(r && *r) << outcome(r);
    EXPECT_EQ((*r)->user.id, carol_id);
    carol_token = (*r)->session_token.expose();
    expect_sent(svc, "POST", "/v1/auth/login",
                R"({"login":"carol","password":"carol-password-1","device_label":null})", "");
  }
  Secret carol_tok(carol_token);
  {
    SCOPED_TRACE("display name");
    const auto r = call(rq::set_display_name(api, &carol_tok, "Кэрри"));
    ASSERT_TRUE(r && *r) << outcome(r);
    EXPECT_EQ((*r)->user.display_name, "Кэрри");
    EXPECT_EQ((*r)->user.login, "carol");
    expect_sent(svc, "PATCH", "/v1/me", R"({"display_name":"Кэрри"})", carol_token);
  }
  {
    SCOPED_TRACE("password change");
    const auto wrong =
        call(rq::change_password(api, &carol_tok, Secret("not-her-password"), Secret("carol-password-2")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(server_failure(wrong.error()),
              "Server { status: 403, code: Some(InvalidCredentials), retry_after_secs: None }")
        << "a wrong current password is not a lost session";
    const auto weak = call(rq::change_password(api, &carol_tok, Secret("carol-password-1"), Secret("short")));
    ASSERT_FALSE(weak);
    EXPECT_EQ(server_failure(weak.error()),
              "Server { status: 400, code: Some(WeakPassword), retry_after_secs: None }");
    const auto r =
        call(rq::change_password(api, &carol_tok, Secret("carol-password-1"), Secret("carol-password-2")));
    EXPECT_EQ(outcome(r), "no answer");
    expect_sent(svc, "POST", "/v1/me/password",
                R"({"current_password":"carol-password-1","new_password":"carol-password-2"})", carol_token);
    EXPECT_EQ(outcome(call(rq::login(api, "carol", Secret("carol-password-2"), "Телефон"))), "answer");
  }
  {
    SCOPED_TRACE("sessions and revoke");
    const auto r = call(rq::sessions(api, &carol_tok));
    ASSERT_TRUE(r && *r) << outcome(r);
    expect_sent(svc, "GET", "/v1/me/sessions", "", carol_token);
    const auto& list = (*r)->sessions;
    ASSERT_EQ(list.size(), 3u) << "registration, login, second login";
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& s) { return s.current; }), 1);
    EXPECT_EQ(list[0].label, "Ноутбук");
    EXPECT_EQ(list[2].label, "Телефон");
    const auto other = list[0].id;
    ASSERT_FALSE(list[0].current);
    EXPECT_EQ(outcome(call(rq::revoke_session(api, &carol_tok, other))), "no answer");
    const std::string other_text = wj_proto::uuid_text(other);
    expect_sent(svc, "DELETE", "/v1/me/sessions/" + other_text, "", carol_token);
    const auto after = call(rq::sessions(api, &carol_tok));
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->sessions.size(), 2u);
    const auto again = call(rq::revoke_session(api, &carol_tok, other));
    ASSERT_FALSE(again);
    EXPECT_EQ(server_failure(again.error()),
              "Server { status: 404, code: Some(NotFound), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("invites");
    const auto r = call(rq::invites(api, &alice_tok));
    ASSERT_TRUE(r && *r) << outcome(r);
    expect_sent(svc, "GET", "/v1/me/invites", "", alice.token);
    ASSERT_EQ((*r)->invites.size(), 1u);
    const auto& inv = (*r)->invites[0];
    EXPECT_EQ(inv.code, "ALICE-INVITE-1");
    EXPECT_EQ(inv.state, wj_proto::InviteState::Used);
    ASSERT_TRUE(inv.used_by);
    EXPECT_EQ(inv.used_by->login, "carol");
    EXPECT_TRUE(inv.used_at);
  }
  {
    SCOPED_TRACE("reset");
    const auto wrong =
        call(rq::reset_password(api, nullptr, "carol", Secret("0000"), Secret("carol-password-3")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(server_failure(wrong.error()),
              "Server { status: 401, code: Some(InvalidCredentials), retry_after_secs: None }");
    const auto r =
        call(rq::reset_password(api, nullptr, "carol", carol_recovery, Secret("carol-password-3")));
    ASSERT_TRUE(r && *r) << outcome(r);
    EXPECT_FALSE((*r)->recovery_code.expose().empty());
    EXPECT_NE((*r)->recovery_code.expose(), carol_recovery.expose());
    expect_sent(svc, "POST", "/v1/auth/reset",
                R"({"login":"carol","recovery_code":")" + carol_recovery.expose() +
                    R"(","new_password":"carol-password-3"})",
                "");
    // A reset ends every session of the account.
    const auto old = call(rq::sessions(api, &carol_tok));
    ASSERT_FALSE(old);
    EXPECT_EQ(server_failure(old.error()),
              "Server { status: 401, code: Some(Unauthorized), retry_after_secs: None }");
    const auto back = call(rq::login(api, "carol", Secret("carol-password-3"), std::nullopt));
    ASSERT_TRUE(back && *back);
    carol_tok = (*back)->session_token;
    carol_token = carol_tok.expose();
  }

  // Friends.
  {
    SCOPED_TRACE("friend request and accept");
    EXPECT_EQ(outcome(call(rq::friend_request(api, &alice_tok, "  bob \n"))), "no answer");
    expect_sent(svc, "POST", "/v1/friends/requests", R"({"login":"bob"})", alice.token);
    const auto incoming = bob_gw->wait_event<wj_proto::FriendRequestIncoming>(
        [&](const auto& e) { return e.request.from.id == alice_id; });
    ASSERT_TRUE(incoming);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::FriendRequestOutgoing>(
        [&](const auto& e) { return e.request.id == incoming->request.id && e.request.login == "bob"; }));
    const auto id = incoming->request.id;
    EXPECT_EQ(outcome(call(rq::friend_accept(api, &bob_tok, id))), "no answer");
    expect_sent(svc, "POST", "/v1/friends/requests/" + id.to_string() + "/accept", "", bob.token);
    const auto added = alice_gw->wait_event<wj_proto::FriendAdded>();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->friend_.user.id, bob_id);
    EXPECT_TRUE(added->friend_.online);
    const auto twice = call(rq::friend_accept(api, &bob_tok, id));
    ASSERT_FALSE(twice);
    EXPECT_EQ(server_failure(twice.error()),
              "Server { status: 404, code: Some(NotFound), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("decline");
    EXPECT_EQ(outcome(call(rq::friend_request(api, &carol_tok, "alice"))), "no answer");
    const auto incoming = alice_gw->wait_event<wj_proto::FriendRequestIncoming>(
        [&](const auto& e) { return e.request.from.login == "carol"; });
    ASSERT_TRUE(incoming);
    const auto id = incoming->request.id;
    EXPECT_EQ(outcome(call(rq::friend_decline(api, &alice_tok, id))), "no answer");
    expect_sent(svc, "POST", "/v1/friends/requests/" + id.to_string() + "/decline", "", alice.token);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::FriendRequestRemoved>(
        [&](const auto& e) { return e.request_id == id; }));
  }
  {
    SCOPED_TRACE("withdraw");
    EXPECT_EQ(outcome(call(rq::friend_request(api, &alice_tok, "carol"))), "no answer");
    const auto outgoing = alice_gw->wait_event<wj_proto::FriendRequestOutgoing>(
        [&](const auto& e) { return e.request.login == "carol"; });
    ASSERT_TRUE(outgoing);
    const auto id = outgoing->request.id;
    EXPECT_EQ(outcome(call(rq::friend_cancel(api, &alice_tok, id))), "no answer");
    expect_sent(svc, "DELETE", "/v1/friends/requests/" + id.to_string(), "", alice.token);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::FriendRequestRemoved>(
        [&](const auto& e) { return e.request_id == id; }));
  }

  // Guilds and rooms.
  wj_proto::GuildId guild;
  wj_proto::RoomId room;
  {
    SCOPED_TRACE("guild create and invite");
    const auto g = call(rq::guild_create(api, &alice_tok, "Дом"));
    ASSERT_TRUE(g && *g) << outcome(g);
    expect_sent(svc, "POST", "/v1/guilds", R"({"name":"Дом"})", alice.token);
    EXPECT_EQ((*g)->name, "Дом");
    EXPECT_EQ((*g)->owner_id, alice_id);
    ASSERT_EQ((*g)->members.size(), 1u);
    EXPECT_EQ((*g)->members[0].user.id, alice_id);
    guild = (*g)->id;
    EXPECT_TRUE(
        alice_gw->wait_event<wj_proto::GuildJoined>([&](const auto& e) { return e.guild.id == guild; }));

    EXPECT_EQ(outcome(call(rq::guild_invite(api, &alice_tok, guild, bob_id))), "no answer");
    expect_sent(svc, "POST", "/v1/guilds/" + guild.to_string() + "/members",
                R"({"user_id":")" + bob.id + R"("})", alice.token);
    EXPECT_TRUE(
        bob_gw->wait_event<wj_proto::GuildJoined>([&](const auto& e) { return e.guild.id == guild; }));
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::MemberAdded>(
        [&](const auto& e) { return e.guild_id == guild && e.member.user.id == bob_id; }));
    // carol is no friend of alice's.
    const auto stranger = call(rq::guild_invite(api, &alice_tok, guild, carol_id));
    ASSERT_FALSE(stranger);
    EXPECT_EQ(server_failure(stranger.error()),
              "Server { status: 409, code: Some(Conflict), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("rooms");
    const auto r = call(rq::room_create(api, &alice_tok, guild, "Зал"));
    ASSERT_TRUE(r && *r) << outcome(r);
    expect_sent(svc, "POST", "/v1/guilds/" + guild.to_string() + "/rooms", R"({"name":"Зал"})", alice.token);
    EXPECT_EQ((*r)->name, "Зал");
    room = (*r)->id;
    EXPECT_TRUE(bob_gw->wait_event<wj_proto::RoomCreated>([&](const auto& e) { return e.room.id == room; }));

    EXPECT_EQ(outcome(call(rq::room_rename(api, &alice_tok, room, "Кухня"))), "no answer");
    expect_sent(svc, "PATCH", "/v1/rooms/" + room.to_string(), R"({"name":"Кухня"})", alice.token);
    EXPECT_TRUE(bob_gw->wait_event<wj_proto::RoomUpdated>(
        [&](const auto& e) { return e.room.id == room && e.room.name == "Кухня"; }));

    const auto not_owner = call(rq::room_delete(api, &bob_tok, room));
    ASSERT_FALSE(not_owner);
    EXPECT_EQ(server_failure(not_owner.error()),
              "Server { status: 403, code: Some(Forbidden), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("voice: join, state, media, leave");
    EXPECT_EQ(outcome(call(rq::room_join(api, &bob_tok, room, bob_conn))), "no answer");
    expect_sent(svc, "POST", "/v1/rooms/" + room.to_string() + "/join",
                R"({"connection_id":")" + bob_conn.to_string() + R"("})", bob.token);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::PresenceUpdated>(
        [&](const auto& e) { return e.user_id == bob_id && e.room_id == room; }));

    EXPECT_EQ(outcome(call(rq::voice_state(api, &bob_tok, room, true, false))), "no answer");
    expect_sent(svc, "POST", "/v1/rooms/" + room.to_string() + "/voice-state",
                R"({"mic_muted":true,"deafened":false})", bob.token);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::VoiceStateUpdated>(
        [&](const auto& e) { return e.user_id == bob_id && e.mic_muted && !e.deafened; }));

    wj_test::MediaScript ms;
    ms.answer_sdp = "v=0\r\ns=scripted\r\n";
    svc.script_media(ms);
    auto bob_sig = std::make_shared<wj_core::media::ApiSignaling>(api, bob_tok, room, bob_conn, true);
    auto ex = bob_sig->exchange("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n");
    const auto answer = rig.await(std::move(ex));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->sdp, "v=0\r\ns=scripted\r\n");
    ASSERT_TRUE(answer->map);
    EXPECT_TRUE(answer->map->entries.empty()) << "alone in the room";
    expect_sent(svc, "POST", "/v1/rooms/" + room.to_string() + "/media",
                R"({"connection_id":")" + bob_conn.to_string() +
                    R"(","offer_sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n","red":true})",
                bob.token);

    // alice joins too: her answer maps bob's line, and bob learns hers.
    const auto alice_conn = alice_ready->connection_id;
    EXPECT_EQ(outcome(call(rq::room_join(api, &alice_tok, room, alice_conn))), "no answer");
    auto alice_sig = std::make_shared<wj_core::media::ApiSignaling>(api, alice_tok, room, alice_conn, false);
    auto ex2 = alice_sig->exchange("v=0\r\n");
    const auto second = rig.await(std::move(ex2));
    ASSERT_TRUE(second) << second.error().text;
    ASSERT_TRUE(second->map);
    EXPECT_EQ(second->map->entries, (std::vector<wj_media::MapEntry>{{bob.id, "1"}}));
    const auto map =
        bob_gw->wait_event<wj_proto::RoomMediaMap>([&](const auto& e) { return e.room_id == room; });
    ASSERT_TRUE(map);
    EXPECT_EQ(map->version, second->map->version);
    EXPECT_EQ(wj_core::media::to_map(map->entries), (std::vector<wj_media::MapEntry>{{alice.id, "2"}}));

    EXPECT_EQ(outcome(call(rq::room_leave(api, &bob_tok, room))), "no answer");
    expect_sent(svc, "POST", "/v1/rooms/" + room.to_string() + "/leave", "", bob.token);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::PresenceUpdated>(
        [&](const auto& e) { return e.user_id == bob_id && !e.room_id; }));
  }
  {
    SCOPED_TRACE("members: remove, leave");
    EXPECT_EQ(outcome(call(rq::guild_kick(api, &alice_tok, guild, bob_id))), "no answer");
    expect_sent(svc, "DELETE", "/v1/guilds/" + guild.to_string() + "/members/" + bob.id, "", alice.token);
    EXPECT_TRUE(bob_gw->wait_event<wj_proto::GuildRemoved>([&](const auto& e) {
      return e.guild_id == guild && e.reason == wj_proto::GuildRemovedReason::Kicked;
    }));
    EXPECT_EQ(outcome(call(rq::guild_invite(api, &alice_tok, guild, bob_id))), "no answer");
    EXPECT_EQ(outcome(call(rq::guild_leave(api, &bob_tok, guild))), "no answer");
    expect_sent(svc, "POST", "/v1/guilds/" + guild.to_string() + "/leave", "", bob.token);
    EXPECT_TRUE(bob_gw->wait_event<wj_proto::GuildRemoved>([&](const auto& e) {
      return e.guild_id == guild && e.reason == wj_proto::GuildRemovedReason::Left;
    }));
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::MemberRemoved>(
        [&](const auto& e) { return e.guild_id == guild && e.user_id == bob_id; }));
    const auto owner = call(rq::guild_leave(api, &alice_tok, guild));
    ASSERT_FALSE(owner);
    EXPECT_EQ(server_failure(owner.error()),
              "Server { status: 409, code: Some(Conflict), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("room and guild delete");
    EXPECT_EQ(outcome(call(rq::room_delete(api, &alice_tok, room))), "no answer");
    expect_sent(svc, "DELETE", "/v1/rooms/" + room.to_string(), "", alice.token);
    EXPECT_TRUE(
        alice_gw->wait_event<wj_proto::RoomDeleted>([&](const auto& e) { return e.room_id == room; }));
    EXPECT_EQ(outcome(call(rq::guild_delete(api, &alice_tok, guild))), "no answer");
    expect_sent(svc, "DELETE", "/v1/guilds/" + guild.to_string(), "", alice.token);
    EXPECT_TRUE(alice_gw->wait_event<wj_proto::GuildRemoved>([&](const auto& e) {
      return e.guild_id == guild && e.reason == wj_proto::GuildRemovedReason::Deleted;
    }));
  }
  {
    SCOPED_TRACE("unfriend");
    EXPECT_EQ(outcome(call(rq::friend_remove(api, &alice_tok, bob_id))), "no answer");
    expect_sent(svc, "DELETE", "/v1/friends/" + bob.id, "", alice.token);
    EXPECT_TRUE(
        bob_gw->wait_event<wj_proto::FriendRemoved>([&](const auto& e) { return e.user_id == alice_id; }));
  }
  {
    SCOPED_TRACE("diagnostic report");
    Json report = Json::object();
    report["generated_at"] = "2024-05-01T10:00:00Z";
    report["app"] = Json::object();
    const auto r = call(rq::send_diag(api, &alice_tok, report));
    ASSERT_TRUE(r && *r) << outcome(r);
    EXPECT_TRUE((**r)["id"].is_string());
    expect_sent(svc, "POST", "/v1/diag", R"({"generated_at":"2024-05-01T10:00:00Z","app":{}})", alice.token);
    EXPECT_EQ(svc.diag_reports().size(), 1u);
  }
  {
    SCOPED_TRACE("logout");
    EXPECT_EQ(outcome(call(rq::logout(api, &carol_tok))), "no answer");
    expect_sent(svc, "POST", "/v1/auth/logout", "", carol_token);
    const auto after = call(rq::sessions(api, &carol_tok));
    ASSERT_FALSE(after);
    EXPECT_EQ(server_failure(after.error()),
              "Server { status: 401, code: Some(Unauthorized), retry_after_secs: None }");
  }
  {
    SCOPED_TRACE("a session ended elsewhere closes its gateway with 4003");
    const Secret bob2(svc.new_token("bob").value());
    EXPECT_EQ(outcome(call(rq::revoke_session(api, &bob2, *wj_proto::parse_uuid(bob.session_id)))),
              "no answer");
    ASSERT_TRUE(bob_gw->wait_closed());
    EXPECT_EQ(bob_gw->closed(), "сервер закрыл соединение|4003");
    EXPECT_TRUE(bob_gw->wait_event<wj_proto::SessionEnded>());
  }

  for (auto g : alice_gw->generations()) EXPECT_EQ(g, kAliceGen);
  for (auto g : bob_gw->generations()) EXPECT_EQ(g, kBobGen);
  EXPECT_EQ(alice_gw->kinds().find('C'), std::string::npos)
      << "alice stays connected: " << alice_gw->closed();
}

// ---------------------------------------------------------------- scripted failures

class ServiceFailures : public ::testing::Test {
 protected:
  ServiceRig rig_;
  Secret token_{"scripted-token"};

  std::string sessions(const Api& api) {
    auto task = rq::sessions(api, &token_);
    return outcome(rig_.await(std::move(task)));
  }
  std::string logout(const Api& api) {
    auto task = rq::logout(api, &token_);
    return outcome(rig_.await(std::move(task)));
  }
};

// Every error code the service can name comes back typed, with its status.
TEST_F(ServiceFailures, EachErrorCodeBody) {
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"not_found", "NotFound"},
      {"unavailable", "Unavailable"},
      {"internal", "Internal"},
      {"invalid_request", "InvalidRequest"},
      {"invalid_invite", "InvalidInvite"},
      {"login_taken", "LoginTaken"},
      {"invalid_credentials", "InvalidCredentials"},
      {"unauthorized", "Unauthorized"},
      {"rate_limited", "RateLimited"},
      {"weak_password", "WeakPassword"},
      {"forbidden", "Forbidden"},
      {"conflict", "Conflict"},
      {"limit_reached", "LimitReached"},
  };
  const Api api = rig_.api();
  int status = 400;  // a different status for each, to see it carried along
  for (const auto& [wire, name] : codes) {
    SCOPED_TRACE(wire);
    rig_.svc().script_http(HttpRule::on("GET", "/v1/me/sessions", status)
                               .with_body(R"({"code":")" + wire + R"(","message":"…"})"));
    EXPECT_EQ(sessions(api),
              fmt::format("Server {{ status: {}, code: Some({}), retry_after_secs: None }}", status, name));
    ++status;
  }
}

TEST_F(ServiceFailures, StatusesAndBodies) {
  struct Case {
    std::string name;
    HttpRule rule;
    std::string expected;  // exact, or a prefix when it ends in ": "
  };
  auto on = [](int status) { return HttpRule::on("GET", "/v1/me/sessions", status); };
  const std::string none = "code: None, retry_after_secs: None }";
  const std::vector<Case> cases = {
      {"401", on(401).with_body(R"({"code":"unauthorized","message":"нет сессии"})"),
       "Server { status: 401, code: Some(Unauthorized), retry_after_secs: None }"},
      {"401 without message", on(401).with_body(R"({"code":"unauthorized"})"),
       "Server { status: 401, " + none},
      {"404 unknown code", on(404).with_body(R"({"code":"gone_fishing","message":"x"})"),
       "Server { status: 404, " + none},
      {"409", on(409).with_body(R"({"code":"conflict","message":"x"})"),
       "Server { status: 409, code: Some(Conflict), retry_after_secs: None }"},
      {"HTML 500", on(500).with_body("<html><body><h1>500</h1></body></html>", "text/html"),
       "Server { status: 500, " + none},
      {"empty 503", on(503).with_body(""), "Server { status: 503, " + none},
      {"redirect", on(302).header("Location", "/v1/health").with_body(""), "Server { status: 302, " + none},
      {"moved permanently", on(301).header("Location", "/v1/health").with_body("moved", "text/plain"),
       "Server { status: 301, " + none},
      {"empty 200 where a record is expected", on(200).with_body(""), "no answer"},
      {"blank 200", on(200).with_body(" \r\n\t"), "no answer"},
      {"HTML 200", on(200).with_body("<html>ok</html>", "text/html"), "Network(\"ответ не разбирается: "},
      {"other shape", on(200).with_body(R"({"list":[]})"), "Network(\"ответ не разбирается: "},
      {"not UTF-8", on(200).with_body("{\"sessions\":[\"\xff\xfe\"]}"), "Network("},
      {"dropped", on(200).dropping(), "Network("},
  };
  const Api api = rig_.api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.svc().clear_records();
    rig_.svc().script_http(c.rule);
    const auto got = sessions(api);
    if (c.expected.ends_with(": ") || c.expected == "Network(")
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    else
      EXPECT_EQ(got, c.expected);
    EXPECT_EQ(rig_.svc().requests().size(), 1u) << "one exchange, nothing followed";
  }
  // An answer that is ignored must still be JSON.
  rig_.svc().script_http(HttpRule::on("POST", "/v1/auth/logout").with_body("OK", "text/plain"));
  EXPECT_TRUE(logout(api).starts_with("Network(\"ответ не разбирается: "));
}

TEST_F(ServiceFailures, RetryAfterForms) {
  struct Case {
    std::optional<std::string> value;
    std::string retry;
  };
  const std::vector<Case> cases = {
      {"30", "Some(30)"},
      {"+30", "Some(30)"},
      {"  30 ", "Some(30)"},
      {"0", "Some(0)"},
      {"4294967295", "Some(4294967295)"},
      {"4294967296", "None"},
      {"-5", "None"},
      {"1.5", "None"},
      {"Wed, 21 Oct 2015 07:28:00 GMT", "None"},
      {"", "None"},
      {std::nullopt, "None"},
  };
  const Api api = rig_.api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(no header)"));
    auto rule =
        HttpRule::on("GET", "/v1/me/sessions", 429).with_body(R"({"code":"rate_limited","message":"позже"})");
    if (c.value) rule.header("Retry-After", *c.value);
    rig_.svc().script_http(rule);
    EXPECT_EQ(sessions(api),
              "Server { status: 429, code: Some(RateLimited), retry_after_secs: " + c.retry + " }");
  }
}

// The service's own rate limit on failed logins.
TEST_F(ServiceFailures, LoginRateLimitCarriesItsRetryTime) {
  wj_test::SeedUser s;
  s.login = "dana";
  s.password = "dana-password-1";
  ASSERT_TRUE(rig_.svc().add_user(s));
  const Api api = rig_.api();
  std::string last;
  for (int i = 0; i < 6; ++i) {
    auto task = rq::login(api, "dana", Secret("wrong-password"), std::nullopt);
    const auto r = rig_.await(std::move(task));
    ASSERT_FALSE(r);
    last = r.error().debug();
  }
  EXPECT_EQ(last, "Server { status: 429, code: Some(RateLimited), retry_after_secs: Some(60) }");
}

// A connection cut after the request arrived: the request may have been carried out, so it is never sent
// a second time, whether the connection was new or kept from an earlier call.
TEST_F(ServiceFailures, DroppedRequestIsNotSentAgain) {
  auto& svc = rig_.svc();
  wj_test::SeedUser s;
  s.login = "fay";
  s.password = "fay-password-12";
  const auto fay = svc.add_user(s).value();
  s.login = "gus";
  ASSERT_TRUE(svc.add_user(s));
  const Secret tok(fay.token);
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "kept connection" : "new connection");
    const Api api = rig_.api();
    if (reused) {
      auto warm = rq::sessions(api, &tok);
      ASSERT_EQ(outcome(rig_.await(std::move(warm))), "answer");
    }
    svc.clear_records();
    svc.script_http(HttpRule::on("POST", "/v1/friends/requests").dropping());
    auto task = rq::friend_request(api, &tok, "gus");
    const auto got = outcome(rig_.await(std::move(task)));
    EXPECT_TRUE(got.starts_with("Network(")) << got;
    EXPECT_EQ(svc.requests().size(), 1u);
  }
}

// An answer slower than the agent's read limit fails the exchange; nothing is retried. The limit counts
// whole seconds of silence, so the answer comes well after it.
TEST_F(ServiceFailures, SlowAnswerTimesOut) {
  wj_updater::AgentTimeouts quick{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                  std::chrono::milliseconds(1000)};
  const Api api = rig_.api({}, quick);
  rig_.svc().script_http(
      HttpRule::on("GET", "/v1/me/sessions").with_body(R"({"sessions":[]})").after(4000ms));
  const auto got = sessions(api);
  EXPECT_TRUE(got.starts_with("Network(")) << got;
  EXPECT_EQ(rig_.svc().requests().size(), 1u);
  // Within the limit, the same answer arrives.
  rig_.svc().script_http(HttpRule::on("GET", "/v1/me/sessions").with_body(R"({"sessions":[]})").after(50ms));
  EXPECT_EQ(sessions(api), "answer");
}

// Media signalling turns each outcome into its text.
TEST_F(ServiceFailures, MediaSignallingFailureTexts) {
  auto& svc = rig_.svc();
  const auto room = *wj_proto::RoomId::parse("00000000-0000-4000-8000-0000000000b1");
  const auto conn = *wj_proto::ConnectionId::parse("00000000-0000-4000-8000-0000000000e1");
  const std::string path = "/v1/rooms/" + room.to_string() + "/media";
  wj_test::SeedUser s;
  s.login = "erin";
  s.password = "erin-password-1";
  const auto erin = svc.add_user(s).value();

  struct Case {
    std::string name;
    std::function<void()> script;
    std::string expected;  // exact, or a prefix when it ends in ": "
  };
  auto media = [&svc](int status, std::string body) {
    return [&svc, status, body] {
      wj_test::MediaScript m;
      m.status = status;
      m.body = body;
      svc.script_media(m);
    };
  };
  const std::vector<Case> cases = {
      {"409 conflict", media(409, R"({"code":"conflict","message":"x"})"),
       "сервер ответил 409 (Some(Conflict))"},
      {"502 not JSON", media(502, "Bad Gateway"), "сервер ответил 502 (None)"},
      {"not in the room", media(200, ""), "сервер ответил 404 (Some(NotFound))"},
      {"empty 200", [&] { svc.script_http(HttpRule::on("POST", path).with_body("")); }, "пустой ответ media"},
      {"dropped", [&] { svc.script_http(HttpRule::on("POST", path).dropping()); }, "сеть: "},
  };
  const Api api = rig_.api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    auto sig = std::make_shared<wj_core::media::ApiSignaling>(api, Secret(erin.token), room, conn, false);
    auto ex = sig->exchange("v=0\r\n");
    const auto got = rig_.await(std::move(ex));
    ASSERT_FALSE(got);
    if (c.expected.ends_with(": "))
      EXPECT_TRUE(got.error().text.starts_with(c.expected)) << got.error().text;
    else
      EXPECT_EQ(got.error().text, c.expected);
  }
}

}  // namespace
