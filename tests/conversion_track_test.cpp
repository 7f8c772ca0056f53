// ConvertTrack: frame count, note values and edges, expression curves, the alias of
// every note in both voice slots, and scores with absurd numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "conversion/track_conversion.h"
#include "include/sorlib.h"
#include "score/score.h"
#include "score/ust_reader.h"
#include "test_engine.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace {

// A score built in memory; notes are placed by ticks at a fixed tempo.
class TestScore {
 public:
  TestScore() : score_(CreateScore()) {}
  ~TestScore() { DestroyScore(score_); }
  Score *get() { return score_; }
  Score *operator->() { return score_; }

  ScoreNote &Note(int32_t startTick, int32_t lengthTicks, int32_t noteNum, const char16_t *lyric,
                  double tempo = 120.0) {
    if (score_->noteCount == score_->noteCapacity) {
      auto *grown = static_cast<ScoreNote *>(std::calloc(score_->noteCapacity + kScoreGrowth, sizeof(ScoreNote)));
      std::memcpy(grown, score_->notes, sizeof(ScoreNote) * score_->noteCount);
      std::free(score_->notes);
      score_->notes = grown;
      score_->noteCapacity += kScoreGrowth;
    }
    ScoreNote &n = score_->notes[score_->noteCount++];
    testsupport::PlaceNote(n, startTick, lengthTicks, noteNum, tempo);
    std::u16string text(lyric);
    text.copy(n.lyric, 31);
    text.copy(n.alias, 31);
    n.intensity = 100;
    n.flagB = 50;
    return n;
  }

  void Affixes(const char16_t *prefix0, const char16_t *suffix0, const char16_t *prefix1, const char16_t *suffix1) {
    std::u16string(prefix0).copy(score_->slotPrefix[0], 7);
    std::u16string(suffix0).copy(score_->slotSuffix[0], 7);
    std::u16string(prefix1).copy(score_->slotPrefix[1], 7);
    std::u16string(suffix1).copy(score_->slotSuffix[1], 7);
  }

 private:
  Score *score_;
};

// A voice bank with the given aliases, in table order, and empty prefix maps.
class TestBank {
 public:
  explicit TestBank(std::initializer_list<const char16_t *> aliases)
      : bank_(static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)))) {
    bank_->aliasCount = static_cast<int32_t>(aliases.size());
    bank_->aliases = static_cast<AliasEntry *>(std::calloc(aliases.size() + 1, sizeof(AliasEntry)));
    int32_t i = 0;
    for (const char16_t *a : aliases) std::u16string(a).copy(bank_->aliases[i++].alias, 31);
  }
  ~TestBank() { FreeVoiceBank(bank_); }
  VoiceBank *get() { return bank_; }
  VoiceBank *operator->() { return bank_; }

 private:
  VoiceBank *bank_;
};

void SetMapText(char16_t (&field)[32], const char16_t *text) { std::u16string(text).copy(field, 31); }

int32_t Convert(TestScore &score, VoiceBank *slot0 = nullptr, VoiceBank *slot1 = nullptr, uint32_t options = 1) {
  VoiceBank *const banks[2] = {slot0, slot1};
  return ConvertTrack(score.get(), banks, options);
}

bool IsEmpty(const ControlFrame &f) {
  return f.pitchCents == 0 && f.gain == 1.0 && f.breathiness == 0.0 && f.morph == 0.0 && f.gender == 0 &&
         f.growl == 0.0 && f.devoicing == 0.0;
}

bool SameFrame(const ControlFrame &a, const ControlFrame &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::u16string U16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::u16string Alias(const ScoreNote &note) { return std::u16string(note.alias); }

void ExpectAllFinite(const Score *score) {
  for (int32_t k = 0; k < score->frameCount; ++k) {
    const ControlFrame &f = score->frames[k];
    ASSERT_TRUE(std::isfinite(f.gain) && std::isfinite(f.breathiness) && std::isfinite(f.morph) &&
                std::isfinite(f.growl) && std::isfinite(f.devoicing))
        << "frame " << k;
  }
}

TEST(TrackConversion, OneNoteGivesThreeHundredOneFramesWithItsTrailingEdge) {
  TestScore score;
  ScoreNote &n = score.Note(0, 960, 60, u"あ");  // 0 s, 1 s long, 120 bpm
  n.flagB = 40;
  n.flagW = 30;
  n.flagS = 20;
  n.flagR = 10;
  n.flagT = 5;
  n.flagG = -5;
  ASSERT_EQ(Convert(score), SORLIB_OK);
  ASSERT_EQ(score->frameCount, 301);  // T = 1.5 s

  ControlFrame note = {};
  note.breathiness = -0.2;
  note.gain = 1.0;
  note.morph = 0.1;
  note.pitchCents = 6050;
  note.gender = 100;
  note.growl = 0.3;
  note.devoicing = 0.2;
  for (int32_t k = 0; k <= 200; ++k) {  // 200 through the descending edge pass
    const ControlFrame &f = score->frames[k];
    ASSERT_EQ(f.pitchCents, note.pitchCents) << k;
    ASSERT_EQ(f.gender, note.gender) << k;
    ASSERT_DOUBLE_EQ(f.breathiness, note.breathiness) << k;
    ASSERT_DOUBLE_EQ(f.morph, note.morph) << k;
    ASSERT_DOUBLE_EQ(f.growl, note.growl) << k;
    ASSERT_DOUBLE_EQ(f.devoicing, note.devoicing) << k;
    ASSERT_EQ(f.gain, 1.0) << k;
  }
  for (int32_t k = 201; k < 301; ++k) ASSERT_TRUE(IsEmpty(score->frames[k])) << k;
}

TEST(TrackConversion, GapsBetweenNotesTakeTheEdgeValuesOfTheirNeighbours) {
  // Note A covers frames 0..99 (6000 cents), note B starts after a gap of 1, 2 or 3
  // frames (6200 cents). Expected pitch of the gap frames in order; 0 stays empty.
  struct Case {
    int32_t gap;
    std::initializer_list<int32_t> gapPitch;
  };
  const Case cases[] = {{1, {6200}}, {2, {6000, 6200}}, {3, {6000, 0, 6200}}, {4, {6000, 0, 0, 6200}}};
  for (const Case &c : cases) {
    TestScore score;
    ScoreNote &a = score.Note(0, 480, 60, u"あ");
    a.startSec = 0.0;
    a.lengthSec = 0.5;
    ScoreNote &b = score.Note(1000, 480, 62, u"い");
    b.startSec = (100 + c.gap) / 200.0;
    b.lengthSec = 0.5;
    Convert(score);
    EXPECT_EQ(score->frames[99].pitchCents, 6000);
    int32_t k = 100;
    for (int32_t expected : c.gapPitch) {
      EXPECT_EQ(score->frames[k].pitchCents, expected) << "gap " << c.gap << " frame " << k;
      ++k;
    }
    EXPECT_EQ(score->frames[k].pitchCents, 6200) << "gap " << c.gap;
  }
}

TEST(TrackConversion, TrackEndsWithTheLastStoredNoteAndLaterNotesOverwrite) {
  // USTX notes may overlap: the track is sized by the last stored note, a note reaching
  // past it writes only inside the track, and the later note wins shared frames.
  TestScore score;
  ScoreNote &a = score.Note(0, 3840, 60, u"あ");  // 0..4 s
  a.flagT = 0;
  score.Note(0, 480, 64, u"い");  // 0..0.5 s, last stored
  Convert(score);
  ASSERT_EQ(score->frameCount, 201);
  EXPECT_EQ(score->frames[0].pitchCents, 6400);
  EXPECT_EQ(score->frames[99].pitchCents, 6400);
  EXPECT_EQ(score->frames[100].pitchCents, 6000);
  EXPECT_EQ(score->frames[200].pitchCents, 6000);
}

TEST(TrackConversion, EmptyScoreGetsOneFrameAndReconversionReplacesTheTrack) {
  TestScore score;
  ASSERT_EQ(Convert(score), SORLIB_OK);
  ASSERT_EQ(score->frameCount, 1);
  EXPECT_TRUE(IsEmpty(score->frames[0]));

  score.Note(0, 480, 60, u"あ");
  Convert(score);
  EXPECT_EQ(score->frameCount, 201);
  score->frames[10].pitchCents = 1;
  Convert(score);
  EXPECT_EQ(score->frames[10].pitchCents, 6000);
}

TEST(TrackConversion, VcvPrefixComesFromTheVowelOfThePreviousLyric) {
  struct Case {
    const char16_t *previous;
    bool rest;
    const char16_t *expected;
  };
  const Case cases[] = {
      {u"か", false, u"a き"}, {u"か", true, u"- き"},  {u"ン", false, u"N き"},   {u"ん", false, u"n き"},
      {u"a", false, u"- き"},  {u"ゑ", false, u"e き"}, {u"ヰ", false, u"i き"},   {u"ヲ", false, u"o き"},
      {u"ヴ", false, u"u き"}, {u"きゃ", false, u"a き"}, {u"ぽ", false, u"o き"}, {u"ー", false, u"- き"},
  };
  for (const Case &c : cases) {
    TestScore score;
    score.Note(0, 480, 60, c.previous);
    score.Note(c.rest ? 960 : 480, 480, 60, u"き");
    Convert(score);
    EXPECT_EQ(Alias(score->notes[0]), std::u16string(u"- ") + c.previous);
    EXPECT_EQ(Alias(score->notes[1]), c.expected) << "after " << std::u16string(c.previous).size();
  }
}

TEST(TrackConversion, LowestSoundingSemitonePicksThePrefixMapEntry) {
  // The default map adds the note number as a suffix, so the alias found tells which
  // note number the lookup used. The note (60) dips in its middle through a flat point
  // segment at `dip` cents.
  struct Case {
    int32_t dip;
    int32_t toneShift;
    int32_t expectedNote;
  };
  const Case cases[] = {{-60, 0, 59}, {-50, 0, 60}, {0, 0, 60}, {0, 2, 62}, {-60, -1, 58}};
  for (const Case &c : cases) {
    TestBank bank({u"か58", u"か59", u"か60", u"か62", u"か"});
    for (int32_t note : {58, 59, 60, 62}) SetMapText(bank->defaultMap.suffix[note - 24], U16(std::to_string(note)).c_str());
    TestScore score;
    ScoreNote &n = score.Note(960, 960, 60, u"か");  // 1 s .. 2 s
    n.toneShift = c.toneShift;
    n.flagM = 2;
    n.pbwCount = 2;
    n.pbs[0] = 100;
    n.pbs[1] = c.dip;
    n.pby[0] = c.dip;
    n.pbw[0] = 50;
    n.pbw[1] = 50;
    n.pbm[0] = 's';
    n.pbm[1] = 's';
    Convert(score, bank.get());
    EXPECT_EQ(score->frames[225].pitchCents, 6000 + c.dip);
    const int32_t index = score->notes[0].aliasIndex[0];
    ASSERT_GE(index, 0);
    EXPECT_EQ(std::u16string(bank->aliases[index].alias), u"か" + U16(std::to_string(c.expectedNote)))
        << "dip " << c.dip << " shift " << c.toneShift;
  }
}

TEST(TrackConversion, AliasNumberFollowsTheLyricAndPrecedesTheSuffix) {
  // か then き with alt 2; both slots carry prefix P and suffix S. Slot 1 has no bank
  // and the affixes are equal, so it stays -1.
  struct Case {
    std::initializer_list<const char16_t *> aliases;
    int32_t expectedIndex;
    const char16_t *expectedAlias;
  };
  const Case cases[] = {
      {{u"a き2", u"Pa き2S"}, 1, u"a き"},  // the full text is tried first
      {{u"Pき2S", u"a き2"}, 1, u"a き"},    // then the text without affixes
      {{u"き", u"き2"}, 1, u"き"},           // then the plain lyric, number kept
      {{u"き", u"a き"}, -1, u"き"},         // the number is never left out
  };
  for (const Case &c : cases) {
    TestBank bank(c.aliases);
    TestScore score;
    score.Affixes(u"P", u"S", u"P", u"S");
    score.Note(0, 480, 60, u"か");
    score.Note(480, 480, 60, u"き").alt = 2;
    Convert(score, bank.get());
    EXPECT_EQ(score->notes[1].aliasIndex[0], c.expectedIndex);
    EXPECT_EQ(score->notes[1].aliasIndex[1], -1);
    EXPECT_EQ(Alias(score->notes[1]), c.expectedAlias);
  }
}

TEST(TrackConversion, SlotWithoutBankBorrowsTheOtherOnlyWhenTheAffixesDiffer) {
  struct Case {
    const char16_t *prefix0, *suffix0, *prefix1, *suffix1;
    bool bankInSlot0;
    int32_t expected0, expected1;
  };
  const Case cases[] = {
      {u"", u"", u"", u"", true, 0, -1},    // equal affixes: slot 1 is not looked up
      {u"", u"", u"", u"S", true, 0, 1},    // slot 1 sings bank 0 with its own suffix
      {u"", u"", u"Q", u"", true, 0, 2},    // or with its own prefix
      {u"", u"S", u"", u"", false, 1, 0},   // and the other way round
      {u"", u"", u"", u"", false, -1, 0},
  };
  for (const Case &c : cases) {
    TestBank bank({u"- か", u"- かS", u"Q- か"});
    TestScore score;
    score.Affixes(c.prefix0, c.suffix0, c.prefix1, c.suffix1);
    score.Note(0, 480, 60, u"か");
    Convert(score, c.bankInSlot0 ? bank.get() : nullptr, c.bankInSlot0 ? nullptr : bank.get());
    EXPECT_EQ(score->notes[0].aliasIndex[0], c.expected0) << c.bankInSlot0 << " " << std::u16string(c.suffix1).size();
    EXPECT_EQ(score->notes[0].aliasIndex[1], c.expected1) << c.bankInSlot0 << " " << std::u16string(c.suffix1).size();
  }
}

TEST(TrackConversion, ColourIndexChoosesTheSubbankOfSlotOne) {
  // Subbank 3 adds X at note 60. The slot affixes are ignored for a coloured note.
  TestBank bank({u"- か", u"- かX"});
  SetMapText(bank->subbanks[3].suffix[60 - 24], u"X");
  TestScore score;
  score.Affixes(u"P", u"", u"P", u"");
  score.Note(0, 480, 60, u"か").colorIndex = 3;
  Convert(score, bank.get());
  EXPECT_EQ(score->notes[0].aliasIndex[0], 0);  // subbank choice -1
  EXPECT_EQ(score->notes[0].aliasIndex[1], 1);  // same bank, subbank 3

  // When slot 0 finds nothing, the plain-lyric pass uses the colour in both slots.
  TestBank coloured({u"かX"});
  SetMapText(coloured->subbanks[3].suffix[60 - 24], u"X");
  Convert(score, coloured.get());
  EXPECT_EQ(score->notes[0].aliasIndex[0], 0);
  EXPECT_EQ(score->notes[0].aliasIndex[1], 0);
  EXPECT_EQ(Alias(score->notes[0]), u"か");
}

TEST(TrackConversion, FailedSlotSendsBothSlotsBackToThePlainLyric) {
  TestBank slot0({u"a き", u"き"});
  TestBank slot1({u"x", u"き"});
  TestScore score;
  score.Note(0, 480, 60, u"か");
  score.Note(480, 480, 60, u"き");
  Convert(score, slot0.get(), slot1.get());
  EXPECT_EQ(score->notes[1].aliasIndex[0], 1);  // the plain き, though "a き" was found
  EXPECT_EQ(score->notes[1].aliasIndex[1], 1);
  EXPECT_EQ(Alias(score->notes[1]), u"き");
  EXPECT_EQ(score->notes[0].aliasIndex[0], -1);
  EXPECT_EQ(score->notes[0].aliasIndex[1], -1);
  EXPECT_EQ(Alias(score->notes[0]), u"か");

  // Found in both slots: the VCV text stays.
  TestBank both({u"a き"});
  Convert(score, both.get(), both.get());
  EXPECT_EQ(score->notes[1].aliasIndex[0], 0);
  EXPECT_EQ(score->notes[1].aliasIndex[1], 0);
  EXPECT_EQ(Alias(score->notes[1]), u"a き");
}

TEST(TrackConversion, OverlongLookupTextIsCutAndConversionGoesOn) {
  const std::u16string many(30, u'あ');
  std::u16string pairs;
  for (int i = 0; i < 15; ++i) pairs += u"\U00020BB7";  // 30 units
  // The first text tried: 7 prefix units, "a ", then the lyric, cut at 31 units.
  const std::u16string cut = u"PPPPPPPa " + std::u16string(22, u'あ');
  const std::u16string pairsCut = u"a " + pairs.substr(0, 28);
  TestBank bank({cut.c_str(), u"- い", pairsCut.c_str()});
  TestScore score;
  score.Affixes(u"PPPPPPP", u"SSSSSSS", u"PPPPPPP", u"SSSSSSS");
  score.Note(0, 480, 60, u"か");
  score.Note(480, 480, 60, many.c_str()).alt = 123;
  score.Note(960, 480, 60, u"か");
  score.Note(1440, 480, 60, pairs.c_str());
  score.Note(2400, 480, 60, u"い");
  Convert(score, bank.get());
  EXPECT_EQ(score->notes[1].aliasIndex[0], 0);
  EXPECT_EQ(Alias(score->notes[1]), u"a " + std::u16string(29, u'あ'));
  // A surrogate pair that does not fit is left out whole.
  EXPECT_EQ(score->notes[3].aliasIndex[0], 2);
  EXPECT_EQ(Alias(score->notes[3]), pairsCut);
  EXPECT_EQ(score->notes[4].aliasIndex[0], 1);
}

TEST(TrackConversion, ExpressionSamplesFollowTheTempoMapAndEndEarly) {
  TestScore score;
  score.Note(0, 960, 60, u"あ");
  score->tempoCount = 2;
  score->tempoCapacity = 2;
  score->tempos = static_cast<TempoPoint *>(std::calloc(2, sizeof(TempoPoint)));
  score->tempos[0] = {0, 120.0, 0.0};
  score->tempos[1] = {96, 240.0, 0.1};
  score->expressionCount = 40;  // ticks 0..199
  score->expressions = static_cast<ExpressionPoint *>(std::calloc(40, sizeof(ExpressionPoint)));
  for (int32_t c = 0; c < 40; ++c) score->expressions[c] = {100, c, 2, 10, 80, 5, 20};
  Convert(score);

  // Frame -> sample: 4.8 ticks per frame up to 0.1 s, then 9.6 from tick 96.
  const std::pair<int32_t, int32_t> samples[] = {{0, 0}, {10, 9}, {19, 18}, {20, 19}, {21, 21}, {30, 38}};
  for (auto [frame, sample] : samples) {
    const ControlFrame &f = score->frames[frame];
    EXPECT_EQ(f.pitchCents, 6000 + sample) << frame;
    EXPECT_NEAR(f.gain, std::sqrt(10.0), 1e-12) << frame;
    EXPECT_EQ(f.gender, -40);
    EXPECT_NEAR(f.breathiness, 0.1, 1e-12);
    EXPECT_NEAR(f.growl, 0.05, 1e-12);
    EXPECT_NEAR(f.morph, 0.2, 1e-12);
    EXPECT_NEAR(f.devoicing, 0.2, 1e-12);
  }
  // Past the last sample the frames keep the note values only.
  for (int32_t k = 31; k < score->frameCount; ++k) {
    ASSERT_EQ(score->frames[k].gain, 1.0) << k;
    ASSERT_EQ(score->frames[k].pitchCents, k <= 200 ? 6000 : 0) << k;
  }

  // Without a tempo map no sample can be placed.
  score->tempoCount = 0;
  Convert(score);
  EXPECT_EQ(score->frames[10].pitchCents, 6000);
  EXPECT_EQ(score->frames[10].gain, 1.0);
}

// Scores with absurd numbers: nothing may crash, write outside the track (the sanitizer
// build watches that) or leave a non-finite value behind.

TEST(TrackConversion, HugeLengthIsCappedAtTheLongestTrack) {
  TestScore score;
  ScoreNote &n = score.Note(0, INT32_MAX, 60, u"あ");
  n.lengthSec = 1e12;
  n.vbr[0] = 50;
  n.vbr[1] = 180;
  n.vbr[2] = 35;
  n.vbr[7] = 50;
  ASSERT_EQ(Convert(score), SORLIB_OK);
  ASSERT_EQ(score->frameCount, kMaxControlFrames);
  EXPECT_EQ(score->frames[0].pitchCents, 6000);
  EXPECT_NE(score->frames[kMaxControlFrames - 1].pitchCents, 0);
  ExpectAllFinite(score.get());
}

TEST(TrackConversion, DegenerateValuesLeaveTheirFramesUnchanged) {
  // Each case sets up a note with the degenerate feature and the same note without it;
  // the two control tracks must be identical.
  struct Case {
    const char *name;
    void (*setUp)(ScoreNote &, bool degenerate);
  };
  const Case cases[] = {
      {"vibrato cycle 0",
       [](ScoreNote &n, bool odd) {
         if (odd) n.vbr[0] = 50, n.vbr[1] = 0, n.vbr[2] = 35, n.vbr[7] = 50;
       }},
      {"zero-length note with vibrato",
       [](ScoreNote &n, bool odd) {
         n.lengthSec = 0.0;
         if (odd) n.vbr[0] = 50, n.vbr[1] = 180, n.vbr[2] = 35, n.vbr[7] = 50;
       }},
      {"point width 0 on a frame",
       [](ScoreNote &n, bool odd) {
         if (odd) n.pbwCount = 1, n.pbs[1] = -100, n.pbw[0] = 0;
       }},
      {"tempo 0 with a pitch list",
       [](ScoreNote &n, bool odd) {
         n.tempo = 0.0;
         n.flagM = 1;
         n.pitchCount = odd ? 3 : 0;
       }},
  };
  for (const Case &c : cases) {
    TestScore plain, odd;
    for (TestScore *s : {&plain, &odd}) {
      ScoreNote &n = s->Note(480, 480, 60, u"あ");
      n.pitchList = static_cast<int32_t *>(std::calloc(3, sizeof(int32_t)));
      n.pitchList[1] = -100;
      c.setUp(n, s == &odd);
      Convert(*s);
    }
    ASSERT_EQ(plain->frameCount, odd->frameCount) << c.name;
    for (int32_t k = 0; k < plain->frameCount; ++k)
      ASSERT_TRUE(SameFrame(plain->frames[k], odd->frames[k])) << c.name << " frame " << k;
    ExpectAllFinite(odd.get());
  }
}

TEST(TrackConversion, TenThousandNotesConvert) {
  TestBank bank({u"- あ", u"a あ"});
  TestScore score;
  for (int32_t i = 0; i < 10000; ++i) {
    ScoreNote &n = score.Note(i * 240, 240, 55 + i % 12, u"あ");
    n.flagM = 2;
    n.pbwCount = 2;
    n.pbs[0] = -30;
    n.pbs[1] = -50;
    n.pbw[0] = 30;
    n.pbw[1] = 60;
    n.vbr[0] = 60, n.vbr[1] = 150, n.vbr[2] = 40, n.vbr[3] = 20, n.vbr[4] = 20, n.vbr[7] = -40;
  }
  ASSERT_EQ(Convert(score, bank.get()), SORLIB_OK);
  // 2,400,000 ticks at 120 bpm end at 2500 s; one more beat.
  EXPECT_EQ(score->frameCount, 1 + 500100);
  ExpectAllFinite(score.get());
  EXPECT_EQ(score->notes[0].aliasIndex[0], 0);
  EXPECT_EQ(score->notes[9999].aliasIndex[0], 1);
}

TEST(TrackConversion, WildNumbersNeverCrashOrLeaveNonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double times[] = {nan, inf, -inf, -3.0, 0.0, 0.25, 1.0, 2.5, 1e-300, -1e-300};
  const double tempos[] = {0.0, -120.0, 120.0, 250.0, nan, inf, -inf, 1e300};
  const int32_t ints[] = {0, 1, -1, 2, 5, 50, 100, -100, 1000, 30000, INT32_MAX, INT32_MIN};
  const char16_t *lyrics[] = {u"か", u"ん", u"a", u"ー", u"\U00020BB7", u"あああああああああああああああああああああああああああああああ"};
  std::mt19937 random(6);
  auto pick = [&](const auto &pool) { return pool[random() % std::size(pool)]; };
  TestBank bank({u"- か", u"a か", u"か", u"ん", u"か1"});
  for (int iteration = 0; iteration < 3000; ++iteration) {
    TestScore score;
    const int notes = 1 + random() % 6;
    for (int i = 0; i < notes; ++i) {
      ScoreNote &n = score.Note(pick(ints), pick(ints), pick(ints), pick(lyrics));
      n.startSec = pick(times);
      n.lengthSec = pick(times);
      n.tempo = pick(tempos);
      n.flagG = pick(ints), n.flagT = pick(ints), n.flagB = pick(ints), n.flagW = pick(ints);
      n.flagS = pick(ints), n.flagR = pick(ints), n.flagM = random() % 3;
      n.alt = pick(ints), n.toneShift = pick(ints), n.colorIndex = pick(ints) % 20;
      n.pitchCount = random() % 5;
      n.pitchList = static_cast<int32_t *>(std::calloc(n.pitchCount + 1, sizeof(int32_t)));
      for (int k = 0; k < n.pitchCount; ++k) n.pitchList[k] = pick(ints);
      n.pitchStartMs = pick(ints);
      n.pbwCount = static_cast<int32_t>(random() % 8) - 1;
      for (int32_t &v : n.pbw) v = pick(ints);
      for (int32_t &v : n.pbs) v = pick(ints);
      for (int32_t &v : n.pby) v = pick(ints);
      for (char &v : n.pbm) v = "\0sjrx"[random() % 5];
      for (int32_t &v : n.vbr) v = pick(ints);
    }
    if (random() % 2) {
      score->tempoCount = 1 + random() % 3;
      score->tempos = static_cast<TempoPoint *>(std::calloc(score->tempoCount, sizeof(TempoPoint)));
      for (int32_t j = 0; j < score->tempoCount; ++j) score->tempos[j] = {pick(ints), pick(tempos), pick(times)};
      score->expressionCount = 1 + random() % 50;
      score->expressions = static_cast<ExpressionPoint *>(std::calloc(score->expressionCount, sizeof(ExpressionPoint)));
      for (int32_t c = 0; c < score->expressionCount; ++c)
        score->expressions[c] = {pick(ints), pick(ints), pick(ints), pick(ints), pick(ints), pick(ints), pick(ints)};
    }
    score.Affixes(random() % 2 ? u"PPPPPPP" : u"", u"", u"", random() % 2 ? u"S" : u"");
    ASSERT_EQ(Convert(score, random() % 2 ? bank.get() : nullptr, random() % 2 ? bank.get() : nullptr, random() % 2),
              SORLIB_OK);
    ASSERT_GE(score->frameCount, 1);
    ASSERT_LT(score->frameCount, 2000);
    ExpectAllFinite(score.get());
    for (int i = 0; i < notes; ++i) {
      const ScoreNote &n = score->notes[i];
      ASSERT_LT(std::char_traits<char16_t>::length(n.alias), 32u);
      for (int32_t index : n.aliasIndex) ASSERT_TRUE(index >= -1 && index < bank->aliasCount);
    }
  }
}

TEST(TrackConversion, LastNoteWithoutAPlaceEndsTheTrackAtTheLatestPlacedNote) {
  // A tempo of 0 puts the last note at an infinite time: the track then ends where the
  // latest note that has a place ends.
  TestScore score;
  score.Note(0, 480, 60, u"あ");
  ScoreNote &lost = score.Note(480, 480, 62, u"い", 0.0);
  EXPECT_TRUE(std::isinf(lost.startSec));
  ASSERT_EQ(Convert(score), SORLIB_OK);
  EXPECT_EQ(score->frameCount, 101);
  EXPECT_EQ(score->frames[99].pitchCents, 6000);
  EXPECT_EQ(score->frames[100].pitchCents, 6000);
}

TEST(TrackConversion, OddUstFilesConvert) {
  // The numbers the UST reader lets through, converted as they come.
  const std::string head = "[#SETTING]\nTempo=120\n";
  const std::string tail = "[#TRACKEND]\n";
  const std::string note = "Length=480\nLyric=a\nNoteNum=60\n";
  const std::string files[] = {
      head + "Tempo=0\n[#0000]\n" + note + "[#0001]\n" + note + "PBW=40\nVBR=50,180,35\n" + tail,
      head + "[#0000]\nTempo=-120\n" + note + "Pitches=0,-100,50\nPBStart=-40\n[#0001]\n" + note + "PBW=-50,-10\nPBS=-2147483648;99999\n" + tail,
      head + "[#0000]\nLength=2147483647\nLyric=a\nNoteNum=2147483647\nVBR=100,1,2147483647,0,0,0,0,-2147483648\n[#0001]\n" + note + tail,
      head + "[#0000]\nTempo=1e308\n" + note + "Pitches=5,5\n[#0001]\nTempo=1e-308\n" + note + tail,
      head + "[#0000]\n" + note + "PBW=0,0,0,0,0\nPBY=1e9,1e9,1e9,1e9,\nPBM=s,j,r,x,\nVBR=100,0,100,0,0,0,0,100\n" + tail,
  };
  testsupport::TempDir dir;
  for (const std::string &text : files) {
    testsupport::WriteBytes(dir.file("odd.ust"), text);
    TestScore score;
    const std::u16string path = U16(dir.file("odd.ust"));
    ASSERT_EQ(ReadUstFile(score.get(), path.c_str()), SORLIB_OK) << text;
    TestBank bank({u"- a", u"a"});
    for (uint32_t options : {0u, 1u}) {
      ASSERT_EQ(Convert(score, bank.get(), nullptr, options), SORLIB_OK) << text;
      ASSERT_GE(score->frameCount, 1);
      ASSERT_LE(score->frameCount, kMaxControlFrames);
      ExpectAllFinite(score.get());
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(TrackConversion, OutOfMemoryIsReportedAndLeavesTheScoreAsItWas) {
#if defined(_WIN32)
  GTEST_SKIP() << "an address-space limit is POSIX's (setrlimit)";
#else
  EXPECT_EXIT(
      {
        TestScore score;
        score.Note(0, 480, 60, u"あ");
        Convert(score);
        const ControlFrame *before = score->frames;
        // Room for what is mapped now and a little more, not for the longest track.
        std::string statm = "0";
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
          char line[128] = {};
          if (std::fgets(line, sizeof line, f)) statm = line;
          std::fclose(f);
        }
        rlimit limit = {};
        limit.rlim_cur = limit.rlim_max = std::strtoull(statm.c_str(), nullptr, 10) * 4096 + (64u << 20);
        setrlimit(RLIMIT_AS, &limit);
        score.Note(480, 480, 60, u"い").lengthSec = 1e12;
        const int32_t result = Convert(score);
        const bool kept = score->frames == before && score->frameCount == 201 &&
                          Alias(score->notes[1]) == u"い";
        std::exit(result == SORLIB_ERR_NO_MEMORY && kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}
#endif

}  // namespace
