// The conversion through the library interface: argument checks, the control
// parameters and affixes on a converted track, and whole score files converted with a
// voice bank loaded from disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "score/score.h"
#include "test_engine.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteBytes;

const SorLibChar *W(const char16_t *s) { return reinterpret_cast<const SorLibChar *>(s); }

class ConversionApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SorLibCreateProject(&project_), SORLIB_OK);
    ASSERT_EQ(SorLibGetVoiceTrackHandle(project_, 0, &track_), SORLIB_OK);
  }
  void TearDown() override { SorLibDeleteProject(project_); }

  // One note of 1 s at 120 bpm from 0 s: the converted track has 301 frames.
  void AddNote(const char16_t *lyric) {
    Score *score = track_->score;
    ScoreNote &n = score->notes[score->noteCount++];
    testsupport::PlaceNote(n, 0, 960, 60, 120.0);
    n.flagB = 50;
    std::u16string(lyric).copy(n.lyric, 31);
  }

  double Get(int32_t frame, int32_t index) {
    double value = 99.0;
    EXPECT_EQ(SorLibGetControlPrm(track_, frame, index, &value), SORLIB_OK);
    return value;
  }

  std::u16string Affix(int32_t index) {
    char16_t out[16] = {u'#', 0};
    EXPECT_EQ(SorLibGetMorphingPrefixW(track_, index, reinterpret_cast<SorLibChar *>(out), 16), SORLIB_OK);
    return out;
  }

  SorLibProject project_ = nullptr;
  SorLibVoiceTrack track_ = nullptr;
};

TEST_F(ConversionApi, EntriesCheckTheirArguments) {
  EXPECT_EQ(SorLibConvertVoiceTrack(nullptr, 1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(_SorLibConvertVoiceTrack(nullptr, 0, 1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(_SorLibConvertVoiceTrack(project_, 4, 1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(_SorLibConvertVoiceTrack(project_, -1, 1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(project_->voiceTracks[3].score->frameCount, 0);
  EXPECT_EQ(_SorLibConvertVoiceTrack(project_, 3, 1), SORLIB_OK);
  EXPECT_EQ(project_->voiceTracks[3].score->frameCount, 1);

  AddNote(u"あ");
  EXPECT_EQ(_SorLibConvertVoiceTrack(project_, 0, 1), SORLIB_OK);
  EXPECT_EQ(track_->score->frameCount, 301);
  EXPECT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  EXPECT_EQ(track_->score->frameCount, 301);
}

TEST_F(ConversionApi, ControlParametersBeforeAnyConversion) {
  for (int32_t index = 0; index < 9; ++index) {
    EXPECT_EQ(SorLibSetControlPrm(track_, 0, index, 5.0), SORLIB_OK);
    EXPECT_EQ(Get(0, index), 0.0);
  }
  EXPECT_EQ(track_->score->frames, nullptr);
}

TEST_F(ConversionApi, ControlParametersOnAConvertedTrack) {
  AddNote(u"あ");
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  struct Case {
    int32_t index;
    double value, readBack;
  };
  const Case cases[] = {
      {SORLIB_CTRLPRM_PITCH, 6912.9, 6912.0},   {SORLIB_CTRLPRM_PITCH, -6912.9, -6912.0},
      {SORLIB_CTRLPRM_PITCH, 1e12, 2147483647.0}, {1, 5.0, 0.0},
      {SORLIB_CTRLPRM_GENDER, -20.7, -20.0},     {SORLIB_CTRLPRM_GAIN, 0.25, 0.25},
      {SORLIB_CTRLPRM_BREATHINESS, -0.5, -0.5},  {SORLIB_CTRLPRM_MORPH, 0.75, 0.75},
      {SORLIB_CTRLPRM_GROWL, 0.3, 0.3},          {SORLIB_CTRLPRM_DEVOICING, 0.9, 0.9},
      {8, 1.0, 0.0},                             {-1, 1.0, 0.0},
  };
  for (const Case &c : cases) {
    const ControlFrame before[3] = {track_->score->frames[99], track_->score->frames[100], track_->score->frames[101]};
    EXPECT_EQ(SorLibSetControlPrm(track_, 100, c.index, c.value), SORLIB_OK);
    EXPECT_EQ(Get(100, c.index), c.readBack) << c.index << " " << c.value;
    // Only the one field of the one frame changes.
    EXPECT_EQ(std::memcmp(&before[0], &track_->score->frames[99], sizeof(ControlFrame)), 0);
    EXPECT_EQ(std::memcmp(&before[2], &track_->score->frames[101], sizeof(ControlFrame)), 0);
    if (c.readBack == 0.0 && c.index != SORLIB_CTRLPRM_PITCH) {
      EXPECT_EQ(std::memcmp(&before[1], &track_->score->frames[100], sizeof(ControlFrame)), 0) << c.index;
    }
  }
  // The note values are what the conversion wrote.
  EXPECT_EQ(Get(0, SORLIB_CTRLPRM_PITCH), 6000.0);
  EXPECT_EQ(Get(0, SORLIB_CTRLPRM_GAIN), 1.0);
  EXPECT_EQ(Get(300, SORLIB_CTRLPRM_PITCH), 0.0);

  // Frames outside the track: the setter changes nothing, the getter gives 0.0.
  for (int32_t frame : {-1, 301, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(SorLibSetControlPrm(track_, frame, SORLIB_CTRLPRM_GAIN, 7.0), SORLIB_OK);
    EXPECT_EQ(Get(frame, SORLIB_CTRLPRM_GAIN), 0.0) << frame;
  }
  EXPECT_EQ(Get(300, SORLIB_CTRLPRM_GAIN), 1.0);
  EXPECT_EQ(Get(0, SORLIB_CTRLPRM_GAIN), 1.0);

  // The next conversion writes a new control track.
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  EXPECT_EQ(Get(100, SORLIB_CTRLPRM_PITCH), 6000.0);
  EXPECT_EQ(Get(100, SORLIB_CTRLPRM_GAIN), 1.0);
}

TEST_F(ConversionApi, AffixesAreSetReadAndCut) {
  const char16_t *texts[4] = {u"p0", u"s0", u"p1", u"s1"};
  for (int32_t index = 0; index < 4; ++index)
    EXPECT_EQ(SorLibSetMorphingPrefixW(track_, index, W(texts[index])), SORLIB_OK);
  for (int32_t index = 0; index < 4; ++index) EXPECT_EQ(Affix(index), texts[index]);
  EXPECT_EQ(std::u16string(track_->score->slotPrefix[1]), u"p1");
  EXPECT_EQ(std::u16string(track_->score->slotSuffix[0]), u"s0");

  // Index 4 and a null text change nothing; a getter with index 4 writes nothing.
  EXPECT_EQ(SorLibSetMorphingPrefixW(track_, 4, W(u"x")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track_, -1, W(u"x")), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixW(track_, 0, nullptr), SORLIB_OK);
  EXPECT_EQ(SorLibSetMorphingPrefixA(track_, 0, nullptr), SORLIB_OK);
  for (int32_t index = 0; index < 4; ++index) EXPECT_EQ(Affix(index), texts[index]);
  EXPECT_EQ(Affix(4), u"#");

  // A text longer than 7 units is cut; a short buffer gets what fits.
  SorLibSetMorphingPrefixW(track_, 1, W(u"ABCDEFGHIJ"));
  EXPECT_EQ(Affix(1), u"ABCDEFG");
  char16_t small[3] = {};
  SorLibGetMorphingPrefixW(track_, 1, reinterpret_cast<SorLibChar *>(small), 3);
  EXPECT_EQ(std::u16string(small), u"AB");

  // The 8-bit forms.
  EXPECT_EQ(SorLibSetMorphingPrefixA(track_, 2, "soft"), SORLIB_OK);
  EXPECT_EQ(Affix(2), u"soft");
  char out[8] = "#";
  EXPECT_EQ(SorLibGetMorphingPrefixA(track_, 2, out, 8), SORLIB_OK);
  EXPECT_STREQ(out, "soft");
  EXPECT_EQ(SorLibGetMorphingPrefixA(track_, 2, out, 3), SORLIB_OK);
  EXPECT_STREQ(out, "so");
  std::strcpy(out, "#");
  EXPECT_EQ(SorLibGetMorphingPrefixA(track_, 4, out, 8), SORLIB_OK);
  EXPECT_STREQ(out, "#");
}

TEST_F(ConversionApi, AffixesTakeEffectAtTheNextConversion) {
  // A bank only in slot 0; a suffix for slot 1 lets slot 1 sing it in another colour.
  VoiceBank *bank = static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)));
  bank->aliasCount = 2;
  bank->aliases = static_cast<AliasEntry *>(std::calloc(2, sizeof(AliasEntry)));
  std::u16string(u"- あ").copy(bank->aliases[0].alias, 31);
  std::u16string(u"- あ強").copy(bank->aliases[1].alias, 31);
  track_->voice[0] = bank;  // the project frees it
  AddNote(u"あ");
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  EXPECT_EQ(track_->score->notes[0].aliasIndex[0], 0);
  EXPECT_EQ(track_->score->notes[0].aliasIndex[1], -1);

  SorLibSetMorphingPrefixW(track_, SORLIB_AFFIX_SUFFIX1, W(u"強"));
  EXPECT_EQ(track_->score->notes[0].aliasIndex[1], -1);
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);
  EXPECT_EQ(track_->score->notes[0].aliasIndex[0], 0);
  EXPECT_EQ(track_->score->notes[0].aliasIndex[1], 1);
}

// Whole score files: the realistic UST and USTX fixtures loaded with the bank they name
// (a small one made on disk), then converted. The expected values below are
// worked out from the files by hand.
class WholeFile : public ConversionApi {
 protected:
  void SetUp() override {
    ConversionApi::SetUp();
    // The folder the fixtures name: %VOICE% followed by the singer.
    const std::string folder = dir_.file("重音テト");
    MakeDirs(folder);
    std::string oto;
    const char *aliases[] = {"- さ", "さ", "く", "- らH", "- ら", "a あ", "- さS", "a く1P", "a く1", "u らL", "u ら"};
    for (const char *alias : aliases) oto += sorane::U16ToCp932(sorane::Utf8ToU16(std::string("s.wav=") + alias + ",0,0,0,0,0")) + "\r\n";
    WriteBytes(folder + "/oto.ini", oto);
    WriteBytes(folder + "/prefix.map", "G4\t\tH\r\nD4\t\tL\r\n");
    WriteBytes(folder + "/character.yaml",
               "subbanks:\n"
               "- color: \"\"\n  prefix: \"\"\n  suffix: \"\"\n  tone_ranges:\n  - C1-B7\n"
               "- color: soft\n  prefix: \"\"\n  suffix: S\n  tone_ranges:\n  - C1-B7\n"
               "- color: power\n  prefix: \"\"\n  suffix: P\n  tone_ranges:\n  - C1-B7\n");
  }

  // Loads the score and, through the voice directory it names, the bank into slot 0.
  void Load(const char *name) {
    const std::u16string path = sorane::Utf8ToU16(std::string(SORANE_SOURCE_DIR "/tests/data/score/") + name);
    const std::u16string root = sorane::Utf8ToU16(dir_.path());
    ASSERT_EQ(SorLibLoadUstFileW(project_, 0, W(path.c_str()), W(root.c_str())), SORLIB_OK);
    ASSERT_NE(track_->voice[0], nullptr);
    ASSERT_EQ(track_->voice[0]->aliasCount, 11);
  }

  int32_t Pitch(int32_t frame) { return track_->score->frames[frame].pitchCents; }
  double Gain(int32_t frame) { return track_->score->frames[frame].gain; }
  const ScoreNote &Note(int32_t i) { return track_->score->notes[i]; }

  TempDir dir_;
};

TEST_F(WholeFile, UstWithPointsAndVibrato) {
  // Notes: さ 67 (0.5 s + 0.5 s; points flat at 6700 from 40 ms early; vibrato 65 %,
  // 180 ms, 35 cents from 0.675 s), く 69 (1.0 s + 1.0 s; pitch list), rest, ら 67 at
  // 150 bpm (2.25 s + 0.6 s; one flat segment from 35 ms early), あ 64 (2.85 s + 0.4 s).
  // Global flags B60; さ adds g-5, あ has B20g5.
  Load("realistic.ust");
  ASSERT_EQ(track_->score->noteCount, 4);
  SorLibSetMorphingPrefixW(track_, SORLIB_AFFIX_SUFFIX1, W(u"S"));
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);

  ASSERT_EQ(track_->score->frameCount, 731);  // 3.25 s + one beat at 150 bpm = 3.65 s
  const std::pair<int32_t, int32_t> pitches[] = {
      {91, 0},     {92, 6700},  {99, 6700},  {135, 6700}, {150, 6717}, {162, 6665},
      {180, 6735}, {198, 6695}, {200, 6900}, {399, 6900}, {400, 6900}, {401, 0},
      {442, 0},    {443, 6700}, {569, 6700}, {570, 6400}, {650, 6400}, {651, 0},
  };
  for (auto [frame, cents] : pitches) EXPECT_EQ(Pitch(frame), cents) << frame;
  EXPECT_DOUBLE_EQ(track_->score->frames[150].breathiness, 0.2);
  EXPECT_EQ(track_->score->frames[150].gender, 100);
  EXPECT_DOUBLE_EQ(track_->score->frames[600].breathiness, -0.6);
  EXPECT_EQ(track_->score->frames[600].gender, -100);
  for (int32_t k = 0; k < 731; ++k) ASSERT_EQ(Gain(k), 1.0) << k;

  // Slot 1 has no bank but its own suffix S, so it sings the bank of slot 0.
  struct Expect {
    const char16_t *alias;
    int32_t slot0, slot1;
  };
  const Expect expected[] = {
      {u"- さ", 0, 6},  // G4 maps to a suffix H that no alias has
      {u"く", 2, 2},    // "a く" exists in neither form: both slots sing the plain lyric
      {u"- ら", 3, 3},  // "- らH" through the map; slot 1 falls back to the text without S
      {u"a あ", 5, 5},
  };
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::u16string(Note(i).alias), expected[i].alias) << i;
    EXPECT_EQ(SorLibGetAliasNum(track_, i, 0), expected[i].slot0) << i;
    EXPECT_EQ(SorLibGetAliasNum(track_, i, 1), expected[i].slot1) << i;
  }

  // Without option bit 0 the notes sing their pitch lists instead: く's list 0, 0, 5,
  // 10, 15, 20 from 30 ms early, and no vibrato.
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 0), SORLIB_OK);
  const std::pair<int32_t, int32_t> listPitches[] = {
      {92, 0}, {162, 6700}, {180, 6700}, {193, 6700}, {194, 6900}, {196, 6904}, {197, 6909}, {198, 6914}, {200, 6900},
  };
  for (auto [frame, cents] : listPitches) EXPECT_EQ(Pitch(frame), cents) << frame;
}

TEST_F(WholeFile, UstxWithTempoMapExpressionsAndColours) {
  // Voice part at tick 1920: the tempo points move to 0 (120 bpm) and 1920 (150 bpm,
  // 2.0 s). Notes: さ 60 (0 s + 0.5 s), く 62 (0.5 s + 1.0 s; a straight rise from
  // 6000 40 ms early, vibrato 50 %, 180 ms, 35 cents from 1.0 s; alt 1, colour 2), ら 64
  // (1.5 s + 0.9 s; a slow-end rise from 6200 30 ms early; vibrato; tone shift -1), あ 62
  // (2.4 s + 0.4 s). Curves: dyn 0 / -20 / 10 at ticks 0 / 960 / 1920 with lines between
  // them and 10 held after, pitd 10, 20, 10 at ticks 485 .. 495.
  Load("realistic.ustx");
  ASSERT_EQ(track_->score->noteCount, 4);
  ASSERT_EQ(SorLibConvertVoiceTrack(track_, 1), SORLIB_OK);

  ASSERT_EQ(track_->score->frameCount, 641);  // 2.8 s + one beat at 150 bpm
  const std::pair<int32_t, int32_t> pitches[] = {
      {0, 6000},   {91, 6000},  {101, 6200}, {102, 6210}, {103, 6220}, {104, 6210}, {105, 6200},
      {227, 6165}, {245, 6235}, {280, 6234}, {293, 6194}, {297, 6276}, {300, 6341}, {303, 6384},
      {440, 6418}, {450, 6385}, {470, 6415}, {480, 6200}, {560, 6200}, {561, 0},
  };
  for (auto [frame, cents] : pitches) EXPECT_EQ(Pitch(frame), cents) << frame;
  const std::pair<int32_t, double> gains[] = {
      {0, 1.0},   {100, std::pow(10.0, -0.05)}, {200, std::pow(10.0, -0.1)},
      {300, std::pow(10.0, -0.025)}, {400, std::pow(10.0, 0.05)}, {560, std::pow(10.0, 0.05)},
  };
  for (auto [frame, gain] : gains) EXPECT_DOUBLE_EQ(Gain(frame), gain) << frame;
  // voic and mrpc samples hold 100 where no curve says otherwise.
  EXPECT_DOUBLE_EQ(track_->score->frames[10].devoicing, 0.0);
  EXPECT_DOUBLE_EQ(track_->score->frames[10].morph, 1.0);

  struct Expect {
    const char16_t *alias;
    int32_t slot0, slot1;
  };
  const Expect expected[] = {
      {u"- さ", 0, -1},  // slot 1 has no bank and the affixes are equal
      {u"a く", 8, 7},   // alt 1; colour 2 sends slot 1 to subbank power (suffix P)
      {u"u ら", 9, -1},  // lowest semitone 63 (6341 cents at its start), shifted to D4: suffix L
      {u"a あ", 5, -1},
  };
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::u16string(Note(i).alias), expected[i].alias) << i;
    EXPECT_EQ(SorLibGetAliasNum(track_, i, 0), expected[i].slot0) << i;
    EXPECT_EQ(SorLibGetAliasNum(track_, i, 1), expected[i].slot1) << i;
  }
}

}  // namespace
