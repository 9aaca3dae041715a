// Devices, noise switches and the diagnostic check with its upload, against the local test service.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "voice_rig.hpp"
#include "wj_core/store.hpp"

namespace wj_core::testing {
namespace {

using state::ActionStatus;
using state::MediaStatus;

// Joins room A, pumps the engine until the media status is Connected, then calls taken() to throw
// away what the session recorded on the way, so that a test sees only the calls made after the
// join. The rig must already be built and signed in.
std::shared_ptr<LiveSession> join_live(VoiceRig& rig) {
  rig.answer_room_requests();
  rig.send(Command{Command::RoomJoin{rig.room_a}});
  // ASSERT_TRUE returns without a value and so cannot be used in a function that returns the
  // session. A failed join is recorded here and the function goes on.
  EXPECT_TRUE(rig.run_until([&] { return rig.media() == MediaStatus::Connected; }));
  auto s = rig.starter->session(0);
  s->taken();
  return s;
}

wj_media::DeviceInfo device(std::string id, std::string name, bool is_default) {
  wj_media::DeviceInfo d;
  d.id.text = std::move(id);
  d.name = std::move(name);
  d.is_default = is_default;
  return d;
}

// A null status, which means the action has no entry, counts as not done, so this can be polled
// whether or not the action has begun.
bool done(const state::ActionStatus* s) {
  return s && s->is<ActionStatus::Done>();
}

TEST(Devices, RefreshListsInputsThenOutputsWithTheirDefaults) {
  VoiceRig rig;
  rig.devices->inputs = {device("in-a", "Микрофон А", false), device("in-b", "Микрофон Б", true)};
  rig.devices->outputs = {device("out-a", "Колонки", true)};
  rig.build();
  rig.send(Command{Command::RefreshDevices{}});
  // Checked right after the send with no pumping in between: the command itself marks the action
  // Pending, and the list arrives later, which is why the next line has to wait.
  EXPECT_TRUE(rig.status(ActionKind::Devices)->is<ActionStatus::Pending>());
  ASSERT_TRUE(rig.run_until([&] { return done(rig.status(ActionKind::Devices)); }));
  // The two flags are "is an input" and "is the default". Microphone Б gives {true, true} and the
  // speakers give {false, true}, so each direction has a default of its own.
  const std::vector<state::AudioDevice> want{{"in-a", "Микрофон А", true, false},
                                             {"in-b", "Микрофон Б", true, true},
                                             {"out-a", "Колонки", false, true}};
  EXPECT_EQ(std::vector<state::AudioDevice>(rig.engine->app_state.devices.begin(),
                                            rig.engine->app_state.devices.end()),
            want);

  // nothing listed at all still ends Done, with an empty list
  rig.devices->inputs.clear();
  rig.devices->outputs.clear();
  rig.send(Command{Command::RefreshDevices{}});
  // This wait relies on the send replacing the earlier Done with Pending at once. Otherwise it
  // would end on the old status, before the second listing had run.
  ASSERT_TRUE(rig.run_until([&] { return done(rig.status(ActionKind::Devices)); }));
  EXPECT_TRUE(rig.engine->app_state.devices.empty());
}

// With an override set, the device list is made from the override's two specs, printed as text,
// and the listed "in-a" does not appear. A device choice is still saved to the settings but is not
// passed to the running session.
TEST(Devices, AnIoOverrideShowsItsTwoPathsAndTouchesNoSession) {
  VoiceRig rig;
  rig.config.io_override = std::pair{wj_media::InputSpec{wj_media::InputSpec::File{"/tmp/in.wav", 0}},
                                     wj_media::OutputSpec{wj_media::OutputSpec::None{}}};
  rig.devices->inputs = {device("in-a", "Микрофон", true)};
  rig.build();
  rig.sign_in();
  auto session = join_live(rig);
  rig.send(Command{Command::RefreshDevices{}});
  const std::vector<state::AudioDevice> want{
      {"override-in", R"(File { path: "/tmp/in.wav", ppm: 0.0 })", true, true},
      {"override-out", "None", false, true}};
  // No run_until is needed before this: the two entries are already in the state when the send
  // returns.
  EXPECT_EQ(std::vector<state::AudioDevice>(rig.engine->app_state.devices.begin(),
                                            rig.engine->app_state.devices.end()),
            want);
  // No action is started on this path, so the status stays null, and waiting for Done here would
  // run into the time limit.
  EXPECT_EQ(rig.status(ActionKind::Devices), nullptr);

  rig.send(Command{Command::SetDevices{"in-a", "out-a"}});
  // A call that must not come cannot be waited for. The engine gets 100 ms in which a switch sent
  // to the session by mistake would show up in its record.
  rig.run_for(100ms);
  EXPECT_TRUE(session->taken().empty());
  EXPECT_EQ(store::load_settings(rig.config.data_dir).input_device, "in-a");
}

// One command makes two separate switches, input then output. The refusal of "mic-9" must not stop
// the output switch, drop the call or keep the choice from being saved.
TEST(Devices, SwitchingWhileTalkingReachesTheSessionEvenWhenTheInputFails) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  auto session = join_live(rig);
  {
    // The fault is set under the session's mutex and before the command is sent, so it is in place
    // by the first switch call.
    std::lock_guard lock(session->m);
    session->fail_switch = wj_media::MediaError{
        wj_media::MediaError::IoFailed{wj_media::IoError{wj_media::IoError::NoDevice{"mic-9"}}}};
  }
  rig.send(Command{Command::SetDevices{"mic-9", std::nullopt}});
  // Polls with seen(), which leaves the record in place, until both calls are there. taken() then
  // reads and empties it for the exact comparison.
  ASSERT_TRUE(rig.run_until([&] { return session->seen().size() == 2; }));
  EXPECT_EQ(session->taken(),
            (std::vector<std::string>{R"(input Device(Some(DeviceId("mic-9"))))", "output Device(None)"}));
  const auto saved = store::load_settings(rig.config.data_dir);
  EXPECT_EQ(saved.input_device, "mic-9");
  // An output of nullopt is a real choice: it reaches the session as Device(None) and is saved as
  // no device.
  EXPECT_EQ(saved.output_device, std::nullopt);
  EXPECT_EQ(rig.media(), MediaStatus::Connected);
}

// The call depends on the choice and on the model path: Off gives "noise 0", Strong with a path
// gives "noise 2", and Strong without one gives "noise 3" plus a log line. The chosen value is
// saved in all four rows, also when the session refuses it.
TEST(Devices, NoiseSwitchOnALiveSession) {
  struct Case {
    const char* name;
    state::Noise noise;
    // Whether a model path is put in the media config before the engine is built.
    bool model;
    // Whether the session is told to answer the switch with a model error.
    bool fail;
    const char* call;
    const char* logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {"off", state::Noise::Off, false, false, "noise 0", ""},
      {"strong with a model", state::Noise::Strong, true, false, "noise 2", ""},
      {"strong without a model", state::Noise::Strong, false, false, "noise 3", "не задан путь к модели"},
      {"refused", state::Noise::Strong, true, true, "noise 2",
       "wj-core: шумоподавление: сильное шумоподавление: модель denoise.onnx: нет файла"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the rig and so destroyed after it: lines logged while the rig is being torn
    // down still find the capture alive.
    LogCapture logs;
    VoiceRig rig;
    if (c.model) rig.config.media_config.neural_model_path = "/models/denoise.tar";
    rig.build();
    rig.sign_in();
    auto session = join_live(rig);
    if (c.fail) {
      std::lock_guard lock(session->m);
      session->fail_switch = wj_media::MediaError{wj_media::MediaError::NoiseFailed{
          wj_media::NoiseError{wj_media::NoiseError::Model{"denoise.onnx", "нет файла"}}}};
    }
    rig.send(Command{Command::SetNoise{c.noise}});
    ASSERT_TRUE(rig.run_until([&] { return !session->seen().empty(); }));
    EXPECT_EQ(session->taken(), std::vector<std::string>{c.call});
    // Looks at the first character. For an empty string that is the closing zero, so rows with no
    // expected line skip the wait.
    if (*c.logged) {
      // The line may be logged a little after the session has recorded the call, so it is polled
      // for and not checked once.
      EXPECT_TRUE(rig.run_until([&] { return logs.has(c.logged); }));
    }
    EXPECT_EQ(store::load_settings(rig.config.data_dir).noise, c.noise);
  }
}

// ---- The diagnostic check ----

TEST(Diagnostics, CheckGathersOnTheEngineBuildsOnThePoolAndKeepsTheReport) {
  VoiceRig rig;
  rig.diagnostics->probe.error = "TCP: отказано";
  rig.diagnostics->audio.inputs = {wj_diag::AudioDevice{"Микрофон", true, 1, 48000, {48000}}};
  rig.build();
  rig.sign_in();
  // The connection's history is written straight into the engine's fields, so no real reconnect is
  // needed to get known numbers into the report.
  rig.engine->reconnects = 2;
  rig.engine->last_close = "код 1006: обрыв";
  // the connection's age is read from the engine's own clock, far from the system's here
  const auto since = std::chrono::steady_clock::time_point{} + 1000s;
  rig.engine->connected_since = since;
  // A clock that stands still at 75 s after the connect moment makes connected_secs exactly 75,
  // however long the test takes to run.
  rig.engine->clock = [since] { return since + 75s; };
  wj_updater::UpdaterStatus updater;
  updater.current_version = "1.2.3";
  rig.engine->app_state.updater = updater;

  wj_diag::RenderInfo render;
  render.backend = "cairo";
  rig.send(Command{Command::RunDiagnostics{render}});
  // The send alone sets busy, step 1 and Pending. The busy flag is what a second command meets
  // while the first check runs.
  EXPECT_TRUE(rig.engine->app_state.diagnostics.busy);
  EXPECT_EQ(rig.engine->app_state.diagnostics.progress, 1);
  EXPECT_TRUE(rig.status(ActionKind::RunDiagnostics)->is<ActionStatus::Pending>());
  EXPECT_EQ(rig.status(ActionKind::SendDiagnostics), nullptr);
  // a second check while the first runs is ignored
  rig.send(Command{Command::RunDiagnostics{std::nullopt}});

  // Starts with the step already checked above. The wait adds a step only when it differs from the
  // last one kept, so polls of 1, 1, 2, 3, 3, 4 would give {1, 2, 3, 4}. Once the check ends,
  // progress is empty and nothing more is added.
  std::vector<std::uint8_t> steps{1};
  ASSERT_TRUE(rig.run_until([&] {
    const auto p = rig.engine->app_state.diagnostics.progress;
    if (p && *p != steps.back()) steps.push_back(*p);
    return done(rig.status(ActionKind::RunDiagnostics));
  }));
  EXPECT_EQ(steps, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  const auto& diag = rig.engine->app_state.diagnostics;
  EXPECT_FALSE(diag.busy);
  EXPECT_FALSE(diag.progress);
  ASSERT_TRUE(diag.report);
  const auto& report = *diag.report;
  EXPECT_EQ(report.app.name, "wj-desktop");
  EXPECT_EQ(report.app.version, "1.2.3");
  EXPECT_EQ(report.app.build, "configured");
  // The second command carried no render info, so finding the first one's here shows that the
  // ignored command did not replace it.
  EXPECT_EQ(report.render, render);
  EXPECT_EQ(report.audio, rig.diagnostics->audio);
  // No room was joined, so there is no media section and the node line says so in words.
  EXPECT_FALSE(report.media);
  EXPECT_EQ(report.network.media_node, "не в комнате");
  EXPECT_EQ(report.network.server, rig.diagnostics->probe);
  ASSERT_TRUE(report.network.gateway);
  EXPECT_TRUE(report.network.gateway->connected);
  EXPECT_EQ(report.network.gateway->reconnects, 2u);
  EXPECT_EQ(report.network.gateway->connected_secs, 75u);
  EXPECT_EQ(report.network.gateway->last_close, "код 1006: обрыв");
  EXPECT_EQ(report.updater, updater);
  // Exactly one probe, aimed at the service's own address. A second check running alongside would
  // have added another entry.
  EXPECT_EQ(rig.diagnostics->probed, std::vector<std::string>{rig.svc->base_url()});
  // a check alone uploads nothing
  rig.run_for(100ms);
  EXPECT_TRUE(rig.svc->diag_reports().empty());
}

// Inside a room the report takes its media section from the live session. With an override set,
// the device list stays empty, so the planted microphone must not appear, and the audio error
// field carries a note naming the two override specs.
TEST(Diagnostics, CheckInARoomCarriesTheSessionAndTheOverrideNote) {
  VoiceRig rig;
  rig.config.io_override = std::pair{wj_media::InputSpec{wj_media::InputSpec::None{}},
                                     wj_media::OutputSpec{wj_media::OutputSpec::None{}}};
  rig.diagnostics->audio.inputs = {wj_diag::AudioDevice{"не должен попасть в отчёт", true, 1, 48000, {}}};
  rig.build();
  rig.sign_in();
  auto session = join_live(rig);
  {
    std::lock_guard lock(session->m);
    session->diag_now.rtt_ms = 41.6;
    session->diag_now.participants = 3;
    session->diag_now.connected = true;
  }
  rig.send(Command{Command::RunDiagnostics{std::nullopt}});
  ASSERT_TRUE(rig.run_until([&] { return done(rig.status(ActionKind::RunDiagnostics)); }));
  const auto& report = *rig.engine->app_state.diagnostics.report;
  // The round trip time is rounded to whole milliseconds for this line: 41.6 becomes 42.
  EXPECT_EQ(report.network.media_node, "Connected, RTT 42 мс, участников 3");
  ASSERT_TRUE(report.media);
  EXPECT_EQ(report.media->participants, 3u);
  EXPECT_TRUE(report.audio.inputs.empty());
  EXPECT_EQ(report.audio.error, "файловый тракт: ввод None, вывод None");
  EXPECT_FALSE(report.updater.last_check);  // no updater status: the empty one
}

// A single send command drives the whole chain when no report exists: it starts a check, uploads
// the finished report and keeps the id from the server's answer. Both actions are Pending from the
// start, and the check must be Done by the time the upload is.
TEST(Diagnostics, SendWithoutAReportChecksThenUploadsAndSavesACopy) {
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  rig.svc->script_http(wj_test::HttpRule::on("POST", "/v1/diag", 200).with_body(R"({"id":"r-42"})"));
  rig.send(Command{Command::SendDiagnostics{}});
  EXPECT_TRUE(rig.status(ActionKind::RunDiagnostics)->is<ActionStatus::Pending>());
  EXPECT_TRUE(rig.status(ActionKind::SendDiagnostics)->is<ActionStatus::Pending>());
  ASSERT_TRUE(rig.run_until([&] { return done(rig.status(ActionKind::SendDiagnostics)); }));
  EXPECT_TRUE(done(rig.status(ActionKind::RunDiagnostics)));
  // The id travels from the scripted body {"id":"r-42"} into both the action's outcome and the
  // state's sent pair.
  EXPECT_EQ(*rig.status(ActionKind::SendDiagnostics),
            ActionStatus{ActionStatus::Done{state::Outcome{state::Outcome::DiagReport{"r-42"}}}});
  const auto& diag = rig.engine->app_state.diagnostics;
  EXPECT_FALSE(diag.busy);
  ASSERT_TRUE(diag.sent);
  EXPECT_EQ(diag.sent->first, "r-42");

  // the body is the report's JSON value, with the bearer token
  const auto uploads = rig.requests_to("/v1/diag");
  ASSERT_EQ(uploads.size(), 1u);
  // ordered_json keeps keys in the order they were read, so the order of the fields is compared as
  // well as their values.
  EXPECT_EQ(nlohmann::ordered_json::parse(uploads[0].body), *wj_diag::to_value(*diag.report));
  bool bearer = false;
  // The header's name is accepted in either of two spellings, while its value has to match
  // exactly.
  for (const auto& [k, v] : uploads[0].headers)
    bearer |= (k == "Authorization" || k == "authorization") && v == "Bearer token-1";
  EXPECT_TRUE(bearer);

  // and a private copy lies in the core's "diag" folder
  std::vector<std::filesystem::path> copies;
  // The iterator throws when the folder does not exist, so a copy that was never written fails the
  // test here.
  for (const auto& e : std::filesystem::directory_iterator(rig.config.data_dir / "diag"))
    copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  // rfind with position 0 looks only at the very start, which makes this a "begins with" check.
  EXPECT_EQ(copies[0].filename().string().rfind("diag-", 0), 0u);
  EXPECT_EQ(copies[0].extension(), ".json");

  // with a report present, a send uploads it again at once, without a new check
  rig.send(Command{Command::SendDiagnostics{}});
  EXPECT_EQ(rig.status(ActionKind::RunDiagnostics)->is<ActionStatus::Done>(), true);
  // Counts requests and does not wait for Done, because a Done from the first upload could not
  // tell the two sends apart.
  ASSERT_TRUE(rig.run_until([&] { return rig.requests_to("/v1/diag").size() == 2; }));
}

// An error status is named in the sentence by its number, while a dropped connection gets the
// no-connection text. In each case the report survives and nothing is marked as sent.
TEST(Diagnostics, UploadFailureShowsItsSentenceAndFreesTheCheck) {
  struct Case {
    int status;
    bool drop;
    const char* message;
  };
  for (const auto& c : {Case{500, false, "Ошибка сервера (500). Повторите позже."},
                        Case{413, false, "Ошибка сервера (413). Повторите позже."},
                        Case{0, true, "Нет связи с сервером. Попробуйте ещё раз."}}) {
    SCOPED_TRACE(c.message);
    VoiceRig rig;
    rig.build();
    rig.sign_in();
    // A dropped connection has no status of its own. The row's 0 is not used, and the rule is made
    // with 200 and then set to drop.
    auto rule = wj_test::HttpRule::on("POST", "/v1/diag", c.drop ? 200 : c.status);
    if (c.drop) rule.dropping();
    rig.svc->script_http(rule);
    rig.send(Command{Command::SendDiagnostics{}});
    ASSERT_TRUE(rig.run_until(
        [&] {
          const auto* s = rig.status(ActionKind::SendDiagnostics);
          return s && s->is<ActionStatus::Failed>();
        },
        15000ms));
    // The wait above has seen Failed, so std::get finds that alternative and does not throw.
    EXPECT_EQ(std::get<ActionStatus::Failed>(rig.status(ActionKind::SendDiagnostics)->v).error.message,
              c.message);
    // A busy flag left set would matter beyond this upload, since a check asked for while busy is
    // ignored.
    EXPECT_FALSE(rig.engine->app_state.diagnostics.busy);
    EXPECT_TRUE(rig.engine->app_state.diagnostics.report);  // the report stays for another try
    EXPECT_FALSE(rig.engine->app_state.diagnostics.sent);
  }
}

// A report builder whose result cannot be written as JSON.
class UnwritableReports final : public services::Diagnostics {
 public:
  // Does the real work for the scrubber, the report and the saved copy, so a report is built as
  // usual and only its conversion to JSON fails.
  FakeDiagnostics inner;
  wj_diag::AudioInfo audio_devices() override { return {}; }
  wj_diag::ServerProbe probe_server(const std::string&, const std::vector<wj_updater::Pin>&) override {
    return {};
  }
  wj_diag::Scrubber scrubber() override { return inner.scrubber(); }
  wj_diag::DiagReport build_report(wj_diag::Inputs in, const wj_diag::Scrubber& s) override {
    return inner.build_report(std::move(in), s);
  }
  tl::expected<std::filesystem::path, std::error_code> save_copy(const wj_diag::DiagReport& r,
                                                                 const std::filesystem::path& d) override {
    return inner.save_copy(r, d);
  }
  // Fails for every report with the text that the test later looks for in the log.
  tl::expected<wj_diag::Value, std::string> to_value(const wj_diag::DiagReport&) override {
    return tl::make_unexpected(std::string("время вне диапазона"));
  }
};

TEST(Diagnostics, AReportThatCannotBeWrittenIsNotUploaded) {
  LogCapture logs;
  VoiceRig rig;
  // The replacement has to be in the links before build() hands them to the engine.
  rig.links.diagnostics = std::make_shared<UnwritableReports>();
  rig.build();
  rig.sign_in();
  rig.send(Command{Command::SendDiagnostics{}});
  ASSERT_TRUE(rig.run_until([&] {
    const auto* s = rig.status(ActionKind::SendDiagnostics);
    return s && s->is<ActionStatus::Failed>();
  }));
  const auto& error = std::get<ActionStatus::Failed>(rig.status(ActionKind::SendDiagnostics)->v).error;
  EXPECT_EQ(error.message, "Отчёт не удалось подготовить к отправке.");
  EXPECT_FALSE(rig.engine->app_state.diagnostics.busy);
  // The cause goes to the log, while the state carries only a general sentence for the user.
  EXPECT_TRUE(logs.has("время вне диапазона"));
  // Gives an upload started by mistake time to arrive before the request count is checked.
  rig.run_for(200ms);
  EXPECT_TRUE(rig.requests_to("/v1/diag").empty());
}

TEST(Diagnostics, ACopyThatCannotBeWrittenIsLoggedAndTheUploadGoesOn) {
  LogCapture logs;
  VoiceRig rig;
  rig.build();
  rig.sign_in();
  // a file where the "diag" folder should be
  std::filesystem::create_directories(rig.config.data_dir);
  { std::ofstream(rig.config.data_dir / "diag") << "x"; }
  rig.svc->script_http(wj_test::HttpRule::on("POST", "/v1/diag", 200).with_body(R"({"id":"r-1"})"));
  rig.send(Command{Command::SendDiagnostics{}});
  // The send still ends Done: the local copy is an extra, and losing it does not fail the action.
  ASSERT_TRUE(rig.run_until([&] { return done(rig.status(ActionKind::SendDiagnostics)); }));
  // Only the fixed beginning is checked. The text after the colon is left open.
  EXPECT_TRUE(logs.has("wj-core: копия отчёта не записана: "));
  EXPECT_EQ(rig.requests_to("/v1/diag").size(), 1u);
}

}  // namespace
}  // namespace wj_core::testing
