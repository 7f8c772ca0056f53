#include "synthesis/frame_shaping.h"

#include <cmath>
#include <cstring>

#include "analysis/analysis_file.h"
#include "synthesis/analysis_store.h"
#include "platform/numbers.h"
#include "score/score.h"
#include "synthesis/synth_context.h"
#include "vocoder/common.h"
#include "vocoder/portable_math.h"

namespace {

const ControlFrame kNoControl{};  // every field 0: gain 0, the frame is silent
constexpr int32_t kFormantShiftLimit = 24000;  // cents

// Adds ln(envelope) and ln(aperiodic power) of one row laid out like the synthesizer's
// bins.
void accumulateRow(SynthContext *context, const float *envelope, const float *aperiodicity, double weight) {
  const int32_t bins = context->fftSize / 2 + 1;
  double *env = context->frameEnvelope;
  double *ap = context->frameAperiodicity;
  for (int32_t k = 0; k < bins; ++k) {
    env[k] += logEnvelopeValue(envelope[k]) * weight;
    ap[k] += logAperiodicPowerValue(aperiodicity[k], envelope[k]) * weight;
  }
}

// A row of another bin spacing (a sample analysed at another rate): each of the
// synthesizer's bins takes the row's value at the same frequency, linearly between the
// row's bins and held above its last one. Reading it bin for bin would run past the end
// of a shorter row.
void accumulateForeignRow(SynthContext *context, const AnalysisData &data, const float *envelope,
                          const float *aperiodicity, double weight) {
  const int32_t bins = context->fftSize / 2 + 1;
  const int32_t rowBins = data.fftSize / 2 + 1;
  const double binsPerBin = static_cast<double>(context->sampleRate) / context->fftSize /
                            (static_cast<double>(data.sampleRate) / data.fftSize);
  for (int32_t k = 0; k < bins; ++k) {
    double position = k * binsPerBin;
    float e, a;
    if (position >= rowBins - 1) {
      e = envelope[rowBins - 1];
      a = aperiodicity[rowBins - 1];
    } else {
      int32_t i = static_cast<int32_t>(position);
      float frac = static_cast<float>(position - i);
      e = envelope[i] + (envelope[i + 1] - envelope[i]) * frac;
      a = aperiodicity[i] + (aperiodicity[i + 1] - aperiodicity[i]) * frac;
    }
    context->frameEnvelope[k] += logEnvelopeValue(e) * weight;
    context->frameAperiodicity[k] += logAperiodicPowerValue(a, e) * weight;
  }
}

void noteSourcePitch(FrameState *state, double f0, double weight) {
  if (f0 > 0 && weight > 0) {
    state->sourceF0Sum += f0 * weight;
    state->sourceWeightSum += weight;
  }
}

// Within half a semitone of the analysed pitch (a recording's own wavering, a note sung
// at its sample's pitch) nothing changes; the correction grows to its whole over the
// next half semitone, and is held within 20 dB.
constexpr double kLevelFreeCents = 50.0;
constexpr double kLevelRampCents = 50.0;
constexpr double kLevelMostLogGain = 4.605170185988091;  // ln 100: 20 dB
// The share of its gain a frame keeps from the frame before (about 25 ms to settle),
// and the least gain (ln) that is applied: below it, none.
constexpr double kLevelGainKept = 0.8;
constexpr double kLevelNoLogGain = 1e-6;

// Where the correction acts: in full up to 3 kHz, fading out by 5 kHz. Above, what the
// harmonics take from the envelope hardly depends on where they fall, and the band is
// mostly breath: raising it would raise what the ear hears as noise.
constexpr double kLevelFullHz = 3000.0;
constexpr double kLevelEndHz = 5000.0;

double levelWeight(double hz) {
  if (hz <= kLevelFullHz) return 1.0;
  if (hz >= kLevelEndHz) return 0.0;
  return 0.5 + 0.5 * vocoder::Cos(3.14159265358979323846 * (hz - kLevelFullHz) / (kLevelEndHz - kLevelFullHz));
}

// Harmonics up to here count for the level.
constexpr double kHarmonicTopHz = 4000.0;

// The bins harmonicPower reads: up to the one after the highest harmonic's.
int32_t harmonicBins(const SynthContext *context) {
  const int32_t bins = context->fftSize / 2 + 1;
  const double binsPerHz = static_cast<double>(context->fftSize) / context->sampleRate;
  const int32_t top = static_cast<int32_t>(kHarmonicTopHz * binsPerHz) + 2;
  return top < bins ? top : bins;
}

// harmonicPower with the periodic power of bin k given by periodicAt(k).
template <class Periodic>
double harmonicPowerOf(const SynthContext *context, const Periodic &periodicAt, double f0, double *corrected) {
  const int32_t bins = context->fftSize / 2 + 1;
  const double binsPerHz = static_cast<double>(context->fftSize) / context->sampleRate;
  double sum = 0, weighted = 0;
  for (int h = static_cast<int>(std::ceil(60.0 / f0)); h * f0 <= kHarmonicTopHz; ++h) {
    if (h < 1) continue;
    const double position = h * f0 * binsPerHz;
    const int32_t k = static_cast<int32_t>(position);
    if (k + 1 >= bins) break;
    const double a = position - k;
    const double pk = periodicAt(k), pn = periodicAt(k + 1);
    const double p = (pk > 0 ? pk : 0.0) * (1 - a) + (pn > 0 ? pn : 0.0) * a;
    sum += p;
    weighted += p * levelWeight(h * f0);
  }
  if (corrected) *corrected = weighted * f0;
  return sum * f0;
}

// The weight of every bin up to the first whose weight is 0 (levelWeightBins of them,
// the first levelFullBins of weight 1), made on the first use: the bins never move, and
// a cosine per bin and frame is not free.
const double *levelWeights(SynthContext *context) {
  if (context->levelWeightBins == 0) {
    const int32_t bins = context->fftSize / 2 + 1;
    const double hzPerBin = static_cast<double>(context->sampleRate) / context->fftSize;
    int32_t k = 0, full = 0;
    for (; k < bins; ++k) {
      const double w = levelWeight(k * hzPerBin);
      if (w == 0) break;
      context->levelWeights[k] = w;
      if (w == 1 && full == k) full = k + 1;
    }
    context->levelFullBins = full;
    context->levelWeightBins = k;
  }
  return context->levelWeights;
}

// On the frame's logarithms of the periodic and aperiodic power (see finishFrame).
void keepHarmonicLevel(SynthContext *context, const FrameState &state, double *logPeriodic) {
  if (!context->keepLevelAtPitch) return;
  if (!(state.f0 > 0) || !(state.sourceWeightSum > 0)) {
    context->levelGainHeld = 0;
    return;
  }
  const double sourceF0 = state.sourceF0Sum / state.sourceWeightSum;
  const double cents = std::fabs(1200.0 * vocoder::Log2(state.f0 / sourceF0));
  double target = 0;  // ln of the gain this frame alone calls for
  if (cents > kLevelFreeCents) {
    const double part = cents >= kLevelFreeCents + kLevelRampCents ? 1.0 : (cents - kLevelFreeCents) / kLevelRampCents;
    // The gain g that makes the harmonics at the sung pitch take what those at the
    // analysed pitch took: fixed + g * scaled = heard, where `scaled` is the part the
    // correction acts on.
    // The periodic power of the bins the harmonics read.
    double *periodic = context->logEnvelope;  // free once the frame is built
    vocoder::ExpArray(logPeriodic, periodic, harmonicBins(context));
    const auto at = [periodic](int32_t k) { return periodic[k]; };
    const double heard = harmonicPowerOf(context, at, sourceF0, nullptr);
    double scaled = 0;
    const double sung = harmonicPowerOf(context, at, state.f0, &scaled);
    if (heard > 0 && scaled > 0) {
      // The vocoder's own functions, whose bits are the same on every system.
      target = part * vocoder::Log((heard - (sung - scaled)) / scaled);
      if (!(target <= kLevelMostLogGain)) target = kLevelMostLogGain;  // also when heard - fixed is not positive: NaN
      if (target < -kLevelMostLogGain) target = -kLevelMostLogGain;
    }
  } else if (!(context->levelGainHeld && context->levelLogGain != 0)) {  // no gain, none to let go
    context->levelGainHeld = 1;
    context->levelLogGain = 0;
    return;
  }
  // From frame to frame the gain moves a fixed share of the way to what this frame calls
  // for. Taken frame by frame it would step with every analysis frame a stretched vowel
  // holds; the steps modulate the harmonics, and their sidebands fill the band below
  // the fundamental (an octave up, by some 7 dB against the first harmonic).
  double logGain = context->levelGainHeld ? kLevelGainKept * context->levelLogGain + (1 - kLevelGainKept) * target : target;
  if (std::fabs(logGain) < kLevelNoLogGain) logGain = 0;
  context->levelLogGain = logGain;
  context->levelGainHeld = 1;
  if (logGain == 0) return;
  // The periodic power times 1 + (g - 1) w, where there is some (-infinity stays): times
  // g where w is 1.
  const double gain = vocoder::Exp(logGain);
  const double *weights = levelWeights(context);
  const int32_t full = context->levelFullBins, end = context->levelWeightBins;
  for (int32_t k = 0; k < full; ++k) logPeriodic[k] += logGain;
  double *factor = context->warpedLogEnvelope, *logFactor = context->logEnvelope;
  for (int32_t k = full; k < end; ++k) factor[k - full] = 1 + (gain - 1) * weights[k];
  vocoder::LogArray(factor, logFactor, end - full);
  for (int32_t k = full; k < end; ++k) logPeriodic[k] += logFactor[k - full];
}

}  // namespace


double harmonicPower(const SynthContext *context, const double *env, const double *share, double f0,
                     double *corrected) {
  return harmonicPowerOf(context, [env, share](int32_t k) { return env[k] * (1.0 - share[k]); }, f0, corrected);
}

const ControlFrame &controlFrameAt(const Score &score, int64_t t) {
  // Truncation toward zero: times just before 0 still read frame 0.
  double frame = static_cast<double>(t) / 44100.0 * 200.0;
  if (!score.frames || !(frame > -1.0) || frame >= score.frameCount) return kNoControl;
  return score.frames[static_cast<int32_t>(frame)];
}

void beginFrame(SynthContext *context, FrameState *state) {
  const size_t bins = static_cast<size_t>(context->fftSize / 2 + 1);
  std::memset(context->frameEnvelope, 0, bins * sizeof(double));
  std::memset(context->frameAperiodicity, 0, bins * sizeof(double));
  state->f0 = 0.0;
  state->f0Sum = 0.0;
  state->weightSum = 0.0;
  state->sourceF0Sum = 0.0;
  state->sourceWeightSum = 0.0;
}

void noteF0(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control) {
  state->f0 = 440 * vocoder::Exp2((note.noteNum - 69) / 12.0);
  int32_t c = control.pitchCents;
  double g = control.growl;
  if (c > 2400) {
    int32_t r = drawSynthRandom(context);
    if (r % 100 < sorane::SaturateInt32(g * 100)) c = c - (drawSynthRandom(context) % 2400);
    state->f0 = 440 * vocoder::Exp2((c - 6900) / 1200.0);
  }
}

double sampleMovementFactor(const StoredAnalysis *data, int32_t frame, double share) {
  if (!data || share == 0.0) return 1.0;
  const double *f0 = data->asRead ? data->asRead->f0 : data->f0;
  const int32_t total = data->asRead ? data->asRead->frameTotal : data->frameTotal;
  if (!f0 || frame < 0 || frame >= total || !(f0[frame] > 0.0)) return 1.0;
  constexpr int32_t kHalfWindow = 30;
  double sum = 0.0;
  int32_t voiced = 0;
  const int32_t first = frame > kHalfWindow ? frame - kHalfWindow : 0;
  const int32_t last = frame + kHalfWindow < total ? frame + kHalfWindow : total - 1;
  for (int32_t j = first; j <= last; ++j) {
    if (!(f0[j] > 0.0)) continue;
    sum += vocoder::Log(f0[j]);
    ++voiced;
  }
  const double factor = vocoder::Exp(share * (vocoder::Log(f0[frame]) - sum / voiced));
  return std::isfinite(factor) ? factor : 1.0;
}

namespace {

// The rows as read of frame j; `pitch` the data's sung pitch, or 0 to take frame j's F0.
void contributeRead(SynthContext *context, FrameState *state, const AnalysisData *data, int32_t j, double weight,
                    double pitch) {
  if (!data || !data->f0 || !data->envelope || !data->aperiodicity) return;
  if (j < 0 || j >= data->frameTotal) return;
  int32_t row = j < data->firstFrame ? data->firstFrame : (j < data->endFrame ? j : data->endFrame - 1);
  if (row < 0 || row >= data->frameTotal) return;
  const float *envelope = data->envelope[row];
  const float *aperiodicity = data->aperiodicity[row];
  if (!envelope || !aperiodicity) return;
  // Equal FFT sizes at different rates (48,000 Hz rows are 2048 wide too) still space
  // the bins differently: read bin for bin, the formants would move by the rate ratio.
  const bool sameBins = data->fftSize == context->fftSize && data->sampleRate == context->sampleRate;
  if (!sameBins && (data->fftSize < 2 || data->sampleRate < 1)) return;
  // A weight of 0 adds nothing to the sums (every logarithm is finite), but the frame
  // still counts for voicing.
  if (weight != 0) {
    if (sameBins)
      accumulateRow(context, envelope, aperiodicity, weight);
    else
      accumulateForeignRow(context, *data, envelope, aperiodicity, weight);
  }
  state->weightSum += weight;
  state->f0Sum += data->f0[j];
  if (data->f0[j] > 0) noteSourcePitch(state, pitch > 0 ? pitch : data->f0[j], weight);
}

}  // namespace

void contributeFrame(SynthContext *context, FrameState *state, const AnalysisData *data, int32_t j,
                     double weight) {
  contributeRead(context, state, data, j, weight, 0.0);
}

void contributeFrame(SynthContext *context, FrameState *state, const StoredAnalysis *data, int32_t j, double weight) {
  if (!data) return;
  if (data->asRead) {
    contributeRead(context, state, data->asRead, j, weight, data->pitch);
    return;
  }
  if (!data->f0 || !data->codes || !data->steps || !data->tables || j < 0 || j >= data->frameTotal) return;
  // The nearest row that was read, as for rows as read.
  int32_t row = j < data->firstFrame ? data->firstFrame : (j < data->endFrame ? j : data->endFrame - 1);
  if (row < data->firstFrame || row >= data->endFrame || data->bins != context->fftSize / 2 + 1) return;
  if (weight != 0) {
    const uint16_t *envelope = storedEnvelopeCodes(*data, row);
    const uint16_t *aperiodicity = storedAperiodicityCodes(*data, row);
    const uint8_t *steps = storedPowerSteps(*data, row);
    const AnalysisLogTables &tables = *data->tables;
    double *env = context->frameEnvelope;
    double *ap = context->frameAperiodicity;
    const int32_t bins = data->bins;
    for (int32_t k = 0; k < bins; ++k) {
      // Both read before either sum is stored: a store could change the tables, as far
      // as the compiler knows, and the envelope's logarithm would be read twice.
      const double logEnvelope = tables.logEnvelope[envelope[k]];
      const double logAperiodic = storedLogAperiodicPower(tables, envelope[k], aperiodicity[k], powerStepOf(steps, k));
      env[k] += logEnvelope * weight;
      ap[k] += logAperiodic * weight;
    }
  }
  state->weightSum += weight;
  state->f0Sum += data->f0[j];
  if (data->f0[j] > 0) noteSourcePitch(state, data->pitch > 0 ? data->pitch : data->f0[j], weight);
}

namespace {

// The weights of both slots of a note: crossfade and gain times (1 - morph) and morph.
template <class Data>
void contributeSlots(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control,
                     double fade, const Data *data0, int32_t frame0, const Data *data1, int32_t frame1) {
  double m = control.morph;
  if (note.aliasIndex[1] == -1) m = 0;
  double a = control.gain * fade;
  double w0 = (1 - m) * a;
  double w1 = m * a;
  contributeFrame(context, state, data0, frame0, w0);
  if (note.aliasIndex[1] != -1) contributeFrame(context, state, data1, frame1, w1);
}

}  // namespace

void contributeNote(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control,
                    double fade, const AnalysisData *data0, int32_t frame0, const AnalysisData *data1,
                    int32_t frame1) {
  contributeSlots(context, state, note, control, fade, data0, frame0, data1, frame1);
}

void contributeNote(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control,
                    double fade, const StoredAnalysis *data0, int32_t frame0, const StoredAnalysis *data1,
                    int32_t frame1) {
  contributeSlots(context, state, note, control, fade, data0, frame0, data1, frame1);
}

namespace {

int32_t prepareWarp(SynthContext *context, int32_t cents);
void warpLogInto(const SynthContext *context, int32_t kk, double *out);

// Breathiness scales the aperiodic power by gA, devoicing the periodic one by gP, on the
// envelope and share themselves (the share over the envelope plus 1e-12, which keeps a
// trace of periodic power where the envelope is that faint); from and to logarithms as
// in finishFrame.
void breatheAndSplit(SynthContext *context, double *env, double *ap, double b, double d) {
  const int32_t bins = context->fftSize / 2 + 1;
  double gA = vocoder::Exp10((b * 20) / 20);
  double gP = vocoder::Exp10((d * -60) / 20);
  if (d == 1.0) gP = 0;
  double *periodic = context->logEnvelope, *aperiodic = context->warpedLogEnvelope;
  vocoder::ExpArray(env, periodic, bins);
  vocoder::ExpArray(ap, aperiodic, bins);
  for (int32_t k = 0; k < bins; ++k) {
    const double s = periodic[k];
    const double p = s * aperiodic[k];
    const double a = p * gA;
    const double e = gP * (s - p) + a;
    double share = a / (e + 1e-12);
    share = share <= 1 ? share : 1.0;
    periodic[k] = e * (1 - share);
    aperiodic[k] = e * share;
  }
  vocoder::LogArray(periodic, env, bins);
  vocoder::LogArray(aperiodic, ap, bins);
}

}  // namespace

void finishFrame(SynthContext *context, FrameState *state, const ControlFrame &control) {
  const int32_t bins = context->fftSize / 2 + 1;
  double *env = context->frameEnvelope;
  double *ap = context->frameAperiodicity;
  const double W = state->weightSum;
  if (state->f0Sum == 0) state->f0 = 0;
  // First env and ap become the logarithms of the envelope and of the aperiodic share of
  // its power; everything stays logarithms up to the synthesizer, which makes its
  // responses from the logarithms of the periodic and the aperiodic power.
  if (W > 0) {
    // The weighted geometric mean of the envelopes times the weight sum: fades and gain
    // scale the frame's power. The aperiodic power is the geometric mean of the rows'.
    const double v = 1.0 / W;
    const double logW = vocoder::Log(W);
    if (control.gender != 0) {
      const int32_t kk = prepareWarp(context, control.gender);
      double *y = context->logEnvelope;
      for (int32_t k = 0; k < bins; ++k) {
        y[k] = v * env[k] + logW;
        ap[k] = v * ap[k] - y[k];
      }
      warpLogInto(context, kk, env);
    } else {
      for (int32_t k = 0; k < bins; ++k) {
        env[k] = v * env[k] + logW;
        ap[k] = v * ap[k] - env[k];
      }
    }
  } else {
    // Flat, so that no shift changes it.
    const double logEnvelope = vocoder::Log(kSilentEnvelope);
    const double logShare = vocoder::Log(kSilentAperiodicity * kSilentAperiodicity);
    for (int32_t k = 0; k < bins; ++k) {
      env[k] = logEnvelope;
      ap[k] = logShare;
    }
  }
  const double b = control.breathiness;
  const double d = control.devoicing;
  // Then the logarithms of the periodic and the aperiodic power. A share above 1 (a fade
  // raises it) or not a number counts as 1, as the synthesizer counts an amplitude ratio
  // above 1.
  if (b != 0 || d != 0)
    breatheAndSplit(context, env, ap, b, d);
  else
    vocoder::SplitLogPowersArray(env, ap, bins);
  keepHarmonicLevel(context, *state, env);
}

void frameAsRows(const SynthContext *context, double *env, double *amplitude) {
  const int32_t bins = context->fftSize / 2 + 1;
  for (int32_t k = 0; k < bins; ++k) {
    const double aperiodic = vocoder::Exp(context->frameAperiodicity[k]);
    env[k] = vocoder::Exp(context->frameEnvelope[k]) + aperiodic;
    amplitude[k] = env[k] > 0 ? std::sqrt(aperiodic / env[k]) : 1.0;
  }
}

namespace {

// Makes the warped axis when the shift is not the one it was made for, and returns the
// bins the warp writes before the flat part.
int32_t prepareWarp(SynthContext *context, int32_t cents) {
  const int32_t n = context->fftSize;
  const int32_t bins = n / 2 + 1;
  // Twenty octaves either way already squeeze the whole envelope into one bin's width or
  // spread one bin over the whole band; further out the ratio would overflow to infinity
  // or zero and the axes would stop being numbers.
  const int32_t limited = cents > kFormantShiftLimit ? kFormantShiftLimit
                                                     : (cents < -kFormantShiftLimit ? -kFormantShiftLimit : cents);
  double ratio = vocoder::Exp2(limited / 1200.0);
  // The warped axis, and with it where each bin falls on it, depends on the shift alone,
  // which mostly stays from frame to frame: interp1's segment and weight of every bin
  // are kept, and each frame only blends its two neighbours, as interp1 does.
  // Above the last warped bin (ratio below 1) the envelope goes on flat. More than ten
  // octaves down no bin lies below that point; bin 0 then stands for all.
  int32_t kk = bins;
  if (ratio < 1.0) {
    kk = static_cast<int32_t>(n * 0.5 * ratio);
    if (kk < 1) kk = 1;
  }
  if (context->warpedAxisCents != limited) {
    for (int32_t k = 0; k < bins; ++k) context->warpedAxis[k] = k * ratio / n * context->sampleRate;
    vocoder::Interp1Weights(context->warpedAxis, bins, context->linearAxis, bins, context->warpSegment,
                            context->warpWeight);
    // The bins whose logarithm some interpolation reads (a shift up reads only the lower
    // ones), and those whose interpolation is not overwritten by the flat part.
    context->warpReadBins = 0;
    for (int32_t k = 0; k < kk; ++k)
      if (context->warpSegment[k] + 2 > context->warpReadBins) context->warpReadBins = context->warpSegment[k] + 2;
    context->warpedAxisCents = limited;
  }
  return kk;
}

// The shifted logarithm of the envelope into out, from the one before the shift in
// logEnvelope (its first warpReadBins bins); kk as prepareWarp gives it.
void warpLogInto(const SynthContext *context, int32_t kk, double *out) {
  const int32_t bins = context->fftSize / 2 + 1;
  const double *y = context->logEnvelope;
  for (int32_t k = 0; k < kk; ++k) {
    const int32_t s = context->warpSegment[k];
    out[k] = y[s] + (y[s + 1] - y[s]) * context->warpWeight[k];
  }
  for (int32_t k = kk; k < bins; ++k) out[k] = out[kk - 1];
}

}  // namespace

void warpFormants(SynthContext *context, int32_t cents) {
  if (cents == 0) return;
  const int32_t kk = prepareWarp(context, cents);
  const int32_t bins = context->fftSize / 2 + 1;
  vocoder::LogArray(context->frameEnvelope, context->logEnvelope, context->warpReadBins);
  warpLogInto(context, kk, context->warpedLogEnvelope);
  vocoder::ExpArray(context->warpedLogEnvelope, context->frameEnvelope, bins);
}
