#include "vocoder/synthesis_realtime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "vocoder/common.h"
#include "vocoder/fft.h"

namespace {

using vocoder::IsFiniteNumber;
using vocoder::kPi;

constexpr double kUnvoicedPulseRate = 500.0;  // Hz
constexpr unsigned long long kNoiseSeed = 0x5a0e5eedULL;
constexpr double kPowerFloor = 1e-30;
constexpr double kPowerCeiling = 1e30;
constexpr double kDynamicRange = 1e-10;  // 100 dB below a frame's strongest bin
// A pulse between samples is delayed by a fraction of a sample in the frequency domain,
// which rings before the pulse. The response is computed this many samples early and
// tapered at both ends, so the ringing lands before the pulse instead of wrapping
// around to the end of the response (where it would be heard as noise a whole FFT
// length later).
constexpr int kPreRoll = 32;
constexpr int kLead = kPreRoll + 1;  // samples scanned for pulses beyond a block's end

}  // namespace

struct Entry {
  std::vector<double> f0;      // copied
  double **spectrogram = nullptr;   // kept as given
  double **aperiodicity = nullptr;  // kept as given
  int first_frame = 0;         // global index of f0[0]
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

  // Minimum-phase spectra of the frame used last; valid until a frame is queued.
  int cached_frame = -1;
  int cached_voiced = -1;
  fftw_complex *periodic = nullptr;
  fftw_complex *aperiodic = nullptr;

  double *work_real = nullptr;
  fftw_complex *work_complex = nullptr;
  fftw_complex *pulse = nullptr;
  double *magnitude = nullptr;
  std::vector<double> taper;  // fft_size values

  ~WorldSynthesizerState() {
    FreeFft(periodic);
    FreeFft(aperiodic);
    FreeFft(work_real);
    FreeFft(work_complex);
    FreeFft(pulse);
    FreeFft(magnitude);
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
  vocoder::SeedRandom(&st->random, kNoiseSeed);
  st->cached_frame = -1;
  st->cached_voiced = -1;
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
double F0AtSample(const WorldSynthesizerState *st, long long n) {
  const double position = static_cast<double>(n) / st->samples_per_frame;
  const int i = static_cast<int>(std::floor(position));
  const double a = position - i;
  const double f_a = FrameF0(st, i);
  const double f_b = FrameF0(st, i + 1);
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

// Powers far below a frame's peak (an empty band above the highest harmonic, say) are
// raised to a floor before their square root is taken. The phase of a minimum-phase
// response depends on the log magnitude at every frequency, so the wild values of an
// empty band would otherwise change the pulse shape from frame to frame and be heard
// as roughness.
void LimitDynamicRange(double *power, int half) {
  double peak = 0.0;
  for (int k = 0; k <= half; ++k) peak = std::max(peak, power[k]);
  const double floor = std::max(peak * kDynamicRange, kPowerFloor);
  for (int k = 0; k <= half; ++k) power[k] = std::sqrt(std::max(power[k], floor));
}

// The aperiodicity arrives as WORLD's amplitude ratio; its square is the aperiodic
// share of the power, which is what the two responses are made from. This is the one
// place where the ratio is squared. NaN counts as aperiodic.
double AperiodicShare(double amplitude) {
  if (!(amplitude >= 0.0) || amplitude > 1.0) return 1.0;
  return amplitude * amplitude;
}

void PrepareSpectra(WorldSynthesizerState *st, int frame, bool voiced, int fft_size) {
  if (st->cached_frame == frame && st->cached_voiced == static_cast<int>(voiced)) return;
  const Entry *e = nullptr;
  int offset = 0;
  const double *env = nullptr;
  const double *ap = nullptr;
  if (FindFrame(st, frame, &e, &offset)) {
    if (e->spectrogram != nullptr) env = e->spectrogram[offset];
    if (e->aperiodicity != nullptr) ap = e->aperiodicity[offset];
  }
  const int half = st->half;
  for (int k = 0; k <= half; ++k) {
    const double s = env != nullptr ? Clamp(env[k]) : kPowerFloor;
    const double a = voiced && ap != nullptr ? AperiodicShare(ap[k]) : 1.0;
    st->magnitude[k] = Clamp(s * (1.0 - a));
  }
  LimitDynamicRange(st->magnitude, half);
  vocoder::MinimumPhaseSpectrum(st->magnitude, fft_size, st->work_real, st->work_complex,
                                st->periodic);
  for (int k = 0; k <= half; ++k) {
    const double s = env != nullptr ? Clamp(env[k]) : kPowerFloor;
    const double a = voiced && ap != nullptr ? AperiodicShare(ap[k]) : 1.0;
    st->magnitude[k] = Clamp(s * a);
  }
  LimitDynamicRange(st->magnitude, half);
  vocoder::MinimumPhaseSpectrum(st->magnitude, fft_size, st->work_real, st->work_complex,
                                st->aperiodic);
  st->cached_frame = frame;
  st->cached_voiced = static_cast<int>(voiced);
}

// One pulse at time tau (samples): its periodic response, delayed by the fraction of a
// sample, plus noise over the pulse's interval shaped by the aperiodic response, added
// into the accumulator. Bin 0 is dropped, which removes the DC of both parts.
void RenderPulse(WorldSynthesizer *synth, double tau, double f0, bool voiced) {
  WorldSynthesizerState *st = synth->state;
  const int n = synth->fft_size;
  const int half = st->half;
  int frame = static_cast<int>(std::lround(tau / st->samples_per_frame));
  if (frame < st->first_live_frame) frame = st->first_live_frame;
  if (frame >= st->total_frames) frame = st->total_frames - 1;
  PrepareSpectra(st, frame, voiced, n);

  const long long whole = static_cast<long long>(std::floor(tau));
  const double frac = tau - static_cast<double>(whole) + kPreRoll;
  const long long start = whole - kPreRoll;
  double interval = st->last_pulse >= 0.0 ? tau - st->last_pulse : synth->fs / f0;
  int noise_length = static_cast<int>(std::lround(interval));
  if (noise_length < 1) noise_length = 1;
  if (noise_length > n - 2 * kPreRoll) noise_length = n - 2 * kPreRoll;
  for (int i = 0; i < noise_length; ++i) st->work_real[i] = vocoder::RandomGaussian(&st->random);
  const FftPlanPair *plans = GetFftPlans(n);

  // The noise starts at the pulse, after the pre-roll.
  for (int i = noise_length - 1; i >= 0; --i) st->work_real[i + kPreRoll] = st->work_real[i];
  for (int i = 0; i < kPreRoll; ++i) st->work_real[i] = 0.0;
  for (int i = noise_length + kPreRoll; i < n; ++i) st->work_real[i] = 0.0;
  fftw_execute_dft_r2c(plans->forward, st->work_real, st->work_complex);
  // The periodic response carries one period's worth of energy: power per sample of
  // the pulse train equals the envelope's mean.
  const double gain = voiced ? std::sqrt(synth->fs / f0) : 0.0;
  // The delay's phase ramp by rotation; recomputed exactly every 64 bins so that the
  // rounding of the recurrence never builds up.
  const double step = -2.0 * kPi * frac / n;
  const double rot_c = std::cos(step), rot_s = std::sin(step);
  double c = 1.0, s = 0.0;
  for (int k = 0; k <= half; ++k) {
    if ((k & 63) == 0) {
      c = std::cos(step * k);
      s = std::sin(step * k);
    }
    const double pr = st->periodic[k][0] * gain, pi = st->periodic[k][1] * gain;
    const double ar = st->aperiodic[k][0], ai = st->aperiodic[k][1];
    const double nr = st->work_complex[k][0], ni = st->work_complex[k][1];
    st->pulse[k][0] = (pr * c - pi * s) + (ar * nr - ai * ni);
    st->pulse[k][1] = (pr * s + pi * c) + (ar * ni + ai * nr);
    const double next_c = c * rot_c - s * rot_s;
    s = s * rot_c + c * rot_s;
    c = next_c;
  }
  st->pulse[0][0] = 0.0;
  st->pulse[0][1] = 0.0;
  fftw_execute_dft_c2r(plans->inverse, st->pulse, st->work_real);
  const double scale = 1.0 / n;
  const int mask = st->accumulator_mask;
  const int first = start < 0 ? static_cast<int>(-start) : 0;  // nothing before sample 0
  for (int i = first; i < n; ++i)
    st->accumulator[static_cast<size_t>((start + i) & mask)] +=
        st->work_real[i] * scale * st->taper[static_cast<size_t>(i)];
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
  st->periodic = AllocateFftComplex(half + 1);
  st->aperiodic = AllocateFftComplex(half + 1);
  st->work_real = AllocateFftDoubles(fft_size);
  st->work_complex = AllocateFftComplex(half + 1);
  st->pulse = AllocateFftComplex(half + 1);
  st->magnitude = AllocateFftDoubles(half + 1);
  if (buffer == nullptr || st->periodic == nullptr || st->aperiodic == nullptr ||
      st->work_real == nullptr || st->work_complex == nullptr || st->pulse == nullptr ||
      st->magnitude == nullptr) {
    std::free(buffer);
    delete st;
    return;
  }
  try {
    st->ring.resize(static_cast<size_t>(number_of_pointers));
    // Pulses write up to fft_size samples ahead of the block being made.
    const int size = vocoder::NextPowerOfTwo(fft_size + 2 * buffer_size + kLead + 4);
    // Raised-cosine ramps over the pre-roll at the start and as long at the end.
    st->taper.assign(static_cast<size_t>(fft_size), 1.0);
    for (int i = 0; i < kPreRoll; ++i) {
      const double w = 0.5 - 0.5 * std::cos(kPi * (i + 0.5) / kPreRoll);
      st->taper[static_cast<size_t>(i)] = w;
      st->taper[static_cast<size_t>(fft_size - 1 - i)] = w;
    }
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

int AddParameters(double *f0, int f0_length, double **spectrogram, double **aperiodicity,
                  WorldSynthesizer *synth) {
  if (synth == nullptr || synth->state == nullptr || f0 == nullptr || f0_length <= 0 ||
      spectrogram == nullptr || aperiodicity == nullptr)
    return 0;
  WorldSynthesizerState *st = synth->state;
  const int size = static_cast<int>(st->ring.size());
  if (st->ring_count >= size) return 0;
  if (st->total_frames > (1 << 30) - f0_length) return 0;
  Entry &e = st->ring[static_cast<size_t>((st->ring_tail + st->ring_count) % size)];
  try {
    e.f0.resize(static_cast<size_t>(f0_length));
  } catch (...) {
    return 0;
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
  e.spectrogram = spectrogram;
  e.aperiodicity = aperiodicity;
  e.first_frame = st->total_frames;
  ++st->ring_count;
  st->total_frames += f0_length;
  synth->cumulative_frame = st->total_frames;
  st->cached_frame = -1;  // the caller may have rewritten the rows it passes again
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
