// Voice through the whole test service: accounts, a guild and a room over HTTPS, gateway
// connections, offers through the client's media signalling, real answering peer connections,
// and media maps over the gateway that follow people joining and leaving.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "client.hpp"
#include "wj_core/api.hpp"
#include "wj_core/media.hpp"
#include "wj_media/conn.hpp"
#include "wj_media/thread.hpp"
#include "wj_proto/gateway.hpp"
#include "wj_test/service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wj_media;
namespace asio = boost::asio;
using nlohmann::json;
using wj_test::client::Target;

// A signed-in account with its gateway connection.
struct Account {
  std::string id, login, token;
  wj_test::client::Authed gw;
  std::string connection_id() const { return gw.ready["connection_id"].get<std::string>(); }
};

// The client's media signalling, keeping the map of its last answer.
struct Recorded final : Signaling {
  std::shared_ptr<wj_core::media::ApiSignaling> api;
  std::optional<MediaMap> last;
  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    auto call = api->exchange(std::move(offer));
    auto got = co_await std::move(call);
    if (got) last = got->map;
    co_return got;
  }
};

// One client's voice side: factory, mixer and lines as a session has them, the offer going
// through the client's media signalling to the service.
struct Voice {
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  std::optional<JoinHandle> mixer;
  SpscReader<std::int16_t> played;
  std::optional<Conn> conn;
  std::shared_ptr<ChanReceiver<StateMsg>> states;
  std::shared_ptr<Recorded> signaling = std::make_shared<Recorded>();
  std::optional<MediaMap> answered_map;  // the map that came with the answer

  Voice(asio::io_context& io, const wj_core::Api& api, const Account& who, const std::string& room) {
    auto f = PeerConnectionFactory::create_with_field_trials(MediaConfig{}.factory_field_trials());
    EXPECT_TRUE(f);
    inner->factory = *f;
    inner->factory->audio_device().set_adm_recording_enabled(false);
    inner->factory->audio_device().set_adm_playout_enabled(false);
    inner->factory->use_loopback_only();
    inner->track = *inner->factory->create_audio_track(who.login);
    inner->exec = io.get_executor();
    inner->label = who.id;
    signaling->api = std::make_shared<wj_core::media::ApiSignaling>(
        api, wj_proto::Secret(who.token), *wj_proto::RoomId::parse(room),
        *wj_proto::ConnectionId::parse(who.connection_id()), false);
    inner->signaling = signaling;
    inner->mix = std::make_shared<MixControls>(inner->media.lines);
    inner->lines = std::make_unique<Lines>(inner->mix, who.id);
    auto [tx, rx] = channel<MixMsg>();
    inner->mix_tx = tx;
    auto [w, r] = spsc<std::int16_t>(48000 * 4);
    played = std::move(r);
    tx.send(MixMsg{MixMsg::SetOutput{std::move(w)}});
    auto rxp = std::make_shared<MixReceiver>(std::move(rx));
    auto controls = inner->mix;
    mixer = std::move(*spawn(
        "wj-media-mixer", [rxp, controls] { mixer::run(std::move(*rxp), controls, -45.0f, 300, nullptr); }));
    auto [stx, srx] = channel<StateMsg>();
    inner->state_tx = stx;
    states = std::make_shared<ChanReceiver<StateMsg>>(std::move(srx));
  }
  ~Voice() {
    if (conn) conn->close();
    inner->mix_tx.send(MixMsg{MixMsg::Stop{}});
    if (mixer) mixer->join();
  }

  ::testing::AssertionResult connect(asio::io_context& io) {
    auto made = asio::co_spawn(io, build_conn(inner), asio::use_future).get();
    if (!made) return ::testing::AssertionFailure() << to_string(made.error());
    conn = std::move(*made);
    answered_map = signaling->last;
    if (!answered_map) return ::testing::AssertionFailure() << "an answer without a map";
    return ::testing::AssertionSuccess();
  }
  std::optional<std::size_t> line_of(const std::string& user) const {
    auto p = inner->lines->participants();
    for (std::size_t i = 0; i < p.lines.size(); ++i)
      if (p.lines[i] == user) return i;
    return std::nullopt;
  }
  float level(std::size_t line) const { return inner->mix->lines[line].level_db(); }
};

// Where the connections' tasks run; outlives the voices that use it.
struct Workers {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  Workers() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Workers() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// A 440 Hz sine at half scale, in 10 ms frames at real-time pace, until destroyed.
class Tone {
 public:
  explicit Tone(LocalAudioTrack& track)
      : thread_([this, &track] {
          std::array<std::int16_t, 480> f;
          std::size_t n = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            for (auto& s : f)
              s = static_cast<std::int16_t>(
                  std::lround(16384 * std::sin(2 * M_PI * 440 * double(n++) / 48000)));
            track.send_frame(f);
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Tone() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits up to `limit` for `cond` (a limit for a machine busy twice over).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The next "room_media_map" for `room` on this gateway, read the way the client reads frames.
std::optional<wj_proto::RoomMediaMap> next_map(Account& a, const std::string& room) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    auto text = a.gw.gw->read(1s);
    if (!text) continue;
    auto msg = wj_proto::read_server_message(*text);
    EXPECT_TRUE(msg) << *text;
    if (!msg) continue;
    auto* map = std::get_if<wj_proto::RoomMediaMap>(&msg->event);
    if (map && map->room_id.to_string() == room) return *map;
  }
  return std::nullopt;
}

// The map as a session applies it (what the engine does with the event).
bool apply(Voice& v, const wj_proto::RoomMediaMap& m) {
  return v.inner->lines->apply_map(MediaMap{wj_core::media::to_map(m.entries), m.version});
}

std::optional<std::string> mid_of(const wj_proto::RoomMediaMap& m, const std::string& user) {
  for (const auto& e : m.entries)
    if (e.user_id.to_string() == user) return e.mid;
  return std::nullopt;
}

class MediaRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = wj_test::Service::start({});
    ASSERT_TRUE(s) << s.error();
    svc = std::move(*s);
    t = Target{"127.0.0.1", svc->port()};
  }

  json call(const std::string& method, const std::string& path, const json& body, const std::string& token,
            int expected) {
    auto r = wj_test::client::request(t, method, path, body.is_null() ? "" : body.dump(), token);
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, expected) << method << " " << path << ": " << r->body;
    return r->body.empty() ? json() : r->json();
  }

  // alice signs in; bob and cat register with her invites; all three are friends in one guild
  // with one room and hold a gateway connection.
  void accounts() {
    wj_test::SeedUser seed;
    seed.login = "alice";
    seed.password = "alice-password-1";
    seed.extra_invites = 2;
    auto alice = svc->add_user(seed);
    ASSERT_TRUE(alice) << alice.error();
    auto in = call("POST", "/v1/auth/login",
                   {{"login", "alice"}, {"password", seed.password}, {"device_label", nullptr}}, {}, 200);
    a.id = in["user"]["id"];
    a.login = "alice";
    a.token = in["session_token"];
    for (auto [acc, login, code] : {std::tuple{&b, "bob", alice->invite_codes.at(0)},
                                    std::tuple{&c, "cat", alice->invite_codes.at(1)}}) {
      auto reg = call("POST", "/v1/auth/register",
                      {{"invite_code", code},
                       {"login", login},
                       {"password", std::string(login) + "-password-1"},
                       {"display_name", nullptr},
                       {"device_label", nullptr}},
                      {}, 200);
      acc->id = reg["user"]["id"];
      acc->login = login;
      acc->token = reg["session_token"];
      call("POST", "/v1/friends/requests", {{"login", login}}, a.token, 204);
    }
    for (auto* acc : {&a, &b, &c}) {
      auto g = wj_test::client::connect_authed(t, acc->token);
      ASSERT_TRUE(g) << g.error();
      acc->gw = std::move(*g);
    }
    for (auto* acc : {&b, &c})
      for (const auto& r : acc->gw.ready["friend_requests"]["incoming"])
        call("POST", "/v1/friends/requests/" + r["id"].get<std::string>() + "/accept", nullptr, acc->token,
             204);
    std::string gid = call("POST", "/v1/guilds", {{"name", "Друзья"}}, a.token, 200)["id"];
    for (auto* acc : {&b, &c})
      call("POST", "/v1/guilds/" + gid + "/members", {{"user_id", acc->id}}, a.token, 204);
    room = call("POST", "/v1/guilds/" + gid + "/rooms", {{"name", "Голос"}}, a.token, 200)["id"];
  }

  void join(const Account& who) {
    call("POST", "/v1/rooms/" + room + "/join", {{"connection_id", who.connection_id()}}, who.token, 204);
  }

  wj_core::Api api() {
    auto pin = wj_updater::parse_pin(svc->pin_hex());
    EXPECT_TRUE(pin);
    std::vector<wj_updater::Pin> pins{*pin};
    auto pool = blocking;
    return wj_core::Api(svc->base_url(), wj_updater::pinned_agent(pins),
                        [pool](std::function<void()> job) { asio::post(*pool, std::move(job)); });
  }

  std::unique_ptr<wj_test::Service> svc;
  Target t;
  Account a, b, c;
  std::string room;
  std::shared_ptr<asio::thread_pool> blocking = std::make_shared<asio::thread_pool>(2);
};

TEST_F(MediaRelay, ToneReachesTheMappedLineAndMapsFollowJoinsAndLeaves) {
  accounts();
  ASSERT_FALSE(room.empty());
  Workers workers;
  auto& io = workers.io;
  const auto sig = api();
  {
    join(a);
    join(b);
    Voice va(io, sig, a, room);
    Voice vb(io, sig, b, room);
    ASSERT_TRUE(va.connect(io));
    ASSERT_TRUE(vb.connect(io));
    EXPECT_EQ(va.conn->pc->state(), PcState::Connected);
    EXPECT_EQ(vb.conn->pc->state(), PcState::Connected);

    // alice came first: nobody to hear. bob's answer puts alice on a line; alice learns bob's
    // line over the gateway, with a newer version.
    EXPECT_TRUE(va.answered_map->entries.empty());
    ASSERT_EQ(vb.answered_map->entries.size(), 1u);
    EXPECT_EQ(vb.answered_map->entries[0].user, a.id);
    ASSERT_TRUE(vb.line_of(a.id));
    auto to_a = next_map(a, room);
    ASSERT_TRUE(to_a);
    EXPECT_EQ(to_a->version, vb.answered_map->version);
    EXPECT_GT(to_a->version, va.answered_map->version);
    ASSERT_EQ(to_a->entries.size(), 1u);
    ASSERT_TRUE(apply(va, *to_a));
    auto bob_on_a = va.line_of(b.id);
    ASSERT_TRUE(bob_on_a);
    // The mid is one of alice's own receiving lines.
    auto mids = va.inner->lines->receiving_mids();
    EXPECT_EQ(mids.size(), 9u);
    EXPECT_EQ(mids.at(*bob_on_a), to_a->entries[0].mid);

    // bob sends a 440 Hz tone at half scale.
    Tone tone(*vb.inner->track);
    // 20·log10(0.5/√2) ≈ −9 dBFS; Opus keeps it within a few dB.
    EXPECT_TRUE(eventually([&] {
      return std::abs(va.level(*bob_on_a) + 9.0) <= 3.0 && va.inner->mix->lines[*bob_on_a].speaking;
    })) << va.level(*bob_on_a);
    EXPECT_TRUE(eventually([&] { return va.played.available() > 48000u / 2; })) << va.played.available();
    for (std::size_t i = 0; i < 9; ++i)
      if (i != *bob_on_a) {
        EXPECT_EQ(va.level(i), -100.0f) << i;
      }

    // cat joins: alice and bob each get a newer map with cat on a line of their own.
    std::uint64_t last = to_a->version;
    {
      join(c);
      Voice vc(io, sig, c, room);
      ASSERT_TRUE(vc.connect(io));
      EXPECT_EQ(vc.answered_map->entries.size(), 2u);
      EXPECT_TRUE(vc.line_of(a.id));
      auto bob_on_c = vc.line_of(b.id);
      ASSERT_TRUE(bob_on_c);
      auto ma = next_map(a, room);
      auto mb = next_map(b, room);
      ASSERT_TRUE(ma && mb);
      EXPECT_GT(ma->version, last);
      EXPECT_EQ(ma->version, mb->version);
      EXPECT_EQ(ma->version, vc.answered_map->version);
      EXPECT_EQ(mid_of(*ma, b.id), to_a->entries[0].mid) << "bob keeps his line on alice's side";
      ASSERT_TRUE(mid_of(*ma, c.id));
      ASSERT_TRUE(mid_of(*mb, c.id));
      EXPECT_NE(mid_of(*mb, c.id), mid_of(*mb, a.id));
      ASSERT_TRUE(apply(va, *ma));
      ASSERT_TRUE(apply(vb, *mb));
      EXPECT_TRUE(va.line_of(c.id));
      EXPECT_TRUE(vb.line_of(c.id));
      last = ma->version;
      // The newcomer hears bob on the line its answer named.
      EXPECT_TRUE(eventually([&] { return std::abs(vc.level(*bob_on_c) + 9.0) <= 3.0; })) << vc.level(*bob_on_c);

      // cat leaves the room: the others' maps drop cat.
      call("POST", "/v1/rooms/" + room + "/leave", nullptr, c.token, 204);
      ma = next_map(a, room);
      mb = next_map(b, room);
      ASSERT_TRUE(ma && mb);
      EXPECT_GT(ma->version, last);
      EXPECT_FALSE(mid_of(*ma, c.id));
      EXPECT_FALSE(mid_of(*mb, c.id));
      EXPECT_EQ(mid_of(*ma, b.id), to_a->entries[0].mid);
      ASSERT_TRUE(apply(va, *ma));
      ASSERT_TRUE(apply(vb, *mb));
      EXPECT_FALSE(va.line_of(c.id));
      EXPECT_TRUE(va.line_of(b.id));
      last = ma->version;
    }

    // bob's gateway connection ends: his presence and his line go with it.
    b.gw.gw.reset();
    auto ma = next_map(a, room);
    ASSERT_TRUE(ma);
    EXPECT_GT(ma->version, last);
    EXPECT_TRUE(ma->entries.empty());
  }
}

}  // namespace

namespace {

// Offers that look like session descriptions go to the answering side; what it cannot read is
// refused as a bad request, and the canned numbering stays for everything else.
TEST_F(MediaRelay, OffersTheAnsweringSideCannotReadAreRefused) {
  accounts();
  ASSERT_FALSE(room.empty());
  join(a);
  struct Case {
    const char* what;
    std::string offer;
    int status;
  };
  const std::vector<Case> cases = {
      {"no media section", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", 200},
      {"audio section with garbage attributes",
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
       "a=ice-ufrag:x\r\na=fingerprint:sha-256 zz\r\na=mid:0\r\n",
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = wj_test::client::request(
        t, "POST", "/v1/rooms/" + room + "/media",
        json{{"connection_id", a.connection_id()}, {"offer_sdp", c.offer}, {"red", false}}.dump(), a.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 400) {
      EXPECT_EQ(r->json()["code"], "invalid_request");
    }
  }
}

}  // namespace

namespace {

// Deleting the room ends the voices in it: nobody keeps hearing a room that is gone.
TEST_F(MediaRelay, DeletingTheRoomEndsItsVoices) {
  accounts();
  ASSERT_FALSE(room.empty());
  Workers workers;
  const auto sig = api();
  join(a);
  join(b);
  Voice va(workers.io, sig, a, room);
  Voice vb(workers.io, sig, b, room);
  ASSERT_TRUE(va.connect(workers.io));
  ASSERT_TRUE(vb.connect(workers.io));
  auto to_a = next_map(a, room);
  ASSERT_TRUE(to_a);
  ASSERT_TRUE(apply(va, *to_a));
  auto line = va.line_of(b.id);
  ASSERT_TRUE(line);
  Tone tone(*vb.inner->track);
  auto heard_within = [&](std::chrono::milliseconds limit, auto pred) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(va.level(*line))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(heard_within(30s, [](float db) { return db > -12.0f; }));

  call("DELETE", "/v1/rooms/" + room, nullptr, a.token, 204);
  EXPECT_TRUE(heard_within(30s, [](float db) { return db < -40.0f; }))
      << "still hearing bob at " << va.level(*line) << " dB";
}

}  // namespace
