// Quality and robustness of the vocoder's analysis (Harvest, CheapTrick, D4C) on
// signals made here, whose F0, envelope and aperiodicity are known exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "vocoder/cheaptrick.h"
#include "vocoder/common.h"
#include "vocoder/d4c.h"
#include "vocoder/fft.h"
#include "vocoder/harvest.h"

namespace {

constexpr int kFs = 44100;
constexpr double kPi = 3.14159265358979323846;

// A cascade of two-pole resonators; Magnitude() is the filter's response at f Hz,
// 1 at 0 Hz.
struct ResonantFilter {
  std::vector<std::pair<double, double>> formants;  // centre, bandwidth (Hz)
  double Magnitude(double f) const {
    double g = 1.0;
    for (const auto &fb : formants) {
      // The bandwidth sets the pole's radius: 90 Hz gives exp(-pi * 90 / 44100), about 0.9936. A
      // positive bandwidth keeps it below 1, and a wider one moves the pole inwards and flattens
      // the peak.
      const double r = std::exp(-kPi * fb.second / kFs);
      const double theta = 2.0 * kPi * fb.first / kFs;
      const std::complex<double> z = std::polar(1.0, -2.0 * kPi * f / kFs);
      const std::complex<double> p = std::polar(r, theta);
      // Each pole is paired with its conjugate, as in a filter with real coefficients.
      const std::complex<double> den = (1.0 - p * z) * (1.0 - std::conj(p) * z);
      const std::complex<double> den0 = (1.0 - p) * (1.0 - std::conj(p));
      // den0 is the same denominator at 0 Hz, where z is 1, so dividing by it pins the gain there
      // to 1. With no formants the loop is skipped and the response is a flat 1, which the mix and
      // group delay tests rely on.
      g *= std::abs(den0) / std::abs(den);
    }
    return g;
  }
};

ResonantFilter VowelA() { return {{{750, 90}, {1200, 110}, {2600, 160}, {3500, 200}}}; }

// The recipe for one synthetic note. The defaults give a steady 220 Hz voice with no jitter and a
// flat filter. The seed drives the jitter only, so equal recipes give equal signals.
struct Voice {
  double f0 = 220.0;
  double vibrato_cents = 0.0;
  double vibrato_rate = 5.5;
  double jitter = 0.0;       // each period's length scaled by 1 + U(-jitter, +jitter)
  double source_tilt = 1.0;  // harmonic h has source amplitude h^-tilt
  double top = 10000.0;      // highest harmonic frequency
  ResonantFilter filter;
  unsigned seed = 1;
};

// The smooth F0 contour of a voice (vibrato, no jitter) at time t.
double SmoothF0(const Voice &v, double t) {
  // The vibrato swings by vibrato_cents to either side: 50 cents on 220 Hz peaks at 220 *
  // 2^(50/1200), about 226.4 Hz.
  return v.f0 * std::pow(2.0, v.vibrato_cents / 1200.0 * std::sin(2.0 * kPi * v.vibrato_rate * t));
}

// Additive synthesis of a pulse train through the filter: harmonic h at phase h * phi,
// where phi advances by the instantaneous F0. Harmonic amplitudes are those of a train
// of unit pulses, 2 |H(h f0)| / T0 with T0 in samples, so the train's power spectral
// density at the harmonics is |H|^2 / T0.
std::vector<double> Sing(const Voice &v, double seconds, double fade = 0.01) {
  const int n = static_cast<int>(seconds * kFs);
  std::vector<double> x(static_cast<size_t>(n), 0.0);
  std::mt19937 rng(v.seed);
  std::uniform_real_distribution<double> u(-v.jitter, v.jitter);
  // Jitter stretches the period, so the F0 is divided by the same factor. The scale is drawn once
  // per period and held until the phase wraps.
  double phase = 0.0, scale = 1.0 / (1.0 + u(rng));
  std::vector<double> table(static_cast<size_t>(kFs / 2 + 1));
  // The response is tabulated at every whole hertz up to 22050, so the inner loop looks it up
  // instead of evaluating the filter for each harmonic of each sample. Frequencies are truncated
  // to whole hertz; the loop's limit of 22000 Hz keeps the index inside the table.
  for (size_t f = 0; f < table.size(); ++f) table[f] = v.filter.Magnitude(static_cast<double>(f));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kFs;
    const double f = SmoothF0(v, t) * scale;
    double acc = 0.0;
    for (int h = 1; h * f < v.top && h * f < kFs / 2 - 50; ++h) {
      // f / kFs is 1 / T0: a flat filter at 220.5 Hz has a period of 200 samples, so each harmonic
      // gets amplitude 2 / 200 = 0.01.
      const double a = 2.0 * table[static_cast<size_t>(h * f)] * f / kFs * std::pow(h, -v.source_tilt);
      acc += a * std::cos(2.0 * kPi * h * phase);
    }
    double env = 1.0;
    // A fade of 0 must skip this line, which divides by it, and leaves the signal at full level
    // from the first sample to the last.
    if (fade > 0.0) env = std::min({1.0, t / fade, (seconds - t) / fade});
    x[static_cast<size_t>(i)] = acc * std::max(0.0, env);
    phase += f / kFs;
    if (phase >= 1.0) {
      // Subtracting 1 instead of resetting to 0 keeps the fraction past the period's end, so the
      // pitch does not drift.
      phase -= 1.0;
      scale = 1.0 / (1.0 + u(rng));
    }
  }
  return x;
}

double Power(const std::vector<double> &x) {
  double s = 0.0;
  for (double v : x) s += v * v;
  return x.empty() ? 0.0 : s / x.size();
}

// For zero-mean noise the variance is also the mean power, so callers can pass a power from
// Power() directly. The generator is seeded anew on each call: the same seed with another variance
// gives the same noise at another level.
void AddWhiteNoise(std::vector<double> *x, double variance, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, std::sqrt(variance));
  for (double &v : *x) v += g(rng);
}

std::vector<double> Concat(const std::vector<std::vector<double>> &parts) {
  std::vector<double> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A pulse train with every harmonic to the Nyquist frequency at the same source
// amplitude, through `filter` (flat by default: density 1 / T0 at every frequency).
std::vector<double> PulseTrain(double f0, double seconds, const ResonantFilter &filter = {}) {
  Voice v;
  v.f0 = f0;
  v.source_tilt = 0.0;
  v.top = kFs / 2.0;
  v.filter = filter;
  return Sing(v, seconds, 0.0);
}

// The variance of white noise whose density against a flat pulse train at f0 makes the
// aperiodicity ratio_db: density w against the periodic density d reads w / (w + d).
double NoiseVarianceFor(double ratio_db, double f0) {
  const double a = std::pow(10.0, ratio_db / 10.0);
  return a * (f0 / kFs) / (1.0 - a);
}

struct F0Result {
  std::vector<double> time, f0;
};

// Both buffers are sized from GetSamplesForHarvest before the run, so the frame period passed
// there has to match option.frame_period. They start at -1 so that a frame left unwritten differs
// from 0, the mark of an unvoiced frame.
F0Result RunHarvest(const std::vector<double> &x, double floor = 110.0, double ceil = 784.0) {
  HarvestOption option;
  InitializeHarvestOption(&option);
  option.f0_floor = floor;
  option.f0_ceil = ceil;
  option.frame_period = 5.0;
  const int frames = GetSamplesForHarvest(kFs, static_cast<int>(x.size()), 5.0);
  F0Result r;
  r.time.assign(static_cast<size_t>(frames), -1.0);
  r.f0.assign(static_cast<size_t>(frames), -1.0);
  Harvest(x.data(), static_cast<int>(x.size()), kFs, &option, r.time.data(), r.f0.data());
  return r;
}

// A rows by cols block in one piece, plus the array of row pointers that CheapTrick and D4C write
// through. The pointers are taken once in the constructor, so data must not be resized afterwards.
// The fill of -1 has no logarithm: a cell left unwritten turns an average in dB into NaN, and the
// comparison on it fails.
struct Matrix {
  int rows = 0, cols = 0;
  std::vector<double> data;
  std::vector<double *> pointers;
  Matrix(int r, int c, double fill = -1.0) : rows(r), cols(c), data(static_cast<size_t>(r) * c, fill) {
    for (int i = 0; i < r; ++i) pointers.push_back(data.data() + static_cast<size_t>(i) * c);
  }
  double *operator[](int i) { return pointers[static_cast<size_t>(i)]; }
  double **rowsPointer() { return pointers.data(); }
};

CheapTrickOption EngineCheapTrickOption() {
  CheapTrickOption o;
  InitializeCheapTrickOption(kFs, &o);
  o.q1 = -0.15;
  o.f0_floor = 71.0;
  // The size is worked out from the option itself, so this comes after the F0 floor is set.
  o.fft_size = GetFFTSizeForCheapTrick(kFs, &o);
  return o;
}

// ---------------------------------------------------------------------------------
// F0

struct NoteScore {
  // Frame counts for one note or a sum of notes. within and gross count only frames voiced both in
  // truth and in the estimate; an error between 1 and 20 % falls in neither. voicing_right is
  // measured against all frames, silence included.
  int voiced_truth = 0, within = 0, gross = 0, voicing_right = 0, frames = 0;
};

// A note with 0.2 s of silence before and after; truth is the smooth contour.
NoteScore ScoreNote(const Voice &v, double snr_db) {
  const double seconds = 1.0, pad = 0.2;
  std::vector<double> note = Sing(v, seconds);
  std::vector<double> x = Concat({std::vector<double>(static_cast<size_t>(pad * kFs), 0.0), note,
                                  std::vector<double>(static_cast<size_t>(pad * kFs), 0.0)});
  // An SNR of 100 dB or more means no noise at all. Otherwise the level follows the power of the
  // note without its silent pads: 20 dB gives a variance of a hundredth of that power. The noise
  // covers the pads too, so false voicing there is counted.
  if (snr_db < 100.0) AddWhiteNoise(&x, Power(note) / std::pow(10.0, snr_db / 10.0), v.seed + 7);
  const F0Result r = RunHarvest(x);
  NoteScore s;
  for (size_t i = 0; i < r.f0.size(); ++i) {
    // Time is shifted to start at the note's first sample, which is what SmoothF0 expects.
    const double t = r.time[i] - pad;
    const bool truth_voiced = t > 0.0 && t < seconds;
    const bool est_voiced = r.f0[i] > 0.0;
    ++s.frames;
    if (truth_voiced == est_voiced) ++s.voicing_right;
    if (!truth_voiced) continue;
    // A voiced frame that the estimate misses is counted here but never in within, so it lowers
    // the share of good frames.
    ++s.voiced_truth;
    if (!est_voiced) continue;
    const double truth = SmoothF0(v, t);
    const double ratio = r.f0[i] / truth;
    if (std::fabs(ratio - 1.0) <= 0.01) ++s.within;
    // An octave error gives a ratio of 2 or 0.5 and is caught either way.
    if (std::fabs(ratio - 1.0) > 0.2) ++s.gross;
  }
  return s;
}

// The parameter is the signal-to-noise ratio in dB that is handed to ScoreNote.
class HarvestNotes : public ::testing::TestWithParam<double> {};

TEST_P(HarvestNotes, TracksVibratoAndJitterCleanAndAtTwentyDb) {
  const double snr = GetParam();
  NoteScore total;
  // The pitches lie inside the 110 to 784 Hz search range with their vibrato: 114 Hz less 50 cents
  // is still about 110.8 Hz.
  for (double f0 : {114.0, 160.0, 220.0, 300.0, 400.0, 520.0, 680.0}) {
    Voice v;
    v.f0 = f0;
    v.vibrato_cents = 50.0;
    v.jitter = 0.01;
    v.filter = VowelA();
    v.seed = static_cast<unsigned>(f0);
    const NoteScore s = ScoreNote(v, snr);
    std::printf("  f0 %5.0f Hz snr %5.0f: %d/%d voiced frames within 1%%, gross %d, voicing %d/%d\n",
                f0, snr, s.within, s.voiced_truth, s.gross, s.voicing_right, s.frames);
    // Gross errors are checked per note, so that the message names the pitch. The accuracy and
    // voicing limits apply to the sums, where a single weak note can be offset by the others.
    EXPECT_EQ(s.gross, 0) << "octave or gross errors at " << f0 << " Hz";
    total.voiced_truth += s.voiced_truth;
    total.within += s.within;
    total.gross += s.gross;
    total.voicing_right += s.voicing_right;
    total.frames += s.frames;
  }
  const double within = static_cast<double>(total.within) / total.voiced_truth;
  const double voicing = static_cast<double>(total.voicing_right) / total.frames;
  std::printf("  overall: %.2f%% within 1%%, voicing right %.2f%%\n", 100 * within, 100 * voicing);
  // Clean notes need 99 % of the voiced frames within 1 %; the noisy run gets by with 97 %.
  EXPECT_GE(within, snr > 100.0 ? 0.99 : 0.97);
  EXPECT_GE(voicing, 0.97);
}

// 1000 dB is over ScoreNote's limit of 100 and so selects the clean run.
INSTANTIATE_TEST_SUITE_P(CleanAndNoisy, HarvestNotes, ::testing::Values(1000.0, 20.0));

TEST(Harvest, SilenceAndWhiteNoiseAreUnvoiced) {
  std::vector<double> silence(static_cast<size_t>(kFs), 0.0);
  // Unvoiced is exactly 0, so the comparison needs no tolerance.
  for (double f : RunHarvest(silence).f0) EXPECT_EQ(f, 0.0);
  std::vector<double> noise(static_cast<size_t>(kFs), 0.0);
  AddWhiteNoise(&noise, 0.01, 3);
  const F0Result r = RunHarvest(noise);
  const int voiced = static_cast<int>(std::count_if(r.f0.begin(), r.f0.end(), [](double f) { return f > 0.0; }));
  EXPECT_EQ(voiced, 0) << voiced << " of " << r.f0.size() << " noise frames voiced";
}

// Low-frequency rumble (room, handling, mains below the F0 range) and breath-like
// noise: the noise of a microphone between notes.
std::vector<double> RumbleAndBreath(double seconds, unsigned seed) {
  const int n = static_cast<int>(seconds * kFs);
  std::vector<double> x(static_cast<size_t>(n));
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  double low = 0.0;
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kFs;
    low += 0.05 * (g(rng) - low);  // breath: noise falling above about 400 Hz
    x[static_cast<size_t>(i)] = 0.004 * std::sin(2.0 * kPi * 27.0 * t) + 0.002 * std::sin(2.0 * kPi * 50.0 * t + 1.0) +
                                0.003 * low;
  }
  return x;
}

// A note between stretches of rumble and breath, and a note that runs to the end of the
// signal: the noise stays unvoiced, the note is voiced to its last frame.
TEST(Harvest, NoteAmidRumbleAndBreath) {
  Voice v;
  v.f0 = 250.0;
  v.vibrato_cents = 30.0;
  v.filter = VowelA();
  const std::vector<double> note = Sing(v, 0.8, 0.0);
  for (const bool note_at_end : {false, true}) {
    SCOPED_TRACE(note_at_end ? "note at the end" : "note in the middle");
    const std::vector<double> before = RumbleAndBreath(0.4, 5), after = RumbleAndBreath(note_at_end ? 0.0 : 0.4, 6);
    std::vector<double> x = Concat({before, note, after});
    const std::vector<double> hum = RumbleAndBreath(x.size() / static_cast<double>(kFs), 7);
    for (size_t i = before.size(); i < before.size() + note.size(); ++i) x[i] += hum[i];
    const F0Result r = RunHarvest(x);
    int noise_voiced = 0, noise_frames = 0, note_right = 0, note_frames = 0;
    for (size_t i = 0; i < r.f0.size(); ++i) {
      const double t = r.time[i] - 0.4;
      if (t < -0.02 || t > 0.82) {
        ++noise_frames;
        if (r.f0[i] > 0.0) ++noise_voiced;
      } else if (t > 0.02 && (t < 0.78 || note_at_end)) {
        ++note_frames;
        if (std::fabs(r.f0[i] / SmoothF0(v, t) - 1.0) <= 0.02) ++note_right;
      }
    }
    EXPECT_EQ(noise_voiced, 0) << "of " << noise_frames << " frames of rumble and breath";
    EXPECT_EQ(note_right, note_frames);
  }
}

// Legato jumps of a fifth up and an octave down: the contour follows each note and
// does not hang on to the previous one.
TEST(Harvest, FollowsNoteChanges) {
  const double notes[3] = {220.0, 330.0, 165.0};
  std::vector<double> x;
  std::vector<double> truth;
  // The phase runs on across the note changes, so only the frequency jumps and the waveform has no
  // break in phase.
  double phase = 0.0;
  for (double f : notes) {
    for (int i = 0; i < static_cast<int>(0.4 * kFs); ++i) {
      double acc = 0.0;
      for (int h = 1; h * f < 5000.0; ++h) acc += std::cos(2.0 * kPi * h * phase) / h;
      x.push_back(0.1 * acc);
      phase += f / kFs;
      phase -= std::floor(phase);
    }
  }
  const F0Result r = RunHarvest(x);
  int wrong = 0, checked = 0;
  for (size_t i = 0; i < r.f0.size(); ++i) {
    const double t = r.time[i];
    // The last frame can fall on the end of the signal at 1.2 s, where the division can give 3;
    // the cap keeps it on the third note.
    const int note = std::min(2, static_cast<int>(t / 0.4));
    // The distance to the nearest multiple of 0.4 s: 0.01 at t = 0.41, which is skipped, and 0.03
    // at t = 0.43, which is checked. It also leaves out the frames at the very start and end of
    // the signal.
    const double edge = std::fabs(t - 0.4 * std::round(t / 0.4));
    if (edge < 0.02) continue;  // the frames whose window straddles a change
    ++checked;
    // Written as a negated comparison so that a NaN counts as wrong.
    if (!(std::fabs(r.f0[i] / notes[note] - 1.0) <= 0.01)) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << checked;
}

// A vowel at full level from its first sample to its last, and one that starts and
// stops abruptly amid silence: every frame whose window is at least half voiced signal
// (its centre inside the vowel) reads the true F0 within 50 cents, and no frame is
// voiced more than a semitone away from a harmonic of it (the edges once read 2.7 and
// 3 times the F0).
TEST(Harvest, AbruptOnsetsAndEnds) {
  struct Case {
    double f0;
    double tilt;  // 1: a pulse train through the vowel's filter; 3: nearly a sine
  };
  const Case cases[] = {{120.0, 1.0}, {220.0, 1.0}, {220.0, 3.0}, {330.0, 1.0}, {523.0, 1.0}, {700.0, 3.0}};
  for (const Case &c : cases) {
    Voice v;
    v.f0 = c.f0;
    v.source_tilt = c.tilt;
    v.filter = VowelA();
    const std::vector<double> vowel = Sing(v, 0.5, 0.0);
    double peak = 0.0;
    for (double s : vowel) peak = std::max(peak, std::fabs(s));
    for (const double pad : {0.0, 0.3}) {
      SCOPED_TRACE(testing::Message() << c.f0 << " Hz, tilt " << c.tilt << (pad > 0.0 ? ", amid silence" : ", whole signal"));
      const std::vector<double> silence(static_cast<size_t>(pad * kFs), 0.0);
      std::vector<double> x = Concat({silence, vowel, silence});
      for (double &s : x) s *= 0.9 / peak;
      const F0Result r = RunHarvest(x);
      const double begin = pad, end = pad + vowel.size() / static_cast<double>(kFs);
      for (size_t i = 0; i < r.f0.size(); ++i) {
        const double t = r.time[i];
        if (r.f0[i] > 0.0) {
          const double h = r.f0[i] / c.f0;
          const double cents = 1200.0 * std::log2(h / std::max(1.0, std::round(h)));
          EXPECT_LE(std::fabs(cents), 100.0) << "frame " << i << " at " << t << " s voiced at " << r.f0[i] << " Hz";
        }
        if (t >= begin && t <= end) {
          EXPECT_NEAR(1200.0 * std::log2(std::max(r.f0[i], 1.0) / c.f0), 0.0, 50.0)
              << "frame " << i << " at " << t << " s of " << r.f0.size() << ": " << r.f0[i] << " Hz";
        }
      }
    }
  }
}

TEST(Harvest, FrameCountAndPositions) {
  // The count is the whole 5 ms steps that fit, plus one for the frame at time 0: 1 s holds 200
  // steps and gives 201, one sample less holds 199 and gives 200. An empty signal therefore still
  // has one frame, while a sample rate of 0 has none.
  EXPECT_EQ(GetSamplesForHarvest(44100, 44100, 5.0), 201);
  EXPECT_EQ(GetSamplesForHarvest(44100, 44099, 5.0), 200);
  EXPECT_EQ(GetSamplesForHarvest(44100, 0, 5.0), 1);
  EXPECT_EQ(GetSamplesForHarvest(0, 100, 5.0), 0);
  std::vector<double> x(1000, 0.0);
  const F0Result r = RunHarvest(x);
  // 1000 samples last 22.7 ms, which holds four steps, so there are five frames.
  ASSERT_EQ(r.time.size(), 5u);
  for (size_t i = 0; i < r.time.size(); ++i) EXPECT_DOUBLE_EQ(r.time[i], i * 0.005);
}

// ---------------------------------------------------------------------------------
// Envelope

// CheapTrick on a flat pulse train at f0 through `filter` (harmonics to the Nyquist
// frequency), at `frames` frames 10 ms apart from 0.1 s, on the true F0.
Matrix PulseTrainEnvelope(const ResonantFilter &filter, double f0, int frames) {
  const CheapTrickOption option = EngineCheapTrickOption();
  const std::vector<double> x = PulseTrain(f0, 0.12 + 0.01 * frames, filter);
  std::vector<double> times, f0s(static_cast<size_t>(frames), f0);
  for (int i = 0; i < frames; ++i) times.push_back(0.1 + i * 0.01);
  Matrix env(frames, option.fft_size / 2 + 1);
  CheapTrick(x.data(), static_cast<int>(x.size()), kFs, times.data(), f0s.data(), frames, &option, env.rowsPointer());
  return env;
}

TEST(CheapTrick, MatchesTheFilterOfPulseTrains) {
  // Resonances no narrower than the widest harmonic spacing, 500 Hz: a narrower peak
  // between two harmonics leaves no trace in the signal for any estimator to find.
  const ResonantFilter filter{{{800, 400}, {2000, 500}, {3200, 600}}};
  const CheapTrickOption option = EngineCheapTrickOption();
  const int half = option.fft_size / 2;
  for (double f0 : {100.0, 200.0, 300.0, 400.0, 500.0}) {
    const int frames = 20;
    Matrix env = PulseTrainEnvelope(filter, f0, frames);
    const double period = kFs / f0;
    double rms_sum = 0.0, bias_sum = 0.0;
    for (int i = 0; i < frames; ++i) {
      double s2 = 0.0, s1 = 0.0;
      int count = 0;
      for (int k = 0; k <= half; ++k) {
        const double f = static_cast<double>(k) * kFs / option.fft_size;
        if (f < 100.0 || f > 8000.0) continue;
        const double truth = filter.Magnitude(f) * filter.Magnitude(f) / period;
        const double d = 10.0 * std::log10(env[i][k] / truth);
        s2 += d * d;
        s1 += d;
        ++count;
      }
      rms_sum += std::sqrt(s2 / count);
      bias_sum += s1 / count;
    }
    const double rms = rms_sum / frames, bias = bias_sum / frames;
    std::printf("  f0 %3.0f Hz: envelope error %.2f dB RMS (mean offset %+.2f dB)\n", f0, rms, bias);
    EXPECT_LE(rms, 1.5) << "at " << f0 << " Hz";
  }
}

// Below F0 a pulse train has nothing but the first harmonic's skirts, yet a note sung
// lower than its sample reads its fundamental from there: the envelope from 0 Hz to F0
// follows the filter (taking the larger of the power and its mirror about F0 read up
// to 8.8 dB over it at 400 Hz).
TEST(CheapTrick, KeepsTheLevelBelowF0) {
  const ResonantFilter filter{{{800, 400}, {2000, 500}}};
  const CheapTrickOption option = EngineCheapTrickOption();
  const int half = option.fft_size / 2;
  for (double f0 : {120.0, 220.0, 400.0}) {
    const int frames = 10;
    Matrix env = PulseTrainEnvelope(filter, f0, frames);
    const double period = kFs / f0;
    double lowest = 0.0, highest = 0.0;
    for (int i = 0; i < frames; ++i)
      for (int k = 0; k <= half; ++k) {
        const double f = static_cast<double>(k) * kFs / option.fft_size;
        if (f > f0) break;
        const double truth = filter.Magnitude(f) * filter.Magnitude(f) / period;
        const double d = 10.0 * std::log10(env[i][k] / truth);
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
      }
    std::printf("  f0 %3.0f Hz: envelope below F0 from %+.2f to %+.2f dB of the filter\n", f0, lowest, highest);
    EXPECT_GE(lowest, -2.5) << "at " << f0 << " Hz";
    EXPECT_LE(highest, 2.5) << "at " << f0 << " Hz";
  }
}

TEST(CheapTrick, FftSizeRule) {
  CheapTrickOption o;
  InitializeCheapTrickOption(44100, &o);
  EXPECT_EQ(o.fft_size, 2048);
  o.f0_floor = 71.0;
  // The expected sizes hold three periods of the 71 Hz floor: that is about 2028 samples at 48
  // kHz, which fits 2048, and about 4056 at 96 kHz, which needs 4096.
  EXPECT_EQ(GetFFTSizeForCheapTrick(48000, &o), 2048);
  EXPECT_EQ(GetFFTSizeForCheapTrick(96000, &o), 4096);
}

// ---------------------------------------------------------------------------------
// Aperiodicity

struct BandReading {
  double db[5];
};

constexpr int kApFrames = 30;

// D4C of kApFrames frames 10 ms apart from 0.1 s, all at F0 f0, with the engine's FFT
// size: rows of amplitude ratios.
Matrix Aperiodicity(const std::vector<double> &x, double f0, double threshold) {
  const int n = EngineCheapTrickOption().fft_size;
  std::vector<double> times, f0s(static_cast<size_t>(kApFrames), f0);
  for (int i = 0; i < kApFrames; ++i) times.push_back(0.1 + i * 0.01);
  Matrix ap(kApFrames, n / 2 + 1);
  D4COption option;
  InitializeD4COption(&option);
  option.threshold = threshold;
  D4C(x.data(), static_cast<int>(x.size()), kFs, times.data(), f0s.data(), kApFrames, n, &option,
      ap.rowsPointer());
  return ap;
}

// Mean aperiodicity in dB of power at the five band centres (3 to 15 kHz) over the
// middle frames.
BandReading ReadBands(const std::vector<double> &x, double f0, double threshold) {
  const int n = EngineCheapTrickOption().fft_size;
  const int frames = kApFrames;
  Matrix ap = Aperiodicity(x, f0, threshold);
  BandReading r{};
  for (int b = 0; b < 5; ++b) {
    const int k = static_cast<int>(std::lround((b + 1) * 3000.0 * n / kFs));
    double s = 0.0;
    for (int i = 0; i < frames; ++i) s += 20.0 * std::log10(ap[i][k]);  // amplitude ratios
    r.db[b] = s / frames;
  }
  return r;
}

TEST(D4C, WhiteNoiseIsAperiodicInEveryBand) {
  std::vector<double> x(static_cast<size_t>(0.5 * kFs), 0.0);
  AddWhiteNoise(&x, 0.01, 11);
  for (double threshold : {0.0, 0.3}) {
    const BandReading r = ReadBands(x, 200.0, threshold);
    // -1.5 dB is an aperiodicity of about 0.71. The 200 Hz given to ReadBands is only what D4C is
    // told; the noise itself has no pitch.
    for (int b = 0; b < 5; ++b) EXPECT_GT(r.db[b], -1.5) << "band " << b << " threshold " << threshold;
  }
}

TEST(D4C, CleanPulseTrainIsPeriodicBelowThreeKilohertz) {
  for (double f0 : {120.0, 200.0, 330.0, 500.0}) {
    const std::vector<double> x = PulseTrain(f0, 0.5, VowelA());
    const int n = EngineCheapTrickOption().fft_size;
    Matrix ap = Aperiodicity(x, f0, 0.3);
    double worst = -1000.0;
    for (int i = 0; i < kApFrames; ++i)
      for (int k = 1; k * kFs / n < 3000; ++k) worst = std::max(worst, 20.0 * std::log10(ap[i][k]));
    std::printf("  pulse train %3.0f Hz: highest aperiodicity below 3 kHz %.1f dB\n", f0, worst);
    EXPECT_LT(worst, -20.0);
  }
}

TEST(D4C, HarmonicPlusNoiseMixReadsItsRatio) {
  for (double ratio_db : {-3.0, -6.0, -10.0}) {
    for (double f0 : {150.0, 300.0}) {
      std::vector<double> x = PulseTrain(f0, 0.5);
      AddWhiteNoise(&x, NoiseVarianceFor(ratio_db, f0), 5);
      const BandReading r = ReadBands(x, f0, 0.3);
      std::printf("  mix %+.0f dB at %3.0f Hz: bands %.1f %.1f %.1f %.1f %.1f dB\n", ratio_db, f0,
                  r.db[0], r.db[1], r.db[2], r.db[3], r.db[4]);
      for (int b = 0; b < 5; ++b) EXPECT_NEAR(r.db[b], ratio_db, 3.0) << "band " << b << " at " << f0 << " Hz";
    }
  }
}

// White noise with everything outside low..high Hz taken out, scaled to the given
// variance, added to x.
void AddNoiseBetween(std::vector<double> *x, double low, double high, double variance, unsigned seed) {
  int n = 2;
  while (n < static_cast<int>(x->size())) n *= 2;
  double *noise = AllocateFftDoubles(n);
  fftw_complex *spectrum = AllocateFftComplex(n / 2 + 1);
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  for (int i = 0; i < n; ++i) noise[i] = g(rng);
  const FftPlanPair *plans = GetFftPlans(n);
  fftw_execute_dft_r2c(plans->forward, noise, spectrum);
  for (int k = 0; k <= n / 2; ++k) {
    const double f = k * static_cast<double>(kFs) / n;
    if (f < low || f >= high) spectrum[k][0] = spectrum[k][1] = 0.0;
  }
  fftw_execute_dft_c2r(plans->inverse, spectrum, noise);
  double power = 0.0;
  for (int i = 0; i < n; ++i) power += noise[i] * noise[i];
  const double scale = std::sqrt(variance / (power / n));
  for (size_t i = 0; i < x->size(); ++i) (*x)[i] += scale * noise[i];
  FreeFft(noise);
  FreeFft(spectrum);
}

// Breath noise in a sung vowel lies above 2 kHz; under it the voice stays periodic, and
// the aperiodicity there must say so (noise read into the low band is heard as a rumble
// under every note sung above its sample).
TEST(D4C, NoiseOnlyAboveTwoKilohertzLeavesTheLowBandPeriodic) {
  for (double f0 : {150.0, 300.0}) {
    Voice v;
    v.f0 = f0;
    v.filter = VowelA();
    std::vector<double> x = Sing(v, 0.5, 0.0);
    AddNoiseBetween(&x, 2000.0, kFs, 0.1 * Power(x), 3);
    const int n = EngineCheapTrickOption().fft_size;
    Matrix ap = Aperiodicity(x, f0, 0.3);
    double worst = -1000.0, high = 0.0;
    for (int i = 0; i < kApFrames; ++i) {
      for (int k = 0; k * kFs / n < 500; ++k) worst = std::max(worst, 20.0 * std::log10(ap[i][k]));
      high += 20.0 * std::log10(ap[i][static_cast<int>(6000.0 * n / kFs)]) / kApFrames;
    }
    std::printf("  %3.0f Hz: highest aperiodicity below 500 Hz %.1f dB, at 6 kHz %.1f dB\n", f0, worst, high);
    EXPECT_LE(worst, -40.0) << f0;
    EXPECT_GT(high, -6.0) << f0 << ": the noise above 2 kHz must still be read";
  }
}

// Noise in some bands only, at a known share of the power there: the aperiodicity is
// read where the noise is, at its level, and stays low in the bands between. A band
// layout moved off 3, 6, 9, 12 and 15 kHz reads the noise into the quiet bands.
TEST(D4C, BandLayoutReadsNoiseWhereItIs) {
  struct Band {
    double low, high;
  };
  const Band noisy[] = {{2000.0, 4000.0}, {8000.0, 10000.0}};
  const double ratio_db = -3.0;
  for (double f0 : {150.0, 300.0}) {
    std::vector<double> x = PulseTrain(f0, 0.5);
    // Band-limited noise of the density white noise of this variance has.
    const double white = NoiseVarianceFor(ratio_db, f0);
    unsigned seed = 21;
    for (const Band &b : noisy) AddNoiseBetween(&x, b.low, b.high, white * (b.high - b.low) / (0.5 * kFs), seed++);
    const BandReading r = ReadBands(x, f0, 0.3);
    std::printf("  noise at 2-4 and 8-10 kHz, %3.0f Hz: bands %.1f %.1f %.1f %.1f %.1f dB\n", f0, r.db[0], r.db[1],
                r.db[2], r.db[3], r.db[4]);
    EXPECT_NEAR(r.db[0], ratio_db, 3.0) << "3 kHz at " << f0 << " Hz";
    EXPECT_NEAR(r.db[2], ratio_db, 3.0) << "9 kHz at " << f0 << " Hz";
    EXPECT_LT(r.db[1], -12.0) << "6 kHz at " << f0 << " Hz";
    EXPECT_LT(r.db[3], -12.0) << "12 kHz at " << f0 << " Hz";
    EXPECT_LT(r.db[4], -12.0) << "15 kHz at " << f0 << " Hz";
  }
}

// The voicing gate takes frames whose power lies mostly above 4 kHz (a fricative that
// F0 estimation ran into), and only those; an offset of the recording's zero line does
// not count as low-band power.
TEST(D4C, VoicingGateTakesOnlyFramesWhosePowerLiesHigh) {
  Voice v;
  v.f0 = 200.0;
  v.filter = VowelA();
  const std::vector<double> vowel = Sing(v, 0.5, 0.0);
  std::vector<double> hiss(vowel.size(), 0.0);
  AddNoiseBetween(&hiss, 4000.0, kFs, 1e-4, 4);
  struct Case {
    const char *name;
    std::vector<double> x;
    bool gated;
  };
  std::vector<Case> cases = {{"vowel", vowel, false}, {"hiss above 4 kHz", hiss, true}};
  cases.push_back({"hiss on an offset zero line", hiss, true});
  for (double &value : cases.back().x) value += 0.1;
  std::vector<double> breathy = vowel;
  AddNoiseBetween(&breathy, 2000.0, kFs, 0.3 * Power(vowel), 5);
  cases.push_back({"vowel with breath above 2 kHz", breathy, false});
  const int n = EngineCheapTrickOption().fft_size;
  for (const Case &c : cases) {
    Matrix ap = Aperiodicity(c.x, v.f0, 0.3);
    int gated = 0;
    for (int i = 0; i < kApFrames; ++i) gated += *std::min_element(ap[i], ap[i] + n / 2 + 1) > 0.9999;
    EXPECT_EQ(gated, c.gated ? kApFrames : 0) << c.name;
  }
}

// The band measure itself: the power of the coarse group delay grows steadily with the
// noise's share (about a decade per 10 dB) until the noise dominates, at every F0, and
// it does not depend on where in the pitch period the frame falls.
// With a vibrato the stretch around every frame is resampled along the F0 contour. A
// signal with a non-finite sample somewhere, or frame times out of order somewhere,
// takes the general way through that; the frames far from the disturbance must get the
// same bits either way.
TEST(D4C, ResamplingGivesTheSameBitsWhateverTheWayTaken) {
  Voice v;
  v.f0 = 240.0;
  v.vibrato_cents = 80.0;
  v.filter = VowelA();
  std::vector<double> x = Sing(v, 1.0);
  AddWhiteNoise(&x, 1e-6, 5);
  const int frames = 190, n = EngineCheapTrickOption().fft_size;
  std::vector<double> times, f0s;
  for (int i = 0; i < frames; ++i) {
    times.push_back(0.025 + 0.005 * i);
    f0s.push_back(SmoothF0(v, times.back()));
  }
  D4COption option;
  InitializeD4COption(&option);
  option.threshold = 0.0;
  auto run = [&](const std::vector<double> &signal, const std::vector<double> &t) {
    Matrix ap(frames, n / 2 + 1);
    EXPECT_EQ(D4C(signal.data(), static_cast<int>(signal.size()), kFs, t.data(), f0s.data(), frames, n, &option,
                  ap.rowsPointer()),
              1);
    return ap;
  };
  Matrix plain = run(x, times);
  std::vector<double> with_nan = x;
  with_nan.back() = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> unordered = times;
  std::swap(unordered[frames - 2], unordered[frames - 1]);
  const struct {
    const char *what;
    std::vector<double> signal, times;
  } cases[] = {{"a NaN at the end", with_nan, times}, {"the last two frames' times swapped", x, unordered}};
  for (const auto &c : cases) {
    Matrix other = run(c.signal, c.times);
    for (int i = 10; i < frames - 20; ++i)
      for (int k = 0; k <= n / 2; ++k)
        ASSERT_EQ(std::memcmp(&plain[i][k], &other[i][k], sizeof(double)), 0) << c.what << ", frame " << i << ", bin " << k;
  }
}

TEST(D4C, GroupDelayMeasureRisesWithTheNoiseShare) {
  const CheapTrickOption ct = EngineCheapTrickOption();
  for (double f0 : {140.0, 260.0, 480.0}) {
    const std::vector<double> clean = PulseTrain(f0, 0.4);
    // Mean measure over bands and over frames at `phase` (fraction of a period) past
    // whole periods.
    auto measure = [&](const std::vector<double> &x, double phase) {
      double sum = 0.0;
      int count = 0;
      for (int i = 0; i < 12; ++i) {
        const double t = (std::round((0.08 + 0.02 * i) * f0) + phase) / f0;
        double m[5];
        vocoder::D4CGroupDelayMeasure(x.data(), static_cast<int>(x.size()), kFs, t, f0, ct.fft_size, m);
        for (double value : m) sum += value;
        count += 5;
      }
      return sum / count;
    };
    std::vector<double> readings;
    const double ratios[] = {-40.0, -30.0, -20.0, -10.0, -5.0};
    for (double ratio_db : ratios) {
      std::vector<double> x = clean;
      const double a = std::pow(10.0, ratio_db / 10.0);
      AddWhiteNoise(&x, a * (f0 / kFs) / (1.0 - a), 21);
      readings.push_back(measure(x, 0.3));
      if (ratio_db == -20.0) {
        double lo = 1e9, hi = -1e9;
        for (double phase = 0.0; phase < 1.0; phase += 0.125) {
          const double r = measure(x, phase);
          lo = std::min(lo, r);
          hi = std::max(hi, r);
        }
        EXPECT_LT(hi - lo, 0.15) << "at " << f0 << " Hz the measure depends on the frame's phase";
      }
    }
    std::vector<double> noise(clean.size(), 0.0);
    AddWhiteNoise(&noise, f0 / kFs, 22);
    readings.push_back(measure(noise, 0.3));
    std::printf("  f0 %3.0f Hz: measure at -40 -30 -20 -10 -5 dB and noise:", f0);
    for (double r : readings) std::printf(" %.2f", r);
    std::printf("\n");
    for (size_t i = 1; i < readings.size(); ++i)
      EXPECT_GT(readings[i], readings[i - 1]) << "at " << f0 << " Hz, step " << i;
    for (size_t i = 1; i < 4; ++i)  // -40 to -10 dB: about 1 per 10 dB
      EXPECT_NEAR(readings[i] - readings[i - 1], 1.0, 0.35) << "at " << f0 << " Hz, step " << i;
  }
}

// ---------------------------------------------------------------------------------
// Bad input: finite output of the right size, never a read outside the signal (the
// sanitizer build checks the latter), and sentinels past the end stay untouched.

struct Analysis {
  std::vector<double> time, f0;
  int frames = 0, bins = 0;
  std::vector<double> env, ap;  // frames x bins, then one sentinel row
  int harvest = -1, cheaptrick = -1, d4c = -1;  // what each stage returned
};

Analysis AnalyseAll(const std::vector<double> &x, int length_override = -1) {
  const int length = length_override >= 0 ? length_override : static_cast<int>(x.size());
  Analysis a;
  a.frames = GetSamplesForHarvest(kFs, length, 5.0);
  a.time.assign(static_cast<size_t>(a.frames + 1), -7.0);
  a.f0.assign(static_cast<size_t>(a.frames + 1), -7.0);
  HarvestOption ho;
  InitializeHarvestOption(&ho);
  ho.f0_floor = 110.0;
  ho.f0_ceil = 784.0;
  a.harvest = Harvest(x.data(), length, kFs, &ho, a.time.data(), a.f0.data());
  const CheapTrickOption ct = EngineCheapTrickOption();
  a.bins = ct.fft_size / 2 + 1;
  a.env.assign(static_cast<size_t>(a.frames + 1) * a.bins, -7.0);
  a.ap.assign(static_cast<size_t>(a.frames + 1) * a.bins, -7.0);
  std::vector<double *> er, ar;
  for (int i = 0; i < a.frames; ++i) {
    er.push_back(a.env.data() + static_cast<size_t>(i) * a.bins);
    ar.push_back(a.ap.data() + static_cast<size_t>(i) * a.bins);
  }
  a.cheaptrick = CheapTrick(x.data(), length, kFs, a.time.data(), a.f0.data(), a.frames, &ct, er.data());
  D4COption d4c;
  InitializeD4COption(&d4c);
  d4c.threshold = 0.3;
  a.d4c = D4C(x.data(), length, kFs, a.time.data(), a.f0.data(), a.frames, ct.fft_size, &d4c, ar.data());
  return a;
}

// An ASSERT returns from this function only, and the calling test goes on. The per-bin checks use
// it so that a bad result stops at its first bin instead of printing thousands of failures.
void ExpectSane(const Analysis &a, const char *what) {
  ASSERT_GE(a.frames, 1) << what;
  EXPECT_EQ(a.f0[static_cast<size_t>(a.frames)], -7.0) << what << ": F0 written past the end";
  EXPECT_EQ(a.time[static_cast<size_t>(a.frames)], -7.0) << what;
  for (int i = 0; i < a.frames; ++i) {
    EXPECT_TRUE(std::isfinite(a.f0[static_cast<size_t>(i)]) && a.f0[static_cast<size_t>(i)] >= 0.0) << what;
    for (int k = 0; k < a.bins; ++k) {
      const double e = a.env[static_cast<size_t>(i) * a.bins + k];
      const double p = a.ap[static_cast<size_t>(i) * a.bins + k];
      ASSERT_TRUE(std::isfinite(e) && e > 0.0) << what << " frame " << i << " bin " << k << " env " << e;
      ASSERT_TRUE(std::isfinite(p) && p >= 0.0 && p <= 1.0) << what << " frame " << i << " bin " << k << " ap " << p;
    }
  }
  // The row after the last frame must still hold its -7 in every bin.
  for (int k = 0; k < a.bins; ++k) {
    EXPECT_EQ(a.env[static_cast<size_t>(a.frames) * a.bins + k], -7.0) << what;
    EXPECT_EQ(a.ap[static_cast<size_t>(a.frames) * a.bins + k], -7.0) << what;
  }
}

TEST(VocoderBadInput, FiniteOutputOfTheRightSize) {
  struct Case {
    const char *name;
    std::function<std::vector<double>()> make;
  };
  const std::vector<Case> cases = {
      {"silence", [] { return std::vector<double>(static_cast<size_t>(0.3 * kFs), 0.0); }},
      {"single sample", [] { return std::vector<double>{0.5}; }},
      {"shorter than a window", [] { return std::vector<double>(300, 0.25); }},
      {"dc", [] { return std::vector<double>(static_cast<size_t>(0.3 * kFs), 0.7); }},
      {"clipped square", [] {
         std::vector<double> x(static_cast<size_t>(0.3 * kFs));
         for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2.0 * kPi * 220.0 * i / kFs) >= 0.0 ? 1.0 : -1.0;
         return x;
       }},
      {"huge values", [] {
         std::vector<double> x(static_cast<size_t>(0.2 * kFs));
         // Squares of these values, up to 1e400, overflow a double to infinity, yet the results
         // must still be finite.
         for (size_t i = 0; i < x.size(); ++i) x[i] = 1e200 * std::sin(2.0 * kPi * 200.0 * i / kFs);
         return x;
       }},
      {"all nan", [] { return std::vector<double>(static_cast<size_t>(0.2 * kFs), std::nan("")); }},
  };
  for (const Case &c : cases) {
    // Adds the case's name to each failure reported within this pass of the loop.
    SCOPED_TRACE(c.name);
    ExpectSane(AnalyseAll(c.make()), c.name);
  }
  // Zero length: one frame.
  std::vector<double> empty(1, 0.0);
  ExpectSane(AnalyseAll(empty, 0), "zero length");
}

TEST(VocoderBadInput, NanAndInfinityLeaveOnlyTheirFramesUnvoiced) {
  Voice v;
  v.f0 = 220.0;
  v.filter = VowelA();
  for (double bad : {std::nan(""), static_cast<double>(INFINITY), -static_cast<double>(INFINITY)}) {
    std::vector<double> x = Sing(v, 0.8);
    const int at = static_cast<int>(0.4 * kFs);
    // 50 samples are just over 1 ms, starting at 0.4 s.
    for (int i = at; i < at + 50; ++i) x[static_cast<size_t>(i)] = bad;
    const Analysis a = AnalyseAll(x);
    ExpectSane(a, "nan burst");
    const int frame = static_cast<int>(0.4 / 0.005);
    // Frame 80 sits on the start of the burst. The frames checked below lie at 0.15, 0.25, 0.55
    // and 0.65 s, at least about 0.15 s away from it.
    EXPECT_EQ(a.f0[static_cast<size_t>(frame)], 0.0);
    // Frames well away from the burst are still voiced and right.
    for (int i : {30, 50, 110, 130}) EXPECT_NEAR(a.f0[static_cast<size_t>(i)], 220.0, 3.0) << "frame " << i;
  }
}

TEST(VocoderBadInput, NullArgumentsAreIgnored) {
  EXPECT_EQ(Harvest(nullptr, 100, kFs, nullptr, nullptr, nullptr), 0);
  HarvestOption ho;
  InitializeHarvestOption(&ho);
  std::vector<double> t(5, -1.0), f(5, -1.0);
  Harvest(nullptr, 1000, kFs, &ho, t.data(), f.data());
  for (double v : f) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(CheapTrick(nullptr, 0, kFs, nullptr, nullptr, 3, nullptr, nullptr), 0);
  EXPECT_EQ(D4C(nullptr, 0, kFs, nullptr, nullptr, 3, 2048, nullptr, nullptr), 0);
}

// Memory running out at any of the analysis's allocations is reported by the stage it
// hit, whose rows then hold its fallback (unvoiced, the floor, fully aperiodic) and not
// something that passes for an analysis; once every allocation succeeds the analysis is
// the usual one, bit for bit.
TEST(VocoderBadInput, RunningOutOfMemoryIsReported) {
  Voice v;
  v.f0 = 220.0;
  v.vibrato_cents = 30.0;
  v.filter = VowelA();
  const std::vector<double> x = Sing(v, 0.3);
  const Analysis reference = AnalyseAll(x);
  ASSERT_EQ(reference.harvest + reference.cheaptrick + reference.d4c, 3);
  int refused = 0;
  for (long allowed = 0;; ++allowed) {
    ASSERT_LT(allowed, 1000) << "the allocations never all succeeded";
    SetFftAllocationFailure(allowed);
    const Analysis a = AnalyseAll(x);
    SetFftAllocationFailure(-1);
    SCOPED_TRACE(testing::Message() << allowed << " allocations allowed");
    if (a.harvest == 1 && a.cheaptrick == 1 && a.d4c == 1) {
      EXPECT_EQ(a.f0, reference.f0);
      EXPECT_EQ(a.env, reference.env);
      EXPECT_EQ(a.ap, reference.ap);
      break;
    }
    ++refused;
    const size_t rows = static_cast<size_t>(a.frames) * a.bins;
    if (a.harvest == 0)
      for (int i = 0; i < a.frames; ++i) EXPECT_EQ(a.f0[static_cast<size_t>(i)], 0.0);
    if (a.cheaptrick == 0)
      for (size_t k = 0; k < rows; ++k) EXPECT_EQ(a.env[k], 1e-30);
    if (a.d4c == 0)
      for (size_t k = 0; k < rows; ++k) EXPECT_GT(a.ap[k], 0.999);
  }
  EXPECT_GE(refused, 3) << "each stage allocates at least once";
}

// Analysis from several threads at once gives what one thread gives.
TEST(VocoderAnalysis, ReentrantAcrossThreads) {
  Voice v;
  v.f0 = 180.0;
  v.vibrato_cents = 50.0;
  v.filter = VowelA();
  std::vector<double> x = Sing(v, 0.5);
  AddWhiteNoise(&x, 1e-6, 9);
  const Analysis reference = AnalyseAll(x);
  std::vector<Analysis> results(4);
  std::vector<std::thread> threads;
  // results has its full size before the first thread starts, so each thread fills its own element
  // and nothing is reallocated. i is captured by value because the loop goes on changing it; x is
  // shared and only read.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = AnalyseAll(x); });
  for (auto &th : threads) th.join();
  for (const Analysis &r : results) {
    // The comparison is exact, with no tolerance: any dependence on other threads, down to the
    // last bit, counts as a failure.
    EXPECT_EQ(r.f0, reference.f0);
    EXPECT_EQ(r.env, reference.env);
    EXPECT_EQ(r.ap, reference.ap);
  }
}

TEST(Interp1, InterpolatesAndExtrapolatesTheEndSegments) {
  const double x[] = {0.0, 1.0, 3.0};
  const double y[] = {0.0, 2.0, 0.0};
  const double xi[] = {-1.0, 0.0, 0.5, 1.0, 2.0, 3.0, 4.0, 0.25};
  double yi[8];
  interp1(x, y, 3, xi, 8, yi);
  const double expected[] = {-2.0, 0.0, 1.0, 2.0, 1.0, 0.0, -1.0, 0.5};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(yi[i], expected[i]) << i;
  // Its segments and weights, kept for many y over the same axes, give the same bits.
  int segment[8];
  double weight[8];
  vocoder::Interp1Weights(x, 3, xi, 8, segment, weight);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(y[segment[i]] + (y[segment[i] + 1] - y[segment[i]]) * weight[i], yi[i]) << i;
  double single = 0.0;
  const double one_x = 5.0, one_y = 3.0, q = 9.0;
  interp1(&one_x, &one_y, 1, &q, 1, &single);
  EXPECT_DOUBLE_EQ(single, 3.0);
}

}  // namespace
