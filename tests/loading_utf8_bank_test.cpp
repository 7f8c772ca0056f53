// A VCV bank as current tools save it: oto.ini in UTF-8 with no charset line, kana in
// its aliases and in its sample names. Every note of a song must find its sample and
// sing, as it does with the same bank saved in code page 932.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// The same three-note song in CP932 with CR LF, as UTAU saves it: さ か な.
std::string Song() {
  std::string ust = "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nTracks=1\r\n"
                    "VoiceDir=%VOICE%vcv\r\n";
  const char *lyrics[] = {"\xe3\x81\x95", "\xe3\x81\x8b", "\xe3\x81\xaa"};
  for (int k = 0; k < 3; ++k)
    ust += "[#000" + std::to_string(k) + "]\r\nLength=480\r\nLyric=" +
           sorane::U16ToCp932(sorane::Utf8ToU16(lyrics[k])) + "\r\nNoteNum=60\r\nIntensity=100\r\n";
  return ust + "[#TRACKEND]\r\n";
}

class Utf8Bank : public ::testing::TestWithParam<bool> {};

TEST_P(Utf8Bank, EveryNoteSings) {
  const bool utf8 = GetParam();
  testsupport::TempDir dir;
  const std::string bank = dir.file("voices/vcv");
  testsupport::MakeDirs(bank);
  const std::string sample = "_\xe3\x81\x95\xe3\x81\x8b\xe3\x81\xaa.wav";  // _さかな.wav
  testsupport::WriteBytes(bank + "/" + sample, testsupport::VibratoTakeWav(2.0, 262.0, 0.05));
  std::string oto = sample + "=- \xe3\x81\x95,50,100,-400,60,30\n" +   // - さ
                    sample + "=a \xe3\x81\x8b,600,100,-400,60,30\n" +   // a か
                    sample + "=a \xe3\x81\xaa,1200,100,-400,60,30\n";   // a な
  testsupport::WriteBytes(bank + "/oto.ini", utf8 ? oto : sorane::U16ToCp932(sorane::Utf8ToU16(oto)));
  testsupport::WriteBytes(dir.file("song.ust"), Song());

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  const std::u16string song = sorane::PathFromNative(dir.file("song.ust"));
  const std::u16string root = sorane::PathFromNative(dir.file("voices"));
  ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
  ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, 0), SORLIB_OK);
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
  ASSERT_EQ(SorLibGetNoteMax(track), 3);
  for (int32_t note = 0; note < 3; ++note) EXPECT_EQ(SorLibGetAliasNum(track, note, 0), note) << "note " << note;

  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  EXPECT_TRUE(testsupport::FileExists(bank + "/" + sample + ".orv"));

  // Each note's middle (0.25 s per beat at 120 bpm: 0.5 s a note) is heard.
  std::vector<double> out(2 * 44100 * 2);
  ASSERT_EQ(SorLibSynthesize(project, 0, 44100 * 2, out.data()), SORLIB_OK);
  for (int32_t note = 0; note < 3; ++note) {
    double energy = 0;
    const int32_t from = static_cast<int32_t>((0.5 * note + 0.15) * 44100), to = from + 8820;
    for (int32_t i = from; i < to; ++i) energy += out[2 * i] * out[2 * i];
    EXPECT_GT(std::sqrt(energy / (to - from)), 1e-3) << "note " << note;
  }
  SorLibDeleteProject(project);
}

INSTANTIATE_TEST_SUITE_P(OtoEncodings, Utf8Bank, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "Utf8" : "CodePage932"; });

}  // namespace
