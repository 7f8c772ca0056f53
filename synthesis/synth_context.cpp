#include "synthesis/synth_context.h"

#include <cstdlib>
#include <cstring>

#include "include/sorlib.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"

SynthContext *createSynthContext() {
  return static_cast<SynthContext *>(std::calloc(1, sizeof(SynthContext)));
}

void destroySynthContext(SynthContext *context) { std::free(context); }

int32_t renderVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score,
                         int32_t first, int32_t count, double *out) {
  (void)voices;
  (void)score;
  if (!out || count < 1) return SORLIB_OK;
  // Until the voice renderer exists, every track sings silence.
  std::memset(out, 0, sizeof(double) * static_cast<size_t>(count));
  if (context) context->nextFrame = first + count;
  return SORLIB_OK;
}
