// Building one synthesizer frame: the blend of analysis frames, voicing, F0 and growl,
// formant shift, breathiness and devoicing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "analysis/analysis_file.h"
#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "synthesis/synth_context.h"

namespace {

// Builds single synthesizer frames from made-up analysis rows and compares the result bin by bin
// with values worked out here. A frame begins with beginFrame; noteF0 sets its pitch,
// contributeNote or contributeFrame add weighted rows, and finishFrame turns the sums into the
// envelope and aperiodicity held by the context. The sums live in the shared context and
// FrameState, so a test that builds a second frame has to call beginFrame again. The pitch is
// settled only in finishFrame, which sets it to 0 when no voiced frame has contributed.
constexpr int32_t kBins = 1025;

// An AnalysisData of `frames` frames, all rows read, filled by the caller.
struct Rows {
  AnalysisData data{};
  std::vector<double> f0;
  std::vector<std::vector<float>> env, ap;
  std::vector<float *> envRows, apRows;
  Rows(int32_t frames, int32_t fftSize = 2048, int32_t rate = 44100)
      : f0(frames, 200.0), env(frames), ap(frames), envRows(frames), apRows(frames) {
    const int32_t bins = fftSize / 2 + 1;
    for (int32_t i = 0; i < frames; ++i) {
      env[i].assign(bins, 1.0f);
      ap[i].assign(bins, 0.25f);  // amplitude ratio: an aperiodic power share of 1/16
      envRows[i] = env[i].data();
      apRows[i] = ap[i].data();
    }
    data.framePeriod = 5.0;
    data.sampleRate = rate;
    data.frameTotal = frames;
    data.fftSize = fftSize;
    data.firstFrame = 0;
    data.endFrame = frames;
    data.f0 = f0.data();
    data.envelope = envRows.data();
    data.aperiodicity = apRows.data();
  }
};

struct ShapingFixture : ::testing::Test {
  SynthContext *context = createSynthContext();
  FrameState state{};
  ControlFrame control{};
  ScoreNote note{};
  void SetUp() override {
    ASSERT_NE(context, nullptr);
    control.gain = 1.0;
    note.noteNum = 69;
    note.aliasIndex[0] = 0;
    note.aliasIndex[1] = -1;
    beginFrame(context, &state);
  }
  void TearDown() override { destroySynthContext(context); }
  // The finished frame's rows (finishFrame leaves the powers' logarithms).
  double env(int k) const {
    return vocoder::Exp(context->frameEnvelope[k]) + vocoder::Exp(context->frameAperiodicity[k]);
  }
  double ap(int k) const { return std::sqrt(vocoder::Exp(context->frameAperiodicity[k]) / env(k)); }
  std::vector<double> envelope() const {
    std::vector<double> row(kBins), amplitude(kBins);
    frameAsRows(context, row.data(), amplitude.data());
    return row;
  }
};

// A row with a smooth bump: distinct values in every bin.
void shapeRow(std::vector<float> &row, double centreBin, double height) {
  // A bell curve over a floor of 0.01, which keeps every bin above zero as the geometric blend
  // needs. With height 4 the centre bin has 4.01, and 40 bins away the value is 0.01 + 4 / e =
  // 1.48.
  for (size_t k = 0; k < row.size(); ++k) {
    double d = (static_cast<double>(k) - centreBin) / 40.0;
    row[k] = static_cast<float>(0.01 + height * std::exp(-d * d));
  }
}

TEST_F(ShapingFixture, NothingSoundingGivesTheSilentFrame) {
  noteF0(context, &state, note, control);
  finishFrame(context, &state, control);
  EXPECT_EQ(state.f0, 0.0);  // no contribution is unvoiced
  for (int k = 0; k < kBins; ++k) {
    ASSERT_NEAR(env(k), kSilentEnvelope, 1e-14 * kSilentEnvelope);
    ASSERT_NEAR(ap(k), kSilentAperiodicity, 1e-14);
  }
}

// A vowel sung away from its sample's pitch: its harmonics fall elsewhere on the envelope
// (here its one formant lies between the harmonics an octave up), and the frame's
// periodic power below 4 kHz is scaled so that they take what the sample's took; its
// aperiodic power and everything above 5 kHz stay as analysed. Within half a semitone
// nothing changes.
TEST_F(ShapingFixture, FrameSungAtAnotherPitchKeepsTheLoudnessOfItsHarmonics) {
  Rows rows(1);
  for (int k = 0; k < kBins; ++k) {
    const double d = (k * 44100.0 / 2048 - 660.0) / 150.0;  // at the third harmonic of 220 Hz
    rows.env[0][k] = static_cast<float>(1e-4 + std::exp(-d * d));
  }
  std::vector<double> rowEnv(kBins), rowShare(kBins);
  for (int k = 0; k < kBins; ++k) {
    rowEnv[k] = rows.env[0][k];
    rowShare[k] = static_cast<double>(rows.ap[0][k]) * rows.ap[0][k];
  }
  struct Case {
    double sampleF0;
    int32_t noteNum;  // 57: 220 Hz, 69: 440 Hz, 45: 110 Hz
    bool corrected;
  };
  for (const Case &c : {Case{220.0, 57, false}, Case{224.0, 57, false}, Case{220.0, 69, true}, Case{220.0, 45, true},
                        Case{200.0, 57, true}}) {
    rows.f0[0] = c.sampleF0;
    note.noteNum = c.noteNum;
    restartSynthContext(context, 0);  // each case's frame takes its own gain whole
    beginFrame(context, &state);
    noteF0(context, &state, note, control);
    contributeNote(context, &state, note, control, 1.0, &rows.data, 0, nullptr, kNoSourceFrame);
    finishFrame(context, &state, control);
    std::vector<double> share(kBins);
    bool same = true;
    for (int k = 0; k < kBins; ++k) {
      share[k] = ap(k) * ap(k);
      same = same && std::fabs(env(k) - rowEnv[k]) <= 1e-12 * rowEnv[k];
      ASSERT_NEAR(env(k) * share[k], rowEnv[k] * rowShare[k], 1e-6 * rowEnv[k] * rowShare[k]) << k;
      if (k * 44100.0 / 2048 >= 5000) {
        ASSERT_NEAR(env(k), rowEnv[k], 1e-12 * rowEnv[k]) << k;
      }
    }
    EXPECT_EQ(same, !c.corrected) << c.sampleF0 << " " << c.noteNum;
    if (c.corrected) {
      const double heard = harmonicPower(context, rowEnv.data(), rowShare.data(), c.sampleF0, nullptr);
      EXPECT_NEAR(harmonicPower(context, envelope().data(), share.data(), state.f0, nullptr), heard, 1e-6 * heard)
          << c.sampleF0 << " " << c.noteNum;
    }
  }
  // Without the correction the envelope is the row's.
  context->keepLevelAtPitch = 0;
  beginFrame(context, &state);
  noteF0(context, &state, note, control);
  contributeNote(context, &state, note, control, 1.0, &rows.data, 0, nullptr, kNoSourceFrame);
  finishFrame(context, &state, control);
  for (int k = 0; k < kBins; ++k) ASSERT_NEAR(env(k), rowEnv[k], 1e-12 * rowEnv[k]) << k;
}

// The level gain follows the frames smoothly: a vowel stretched over the note holds
// each analysis frame for several frames, and a gain that stepped with them would
// modulate the harmonics, filling the band below the fundamental with sidebands. A
// restart or an unvoiced frame lets the gain go: the next voiced frame takes its own.
TEST_F(ShapingFixture, LevelGainMovesSmoothlyFromFrameToFrame) {
  Rows rows(3);
  for (int k = 0; k < kBins; ++k) {
    const double hz = k * 44100.0 / 2048;
    const double a = (hz - 660.0) / 150.0, b = (hz - 880.0) / 150.0;  // between, and on, harmonics at 440 Hz
    rows.env[0][k] = static_cast<float>(1e-4 + std::exp(-a * a));
    rows.env[1][k] = static_cast<float>(1e-4 + std::exp(-b * b));
    rows.env[2][k] = rows.env[0][k];
  }
  rows.f0 = {220.0, 220.0, 0.0};
  note.noteNum = 69;  // 440 Hz, an octave above the rows
  // The gain applied to the periodic power below 3 kHz, in dB.
  auto sing = [&](int32_t row) {
    beginFrame(context, &state);
    noteF0(context, &state, note, control);
    contributeNote(context, &state, note, control, 1.0, &rows.data, row, nullptr, kNoSourceFrame);
    finishFrame(context, &state, control);
    const int k = 20;  // 431 Hz
    const double share = static_cast<double>(rows.ap[row][k]) * rows.ap[row][k];
    return 10 * std::log10(env(k) * (1 - ap(k) * ap(k)) / (rows.env[row][k] * (1 - share)));
  };
  restartSynthContext(context, 0);
  const double a = sing(0);
  restartSynthContext(context, 0);
  const double b = sing(1);
  ASSERT_GT(a - b, 6.0);  // the first row's formant lies between the sung harmonics

  // From one row to the other: a small part of the way at first, all of it in time.
  restartSynthContext(context, 0);
  for (int i = 0; i < 40; ++i) sing(0);
  EXPECT_NEAR(sing(0), a, 0.01);
  const double first = sing(1);
  EXPECT_LT(first, a);
  EXPECT_GT(first, (a + b) / 2);
  for (int i = 0; i < 40; ++i) sing(1);
  EXPECT_NEAR(sing(1), b, 0.01);

  // Rows that alternate frame by frame: the gain hardly moves with them.
  double low = INFINITY, high = -INFINITY;
  for (int i = 0; i < 40; ++i) {
    const double g = sing(i % 2);
    if (i < 20) continue;
    low = std::min(low, g);
    high = std::max(high, g);
  }
  EXPECT_LT(high - low, (a - b) / 4);
  EXPECT_GT(low, b);
  EXPECT_LT(high, a);

  // An unvoiced frame, or a restart, between: the next voiced frame takes its own gain.
  for (int i = 0; i < 40; ++i) sing(0);
  sing(2);
  EXPECT_EQ(state.f0, 0.0);
  EXPECT_NEAR(sing(1), b, 1e-9);
  for (int i = 0; i < 40; ++i) sing(0);
  restartSynthContext(context, 0);
  EXPECT_NEAR(sing(1), b, 1e-9);
}

TEST_F(ShapingFixture, ControlTrackOutsideItsRangeIsSilence) {
  Score *score = CreateScore();
  // The gains 1, 2 and 3 tell which frame was returned; a gain of 0 means none of them.
  ControlFrame frames[3] = {{0, 1.0, 0, 6000, 0, 0, 0}, {0, 2.0, 0, 0, 0, 0, 0}, {0, 3.0, 0, 0, 0, 0, 0}};
  score->frames = frames;
  score->frameCount = 3;
  EXPECT_EQ(controlFrameAt(*score, -100).gain, 1.0);  // truncates toward frame 0
  // A frame lasts 220.5 samples. -100 is -0.45 frames and becomes 0, while -221 is -1.002 and
  // becomes -1, outside the track.
  EXPECT_EQ(controlFrameAt(*score, -221).gain, 0.0);
  EXPECT_EQ(controlFrameAt(*score, 221).gain, 2.0);
  EXPECT_EQ(controlFrameAt(*score, 661).gain, 3.0);  // 2.998: still frame 2
  EXPECT_EQ(controlFrameAt(*score, 662).gain, 0.0);  // frame 3
  // The frames are a local array, so they are taken out of the score before it is destroyed.
  score->frames = nullptr;
  score->frameCount = 0;
  DestroyScore(score);
}

TEST_F(ShapingFixture, SingleFullFrameReproducesTheAnalysedRow) {
  Rows rows(3);
  rows.f0.assign(3, 440.0);  // sung at its sample's pitch
  shapeRow(rows.env[1], 300, 4.0);
  shapeRow(rows.ap[1], 700, 0.5);
  noteF0(context, &state, note, control);
  contributeNote(context, &state, note, control, 1.0, &rows.data, 1, nullptr, kNoSourceFrame);
  finishFrame(context, &state, control);
  EXPECT_DOUBLE_EQ(state.f0, 440.0);
  for (int k = 0; k < kBins; ++k) {
    ASSERT_NEAR(env(k), rows.env[1][k], 1e-12 * rows.env[1][k]) << k;
    ASSERT_NEAR(ap(k), rows.ap[1][k], 2e-7 * rows.ap[1][k]) << k;
  }
}

TEST_F(ShapingFixture, CrossfadeIsAWeightedGeometricMean) {
  Rows a(1), b(1);
  shapeRow(a.env[0], 200, 3.0);
  shapeRow(b.env[0], 600, 5.0);
  contributeFrame(context, &state, &a.data, 0, 0.25);
  contributeFrame(context, &state, &b.data, 0, 0.75);
  finishFrame(context, &state, control);
  for (int k = 0; k < kBins; k += 7) {
    // For values of 4 and 1 this gives 4^0.25 = 1.41, where an arithmetic mean would give 1.75, so
    // the two kinds of blend cannot be confused.
    double expected = std::pow(a.env[0][k], 0.25) * std::pow(b.env[0][k], 0.75);
    ASSERT_NEAR(env(k), expected, 1e-12 * expected) << k;
  }
}

TEST_F(ShapingFixture, FadeScalesTheEnvelopeButNotTheAperiodicPower) {
  Rows rows(1);
  shapeRow(rows.env[0], 300, 4.0);
  contributeNote(context, &state, note, control, 0.5, &rows.data, 0, nullptr, kNoSourceFrame);
  finishFrame(context, &state, control);
  for (int k = 0; k < kBins; k += 5) {
    ASSERT_NEAR(env(k), rows.env[0][k] * 0.5, 1e-12 * rows.env[0][k]);
    // The aperiodic share of the power doubles, so the amplitude ratio grows by sqrt 2.
    ASSERT_NEAR(ap(k), 0.25 / std::sqrt(0.5), 1e-7);
  }
  // A share the fade raises above 1 leaves no periodic power: the envelope is all noise.
  for (auto &row : rows.ap) row.assign(kBins, 0.9f);
  beginFrame(context, &state);
  contributeNote(context, &state, note, control, 0.5, &rows.data, 0, nullptr, kNoSourceFrame);
  finishFrame(context, &state, control);
  for (int k = 0; k < kBins; k += 5) {
    ASSERT_EQ(context->frameEnvelope[k], -INFINITY) << k;  // the logarithm of no periodic power
    ASSERT_NEAR(env(k), rows.env[0][k] * 0.5, 1e-12 * rows.env[0][k]);
    ASSERT_EQ(ap(k), 1.0);
  }
}

TEST_F(ShapingFixture, RowsOutsideTheReadRangeTakeTheNearestReadRow) {
  Rows rows(10);
  // Row i holds i + 1, so the envelope tells which row was used.
  for (int i = 0; i < 10; ++i) rows.env[i].assign(kBins, static_cast<float>(i + 1));
  rows.data.firstFrame = 3;
  rows.data.endFrame = 6;
  struct Case {
    int32_t frame;
    double envelope;  // 0: no contribution
  };
  // With rows 3 to 5 read, frame 1 takes row 3 (4.0) and frame 8 takes row 5 (6.0). Only frames
  // that exist in the sample are moved like this: -1 and 10 lie outside its ten frames and add
  // nothing.
  const Case cases[] = {{1, 4.0}, {4, 5.0}, {8, 6.0}, {-1, 0}, {10, 0}, {kNoSourceFrame, 0}};
  for (const Case &c : cases) {
    beginFrame(context, &state);
    contributeFrame(context, &state, &rows.data, c.frame, 1.0);
    finishFrame(context, &state, control);
    EXPECT_NEAR(env(100), c.envelope == 0 ? kSilentEnvelope : c.envelope, 1e-9) << c.frame;
  }
}

TEST_F(ShapingFixture, VoicedOnlyWhenAContributingFrameIsVoiced) {
  Rows rows(2);
  rows.f0[0] = 0.0;
  rows.f0[1] = 180.0;  // not used for the pitch, only for the decision
  noteF0(context, &state, note, control);
  contributeFrame(context, &state, &rows.data, 0, 1.0);
  finishFrame(context, &state, control);
  EXPECT_EQ(state.f0, 0.0);

  beginFrame(context, &state);
  noteF0(context, &state, note, control);
  contributeFrame(context, &state, &rows.data, 1, 0.0);  // weight 0 still decides voicing
  finishFrame(context, &state, control);
  EXPECT_DOUBLE_EQ(state.f0, 440.0);
  EXPECT_NEAR(env(0), kSilentEnvelope, 1e-14 * kSilentEnvelope);  // but sums to no weight: silent
}

TEST_F(ShapingFixture, MorphNeedsASlotOneAlias) {
  Rows zero(1), one(1);
  zero.env[0].assign(kBins, 2.0f);
  one.env[0].assign(kBins, 8.0f);
  control.morph = 1.0;
  contributeNote(context, &state, note, control, 1.0, &zero.data, 0, &one.data, 0);
  finishFrame(context, &state, control);
  EXPECT_NEAR(env(10), 2.0, 1e-9);  // slot-1 alias -1: morph read as 0

  note.aliasIndex[1] = 0;
  control.morph = 0.5;
  beginFrame(context, &state);
  contributeNote(context, &state, note, control, 1.0, &zero.data, 0, &one.data, 0);
  finishFrame(context, &state, control);
  // The blend between slots is geometric too: the square root of 2 * 8 is 4, where an arithmetic
  // mean would be 5.
  EXPECT_NEAR(env(10), 4.0, 1e-9);
}

TEST_F(ShapingFixture, PitchFromControlTrackAndGrowl) {
  note.noteNum = 57;
  control.pitchCents = 2400;  // not above 2400: the note's pitch, and no draw
  // An unchanged random state shows that no number was drawn.
  uint64_t before = context->randomState;
  noteF0(context, &state, note, control);
  EXPECT_DOUBLE_EQ(state.f0, 220.0);
  EXPECT_EQ(context->randomState, before);

  control.pitchCents = 8100;  // 880 Hz
  noteF0(context, &state, note, control);
  // 8100 cents are 1200 above the 6900 of 440 Hz, one octave. The control track replaces the
  // note's own 220 Hz.
  EXPECT_DOUBLE_EQ(state.f0, 880.0);
  EXPECT_NE(context->randomState, before);  // one draw even with no growl

  control.growl = 1.0;  // every frame drops, by 0 .. 2399 cents
  int dropped = 0;
  for (int i = 0; i < 200; ++i) {
    // Each call sets the pitch anew, so the drops do not add up.
    noteF0(context, &state, note, control);
    ASSERT_LE(state.f0, 880.0);
    // The largest drop, 2399 cents, is just under two octaves and gives 220.13 Hz, so the bound of
    // 220 is never reached.
    ASSERT_GT(state.f0, 880.0 / 4);
    dropped += state.f0 < 880.0;
  }
  // Not all 200, because a draw of 0 cents leaves the pitch at 880 Hz.
  EXPECT_GT(dropped, 190);
}

TEST_F(ShapingFixture, DevoicingAndBreathinessScaleThePeriodicAndAperiodicPowers) {
  Rows rows(1);
  shapeRow(rows.env[0], 300, 4.0);
  struct Case {
    double breathiness, devoicing, periodicGain, aperiodicGain;
  };
  const Case cases[] = {
      {0, 1.0, 0.0, 1.0},
      {0, 0.5, std::pow(10.0, -1.5), 1.0},
      {0.5, 0, 1.0, std::pow(10.0, 0.5)},
      {-1.0, 0, 1.0, 0.1},
  };
  for (const Case &c : cases) {
    beginFrame(context, &state);
    control.breathiness = c.breathiness;
    control.devoicing = c.devoicing;
    contributeFrame(context, &state, &rows.data, 0, 1.0);
    finishFrame(context, &state, control);
    for (int k = 0; k < kBins; k += 11) {
      double s = rows.env[0][k], p = s * 0.25 * 0.25;
      double expected = c.periodicGain * (s - p) + c.aperiodicGain * p;
      ASSERT_NEAR(env(k), expected, 1e-6 * s) << c.breathiness << " " << c.devoicing;
      ASSERT_NEAR(env(k) * ap(k) * ap(k), c.aperiodicGain * p, 1e-6 * s);
    }
  }
}

TEST_F(ShapingFixture, GenderMovesFormants) {
  const auto env = [this](int k) { return context->frameEnvelope[k]; };  // warpFormants leaves no logarithms
  std::vector<float> row(kBins);
  shapeRow(row, 200, 4.0);
  for (int k = 0; k < kBins; ++k) row[k] += static_cast<float>(1e-3 * (kBins - k));  // no flat part
  auto peakBin = [&] {
    int best = 0;
    for (int k = 1; k < kBins; ++k)
      if (env(k) > env(best)) best = k;
    return best;
  };
  for (int32_t cents : {0, -1200, 1200}) {
    for (int k = 0; k < kBins; ++k) context->frameEnvelope[k] = row[k];
    warpFormants(context, cents);
    EXPECT_EQ(peakBin(), cents == 0 ? 200 : (cents < 0 ? 100 : 400)) << cents;
    if (cents == -1200) {
      for (int k = 512; k < kBins; ++k) ASSERT_EQ(env(k), env(511));
      EXPECT_NE(env(510), env(511));
    }
    if (cents == 0) {
      for (int k = 0; k < kBins; ++k) ASSERT_EQ(env(k), row[k]);
    }
  }
  // More than ten octaves down no bin lies below the warped top: bin 0 stands for all.
  for (int32_t cents : {-13000, -24000, INT32_MIN, INT32_MAX}) {
    for (int k = 0; k < kBins; ++k) context->frameEnvelope[k] = row[k];
    warpFormants(context, cents);
    for (int k = 0; k < kBins; ++k) ASSERT_TRUE(std::isfinite(env(k)) && env(k) > 0) << cents << " " << k;
  }
}

TEST_F(ShapingFixture, RowsOfAnotherSampleRateAreReadAtTheSameFrequencies) {
  // 22,050 Hz with an FFT of 1024 has the same bin spacing as 44,100 Hz with 2048, but
  // rows of only 513 values.
  Rows rows(1, 1024, 22050);
  shapeRow(rows.env[0], 300, 4.0);
  contributeFrame(context, &state, &rows.data, 0, 1.0);
  finishFrame(context, &state, control);
  // Both spacings are 21.53 Hz, so the bins correspond one to one up to 512.
  for (int k = 0; k < 513; ++k) ASSERT_NEAR(env(k), rows.env[0][k], 1e-6 * rows.env[0][k]) << k;
  // The row ends at 11,025 Hz. Above that its last value is held, and nothing is read beyond its
  // 513 values.
  for (int k = 513; k < kBins; ++k) ASSERT_NEAR(env(k), rows.env[0][512], 1e-6);
}

TEST_F(ShapingFixture, RowsOfTheSameWidthAtAnotherRateAreReadAtTheirFrequencies) {
  // 48,000 Hz rows are 2048 wide as well, but bin 300 of them lies at 7031 Hz, which is
  // bin 326.5 of the synthesizer's; at 44,100 Hz the row is read bin for bin.
  struct Case {
    int32_t rate;
    int peakBin;
  };
  // The row width is the same in both cases, so only the sample rate can tell them apart. Going by
  // the width would leave the peak at 300 for 48,000 Hz too.
  for (Case c : {Case{44100, 300}, Case{48000, 326}}) {
    beginFrame(context, &state);
    Rows rows(1, 2048, c.rate);
    shapeRow(rows.env[0], 300, 4.0);
    contributeFrame(context, &state, &rows.data, 0, 1.0);
    finishFrame(context, &state, control);
    int best = 0;
    for (int k = 1; k < kBins; ++k)
      if (env(k) > env(best)) best = k;
    // The moved peak falls between bins 326 and 327, so either may be the highest.
    EXPECT_NEAR(best, c.peakBin, 1) << c.rate;
  }
}

}  // namespace
