// A real negotiation over loopback against the local service's answering side: two clients
// connect, a tone sent by one arrives on the mapped line of the other's mixer, and the lines
// follow a third participant joining and leaving.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "media_hub.hpp"
#include "pulse_util.hpp"
#include "wj_media/conn.hpp"
#include "wj_media/thread.hpp"

using namespace wj_media;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Answers offers within the process: the hub produces the SDP, and the map is put together here
// from the users it already has a mid for.
struct HubSignaling : Signaling {
  std::shared_ptr<wj_test::MediaHub> hub;
  std::string room, user;
  // Not owned. The tests declare these lists before their clients, so the pointer outlives each
  // exchange.
  std::vector<std::string>* others;
  std::function<void()> meanwhile;  // runs while the service answers
  asio::awaitable<tl::expected<SignalingAnswer, SignalingError>> exchange(std::string offer) override {
    auto a = hub->answer(room, user, offer);
    // Runs after the hub has answered and before the answer is returned, so what it changes falls
    // between sending the offer and applying the answer.
    if (meanwhile) meanwhile();
    if (!a) co_return tl::unexpected(SignalingError{a.error()});
    SignalingAnswer ans{*a, MediaMap{}};
    // A user without a mid is left out. ann joins first, so her map comes back empty although her
    // list names bob and cat.
    for (auto& o : *others)
      if (auto mid = hub->mid_for(room, user, o)) ans.map->entries.push_back({o, *mid});
    ans.map->version = 1;
    co_return ans;
  }
};

// One participant with its own factory, track, mixer thread and signaling, tied together by inner.
// A test builds it, calls connect, and stores the result in conn so that the destructor can close
// it.
struct Client {
  std::shared_ptr<Inner> inner = std::make_shared<Inner>();
  std::optional<JoinHandle> mixer;
  SpscReader<std::int16_t> played;
  std::optional<Conn> conn;
  std::shared_ptr<HubSignaling> sig;

  Client(asio::io_context& io, std::shared_ptr<wj_test::MediaHub> hub, std::string user,
         std::vector<std::string>* others) {
    auto f = PeerConnectionFactory::create_with_field_trials(MediaConfig{}.factory_field_trials());
    EXPECT_TRUE(f);
    inner->factory = *f;
    // Audio enters through send_frame and leaves through the ring in played, so both directions of
    // the device module are turned off.
    inner->factory->audio_device().set_adm_recording_enabled(false);
    inner->factory->audio_device().set_adm_playout_enabled(false);
    inner->factory->use_loopback_only();
    inner->track = *inner->factory->create_audio_track(user);
    inner->exec = io.get_executor();
    inner->label = user;
    sig = std::make_shared<HubSignaling>();
    sig->hub = hub;
    sig->room = "room";
    sig->user = user;
    sig->others = others;
    inner->signaling = sig;
    inner->mix = std::make_shared<MixControls>(inner->media.lines);
    inner->lines = std::make_unique<Lines>(inner->mix, user);
    auto [tx, rx] = channel<MixMsg>();
    inner->mix_tx = tx;
    auto [w, r] = spsc<std::int16_t>(48000 * 4);
    played = std::move(r);
    // Queued before the mixer thread is spawned, so its output is already waiting when it starts
    // to read messages.
    tx.send(MixMsg{MixMsg::SetOutput{std::move(w)}});
    auto rxp = std::make_shared<MixReceiver>(std::move(rx));
    auto controls = inner->mix;
    mixer = std::move(*spawn(
        "wj-media-mixer", [rxp, controls] { mixer::run(std::move(*rxp), controls, -45.0f, 300, nullptr); }));
    // The tests read no state messages. The client keeps the receiving end in states so that it
    // lives as long as the client.
    auto [stx, srx] = channel<StateMsg>();
    inner->state_tx = stx;
    states = std::make_shared<ChanReceiver<StateMsg>>(std::move(srx));
  }
  std::shared_ptr<ChanReceiver<StateMsg>> states;

  // Blocks the caller until the coroutine ends, so other threads must be running io; with none,
  // get() would wait forever.
  tl::expected<Conn, MediaError> connect(asio::io_context& io) {
    return asio::co_spawn(io, build_conn(inner), asio::use_future).get();
  }
  // Stop has to precede the join: inner still holds the sending end here, so the queue does not
  // close by itself and the mixer would have no reason to end.
  ~Client() {
    if (conn) conn->close();
    inner->mix_tx.send(MixMsg{MixMsg::Stop{}});
    if (mixer) mixer->join();
  }
  // The line of `user` on this client's mixer.
  std::optional<std::size_t> line_of(const std::string& user) {
    // The index returned also selects the entry in mix->lines, which is how the tests read that
    // user's level.
    auto p = inner->lines->participants();
    for (std::size_t i = 0; i < p.lines.size(); ++i)
      if (p.lines[i] == user) return i;
    return std::nullopt;
  }
};

TEST(Negotiation, TwoClientsHearEachOtherOnTheirMappedLines) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  asio::io_context io;
  // Keeps run() from returning while no coroutine is pending, such as before the first connect.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });

  // Declared outside the block below because the signaling objects hold pointers to them. The
  // block destroys the clients while io is still running.
  std::vector<std::string> a_others = {"bob", "cat"}, b_others = {"ann", "cat"}, c_others = {"ann", "bob"};
  {
    Client a(io, *hub, "ann", &a_others);
    auto ca = a.connect(io);
    ASSERT_TRUE(ca) << to_string(ca.error());
    a.conn = std::move(*ca);
    Client b(io, *hub, "bob", &b_others);
    auto cb = b.connect(io);
    ASSERT_TRUE(cb) << to_string(cb.error());
    b.conn = std::move(*cb);
    EXPECT_EQ(a.conn->pc->state(), PcState::Connected);
    // ann has all nine receiving mids although she has just one peer; lines for later participants
    // need no new mids.
    EXPECT_EQ(a.inner->lines->receiving_mids().size(), 9u);

    // The offer went out complete: candidates were seen and inserted.
    EXPECT_GT(a.conn->pc->candidates_seen(), 0u);

    // bob learned ann's line from his answer; ann learns bob's from a later map.
    auto line = b.line_of("ann");
    ASSERT_TRUE(line);
    MediaMap am;
    // One above the version 1 that came with her answer.
    am.version = 2;
    am.entries.push_back({"bob", *hub.value()->mid_for("room", "ann", "bob")});
    EXPECT_TRUE(a.inner->lines->apply_map(am));
    EXPECT_TRUE(a.line_of("bob"));

    // ann sends a 440 Hz tone at half scale for 1.5 s.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      std::array<std::int16_t, 480> f;
      // Counts on across frames, so the sine has no phase jump at a frame boundary.
      std::size_t n = 0;
      auto next = std::chrono::steady_clock::now();
      // Runs until stop is set after cat has left, so cat can hear the tone as well.
      while (!stop) {
        for (auto& s : f)
          s = static_cast<std::int16_t>(std::lround(16384 * std::sin(2 * M_PI * 440 * double(n++) / 48000)));
        a.inner->track->send_frame(f);
        // Deadlines are absolute: time spent in send_frame does not add up, and the rate stays at
        // 480 samples per 10 ms.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    // A sine at half scale: 20·log10(0.5/√2) ≈ −9 dBFS; Opus keeps it within a few dB.
    auto& heard = b.inner->mix->lines[*line];
    // Accepts −12 to −6 dBFS and needs the speaking flag too.
    EXPECT_TRUE(test::eventually([&] { return std::abs(heard.level_db() + 9.0) <= 3.0 && heard.speaking; }))
        << heard.level_db();
    EXPECT_TRUE(test::eventually([&] { return b.played.available() > 48000u / 2; })) << b.played.available();
    // The other eight lines must still read −100, the level of silence, so the tone reached no
    // line but ann's.
    for (std::size_t i = 0; i < 9; ++i)
      if (i != *line) {
        EXPECT_EQ(b.inner->mix->lines[i].level_db(), -100.0f) << i;
      }

    // A third participant joins: both others get a line for cat; cat leaves: the lines go.
    {
      Client c(io, *hub, "cat", &c_others);
      auto cc = c.connect(io);
      ASSERT_TRUE(cc) << to_string(cc.error());
      c.conn = std::move(*cc);
      // Both were in the room before cat, so her first answer maps them and no later map is
      // needed.
      EXPECT_TRUE(c.line_of("ann"));
      EXPECT_TRUE(c.line_of("bob"));
      auto bc = hub.value()->mid_for("room", "bob", "cat");
      ASSERT_TRUE(bc);
      EXPECT_NE(*bc, *hub.value()->mid_for("room", "bob", "ann"));
      auto cl = *c.line_of("ann");
      EXPECT_TRUE(test::eventually([&] { return std::abs(c.inner->mix->lines[cl].level_db() + 9.0) <= 3.0; }))
          << c.inner->mix->lines[cl].level_db();
      // Tells the hub while cat's connection is still open; the client itself goes at the end of
      // this block.
      hub.value()->leave("room", "cat");
    }
    EXPECT_FALSE(hub.value()->mid_for("room", "bob", "cat"));
    EXPECT_FALSE(hub.value()->knows("room", "cat"));
    // The thread uses ann's track, so it must end before the client a is destroyed.
    stop = true;
    sender.join();
  }
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
}

// An answer that comes back once its connection is no longer the session's newest is not
// applied: not on a first build, not on an ICE restart of a built connection.
TEST(Negotiation, AnAnswerForAConnectionNoLongerCurrentIsNotApplied) {
  auto hub = wj_test::MediaHub::create();
  ASSERT_TRUE(hub) << hub.error();
  // A failed ASSERT returns from the test at once. This destructor still stops and joins the pool,
  // since destroying a joinable std::thread would end the process.
  struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> pool;
    Runtime() {
      for (int i = 0; i < 2; ++i) pool.emplace_back([this] { io.run(); });
    }
    ~Runtime() {
      work.reset();
      io.stop();
      for (auto& t : pool) t.join();
    }
  } rt;
  auto& io = rt.io;
  struct Case {
    const char* name;
    bool restart;  // an ICE restart of a connection built before
    std::function<void(Inner&)> meanwhile;
  };
  const Case cases[] = {
      {"build, the session closed", false, [](Inner& i) { i.closed = true; }},
      {"build, a newer connection begun", false, [](Inner& i) { ++i.generation; }},
      {"restart, the session closed", true, [](Inner& i) { i.closed = true; }},
      {"restart, a newer connection begun", true, [](Inner& i) { ++i.generation; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> others;
    Client a(io, *hub, "ann", &others);
    tl::expected<std::optional<MediaMap>, MediaError> r;
    if (c.restart) {
      auto built = a.connect(io);
      ASSERT_TRUE(built) << to_string(built.error());
      a.conn = std::move(*built);
      // Set after the first build, so that build succeeds and the change hits the answer to the
      // restart.
      a.sig->meanwhile = [&] { c.meanwhile(*a.inner); };
      a.conn->pc->restart_ice();
      r = asio::co_spawn(io, negotiate(a.inner, a.conn->pc, true, nullptr), asio::use_future).get();
    } else {
      // Set before connect, so the change hits the first answer.
      a.sig->meanwhile = [&] { c.meanwhile(*a.inner); };
      auto built = a.connect(io);
      if (built) a.conn = std::move(*built);
      // Brings both paths to one result type; a successful build becomes an empty map, which the
      // check below counts as applied.
      r = built ? tl::expected<std::optional<MediaMap>, MediaError>{} : tl::unexpected(built.error());
    }
    EXPECT_FALSE(r) << "the answer was applied";
    if (!r) {
      // A newer generation is reported as SessionClosed too, the same as a closed session.
      EXPECT_TRUE(std::holds_alternative<MediaError::SessionClosed>(r.error().v)) << to_string(r.error());
    }
  }
}

}  // namespace
