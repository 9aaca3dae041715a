#pragma once
// The layer over the WebRTC library that the engine adds to it: field trials from a text, a
// factory with its threads and our own audio device, peer connections with jitter-buffer
// settings, and the local audio track fed frame by frame. This header keeps the library's own
// headers out; rtc_glue.hpp has the parts that need them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "wj_media/sender.hpp"

namespace wj_media {

// Field trials parsed from "key/value/key/value/": a later value of a key replaces an earlier
// one; a trailing key without value is ignored.
class StringFieldTrials {
 public:
  explicit StringFieldTrials(std::string text);
  // The value, or empty for an absent key.
  std::string lookup(std::string_view key) const;
  StringFieldTrials create_copy() const { return StringFieldTrials(text_); }
  const std::map<std::string, std::string>& entries() const { return map_; }
  const std::string& text() const { return text_; }
  // The same pairs written back in the library's own form, each key and value non-empty.
  std::string normalized() const;

 private:
  std::string text_;
  std::map<std::string, std::string> map_;
};

// A failure reported by the library: a kind and its message.
struct RtcError {
  std::string kind;
  std::string message;
};

class AdmProxy;

// Switches the factory's own audio device; both calls run on the library's worker thread.
class AudioDeviceController {
 public:
  void set_adm_recording_enabled(bool on);
  void set_adm_playout_enabled(bool on);
  bool recording_enabled() const;
  bool playout_enabled() const;
  // The synthetic device pulls playout (remote audio flows with no sound card).
  bool synthetic_playing() const;
  // Times the synthetic device pulled playout, and times it switched the platform side.
  std::uint64_t pulls() const;

  struct Impl;
  explicit AudioDeviceController(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The send track's source: frames pushed from the sender thread reach the library's sinks.
class LocalAudioTrack : public FrameOutput {
 public:
  void send_frame(std::span<const std::int16_t, 480> frame) override;
  const std::string& label() const;
  // Frames handed over so far.
  std::uint64_t frames() const;

  struct Impl;
  explicit LocalAudioTrack(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Objects made by a factory (tracks, connections) hold it: its threads outlive them.
class PeerConnectionFactory : public std::enable_shared_from_this<PeerConnectionFactory> {
 public:
  // With the field trials of `text` (also made process-wide, since parts of the library read
  // only those); the error is the library's when the factory cannot be built.
  static tl::expected<std::shared_ptr<PeerConnectionFactory>, RtcError> create_with_field_trials(
      std::string text);
  static tl::expected<std::shared_ptr<PeerConnectionFactory>, RtcError> create();
  ~PeerConnectionFactory();

  tl::expected<std::shared_ptr<LocalAudioTrack>, RtcError> create_audio_track(std::string label);
  AudioDeviceController audio_device();
  const StringFieldTrials* field_trials() const;
  // Gathers candidates on loopback interfaces only (the local service and tests).
  void use_loopback_only();
  // Gathers on every interface, loopback included (a service on this machine is reachable).
  void allow_loopback();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit PeerConnectionFactory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wj_media
