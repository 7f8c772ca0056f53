// A streaming sample-rate converter: a Kaiser-windowed sinc filter in polyphase form.
// Passband flat to 20 kHz (or 45 % of the lower rate, whichever is lower) within
// 0.001 dB, everything from the lower rate's Nyquist frequency up at least 100 dB down.
// The filter is made with the portable sine, so it has the same bits on every system.
// Integer rates; the ratio out/in is kept exact: for up to kMaxExactPhases phases one
// filter per phase, beyond that kInterpolatedPhases phases with linear interpolation
// between neighbours (still ~100 dB). Everything is allocated by Create: Process takes
// any number of samples and allocates nothing. The filter's sums run in AVX2 where the
// processor has it, with the same bits as without.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace audio {

// The modified Bessel function of the first kind, order 0: the shape of a Kaiser window.
double BesselI0(double x);

class Resampler {
 public:
  static constexpr int64_t kMaxExactPhases = 1024;
  static constexpr int64_t kInterpolatedPhases = 512;

  // Null for rates outside 1 Hz to 1 MHz (or when memory runs out).
  static std::unique_ptr<Resampler> Create(int32_t inRate, int32_t outRate);

  // Filters `count` input samples and writes the output samples they complete to out,
  // which must hold OutputFor(count). Returns how many were written.
  size_t Process(const float *in, size_t count, float *out);
  size_t Process(const double *in, size_t count, double *out);
  // For a stream pulled by its output: exactly outCount samples from the InputFor(
  // outCount) input samples given. Outputs that the last input completes beyond
  // outCount (upsampling completes several per input) come first in the next call.
  void ProcessExactly(const float *in, size_t inCount, float *out, size_t outCount);
  void ProcessExactly(const double *in, size_t inCount, double *out, size_t outCount);

  // How many output samples the next `inCount` input samples complete, and how many
  // input samples the next `outCount` output samples need, from the present state.
  size_t OutputFor(size_t inCount) const;
  size_t InputFor(size_t outCount) const;

  // Back to the state just after Create: no history, output 0 due at input 0.
  void Reset();
  // Starts afresh with output 0 due `prime` inputs after the first, at `phase` / (out /
  // gcd) of an input sample past it (phase taken modulo that). A stream seeking to
  // input time t (in those units) primes with the window: Reset(t mod u, 2 *
  // LatencyInput() - 1) and input from floor(t / u) - LatencyInput() + 1 on puts
  // output 0 at t exactly, with no zeros in its window.
  void Reset(int64_t phase, int64_t prime);
  // out / in in lowest terms: the units of a phase are 1 / Up() of an input sample, and
  // each output advances Down() of them.
  int64_t Up() const { return up_; }
  int64_t Down() const { return down_; }

  // The filter's delay: output sample n is the input at n * in / out - LatencyInput()
  // input samples. Feeding LatencyInput() samples of earlier input first (or zeros)
  // puts output n at input n * in / out exactly. A whole number of input samples.
  int32_t LatencyInput() const { return taps_ / 2; }
  // The same delay in output samples (rounded to the nearest).
  int32_t LatencyOutput() const;

  int32_t InRate() const { return inRate_; }
  int32_t OutRate() const { return outRate_; }

 private:
  Resampler() = default;
  template <typename Sample>
  size_t Run(const Sample *in, size_t count, Sample *out, size_t limit);
  double Filter() const;

  int32_t inRate_ = 0, outRate_ = 0;
  int64_t up_ = 1, down_ = 1;  // out/in in lowest terms
  int32_t taps_ = 0;           // per phase, a multiple of four
  int64_t rows_ = 0;           // filter rows: up_, or kInterpolatedPhases + 1
  bool exact_ = true;
  // The filter sum: the AVX2 compilation where the processor has it (the same bits).
  double (*dot_)(const double *window, const double *row, int32_t taps) = nullptr;
  std::vector<double> table_;    // rows_ x taps_, each row oldest input first
  std::vector<double> history_;  // the last taps_ inputs, twice over (a contiguous window)
  int32_t writeAt_ = 0;          // where the next input goes in the first half
  int64_t phase_ = 0;            // the next output's position past the newest input, in 1/up_
  int64_t pending_ = 0;          // inputs still to take before the next output is due
};

}  // namespace audio
