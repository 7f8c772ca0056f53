#include "synthesis/synth_context.h"

#include <cmath>
#include <cstdlib>

#include "analysis/analysis_file.h"
#include "platform/numbers.h"

namespace {

constexpr uint64_t kGrowlSeed = 0x536f72616e65ull;  // the same draws after every restart

void releaseCache(int32_t *aliasIndex, AnalysisData **data) {
  for (int32_t i = 0; i < kSynthCachePlaces; ++i) {
    if (data[i]) ReleaseAnalysisData(data[i]);
    data[i] = nullptr;
    aliasIndex[i] = 0;
  }
}

void freeBuffers(SynthContext *context) {
  double **buffers[] = {&context->warpedAxis,    &context->linearAxis,        &context->logEnvelope,
                        &context->warpedLogEnvelope, &context->frameEnvelope, &context->frameAperiodicity,
                        &context->carryBuffer};
  for (double **buffer : buffers) {
    std::free(*buffer);
    *buffer = nullptr;
  }
}

}  // namespace

SynthContext *createSynthContext() {
  auto *context = static_cast<SynthContext *>(std::calloc(1, sizeof(SynthContext)));
  if (!context) return nullptr;
  context->framePeriodMs = 5.0;
  context->sampleRate = 44100;
  // The analysis sizes CheapTrick's FFT by this rule for a lowest F0 of 71 Hz, so the
  // synthesizer's bins line up with the rows of files made from 44,100 Hz samples.
  context->fftSize = 1 << (static_cast<int32_t>(std::log(3.0 * 44100 / 71 + 1) / std::log(2.0)) + 1);
  context->synthBlockSize = 64;
  InitializeSynthesizer(44100, 5.0, context->fftSize, 64, 100, &context->synthesizer);
  context->carryBuffer = static_cast<double *>(std::calloc(kSynthCarryBlocks * context->synthBlockSize, sizeof(double)));
  const size_t bins = static_cast<size_t>(context->fftSize / 2 + 1);
  double **spectra[] = {&context->warpedAxis,        &context->linearAxis,    &context->logEnvelope,
                        &context->warpedLogEnvelope, &context->frameEnvelope, &context->frameAperiodicity};
  bool complete = context->carryBuffer != nullptr;
  for (double **buffer : spectra) {
    *buffer = static_cast<double *>(std::calloc(bins, sizeof(double)));
    complete = complete && *buffer;
  }
  // The bins' own frequencies never change: the formant shift reads them every frame.
  if (complete)
    for (size_t k = 0; k < bins; ++k)
      context->linearAxis[k] = static_cast<double>(k) / context->fftSize * context->sampleRate;
  context->randomState = kGrowlSeed;
  // A context without its synthesizer or a buffer would fail mid-render; the
  // project reports a missing context as an allocation failure instead.
  if (!complete || !context->synthesizer.state) {
    destroySynthContext(context);
    return nullptr;
  }
  return context;
}

void destroySynthContext(SynthContext *context) {
  if (!context) return;
  releaseCache(context->cacheAliasIndex0, context->cacheData0);
  releaseCache(context->cacheAliasIndex1, context->cacheData1);
  DestroySynthesizer(&context->synthesizer);
  freeBuffers(context);
  std::free(context);
}

void restartSynthContext(SynthContext *context, int32_t first) {
  RefreshSynthesizer(&context->synthesizer);
  context->restartPosition = first;
  context->framesQueued = 0;
  context->carryCount = 0;
  context->randomState = kGrowlSeed;
}

int64_t streamFrameTime(const SynthContext *context) {
  return context->restartPosition - static_cast<int64_t>(context->framesQueued * (-0.005) * 44100.0);
}

int32_t drawSynthRandom(SynthContext *context) {
  // The low bits matter: the draws are taken modulo 100 and 2400.
  return static_cast<int32_t>(sorane::NextRandom64(&context->randomState) >> 33);
}
