// `sorane render` of a whole project — two scores and an accompaniment WAV, each with
// its own mixer settings (some in exponent notation) — writes what the library sings for the same project set up
// through its own calls, to within the export's one-LSB dither. A .ustx sings every voice
// track it has with the file's mix under the command line's, and the notes' dynamics are
// sung unless --classic leaves them out.
#include <gtest/gtest.h>

#include <algorithm>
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

struct UstxTrack {
  double volumeDb = 0, pan = 0;
  bool mute = false;
};
struct UstxPart {
  int track, position;
  std::vector<std::string> lyrics;  // a 480-tick note each, from C4 up
};

// A .ustx of the demo bank's singer.
std::string Ustx(const std::vector<UstxTrack> &tracks, const std::vector<UstxPart> &parts) {
  std::string text = "name: t\nustx_version: 0.6\nresolution: 480\nbpm: 120\ntempos:\n- position: 0\n  bpm: 120\ntracks:\n";
  for (const UstxTrack &t : tracks)
    text += "- singer: sorane_demo\n  mute: " + std::string(t.mute ? "true" : "false") +
            "\n  solo: false\n  volume: " + std::to_string(t.volumeDb) + "\n  pan: " + std::to_string(t.pan) + "\n";
  text += "voice_parts:\n";
  for (const UstxPart &p : parts) {
    text += "- duration: " + std::to_string(480 * p.lyrics.size()) + "\n  track_no: " + std::to_string(p.track) +
            "\n  position: " + std::to_string(p.position) + "\n  notes:\n";
    for (size_t k = 0; k < p.lyrics.size(); ++k)
      text += "  - position: " + std::to_string(480 * k) + "\n    duration: 480\n    tone: " + std::to_string(60 + k) +
              "\n    lyric: " + p.lyrics[k] + "\n";
    text += "  curves: []\n";
  }
  return text;
}

// The frames of a 16-bit stereo WAV file the command wrote, and their RMS level.
std::vector<int16_t> Samples(const std::string &path) {
  const std::string wav = testsupport::ReadBytes(path);
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(wav[i]) | static_cast<uint8_t>(wav[i + 1]) << 8));
  return out;
}
double Rms(const std::vector<int16_t> &x) {
  double sum = 0;
  for (int16_t v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / x.size());
}

// The library's own export of a project set up by `setUp`, into `out`.
template <class SetUp>
void LibraryExport(const std::string &out, SetUp &&setUp) {
  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  setUp(project);
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibExportWaveFileW(project, testsupport::Lib(Wide(out).c_str()), 16, 2), SORLIB_OK);
  SorLibDeleteProject(project);
}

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

// Every voice track of a .ustx on a project track of its own, each with the file's
// volume, pan and mute and the command line's --volume and --pan on top; a file of one
// track sings as the plain loading always did.
TEST(CliProject, UstxSingsEveryVoiceTrackWithItsMix) {
  testsupport::TempDir dir;
  testsupport::CopyTree(std::string(SORANE_SOURCE_DIR) + "/demo/voice", dir.file("voice"));
  const std::vector<std::string> lyrics = {"あ", "か", "さ", "な"};
  testsupport::WriteBytes(dir.file("two.ustx"), Ustx({{0, 0, false}, {-6, 50, false}, {0, 0, true}},
                                                     {{0, 0, lyrics}, {1, 960, {"の", "ま"}}, {2, 0, lyrics}}));
  testsupport::WriteBytes(dir.file("one.ustx"), Ustx({{0, 0, false}}, {{0, 0, lyrics}, {0, 2400, lyrics}}));
  const std::u16string root = Wide(dir.file("voice"));

  ASSERT_EQ(testsupport::RunProgram({kSorane, "render", dir.file("two.ustx"), "--volume", "0.5", "--pan", "0.75",
                                      "--voice-root", dir.file("voice"), "-o", dir.file("two.wav")}),
            0);
  LibraryExport(dir.file("two-library.wav"), [&](SorLibProject project) {
    for (int32_t t = 0; t < 3; ++t) {
      ASSERT_EQ(SorLibLoadUstxTrackW(project, t, testsupport::Lib(Wide(dir.file("two.ustx")).c_str()),
                                     testsupport::Lib(root.c_str()), t),
                SORLIB_OK);
      ASSERT_EQ(_SorLibConvertVoiceTrack(project, t, SORLIB_CONVERT_PITCH_POINTS | SORLIB_CONVERT_NOTE_DYNAMICS),
                SORLIB_OK);
    }
    const double fileVolume[] = {1, std::pow(10, -6 / 20.0), 1}, filePan[] = {0, 0.5, 0};
    for (int32_t t = 0; t < 3; ++t) {
      SorLibSetVoiceTrackPrm(project, t, SORLIB_TRACKPRM_VOLUME, 0.5 * fileVolume[t]);
      SorLibSetVoiceTrackPrm(project, t, SORLIB_TRACKPRM_PAN, std::min(1.0, filePan[t] + 0.75));
    }
  });
  EXPECT_TRUE(testsupport::ReadBytes(dir.file("two.wav")) == testsupport::ReadBytes(dir.file("two-library.wav")));
  EXPECT_GT(Rms(Samples(dir.file("two.wav"))), 500);  // the muted track is the file's, not the whole song

  ASSERT_EQ(testsupport::RunProgram({kSorane, "render", dir.file("one.ustx"), "--voice-root", dir.file("voice"), "-o",
                                      dir.file("one.wav")}),
            0);
  LibraryExport(dir.file("one-library.wav"), [&](SorLibProject project) {
    ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(Wide(dir.file("one.ustx")).c_str()),
                                 testsupport::Lib(root.c_str())),
              SORLIB_OK);
    ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, SORLIB_CONVERT_PITCH_POINTS), SORLIB_OK);
  });
  EXPECT_TRUE(testsupport::ReadBytes(dir.file("one.wav")) == testsupport::ReadBytes(dir.file("one-library.wav")));
}

// UTAU's note dynamics are sung by default: Intensity=50 is 6 dB below --classic, and a
// score with only the neutral values (the demo song) renders the same either way.
TEST(CliProject, NoteDynamicsByDefaultAndClassicLeavesThemOut) {
  testsupport::TempDir dir;
  testsupport::CopyTree(std::string(SORANE_SOURCE_DIR) + "/demo/voice", dir.file("voice"));
  std::string song = testsupport::ReadBytes(std::string(SORANE_SOURCE_DIR) + "/demo/song/demo.ust");
  testsupport::WriteBytes(dir.file("demo.ust"), song);
  for (size_t at = 0; (at = song.find("Intensity=100", at)) != std::string::npos;) song.replace(at, 13, "Intensity=50");
  testsupport::WriteBytes(dir.file("half.ust"), song);
  auto render = [&](const std::string &score, const std::string &out, bool classic) {
    std::vector<std::string> args = {kSorane, "render", dir.file(score), "--voice-root", dir.file("voice"), "-o",
                                     dir.file(out)};
    if (classic) args.push_back("--classic");
    ASSERT_EQ(testsupport::RunProgram(args), 0);
  };
  render("half.ust", "half.wav", false);
  render("half.ust", "half-classic.wav", true);
  const double db = 20 * std::log10(Rms(Samples(dir.file("half.wav"))) / Rms(Samples(dir.file("half-classic.wav"))));
  EXPECT_NEAR(db, -6.02, 0.5);

  render("demo.ust", "demo.wav", false);
  render("demo.ust", "demo-classic.wav", true);
  EXPECT_TRUE(testsupport::ReadBytes(dir.file("demo.wav")) == testsupport::ReadBytes(dir.file("demo-classic.wav")));
}

}  // namespace
