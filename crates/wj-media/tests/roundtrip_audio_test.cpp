// A WAV file goes out through a device into a null sink, comes back from the virtual microphone
// that hears that sink, and is written to a WAV file: file source, capture pump, playout ring,
// playback pump, device, capture pump again, ring again, file sink. Runs against the private
// sound server of tests/env/with-pulse.sh.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>

#include "pulse_util.hpp"
#include "signal.hpp"
#include "wj_media/io.hpp"

using namespace wj_media;
using namespace wj_media::test;
using namespace std::chrono_literals;

namespace {

void write_wav(const std::filesystem::path& p, const std::vector<std::int16_t>& s, int rate) {
  SF_INFO si{};
  si.samplerate = rate;
  si.channels = 1;
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &si);
  ASSERT_NE(f, nullptr);
  sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
  sf_close(f);
}

std::vector<std::int16_t> read_wav(const std::filesystem::path& p, SF_INFO& si) {
  si = {};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &si);
  if (!f) return {};
  std::vector<std::int16_t> v(static_cast<std::size_t>(si.frames * si.channels));
  sf_readf_short(f, v.data(), si.frames);
  sf_close(f);
  return v;
}

// Plays the part of the engine's sender and mixer: moves captured samples at the source's rate
// into a playout ring as 48 kHz steps of 480.
class Mover {
 public:
  Mover(SampleReader from, RingWriter to, std::uint32_t rate) : s_(std::make_shared<State>()) {
    s_->from = std::move(from);
    s_->to = std::move(to);
    if (rate != 48000) s_->rs.emplace(*StreamResampler::create(rate, 48000));
    auto t = spawn("wj-test-mover", [s = s_] {
      std::vector<std::int16_t> buf(4096), steps;
      while (!s->stop.load()) {
        park_timeout(5ms);
        std::size_t n;
        while ((n = s->from.pop(buf)) > 0) {
          std::span<const std::int16_t> got(buf.data(), n);
          if (s->rs) {
            s->rs->push(got, steps);
          } else {
            steps.insert(steps.end(), got.begin(), got.end());
          }
        }
        std::size_t whole = steps.size() / 480 * 480;
        for (std::size_t at = 0; at < whole; at += 480) {
          s->to.push(std::span<const std::int16_t>(steps.data() + at, 480));
        }
        steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(whole));
      }
    });
    thread_ = std::move(*t);
  }
  ~Mover() {
    s_->stop.store(true);
    thread_.thread().unpark();
    thread_.join();
  }
  Thread thread() const { return thread_.thread(); }

 private:
  struct State {
    SampleReader from;
    RingWriter to;
    std::optional<StreamResampler> rs;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<State> s_;
  JoinHandle thread_;
};

struct Path {
  const char* feed;  // the sink the virtual microphone hears
  const char* mic;
  std::uint32_t device_rate;
};

class RoundTrip : public ::testing::TestWithParam<Path> {};

// Deeper than the engine's default of 5 ms, so that a loaded test machine's scheduling delays
// do not turn into underruns; the ring's behaviour is the same at any depth.
constexpr std::uint32_t kTarget = 20;

}  // namespace

TEST_P(RoundTrip, ContentSurvivesSourcePumpRingAndSink) {
  const Path path = GetParam();
  auto dir = std::filesystem::temp_directory_path() / fmt::format("wj-roundtrip-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto src_path = dir / "in.wav", out_path = dir / "out.wav";

  // 0.3 s of silence, 2 s of a chord, 0.4 s of silence.
  const std::size_t lead = 14400, body = 96000;
  auto chord_48k = chord(48000, body);
  std::vector<std::int16_t> src(lead, 0);
  src.insert(src.end(), chord_48k.begin(), chord_48k.end());
  src.resize(src.size() + 19200, 0);
  write_wav(src_path, src, 48000);

  auto stats_a = std::make_shared<IoStats>();
  auto stats_b = std::make_shared<IoStats>();
  {
    // Second half: virtual microphone → ring B → WAV file.
    auto [ring_b_w, ring_b_r, ring_b_stats] = ring(kTarget);
    auto out = start_output(OutputSpec{OutputSpec::File{out_path, 48000, 1, 0}}, 64, std::move(ring_b_r),
                            std::nullopt, stats_b, nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(out) << to_string(out.error());
    auto [cap_b_w, cap_b_r] = spsc<std::int16_t>(48000);
    Mover mover_b(std::move(cap_b_r), std::move(ring_b_w), path.device_rate);
    auto mic = start_input(InputSpec{InputSpec::Device{DeviceId{path.mic}}}, 64, std::move(cap_b_w),
                           mover_b.thread(), stats_b, nullptr, nullptr);
    ASSERT_TRUE(mic) << to_string(mic.error());
    EXPECT_EQ((*mic)->rate, path.device_rate);

    // First half: WAV file → ring A → the microphone's feed sink.
    auto [ring_a_w, ring_a_r, ring_a_stats] = ring(kTarget);
    auto feed = start_output(OutputSpec{OutputSpec::Device{DeviceId{path.feed}}}, 64, std::move(ring_a_r),
                             std::nullopt, stats_a, nullptr, nullptr, std::nullopt);
    ASSERT_TRUE(feed) << to_string(feed.error());
    EXPECT_EQ((*feed)->rate, path.device_rate);
    auto [cap_a_w, cap_a_r] = spsc<std::int16_t>(48000);
    Mover mover_a(std::move(cap_a_r), std::move(ring_a_w), 48000);
    auto file = start_input(InputSpec{InputSpec::File{src_path, 0}}, 64, std::move(cap_a_w), mover_a.thread(),
                            stats_a, nullptr, nullptr);
    ASSERT_TRUE(file) << to_string(file.error());

    EXPECT_TRUE(eventually([&] { return stats_a->input_ended.load(); }, 60s));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(stats_a->output_lost.load());
    EXPECT_FALSE(stats_b->input_lost.load());
    EXPECT_EQ(stats_b->write_errors.load(), 0u);
  }  // everything halts here; the sink finishes its file

  SF_INFO si;
  auto got = read_wav(out_path, si);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(si.samplerate, 48000);
  ASSERT_EQ(si.channels, 1);
  ASSERT_GT(got.size(), body + lead);

  // Where the chord starts in the recording: the first 10 ms loud enough.
  const double chord_rms = rms(chord_48k);
  std::size_t onset = 0;
  for (std::size_t at = 0; at + 480 <= got.size(); at += 48) {
    if (rms(std::span<const std::int16_t>(got).subspan(at, 480)) > 0.3 * chord_rms) {
      onset = at;
      break;
    }
  }
  ASSERT_GT(onset, 0u);
  ASSERT_LE(onset + body, got.size() + 4800);

  // Compare in 20 ms pieces. Between pieces the ring may trim surplus with a short crossfade or
  // go back to priming after running dry, and the drift resampler may run up to 2000 ppm off
  // while it refills the ring: the alignment moves, so each piece finds its own lag. A sound
  // server that runs dry plays silence and everything after it comes that much later, so a piece
  // not found within 25 ms of where it was due is looked for within 250 ms. Within that reach the
  // chord comes near itself (a correlation of up to 0.96), so only a match as close as an
  // undisturbed piece's counts there.
  constexpr std::size_t kPiece = 960, kNear = 1200, kFar = 12000;
  std::vector<double> corrs;
  double got_energy = 0, want_energy = 0;
  std::size_t lag = onset;  // where the current piece starts in the recording; follows the shifts
  auto find = [&](std::span<const std::int16_t> want, std::size_t centre, std::size_t reach) {
    std::size_t from = centre > reach ? centre - reach : 0;
    auto m = best_lag(want, std::span<const std::int16_t>(got).subspan(from), 2 * reach, kPiece);
    m.lag += from;
    return m;
  };
  for (std::size_t piece = 1; piece + 1 < body / kPiece; ++piece) {
    auto want = std::span<const std::int16_t>(chord_48k).subspan(piece * kPiece, kPiece);
    std::size_t centre = lag + kPiece;
    if (centre + kNear + kPiece > got.size()) break;
    auto m = find(want, centre, kNear);
    if (m.corr <= 0.9) {
      if (auto far = find(want, centre, kFar); far.corr > 0.98) m = far;
    }
    corrs.push_back(m.corr);
    lag = m.corr > 0.9 ? m.lag : centre;
    double r = rms(std::span<const std::int16_t>(got).subspan(m.lag, kPiece));
    got_energy += r * r;
    want_energy += rms(want) * rms(want);
  }
  ASSERT_GE(corrs.size(), 80u);
  std::sort(corrs.begin(), corrs.end());
  SCOPED_TRACE(fmt::format("lowest {:.4f}, median {:.4f}", corrs.front(), corrs[corrs.size() / 2]));
  EXPECT_GT(corrs[corrs.size() / 2], 0.98);
  // Pieces that hold a crossfade or a stretch of priming silence correlate less; under load they can be many,
  // but most of the recording must match.
  EXPECT_GT(corrs[corrs.size() * 2 / 5], 0.9);
  EXPECT_NEAR(db(std::sqrt(got_energy / want_energy)), 0.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, RoundTrip,
                         ::testing::Values(Path{"mic_feed", "mic", 48000},
                                           Path{"mic_feed44", "mic44", 44100}),
                         [](const auto& info) { return fmt::format("at{}", info.param.device_rate); });
