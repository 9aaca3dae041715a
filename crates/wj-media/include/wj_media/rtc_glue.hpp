#pragma once
// The parts of the WebRTC layer that need the library's headers. Include only from units built
// against it (never with NDEBUG: the library's layouts depend on it).

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "api/field_trials_view.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/thread.h"
#include "wj_media/resample.hpp"
#include "wj_media/rtc.hpp"

namespace wj_media {

// The library's view of a StringFieldTrials.
class FieldTrialsAdapter final : public webrtc::FieldTrialsView {
 public:
  explicit FieldTrialsAdapter(StringFieldTrials t) : t_(std::move(t)) {}
  std::string Lookup(absl::string_view key) const override;

 private:
  StringFieldTrials t_;
};

struct RtcRuntime {
  std::unique_ptr<rtc::Thread> network;
  std::unique_ptr<rtc::Thread> worker;
  std::unique_ptr<rtc::Thread> signaling;
};

struct PeerConnectionFactory::Impl {
  RtcRuntime rt;
  std::optional<StringFieldTrials> trials;
  rtc::scoped_refptr<AdmProxy> adm;
  std::shared_ptr<AudioDeviceController::Impl> controller;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;

  // Jitter-buffer settings go into the configuration; nothing else is changed.
  webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::PeerConnectionInterface>>
  create_peer_connection_with_jitter_buffer(webrtc::PeerConnectionInterface::RTCConfiguration cfg,
                                            webrtc::PeerConnectionObserver* observer, int max_packets,
                                            bool fast_accelerate, int min_delay_ms,
                                            std::unique_ptr<cricket::PortAllocator> allocator = nullptr);
};

// The audio source behind a local track: frames are handed to the library's sinks.
class PushAudioSource;

struct LocalAudioTrack::Impl {
  std::shared_ptr<PeerConnectionFactory> factory;  // first in, last out
  std::string label;
  rtc::scoped_refptr<PushAudioSource> source;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
};

// Turns whatever a remote track's sink hands over (any channel count, rate and length) into
// 480-sample mono 48 kHz frames.
class FrameShaper {
 public:
  // Calls out(frame) for every whole frame.
  void push(const void* data, int bits, int rate, std::size_t channels, std::size_t frames,
            const std::function<void(std::span<const std::int16_t, 480>)>& out);
  std::uint64_t refused() const { return refused_; }

 private:
  std::vector<std::int16_t> mono_;
  std::vector<std::int16_t> pending_;
  std::optional<StreamResampler> resampler_;
  int rate_ = 0;
  std::uint64_t refused_ = 0;
};

// A sink on a remote audio track: shapes frames and keeps at most `capacity` of them; a full
// queue drops its oldest frame and counts it. `on_ready` is called after each push.
class RemoteAudioSink final : public webrtc::AudioTrackSinkInterface {
 public:
  explicit RemoteAudioSink(std::size_t capacity, std::function<void()> on_ready)
      : capacity_(capacity), on_ready_(std::move(on_ready)) {}
  void OnData(const void* data, int bits, int rate, std::size_t channels, std::size_t frames) override;
  std::optional<std::vector<std::int16_t>> pop();
  std::uint64_t dropped() const;
  void detach_notify();

 private:
  FrameShaper shaper_;
  mutable std::mutex m_;
  std::deque<std::vector<std::int16_t>> q_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  std::function<void()> on_ready_;
};

// Forwards every frame of a remote track straight into a local track (the service's relay).
class RelaySink final : public webrtc::AudioTrackSinkInterface {
 public:
  explicit RelaySink(std::shared_ptr<LocalAudioTrack> to) : to_(std::move(to)) {}
  void OnData(const void* data, int bits, int rate, std::size_t channels, std::size_t frames) override;

 private:
  std::mutex m_;
  FrameShaper shaper_;
  std::shared_ptr<LocalAudioTrack> to_;
};

// Initialises SSL once per process.
void rtc_init_once();

}  // namespace wj_media
