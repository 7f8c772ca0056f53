// Where a track's stream stands at any sample: where notes sound, which rests empty the
// synthesizer, and where the stream of a request that starts anywhere must begin so
// that its samples are those of the whole track's stream.
#include <cstdlib>
#include <cstring>

#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "synthesis/synth_context.h"

namespace {

// The last sounding frame's pulses reach this far past the next frame's time: a
// response of 2048 samples from 32 before its pulse, and one frame more, since a frame
// is built up to a sample away from its grid time and may just catch a note.
constexpr int64_t kFlushSamples = 2048 + 256;
// The stream starts this many frames before a rest's first sounding frame (then down to
// an even frame): the pulses before that frame already take some of its spectrum.
constexpr int64_t kLeadFrames = 4;

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The last grid frame at or before sample t, and the first at or after it.
int64_t frameAtOrBefore(int64_t t) {
  const int64_t m = floorDiv(t, 441);
  return 2 * m + (t - 441 * m >= 220 ? 1 : 0);
}
int64_t frameAtOrAfter(int64_t t) {
  const int64_t k = frameAtOrBefore(t);
  return streamGridTime(k) < t ? k + 1 : k;
}

// The first span whose tail lies after t (spans are disjoint and sorted, so their tails
// are sorted too); soundSpanCount when none.
int32_t spanEndingAfter(const SynthTrackData &track, int64_t t) {
  int32_t lo = 0, hi = track.soundSpanCount;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (track.soundSpans[2 * mid + 1] > t) hi = mid; else lo = mid + 1;
  }
  return lo;
}

bool gainIsZeroAt(const Score &score, int64_t t) { return controlFrameAt(score, t).gain == 0; }

}  // namespace

bool updateSoundSpans(SynthContext *context, const Score &score, const VoiceBank *bank0) {
  SynthTrackData &track = *context->track;
  if (track.spanNotes == score.notes && track.spanNoteCount == score.noteCount && track.spanBank == bank0 &&
      track.spanNotes)
    return true;
  // A stream reads its track's spans as they are; its track context makes them.
  if (borrowsTrackData(context)) return false;
  if (score.noteCount > track.soundSpanCapacity) {
    auto *grown = static_cast<int64_t *>(std::realloc(track.soundSpans, sizeof(int64_t) * 2 * score.noteCount));
    if (!grown) {
      track.spanNotes = nullptr;
      track.soundSpanCount = 0;
      context->spansChanged = 1;
      return false;
    }
    track.soundSpans = grown;
    track.soundSpanCapacity = score.noteCount;
  }
  // Note heads run nearly in score order; a head that comes before an earlier note's is
  // merged all the same, by insertion into the spans made so far.
  int32_t count = 0;
  int64_t *spans = track.soundSpans;
  for (int32_t i = 0; i < score.noteCount; ++i) {
    const NoteTiming timing = computeNoteTiming(score, i, bank0);
    int64_t head = timing.head, tail = timing.tail;
    if (head >= tail) continue;
    int32_t at = count;
    while (at > 0 && spans[2 * (at - 1)] > head) --at;
    std::memmove(spans + 2 * at + 2, spans + 2 * at, sizeof(int64_t) * 2 * (count - at));
    spans[2 * at] = head;
    spans[2 * at + 1] = tail;
    ++count;
    // Merge with the neighbours the new span touches.
    int32_t first = at > 0 && spans[2 * (at - 1) + 1] >= head ? at - 1 : at;
    int32_t last = at;
    while (last + 1 < count && spans[2 * (last + 1)] <= spans[2 * at + 1]) ++last;
    int64_t mergedTail = spans[2 * at + 1];
    for (int32_t j = first; j <= last; ++j)
      if (spans[2 * j + 1] > mergedTail) mergedTail = spans[2 * j + 1];
    spans[2 * first] = spans[2 * first] < head ? spans[2 * first] : head;
    spans[2 * first + 1] = mergedTail;
    std::memmove(spans + 2 * first + 2, spans + 2 * last + 2, sizeof(int64_t) * 2 * (count - last - 1));
    count -= last - first;
  }
  track.soundSpanCount = count;
  track.spanNotes = score.notes;
  track.spanNoteCount = score.noteCount;
  track.spanBank = bank0;
  context->spansChanged = 1;
  return true;
}

bool gridFrameSilent(const SynthContext *context, const Score &score, int64_t k) {
  const SynthTrackData &track = *context->track;
  if (!track.spanNotes) return false;  // not known (out of memory): sounding
  const int64_t t = streamGridTime(k);
  const int32_t s = spanEndingAfter(track, t);
  if (s == track.soundSpanCount || track.soundSpans[2 * s] > t) return true;
  return gainIsZeroAt(score, t);
}

int64_t nextSoundingFrame(const SynthContext *context, const Score &score, int64_t k) {
  const SynthTrackData &track = *context->track;
  if (!track.spanNotes) return k;
  // Past the control track every gain reads 0.
  const int64_t controlEnd = frameAtOrAfter(static_cast<int64_t>(score.frameCount) * 441 / 2 + 1);
  for (int32_t s = spanEndingAfter(track, streamGridTime(k)); s < track.soundSpanCount && k < controlEnd;) {
    const int64_t head = track.soundSpans[2 * s], tail = track.soundSpans[2 * s + 1];
    if (streamGridTime(k) < head) k = frameAtOrAfter(head);
    for (; k < controlEnd && streamGridTime(k) < tail; ++k)
      if (!gainIsZeroAt(score, streamGridTime(k))) return k;
    ++s;
  }
  return INT64_MAX;
}

void restZone(int64_t a, int64_t b, int64_t *quietFrom, int64_t *quietUntil) {
  *quietFrom = a == INT64_MIN ? INT64_MIN : streamGridTime(a) + kFlushSamples;
  *quietUntil = b == INT64_MAX ? INT64_MAX : streamGridTime((b - kLeadFrames) & ~int64_t{1});
}

StreamStart planStreamStart(SynthContext *context, const Score &score, const VoiceBank *bank0, int64_t first,
                            int64_t preRollLimit) {
  updateSoundSpans(context, score, bank0);
  if (preRollLimit < 0) preRollLimit = 0;
  // The rest whose quiet stretch began last at or before first: a rest that begins at
  // frame a goes quiet at streamGridTime(a) + kFlushSamples, so its frames lie at or
  // before k0. Walk back from k0 over the rests, each [a, b) of silent frames; the
  // first whose quiet stretch is not empty is the one.
  const int64_t k0 = frameAtOrBefore(first - kFlushSamples);
  const int64_t b0 = nextSoundingFrame(context, score, k0);
  int64_t b = b0 > k0 ? b0 : k0;  // the sounding frame after the rest being looked at
  int64_t k = b0 > k0 ? k0 : k0 - 1;
  while (b == INT64_MAX || streamGridTime(b) >= first - preRollLimit) {
    if (!gridFrameSilent(context, score, k)) {
      b = k--;
      continue;
    }
    int64_t from = 0, until = 0;
    restZone(INT64_MIN, b, &from, &until);
    if (until != INT64_MAX && until < first - preRollLimit) break;
    // Back to the rest's start, only as far as it takes to know its quiet stretch is
    // not empty; a rest that begins at j or earlier goes quiet by j's time + flush.
    int64_t j = k;
    for (;;) {
      if (until == INT64_MAX || streamGridTime(j) + kFlushSamples < until) {
        const int64_t preRoll = until > first ? 0 : first - until;
        return {until, true, preRoll};
      }
      if (!gridFrameSilent(context, score, j - 1)) break;
      --j;
    }
    b = j - 1;  // too short a rest: it and the frame before it sound through
    k = j - 2;
  }
  // No rest near enough: the stream starts at the even frame just before first.
  const int64_t start = streamGridTime(frameAtOrBefore(first) & ~int64_t{1});
  return {start, false, first - start};
}
