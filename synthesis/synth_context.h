// A voice track's synthesizer: frame buffers, stream position and analysis cache.
#pragma once
#include <cstdint>

struct Score;
struct VoiceBank;

struct SynthContext {
  int32_t nextFrame;  // track frame the stream would continue at
};

// A new context, or null when out of memory.
SynthContext *createSynthContext();
void destroySynthContext(SynthContext *context);

// Writes exactly `count` mono samples for track frames first .. first+count-1 into out,
// keeping the stream continuous when a request starts where the last one ended.
int32_t renderVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score,
                         int32_t first, int32_t count, double *out);
