// Project and track parameters, the control track and the affixes, and the "A" rule.
#include <gtest/gtest.h>

#include <cmath>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/ansi.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "score/score.h"
#include "test_support.h"

namespace {

// Sets values through the library's C calls and reads them back, checking the result code, the
// value returned and, in places, the field inside the project or its score. SetUp gives each
// fixture test a new project and the handle of voice track 0, which the control and affix tests
// work on, and TearDown deletes that project. Tests that need control values to stick call
// GiveControlTrack first, because a new track has no frames to hold them. The last two tests call
// the narrow text conversion directly and need no project.
struct ParamFixture : ::testing::Test {
  SorLibProject project = nullptr;
  SorLibVoiceTrack track = nullptr;
  void SetUp() override {
    ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
    ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
  }
  void TearDown() override { SorLibDeleteProject(project); }
  // A control track of `frames` frames, as a conversion leaves it.
  void GiveControlTrack(int32_t frames) {
    // Both the array and its count have to be replaced together, since the count bounds which
    // frames can be set. calloc zeroes every other field, so only the gain needs a value.
    Score *score = track->score;
    std::free(score->frames);
    score->frames = static_cast<ControlFrame *>(std::calloc(frames, sizeof(ControlFrame)));
    score->frameCount = frames;
    for (int32_t k = 0; k < frames; ++k) score->frames[k].gain = 1.0;
  }
};

TEST_F(ParamFixture, ProjectParameter) {
  double v = 0;
  ASSERT_EQ(SorLibGetProjectPrm(project, 0, &v), SORLIB_OK);
  EXPECT_EQ(v, 1.0);
  // Index 0 is accepted, while 1 and -1 are refused.
  EXPECT_EQ(SorLibSetProjectPrm(project, 1, 5.0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSetProjectPrm(nullptr, 0, 5.0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectPrm(project, 0, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectPrm(project, -1, &v), SORLIB_ERR_INVALID_ARG);
  // A negative value is stored as given, with no clamping.
  ASSERT_EQ(SorLibSetProjectPrm(project, 0, -2.5), SORLIB_OK);
  ASSERT_EQ(SorLibGetProjectPrm(project, 0, &v), SORLIB_OK);
  EXPECT_EQ(v, -2.5);
}

TEST_F(ParamFixture, TrackParametersStoreAndTruncate) {
  struct Case {
    int32_t index;
    double value, readBack;
  };
  // Volume and pan keep their doubles; mute, solo and offset become whole numbers, cut toward
  // zero, so -1.5 reads back as -1 and not -2. An offset of 1e20 does not fit in 32 bits and stops
  // at 2147483647.
  const Case cases[] = {
      {SORLIB_TRACKPRM_VOLUME, 0.33, 0.33}, {SORLIB_TRACKPRM_PAN, -1.7, -1.7},  {SORLIB_TRACKPRM_MUTE, 0.9, 0.0},
      {SORLIB_TRACKPRM_MUTE, -1.5, -1.0},   {SORLIB_TRACKPRM_SOLO, 2.99, 2.0},  {SORLIB_TRACKPRM_OFFSET, 44100.7, 44100.0},
      {SORLIB_TRACKPRM_OFFSET, -22050.9, -22050.0}, {SORLIB_TRACKPRM_OFFSET, 1e20, 2147483647.0},
  };
  for (const Case &c : cases) {
    double v = 0;
    // Voice track 3 and audio track 7 are the last ones accepted, so the table also tests the
    // upper end of both ranges.
    ASSERT_EQ(SorLibSetVoiceTrackPrm(project, 3, c.index, c.value), SORLIB_OK);
    ASSERT_EQ(SorLibGetVoiceTrackPrm(project, 3, c.index, &v), SORLIB_OK);
    EXPECT_EQ(v, c.readBack) << "voice " << c.index << " " << c.value;
    ASSERT_EQ(SorLibSetAudioTrackPrm(project, 7, c.index, c.value), SORLIB_OK);
    ASSERT_EQ(SorLibGetAudioTrackPrm(project, 7, c.index, &v), SORLIB_OK);
    EXPECT_EQ(v, c.readBack) << "audio " << c.index << " " << c.value;
  }
  // Looks at the field itself, which still holds the limit from the last row of the table.
  EXPECT_EQ(project->voiceTracks[3].offset, static_cast<int32_t>(2147483647));
}

TEST_F(ParamFixture, BadTrackOrIndexChangesNothing) {
  struct Case {
    bool voice;
    int32_t track, index;
  };
  // Each row has one bad value, just outside its range or far beyond it: voice tracks run 0 to 3,
  // audio tracks 0 to 7, and parameters 5 and -1 are refused for both kinds.
  const Case cases[] = {{true, 4, 0}, {true, -1, 0}, {true, 0, 5}, {true, 0, -1},
                        {false, 8, 0}, {false, -1, 0}, {false, 0, 5}, {false, 7, 99}};
  for (const Case &c : cases) {
    // 42 is a marker: a refused getter must leave the caller's variable alone.
    double v = 42;
    if (c.voice) {
      EXPECT_EQ(SorLibSetVoiceTrackPrm(project, c.track, c.index, 0.1), SORLIB_ERR_INVALID_ARG);
      EXPECT_EQ(SorLibGetVoiceTrackPrm(project, c.track, c.index, &v), SORLIB_ERR_INVALID_ARG);
    } else {
      EXPECT_EQ(SorLibSetAudioTrackPrm(project, c.track, c.index, 0.1), SORLIB_ERR_INVALID_ARG);
      EXPECT_EQ(SorLibGetAudioTrackPrm(project, c.track, c.index, &v), SORLIB_ERR_INVALID_ARG);
    }
    EXPECT_EQ(v, 42);
  }
  for (const VoiceTrack &t : project->voiceTracks) EXPECT_EQ(t.volume, 1.0);
  for (const AudioTrack &t : project->audioTracks) EXPECT_EQ(t.volume, 1.0);
  double v = 0;
  EXPECT_EQ(SorLibGetAudioTrackPrm(project, 7, 0, &v), SORLIB_OK);
  EXPECT_EQ(v, 1.0);
  EXPECT_EQ(SorLibGetVoiceTrackPrm(project, 0, 0, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetAudioTrackPrm(nullptr, 0, 0, &v), SORLIB_ERR_INVALID_ARG);
}

// Without frames a write is accepted and dropped, and a read gives 0.0 in place of the 5, so
// SORLIB_OK does not prove that a value was stored.
TEST_F(ParamFixture, ControlTrackBeforeConversionIsEmpty) {
  double v = 5;
  EXPECT_EQ(SorLibSetControlPrm(track, 0, SORLIB_CTRLPRM_GAIN, 0.5), SORLIB_OK);
  EXPECT_EQ(SorLibGetControlPrm(track, 0, SORLIB_CTRLPRM_GAIN, &v), SORLIB_OK);
  EXPECT_EQ(v, 0.0);
}

TEST_F(ParamFixture, ControlParametersOnAControlTrack) {
  GiveControlTrack(10);
  struct Case {
    int32_t index;
    double value, readBack;
  };
  // Pitch and gender are cut toward zero, the others keep fractions. Indices 1 and 8 are accepted
  // but read back as 0, whatever was written.
  const Case cases[] = {
      {SORLIB_CTRLPRM_PITCH, 6912.9, 6912.0},   {SORLIB_CTRLPRM_PITCH, -50.5, -50.0},
      {SORLIB_CTRLPRM_GENDER, -19.99, -19.0},   {SORLIB_CTRLPRM_GAIN, 0.25, 0.25},
      {SORLIB_CTRLPRM_BREATHINESS, -0.5, -0.5}, {SORLIB_CTRLPRM_MORPH, 0.75, 0.75},
      {SORLIB_CTRLPRM_GROWL, 0.1, 0.1},         {SORLIB_CTRLPRM_DEVOICING, 1.0, 1.0},
      {1, 123.0, 0.0},                          {8, 123.0, 0.0},
      // Clamped to the ranges the note flags give: the limits themselves pass.
      {SORLIB_CTRLPRM_GENDER, -5000, -2000},    {SORLIB_CTRLPRM_GENDER, 2000.9, 2000},
      {SORLIB_CTRLPRM_GENDER, 1e300, 2000},     {SORLIB_CTRLPRM_BREATHINESS, 50, 1},
      {SORLIB_CTRLPRM_BREATHINESS, -1, -1},     {SORLIB_CTRLPRM_BREATHINESS, std::nan(""), 0},
      {SORLIB_CTRLPRM_MORPH, 1.5, 1},           {SORLIB_CTRLPRM_GROWL, -0.1, 0},
      {SORLIB_CTRLPRM_DEVOICING, -1, 0},        {SORLIB_CTRLPRM_DEVOICING, 2, 1},
      {SORLIB_CTRLPRM_GAIN, 7.5, 7.5},          // the gain keeps any value
  };
  for (const Case &c : cases) {
    double v = -1;
    // Frame 9 is the last of the ten.
    EXPECT_EQ(SorLibSetControlPrm(track, 9, c.index, c.value), SORLIB_OK);
    EXPECT_EQ(SorLibGetControlPrm(track, 9, c.index, &v), SORLIB_OK);
    EXPECT_EQ(v, c.readBack) << c.index;
  }
  // Unlike a bad track index, a frame outside the track is no error: the write is dropped and the
  // read gives 0. Frame 10 is the first one past the end.
  for (int32_t frame : {-1, 10, INT32_MAX}) {
    double v = -1;
    EXPECT_EQ(SorLibSetControlPrm(track, frame, SORLIB_CTRLPRM_GAIN, 9.0), SORLIB_OK);
    EXPECT_EQ(SorLibGetControlPrm(track, frame, SORLIB_CTRLPRM_GAIN, &v), SORLIB_OK);
    EXPECT_EQ(v, 0.0) << frame;
  }
  // Frame 9 is left out because the table ended by setting its gain to 7.5. The others must still
  // have 1.0, which shows that no write strayed.
  for (int32_t k = 0; k < 9; ++k) EXPECT_EQ(track->score->frames[k].gain, 1.0);
}

// The index picks slot and side: even is a prefix, odd a suffix, and half of it is the slot, so 3
// is the suffix of slot 1.
TEST_F(ParamFixture, Affixes) {
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, 0, testsupport::Lib(u"- ")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, 1, testsupport::Lib(u"強")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, 2, testsupport::Lib(u"x")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, 3, testsupport::Lib(u"_soft_long")), SORLIB_OK);  // cut to 7 units
  // Indices outside 0 to 3 and a null text also return SORLIB_OK but change nothing; the prefix of
  // slot 0 is still "- " below.
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, 4, testsupport::Lib(u"no")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, -1, testsupport::Lib(u"no")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track, 0, nullptr), SORLIB_OK);
  const Score *score = track->score;
  EXPECT_EQ(std::u16string(score->slotPrefix[0]), u"- ");
  EXPECT_EQ(std::u16string(score->slotSuffix[0]), u"強");
  EXPECT_EQ(std::u16string(score->slotPrefix[1]), u"x");
  EXPECT_EQ(std::u16string(score->slotSuffix[1]), u"_soft_l");

  SorLibChar out[8] = {u'?', 0};
  EXPECT_EQ(SorLibGetMorphingPrefixW(track, 1, out, 8), SORLIB_OK);
  EXPECT_EQ(std::u16string(testsupport::U16(out)), u"強");
  // Puts the marker back, so that the read at index 4 can be seen to leave the buffer untouched.
  out[0] = u'?';
  out[1] = 0;
  EXPECT_EQ(SorLibGetMorphingPrefixW(track, 4, out, 8), SORLIB_OK);
  EXPECT_EQ(std::u16string(testsupport::U16(out)), u"?");
  // The capacity counts the terminator, so 3 leaves room for two units.
  EXPECT_EQ(SorLibGetMorphingPrefixW(track, 3, out, 3), SORLIB_OK);  // cut to the capacity
  EXPECT_EQ(std::u16string(testsupport::U16(out)), u"_s");
}

TEST_F(ParamFixture, AnsiAffixesFollowTheLocale) {
  ASSERT_EQ(SorLibSetMorphingPrefixA(track, 2, "ab"), SORLIB_OK);
  EXPECT_EQ(std::u16string(track->score->slotPrefix[1]), u"ab");
  // Filled to the end with z, so the comparison with "ab" holds only if the getter writes a
  // terminator.
  char out[8] = "zzzzzzz";
  EXPECT_EQ(SorLibGetMorphingPrefixA(track, 2, out, 8), SORLIB_OK);
  EXPECT_STREQ(out, "ab");
  std::strcpy(out, "keep");
  EXPECT_EQ(SorLibGetMorphingPrefixA(track, 9, out, 8), SORLIB_OK);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(SorLibSetMorphingPrefixA(track, 0, nullptr), SORLIB_OK);
}

TEST(AnsiRuleTest, InputIsCutTo259Units) {
  std::string longPath(300, 'p');
  sorane::AnsiText wide(longPath.c_str());
  EXPECT_EQ(std::u16string(wide.text), std::u16string(259, u'p'));
  // A null input gives an empty text.
  sorane::AnsiText empty(nullptr);
  EXPECT_EQ(empty.text[0], 0);
}

TEST(AnsiRuleTest, UnicodeLocaleRoundTripsAndCutsWholeCharacters) {
  // The skip returns before setenv, so a system without this locale keeps its environment
  // unchanged.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  setenv("LC_ALL", "C.UTF-8", 1);
  sorane::AnsiText wide("あい");
  EXPECT_EQ(std::u16string(wide.text), u"あい");
  char out[6];
  // A kana takes 3 bytes in UTF-8: one and the terminator make 4, two would make 7. The spare
  // bytes must not receive part of the second.
  sorane::WriteAnsiText(u"あい", out, sizeof out);  // 6 bytes needed with the terminator: one kana fits
  EXPECT_STREQ(out, "あ");
  unsetenv("LC_ALL");
}

}  // namespace
