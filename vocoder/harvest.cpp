#include "vocoder/harvest.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "vocoder/common.h"
#include "vocoder/fft.h"
#include "vocoder/portable_math.h"

namespace {

using vocoder::IsFiniteNumber;
using vocoder::kPi;

constexpr double kTargetRate = 8000.0;   // the search runs at about this rate
constexpr int kChannelsPerOctave = 24;
constexpr double kFilterPeriods = 6.0;   // band-pass length in periods of its centre
constexpr int kMaxCandidates = 6;        // per frame, after clustering
constexpr double kClusterGap = 0.03;     // relative spacing that separates clusters
constexpr int kMinimumRun = 4;           // shortest voiced contour kept, in frames
constexpr double kUnvoicedCost = 0.5;    // periodicity above 1 - this favours voicing
// Entering and leaving voicing costs this much each: a stretch must be clearly periodic
// for several frames (about eight at a periodicity of 0.9) to be voiced, so that bursts
// and breath between notes are not, and a short weak stretch inside a voiced one (a
// voiced consonant) stays voiced.
constexpr double kVoicingSwitchCost = 1.5;
constexpr double kSemitoneCost = 0.1;
// A jump between notes costs no more than this, less than dropping out of voicing and
// back, so legato note changes stay voiced; octave errors are kept out by the
// periodicity score rather than by this cost.
constexpr double kLargestStepCost = 0.4;
constexpr double kSilence = 1e-7;        // RMS below which a frame is not examined
constexpr double kRumbleCutoff = 0.9;    // of the F0 floor: the periodicity measure's high-pass
// A contour's end is carried on through frames whose candidate lies within 10 % of the
// last value and scores at least 0.3, for 50 ms at the most.
constexpr double kExtensionScore = 0.3;
constexpr double kExtensionStep = 0.1;   // natural log of the ratio between frames
constexpr int kExtensionFrames = 10;

inline double Blackman(double position, double length) {
  // position in [0, length]
  const double a = 2.0 * kPi * position / length;
  return 0.42 - 0.5 * vocoder::Cos(a) + 0.08 * vocoder::Cos(2.0 * a);
}

struct Decimated {
  std::vector<double> x;
  double fs = 0.0;
};

// Low-pass (windowed sinc) and keep every r-th sample; r is chosen so that the new
// rate is close to 8 kHz, which leaves room for the first harmonics of the highest F0.
Decimated Decimate(const std::vector<double> &x, int fs) {
  Decimated d;
  int r = static_cast<int>(fs / kTargetRate);
  if (r < 1) r = 1;
  d.fs = static_cast<double>(fs) / r;
  const int n = static_cast<int>(x.size());
  const int nd = (n + r - 1) / r;
  d.x.assign(static_cast<size_t>(nd), 0.0);
  if (r == 1) {
    d.x = x;
    return d;
  }
  const int half = 8 * r;
  const double cutoff = 0.45 / r;  // cycles per input sample
  std::vector<double> h(static_cast<size_t>(2 * half + 1));
  double sum = 0.0;
  for (int k = -half; k <= half; ++k) {
    const double s = k == 0 ? 2.0 * cutoff : vocoder::Sin(2.0 * kPi * cutoff * k) / (kPi * k);
    const double v = s * Blackman(k + half, 2.0 * half);
    h[static_cast<size_t>(k + half)] = v;
    sum += v;
  }
  for (double &v : h) v /= sum;
  for (int j = 0; j < nd; ++j) {
    const int c = j * r;
    const int lo = std::max(-half, c - (n - 1));
    const int hi = std::min(half, c);
    double acc = 0.0;
    for (int k = lo; k <= hi; ++k) acc += h[static_cast<size_t>(k + half)] * x[static_cast<size_t>(c - k)];
    d.x[static_cast<size_t>(j)] = acc;
  }
  return d;
}

// Zero-phase high-pass (a second-order Butterworth section run forward and backward):
// rumble and hum far below the F0 range would otherwise make any short lag look
// periodic.
Decimated HighPass(const Decimated &d, double cutoff) {
  Decimated out;
  out.fs = d.fs;
  out.x = d.x;
  const double w = vocoder::Tan(kPi * cutoff / d.fs);
  const double q = std::sqrt(2.0);
  const double norm = 1.0 / (1.0 + q * w + w * w);
  const double b0 = norm, b1 = -2.0 * norm, b2 = norm;
  const double a1 = 2.0 * (w * w - 1.0) * norm, a2 = (1.0 - q * w + w * w) * norm;
  for (int pass = 0; pass < 2; ++pass) {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
    const int n = static_cast<int>(out.x.size());
    for (int j = 0; j < n; ++j) {
      const size_t i = static_cast<size_t>(pass == 0 ? j : n - 1 - j);
      const double v = out.x[i];
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      out.x[i] = y;
    }
  }
  return out;
}

// Per-frame accumulation of one channel's event-interval estimates.
struct FrameVotes {
  std::vector<double> sum, lo, hi;
  std::vector<int> count;
  void Reset(int frames) {
    sum.assign(static_cast<size_t>(frames), 0.0);
    lo.assign(static_cast<size_t>(frames), 1e300);
    hi.assign(static_cast<size_t>(frames), 0.0);
    count.assign(static_cast<size_t>(frames), 0);
  }
};

// Frequencies from the spacing of successive events (positions in samples), each at
// the midpoint of its interval, interpolated at the frame times and added as votes.
void VoteFromEvents(const std::vector<double> &events, double fs, double frame_step,
                    int frames, double max_gap, FrameVotes *votes) {
  if (events.size() < 3) return;
  std::vector<double> time, freq;
  time.reserve(events.size());
  freq.reserve(events.size());
  for (size_t k = 0; k + 1 < events.size(); ++k) {
    const double d = events[k + 1] - events[k];
    if (d <= 0.0) continue;
    time.push_back(0.5 * (events[k] + events[k + 1]));
    freq.push_back(fs / d);
  }
  if (time.empty()) return;
  size_t k = 0;
  for (int i = 0; i < frames; ++i) {
    const double t = i * frame_step;
    double f = 0.0;
    if (t < time.front() || t >= time.back()) {
      // Frames at the ends of the signal, where no interval lies on both sides, take
      // the nearest interval's frequency while it is close.
      const double edge = t < time.front() ? time.front() : time.back();
      if (std::fabs(t - edge) > 0.5 * max_gap) continue;
      f = t < time.front() ? freq.front() : freq.back();
    } else {
      while (k + 1 < time.size() && time[k + 1] <= t) ++k;
      if (k + 1 >= time.size()) continue;
      const double gap = time[k + 1] - time[k];
      if (gap > max_gap) continue;
      const double a = (t - time[k]) / gap;
      f = freq[k] + (freq[k + 1] - freq[k]) * a;
    }
    votes->sum[static_cast<size_t>(i)] += f;
    votes->lo[static_cast<size_t>(i)] = std::min(votes->lo[static_cast<size_t>(i)], f);
    votes->hi[static_cast<size_t>(i)] = std::max(votes->hi[static_cast<size_t>(i)], f);
    votes->count[static_cast<size_t>(i)] += 1;
  }
}

// Linear convolution of the signal with short filters, block by block: each block's
// spectrum is taken once and serves every filter, and the FFT size stays the same
// however long the signal is, so the cost per second does not grow with the length.
class BlockConvolver {
 public:
  // Filters of up to `longest_taps` taps.
  BlockConvolver(const std::vector<double> &x, int longest_taps)
      : length_(static_cast<int>(x.size())),
        size_(std::max(kBlockFft, vocoder::NextPowerOfTwo(4 * longest_taps))),
        step_(size_ - longest_taps + 1),
        blocks_((length_ + step_ - 1) / step_),
        plans_(GetFftPlans(size_)),
        real_(AllocateFftDoubles(size_)),
        product_(AllocateFftComplex(size_ / 2 + 1)),
        filter_(AllocateFftComplex(size_ / 2 + 1)),
        spectra_(AllocateFftComplex(std::max(1, blocks_) * (size_ / 2 + 1))) {
    if (real_ == nullptr || product_ == nullptr || filter_ == nullptr || spectra_ == nullptr) {
      Release();
      throw std::bad_alloc();
    }
    for (int b = 0; b < blocks_; ++b) {
      std::fill(real_, real_ + size_, 0.0);
      const int first = b * step_, count = std::min(step_, length_ - first);
      std::copy(x.begin() + first, x.begin() + first + count, real_);
      fftw_execute_dft_r2c(plans_->forward, real_, spectra_ + static_cast<size_t>(b) * (size_ / 2 + 1));
    }
  }
  ~BlockConvolver() { Release(); }
  BlockConvolver(const BlockConvolver &) = delete;
  BlockConvolver &operator=(const BlockConvolver &) = delete;

  // out[t] for t = 0 .. length + taps - 2: the sum over j of taps[j] x[t - j].
  void Convolve(const std::vector<double> &taps, std::vector<double> *out) {
    const int n = static_cast<int>(taps.size());
    const int bins = size_ / 2 + 1;
    // size_ is a power of two: the product by its reciprocal is the quotient, exactly.
    const double scale = 1.0 / size_;
    std::fill(real_, real_ + size_, 0.0);
    std::copy(taps.begin(), taps.end(), real_);
    fftw_execute_dft_r2c(plans_->forward, real_, filter_);
    out->assign(static_cast<size_t>(length_ + n - 1), 0.0);
    for (int b = 0; b < blocks_; ++b) {
      const fftw_complex *block = spectra_ + static_cast<size_t>(b) * bins;
      for (int k = 0; k < bins; ++k) {
        const double ar = block[k][0], ai = block[k][1];
        const double br = filter_[k][0], bi = filter_[k][1];
        product_[k][0] = (ar * br - ai * bi) * scale;
        product_[k][1] = (ar * bi + ai * br) * scale;
      }
      fftw_execute_dft_c2r(plans_->inverse, product_, real_);
      const int first = b * step_;
      const int count = std::min(step_ + n - 1, static_cast<int>(out->size()) - first);
      double *o = out->data() + first;
      for (int t = 0; t < count; ++t) o[t] += real_[t];
    }
  }

 private:
  static constexpr int kBlockFft = 16384;
  void Release() {
    FreeFft(real_);
    FreeFft(product_);
    FreeFft(filter_);
    FreeFft(spectra_);
    real_ = nullptr;
    product_ = filter_ = spectra_ = nullptr;
  }
  int length_, size_, step_, blocks_;
  const FftPlanPair *plans_;
  double *real_;
  fftw_complex *product_, *filter_, *spectra_;
};

// Raw candidates: for every channel and frame, the mean of the four event estimates
// (up and down zero crossings, peaks, dips) when they agree and lie near the channel's
// centre; 0 otherwise. Stored frame-major.
std::vector<float> ChannelCandidates(const Decimated &d, const std::vector<double> &centres,
                                     double frame_step, int frames) {
  const int nd = static_cast<int>(d.x.size());
  const int channels = static_cast<int>(centres.size());
  std::vector<float> raw(static_cast<size_t>(frames) * channels, 0.0f);
  const int longest = static_cast<int>(std::ceil(0.5 * kFilterPeriods * d.fs / centres.front()));
  BlockConvolver convolver(d.x, 2 * longest + 1);

  FrameVotes votes;
  std::vector<double> up, down, peaks, dips, taps, filtered;
  for (int c = 0; c < channels; ++c) {
    const double fc = centres[static_cast<size_t>(c)];
    const int half = static_cast<int>(std::ceil(0.5 * kFilterPeriods * d.fs / fc));
    // Zero-phase band-pass: a Blackman-windowed cosine centred on sample 0, applied as
    // the causal filter delayed by `half`.
    double wsum = 0.0;
    taps.resize(static_cast<size_t>(2 * half + 1));
    for (int k = -half; k <= half; ++k) {
      const double v = Blackman(k + half, 2.0 * half);
      taps[static_cast<size_t>(k + half)] = v;
      wsum += v;
    }
    for (int k = -half; k <= half; ++k)
      taps[static_cast<size_t>(k + half)] = taps[static_cast<size_t>(k + half)] * vocoder::Cos(2.0 * kPi * fc * k / d.fs) * 2.0 / wsum;
    // filtered[t] is the output at sample t - half - 1, from -half - 1 to nd + half.
    convolver.Convolve(taps, &filtered);
    filtered.insert(filtered.begin(), 0.0);
    filtered.push_back(0.0);

    // The events are read on the filter's whole output, its ringing before the first
    // sample and after the last included, so that
    // the frames at the ends of the signal are interpolated between events like any
    // other rather than extrapolated from the first or last interval.
    up.clear();
    down.clear();
    peaks.clear();
    dips.clear();
    const double *out = filtered.data() + half + 1;  // out[i] is sample i
    for (int i = -half; i < nd + half; ++i) {
      const double a = out[i - 1], b = out[i], e = out[i + 1];
      if (a < 0.0 && b >= 0.0) up.push_back(i - 1 + a / (a - b));
      if (a > 0.0 && b <= 0.0) down.push_back(i - 1 + a / (a - b));
      const double curvature = a - 2.0 * b + e;
      if (b > a && b >= e && b > 0.0 && curvature < 0.0)
        peaks.push_back(i + 0.5 * (a - e) / curvature);
      if (b < a && b <= e && b < 0.0 && curvature > 0.0)
        dips.push_back(i + 0.5 * (a - e) / curvature);
    }
    votes.Reset(frames);
    const double max_gap = 2.5 * d.fs / fc;
    VoteFromEvents(up, d.fs, frame_step, frames, max_gap, &votes);
    VoteFromEvents(down, d.fs, frame_step, frames, max_gap, &votes);
    VoteFromEvents(peaks, d.fs, frame_step, frames, max_gap, &votes);
    VoteFromEvents(dips, d.fs, frame_step, frames, max_gap, &votes);
    for (int i = 0; i < frames; ++i) {
      const size_t s = static_cast<size_t>(i);
      if (votes.count[s] != 4) continue;
      const double mean = votes.sum[s] / 4.0;
      if (mean < fc / 1.2 || mean > fc * 1.2) continue;
      if ((votes.hi[s] - votes.lo[s]) > 0.1 * mean) continue;
      raw[s * channels + c] = static_cast<float>(mean);
    }
  }
  return raw;
}

struct Candidate {
  double f0;
  double score;
};

// Refines a candidate from the instantaneous frequency of its first harmonics, measured
// as the phase advance over one sample of two spectra of a window four periods long.
struct IfWorkspace {
  int size = 0;
  double *real = nullptr;
  fftw_complex *a = nullptr;
  fftw_complex *b = nullptr;
  // Blackman windows by length, made once each: the window's length follows the
  // candidate's period, and a few dozen lengths serve every frame of a file.
  std::vector<std::vector<double>> windows;
  const std::vector<double> &Window(int length) {
    if (static_cast<int>(windows.size()) <= length) windows.resize(static_cast<size_t>(length) + 1);
    std::vector<double> &w = windows[static_cast<size_t>(length)];
    if (w.empty()) {
      w.resize(static_cast<size_t>(length));
      for (int i = 0; i < length; ++i) w[static_cast<size_t>(i)] = Blackman(i + 0.5, length);
    }
    return w;
  }
  ~IfWorkspace() {
    FreeFft(real);
    FreeFft(a);
    FreeFft(b);
  }
  bool Ensure(int n) {
    if (n <= size) return real != nullptr && a != nullptr && b != nullptr;
    FreeFft(real);
    FreeFft(a);
    FreeFft(b);
    size = n;
    real = AllocateFftDoubles(n);
    a = AllocateFftComplex(n / 2 + 1);
    b = AllocateFftComplex(n / 2 + 1);
    return real != nullptr && a != nullptr && b != nullptr;
  }
};

double RefineByInstantaneousFrequency(const Decimated &d, double t, double f, IfWorkspace *w) {
  const int nd = static_cast<int>(d.x.size());
  int length = static_cast<int>(std::lround(4.0 * d.fs / f));
  if (length < 8) length = 8;
  const int n = std::max(64, vocoder::NextPowerOfTwo(2 * length));
  if (!w->Ensure(n)) throw std::bad_alloc();
  // Near the ends of the signal the window moves inside it: the step from silence to
  // signal would otherwise bend the phase advance the estimate reads.
  int start = static_cast<int>(std::lround(t - 0.5 * length));
  start = std::max(0, std::min(start, nd - length - 1));
  const FftPlanPair *plans = GetFftPlans(n);
  const std::vector<double> &window = w->Window(length);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) w->real[i] = 0.0;
    for (int i = 0; i < length; ++i) {
      const int m = start + pass + i;
      if (m < 0 || m >= nd) continue;
      w->real[i] = d.x[static_cast<size_t>(m)] * window[static_cast<size_t>(i)];
    }
    fftw_execute_dft_r2c(plans->forward, w->real, pass == 0 ? w->a : w->b);
  }
  const int harmonics = std::min(6, static_cast<int>(0.9 * 0.5 * d.fs / f));
  double num = 0.0, den = 0.0;
  for (int h = 1; h <= harmonics; ++h) {
    const int centre = static_cast<int>(std::lround(h * f * n / d.fs));
    int best = -1;
    double best_power = 0.0;
    for (int k = centre - 1; k <= centre + 1; ++k) {
      if (k < 1 || k >= n / 2) continue;
      const double p = w->a[k][0] * w->a[k][0] + w->a[k][1] * w->a[k][1];
      if (p > best_power) {
        best_power = p;
        best = k;
      }
    }
    if (best < 0) continue;
    // The phase advance between the two windows: arg(b conj(a)).
    const double ar = w->a[best][0], ai = w->a[best][1], br = w->b[best][0], bi = w->b[best][1];
    const double inst = vocoder::Atan2(bi * ar - br * ai, br * ar + bi * ai) * d.fs / (2.0 * kPi);
    const double estimate = inst / h;
    if (!(std::fabs(estimate / f - 1.0) < 0.1)) continue;
    const double weight = std::sqrt(best_power);
    num += weight * estimate;
    den += weight;
  }
  return den > 0.0 ? num / den : f;
}

// Normalised correlation between the signal and itself one candidate period later,
// over at least two periods (and 10 ms) around the frame: close to 1 for a periodic
// signal at its true period, low at half the period and for noise.
double Periodicity(const Decimated &d, double t, double f) {
  const int nd = static_cast<int>(d.x.size());
  const double period = d.fs / f;
  const int length = static_cast<int>(std::ceil(std::max(2.0 * period, 0.01 * d.fs)));
  const int whole = static_cast<int>(std::floor(period));
  // Near the ends of the signal the window moves inside it rather than reading zeros.
  int start = static_cast<int>(std::lround(t - 0.5 * period - 0.5 * length));
  start = std::min(start, nd - length - whole - 2);
  start = std::max(start, 0);
  const double frac = period - whole;
  double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
  for (int i = 0; i < length; ++i) {
    const int m = start + i;
    auto at = [&](int k) { return (k >= 0 && k < nd) ? d.x[static_cast<size_t>(k)] : 0.0; };
    const double a = at(m);
    const double b = at(m + whole) * (1.0 - frac) + at(m + whole + 1) * frac;
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
  }
  const double n = length;
  const double va = saa - sa * sa / n, vb = sbb - sb * sb / n, cab = sab - sa * sb / n;
  if (!(va > 1e-30 * n) || !(vb > 1e-30 * n)) return 0.0;
  return cab / std::sqrt(va * vb);
}

// Connects the candidates into the cheapest path through the frames, with an unvoiced
// state beside the candidates; changes of F0 and of voicing cost extra, which keeps
// contours continuous and free of octave jumps.
std::vector<double> ConnectContours(const std::vector<std::vector<Candidate>> &cands) {
  const int frames = static_cast<int>(cands.size());
  std::vector<double> f0(static_cast<size_t>(frames), 0.0);
  if (frames == 0) return f0;
  std::vector<std::vector<double>> cost(static_cast<size_t>(frames));
  std::vector<std::vector<int>> from(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const auto &c = cands[static_cast<size_t>(i)];
    const size_t states = c.size() + 1;  // last state: unvoiced
    cost[static_cast<size_t>(i)].assign(states, 0.0);
    from[static_cast<size_t>(i)].assign(states, -1);
    for (size_t s = 0; s < states; ++s) {
      const bool voiced = s < c.size();
      const double local = voiced ? 1.0 - c[s].score : kUnvoicedCost;
      if (i == 0) {
        cost[0][s] = local;
        continue;
      }
      const auto &p = cands[static_cast<size_t>(i - 1)];
      double best = 1e300;
      int arg = -1;
      for (size_t q = 0; q <= p.size(); ++q) {
        const bool pv = q < p.size();
        double step = 0.0;
        if (voiced && pv)
          step = std::min(kLargestStepCost, kSemitoneCost * std::fabs(12.0 * vocoder::Log2(c[s].f0 / p[q].f0)));
        else if (voiced != pv)
          step = kVoicingSwitchCost;
        const double total = cost[static_cast<size_t>(i - 1)][q] + step;
        if (total < best) {
          best = total;
          arg = static_cast<int>(q);
        }
      }
      cost[static_cast<size_t>(i)][s] = best + local;
      from[static_cast<size_t>(i)][s] = arg;
    }
  }
  const auto &last = cost[static_cast<size_t>(frames - 1)];
  int state = static_cast<int>(std::min_element(last.begin(), last.end()) - last.begin());
  for (int i = frames - 1; i >= 0; --i) {
    const auto &c = cands[static_cast<size_t>(i)];
    if (state >= 0 && state < static_cast<int>(c.size())) f0[static_cast<size_t>(i)] = c[static_cast<size_t>(state)].f0;
    state = from[static_cast<size_t>(i)][static_cast<size_t>(state < 0 ? 0 : state)];
  }
  return f0;
}

// Voiced contours go on into the frames beside them while a candidate continues the
// contour closely and is still fairly periodic: the ends of notes, where the voice
// fades or glides into a consonant, are weaker than their middles.
void ExtendContours(const std::vector<std::vector<Candidate>> &cands, std::vector<double> *f0) {
  const int frames = static_cast<int>(f0->size());
  std::vector<double> &v = *f0;
  const std::vector<double> found = v;  // extensions start only from contours found before
  auto voiced = [&](const std::vector<double> &c, int i) { return i >= 0 && i < frames && c[static_cast<size_t>(i)] > 0.0; };
  for (int end = 0; end < frames; ++end) {
    if (!voiced(found, end)) continue;
    for (int direction : {-1, 1}) {
      if (voiced(found, end + direction) || !(end + direction >= 0 && end + direction < frames)) continue;
      double last = found[static_cast<size_t>(end)];
      for (int n = 1; n <= kExtensionFrames; ++n) {
        const int j = end + direction * n;
        if (j < 0 || j >= frames || voiced(found, j)) break;
        double best = 0.0, best_score = 0.0;
        for (const Candidate &c : cands[static_cast<size_t>(j)]) {
          if (c.score < kExtensionScore || std::fabs(vocoder::Log(c.f0 / last)) > kExtensionStep) continue;
          if (c.score > best_score) {
            best_score = c.score;
            best = c.f0;
          }
        }
        if (!(best > 0.0)) break;
        if (!voiced(v, j)) v[static_cast<size_t>(j)] = best;
        last = best;
      }
    }
  }
}

// A contour neither starts nor ends on a frame that is barely periodic: at the signal's
// ends no switching cost keeps the path from voicing the first or last frames with
// whatever candidate lies nearest the contour, which in noise can be any frequency.
// Such frames are left to ExtendContours, which voices them only when a candidate
// continues the contour and is fairly periodic.
void TrimWeakEnds(const std::vector<std::vector<Candidate>> &cands, std::vector<double> *f0) {
  const int frames = static_cast<int>(f0->size());
  std::vector<double> &v = *f0;
  auto weak = [&](int i) {
    for (const Candidate &c : cands[static_cast<size_t>(i)])
      if (c.f0 == v[static_cast<size_t>(i)]) return c.score < kExtensionScore;
    return false;
  };
  auto voiced = [&](int i) { return i >= 0 && i < frames && v[static_cast<size_t>(i)] > 0.0; };
  int i = 0;
  while (i < frames) {
    if (!voiced(i)) {
      ++i;
      continue;
    }
    int j = i;
    while (voiced(j)) ++j;
    int first = i, last = j - 1;
    while (first <= last && weak(first)) v[static_cast<size_t>(first++)] = 0.0;
    while (last >= first && weak(last)) v[static_cast<size_t>(last--)] = 0.0;
    i = j;
  }
}

void RemoveShortRuns(std::vector<double> *f0) {
  const int frames = static_cast<int>(f0->size());
  int i = 0;
  while (i < frames) {
    if ((*f0)[static_cast<size_t>(i)] <= 0.0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < frames && (*f0)[static_cast<size_t>(j)] > 0.0) ++j;
    if (j - i < kMinimumRun)
      for (int k = i; k < j; ++k) (*f0)[static_cast<size_t>(k)] = 0.0;
    i = j;
  }
}

// Light zero-phase smoothing inside contours; neighbours that differ by a jump are left
// out so that note changes stay sharp.
void SmoothContours(std::vector<double> *f0) {
  const int frames = static_cast<int>(f0->size());
  std::vector<double> out = *f0;
  for (int i = 1; i + 1 < frames; ++i) {
    const double a = (*f0)[static_cast<size_t>(i - 1)];
    const double b = (*f0)[static_cast<size_t>(i)];
    const double c = (*f0)[static_cast<size_t>(i + 1)];
    if (a <= 0.0 || b <= 0.0 || c <= 0.0) continue;
    if (std::fabs(a / b - 1.0) > 0.03 || std::fabs(c / b - 1.0) > 0.03) continue;
    out[static_cast<size_t>(i)] = 0.25 * a + 0.5 * b + 0.25 * c;
  }
  *f0 = out;
}

}  // namespace

extern "C" {

void InitializeHarvestOption(HarvestOption *option) {
  if (option == nullptr) return;
  option->f0_floor = 71.0;
  option->f0_ceil = 800.0;
  option->frame_period = 5.0;
}

int GetSamplesForHarvest(int fs, int x_length, double frame_period) {
  if (fs <= 0 || x_length < 0 || !(frame_period > 0.0) || !IsFiniteNumber(frame_period)) return 0;
  const double frames = 1000.0 * x_length / fs / frame_period;
  if (!(frames < 2e9)) return 0;
  return static_cast<int>(frames) + 1;
}

}  // extern "C"

namespace {

void HarvestUnguarded(const double *x, int x_length, int fs, const HarvestOption *option,
                      double *temporal_positions, double *f0) {
  const int frames = GetSamplesForHarvest(fs, x_length, option->frame_period);
  if (frames <= 0) return;
  const double period_s = option->frame_period / 1000.0;
  if (temporal_positions != nullptr)
    for (int i = 0; i < frames; ++i) temporal_positions[i] = i * period_s;
  if (f0 == nullptr) return;
  for (int i = 0; i < frames; ++i) f0[i] = 0.0;
  if (x == nullptr || x_length < 2) return;

  // Search range: inside what the decimated signal can carry.
  double floor = option->f0_floor, ceil = option->f0_ceil;
  if (!IsFiniteNumber(floor) || floor < 20.0) floor = 20.0;
  if (!IsFiniteNumber(ceil)) ceil = 800.0;

  // Non-finite samples become silence, and the frames that would see them are left
  // unvoiced afterwards.
  std::vector<double> clean(static_cast<size_t>(x_length));
  std::vector<int> bad_frames;
  for (int i = 0; i < x_length; ++i) {
    double v = x[i];
    if (!IsFiniteNumber(v)) {
      const int frame = static_cast<int>(i / (period_s * fs));
      if (bad_frames.empty() || bad_frames.back() != frame) bad_frames.push_back(frame);
      v = 0.0;
    }
    if (v > 1e30) v = 1e30;
    if (v < -1e30) v = -1e30;
    clean[static_cast<size_t>(i)] = v;
  }

  const Decimated d = Decimate(clean, fs);
  ceil = std::min(ceil, 0.4 * d.fs);
  if (!(floor < ceil)) return;
  const double frame_step = period_s * d.fs;  // decimated samples per frame

  std::vector<double> centres;
  const double low = floor / 1.1, high = std::min(ceil * 1.1, 0.45 * d.fs);
  for (int j = 0;; ++j) {
    const double fc = low * vocoder::Exp2(static_cast<double>(j) / kChannelsPerOctave);
    if (fc > high) break;
    centres.push_back(fc);
  }
  if (centres.empty()) return;
  const std::vector<float> raw = ChannelCandidates(d, centres, frame_step, frames);
  const int channels = static_cast<int>(centres.size());

  std::vector<std::vector<Candidate>> cands(static_cast<size_t>(frames));
  std::vector<double> values;
  IfWorkspace workspace;
  const Decimated high_passed = HighPass(d, kRumbleCutoff * floor);
  const int nd = static_cast<int>(d.x.size());
  const int quiet_half = static_cast<int>(0.01 * d.fs);
  for (int i = 0; i < frames; ++i) {
    const double t = i * frame_step;
    // Skip silent frames outright.
    double energy = 0.0;
    int count = 0;
    const int centre = static_cast<int>(std::lround(t));
    for (int m = centre - quiet_half; m <= centre + quiet_half; ++m) {
      if (m < 0 || m >= nd) continue;
      energy += d.x[static_cast<size_t>(m)] * d.x[static_cast<size_t>(m)];
      ++count;
    }
    if (count == 0 || std::sqrt(energy / count) < kSilence) continue;

    values.clear();
    for (int c = 0; c < channels; ++c) {
      const float v = raw[static_cast<size_t>(i) * channels + c];
      if (v > 0.0f) values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    struct Cluster { double sum; int count; };
    std::vector<Cluster> clusters;
    for (double v : values) {
      if (!clusters.empty()) {
        Cluster &last = clusters.back();
        if (v <= last.sum / last.count * (1.0 + kClusterGap)) {
          last.sum += v;
          ++last.count;
          continue;
        }
      }
      clusters.push_back({v, 1});
    }
    std::sort(clusters.begin(), clusters.end(),
              [](const Cluster &a, const Cluster &b) { return a.count > b.count; });
    auto &list = cands[static_cast<size_t>(i)];
    for (const Cluster &cl : clusters) {
      if (static_cast<int>(list.size()) >= kMaxCandidates) break;
      if (cl.count < 2) continue;
      double f = cl.sum / cl.count;
      f = RefineByInstantaneousFrequency(d, t, f, &workspace);
      if (!(f >= floor && f <= ceil)) continue;
      const double score = Periodicity(high_passed, t, f);
      if (!(score > 0.0)) continue;
      list.push_back({f, score});
    }
  }

  std::vector<double> contour = ConnectContours(cands);
  TrimWeakEnds(cands, &contour);
  RemoveShortRuns(&contour);
  ExtendContours(cands, &contour);
  SmoothContours(&contour);

  // Frames within reach of a non-finite sample stay unvoiced.
  const int reach = static_cast<int>(std::ceil(3.0 / floor / period_s)) + 1;
  for (int b : bad_frames)
    for (int k = b - reach; k <= b + reach; ++k)
      if (k >= 0 && k < frames) contour[static_cast<size_t>(k)] = 0.0;
  for (int i = 0; i < frames; ++i) {
    const double v = contour[static_cast<size_t>(i)];
    f0[i] = IsFiniteNumber(v) && v > 0.0 ? v : 0.0;
  }
}

}  // namespace

extern "C" {

// A C interface must not let an exception out: when memory runs out the F0 is 0
// (unvoiced) in every frame and the caller is told.
int Harvest(const double *x, int x_length, int fs, const HarvestOption *option,
            double *temporal_positions, double *f0) {
  if (option == nullptr) return 0;
  try {
    HarvestUnguarded(x, x_length, fs, option, temporal_positions, f0);
    return 1;
  } catch (...) {
    const int frames = GetSamplesForHarvest(fs, x_length, option->frame_period);
    if (f0 != nullptr)
      for (int i = 0; i < frames; ++i) f0[i] = 0.0;
    return 0;
  }
}

}  // extern "C"
