#pragma once
// The mixer: remote voices arrive per receiving line in 10 ms frames; each line is measured,
// weighted by its user's volume and local mute, and the lines of one step are summed into the
// playout ring. Steps close on timing rules rather than on a fixed clock.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "wj_media/chan.hpp"
#include "wj_media/config.hpp"
#include "wj_media/level.hpp"
#include "wj_media/ring.hpp"

namespace wj_media {

inline constexpr std::size_t kFrame = 480;

struct LineCtl {
  std::atomic<std::uint32_t> level{std::bit_cast<std::uint32_t>(-100.0f)};
  std::atomic<bool> speaking{false};
  std::atomic<std::uint32_t> volume{100};  // percent; above 200 mixes as 200
  std::atomic<bool> muted{false};

  float level_db() const noexcept { return std::bit_cast<float>(level.load(std::memory_order_relaxed)); }
};

struct MixControls {
  explicit MixControls(std::size_t line_count) : lines(line_count) {}
  std::vector<LineCtl> lines;
  std::atomic<std::uint32_t> gate{0};
  std::atomic<bool> deafened{false};
  std::atomic<bool> gating{false};
};

struct MixMsg {
  struct Frame {
    std::vector<std::int16_t> samples;
    std::uint32_t line = 0;
    std::uint64_t generation = 0;
  };
  struct SetOutput {
    std::optional<RingWriter> writer;
  };
  struct Reset {
    std::uint64_t generation = 0;
  };
  struct Stop {};
  std::variant<Stop, Frame, SetOutput, Reset> v;
};

using MixSender = ChanSender<MixMsg>;
using MixReceiver = ChanReceiver<MixMsg>;

// The mixer thread's state, driven by messages and the instants they are handled at.
class StepMixer {
 public:
  static constexpr std::uint64_t kStepWindowNs = 2'000'000;
  static constexpr std::uint64_t kTimerNs = 3'000'000;
  static constexpr std::uint64_t kActiveNs = 200'000'000;

  StepMixer(std::shared_ptr<MixControls> controls, float threshold_db, std::uint32_t hangover_ms,
            std::shared_ptr<FrameTap> tap);

  // Handles one message other than Stop at `now` (now_ns clock).
  void handle(MixMsg msg, std::uint64_t now);
  // The step timer ran out at `now`.
  void timeout(std::uint64_t now);
  // When the running step timer expires; nothing while it is stopped.
  std::optional<std::uint64_t> deadline() const {
    return timer_ ? std::optional<std::uint64_t>(*timer_ + kTimerNs) : std::nullopt;
  }
  std::uint64_t generation() const noexcept { return generation_; }
  std::size_t contributions() const noexcept { return contributions_; }

 private:
  struct Line {
    bool heard = false;
    std::uint64_t last = 0;
    Vad vad;
  };
  void frame(MixMsg::Frame& f, std::uint64_t now);
  void flush(std::uint64_t now);
  void clear_step();

  std::shared_ptr<MixControls> controls_;
  std::shared_ptr<FrameTap> tap_;
  std::array<std::int32_t, kFrame> acc_{};
  std::array<std::int16_t, kFrame> out_{};
  std::vector<Line> lines_;
  std::size_t contributions_ = 0;
  std::uint64_t step_first_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<RingWriter> writer_;
  std::optional<std::uint64_t> timer_;
};

namespace mixer {
// The thread body of "wj-media-mixer": returns on Stop or when every sender is gone.
void run(MixReceiver rx, std::shared_ptr<MixControls> controls, float threshold_db, std::uint32_t hangover_ms,
         std::shared_ptr<FrameTap> tap);
}  // namespace mixer

}  // namespace wj_media
