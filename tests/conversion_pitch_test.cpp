// The sung pitch of the notes: pitch lists (mode 1), points with their shapes and the
// vibrato (mode 2), the choice of mode, and the rounding and range rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "conversion/track_conversion.h"
#include "include/sorlib.h"
#include "score/score.h"
#include "test_engine.h"

namespace {

class TestScore {
 public:
  TestScore() : score_(CreateScore()) {}
  ~TestScore() { DestroyScore(score_); }
  Score *operator->() { return score_; }

  // A note at 120 bpm (480 ticks = 0.5 s) unless another tempo is given.
  ScoreNote &Note(int32_t startTick, int32_t lengthTicks, int32_t noteNum, double tempo = 120.0) {
    ScoreNote &n = score_->notes[score_->noteCount++];
    testsupport::PlaceNote(n, startTick, lengthTicks, noteNum, tempo);
    n.lyric[0] = n.alias[0] = u'あ';
    n.flagB = 50;
    return n;
  }

  void PitchList(ScoreNote &n, int32_t startMs, std::initializer_list<int32_t> cents) {
    n.pitchCount = static_cast<int32_t>(cents.size());
    n.pitchList = static_cast<int32_t *>(std::calloc(cents.size(), sizeof(int32_t)));
    std::memcpy(n.pitchList, cents.begin(), cents.size() * sizeof(int32_t));
    n.pitchStartMs = startMs;
  }

  void Convert(uint32_t options = 1) {
    VoiceBank *const banks[2] = {nullptr, nullptr};
    ASSERT_EQ(ConvertTrack(score_, banks, options), SORLIB_OK);
  }

  int32_t Pitch(int32_t frame) const { return score_->frames[frame].pitchCents; }
  double Gain(int32_t frame) const { return score_->frames[frame].gain; }

 private:
  Score *score_;
};

void SetPoints(ScoreNote &n, std::initializer_list<int32_t> pbs, std::initializer_list<int32_t> pbw,
               std::initializer_list<int32_t> pby, const char *shapes) {
  n.pbwCount = static_cast<int32_t>(pbw.size());
  std::copy(pbs.begin(), pbs.end(), n.pbs);
  std::copy(pbw.begin(), pbw.end(), n.pbw);
  std::copy(pby.begin(), pby.end(), n.pby);
  for (size_t k = 0; k < pbw.size(); ++k) n.pbm[k] = shapes[k] == '0' ? 0 : shapes[k];
}

void SetVibrato(ScoreNote &n, std::initializer_list<int32_t> vbr) { std::copy(vbr.begin(), vbr.end(), n.vbr); }

TEST(PitchCurve, PitchListRampsBetweenItsPointsAndLeavesThePlainPitchUpToTheNote) {
  // 120 bpm: 5 ticks last about 5.2 ms. The list 0, -100 starts 50 ms before the note
  // (frame 190), so its two points lie at frames 190 and 191.04.
  TestScore score;
  ScoreNote &n = score.Note(960, 960, 60);
  n.flagM = 1;
  n.flagT = 3;
  score.PitchList(n, -50, {0, -100});
  score.Convert();
  EXPECT_EQ(score.Pitch(189), 0);
  EXPECT_EQ(score.Pitch(190), 6000);
  EXPECT_EQ(score.Pitch(191), 5904);
  for (int32_t k = 192; k < 200; ++k) EXPECT_EQ(score.Pitch(k), 6000) << k;  // no t flag
  EXPECT_EQ(score.Pitch(200), 6030);  // the note's own base value
}

TEST(PitchCurve, PitchListRounding) {
  struct Case {
    const char *name;
    int32_t startTick;
    double tempo;
    int32_t startMs;
    std::initializer_list<int32_t> cents;
    int32_t frame, expected;
  };
  const Case cases[] = {
      // The last point lies at frame -0.96; rounding down toward zero still reaches
      // frame 0, which takes the extended ramp.
      {"toward zero", 0, 120.0, -10, {50, 10}, 0, 5973},
      // With ms per tick from 125.0 instead of 125.00000000000001 the seventh point
      // would land a hair earlier and frame 64 would read 6046.
      {"exact ms per tick", 360, 150.0, -13, {0, -100, -50, 0, 20, 0, -30, 0, 50}, 64, 6045},
      // A single value makes no segment: the note keeps its base value, t flag included.
      {"single value", 480, 120.0, -20, {-300}, 99, 6020},
  };
  for (const Case &c : cases) {
    TestScore score;
    ScoreNote &n = score.Note(c.startTick, 960, 60, c.tempo);
    n.flagM = 1;
    n.flagT = 2;
    score.PitchList(n, c.startMs, c.cents);
    score.Convert();
    EXPECT_EQ(score.Pitch(c.frame), c.expected) << c.name;
  }
}

TEST(PitchCurve, PointsGiveAFlatLineOrAnSCurveFromAnAdjacentNote) {
  // pbs -40, 0; pbw 40, 100; pby 0, 0; default shapes; the note starts at 1 s (frame
  // 200) at 6000 cents; the note before it sings 6200.
  for (bool adjacent : {false, true}) {
    TestScore score;
    score.Note(0, adjacent ? 960 : 912, 62).flagM = 1;  // 912 ticks end 10 frames early
    ScoreNote &n = score.Note(960, 960, 60);
    n.flagM = 2;
    SetPoints(n, {-40, 0}, {40, 100}, {0, 0}, "00");
    score.Convert();
    if (adjacent) {
      const std::pair<int32_t, int32_t> curve[] = {{192, 6200}, {194, 6170}, {198, 6029}, {200, 6000}, {220, 6000}};
      for (auto [frame, cents] : curve) EXPECT_EQ(score.Pitch(frame), cents) << frame;
      EXPECT_EQ(score.Pitch(191), 6200);
    } else {
      EXPECT_EQ(score.Pitch(190), 6200);  // the first gap frame, from the edge pass
      EXPECT_EQ(score.Pitch(191), 0);
      for (int32_t k = 192; k <= 220; ++k) EXPECT_EQ(score.Pitch(k), 6000) << k;
    }
  }
}

TEST(PitchCurve, SegmentShapes) {
  // One segment from 5870 to 6000 cents over 100 ms from the note start; frame 205 is
  // a quarter of the way.
  const std::pair<char, int32_t> shapes[] = {{0, 5889}, {'j', 5879}, {'r', 5919}, {'s', 5902}, {'x', 5902}};
  for (auto [letter, cents] : shapes) {
    TestScore score;
    ScoreNote &n = score.Note(960, 960, 60);
    n.flagM = 2;
    SetPoints(n, {0, -130}, {100}, {}, "0");
    n.pbm[0] = letter;
    score.Convert();
    EXPECT_EQ(score.Pitch(200), 5870) << letter;
    EXPECT_EQ(score.Pitch(205), cents) << letter;
    EXPECT_EQ(score.Pitch(220), 6000) << letter;
  }
}

TEST(PitchCurve, VibratoCoversTheClosingPartOfTheNote) {
  // vbr 65, 180, 35, 20, 20, 0, 0, 0 on a note from 1 s to 2 s: the vibrato runs from
  // 1.35 s (frame 270) to 2.0 s, +-35 cents, 36 frames a cycle, fading in and out over
  // 0.13 s (26 frames).
  TestScore score;
  ScoreNote &n = score.Note(960, 960, 60);
  n.flagM = 2;
  SetVibrato(n, {65, 180, 35, 20, 20, 0, 0, 0});
  score.Convert();
  const std::pair<int32_t, int32_t> frames[] = {
      {269, 6000}, {270, 6000}, {283, 6013},  // half way through the fade-in
      {297, 5965}, {315, 6035}, {333, 5965}, {351, 6035}, {369, 5965},
      {380, 6009}, {400, 6000}, {401, 0},
  };
  for (auto [frame, cents] : frames) EXPECT_EQ(score.Pitch(frame), cents) << frame;
  for (int32_t k = 0; k < score->frameCount; ++k) ASSERT_EQ(score.Gain(k), 1.0) << k;
}

TEST(PitchCurve, AmplitudeLinkSwingsTheGain) {
  // Frame 297 is a trough of the pitch swing, 315 a crest, both in full vibrato.
  struct Case {
    int32_t link;
    double trough, crest;
  };
  const Case cases[] = {{50, 0.6, 1.0}, {-50, 1.0, 0.6}, {0, 1.0, 1.0}};
  for (const Case &c : cases) {
    TestScore score;
    ScoreNote &n = score.Note(960, 960, 60);
    n.flagM = 2;
    SetVibrato(n, {65, 180, 35, 20, 20, 0, 0, c.link});
    score.Convert();
    EXPECT_NEAR(score.Gain(297), c.trough, 1e-12) << c.link;
    EXPECT_NEAR(score.Gain(315), c.crest, 1e-12) << c.link;
    EXPECT_EQ(score.Pitch(297), 5965) << c.link;
  }
}

TEST(PitchCurve, FlagMAndOptionBitZeroChooseTheMode) {
  // The note carries a pitch list (frame 201 reads 5904 when it is used) and a vibrato
  // (frame 315 reads 6035 when it is used).
  struct Case {
    int32_t flagM;
    uint32_t options;
    bool list, vibrato;
  };
  const Case cases[] = {
      {1, 1, true, false}, {1, 0, true, false}, {2, 0, false, true},
      {0, 0, true, false}, {0, 1, false, true}, {0, 0xFFFFFFFEu, true, false},
  };
  for (const Case &c : cases) {
    TestScore score;
    ScoreNote &n = score.Note(960, 960, 60);
    n.flagM = c.flagM;
    score.PitchList(n, 0, {0, -100});
    SetVibrato(n, {65, 180, 35, 20, 20, 0, 0, 0});
    score.Convert(c.options);
    EXPECT_EQ(score.Pitch(201), c.list ? 5904 : 6000) << c.flagM << " " << c.options;
    EXPECT_EQ(score.Pitch(315), c.vibrato ? 6035 : 6000) << c.flagM << " " << c.options;
  }
}

TEST(PitchCurve, NextNoteCurveOverwritesTheEndOfTheVibrato) {
  // The second note starts its curve 50 ms early, from the first note's pitch.
  TestScore score;
  ScoreNote &a = score.Note(960, 960, 60);
  a.flagM = 2;
  SetVibrato(a, {65, 180, 35, 20, 20, 0, 0, 0});
  ScoreNote &b = score.Note(1920, 960, 64);
  b.flagM = 2;
  SetPoints(b, {-50, 0}, {50}, {}, "0");
  score.Convert();
  EXPECT_EQ(score.Pitch(369), 5965);  // still the vibrato
  EXPECT_EQ(score.Pitch(390), 6000);
  EXPECT_EQ(score.Pitch(392), 6038);
  EXPECT_EQ(score.Pitch(400), 6400);
}

TEST(PitchCurve, SegmentWhollyBeforeTheTrackStillWritesTheFirstFrame) {
  // A segment from -1.0 s to -0.9 s is clamped onto frame 0, where its S-curve reads
  // the start height; nothing else changes.
  TestScore score;
  ScoreNote &n = score.Note(0, 960, 60);
  n.flagM = 2;
  SetPoints(n, {-1000, -100}, {100}, {}, "0");
  score.Convert();
  EXPECT_EQ(score.Pitch(0), 5900);
  EXPECT_EQ(score.Pitch(1), 6000);
}

}  // namespace
