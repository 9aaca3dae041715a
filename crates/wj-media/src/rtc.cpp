#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "api/audio_codecs/opus_audio_decoder_factory.h"
#include "api/audio_codecs/opus_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/make_ref_counted.h"
#include "api/notifier.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "system_wrappers/include/field_trial.h"
#include "wj_media/log.hpp"
#include "wj_media/priority.hpp"
#include "wj_media/rtc_glue.hpp"
#include "wj_media/thread.hpp"

namespace wj_media {

// ---------------------------------------------------------------- field trials

StringFieldTrials::StringFieldTrials(std::string text) : text_(std::move(text)) {
  // Reads key/value pairs that each end in a slash. "A/1/B/2/" gives A=1 and B=2; "A/1/B/2" gives
  // only A=1, because the last value is not closed. A repeated key keeps its last value.
  std::size_t pos = 0;
  for (;;) {
    auto k = text_.find('/', pos);
    if (k == std::string::npos) break;
    auto v = text_.find('/', k + 1);
    if (v == std::string::npos) break;
    map_[text_.substr(pos, k - pos)] = text_.substr(k + 1, v - k - 1);
    pos = v + 1;
  }
}

// An unknown key gives an empty string and leaves no log line; a key that is found is logged with
// its value.
std::string StringFieldTrials::lookup(std::string_view key) const {
  auto it = map_.find(std::string(key));
  if (it == map_.end()) return {};
  RTC_LOG(LS_INFO) << "a9-jitter field trial lookup: " << it->first << " -> " << it->second;
  return it->second;
}

// Rebuilds the text from the map, so a repeated key appears once and pairs with an empty half are
// left out.
std::string StringFieldTrials::normalized() const {
  std::string out;
  for (const auto& [k, v] : map_)
    if (!k.empty() && !v.empty()) out += k + "/" + v + "/";
  return out;
}

std::string FieldTrialsAdapter::Lookup(absl::string_view key) const {
  return t_.lookup(std::string_view(key.data(), key.size()));
}

namespace {

std::once_flag g_ssl_once;
std::mutex g_trials_m;

// Parts of the library (the jitter buffer among them) read only the process-wide trials, so
// the text is installed there as well. The library keeps the pointer: every text stays alive.
void install_global_trials(const StringFieldTrials& t) {
  // A deque does not move its elements when it grows at the end, so pointers handed to the library
  // earlier stay valid; a vector could relocate the strings.
  static std::deque<std::string> kept;
  std::lock_guard l(g_trials_m);
  auto text = t.normalized();
  // Compares with the newest text only, which is the one in force. Installing A, B and A again
  // therefore keeps three strings.
  if (!kept.empty() && kept.back() == text) return;
  kept.push_back(std::move(text));
  webrtc::field_trial::InitFieldTrialsFromString(kept.back().c_str());
}

}  // namespace

namespace {

// The library's own log lines go to the engine's log, warnings and errors only; nothing reaches
// standard error.
class RtcLogForward final : public rtc::LogSink {
 public:
  using rtc::LogSink::OnLogMessage;
  // A message without a severity counts as a warning, so it passes the filter in forward.
  void OnLogMessage(const std::string& message) override { forward(rtc::LS_WARNING, message); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity sev) override { forward(sev, message); }

 private:
  static void forward(rtc::LoggingSeverity sev, std::string_view message) {
    if (sev < rtc::LS_WARNING) return;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    log::write(sev >= rtc::LS_ERROR ? log::Level::Error : log::Level::Warn, "wj_media::webrtc",
               std::string("wj-media: webrtc: ") + std::string(message));
  }
};

}  // namespace

void rtc_init_once() {
  // Later callers skip this, and a caller that arrives during the first run waits until it is
  // done, so no factory is built before SSL is ready.
  std::call_once(g_ssl_once, [] {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    // The library holds this pointer and the sink is never removed from it, so the object must not
    // be destroyed at exit.
    static RtcLogForward* sink = new RtcLogForward();  // lives as long as the process logs
    rtc::LogMessage::AddLogToStream(sink, rtc::LS_WARNING);
    rtc::InitializeSSL();
  });
}

// ---------------------------------------------------------------- audio device

}  // namespace wj_media

namespace wj_media {

// The factory's audio device module: a synthetic playout device that pulls decoded audio every
// 10 ms and discards it, in front of an optional platform device (none here). Recording and
// playout on the platform side start switched off.
class AdmProxy : public webrtc::AudioDeviceModule {
 public:
  explicit AdmProxy(rtc::Thread* worker) : worker_(worker) {}
  // The pull thread works on this object, so it has to be joined before the members go.
  ~AdmProxy() override { stop_synthetic(); }

  // Switches, on the worker thread.
  void set_recording_enabled(bool on) {
    // Changes the state of a recording already started and starts none itself. As has_platform_ is
    // false, recording_ ends up false whichever way the switch goes.
    if (recording_enabled_ == on) return;
    recording_enabled_ = on;
    if (recording_) recording_ = on && has_platform_;
  }
  // Before StartPlayout this only stores the flag. While playing, it picks who pulls the audio;
  // with has_platform_ false that is the synthetic thread both ways, and start_synthetic does
  // nothing when it already runs.
  void set_playout_enabled(bool on) {
    if (playout_enabled_ == on) return;
    playout_enabled_ = on;
    if (playing_) {
      if (on && has_platform_) {
        stop_synthetic();
      } else {
        start_synthetic();
      }
    }
  }
  bool recording_enabled() const { return recording_enabled_; }
  bool playout_enabled() const { return playout_enabled_; }
  // These two read atomics, so they need no hop to the worker thread.
  bool synthetic_playing() const { return synthetic_.load(); }
  std::uint64_t pulls() const { return pulls_.load(); }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    *layer = kDummyAudio;
    return 0;
  }
  // The pull loop holds the same lock during its call into the transport. Once this returns, the
  // old transport is no longer in use; a null one makes the loop keep time without pulling.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* cb) override {
    std::lock_guard l(cb_m_);
    transport_ = cb;
    return 0;
  }
  int32_t Init() override {
    initialized_ = true;
    return 0;
  }
  int32_t Terminate() override {
    stop_synthetic();
    initialized_ = false;
    return 0;
  }
  bool Initialized() const override { return initialized_; }
  // One device is reported in each direction. The name and selection calls ignore the index and
  // accept whatever the library picks.
  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    std::snprintf(name, webrtc::kAdmMaxDeviceNameSize, "wj-synthetic");
    guid[0] = 0;
    return 0;
  }
  int32_t RecordingDeviceName(uint16_t, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    std::snprintf(name, webrtc::kAdmMaxDeviceNameSize, "wj-synthetic");
    guid[0] = 0;
    return 0;
  }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool* a) override {
    *a = true;
    return 0;
  }
  int32_t InitPlayout() override {
    playout_init_ = true;
    return 0;
  }
  bool PlayoutIsInitialized() const override { return playout_init_; }
  int32_t RecordingIsAvailable(bool* a) override {
    *a = true;
    return 0;
  }
  int32_t InitRecording() override {
    recording_init_ = true;
    return 0;
  }
  bool RecordingIsInitialized() const override { return recording_init_; }
  // The library decodes and hands remote audio to track sinks only as a device pulls it, so the
  // synthetic thread has to run even with playout switched off.
  int32_t StartPlayout() override {
    playing_ = true;
    if (!(playout_enabled_ && has_platform_)) start_synthetic();
    return 0;
  }
  int32_t StopPlayout() override {
    playing_ = false;
    stop_synthetic();
    return 0;
  }
  bool Playing() const override { return playing_; }
  // Reports success even though recording_ stays false without a platform device, so the library
  // does not treat the missing microphone as an error. Outgoing audio comes from PushAudioSource
  // instead.
  int32_t StartRecording() override {
    recording_ = recording_enabled_ && has_platform_;
    return 0;
  }
  int32_t StopRecording() override {
    recording_ = false;
    return 0;
  }
  bool Recording() const override { return recording_; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return true; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return true; }
  // Volume and mute are declared unavailable here and below, and their getters and setters answer
  // -1 to match.
  int32_t SpeakerVolumeIsAvailable(bool* a) override {
    *a = false;
    return 0;
  }
  int32_t SetSpeakerVolume(uint32_t) override { return -1; }
  int32_t SpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return -1; }
  int32_t MicrophoneVolumeIsAvailable(bool* a) override {
    *a = false;
    return 0;
  }
  int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
  int32_t MicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return -1; }
  int32_t SpeakerMuteIsAvailable(bool* a) override {
    *a = false;
    return 0;
  }
  int32_t SetSpeakerMute(bool) override { return -1; }
  int32_t SpeakerMute(bool*) const override { return -1; }
  int32_t MicrophoneMuteIsAvailable(bool* a) override {
    *a = false;
    return 0;
  }
  int32_t SetMicrophoneMute(bool) override { return -1; }
  int32_t MicrophoneMute(bool*) const override { return -1; }
  // Playout is declared stereo to agree with the two-channel buffer in pull_loop; recording is
  // declared mono.
  int32_t StereoPlayoutIsAvailable(bool* a) const override {
    *a = true;
    return 0;
  }
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool* e) const override {
    *e = true;
    return 0;
  }
  int32_t StereoRecordingIsAvailable(bool* a) const override {
    *a = false;
    return 0;
  }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* e) const override {
    *e = false;
    return 0;
  }
  // The pulled audio is discarded, so there is no device latency to report.
  int32_t PlayoutDelay(uint16_t* d) const override {
    *d = 0;
    return 0;
  }
  // With no built-in effects declared, the library has no reason to switch any on; the calls to do
  // so fail.
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  int32_t EnableBuiltInAGC(bool) override { return -1; }
  int32_t EnableBuiltInNS(bool) override { return -1; }

  rtc::Thread* worker() const { return worker_; }

 private:
  void start_synthetic() {
    // The exchange makes a second start harmless: whoever finds the flag already set leaves the
    // running thread alone.
    if (synthetic_.exchange(true)) return;
    // Every start gets a fresh flag, and the thread's lambda holds its own reference to it, so the
    // flag lives as long as the loop reads it.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    auto stop = stop_;
    auto t = spawn("wj-media-playout", [this, stop] { pull_loop(*stop); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      // Clearing the flag keeps stop_synthetic from joining a thread that was never made, and lets
      // a later start try again.
      synthetic_ = false;
      log::warn(fmt::format("wj-media: синтетическое воспроизведение: {}", t.error()));
    }
  }
  void stop_synthetic() {
    // Only the call that finds the flag set goes on to join, so repeated stops, as from Terminate
    // and then the destructor, do nothing more.
    if (!synthetic_.exchange(false)) return;
    // The flag must be set before the wake-up: a thread woken first could still read false and
    // park for another period. Without the wake-up the join could wait out the rest of the 10 ms.
    stop_->store(true);
    thread_.thread().unpark();
    thread_.join();
  }
  // 480 frames of 48 kHz stereo every 10 ms, on an absolute schedule.
  void pull_loop(std::atomic<bool>& stop) {
    raise_priority("wj-media-playout");
    std::vector<int16_t> buf(480 * 2);
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      {
        // Held for the call into the transport but released before parking, so that registering a
        // callback never waits for the pause.
        std::lock_guard l(cb_m_);
        if (transport_) {
          size_t out = 0;
          int64_t elapsed = 0, ntp = 0;
          // The 4 is bytes per stereo frame, two channels of two bytes; 480 such frames are 10 ms
          // at 48000 Hz and fill the buffer exactly.
          transport_->NeedMorePlayData(480, 4, 2, 48000, buf.data(), out, &elapsed, &ntp);
          pulls_.fetch_add(1);
        }
      }
      // The next time comes from the last planned one and not from now, so delays do not add up: a
      // pull that ends 3 ms late is followed by a wait of 7 ms. A lag of up to 100 ms is made up
      // by pulls without a pause.
      next += std::chrono::milliseconds(10);
      auto now = std::chrono::steady_clock::now();
      if (next < now - std::chrono::milliseconds(100)) next = now;  // fell far behind: resync
      if (next > now) park_timeout(next - now);
    }
  }

  rtc::Thread* worker_;
  std::mutex cb_m_;
  webrtc::AudioTransport* transport_ = nullptr;
  bool initialized_ = false;
  bool playout_init_ = false;
  bool recording_init_ = false;
  bool recording_enabled_ = false;
  bool playout_enabled_ = false;
  bool recording_ = false;
  bool playing_ = false;
  const bool has_platform_ = false;  // no platform audio device behind the proxy here
  std::atomic<bool> synthetic_{false};
  std::atomic<std::uint64_t> pulls_{0};
  std::shared_ptr<std::atomic<bool>> stop_;
  JoinHandle thread_;
};

// Holds a reference to the device but only a plain pointer to the factory's worker thread, so the
// calls that hop to that thread need a factory that is still alive.
struct AudioDeviceController::Impl {
  rtc::Thread* worker = nullptr;
  rtc::scoped_refptr<AdmProxy> adm;
};

// The switch runs on the worker thread and the caller waits for it, which keeps the proxy's plain
// bool flags on one thread. The local copy holds the device for the length of the call.
void AudioDeviceController::set_adm_recording_enabled(bool on) {
  auto adm = impl_->adm;
  impl_->worker->BlockingCall([&] { adm->set_recording_enabled(on); });
}
void AudioDeviceController::set_adm_playout_enabled(bool on) {
  auto adm = impl_->adm;
  impl_->worker->BlockingCall([&] { adm->set_playout_enabled(on); });
}
bool AudioDeviceController::recording_enabled() const {
  return impl_->worker->BlockingCall([&] { return impl_->adm->recording_enabled(); });
}
bool AudioDeviceController::playout_enabled() const {
  return impl_->worker->BlockingCall([&] { return impl_->adm->playout_enabled(); });
}
bool AudioDeviceController::synthetic_playing() const {
  return impl_->adm->synthetic_playing();
}
std::uint64_t AudioDeviceController::pulls() const {
  return impl_->adm->pulls();
}

// ---------------------------------------------------------------- local source

class PushAudioSource : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  // Sinks are stored as plain pointers. RemoveSink takes the same lock as push, so once it returns
  // no frame is being delivered to that sink and its owner may destroy it.
  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard l(m_);
    sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard l(m_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }
  // The library's own processing stays off: ours ran on the sender thread.
  const cricket::AudioOptions options() const override {
    cricket::AudioOptions o;
    o.echo_cancellation = false;
    o.auto_gain_control = false;
    o.noise_suppression = false;
    o.highpass_filter = false;
    return o;
  }
  // Delivers 10 ms of mono 16-bit audio to the sinks on the caller's thread, under the lock. A
  // sink must not add or remove sinks from within OnData, because the mutex is not recursive. The
  // frame is counted even when no sink is attached.
  void push(std::span<const std::int16_t, 480> frame) {
    std::lock_guard l(m_);
    for (auto* s : sinks_) s->OnData(frame.data(), 16, 48000, 1, 480);
    ++frames_;
  }
  std::uint64_t frames() const {
    std::lock_guard l(m_);
    return frames_;
  }

 private:
  mutable std::mutex m_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  std::uint64_t frames_ = 0;
};

void LocalAudioTrack::send_frame(std::span<const std::int16_t, 480> frame) {
  impl_->source->push(frame);
}
const std::string& LocalAudioTrack::label() const {
  return impl_->label;
}
std::uint64_t LocalAudioTrack::frames() const {
  return impl_->source->frames();
}

// ---------------------------------------------------------------- remote frames

void FrameShaper::push(const void* data, int bits, int rate, std::size_t channels, std::size_t frames,
                       const std::function<void(std::span<const std::int16_t, 480>)>& out) {
  // Only 16-bit samples can be read below, and zero channels would divide by zero. A refused block
  // is counted and leaves the state as it was.
  if (bits != 16 || channels == 0 || rate <= 0 || data == nullptr) {
    ++refused_;
    return;
  }
  const auto* s = static_cast<const std::int16_t*>(data);
  mono_.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The channels are summed in 32 bits because two samples of 30000 make 60000, beyond 16 bits;
    // halved, the mean is 30000 and fits again. The division rounds toward zero.
    std::int32_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += s[i * channels + c];
    mono_[i] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  }
  // A new rate drops the old converter with whatever it still held. The samples in pending_ are
  // already at 48 kHz and stay valid. Input at 48000 Hz needs no converter.
  if (rate != rate_) {
    rate_ = rate;
    resampler_.reset();
    if (rate != 48000) {
      auto r = StreamResampler::create(static_cast<std::uint32_t>(rate), 48000);
      if (!r) {
        // Zero never equals an accepted rate, so the next block tries again to make a converter.
        // With the failed rate kept, that block would pass through unconverted.
        rate_ = 0;
        ++refused_;
        return;
      }
      resampler_ = std::move(*r);
    }
  }
  if (resampler_)
    resampler_->push(mono_, pending_);
  else
    pending_.insert(pending_.end(), mono_.begin(), mono_.end());
  // Hands out as many whole frames as there are and keeps the rest for the next block: 1000
  // pending samples give two frames and leave 40. Erasing once at the end moves the remainder a
  // single time.
  std::size_t at = 0;
  while (pending_.size() - at >= 480) {
    out(std::span<const std::int16_t, 480>(pending_.data() + at, 480));
    at += 480;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void RemoteAudioSink::OnData(const void* data, int bits, int rate, std::size_t channels, std::size_t frames) {
  // The callback is copied under the lock and called after it is released, so it may call pop()
  // without a deadlock. It runs after every block, even one that completed no frame, so the
  // receiver must expect an empty queue.
  std::function<void()> ready;
  {
    std::lock_guard l(m_);
    shaper_.push(data, bits, rate, channels, frames, [&](std::span<const std::int16_t, 480> f) {
      // A full queue loses its oldest frame, which bounds the delay for a slow reader and keeps
      // the newest audio.
      if (q_.size() >= capacity_) {
        q_.pop_front();
        ++dropped_;
      }
      q_.emplace_back(f.begin(), f.end());
    });
    ready = on_ready_;
  }
  if (ready) ready();
}

// Does not wait: an empty queue gives nullopt.
std::optional<std::vector<std::int16_t>> RemoteAudioSink::pop() {
  std::lock_guard l(m_);
  if (q_.empty()) return std::nullopt;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

std::uint64_t RemoteAudioSink::dropped() const {
  std::lock_guard l(m_);
  return dropped_;
}

// Blocks delivered after this are still queued, but without a call.
void RemoteAudioSink::detach_notify() {
  std::lock_guard l(m_);
  on_ready_ = nullptr;
}

// Passes frames straight to the other track with no queue between, so that track's sinks run on
// this thread while the lock is held.
void RelaySink::OnData(const void* data, int bits, int rate, std::size_t channels, std::size_t frames) {
  std::lock_guard l(m_);
  shaper_.push(data, bits, rate, channels, frames,
               [&](std::span<const std::int16_t, 480> f) { to_->send_frame(f); });
}

// ---------------------------------------------------------------- factory

webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>>
PeerConnectionFactory::Impl::create_peer_connection_with_jitter_buffer(
    webrtc::PeerConnectionInterface::RTCConfiguration cfg, webrtc::PeerConnectionObserver* observer,
    int max_packets, bool fast_accelerate, int min_delay_ms,
    std::unique_ptr<cricket::PortAllocator> allocator) {
  // The factory can be null here, because build_factory returns its Impl even when the library
  // failed to create one.
  if (!factory) return webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "failed to initialize pc");
  // These three replace whatever the caller's configuration held for the jitter buffer.
  cfg.audio_jitter_buffer_max_packets = max_packets;
  cfg.audio_jitter_buffer_fast_accelerate = fast_accelerate;
  cfg.audio_jitter_buffer_min_delay_ms = min_delay_ms;
  webrtc::PeerConnectionDependencies deps(observer);
  deps.allocator = std::move(allocator);
  auto pc = factory->CreatePeerConnectionOrError(cfg, std::move(deps));
  // The library's own error is replaced by the same text as above, so callers cannot tell the two
  // failures apart.
  if (!pc.ok()) return webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "failed to initialize pc");
  return pc;
}

namespace {

tl::expected<std::unique_ptr<PeerConnectionFactory::Impl>, RtcError> build_factory(
    std::optional<StringFieldTrials> trials) {
  // Comes first so that the library's logging is already redirected when the threads and the
  // factory start.
  rtc_init_once();
  auto impl = std::make_unique<PeerConnectionFactory::Impl>();
  std::unique_ptr<webrtc::FieldTrialsView> view;
  if (trials) {
    // The trials go in before the threads and the factory exist, so code that reads them at
    // start-up finds them. They are moved into the Impl last, since the lines between still read
    // them.
    install_global_trials(*trials);
    view = std::make_unique<FieldTrialsAdapter>(trials->create_copy());
    RTC_LOG(LS_INFO) << "a9-jitter field trials: " << trials->text();
    impl->trials = std::move(trials);
  }
  // Only the network thread gets a socket server, as it alone waits on sockets.
  impl->rt.network = rtc::Thread::CreateWithSocketServer();
  impl->rt.worker = rtc::Thread::Create();
  impl->rt.signaling = rtc::Thread::Create();
  impl->rt.network->SetName("wj-rtc-net", nullptr);
  impl->rt.worker->SetName("wj-rtc-worker", nullptr);
  impl->rt.signaling->SetName("wj-rtc-signal", nullptr);
  if (!impl->rt.network->Start() || !impl->rt.worker->Start() || !impl->rt.signaling->Start())
    return tl::unexpected(RtcError{"INTERNAL_ERROR", "потоки WebRTC не запускаются"});
  // Every packet of the voice passes the network thread, and the worker thread feeds the jitter
  // buffers: on a busy machine they must not wait behind other programs. Only the high nice level:
  // they also run the connections' handshakes, too long for real-time scheduling.
  impl->rt.network->BlockingCall([] { raise_priority("wj-rtc-net", 0, wj_audio::Want::HighPriority); });
  impl->rt.worker->BlockingCall([] { raise_priority("wj-rtc-worker", 0, wj_audio::Want::HighPriority); });
  auto* worker = impl->rt.worker.get();
  // Creates the device on the worker thread, the same one its switches run on later.
  impl->adm = worker->BlockingCall([worker] { return rtc::make_ref_counted<AdmProxy>(worker); });
  impl->controller = std::make_shared<AudioDeviceController::Impl>();
  impl->controller->worker = worker;
  impl->controller->adm = impl->adm;
  // The two nulls after the Opus factories stand for the video encoder and decoder, so these
  // connections carry audio only.
  impl->factory = webrtc::CreatePeerConnectionFactory(
      impl->rt.network.get(), worker, impl->rt.signaling.get(), impl->adm,
      webrtc::CreateOpusAudioEncoderFactory(), webrtc::CreateOpusAudioDecoderFactory(), nullptr, nullptr,
      nullptr, nullptr, nullptr, std::move(view));
  // Not returned as an error: the Impl goes out with a null factory, and the methods that use it
  // check for that.
  if (!impl->factory) {
    RTC_LOG(LS_ERROR) << "Failed to create PeerConnectionFactory";
    log::error("wj-media: Failed to create PeerConnectionFactory");
  }
  return impl;
}

}  // namespace

PeerConnectionFactory::PeerConnectionFactory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnectionFactory::~PeerConnectionFactory() {
  RTC_LOG(LS_INFO) << "PeerConnectionFactory::~PeerConnectionFactory()";
  // The order matters. The factory goes first because it uses the device and all three threads;
  // then the device is stopped on the worker thread; the threads stop last, as a BlockingCall
  // needs its thread running.
  impl_->factory = nullptr;
  impl_->controller.reset();
  if (impl_->adm) {
    auto adm = std::move(impl_->adm);
    impl_->rt.worker->BlockingCall([&] {
      // Stopped explicitly because an AudioDeviceController elsewhere may still hold a reference.
      // Dropping ours would then not run the destructor, and the pull thread would go on.
      adm->StopPlayout();
      adm = nullptr;
    });
  }
  impl_->rt.signaling->Stop();
  impl_->rt.worker->Stop();
  impl_->rt.network->Stop();
}

tl::expected<std::shared_ptr<PeerConnectionFactory>, RtcError>
PeerConnectionFactory::create_with_field_trials(std::string text) {
  auto impl = build_factory(StringFieldTrials(std::move(text)));
  if (!impl) return tl::unexpected(impl.error());
  return std::shared_ptr<PeerConnectionFactory>(new PeerConnectionFactory(std::move(*impl)));
}

tl::expected<std::shared_ptr<PeerConnectionFactory>, RtcError> PeerConnectionFactory::create() {
  auto impl = build_factory(std::nullopt);
  if (!impl) return tl::unexpected(impl.error());
  return std::shared_ptr<PeerConnectionFactory>(new PeerConnectionFactory(std::move(*impl)));
}

tl::expected<std::shared_ptr<LocalAudioTrack>, RtcError> PeerConnectionFactory::create_audio_track(
    std::string label) {
  if (!impl_->factory) return tl::unexpected(RtcError{"INTERNAL_ERROR", "фабрика WebRTC не создана"});
  auto ti = std::make_shared<LocalAudioTrack::Impl>();
  // The track shares ownership of the factory, so the library's threads outlive every track made
  // here. This needs the factory itself to be held by a shared_ptr, as both create functions
  // return it.
  ti->factory = shared_from_this();
  ti->label = label;
  ti->source = rtc::make_ref_counted<PushAudioSource>();
  ti->track = impl_->factory->CreateAudioTrack(label, ti->source.get());
  if (!ti->track) return tl::unexpected(RtcError{"INTERNAL_ERROR", "дорожка не создана"});
  return std::make_shared<LocalAudioTrack>(std::move(ti));
}

AudioDeviceController PeerConnectionFactory::audio_device() {
  return AudioDeviceController(impl_->controller);
}

// Null when the factory was made without trials; otherwise the pointer is valid as long as the
// factory.
const StringFieldTrials* PeerConnectionFactory::field_trials() const {
  return impl_->trials ? &*impl_->trials : nullptr;
}

// Ignores the listed adapter types and so leaves loopback, which the library skips by default. The
// options apply to connections created afterwards.
void PeerConnectionFactory::use_loopback_only() {
  if (!impl_->factory) return;
  webrtc::PeerConnectionFactoryInterface::Options o;
  o.network_ignore_mask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI | rtc::ADAPTER_TYPE_CELLULAR |
                          rtc::ADAPTER_TYPE_VPN | rtc::ADAPTER_TYPE_ANY;
  impl_->factory->SetOptions(o);
}

}  // namespace wj_media

namespace wj_media {

// An empty mask ignores no adapter, so loopback is used beside the real ones. SetOptions replaces
// the whole set, so of this and use_loopback_only the last call wins.
void PeerConnectionFactory::allow_loopback() {
  if (!impl_->factory) return;
  webrtc::PeerConnectionFactoryInterface::Options o;
  o.network_ignore_mask = 0;
  impl_->factory->SetOptions(o);
}

}  // namespace wj_media
