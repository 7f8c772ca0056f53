// The streaming synthesizer: analysis followed by synthesis, fed one frame at a time
// the way a renderer feeds it, and the streaming rules (block readiness, ring, refresh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <fftw3.h>

#include "test_vocoder.h"
#include "vocoder/cheaptrick.h"
#include "vocoder/d4c.h"
#include "vocoder/fft.h"
#include "vocoder/harvest.h"
#include "vocoder/portable_math.h"
#include "vocoder/synthesis_realtime.h"

namespace {

constexpr int kFs = 44100;
constexpr double kPi = 3.14159265358979323846;
constexpr int kFftSize = 2048;
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kBlock = 64;

// A sung vowel by additive synthesis: harmonics of a -6 dB/octave source shaped by
// four formant peaks over a floor (a parallel formant bank), with optional vibrato.
std::vector<double> SungVowel(double f0, double vibrato_cents, double seconds) {
  const double formants[4][3] = {{750, 120, 10.0}, {1200, 140, 6.0}, {2600, 200, 3.0}, {3500, 250, 2.0}};
  std::vector<double> gain(static_cast<size_t>(kFs / 2 + 1));
  for (size_t f = 0; f < gain.size(); ++f) {
    double g = 0.3;
    for (const auto &fb : formants) {
      const double d = (static_cast<double>(f) - fb[0]) / (0.5 * fb[1]);
      g += fb[2] / std::sqrt(1.0 + d * d);
    }
    gain[f] = g;
  }
  const int n = static_cast<int>(seconds * kFs);
  std::vector<double> x(static_cast<size_t>(n));
  double phase = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kFs;
    const double f = f0 * std::pow(2.0, vibrato_cents / 1200.0 * std::sin(2.0 * kPi * 5.5 * t));
    double acc = 0.0;
    for (int h = 1; h * f < 11000.0; ++h) {
      acc += 2.0 * gain[static_cast<size_t>(h * f)] * f / kFs / h * std::cos(2.0 * kPi * h * phase);
    }
    const double env = std::min({1.0, t / 0.02, (seconds - t) / 0.02});
    x[static_cast<size_t>(i)] = 0.4 * acc * env;
    phase += f / kFs;
    phase -= std::floor(phase);
  }
  return x;
}

struct Parameters {
  int frames = 0;
  std::vector<double> time, f0;
  std::vector<std::vector<double>> env, ap;
};

Parameters Analyse(const std::vector<double> &x) {
  Parameters p;
  const HarvestOption ho = testsupport::EngineHarvestOption();
  p.frames = GetSamplesForHarvest(kFs, static_cast<int>(x.size()), 5.0);
  p.time.resize(static_cast<size_t>(p.frames));
  p.f0.resize(static_cast<size_t>(p.frames));
  Harvest(x.data(), static_cast<int>(x.size()), kFs, &ho, p.time.data(), p.f0.data());
  const CheapTrickOption co = testsupport::EngineCheapTrickOption(kFs);
  p.env.assign(static_cast<size_t>(p.frames), std::vector<double>(kBins));
  p.ap.assign(static_cast<size_t>(p.frames), std::vector<double>(kBins));
  std::vector<double *> er, ar;
  for (int i = 0; i < p.frames; ++i) {
    er.push_back(p.env[static_cast<size_t>(i)].data());
    ar.push_back(p.ap[static_cast<size_t>(i)].data());
  }
  CheapTrick(x.data(), static_cast<int>(x.size()), kFs, p.time.data(), p.f0.data(), p.frames, &co, er.data());
  const D4COption d4c = testsupport::EngineD4COption();
  D4C(x.data(), static_cast<int>(x.size()), kFs, p.time.data(), p.f0.data(), p.frames, kFftSize, &d4c, ar.data());
  return p;
}

// Streams the frames through a synthesizer the way a renderer does: one frame at a time,
// copied into the same two row buffers, draining every ready block right after it.
std::vector<double> StreamLikeRenderer(const Parameters &p, int length) {
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
  std::vector<double> env_row(kBins), ap_row(kBins);
  double *env_ptr = env_row.data();
  double *ap_ptr = ap_row.data();
  std::vector<double> out;
  for (int i = 0; i < p.frames && static_cast<int>(out.size()) < length; ++i) {
    std::copy(p.env[static_cast<size_t>(i)].begin(), p.env[static_cast<size_t>(i)].end(), env_row.begin());
    std::copy(p.ap[static_cast<size_t>(i)].begin(), p.ap[static_cast<size_t>(i)].end(), ap_row.begin());
    double f0 = p.f0[static_cast<size_t>(i)];
    EXPECT_EQ(AddParameters(&f0, 1, &env_ptr, &ap_ptr, &synth), 1);
    f0 = -1.0;  // the synthesizer must have taken its own copy of the F0
    while (Synthesis2(&synth) == 1) out.insert(out.end(), synth.buffer, synth.buffer + kBlock);
    EXPECT_EQ(IsLocked(&synth), 0);
  }
  DestroySynthesizer(&synth);
  out.resize(static_cast<size_t>(std::min<int>(length, static_cast<int>(out.size()))));
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 1e9;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

double RmsDb(const std::vector<double> &x, size_t from, size_t to) {
  double s = 0.0;
  for (size_t i = from; i < to; ++i) s += x[i] * x[i];
  return 10.0 * std::log10(s / (to - from));
}

class RoundTrip : public ::testing::TestWithParam<double> {};

TEST_P(RoundTrip, SungVowelKeepsPitchLevelAndEnvelope) {
  const double vibrato = GetParam();
  for (double f0 : {140.0, 260.0, 480.0}) {
    SCOPED_TRACE(f0);
    const std::vector<double> x = SungVowel(f0, vibrato, 1.0);
    const Parameters in = Analyse(x);
    const std::vector<double> y = StreamLikeRenderer(in, static_cast<int>(x.size()));
    ASSERT_GT(y.size(), x.size() * 9 / 10);
    for (double v : y) ASSERT_TRUE(std::isfinite(v));
    const Parameters out = Analyse(y);

    std::vector<double> cents;
    double lsd_sum = 0.0;
    int lsd_frames = 0;
    const int frames = std::min(in.frames, out.frames);
    for (int i = 0; i < frames; ++i) {
      const double a = in.f0[static_cast<size_t>(i)], b = out.f0[static_cast<size_t>(i)];
      if (a <= 0.0 || b <= 0.0) continue;
      cents.push_back(std::fabs(1200.0 * std::log2(b / a)));
      double s = 0.0;
      int count = 0;
      for (int k = 0; k < kBins; ++k) {
        const double f = static_cast<double>(k) * kFs / kFftSize;
        if (f < 100.0 || f > 8000.0) continue;
        const double d = 10.0 * std::log10(out.env[static_cast<size_t>(i)][static_cast<size_t>(k)] /
                                           in.env[static_cast<size_t>(i)][static_cast<size_t>(k)]);
        s += d * d;
        ++count;
      }
      lsd_sum += std::sqrt(s / count);
      ++lsd_frames;
    }
    ASSERT_GT(lsd_frames, frames / 2);
    const double median_cents = Median(cents);
    const double lsd = lsd_sum / lsd_frames;
    const size_t from = static_cast<size_t>(0.1 * kFs), to = static_cast<size_t>(0.9 * kFs);
    const double level = RmsDb(y, from, std::min(to, y.size())) - RmsDb(x, from, to);
    std::printf("  f0 %3.0f Hz vibrato %2.0f cents: F0 median %.2f cents, level %+.2f dB, "
                "envelope distance %.2f dB over %d frames\n",
                f0, vibrato, median_cents, level, lsd, lsd_frames);
    EXPECT_LE(median_cents, 5.0);
    EXPECT_LE(std::fabs(level), 1.0);
    EXPECT_LT(lsd, 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutVibrato, RoundTrip, ::testing::Values(0.0, 50.0));

// ---------------------------------------------------------------------------------
// Spectral detail of the output, on frames the tests make and feed the way a renderer
// does (one shared row pair rewritten for every frame).

// Power spectra of `length`-sample windows taken every `hop` samples from `from` on.
template <class Use>
void ForEachSpectrum(const std::vector<double> &y, int length, const std::vector<double> &window, size_t from,
                     size_t hop, Use &&use) {
  double *in = fftw_alloc_real(static_cast<size_t>(length));
  fftw_complex *out = fftw_alloc_complex(static_cast<size_t>(length / 2 + 1));
  fftw_plan plan = fftw_plan_dft_r2c_1d(length, in, out, FFTW_ESTIMATE);
  std::vector<double> power(static_cast<size_t>(length / 2 + 1));
  for (size_t at = from; at + static_cast<size_t>(length) <= y.size(); at += hop) {
    for (int i = 0; i < length; ++i) in[i] = y[at + static_cast<size_t>(i)] * window[static_cast<size_t>(i)];
    fftw_execute(plan);
    for (size_t k = 0; k < power.size(); ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    use(power);
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

// Frames made by `frame(i, envelope, aperiodicity)` at a steady F0.
template <class MakeFrame>
Parameters MadeFrames(int count, double f0, MakeFrame &&frame) {
  Parameters p;
  p.frames = count;
  p.f0.assign(static_cast<size_t>(count), f0);
  p.env.assign(static_cast<size_t>(count), std::vector<double>(kBins));
  p.ap.assign(static_cast<size_t>(count), std::vector<double>(kBins));
  for (int i = 0; i < count; ++i) frame(i, p.env[static_cast<size_t>(i)].data(), p.ap[static_cast<size_t>(i)].data());
  return p;
}

double BinHz(int k) { return static_cast<double>(k) * kFs / kFftSize; }

// A vowel whose envelope falls by 100 dB between 5 and 6 kHz: the band above must stay
// as empty as the envelope says, for the periodic part and for a noisy high band.
TEST(Synthesizer, EmptyHighBandStaysEmpty) {
  auto envelope = [](double f) {
    double g = 1e-3 / (1.0 + (f / 1500.0) * (f / 1500.0));
    if (f > 5000.0) g *= std::pow(10.0, -10.0 * (0.5 - 0.5 * std::cos(kPi * std::min(1.0, (f - 5000.0) / 1000.0))));
    return g;
  };
  // Kaiser window (beta 20): side lobes far below the 110 dB between the bands.
  const int length = 16384;
  std::vector<double> window(static_cast<size_t>(length));
  auto i0 = [](double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
      term *= (x / (2.0 * k)) * (x / (2.0 * k));
      sum += term;
    }
    return sum;
  };
  for (int i = 0; i < length; ++i) {
    const double r = 2.0 * i / (length - 1) - 1.0;
    window[static_cast<size_t>(i)] = i0(20.0 * std::sqrt(1.0 - r * r)) / i0(20.0);
  }
  double expected_low = 0.0, expected_high = 0.0;
  for (int k = 0; k <= length / 2; ++k) {
    const double f = static_cast<double>(k) * kFs / length;
    if (f >= 500.0 && f <= 4000.0) expected_low += envelope(f);
    if (f >= 6000.0 && f <= 8000.0) expected_high += envelope(f);
  }
  const double expected = 10.0 * std::log10(expected_high / expected_low);
  struct Case { double f0; bool noisy_top; };
  for (const Case c : {Case{200.0, false}, Case{450.0, false}, Case{200.0, true}, Case{450.0, true}}) {
    SCOPED_TRACE(testing::Message() << c.f0 << " Hz, noisy top " << c.noisy_top);
    const Parameters p = MadeFrames(300, c.f0, [&](int, double *env, double *ap) {
      for (int k = 0; k < kBins; ++k) {
        const double f = BinHz(k);
        env[k] = envelope(f);
        ap[k] = c.noisy_top ? std::min(0.5, 1e-3 * std::pow(10.0, std::max(0.0, f - 3000.0) / 1000.0)) : 1e-3;
      }
    });
    const std::vector<double> y = StreamLikeRenderer(p, 300 * 220);
    double low = 0.0, high = 0.0;
    ForEachSpectrum(y, length, window, 8000, length / 2, [&](const std::vector<double> &power) {
      for (size_t k = 0; k < power.size(); ++k) {
        const double f = static_cast<double>(k) * kFs / length;
        if (f >= 500.0 && f <= 4000.0) low += power[k];
        if (f >= 6000.0 && f <= 8000.0) high += power[k];
      }
    });
    ASSERT_GT(low, 0.0);
    const double measured = 10.0 * std::log10(high / low);
    std::printf("  6-8 kHz against 0.5-4 kHz: %.1f dB, envelope %.1f dB\n", measured, expected);
    EXPECT_NEAR(measured, expected, 6.0);
  }
}

// A formant gliding under a steady note, fed one frame at a time through shared rows:
// the pulses must follow the envelope smoothly. An envelope taken in steps of a frame
// puts sidebands 200 Hz beside every harmonic, below the first one and between them.
TEST(Synthesizer, GlidingEnvelopeLeavesNoSidebands) {
  const int length = 4096;
  std::vector<double> window(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    const double a = 2.0 * kPi * i / length;
    window[static_cast<size_t>(i)] = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
  }
  for (double f0 : {250.0, 490.0}) {
    SCOPED_TRACE(f0);
    const Parameters p = MadeFrames(400, f0, [](int i, double *env, double *ap) {
      const double formant = 700.0 + 300.0 * std::sin(2.0 * kPi * 3.0 * 0.005 * i);
      for (int k = 0; k < kBins; ++k) {
        const double f = BinHz(k), d = (f - formant) / 150.0;
        env[k] = 1e-3 * (0.05 + 1.0 / (1.0 + d * d)) / (1.0 + f / 3000.0);
        ap[k] = 1e-6;
      }
    });
    const std::vector<double> y = StreamLikeRenderer(p, 400 * 220);
    std::vector<double> below, between;
    ForEachSpectrum(y, length, window, 8192, 1000, [&](const std::vector<double> &power) {
      double low = 0.0, first = 0.0, harmonic = 0.0, rest = 0.0;
      for (size_t k = 0; k < power.size(); ++k) {
        const double f = static_cast<double>(k) * kFs / length;
        if (f >= 60.0 && f < 0.8 * f0) low += power[k];
        if (std::fabs(f - f0) <= f0 / 6.0) first += power[k];
        if (f < 60.0 || f > 4000.0) continue;
        const double h = std::round(f / f0);
        (h >= 1.0 && std::fabs(f - h * f0) <= f0 / 6.0 ? harmonic : rest) += power[k];
      }
      below.push_back(10.0 * std::log10(low / first));
      between.push_back(10.0 * std::log10(harmonic / rest));
    });
    ASSERT_GT(below.size(), 40u);
    std::printf("  %3.0f Hz: below the first harmonic %.1f dB, harmonics to the rest %.1f dB\n", f0, Median(below),
                Median(between));
    EXPECT_LT(Median(below), -55.0);
    EXPECT_GT(Median(between), 45.0);
  }
}

// ---------------------------------------------------------------------------------
// Streaming rules, on frames with their own rows (so that feeding order cannot matter).

struct FrameSet {
  std::vector<double> f0;
  std::vector<std::vector<double>> env, ap;
  std::vector<double *> env_ptr, ap_ptr;
};

// The same frames on every system: no function of the C library's, a generator of the
// test's own.
FrameSet MakeFrames(int count, unsigned seed) {
  FrameSet s;
  uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  auto u = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  for (int i = 0; i < count; ++i) {
    // Voiced with a glide, an unvoiced stretch in the middle.
    const bool voiced = i < count / 3 || i > count / 2;
    s.f0.push_back(voiced ? 180.0 + 2.0 * i : 0.0);
    std::vector<double> e(kBins), a(kBins);
    for (int k = 0; k < kBins; ++k) {
      e[static_cast<size_t>(k)] = 1e-4 * (1.0 + 0.5 * vocoder::Sin(k * 0.02 + i)) / (1.0 + k * 0.01);
      a[static_cast<size_t>(k)] = std::min(0.99, 0.01 + k / 1500.0 * u());
    }
    s.env.push_back(e);
    s.ap.push_back(a);
  }
  for (int i = 0; i < count; ++i) {
    s.env_ptr.push_back(s.env[static_cast<size_t>(i)].data());
    s.ap_ptr.push_back(s.ap[static_cast<size_t>(i)].data());
  }
  return s;
}

// Queues frame i of the set on its own.
int AddFrame(WorldSynthesizer *synth, const FrameSet &s, size_t i) {
  double f0 = s.f0[i];
  return AddParameters(&f0, 1, const_cast<double **>(&s.env_ptr[i]), const_cast<double **>(&s.ap_ptr[i]), synth);
}

void Drain(WorldSynthesizer *synth, std::vector<double> *out) {
  while (Synthesis2(synth) == 1) out->insert(out->end(), synth->buffer, synth->buffer + synth->buffer_size);
}

// All frames at once into a large ring, then one drain.
std::vector<double> Reference(const FrameSet &s) {
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 1000, &synth);
  std::vector<double> out;
  for (size_t i = 0; i < s.f0.size(); ++i) {
    EXPECT_EQ(AddFrame(&synth, s, i), 1);
  }
  Drain(&synth, &out);
  DestroySynthesizer(&synth);
  return out;
}

TEST(Synthesizer, SameSamplesWhateverTheCallPattern) {
  const FrameSet s = MakeFrames(80, 1);
  const std::vector<double> reference = Reference(s);
  ASSERT_GT(reference.size(), 200u);

  // Frame by frame, draining after each.
  {
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
    std::vector<double> out;
    for (size_t i = 0; i < s.f0.size(); ++i) {
      ASSERT_EQ(AddFrame(&synth, s, i), 1);
      Drain(&synth, &out);
    }
    EXPECT_EQ(out, reference);
    DestroySynthesizer(&synth);
  }
  // Through one row pair rewritten for every frame (the rows are copied when queued).
  {
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
    std::vector<double> env_row(kBins), ap_row(kBins), out;
    double *env_ptr = env_row.data(), *ap_ptr = ap_row.data();
    for (size_t i = 0; i < s.f0.size(); ++i) {
      env_row = s.env[i];
      ap_row = s.ap[i];
      double f0 = s.f0[i];
      ASSERT_EQ(AddParameters(&f0, 1, &env_ptr, &ap_ptr, &synth), 1);
      std::fill(env_row.begin(), env_row.end(), 123.0);
      Drain(&synth, &out);
    }
    EXPECT_EQ(out, reference);
    DestroySynthesizer(&synth);
  }
  // Other frames first, a refresh, then the same frames.
  {
    const FrameSet other = MakeFrames(37, 9);
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
    std::vector<double> ignored, out;
    for (size_t i = 0; i < other.f0.size(); ++i) {
      AddFrame(&synth, other, i);
      Drain(&synth, &ignored);
    }
    RefreshSynthesizer(&synth);
    EXPECT_EQ(synth.cumulative_frame, 0);
    EXPECT_EQ(Synthesis2(&synth), 0);
    for (int i = 0; i < kBlock; ++i) EXPECT_EQ(synth.buffer[i], 0.0);
    for (size_t i = 0; i < s.f0.size(); ++i) {
      ASSERT_EQ(AddFrame(&synth, s, i), 1);
      Drain(&synth, &out);
    }
    EXPECT_EQ(out, reference);
    DestroySynthesizer(&synth);
  }
  // Frames in chunks of several per entry, blocks taken a few at a time.
  {
    std::mt19937 rng(4);
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
    std::vector<double> out;
    size_t i = 0;
    while (i < s.f0.size()) {
      const size_t chunk = std::min<size_t>(1 + rng() % 5, s.f0.size() - i);
      std::vector<double> f0(s.f0.begin() + static_cast<long>(i), s.f0.begin() + static_cast<long>(i + chunk));
      ASSERT_EQ(AddParameters(f0.data(), static_cast<int>(chunk), const_cast<double **>(&s.env_ptr[i]),
                              const_cast<double **>(&s.ap_ptr[i]), &synth), 1);
      i += chunk;
      const int calls = static_cast<int>(rng() % 4);
      for (int c = 0; c < calls; ++c)
        if (Synthesis2(&synth) == 1) out.insert(out.end(), synth.buffer, synth.buffer + kBlock);
    }
    Drain(&synth, &out);
    EXPECT_EQ(out, reference);
    DestroySynthesizer(&synth);
  }
}

// Every bit of a stream of voiced, unvoiced and mixed frames, folded into one number:
// the Linux build's, which the Windows build must give too (the synthesizer calls no
// function of the C library whose last bits differ between them).
TEST(Synthesizer, SameBitsOnEverySystem) {
  const std::vector<double> out = Reference(MakeFrames(120, 3));
  ASSERT_GT(out.size(), 20000u);
  uint64_t hash = 1469598103934665603ull;
  for (double v : out) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0x41a27917ab53d427ull) << std::hex << hash;
}

// Frames given as the logarithms of their periodic and aperiodic power sing what the
// same frames as rows sing, to the rounding of the logarithms: voiced, unvoiced, fully
// aperiodic bins (no periodic power: -infinity) and an amplitude ratio above 1. The rows
// are copied (rewritten after every call here), and the stream's bits are the same on
// every system.
TEST(Synthesizer, LogPowerFramesSingWhatTheirRowsSing) {
  FrameSet s = MakeFrames(80, 1);
  for (int k = 0; k < kBins; k += 3) s.ap[10][static_cast<size_t>(k)] = 1.0;
  for (int k = 0; k < kBins; k += 5) s.ap[11][static_cast<size_t>(k)] = 1.5;
  const std::vector<double> reference = Reference(s);
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
  std::vector<double> periodic(kBins), aperiodic(kBins), out;
  for (size_t i = 0; i < s.f0.size(); ++i) {
    for (int k = 0; k < kBins; ++k) {
      const double e = s.env[i][static_cast<size_t>(k)], a = s.ap[i][static_cast<size_t>(k)];
      const double share = a > 1.0 ? 1.0 : a * a;
      periodic[static_cast<size_t>(k)] = vocoder::Log(e * (1.0 - share));  // -infinity where there is none
      aperiodic[static_cast<size_t>(k)] = vocoder::Log(e * share);
    }
    ASSERT_EQ(AddLogPowerFrame(s.f0[i], periodic.data(), aperiodic.data(), &synth), 1);
    std::fill(periodic.begin(), periodic.end(), 5.0);
    std::fill(aperiodic.begin(), aperiodic.end(), 5.0);
    Drain(&synth, &out);
  }
  // A missing row queues nothing.
  const int queued = synth.cumulative_frame;
  EXPECT_EQ(AddLogPowerFrame(200.0, nullptr, aperiodic.data(), &synth), 0);
  EXPECT_EQ(AddLogPowerFrame(200.0, periodic.data(), nullptr, &synth), 0);
  EXPECT_EQ(synth.cumulative_frame, queued);
  DestroySynthesizer(&synth);
  ASSERT_EQ(out.size(), reference.size());
  double peak = 0, worst = 0;
  uint64_t hash = 1469598103934665603ull;
  for (size_t n = 0; n < out.size(); ++n) {
    peak = std::max(peak, std::fabs(reference[n]));
    worst = std::max(worst, std::fabs(out[n] - reference[n]));
    uint64_t bits;
    std::memcpy(&bits, &out[n], sizeof bits);
    hash = (hash ^ bits) * 1099511628211ull;
  }
  EXPECT_LT(worst, 1e-12 * peak);
  EXPECT_EQ(hash, 0xff1c62b3567addaeull) << std::hex << hash;
  EXPECT_EQ(AddLogPowerFrame(200.0, nullptr, aperiodic.data(), &synth), 0);  // destroyed: inert
}

// Synthesizers of several tracks run side by side: each keeps its own state and noise.
TEST(Synthesizer, IndependentAcrossThreads) {
  const FrameSet a = MakeFrames(60, 21), b = MakeFrames(60, 22);
  const std::vector<double> ra = Reference(a), rb = Reference(b);
  std::vector<std::vector<double>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { results[static_cast<size_t>(t)] = Reference(t % 2 == 0 ? a : b); });
  for (auto &th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(results[static_cast<size_t>(t)], t % 2 == 0 ? ra : rb) << t;
}

TEST(Synthesizer, BlockNeedsEveryFrameItCovers) {
  const FrameSet s = MakeFrames(4, 2);
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
  AddFrame(&synth, s, 0);
  EXPECT_EQ(Synthesis2(&synth), 0);  // block 0 reaches towards frame 1
  AddFrame(&synth, s, 1);
  // Frames 0 and 1 (0 and 220.5 samples) give the F0 of samples 0..220. A block also
  // needs the pulses that start up to 33 samples after it (their responses begin with
  // a short pre-roll), so blocks 0 and 1 (samples 0..127) can be made, block 2 not.
  int blocks = 0;
  while (Synthesis2(&synth) == 1) ++blocks;
  EXPECT_EQ(blocks, 2);
  DestroySynthesizer(&synth);
}

TEST(Synthesizer, LockedOnlyWhenTheRingIsFull) {
  const FrameSet s = MakeFrames(400, 3);
  // Draining after every frame never fills a ring of 100.
  {
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
    for (size_t i = 0; i < s.f0.size(); ++i) {
      ASSERT_EQ(AddFrame(&synth, s, i), 1) << i;
      EXPECT_EQ(IsLocked(&synth), 0);
      while (Synthesis2(&synth) == 1) {}
      EXPECT_EQ(IsLocked(&synth), 0);
    }
    DestroySynthesizer(&synth);
  }
  // Without draining, a ring of 3 takes three entries, refuses the fourth, and is not
  // locked while a block can be made; after draining it takes frames again.
  {
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 3, &synth);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(AddFrame(&synth, s, i), 1);
    }
    EXPECT_EQ(AddFrame(&synth, s, 3), 0);
    EXPECT_EQ(IsLocked(&synth), 0);
    while (Synthesis2(&synth) == 1) {}
    EXPECT_EQ(IsLocked(&synth), 0);
    EXPECT_EQ(AddFrame(&synth, s, 3), 1);
    DestroySynthesizer(&synth);
  }
  // A ring of one entry holding one frame can never make a block: locked.
  {
    WorldSynthesizer synth;
    InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 1, &synth);
    EXPECT_EQ(IsLocked(&synth), 0);
    EXPECT_EQ(AddFrame(&synth, s, 0), 1);
    EXPECT_EQ(Synthesis2(&synth), 0);
    EXPECT_EQ(IsLocked(&synth), 1);
    RefreshSynthesizer(&synth);
    EXPECT_EQ(IsLocked(&synth), 0);
    DestroySynthesizer(&synth);
  }
}

TEST(Synthesizer, BadParametersGiveFiniteOutput) {
  FrameSet s = MakeFrames(40, 5);
  s.f0[3] = std::nan("");
  s.f0[4] = -100.0;
  s.f0[5] = 1e9;
  s.env[10][100] = std::nan("");
  s.env[11][0] = INFINITY;
  s.env[12].assign(kBins, 0.0);
  s.ap[13][50] = std::nan("");
  s.ap[14].assign(kBins, 2.0);
  s.ap[15].assign(kBins, -1.0);
  const std::vector<double> out = Reference(s);
  ASSERT_GT(out.size(), 100u);
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(Synthesizer, InvalidSetUpIsInert) {
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, 2047, kBlock, 100, &synth);
  EXPECT_EQ(synth.state, nullptr);
  EXPECT_EQ(synth.buffer, nullptr);
  double f0 = 100.0;
  std::vector<double> row(kBins, 1.0);
  double *p = row.data();
  EXPECT_EQ(AddParameters(&f0, 1, &p, &p, &synth), 0);
  EXPECT_EQ(Synthesis2(&synth), 0);
  EXPECT_EQ(IsLocked(&synth), 0);
  RefreshSynthesizer(&synth);
  DestroySynthesizer(&synth);
  DestroySynthesizer(&synth);
  InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
  EXPECT_EQ(AddParameters(nullptr, 1, &p, &p, &synth), 0);
  EXPECT_EQ(AddParameters(&f0, 0, &p, &p, &synth), 0);
  DestroySynthesizer(&synth);
  DestroySynthesizer(&synth);
}

// ---------------------------------------------------------------------------------
// Noise level: the aperiodicity is an amplitude ratio a, and the output's noise must
// carry a^2 of the power, band by band.

// Power spectrum of n samples of y from `from` under a 4-term Blackman-Harris window
// (sidelobes 92 dB down, main lobe 4 bins either side).
std::vector<double> WindowedPower(const std::vector<double> &y, size_t from, int n) {
  double *in = AllocateFftDoubles(n);
  fftw_complex *out = AllocateFftComplex(n / 2 + 1);
  for (int i = 0; i < n; ++i) {
    const double u = 2.0 * kPi * i / n;
    const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2 * u) - 0.01168 * std::cos(3 * u);
    in[i] = w * y[from + static_cast<size_t>(i)];
  }
  fftw_execute_dft_r2c(GetFftPlans(n)->forward, in, out);
  std::vector<double> p(static_cast<size_t>(n / 2 + 1));
  for (int k = 0; k <= n / 2; ++k) p[static_cast<size_t>(k)] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
  FreeFft(in);
  FreeFft(out);
  return p;
}

TEST(Synthesizer, NoiseCarriesTheSquareOfTheAperiodicity) {
  // Constant frames at 200 Hz on a flat envelope: -10 dB of aperiodic power below
  // 4.5 kHz, -30 dB above 5.5 kHz, a line in dB between.
  const double f0 = 200.0;
  std::vector<double> env(kBins, 1e-4), ap(kBins);
  for (int k = 0; k < kBins; ++k) {
    const double f = static_cast<double>(k) * kFs / kFftSize;
    const double db = f <= 4500.0 ? -10.0 : (f >= 5500.0 ? -30.0 : -10.0 - 20.0 * (f - 4500.0) / 1000.0);
    ap[static_cast<size_t>(k)] = std::pow(10.0, db / 20.0);
  }
  WorldSynthesizer synth;
  InitializeSynthesizer(kFs, 5.0, kFftSize, kBlock, 100, &synth);
  double *env_ptr = env.data(), *ap_ptr = ap.data();
  std::vector<double> y;
  for (int i = 0; i < 400; ++i) {  // two seconds
    double f = f0;
    ASSERT_EQ(AddParameters(&f, 1, &env_ptr, &ap_ptr, &synth), 1);
    Drain(&synth, &y);
  }
  DestroySynthesizer(&synth);

  // Between the harmonics (more than F0 / 4 from them) lies only noise; its density
  // there stands for the whole band, and what the harmonic bins hold above it is the
  // periodic part.
  constexpr int kWindow = 8192;
  std::vector<double> power(kWindow / 2 + 1, 0.0);
  for (size_t from = kFs / 5; from + kWindow < static_cast<size_t>(kFs * 9 / 5); from += kWindow / 2) {
    const std::vector<double> p = WindowedPower(y, from, kWindow);
    for (size_t k = 0; k < p.size(); ++k) power[k] += p[k];
  }
  struct Case {
    double lo, hi, db;
  };
  for (const Case &c : {Case{1000.0, 4000.0, -10.0}, Case{6000.0, 10000.0, -30.0}}) {
    double between = 0.0, near = 0.0;
    int between_bins = 0, near_bins = 0;
    for (int k = 0; k <= kWindow / 2; ++k) {
      const double f = static_cast<double>(k) * kFs / kWindow;
      if (f < c.lo || f > c.hi) continue;
      const double d = std::fabs(f - f0 * std::round(f / f0));
      if (d > f0 / 4) {
        between += power[static_cast<size_t>(k)];
        ++between_bins;
      } else {
        near += power[static_cast<size_t>(k)];
        ++near_bins;
      }
    }
    const double density = between / between_bins;
    const double noise = density * (between_bins + near_bins);
    const double periodic = near - density * near_bins;
    const double share = 10.0 * std::log10(noise / (noise + periodic));
    std::printf("  %5.0f-%5.0f Hz: aperiodic share %.2f dB (asked %.0f dB)\n", c.lo, c.hi, share, c.db);
    EXPECT_NEAR(share, c.db, 1.5) << c.lo << " to " << c.hi << " Hz";
  }
}

}  // namespace
