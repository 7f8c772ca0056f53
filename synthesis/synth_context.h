// A voice track's synthesizer: the streaming vocoder, the buffers in which one frame is
// built, the stream position that lets one render request continue the last one, and
// the analysis data of every alias the track sings.
#pragma once
#include <cstdint>

#include "synthesis/analysis_store.h"
#include "vocoder/synthesis_realtime.h"

struct Score;
struct VoiceBank;

// The carry holds every block made after the last frame of a request, not only the one
// that was cut: one frame (220.5 samples) readies at most four blocks of 64.
constexpr int32_t kSynthCarryBlocks = 8;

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
  int32_t restartPosition;  // track sample of the synthesizer's first output sample
  // The analysis data of both voice slots, loaded before a request renders whenever
  // `storeState` says the notes or the voices changed.
  AnalysisStore store[2];
  uint8_t storeState;
  // Growl draws. Each context has its own generator, reseeded at every restart, so that
  // rendering the same range twice gives the same samples and tracks never interfere.
  uint64_t randomState;
};

// A new context, or null when out of memory (or when the vocoder cannot be set up).
SynthContext *createSynthContext();
// Releases the stored analysis data, the synthesizer and the buffers, then the context.
// Null is accepted.
void destroySynthContext(SynthContext *context);
// Starts the stream afresh: the synthesizer's next output sample stands for track
// sample `first`. The cache and nextStart are kept.
void restartSynthContext(SynthContext *context, int32_t first);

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
void prepareVoiceTrack(SynthContext *context, VoiceBank *const voices[2], const Score *score);

// The track sample that the next frame handed to the synthesizer stands for. Written as
// below, not as a rounded multiple of 220.5, it gives the stream's exact frame times.
int64_t streamFrameTime(const SynthContext *context);

// The next growl draw of the context: 0 .. 2^31 - 1, like the C library's rand().
int32_t drawSynthRandom(SynthContext *context);

// Writes exactly `count` mono samples for track samples first .. first+count-1 into out
// (exact zeros when there is no score, no note or no slot-0 bank). A request that starts
// where the last one ended continues the stream sample for sample; any other restarts
// it. Slot 1 may be null: slot 0's bank then serves both. Always returns 0.
int32_t renderVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score,
                         int32_t first, int32_t count, double *out);

// Told of every frame the renderer hands to the synthesizer (its F0 and its rows of
// fftSize/2 + 1 bins); null except in benchmarks and tests that watch the frames.
using SynthFrameObserver = void (*)(double f0, const double *envelope, const double *aperiodicity, int32_t bins);
extern SynthFrameObserver g_synthFrameObserver;
