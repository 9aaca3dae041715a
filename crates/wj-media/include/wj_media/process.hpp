#pragma once
// Processing of one 10 ms microphone frame: echo cancellation, one of four noise suppressors,
// then automatic gain. Suppressors are chosen in two stages: prepare_noise() checks the mode and
// reads the neural model on the caller's thread; NoisePlan::build() starts it on the sender
// thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "wj_media/config.hpp"

namespace wj_media {

inline constexpr std::size_t kProcFrame = 480;

class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  // 480 floats in −1 … 1 in, 480 out.
  virtual void process(std::span<const float, kProcFrame> in, std::span<float, kProcFrame> out) = 0;
  virtual double latency_ms() const = 0;
  virtual std::uint8_t mode() const = 0;
};

// A neural model read from its archive, not yet running.
struct NeuralModel {
  std::string name;
  std::uint32_t hop = 0;
  std::string input;   // input blob name, may be empty
  std::string output;  // output blob name, may be empty
  std::string onnx;    // the model's bytes
};

struct NoisePlan {
  std::uint8_t mode = 0;                     // 0, 1, 2 or 3
  std::shared_ptr<const NeuralModel> model;  // mode 2 only

  tl::expected<std::unique_ptr<NoiseSuppressor>, NoiseError> build() const;
};

tl::expected<NoisePlan, NoiseError> prepare_noise(std::uint8_t mode,
                                                  const std::optional<std::filesystem::path>& model_path);

// Reads a model archive (see README.md); errors are the loader's message.
tl::expected<NeuralModel, std::string> load_model_archive(const std::filesystem::path& path);

std::unique_ptr<NoiseSuppressor> make_no_ns();

class Processor {
 public:
  Processor(bool echo, bool gain, std::unique_ptr<NoiseSuppressor> ns, std::uint32_t delay_ms = 0);
  ~Processor();
  Processor(Processor&&) noexcept;
  Processor& operator=(Processor&&) noexcept;

  // In place; errors of the audio processing are ignored frame by frame.
  void process_capture(std::span<std::int16_t, kProcFrame> frame);
  // Far-end (what the speakers played) for the echo canceller; nothing without an echo module.
  void analyze_far_end(std::span<const std::int16_t, kProcFrame> frame);

  bool has_echo() const;
  bool has_gain() const;
  void set_delay(std::uint32_t ms) { delay_ms_ = ms; }
  std::uint32_t delay() const { return delay_ms_; }
  void set_suppressor(std::unique_ptr<NoiseSuppressor> ns) { ns_ = std::move(ns); }
  const NoiseSuppressor& suppressor() const { return *ns_; }

 private:
  struct Apm;
  std::unique_ptr<Apm> echo_;
  std::unique_ptr<Apm> gain_;
  std::unique_ptr<NoiseSuppressor> ns_;
  std::array<float, kProcFrame> in_{};
  std::array<float, kProcFrame> out_{};
  std::uint32_t delay_ms_ = 0;
};

}  // namespace wj_media
