#include "wj_media/resample.hpp"

#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <fmt/format.h>

namespace wj_media {

void detail::SoxrDelete::operator()(soxr* s) const noexcept {
  soxr_delete(s);
}

void detail::SrcDelete::operator()(SRC_STATE_tag* s) const noexcept {
  src_delete(s);
}

std::string to_string(const ResampleError& e) {
  return fmt::format("ресемплер {} -> {} Гц: {}", e.in_rate, e.out_rate, e.message);
}

std::int16_t f32_to_i16_round(float x) noexcept {
  double v = std::round(static_cast<double>(x) * 32768.0);  // halves away from zero
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

namespace {

constexpr const char* kRangeText = "частота вне 8–384 кГц";

bool rate_ok(std::uint32_t r) {
  return r >= kMinRate && r <= kMaxRate;
}

const soxr_io_spec_t kIo = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);

// Fixed ratio: the FFT engine with small transform blocks, so that output comes in small bursts.
tl::expected<detail::SoxrPtr, std::string> make_fixed(std::uint32_t in, std::uint32_t out) {
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  rt.log2_min_dft_size = 8;
  rt.log2_large_dft_size = 10;
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(in, out, 1, &err, &kIo, &q, &rt);
  if (err || !s) {
    if (s) soxr_delete(s);
    return tl::make_unexpected(std::string(err ? err : "soxr_create"));
  }
  return detail::SoxrPtr(s);
}

// The drift converter: libsamplerate's fastest sinc interpolator (80 % of the band kept, 97 dB).
// Its only delay is its filter's half length, some 20 samples; libsoxr's variable-rate engine held
// 240 samples (5 ms) back on top of its filter.
tl::expected<detail::SrcPtr, std::string> make_variable() {
  int err = 0;
  SRC_STATE* s = src_new(SRC_SINC_FASTEST, 1, &err);
  if (!s) return tl::make_unexpected(std::string(src_strerror(err)));
  return detail::SrcPtr(s);
}

// Runs all of `in` through the drift converter at `ratio` (output rate / input rate), appending to
// out[len..cap). Returns false on an error. Never allocates.
bool run_src(SRC_STATE* s, const float* in, std::size_t n, float* out, std::size_t& len, std::size_t cap,
             double ratio) {
  std::size_t used = 0;
  for (int guard = 0; guard < 64; ++guard) {
    SRC_DATA d{};
    d.data_in = in + used;
    d.input_frames = static_cast<long>(n - used);
    d.data_out = out + len;
    d.output_frames = static_cast<long>(cap - len);
    d.src_ratio = ratio;
    if (src_process(s, &d) != 0) return false;
    used += static_cast<std::size_t>(d.input_frames_used);
    len += static_cast<std::size_t>(d.output_frames_gen);
    if (used >= n || (d.input_frames_used == 0 && d.output_frames_gen == 0) || len == cap) break;
  }
  return true;
}

// Runs all of `in` through the converter, appending to out[len..cap). Returns false on an error.
bool run(soxr* s, const float* in, std::size_t n, float* out, std::size_t& len, std::size_t cap) {
  std::size_t used = 0;
  for (int guard = 0; guard < 64; ++guard) {
    std::size_t idone = 0, odone = 0;
    soxr_error_t err = soxr_process(s, in + used, n - used, &idone, out + len, cap - len, &odone);
    if (err) return false;
    used += idone;
    len += odone;
    if (used >= n || (idone == 0 && odone == 0) || len == cap) break;
  }
  return true;
}

}  // namespace

// ---- StreamResampler ----

tl::expected<StreamResampler, ResampleError> StreamResampler::create(std::uint32_t in_rate,
                                                                     std::uint32_t out_rate) {
  if (!rate_ok(in_rate) || !rate_ok(out_rate)) {
    return tl::make_unexpected(ResampleError{kRangeText, in_rate, out_rate});
  }
  // An input chunk near out/300 samples, in whole blocks of the reduced rate ratio. Odd rates
  // (47999, 44101 Hz) reduce to blocks of a whole second: their chunk stays near out/300 samples
  // instead, and the output per chunk varies by one sample (kept exact by a remainder).
  std::uint32_t g = std::gcd(in_rate, out_rate);
  std::size_t in_block = in_rate / g;
  double wanted = static_cast<double>(out_rate / 300);
  auto blocks = static_cast<std::size_t>(std::max(1.0, std::round(wanted / in_block)));
  std::size_t in_chunk = blocks * in_block;
  if (in_chunk > in_rate / 50) in_chunk = std::max<std::size_t>(1, in_rate / 300);

  StreamResampler r;
  auto s = make_fixed(in_rate, out_rate);
  if (!s) return tl::make_unexpected(ResampleError{s.error(), in_rate, out_rate});
  r.soxr_ = std::move(*s);
  r.in_rate_ = in_rate;
  r.out_rate_ = out_rate;
  r.in_.assign(in_chunk, 0.0f);
  r.out_i16_.assign((in_chunk * out_rate + in_rate - 1) / in_rate, 0);

  // The converter releases output in bursts; find, on a spare one, how far it falls behind
  // chunk by chunk, and start with that much silence so that every chunk comes out whole.
  auto probe = make_fixed(in_rate, out_rate);
  if (!probe) return tl::make_unexpected(ResampleError{probe.error(), in_rate, out_rate});
  std::size_t cap = r.out_i16_.size() * 64 + 65536;
  std::vector<float> sink(cap);
  std::size_t produced = 0, expected = 0, shortfall = 0;
  std::uint64_t rem = 0;
  for (int k = 0; k < 48; ++k) {
    std::size_t len = 0;
    run(probe->get(), r.in_.data(), r.in_.size(), sink.data(), len, cap);
    produced += len;
    expected += r.next_out(rem);
    if (expected > produced) shortfall = std::max(shortfall, expected - produced);
  }
  r.fifo_.assign(shortfall + cap, 0.0f);
  r.fifo_len_ = shortfall;
  return r;
}

std::size_t StreamResampler::next_out(std::uint64_t& rem) const {
  std::uint64_t total = rem + static_cast<std::uint64_t>(in_.size()) * out_rate_;
  rem = total % in_rate_;
  return static_cast<std::size_t>(total / in_rate_);
}

std::span<const std::int16_t> StreamResampler::run_chunk() {
  const std::size_t chunk = next_out(rem_);
  std::size_t len = fifo_len_;
  if (!run(soxr_.get(), in_.data(), in_.size(), fifo_.data(), len, fifo_.size())) {
    std::fill(out_i16_.begin(), out_i16_.end(), std::int16_t{0});
    return {out_i16_.data(), chunk};
  }
  fifo_len_ = len;
  std::size_t take = std::min(chunk, fifo_len_);
  for (std::size_t i = 0; i < take; ++i) out_i16_[i] = f32_to_i16_round(fifo_[i]);
  std::fill(out_i16_.begin() + static_cast<std::ptrdiff_t>(take),
            out_i16_.begin() + static_cast<std::ptrdiff_t>(chunk), std::int16_t{0});
  std::memmove(fifo_.data(), fifo_.data() + take, (fifo_len_ - take) * sizeof(float));
  fifo_len_ -= take;
  return {out_i16_.data(), chunk};
}

// ---- DriftResampler ----

tl::expected<DriftResampler, ResampleError> DriftResampler::create(std::uint32_t in_rate,
                                                                   std::uint32_t out_rate) {
  if (!rate_ok(out_rate) || in_rate == 0) {
    return tl::make_unexpected(ResampleError{kRangeText, in_rate, out_rate});
  }
  DriftResampler r;
  auto s = make_variable();
  if (!s) return tl::make_unexpected(ResampleError{s.error(), in_rate, out_rate});
  r.src_ = std::move(*s);
  r.out_rate_ = out_rate;
  const std::size_t chunk = out_rate / 1000;
  r.base_ratio_ = static_cast<double>(out_rate) / in_rate;
  r.ratio_ = r.base_ratio_;
  r.staging_.assign(static_cast<std::size_t>(std::ceil(chunk / (r.base_ratio_ / kMaxRelative))) + 146, 0.0f);
  r.out_f32_.assign(chunk, 0.0f);
  r.out_i16_.assign(chunk, 0);
  r.max_ramp_step_ = static_cast<double>(chunk) * 2000.0 / out_rate;
  r.chunks_per_second_ = static_cast<double>(out_rate) / chunk;

  // How far the converter falls behind chunk by chunk (its filter's look-ahead), measured on a
  // spare one fed the same way; the output queue starts with that much silence, and no more.
  auto probe = make_variable();
  if (!probe) return tl::make_unexpected(ResampleError{probe.error(), in_rate, out_rate});
  const std::size_t cap = chunk * 4 + r.staging_.size() * 2;
  std::vector<float> sink(cap);
  double phase = 0;
  std::size_t produced = 0, expected = 0, shortfall = 0;
  for (int k = 0; k < 400; ++k) {
    double want = phase + chunk / r.ratio_;
    auto need = std::min(static_cast<std::size_t>(want), r.staging_.size());
    phase = want - static_cast<double>(need);
    std::size_t len = 0;
    run_src(probe->get(), r.staging_.data(), need, sink.data(), len, cap, r.ratio_);
    produced += len;
    expected += chunk;
    if (expected > produced) shortfall = std::max(shortfall, expected - produced);
  }
  // Input is planned from the ratio alone, so the converter's output keeps pace with it and the
  // queue stays near this level; the converter's own delay moves by a fraction of a sample when
  // the ratio changes, which the extra two samples cover.
  r.fifo_.assign(shortfall + 2 + cap, 0.0f);
  r.fifo_len_ = shortfall + 2;
  r.plan_next();
  return r;
}

void DriftResampler::plan_next() noexcept {
  const double chunk = static_cast<double>(out_i16_.size());
  double want = phase_ + chunk / ratio_;
  auto need = static_cast<std::int64_t>(want);
  phase_ = want - static_cast<double>(need);
  need_ = std::min(static_cast<std::size_t>(std::max<std::int64_t>(need, 0)), staging_.size());
}

std::span<const std::int16_t> DriftResampler::process(std::span<const std::int16_t> input) noexcept {
  const std::size_t chunk = out_i16_.size();
  const std::size_t m = std::min(input.size(), staging_.size());
  for (std::size_t i = 0; i < m; ++i) staging_[i] = i16_to_f32(input[i]);
  std::size_t len = fifo_len_;
  if (run_src(src_.get(), staging_.data(), m, fifo_.data(), len, fifo_.size(), ratio_)) {
    fifo_len_ = len;
    std::size_t take = std::min(chunk, fifo_len_);
    for (std::size_t i = 0; i < take; ++i) out_i16_[i] = f32_to_i16_round(fifo_[i]);
    std::fill(out_i16_.begin() + static_cast<std::ptrdiff_t>(take), out_i16_.end(), std::int16_t{0});
    std::memmove(fifo_.data(), fifo_.data() + take, (fifo_len_ - take) * sizeof(float));
    fifo_len_ -= take;
  } else {
    std::fill(out_i16_.begin(), out_i16_.end(), std::int16_t{0});
  }

  double d = std::clamp(target_ - current_, -ramp_step_, ramp_step_);
  if (d != 0) {
    current_ += d;
    double next = base_ratio_ * (1.0 + current_ * 1e-6);
    double rel = next / base_ratio_;
    if (rel >= 1.0 / kMaxRelative && rel <= kMaxRelative) {
      ratio_ = next;  // the converter glides to it over the next chunk
    }
  }
  plan_next();
  return out_i16_;
}

void DriftResampler::steer(std::int32_t drift) noexcept {
  const double x = drift;
  const double c = std::clamp(x, -96.0, 96.0);
  integral_ = std::clamp(integral_ - 0.2 * c, -2000.0, 2000.0);
  double overshoot = std::fabs(x) <= 96.0 ? 0.0 : 10.0 * (x - 96.0 * (x > 0 ? 1.0 : -1.0));
  target_ = std::clamp(integral_ - 4.0 * x - overshoot, -2000.0, 2000.0);
  ramp_step_ = std::min(std::fabs(target_ - current_) / (0.1 * chunks_per_second_), max_ramp_step_);
}

}  // namespace wj_media
