// The files a project is read from, as the library lists them, and the export that
// refuses to take the place of any of them, by the file's identity rather than its name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "audio/wave_writer.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Lib;
using testsupport::Sys;

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }

int g_blocks = 0;
void CountBlock(Project *, int32_t, int32_t) { ++g_blocks; }

// A bank with a sub-folder, both kinds of prefix map and a character.yaml; a score that
// sings from it; and an accompaniment.
class Inputs : public ::testing::Test {
 protected:
  void SetUp() override {
    bank = dir.file("voice/uta");
    testsupport::MakeDirs(bank + "/sub");
    testsupport::MakeDirs(bank + "/prefix");
    const std::string wav = testsupport::Wav16(std::vector<int16_t>(4410, 100), 1);
    testsupport::WriteBytes(bank + "/a.wav", wav);
    testsupport::WriteBytes(bank + "/sub/i.wav", wav);
    testsupport::WriteBytes(bank + "/oto.ini", "a.wav=a,0,0,0,0,0\r\n");
    testsupport::WriteBytes(bank + "/sub/oto.ini", "i.wav=i,0,0,0,0,0\r\n");
    testsupport::WriteBytes(bank + "/prefix.map", "C4\t\t\r\n");
    testsupport::WriteBytes(bank + "/prefix/soft.map", "C4\t\t\r\n");
    testsupport::WriteBytes(bank + "/character.yaml", "name: uta\n");
    score = dir.file("song.ust");
    testsupport::WriteBytes(score, "[#SETTING]\r\nTempo=120\r\nVoiceDir=%VOICE%uta\r\n[#0000]\r\nLength=480\r\n"
                                   "Lyric=a\r\nNoteNum=60\r\n[#TRACKEND]\r\n");
    backing = dir.file("backing.wav");
    testsupport::WriteBytes(backing, testsupport::Wav16(std::vector<int16_t>(4410, 0), 2));
    ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
    ASSERT_EQ(SorLibLoadUstFileW(project, 1, Lib(U16(score).c_str()), Lib(U16(dir.file("voice")).c_str())),
              SORLIB_OK);
    ASSERT_EQ(SorLibLoadWaveFileW(project, 2, Lib(U16(backing).c_str())), SORLIB_OK);
  }
  void TearDown() override {
    g_renderBlockObserver = nullptr;
    SorLibDeleteProject(project);
  }

  std::vector<std::pair<int32_t, std::string>> List() {
    std::vector<std::pair<int32_t, std::string>> inputs;
    SorLibChar path[1024];
    int32_t kind = -1;
    for (int32_t i = 0; SorLibGetProjectInputW(project, i, &kind, path, 1024) == SORLIB_OK; ++i)
      inputs.emplace_back(kind, sorane::U16ToUtf8(testsupport::U16(path)));
    return inputs;
  }

  testsupport::TempDir dir;
  std::string bank, score, backing;
  SorLibProject project = nullptr;
};

TEST_F(Inputs, EveryFileTheSongIsReadFromIsListed) {
  const std::string root = Sys(bank + "/");  // the bank folder as resolved: this system's separators
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {SORLIB_INPUT_SCORE, score},
      {SORLIB_INPUT_BANK_FILE, root + "character.yaml"},
      {SORLIB_INPUT_BANK_FILE, root + "oto.ini"},
      {SORLIB_INPUT_BANK_FILE, root + "prefix.map"},
      {SORLIB_INPUT_BANK_FILE, root + Sys("prefix/soft.map")},
      {SORLIB_INPUT_BANK_FILE, root + Sys("sub/oto.ini")},
      {SORLIB_INPUT_SAMPLE, root + "a.wav"},
      {SORLIB_INPUT_ANALYSIS, root + "a.wav.orv"},
      {SORLIB_INPUT_SAMPLE, root + Sys("sub/i.wav")},
      {SORLIB_INPUT_ANALYSIS, root + Sys("sub/i.wav.orv")},
      {SORLIB_INPUT_ACCOMPANIMENT, backing},
  };
  auto listed = List();
  // Name order of the folder walk: sorted here, since listings differ between systems.
  std::sort(listed.begin() + 1, listed.begin() + 6);
  EXPECT_EQ(listed, expected);

  SorLibChar path[8];
  EXPECT_EQ(SorLibGetProjectInputW(project, 11, nullptr, path, 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectInputW(project, -1, nullptr, path, 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectInputW(project, 0, nullptr, path, 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectInputW(nullptr, 0, nullptr, path, 8), SORLIB_ERR_INVALID_ARG);
  ASSERT_EQ(SorLibGetProjectInputW(project, 0, nullptr, path, 8), SORLIB_OK);  // cut to fit
  EXPECT_EQ(sorane::U16ToUtf8(testsupport::U16(path)), score.substr(0, 7));

  // Unloading takes a track's files off the list.
  ASSERT_EQ(SorLibUnloadUstFile(project, 1), SORLIB_OK);
  EXPECT_EQ(List(), (std::vector<std::pair<int32_t, std::string>>{{SORLIB_INPUT_ACCOMPANIMENT, backing}}));
}

// Each input refused as the export's output, by another spelling or a link as well;
// nothing is rendered and the file is as it was. A new name is exported.
TEST_F(Inputs, ExportNeverReplacesAnInput) {
  std::vector<std::string> refused = {score, backing, bank + "/oto.ini", bank + "/sub/oto.ini", bank + "/prefix.map",
                                      bank + "/prefix/soft.map", bank + "/character.yaml", bank + "/sub/i.wav",
                                      bank + "/sub/../a.wav"};
  std::error_code ec;
  fs::create_symlink(testsupport::NativePath(bank + "/a.wav"), testsupport::NativePath(dir.file("link.wav")), ec);
  if (!ec) refused.push_back(dir.file("link.wav"));
  g_renderBlockObserver = CountBlock;
  for (const std::string &path : refused) {
    SCOPED_TRACE(path);
    const std::string before = testsupport::ReadBytes(path);
    g_blocks = 0;
    int32_t index = -1;
    EXPECT_EQ(SorLibFindProjectInputW(project, Lib(U16(path).c_str()), &index), SORLIB_ERR_EXPORT_IS_INPUT);
    EXPECT_GE(index, 0);
    EXPECT_EQ(SorLibExportWaveFileW(project, Lib(U16(path).c_str()), 16, 2), SORLIB_ERR_EXPORT_IS_INPUT);
    EXPECT_EQ(g_blocks, 0);
    EXPECT_EQ(testsupport::ReadBytes(path), before);
  }
  int32_t index = 7;
  EXPECT_EQ(SorLibFindProjectInputW(project, Lib(U16(dir.file("new.wav")).c_str()), &index), SORLIB_OK);
  EXPECT_EQ(index, 7);
  EXPECT_EQ(SorLibFindProjectInputW(nullptr, Lib(U16(score).c_str()), &index), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibFindProjectInputW(project, nullptr, &index), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibExportWaveFileW(project, Lib(U16(dir.file("new.wav")).c_str()), 16, 2), SORLIB_OK);
  EXPECT_GT(g_blocks, 0);
  // Once written, an output that is no input may be written again.
  EXPECT_EQ(SorLibExportWaveFileW(project, Lib(U16(dir.file("new.wav")).c_str()), 16, 2), SORLIB_OK);
}

}  // namespace
