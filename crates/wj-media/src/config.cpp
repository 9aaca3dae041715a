/*
 * Turns the media settings, device and file specs, and errors into text. Each variant type is
 * rendered by std::visit over one lambda per alternative. Errors nest: a MediaError that wraps an
 * IoError or NoiseError passes on that error's own text. The spec forms take their quoting and
 * number format from the debug helpers, so a path with quotes or a whole-number ppm prints the
 * same way everywhere.
 */
#include "wj_media/config.hpp"

#include "wj_media/debug.hpp"

namespace wj_media {
namespace {
// Joins several lambdas into one callable, so that std::visit picks the lambda by alternative
// type. An alternative with no matching lambda fails to compile, so adding one to a variant means
// adding a line to its visitors here.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Lets overloaded{...} deduce its base classes from the lambdas in the braces.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;
}  // namespace

// WebRTC reads this string as name/value/ pairs, each closed by a slash, so field_trials must be
// empty or already end in one. With red on and red_depth 2 it gains
// "WebRTC-Audio-Red-For-Opus/Enabled-2/"; a depth of 1 or less adds nothing.
std::string MediaConfig::factory_field_trials() const {
  std::string out = field_trials;
  if (red && red_depth > 1) out += fmt::format("WebRTC-Audio-Red-For-Opus/Enabled-{}/", red_depth);
  return out;
}

// The None lambda names std::string as its return type because std::visit needs the same type from
// each lambda, and a bare literal would give const char*.
std::string debug_form(const InputSpec& spec) {
  return std::visit(overloaded{
                        [](const InputSpec::None&) -> std::string { return "None"; },
                        [](const InputSpec::Device& d) { return "Device(" + debug_form(d.id) + ")"; },
                        [](const InputSpec::File& f) {
                          // Doubled braces print as single ones: a path a.wav with ppm 0 gives
                          // File { path: "a.wav", ppm: 0.0 }.
                          return fmt::format("File {{ path: {}, ppm: {} }}", debug_quote(f.path.string()),
                                             debug_f64(f.ppm));
                        },
                    },
                    spec.v);
}

std::string debug_form(const OutputSpec& spec) {
  return std::visit(overloaded{
                        [](const OutputSpec::None&) -> std::string { return "None"; },
                        [](const OutputSpec::Device& d) { return "Device(" + debug_form(d.id) + ")"; },
                        [](const OutputSpec::File& f) {
                          return fmt::format("File {{ path: {}, rate: {}, channels: {}, ppm: {} }}",
                                             debug_quote(f.path.string()), f.rate, f.channels,
                                             debug_f64(f.ppm));
                        },
                    },
                    spec.v);
}

std::string to_string(const IoError& e) {
  return std::visit(
      overloaded{
          [](const IoError::NoDevice& x) { return fmt::format("нет устройства {}", x.text); },
          [](const IoError::Rate& x) {
            // The rate is a floating-point value printed without decimals: 44100.0 shows as 44100.
            return fmt::format("устройство «{}»: частота {:.0f} Гц не поддерживается ({})", x.name, x.rate,
                               x.detail);
          },
          [](const IoError::Block& x) {
            return fmt::format("блок {} кадров вне допустимого {:.0f}..{:.0f} у «{}»", x.block, x.min, x.max,
                               x.name);
          },
          [](const IoError::Backend& x) { return fmt::format("PulseAudio: {}", x.text); },
          [](const IoError::File& x) { return fmt::format("файл {}: {}", x.path.string(), x.text); },
      },
      e.v);
}

std::string to_string(const NoiseError& e) {
  return std::visit(overloaded{
                        [](const NoiseError::MissingModel&) {
                          return fmt::format("сильное шумоподавление: не задан путь к модели {}",
                                             kNeuralModelFamily);
                        },
                        [](const NoiseError::Model& x) {
                          return fmt::format("сильное шумоподавление: модель {}: {}", x.subject, x.message);
                        },
                    },
                    e.v);
}

// IoFailed and NoiseFailed add no prefix of their own, since the inner text already names the
// device, file or model.
std::string to_string(const MediaError& e) {
  return std::visit(
      overloaded{
          [](const MediaError::WebRtc& x) { return fmt::format("WebRTC: {}", x.text); },
          [](const MediaError::SignalingFailed& x) { return fmt::format("сигналинг: {}", x.text); },
          [](const MediaError::Timeout& x) { return fmt::format("таймаут: {}", x.what); },
          [](const MediaError::IoFailed& x) { return to_string(x.error); },
          [](const MediaError::NoiseFailed& x) { return to_string(x.error); },
          [](const MediaError::SessionClosed&) { return std::string("сессия закрыта"); },
      },
      e.v);
}

}  // namespace wj_media
