/*
 * Pins down the exact results of small value-level helpers: configuration defaults, debug and
 * error texts, device list comparison, level measurement and voice activity. Most tests walk a
 * table of inputs and expected results, comparing strings and event lists exactly, so a changed
 * word, quote or event order fails. Nothing here opens a device or a sound server; inputs are
 * built by hand. State carries from one step to the next in just a few places, such as the voice
 * activity check, where the order of calls matters.
 */
#include <gtest/gtest.h>

#include "wj_media/config.hpp"
#include "wj_media/debug.hpp"
#include "wj_media/devices.hpp"
#include "wj_media/level.hpp"

using namespace wj_media;

TEST(MediaConfig, DefaultsAndFieldTrials) {
  MediaConfig c;
  // The string ends with a slash, so further name/value groups can be appended directly, as the
  // cases below do.
  EXPECT_EQ(c.factory_field_trials(), "WebRTC-Audio-NetEqDelayManagerConfig/resample_interval_ms:100/");
  EXPECT_EQ(c.lines, 9u);
  EXPECT_EQ(c.ring_target_ms, 5u);
  EXPECT_EQ(c.input_block, 64u);
  EXPECT_EQ(c.noise_mode, 1);
  EXPECT_FALSE(c.neural_model_path);

  // With red on, depths 3 and 12 append a group after the caller's own trials, while depths 1 and
  // 0 add nothing. With red off the depth has no effect.
  struct Case {
    bool red;
    std::uint8_t depth;
    std::string trials;
    std::string want;
  } cases[] = {
      {true, 3, "A/b/", "A/b/WebRTC-Audio-Red-For-Opus/Enabled-3/"},
      {true, 12, "", "WebRTC-Audio-Red-For-Opus/Enabled-12/"},
      {false, 3, "A/b/", "A/b/"},
      {true, 1, "A/b/", "A/b/"},
      {true, 0, "A/b/", "A/b/"},
      {false, 0, "", ""},
  };
  // One config is reused, so each case must set all three fields or it would inherit values from
  // the case before.
  for (const auto& k : cases) {
    c.red = k.red;
    c.red_depth = k.depth;
    c.field_trials = k.trials;
    // The cast makes a failure print the depth as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(c.factory_field_trials(), k.want) << int(k.depth);
  }

  SessionConfig s;
  EXPECT_FALSE(s.probe);
  EXPECT_TRUE(std::holds_alternative<InputSpec::None>(s.input.v));
  EXPECT_TRUE(std::holds_alternative<OutputSpec::None>(s.output.v));
  EXPECT_FALSE(s.watch_devices);
  EXPECT_FALSE(s.latency_probe);
  EXPECT_EQ(s.label, "");
}

// An unset spec prints "None", but a device spec without an id prints "Device(None)", so the two
// stay distinguishable. Quotes, backslashes and newlines are escaped. Whole floats keep ".0", and
// very small or large ones such as 1e-7 and 1.5e16 switch to exponent form.
TEST(MediaConfig, DebugForms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {debug_form(InputSpec{}), "None"},
      {debug_form(InputSpec{InputSpec::Device{}}), "Device(None)"},
      {debug_form(InputSpec{InputSpec::Device{DeviceId{"mic \"1\""}}}),
       "Device(Some(DeviceId(\"mic \\\"1\\\"\")))"},
      {debug_form(InputSpec{InputSpec::File{"/tmp/a b.wav", 0}}),
       "File { path: \"/tmp/a b.wav\", ppm: 0.0 }"},
      {debug_form(InputSpec{InputSpec::File{"x.wav", -12.5}}), "File { path: \"x.wav\", ppm: -12.5 }"},
      {debug_form(OutputSpec{}), "None"},
      {debug_form(OutputSpec{OutputSpec::Device{DeviceId{"out"}}}), "Device(Some(DeviceId(\"out\")))"},
      {debug_form(OutputSpec{OutputSpec::File{"o.wav", 48000, 2, 100}}),
       "File { path: \"o.wav\", rate: 48000, channels: 2, ppm: 100.0 }"},
      {debug_form(DeviceId{"a\\b\n"}), "DeviceId(\"a\\\\b\\n\")"},
      {debug_f64(1e-7), "1e-7"},
      {debug_f64(1.5e16), "1.5e16"},
      {debug_f64(0.1), "0.1"},
      {debug_f64(123456.75), "123456.75"},
      {debug_f64(-0.0001), "-0.0001"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

// Wrapped errors print the inner text with no prefix added by MediaError, as IoFailed and
// NoiseFailed show. The rate 500.4 is printed as 500.
TEST(MediaErrors, DisplayTexts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {to_string(IoError{IoError::NoDevice{"по умолчанию"}}), "нет устройства по умолчанию"},
      {to_string(
           IoError{IoError::Rate{"Колонки", "ресемплер 500 -> 48000 Гц: частота вне 8–384 кГц", 500.4}}),
       "устройство «Колонки»: частота 500 Гц не поддерживается (ресемплер 500 -> 48000 Гц: частота вне "
       "8–384 кГц)"},
      {to_string(IoError{IoError::Block{64, 0, 0, "USB"}}), "блок 64 кадров вне допустимого 0..0 у «USB»"},
      {to_string(IoError{IoError::Backend{"Connection refused"}}), "PulseAudio: Connection refused"},
      {to_string(IoError{IoError::File{"/x.wav", "No such file or directory"}}),
       "файл /x.wav: No such file or directory"},
      {to_string(NoiseError{NoiseError::Model{"/m.tar", "плохой архив"}}),
       "сильное шумоподавление: модель /m.tar: плохой архив"},
      {to_string(MediaError{MediaError::WebRtc{"INVALID_PARAMETER: x"}}), "WebRTC: INVALID_PARAMETER: x"},
      {to_string(MediaError{MediaError::SignalingFailed{"сервер ответил 404 (Some(NotFound))"}}),
       "сигналинг: сервер ответил 404 (Some(NotFound))"},
      {to_string(MediaError{MediaError::Timeout{"сбор кандидатов ICE"}}), "таймаут: сбор кандидатов ICE"},
      {to_string(MediaError{MediaError::IoFailed{IoError{IoError::NoDevice{"x"}}}}), "нет устройства x"},
      {to_string(MediaError{MediaError::SessionClosed{}}), "сессия закрыта"},
      {fmt::format("{}", MediaError{MediaError::NoiseFailed{NoiseError{NoiseError::MissingModel{}}}}),
       fmt::format("сильное шумоподавление: не задан путь к модели {}", kNeuralModelFamily)},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

namespace {
// Fields not set here keep the same values in every device, so two results differ just by id,
// direction and default flag.
DeviceInfo dev(std::string id, bool output, bool is_default) {
  DeviceInfo d;
  d.id.text = std::move(id);
  d.name = "n";
  d.output = output;
  d.is_default = is_default;
  return d;
}
}  // namespace

// Devices are matched by id. Expected events come in a fixed order: additions, removals, then the
// change of default, whose first field is true for outputs. An empty optional there means that no
// default is left.
TEST(Devices, Diff) {
  auto a = dev("a", true, true), b = dev("b", true, false), c = dev("c", true, false);
  using E = DeviceEvent;
  struct Case {
    const char* what;
    std::vector<DeviceInfo> old_list, new_list;
    std::vector<DeviceEvent> want;
  };
  // These share ids with b and a and differ only in the flag, so moving the default must not look
  // like an addition or a removal.
  auto b_default = dev("b", true, true);
  auto a_plain = dev("a", true, false);
  // Keeps the id and default flag of a, so the new name and rate must yield no event.
  auto renamed = a;
  renamed.name = "другое";
  renamed.sample_rate = 44100;
  std::vector<Case> cases = {
      {"same", {a, b}, {a, b}, {}},
      {"facts change, same id", {a, b}, {renamed, b}, {}},
      {"added", {a}, {a, b, c}, {{E::Added{b}}, {E::Added{c}}}},
      {"removed default", {a, b}, {b}, {{E::Removed{a}}, {E::DefaultChanged{true, std::nullopt}}}},
      {"default moves", {a, b}, {a_plain, b_default}, {{E::DefaultChanged{true, DeviceId{"b"}}}}},
      {"added then removed order",
       {a, c},
       {b, c},
       {{E::Added{b}}, {E::Removed{a}}, {E::DefaultChanged{true, {}}}}},
      {"no defaults either side", {a_plain}, {b}, {{E::Added{b}}, {E::Removed{a_plain}}}},
      {"list emptied: direction from old", {a}, {}, {{E::Removed{a}}, {E::DefaultChanged{true, {}}}}},
      {"inputs",
       {dev("m", false, false)},
       {dev("m", false, true)},
       {{E::DefaultChanged{false, DeviceId{"m"}}}}},
  };
  for (const auto& k : cases) EXPECT_EQ(diff(k.old_list, k.new_list), k.want) << k.what;
}

TEST(Devices, InfoFromServerDevice) {
  wj_audio::DeviceDesc d;
  d.name = "alsa_output.usb";
  d.description = "Наушники";
  d.index = 7;
  d.output = true;
  d.rate = 44100;
  d.channels = 2;
  d.latency_usec = 20000;
  d.bus = "usb";
  d.is_default = true;
  auto i = device_info(d);
  EXPECT_EQ(i.id.text, "alsa_output.usb");
  EXPECT_EQ(i.name, "Наушники");
  EXPECT_EQ(i.transport, "usb");
  EXPECT_EQ(i.sample_rate, 44100);
  EXPECT_EQ(i.channels, 2u);
  // Latency is converted from microseconds to frames at the device's own rate: 20000 × 44100 /
  // 1000000 = 882.
  EXPECT_EQ(i.latency, 882u);
  EXPECT_EQ(i.object_id, 7u);
  EXPECT_TRUE(i.output);
  EXPECT_TRUE(i.is_default);
  // The reported range must include 64 frames, which is also the default input_block checked
  // above.
  EXPECT_LE(i.buffer_min, 64);
  EXPECT_GE(i.buffer_max, 64);

  // With just the index set, the id is built from it and the missing texts become "?".
  wj_audio::DeviceDesc blank;
  blank.index = 3;
  auto j = device_info(blank);
  EXPECT_EQ(j.id.text, "hal-3");
  EXPECT_EQ(j.name, "?");
  EXPECT_EQ(j.transport, "?");
}

TEST(Level, DbfsAndVoiceActivity) {
  std::vector<std::int16_t> silence(480, 0), full(480, 32767), half(480, 16384);
  EXPECT_EQ(level_db(silence), -100.0f);
  // An empty frame has no mean to take, so it must give the floor value.
  EXPECT_EQ(level_db({}), -100.0f);
  // Full scale is 32768² = 1073741824, so a frame of 32767 lands slightly below 0 dB.
  EXPECT_NEAR(level_db(full), 10 * std::log10(32767.0 * 32767.0 / 1073741824.0), 1e-4);
  // 16384 is half of full scale: 20 × log10(0.5) ≈ −6.02 dB.
  EXPECT_NEAR(level_db(half), -6.0206f, 0.001);
  std::vector<std::int16_t> one(480, 0);
  one[0] = 1;  // mean square 1/480: far below −100
  // The unclamped value would be about −117 dB.
  EXPECT_EQ(level_db(one), -100.0f);

  // A loud frame, then quiet ones: speaking holds for 29 frames with a 300 ms hangover.
  Vad v{-45.0f, 300, 0};
  EXPECT_TRUE(v.step(-20.0f));
  int held = 0;
  while (v.step(-80.0f)) ++held;
  // The loud frame and 29 quiet ones make 30 frames, or 300 ms at 10 ms each. The loop has already
  // consumed the first false result, so the next check shows that speaking stays off.
  EXPECT_EQ(held, 29);
  EXPECT_FALSE(v.step(-80.0f));
  EXPECT_TRUE(v.step(-45.0f));  // reaching the threshold counts

  // A fresh cell reads as silence at the floor level, so a reader that comes before the first
  // store gets a valid value.
  LevelCell cell;
  EXPECT_EQ(cell.load(), (Level{-100.0f, false}));
  cell.store({-33.5f, true});
  EXPECT_EQ(cell.load(), (Level{-33.5f, true}));
}
