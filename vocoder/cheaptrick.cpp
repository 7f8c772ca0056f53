#include "vocoder/cheaptrick.h"

#include <cmath>
#include <new>
#include <vector>

#include "vocoder/common.h"
#include "vocoder/fft.h"
#include "vocoder/portable_math.h"

namespace {

using vocoder::IsFiniteNumber;
using vocoder::kPi;

constexpr double kDefaultF0 = 500.0;
constexpr int kLargestFft = 1 << 22;
// Keeps log() finite on silent frames; far below any recorded sound.
constexpr double kPowerFloor = 1e-24;

struct Workspace {
  int fft_size = 0;
  double *real = nullptr;
  fftw_complex *spectrum = nullptr;
  std::vector<double> power;     // half spectrum plus mirrored margins
  std::vector<double> integral;  // running sum of power
  std::vector<double> replica;   // the power below F0 read mirrored, F0 - f
  std::vector<double> window;
  std::vector<double> bins, values, cosines;  // per bin: the elementary functions' arguments and results
  // The window and the lifter depend only on F0 (and the window on where the frame
  // falls between samples): frames that repeat them (every unvoiced frame takes the
  // same F0) reuse the last ones, which saves their cosines and sines.
  std::vector<double> phase;  // the window's cosine arguments
  int window_count = 0;       // how many of them hold the last frame's
  std::vector<double> lifter;
  double lifter_f0 = -1.0;
  ~Workspace() {
    FreeFft(real);
    FreeFft(spectrum);
  }
};

// Power spectrum of one frame, windowed by a Hann window of three periods centred on
// the frame time (in samples), with the window's weighted mean removed so that DC and
// very low frequencies do not leak into the envelope. The window is scaled to unit
// energy, which makes the spectrum a power spectral density.
void FramePowerSpectrum(const double *x, int x_length, double centre, double f0, int fs,
                        Workspace *w) {
  const int n = w->fft_size;
  const double period = fs / f0;
  const double half_width = 1.5 * period;
  int first = static_cast<int>(std::ceil(centre - half_width));
  int last = static_cast<int>(std::floor(centre + half_width));
  const int origin = static_cast<int>(std::lround(centre));
  if (last - first + 1 > n) last = first + n - 1;
  for (int i = 0; i < n; ++i) w->real[i] = 0.0;
  const int count = last >= first ? last - first + 1 : 0;
  // The cosines' arguments are cheap to form; only where one differs from the last
  // frame's is its cosine taken again.
  w->phase.resize(static_cast<size_t>(count));
  w->window.resize(static_cast<size_t>(count));
  bool same = count == w->window_count;
  for (int j = 0; j < count; ++j) {
    const int m = first + j;
    const double phase = 2.0 * kPi * (m - centre) / (3.0 * period);
    same = same && phase == w->phase[static_cast<size_t>(j)];
    w->phase[static_cast<size_t>(j)] = phase;
  }
  if (!same) {
    vocoder::ExactCosArray(w->phase.data(), w->window.data(), count);
    for (double &v : w->window) v = 0.5 + 0.5 * v;
  }
  w->window_count = count;
  double sum_w = 0.0, sum_wx = 0.0, sum_w2 = 0.0;
  for (int j = 0; j < count; ++j) {
    const int m = first + j;
    const double win = w->window[static_cast<size_t>(j)];
    const double v = (m >= 0 && m < x_length && IsFiniteNumber(x[m])) ? x[m] : 0.0;
    sum_w += win;
    sum_wx += win * v;
    sum_w2 += win * win;
  }
  const double mean = sum_w > 0.0 ? sum_wx / sum_w : 0.0;
  const double norm = sum_w2 > 0.0 ? 1.0 / std::sqrt(sum_w2) : 0.0;
  for (int j = 0; j < count; ++j) {
    const int m = first + j;
    const double win = w->window[static_cast<size_t>(j)];
    const double v = (m >= 0 && m < x_length && IsFiniteNumber(x[m])) ? x[m] : 0.0;
    int idx = (m - origin) % n;
    if (idx < 0) idx += n;
    w->real[idx] += win * norm * (v - mean);
  }
  const FftPlanPair *plans = GetFftPlans(n);
  fftw_execute_dft_r2c(plans->forward, w->real, w->spectrum);
}

// Integral of the piecewise-constant power over bins, from the left edge of the
// extended array up to position pos (bins, relative to bin 0).
inline double IntegralAt(const Workspace &w, int margin, double pos) {
  const double shifted = pos + margin + 0.5;  // bin j spans [j - 0.5, j + 0.5)
  int j = static_cast<int>(std::floor(shifted));
  const int limit = static_cast<int>(w.power.size()) - 1;
  if (j < 0) return 0.0;
  if (j > limit) return w.integral[limit + 1];
  return w.integral[j] + (shifted - j) * w.power[j];
}

void EnvelopeOfFrame(const double *x, int x_length, int fs, double t, double f0,
                     const CheapTrickOption *option, Workspace *w, double *out) {
  const int n = w->fft_size;
  const int half = n / 2;
  FramePowerSpectrum(x, x_length, t * fs, f0, fs, w);

  // Linear smoothing over 2/3 of F0. The spectrum is mirrored at 0 Hz and at the
  // Nyquist frequency so that the bins near both ends average over a full width.
  const double width = 2.0 / 3.0 * f0 * n / fs;  // in bins
  const int margin = static_cast<int>(std::ceil(width)) + 2;
  const int ext = half + 1 + 2 * margin;
  w->power.assign(static_cast<size_t>(ext), 0.0);
  w->integral.assign(static_cast<size_t>(ext + 1), 0.0);
  for (int j = 0; j < ext; ++j) {
    int k = j - margin;
    while (k < 0 || k > half) {
      if (k < 0) k = -k;
      if (k > half) k = 2 * half - k;
    }
    const double re = w->spectrum[k][0], im = w->spectrum[k][1];
    w->power[j] = re * re + im * im;
  }
  // Below F0 a periodic signal has no energy of its own, only the skirts of the first
  // harmonic and of its image at -F0. The window's transform is cut off at 0 Hz, so the
  // image's skirt is added back: the power at F0 - f joins the power at f for every f
  // below F0, which keeps the envelope from falling into a dip at 0 Hz.
  const double f0_bin = f0 * n / fs;
  w->replica.clear();
  for (int k = 0; k < f0_bin && k <= half; ++k) {
    const double mirror = f0_bin - k;
    const int m0 = static_cast<int>(mirror);
    if (m0 + 1 > half) break;
    const double a = mirror - m0;
    w->replica.push_back((1.0 - a) * w->power[static_cast<size_t>(m0 + margin)] +
                         a * w->power[static_cast<size_t>(m0 + 1 + margin)]);
  }
  for (size_t k = 0; k < w->replica.size(); ++k) w->power[k + static_cast<size_t>(margin)] += w->replica[k];
  for (int k = 1; k <= margin; ++k) w->power[static_cast<size_t>(margin - k)] = w->power[static_cast<size_t>(margin + k)];
  for (int j = 0; j < ext; ++j) w->integral[j + 1] = w->integral[j] + w->power[j];
  w->bins.resize(static_cast<size_t>(half + 1));
  w->values.resize(static_cast<size_t>(half + 1));
  for (int k = 0; k <= half; ++k) {
    const double s = (IntegralAt(*w, margin, k + 0.5 * width) -
                      IntegralAt(*w, margin, k - 0.5 * width)) / width;
    w->bins[static_cast<size_t>(k)] = s + kPowerFloor;
  }
  vocoder::ExactLogArray(w->bins.data(), w->values.data(), half + 1);
  for (int k = 0; k <= half; ++k) {
    w->spectrum[k][0] = w->values[static_cast<size_t>(k)];
    w->spectrum[k][1] = 0.0;
  }

  // Cepstral liftering: the sinc lifter smooths the log spectrum over F0, the q1 lifter
  // restores the peaks that smoothing flattens.
  const FftPlanPair *plans = GetFftPlans(n);
  fftw_execute_dft_c2r(plans->inverse, w->spectrum, w->real);
  const double q1 = option->q1;
  w->real[0] *= 1.0 / n;
  if (!(f0 == w->lifter_f0 && w->lifter.size() == static_cast<size_t>(half + 1))) {
    w->lifter.resize(static_cast<size_t>(half + 1));
    // Entry m of bins holds the sine's argument, of values the cosine's; then their
    // functions.
    for (int m = 1; m <= half; ++m) {
      const double q = static_cast<double>(m) / fs;
      w->bins[static_cast<size_t>(m)] = kPi * f0 * q;
      w->values[static_cast<size_t>(m)] = 2.0 * kPi * f0 * q;
    }
    vocoder::ExactSinArray(w->bins.data() + 1, w->lifter.data() + 1, half);
    w->cosines.resize(static_cast<size_t>(half + 1));
    vocoder::ExactCosArray(w->values.data() + 1, w->cosines.data() + 1, half);
    for (int m = 1; m <= half; ++m) {
      const double a = w->bins[static_cast<size_t>(m)];
      const double smoothing = w->lifter[static_cast<size_t>(m)] / a;
      const double compensation = (1.0 - 2.0 * q1) + 2.0 * q1 * w->cosines[static_cast<size_t>(m)];
      w->lifter[static_cast<size_t>(m)] = smoothing * compensation / n;
    }
    w->lifter_f0 = f0;
  }
  for (int m = 1; m <= half; ++m) {
    const double lifter = w->lifter[static_cast<size_t>(m)];
    w->real[m] *= lifter;
    if (m != half) w->real[n - m] *= lifter;
  }
  fftw_execute_dft_r2c(plans->forward, w->real, w->spectrum);
  for (int k = 0; k <= half; ++k) w->bins[static_cast<size_t>(k)] = w->spectrum[k][0];
  vocoder::ExactExpArray(w->bins.data(), w->values.data(), half + 1);
  for (int k = 0; k <= half; ++k) {
    double v = w->values[static_cast<size_t>(k)];
    if (!(v > 1e-30)) v = 1e-30;
    if (v > 1e30) v = 1e30;
    out[k] = v;
  }
}

}  // namespace

extern "C" {

void InitializeCheapTrickOption(int fs, CheapTrickOption *option) {
  if (option == nullptr) return;
  option->q1 = -0.15;
  option->f0_floor = 71.0;
  option->fft_size = GetFFTSizeForCheapTrick(fs, option);
}

int GetFFTSizeForCheapTrick(int fs, const CheapTrickOption *option) {
  double floor = option != nullptr ? option->f0_floor : 71.0;
  if (!(floor > 0.0) || fs <= 0) return 0;
  const double l = vocoder::Log2(3.0 * fs / floor + 1.0);
  if (!(l < 29.0)) return 1 << 30;
  return 1 << (1 + static_cast<int>(l));
}

// False when the rows hold no analysis (see CheapTrick).
static bool CheapTrickUnguarded(const double *x, int x_length, int fs,
                                const double *temporal_positions, const double *f0,
                                int f0_length, const CheapTrickOption *option,
                                double **spectrogram) {
  const int n = option->fft_size;
  const int half = n / 2;
  // Sizes far beyond any sampling rate's need come from a nonsensical f0_floor; the rows
  // get the floor value instead of an allocation of gigabytes.
  bool usable = n <= kLargestFft && x != nullptr && x_length > 0 && fs > 0 && temporal_positions != nullptr &&
                f0 != nullptr;
  // The window must fit the FFT: F0 is kept at or above the floor the size allows.
  double floor = option->f0_floor > 0.0 ? option->f0_floor : 71.0;
  if (usable) {
    const double fit = 3.0 * fs / (n - 1);
    if (floor < fit) floor = fit;
  }
  Workspace w;
  w.fft_size = n;
  if (usable) {
    w.real = AllocateFftDoubles(n);
    w.spectrum = AllocateFftComplex(half + 1);
    if (w.real == nullptr || w.spectrum == nullptr) throw std::bad_alloc();
  }
  for (int i = 0; i < f0_length; ++i) {
    double *row = spectrogram[i];
    if (row == nullptr) continue;
    if (!usable) {
      for (int k = 0; k <= half; ++k) row[k] = 1e-30;
      continue;
    }
    double f = f0[i];
    if (!IsFiniteNumber(f) || f <= 0.0) f = kDefaultF0;
    if (f < floor) f = floor;
    if (f > fs / 6.0) f = fs / 6.0;
    double t = temporal_positions[i];
    if (!IsFiniteNumber(t)) t = 0.0;
    // Frames far outside the signal see only zeros; keep the window indices in range.
    const double duration = static_cast<double>(x_length) / fs;
    if (t < -1.0) t = -1.0;
    if (t > duration + 1.0) t = duration + 1.0;
    EnvelopeOfFrame(x, x_length, fs, t, f, option, &w, row);
  }
  return usable;
}

// No exception may leave a C interface: when memory runs out every row gets the floor
// value and the caller is told.
int CheapTrick(const double *x, int x_length, int fs, const double *temporal_positions,
               const double *f0, int f0_length, const CheapTrickOption *option,
               double **spectrogram) {
  if (spectrogram == nullptr || option == nullptr || f0_length <= 0) return 0;
  const int n = option->fft_size;
  if (n < 4 || (n & 1) != 0) return 0;
  try {
    return CheapTrickUnguarded(x, x_length, fs, temporal_positions, f0, f0_length, option, spectrogram) ? 1 : 0;
  } catch (...) {
    for (int i = 0; i < f0_length; ++i)
      if (spectrogram[i] != nullptr)
        for (int k = 0; k <= n / 2; ++k) spectrogram[i][k] = 1e-30;
    return 0;
  }
}

}  // extern "C"
