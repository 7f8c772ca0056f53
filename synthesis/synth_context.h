// A voice track's synthesizer: the streaming vocoder, the buffers in which one frame is
// built, the stream position that lets one render request continue the last one, and
// the analysis data of every alias the track sings. The last (the track data) may be
// another context's: streams of one track at positions of their own share it.
#pragma once
#include <cstdint>

#include "synthesis/analysis_store.h"
#include "vocoder/synthesis_realtime.h"

struct Score;
struct VoiceBank;

// The carry holds every block made after the last frame of a request, not only the one
// that was cut: one frame (220.5 samples) readies at most four blocks of 64.
constexpr int32_t kSynthCarryBlocks = 8;

// What a voice track's notes and voices give its renderer: the analysis data of both
// slots and where notes sound. Made by the track's own context as a request needs it;
// the streams over the same track (createSynthStream) read it and never change it.
struct SynthTrackData {
  // Where some note sounds: the union of every note's head .. tail, merged and sorted,
  // as pairs of track samples; made again whenever the notes or the bank change.
  int64_t *soundSpans;
  int32_t soundSpanCount;
  int32_t soundSpanCapacity;
  const void *spanNotes;  // what the spans were made from
  int32_t spanNoteCount;
  const VoiceBank *spanBank;
  // The analysis data of both voice slots, loaded before a request renders whenever
  // `storeState` says the notes or the voices changed.
  AnalysisStore store[2];
  uint8_t storeState;
};

struct SynthContext {
  double framePeriodMs;  // 5.0
  int32_t sampleRate;    // 44100
  int32_t fftSize;       // 2048: the bins of the synthesizer and of the analysis rows
  WorldSynthesizer synthesizer;
  int32_t synthBlockSize;  // 64 samples per Synthesis2 block
  // Half spectra of fftSize/2 + 1 values. frameEnvelope and frameAperiodicity are the
  // one-row matrices handed to the synthesizer for every frame: it keeps the address of
  // these pointers, so they never move while the context lives.
  double *warpedAxis;
  int32_t warpedAxisCents;  // the shift warpedAxis was made for; 0 = none yet
  int *warpSegment;         // where each bin falls on warpedAxis (see Interp1Weights)
  int32_t warpReadBins;     // bins of the envelope those interpolations read
  double *warpWeight;
  double *linearAxis;  // frequency of every bin, filled at creation
  double *logEnvelope;
  double *warpedLogEnvelope;
  double *frameEnvelope;
  double *frameAperiodicity;
  double *carryBuffer;  // kSynthCarryBlocks * synthBlockSize; made but undelivered samples
  int32_t carryCount;
  int32_t nextStart;        // track sample at which a following request continues
  int32_t framesQueued;     // frames handed to the synthesizer since the last restart
  int64_t restartPosition;  // track sample of the synthesizer's first output sample
  // The stream as heard is one function of the track, whatever the requests. Frames lie
  // on one grid anchored at track sample 0 (frame k at streamGridTime(k)); the
  // synthesizer starts only at even frames, and starts afresh after every rest long
  // enough to have emptied it, so that the samples after a rest depend on nothing
  // before it. A request elsewhere starts the stream at the last such rest before it
  // and runs forward to its first sample (see positionStream).
  int64_t restartFrame;   // grid frame at restartPosition (even)
  int64_t streamCursor;   // track sample of the next sample the stream delivers
  uint8_t streamReady;    // 0: the next request positions the stream first
  uint8_t streamQuiet;    // 1: in a rest: zeros, no frames built, until quietUntil
  uint8_t catchingUp;     // 1: the whole track's stream, run forward to a request's start
  int8_t lastBuiltSilent; // whether the frame built last was silent; -1 none since a restart
  int64_t quietFrom;      // while running: the sample at which the coming rest goes quiet
  int64_t quietUntil;     // where that rest's (or the current one's) stream starts again
  // 1 (the default): rests are skipped as above. 0: the stream runs through rests and
  // a request elsewhere restarts it where it starts; benchmarks and tests compare.
  uint8_t skipSilence;
  int32_t seekPreRollLimit;  // samples a request elsewhere may run before its first
  // 1 (the default): a voiced frame sung at another pitch than its sample's keeps the
  // loudness of its harmonics (see finishFrame); 0 for benchmarks that compare.
  uint8_t keepLevelAtPitch;
  // The gain of that correction (ln) at the frame built last, which the next one moves
  // from; not held after an unvoiced frame and a restart.
  double levelLogGain;
  uint8_t levelGainHeld;
  // Per bin, the share of that gain it takes, up to the first bin that takes none
  // (levelWeightBins of them, the first levelFullBins take all; 0 until first needed).
  double *levelWeights;
  int32_t levelWeightBins;
  int32_t levelFullBins;
  // What the track's notes and voices give: its own, or (a stream's context) those of
  // the track's context, which this one then only reads.
  SynthTrackData *track;
  SynthTrackData ownTrack;
  uint8_t spansChanged;  // since the stream was planned
  // Growl draws. Each context has its own generator, reseeded at every restart, so that
  // rendering the same range twice gives the same samples and tracks never interfere.
  uint64_t randomState;
};

// A new context, or null when out of memory (or when the vocoder cannot be set up).
SynthContext *createSynthContext();
// A context of its own (synthesizer, frame buffers, stream position, growl draws) that
// sings the track of `trackContext` from that context's track data, which it only
// reads: several such streams render one track at different positions, on different
// threads at once, while the track is not changed and its context is not asked to
// load anything (prepareVoiceTrack has run since the last change). It takes the
// settings of trackContext (skipping of rests, level at pitch, seek pre-roll). Null
// when out of memory; destroySynthContext frees it before or after trackContext.
SynthContext *createSynthStream(const SynthContext *trackContext);
// Whether the context reads another context's track data.
inline bool borrowsTrackData(const SynthContext *context) { return context->track != &context->ownTrack; }
// Releases the stored analysis data, the synthesizer and the buffers, then the context.
// Null is accepted.
void destroySynthContext(SynthContext *context);
// Starts the stream afresh: the synthesizer's next output sample stands for track
// sample `first`. The cache and nextStart are kept.
void restartSynthContext(SynthContext *context, int64_t first);

// What the next request must load first. The engine tells the context of every change
// to what the track sings, so that no request after the first reads a file:
// kSynthNotesChanged after a conversion or a score load (aliases no note uses any more
// are released, new ones read), kSynthVoicesChanged after a new voice bank or an
// analysis run (the files may hold other data now: everything is read again).
constexpr uint8_t kSynthNotesChanged = 1;
constexpr uint8_t kSynthVoicesChanged = 2;
void markSynthContextChanged(SynthContext *context, uint8_t change);

// Loads what the marked changes call for (nothing when there are none): every alias of
// every note of `score` in both slots. renderVoiceTrack calls it first; the render
// driver calls it for every track, heard or not, so that unmuting reads nothing either.
// A stream's context loads nothing: its track's context does.
void prepareVoiceTrack(SynthContext *context, VoiceBank *const voices[2], const Score *score);

// The default bound on the stream a request elsewhere runs before its first sample.
constexpr int32_t kDefaultSeekPreRoll = 10 * 44100;

// Frame k of the track's grid: 220.5 samples apart, even frames on whole samples.
inline int64_t streamGridTime(int64_t k) { return 441 * (k >> 1) + 220 * (k & 1); }

// Where the stream of a request starting at `first` begins: `start`, an even grid
// frame's sample (INT64_MAX: quiet for good), and whether it is the stream of the whole track from there (false when no
// rest lies within `preRollLimit` samples before first: the stream then starts just
// before first and joins the whole track's at the next rest).
struct StreamStart {
  int64_t start;    // the synthesizer starts here; after first: quiet until then
  bool whole;
  int64_t preRoll;  // samples run before first
};
StreamStart planStreamStart(SynthContext *context, const Score &score, const VoiceBank *bank0, int64_t first,
                            int64_t preRollLimit);

// Makes the spans of where notes sound, when the notes or the bank are not those they
// were made from. False when out of memory (no rest is then skipped), and for a
// stream's context whose track's spans are not made (it never makes them).
bool updateSoundSpans(SynthContext *context, const Score &score, const VoiceBank *bank0);

// Whether grid frame k is silent: no note sounds at its time, or the control track's
// gain is 0 there. A frame taken as sounding may still be silent (notes whose data is
// missing), never the other way round.
bool gridFrameSilent(const SynthContext *context, const Score &score, int64_t k);

// The first grid frame from k on that sounds, or INT64_MAX.
int64_t nextSoundingFrame(const SynthContext *context, const Score &score, int64_t k);

// The rest that begins at grid frame `a` (the first silent frame after a sounding one)
// and ends at frame `b` (the next sounding one): the stream is quiet from quietFrom to
// quietUntil, or not at all when the rest is too short (quietFrom >= quietUntil).
void restZone(int64_t a, int64_t b, int64_t *quietFrom, int64_t *quietUntil);

// The track sample that the next frame handed to the synthesizer stands for. Written as
// below, not as a rounded multiple of 220.5, it gives the stream's exact frame times.
int64_t streamFrameTime(const SynthContext *context);

// The next growl draw of the context: 0 .. 2^31 - 1, like the C library's rand().
int32_t drawSynthRandom(SynthContext *context);

// Writes exactly `count` mono samples for track samples first .. first+count-1 into out
// (exact zeros when there is no score, no note or no slot-0 bank). A request that starts
// where the last one ended continues the stream sample for sample; any other positions
// it first (see StreamStart), so that its samples are the whole track's from first on
// whenever a long enough rest lies within the context's seekPreRollLimit before first.
// Slot 1 may be null: slot 0's bank then serves both. Always returns 0.
int32_t renderVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score,
                         int32_t first, int32_t count, double *out);

// renderVoiceTrack with a bound on the work a request elsewhere does first: at most
// *work samples of the stream are run before first (and *work is reduced by what was
// run). When that does not bring the stream to first, out is silence, false is
// returned, and the next request goes on bringing it to its own first sample (the
// stream keeps its place, so a caller whose requests follow one another catches up).
// A start in a rest, or one with no rest within the context's seekPreRollLimit before
// it, starts at once as in renderVoiceTrack. Null `work`: renderVoiceTrack.
bool renderVoiceTrackWithin(SynthContext *context, VoiceBank *const voices[2], Score *score, int32_t first,
                            int32_t count, double *out, int64_t *work);

// Puts the track's stream at track sample `first` now, so that a request starting there
// continues it at once: the same work a request elsewhere does first, with its own bound
// on the samples run before first. False when the synthesizer failed (the next request
// starts afresh).
bool seekVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score, int32_t first,
                    int32_t preRollLimit);

// The samples a request starting at `first` runs before it: 0 when it continues the
// stream, starts in a rest or has nothing to sing; -1 when the whole track's samples
// would need more than preRollLimit.
int64_t seekPreRollOf(SynthContext *context, VoiceBank *const voices[2], const Score *score, int32_t first,
                      int32_t preRollLimit);

// Told of every frame the renderer hands to the synthesizer (its F0 and the rows it
// stands for, envelope and amplitude ratio, of fftSize/2 + 1 bins); null except in
// benchmarks and tests that watch the frames.
using SynthFrameObserver = void (*)(double f0, const double *envelope, const double *aperiodicity, int32_t bins);
extern SynthFrameObserver g_synthFrameObserver;
