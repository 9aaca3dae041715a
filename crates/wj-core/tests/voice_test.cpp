// Voice control against the local test service's API, with a scripted media session.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "voice_rig.hpp"
#include "wj_core/store.hpp"
#include "wj_core/voice.hpp"

namespace wj_core::testing {
namespace {

using state::ActionStatus;
using state::MediaStatus;

// Joined and with a live session; returns that session.
std::shared_ptr<LiveSession> join_live(VoiceRig& rig, const wj_proto::RoomId& room) {
  rig.send(Command{Command::RoomJoin{room}});
  EXPECT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));
  // starts() counts failed starts while session() counts successful ones, so this finds the newest
  // session as long as no earlier start has failed.
  return rig.starter->session(rig.starter->starts() - 1);
}

// Follows one join from the command to the live session: the request body, the media
// configuration, the order of the first calls on the session, and the mute reported to the server.
TEST(Voice, JoinSendsTheConnectionIdThenStartsTheSessionWithTheSettings) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto& settings = rig.engine->app_state.settings;
  settings.mic_muted = true;
  settings.input_device = "mic-2";
  // Listed as 9 then 3, while the session must get 3 then 9.
  settings.volumes = {{uid(9), 150}, {uid(3), 40}};
  settings.local_mutes = {uid(7)};

  rig.send(Command{Command::RoomJoin{rig.room_a}});
  // The command is handled within send(), but the request is still to be answered, so Pending and
  // Connecting can be seen without stepping the engine.
  ASSERT_TRUE(rig.status(ActionKind::RoomJoin)->is<ActionStatus::Pending>());
  ASSERT_EQ(rig.media(), MediaStatus::Connecting);
  ASSERT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));

  const auto joins = rig.requests_to("/join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0].path, "/v1/rooms/" + rig.room_a.to_string() + "/join");
  // Compares the whole body, so an extra member would fail the test as well.
  EXPECT_EQ(nlohmann::json::parse(joins[0].body), nlohmann::json({{"connection_id", rig.conn1.to_string()}}));
  EXPECT_EQ(*rig.status(ActionKind::RoomJoin),
            ActionStatus{ActionStatus::Done{state::Outcome{state::Outcome::Room{rig.room_a}}}});

  ASSERT_EQ(rig.starter->starts(), 1u);
  const auto& config = rig.starter->configs[0];
  EXPECT_EQ(config.label, rig.me.to_string());
  EXPECT_EQ(config.input, wj_media::InputSpec{wj_media::InputSpec::Device{wj_media::DeviceId{"mic-2"}}});
  // No output device was chosen in the settings, which is passed on as a device spec without an
  // id.
  EXPECT_EQ(config.output, wj_media::OutputSpec{wj_media::OutputSpec::Device{std::nullopt}});
  EXPECT_TRUE(config.watch_devices);

  // muted before anything else, then volumes in ascending user order, then local mutes
  auto session = rig.starter->session(0);
  // The complete list of calls: "deafened false" is sent even though it was never changed, so the
  // session gets both flags.
  const std::vector<std::string> first{
      "mic_muted true", "deafened false", "volume " + uid(3).to_string() + " 40",
      "volume " + uid(9).to_string() + " 150", "local_mute " + uid(7).to_string() + " true"};
  EXPECT_EQ(session->seen(), first);

  // the mute was told to the server after the join
  ASSERT_TRUE(rig.svc->wait_for_requests(2, 2000ms));
  // The engine is stepped until the state report itself is there; the wait above counts requests
  // of any kind, the join included.
  ASSERT_TRUE(rig.run_until([&] { return rig.requests_to("/voice-state").size() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(rig.requests_to("/voice-state")[0].body),
            nlohmann::json::parse(R"({"mic_muted":true,"deafened":false})"));
}

// Each case gets a fresh rig and checks how the settings and the core's configuration combine into
// the configuration the starter receives.
TEST(Voice, SessionConfigurationFollowsNoiseEchoAndTheIoOverride) {
  struct Case {
    const char* name;
    state::Noise noise;
    // Whether a model path is configured. It decides between modes 2 and 3 for strong noise
    // reduction, and without it a warning is expected.
    bool model;
    bool echo;
    bool io_override;
    std::uint8_t mode;
    bool warned;
  };
  const Case cases[] = {
      {"off", state::Noise::Off, false, true, false, 0, false},
      {"normal", state::Noise::Normal, false, false, false, 1, false},
      {"strong without a model", state::Noise::Strong, false, true, false, 3, true},
      {"strong with a model", state::Noise::Strong, true, true, false, 2, false},
      {"override", state::Noise::Normal, false, true, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig so that it catches records from the engine's whole life.
    LogCapture logs;
    VoiceRig rig;
    // Has to come before build(), which passes the configuration to the engine.
    if (c.model) rig.config.media_config.neural_model_path = "/models/denoise.tar";
    rig.config.media_config.opus_bitrate = 32000;
    wj_media::InputSpec in{wj_media::InputSpec::File{"/tmp/in.wav", 12.5}};
    wj_media::OutputSpec out{wj_media::OutputSpec::None{}};
    if (c.io_override) rig.config.io_override = std::pair{in, out};
    rig.build();
    rig.sign_in();
    rig.answer_room_requests();
    // Set before the join, because the session's configuration is read from the starter's first
    // start.
    rig.engine->app_state.settings.noise = c.noise;
    rig.engine->app_state.settings.echo_cancellation = c.echo;
    join_live(rig, rig.room_a);
    const auto& config = rig.starter->configs.at(0);
    EXPECT_EQ(config.media.noise_mode, c.mode);
    EXPECT_EQ(config.media.echo_cancellation, c.echo);
    EXPECT_EQ(config.media.opus_bitrate, 32000u);  // everything else passes unchanged
    EXPECT_EQ(config.media.neural_model_path.has_value(), c.model);
    // The text says that no path to the model is set. It must appear for strong noise reduction
    // without a model and stay away in the other cases.
    EXPECT_EQ(logs.has("не задан путь к модели"), c.warned);
    // With the override, input and output are not devices chosen by the user, so watching for
    // device changes is expected to be off.
    EXPECT_EQ(config.watch_devices, !c.io_override);
    if (c.io_override) {
      EXPECT_EQ(config.input, in);
      EXPECT_EQ(config.output, out);
    }
  }
}

// The service answers 503 twice, then 429, then 204. That gives three retry timers and four join
// requests, and the media session starts after the last one.
TEST(Voice, RetryableJoinFailuresBackOffUntilTheJoinSucceeds) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  const auto join = "/v1/rooms/" + rig.room_a.to_string() + "/join";
  // These two rules come before the general answers, so they are used up first.
  rig.svc->script_http(wj_test::HttpRule::on("POST", join, 503).repeat(2));
  rig.svc->script_http(wj_test::HttpRule::on("POST", join, 429));
  rig.answer_room_requests();

  rig.send(Command{Command::RoomJoin{rig.room_a}});
  const std::int64_t bases[] = {500, 1000, 2000};
  for (auto base : bases) {
    ASSERT_TRUE(rig.run_until([&] { return !rig.timers.empty(); })) << base;
    // A retry is not a failure to the user: the action stays Pending through all the waits.
    EXPECT_TRUE(rig.status(ActionKind::RoomJoin)->is<ActionStatus::Pending>());
    EXPECT_EQ(rig.starter->starts(), 0u);
    const auto d = rig.fire_timer().count();
    // The delay may differ from its base by a fifth either way, so for 500 it must lie between 400
    // and 600 ms.
    EXPECT_GE(d, base * 4 / 5);
    EXPECT_LE(d, base * 6 / 5);
  }
  ASSERT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));
  EXPECT_EQ(rig.requests_to("/join").size(), 4u);
  EXPECT_TRUE(rig.status(ActionKind::RoomJoin)->is<ActionStatus::Done>());
  // The success clears the count, so a later failure would begin again at the shortest delay.
  EXPECT_EQ(rig.engine->voice->join_attempts, 0u);
}

// These answers are final: unlike 503 and 429 they set no retry timer, and both the engine's voice
// and its visible state are removed. The message shown is the core's own sentence, not the "x"
// from the body.
TEST(Voice, RefusedJoinDropsVoiceWithTheOperationsSentence) {
  struct Case {
    int status;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {403, R"({"code":"forbidden","message":"x"})", "Это может только владелец сервера."},
      {409, R"({"code":"limit_reached","message":"x"})", "Комната заполнена: 10 из 10."},
      {404, R"({"code":"not_found","message":"x"})", "Не найдено: возможно, это уже удалили."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    VoiceRig rig;
    rig.build();
    rig.sign_in();
    rig.svc->script_http(
        wj_test::HttpRule::on("POST", "/v1/rooms/" + rig.room_a.to_string() + "/join", c.status)
            .with_body(c.body));
    rig.send(Command{Command::RoomJoin{rig.room_a}});
    ASSERT_TRUE(rig.run_until([&] { return rig.status(ActionKind::RoomJoin)->is<ActionStatus::Failed>(); }));
    EXPECT_EQ(std::get<ActionStatus::Failed>(rig.status(ActionKind::RoomJoin)->v).error.message, c.message);
    EXPECT_FALSE(rig.engine->voice);
    EXPECT_FALSE(rig.engine->app_state.voice);
    EXPECT_TRUE(rig.timers.empty());
    EXPECT_EQ(rig.starter->starts(), 0u);
  }
}

// Covers the joins that are decided locally. The failures are checked right after send(), without
// stepping the engine, as no request is involved.
TEST(Voice, JoinChecksBeforeAnyRequest) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  // a room in no guild
  rig.send(Command{Command::RoomJoin{*wj_proto::RoomId::parse("20000000-0000-4000-8000-0000000000ff")}});
  EXPECT_EQ(std::get<ActionStatus::Failed>(rig.status(ActionKind::RoomJoin)->v).error.message,
            "Не найдено: возможно, это уже удалили.");
  // no gateway connection yet
  rig.engine->current_connection.reset();
  // The room is valid this time, so the missing connection is what makes the join fail.
  rig.send(Command{Command::RoomJoin{rig.room_a}});
  EXPECT_EQ(std::get<ActionStatus::Failed>(rig.status(ActionKind::RoomJoin)->v).error.message,
            "Нет связи с сервером. Попробуйте ещё раз.");
  EXPECT_FALSE(rig.engine->voice);
  // the room one is in already: nothing at all
  rig.engine->current_connection = rig.conn1;
  join_live(rig, rig.room_a);
  const auto generation = rig.engine->voice_generation;
  // The finished join left a status. It is removed so that any status written by the repeated
  // command would be noticed.
  rig.engine->app_state.actions.erase(ActionKind::RoomJoin);
  rig.send(Command{Command::RoomJoin{rig.room_a}});
  EXPECT_EQ(rig.engine->voice_generation, generation);
  EXPECT_EQ(rig.status(ActionKind::RoomJoin), nullptr);
  rig.run_for(100ms);
  // The one request comes from join_live(); the three other commands sent none.
  EXPECT_EQ(rig.requests_to("/join").size(), 1u);
}

// Six starts fail and the seventh succeeds. The delays grow to 10000 ms and stay there, which the
// repeated last value checks.
TEST(Voice, FailedStartsRetryOnTheScheduleAndASuccessResetsTheCount) {
  LogCapture logs;
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  for (int i = 0; i < 6; ++i) {
    // Each entry is one failed start without delay; once the script is used up, the next start
    // succeeds.
    rig.starter->script.push_back({wj_media::MediaError{wj_media::MediaError::Timeout{"подключение"}}, 0ms});
  }
  rig.send(Command{Command::RoomJoin{rig.room_a}});
  const std::int64_t bases[] = {500, 1000, 2000, 5000, 10000, 10000};
  for (std::size_t i = 0; i < std::size(bases); ++i) {
    ASSERT_TRUE(rig.run_until([&] { return !rig.timers.empty(); })) << i;
    // A failed start keeps the voice room and shows Reconnecting, in contrast to a refused join,
    // which drops it.
    EXPECT_EQ(rig.media(), MediaStatus::Reconnecting);
    const auto d = rig.fire_timer().count();
    // The same margin of a fifth as for joins: for 10000 the delay must lie between 8000 and 12000
    // ms.
    EXPECT_GE(d, bases[i] * 4 / 5) << i;
    EXPECT_LE(d, bases[i] * 6 / 5) << i;
  }
  EXPECT_TRUE(logs.has("wj-core: звук не поднялся: таймаут: подключение"));
  ASSERT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));
  EXPECT_EQ(rig.starter->starts(), 7u);
  // With the count back at zero, the next failure would wait for the first delay again.
  EXPECT_EQ(rig.engine->voice->media_attempts, 0u);
  // a retry timer that fires when a session is live starts nothing more
  rig.engine->msg_sender().send(engine::Msg{engine::Msg::MediaRetryDue{rig.engine->voice->generation}});
  rig.run_for(100ms);
  EXPECT_EQ(rig.starter->starts(), 7u);
}

// The steps run on a single session and each builds on the status left by the one before, so their
// order matters. Lost moves to Reconnecting, Restored and Started move to Connected, and the other
// events leave the status as it is.
TEST(Voice, SessionEventsSetTheMediaStatus) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto session = join_live(rig, rig.room_a);
  using E = wj_media::SessionEvent;
  struct Step {
    E event;
    MediaStatus after;
  };
  const Step steps[] = {
      {E{E::Lost{}}, MediaStatus::Reconnecting},
      {E{E::Restored{1}}, MediaStatus::Connected},
      {E{E::Lost{}}, MediaStatus::Reconnecting},
      {E{E::ReconnectFailed{"нет ответа"}}, MediaStatus::Reconnecting},
      {E{E::Devices{}}, MediaStatus::Reconnecting},
      {E{E::Restored{2}}, MediaStatus::Connected},
      {E{E::Stopped{}}, MediaStatus::Connected},
      {E{E::Lost{}}, MediaStatus::Reconnecting},
      {E{E::Started{}}, MediaStatus::Connected},
  };
  for (const auto& s : steps) {
    const auto before = rig.engine->app_state.voice->media;
    session->emit(s.event);
    // An expected change is waited for. Where no change is expected, run_until() would return at
    // once and prove nothing, so the engine is stepped for a while before the check.
    if (before != s.after) {
      EXPECT_TRUE(rig.run_until([&] { return rig.media() == s.after; })) << s.event.v.index();
    } else {
      rig.run_for(30ms);
      EXPECT_EQ(rig.media(), s.after) << s.event.v.index();
    }
  }
  // events of a runtime that has ended change nothing
  rig.engine->handle(engine::Msg{engine::Msg::SessionEvent{rig.engine->voice->generation + 1, E{E::Lost{}}}});
  EXPECT_EQ(rig.media(), MediaStatus::Connected);
}

// Plays a gateway that drops and comes back with another connection id. The room is joined again
// under the new id, and the existing session is told to reconnect instead of a second one being
// started.
TEST(Voice, GatewayReconnectRejoinsWithTheNewIdAndRebuildsTheSession) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto session = join_live(rig, rig.room_a);
  // Throws away the calls recorded while joining, so that later checks see the new ones alone.
  session->taken();

  rig.engine->current_connection.reset();
  // Called by hand because the rig runs no gateway.
  rig.engine->voice_closed();
  EXPECT_EQ(rig.media(), MediaStatus::Reconnecting);
  EXPECT_FALSE(rig.engine->voice->joined);

  // a late success of a join on the old connection is ignored
  rig.engine->current_connection = rig.conn2;
  // This success names conn1 while conn2 is current. Accepting it would mark the room as joined
  // under the old id and reconnect the session too early.
  rig.engine->handle(engine::Msg{engine::Msg::Joined{rig.engine->voice->generation, rig.conn1, {}}});
  EXPECT_FALSE(rig.engine->voice->joined);
  EXPECT_TRUE(session->taken().empty());

  rig.engine->voice_ready();
  // joined holds the id the join was made with, so comparing it with conn2 also rules out the old
  // one.
  ASSERT_TRUE(rig.run_until([&] { return rig.engine->voice->joined == rig.conn2; }));
  const auto joins = rig.requests_to("/join");
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(joins[1].body)["connection_id"], rig.conn2.to_string());
  EXPECT_EQ(session->taken(), std::vector<std::string>{"reconnect"});
  EXPECT_EQ(rig.starter->starts(), 1u);  // the live session is rebuilt, not replaced

  // the session's next negotiation names the new connection
  auto sig = rig.starter->signalings.at(0);
  // Answers the exchange below; the signaling object used there was made for the first start, when
  // conn1 was still current.
  rig.svc->script_http(
      wj_test::HttpRule::on("POST", "/v1/rooms/" + rig.room_a.to_string() + "/media", 200)
          .with_body(R"({"answer_sdp":"v=0","participant_map_version":1,"participant_map":[]})"));
  std::promise<void> done;
  // The exchange is a coroutine, so it runs on the runtime's threads while this thread waits. The
  // promise is captured by reference, which holds because the test does not go on before it is
  // set.
  asio::co_spawn(
      rig.runtime->io(),
      [sig, &done]() -> asio::awaitable<void> {
        auto r = co_await sig->exchange("offer");
        (void)r;
        done.set_value();
      },
      asio::detached);
  // The engine is not stepped during this wait, so the exchange has to finish without it.
  done.get_future().wait();
  const auto media = rig.requests_to("/media");
  ASSERT_EQ(media.size(), 1u);
  // The id is looked up at the time of the exchange: the object is the old one, yet the request
  // names conn2.
  EXPECT_EQ(nlohmann::json::parse(media[0].body)["connection_id"], rig.conn2.to_string());

  session->emit(wj_media::SessionEvent{wj_media::SessionEvent::Restored{2}});
  EXPECT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));
}

// Only a join the user waits for gets a status: the rejoins after reconnects leave the table alone.
TEST(Voice, RejoinsLeaveAClearedOrFailedJoinStatusAlone) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  join_live(rig, rig.room_a);
  ASSERT_TRUE(rig.status(ActionKind::RoomJoin));
  EXPECT_TRUE(rig.status(ActionKind::RoomJoin)->is<ActionStatus::Done>());
  // Takes the status out of the table, as a user dismissing it would.
  rig.send(Command{Command::ClearAction{ActionKind::RoomJoin}});
  ASSERT_FALSE(rig.status(ActionKind::RoomJoin));

  // The first join used conn1, so taking conn2 and then conn1 makes the id differ from the
  // previous one in each round, and the wait below cannot be met by an old join.
  const wj_proto::ConnectionId conns[] = {rig.conn2, rig.conn1};
  for (const auto& conn : conns) {
    rig.engine->current_connection.reset();
    rig.engine->voice_closed();
    rig.engine->current_connection = conn;
    rig.engine->voice_ready();
    ASSERT_TRUE(rig.run_until([&] { return rig.engine->voice->joined == conn; }));
    EXPECT_FALSE(rig.status(ActionKind::RoomJoin)) << "a cleared status stays cleared";
  }

  const state::ActionError shown{state::ErrorKind::Network, std::nullopt, "показано", std::nullopt};
  // Puts a failure in the table by hand. The rejoin that follows succeeds and must still not
  // replace it.
  rig.engine->fail(ActionKind::RoomJoin, shown);
  rig.engine->current_connection.reset();
  rig.engine->voice_closed();
  rig.engine->current_connection = rig.conn2;
  rig.engine->voice_ready();
  ASSERT_TRUE(rig.run_until([&] { return rig.engine->voice->joined == rig.conn2; }));
  ASSERT_TRUE(rig.status(ActionKind::RoomJoin));
  EXPECT_EQ(*rig.status(ActionKind::RoomJoin), ActionStatus{ActionStatus::Failed{shown}});
  // One join by the user, two rejoins in the loop and one after the failure.
  EXPECT_EQ(rig.requests_to("/join").size(), 4u);
}

// Maps are passed on by room and session: one for another room goes nowhere, while those for the
// joined room reach the live session.
TEST(Voice, MediaMapsReachOnlyTheLiveSessionOfTheirRoom) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto map_event = [](const wj_proto::RoomId& room, std::uint64_t version) {
    wj_proto::RoomMediaMap m;
    m.room_id = room;
    m.version = version;
    m.entries = {wj_proto::MediaMapEntry{"1", uid(5)}, wj_proto::MediaMapEntry{"2", uid(6)}};
    return wj_proto::GatewayEvent{m};
  };
  // before any session: dropped, and no crash
  EXPECT_TRUE(rig.engine->voice_event(map_event(rig.room_a, 1)));
  // The map sent before this join must have been harmless, as there was no voice room to hold it.
  auto session = join_live(rig, rig.room_a);
  session->taken();
  EXPECT_TRUE(rig.engine->voice_event(map_event(rig.room_b, 2)));
  EXPECT_TRUE(session->taken().empty());
  // Version 3 after 4 is passed on as well, in the order of arrival: the engine does not compare
  // versions.
  for (std::uint64_t v : {4u, 3u, 7u}) EXPECT_TRUE(rig.engine->voice_event(map_event(rig.room_a, v)));
  const auto entries = fmt::format(" 1={} 2={}", uid(5).to_string(), uid(6).to_string());
  EXPECT_EQ(session->taken(), (std::vector<std::string>{"media_map 4" + entries, "media_map 3" + entries,
                                                        "media_map 7" + entries}));

  // media unavailable for this room: Reconnecting and a rebuild
  EXPECT_TRUE(rig.engine->voice_event(wj_proto::GatewayEvent{wj_proto::RoomMediaUnavailable{rig.room_a}}));
  EXPECT_EQ(rig.media(), MediaStatus::Reconnecting);
  // The session is asked to rebuild its connection; the engine does not start another one.
  EXPECT_EQ(session->taken(), std::vector<std::string>{"reconnect"});
  // The result tells whether the event belongs to voice. It was true even for the maps that were
  // dropped, and it is false for a heartbeat answer.
  EXPECT_FALSE(rig.engine->voice_event(wj_proto::GatewayEvent{wj_proto::HeartbeatAck{}}));
}

// A map that arrives before the session runs (here between a failed start and its retry) is not
// lost: without it the session cannot tell whose voice a line carries.
TEST(Voice, AMediaMapThatArrivesBeforeTheSessionRunsReachesIt) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  // The first start fails, which leaves a joined room without a session until the timer is fired.
  rig.starter->script.push_back({wj_media::MediaError{wj_media::MediaError::Timeout{"подключение"}}, 0ms});
  rig.send(Command{Command::RoomJoin{rig.room_a}});
  ASSERT_TRUE(rig.run_until([&] { return !rig.timers.empty(); }));  // the failed start's retry
  wj_proto::RoomMediaMap m;
  m.room_id = rig.room_a;
  m.version = 5;
  m.entries = {wj_proto::MediaMapEntry{"1", uid(5)}};
  // True although there is no session at this moment; the map has to be kept for the one that
  // comes next.
  EXPECT_TRUE(rig.engine->voice_event(wj_proto::GatewayEvent{m}));
  rig.fire_timer();
  ASSERT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));
  // Index 0 although this was the second start, because failed starts are not in that list.
  auto session = rig.starter->session(0);  // the first that ran
  ASSERT_TRUE(session);
  const auto taken = session->taken();
  // Searched for rather than compared with the whole list, since the new session also receives its
  // initial settings.
  EXPECT_NE(std::find(taken.begin(), taken.end(), fmt::format("media_map 5 1={}", uid(5).to_string())),
            taken.end());
}

// Checks where each control ends up: volumes and local mutes go to the session and the file, the
// two mute flags also go to the server, and echo cancellation is just saved.
TEST(Voice, ControlsReachTheLiveSessionTheServerAndTheSettingsFile) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto session = join_live(rig, rig.room_a);
  session->taken();

  rig.send(Command{Command::SetMicMuted{true}});
  rig.send(Command{Command::SetDeafened{true}});
  // 100 reaches the session but is missing from the saved volumes below, as it is the value
  // without any change.
  rig.send(Command{Command::SetVolume{uid(4), 100}});
  // Above the upper limit: both the session and the file get 200.
  rig.send(Command{Command::SetVolume{uid(5), 350}});
  // Zero is an ordinary volume, so unlike 100 it is saved.
  rig.send(Command{Command::SetVolume{uid(6), 0}});
  rig.send(Command{Command::SetLocalMute{uid(5), true}});
  rig.send(Command{Command::SetEchoCancellation{false}});
  // Echo cancellation is absent from the list, so the running session is not told about it.
  EXPECT_EQ(session->taken(),
            (std::vector<std::string>{
                "mic_muted true", "deafened true", "volume " + uid(4).to_string() + " 100",
                "volume " + uid(5).to_string() + " 200", "volume " + uid(6).to_string() + " 0",
                "local_mute " + uid(5).to_string() + " true"}));
  // Two requests for seven commands: the mute flags are the ones reported to the server.
  ASSERT_TRUE(rig.run_until([&] { return rig.requests_to("/voice-state").size() == 2; }));
  std::vector<nlohmann::json> bodies;
  for (const auto& r : rig.requests_to("/voice-state")) bodies.push_back(nlohmann::json::parse(r.body));
  // the two tasks may finish in either order
  std::sort(bodies.begin(), bodies.end(), [](auto& a, auto& b) { return a.dump() < b.dump(); });
  EXPECT_EQ(bodies[0], nlohmann::json::parse(R"({"mic_muted":true,"deafened":false})"));
  EXPECT_EQ(bodies[1], nlohmann::json::parse(R"({"mic_muted":true,"deafened":true})"));

  const auto saved = store::load_settings(rig.config.data_dir);
  EXPECT_TRUE(saved.mic_muted);
  EXPECT_TRUE(saved.deafened);
  EXPECT_FALSE(saved.echo_cancellation);
  EXPECT_EQ(saved.volumes, (std::map<state::UserId, std::uint32_t>{{uid(5), 200}, {uid(6), 0}}));
  EXPECT_EQ(saved.local_mutes, std::set<state::UserId>{uid(5)});

  // without a voice room the settings change and nothing is sent
  rig.send(Command{Command::RoomLeave{}});
  // The room has been left, so the change goes to the settings file and the number of state
  // requests stays at two.
  rig.send(Command{Command::SetMicMuted{false}});
  rig.run_for(100ms);
  EXPECT_EQ(rig.requests_to("/voice-state").size(), 2u);
  EXPECT_FALSE(store::load_settings(rig.config.data_dir).mic_muted);
}

// The start cannot be called back once it is running, so its session arrives after the user has
// left. It must then be released on another thread than the engine's, which in this rig is the
// test's thread.
TEST(Voice, LeaveWhileTheSessionStartsShutsTheLateSessionDownOffTheEngineThread) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  // Long enough for the leave to be sent while the start is still waiting.
  rig.starter->script.push_back({std::nullopt, 300ms});
  rig.send(Command{Command::RoomJoin{rig.room_a}});
  ASSERT_TRUE(rig.run_until([&] { return rig.engine->voice->starting; }));
  rig.send(Command{Command::RoomLeave{}});
  // Voice is gone as soon as the command is handled, without waiting for the start or for the
  // leave request.
  EXPECT_FALSE(rig.engine->voice);
  EXPECT_FALSE(rig.engine->app_state.voice);
  ASSERT_TRUE(rig.run_until([&] { return rig.requests_to("/leave").size() == 1; }));
  EXPECT_EQ(rig.requests_to("/leave")[0].path, "/v1/rooms/" + rig.room_a.to_string() + "/leave");

  // The counter goes up before the session is stored, so the next wait also has to allow for an
  // empty list.
  ASSERT_TRUE(rig.run_until([&] { return rig.starter->finished == 1; }));
  std::shared_ptr<std::atomic<std::thread::id>> released;
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.starter->m);
    if (rig.starter->released.empty()) return false;
    released = rig.starter->released[0];
    // A default id means that no thread has released the session yet.
    return released->load() != std::thread::id();
  }));
  EXPECT_NE(released->load(), std::this_thread::get_id());
  // The late session must not have brought the voice room back.
  EXPECT_FALSE(rig.engine->voice);
}

// Whichever of the two starts finishes first, B's session is kept and A's is shut down off the
// engine's thread.
TEST(Voice, JoiningAnotherRoomDuringAStartDropsTheOldStart) {
  struct Case {
    const char* name;
    std::chrono::milliseconds a, b;  // how long each start takes
  } cases[] = {{"B's start finishes first", 300ms, 0ms}, {"A's start finishes first", 0ms, 1000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceRig rig;
    rig.build();
    rig.sign_in();
    rig.answer_room_requests();
    // A's start is held until B's join has been sent, so that A is still starting then.
    rig.starter->script.push_back({std::nullopt, c.a + 300ms});
    rig.starter->script.push_back({std::nullopt, c.b});
    rig.send(Command{Command::RoomJoin{rig.room_a}});
    ASSERT_TRUE(rig.run_until([&] { return rig.engine->voice->starting; }));
    // Kept to show that moving to another room counts as one new generation, which is how results
    // of A's start are told apart from B's.
    const auto first = rig.engine->voice_generation;
    rig.send(Command{Command::RoomJoin{rig.room_b}});
    EXPECT_EQ(rig.engine->voice_generation, first + 1);
    // Both conditions are needed: when B finishes first it is connected while A's session is still
    // to come.
    ASSERT_TRUE(
        rig.run_until([&] { return rig.media() == MediaStatus::Connected && rig.starter->finished == 2; }));
    // Counts the sessions released so far and checks for each that it did not happen on the
    // engine's thread. The lock is needed because a start may be adding entries.
    auto released = [&] {
      std::lock_guard lock(rig.starter->m);
      int n = 0;
      for (const auto& r : rig.starter->released) {
        if (r->load() != std::thread::id()) {
          EXPECT_NE(r->load(), std::this_thread::get_id());
          ++n;
        }
      }
      return n;
    };
    ASSERT_TRUE(rig.run_until([&] { return released() == 1; }));
    // Leaves time for a second, wrong release to show up before the count is checked again.
    rig.run_for(50ms);
    EXPECT_EQ(released(), 1);
    EXPECT_TRUE(rig.engine->voice->session);
    // Looked up by the order of the requests, where 1 is B in both cases; the order of finishing
    // differs between them.
    EXPECT_EQ(rig.engine->voice->session, rig.starter->session_of_start(1));
    // Null for a session that existed and was destroyed, so this shows that nothing holds A's
    // session any more.
    EXPECT_FALSE(rig.starter->session_of_start(0)) << "A's session was let go";
    EXPECT_EQ(rig.engine->app_state.voice->room, rig.room_b);
    EXPECT_TRUE(rig.requests_to("/leave").empty());  // no leave for A when moving
  }
}

// The levels and statistics set on the fake session must turn up in the two published states. The
// test waits for them because they are fetched by repeated polling.
TEST(Voice, LevelsArePolledIntoSpeakingAndStatisticsIntoTheVoiceState) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto session = join_live(rig, rig.room_a);
  {
    // The lock is needed because the polling reads these fields from another thread.
    std::lock_guard lock(session->m);
    session->levels_now.mic = wj_media::Level{-20.0f, true};
    session->levels_now.mic_muted = true;
    // One user has two lines and the later one is expected to win, giving -35. The line whose name
    // is not a user id is left out.
    session->levels_now.lines = {{uid(5).to_string(), {-30.0f, true}},
                                 {"not-a-user", {-10.0f, true}},
                                 {uid(5).to_string(), {-35.0f, false}},
                                 {uid(6).to_string(), {-100.0f, false}}};
    // The loss is 10 out of 90 + 10, which is 10 percent.
    session->stats_now = services::SessionStats{41.6, 90, 10};
  }
  Speaking want;
  want.own = wj_media::Level{-20.0f, true};
  want.mic_muted = true;
  want.remote = {{uid(5), {-35.0f, false}}, {uid(6), {-100.0f, false}}};
  ASSERT_TRUE(rig.run_until([&] { return *rig.speaking->borrow() == want; }, 30s));
  ASSERT_TRUE(rig.run_until([&] { return rig.engine->app_state.voice->loss_pct.has_value(); }, 30s));
  EXPECT_DOUBLE_EQ(*rig.engine->app_state.voice->rtt_ms, 41.6);
  EXPECT_DOUBLE_EQ(*rig.engine->app_state.voice->loss_pct, 10.0);

  {
    std::lock_guard lock(session->m);
    // With nothing received and a negative loss there is no meaningful percentage, so the earlier
    // value must disappear rather than stay or turn into a number.
    session->stats_now = services::SessionStats{std::nullopt, 0, -3};
  }
  ASSERT_TRUE(rig.run_until([&] { return !rig.engine->app_state.voice->loss_pct.has_value(); }, 30s));
  EXPECT_FALSE(rig.engine->app_state.voice->rtt_ms);
}

// A poll that is already under way when the user leaves must not bring back the levels that
// leaving has cleared.
TEST(Voice, NoLevelTickOutlivesTheRoom) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  auto session = join_live(rig, rig.room_a);
  {
    std::lock_guard lock(session->m);
    session->levels_now.mic = wj_media::Level{-12.0f, true};
    session->levels_now.lines = {{uid(5).to_string(), {-18.0f, true}}};
  }
  // Shows that polling works and that there are levels to clear, without which the later checks
  // would prove nothing.
  ASSERT_TRUE(rig.run_until([&] { return rig.speaking->borrow()->own.has_value(); }));
  // catch a tick in the middle, on its worker, then leave
  {
    std::lock_guard lock(session->m);
    session->hold_levels = true;
  }
  // Now one poll is held inside the session, so the leave below is certain to come in the middle
  // of it.
  ASSERT_TRUE(rig.run_until([&] { return session->levels_waiting.load() == 1; }));
  rig.send(Command{Command::RoomLeave{}});
  // Cleared while the command is handled, before the held poll has returned.
  EXPECT_EQ(*rig.speaking->borrow(), Speaking{});
  // Lets the held poll finish with its old levels; the steps that follow give its result time to
  // reach the engine, where it must be dropped.
  session->release_levels();
  rig.run_for(200ms);
  EXPECT_EQ(*rig.speaking->borrow(), Speaking{});
}

// The user's own presence ends voice just when it has been seen in the room before. Otherwise a
// join whose presence event is still on its way would be closed at once.
TEST(Voice, OwnPresenceRemovedAfterItWasSeenStopsVoice) {
  LogCapture logs;
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.answer_room_requests();
  join_live(rig, rig.room_a);
  // never seen (a slow gateway): voice stays
  rig.engine->check_voice_presence();
  EXPECT_TRUE(rig.engine->voice);
  rig.set_presence(rig.room_a);
  rig.engine->check_voice_presence();
  // From here on, a guild state without the user in this room means that the server has removed
  // them.
  EXPECT_TRUE(rig.engine->voice->presence_seen);
  rig.set_presence(rig.room_b);  // moved by the server
  rig.engine->check_voice_presence();
  EXPECT_FALSE(rig.engine->voice);
  EXPECT_FALSE(rig.engine->app_state.voice);
  EXPECT_TRUE(logs.has("wj-core: присутствие в комнате снято сервером — звук закрыт"));
  rig.run_for(100ms);
  // The server has already taken the user out of the room, so no leave request is sent.
  EXPECT_TRUE(rig.requests_to("/leave").empty());
}

}  // namespace
}  // namespace wj_core::testing
