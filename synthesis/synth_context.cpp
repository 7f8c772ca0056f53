#include "synthesis/synth_context.h"

#include <cmath>
#include <cstdlib>

#include "score/score.h"
#include "platform/numbers.h"
#include "vocoder/portable_math.h"

namespace {

constexpr uint64_t kGrowlSeed = 0x536f72616e65ull;  // the same draws after every restart

void freeBuffers(SynthContext *context) {
  double **buffers[] = {&context->warpedAxis,    &context->linearAxis,        &context->logEnvelope,
                        &context->warpedLogEnvelope, &context->frameEnvelope, &context->frameAperiodicity,
                        &context->carryBuffer, &context->warpWeight, &context->levelWeights};
  for (double **buffer : buffers) {
    std::free(*buffer);
    *buffer = nullptr;
  }
  std::free(context->warpSegment);
  context->warpSegment = nullptr;
  std::free(context->ownTrack.soundSpans);
  context->ownTrack.soundSpans = nullptr;
}

// Queues frames until the synthesizer's ring is full, then empties it again: every place
// of the ring has then held a frame and owns its storage, so that no render request
// later makes the synthesizer allocate. The refresh leaves it as it was made.
void primeSynthesizer(SynthContext *context) {
  if (!context->synthesizer.state || !context->frameEnvelope || !context->frameAperiodicity) return;
  double f0 = 0.0;
  for (int i = 0; i < context->synthesizer.number_of_pointers; ++i)
    if (!AddParameters(&f0, 1, &context->frameEnvelope, &context->frameAperiodicity, &context->synthesizer)) break;
  RefreshSynthesizer(&context->synthesizer);
}

}  // namespace

SynthContext *createSynthContext() {
  auto *context = static_cast<SynthContext *>(std::calloc(1, sizeof(SynthContext)));
  if (!context) return nullptr;
  context->framePeriodMs = 5.0;
  context->sampleRate = 44100;
  // The analysis sizes CheapTrick's FFT by this rule for a lowest F0 of 71 Hz, so the
  // synthesizer's bins line up with the rows of files made from 44,100 Hz samples.
  context->fftSize = 1 << (static_cast<int32_t>(vocoder::Log2(3.0 * 44100 / 71 + 1)) + 1);
  context->synthBlockSize = 64;
  InitializeSynthesizer(44100, 5.0, context->fftSize, 64, 100, &context->synthesizer);
  context->carryBuffer = static_cast<double *>(std::calloc(kSynthCarryBlocks * context->synthBlockSize, sizeof(double)));
  const size_t bins = static_cast<size_t>(context->fftSize / 2 + 1);
  double **spectra[] = {&context->warpedAxis,        &context->linearAxis,    &context->logEnvelope,
                        &context->warpedLogEnvelope, &context->frameEnvelope, &context->frameAperiodicity,
                        &context->warpWeight,        &context->levelWeights};
  context->warpSegment = static_cast<int *>(std::calloc(bins, sizeof(int)));
  bool complete = context->carryBuffer != nullptr && context->warpSegment != nullptr;
  for (double **buffer : spectra) {
    *buffer = static_cast<double *>(std::calloc(bins, sizeof(double)));
    complete = complete && *buffer;
  }
  // The bins' own frequencies never change: the formant shift reads them every frame.
  if (complete)
    for (size_t k = 0; k < bins; ++k)
      context->linearAxis[k] = static_cast<double>(k) / context->fftSize * context->sampleRate;
  context->randomState = kGrowlSeed;
  context->track = &context->ownTrack;
  context->ownTrack.storeState = kSynthNotesChanged;
  context->skipSilence = 1;
  context->keepLevelAtPitch = 1;
  context->seekPreRollLimit = kDefaultSeekPreRoll;
  context->quietFrom = context->quietUntil = INT64_MAX;
  primeSynthesizer(context);
  // A context without its synthesizer or a buffer would fail mid-render; the
  // project reports a missing context as an allocation failure instead.
  if (!complete || !context->synthesizer.state) {
    destroySynthContext(context);
    return nullptr;
  }
  return context;
}

SynthContext *createSynthStream(const SynthContext *trackContext) {
  if (!trackContext) return nullptr;
  SynthContext *context = createSynthContext();
  if (!context) return nullptr;
  // Its own track data stays empty: nothing is loaded into it, nothing released.
  context->ownTrack.storeState = 0;
  context->track = trackContext->track;
  context->skipSilence = trackContext->skipSilence;
  context->keepLevelAtPitch = trackContext->keepLevelAtPitch;
  context->seekPreRollLimit = trackContext->seekPreRollLimit;
  // As a new context whose first request finds the spans made: the stream is planned.
  context->spansChanged = 1;
  return context;
}

void destroySynthContext(SynthContext *context) {
  if (!context) return;
  for (AnalysisStore &store : context->ownTrack.store) releaseAnalysisStore(&store);
  DestroySynthesizer(&context->synthesizer);
  freeBuffers(context);
  std::free(context);
}

void restartSynthContext(SynthContext *context, int64_t first) {
  RefreshSynthesizer(&context->synthesizer);
  context->restartPosition = first;
  context->framesQueued = 0;
  context->carryCount = 0;
  context->randomState = kGrowlSeed;
  context->levelGainHeld = 0;
  context->levelLogGain = 0;
}

int64_t streamFrameTime(const SynthContext *context) {
  return context->restartPosition - static_cast<int64_t>(context->framesQueued * (-0.005) * 44100.0);
}

int32_t drawSynthRandom(SynthContext *context) {
  // The low bits matter: the draws are taken modulo 100 and 2400.
  return static_cast<int32_t>(sorane::NextRandom64(&context->randomState) >> 33);
}

void markSynthContextChanged(SynthContext *context, uint8_t change) {
  if (!context || borrowsTrackData(context)) return;
  context->track->storeState |= change;
  // The timing is new: where the notes sound is not known until it is worked out again,
  // also for a seek's question asked before the next render.
  context->track->spanNotes = nullptr;
}

void prepareVoiceTrack(SynthContext *context, VoiceBank *const voices[2], const Score *score) {
  // A stream's track data is its track context's to load.
  if (!context || borrowsTrackData(context) || !context->track->storeState) return;
  SynthTrackData &track = *context->track;
  const bool voicesChanged = (track.storeState & kSynthVoicesChanged) != 0;
  if (!score || !voices || !voices[0]) {
    // Nothing to sing: what a former bank left is let go now; the loading waits for one.
    if (voicesChanged)
      for (AnalysisStore &store : track.store) releaseAnalysisStore(&store);
    return;
  }
  const VoiceBank *banks[2] = {voices[0], voices[1] ? voices[1] : voices[0]};
  for (int slot = 0; slot < 2; ++slot) {
    if (voicesChanged) releaseAnalysisStore(&track.store[slot]);
    loadAnalysisStore(&track.store[slot], banks[slot], *score, slot, context->fftSize, context->sampleRate,
                      voicesChanged);
  }
  track.storeState = 0;
  track.spanNotes = nullptr;  // where the notes sound is worked out again
  updateSoundSpans(context, *score, voices[0]);
}
