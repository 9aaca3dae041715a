/*
 * Lists devices and runs audio streams over PulseAudio in two separate ways. Listing drives a
 * private main loop on the calling thread until three queries have ended or the deadline passes. A
 * stream owns a connection and a loop thread: opening and corking hold the loop lock and sleep in
 * short waits that state, completion and timer callbacks signal, while the read and write
 * callbacks cut the server's data into fixed blocks for the user's function. A failure during
 * opening is returned to the caller; one after it goes to the error callback.
 */
#include "wj_audio/pulse.hpp"

#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "wj_thread/alt_stack.hpp"

namespace wj_audio {
namespace {

thread_local bool t_in_callback = false;

struct CallbackScope {
  CallbackScope() noexcept { t_in_callback = true; }
  ~CallbackScope() { t_in_callback = false; }
};

std::string context_error(pa_context* c) {
  return pa_strerror(pa_context_errno(c));
}

// ---- listing on a private, non-threaded main loop ----

struct ListState {
  Listing listing;
  // Queries whose end has not been seen yet. The callbacks run inside dispatch on the listing
  // thread, so no lock is needed.
  int pending = 0;
  bool failed = false;
  std::string error;
};

DeviceDesc from_props(const char* name, const char* description, std::uint32_t index,
                      const pa_sample_spec& ss, pa_usec_t latency, pa_proplist* props) {
  DeviceDesc d;
  d.name = name ? name : "";
  d.description = description ? description : "";
  d.index = index;
  d.rate = ss.rate;
  d.channels = ss.channels;
  d.latency_usec = latency;
  if (props) {
    if (const char* bus = pa_proplist_gets(props, PA_PROP_DEVICE_BUS)) d.bus = bus;
  }
  return d;
}

// A null info means the query failed: the default names stay empty without failing the listing,
// and the query is counted off all the same.
void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
  auto* st = static_cast<ListState*>(ud);
  if (i) {
    st->listing.default_output = i->default_sink_name ? i->default_sink_name : "";
    st->listing.default_input = i->default_source_name ? i->default_source_name : "";
  }
  st->pending--;
}

// Called with eol 0 for each sink, then one last time with eol above 0 at the end of the list or
// below 0 on an error. That last call carries no sink, so it only counts the query off. on_source
// works the same way.
void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* ud) {
  auto* st = static_cast<ListState*>(ud);
  if (eol < 0) {
    st->failed = true;
    st->error = context_error(c);
  }
  if (eol != 0) {
    st->pending--;
    return;
  }
  auto d = from_props(i->name, i->description, i->index, i->sample_spec,
                      i->configured_latency ? i->configured_latency : i->latency, i->proplist);
  d.output = true;
  st->listing.outputs.push_back(std::move(d));
}

void on_source(pa_context* c, const pa_source_info* i, int eol, void* ud) {
  auto* st = static_cast<ListState*>(ud);
  if (eol < 0) {
    st->failed = true;
    st->error = context_error(c);
  }
  if (eol != 0) {
    st->pending--;
    return;
  }
  auto d = from_props(i->name, i->description, i->index, i->sample_spec,
                      i->configured_latency ? i->configured_latency : i->latency, i->proplist);
  d.output = false;
  d.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  st->listing.inputs.push_back(std::move(d));
}

}  // namespace

bool in_data_callback() noexcept {
  return t_in_callback;
}

tl::expected<Listing, std::string> list_devices(std::chrono::milliseconds timeout) {
  pa_mainloop* ml = pa_mainloop_new();
  if (!ml) return tl::make_unexpected(std::string("не удалось создать цикл событий"));
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "wj-media");
  if (!ctx) {
    pa_mainloop_free(ml);
    return tl::make_unexpected(std::string("не удалось создать контекст"));
  }
  ListState st;
  std::string error;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto iterate = [&]() -> bool {
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "сервер звука не ответил вовремя";
      return false;
    }
    // Polls for at most 20000 microseconds, so the deadline is looked at about every 20 ms even if
    // the server is silent.
    if (pa_mainloop_prepare(ml, 20000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) {
      error = "цикл событий остановлен";
      return false;
    }
    return true;
  };

  bool ok = pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  if (!ok) error = context_error(ctx);
  while (ok) {
    auto s = pa_context_get_state(ctx);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s)) {
      error = context_error(ctx);
      ok = false;
      break;
    }
    ok = iterate();
  }
  if (ok) {
    st.pending = 3;
    pa_operation* ops[3] = {
        pa_context_get_server_info(ctx, on_server_info, &st),
        pa_context_get_sink_info_list(ctx, on_sink, &st),
        pa_context_get_source_info_list(ctx, on_source, &st),
    };
    for (auto* op : ops) {
      if (op) {
        // Only our reference goes; the query runs on and its callback still fires.
        pa_operation_unref(op);
      } else {
        // A query that could not be sent has no callback to count it off, and the wait below would
        // last until the deadline.
        st.pending--;
        st.failed = true;
        st.error = context_error(ctx);
      }
    }
    while (ok && st.pending > 0) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
        error = context_error(ctx);
        ok = false;
        break;
      }
      ok = iterate();
    }
    if (ok && st.failed) {
      ok = false;
      error = st.error;
    }
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(ml);
  if (!ok) return tl::make_unexpected(error);

  for (auto& d : st.listing.outputs) d.is_default = d.name == st.listing.default_output;
  for (auto& d : st.listing.inputs) d.is_default = d.name == st.listing.default_input;
  return std::move(st.listing);
}

// ---- streams on a threaded main loop ----

// Opening and starting a stream wait at most this long for the server, as the listing does.
constexpr std::chrono::milliseconds kServerTimeout{3000};
constexpr const char* kNoAnswer = "сервер звука не ответил вовремя";

// State shared by the user's threads and the loop thread. PulseAudio runs its event callbacks with
// the loop lock held, so fields that change while the stream runs are guarded by that lock; the
// atomics are also used outside it. A null ml means there is nothing to close.
struct Stream::Impl {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  bool output = false;
  StreamConfig config;
  InputCallback on_input;
  OutputCallback on_output;
  ErrorCallback on_error;
  std::vector<float> block;  // one block of frames, allocated once
  std::size_t filled = 0;    // input: samples gathered towards the next block
  std::size_t block_samples = 0;
  std::atomic<bool> closing{false};
  bool running = false;  // opened: only now is a failure a lost device
  std::uint64_t granted_usec = 0;
  std::atomic<pid_t> loop_tid{0};
  pa_time_event* ticker = nullptr;
  bool error_sent = false;
  bool op_done = false;
  bool op_success = false;

  ~Impl() { close(); }

  void report(const std::string& text) {
    // Silent during teardown, after the first report, and before open has succeeded, when a
    // failure goes back as a return value.
    if (closing.load() || error_sent || !running) return;
    error_sent = true;
    if (on_error) on_error(text);
  }

  // Time to the first frame of the current block, from the server's timing data.
  std::chrono::nanoseconds latency() const {
    // Missing timing data or a negative value counts as zero delay. The data is kept fresh by the
    // timing flags that open passes.
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0 || negative) return {};
    return std::chrono::microseconds(usec);
  }

  void close() {
    if (!ml) return;
    // Set before waiting for the lock, so a state callback that runs meanwhile reports nothing.
    closing.store(true);
    pa_threaded_mainloop_lock(ml);
    if (ticker) {
      pa_threaded_mainloop_get_api(ml)->time_free(ticker);
      ticker = nullptr;
    }
    if (stream) {
      // Queued callbacks must not fire into a stream that is going away.
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    pa_threaded_mainloop_unlock(ml);
    // Stopping joins the loop thread, which needs the lock to finish, so the lock is released
    // first. A stream must not be destroyed from one of its own callbacks: the thread would wait
    // for itself.
    pa_threaded_mainloop_stop(ml);
    pa_threaded_mainloop_free(ml);
    ml = nullptr;
  }

  static void context_state(pa_context* c, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) self->report(context_error(c));
    pa_threaded_mainloop_signal(self->ml, 0);
  }

  static void stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      self->report(context_error(self->ctx));
    }
    pa_threaded_mainloop_signal(self->ml, 0);
  }

  // Fills the server's request with whole blocks and leaves the rest for a later request. With 64
  // mono frames a block is 256 bytes, so a request of 700 gives two blocks and leaves 188 bytes. A
  // block size of 0 would keep the loop from ending; open rejects it.
  static void write_cb(pa_stream* s, std::size_t nbytes, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    const std::size_t bytes = self->block_samples * sizeof(float);
    while (nbytes >= bytes) {
      void* dst = nullptr;
      std::size_t got = bytes;
      float* buf = self->block.data();
      // Writing straight into the memory the library offers saves a copy. If the offer is smaller
      // than a block, it is cancelled and our own buffer is used, which pa_stream_write copies
      // because no free function is given.
      if (pa_stream_begin_write(s, &dst, &got) == 0 && dst && got >= bytes) {
        buf = static_cast<float*>(dst);
      } else if (dst) {
        pa_stream_cancel_write(s);
      }
      auto ahead = self->latency();
      {
        CallbackScope scope;
        self->on_output(buf, self->block_samples, ahead);
      }
      if (pa_stream_write(s, buf, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
      nbytes -= bytes;
    }
  }

  // Gathers fragments of any size into blocks; a partial block waits in the buffer, with filled as
  // its length, for the next fragment. With 64 mono frames, a first fragment of 480 gives 7 blocks
  // and keeps 32 samples, which the first 32 of the next fragment complete.
  static void read_cb(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    for (;;) {
      const void* data = nullptr;
      std::size_t len = 0;
      // A length of 0 means an empty buffer, where there is nothing to drop. Null data with a
      // length is a gap: it becomes silence, so that later samples keep their place in time, and
      // must be dropped like data.
      if (pa_stream_peek(s, &data, &len) < 0 || len == 0) break;
      std::size_t samples = len / sizeof(float);
      const float* src = static_cast<const float*>(data);
      // Frames still buffered in the server after this fragment.
      auto base = self->latency();
      std::size_t done = 0;
      while (done < samples) {
        std::size_t take = std::min(samples - done, self->block_samples - self->filled);
        if (src) {
          std::memcpy(self->block.data() + self->filled, src + done, take * sizeof(float));
        } else {
          std::fill_n(self->block.data() + self->filled, take, 0.0f);  // a hole in the stream
        }
        self->filled += take;
        done += take;
        if (self->filled == self->block_samples) {
          self->filled = 0;
          // The block's first frame was captured a block plus what is still queued ago.
          std::size_t frames_after = (samples - done) / self->config.channels;
          // Counted back from the end of the fragment. For 64-frame blocks at 48000 Hz and a
          // 480-frame fragment, the first block has 416 frames after it, so (64 + 416) / 48000 =
          // 10 ms; the seventh has 32, giving 2 ms. The base is added to both.
          auto ago = base + std::chrono::nanoseconds(
                                (static_cast<std::uint64_t>(self->config.block_frames) + frames_after) *
                                1'000'000'000ull / self->config.rate);
          CallbackScope scope;
          self->on_input(self->block.data(), self->block_samples, ago);
        }
      }
      pa_stream_drop(s);
    }
  }

  // Wakes the waits below every 50 ms, so that they can give up on a server that stopped answering.
  static void tick_cb(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    pa_threaded_mainloop_signal(self->ml, 0);
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, 50'000);
    api->time_restart(e, &tv);
  }

  // One wait of the main loop (lock held); false once `deadline` has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Releases the lock while asleep and takes it back before returning. Any signal ends it, so
    // callers check their condition again in a loop.
    pa_threaded_mainloop_wait(ml);
    return true;
  }

  // Runs once on the loop thread: notes which thread the data callbacks run on.
  static void note_thread(pa_threaded_mainloop* m, void* ud) {
    static_cast<Impl*>(ud)->loop_tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    // This runs without the lock. Taking it means open is either asleep in its wait or has yet to
    // check loop_tid, so the signal cannot be lost.
    pa_threaded_mainloop_lock(m);
    pa_threaded_mainloop_signal(m, 0);
    pa_threaded_mainloop_unlock(m);
  }

  static void success_cb(pa_stream*, int success, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    self->op_done = true;
    self->op_success = success != 0;
    pa_threaded_mainloop_signal(self->ml, 0);
  }

  tl::expected<void, std::string> open(const DeviceDesc& device, const char* thread_name) {
    // Zero channels or rate would be divided by later, and PA_CHANNELS_MAX keeps the count within
    // the 8-bit field of the sample format below.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.rate == 0 ||
        config.block_frames == 0) {
      return tl::make_unexpected(fmt::format("неподдерживаемые параметры потока: {} кан., {} Гц, {} кадров",
                                             config.channels, config.rate, config.block_frames));
    }
    block_samples = static_cast<std::size_t>(config.block_frames) * config.channels;
    block.assign(block_samples, 0.0f);

    ml = pa_threaded_mainloop_new();
    if (!ml) return tl::make_unexpected(std::string("не удалось создать цикл событий"));
    pa_threaded_mainloop_set_name(ml, thread_name);
    ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "wj-media");
    if (!ctx) return tl::make_unexpected(std::string("не удалось создать контекст"));
    pa_context_set_state_callback(ctx, context_state, this);
    if (pa_threaded_mainloop_start(ml) < 0) {
      return tl::make_unexpected(std::string("не удалось запустить поток звука"));
    }
    pa_threaded_mainloop_lock(ml);
    // Queued under the lock: the loop thread must not run (and free) them before they are fully set up.
    // The loop's thread runs our real-time callbacks: it gets a signal stack like our own threads.
    pa_threaded_mainloop_once_unlocked(
        ml, [](pa_threaded_mainloop*, void*) { wj_thread::use_alt_signal_stack(); }, nullptr);
    pa_threaded_mainloop_once_unlocked(ml, note_thread, this);
    // Only unlocks: close frees what exists so far when Impl is destroyed, and it could not stop
    // the loop thread with the lock still held.
    auto fail = [&](std::string text) -> tl::expected<void, std::string> {
      pa_threaded_mainloop_unlock(ml);
      return tl::make_unexpected(std::move(text));
    };
    // One deadline covers all three waits below, so together they take about 3 seconds at worst,
    // not 3 for each.
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    {
      struct timeval tv;
      pa_gettimeofday(&tv);
      pa_timeval_add(&tv, 50'000);
      auto* api = pa_threaded_mainloop_get_api(ml);
      ticker = api->time_new(api, &tv, tick_cb, this);
    }
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fail(context_error(ctx));
    }
    for (;;) {
      auto s = pa_context_get_state(ctx);
      if (s == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(s)) return fail(context_error(ctx));
      if (!wait_until(deadline)) return fail(kNoAnswer);
    }
    // Makes thread_id() give a real id as soon as the stream is handed out.
    while (loop_tid.load() == 0) {
      if (!wait_until(deadline)) return fail(kNoAnswer);
    }

    pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, config.rate, static_cast<std::uint8_t>(config.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    stream = pa_stream_new(ctx, output ? "wj-media-output" : "wj-media-input", &ss, &map);
    if (!stream) return fail(context_error(ctx));
    pa_stream_set_state_callback(stream, stream_state, this);

    // The server works in larger periods than a 64-frame block; ask for at least 10 ms so that it
    // does not starve under load, and hand the data on in blocks.
    std::uint32_t frames = std::max(config.block_frames, config.rate / 100);
    // At 48000 Hz with 64-frame blocks: max(64, 480) = 480 frames, 10000 microseconds, 1920 bytes
    // for mono floats.
    auto bytes = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(frames) * 1'000'000ull / config.rate, &ss));
    pa_buffer_attr attr;
    // The largest 32-bit value leaves a field to the server. Below, only the field for the
    // stream's direction gets a size: the target fill for playback, the fragment size for capture.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.tlength = output ? bytes : static_cast<std::uint32_t>(-1);
    attr.fragsize = output ? static_cast<std::uint32_t>(-1) : bytes;
    // A stream must fail, not follow the server elsewhere, when its device goes away.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE |
                                                PA_STREAM_INTERPOLATE_TIMING);
    int rc;
    if (output) {
      pa_stream_set_write_callback(stream, write_cb, this);
      rc = pa_stream_connect_playback(stream, device.name.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      pa_stream_set_read_callback(stream, read_cb, this);
      rc = pa_stream_connect_record(stream, device.name.c_str(), &attr, flags);
    }
    if (rc < 0) return fail(context_error(ctx));
    for (;;) {
      auto s = pa_stream_get_state(stream);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return fail(context_error(ctx));
      if (!wait_until(deadline)) return fail(kNoAnswer);
    }
    // The server may grant another size than asked, so the real one is kept; without attributes
    // the value stays 0.
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(stream))
      granted_usec = pa_bytes_to_usec(output ? got->tlength : got->fragsize, &ss);
    running = true;
    pa_threaded_mainloop_unlock(ml);
    return {};
  }

  // Pauses or resumes and waits for the server's answer. Must not be called from a stream
  // callback: the loop thread would then wait for a signal that only it can deliver.
  tl::expected<void, std::string> cork(bool on) {
    pa_threaded_mainloop_lock(ml);
    op_done = false;
    op_success = false;
    if (!stream || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
      pa_threaded_mainloop_unlock(ml);
      return tl::make_unexpected(std::string("поток закрыт"));
    }
    pa_operation* op = pa_stream_cork(stream, on ? 1 : 0, success_cb, this);
    if (!op) {
      auto text = context_error(ctx);
      pa_threaded_mainloop_unlock(ml);
      return tl::make_unexpected(text);
    }
    const auto deadline = std::chrono::steady_clock::now() + kServerTimeout;
    bool late = false;
    // The second condition ends the wait when the operation is cancelled with the connection, in
    // which case success_cb does not come.
    while (!op_done && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!wait_until(deadline)) {
        late = true;
        // Keeps a late answer from setting the flags of the next cork.
        pa_operation_cancel(op);
        break;
      }
    }
    pa_operation_unref(op);
    bool ok = !late && op_done && op_success;
    std::string text = ok ? std::string() : late ? std::string(kNoAnswer) : context_error(ctx);
    pa_threaded_mainloop_unlock(ml);
    if (!ok) return tl::make_unexpected(text);
    return {};
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
Stream::~Stream() = default;

tl::expected<std::unique_ptr<Stream>, std::string> Stream::open_input(const DeviceDesc& device,
                                                                      StreamConfig config, InputCallback data,
                                                                      ErrorCallback error) {
  auto impl = std::make_unique<Impl>();
  impl->output = false;
  impl->config = config;
  // Must not be empty, as read_cb calls it unchecked; the error callback may be empty.
  impl->on_input = std::move(data);
  impl->on_error = std::move(error);
  if (auto r = impl->open(device, "wj-audio-in"); !r) return tl::make_unexpected(r.error());
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

tl::expected<std::unique_ptr<Stream>, std::string> Stream::open_output(const DeviceDesc& device,
                                                                       StreamConfig config,
                                                                       OutputCallback data,
                                                                       ErrorCallback error) {
  auto impl = std::make_unique<Impl>();
  impl->output = true;
  impl->config = config;
  impl->on_output = std::move(data);
  impl->on_error = std::move(error);
  if (auto r = impl->open(device, "wj-audio-out"); !r) return tl::make_unexpected(r.error());
  return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

std::chrono::microseconds Stream::buffer_latency() const {
  return std::chrono::microseconds(impl_->granted_usec);
}

pid_t Stream::thread_id() const {
  return impl_->loop_tid.load();
}

tl::expected<void, std::string> Stream::play() {
  // The stream is opened corked and stays silent until the first play, though an output's callback
  // may be asked to fill the buffer before that.
  return impl_->cork(false);
}
tl::expected<void, std::string> Stream::pause() {
  return impl_->cork(true);
}

}  // namespace wj_audio
