/*
 * Runs the capture and playback ends of an audio session against either a real device or a WAV
 * file that imitates one. Both start functions check the rate and block size before they spawn a
 * thread, then hand back a Running that owns the stop flag and that thread. A device thread opens
 * its stream itself and reports the outcome through a promise the caller waits on. A file thread
 * paces itself by the steady clock instead. Samples go from the source into an InPump, or from an
 * OutPump to the sink, while counters and loss flags collect in the shared IoStats.
 */
#include "wj_media/io.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "wj_media/clock.hpp"
#include "wj_media/log.hpp"
#include "wj_media/priority.hpp"

namespace wj_media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until `deadline` unless the stop flag is set first; returns false when stopped.
bool sleep_until(Clock::time_point deadline, const std::atomic<bool>& stop) {
  // The flag and the clock are read again after every wake-up, so an early return from
  // park_timeout does no harm. A deadline already in the past returns true without parking, which
  // lets a late file thread catch up.
  while (!stop.load()) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    park_timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  return false;
}

std::string default_text(const std::optional<DeviceId>& id) {
  return id ? id->text : std::string("по умолчанию");
}

using StartResult = tl::expected<void, IoError>;

// Starts a device owner thread and waits for its start-up report.
tl::expected<Running, IoError> run_owner(
    const char* name, DeviceInfo info, double delay_ms, std::uint32_t rate,
    std::function<void(std::promise<StartResult>&, const std::atomic<bool>&, double&)> body) {
  // Shared ownership lets the flag outlive whichever of the owner thread and the returned Running
  // goes first.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The device buffer the server granted, in ms; written before the start is reported.
  auto device_ms = std::make_shared<double>(0);
  auto promise = std::make_shared<std::promise<StartResult>>();
  auto result = promise->get_future();
  auto t = spawn(name, [promise, stop, device_ms, body = std::move(body)]() mutable {
    auto p = std::move(promise);  // dropping it unanswered tells the caller the thread ended
    body(*p, *stop, *device_ms);
  });
  if (!t) return tl::make_unexpected(IoError{IoError::Backend{t.error()}});
  StartResult r;
  try {
    // Blocks until the body has answered. If the body returns or unwinds without answering, the
    // destroyed promise raises future_error here, so the caller gets an error instead of waiting
    // forever.
    r = result.get();
  } catch (const std::future_error&) {
    r = tl::make_unexpected(IoError{IoError::Backend{"поток устройства завершился"}});
  }
  if (!r) {
    // On a failed start no Running exists to join the thread later, so it is stopped and joined
    // here before the error goes out.
    stop->store(true);
    t->join();
    return tl::make_unexpected(r.error());
  }
  Running run;
  run.info = std::move(info);
  run.stop = std::move(stop);
  run.thread = std::move(*t);
  run.delay_ms = delay_ms;
  // Reading this without a lock is sound because the body writes it before set_value, and get()
  // returning orders that write before this read.
  run.device_ms = *device_ms;
  run.rate = rate;
  return run;
}

// Keeps a started stream until the stop flag is set.
void hold_stream(wj_audio::Stream& stream, std::promise<StartResult>& started, const std::atomic<bool>& stop,
                 double& device_ms) {
  // The promise must be answered once on each path: with the error if play() fails, otherwise with
  // success before the hold loop begins. The loop's 500 ms park is an upper bound on noticing the
  // stop flag; halt() unparks the thread to make it prompt.
  device_ms = std::chrono::duration<double, std::milli>(stream.buffer_latency()).count();
  if (auto r = stream.play(); !r) {
    started.set_value(tl::make_unexpected(IoError{IoError::Backend{r.error()}}));
    return;
  }
  started.set_value({});
  while (!stop.load()) park_timeout(500ms);
  (void)stream.pause();
}

// Length of one block in whole nanoseconds, rounded down: 480 frames at 48000 Hz give 10,000,000,
// and 1024 at 44100 Hz give 23,219,954. The product is formed in 64 bits before the division; rate
// must not be zero.
std::uint64_t chunk_ns(std::uint32_t block, std::uint32_t rate) {
  return static_cast<std::uint64_t>(block) * 1'000'000'000ull / rate;
}

// The type mask strips the sample encoding and endianness bits, so a WAV of any sample width
// passes.
bool is_wav(int format) {
  int type = format & SF_FORMAT_TYPEMASK;
  return type == SF_FORMAT_WAV || type == SF_FORMAT_WAVEX || type == SF_FORMAT_RF64;
}

}  // namespace

// The old thread is halted and joined before its members are overwritten. The source is left with
// an empty stop pointer, so its own destructor has nothing left to signal.
Running& Running::operator=(Running&& o) noexcept {
  if (this != &o) {
    halt();
    info = std::move(o.info);
    stop = std::move(o.stop);
    thread = std::move(o.thread);
    delay_ms = o.delay_ms;
    device_ms = o.device_ms;
    rate = o.rate;
  }
  return *this;
}

Running::~Running() {
  halt();
}

// The flag must be set before the unpark: a thread woken first could see it still clear and park
// again. Moving the handle out makes a second call, or a call on a default or moved-from Running,
// do nothing. It returns after the thread has ended, so it must not be called from that thread.
void Running::halt() {
  if (stop) stop->store(true);
  auto t = std::move(thread);
  thread.reset();
  if (t) {
    t->thread().unpark();
    t->join();
  }
}

// Estimates the conversion delay as half an input chunk plus half an output chunk, in ms. With
// chunks of 441 at 44100 Hz and 480 at 48000 Hz that would be 5 + 5 = 10. A rate the resampler
// refuses yields 0, so callers check the rate separately.
double resampler_ms(std::uint32_t rate) {
  if (rate == 48000) return 0;
  auto r = StreamResampler::create(rate, 48000);
  if (!r) return 0;
  return static_cast<double>(r->input_chunk()) * 500.0 / rate +
         static_cast<double>(r->output_chunk() / 2) * 1000.0 / 48000.0;
}

// Creates a resampler merely to learn whether the rate can be converted, then drops it. The rate
// is tested first, so a device failing both tests reports the rate. Both buffer limits are
// inclusive.
tl::expected<void, IoError> check_dev(const DeviceInfo& info, std::uint32_t block) {
  auto rate = static_cast<std::uint32_t>(info.sample_rate);
  if (auto r = StreamResampler::create(rate, 48000); !r) {
    return tl::make_unexpected(IoError{IoError::Rate{info.name, to_string(r.error()), info.sample_rate}});
  }
  if (block < info.buffer_min || block > info.buffer_max) {
    return tl::make_unexpected(IoError{IoError::Block{block, info.buffer_min, info.buffer_max, info.name}});
  }
  return {};
}

// An empty optional means that no input was asked for, which is a success and not an error. For a
// device the call returns once the stream plays or has failed; for a file it returns as soon as
// the thread is spawned.
tl::expected<std::optional<Running>, IoError> start_input(const InputSpec& spec, std::uint32_t block,
                                                          SampleWriter capture, Thread sender,
                                                          std::shared_ptr<IoStats> stats,
                                                          std::shared_ptr<FrameTap> frame_tap,
                                                          const TapMaker& tap_maker) {
  if (std::holds_alternative<InputSpec::None>(spec.v)) return std::optional<Running>();

  if (const auto* dev = std::get_if<InputSpec::Device>(&spec.v)) {
    auto info = Devices::find(false, dev->id);
    if (!info) return tl::make_unexpected(IoError{IoError::NoDevice{default_text(dev->id)}});
    if (auto r = check_dev(*info, block); !r) return tl::make_unexpected(r.error());
    auto rate = static_cast<std::uint32_t>(info->sample_rate);
    auto tap = tap_maker ? tap_maker(rate) : std::nullopt;
    auto pump = std::make_shared<InPump>(std::move(capture), std::move(sender), stats, std::move(tap));
    // Device details are captured by value because the body runs on another thread. The pump is
    // shared between this body and the stream callback it creates.
    auto body = [info = *info, pump, stats, block, rate](std::promise<StartResult>& started,
                                                         const std::atomic<bool>& stop, double& device_ms) {
      auto device = find_io_device(info);
      if (!device) {
        started.set_value(tl::make_unexpected(IoError{IoError::NoDevice{info.name}}));
        return;
      }
      auto stream = wj_audio::Stream::open_input(
          *device, {1, rate, block},
          [pump, stats, rate](const float* samples, std::size_t count, std::chrono::nanoseconds ago) {
            stats->input_chunks.fetch_add(1, std::memory_order_relaxed);
            std::uint64_t now = now_ns();
            // A negative age is treated as zero, and the subtraction below is guarded, because the
            // unsigned time would otherwise wrap to a huge value.
            auto back = static_cast<std::uint64_t>(std::max<std::int64_t>(ago.count(), 0));
            pump->push_f32({samples, count}, 1, now > back ? now - back : 0, rate);
          },
          [stats](std::string_view) { stats->input_lost.store(true); });
      if (!stream) {
        started.set_value(tl::make_unexpected(IoError{IoError::Backend{stream.error()}}));
        return;
      }
      // The priority goes to the stream's own thread, named by its id, and not to the owner
      // thread, which mostly sleeps in hold_stream.
      raise_priority("wj-audio-in", (*stream)->thread_id());
      hold_stream(**stream, started, stop, device_ms);
    };
    auto run = run_owner("wj-media-input", *info, resampler_ms(rate), rate, std::move(body));
    if (!run) return tl::make_unexpected(run.error());
    return std::optional<Running>(std::move(*run));
  }

  // None and Device have returned above, so File is what remains; std::get would throw for an
  // alternative added later without a branch here.
  const auto& file = std::get<InputSpec::File>(spec.v);
  auto fail = [&](std::string text) {
    return tl::make_unexpected(IoError{IoError::File{file.path, std::move(text)}});
  };
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  SF_INFO si{};
  SNDFILE* sf = sf_open_fd(fd, SFM_READ, &si, 1);
  if (!sf) {
    // The library has closed the descriptor already (it was handed over with close_desc).
    return fail(sf_strerror(nullptr));
  }
  std::vector<std::int16_t> all;
  std::string bad;
  if (!is_wav(si.format)) {
    bad = "не WAV-файл";
  } else if (si.channels <= 0 || si.samplerate <= 0) {
    bad = fmt::format("неподдерживаемый формат: {} Гц, каналов {}", si.samplerate, si.channels);
  } else {
    // libsndfile counts frames while the vector counts samples: 48000 stereo frames need 96000
    // elements. After the read the vector shrinks to what was really delivered, and a negative
    // count becomes zero.
    all.resize(static_cast<std::size_t>(si.frames) * static_cast<std::size_t>(si.channels));
    sf_count_t got = sf_readf_short(sf, all.data(), si.frames);
    if (got < 0) bad = sf_strerror(sf);
    all.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) *
               static_cast<std::size_t>(si.channels));
  }
  sf_close(sf);
  // The handle is closed before this test, so success and failure both release the file; the whole
  // recording is already in memory.
  if (!bad.empty()) return fail(bad);

  auto rate = static_cast<std::uint32_t>(si.samplerate);
  // The capture path converts every source to 48 kHz; a rate it cannot convert is refused here
  // rather than sent at the wrong speed.
  if (auto r = StreamResampler::create(rate, 48000); !r) return fail(to_string(r.error()));
  // A zero block would make the period zero, and the thread would spin without sleeping.
  if (block == 0) {
    return tl::make_unexpected(IoError{IoError::Block{block, kBufferMin, kBufferMax, file.path.string()}});
  }
  auto channels = static_cast<std::size_t>(si.channels);
  auto mono = std::make_shared<std::vector<std::int16_t>>();
  mono->reserve(all.size() / channels);
  // Keeps the first channel of each frame and drops the others, with no averaging. The size is a
  // multiple of the channel count, so the stride stays aligned to frames.
  for (std::size_t i = 0; i < all.size(); i += channels) mono->push_back(all[i]);

  auto tap = tap_maker ? tap_maker(rate) : std::nullopt;
  auto pump = std::make_shared<InPump>(std::move(capture), sender, stats, std::move(tap));
  // The ppm value stretches the time between chunks to imitate a device clock that is off: 100 ppm
  // on a 10 ms block gives 10,001,000 ns.
  const double period = (1.0 + file.ppm * 1e-6) * static_cast<double>(chunk_ns(block, rate));
  auto stop = std::make_shared<std::atomic<bool>>(false);

  auto t = spawn("wj-media-file-in", [=]() {
    // A file stands in for a device: its thread runs the capture pump as the device's would.
    raise_priority("wj-media-file-in");
    const auto t0 = Clock::now();
    std::vector<std::int16_t> zeros(block, 0);
    for (std::uint64_t k = 0; !stop->load(); ++k) {
      // Deadlines are counted from t0 rather than from the last wake-up, so scheduling delays do
      // not add up. The first chunk is due after one full period, as a device must fill a buffer
      // before delivering it.
      auto due = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(period * (k + 1))));
      if (!sleep_until(due, *stop)) break;
      std::span<const std::int16_t> chunk(zeros);
      // A remainder shorter than a block is not sent. With 1000 samples and a block of 480, k = 0
      // and 1 send audio; k = 2 would need 1440, so it sends zeros and marks the end. Silence then
      // continues until the stop flag is set.
      if ((k + 1) * block <= mono->size()) {
        chunk = std::span<const std::int16_t>(mono->data() + k * block, block);
      } else {
        stats->input_ended.store(true);
      }
      stats->input_chunks.fetch_add(1, std::memory_order_relaxed);
      // The time passed on is that of the chunk's first sample, one block length before now.
      std::uint64_t now = now_ns(), back = chunk_ns(block, rate);
      std::uint64_t time = now > back ? now - back : 0;
      if (frame_tap) frame_tap->on_source(chunk, time);
      pump->push_i16(chunk, time);
      if (pump->sender_due()) sender.unpark();
    }
  });
  if (!t) return tl::make_unexpected(IoError{IoError::Backend{t.error()}});
  // info and device_ms keep their defaults here, since no device stands behind this run.
  Running run;
  run.stop = std::move(stop);
  run.thread = std::move(*t);
  run.delay_ms = resampler_ms(rate);
  run.rate = rate;
  return std::optional<Running>(std::move(run));
}

tl::expected<std::optional<Running>, IoError> start_output(
    const OutputSpec& spec, std::uint32_t block, RingReader reader, std::optional<SampleWriter> far_end,
    std::shared_ptr<IoStats> stats, std::shared_ptr<FrameTap> frame_tap, const TapMaker& tap_maker,
    std::optional<EmitterSettings> emitter) {
  if (std::holds_alternative<OutputSpec::None>(spec.v)) return std::optional<Running>();

  // Moves the reader, far end and emitter into the pump, so it can be called once per
  // start_output; the device and file branches each do so.
  auto make_pump = [&](std::uint32_t rate) -> tl::expected<std::shared_ptr<OutPump>, IoError> {
    auto tap = tap_maker ? tap_maker(rate) : std::nullopt;
    auto p = OutPump::create(std::move(reader), rate, std::move(far_end), std::move(tap), std::move(emitter));
    if (!p) return tl::make_unexpected(IoError{IoError::Rate{debug_form(spec), p.error(), double(rate)}});
    return std::make_shared<OutPump>(std::move(*p));
  };

  if (const auto* dev = std::get_if<OutputSpec::Device>(&spec.v)) {
    auto info = Devices::find(true, dev->id);
    if (!info) return tl::make_unexpected(IoError{IoError::NoDevice{default_text(dev->id)}});
    if (auto r = check_dev(*info, block); !r) return tl::make_unexpected(r.error());
    auto rate = static_cast<std::uint32_t>(info->sample_rate);
    auto pump = make_pump(rate);
    if (!pump) return tl::make_unexpected(pump.error());
    double delay_ms = (*pump)->delay_ms();
    // Limits the stream to mono or stereo: a device reporting 0 channels is opened with 1, and one
    // reporting 6 with 2.
    std::uint32_t channels = std::min<std::uint32_t>(std::max<std::uint32_t>(info->channels, 1), 2);
    auto body = [info = *info, pump = *pump, stats, block, rate, channels](
                    std::promise<StartResult>& started, const std::atomic<bool>& stop, double& device_ms) {
      auto device = find_io_device(info);
      if (!device) {
        started.set_value(tl::make_unexpected(IoError{IoError::NoDevice{info.name}}));
        return;
      }
      auto stream = wj_audio::Stream::open_output(
          *device, {channels, rate, block},
          [pump, stats, channels](float* samples, std::size_t count, std::chrono::nanoseconds ahead) {
            stats->output_chunks.fetch_add(1, std::memory_order_relaxed);
            // The pump is given the moment the buffer will be heard, that is now plus the reported
            // lead, with a negative lead counted as zero.
            auto fwd = static_cast<std::uint64_t>(std::max<std::int64_t>(ahead.count(), 0));
            pump->fill_f32({samples, count}, channels, now_ns() + fwd);
          },
          [stats](std::string_view) { stats->output_lost.store(true); });
      if (!stream) {
        started.set_value(tl::make_unexpected(IoError{IoError::Backend{stream.error()}}));
        return;
      }
      raise_priority("wj-audio-out", (*stream)->thread_id());
      hold_stream(**stream, started, stop, device_ms);
    };
    auto run = run_owner("wj-media-output", *info, delay_ms, rate, std::move(body));
    if (!run) return tl::make_unexpected(run.error());
    return std::optional<Running>(std::move(*run));
  }

  const auto& file = std::get<OutputSpec::File>(spec.v);
  const std::uint32_t channels = std::max<std::uint16_t>(file.channels, 1);
  const std::uint32_t rate = file.rate;
  auto pump = make_pump(rate);
  if (!pump) return tl::make_unexpected(pump.error());
  if (block == 0) {
    return tl::make_unexpected(IoError{IoError::Block{block, kBufferMin, kBufferMax, file.path.string()}});
  }
  SF_INFO si{};
  si.samplerate = static_cast<int>(rate);
  si.channels = static_cast<int>(channels);
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(file.path.c_str(), SFM_WRITE, &si);
  if (!sf) return tl::make_unexpected(IoError{IoError::File{file.path, sf_strerror(nullptr)}});

  // The sign is opposite to the input side: 100 ppm on a 10 ms block shortens the period to
  // 9,999,000 ns.
  const double period = (1.0 - file.ppm * 1e-6) * static_cast<double>(chunk_ns(block, rate));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto path = file.path;
  // From here the thread owns the sound file handle and closes it after its loop, so the handle
  // must not be touched elsewhere once the spawn has succeeded.
  auto t = spawn("wj-media-file-out", [=, pump = *pump]() {
    raise_priority("wj-media-file-out");
    const auto t0 = Clock::now();
    std::vector<float> buf(static_cast<std::size_t>(block) * channels);
    std::vector<std::int16_t> first(block), all(buf.size());
    std::uint64_t failed = 0;
    bool failing = false;
    for (std::uint64_t k = 1; !stop->load(); ++k) {
      auto due = t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(period * k)));
      if (!sleep_until(due, *stop)) break;
      stats->output_chunks.fetch_add(1, std::memory_order_relaxed);
      std::uint64_t time = now_ns() + chunk_ns(block, rate);
      pump->fill_f32(buf, channels, time);
      for (std::size_t i = 0; i < buf.size(); ++i) all[i] = f32_to_i16_trunc(buf[i]);
      // The tap receives mono, taken from the first channel of the interleaved buffer after
      // conversion to 16 bits, so it sees the same values as the file.
      for (std::size_t f = 0; f < block; ++f) first[f] = all[f * channels];
      if (frame_tap) frame_tap->on_played(first, time);
      auto wrote = sf_write_short(sf, all.data(), static_cast<sf_count_t>(all.size()));
      if (wrote != static_cast<sf_count_t>(all.size())) {
        ++failed;
        stats->write_errors.fetch_add(1, std::memory_order_relaxed);
        // Logs the first failure of a streak, while failed counts every block that was not fully
        // written. A successful write rearms the message.
        if (!failing) {
          log::error(fmt::format("wj-media: файл {}: запись не удалась: {}", path.string(), sf_strerror(sf)));
        }
        failing = true;
      } else {
        failing = false;
      }
    }
    if (failed > 0) {
      log::error(fmt::format("wj-media: файл {}: не записано блоков: {}", path.string(), failed));
    }
    // Closing is checked as well because libsndfile completes the WAV header at this point.
    if (int rc = sf_close(sf); rc != 0) {
      log::error(fmt::format("wj-media: файл {}: не удалось завершить запись: {}", path.string(),
                             sf_error_number(rc)));
    }
  });
  if (!t) {
    // No thread took over the handle, so it is closed here.
    sf_close(sf);
    return tl::make_unexpected(IoError{IoError::Backend{t.error()}});
  }
  Running run;
  run.stop = std::move(stop);
  run.thread = std::move(*t);
  run.delay_ms = (*pump)->delay_ms();
  run.rate = rate;
  return std::optional<Running>(std::move(run));
}

}  // namespace wj_media
