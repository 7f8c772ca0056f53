// The voice track renderer: walks time in 5 ms frames, builds each frame from the notes
// that sound, queues it on the track's synthesizer and collects the finished blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"

SynthFrameObserver g_synthFrameObserver = nullptr;

namespace {

// One block step of the synthesizer. It takes no lock: every synthesizer has its own
// noise generator and working arrays, and the FFT plans it shares are only executed,
// which FFTW allows from any number of threads at once. Tracks of any project thus
// render side by side (the plug-in's channels, parallel exports).
bool synthesisStep(SynthContext *context) { return Synthesis2(&context->synthesizer) == 1; }

// A note that has an alias but sings silent in a slot keeps the reason, for the caller.
void noteAnalysisResult(ScoreNote &note, int slot, int32_t result) {
  if (result != 0) note.analysisState[slot] = result;
}

// Builds the frame that stands for track sample t into the context's frame buffers and
// returns its F0.
double buildFrame(SynthContext *context, const VoiceBank *bank0, const VoiceBank *bank1, Score &score,
                  int32_t *firstNote, int64_t t) {
  FrameState state;
  beginFrame(context, &state);
  const ControlFrame &control = controlFrameAt(score, t);
  // The scan starts after the finished notes, but only over an unbroken run of them from
  // the start: a note can finish while an earlier one still fades out (a note shorter
  // than its overlap), and skipping that one would cut it off, and make it come back
  // whenever a request starts anew, so the stream would depend on where requests split.
  bool finishedSoFar = true;
  for (int32_t i = *firstNote; i < score.noteCount; ++i) {
    NoteTiming timing = computeNoteTiming(score, i, bank0);
    NoteState noteState = noteStateAt(timing, t);
    if (noteState == NoteState::kNotYet) break;
    if (noteState == NoteState::kFinished) {
      if (finishedSoFar) *firstNote = i;
      continue;
    }
    finishedSoFar = false;
    ScoreNote &note = score.notes[i];
    noteF0(context, &state, note, control);
    int32_t failure = 0;
    const StoredAnalysis *data0 =
        storedAnalysisFor(&context->store[0], bank0, note.aliasIndex[0], context->fftSize, context->sampleRate, &failure);
    if (!data0) noteAnalysisResult(note, 0, failure);
    const StoredAnalysis *data1 = nullptr;
    if (note.aliasIndex[1] != -1) {
      data1 = storedAnalysisFor(&context->store[1], bank1, note.aliasIndex[1], context->fftSize, context->sampleRate,
                                &failure);
      if (!data1) noteAnalysisResult(note, 1, failure);
    }
    const double fade = noteFade(timing, t);
    const AliasEntry *entry0 = aliasEntryAt(bank0, note.aliasIndex[0]);
    int32_t frame0 = kNoSourceFrame, frame1 = kNoSourceFrame;
    if (data0) frame0 = sourceFrameSlot0(timing, entry0, data0->frameTotal, t);
    // The note's modulation keeps a share of the sample's own pitch movement.
    if (data0 && note.sampleMovement != 0.0) state.f0 *= sampleMovementFactor(data0, frame0, note.sampleMovement);
    if (data1) {
      const int64_t consonant0 = entry0 ? msToSamples(entry0->consonant) : 0;
      frame1 = sourceFrameSlot1(timing, consonant0, aliasEntryAt(bank1, note.aliasIndex[1]), data1->frameTotal, t);
    }
    contributeNote(context, &state, note, control, fade, data0, frame0, data1, frame1);
  }
  finishFrame(context, &state, control);
  return state.f0;
}

// A request that could not be completed (a synthesizer that accepts no frame and makes
// no block) ends in silence. The stream starts afresh at the sample
// after it, so that neither the following request nor a repeated one continues a
// stream whose samples were not delivered.
void abandonStream(SynthContext *context, int32_t end) {
  restartSynthContext(context, end);
  context->nextStart = end;
}

}  // namespace

int32_t renderVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score, int32_t first,
                         int32_t count, double *out) {
  if (!out || count < 1) return 0;
  const VoiceBank *bank0 = voices ? voices[0] : nullptr;
  if (!context || !score || score->noteCount < 1 || !score->notes || !bank0 || !context->synthesizer.state) {
    std::memset(out, 0, sizeof(double) * static_cast<size_t>(count));
    return 0;
  }
  const VoiceBank *bank1 = voices[1] ? voices[1] : bank0;
  prepareVoiceTrack(context, voices, score);
  const int32_t block = context->synthBlockSize;
  const int32_t end = static_cast<int32_t>(static_cast<int64_t>(first) + count);  // wraps like the caller's sum
  int32_t written = 0;

  if (first == context->nextStart) {
    if (context->carryCount > 0) {
      const int32_t n = context->carryCount < count ? context->carryCount : count;
      std::memcpy(out, context->carryBuffer, sizeof(double) * static_cast<size_t>(n));
      std::memmove(context->carryBuffer, context->carryBuffer + n,
                   sizeof(double) * static_cast<size_t>(context->carryCount - n));
      context->carryCount -= n;
      written = n;
      if (n == count) {
        context->nextStart = end;
        return 0;
      }
    }
  } else {
    restartSynthContext(context, first);
  }

  int32_t firstNote = 0;

  for (;;) {
    double f0 = buildFrame(context, bank0, bank1, *score, &firstNote, streamFrameTime(context));
    if (g_synthFrameObserver)
      g_synthFrameObserver(f0, context->frameEnvelope, context->frameAperiodicity, context->fftSize / 2 + 1);
    AddParameters(&f0, 1, &context->frameEnvelope, &context->frameAperiodicity, &context->synthesizer);
    ++context->framesQueued;

    bool complete = false;
    while (synthesisStep(context)) {
      const double *samples = context->synthesizer.buffer;
      const int32_t n = block < count - written ? block : count - written;
      std::memcpy(out + written, samples, sizeof(double) * static_cast<size_t>(n));
      written += n;
      if (written == count) {
        context->nextStart = end;
        std::memcpy(context->carryBuffer, samples + n, sizeof(double) * static_cast<size_t>(block - n));
        context->carryCount = block - n;
        complete = true;
        // The blocks this frame made ready are made now, into the carry: made later,
        // after the next frame has replaced the frame buffers, they would sound
        // different, and the stream would depend on where the requests split.
        while (context->carryCount + block <= kSynthCarryBlocks * block && synthesisStep(context)) {
          std::memcpy(context->carryBuffer + context->carryCount, context->synthesizer.buffer,
                      sizeof(double) * static_cast<size_t>(block));
          context->carryCount += block;
        }
        break;
      }
    }
    if (complete) break;
    if (IsLocked(&context->synthesizer)) {
      std::memset(out + written, 0, sizeof(double) * static_cast<size_t>(count - written));
      abandonStream(context, end);
      break;
    }
  }
  return 0;
}
