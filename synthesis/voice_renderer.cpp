// The voice track renderer: walks time in 5 ms frames, builds each frame from the notes
// that sound, queues it on the track's synthesizer and collects the finished blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "analysis/analysis_file.h"
#include "include/sorlib.h"
#include "platform/numbers.h"
#include "platform/text.h"
#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"

namespace {

// Room for the longest root and file name a bank can hold, and ".orv": the analysis run
// writes the file of every sample, so a shorter buffer would leave such notes silent.
constexpr size_t kAnalysisPathUnits =
    sizeof(VoiceBank::rootPath) / sizeof(char16_t) + sizeof(AliasEntry::fileName) / sizeof(char16_t) + 4;
// No file by a name that does not fit can be opened.
constexpr int32_t kAnalysisPathTooLong = SORLIB_ERR_ANALYSIS_OPEN;

int32_t *cacheAliases(SynthContext *context, int slot) {
  return slot == 0 ? context->cacheAliasIndex0 : context->cacheAliasIndex1;
}
AnalysisData **cacheData(SynthContext *context, int slot) {
  return slot == 0 ? context->cacheData0 : context->cacheData1;
}

// The analysis file of an alias: the sample's name with ".orv" appended. False when the
// path does not fit (an unterminated record): a cut path would name another file.
bool analysisPath(const VoiceBank &bank, const AliasEntry &entry, char16_t (&path)[kAnalysisPathUnits]) {
  const size_t length = sorane::U16Length(bank.rootPath) + sorane::U16Length(entry.fileName) + 4;
  if (length >= kAnalysisPathUnits) return false;
  sorane::U16Copy(path, bank.rootPath);
  sorane::U16Append(path, entry.fileName);
  sorane::U16Append(path, u".orv");
  return true;
}

// Fills *place with the note's analysis data for one slot: from the cache when an object
// of the same alias index waits there, else by reading the frame range the alias can
// reach (one frame of margin on each side). *place stays null when there is nothing, and
// the result says why: SORLIB_OK also when the alias is none of the bank's.
int32_t acquireAnalysis(SynthContext *context, int slot, const VoiceBank *bank, int32_t alias,
                        AnalysisData **place) {
  int32_t *aliases = cacheAliases(context, slot);
  AnalysisData **data = cacheData(context, slot);
  for (int32_t i = 0; i < kSynthCachePlaces; ++i) {
    if (data[i] && aliases[i] == alias) {
      *place = data[i];
      data[i] = nullptr;
      aliases[i] = 0;
      return 0;
    }
  }
  const AliasEntry *entry = aliasEntryAt(bank, alias);
  if (!entry) return 0;
  char16_t path[kAnalysisPathUnits];
  if (!analysisPath(*bank, *entry, path)) return kAnalysisPathTooLong;
  const int32_t O = msToSamples(entry->offset);
  const int64_t f1 = samplesToFrame(O);
  const int32_t K = msToSamples(entry->cutoff);
  int64_t f2;
  if (K < 0) {
    f2 = samplesToFrame(static_cast<double>(static_cast<int64_t>(O) - K));
  } else {
    const int64_t N = PeekAnalysisFrameCount(path);
    const int64_t kc = samplesToFrame(K);
    f2 = kc <= N ? N - kc : N;
  }
  AnalysisData *read = nullptr;
  const int32_t result = ReadAnalysisFile(path, &read, sorane::SaturateInt32(f1 - 1), sorane::SaturateInt32(f2 + 1));
  if (result == 0) *place = read;
  return result;
}

// A note that has an alias but sings silent in a slot keeps the reason, for the caller.
void noteAnalysisResult(ScoreNote &note, int slot, int32_t result) {
  if (result != 0) note.analysisState[slot] = result;
}

// One block step of the synthesizer. It takes no lock: every synthesizer has its own
// noise generator and working arrays, and the FFT plans it shares are only executed,
// which FFTW allows from any number of threads at once. Tracks of any project thus
// render side by side (the plug-in's channels, parallel exports).
bool synthesisStep(SynthContext *context) { return Synthesis2(&context->synthesizer) == 1; }

// End of a request: what the request did not take from the cache is released, and every
// note's data still held moves into the cache for the next request. The cache holds
// five objects per slot; any beyond that are released.
void handOverToCache(SynthContext *context, const Score &score, AnalysisData **noteData[2]) {
  for (int slot = 0; slot < 2; ++slot) {
    int32_t *aliases = cacheAliases(context, slot);
    AnalysisData **data = cacheData(context, slot);
    for (int32_t i = 0; i < kSynthCachePlaces; ++i) {
      if (data[i]) ReleaseAnalysisData(data[i]);
      data[i] = nullptr;
      aliases[i] = 0;
    }
  }
  int32_t used[2] = {0, 0};
  for (int32_t i = 0; i < score.noteCount; ++i) {
    for (int slot = 0; slot < 2; ++slot) {
      AnalysisData *held = noteData[slot][i];
      if (!held) continue;
      noteData[slot][i] = nullptr;
      if (used[slot] < kSynthCachePlaces) {
        cacheData(context, slot)[used[slot]] = held;
        cacheAliases(context, slot)[used[slot]] = score.notes[i].aliasIndex[slot];
        ++used[slot];
      } else {
        ReleaseAnalysisData(held);
      }
    }
  }
}

void releaseNoteData(AnalysisData **noteData[2], int32_t i) {
  for (int slot = 0; slot < 2; ++slot) {
    if (noteData[slot][i]) ReleaseAnalysisData(noteData[slot][i]);
    noteData[slot][i] = nullptr;
  }
}

// Builds the frame that stands for track sample t into the context's frame buffers and
// returns its F0.
double buildFrame(SynthContext *context, const VoiceBank *bank0, const VoiceBank *bank1, Score &score,
                  AnalysisData **noteData[2], int32_t *firstNote, int64_t t) {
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
      releaseNoteData(noteData, i);
      if (finishedSoFar) *firstNote = i;
      continue;
    }
    finishedSoFar = false;
    ScoreNote &note = score.notes[i];
    noteF0(context, &state, note, control);
    if (!noteData[0][i]) noteAnalysisResult(note, 0, acquireAnalysis(context, 0, bank0, note.aliasIndex[0], &noteData[0][i]));
    if (note.aliasIndex[1] != -1 && !noteData[1][i])
      noteAnalysisResult(note, 1, acquireAnalysis(context, 1, bank1, note.aliasIndex[1], &noteData[1][i]));
    const double fade = noteFade(timing, t);
    const AliasEntry *entry0 = aliasEntryAt(bank0, note.aliasIndex[0]);
    const AnalysisData *data0 = noteData[0][i];
    const AnalysisData *data1 = note.aliasIndex[1] != -1 ? noteData[1][i] : nullptr;
    int32_t frame0 = kNoSourceFrame, frame1 = kNoSourceFrame;
    if (data0) frame0 = sourceFrameSlot0(timing, entry0, data0->frameTotal, t);
    if (data1) {
      const int64_t consonant0 = entry0 ? msToSamples(entry0->consonant) : 0;
      frame1 = sourceFrameSlot1(timing, consonant0, aliasEntryAt(bank1, note.aliasIndex[1]), data1->frameTotal, t);
    }
    contributeNote(context, &state, note, control, fade, data0, frame0, data1, frame1);
  }
  finishFrame(context, &state, control);
  return state.f0;
}

// A request that could not be completed (out of memory, or a synthesizer that accepts
// no frame and makes no block) ends in silence. The stream starts afresh at the sample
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

  const size_t notes = static_cast<size_t>(score->noteCount);
  AnalysisData **noteData[2] = {static_cast<AnalysisData **>(std::calloc(notes, sizeof(AnalysisData *))),
                                static_cast<AnalysisData **>(std::calloc(notes, sizeof(AnalysisData *)))};
  if (!noteData[0] || !noteData[1]) {
    // Out of memory: silence, and the next request starts the stream afresh.
    std::free(noteData[0]);
    std::free(noteData[1]);
    std::memset(out + written, 0, sizeof(double) * static_cast<size_t>(count - written));
    abandonStream(context, end);
    return 0;
  }
  int32_t firstNote = 0;

  for (;;) {
    double f0 = buildFrame(context, bank0, bank1, *score, noteData, &firstNote, streamFrameTime(context));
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

  handOverToCache(context, *score, noteData);
  std::free(noteData[0]);
  std::free(noteData[1]);
  return 0;
}
