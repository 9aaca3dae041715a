/*
 * Exercises the sending side, from microphone samples to outgoing 10 ms frames, along with noise
 * models, echo cancellation, factory lifetime, log forwarding and field trials. Neural model tests
 * write ONNX bytes by hand, pack them into a gzip tar in a temporary directory and load that
 * archive. Most pipeline tests run on the test thread: Pipe hands a ring's reading end over by
 * message, pushes samples into the writing end and takes turns until nothing is left to do, while
 * Collect keeps the frames. An input has to be set before samples are fed.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <future>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "rtc_base/logging.h"
#include "wj_media/log.hpp"
#include "wj_media/process.hpp"
#include "wj_media/rtc.hpp"
#include "wj_media/sender.hpp"

using namespace wj_media;

namespace {

// ---------------------------------------------------------------- a tiny ONNX model, by hand

void varint(std::string& o, std::uint64_t v) {
  // Protobuf base-128: seven bits per byte, lowest first, with the top bit set while more follow.
  // 480 gives 96 | 0x80 = 0xE0, then 480 >> 7 = 0x03. Zero skips the loop and still writes one
  // byte.
  while (v >= 0x80) {
    o += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  o += static_cast<char>(v);
}
// The key is the field number shifted by three, with wire type 0 in the low bits. Field 1 with
// value 1 becomes 08 01.
void field_varint(std::string& o, int f, std::uint64_t v) {
  varint(o, static_cast<std::uint64_t>(f) << 3);
  varint(o, v);
}
// Wire type 2: key, length, then the bytes. Field 8 with "g" becomes 42 01 67. The length comes
// first, so a nested message must be finished before it is added to its parent.
void field_bytes(std::string& o, int f, const std::string& b) {
  varint(o, (static_cast<std::uint64_t>(f) << 3) | 2);
  varint(o, b.size());
  o += b;
}

// Describes a float tensor of shape [1, hop], built from the innermost message outwards.
std::string value_info(const std::string& name, std::uint64_t hop) {
  std::string d1, d2, shape, tensor, type, vi;
  field_varint(d1, 1, 1);
  field_varint(d2, 1, hop);
  field_bytes(shape, 1, d1);
  // Repeating a field number appends to a list, so the order of these two calls is the order of
  // the dimensions.
  field_bytes(shape, 1, d2);
  field_varint(tensor, 1, 1);  // float
  field_bytes(tensor, 2, shape);
  field_bytes(type, 1, tensor);
  field_bytes(vi, 1, name);
  field_bytes(vi, 2, type);
  return vi;
}

// y = x × gain for a [1, hop] float input "x".
std::string onnx_gain_model(std::uint64_t hop, float gain) {
  std::string init, node, graph, opset, model;
  // No dimensions are written, which makes g a scalar that Mul broadcasts over the whole [1, hop]
  // input.
  field_varint(init, 2, 1);  // float scalar
  // Copies the float in the machine's byte order; ONNX raw data is little-endian, so this relies
  // on a little-endian host.
  std::string raw(reinterpret_cast<const char*>(&gain), sizeof gain);
  field_bytes(init, 8, "g");
  field_bytes(init, 9, raw);
  field_bytes(node, 1, "x");
  field_bytes(node, 1, "g");
  field_bytes(node, 2, "y");
  field_bytes(node, 4, "Mul");
  field_bytes(graph, 1, node);
  field_bytes(graph, 2, "gain");
  // The initializer carries the same name as the node's second input, so g is a constant and x
  // stays the one graph input.
  field_bytes(graph, 5, init);
  field_bytes(graph, 11, value_info("x", hop));
  field_bytes(graph, 12, value_info("y", hop));
  // Operator set 13 with no domain given, which means the default ONNX operators; the next line
  // sets IR version 7.
  field_varint(opset, 2, 13);
  field_varint(model, 1, 7);
  field_bytes(model, 7, graph);
  field_bytes(model, 8, opset);
  return model;
}

void write_tar(const std::filesystem::path& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A failure here returns from this helper and not from the test that called it.
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A tar header holds the entry's size, so it has to be known before the header is written.
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Writes out what is still buffered and the end of the archive; the file is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
}

// The model, input and output names match what onnx_gain_model and the archives use. The hop is
// stated here separately from the model's own shape, so both have to be given the same value.
std::string settings(std::uint32_t hop, const std::string& family = "wj-denoise") {
  return R"({"family":")" + family + R"(","version":1,"name":"gain-half","hop":)" + std::to_string(hop) +
         R"(,"model":"model.onnx","input":"x","output":"y"})";
}

struct TempDir {
  std::filesystem::path p;
  TempDir() {
    // The process id keeps parallel runs apart, since an unseeded rand() gives the same sequence
    // in each of them.
    p = std::filesystem::temp_directory_path() /
        ("wj-process-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(p);
  }
  ~TempDir() { std::filesystem::remove_all(p); }
};

TEST(Noise, ModesAndMissingModel) {
  struct C {
    std::uint8_t mode;
    std::uint8_t built;
    double latency;
  };
  // Modes 4 and 255 build the same suppressor as 3. Mode 2 is not in the list because it needs a
  // model.
  for (auto c : {C{0, 0, 0}, C{1, 1, 10}, C{3, 3, 7}, C{4, 3, 7}, C{255, 3, 7}}) {
    auto plan = prepare_noise(c.mode, std::nullopt);
    ASSERT_TRUE(plan) << int(c.mode);
    auto ns = plan->build();
    ASSERT_TRUE(ns) << int(c.mode);
    EXPECT_EQ((*ns)->mode(), c.built);
    EXPECT_EQ((*ns)->latency_ms(), c.latency);
  }
  // Mode 2 without a path fails in prepare_noise already, before there is a plan to build.
  auto missing = prepare_noise(2, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()),
            std::string("сильное шумоподавление: не задан путь к модели ") + std::string(kNeuralModelFamily));
}

TEST(Noise, NeuralModelArchiveLoadsRunsAndRefusesOtherHops) {
  TempDir dir;
  auto good = dir.p / "good.tar.gz";
  write_tar(good, {{"wj-denoise.json", settings(480)}, {"model.onnx", onnx_gain_model(480, 0.5f)}});
  auto plan = prepare_noise(2, good);
  ASSERT_TRUE(plan) << to_string(plan.error());
  auto ns = plan->build();
  ASSERT_TRUE(ns) << to_string(ns.error());
  EXPECT_EQ((*ns)->mode(), 2);
  std::array<float, 480> in{}, out{};
  for (std::size_t i = 0; i < 480; ++i) in[i] = 0.4f * std::sin(0.05f * i);
  (*ns)->process(in, out);
  // Compares equal indexes within one frame, so the model must be applied with no added delay.
  for (std::size_t i = 0; i < 480; i += 37) EXPECT_NEAR(out[i], in[i] * 0.5f, 1e-6) << i;

  auto wide = dir.p / "wide.tar.gz";
  // Settings and model agree on 960, so preparing succeeds. The mismatch with the 480-sample frame
  // shows up in build(), whose error names the model by its settings name rather than its path.
  write_tar(wide, {{"wj-denoise.json", settings(960)}, {"model.onnx", onnx_gain_model(960, 0.5f)}});
  auto wide_plan = prepare_noise(2, wide);
  ASSERT_TRUE(wide_plan);
  auto refused = wide_plan->build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "сильное шумоподавление: модель gain-half: шаг модели 960 отсчётов, нужен 480");

  struct Bad {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Null means that just the prefix with the archive path is compared, not the reason after it.
    const char* text;
  };
  const std::vector<Bad> bads = {
      {"no settings", {{"model.onnx", onnx_gain_model(480, 1)}}, "в архиве нет wj-denoise.json"},
      {"other family",
       {{"wj-denoise.json", settings(480, "other")}, {"model.onnx", onnx_gain_model(480, 1)}},
       "wj-denoise.json: нужна модель семейства wj-denoise v1"},
      {"no model file", {{"wj-denoise.json", settings(480)}}, "в архиве нет model.onnx"},
      {"model is not ONNX", {{"wj-denoise.json", settings(480)}, {"model.onnx", "garbage"}}, nullptr},
  };
  for (const auto& b : bads) {
    // The same file is overwritten in each round.
    auto path = dir.p / "bad.tar.gz";
    write_tar(path, b.files);
    auto r = prepare_noise(2, path);
    ASSERT_FALSE(r) << b.name;
    auto text = to_string(r.error());
    auto prefix = "сильное шумоподавление: модель " + path.string() + ": ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << b.name;
    if (b.text) {
      EXPECT_EQ(text.substr(prefix.size()), b.text) << b.name;
    }
  }
  auto absent = prepare_noise(2, dir.p / "absent.tar");
  ASSERT_FALSE(absent);
}

// ---------------------------------------------------------------- processor

std::vector<std::int16_t> noise(std::size_t n, double amp, unsigned seed) {
  // A fixed seed gives the same signal on each run with the same library.
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0, amp);
  std::vector<std::int16_t> v(n);
  // Speech-like: noise shaped by a slow envelope.
  for (std::size_t i = 0; i < n; ++i) {
    // Swings between 0.2 and 1.0 three times a second.
    double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * i / 48000.0);
    // The normal distribution has no bounds, and converting a double outside the int16 range is
    // undefined, so the value is clamped first.
    v[i] = static_cast<std::int16_t>(std::clamp(d(rng) * env, -32768.0, 32767.0));
  }
  return v;
}

// The mean square, so spans of different length compare. An empty span gives 0 instead of dividing
// by zero.
double energy(std::span<const std::int16_t> v) {
  double s = 0;
  for (auto x : v) s += double(x) * x;
  return s / std::max<std::size_t>(v.size(), 1);
}

TEST(Processor, EchoCancellationDropsTheEchoByMoreThan10dB) {
  Processor p(true, false, make_no_ns(), 0);
  ASSERT_TRUE(p.has_echo());
  const std::size_t frames = 800, delay = 480 * 3;  // 30 ms echo path
  // The extra samples let the far end read ahead of the capture: the last frame ends at 799·480 +
  // 1440 + 480 = 385440, exactly the size.
  auto far = noise(frames * 480 + delay, 6000, 7);
  std::vector<std::int16_t> in_tail, out_tail;
  p.set_delay(30);
  for (std::size_t f = 0; f < frames; ++f) {
    std::array<std::int16_t, 480> fe, cap;
    // The far end takes samples 1440 positions ahead of the capture, so what the microphone gets
    // was played 30 ms earlier.
    std::copy_n(far.begin() + f * 480 + delay, 480, fe.begin());
    // A quarter of the amplitude, an echo about 12 dB below the far end, with no near speech in
    // it.
    for (std::size_t i = 0; i < 480; ++i) cap[i] = static_cast<std::int16_t>(far[f * 480 + i] / 4);
    p.analyze_far_end(fe);
    // process_capture works in place, so the input is copied for the comparison.
    auto before = cap;
    p.process_capture(cap);
    // Measures the last 2 s, after the canceller has had 6 s to adapt.
    if (f >= frames - 200) {
      in_tail.insert(in_tail.end(), before.begin(), before.end());
      out_tail.insert(out_tail.end(), cap.begin(), cap.end());
    }
  }
  // The floor keeps the ratio finite if the output is completely silent.
  double drop_db = 10 * std::log10(energy(in_tail) / std::max(energy(out_tail), 1e-9));
  EXPECT_GT(drop_db, 10.0);
}

TEST(Processor, NoSuppressorLeavesTheFrameBitExact) {
  Processor p(false, false, make_no_ns(), 0);
  std::array<std::int16_t, 480> f;
  // A ramp over nearly the whole range that wraps near its end: i = 479 gives 35623, stored as
  // −29913. Any gain, filter or limiter would change some of these values.
  for (std::size_t i = 0; i < 480; ++i) f[i] = static_cast<std::int16_t>(i * 137 - 30000);
  auto copy = f;
  p.process_capture(f);
  EXPECT_EQ(f, copy);
}

// ---------------------------------------------------------------- capture pipeline

struct Collect : FrameOutput {
  std::vector<std::array<std::int16_t, 480>> frames;
  // The span does not own its samples, so they are copied to outlast the call.
  void send_frame(std::span<const std::int16_t, 480> f) override {
    std::array<std::int16_t, 480> a;
    std::copy(f.begin(), f.end(), a.begin());
    frames.push_back(a);
  }
};

// Members are built in declaration order: level and muted come before p because its constructor is
// given them.
struct Pipe {
  Collect out;
  std::shared_ptr<LevelCell> level = std::make_shared<LevelCell>();
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::pair<SenderTx, SenderRx> ch = channel<SenderMsg>();
  CapturePipeline p;
  SampleWriter cap;

  explicit Pipe(bool echo = false)
      : p(NoisePlan{0, nullptr}, SenderSettings{echo, false, -45.0f, 300}, &out, level, muted, nullptr,
          [] { return 1; }) {}
  void input(std::uint32_t rate) {
    auto [w, r] = spsc<std::int16_t>(kCaptureRing);
    cap = std::move(w);
    ch.first.send(SenderMsg{SenderMsg::SetInput{std::move(r), rate}});
    // This turn takes the SetInput message, so the pipeline reads from the new ring once input()
    // returns.
    EXPECT_EQ(p.turn(ch.second), CapturePipeline::Next::again);
  }
  void feed(const std::vector<std::int16_t>& v) {
    // The whole vector has to fit into the ring at once, as nothing reads while it is pushed.
    ASSERT_EQ(cap.push(v), v.size());
    while (p.turn(ch.second) == CapturePipeline::Next::again) {
    }
  }
};

TEST(CapturePipeline, IdleStatesAndStop) {
  Pipe pipe;
  // With no input the pipeline parks idle; with an input but no samples, as below, it parks to
  // wait for them.
  EXPECT_EQ(pipe.p.turn(pipe.ch.second), CapturePipeline::Next::park_idle);
  pipe.input(48000);
  EXPECT_EQ(pipe.p.turn(pipe.ch.second), CapturePipeline::Next::park_wait);
  pipe.ch.first.send(SenderMsg{SenderMsg::Stop{}});
  EXPECT_EQ(pipe.p.turn(pipe.ch.second), CapturePipeline::Next::stop);
}

TEST(CapturePipeline, FramesLevelsMuteAndRates) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t samples;
    std::int16_t value;
    bool muted;
    std::size_t frames;  // whole 10 ms frames sent
    bool zeros;          // every sent sample is 0
  };
  // 1000 = 2·480 + 40, and 4800 = 10·480. The refused rate is counted in 480-sample blocks as
  // well: 4800 samples give ten frames although they last 1.2 s at 4000 Hz.
  const std::vector<Case> cases = {
      {"48 kHz: 1000 samples make 2 frames, 40 wait", 48000, 1000, 3000, false, 2, false},
      {"44.1 kHz is resampled: 1 s gives about 100 frames", 44100, 44100, 3000, false, 99, false},
      {"muted: zeros still go out every frame", 48000, 4800, 3000, true, 10, true},
      {"a rate the resampler refuses is sent as silence, never raw", 4000, 4800, 3000, false, 10, true},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    pipe.muted->store(c.muted);
    pipe.input(c.rate);
    pipe.feed(std::vector<std::int16_t>(c.samples, c.value));
    EXPECT_GE(pipe.out.frames.size(), c.frames) << c.name;
    // One extra frame is allowed because the resampler decides whether the last one of 44100
    // samples is complete.
    EXPECT_LE(pipe.out.frames.size(), c.frames + 1) << c.name;
    bool all_zero = true;
    for (auto& f : pipe.out.frames)
      for (auto s : f) all_zero = all_zero && s == 0;
    EXPECT_EQ(all_zero, c.zeros) << c.name;
    // 3000 of 32768 is about −20.8 dB, well above the −45 threshold given to Pipe, so speaking is
    // set although zeros are sent.
    if (c.muted) {
      // The level still follows the microphone.
      EXPECT_NEAR(pipe.level->load().db, 20 * std::log10(3000.0 / 32768.0), 0.1) << c.name;
      EXPECT_TRUE(pipe.level->load().speaking) << c.name;
    }
  }
}

TEST(CapturePipeline, SpeakingHoldsFor29QuietFrames) {
  Pipe pipe;
  pipe.input(48000);
  pipe.feed(std::vector<std::int16_t>(480, 3000));
  EXPECT_TRUE(pipe.level->load().speaking);
  // Each pass feeds exactly one frame. The 30th quiet one, 300 ms after the loud one, ends
  // speaking, while the level falls to −100 with the first.
  for (int i = 1; i <= 30; ++i) {
    pipe.feed(std::vector<std::int16_t>(480, 0));
    EXPECT_EQ(pipe.level->load().speaking, i <= 29) << i;
    EXPECT_EQ(pipe.level->load().db, -100.0f);
  }
}

// The capture pump wakes the sender only once a whole frame can be cut: frames leave at the same
// block as when the sender looks at every block, and the sender wakes about once per frame.
TEST(CapturePipeline, WokenOncePerFrameAndNeverLate) {
  for (std::uint32_t rate : {48000u, 44100u, 16000u, 96000u}) {
    SCOPED_TRACE(rate);
    // Both get the same blocks. The first pumps after each of them, the second when its ring says
    // the reader is due.
    Pipe every, gated;
    every.input(rate);
    gated.input(rate);
    // At 48 kHz a frame takes 7.5 blocks, so frames leave at blocks 8 and 15. At 44.1 kHz the
    // division gives 689 blocks, four samples short of a second.
    const std::size_t block = 64, blocks = rate / block;  // a second of 64-sample device blocks
    std::vector<std::int16_t> chunk(block, 1000);
    std::size_t wakes = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      ASSERT_EQ(every.cap.push(chunk), block);
      every.p.pump();
      ASSERT_EQ(gated.cap.push(chunk), block);
      if (gated.cap.reader_due()) {
        ++wakes;
        gated.p.pump();
      }
      // Compared after each block, so a wake-up that comes a single block late fails here.
      ASSERT_EQ(gated.out.frames.size(), every.out.frames.size()) << "block " << b;
    }
    // Leaves room below 100 for samples still held in the resampler or short of a whole frame.
    EXPECT_GE(every.out.frames.size(), 98u);
    EXPECT_LE(wakes, every.out.frames.size() + 2);
  }
}

TEST(CapturePipeline, NewInputDropsQueuedSamplesAndResampler) {
  Pipe pipe;
  pipe.input(44100);
  EXPECT_TRUE(pipe.p.has_resampler());
  // 300 samples at 44.1 kHz are about 327 at 48 kHz, less than a frame, so they are still waiting
  // when the input changes.
  pipe.feed(std::vector<std::int16_t>(300, 500));
  pipe.input(48000);
  EXPECT_FALSE(pipe.p.has_resampler());
  EXPECT_EQ(pipe.p.queued(), 0u);
  pipe.out.frames.clear();
  pipe.feed(std::vector<std::int16_t>(480, 7));
  ASSERT_EQ(pipe.out.frames.size(), 1u);
  // A leftover sample of the old input would come first and read about 500.
  EXPECT_EQ(pipe.out.frames[0][0], 7);
}

TEST(CapturePipeline, FarEndFramesAreAllConsumedBeforeEachCaptureFrame) {
  Pipe pipe(true);
  auto [fw, fr] = spsc<std::int16_t>(48000);
  pipe.ch.first.send(SenderMsg{SenderMsg::SetFarEnd{std::move(fr)}});
  pipe.input(48000);
  std::vector<std::int16_t> far(480 * 3 + 100, 1000);
  // Pushed before the capture samples, so all of it is there when the single capture frame is
  // processed.
  fw.push(far);
  pipe.feed(std::vector<std::int16_t>(480, 10));
  EXPECT_EQ(fw.free(), 48000u - 100u);  // three whole frames taken, the partial one left
}

TEST(CapturePipeline, EchoDelayFromRunningStreams) {
  MediaConfig cfg;
  Running in, out;
  in.rate = 44100;
  out.rate = 48000;
  EXPECT_EQ(echo_delay_ms(cfg, &in, &out), 18u);
  // Without running streams the result is the same as with the two default ones: 17.66 rounded to
  // 18.
  EXPECT_EQ(echo_delay_ms(cfg, nullptr, nullptr), 18u);  // 1.33 + 1.33 + 5 + 10
  in.delay_ms = 20;
  EXPECT_EQ(echo_delay_ms(cfg, &in, &out), 38u);
  // The device buffers the sound server granted count too.
  in.device_ms = 10;
  out.device_ms = 12.4;
  // The sum is rounded once at the end: 17.66 + 20 + 10 + 12.4 = 60.06 gives 60.
  EXPECT_EQ(echo_delay_ms(cfg, &in, &out), 60u);
}

// The sender thread ends by itself once nobody can send it anything.
TEST(CapturePipeline, ThreadEndsWhenItsQueueCloses) {
  auto [tx, rx] = channel<SenderMsg>();
  // Shared with the thread, so the promise stays alive if the test gives up waiting and detaches
  // it.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread t([rx = std::move(rx), done]() mutable {
    sender_loop(std::move(rx), NoisePlan{0, nullptr}, SenderSettings{false, false, -45.0f, 300}, nullptr,
                nullptr, nullptr, nullptr);
    done->set_value();
  });
  // Drops the one sender, which closes the queue; no Stop message is sent.
  tx.reset();
  bool ok = ended.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  EXPECT_TRUE(ok);
  if (ok)
    t.join();
  else
    t.detach();  // owns all it uses
}

// A track made by a factory keeps working, and is released cleanly, after the factory's last
// other owner let go of it.
TEST(Factory, ATrackOutlivesItsFactorysOtherOwners) {
  auto f = PeerConnectionFactory::create();
  ASSERT_TRUE(f);
  auto track = (*f)->create_audio_track("t");
  ASSERT_TRUE(track);
  std::weak_ptr<PeerConnectionFactory> weak = *f;
  // Replacing the result with an error releases the test's own reference, so the track is what
  // keeps the factory alive.
  f = tl::unexpected(RtcError{});
  EXPECT_FALSE(weak.expired());
  std::array<std::int16_t, 480> frame{};
  (*track)->send_frame(frame);
  EXPECT_EQ((*track)->frames(), 1u);
  // Releasing the track the same way must free the factory too, which shows that the two do not
  // hold each other in a cycle.
  track = tl::unexpected(RtcError{});
  EXPECT_TRUE(weak.expired());
}

// The library's log lines never reach standard error; its warnings reach the engine's log.
TEST(Factory, LibraryLogGoesToTheEngineLogFromWarningsUp) {
  std::vector<std::pair<log::Level, std::string>> got;
  // The receiver may be called from the library's own threads.
  std::mutex m;
  log::set_receiver([&](log::Level l, std::string_view, std::string_view msg) {
    std::lock_guard g(m);
    got.emplace_back(l, std::string(msg));
  });
  ::testing::internal::CaptureStderr();
  {
    // The inner block destroys the factory before the capture ends, so output during its teardown
    // is checked as well.
    auto f = PeerConnectionFactory::create_with_field_trials(MediaConfig{}.factory_field_trials());
    ASSERT_TRUE(f);
    RTC_LOG(LS_INFO) << "an info line";
    RTC_LOG(LS_WARNING) << "a warning line";
  }
  auto err = ::testing::internal::GetCapturedStderr();
  // The receiver refers to got and m on this stack, so it is removed before got is read and before
  // they go out of scope.
  log::set_receiver(nullptr);
  EXPECT_EQ(err, "");
  bool warned = false;
  for (auto& [l, msg] : got) {
    EXPECT_EQ(msg.find("an info line"), std::string::npos);
    if (msg.find("a warning line") != std::string::npos) {
      warned = true;
      EXPECT_EQ(l, log::Level::Warn);
      EXPECT_TRUE(msg.starts_with("wj-media: ")) << msg;
    }
  }
  EXPECT_TRUE(warned);
}

// ---------------------------------------------------------------- field trials

TEST(FieldTrials, Parsing) {
  struct C {
    const char* text;
    std::map<std::string, std::string> want;
  };
  // A repeated key keeps its last value, so A ends as 3. Text without a slash and empty text give
  // no entries.
  const std::vector<C> cases = {
      {"A/1/B/2/A/3/", {{"A", "3"}, {"B", "2"}}},
      {"A/1/B/", {{"A", "1"}}},
      {"no slash", {}},
      {"", {}},
      {"WebRTC-Audio-NetEqDelayManagerConfig/resample_interval_ms:100/",
       {{"WebRTC-Audio-NetEqDelayManagerConfig", "resample_interval_ms:100"}}},
  };
  for (const auto& c : cases) {
    StringFieldTrials t(c.text);
    EXPECT_EQ(t.entries(), c.want) << c.text;
    // The copy must hold the same entries as the object it was made from.
    EXPECT_EQ(t.create_copy().entries(), c.want) << c.text;
  }
  StringFieldTrials t("A/1/");
  EXPECT_EQ(t.lookup("A"), "1");
  // An unknown key gives an empty string rather than an error.
  EXPECT_EQ(t.lookup("B"), "");
  EXPECT_EQ(StringFieldTrials(MediaConfig{}.factory_field_trials()).entries().size(), 1u);
}

}  // namespace
