// A song as a Japanese user keeps it: the score and the bank's oto.ini in code page 932,
// the voice folder, the bank, the sample and the score named in kana and kanji, and the
// mix exported under a Japanese name. Every name must reach the file system intact.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// Takes one song through the library's C interface, from files on disk to an exported mix, with
// Japanese text in the paths and in the contents. The test writes a bank and a score, loads and
// converts them, has the bank's .orv file created and exports the wave. File contents pass through
// code page 932, while paths start as UTF-8 and reach the library as UTF-16. Folder listings
// compared as whole sets then show a name that was garbled or a file that should not be there, and
// the samples show that the note sounds.
std::string Cp932(const std::string &utf8) { return sorane::U16ToCp932(sorane::Utf8ToU16(utf8)); }

// Lists one folder without its sub-folders. The set makes the order of the directory walk
// irrelevant, and u8string gives UTF-8 on each platform; its char8_t units are copied into a plain
// string for comparison.
std::set<std::string> Names(const std::string &folder) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(testsupport::NativePath(folder))) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace(name.begin(), name.end());
  }
  return names;
}

TEST(JapaneseNames, Cp932SongAndBankInJapaneseFoldersExportToAJapaneseName) {
  testsupport::TempDir dir;
  const std::string root = dir.file("\xe6\xad\x8c\xe5\xa3\xb0");                  // 歌声
  const std::string bank = root + "/\xe3\x81\x86\xe3\x81\x9f";                     // うた
  const std::string sample = "\xe3\x81\x82\xe5\xa3\xb0.wav";                       // あ声.wav
  const std::string score = dir.file("\xe6\x9b\xb2.ust");                          // 曲.ust
  const std::string output = dir.file("\xe5\x87\xba\xe5\x8a\x9b.wav");             // 出力.wav
  testsupport::MakeDirs(bank);
  testsupport::WriteBytes(bank + "/" + sample, testsupport::VibratoTakeWav(1.5, 220.0, 0.05));
  // The sample name inside the oto.ini is in code page 932 while the file on disk was created from
  // UTF-8, so the bank matches them only if both decode to the same characters.
  testsupport::WriteBytes(bank + "/oto.ini", Cp932(sample + "=\xe3\x81\x82,50,100,-600,60,30\r\n"));  // あ
  testsupport::WriteBytes(score, Cp932("[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\n"
                                       "VoiceDir=%VOICE%\xe3\x81\x86\xe3\x81\x9f\r\n"
                                       "[#0000]\r\nLength=960\r\nLyric=\xe3\x81\x82\r\nNoteNum=57\r\n"
                                       "[#TRACKEND]\r\n"));

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  const std::u16string scoreW = sorane::PathFromNative(score), rootW = sorane::PathFromNative(root);
  ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(scoreW.c_str()), testsupport::Lib(rootW.c_str())),
            SORLIB_OK);
  SorLibChar voice[260] = {};
  ASSERT_EQ(SorLibGetVoiceW(project, 0, 0, voice, 260), SORLIB_OK);
  EXPECT_EQ(sorane::U16ToUtf8(testsupport::U16(voice)), testsupport::Sys(bank));
  ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, 0), SORLIB_OK);
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
  ASSERT_EQ(SorLibGetNoteMax(track), 1);
  EXPECT_EQ(SorLibGetAliasNum(track, 0, 0), 0);
  SorLibChar lyric[8] = {};
  ASSERT_EQ(SorLibGetNoteLyricW(track, 0, lyric, 8), SORLIB_OK);
  EXPECT_EQ(sorane::U16ToUtf8(testsupport::U16(lyric)), "\xe3\x81\x82");

  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  // Listed only after the wait, when the .orv file is complete. It takes the full sample name,
  // extension included.
  EXPECT_EQ(Names(bank), (std::set<std::string>{"oto.ini", sample, sample + ".orv"}));

  const std::u16string outputW = sorane::PathFromNative(output);
  ASSERT_EQ(SorLibExportWaveFileW(project, testsupport::Lib(outputW.c_str()), 16, 2), SORLIB_OK);
  SorLibDeleteProject(project);

  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"\xe6\xad\x8c\xe5\xa3\xb0", "\xe6\x9b\xb2.ust",
                                                       "\xe5\x87\xba\xe5\x8a\x9b.wav"}));
  const std::string wav = testsupport::ReadBytes(output);
  // The 44-byte header is followed by frames of 4 bytes, two channels of 16 bits. At 44100 frames
  // per second this asks for more than one second, the length of 960 ticks at 120 bpm.
  ASSERT_GT(wav.size(), 44u + 4 * 44100);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The note (0.5 s from the start at 120 bpm) is heard in the file.
  int peak = 0;
  // Reads the first channel of frames 22050 to 44099. The bytes are joined as unsigned, low byte
  // first, and then read as signed: 18 FC gives 0xFC18, which is -1000. Without the unsigned casts
  // a low byte above 7F would spread its sign over the high one.
  for (size_t at = 44 + 4 * 22050; at + 1 < 44 + 4 * 44100 && at + 1 < wav.size(); at += 4) {
    const int v = static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | static_cast<uint8_t>(wav[at + 1]) << 8);
    peak = std::max(peak, v < 0 ? -v : v);
  }
  EXPECT_GT(peak, 300);
}

}  // namespace
