// The streaming resampler: flatness and rejection at the rates the plug-in serves, the
// same output for any split of the input, and the same bits on every system.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/resampler.h"
#include "audio/resampler_kernels.h"
#include "vocoder/portable_math_arrays.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct RatePair {
  int in, out;
};

// Error of the output against the ideal tone at the output's own times, in dB of the
// tone's amplitude, over a stretch well past the filter's start.
double ToneErrorDb(audio::Resampler &r, double hz) {
  const int in = r.InRate(), out = r.OutRate();
  const size_t inCount = static_cast<size_t>(in) / 4;
  std::vector<double> x(inCount);
  for (size_t i = 0; i < inCount; ++i) x[i] = 0.5 * std::sin(2 * kPi * hz * i / in);
  std::vector<double> y(r.OutputFor(inCount));
  EXPECT_EQ(r.Process(x.data(), x.size(), y.data()), y.size());
  double err = 0, sig = 0;
  for (size_t n = y.size() / 4; n < y.size(); ++n) {
    const double t = static_cast<double>(n) * in / out - r.LatencyInput();
    const double ideal = 0.5 * std::sin(2 * kPi * hz * t / in);
    err += (y[n] - ideal) * (y[n] - ideal);
    sig += ideal * ideal;
  }
  return 10 * std::log10(err / sig);
}

TEST(Resampler, PassesTonesUpTo20kHzAndRejectsImages) {
  // The host rates from 44.1 kHz, back to 44.1 kHz (accompaniments), and a ratio too
  // fine for one filter per phase.
  const RatePair pairs[] = {{44100, 48000},  {44100, 88200}, {44100, 96000}, {44100, 176400},
                            {44100, 192000}, {48000, 44100}, {96000, 44100}, {44100, 47999}};
  for (const RatePair &p : pairs) {
    for (double hz : {100.0, 5000.0, 15000.0, 20000.0}) {
      auto r = audio::Resampler::Create(p.in, p.out);
      ASSERT_TRUE(r);
      EXPECT_LT(ToneErrorDb(*r, hz), -90) << p.in << " -> " << p.out << " at " << hz << " Hz";
    }
  }
}

TEST(Resampler, RemovesWhatTheLowerRateCannotHold) {
  // 23 kHz at 48 kHz would fold onto 21.1 kHz at 44.1 kHz.
  for (const RatePair &p : {RatePair{48000, 44100}, RatePair{96000, 44100}}) {
    auto r = audio::Resampler::Create(p.in, p.out);
    ASSERT_TRUE(r);
    const size_t inCount = static_cast<size_t>(p.in) / 4;
    std::vector<float> x(inCount), y(r->OutputFor(inCount));
    for (size_t i = 0; i < inCount; ++i) x[i] = static_cast<float>(std::sin(2 * kPi * 23000.0 * i / p.in));
    r->Process(x.data(), x.size(), y.data());
    double peak = 0;
    for (size_t n = y.size() / 4; n < y.size(); ++n) peak = std::max(peak, std::fabs(double{y[n]}));
    EXPECT_LT(20 * std::log10(peak), -90) << p.in;
  }
}

TEST(Resampler, AnySplitOfTheInputGivesTheSameSamples) {
  for (const RatePair &p : {RatePair{44100, 48000}, RatePair{44100, 192000}, RatePair{48000, 44100},
                            RatePair{44100, 47999}}) {
    auto whole = audio::Resampler::Create(p.in, p.out);
    auto parts = audio::Resampler::Create(p.in, p.out);
    ASSERT_TRUE(whole && parts);
    std::vector<float> x(20000);
    uint32_t seed = 1;
    for (float &v : x) v = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
    std::vector<float> a(whole->OutputFor(x.size())), b;
    whole->Process(x.data(), x.size(), a.data());
    const size_t sizes[] = {1, 2, 7, 64, 1, 8192, 3, 555};
    size_t at = 0;
    for (size_t k = 0; at < x.size(); ++k) {
      const size_t n = std::min(sizes[k % 8], x.size() - at);
      const size_t expected = parts->OutputFor(n);
      // InputFor is the least input that completes that many outputs.
      if (expected > 0) {
        EXPECT_LE(parts->InputFor(expected), n);
        EXPECT_EQ(parts->OutputFor(parts->InputFor(expected)), expected);
        EXPECT_LT(parts->OutputFor(parts->InputFor(expected) - 1), expected);
      }
      std::vector<float> y(expected + 1, 99.0f);
      ASSERT_EQ(parts->Process(x.data() + at, n, y.data()), expected);
      EXPECT_EQ(y[expected], 99.0f);
      b.insert(b.end(), y.begin(), y.begin() + static_cast<long>(expected));
      at += n;
    }
    ASSERT_EQ(a, b) << p.in << " -> " << p.out;
    // After Reset it starts over.
    parts->Reset();
    std::vector<float> c(parts->OutputFor(x.size()));
    parts->Process(x.data(), x.size(), c.data());
    EXPECT_EQ(a, c);
  }
}

TEST(Resampler, PulledByItsOutputItGivesTheSameSamples) {
  // A voice asks for n outputs at a time and gives the input they need: upsampling
  // completes several outputs with one input, and those beyond n come next time.
  for (const RatePair &p : {RatePair{44100, 48000}, RatePair{44100, 96000}, RatePair{44100, 192000}}) {
    auto whole = audio::Resampler::Create(p.in, p.out);
    auto pulled = audio::Resampler::Create(p.in, p.out);
    std::vector<double> x(30000);
    for (size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.01 * k) + 0.3 * std::sin(0.7 * k);
    std::vector<double> a(whole->OutputFor(x.size()));
    whole->Process(x.data(), x.size(), a.data());
    std::vector<double> b;
    size_t used = 0;
    const size_t sizes[] = {512, 1, 17, 333, 64};
    for (size_t k = 0;; ++k) {
      const size_t n = sizes[k % 5], need = pulled->InputFor(n);
      if (used + need > x.size()) break;
      std::vector<double> y(n + 1, 99.0);
      pulled->ProcessExactly(x.data() + used, need, y.data(), n);
      EXPECT_EQ(y[n], 99.0) << "wrote past the " << n << " asked for";
      b.insert(b.end(), y.begin(), y.begin() + static_cast<long>(n));
      used += need;
    }
    ASSERT_LE(b.size(), a.size());
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin())) << p.out;
  }
}

TEST(Resampler, SameBitsOnEverySystem) {
  // An impulse's response read back as bits: the filter is made with portable functions
  // only, so these figures hold on Linux and Windows alike.
  auto r = audio::Resampler::Create(44100, 48000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LatencyInput(), 70);
  EXPECT_EQ(r->LatencyOutput(), 76);
  std::vector<double> x(400, 0.0), y(r->OutputFor(400));
  x[0] = 1.0;
  r->Process(x.data(), x.size(), y.data());
  char text[64];
  std::snprintf(text, sizeof text, "%a %a", y[76], y[80]);
  EXPECT_STREQ(text, "0x1.d21fb966b3d1bp-1 -0x1.41045058cfe31p-4");
  // The interpolated filter, for a ratio too fine for one row per phase.
  auto fine = audio::Resampler::Create(44100, 47999);
  ASSERT_TRUE(fine);
  std::vector<double> z(fine->OutputFor(400));
  fine->Process(x.data(), x.size(), z.data());
  std::snprintf(text, sizeof text, "%a", z[77]);
  EXPECT_STREQ(text, "0x1.58eef10316178p-2");
}

TEST(Resampler, BothCompilationsOfTheFilterSumGiveTheSameBits) {
  if (!vocoder::portable_math_arrays::Avx2Available()) GTEST_SKIP() << "no AVX2 here";
  std::vector<double> window(144), row(144);
  uint32_t seed = 3;
  auto next = [&] { return static_cast<double>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0 - 0.5; };
  for (int trial = 0; trial < 200; ++trial) {
    for (size_t k = 0; k < window.size(); ++k) {
      window[k] = next() * std::ldexp(1.0, trial % 40 - 20);
      row[k] = next();
    }
    for (int32_t taps : {4, 140, 144}) {
      const double base = audio::resampler_kernels::DotBaseline(window.data(), row.data(), taps);
      const double wide = audio::resampler_kernels::DotAvx2(window.data(), row.data(), taps);
      ASSERT_EQ(std::memcmp(&base, &wide, sizeof base), 0) << trial << " " << taps;
    }
  }
}

TEST(Resampler, RefusesRatesItCannotServe) {
  EXPECT_FALSE(audio::Resampler::Create(0, 48000));
  EXPECT_FALSE(audio::Resampler::Create(44100, -1));
  EXPECT_FALSE(audio::Resampler::Create(44100, 2000000));
}

}  // namespace
