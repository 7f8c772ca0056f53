#include "vocoder/d4c.h"

#include <cmath>
#include <vector>

#include "vocoder/common.h"
#include "vocoder/fft.h"

namespace {

using vocoder::IsFiniteNumber;
using vocoder::kPi;

constexpr double kBandWidth = 3000.0;
constexpr int kBandCount = 5;  // 0-3, 3-6, 6-9, 9-12, 12-15 kHz
constexpr double kLowestFrequency = 100.0;
constexpr double kVoicingTop = 4000.0;
constexpr double kMinimumAperiodicity = 1e-6;
constexpr double kFullyAperiodic = 0.999999999999;

struct Workspace {
  int fft_size = 0;
  double *real = nullptr;
  fftw_complex *early = nullptr;
  fftw_complex *late = nullptr;
  std::vector<double> warped;
  std::vector<double> window;
  int hint = 0;  // last frame index found by ContourF0
  ~Workspace() {
    FreeFft(real);
    FreeFft(early);
    FreeFft(late);
  }
};

// Spectrum of the signal under a unit-energy Hann window of three periods centred at
// `centre` (samples, fractional), with its phase referred to the window centre. Two
// such spectra one period apart are equal for a periodic signal, whatever the period
// in samples, and differ by the aperiodic part.
void CentredSpectrum(const double *x, int x_length, double centre, double period,
                     Workspace *w, fftw_complex *out) {
  const int n = w->fft_size;
  const double half_width = 1.5 * period;
  const int first = static_cast<int>(std::ceil(centre - half_width));
  int last = static_cast<int>(std::floor(centre + half_width));
  if (last - first + 1 > n) last = first + n - 1;
  const int origin = static_cast<int>(std::floor(centre));
  for (int i = 0; i < n; ++i) w->real[i] = 0.0;
  const int count = last >= first ? last - first + 1 : 0;
  w->window.resize(static_cast<size_t>(count));
  double sum_w2 = 0.0;
  for (int j = 0; j < count; ++j) {
    const double win = 0.5 + 0.5 * std::cos(2.0 * kPi * (first + j - centre) / (3.0 * period));
    w->window[static_cast<size_t>(j)] = win;
    sum_w2 += win * win;
  }
  const double norm = sum_w2 > 0.0 ? 1.0 / std::sqrt(sum_w2) : 0.0;
  for (int j = 0; j < count; ++j) {
    const int m = first + j;
    const double v = (m >= 0 && m < x_length && IsFiniteNumber(x[m])) ? x[m] : 0.0;
    if (v == 0.0) continue;
    int idx = (m - origin) % n;
    if (idx < 0) idx += n;
    w->real[idx] += w->window[static_cast<size_t>(j)] * norm * v;
  }
  fftw_execute_dft_r2c(GetFftPlans(n)->forward, w->real, out);
  // Refer the phase to the exact centre instead of the integer origin.
  const double frac = centre - origin;
  const int half = n / 2;
  const double step = 2.0 * kPi * frac / n;
  const double rot_c = std::cos(step), rot_s = std::sin(step);
  double c = 1.0, s = 0.0;
  for (int k = 0; k <= half; ++k) {
    if ((k & 63) == 0) {  // exact every 64 bins, rotation in between
      c = std::cos(step * k);
      s = std::sin(step * k);
    }
    const double re = out[k][0], im = out[k][1];
    out[k][0] = re * c - im * s;
    out[k][1] = re * s + im * c;
    const double next_c = c * rot_c - s * rot_s;
    s = s * rot_c + c * rot_s;
    c = next_c;
  }
}

// Band-limited interpolation of x at a fractional position: a Blackman-windowed sinc of
// 2 * kTaps + 1 taps, tabulated at kPhases fractional offsets and interpolated
// linearly between them. Flat to about 0.41 of the sampling rate.
constexpr int kTaps = 16;
constexpr int kPhases = 256;

const std::vector<double> &SincTable() {
  static const std::vector<double> table = [] {
    std::vector<double> t(static_cast<size_t>((kPhases + 1) * (2 * kTaps + 1)));
    const double cutoff = 0.47;  // cycles per sample
    for (int p = 0; p <= kPhases; ++p) {
      const double frac = static_cast<double>(p) / kPhases;
      for (int k = -kTaps; k <= kTaps; ++k) {
        const double x = k - frac;
        const double sinc = x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * x) / (kPi * x);
        const double a = 2.0 * kPi * (x + kTaps + 1) / (2.0 * kTaps + 2);
        const double win = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
        t[static_cast<size_t>(p * (2 * kTaps + 1) + k + kTaps)] = sinc * win;
      }
    }
    return t;
  }();
  return table;
}

double SampleAt(const double *x, int x_length, double position, const std::vector<double> &table) {
  const double base = std::floor(position);
  const long long b = static_cast<long long>(base);
  const double phase = (position - base) * kPhases;
  const int p = static_cast<int>(phase);
  const double w = phase - p;
  const double *t0 = table.data() + static_cast<size_t>(p) * (2 * kTaps + 1);
  const double *t1 = t0 + (p < kPhases ? (2 * kTaps + 1) : 0);
  double acc = 0.0;
  for (int k = -kTaps; k <= kTaps; ++k) {
    const long long m = b + k;
    if (m < 0 || m >= x_length) continue;
    const double v = x[m];
    if (!IsFiniteNumber(v)) continue;
    acc += v * ((1.0 - w) * t0[k + kTaps] + w * t1[k + kTaps]);
  }
  return acc;
}

// The F0 contour at time t, linear between voiced frames; `fallback` where the
// neighbouring frames are unvoiced.
// *hint is where the search starts: successive calls look at nearby times.
double ContourF0(const double *times, const double *f0, int count, double t, double fallback,
                 int *hint) {
  if (count < 2 || !(t > times[0]) || !(t < times[count - 1])) return fallback;
  int lo = *hint;
  if (lo < 0 || lo > count - 2) lo = 0;
  if (times[lo] <= t && t < times[lo + 1]) {
    // found
  } else if (lo + 2 < count && times[lo + 1] <= t && t < times[lo + 2]) {
    ++lo;
  } else if (lo > 0 && times[lo - 1] <= t && t < times[lo]) {
    --lo;
  } else {
    lo = 0;
    int hi = count - 1;
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (times[mid] <= t) lo = mid; else hi = mid;
    }
  }
  *hint = lo;
  const int hi = lo + 1;
  const double a = f0[lo], b = f0[hi];
  const bool va = IsFiniteNumber(a) && a > 0.0, vb = IsFiniteNumber(b) && b > 0.0;
  if (va && vb) {
    const double span = times[hi] - times[lo];
    const double r = span > 0.0 ? (t - times[lo]) / span : 0.0;
    return a + (b - a) * r;
  }
  if (va) return a;
  if (vb) return b;
  return fallback;
}

// Band aperiodicities of one voiced frame, and its periodicity below 4 kHz.
// For white noise the expected squared difference of the two spectra, averaged over a
// band much wider than F0, is twice the noise density, while the mean of their powers
// is the total density; the periodic part cancels in the difference.
// When F0 moves (vibrato, glides), the two windows see slightly different periods and
// the higher harmonics stop lining up. The stretch around the frame is then resampled
// on a time axis that advances with the F0 contour, on which the periodic part has a
// constant period again.
void FrameBands(const double *x, int x_length, int fs, double t, double f0,
                const double *times, const double *contour, int count, Workspace *w,
                double *bands, double *periodicity) {
  const int n = w->fft_size;
  const int half = n / 2;
  const double period = fs / f0;
  const double centre = t * fs;
  const int reach = static_cast<int>(std::ceil(2.0 * period)) + 2;
  const double before = ContourF0(times, contour, count, t - reach / static_cast<double>(fs), f0, &w->hint);
  const double after = ContourF0(times, contour, count, t + reach / static_cast<double>(fs), f0, &w->hint);
  if (std::fabs(before / f0 - 1.0) < 1e-4 && std::fabs(after / f0 - 1.0) < 1e-4) {
    CentredSpectrum(x, x_length, centre - 0.5 * period, period, w, w->early);
    CentredSpectrum(x, x_length, centre + 0.5 * period, period, w, w->late);
  } else {
    const std::vector<double> &table = SincTable();
    w->warped.assign(static_cast<size_t>(2 * reach + 1), 0.0);
    // Position on the original axis for every warped sample, stepping out from the
    // centre in both directions with the local period ratio (midpoint rule).
    for (int dir = -1; dir <= 1; dir += 2) {
      double pos = centre;
      for (int j = 0; j <= reach; ++j) {
        if (j > 0) {
          const double probe = (pos + 0.5 * dir * (f0 / ContourF0(times, contour, count, pos / fs, f0, &w->hint))) / fs;
          pos += dir * f0 / ContourF0(times, contour, count, probe, f0, &w->hint);
        }
        if (dir > 0 || j > 0)
          w->warped[static_cast<size_t>(reach + dir * j)] = SampleAt(x, x_length, pos, table);
      }
    }
    const int length = 2 * reach + 1;
    CentredSpectrum(w->warped.data(), length, reach - 0.5 * period, period, w, w->early);
    CentredSpectrum(w->warped.data(), length, reach + 0.5 * period, period, w, w->late);
  }
  double noise[kBandCount] = {0}, total[kBandCount] = {0};
  double low_noise = 0.0, low_total = 0.0;
  const double bin_hz = static_cast<double>(fs) / n;
  for (int k = 0; k <= half; ++k) {
    const double f = k * bin_hz;
    if (f < kLowestFrequency) continue;
    const double ar = w->early[k][0], ai = w->early[k][1];
    const double br = w->late[k][0], bi = w->late[k][1];
    const double dr = ar - br, di = ai - bi;
    const double d = 0.5 * (dr * dr + di * di);
    const double p = 0.5 * (ar * ar + ai * ai + br * br + bi * bi);
    const int b = static_cast<int>(f / kBandWidth);
    if (b < kBandCount) {
      noise[b] += d;
      total[b] += p;
    }
    if (f < kVoicingTop) {
      low_noise += d;
      low_total += p;
    }
  }
  for (int b = 0; b < kBandCount; ++b) {
    double a = total[b] > 1e-300 ? noise[b] / total[b] : 1.0;
    if (!(a >= kMinimumAperiodicity)) a = kMinimumAperiodicity;
    if (a > kFullyAperiodic) a = kFullyAperiodic;
    bands[b] = a;
  }
  double ap = low_total > 1e-300 ? low_noise / low_total : 1.0;
  if (!(ap <= 1.0)) ap = 1.0;
  *periodicity = 1.0 - ap;
}

}  // namespace

extern "C" {

void InitializeD4COption(D4COption *option) {
  if (option == nullptr) return;
  option->threshold = 0.85;
}

static void D4CUnguarded(const double *x, int x_length, int fs, const double *temporal_positions,
                         const double *f0, int f0_length, int fft_size, const D4COption *option,
                         double **aperiodicity) {
  const int half = fft_size / 2;
  // Sizes far beyond any sampling rate's need: every frame is written as aperiodic
  // rather than allocating gigabytes.
  const bool usable = fft_size <= (1 << 22) && x != nullptr && x_length > 0 && fs > 0 &&
                      temporal_positions != nullptr && f0 != nullptr;
  const double threshold = option != nullptr && IsFiniteNumber(option->threshold)
                               ? option->threshold : 0.85;
  Workspace w;
  w.fft_size = fft_size;
  if (usable) {
    w.real = AllocateFftDoubles(fft_size);
    w.early = AllocateFftComplex(half + 1);
    w.late = AllocateFftComplex(half + 1);
  }
  const bool have_memory = w.real != nullptr && w.early != nullptr && w.late != nullptr;

  // Band centres on a dB scale; the first and last values hold outside them.
  double centres[kBandCount];
  for (int b = 0; b < kBandCount; ++b) centres[b] = (b + 0.5) * kBandWidth;
  std::vector<double> axis(static_cast<size_t>(usable ? half + 1 : 0));
  std::vector<double> db(static_cast<size_t>(usable ? half + 1 : 0));
  for (int k = 0; k <= half && usable; ++k) {
    double f = static_cast<double>(k) * (usable ? fs : 1) / fft_size;
    if (f < centres[0]) f = centres[0];
    if (f > centres[kBandCount - 1]) f = centres[kBandCount - 1];
    axis[static_cast<size_t>(k)] = f;
  }
  // The window of three periods must fit the FFT.
  const double lowest_f0 = usable ? 3.0 * fs / (fft_size - 1) : 0.0;

  for (int i = 0; i < f0_length; ++i) {
    double *row = aperiodicity[i];
    if (row == nullptr) continue;
    double f = usable ? f0[i] : 0.0;
    bool voiced = have_memory && IsFiniteNumber(f) && f > 0.0;
    double bands[kBandCount];
    if (voiced) {
      if (f < lowest_f0) f = lowest_f0;
      if (f > fs / 6.0) f = fs / 6.0;
      double t = temporal_positions[i];
      const double duration = static_cast<double>(x_length) / fs;
      if (!IsFiniteNumber(t)) t = 0.0;
      if (t < -1.0) t = -1.0;
      if (t > duration + 1.0) t = duration + 1.0;
      double periodicity = 0.0;
      FrameBands(x, x_length, fs, t, f, temporal_positions, f0, f0_length, &w, bands, &periodicity);
      if (periodicity < threshold) voiced = false;
    }
    if (!voiced) {
      for (int k = 0; k <= half; ++k) row[k] = kFullyAperiodic;
      continue;
    }
    double band_db[kBandCount];
    for (int b = 0; b < kBandCount; ++b) band_db[b] = 10.0 * std::log10(bands[b]);
    interp1(centres, band_db, kBandCount, axis.data(), half + 1, db.data());
    for (int k = 0; k <= half; ++k) {
      double a = std::pow(10.0, db[static_cast<size_t>(k)] / 10.0);
      if (!(a >= kMinimumAperiodicity)) a = kMinimumAperiodicity;
      if (a > kFullyAperiodic) a = kFullyAperiodic;
      row[k] = a;
    }
  }
}

// No exception may leave a C interface: when memory runs out every frame is written as
// fully aperiodic.
void D4C(const double *x, int x_length, int fs, const double *temporal_positions,
         const double *f0, int f0_length, int fft_size, const D4COption *option,
         double **aperiodicity) {
  if (aperiodicity == nullptr || f0_length <= 0 || fft_size < 4 || (fft_size & 1) != 0)
    return;
  try {
    D4CUnguarded(x, x_length, fs, temporal_positions, f0, f0_length, fft_size, option, aperiodicity);
  } catch (...) {
    for (int i = 0; i < f0_length; ++i)
      if (aperiodicity[i] != nullptr)
        for (int k = 0; k <= fft_size / 2; ++k) aperiodicity[i][k] = kFullyAperiodic;
  }
}

}  // extern "C"
