// `sorane render` of a whole project — two scores and an accompaniment WAV, each with
// its own mixer settings (some in exponent notation) — writes what the library sings for the same project set up
// through its own calls, to within the export's one-LSB dither.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

const std::string kSorane = SORANE_CLI_PATH;

std::u16string Wide(const std::string &path) { return sorane::PathFromNative(path); }

TEST(CliProject, RenderMatchesTheLibrary) {
  testsupport::TempDir dir;
  testsupport::CopyTree(std::string(SORANE_SOURCE_DIR) + "/demo/voice", dir.file("voice"));
  const std::string song = testsupport::ReadBytes(std::string(SORANE_SOURCE_DIR) + "/demo/song/demo.ust");
  testsupport::WriteBytes(dir.file("a.ust"), song);
  testsupport::WriteBytes(dir.file("b.ust"), song);
  std::vector<int16_t> tone(2 * 44100);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 330 * (i / 2) / 44100.0));
  testsupport::WriteBytes(dir.file("tone.wav"), testsupport::Wav16(tone, 2));

  ASSERT_EQ(testsupport::RunProgram({kSorane, "render", dir.file("a.ust"), "--volume", "8e-1", "--pan", "-0.3", "--track",
                                      "2", dir.file("b.ust"), "--volume", "0.5", "--pan", "0.6", "--offset", "5E-1", "--wav",
                                      dir.file("tone.wav"), "--volume", "0.3", "--offset", "22050f", "--voice-root",
                                      dir.file("voice"), "-o", dir.file("mix.wav")}),
            0);

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  const std::u16string root = Wide(dir.file("voice"));
  ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(Wide(dir.file("a.ust")).c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibLoadUstFileW(project, 2, testsupport::Lib(Wide(dir.file("b.ust")).c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
  for (int32_t track : {0, 2}) ASSERT_EQ(_SorLibConvertVoiceTrack(project, track, 1), SORLIB_OK);
  ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(Wide(dir.file("tone.wav")).c_str())), SORLIB_OK);
  SorLibSetVoiceTrackPrm(project, 0, SORLIB_TRACKPRM_VOLUME, 0.8);
  SorLibSetVoiceTrackPrm(project, 0, SORLIB_TRACKPRM_PAN, -0.3);
  SorLibSetVoiceTrackPrm(project, 2, SORLIB_TRACKPRM_VOLUME, 0.5);
  SorLibSetVoiceTrackPrm(project, 2, SORLIB_TRACKPRM_PAN, 0.6);
  SorLibSetVoiceTrackPrm(project, 2, SORLIB_TRACKPRM_OFFSET, 22050);
  SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_VOLUME, 0.3);
  SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 22050);
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  uint32_t frames = 0;
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &frames), SORLIB_OK);
  std::vector<double> expected(2 * static_cast<size_t>(frames));
  ASSERT_EQ(SorLibSynthesize(project, 0, static_cast<int32_t>(frames), expected.data()), SORLIB_OK);
  // The command's progress display leaves the library's bytes as they are.
  ASSERT_EQ(SorLibExportWaveFileW(project, testsupport::Lib(Wide(dir.file("library.wav")).c_str()), 16, 2), SORLIB_OK);
  SorLibDeleteProject(project);

  const std::string wav = testsupport::ReadBytes(dir.file("mix.wav"));
  EXPECT_TRUE(wav == testsupport::ReadBytes(dir.file("library.wav")));
  ASSERT_EQ(wav.size(), 44 + 4 * static_cast<size_t>(frames));
  size_t off = 0, loud = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int16_t got = static_cast<int16_t>(static_cast<uint8_t>(wav[44 + 2 * i]) | static_cast<uint8_t>(wav[45 + 2 * i]) << 8);
    const double want = std::clamp(expected[i] * 32768.0, -32768.0, 32767.0);
    if (std::fabs(got - want) > 1.0 + 1e-9) ++off;
    if (std::fabs(want) > 1000) ++loud;
  }
  EXPECT_EQ(off, 0u);
  EXPECT_GT(loud, expected.size() / 10);  // the mix is not silence
}

}  // namespace
