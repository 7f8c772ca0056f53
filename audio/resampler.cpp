#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <numeric>

#include "audio/resampler_kernels.h"
#include "vocoder/portable_math.h"
#include "vocoder/portable_math_arrays.h"

namespace audio {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Stopband attenuation the Kaiser window is made for; its passband ripple is as small.
constexpr double kAttenuationDb = 100.0;
// The transition band's width as a share of the lower rate: at 44.1 kHz, 20 kHz to
// 22.05 kHz. The passband ends at 20 kHz at most: a higher lower rate only gets a wider
// transition and a shorter filter.
constexpr double kTransitionShare = 0.0465;
constexpr double kPassbandLimitHz = 20000.0;

}  // namespace

// By its power series: only additions, multiplications and divisions, so the same bits
// everywhere.
double BesselI0(double x) {
  double sum = 1.0, term = 1.0;
  const double half = x / 2.0;
  for (int k = 1; k < 500; ++k) {
    const double ratio = half / k;
    term = term * ratio * ratio;
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

std::unique_ptr<Resampler> Resampler::Create(int32_t inRate, int32_t outRate) {
  if (inRate < 1 || outRate < 1 || inRate > 1000000 || outRate > 1000000) return nullptr;
  std::unique_ptr<Resampler> r(new (std::nothrow) Resampler());
  if (!r) return nullptr;
  r->inRate_ = inRate;
  r->outRate_ = outRate;
  const int64_t g = std::gcd(int64_t{inRate}, int64_t{outRate});
  r->up_ = outRate / g;
  r->down_ = inRate / g;
  r->exact_ = r->up_ <= kMaxExactPhases;
  r->rows_ = r->exact_ ? r->up_ : kInterpolatedPhases + 1;

  const double low = inRate < outRate ? inRate : outRate;
  const double stopHz = low / 2.0;
  double passHz = low * (0.5 - kTransitionShare);
  if (passHz > kPassbandLimitHz) passHz = kPassbandLimitHz;
  const double transition = (stopHz - passHz) / inRate;  // cycles per input sample
  const double cutoff = (stopHz + passHz) / 2.0 / inRate;
  // Kaiser's estimates of the length and shape for the attenuation asked.
  const double beta = 0.1102 * (kAttenuationDb - 8.7);
  int32_t taps =
      static_cast<int32_t>(std::ceil((kAttenuationDb - 7.95) / (2.285 * 2.0 * kPi * transition)));
  // A multiple of four: the filter sums in four lanes.
  taps += (4 - taps % 4) % 4;
  r->taps_ = taps;
  r->dot_ = vocoder::portable_math_arrays::Avx2Available() ? resampler_kernels::DotAvx2
                                                            : resampler_kernels::DotBaseline;

  try {
    r->table_.assign(static_cast<size_t>(r->rows_) * taps, 0.0);
    r->history_.assign(static_cast<size_t>(taps) * 2, 0.0);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  // Row j serves the output that lies `fraction` of an input sample past the newest
  // input; its tap m weighs the input taps - 1 - m samples before the newest, at a
  // distance from the filter's centre (taps / 2 samples back) of u.
  const double centre = taps / 2.0;
  const double windowScale = 1.0 / BesselI0(beta);
  for (int64_t j = 0; j < r->rows_; ++j) {
    const double fraction =
        r->exact_ ? static_cast<double>(j) / r->up_ : static_cast<double>(j) / kInterpolatedPhases;
    double *row = &r->table_[static_cast<size_t>(j) * taps];
    double sum = 0.0;
    for (int32_t m = 0; m < taps; ++m) {
      const double u = (taps - 1 - m) + fraction - centre;
      const double edge = u / centre;
      double value = 0.0;
      if (edge > -1.0 && edge < 1.0) {
        const double x = 2.0 * cutoff * u;
        const double sinc = x == 0.0 ? 1.0 : vocoder::Sin(kPi * x) / (kPi * x);
        value = 2.0 * cutoff * sinc * BesselI0(beta * std::sqrt(1.0 - edge * edge)) * windowScale;
      }
      row[m] = value;
      sum += value;
    }
    // Each row passes a constant unchanged, so the gain does not ripple with the phase.
    for (int32_t m = 0; m < taps; ++m) row[m] /= sum;
  }
  r->Reset();
  return r;
}

void Resampler::Reset() { Reset(0, 0); }

void Resampler::Reset(int64_t phase, int64_t prime) {
  std::fill(history_.begin(), history_.end(), 0.0);
  writeAt_ = 0;
  phase_ = ((phase % up_) + up_) % up_;
  pending_ = 1 + (prime > 0 ? prime : 0);
}

int32_t Resampler::LatencyOutput() const {
  return static_cast<int32_t>((int64_t{taps_ / 2} * outRate_ * 2 + inRate_) / (2 * int64_t{inRate_}));
}

size_t Resampler::OutputFor(size_t inCount) const {
  const int64_t count = static_cast<int64_t>(inCount);
  if (count < pending_) return 0;
  const int64_t beyond = count - pending_;  // inputs past the one the next output waits for
  return static_cast<size_t>(((beyond + 1) * up_ - phase_ + down_ - 1) / down_);
}

size_t Resampler::InputFor(size_t outCount) const {
  if (outCount == 0) return 0;
  const int64_t last = static_cast<int64_t>(outCount) - 1;
  return static_cast<size_t>(pending_ + (phase_ + last * down_) / up_);
}

double resampler_kernels::DotBaseline(const double *window, const double *row, int32_t taps) {
  return DotLoop(window, row, taps);
}

// The output due now, from the window of the last taps_ inputs.
double Resampler::Filter() const {
  const double *window = &history_[static_cast<size_t>(writeAt_)];
  auto dot = [&](int64_t rowIndex) { return dot_(window, &table_[static_cast<size_t>(rowIndex) * taps_], taps_); };
  if (exact_) return dot(phase_);
  const int64_t scaled = phase_ * kInterpolatedPhases;
  const int64_t rowIndex = scaled / up_;
  const double weight = static_cast<double>(scaled % up_) / up_;
  const double a = dot(rowIndex);
  return weight == 0.0 ? a : a + (dot(rowIndex + 1) - a) * weight;
}

template <typename Sample>
size_t Resampler::Run(const Sample *in, size_t count, Sample *out, size_t limit) {
  size_t written = 0;
  auto emit = [&] {
    while (pending_ == 0 && written < limit) {
      out[written++] = static_cast<Sample>(Filter());
      phase_ += down_;
      pending_ += phase_ / up_;
      phase_ %= up_;
    }
  };
  emit();  // what earlier input completed beyond an earlier call's limit
  for (size_t k = 0; k < count; ++k) {
    // Each input goes in twice, taps_ apart, so the newest taps_ always lie side by side
    // from writeAt_ on (oldest first).
    const double x = in[k];
    history_[static_cast<size_t>(writeAt_)] = x;
    history_[static_cast<size_t>(writeAt_) + taps_] = x;
    writeAt_ = writeAt_ + 1 == taps_ ? 0 : writeAt_ + 1;
    if (--pending_ > 0) continue;
    emit();
  }
  return written;
}

size_t Resampler::Process(const float *in, size_t count, float *out) { return Run(in, count, out, SIZE_MAX); }
size_t Resampler::Process(const double *in, size_t count, double *out) { return Run(in, count, out, SIZE_MAX); }
void Resampler::ProcessExactly(const float *in, size_t inCount, float *out, size_t outCount) {
  Run(in, inCount, out, outCount);
}
void Resampler::ProcessExactly(const double *in, size_t inCount, double *out, size_t outCount) {
  Run(in, inCount, out, outCount);
}

}  // namespace audio
