// WAV file sources and sinks on their own paced threads.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pulse_util.hpp"
#include "signal.hpp"
#include "wj_media/clock.hpp"
#include "wj_media/io.hpp"
#include "wj_media/log.hpp"

using namespace wj_media;
using namespace wj_media::test;
using namespace std::chrono_literals;

namespace {

// The directory name contains the process id, so test processes running side by side don't share
// files. Tests declare it before anything that opens a file in it, so it is destroyed last, and
// its destructor also runs when a failed ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() : path(std::filesystem::temp_directory_path() / fmt::format("wj-fileio-{}", ::getpid())) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The samples are interleaved, one per channel in turn. A failed ASSERT here returns only from
// this helper, and the calling test goes on.
void write_wav(const std::filesystem::path& p, const std::vector<std::int16_t>& interleaved, int rate,
               int channels) {
  SF_INFO si{};
  si.samplerate = rate;
  si.channels = channels;
  si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &si);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // This call counts single samples, not frames: 640 stereo frames are 1280 items.
  sf_write_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()));
  sf_close(f);
}

struct Source {
  SampleReader reader;
  std::shared_ptr<IoStats> stats = std::make_shared<IoStats>();
  // Three outcomes: an error, success with nothing to run (an empty input spec), or a running
  // source.
  tl::expected<std::optional<Running>, IoError> run;
};

// Starts a file source whose ring holds 200000 samples, over 4 s at 48 kHz, so a test can let it
// run, halt it and only then read everything that came.
Source start_file(const std::filesystem::path& p, std::shared_ptr<FrameTap> tap = nullptr,
                  std::uint32_t block = 64) {
  auto [w, r] = spsc<std::int16_t>(200000);
  Source s{std::move(r), std::make_shared<IoStats>(), {}};
  s.run = start_input(InputSpec{InputSpec::File{p, 0}}, block, std::move(w), current_thread(), s.stats,
                      std::move(tap), nullptr);
  return s;
}

// Records what the tap is told. The callbacks come while the test is running, so the vectors are
// touched under the mutex; sizes and times grow together, so index k means the same block in both.
struct Chunks : FrameTap {
  std::mutex m;
  std::vector<std::size_t> sizes;
  std::vector<std::uint64_t> times;
  void on_source(std::span<const std::int16_t> s, std::uint64_t t) override {
    std::lock_guard l(m);
    sizes.push_back(s.size());
    times.push_back(t);
  }
  std::vector<std::int16_t> played;
  void on_played(std::span<const std::int16_t> s, std::uint64_t) override {
    std::lock_guard l(m);
    played.insert(played.end(), s.begin(), s.end());
  }
};

}  // namespace

TEST(FileSource, DeliversChannelZeroInBlocksThenSilence) {
  TempDir dir;
  // Stereo: channel 0 counts up, channel 1 is constant.
  std::vector<std::int16_t> st;
  // Each sample of channel 0 has its own value, so a lost, repeated or swapped one shows, and a -5
  // would reveal channel 1 leaking in. 640 frames are exactly 10 blocks of 64.
  for (int i = 0; i < 640; ++i) {
    st.push_back(static_cast<std::int16_t>(i));
    st.push_back(-5);
  }
  write_wav(dir.path / "st.wav", st, 16000, 2);
  auto tap = std::make_shared<Chunks>();
  // Taken before the source starts, so it is a lower bound for the time of block 0.
  const std::uint64_t started = now_ns();
  auto s = start_file(dir.path / "st.wav", tap);
  ASSERT_TRUE(s.run) << to_string(s.run.error());
  ASSERT_TRUE(*s.run);
  EXPECT_EQ((*s.run)->rate, 16000u);
  EXPECT_FALSE((*s.run)->info);
  EXPECT_GT((*s.run)->delay_ms, 0.0);
  EXPECT_TRUE(eventually([&] { return s.stats->input_ended.load(); }));
  // One block more than the file holds: silence must follow the end without being asked for.
  EXPECT_TRUE(eventually([&] { return s.reader.available() >= 640 + 64; }));
  (*s.run)->halt();
  (*s.run)->halt();

  // Read after halt(): the equalities below hold only if no block is added between reading the
  // ring, the counter and the tap.
  std::vector<std::int16_t> got(s.reader.available());
  s.reader.pop(got);
  for (int i = 0; i < 640; ++i) ASSERT_EQ(got[i], i) << i;
  for (std::size_t i = 640; i < got.size(); ++i) ASSERT_EQ(got[i], 0) << i;
  // Silent blocks count like blocks from the file: 704 samples in the ring mean 11 chunks.
  EXPECT_EQ(s.stats->input_chunks.load(), got.size() / 64);
  std::lock_guard l(tap->m);
  EXPECT_EQ(tap->sizes.size(), got.size() / 64);
  EXPECT_TRUE(std::all_of(tap->sizes.begin(), tap->sizes.end(), [](auto n) { return n == 64; }));
  // Paced in real time, 4 ms per block at 16 kHz: a late thread catches up, but no block comes
  // before its time.
  ASSERT_GE(tap->times.size(), 10u);
  // Only the lower bound is checked. Block 10, the first silent one, may not come before 40 ms
  // after the start.
  for (std::size_t k = 0; k < tap->times.size(); ++k)
    ASSERT_GE(tap->times[k], started + k * 4'000'000) << "block " << k << " came early";
}

// 100 samples are one block of 64 and a rest of 36, too short for a second one.
TEST(FileSource, ShortFileGivesOneChunkAndEnds) {
  TempDir dir;
  write_wav(dir.path / "short.wav", std::vector<std::int16_t>(100, 300), 48000, 1);
  auto s = start_file(dir.path / "short.wav");
  ASSERT_TRUE(s.run);
  // Three chunks are the one from the file and at least two of silence, which covers the 128
  // samples required below.
  EXPECT_TRUE(eventually([&] { return s.stats->input_chunks.load() >= 3; }));
  (*s.run)->halt();
  EXPECT_TRUE(s.stats->input_ended.load());
  std::vector<std::int16_t> got(s.reader.available());
  s.reader.pop(got);
  ASSERT_GE(got.size(), 128u);
  // The trailing 36 samples never come: one whole block of 300s, then silence.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], 300);
  for (std::size_t i = 64; i < got.size(); ++i) EXPECT_EQ(got[i], 0);
}

// Each refused file must give a file error whose text begins with its path; the cases differ in
// the reason that follows.
TEST(FileSource, RefusedFiles) {
  TempDir dir;
  std::ofstream(dir.path / "text.wav") << "not audio at all, just words";
  write_wav(dir.path / "slow.wav", std::vector<std::int16_t>(4000, 1), 4000, 1);
  {
    SF_INFO si{};
    si.samplerate = 48000;
    si.channels = 1;
    // The audio itself is valid, so the refusal can rest only on the container format.
    si.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir.path / "a.aiff").c_str(), SFM_WRITE, &si);
    ASSERT_NE(f, nullptr);
    std::vector<std::int16_t> z(480, 0);
    sf_write_short(f, z.data(), 480);
    sf_close(f);
  }
  struct Case {
    std::filesystem::path path;
    std::string want;
  } cases[] = {
      {dir.path / "missing.wav", "No such file or directory"},
      {dir.path / "text.wav", ""},
      {dir.path / "a.aiff", "не WAV-файл"},
      // A rate the capture path cannot convert must not be sent as if it were 48 kHz.
      {dir.path / "slow.wav", "ресемплер 4000 -> 48000 Гц: частота вне 8–384 кГц"},
  };
  for (const auto& k : cases) {
    auto s = start_file(k.path);
    ASSERT_FALSE(s.run) << k.path;
    auto text = to_string(s.run.error());
    // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with the
    // expected words.
    EXPECT_EQ(text.rfind(fmt::format("файл {}: ", k.path.string()), 0), 0u) << text;
    EXPECT_NE(text.find(k.want), std::string::npos) << text;
    EXPECT_TRUE(std::holds_alternative<IoError::File>(s.run.error().v));
  }
  // A spec that names no input is no error: the call succeeds and there is nothing to halt.
  auto none = start_input(InputSpec{}, 64, spsc<std::int16_t>(10).first, Thread{},
                          std::make_shared<IoStats>(), nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(FileSink, WritesWhatTheRingPlays) {
  TempDir dir;
  // A ring with room for a late step or two of the feeding thread below.
  auto [w, r, stats] = ring(40);
  auto io = std::make_shared<IoStats>();
  auto tap = std::make_shared<Chunks>();
  // Channels 0 means mono.
  auto run = start_output(OutputSpec{OutputSpec::File{dir.path / "out.wav", 48000, 0, 0}}, 64, std::move(r),
                          std::nullopt, io, tap, nullptr, std::nullopt);
  ASSERT_TRUE(run) << to_string(run.error());
  // 88 samples at 48 per millisecond, about 1.83 ms.
  EXPECT_NEAR((*run)->delay_ms, 88.0 / 48.0, 1e-9);
  auto src = tone(1000, 48000, 48000, 0.25);
  // Steps of 10 ms on absolute deadlines, as a mixer would deliver them.
  auto t0 = std::chrono::steady_clock::now();
  // k starts at 1, so the first wait ends 10 ms after t0. A late step shortens the next sleep
  // instead of shifting all later ones, and an incomplete last step is not sent.
  for (std::size_t at = 0, k = 1; at + 480 <= src.size(); at += 480, ++k) {
    w.push(std::span<const std::int16_t>(src).subspan(at, 480));
    std::this_thread::sleep_until(t0 + k * 10ms);
  }
  (*run)->halt();
  // Over 300 blocks of 64 are more than 400 ms of sound, well above the 100 ms window needed
  // below.
  EXPECT_GT(io->output_chunks.load(), 300u);
  EXPECT_EQ(io->write_errors.load(), 0u);

  // Opened only after halt(), when the sink no longer writes and the header must match the data.
  SF_INFO si{};
  SNDFILE* f = sf_open((dir.path / "out.wav").c_str(), SFM_READ, &si);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(si.channels, 1);
  EXPECT_EQ(si.samplerate, 48000);
  EXPECT_EQ(static_cast<std::uint64_t>(si.frames), io->output_chunks.load() * 64);
  std::vector<std::int16_t> got(static_cast<std::size_t>(si.frames));
  sf_readf_short(f, got.data(), si.frames);
  sf_close(f);
  {
    std::lock_guard l(tap->m);
    // Compared sample by sample, so silence played during an underrun must be in the file too.
    EXPECT_EQ(tap->played, got) << "the file holds what was played";
  }
  // The tone at its level (converted with ×32767 on the way out). A busy machine may delay the
  // feeding thread into an underrun or a trimmed surplus: the loudest 100 ms are judged.
  double loudest = 0;
  // The 100 ms window moves in steps of 10 ms, so one undisturbed stretch anywhere is enough.
  for (std::size_t at = 0; at + 4800 <= got.size(); at += 480)
    loudest = std::max(loudest, rms(std::span<const std::int16_t>(got).subspan(at, 4800)));
  EXPECT_NEAR(db(loudest / rms(std::span<const std::int16_t>(src).first(4800))), 0.0, 0.5);
}

TEST(FileSink, WriteFailuresAreCountedAndLogged) {
  TempDir dir;
  std::mutex m;
  std::vector<std::string> logged;
  // The receiver holds references to the local mutex and vector, so it is removed below before
  // they go out of scope.
  log::set_receiver([&](log::Level level, std::string_view, std::string_view msg) {
    if (level == log::Level::Error) {
      std::lock_guard l(m);
      logged.emplace_back(msg);
    }
  });
  // Files of this process may not grow past 64 KiB for a while: writes beyond fail.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  auto [w, r, stats] = ring(5);
  auto io = std::make_shared<IoStats>();
  auto path = dir.path / "big.wav";
  // Nothing is pushed into the ring: the blocks the sink writes without input are enough to reach
  // the limit.
  auto run = start_output(OutputSpec{OutputSpec::File{path, 48000, 2, 0}}, 1024, std::move(r), std::nullopt,
                          io, nullptr, nullptr, std::nullopt);
  ASSERT_TRUE(run);
  // With three failures, one message per block would put a second failure message where the total
  // is expected.
  EXPECT_TRUE(eventually([&] { return io->write_errors.load() >= 3; }));
  (*run)->halt();
  // Lifted only after halt(), so the whole life of the sink lies under the limit and the error
  // count is final.
  setrlimit(RLIMIT_FSIZE, &old);
  log::set_receiver(nullptr);

  std::lock_guard l(m);
  ASSERT_GE(logged.size(), 2u);
  // One message when writing starts failing (not one per block), one total at the end.
  EXPECT_EQ(logged.front().rfind(fmt::format("wj-media: файл {}: запись не удалась", path.string()), 0), 0u)
      << logged.front();
  EXPECT_EQ(logged[1],
            fmt::format("wj-media: файл {}: не записано блоков: {}", path.string(), io->write_errors.load()));
}
