#include "vocoder/d4c.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "vocoder/common.h"
#include "vocoder/fft.h"
#include "vocoder/portable_math.h"

namespace {

using vocoder::IsFiniteNumber;
using vocoder::kPi;

// Bands centred every 3 kHz from 3 kHz, as many as fit below 15 kHz and 3 kHz under
// half the sampling rate (five at 44,100 Hz). Each is read under a Blackman window
// 4.5 kHz wide: a wider one would reach the first band down to the strong, nearly
// periodic harmonics under 1 kHz, which then rule its reading.
constexpr double kBandSpacing = 3000.0;
constexpr double kBandReach = 4500.0;
// The calibration curve (below) was measured with 6 kHz Blackman windows at 44,100 Hz
// and FFT 2048, whose squared weights sum to 84.87; every band window is scaled to that.
constexpr double kCalibrationWindowEnergy = 84.87;
constexpr double kHighestBand = 15000.0;
constexpr int kMaxBands = 5;
// 0 Hz is anchored at -60 dB and half the sampling rate at fully aperiodic; between
// those and the bands the aperiodicity is interpolated in dB.
constexpr double kLowestDb = -60.0;
constexpr double kNyquistDb = -1e-12;
// Voicing gate: the share of the power between 100 Hz and 4 kHz in that between 100 Hz
// and 7.9 kHz, under the middle window.
constexpr double kGateLow = 100.0, kGateSplit = 4000.0, kGateHigh = 7900.0;
constexpr double kMinimumAperiodicity = 1e-6;  // as a power ratio: -60 dB
constexpr double kMinimumAmplitude = 1e-3;     // the same as an amplitude ratio
constexpr double kFullyAperiodic = 0.999999999999;
// Each frame's band readings are pooled with up to kNeighbourFrames frames either side
// that lie within kNeighbourReach seconds.
constexpr int kNeighbourFrames = 2;
constexpr double kNeighbourReach = 0.0125;
constexpr double kDbToAmplitude = 0.11512925464970229;  // ln(10) / 20

// A band's stretch of bins (first bin, then the weights of its window).
struct BandWindow {
  int first = 0;
  std::vector<double> weight;
};

struct Workspace {
  int fft_size = 0;
  int band_count = 0;
  BandWindow bands[kMaxBands];
  double *real = nullptr;
  double *times = nullptr;
  fftw_complex *spectrum = nullptr;  // of the windowed waveform
  fftw_complex *weighted = nullptr;  // of the same, times time from the window centre
  fftw_complex *before = nullptr;    // spectra half a period either side of the frame,
  fftw_complex *after = nullptr;     // kept for the power-domain check
  int before_first = 0, after_first = 0;  // where those windows start in x
  double frame_centre = 0.0;  // the frame's position on the axis the windows were cut from
  // Per window (half a period before, at, and after the frame): the group delay's
  // numerator Re(Y conj X) and the power |X|^2.
  std::vector<double> numerator[3], power[3];
  std::vector<double> delay, smooth, coarse, prefix;
  std::vector<double> bin_noise, bin_total;  // per bin, for the power-domain reading
  std::vector<double> warped, positions;  // the resampled stretch, and where it was read
  bool signal_finite = false;  // every sample of the signal analysed is a finite number
  bool times_ordered = false;  // the frames' times never decrease (and are numbers)
  std::vector<double> window;  // the weights of the window being cut
  int hint = 0;  // last frame index found by ContourF0
  ~Workspace() {
    FreeFft(real);
    FreeFft(times);
    FreeFft(spectrum);
    FreeFft(weighted);
    FreeFft(before);
    FreeFft(after);
  }
};

// Spectra of the signal under a Blackman window of three periods centred at `centre`
// (X) and of the same times the time from the centre in periods (Y): the window's group
// delay is Re(Y conj X) / |X|^2, exact at every bin, with no phase to unwrap. The
// windowed signal's weighted mean is taken out first: a DC offset or a slow swing
// (breath on the microphone) would otherwise leak up to F0 through the window and pass
// for low-band power. Returns the first sample under the window; X stays in w->spectrum.
int WindowSpectra(const double *x, int x_length, double centre, double period, Workspace *w,
                  std::vector<double> *numerator, std::vector<double> *power) {
  const int n = w->fft_size;
  const int half = n / 2;
  const double length = 3.0 * period;
  const int first = static_cast<int>(std::ceil(centre - 0.5 * length));
  int last = static_cast<int>(std::floor(centre + 0.5 * length));
  if (last - first + 1 > n) last = first + n - 1;
  std::fill(w->real, w->real + n, 0.0);
  std::fill(w->times, w->times + n, 0.0);
  // cos(2 pi u) by rotation from the first sample, exact again every 256 samples.
  const double step = 2.0 * kPi / length;
  const double rot_c = vocoder::Cos(step), rot_s = vocoder::Sin(step);
  double c = 1.0, s = 0.0;
  double window_sum = 0.0, weighted_sum = 0.0;
  w->window.resize(static_cast<size_t>(std::max(0, last - first + 1)));
  for (int m = first; m <= last; ++m) {
    if (((m - first) & 255) == 0) {
      c = vocoder::Cos(step * (m - centre));
      s = vocoder::Sin(step * (m - centre));
    }
    const double win = 0.42 + 0.5 * c + 0.08 * (2.0 * c * c - 1.0);
    const double v = (m >= 0 && m < x_length && IsFiniteNumber(x[m])) ? x[m] : 0.0;
    w->window[static_cast<size_t>(m - first)] = win;
    window_sum += win;
    weighted_sum += win * v;
    w->real[m - first] = win * v;
    const double next_c = c * rot_c - s * rot_s;
    s = s * rot_c + c * rot_s;
    c = next_c;
  }
  const double mean = window_sum > 0.0 ? weighted_sum / window_sum : 0.0;
  for (int m = first; m <= last; ++m) {
    const double wx = w->real[m - first] - w->window[static_cast<size_t>(m - first)] * mean;
    w->real[m - first] = wx;
    w->times[m - first] = (m - centre) / period * wx;
  }
  const FftPlanPair *plans = GetFftPlans(n);
  fftw_execute_dft_r2c(plans->forward, w->real, w->spectrum);
  fftw_execute_dft_r2c(plans->forward, w->times, w->weighted);
  numerator->resize(static_cast<size_t>(half + 1));
  power->resize(static_cast<size_t>(half + 1));
  for (int k = 0; k <= half; ++k) {
    const double xr = w->spectrum[k][0], xi = w->spectrum[k][1];
    const double yr = w->weighted[k][0], yi = w->weighted[k][1];
    (*numerator)[static_cast<size_t>(k)] = yr * xr + yi * xi;
    (*power)[static_cast<size_t>(k)] = xr * xr + xi * xi;
  }
  return first;
}

// Moving average of `in` over `width` bins (fractional), the spectrum continued evenly
// past 0 and past the last bin, as a group delay or power spectrum of a real signal is.
void SmoothRectangular(const std::vector<double> &in, double width, std::vector<double> *prefix,
                       std::vector<double> *out) {
  const int count = static_cast<int>(in.size());
  const int pad = std::min(static_cast<int>(std::ceil(width)) + 2, count - 1);
  const int total = count + 2 * pad;
  // prefix[j] holds the sum of the first j values of the evenly continued spectrum,
  // which starts `pad` bins below bin 0.
  prefix->resize(static_cast<size_t>(total + 1));
  double *p = prefix->data();
  p[0] = 0.0;
  int j = 0;
  for (int k = pad; k > 0; --k, ++j) p[j + 1] = p[j] + in[static_cast<size_t>(k)];
  for (int k = 0; k < count; ++k, ++j) p[j + 1] = p[j] + in[static_cast<size_t>(k)];
  for (int k = count - 2; j < total; --k, ++j) p[j + 1] = p[j] + in[static_cast<size_t>(k)];
  // Bin k spans [k - 1/2, k + 1/2); the integral up to an edge reads the prefix sums
  // linearly between bin edges. Both edges have the same fraction for every k.
  const double half = 0.5 * width;
  const double upper = half + pad + 0.5, lower = -half + pad + 0.5;
  const int iu = static_cast<int>(std::floor(upper)), il = static_cast<int>(std::floor(lower));
  const double fu = upper - iu, fl = lower - il;
  const double scale = 1.0 / width;
  out->resize(static_cast<size_t>(count));
  double *o = out->data();
  for (int k = 0; k < count; ++k) {
    const double hi = p[iu + k] + fu * (p[iu + k + 1] - p[iu + k]);
    const double lo = p[il + k] + fl * (p[il + k + 1] - p[il + k]);
    o[k] = (hi - lo) * scale;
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
        const double sinc = x == 0.0 ? 2.0 * cutoff : vocoder::Sin(2.0 * kPi * cutoff * x) / (kPi * x);
        const double a = 2.0 * kPi * (x + kTaps + 1) / (2.0 * kTaps + 2);
        const double win = 0.42 - 0.5 * vocoder::Cos(a) + 0.08 * vocoder::Cos(2.0 * a);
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

// SampleAt at every position, into out: four positions at a time where their taps all
// lie inside a signal known to be finite, their sums kept apart so that the additions
// of one sum (in the same order as SampleAt's, which gives the same bits: a skipped tap
// adds nothing there) need not wait for those of another.
void SampleBatch(const double *x, int x_length, bool finite, const double *positions, int count,
                 const std::vector<double> &table, double *out) {
  constexpr int kRow = 2 * kTaps + 1;
  int i = 0;
  if (finite) {
    for (; i + 4 <= count; i += 4) {
      long long b[4];
      double w[4];
      const double *t0[4], *t1[4];
      bool inside = true;
      for (int q = 0; q < 4; ++q) {
        const double position = positions[i + q];
        const double base = std::floor(position);
        b[q] = static_cast<long long>(base);
        const double phase = (position - base) * kPhases;
        const int p = static_cast<int>(phase);
        w[q] = phase - p;
        inside = inside && b[q] - kTaps >= 0 && b[q] + kTaps < x_length && p >= 0 && p <= kPhases;
        if (!inside) break;
        t0[q] = table.data() + static_cast<size_t>(p) * kRow;
        t1[q] = t0[q] + (p < kPhases ? kRow : 0);
      }
      if (!inside) {
        for (int q = 0; q < 4; ++q) out[i + q] = SampleAt(x, x_length, positions[i + q], table);
        continue;
      }
      const double *x0 = x + (b[0] - kTaps), *x1 = x + (b[1] - kTaps), *x2 = x + (b[2] - kTaps),
                   *x3 = x + (b[3] - kTaps);
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      for (int k = 0; k < kRow; ++k) {
        a0 += x0[k] * ((1.0 - w[0]) * t0[0][k] + w[0] * t1[0][k]);
        a1 += x1[k] * ((1.0 - w[1]) * t0[1][k] + w[1] * t1[1][k]);
        a2 += x2[k] * ((1.0 - w[2]) * t0[2][k] + w[2] * t1[2][k]);
        a3 += x3[k] * ((1.0 - w[3]) * t0[3][k] + w[3] * t1[3][k]);
      }
      out[i] = a0;
      out[i + 1] = a1;
      out[i + 2] = a2;
      out[i + 3] = a3;
    }
  }
  for (; i < count; ++i) out[i] = SampleAt(x, x_length, positions[i], table);
}

// The F0 contour at time t, linear between voiced frames; `fallback` where the
// neighbouring frames are unvoiced.
// *hint is where the search starts: successive calls look at nearby times.
inline double ContourF0(const double *times, const double *f0, int count, double t, double fallback,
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

// Power of the coarse group delay (in periods squared) over a 6 kHz stretch centred on
// the band, under a Blackman window. A periodic signal's coarse group delay is flat
// once the ripple at F0 is removed; noise makes it wander, and the wandering grows with
// the noise's share of the power until the noise dominates.
double BandGroupDelayPower(const std::vector<double> &coarse, const BandWindow &band) {
  const int count = static_cast<int>(coarse.size());
  double total = 0.0;
  for (size_t i = 0; i < band.weight.size(); ++i) {
    int j = band.first + static_cast<int>(i);
    if (j < 0) j = -j;
    if (j > count - 1) j = 2 * (count - 1) - j;
    if (j < 0) j = 0;
    const double g = band.weight[i] * coarse[static_cast<size_t>(j)];
    total += g * g;
  }
  return total;
}

int BandCount(int fs) {
  const double top = std::min(kHighestBand, 0.5 * fs - kBandSpacing);
  const int count = top > 0.0 ? static_cast<int>(top / kBandSpacing) : 0;
  return std::min(count, kMaxBands);
}

bool PrepareWorkspace(int fs, int fft_size, Workspace *w) {
  const int half = fft_size / 2;
  w->fft_size = fft_size;
  w->band_count = BandCount(fs);
  const double bin_hz = static_cast<double>(fs) / fft_size;
  const double span = kBandReach / bin_hz;
  for (int b = 0; b < w->band_count; ++b) {
    const double centre_bin = (b + 1) * kBandSpacing / bin_hz;
    const int first = static_cast<int>(std::ceil(centre_bin - 0.5 * span));
    const int last = static_cast<int>(std::floor(centre_bin + 0.5 * span));
    w->bands[b].first = first;
    w->bands[b].weight.clear();
    for (int k = first; k <= last; ++k) {
      const double u = (k - centre_bin) / span;
      w->bands[b].weight.push_back(0.42 + 0.5 * vocoder::Cos(2.0 * kPi * u) + 0.08 * vocoder::Cos(4.0 * kPi * u));
    }
    // Scaled so that the band's power reads on the calibration's scale whatever the
    // window's width and the bin spacing.
    double energy = 0.0;
    for (double v : w->bands[b].weight) energy += v * v;
    const double scale = energy > 0.0 ? std::sqrt(kCalibrationWindowEnergy / energy) : 0.0;
    for (double &v : w->bands[b].weight) v *= scale;
  }
  w->real = AllocateFftDoubles(fft_size);
  w->times = AllocateFftDoubles(fft_size);
  w->spectrum = AllocateFftComplex(half + 1);
  w->weighted = AllocateFftComplex(half + 1);
  w->before = AllocateFftComplex(half + 1);
  w->after = AllocateFftComplex(half + 1);
  return w->real && w->times && w->spectrum && w->weighted && w->before && w->after;
}

// The coarse group delay of one pair of windows half a period apart (the "static" group
// delay: their power-weighted mean, which cancels what depends on where the pulses
// fall in the windows), smoothed over F0 / 2, minus its own smoothing over F0 (the
// ripple at the harmonic spacing); then its power in each band, added to `band_power`.
void AddPairMeasure(int first_window, int fs, double f0, Workspace *w, double *band_power) {
  const int half = w->fft_size / 2;
  const double bin_hz = static_cast<double>(fs) / w->fft_size;
  const std::vector<double> &n0 = w->numerator[first_window], &n1 = w->numerator[first_window + 1];
  const std::vector<double> &p0 = w->power[first_window], &p1 = w->power[first_window + 1];
  w->delay.resize(static_cast<size_t>(half + 1));
  double peak = 0.0;
  for (int k = 0; k <= half; ++k) peak = std::max(peak, p0[static_cast<size_t>(k)] + p1[static_cast<size_t>(k)]);
  for (int k = 0; k <= half; ++k) {
    const size_t i = static_cast<size_t>(k);
    const double d = (n0[i] + n1[i]) / (p0[i] + p1[i] + peak * 1e-12 + 1e-300);
    w->delay[i] = std::clamp(d, -1.5, 1.5);
  }
  // Below the first harmonic there is nothing periodic to measure: hold its value.
  const int first_harmonic = std::min(half, static_cast<int>(std::lround(f0 / bin_hz)));
  for (int k = 0; k < first_harmonic; ++k)
    w->delay[static_cast<size_t>(k)] = w->delay[static_cast<size_t>(first_harmonic)];
  SmoothRectangular(w->delay, 0.5 * f0 / bin_hz, &w->prefix, &w->smooth);
  SmoothRectangular(w->smooth, f0 / bin_hz, &w->prefix, &w->coarse);
  for (int k = 0; k <= half; ++k)
    w->coarse[static_cast<size_t>(k)] = w->smooth[static_cast<size_t>(k)] - w->coarse[static_cast<size_t>(k)];
  for (int b = 0; b < w->band_count; ++b) band_power[b] += BandGroupDelayPower(w->coarse, w->bands[b]);
}

// The group-delay measure of each band for one frame, log10. Windows half a period
// before, at and after the frame make two pairs, centred a quarter period either side
// of it; their mean reading does not depend on where the frame falls in the pitch
// period (one pair alone swings by 4 dB with it). The outer windows' spectra are kept.
// Ours: when F0 moves (vibrato, glides), the higher harmonics sweep across the windows and
// their group delay reads as noise. The stretch around the frame is then resampled on a
// time axis that advances with the F0 contour (times, contour: the frames' positions
// and F0; null for none), on which the periodic part has a constant period again.
void GroupDelayMeasures(const double *x, int x_length, int fs, double t, double f0,
                        const double *times, const double *contour, int count, Workspace *w,
                        double *measure) {
  const int half = w->fft_size / 2;
  const double period = fs / f0;
  double centre = t * fs;
  const int reach = static_cast<int>(std::ceil(2.0 * period)) + 2;
  if (times != nullptr && contour != nullptr) {
    const double before = ContourF0(times, contour, count, t - reach / static_cast<double>(fs), f0, &w->hint);
    const double after = ContourF0(times, contour, count, t + reach / static_cast<double>(fs), f0, &w->hint);
    if (std::fabs(before / f0 - 1.0) >= 1e-4 || std::fabs(after / f0 - 1.0) >= 1e-4) {
      const std::vector<double> &table = SincTable();
      w->warped.assign(static_cast<size_t>(2 * reach + 1), 0.0);
      w->positions.resize(static_cast<size_t>(2 * reach + 1));
      // Position on the original axis for every warped sample, stepping out from the
      // centre in both directions with the local period ratio (midpoint rule).
      auto step = [&](double pos, int dir, int *hint) {
        const double probe = (pos + 0.5 * dir * (f0 / ContourF0(times, contour, count, pos / fs, f0, hint))) / fs;
        return pos + dir * f0 / ContourF0(times, contour, count, probe, f0, hint);
      };
      double *positions = w->positions.data() + reach;
      positions[0] = centre;
      if (w->times_ordered) {
        // On an ordered axis the contour's value does not depend on where its search
        // starts: both directions go at once, each with its own start, and their chains
        // of divisions overlap.
        double back = centre, ahead = centre;
        int back_hint = w->hint, ahead_hint = w->hint;
        for (int j = 1; j <= reach; ++j) {
          back = step(back, -1, &back_hint);
          ahead = step(ahead, 1, &ahead_hint);
          positions[-j] = back;
          positions[j] = ahead;
        }
        w->hint = ahead_hint;
      } else {
        for (int dir = -1; dir <= 1; dir += 2) {
          double pos = centre;
          for (int j = 1; j <= reach; ++j) positions[dir * j] = pos = step(pos, dir, &w->hint);
        }
      }
      SampleBatch(x, x_length, w->signal_finite, w->positions.data(), 2 * reach + 1, table, w->warped.data());
      x = w->warped.data();
      x_length = 2 * reach + 1;
      centre = reach;
    }
  }
  w->frame_centre = centre;
  const size_t bytes = sizeof(fftw_complex) * static_cast<size_t>(half + 1);
  w->before_first = WindowSpectra(x, x_length, centre - 0.5 * period, period, w, &w->numerator[0], &w->power[0]);
  std::memcpy(w->before, w->spectrum, bytes);
  WindowSpectra(x, x_length, centre, period, w, &w->numerator[1], &w->power[1]);
  w->after_first = WindowSpectra(x, x_length, centre + 0.5 * period, period, w, &w->numerator[2], &w->power[2]);
  std::memcpy(w->after, w->spectrum, bytes);
  double band_power[kMaxBands] = {0};
  AddPairMeasure(0, fs, f0, w, band_power);
  AddPairMeasure(1, fs, f0, w, band_power);
  for (int b = 0; b < w->band_count; ++b) measure[b] = vocoder::Log10(0.5 * band_power[b] + 1e-30);
}

// Ours: calibration of the measure against harmonic-plus-noise mixes of known ratio (flat
// spectrum, F0 110 to 750 Hz, frames at random points of the period, mean over many
// noise seeds; the curves at different F0 lie within 0.05 of each other): measure -> dB.
constexpr int kCalibrationPoints = 25;
constexpr double kCalibrationDb[kCalibrationPoints] = {
    -50, -47, -44, -41, -38, -35, -32, -29, -26, -23, -20, -17, -14,
    -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0};
constexpr double kCalibrationMeasure[kCalibrationPoints] = {
    -4.207, -4.099, -3.993, -3.819, -3.617, -3.386, -3.120, -2.841, -2.550,
    -2.253, -1.954, -1.654, -1.345, -1.035, -0.938, -0.844, -0.764, -0.681,
    -0.619, -0.569, -0.524, -0.493, -0.468, -0.456, -0.445};
constexpr double kFloorDb = -60.0;

double MeasureToDb(double measure) {
  if (!(measure > kCalibrationMeasure[0])) {
    const double slope = (kCalibrationDb[1] - kCalibrationDb[0]) /
                         (kCalibrationMeasure[1] - kCalibrationMeasure[0]);
    const double db = kCalibrationDb[0] + slope * (measure - kCalibrationMeasure[0]);
    return db > kFloorDb ? db : kFloorDb;
  }
  for (int i = 1; i < kCalibrationPoints; ++i)
    if (measure < kCalibrationMeasure[i]) {
      const double r = (measure - kCalibrationMeasure[i - 1]) /
                       (kCalibrationMeasure[i] - kCalibrationMeasure[i - 1]);
      return kCalibrationDb[i - 1] + r * (kCalibrationDb[i] - kCalibrationDb[i - 1]);
    }
  return 0.0;
}

// Ours: the group-delay measure stops growing once the noise is about as strong as the
// periodic part. Where it reads above kBlendFrom, the reading is blended towards a
// power-domain one: the spectra of windows one period apart, phase referred to their
// own centres, whose difference holds twice the aperiodic power.
constexpr double kBlendFrom = -9.0;
constexpr double kBlendTo = -5.0;

void PowerDomainBands(int fs, double f0, Workspace *w, double *db) {
  const int n = w->fft_size;
  const int half = n / 2;
  const double period = fs / f0;
  const double before_centre = w->frame_centre - 0.5 * period;
  // Refer both spectra to their own window centres.
  const double shift = (w->after_first - (before_centre + period)) - (w->before_first - before_centre);
  const double step = -2.0 * kPi * shift / n;
  const double bin_hz = static_cast<double>(fs) / n;
  w->bin_noise.assign(static_cast<size_t>(half + 1), 0.0);
  w->bin_total.assign(static_cast<size_t>(half + 1), 0.0);
  const double rot_c = vocoder::Cos(step), rot_s = vocoder::Sin(step);
  double c = 1.0, s = 0.0;
  for (int k = 0; k <= half; ++k) {
    if ((k & 63) == 0) {  // exact every 64 bins, rotation in between
      c = vocoder::Cos(step * k);
      s = vocoder::Sin(step * k);
    }
    if (k * bin_hz >= 100.0) {
      const double lr = w->after[k][0] * c - w->after[k][1] * s;
      const double li = w->after[k][0] * s + w->after[k][1] * c;
      const double er = w->before[k][0], ei = w->before[k][1];
      w->bin_noise[static_cast<size_t>(k)] = 0.5 * ((er - lr) * (er - lr) + (ei - li) * (ei - li));
      w->bin_total[static_cast<size_t>(k)] = 0.5 * (er * er + ei * ei + lr * lr + li * li);
    }
    const double next_c = c * rot_c - s * rot_s;
    s = s * rot_c + c * rot_s;
    c = next_c;
  }
  // Each band under the same window as its group-delay reading.
  for (int b = 0; b < w->band_count; ++b) {
    const BandWindow &band = w->bands[b];
    double noise = 0.0, total = 0.0;
    for (size_t i = 0; i < band.weight.size(); ++i) {
      const int k = band.first + static_cast<int>(i);
      if (k < 0 || k > half) continue;
      noise += band.weight[i] * w->bin_noise[static_cast<size_t>(k)];
      total += band.weight[i] * w->bin_total[static_cast<size_t>(k)];
    }
    double a = total > 1e-300 ? noise / total : 1.0;
    if (!(a >= kMinimumAperiodicity)) a = kMinimumAperiodicity;
    if (a > 1.0) a = 1.0;
    db[b] = 10.0 * vocoder::Log10(a);
  }
}

// The voicing gate's reading, from the power spectrum of the middle window: the share
// of the power between 100 Hz and 4 kHz in that between 100 Hz and 7.9 kHz (or half the
// sampling rate). Stretches whose power lies mostly above 4 kHz (fricatives, breath)
// are not voiced, whatever F0 was found in them.
double LowBandShare(int fs, const Workspace *w) {
  const int half = w->fft_size / 2;
  const double bin_hz = static_cast<double>(fs) / w->fft_size;
  const std::vector<double> &p = w->power[1];
  double low = 0.0, all = 0.0;
  for (int k = static_cast<int>(std::ceil(kGateLow / bin_hz)); k <= half; ++k) {
    const double f = k * bin_hz;
    if (f >= kGateHigh) break;
    all += p[static_cast<size_t>(k)];
    if (f < kGateSplit) low += p[static_cast<size_t>(k)];
  }
  return all > 0.0 ? low / all : 0.0;
}

}  // namespace

namespace vocoder {

void D4CGroupDelayMeasure(const double *x, int x_length, int fs, double t, double f0, int fft_size,
                          double *measure) {
  Workspace w;
  for (int b = 0; b < kMaxBands; ++b) measure[b] = 0.0;
  if (x == nullptr || fs <= 0 || fft_size < 4 || !(f0 > 0.0) || 3.0 * fs / f0 > fft_size - 1) return;
  if (!PrepareWorkspace(fs, fft_size, &w)) return;
  GroupDelayMeasures(x, x_length, fs, t, f0, nullptr, nullptr, 0, &w, measure);
}

}  // namespace vocoder

extern "C" {

void InitializeD4COption(D4COption *option) {
  if (option == nullptr) return;
  option->threshold = 0.85;
}

// False when the rows hold no analysis (see D4C).
static bool D4CUnguarded(const double *x, int x_length, int fs, const double *temporal_positions,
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
  if (usable && !PrepareWorkspace(fs, fft_size, &w)) throw std::bad_alloc();
  if (usable) {
    bool finite = true;
    for (int i = 0; i < x_length; ++i) finite = finite && IsFiniteNumber(x[i]);
    w.signal_finite = finite;
    bool ordered = true;
    for (int i = 0; i + 1 < f0_length; ++i) ordered = ordered && temporal_positions[i + 1] >= temporal_positions[i];
    w.times_ordered = ordered && f0_length > 0 && temporal_positions[0] == temporal_positions[0];
  }

  // The coarse layout: 0 Hz, the band centres, half the sampling rate; in dB.
  const int bands = usable ? w.band_count : 0;
  double coarse_axis[kMaxBands + 2], coarse_db[kMaxBands + 2];
  coarse_axis[0] = 0.0;
  coarse_db[0] = kLowestDb;
  for (int b = 0; b < bands; ++b) coarse_axis[b + 1] = (b + 1) * kBandSpacing;
  coarse_axis[bands + 1] = 0.5 * fs;
  coarse_db[bands + 1] = kNyquistDb;
  std::vector<double> axis(static_cast<size_t>(usable ? half + 1 : 0));
  std::vector<double> db(static_cast<size_t>(usable ? half + 1 : 0));
  std::vector<double> amplitude(db.size());
  for (int k = 0; k <= half && usable; ++k) axis[static_cast<size_t>(k)] = static_cast<double>(k) * fs / fft_size;
  // The window of three periods must fit the FFT.
  const double lowest_f0 = usable ? 3.0 * fs / (fft_size - 1) : 0.0;

  // First the band readings of every voiced frame, then (ours) a median over each frame and
  // its neighbours (when they are voiced and close in time): the reading of a single
  // frame scatters by a few dB, most at high F0 where the windows are short.
  std::vector<double> readings(static_cast<size_t>(f0_length) * kMaxBands, 0.0);
  std::vector<char> measured(static_cast<size_t>(f0_length), 0);
  for (int i = 0; i < f0_length; ++i) {
    if (aperiodicity[i] == nullptr) continue;
    double f = usable ? f0[i] : 0.0;
    if (!(usable && IsFiniteNumber(f) && f > 0.0)) continue;
    if (f < lowest_f0) f = lowest_f0;
    if (f > fs / 6.0) f = fs / 6.0;
    double t = temporal_positions[i];
    const double duration = static_cast<double>(x_length) / fs;
    if (!IsFiniteNumber(t)) t = 0.0;
    if (t < -1.0) t = -1.0;
    if (t > duration + 1.0) t = duration + 1.0;
    double measure[kMaxBands];
    GroupDelayMeasures(x, x_length, fs, t, f, temporal_positions, f0, f0_length, &w, measure);
    // The gate is WORLD's: a frame whose low band holds too little of the power is made
    // unvoiced here, on its own reading.
    if (!(LowBandShare(fs, &w) > threshold)) continue;
    double *band_db = readings.data() + static_cast<size_t>(i) * kMaxBands;
    bool saturated = false;
    for (int b = 0; b < bands; ++b) {
      band_db[b] = MeasureToDb(measure[b]);
      saturated = saturated || band_db[b] > kBlendFrom;
    }
    if (saturated) {
      double power_db[kMaxBands];
      PowerDomainBands(fs, f, &w, power_db);
      for (int b = 0; b < bands; ++b) {
        const double mix = std::clamp((band_db[b] - kBlendFrom) / (kBlendTo - kBlendFrom), 0.0, 1.0);
        band_db[b] += mix * (power_db[b] - band_db[b]);
      }
    }
    measured[static_cast<size_t>(i)] = 1;
  }

  for (int i = 0; i < f0_length; ++i) {
    double *row = aperiodicity[i];
    if (row == nullptr) continue;
    if (!measured[static_cast<size_t>(i)]) {
      for (int k = 0; k <= half; ++k) row[k] = kFullyAperiodic;
      continue;
    }
    int neighbours[2 * kNeighbourFrames + 1], count = 0;
    for (int j = i - kNeighbourFrames; j <= i + kNeighbourFrames; ++j) {
      if (j < 0 || j >= f0_length || !measured[static_cast<size_t>(j)]) continue;
      const double gap = temporal_positions[j] - temporal_positions[i];
      if (j != i && !(std::fabs(gap) <= kNeighbourReach)) continue;
      neighbours[count++] = j;
    }
    for (int b = 0; b < bands; ++b) {
      double v[2 * kNeighbourFrames + 1] = {0.0};
      for (int c = 0; c < count; ++c)
        v[c] = readings[static_cast<size_t>(neighbours[c]) * kMaxBands + static_cast<size_t>(b)];
      // Median; with an even count, the mean of the middle two. An insertion sort of at
      // most five values (std::sort's unrolled paths also read as out of bounds to g++).
      for (int c = 1; c < count; ++c)
        for (int k = c; k > 0 && v[k - 1] > v[k]; --k) std::swap(v[k - 1], v[k]);
      coarse_db[b + 1] = (count & 1) ? v[count / 2] : 0.5 * (v[count / 2 - 1] + v[count / 2]);
    }
    interp1(coarse_axis, coarse_db, bands + 2, axis.data(), half + 1, db.data());
    // The bands are read as power ratios in dB; the rows hold amplitude ratios, the
    // square roots, as WORLD's do.
    for (int k = 0; k <= half; ++k) db[static_cast<size_t>(k)] *= kDbToAmplitude;
    vocoder::ExactExpArray(db.data(), amplitude.data(), half + 1);
    for (int k = 0; k <= half; ++k) {
      double a = amplitude[static_cast<size_t>(k)];
      if (!(a >= kMinimumAmplitude)) a = kMinimumAmplitude;
      if (a > kFullyAperiodic) a = kFullyAperiodic;
      row[k] = a;
    }
  }
  return usable;
}

// No exception may leave a C interface: when memory runs out every frame is written as
// fully aperiodic and the caller is told.
int D4C(const double *x, int x_length, int fs, const double *temporal_positions,
        const double *f0, int f0_length, int fft_size, const D4COption *option,
        double **aperiodicity) {
  if (aperiodicity == nullptr || f0_length <= 0 || fft_size < 4 || (fft_size & 1) != 0)
    return 0;
  try {
    return D4CUnguarded(x, x_length, fs, temporal_positions, f0, f0_length, fft_size, option, aperiodicity) ? 1 : 0;
  } catch (...) {
    for (int i = 0; i < f0_length; ++i)
      if (aperiodicity[i] != nullptr)
        for (int k = 0; k <= fft_size / 2; ++k) aperiodicity[i][k] = kFullyAperiodic;
    return 0;
  }
}

}  // extern "C"
