/*
 * Cleans captured audio in fixed 48 kHz mono frames: echo cancellation, then noise suppression,
 * then gain. prepare_noise does the slow work of choosing a mode and loading a model archive, and
 * the NoisePlan it returns builds a suppressor that a Processor then owns. Far-end frames must be
 * passed to analyze_far_end so the echo canceller knows what was played. The suppressors share one
 * interface, so the Processor treats them alike apart from skipping mode 0.
 */
#include "wj_media/process.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "modules/audio_processing/include/audio_processing.h"
#include "wj_media/resample.hpp"

namespace wj_media {
namespace {

constexpr std::string_view kSettingsFile = "wj-denoise.json";
constexpr std::string_view kFamily = "wj-denoise";
constexpr std::int64_t kFamilyVersion = 1;

struct ApmSwitches {
  bool echo = false;
  bool gain = false;
  bool high_pass = false;
  bool noise = false;
};

// Builds a processing module with just the requested stages on. It may return null, which the
// users of the result test before calling into it.
rtc::scoped_refptr<webrtc::AudioProcessing> make_apm(ApmSwitches s) {
  auto apm = webrtc::AudioProcessingBuilder().Create();
  if (!apm) return apm;
  webrtc::AudioProcessing::Config c;
  c.echo_canceller.enabled = s.echo;
  c.gain_controller2.enabled = s.gain;
  c.gain_controller2.adaptive_digital.enabled = s.gain;
  c.high_pass_filter.enabled = s.high_pass;
  c.noise_suppression.enabled = s.noise;
  c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  apm->ApplyConfig(c);
  return apm;
}

const webrtc::StreamConfig kMono48k(48000, 1);

class NoNs final : public NoiseSuppressor {
 public:
  void process(std::span<const float, kProcFrame> in, std::span<float, kProcFrame> out) override {
    std::copy(in.begin(), in.end(), out.begin());
  }
  double latency_ms() const override { return 0; }
  std::uint8_t mode() const override { return 0; }
};

// The frame-at-a-time denoiser of speexdsp, fed one 480-sample frame in 16-bit range.
class RnnDenoiser final : public NoiseSuppressor {
 public:
  RnnDenoiser() : st_(speex_preprocess_state_init(static_cast<int>(kProcFrame), 48000)) {
    int on = 1;
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  }
  ~RnnDenoiser() override { speex_preprocess_state_destroy(st_); }
  // Copying is disabled because two objects holding the same raw state would both destroy it.
  RnnDenoiser(const RnnDenoiser&) = delete;
  RnnDenoiser& operator=(const RnnDenoiser&) = delete;

  void process(std::span<const float, kProcFrame> in, std::span<float, kProcFrame> out) override {
    // Speex works in place on 16-bit samples, so the floats are converted into buf_ and scaled
    // back by 32768 afterwards.
    for (std::size_t i = 0; i < kProcFrame; ++i) buf_[i] = f32_to_i16_round(in[i]);
    speex_preprocess_run(st_, buf_.data());
    for (std::size_t i = 0; i < kProcFrame; ++i) out[i] = static_cast<float>(buf_[i]) / 32768.0f;
  }
  double latency_ms() const override { return 10; }
  std::uint8_t mode() const override { return 1; }

 private:
  SpeexPreprocessState* st_;
  std::array<spx_int16_t, kProcFrame> buf_{};
};

class NeuralDenoiser final : public NoiseSuppressor {
 public:
  // The shared model is kept alongside the network because process needs its input and output
  // names for each frame.
  NeuralDenoiser(cv::dnn::Net net, std::shared_ptr<const NeuralModel> model)
      : net_(std::move(net)), model_(std::move(model)), in_(1, static_cast<int>(kProcFrame), CV_32F) {}

  void process(std::span<const float, kProcFrame> in, std::span<float, kProcFrame> out) override {
    std::copy(in.begin(), in.end(), in_.ptr<float>());
    bool ok = false;
    try {
      net_.setInput(in_, model_->input);
      cv::Mat y = model_->output.empty() ? net_.forward() : net_.forward(model_->output);
      // Type, size and memory layout are verified before the raw copy; a result of another shape
      // would make the copy read wrong values or run past the end.
      if (y.type() == CV_32F && y.total() == kProcFrame && y.isContinuous()) {
        const float* p = y.ptr<float>();
        std::copy(p, p + kProcFrame, out.begin());
        ok = true;
      }
    } catch (const cv::Exception&) {
    }
    // An exception or an unusable result passes this frame through unprocessed, so the call still
    // fills out and nothing is thrown on the audio path.
    if (!ok) std::copy(in.begin(), in.end(), out.begin());
  }
  double latency_ms() const override { return 10; }
  std::uint8_t mode() const override { return 2; }

 private:
  cv::dnn::Net net_;
  std::shared_ptr<const NeuralModel> model_;
  cv::Mat in_;
};

class WebRtcNs final : public NoiseSuppressor {
 public:
  WebRtcNs() : apm_(make_apm({.noise = true})) {}
  void process(std::span<const float, kProcFrame> in, std::span<float, kProcFrame> out) override {
    for (std::size_t i = 0; i < kProcFrame; ++i) buf_[i] = f32_to_i16_round(in[i]);
    // Without a module the frame keeps its content and merely goes through the 16-bit rounding.
    if (apm_) apm_->ProcessStream(buf_.data(), kMono48k, kMono48k, buf_.data());
    for (std::size_t i = 0; i < kProcFrame; ++i) out[i] = static_cast<float>(buf_[i]) / 32768.0f;
  }
  double latency_ms() const override { return 7; }
  std::uint8_t mode() const override { return 3; }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  std::array<std::int16_t, kProcFrame> buf_{};
};

NoiseError model_error(std::string subject, std::string message) {
  return NoiseError{NoiseError::Model{std::move(subject), std::move(message)}};
}

// OpenCV reports failures by throwing; they become error strings here, so callers handle one kind
// of failure.
tl::expected<cv::dnn::Net, std::string> read_net(const std::string& onnx) {
  try {
    auto net = cv::dnn::readNetFromONNX(onnx.data(), onnx.size());
    if (net.empty()) return tl::unexpected(std::string("пустая сеть"));
    return net;
  } catch (const cv::Exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::unique_ptr<NoiseSuppressor> make_no_ns() {
  return std::make_unique<NoNs>();
}

// Reads all regular entries into memory, then checks the settings file and picks the model it
// names. The settings may come after the model in the archive, which is why nothing is interpreted
// during the read. Failures come back as text without the archive path, which prepare_noise adds.
tl::expected<NeuralModel, std::string> load_model_archive(const std::filesystem::path& path) {
  struct ArchiveDel {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveDel> a(archive_read_new());
  if (!a) return tl::unexpected(std::string("нет памяти для чтения архива"));
  archive_read_support_filter_all(a.get());
  archive_read_support_format_all(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return tl::unexpected(
        std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "архив не открывается"));
  constexpr std::size_t kMaxEntry = 256u << 20;
  std::map<std::string, std::string> files;
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // Archives packed from a directory often prefix names with "./", so "./wj-denoise.json" is
    // stored as "wj-denoise.json" and found by the lookups below.
    if (name.starts_with("./")) name.erase(0, 2);
    std::string data;
    char buf[64 * 1024];
    for (;;) {
      auto n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return tl::unexpected(fmt::format("{}: {}", name, archive_error_string(a.get())));
      if (n == 0) break;
      // The limit is tested on unpacked bytes before they are appended, so a small compressed
      // entry cannot grow past 256 MiB in memory.
      if (data.size() + static_cast<std::size_t>(n) > kMaxEntry)
        return tl::unexpected(fmt::format("{}: файл больше {} МиБ", name, kMaxEntry >> 20));
      data.append(buf, static_cast<std::size_t>(n));
    }
    // If a name occurs twice, the later entry replaces the earlier one.
    files[name] = std::move(data);
  }
  // The loop ends on any status other than OK, and reaching the end of the archive is the one
  // accepted reason.
  if (r != ARCHIVE_EOF)
    return tl::unexpected(
        std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "архив повреждён"));

  auto s = files.find(std::string(kSettingsFile));
  if (s == files.end()) return tl::unexpected(fmt::format("в архиве нет {}", kSettingsFile));
  // With exceptions turned off, malformed JSON gives a discarded value, which the next test
  // rejects together with arrays and plain values.
  auto j = nlohmann::json::parse(s->second, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return tl::unexpected(fmt::format("{}: не JSON-объект", kSettingsFile));
  // A missing key and a value of the wrong type both give nullopt, so the checks below need not
  // tell them apart.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto family = text("family");
  auto version = j.find("version");
  if (!family || *family != kFamily || version == j.end() || !version->is_number_integer() ||
      version->get<std::int64_t>() != kFamilyVersion)
    return tl::unexpected(fmt::format("{}: нужна модель семейства {}", kSettingsFile, kNeuralModelFamily));
  auto hop = j.find("hop");
  auto name = text("name");
  auto file = text("model");
  // A hop of 480 passes, while -480 and 480.0 do not, as neither parses as an unsigned integer.
  // The upper bound also keeps the later narrowing to 32 bits exact.
  if (!name || name->empty() || !file || hop == j.end() || !hop->is_number_unsigned() ||
      hop->get<std::uint64_t>() == 0 || hop->get<std::uint64_t>() > 48000)
    return tl::unexpected(fmt::format("{}: нужны name, model и hop от 1 до 48000", kSettingsFile));
  auto m = files.find(*file);
  if (m == files.end()) return tl::unexpected(fmt::format("в архиве нет {}", *file));

  NeuralModel model;
  model.name = *name;
  model.hop = static_cast<std::uint32_t>(hop->get<std::uint64_t>());
  model.input = text("input").value_or("");
  model.output = text("output").value_or("");
  model.onnx = std::move(m->second);
  return model;
}

// Modes 0 and 1 need no preparation, and anything from 3 up becomes 3, so 7 selects the same
// suppressor as 3. Mode 2 is the one that uses model_path; the path is ignored for the others.
tl::expected<NoisePlan, NoiseError> prepare_noise(std::uint8_t mode,
                                                  const std::optional<std::filesystem::path>& model_path) {
  if (mode == 0 || mode == 1) return NoisePlan{mode, nullptr};
  if (mode >= 3) return NoisePlan{3, nullptr};
  if (!model_path) return tl::unexpected(NoiseError{NoiseError::MissingModel{}});
  auto subject = model_path->string();
  auto model = load_model_archive(*model_path);
  if (!model) return tl::unexpected(model_error(subject, model.error()));
  // Parse once here so that a broken model is reported by its path, off the audio thread.
  if (auto net = read_net(model->onnx); !net) return tl::unexpected(model_error(subject, net.error()));
  return NoisePlan{2, std::make_shared<const NeuralModel>(std::move(*model))};
}

// The network is parsed again on each call, so every suppressor gets a network of its own while
// the model bytes are shared. This is slow work and belongs outside the audio callback.
tl::expected<std::unique_ptr<NoiseSuppressor>, NoiseError> NoisePlan::build() const {
  switch (mode) {
    case 0:
      return std::make_unique<NoNs>();
    case 1:
      return std::make_unique<RnnDenoiser>();
    case 2: {
      if (!model) return tl::unexpected(NoiseError{NoiseError::MissingModel{}});
      auto net = read_net(model->onnx);
      if (!net) return tl::unexpected(model_error(model->name, net.error()));
      try {
        // Started with the runtime's defaults and one trial run on a silent hop.
        net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        cv::Mat zero = cv::Mat::zeros(1, static_cast<int>(model->hop), CV_32F);
        net->setInput(zero, model->input);
        cv::Mat y = model->output.empty() ? net->forward() : net->forward(model->output);
        // The trial run shows whether the model yields one output sample per input sample. A
        // mismatch is reported now instead of turning into silent pass-through in process.
        if (y.total() != model->hop)
          return tl::unexpected(
              model_error(model->name, fmt::format("выход {} отсчётов на шаг {}", y.total(), model->hop)));
      } catch (const cv::Exception& e) {
        return tl::unexpected(model_error(model->name, e.what()));
      }
      // The archive reader accepts hops up to 48000, but a suppressor is handed exactly kProcFrame
      // samples per call, so other hops are refused here.
      if (model->hop != kProcFrame)
        return tl::unexpected(model_error(
            model->name, fmt::format("шаг модели {} отсчётов, нужен {}", model->hop, kProcFrame)));
      return std::make_unique<NeuralDenoiser>(std::move(*net), model);
    }
    default:
      return std::make_unique<WebRtcNs>();
  }
}

struct Processor::Apm {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
};

// A null suppressor is replaced by the pass-through one, so process_capture can use ns_ without
// testing it.
Processor::Processor(bool echo, bool gain, std::unique_ptr<NoiseSuppressor> ns, std::uint32_t delay_ms)
    : ns_(ns ? std::move(ns) : make_no_ns()), delay_ms_(delay_ms) {
  if (echo) echo_ = std::make_unique<Apm>(Apm{make_apm({.echo = true})});
  if (gain) gain_ = std::make_unique<Apm>(Apm{make_apm({.gain = true})});
}
Processor::~Processor() = default;
Processor::Processor(Processor&&) noexcept = default;
Processor& Processor::operator=(Processor&&) noexcept = default;

// The wrapper exists when echo was requested, but the module inside may have failed to create;
// both must be present.
bool Processor::has_echo() const {
  return echo_ && echo_->apm;
}
bool Processor::has_gain() const {
  return gain_ && gain_->apm;
}

void Processor::analyze_far_end(std::span<const std::int16_t, kProcFrame> frame) {
  if (!has_echo()) return;
  // The module writes its output as well as reading its input, so it works on a copy and the
  // caller's frame stays unchanged.
  std::array<std::int16_t, kProcFrame> scratch;
  std::copy(frame.begin(), frame.end(), scratch.begin());
  echo_->apm->ProcessReverseStream(scratch.data(), kMono48k, kMono48k, scratch.data());
}

void Processor::process_capture(std::span<std::int16_t, kProcFrame> frame) {
  if (has_echo()) {
    // WebRTC wants the delay between far end and capture set before each ProcessStream call while
    // echo cancellation is on.
    echo_->apm->set_stream_delay_ms(static_cast<int>(delay_ms_));
    echo_->apm->ProcessStream(frame.data(), kMono48k, kMono48k, frame.data());
  }
  // Mode 0 skips the trip through float and back. The stage order matters: the echo canceller
  // needs the capture before noise suppression alters it, and gain comes last so that it adapts to
  // the cleaned signal.
  if (ns_->mode() != 0) {
    for (std::size_t i = 0; i < kProcFrame; ++i) in_[i] = i16_to_f32(frame[i]);
    ns_->process(in_, out_);
    for (std::size_t i = 0; i < kProcFrame; ++i) frame[i] = f32_to_i16_round(out_[i]);
  }
  if (has_gain()) gain_->apm->ProcessStream(frame.data(), kMono48k, kMono48k, frame.data());
}

}  // namespace wj_media
