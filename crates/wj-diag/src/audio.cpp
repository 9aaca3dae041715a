/*
 * Lists the sound server's input and output devices through PulseAudio's asynchronous client API.
 * devices takes one raw listing from query, and list then turns its sources into inputs and its
 * sinks into outputs. query runs a main loop of its own on the calling thread: it connects, starts
 * three requests and turns the loop until the callbacks have counted them off in a shared Query. A
 * single deadline covers the connection and the requests, so the caller may be blocked for about
 * five seconds.
 */
#include "wj_diag/audio.hpp"

#include <algorithm>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include "total_order.hpp"
#include "wj_proto/utf8.hpp"

namespace wj_diag::audio {
namespace imp {
namespace {

constexpr std::size_t name_limit = 255;  // bytes of UTF-8 a device name may take
constexpr std::chrono::milliseconds query_timeout{5000};

// Reached by the callbacks through their user pointer. pending counts the requests still running
// and ends the wait at zero; failed voids the whole listing.
struct Query {
  Listing listing;
  int pending = 0;
  bool failed = false;
};

RawDevice raw_device(const char* name, const char* description, const pa_sample_spec& spec) {
  RawDevice d;
  // The server's strings are valid only during the callback, so they are copied here.
  d.id = name ? name : "";
  if (description) d.description = std::string(description);
  d.channels = spec.channels;
  d.rate = spec.rate;
  return d;
}

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* q = static_cast<Query*>(user);
  if (info) {
    if (info->default_sink_name) q->listing.default_sink = info->default_sink_name;
    if (info->default_source_name) q->listing.default_source = info->default_source_name;
  }
  --q->pending;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  // A non-zero eol marks the last call of this request, at the end of the list or on an error, and
  // info must not be read then.
  if (eol != 0) {
    --q->pending;
    return;
  }
  q->listing.sinks.push_back(raw_device(info->name, info->description, info->sample_spec));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (eol != 0) {
    --q->pending;
    return;
  }
  RawDevice d = raw_device(info->name, info->description, info->sample_spec);
  d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  q->listing.sources.push_back(std::move(d));
}

// One turn of the loop, waiting at most until the deadline; false once it has passed.
bool turn(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline) {
  // Worked out afresh on each turn, so a stream of small events cannot stretch the wait past the
  // deadline.
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // The timeout is in microseconds: five seconds are 5,000,000, and an int holds about 35 minutes.
  if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
  if (pa_mainloop_poll(loop) < 0) return false;
  return pa_mainloop_dispatch(loop) >= 0;
}

}  // namespace

std::optional<Listing> query(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return std::nullopt;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "wj-diag");
  Query q;
  bool ready = false;
  // The flag keeps a mere query from starting a sound server where none is running.
  if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    for (;;) {
      const auto state = pa_context_get_state(ctx);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state) || !turn(loop, deadline)) break;
    }
  }
  if (ready) {
    pa_operation* ops[] = {pa_context_get_server_info(ctx, on_server, &q),
                           pa_context_get_sink_info_list(ctx, on_sink, &q),
                           pa_context_get_source_info_list(ctx, on_source, &q)};
    for (pa_operation* op : ops) {
      if (op) {
        // Counting after the request was started is fine, because callbacks run only when turn
        // dispatches the loop.
        ++q.pending;
        pa_operation_unref(op);
      } else {
        q.failed = true;
      }
    }
    while (q.pending > 0) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) || !turn(loop, deadline)) {
        q.failed = true;
        break;
      }
    }
  }
  // The context goes before the loop whose API it uses, and q is still alive here, so no callback
  // can meet a dead pointer.
  if (ctx) {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
  }
  pa_mainloop_free(loop);
  if (!ready || q.failed) return std::nullopt;
  return std::move(q.listing);
}

std::vector<AudioDevice> list(const std::vector<RawDevice>& raw, const std::optional<std::string>& default_id,
                              bool inputs) {
  std::vector<AudioDevice> out;
  for (const RawDevice& d : raw) {
    if (d.channels == 0 || (inputs && d.monitor)) continue;
    AudioDevice device;
    // The length is measured on the raw bytes, before invalid ones are replaced. A missing, empty
    // or overlong description gives "?".
    device.name = d.description && !d.description->empty() && d.description->size() <= name_limit
                      ? wj_proto::utf8_lossy(*d.description)
                      : "?";
    // Compared by the server's id, since descriptions may repeat. When the default source is a
    // monitor, no input is marked.
    device.is_default = default_id && *default_id == d.id;
    device.channels = d.channels;
    device.sample_rate = d.rate;
    // The server runs each device at one rate and converts every stream to it.
    if (d.rate > 0) device.sample_rates = rate_list({static_cast<double>(d.rate)});
    out.push_back(std::move(device));
  }
  return out;
}

std::vector<double> rate_list(std::vector<double> values) {
  // Sorting puts equal rates side by side, so comparing with the last kept one is enough: 48000,
  // 44100, 48000 gives 44100, 48000.
  std::stable_sort(values.begin(), values.end(), total_order_less);
  std::vector<double> out;
  for (double v : values)
    if (out.empty() || !(out.back() == v)) out.push_back(v);
  return out;
}

}  // namespace imp

AudioInfo devices() {
  AudioInfo info;
  auto listing = imp::query(imp::query_timeout);
  if (!listing) return info;
  info.inputs = imp::list(listing->sources, listing->default_source, true);
  info.outputs = imp::list(listing->sinks, listing->default_sink, false);
  return info;
}

}  // namespace wj_diag::audio
