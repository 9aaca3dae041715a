// Voice connection control: the join with the gateway's connection id, the media session with its
// retries, its events, levels and statistics, and the user's voice controls.
#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wj_core/backoff.hpp"
#include "wj_core/engine.hpp"
#include "wj_core/errors.hpp"
#include "wj_core/log.hpp"

namespace wj_core::engine {
namespace {

// Takes the user into one room at a time, keeps its sound running and tears it down again.
// room_join leads through rejoin and join_task to joined, which starts the media through
// start_media and media_task; media_started then takes over the session and spawns its event and
// level loops. Tasks answer by message with the generation they were started for, and handlers
// drop those of an earlier room. When the gateway closes, the media session stays; the next ready
// joins again under the new connection id and reconnects it.
constexpr std::string_view kTarget = "wj_core::engine";
constexpr auto kLevelPeriod = std::chrono::milliseconds(50);
constexpr std::uint32_t kStatsEvery = 20;  // level ticks: once a second

using state::MediaStatus;

// The result points into the caller's optional and is valid only as long as that is. The tasks
// below pass their own by-value parameter, which lives in the coroutine frame across the await.
const Secret* token_of(const std::optional<Secret>& token) {
  return token ? &*token : nullptr;
}

// Once started, the message cannot be called back, so whoever receives it must check that it still
// applies; the timer handlers compare the generation for that.
asio::awaitable<void> sleep_then_send(std::chrono::milliseconds delay, chan::Sender<Msg> tx, Msg msg) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  tx.send(std::move(msg));
}

asio::awaitable<void> join_task(Api api, std::optional<Secret> token, chan::Sender<Msg> tx,
                                std::uint64_t generation, wj_proto::RoomId room,
                                wj_proto::ConnectionId connection) {
  const Secret* t = token_of(token);
  auto answer = co_await requests::room_join(api, t, room, connection);
  // A default-constructed expected<void> means success, so only the failure has to be filled in.
  // The connection id is sent back too, letting joined reject an answer that belongs to a
  // connection since replaced.
  tl::expected<void, ApiFailure> result;
  if (!answer) result = tl::unexpected(std::move(answer.error()));
  tx.send(Msg{Msg::Joined{generation, connection, std::move(result)}});
}

asio::awaitable<void> voice_state_task(Api api, std::optional<Secret> token, wj_proto::RoomId room,
                                       bool mic_muted, bool deafened) {
  const Secret* t = token_of(token);
  auto answer = co_await requests::voice_state(api, t, room, mic_muted, deafened);
  // A failure is only logged: the setting is already applied and saved locally, and no message
  // goes back to the engine.
  if (!answer) log::warn(kTarget, "wj-core: voice-state: " + answer.error().debug());
}

asio::awaitable<void> leave_task(Api api, std::optional<Secret> token, wj_proto::RoomId room) {
  const Secret* t = token_of(token);
  auto answer = co_await requests::room_leave(api, t, room);
  (void)answer;  // the server's answer to a leave changes nothing here
}

asio::awaitable<void> media_task(std::shared_ptr<services::SessionStarter> starter,
                                 wj_media::SessionConfig config,
                                 std::shared_ptr<media::ApiSignaling> signaling, chan::Sender<Msg> tx,
                                 std::uint64_t generation) {
  tl::expected<std::shared_ptr<services::Session>, std::string> result;
  // A missing starter is reported as an ordinary start failure, so it takes the same logged path
  // with delayed retries as an engine that would not start.
  if (!starter) {
    result = tl::unexpected(std::string("медиадвижок не подключён"));
  } else {
    std::shared_ptr<wj_media::Signaling> sig = std::move(signaling);
    auto started = co_await starter->start(std::move(config), std::move(sig));
    if (started) {
      result = std::move(*started);
    } else {
      result = tl::unexpected(wj_media::to_string(started.error()));
    }
  }
  // an engine that has ended drops the message, and the session with it, on this worker
  tx.send(Msg{Msg::MediaStarted{generation, std::move(result)}});
}

asio::awaitable<void> event_forwarder(std::shared_ptr<services::SessionEvents> events, chan::Sender<Msg> tx,
                                      std::uint64_t generation) {
  for (;;) {
    auto next = co_await events->recv();
    // The loop ends when the subscription yields nothing more or when the engine's queue no longer
    // accepts messages.
    if (!next) co_return;
    if (auto* e = std::get_if<wj_media::SessionEvent>(&*next)) {
      if (!tx.send(Msg{Msg::SessionEvent{generation, std::move(*e)}})) co_return;
    }
    // missed events: go on with the next one
  }
}

// Has no exit of its own: it runs until its task is aborted through voice->tasks. Until then it
// holds a reference to the session, so dropping voice->session alone would not end the session.
asio::awaitable<void> level_loop(std::shared_ptr<services::Session> session,
                                 std::shared_ptr<voice::SpeakingGate> gate, chan::Sender<Msg> tx,
                                 std::uint64_t generation) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  std::uint32_t tick = 0;
  for (;;) {
    const auto levels = session->levels();
    gate->publish(generation, voice::speaking_from(levels));
    ++tick;
    // The first tick comes without a wait, so tick 20 falls at about 950 ms, and later reports
    // follow every 20 × 50 ms = 1 s.
    if (tick % kStatsEvery == 0) {
      const auto stats = session->stats();
      tx.send(Msg{Msg::MediaStats{generation, stats.rtt_ms, voice::loss_pct(stats)}});
    }
    // The deadline advances from the previous deadline, not from the current time, so the work of
    // a tick does not add up to drift: after 10 ms of work the wait is only 40 ms.
    next += kLevelPeriod;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// A session let go here shuts down on the blocking pool: its release waits for media threads.
void release_session(Runtime& runtime, std::shared_ptr<services::Session> session) {
  if (!session) return;
  // The lambda is mutable so that it can reset its own pointer inside the worker. If another
  // holder remains, such as a level loop not yet unwound, the session lives until that one lets go
  // too.
  runtime.spawn_blocking([s = std::move(session)]() mutable { s.reset(); });
}

// ---- Joining and leaving ----

void Engine::room_join(const wj_proto::RoomId& room, const wj_proto::GuildId& guild) {
  // The old runtime is moved out first, so voice is already empty while it stops. No leave request
  // is sent for the old room here; the server only hears of the new join.
  if (voice) {
    auto old = std::move(*voice);
    voice.reset();
    std::move(old).stop(*runtime);
  }
  app_state.voice.reset();
  // Each join gets a new number. If the old room had 3 and this one gets 4, a late answer marked 3
  // no longer matches and is dropped.
  ++voice_generation;
  // Speaking starts empty, and only the new runtime's level ticks may write it from now on.
  speaking_gate->reset(voice_generation);
  voice.emplace();
  voice->generation = voice_generation;
  voice->room = room;
  app_state.voice = state::VoiceState{std::nullopt, std::nullopt, guild, room, MediaStatus::Connecting};
  app_state.actions[ActionKind::RoomJoin] = state::ActionStatus{state::ActionStatus::Pending{}};
  rejoin();
}

void Engine::rejoin() {
  // Without a connection there is no id to join with. Nothing is queued, because voice_ready calls
  // this again once the gateway is ready.
  if (!voice || !current_connection) return;
  runtime->spawn_detached(
      join_task(api_client, current_token, msg_tx, voice->generation, voice->room, *current_connection));
}

void Engine::joined(Msg::Joined m) {
  // Both checks are needed: the generation rules out an earlier room, the connection rules out an
  // answer for the same room that was asked for before a reconnect.
  if (!voice || m.generation != voice->generation || !current_connection ||
      *current_connection != m.connection) {
    return;
  }
  if (m.result) {
    // Must be set before the steps below, since start_media, send_voice_state and
    // check_voice_presence all return early without it.
    voice->joined = m.connection;
    voice->join_attempts = 0;
    // Only the join the user is waiting for ends here: a status the user cleared (or a rejoin after
    // a reconnect) must not come back.
    auto status = app_state.actions.find(ActionKind::RoomJoin);
    if (status != app_state.actions.end() && status->second.is<state::ActionStatus::Pending>()) {
      status->second =
          state::ActionStatus{state::ActionStatus::Done{state::Outcome{state::Outcome::Room{voice->room}}}};
    }
    // The signaling learns the new connection id before the session is told to reconnect. A live
    // session is reused, one still starting is left to finish, and only when there is neither is a
    // new one started.
    if (voice->signaling) voice->signaling->set_connection(m.connection);
    if (voice->session) {
      voice->session->reconnect();
    } else if (!voice->starting) {
      start_media();
    }
    if (app_state.settings.mic_muted || app_state.settings.deafened) send_voice_state();
    check_voice_presence();
    return;
  }
  const ApiFailure& failure = m.result.error();
  const auto* server = std::get_if<ApiFailure::Server>(&failure.v);
  // Failures that may pass are retried with growing delays: no server answer at all, 429, and 500
  // to 599. A 503 is tried again while the action stays pending; a 403 falls through and ends the
  // attempt.
  if (!server || server->status == 429 || (server->status >= 500 && server->status <= 599)) {
    const auto delay = backoff_delay(voice->join_attempts++);
    schedule(delay, Msg{Msg::RejoinDue{voice->generation}});
    return;
  }
  if (server->status == 401) {
    // the same rule as for every request: a 401 signs out as ended by the server
    handle(Msg{Msg::Done{ActionKind::RoomJoin, tl::unexpected(failure)}});
    return;
  }
  // The failure refers into m, not into voice, so it is still valid after the voice is dropped.
  drop_voice();
  app_state.actions[ActionKind::RoomJoin] =
      state::ActionStatus{state::ActionStatus::Failed{errors::from_api(ActionKind::RoomJoin, failure)}};
}

void Engine::rejoin_due(std::uint64_t g) {
  // A timer may fire after a reconnect has already joined again, or after the room has changed;
  // the joined and generation checks make it harmless then.
  if (voice && voice->generation == g && !voice->joined) rejoin();
}

void Engine::room_leave() {
  if (!voice) return;
  // Copied, because drop_voice destroys the object that holds it. The local side closes at once,
  // without waiting for the server.
  const auto room = voice->room;
  drop_voice();
  if (current_connection) runtime->spawn_detached(leave_task(api_client, current_token, room));
}

// Ends the voice locally without telling the server. It may be called with no voice: the visible
// state and the Speaking cell are cleared in either case.
void Engine::drop_voice() {
  if (voice) {
    auto old = std::move(*voice);
    voice.reset();
    std::move(old).stop(*runtime);
  }
  app_state.voice.reset();
  speaking_gate->reset(0);
}

// Unlike drop_voice, this hands nothing to the runtime's pool and leaves app_state alone.
void Engine::shutdown_voice() {
  if (!voice) return;
  for (const auto& t : voice->tasks) t.abort();
  // the engine is ending: its own reference goes here, on its thread
  voice->signaling.reset();
  voice->session.reset();
  voice.reset();
}

// Closes the sound when the server has taken the user out of the room. It runs after a successful
// join and after gateway events, and judges only while the join belongs to the current connection.
void Engine::check_voice_presence() {
  if (!voice || !voice->joined || !current_connection || *current_connection != *voice->joined) return;
  bool here = false;
  if (app_state.user) {
    const auto& me = app_state.user->id;
    bool found = false;
    for (const auto& g : app_state.guilds) {
      for (const auto& p : g.presence) {
        if (p.user_id == me) {
          // The first presence entry with the user's id decides. An entry for a different room
          // counts as not being here.
          here = p.room_id == voice->room;
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  if (here) {
    voice->presence_seen = true;
    return;
  }
  // Absence means removal only after presence has been seen once. The join answer may come before
  // the event that lists the user: then nothing happens, the event sets the flag, and a later
  // state without the user closes the sound.
  if (!voice->presence_seen) return;
  log::info(kTarget, "wj-core: присутствие в комнате снято сервером — звук закрыт");
  drop_voice();
}

// ---- The media session ----

void Engine::start_media() {
  if (!current_token || !voice || !voice->joined) return;
  const auto& settings = app_state.settings;
  // Made anew for each start, bound to the room and connection joined now. The voice keeps a
  // reference so that joined can later move it to a new connection.
  voice->signaling = std::make_shared<media::ApiSignaling>(api_client, current_token, voice->room,
                                                           *voice->joined, core_config.media_config.red);
  // Set before the task is spawned, so that neither another join answer nor a retry timer starts a
  // second session in the meantime.
  voice->starting = true;

  wj_media::SessionConfig config;
  config.media = core_config.media_config;
  // Changes the copy in config; the core configuration keeps its own values for the next start.
  config.media.echo_cancellation = settings.echo_cancellation;
  const auto noise = voice::noise_mode(settings.noise, config.media);
  if (noise.substituted) {
    log::warn(kTarget,
              "wj-core: сильное шумоподавление: не задан путь к модели — вместо него шумоподавление WebRTC");
  }
  config.media.noise_mode = noise.mode;
  config.label = app_state.user ? app_state.user->id.to_string() : std::string();
  if (core_config.io_override) {
    config.input = core_config.io_override->first;
    config.output = core_config.io_override->second;
  } else {
    std::optional<wj_media::DeviceId> in, out;
    if (settings.input_device) in = wj_media::DeviceId{*settings.input_device};
    if (settings.output_device) out = wj_media::DeviceId{*settings.output_device};
    config.input = wj_media::InputSpec{wj_media::InputSpec::Device{std::move(in)}};
    config.output = wj_media::OutputSpec{wj_media::OutputSpec::Device{std::move(out)}};
  }
  config.frame_tap = core_config.frame_tap;
  // Device changes are watched only when real devices are in use.
  config.watch_devices = !core_config.io_override.has_value();
  // Called once the configuration is complete and before it is moved into the task.
  if (core_config.media_probe) core_config.media_probe->before_start(config);
  runtime->spawn_detached(
      media_task(links.sessions, std::move(config), voice->signaling, msg_tx, voice->generation));
}

void Engine::media_started(Msg::MediaStarted m) {
  if (!voice || m.generation != voice->generation) {
    // The room was left while the engine was starting. The session goes to the pool explicitly;
    // otherwise its last reference would go with m, here on the engine's thread.
    if (m.result) release_session(*runtime, std::move(*m.result));
    return;
  }
  // Cleared for both outcomes, because media_retry_due refuses to start while it is set.
  voice->starting = false;
  if (!m.result) {
    log::warn(kTarget, fmt::format("wj-core: звук не поднялся: {}", m.result.error()));
    // The room stays joined while only the sound is retried. The counter goes up after its value
    // is used, so the first failure waits the delay for attempt 0.
    const auto delay = backoff_delay(voice->media_attempts++);
    schedule(delay, Msg{Msg::MediaRetryDue{voice->generation}});
    if (app_state.voice) app_state.voice->media = MediaStatus::Reconnecting;
    return;
  }
  voice->media_attempts = 0;
  std::shared_ptr<services::Session> session = std::move(*m.result);
  if (core_config.media_probe) core_config.media_probe->started(session);
  const auto& settings = app_state.settings;
  // The live_* methods do nothing without a session, so changes made while it was starting exist
  // only in the settings and are brought over here.
  session->set_mic_muted(settings.mic_muted);
  session->set_deafened(settings.deafened);
  for (const auto& [user, percent] : settings.volumes) session->set_volume(user.to_string(), percent);
  for (const auto& user : settings.local_mutes) session->set_local_mute(user.to_string(), true);
  // A map that arrived before the session was kept by voice_event and is handed over now.
  if (voice->media_map) session->set_media_map(*voice->media_map);
  if (std::shared_ptr<services::SessionEvents> events = session->subscribe()) {
    voice->tasks.push_back(runtime->spawn(event_forwarder(std::move(events), msg_tx, voice->generation)));
  }
  voice->tasks.push_back(runtime->spawn(level_loop(session, speaking_gate, msg_tx, voice->generation)));
  // Whatever session was held before is released on the pool; with none, release_session does
  // nothing.
  release_session(*runtime, std::exchange(voice->session, std::move(session)));
  if (app_state.voice) app_state.voice->media = MediaStatus::Connected;
}

void Engine::media_retry_due(std::uint64_t g) {
  // If the join was lost meanwhile the timer does nothing: joined starts the media itself after
  // the next successful join, as there is no session and none starting.
  if (voice && voice->generation == g && !voice->session && !voice->starting && voice->joined) start_media();
}

void Engine::session_event(Msg::SessionEvent m) {
  // Only the four events below change the visible status; the others leave it as it is.
  if (!voice || m.generation != voice->generation || !app_state.voice) return;
  using E = wj_media::SessionEvent;
  auto& media = app_state.voice->media;
  if (std::holds_alternative<E::Started>(m.event.v) || std::holds_alternative<E::Restored>(m.event.v)) {
    media = MediaStatus::Connected;
  } else if (std::holds_alternative<E::Lost>(m.event.v) ||
             std::holds_alternative<E::ReconnectFailed>(m.event.v)) {
    media = MediaStatus::Reconnecting;
  }
}

void Engine::media_stats(Msg::MediaStats m) {
  if (!voice || !app_state.voice || m.generation != voice->generation) return;
  app_state.voice->rtt_ms = m.rtt_ms;
  app_state.voice->loss_pct = m.loss_pct;
}

void Engine::send_voice_state() {
  // Before the join is confirmed nothing is sent; joined sends the state afterwards if either flag
  // is on.
  if (!voice || !voice->joined) return;
  runtime->spawn_detached(voice_state_task(api_client, current_token, voice->room,
                                           app_state.settings.mic_muted, app_state.settings.deafened));
}

// ---- Gateway hooks ----

void Engine::voice_ready() {
  if (!voice) return;
  // A new connection knows nothing of the earlier join, so the joined id, the seen presence and
  // the back-off count all start over. The generation stays, so messages from the running media
  // session are still accepted.
  voice->joined.reset();
  voice->presence_seen = false;
  voice->join_attempts = 0;
  rejoin();
}

void Engine::voice_closed() {
  // Clearing the join stops voice-state requests and media restarts until the next ready. The
  // session itself is not released.
  if (voice) {
    voice->joined.reset();
    voice->presence_seen = false;
  }
  if (app_state.voice) app_state.voice->media = MediaStatus::Reconnecting;
}

// Returns true for the two media events even when they concern another room, and gateway_msg then
// does not pass them on to the general state.
bool Engine::voice_event(const wj_proto::GatewayEvent& event) {
  if (const auto* map = std::get_if<wj_proto::RoomMediaMap>(&event)) {
    if (app_state.voice && app_state.voice->room == map->room_id && voice) {
      // Stored even without a session, so that media_started can apply it. A later map replaces
      // the earlier one.
      voice->media_map = wj_media::MediaMap{media::to_map(map->entries), map->version};
      if (voice->session) voice->session->set_media_map(*voice->media_map);
    }
    return true;
  }
  if (const auto* gone = std::get_if<wj_proto::RoomMediaUnavailable>(&event)) {
    if (app_state.voice && app_state.voice->room == gone->room_id) {
      app_state.voice->media = MediaStatus::Reconnecting;
      if (voice && voice->session) voice->session->reconnect();
    }
    return true;
  }
  return false;
}

// ---- Voice controls on the live session ----

void Engine::live_mic_muted(bool muted) {
  if (voice && voice->session) voice->session->set_mic_muted(muted);
}

void Engine::live_deafened(bool deafened) {
  if (voice && voice->session) voice->session->set_deafened(deafened);
}

void Engine::live_volume(const wj_proto::UserId& user, std::uint32_t percent) {
  // The command passes the percentage as the user gave it, so the limit is applied here as well:
  // 250 becomes 200, matching the stored value.
  if (voice && voice->session)
    voice->session->set_volume(user.to_string(), std::min<std::uint32_t>(percent, 200));
}

void Engine::live_local_mute(const wj_proto::UserId& user, bool muted) {
  if (voice && voice->session) voice->session->set_local_mute(user.to_string(), muted);
}

// ---- Timers ----

void Engine::schedule(std::chrono::milliseconds delay, Msg msg) {
  // If set, this hook takes over both the delay and the delivery of the message, and no timer is
  // started.
  if (after) {
    after(delay, std::move(msg));
    return;
  }
  runtime->spawn_detached(sleep_then_send(delay, msg_tx, std::move(msg)));
}

}  // namespace wj_core::engine

namespace wj_core::voice {

// Consumes the runtime it is called on. The tasks are aborted first, since the level loop holds
// its own reference to the session, and the voice's reference then goes to the pool.
void VoiceRt::stop(Runtime& runtime) && {
  for (const auto& t : tasks) t.abort();
  signaling.reset();
  engine::release_session(runtime, std::move(session));
  tasks.clear();
}

}  // namespace wj_core::voice
