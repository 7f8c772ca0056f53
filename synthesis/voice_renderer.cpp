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
// A stream leaves that to its track's own context: it writes nothing the track holds.
void noteAnalysisResult(const SynthContext *context, ScoreNote &note, int slot, int32_t result) {
  if (result != 0 && !borrowsTrackData(context)) note.analysisState[slot] = result;
}

// The data of an alias in a slot. A stream only looks it up in its track's data, which
// its track context has loaded.
const StoredAnalysis *analysisFor(SynthContext *context, int slot, const VoiceBank *bank, int32_t alias,
                                  int32_t *failure) {
  AnalysisStore *store = &context->track->store[slot];
  if (borrowsTrackData(context)) return storedAnalysisIn(*store, bank, alias, failure);
  return storedAnalysisFor(store, bank, alias, context->fftSize, context->sampleRate, failure);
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
    const StoredAnalysis *data0 = analysisFor(context, 0, bank0, note.aliasIndex[0], &failure);
    if (!data0) noteAnalysisResult(context, note, 0, failure);
    const StoredAnalysis *data1 = nullptr;
    if (note.aliasIndex[1] != -1) {
      data1 = analysisFor(context, 1, bank1, note.aliasIndex[1], &failure);
      if (!data1) noteAnalysisResult(context, note, 1, failure);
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

// The frame built last lay in a rest, or the stream starts in one: when that rest is
// long enough to empty the synthesizer, the stream goes quiet once the sound before it
// has died away and starts afresh just before the rest ends.
void noteRest(SynthContext *context, const Score &score, int64_t k, bool silent) {
  const int8_t before = context->lastBuiltSilent;
  context->lastBuiltSilent = silent ? 1 : 0;
  if (!silent || before == 1) return;
  int64_t a = k;
  // After a restart, how long the rest has lasted: enough to know whether its quiet
  // stretch is still to come (at a rest's end, after a seek, it never is).
  constexpr int32_t kLookBack = 32;
  if (before == -1)
    for (int32_t i = 0; i < kLookBack && gridFrameSilent(context, score, a - 1); ++i) --a;
  int64_t from = 0, until = 0;
  restZone(a, nextSoundingFrame(context, score, k), &from, &until);
  if (from >= until || until <= streamGridTime(k)) return;
  context->quietFrom = from < context->streamCursor ? context->streamCursor : from;
  context->quietUntil = until;
}

// The synthesizer starts at `start`: an even grid frame's sample (2 frames are 441
// samples), or any sample when rests are not skipped.
void startStream(SynthContext *context, int64_t start) {
  restartSynthContext(context, start);
  context->restartFrame = 2 * (start / 441);
  context->streamQuiet = 0;
  context->lastBuiltSilent = -1;
  context->quietFrom = context->quietUntil = INT64_MAX;
  context->streamCursor = start;
}

// One frame queued, and the blocks it readies made into the carry (which is empty).
// False when the synthesizer takes no frame and makes no block.
bool produceFrame(SynthContext *context, const VoiceBank *bank0, const VoiceBank *bank1, Score &score,
                  int32_t *firstNote) {
  if (context->skipSilence) {
    const int64_t k = context->restartFrame + context->framesQueued;
    noteRest(context, score, k, gridFrameSilent(context, score, k));
  }
  double f0 = buildFrame(context, bank0, bank1, score, firstNote, streamFrameTime(context));
  if (g_synthFrameObserver) {
    // The rows the frame stands for, in the buffers the next frame builds anew.
    frameAsRows(context, context->logEnvelope, context->warpedLogEnvelope);
    g_synthFrameObserver(f0, context->logEnvelope, context->warpedLogEnvelope, context->fftSize / 2 + 1);
  }
  AddLogPowerFrame(f0, context->frameEnvelope, context->frameAperiodicity, &context->synthesizer);
  ++context->framesQueued;
  // Every block this frame readies is made now: made after the next frame has replaced
  // the frame buffers, it would sound different, and the stream would depend on where
  // the requests split.
  const int32_t block = context->synthBlockSize;
  bool made = false;
  while (context->carryCount + block <= kSynthCarryBlocks * block && synthesisStep(context)) {
    std::memcpy(context->carryBuffer + context->carryCount, context->synthesizer.buffer,
                sizeof(double) * static_cast<size_t>(block));
    context->carryCount += block;
    made = true;
  }
  if (!made) return !IsLocked(&context->synthesizer);
  // The sound before a rest has died away: what is left of the blocks is silence.
  if (context->quietFrom != INT64_MAX && context->streamCursor + context->carryCount > context->quietFrom) {
    context->carryCount = static_cast<int32_t>(context->quietFrom - context->streamCursor);
    context->streamQuiet = 1;
    context->quietFrom = INT64_MAX;
  }
  return true;
}

// The next n samples of the stream into out, or dropped when out is null. False when the
// synthesizer stopped taking frames (the rest is then not delivered).
bool streamSamples(SynthContext *context, const VoiceBank *bank0, const VoiceBank *bank1, Score &score, double *out,
                   int64_t n) {
  int32_t firstNote = 0;
  while (n > 0) {
    int64_t m = 0;
    if (context->carryCount > 0) {
      m = n < context->carryCount ? n : context->carryCount;
      if (out) std::memcpy(out, context->carryBuffer, sizeof(double) * static_cast<size_t>(m));
      std::memmove(context->carryBuffer, context->carryBuffer + m,
                   sizeof(double) * static_cast<size_t>(context->carryCount - m));
      context->carryCount -= static_cast<int32_t>(m);
    } else if (context->streamQuiet) {
      // Nothing is built in a rest; the stream starts again where it ends.
      const int64_t left = context->quietUntil - context->streamCursor;
      m = n < left ? n : left;
      if (out) std::memset(out, 0, sizeof(double) * static_cast<size_t>(m));
    } else {
      if (!produceFrame(context, bank0, bank1, score, &firstNote)) return false;
      continue;
    }
    context->streamCursor += m;
    n -= m;
    if (out) out += m;
    if (context->streamQuiet && context->carryCount == 0 && context->streamCursor == context->quietUntil)
      startStream(context, context->quietUntil);
  }
  return true;
}

// Puts the stream at track sample `first`: the whole track's stream, run forward from
// the last rest before first that emptied the synthesizer (no further back than the
// context's limit), or quiet when first lies in such a rest. Without the skipping of
// rests, the stream simply starts at first.
bool positionStream(SynthContext *context, const VoiceBank *bank0, const VoiceBank *bank1, Score &score,
                    int64_t first, int64_t preRollLimit) {
  context->streamReady = 1;
  context->catchingUp = 0;
  if (!context->skipSilence) {
    startStream(context, first);
    return true;
  }
  const StreamStart plan = planStreamStart(context, score, bank0, first, preRollLimit);
  if (plan.start > first) {
    startStream(context, first);
    context->streamQuiet = 1;
    context->quietUntil = plan.start;
    return true;
  }
  startStream(context, plan.start);
  return streamSamples(context, bank0, bank1, score, nullptr, plan.preRoll);
}

}  // namespace

bool seekVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score, int32_t first,
                    int32_t preRollLimit) {
  const VoiceBank *bank0 = voices ? voices[0] : nullptr;
  if (!context || !score || score->noteCount < 1 || !score->notes || !bank0 || !context->synthesizer.state) return true;
  prepareVoiceTrack(context, voices, score);
  const VoiceBank *bank1 = voices[1] ? voices[1] : bank0;
  context->spansChanged = 0;
  if (!positionStream(context, bank0, bank1, *score, first, preRollLimit)) {
    context->streamReady = 0;
    return false;
  }
  context->nextStart = first;
  return true;
}

int64_t seekPreRollOf(SynthContext *context, VoiceBank *const voices[2], const Score *score, int32_t first,
                      int32_t preRollLimit) {
  const VoiceBank *bank0 = voices ? voices[0] : nullptr;
  if (!context || !score || score->noteCount < 1 || !score->notes || !bank0 || !context->synthesizer.state) return 0;
  if (!context->skipSilence || (context->streamReady && first == context->nextStart)) return 0;
  const StreamStart plan = planStreamStart(context, *score, bank0, first, preRollLimit);
  return plan.whole ? plan.preRoll : -1;
}

bool renderVoiceTrackWithin(SynthContext *context, VoiceBank *const voices[2], Score *score, int32_t first,
                            int32_t count, double *out, int64_t *work) {
  if (!out || count < 1) return true;
  const VoiceBank *bank0 = voices ? voices[0] : nullptr;
  if (!context || !score || score->noteCount < 1 || !score->notes || !bank0 || !context->synthesizer.state) {
    std::memset(out, 0, sizeof(double) * static_cast<size_t>(count));
    return true;
  }
  const VoiceBank *bank1 = voices[1] ? voices[1] : bank0;
  prepareVoiceTrack(context, voices, score);
  if (context->skipSilence) {
    updateSoundSpans(context, *score, bank0);
    // Other notes: a rest that was planned may be one no longer.
    if (context->spansChanged) {
      context->spansChanged = 0;
      if (context->streamQuiet || context->catchingUp) context->streamReady = 0;
      context->quietFrom = INT64_MAX;
      context->lastBuiltSilent = -1;
    }
  }
  const int32_t end = static_cast<int32_t>(static_cast<int64_t>(first) + count);  // wraps like the caller's sum
  bool delivered = true;
  if (!context->streamReady || first != context->nextStart) {
    if (!work || !context->skipSilence) {
      delivered = positionStream(context, bank0, bank1, *score, first, context->seekPreRollLimit);
    } else {
      const StreamStart plan = planStreamStart(context, *score, bank0, first, context->seekPreRollLimit);
      // A stream on its way that has passed where first's stream starts is that stream.
      const bool onItsWay = context->streamReady && context->catchingUp && plan.whole &&
                            plan.start <= context->streamCursor && context->streamCursor <= first;
      if (onItsWay) {
        // goes on from where it stands
      } else if (plan.whole && plan.start < first) {
        startStream(context, plan.start);
        context->streamReady = 1;
        context->catchingUp = 1;
      } else {
        // In a rest, or no rest near enough: at once, as without a bound.
        delivered = positionStream(context, bank0, bank1, *score, first, context->seekPreRollLimit);
      }
    }
    if (context->catchingUp) {
      const int64_t left = first - context->streamCursor;
      const int64_t step = left < *work ? left : (*work > 0 ? *work : 0);
      delivered = streamSamples(context, bank0, bank1, *score, nullptr, step);
      *work -= step;
      if (delivered && context->streamCursor < first) {
        // Not there yet: silence now, and the next request goes on from here.
        std::memset(out, 0, sizeof(double) * static_cast<size_t>(count));
        context->nextStart = static_cast<int32_t>(context->streamCursor);
        return false;
      }
    }
  }
  if (delivered) delivered = streamSamples(context, bank0, bank1, *score, out, count);
  if (!delivered) {
    // A synthesizer that took no frame and made no block: the rest of the request is
    // silence, and the next request starts the stream afresh.
    std::memset(out, 0, sizeof(double) * static_cast<size_t>(count));
    context->streamReady = 0;
  }
  context->catchingUp = 0;
  context->nextStart = end;
  return true;
}

int32_t renderVoiceTrack(SynthContext *context, VoiceBank *const voices[2], Score *score, int32_t first,
                         int32_t count, double *out) {
  renderVoiceTrackWithin(context, voices, score, first, count, out, nullptr);
  return 0;
}
