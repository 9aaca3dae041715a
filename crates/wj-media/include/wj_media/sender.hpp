#pragma once
// The capture pipeline of the sender thread "wj-media-send": samples from the capture ring are
// resampled to 48 kHz, cut into 10 ms frames, cleaned, measured, silenced when the microphone is
// muted and handed to the WebRTC audio source of the send track.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "wj_media/chan.hpp"
#include "wj_media/config.hpp"
#include "wj_media/io.hpp"
#include "wj_media/level.hpp"
#include "wj_media/process.hpp"
#include "wj_media/pump.hpp"
#include "wj_media/resample.hpp"

namespace wj_media {

// Where sent frames go: 480 samples, 48 kHz, mono. Called on the sender thread; waits until the
// frame is taken.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  virtual void send_frame(std::span<const std::int16_t, 480> frame) = 0;
};

struct SenderMsg {
  struct SetInput {
    SampleReader reader;
    std::uint32_t rate = 48000;
  };
  struct SetFarEnd {
    std::optional<SampleReader> reader;
  };
  struct SetNoise {
    NoisePlan plan;
  };
  struct SetDelay {
    std::uint32_t ms = 0;
  };
  struct Stop {};
  std::variant<Stop, SetInput, SetFarEnd, SetNoise, SetDelay> v;
};

using SenderTx = ChanSender<SenderMsg>;
using SenderRx = ChanReceiver<SenderMsg>;

// Capacity of the capture ring: 4 s at 48 kHz.
inline constexpr std::size_t kCaptureRing = 192000;

struct SenderSettings {
  bool echo_cancellation = true;
  bool gain_control = false;
  float vad_threshold_db = -45.0f;
  std::uint32_t vad_hangover_ms = 300;
};

// The sender thread's state. `turn()` does one pass of the loop without parking, so tests can
// drive it with their own clock.
class CapturePipeline {
 public:
  enum class Next { again, park_idle, park_wait, stop };

  CapturePipeline(const NoisePlan& plan, SenderSettings settings, FrameOutput* output,
                  std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> muted,
                  std::shared_ptr<FrameTap> tap, std::function<std::uint64_t()> clock = nullptr);

  // Handles one message or moves one turn of samples; says what the thread does next.
  Next turn(SenderRx& rx);
  void handle(SenderMsg msg);  // any message but Stop
  // Moves at most one turn of samples and sends every whole frame.
  void pump();
  // Capture samples still needed before the next frame can be cut.
  std::size_t input_needed() const;

  Processor& processor() { return proc_; }
  bool has_resampler() const { return resampler_.has_value(); }
  std::size_t queued() const { return queue_.size(); }

 private:
  void send_frame();

  SenderSettings settings_;
  FrameOutput* output_;
  std::shared_ptr<LevelCell> level_;
  std::shared_ptr<std::atomic<bool>> muted_;
  std::shared_ptr<FrameTap> tap_;
  std::function<std::uint64_t()> clock_;
  std::optional<SampleReader> capture_;
  std::optional<SampleReader> far_end_;
  std::optional<StreamResampler> resampler_;
  bool silence_ = false;  // the input's rate cannot be converted: send silence, never raw samples
  std::vector<std::int16_t> turn_;
  std::vector<std::int16_t> queue_;
  std::size_t head_ = 0;
  std::array<std::int16_t, 480> frame_{};
  std::array<std::int16_t, 480> far_frame_{};
  Processor proc_;
  Vad vad_;
};

// The thread body: builds the suppressor, then runs the loop until Stop or a closed queue.
void sender_loop(SenderRx rx, NoisePlan plan, SenderSettings settings, FrameOutput* output,
                 std::shared_ptr<LevelCell> level, std::shared_ptr<std::atomic<bool>> muted,
                 std::shared_ptr<FrameTap> tap);

// The echo-path delay in ms for the running input and output (either may be absent).
std::uint32_t echo_delay_ms(const MediaConfig& cfg, const Running* input, const Running* output);

}  // namespace wj_media
