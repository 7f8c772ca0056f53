// Note timing against the sample: head and tail, the squeeze by neighbouring notes, the
// crossfades, and the mapping of a track sample onto a frame of the analysed sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "score/score.h"
#include "synthesis/note_timing.h"
#include "voicebank/voice_bank.h"

namespace {

// A time in seconds that truncates to exactly `samples` at 44,100 Hz.
double at(int64_t samples) { return (static_cast<double>(samples) + 0.5) / 44100.0; }

struct TimingFixture : ::testing::Test {
  Score *score = CreateScore();
  VoiceBank bank{};
  std::vector<AliasEntry> entries;

  void TearDown() override { DestroyScore(score); }

  int32_t addAlias(double offset, double consonant, double cutoff, double preutterance, double overlap) {
    entries.push_back(AliasEntry{{}, {}, offset, consonant, cutoff, preutterance, overlap, -1, 0, false});
    bank.aliases = entries.data();
    bank.aliasCount = static_cast<int32_t>(entries.size());
    return bank.aliasCount - 1;
  }
  // A note from sample `start` to sample `end` singing alias `alias` in slot 0.
  void addNote(int64_t start, int64_t end, int32_t alias) {
    ScoreNote &note = score->notes[score->noteCount++];
    note = ScoreNote{};
    note.startSec = at(start);
    note.lengthSec = at(end) - at(start);
    note.noteNum = 60;
    note.aliasIndex[0] = alias;
    note.aliasIndex[1] = -1;
  }
  NoteTiming timing(int32_t i) { return computeNoteTiming(*score, i, &bank); }
};

TEST(SynthesisConversionTest, TruncatesTowardZeroAndStaysInRange) {
  EXPECT_EQ(msToSamples(60), 2646);
  EXPECT_EQ(msToSamples(-300), -13230);
  EXPECT_EQ(msToSamples(0.01), 0);
  EXPECT_EQ(secondsToSamples(1.0), 44100);
  EXPECT_EQ(secondsToSamples(1e12), INT32_MAX);
  EXPECT_EQ(secondsToSamples(NAN), 0);
  EXPECT_EQ(framesToSamples(1), 220);
  EXPECT_EQ(framesToSamples(2), 441);
  EXPECT_EQ(framesToSamples(201), 44320);
  EXPECT_EQ(samplesToFrame(220), 0);
  EXPECT_EQ(samplesToFrame(221), 1);
  EXPECT_EQ(samplesToFrame(-200), 0);  // toward zero, not down
  EXPECT_EQ(samplesToFrame(-221), -1);
  EXPECT_EQ(samplesToFrame(NAN), kNoSourceFrame);
  EXPECT_LT(samplesToFrame(-INFINITY), 0);
  EXPECT_NE(samplesToFrame(-INFINITY), kNoSourceFrame);
  EXPECT_EQ(samplesToFrame(INFINITY), INT32_MAX);
}

TEST_F(TimingFixture, LoneNoteStartsAtItsPreutteranceAndFadesOutBeforeItsEnd) {
  int32_t a = addAlias(100, 50, -300, 60, 20);
  addNote(44100, 88200, a);
  NoteTiming t = timing(0);
  EXPECT_EQ(t.noteOn, 44100);
  EXPECT_EQ(t.noteOff, 88200);
  EXPECT_EQ(t.preutter, 2646);
  EXPECT_EQ(t.overlap, 882);
  EXPECT_EQ(t.scale, 1.0);
  EXPECT_EQ(t.nextPreutter, 1543);
  EXPECT_EQ(t.nextOverlap, 1543);
  EXPECT_EQ(t.head, 44100 - 2646);
  EXPECT_EQ(t.tail, 88200);

  EXPECT_EQ(noteStateAt(t, t.head - 1), NoteState::kNotYet);
  EXPECT_EQ(noteStateAt(t, t.head), NoteState::kActive);
  EXPECT_EQ(noteStateAt(t, t.tail - 1), NoteState::kActive);
  EXPECT_EQ(noteStateAt(t, t.tail), NoteState::kFinished);

  EXPECT_EQ(noteFade(t, t.head), 0.0);
  EXPECT_DOUBLE_EQ(noteFade(t, t.head + 441), 0.5);
  EXPECT_EQ(noteFade(t, t.head + 882), 1.0);
  EXPECT_EQ(noteFade(t, 60000), 1.0);
  EXPECT_DOUBLE_EQ(noteFade(t, t.tail - 1543), 1.0);
  EXPECT_DOUBLE_EQ(noteFade(t, t.tail - 1), 1.0 / 1543);
}

// The weight rises over the note's own overlap and falls over the next note's (the
// default 1543 samples when none joins it); in a note shorter than its two fades the
// lower of the two counts.
TEST_F(TimingFixture, FadeRisesOverItsOwnOverlapAndFallsOverTheNextOnes) {
  struct Case {
    const char *what;
    double overlapMs;  // the note's own: 20 ms (882 samples) or 50 ms (2205)
    int64_t end;       // the note starts at 44100, its preutterance 2646 samples
    bool joined;       // a note follows at once, with an overlap of 882
    bool fromTail;
    int64_t by;        // t is this far after the head or before the tail
    double fade;
  } cases[] = {
      {"the rise's last sample", 20, 88200, false, false, 881, 881.0 / 882},
      {"past the rise, within the length of the fall", 20, 88200, false, false, 1000, 1.0},
      {"falling over the default length", 20, 88200, false, true, 1000, 1000.0 / 1543},
      {"falling over the next note's overlap, not its own", 50, 88200, true, true, 441, 0.5},
      {"a short note, where the rise is lower", 50, 44200, false, true, 1400, 1346.0 / 2205},
      {"a short note, where the fall is lower", 50, 44200, false, true, 700, 700.0 / 1543},
  };
  for (const Case &c : cases) {
    score->noteCount = 0;
    entries.clear();
    const int32_t own = addAlias(100, 50, -300, 60, c.overlapMs);
    const int32_t next = addAlias(100, 50, -300, 60, 20);
    addNote(44100, c.end, own);
    if (c.joined) addNote(c.end, c.end + 44100, next);
    const NoteTiming t = timing(0);
    EXPECT_DOUBLE_EQ(noteFade(t, c.fromTail ? t.tail - c.by : t.head + c.by), c.fade) << c.what;
  }
}

TEST_F(TimingFixture, NoteWithoutAliasHasNoPreutterance) {
  addNote(44100, 88200, -1);
  addNote(88200, 100000, 7);  // outside the table: also no values
  NoteTiming t = timing(0);
  EXPECT_EQ(t.head, 44100);
  EXPECT_EQ(t.nextPreutter, 0);
  EXPECT_EQ(t.nextOverlap, 0);
  EXPECT_EQ(t.tail, 88200);
  EXPECT_EQ(noteFade(t, 44100), 1.0);  // an overlap of 0 gives no fade-in
}

TEST_F(TimingFixture, RestOrGapKeepsDefaultTailAndNoSqueeze) {
  int32_t a = addAlias(100, 50, -300, 60, 20);
  addNote(0, 1000, a);         // ends long before the next one starts: a rest
  addNote(44100, 88200, a);
  addNote(88201, 99000, a);    // one sample after the previous note-off
  EXPECT_EQ(timing(0).tail, 1000);
  EXPECT_EQ(timing(1).scale, 1.0);
  EXPECT_EQ(timing(1).head, 44100 - 2646);  // reaches back into the rest unsqueezed
  EXPECT_EQ(timing(1).nextPreutter, 1543);
  EXPECT_EQ(timing(1).tail, 88200);
  EXPECT_EQ(timing(2).head, 88201 - 2646);
}

TEST_F(TimingFixture, ShortPrecedingNoteSqueezesPreutteranceAndOverlap) {
  int32_t a = addAlias(100, 10, -300, 60, 20);  // 2646 and 882 samples
  addNote(44100 - 1323, 44100, a);              // 30 ms before a 60 ms preutterance
  addNote(44100, 88200, a);
  NoteTiming t = timing(1);
  EXPECT_DOUBLE_EQ(t.scale, 2.0);
  EXPECT_EQ(t.preutter, 1323);
  EXPECT_EQ(t.overlap, 441);
  EXPECT_EQ(t.head, 44100 - 1323);  // on the preceding note-on
  // The squeezed span replays the whole preutterance: offset at the head, offset plus
  // the full preutterance at the note-on.
  const AliasEntry *e = &entries[a];
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, t.head), samplesToFrame(4410));
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, t.noteOn), samplesToFrame(4410 + 2646));
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, t.head + 661), samplesToFrame(4410 + 1322));

  // The preceding note sees the same values from its side.
  NoteTiming before = timing(0);
  EXPECT_EQ(before.nextPreutter, t.preutter);
  EXPECT_EQ(before.nextOverlap, t.overlap);
  EXPECT_EQ(before.tail, 44100 + 441 - 1323);
}

TEST_F(TimingFixture, AdjacentNotesCrossfadeToOne) {
  int32_t a = addAlias(100, 50, -300, 60, 20);
  addNote(0, 44100, a);
  addNote(44100, 88200, a);
  NoteTiming first = timing(0), second = timing(1);
  EXPECT_EQ(first.nextPreutter, second.preutter);
  EXPECT_EQ(first.nextOverlap, second.overlap);
  EXPECT_EQ(first.tail, second.head + second.overlap);
  for (int64_t t = second.head; t < first.tail; t += 37) {
    ASSERT_EQ(noteStateAt(first, t), NoteState::kActive);
    ASSERT_EQ(noteStateAt(second, t), NoteState::kActive);
    EXPECT_NEAR(noteFade(first, t) + noteFade(second, t), 1.0, 1e-12) << t;
  }
}

TEST_F(TimingFixture, ZeroLengthNeighbourLeavesNoRoomInsteadOfSilencingTheNote) {
  int32_t a = addAlias(100, 50, -300, 60, 20);
  addNote(44100, 44100, a);  // no length
  addNote(44100, 88200, a);
  NoteTiming t = timing(1);
  EXPECT_EQ(t.scale, 1.0);
  EXPECT_EQ(t.preutter, 0);
  EXPECT_EQ(t.overlap, 0);
  EXPECT_EQ(t.head, 44100);
  const AliasEntry *e = &entries[a];
  for (int64_t s : {44100, 50000, 88199}) {
    int32_t frame = sourceFrameSlot0(t, e, 400, s);
    EXPECT_GE(frame, 0) << s;
    EXPECT_LT(frame, 400) << s;
  }
  // The empty note itself: what its follower leaves it, from its own side.
  EXPECT_EQ(timing(0).nextPreutter, 0);
  EXPECT_EQ(timing(0).nextOverlap, 0);
}

TEST_F(TimingFixture, SampleMapsAtOwnSpeedOrStretchesAfterTheConsonant) {
  // Offset 4410, consonant 2205 (longer than the 1764 preutterance), cutoff -301 ms:
  // 13274 usable samples from the offset.
  int32_t a = addAlias(100, 50, -301, 40, 10);
  const AliasEntry *e = &entries[a];
  addNote(44100, 52920, a);  // 0.2 s: shorter than the sample
  NoteTiming t = timing(0);
  ASSERT_EQ(t.head, 42336);
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, t.head), samplesToFrame(4410));
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, 44100), samplesToFrame(4410 + 1764));
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, 44300), samplesToFrame(4410 + 1764 + 200));  // in the consonant
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, 50000), samplesToFrame(4410 - 42336 + 50000));

  score->noteCount = 0;
  addNote(44100, 88200, a);  // 1 s: longer than the sample's 13274 usable samples
  t = timing(0);
  const double D = 88200 - 42336, G = 13274, C = 2205;
  const int64_t mid = 42336 + 2205 + static_cast<int64_t>((D - C) / 2);
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, mid), samplesToFrame((G - C) / (D - C) * (mid - 42336 - C) + C + 4410));
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, t.tail - 1), samplesToFrame(4410 + 13274 - 1));
  EXPECT_EQ(sourceFrameSlot0(t, e, 400, t.tail), samplesToFrame(4410 + 13274));  // the usable end
}

TEST_F(TimingFixture, CutoffIsClippedToTheAnalysedSample) {
  // frameTotal 100: 22050 samples.
  struct Case {
    double cutoff;
    int64_t usable;  // from the offset of 4410
  };
  const Case cases[] = {
      {-1000, 22050 - 4410},  // a negative cutoff past the end ends at the end
      {1000, 22050 - 4410},   // a positive cutoff longer than the sample counts as 0
      {100, 22050 - 4410 - 4410},
      {-200, 8820},
  };
  for (const Case &c : cases) {
    score->noteCount = 0;
    entries.clear();
    int32_t a = addAlias(100, 0, c.cutoff, 0, 0);
    addNote(44100, 44100 * 10, a);  // long: the stretch reaches the usable end at the tail
    NoteTiming t = timing(0);
    EXPECT_EQ(sourceFrameSlot0(t, &entries[a], 100, t.tail), samplesToFrame(4410 + c.usable)) << c.cutoff;
  }
}

TEST_F(TimingFixture, SlotOneFollowsSlotZerosTimeAxisOnItsOwnSample) {
  int32_t a = addAlias(100, 50, -301, 40, 10);
  int32_t b = addAlias(200, 30, -500, 80, 10);  // offset 8820, preutterance 3528
  addNote(44100, 52920, a);
  NoteTiming t = timing(0);
  const int64_t C = 2205;
  const AliasEntry *e1 = &entries[b];
  EXPECT_EQ(sourceFrameSlot1(t, C, e1, 400, t.head), samplesToFrame(8820));
  EXPECT_EQ(sourceFrameSlot1(t, C, e1, 400, 44100), samplesToFrame(8820 + 3528));
  EXPECT_EQ(sourceFrameSlot1(t, C, e1, 400, 44200), samplesToFrame(8820 + 3528 + 100));
  EXPECT_EQ(sourceFrameSlot1(t, C, e1, 400, 50000), samplesToFrame(8820 - 1764 - 42336 + 3528 + 50000));
}

// Common in real banks: slot 1's consonant (100 ms) outlasts the note's preutterance
// (40 ms), so after the note-on slot 1 still plays its consonant at the original speed.
TEST_F(TimingFixture, SlotOnesConsonantLongerThanThePreutterancePlaysOnUnstretched) {
  int32_t a = addAlias(100, 50, -301, 40, 10);
  int32_t b = addAlias(200, 100, -500, 80, 10);  // offset 8820, consonant 4410, preutterance 3528
  addNote(44100, 52920, a);
  NoteTiming t = timing(0);
  const AliasEntry *e1 = &entries[b];
  ASSERT_EQ(t.head + 1764, 44100);
  for (int64_t at : {44101, 45100, 44100 - 1764 + 4410})
    EXPECT_EQ(sourceFrameSlot1(t, 2205, e1, 400, at), samplesToFrame(8820 + 3528 + (at - 44100))) << at;
}

TEST_F(TimingFixture, SlotOneHasNoFrameAtTheHeadWithoutPreutterance) {
  int32_t a = addAlias(100, 50, -300, 0, 0);
  int32_t b = addAlias(200, 30, -500, 80, 10);
  addNote(44100, 52920, a);
  NoteTiming t = timing(0);
  EXPECT_EQ(sourceFrameSlot1(t, 2205, &entries[b], 400, t.head), kNoSourceFrame);
  EXPECT_GE(sourceFrameSlot1(t, 2205, &entries[b], 400, t.head + 1), 0);
}

}  // namespace
