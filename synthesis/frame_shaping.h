// Building one 5 ms frame for the synthesizer: the F0 from the note and the control
// track, the log-domain blend of every contributing analysis frame, and the frame's
// formant shift, breathiness and devoicing. The frame is built in the context's
// frameEnvelope and frameAperiodicity, which first serve as accumulators.
#pragma once
#include <cstdint>

#include "vocoder/portable_math.h"

struct AnalysisData;
struct StoredAnalysis;
struct ControlFrame;
struct Score;
struct ScoreNote;
struct SynthContext;

struct FrameState {
  double f0;         // handed to the synthesizer; 0 = unvoiced
  double f0Sum;      // analysed F0 of every contribution; only whether it is 0 matters
  double weightSum;  // W
  // The voiced contributions' analysed F0, weighted, and their weights: the pitch the
  // frame's envelope was heard at.
  double sourceF0Sum;
  double sourceWeightSum;
};

// The control frame that covers track sample t; a frame of zeros (gain 0: silence)
// outside the control track.
const ControlFrame &controlFrameAt(const Score &score, int64_t t);

void beginFrame(SynthContext *context, FrameState *state);

// The F0 candidate of an active note: the note's own pitch, or the control track's when
// that is above 2400 cents, with the growl's random drops. Stored in state->f0.
void noteF0(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control);

// The factor by which the sung F0 follows the sample's own pitch movement at analysis
// frame `frame` of slot 0's data: the sample's F0 against its mean over 61 frames
// (about 0.3 s, longer than a vibrato's period), raised to `share` (the note's
// modulation; 1 keeps the movement whole). 1 for an unvoiced frame or no data.
double sampleMovementFactor(const StoredAnalysis *data, int32_t frame, double share);

// The logarithms the blend adds up for one bin of an analysis row: of the envelope, and
// of the aperiodic power (the stored aperiodicity is an amplitude ratio, as WORLD's, so
// its square times the envelope, formed in double precision: the square of a small
// ratio times a small envelope can fall below the range of a float). The analysis store
// gives the very same bits from its tables of the codes' logarithms and a step per bin.
inline double logEnvelopeValue(float envelope) { return vocoder::Log(static_cast<double>(envelope)); }
inline double logAperiodicPowerValue(float aperiodicity, float envelope) {
  const double a = aperiodicity;
  return vocoder::Log(a * a * envelope);
}

// Adds one analysis frame j of `data` with `weight`. Nothing happens when data is null or
// j lies outside 0 .. frameTotal-1; rows outside the part that was read take the nearest
// row that was.
void contributeFrame(SynthContext *context, FrameState *state, const AnalysisData *data, int32_t j,
                     double weight);

// The same for stored data, whose rows are kept as codes.
void contributeFrame(SynthContext *context, FrameState *state, const StoredAnalysis *data, int32_t j, double weight);

// The two slots of an active note at its fade; slot 1 only when the note has a slot-1
// alias (data1 null otherwise).
void contributeNote(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control,
                    double fade, const AnalysisData *data0, int32_t frame0, const AnalysisData *data1,
                    int32_t frame1);
void contributeNote(SynthContext *context, FrameState *state, const ScoreNote &note, const ControlFrame &control,
                    double fade, const StoredAnalysis *data0, int32_t frame0, const StoredAnalysis *data1,
                    int32_t frame1);

// The periodic power a voiced frame's harmonics at `f0` take from the envelope between
// 60 Hz and 4 kHz: each harmonic carries its bin's periodic power times f0 (the
// synthesizer gives every sample the envelope's mean power, so a harmonic's share grows
// with the spacing). env is the envelope, share the aperiodic share of its power.
// *corrected (when not null) receives the part of it the level correction acts on.
double harmonicPower(const SynthContext *context, const double *env, const double *share, double f0,
                     double *corrected);

// Normalises the sums, decides voicing and applies gender, breathiness and devoicing.
// A voiced frame sung at another pitch than its analysis frames (by more than half a
// semitone) then keeps the loudness of its harmonics: its harmonics fall elsewhere on
// the envelope (an octave up, the strong first formant of an "a" may lie between two
// of them, 15 dB lost), so its periodic power is scaled by what the harmonics at the
// analysed pitch took against what those at the sung pitch take. The aperiodic power
// is left as it is, so breath and noise stay what the aperiodicity says. The scale
// moves from frame to frame a fifth of the way to what the frame calls for (the
// context keeps it; a restart or an unvoiced frame lets it go, and the next voiced
// frame takes its own whole).
// The blend, fades, breathiness and devoicing work on the aperiodic power. The frame is
// left as the natural logarithms of its periodic power (in frameEnvelope) and of its
// aperiodic power (in frameAperiodicity; -infinity: none), which the synthesizer makes
// its responses from (AddLogPowerFrame): no exponential here and logarithm there.
void finishFrame(SynthContext *context, FrameState *state, const ControlFrame &control);

// The finished frame as the rows it stands for: the envelope (both powers together) and
// the aperiodicity as an amplitude ratio, fftSize/2 + 1 values each; for those who watch
// the frames and for the tests.
void frameAsRows(const SynthContext *context, double *env, double *amplitude);

// Moves the formants of the envelope in frameEnvelope (not logarithms) by `cents`
// (positive: up), as finishFrame does with the envelope's logarithm.
void warpFormants(SynthContext *context, int32_t cents);

// The envelope and aperiodicity (amplitude ratio) of a frame in which nothing sounds.
constexpr double kSilentEnvelope = 1e-12;
constexpr double kSilentAperiodicity = 0.999999999999;
