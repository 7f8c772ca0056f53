#include "vocoder/synthesis_realtime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vocoder/common.h"
#include "vocoder/fft.h"
#include "vocoder/portable_math.h"

namespace {

using vocoder::IsFiniteNumber;
using vocoder::kPi;

constexpr double kUnvoicedPulseRate = 500.0;  // Hz
constexpr unsigned long long kNoiseSeed = 0x5a0e5eedULL;
constexpr double kPowerFloor = 1e-30;
constexpr double kPowerCeiling = 1e30;
// The same bounds for frames given as logarithms: ln 1e-30, ln 1e30 and ln 1e-12.
constexpr double kLogPowerFloor = -69.07755278982137;
constexpr double kLogPowerCeiling = 69.07755278982137;
constexpr double kLogDynamicRange = -27.631021115928547;
// 120 dB below a frame's strongest bin: deep enough that the steep fall of a vowel's
// envelope above its last formant is kept, not raised to a floor the ear can find.
constexpr double kDynamicRange = 1e-12;
// A pulse between samples is delayed by a fraction of a sample in the frequency domain,
// which rings before the pulse. The response is computed this many samples early and
// tapered at both ends, so the ringing lands before the pulse instead of wrapping
// around to the end of the response (where it would be heard as noise a whole FFT
// length later).
constexpr int kPreRoll = 32;
constexpr int kLead = kPreRoll + 1;  // samples scanned for pulses beyond a block's end
// Minimum-phase spectra kept at once: the two frames around a pulse and one spare, so
// that moving on by one frame computes only the new frame's.
constexpr int kCachedFrames = 3;
// Copied rows kept beyond those a block spans: room for the frames queued ahead of the
// block being made.
constexpr int kSpareRows = 8;
constexpr int kRotationRun = 64;

}  // namespace

struct Entry {
  std::vector<double> f0;      // copied
  double **spectrogram = nullptr;   // kept as given
  double **aperiodicity = nullptr;  // kept as given
  int first_frame = 0;         // global index of f0[0]
};

// The periodic and aperiodic minimum-phase spectra of one frame, for voiced or for
// unvoiced pulses.
struct FrameSpectra {
  int frame = -1;
  int voiced = -1;
  bool from_copy = false;  // made from copied rows, so queuing more frames keeps it valid
  unsigned long long used = 0;
  fftw_complex *periodic = nullptr;
  fftw_complex *aperiodic = nullptr;
};

struct WorldSynthesizerState {
  int half = 0;
  double samples_per_frame = 0.0;
  std::vector<Entry> ring;
  int ring_tail = 0;   // oldest live entry
  int ring_count = 0;  // live entries
  int first_live_frame = 0;
  int total_frames = 0;

  // Output: every pulse is added at its position into this ring of samples; a block is
  // read out and cleared when it is handed over.
  std::vector<double> accumulator;
  int accumulator_mask = 0;

  // Pulse state.
  long long next_sample = 0;   // first sample whose phase has not been accumulated
  double phase = 0.0;          // cycles, in [0, 1)
  double last_pulse = -1.0;    // time of the previous pulse, samples; < 0 before the first

  vocoder::RandomState random;

  // The F0 of the two frames around the last sample whose F0 was asked for: the samples
  // of one frame all ask for the same two. Forgotten whenever the frames change.
  int f0_frame = -1;
  double f0_early = 0.0, f0_late = 0.0;

  // A pulse's delay as a phase ramp over the bins: e^(i step j) for the bins j of one
  // run of kRotationRun, then e^(i step kRotationRun m) for every run m: each bin's
  // rotation is one product of the two, so no error builds up along the bins.
  std::vector<double> rotation_phase, rotation_sin, rotation_cos;

  // Copies of the rows of the last row_slots frames queued, frame f in slot f % row_slots.
  // A caller may hand the same row buffers again for every frame (rewriting them in
  // between), so a frame's rows are taken when it is queued; rows of frames older than
  // the copies are read through the pointers given.
  int row_slots = 0;
  double *row_envelope = nullptr;      // row_slots * (half + 1)
  double *row_aperiodicity = nullptr;  // row_slots * (half + 1)
  // Per slot: 1 when its rows are the logarithms of the periodic and aperiodic power
  // (AddLogPowerFrame) instead of an envelope and an amplitude ratio.
  std::vector<unsigned char> row_is_log;

  FrameSpectra cache[kCachedFrames];
  unsigned long long cache_clock = 0;

  double *work_real = nullptr;
  fftw_complex *work_complex = nullptr;
  fftw_complex *pulse = nullptr;
  double *power = nullptr;  // half + 1 values: the spectrum a response is made from
  std::vector<double> taper;  // fft_size values
  std::vector<double> dc_window;  // fft_size values, sum 1

  ~WorldSynthesizerState() {
    for (FrameSpectra &c : cache) {
      FreeFft(c.periodic);
      FreeFft(c.aperiodic);
    }
    FreeFft(row_envelope);
    FreeFft(row_aperiodicity);
    FreeFft(work_real);
    FreeFft(work_complex);
    FreeFft(pulse);
    FreeFft(power);
  }
};

namespace {

void ResetState(WorldSynthesizer *synth) {
  WorldSynthesizerState *st = synth->state;
  for (Entry &e : st->ring) {
    e.spectrogram = nullptr;
    e.aperiodicity = nullptr;
    e.f0.clear();
  }
  st->ring_tail = 0;
  st->ring_count = 0;
  st->first_live_frame = 0;
  st->total_frames = 0;
  std::fill(st->accumulator.begin(), st->accumulator.end(), 0.0);
  st->next_sample = 0;
  st->phase = 0.0;
  st->last_pulse = -1.0;
  st->f0_frame = -1;
  vocoder::SeedRandom(&st->random, kNoiseSeed);
  for (FrameSpectra &c : st->cache) {
    c.frame = -1;
    c.used = 0;
  }
  st->cache_clock = 0;
  for (int i = 0; i < synth->buffer_size; ++i) synth->buffer[i] = 0.0;
  synth->cumulative_frame = 0;
  synth->current_block = 0;
}

// Locates a queued frame by its global index; false when it is not in the ring.
// Entries hold consecutive frames in ring order, so a bisection over the live entries
// finds the one that holds a frame.
bool FindFrame(const WorldSynthesizerState *st, int frame, const Entry **entry, int *offset) {
  if (st->ring_count == 0 || frame < st->first_live_frame || frame >= st->total_frames) return false;
  const int size = static_cast<int>(st->ring.size());
  auto at = [&](int i) -> const Entry & { return st->ring[static_cast<size_t>((st->ring_tail + i) % size)]; };
  int lo = 0, hi = st->ring_count;  // the entry is in [lo, hi)
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (at(mid).first_frame <= frame) lo = mid; else hi = mid;
  }
  const Entry &e = at(lo);
  const int count = static_cast<int>(e.f0.size());
  if (frame < e.first_frame || frame >= e.first_frame + count) return false;
  *entry = &e;
  *offset = frame - e.first_frame;
  return true;
}

double FrameF0(const WorldSynthesizerState *st, int frame) {
  const Entry *e = nullptr;
  int offset = 0;
  if (frame < 0) frame = 0;
  if (frame >= st->total_frames) frame = st->total_frames - 1;
  if (!FindFrame(st, frame, &e, &offset)) return 0.0;
  return e->f0[static_cast<size_t>(offset)];
}

// F0 at a sample: linear between two voiced frames; next to an unvoiced frame the
// nearer frame decides the voicing and a voiced value is held.
double F0AtSample(WorldSynthesizerState *st, long long n) {
  const double position = static_cast<double>(n) / st->samples_per_frame;
  const int i = static_cast<int>(std::floor(position));
  const double a = position - i;
  if (i != st->f0_frame) {
    st->f0_early = FrameF0(st, i);
    st->f0_late = FrameF0(st, i + 1);
    st->f0_frame = i;
  }
  const double f_a = st->f0_early, f_b = st->f0_late;
  if (f_a > 0.0 && f_b > 0.0) return f_a + (f_b - f_a) * a;
  return a < 0.5 ? f_a : f_b;
}

// A block needs the pulses that start before its end, so the F0 of every sample up to
// kLead samples past it, and so the frame after that.
int FramesNeededFor(const WorldSynthesizer *synth, int block) {
  const long long end = static_cast<long long>(block + 1) * synth->buffer_size + kLead;
  return static_cast<int>(std::floor((end - 1) / synth->state->samples_per_frame)) + 2;
}

bool CanMakeBlock(const WorldSynthesizer *synth) {
  return synth->state->total_frames >= FramesNeededFor(synth, synth->current_block);
}

double Clamp(double v) {
  if (!(v > kPowerFloor)) return kPowerFloor;  // also NaN
  if (v > kPowerCeiling) return kPowerCeiling;
  return v;
}

// The rows of a queued frame: the copies while the frame is among the last row_slots
// queued, the caller's rows before that. Null when the frame is not queued.
void FrameRows(const WorldSynthesizerState *st, int frame, const double **env, const double **ap,
               bool *from_copy, bool *log_rows) {
  *env = nullptr;
  *ap = nullptr;
  *from_copy = false;
  *log_rows = false;
  if (frame < 0 || frame >= st->total_frames) return;
  if (frame >= st->total_frames - st->row_slots) {
    const int slot = frame % st->row_slots;
    const size_t at = static_cast<size_t>(slot) * static_cast<size_t>(st->half + 1);
    *env = st->row_envelope + at;
    *ap = st->row_aperiodicity + at;
    *from_copy = true;
    *log_rows = st->row_is_log[static_cast<size_t>(slot)] != 0;
    return;
  }
  const Entry *e = nullptr;
  int offset = 0;
  if (!FindFrame(st, frame, &e, &offset)) return;
  if (e->spectrogram != nullptr) *env = e->spectrogram[offset];
  if (e->aperiodicity != nullptr) *ap = e->aperiodicity[offset];
}

// Minimum-phase response whose power spectrum is st->power.
// Powers far below the spectrum's peak (an empty band above the highest harmonic, say)
// are raised to a floor first: the phase of a minimum-phase response depends on the log
// magnitude at every frequency, so the wild values of an empty band would otherwise
// change the pulse shape from frame to frame and be heard as roughness.
void MinimumPhaseResponse(WorldSynthesizerState *st, int fft_size, fftw_complex *out) {
  const int half = st->half;
  double *power = st->power;
  double peak = 0.0;
  for (int k = 0; k <= half; ++k) peak = std::max(peak, power[k]);
  const double floor = std::max(peak * kDynamicRange, kPowerFloor);
  for (int k = 0; k <= half; ++k) power[k] = std::max(power[k], floor);
  vocoder::MinimumPhaseSpectrum(power, fft_size, st->work_real, st->work_complex, out);
}

// The same from the logarithms of the powers, bounded on the way: one pass to bound
// them and find the peak, one to raise them to the floor and halve them into the log
// magnitude the folding starts from.
void MinimumPhaseResponseOfLog(WorldSynthesizerState *st, const double *log_power, int fft_size, fftw_complex *out) {
  const int half = st->half;
  double *bounded = st->power;
  double peak = kLogPowerFloor;
  for (int k = 0; k <= half; ++k) {
    double v = log_power[k];
    if (!(v > kLogPowerFloor)) v = kLogPowerFloor;  // also NaN
    if (v > kLogPowerCeiling) v = kLogPowerCeiling;
    bounded[k] = v;
    peak = std::max(peak, v);
  }
  const double floor = std::max(peak + kLogDynamicRange, kLogPowerFloor);
  fftw_complex *magnitude = st->work_complex;
  for (int k = 0; k <= half; ++k) {
    magnitude[k][0] = 0.5 * std::max(bounded[k], floor);
    magnitude[k][1] = 0.0;
  }
  vocoder::MinimumPhaseSpectrumOfLogMagnitude(fft_size, st->work_real, st->work_complex, out);
}

// ln(e^p + e^a) per bin into out: the whole envelope, which unvoiced pulses make noise
// of. work and spare hold `bins` values each.
void LogOfSum(const double *p, const double *a, int bins, double *work, double *spare, double *out) {
  for (int k = 0; k < bins; ++k) {
    const double hi = p[k] > a[k] ? p[k] : a[k];
    const double lo = p[k] > a[k] ? a[k] : p[k];
    work[k] = lo - hi;  // <= 0; NaN when both are -infinity (bounded to the floor later)
    out[k] = hi;
  }
  vocoder::ExpArray(work, spare, bins);
  for (int k = 0; k < bins; ++k) spare[k] += 1.0;
  vocoder::LogArray(spare, work, bins);
  for (int k = 0; k < bins; ++k) out[k] += work[k];
}

// The aperiodicity arrives as WORLD's amplitude ratio; its square is the aperiodic
// share of the power, which is what the two responses are made from. This is the one
// place where the ratio is squared. NaN counts as aperiodic.
double AperiodicShare(double amplitude) {
  if (!(amplitude >= 0.0) || amplitude > 1.0) return 1.0;
  return amplitude * amplitude;
}

// The spectra of a frame for voiced or unvoiced pulses, from the cache when they were
// made before.
const FrameSpectra *PrepareSpectra(WorldSynthesizerState *st, int frame, bool voiced, int fft_size) {
  ++st->cache_clock;
  FrameSpectra *slot = &st->cache[0];
  for (FrameSpectra &c : st->cache) {
    if (c.frame == frame && c.voiced == static_cast<int>(voiced)) {
      c.used = st->cache_clock;
      return &c;
    }
    if (c.used < slot->used) slot = &c;
  }
  const double *env = nullptr;
  const double *ap = nullptr;
  bool from_copy = false, log_rows = false;
  FrameRows(st, frame, &env, &ap, &from_copy, &log_rows);
  const int half = st->half;
  if (log_rows) {
    // The rows are the powers' logarithms, which the responses are made from.
    if (voiced) {
      MinimumPhaseResponseOfLog(st, env, fft_size, slot->periodic);
      MinimumPhaseResponseOfLog(st, ap, fft_size, slot->aperiodic);
    } else {
      std::memset(slot->periodic, 0, sizeof(fftw_complex) * static_cast<size_t>(half + 1));
      // Into the pulse's array, which is free until a pulse is made.
      double *sum = reinterpret_cast<double *>(st->pulse);
      LogOfSum(env, ap, half + 1, st->work_real, reinterpret_cast<double *>(st->work_complex), sum);
      MinimumPhaseResponseOfLog(st, sum, fft_size, slot->aperiodic);
    }
    slot->frame = frame;
    slot->voiced = static_cast<int>(voiced);
    slot->from_copy = from_copy;
    slot->used = st->cache_clock;
    return slot;
  }
  for (int part = 0; part < 2; ++part) {
    if (part == 0 && !voiced) {
      // Unvoiced pulses carry no periodic part (their gain is 0): nothing to make.
      std::memset(slot->periodic, 0, sizeof(fftw_complex) * static_cast<size_t>(half + 1));
      continue;
    }
    for (int k = 0; k <= half; ++k) {
      const double s = env != nullptr ? Clamp(env[k]) : kPowerFloor;
      const double a = voiced && ap != nullptr ? AperiodicShare(ap[k]) : 1.0;
      st->power[k] = Clamp(part == 0 ? s * (1.0 - a) : s * a);
    }
    MinimumPhaseResponse(st, fft_size, part == 0 ? slot->periodic : slot->aperiodic);
  }
  slot->frame = frame;
  slot->voiced = static_cast<int>(voiced);
  slot->from_copy = from_copy;
  slot->used = st->cache_clock;
  return slot;
}

// One pulse at time tau (samples): its periodic response, delayed by the fraction of a
// sample, plus noise over the pulse's interval shaped by the aperiodic response, added
// into the accumulator. The responses are those of the two frames around the pulse,
// mixed by the pulse's position between them: an envelope that changes in steps of a
// frame would put sidebands beside every harmonic. The response's DC is taken out.
void RenderPulse(WorldSynthesizer *synth, double tau, double f0, bool voiced) {
  WorldSynthesizerState *st = synth->state;
  const int n = synth->fft_size;
  const int half = st->half;
  const double position = tau / st->samples_per_frame;
  int frame = static_cast<int>(std::floor(position));
  double weight = position - frame;  // of the later frame
  if (frame < st->first_live_frame) {
    frame = st->first_live_frame;
    weight = 0.0;
  }
  if (frame >= st->total_frames - 1) {
    frame = st->total_frames - 1;
    weight = 0.0;
  }
  // A voiced pulse next to an unvoiced frame takes the voiced frame's spectra alone.
  if (voiced && weight > 0.0) {
    if (!(FrameF0(st, frame + 1) > 0.0)) weight = 0.0;
    else if (!(FrameF0(st, frame) > 0.0)) weight = 1.0;
  }
  const FrameSpectra *early = weight < 1.0 ? PrepareSpectra(st, frame, voiced, n) : nullptr;
  const FrameSpectra *late = weight > 0.0 ? PrepareSpectra(st, frame + 1, voiced, n) : nullptr;
  if (early == nullptr) {
    early = late;
    weight = 0.0;
  }
  if (late == nullptr) late = early;

  const long long whole = static_cast<long long>(std::floor(tau));
  const double frac = tau - static_cast<double>(whole) + kPreRoll;
  const long long start = whole - kPreRoll;
  double interval = st->last_pulse >= 0.0 ? tau - st->last_pulse : synth->fs / f0;
  int noise_length = static_cast<int>(std::lround(interval));
  if (noise_length < 1) noise_length = 1;
  if (noise_length > n - 2 * kPreRoll) noise_length = n - 2 * kPreRoll;
  // The noise starts at the pulse, after the pre-roll.
  for (int i = 0; i < kPreRoll; ++i) st->work_real[i] = 0.0;
  vocoder::RandomGaussians(&st->random, st->work_real + kPreRoll, noise_length);
  for (int i = noise_length + kPreRoll; i < n; ++i) st->work_real[i] = 0.0;
  const FftPlanPair *plans = GetFftPlans(n);
  fftw_execute_dft_r2c(plans->forward, st->work_real, st->work_complex);
  // The periodic response carries one period's worth of energy: power per sample of
  // the pulse train equals the envelope's mean.
  const double gain = voiced ? std::sqrt(synth->fs / f0) : 0.0;
  const double pa = (1.0 - weight) * gain, pb = weight * gain;
  const double aa = 1.0 - weight, ab = weight;
  // The delay's phase ramp: e^(i step k) for bin k as the product of the run's and the
  // bin's place in it.
  const double step = -2.0 * kPi * frac / n;
  double *phase = st->rotation_phase.data();
  const int runs = static_cast<int>(st->rotation_phase.size()) - kRotationRun;
  for (int j = 0; j < kRotationRun; ++j) phase[j] = step * j;
  for (int m = 0; m < runs; ++m) phase[kRotationRun + m] = step * (kRotationRun * m);
  vocoder::SinCosArray(phase, st->rotation_sin.data(), st->rotation_cos.data(), kRotationRun + runs);
  const double *ws = st->rotation_sin.data(), *wc = st->rotation_cos.data();
  for (int k0 = 0, m = 0; k0 <= half; k0 += kRotationRun, ++m) {
    const double rs = ws[kRotationRun + m], rc = wc[kRotationRun + m];
    const int count = std::min(kRotationRun, half + 1 - k0);
    const fftw_complex *ep = early->periodic + k0, *lp = late->periodic + k0;
    const fftw_complex *ea = early->aperiodic + k0, *la = late->aperiodic + k0;
    const fftw_complex *noise = st->work_complex + k0;
    fftw_complex *out = st->pulse + k0;
    for (int j = 0; j < count; ++j) {
      const double c = rc * wc[j] - rs * ws[j];
      const double s = rc * ws[j] + rs * wc[j];
      const double pr = pa * ep[j][0] + pb * lp[j][0];
      const double pi = pa * ep[j][1] + pb * lp[j][1];
      const double ar = aa * ea[j][0] + ab * la[j][0];
      const double ai = aa * ea[j][1] + ab * la[j][1];
      const double nr = noise[j][0], ni = noise[j][1];
      out[j][0] = (pr * c - pi * s) + (ar * nr - ai * ni);
      out[j][1] = (pr * s + pi * c) + (ar * ni + ai * nr);
    }
  }
  fftw_execute_dft_c2r(plans->inverse, st->pulse, st->work_real);
  const double scale = 1.0 / n;
  double dc = 0.0;
  for (int i = 0; i < n; ++i) {
    st->work_real[i] *= scale * st->taper[static_cast<size_t>(i)];
    dc += st->work_real[i];
  }
  const int mask = st->accumulator_mask;
  const int first = start < 0 ? static_cast<int>(-start) : 0;  // nothing before sample 0
  // In at most two runs, up to the end of the ring and on from its start: loops over
  // plain indices, which pack.
  const double *response = st->work_real, *window = st->dc_window.data();
  double *ring = st->accumulator.data();
  for (int i = first; i < n;) {
    const int at = static_cast<int>((start + i) & mask);
    const int run = std::min(n - i, mask + 1 - at);
    double *to = ring + at;
    const double *from = response + i, *w = window + i;
    for (int j = 0; j < run; ++j) to[j] += from[j] - dc * w[j];
    i += run;
  }
  st->last_pulse = tau;
}

void ReleaseFinishedEntries(WorldSynthesizer *synth) {
  WorldSynthesizerState *st = synth->state;
  // Later samples, and the pulses among them, need frames from this one on.
  const int keep = static_cast<int>(std::floor(st->next_sample / st->samples_per_frame));
  const int size = static_cast<int>(st->ring.size());
  while (st->ring_count > 0) {
    Entry &e = st->ring[static_cast<size_t>(st->ring_tail)];
    const int last = e.first_frame + static_cast<int>(e.f0.size()) - 1;
    if (last >= keep) break;
    e.spectrogram = nullptr;
    e.aperiodicity = nullptr;
    e.f0.clear();
    st->ring_tail = (st->ring_tail + 1) % size;
    --st->ring_count;
    st->first_live_frame = last + 1;
    st->f0_frame = -1;
  }
}

}  // namespace

extern "C" {

void InitializeSynthesizer(int fs, double frame_period, int fft_size, int buffer_size,
                           int number_of_pointers, WorldSynthesizer *synth) {
  if (synth == nullptr) return;
  std::memset(synth, 0, sizeof(*synth));
  if (fs <= 0 || !(frame_period > 0.0) || !IsFiniteNumber(frame_period) || fft_size < 16 ||
      (fft_size & 1) != 0 || fft_size < 8 * kPreRoll || buffer_size <= 0 || number_of_pointers <= 0 ||
      fft_size > (1 << 24) || buffer_size > (1 << 24) || number_of_pointers > (1 << 20))
    return;
  const double samples_per_frame = fs * frame_period / 1000.0;
  if (!(samples_per_frame > 0.0)) return;
  WorldSynthesizerState *st = new (std::nothrow) WorldSynthesizerState;
  if (st == nullptr) return;
  double *buffer = static_cast<double *>(std::calloc(static_cast<size_t>(buffer_size), sizeof(double)));
  const int half = fft_size / 2;
  st->half = half;
  st->samples_per_frame = samples_per_frame;
  // Enough copied rows for the frames one block spans and those queued ahead of it;
  // bounded, since older frames can always be read through the caller's rows.
  const int spanned = static_cast<int>(std::ceil(buffer_size / samples_per_frame)) + kSpareRows;
  st->row_slots = std::max(2, std::min({spanned, 256, (1 << 22) / (half + 1)}));
  const size_t rows = static_cast<size_t>(st->row_slots) * static_cast<size_t>(half + 1);
  st->row_envelope = AllocateFftDoubles(static_cast<int>(rows));
  st->row_aperiodicity = AllocateFftDoubles(static_cast<int>(rows));
  bool allocated = st->row_envelope != nullptr && st->row_aperiodicity != nullptr;
  for (FrameSpectra &c : st->cache) {
    c.periodic = AllocateFftComplex(half + 1);
    c.aperiodic = AllocateFftComplex(half + 1);
    allocated = allocated && c.periodic != nullptr && c.aperiodic != nullptr;
  }
  st->work_real = AllocateFftDoubles(fft_size);
  st->work_complex = AllocateFftComplex(half + 1);
  st->pulse = AllocateFftComplex(half + 1);
  st->power = AllocateFftDoubles(half + 1);
  if (buffer == nullptr || !allocated || st->work_real == nullptr || st->work_complex == nullptr ||
      st->pulse == nullptr || st->power == nullptr) {
    std::free(buffer);
    delete st;
    return;
  }
  try {
    st->ring.resize(static_cast<size_t>(number_of_pointers));
    st->row_is_log.assign(static_cast<size_t>(st->row_slots), 0);
    const size_t rotations = static_cast<size_t>(kRotationRun + half / kRotationRun + 1);
    st->rotation_phase.assign(rotations, 0.0);
    st->rotation_sin.assign(rotations, 0.0);
    st->rotation_cos.assign(rotations, 0.0);
    // Pulses write up to fft_size samples ahead of the block being made.
    const int size = vocoder::NextPowerOfTwo(fft_size + 2 * buffer_size + kLead + 4);
    // Raised-cosine ramps over the pre-roll at the start and as long at the end.
    st->taper.assign(static_cast<size_t>(fft_size), 1.0);
    for (int i = 0; i < kPreRoll; ++i) {
      const double w = 0.5 - 0.5 * vocoder::Cos(kPi * (i + 0.5) / kPreRoll);
      st->taper[static_cast<size_t>(i)] = w;
      st->taper[static_cast<size_t>(fft_size - 1 - i)] = w;
    }
    // A pulse's DC is taken out along a Hann window over the whole response: spread
    // that smoothly, it removes nothing but the lowest frequencies (removing it from
    // bin 0 alone would subtract a step as long as the response, whose spectrum
    // reaches far up into empty bands).
    st->dc_window.assign(static_cast<size_t>(fft_size), 0.0);
    for (int i = 0; i < fft_size; ++i)
      st->dc_window[static_cast<size_t>(i)] = (1.0 - vocoder::Cos(2.0 * kPi * (i + 0.5) / fft_size)) / fft_size;
    st->accumulator.assign(static_cast<size_t>(size), 0.0);
    st->accumulator_mask = size - 1;
  } catch (...) {
    std::free(buffer);
    delete st;
    return;
  }
  GetFftPlans(fft_size);  // make the plans now rather than on the first block
  synth->fs = fs;
  synth->frame_period = frame_period;
  synth->fft_size = fft_size;
  synth->buffer_size = buffer_size;
  synth->number_of_pointers = number_of_pointers;
  synth->buffer = buffer;
  synth->state = st;
  ResetState(synth);
}

}  // extern "C"

namespace {

// The ring entry that takes the next f0_length frames, with their F0 copied; null when
// the ring is full or the F0 cannot be stored. Queued only by CommitEntry.
Entry *TakeEntry(WorldSynthesizer *synth, const double *f0, int f0_length) {
  WorldSynthesizerState *st = synth->state;
  const int size = static_cast<int>(st->ring.size());
  if (st->ring_count >= size) return nullptr;
  if (st->total_frames > (1 << 30) - f0_length) return nullptr;
  Entry &e = st->ring[static_cast<size_t>((st->ring_tail + st->ring_count) % size)];
  try {
    e.f0.resize(static_cast<size_t>(f0_length));
  } catch (...) {
    return nullptr;
  }
  // Unusable values are unvoiced; very high ones are capped so that the pulse count of a
  // block stays bounded.
  const double ceiling = synth->fs / 4.0;
  for (int i = 0; i < f0_length; ++i) {
    double v = f0[i];
    if (!IsFiniteNumber(v) || v < 0.0) v = 0.0;
    if (v > ceiling) v = ceiling;
    e.f0[static_cast<size_t>(i)] = v;
  }
  e.first_frame = st->total_frames;
  return &e;
}

void CommitEntry(WorldSynthesizer *synth, int f0_length) {
  WorldSynthesizerState *st = synth->state;
  ++st->ring_count;
  st->total_frames += f0_length;
  synth->cumulative_frame = st->total_frames;
  st->f0_frame = -1;  // the frames at the end have changed
  // Spectra made from the caller's rows may be stale: the caller may have rewritten them.
  for (FrameSpectra &c : st->cache)
    if (!c.from_copy) c.frame = -1;
}

}  // namespace

extern "C" {

int AddParameters(double *f0, int f0_length, double **spectrogram, double **aperiodicity,
                  WorldSynthesizer *synth) {
  if (synth == nullptr || synth->state == nullptr || f0 == nullptr || f0_length <= 0 ||
      spectrogram == nullptr || aperiodicity == nullptr)
    return 0;
  WorldSynthesizerState *st = synth->state;
  Entry *e = TakeEntry(synth, f0, f0_length);
  if (e == nullptr) return 0;
  e->spectrogram = spectrogram;
  e->aperiodicity = aperiodicity;
  // The rows of the newest frames are copied now: the caller may rewrite them for the
  // next frame before the pulses that need them are made.
  const size_t bins = static_cast<size_t>(st->half + 1);
  for (int i = std::max(0, f0_length - st->row_slots); i < f0_length; ++i) {
    const int slot = (e->first_frame + i) % st->row_slots;
    const size_t at = static_cast<size_t>(slot) * bins;
    const double *env = spectrogram[i], *ap = aperiodicity[i];
    // A missing row is silence.
    if (env != nullptr) std::memcpy(st->row_envelope + at, env, bins * sizeof(double));
    else std::fill(st->row_envelope + at, st->row_envelope + at + bins, 0.0);
    if (ap != nullptr) std::memcpy(st->row_aperiodicity + at, ap, bins * sizeof(double));
    else std::fill(st->row_aperiodicity + at, st->row_aperiodicity + at + bins, 1.0);
    st->row_is_log[static_cast<size_t>(slot)] = 0;
  }
  CommitEntry(synth, f0_length);
  return 1;
}

int AddLogPowerFrame(double f0, const double *log_periodic, const double *log_aperiodic, WorldSynthesizer *synth) {
  if (synth == nullptr || synth->state == nullptr || log_periodic == nullptr || log_aperiodic == nullptr) return 0;
  WorldSynthesizerState *st = synth->state;
  Entry *e = TakeEntry(synth, &f0, 1);
  if (e == nullptr) return 0;
  // Only the copy is kept: a frame older than the copies reads as silence.
  e->spectrogram = nullptr;
  e->aperiodicity = nullptr;
  const int slot = e->first_frame % st->row_slots;
  const size_t bins = static_cast<size_t>(st->half + 1);
  const size_t at = static_cast<size_t>(slot) * bins;
  std::memcpy(st->row_envelope + at, log_periodic, bins * sizeof(double));
  std::memcpy(st->row_aperiodicity + at, log_aperiodic, bins * sizeof(double));
  st->row_is_log[static_cast<size_t>(slot)] = 1;
  CommitEntry(synth, 1);
  return 1;
}

int Synthesis2(WorldSynthesizer *synth) {
  if (synth == nullptr || synth->state == nullptr) return 0;
  WorldSynthesizerState *st = synth->state;
  if (!CanMakeBlock(synth)) return 0;
  const long long begin = static_cast<long long>(synth->current_block) * synth->buffer_size;
  const long long end = begin + synth->buffer_size;
  const long long scan_end = end + kLead;
  for (long long m = st->next_sample; m < scan_end; ++m) {
    double f = F0AtSample(st, m);
    const bool voiced = f > 0.0;
    if (!voiced) f = kUnvoicedPulseRate;
    const double step = f / synth->fs;
    const double next = st->phase + step;
    if (next >= 1.0) {
      // The phase wrapped between m - 1 and m: a pulse at the crossing.
      const double tau = static_cast<double>(m) - 1.0 + (1.0 - st->phase) / step;
      RenderPulse(synth, tau < 0.0 ? 0.0 : tau, f, voiced);
      st->phase = next - 1.0;
      if (st->phase >= 1.0) st->phase = std::fmod(st->phase, 1.0);
    } else {
      st->phase = next;
    }
  }
  st->next_sample = scan_end;
  const int mask = st->accumulator_mask;
  for (int i = 0; i < synth->buffer_size; ++i) {
    double &slot = st->accumulator[static_cast<size_t>((begin + i) & mask)];
    synth->buffer[i] = slot;
    slot = 0.0;
  }
  ++synth->current_block;
  ReleaseFinishedEntries(synth);
  return 1;
}

int IsLocked(WorldSynthesizer *synth) {
  if (synth == nullptr || synth->state == nullptr) return 0;
  const WorldSynthesizerState *st = synth->state;
  if (st->ring_count < static_cast<int>(st->ring.size())) return 0;
  return CanMakeBlock(synth) ? 0 : 1;
}

void RefreshSynthesizer(WorldSynthesizer *synth) {
  if (synth == nullptr || synth->state == nullptr) return;
  ResetState(synth);
}

void DestroySynthesizer(WorldSynthesizer *synth) {
  if (synth == nullptr) return;
  if (synth->state != nullptr) {
    ResetState(synth);
    delete synth->state;
  }
  std::free(synth->buffer);
  std::memset(synth, 0, sizeof(*synth));
}

}  // extern "C"
