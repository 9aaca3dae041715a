/*
 * Runs a voice session from the WebRTC factory to the final event. Session is the caller's handle;
 * SessionShared holds the running parts and is shared with the background tasks. Control reaches
 * the mixer and sender threads through channels and atomics, while events reach subscribers
 * through a bounded bus that each of them reads at its own position. Start brings up the threads
 * first, then the audio streams, then the connection and its tasks. Shutdown ends the tasks, the
 * connection and the streams before it joins the threads.
 */
#include "wj_media/session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "session_impl.hpp"
#include "wj_media/log.hpp"
#include "wj_media/process.hpp"
#include "wj_media/rtc.hpp"
#include "wj_media/wake.hpp"

namespace wj_media {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- events

EventBus::EventBus(std::size_t capacity) : s_(std::make_shared<State>()) {
  s_->capacity = capacity;
}

namespace {

// The receivers waiting for the bus, dropping those that are gone. Bus lock held.
std::vector<std::shared_ptr<Wake>> waiting(EventBus::State& s) {
  std::vector<std::shared_ptr<Wake>> out;
  std::erase_if(s.waiters, [&](const std::weak_ptr<Wake>& w) {
    auto p = w.lock();
    if (!p) return true;
    out.push_back(std::move(p));
    return false;
  });
  return out;
}

}  // namespace

// The queue keeps the newest events up to its capacity, and first is the running number of the
// front one. With capacity 2 and events 0, 1 and 2, event 0 is dropped and first becomes 1. After
// close, events are discarded.
void EventBus::send(SessionEvent ev) const {
  std::vector<std::shared_ptr<Wake>> wake;
  {
    std::lock_guard l(s_->m);
    if (s_->closed) return;
    s_->q.push_back(std::move(ev));
    while (s_->q.size() > s_->capacity) {
      s_->q.pop_front();
      ++s_->first;
    }
    wake = waiting(*s_);
  }
  // Notified outside the bus lock, so a woken receiver does not run straight into it.
  for (auto& w : wake) w->notify();
}

// Queued events stay readable after closing; waiting receivers are woken so that they can notice
// the end.
void EventBus::close() const {
  std::vector<std::shared_ptr<Wake>> wake;
  {
    std::lock_guard l(s_->m);
    s_->closed = true;
    wake = waiting(*s_);
  }
  for (auto& w : wake) w->notify();
}

EventReceiver::EventReceiver(std::shared_ptr<EventBus::State> s) : s_(std::move(s)) {
  std::lock_guard l(s_->m);
  // A new receiver starts behind what is already queued and sees only later events.
  next_ = s_->first + s_->q.size();
}

std::optional<EventOrMissed> EventReceiver::try_recv() {
  std::lock_guard l(s_->m);
  // The bus has dropped events this receiver never read. With next_ at 3 and first at 5 it reports
  // 2 missed and goes on at 5, so the gap is told before the next event.
  if (next_ < s_->first) {
    Missed m{s_->first - next_};
    next_ = s_->first;
    return EventOrMissed{m};
  }
  auto idx = next_ - s_->first;
  if (idx >= s_->q.size()) return std::nullopt;
  ++next_;
  // The event is copied and stays in the queue, because other receivers read the same one.
  return EventOrMissed{s_->q[idx]};
}

// True only once the bus is closed and this receiver has read everything, so the last events are
// delivered before the end is reported.
bool EventReceiver::ended() {
  std::lock_guard l(s_->m);
  return s_->closed && next_ >= s_->first + s_->q.size();
}

asio::awaitable<std::optional<EventOrMissed>> EventReceiver::recv() {
  for (;;) {
    // Events are looked for before the end, so that a closed bus is still read to its last entry.
    if (auto e = try_recv()) co_return e;
    if (ended()) co_return std::nullopt;
    if (!wake_) {
      // Registered once; what arrived meanwhile is looked for again before the first wait.
      wake_ = std::make_shared<Wake>(co_await asio::this_coro::executor);
      std::lock_guard l(s_->m);
      s_->waiters.push_back(wake_);
      continue;
    }
    // A wake carries no event; the loop goes back to the queue to see what there is.
    co_await wake_->wait();
  }
}

// ---------------------------------------------------------------- tasks

SessionTask SessionTask::spawn(asio::any_io_executor exec, asio::awaitable<void> body) {
  SessionTask t;
  // The strand serialises the body with the cancellation signal, which must not be emitted while
  // the coroutine is using its slot on another thread.
  t.s_ = std::make_shared<State>(asio::make_strand(exec));
  // The completion handler holds the state, so the signal outlives the coroutine even if the
  // SessionTask is gone. An exception that leaves the body is dropped here.
  asio::co_spawn(t.s_->strand, std::move(body),
                 asio::bind_cancellation_slot(t.s_->signal.slot(), [s = t.s_](std::exception_ptr) {}));
  return t;
}

// Only requests the end and does not wait for it; the body stops where it next notices the
// cancellation. An empty task is left alone.
void SessionTask::abort() const {
  if (!s_) return;
  asio::post(s_->strand, [s = s_] { s->signal.emit(asio::cancellation_type::terminal); });
}

// ---------------------------------------------------------------- settings

std::string settings_text(const MediaConfig& m) {
  return fmt::format(
      "Opus {} кбит/с, кадр {} мс; кольцо {} мс; блок {}/{}; NetEq fast_accelerate={} max_packets={}; RED={} "
      "(глубина {}); FEC={}; эхо={}; усиление={}",
      m.opus_bitrate / 1000, m.ptime_ms, m.ring_target_ms, m.input_block, m.output_block, m.fast_accelerate,
      m.jitter_max_packets, m.red, m.red_depth, m.fec, m.echo_cancellation, m.gain_control);
}

// ---------------------------------------------------------------- switches

void SessionShared::update_delay() {
  // Call with the Io lock held, as both switches do. The delay depends on input and output
  // together, so a change of either computes it anew.
  auto& io = inner->io;
  auto ms = echo_delay_ms(inner->media, io.input ? &*io.input : nullptr, io.output ? &*io.output : nullptr);
  inner->sender_tx.send(SenderMsg{SenderMsg::SetDelay{ms}});
  // The unpark lets the sender thread take the message now instead of after its timeout.
  inner->sender_thread.unpark();
}

namespace {

tl::unexpected<MediaError> closed_error() {
  return tl::unexpected(MediaError{MediaError::SessionClosed{}});
}

}  // namespace

// Opens the new stream before it stops the old one, so a failed start leaves the current input
// running. A start that succeeds without a stream means no input device, and the result then holds
// no device info.
tl::expected<std::optional<DeviceInfo>, MediaError> SessionShared::switch_input(const InputSpec& spec) {
  // The closed flag is read under the switch lock: shutdown sets it before it waits for that lock,
  // so a switch either ends before shutdown empties Io or finds the session closed.
  std::lock_guard one(input_switch);
  if (inner->closed) return closed_error();
  auto [w, r] = spsc<std::int16_t>(kCaptureRing);
  inner->io_stats->input_lost.store(false);
  std::optional<TapReader> reader;
  TapMaker maker;
  if (inner->latency_probe) {
    // The rate is passed in by the caller of the maker, so the tap is made inside it and the
    // reader end handed out through the captured local. The maker must not be called once this
    // function has returned.
    maker = [&reader](std::uint32_t rate) -> std::optional<TapWriter> {
      auto [tw, tr] = tap(rate);
      reader = std::move(tr);
      return std::move(tw);
    };
  }
  auto started = start_input(spec, inner->media.input_block, std::move(w), inner->sender_thread,
                             inner->io_stats, inner->frame_tap, maker);
  if (!started) return tl::unexpected(MediaError{MediaError::IoFailed{std::move(started.error())}});
  if (hooks.stream_opened) hooks.stream_opened(false);
  // Shutdown may have begun while the device was being opened. This stream is not in Io yet, so it
  // has to be stopped here.
  if (inner->closed) {
    if (*started) (*started)->halt();
    return closed_error();
  }
  if (reader) {
    std::lock_guard l(taps_m);
    input_tap = std::move(reader);
  }
  // Without a stream, or with a rate of zero, 48000 is reported and the sender sets up no
  // resampler.
  std::uint32_t rate = *started ? (*started)->rate : 48000;
  // The sender moves to the new queue before the old stream is halted below; it drops what it
  // still held from the old one.
  inner->sender_tx.send(SenderMsg{SenderMsg::SetInput{std::move(r), rate ? rate : 48000}});
  inner->sender_thread.unpark();
  std::optional<DeviceInfo> info = *started ? (*started)->info : std::nullopt;
  std::optional<Running> old;
  {
    std::lock_guard l(inner->io_m);
    old = std::move(inner->io.input);
    inner->io.input = std::move(*started);
    inner->io.input_spec = spec;
    update_delay();
  }
  // Halting joins the old stream's thread: never under the Io lock.
  if (old) old->halt();
  return info;
}

// Follows the same steps as switch_input under a lock of its own, so both directions can switch at
// the same time. The ring carries mixed audio to the device, and the far-end queue carries played
// audio back to the sender.
tl::expected<std::optional<DeviceInfo>, MediaError> SessionShared::switch_output(const OutputSpec& spec) {
  std::lock_guard one(output_switch);
  if (inner->closed) return closed_error();
  auto [rw, rr, rs] = ring(inner->media.ring_target_ms);
  std::optional<SampleWriter> far_w;
  std::optional<SampleReader> far_r;
  // The far-end queue, with room for one second at 48 kHz, exists only when echo cancellation will
  // read it.
  if (inner->media.echo_cancellation) {
    auto [fw, fr] = spsc<std::int16_t>(48000);
    far_w = std::move(fw);
    far_r = std::move(fr);
  }
  inner->io_stats->output_lost.store(false);
  std::optional<TapReader> reader;
  TapMaker maker;
  if (inner->latency_probe) {
    maker = [&reader](std::uint32_t) -> std::optional<TapWriter> {
      // The output tap runs at 48 kHz whatever rate is passed in.
      auto [tw, tr] = tap(48000);
      reader = std::move(tr);
      return std::move(tw);
    };
  }
  std::optional<EmitterSettings> emitter;
  if (inner->probe) emitter = EmitterSettings{*inner->probe, inner->probe_state};
  auto started = start_output(spec, inner->media.output_block, std::move(rr), std::move(far_w),
                              inner->io_stats, inner->frame_tap, maker, std::move(emitter));
  if (!started) return tl::unexpected(MediaError{MediaError::IoFailed{std::move(started.error())}});
  if (hooks.stream_opened) hooks.stream_opened(true);
  if (inner->closed) {
    if (*started) (*started)->halt();
    return closed_error();
  }
  if (reader) {
    std::lock_guard l(taps_m);
    output_tap = std::move(reader);
  }
  const bool none = !*started;
  std::optional<RingStats> stats;
  if (none) {
    // With no output device the mixer is told to drop its old ring writer.
    inner->mix_tx.send(MixMsg{MixMsg::SetOutput{std::nullopt}});
  } else {
    stats = rs;
    inner->mix_tx.send(MixMsg{MixMsg::SetOutput{std::move(rw)}});
  }
  std::optional<SampleReader> far;
  if (!none && far_r) far = std::move(far_r);
  // Sent even when empty, so that the sender lets go of the reader that belonged to the previous
  // output.
  inner->sender_tx.send(SenderMsg{SenderMsg::SetFarEnd{std::move(far)}});
  inner->sender_thread.unpark();
  std::optional<DeviceInfo> info = *started ? (*started)->info : std::nullopt;
  std::optional<Running> old;
  {
    std::lock_guard l(inner->io_m);
    old = std::move(inner->io.output);
    inner->io.output = std::move(*started);
    inner->io.output_stats = stats;
    inner->io.output_spec = spec;
    update_delay();
  }
  // As with the input, the old stream is halted only after the Io lock is released.
  if (old) old->halt();
  return info;
}

tl::expected<void, MediaError> SessionShared::set_noise(std::uint8_t mode) {
  // Prepared before the lock is taken, so that shutdown never waits for this work.
  auto plan = prepare_noise(mode, inner->media.neural_model_path);
  if (!plan) return tl::unexpected(MediaError{MediaError::NoiseFailed{std::move(plan.error())}});
  // Under the lock shutdown takes the sender thread with: once shutdown has begun, the plan would
  // reach nobody.
  std::lock_guard l(sender_m);
  // The order matters: the plan is moved only if the session is open and the sender thread still
  // there. Success means the message was queued; the suppressor is built later on the sender
  // thread, which only logs a failure.
  if (inner->closed || !sender || !inner->sender_tx.send(SenderMsg{SenderMsg::SetNoise{std::move(*plan)}}))
    return closed_error();
  inner->sender_thread.unpark();
  return {};
}

// ---------------------------------------------------------------- shutdown

void SessionShared::shutdown() {
  // Only the first call does the work. A later or parallel call returns at once, perhaps before
  // the first has finished.
  if (shut.exchange(true)) return;
  if (inner) inner->closed.store(true);
  std::vector<SessionTask> list;
  {
    std::lock_guard l(tasks_m);
    // Taken out under the lock, so that aborting runs without it.
    list.swap(tasks);
  }
  for (auto& t : list) t.abort();
  if (watch) {
    // Stopped early, so that no device change is followed up while the streams are being closed.
    watch->stop();
    watch.reset();
  }
  if (inner) {
    std::optional<Conn> conn;
    {
      std::lock_guard l(inner->conn_m);
      // Moved out first, so that close runs without the connection lock.
      conn = std::move(inner->conn);
      inner->conn.reset();
    }
    if (conn) conn->close();
    // A switch in flight ends first: it stops the stream it opened, or stores it for the step below.
    auto wait_switch = [this](std::mutex& m) {
      // The try comes first only so that the hook can report that shutdown has to wait; after that
      // the lock blocks as usual.
      std::unique_lock l(m, std::try_to_lock);
      if (!l) {
        if (hooks.shutdown_waits) hooks.shutdown_waits();
        l.lock();
      }
      return l;
    };
    // Both locks are held until the streams below have halted. A switch that gets in afterwards
    // finds the closed flag set.
    auto in_switch = wait_switch(input_switch);
    auto out_switch = wait_switch(output_switch);
    std::optional<Running> in, out;
    {
      std::lock_guard l(inner->io_m);
      in = std::move(inner->io.input);
      inner->io.input.reset();
      out = std::move(inner->io.output);
      inner->io.output.reset();
    }
    if (in) in->halt();
    if (out) out->halt();
  }
  // The capture stream wakes the sender thread, so this thread ends after that stream. Once the
  // handle is taken under the lock, set_noise finds no sender and reports a closed session.
  std::optional<JoinHandle> send_thread;
  {
    std::lock_guard l(sender_m);
    send_thread = std::move(sender);
    sender.reset();
  }
  if (send_thread) {
    inner->sender_tx.send(SenderMsg{SenderMsg::Stop{}});
    inner->sender_thread.unpark();
    // Joined without the lock, so a set_noise call waiting for it can return.
    send_thread->join();
  }
  // The mixer writes into the output ring, so it ends after the output stream has halted.
  if (mixer) {
    inner->mix_tx.send(MixMsg{MixMsg::Stop{}});
    mixer->join();
    mixer.reset();
  }
  // Stopped has to be sent before close, which discards later events; receivers still read it and
  // then see the end.
  bus.send(SessionEvent{SessionEvent::Stopped{}});
  bus.close();
}

// ---------------------------------------------------------------- start

namespace {

MediaError web_error(std::string text) {
  return MediaError{MediaError::WebRtc{std::move(text)}};
}

}  // namespace

// Builds the session in an order where each step finds what it needs. Until the mixer thread runs,
// an error can simply be returned; after that it goes through shutdown, so that no thread or
// stream is left behind.
asio::awaitable<tl::expected<std::unique_ptr<Session>, MediaError>> Session::start(
    SessionConfig config, std::shared_ptr<Signaling> signaling) {
  using R = tl::expected<std::unique_ptr<Session>, MediaError>;
  auto exec = co_await asio::this_coro::executor;
  auto s = std::make_shared<SessionShared>();
  s->rebuild_wake = std::make_shared<Wake>(exec);
  auto inner = std::make_shared<Inner>();
  inner->exec = exec;
  inner->media = config.media;
  inner->label = config.label;
  inner->signaling = std::move(signaling);
  inner->probe = config.probe;
  inner->frame_tap = config.frame_tap;
  inner->latency_probe = config.latency_probe;
  if (inner->probe) inner->probe_state = std::make_shared<ProbeState>();

  // 1-3: factory with its audio device off, and the send track.
  auto trials = inner->media.factory_field_trials();
  auto factory = trials.empty() ? PeerConnectionFactory::create()
                                : PeerConnectionFactory::create_with_field_trials(std::move(trials));
  if (!factory) co_return R(tl::unexpect, web_error(factory.error().kind + ": " + factory.error().message));
  inner->factory = *factory;
  // Capture and playback run through the streams opened by the two switches, so the factory's own
  // audio device must take no part.
  inner->factory->audio_device().set_adm_recording_enabled(false);
  inner->factory->audio_device().set_adm_playout_enabled(false);
  inner->factory->allow_loopback();
  auto track = inner->factory->create_audio_track(inner->label);
  if (!track) co_return R(tl::unexpect, web_error(track.error().kind + ": " + track.error().message));
  inner->track = *track;

  // 4-5: queues and the mixer.
  auto [state_tx, state_rx] = channel<StateMsg>();
  inner->state_tx = std::move(state_tx);
  auto [mix_tx, mix_rx] = channel<MixMsg>();
  inner->mix_tx = std::move(mix_tx);
  inner->mix = std::make_shared<MixControls>(inner->media.lines);
  {
    auto rx = std::make_shared<MixReceiver>(std::move(mix_rx));
    auto mix = inner->mix;
    auto th = inner->media.vad_threshold_db;
    auto hang = inner->media.vad_hangover_ms;
    auto tap = inner->frame_tap;
    auto t = wj_media::spawn("wj-media-mixer",
                             [rx, mix, th, hang, tap] { mixer::run(std::move(*rx), mix, th, hang, tap); });
    if (!t) co_return R(tl::unexpect, web_error(t.error()));
    s->mixer = std::move(*t);
  }
  s->inner = inner;
  // From here a failure shuts down what runs so far.
  auto fail = [&](MediaError e) {
    s->shutdown();
    return R(tl::unexpect, std::move(e));
  };

  // 6-7: noise suppression and the sender thread.
  auto plan = prepare_noise(inner->media.noise_mode, inner->media.neural_model_path);
  if (!plan) co_return fail(MediaError{MediaError::NoiseFailed{std::move(plan.error())}});
  {
    auto [tx, rx] = channel<SenderMsg>();
    inner->sender_tx = std::move(tx);
    auto rxp = std::make_shared<SenderRx>(std::move(rx));
    SenderSettings set{inner->media.echo_cancellation, inner->media.gain_control,
                       inner->media.vad_threshold_db, inner->media.vad_hangover_ms};
    // The thread gets a bare pointer. inner owns the track, and shutdown joins the thread while
    // inner is still held.
    auto out = inner->track.get();
    auto t = wj_media::spawn("wj-media-send", [rxp, p = *plan, set, out, level = inner->mic_level,
                                               muted = inner->mic_muted, tap = inner->frame_tap] {
      sender_loop(std::move(*rxp), p, set, out, level, muted, tap);
    });
    if (!t) co_return fail(web_error(t.error()));
    // Copied before the join handle is moved away; the switches use it to wake the thread.
    inner->sender_thread = t->thread();
    std::lock_guard l(s->sender_m);
    s->sender = std::move(*t);
  }

  // 8: line assignment and the probe gate.
  inner->lines = std::make_unique<Lines>(inner->mix, inner->label);
  inner->mix->gating.store(inner->probe.has_value());

  // 9: output first, then input.
  if (auto r = s->switch_output(config.output); !r) co_return fail(std::move(r.error()));
  if (auto r = s->switch_input(config.input); !r) co_return fail(std::move(r.error()));

  // 10-11: the first connection.
  auto conn = co_await build_conn(inner);
  if (!conn) co_return fail(std::move(conn.error()));
  {
    std::lock_guard l(inner->conn_m);
    inner->conn = std::move(*conn);
  }
  {
    std::lock_guard l(inner->stats_m);
    inner->stats.connected = true;
  }
  s->bus.send(SessionEvent{SessionEvent::Started{}});

  // 12-13: supervisor, statistics, device follow-up.
  {
    // Shutdown empties this list under the same lock, so a task has to be in it to be aborted.
    std::lock_guard l(s->tasks_m);
    s->tasks.push_back(SessionTask::spawn(exec, supervise(s, std::move(state_rx))));
    s->tasks.push_back(SessionTask::spawn(exec, stats_loop(s)));
  }
  if (config.watch_devices) {
    auto [etx, erx] = channel<DeviceEvent>();
    auto events = std::make_shared<ChanReceiver<DeviceEvent>>(std::move(erx));
    // The watch callback only puts the change into a channel; device_loop handles it as a session
    // task. If the watch cannot start, the session runs on without it.
    auto w = Devices::watch(1s, [etx = std::move(etx)](const DeviceEvent& e) { etx.send(e); });
    if (w) {
      s->watch = std::move(*w);
      std::lock_guard l(s->tasks_m);
      s->tasks.push_back(SessionTask::spawn(exec, device_loop(s, events)));
    } else {
      log::warn(fmt::format("wj-media: слежение за устройствами не запущено: {}", w.error()));
    }
  }
  co_return std::make_unique<Session>(s);
}

// ---------------------------------------------------------------- handle

Session::Session(std::shared_ptr<SessionShared> s) : s_(std::move(s)) {}

// Safe to reach after an explicit shutdown, since the second call returns at once.
Session::~Session() {
  shutdown();
}

void Session::shutdown() {
  s_->shutdown();
}

std::shared_ptr<Inner> Session::inner() const {
  return s_->inner;
}

std::shared_ptr<SessionShared> Session::shared() const {
  return s_;
}

EventReceiver Session::subscribe() {
  return EventReceiver(s_->bus.state());
}

// Reports the current connection as closed on the channel that supervise reads, then notifies
// rebuild_wake. It returns without waiting for a new connection.
void Session::reconnect() {
  auto& inner = *s_->inner;
  if (auto cur = current_pc(inner)) inner.state_tx.send({cur->second, PcState::Closed});
  if (s_->rebuild_wake) s_->rebuild_wake->notify();
}

void Session::set_volume(const std::string& user, std::uint32_t percent) {
  s_->inner->lines->set_volume(user, percent);
}

void Session::set_local_mute(const std::string& user, bool muted) {
  s_->inner->lines->set_local_mute(user, muted);
}

void Session::set_deafened(bool deafened) {
  // A shared flag rather than a message, so setting it neither queues nor waits.
  s_->inner->mix->deafened.store(deafened);
}

void Session::set_mic_muted(bool muted) {
  // The sender thread reads this flag for each frame, so a change applies from the next frame on.
  s_->inner->mic_muted->store(muted);
}

bool Session::set_media_map(const MediaMap& map) {
  return s_->inner->lines->apply_map(map);
}

tl::expected<std::optional<DeviceInfo>, MediaError> Session::set_input(InputSpec spec) {
  return s_->switch_input(spec);
}

tl::expected<std::optional<DeviceInfo>, MediaError> Session::set_output(OutputSpec spec) {
  return s_->switch_output(spec);
}

tl::expected<void, MediaError> Session::set_noise(std::uint8_t mode) {
  return s_->set_noise(mode);
}

// Returns a copy taken under the lock, so the values belong together and do not change in the
// caller's hands.
SessionStats Session::stats() {
  std::lock_guard l(s_->inner->stats_m);
  return s_->inner->stats;
}

Levels Session::levels() {
  auto& inner = *s_->inner;
  Levels out;
  auto p = inner.lines->participants();
  for (std::size_t i = 0; i < p.lines.size() && i < inner.mix->lines.size(); ++i) {
    if (!p.lines[i]) continue;
    const auto& ctl = inner.mix->lines[i];
    out.users.emplace_back(*p.lines[i], Level{ctl.level_db(), ctl.speaking.load(std::memory_order_relaxed)});
  }
  // This level is measured before muting, so it can show speech while mic_muted is true.
  out.mic = inner.mic_level->load();
  out.mic_muted = inner.mic_muted->load();
  return out;
}

SessionDiag Session::diag() {
  // Fetched before the Io lock is taken, so the two locks are not held together.
  auto st = stats();
  auto& inner = *s_->inner;
  SessionDiag d;
  {
    std::lock_guard l(inner.io_m);
    if (inner.io.input && inner.io.input->info) d.input_device = inner.io.input->info->name;
    if (inner.io.output && inner.io.output->info) d.output_device = inner.io.output->info->name;
    // The one added is the local user: three assigned lines give four participants.
    d.participants = static_cast<std::uint32_t>(inner.lines->assigned()) + 1;
  }
  d.connected = st.connected;
  d.ice_restarts = st.ice_restarts;
  d.reconnects = st.reconnects;
  d.rtt_ms = st.rtt_ms;
  d.jitter_buffer_ms = st.jitter_buffer_ms;
  d.jitter_target_ms = st.jitter_target_ms;
  d.packets_received = st.packets_received;
  d.packets_lost = st.packets_lost;
  // Without samples the division is left out and the field keeps its initial value; 480 concealed
  // of 48000 samples give 1 percent.
  if (st.total_samples > 0) d.concealed_pct = 100.0 * double(st.concealed_samples) / double(st.total_samples);
  d.send_kbps = st.send_kbps;
  d.recv_kbps = st.recv_kbps;
  d.ring_ms = st.ring_ms;
  d.ring_underruns = st.ring_underruns;
  d.settings = settings_text(inner.media);
  return d;
}

}  // namespace wj_media
