// Proves that the capture and playback callbacks allocate nothing: every allocation of this
// program is counted while a real-time data callback of the audio layer runs (or while this
// thread drives a pump by hand). Runs against the private sound server of
// tests/env/with-pulse.sh.
#include <gtest/gtest.h>
#include <execinfo.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "pulse_util.hpp"
#include "signal.hpp"
#include "wj_media/io.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<long> g_in_callback{0};
thread_local bool t_watch = false;

// The first few offending call stacks, printed when the test fails.
thread_local bool t_busy = false;
void* g_frames[8][16];
int g_nframes[8];

inline void note() {
  if (t_busy || !(t_watch || wj_audio::in_data_callback())) return;
  long k = g_in_callback.fetch_add(1, std::memory_order_relaxed);
  if (k < 8) {
    t_busy = true;
    g_nframes[k] = backtrace(g_frames[k], 16);
    t_busy = false;
  }
}

void print_stacks() {
  for (long k = 0; k < 8 && k < g_in_callback.load(); ++k) {
    std::fprintf(stderr, "allocation %ld:\n", k);
    backtrace_symbols_fd(g_frames[k], g_nframes[k], 2);
  }
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  note();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  note();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  note();
  return __libc_realloc(p, n);
}
void* memalign(size_t al, size_t n) {
  note();
  return __libc_memalign(al, n);
}
void* aligned_alloc(size_t al, size_t n) {
  note();
  return __libc_memalign(al, n);
}
int posix_memalign(void** out, size_t al, size_t n) {
  note();
  void* p = __libc_memalign(al, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  __libc_free(p);
}
}

using namespace wj_media;
using namespace std::chrono_literals;

TEST(Callbacks, AllocateNothing) {
  // backtrace() loads its unwinder on first use: do that here, not inside malloc.
  void* warm[4];
  backtrace(warm, 4);
  // Sanity: the counter sees an allocation made while watching.
  t_watch = true;
  void* volatile p = std::malloc(16);
  t_watch = false;
  std::free(p);
  ASSERT_EQ(g_in_callback.exchange(0), 1);

  auto stats = std::make_shared<IoStats>();
  auto probe_state = std::make_shared<ProbeState>();
  auto tap_maker = [](std::uint32_t rate) -> std::optional<TapWriter> {
    auto [w, r] = tap(rate);
    static std::vector<TapReader> keep;  // readers stay alive for the test's life
    keep.push_back(std::move(r));
    return std::move(w);
  };

  // Output at 44.1 kHz with every optional part switched on: far end, tap and probe click.
  auto [ring_w, ring_r, ring_stats] = ring(5);
  auto [far_w, far_r] = spsc<std::int16_t>(48000);
  auto out = start_output(OutputSpec{OutputSpec::Device{DeviceId{"headphones"}}}, 64, std::move(ring_r),
                          std::move(far_w), stats, nullptr, tap_maker,
                          EmitterSettings{ProbeSettings{-20, 300, 0}, probe_state});
  ASSERT_TRUE(out) << to_string(out.error());
  auto [cap_w, cap_r] = spsc<std::int16_t>(48000);
  auto in = start_input(InputSpec{InputSpec::Device{DeviceId{"mic44"}}}, 64, std::move(cap_w),
                        current_thread(), stats, nullptr, tap_maker);
  ASSERT_TRUE(in) << to_string(in.error());

  // Feed the ring for a second so that the playback pump primes, trims, steers and underruns.
  auto step = test::tone(440, 48000, 480, 0.3);
  for (int i = 0; i < 100; ++i) {
    if (i % 30 != 29) ring_w.push(step);  // a gap now and then runs the ring dry
    std::vector<std::int16_t> sink(cap_r.available());
    cap_r.pop(sink);
    std::vector<std::int16_t> far(far_r.available());
    far_r.pop(far);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(test::eventually([&] { return stats->input_chunks.load() > 200; }));
  EXPECT_GT(stats->output_chunks.load(), 200u);
  EXPECT_GT(probe_state->clicks.load(), 0u);
  EXPECT_GT(ring_stats.underruns(), 0u);
  (*in)->halt();
  (*out)->halt();
  EXPECT_EQ(g_in_callback.load(), 0) << "allocations inside the audio callbacks";
  if (g_in_callback.load() != 0) print_stacks();

  // The same pumps driven by hand, through every size of buffer a device may hand over.
  auto [w2, r2, s2] = ring(5);
  auto pump = OutPump::create(std::move(r2), 48000, std::nullopt, tap_maker(48000),
                              EmitterSettings{ProbeSettings{0, 300, 10}, probe_state});
  ASSERT_TRUE(pump);
  auto [cw, cr] = spsc<std::int16_t>(100);
  InPump inpump(std::move(cw), current_thread(), stats, tap_maker(48000));
  std::vector<float> buf(4096 * 6, 0.1f);
  std::vector<std::int16_t> chunk(64, 100);
  t_watch = true;
  for (std::size_t frames : {1u, 64u, 441u, 1024u, 4096u}) {
    for (std::size_t ch : {1u, 2u, 6u}) {
      w2.push(step);
      w2.push(step);
      pump->fill_f32(std::span<float>(buf).first(frames * ch), ch, 0);
      inpump.push_f32(std::span<const float>(buf).first(frames * ch), ch, 0, 48000);
      inpump.push_i16(chunk, 0);
    }
  }
  t_watch = false;
  EXPECT_EQ(g_in_callback.load(), 0);
  if (g_in_callback.load() != 0) print_stacks();
}
