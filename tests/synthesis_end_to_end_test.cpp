// A whole song through the public interface: a small voice bank of synthetic vowels,
// analysed by the real analysis, a score loaded from a UST file, converted and rendered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "synthesis/synth_context.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// A vowel: a pulse train at f0 through three resonators, one second, 16-bit mono.
std::string vowelWave(double f0, const double (&formants)[3]) {
  const int32_t n = 44100;
  std::vector<double> x(n, 0.0);
  double phase = 0;
  for (int32_t i = 0; i < n; ++i) {
    phase += f0 / 44100.0;
    if (phase >= 1.0) {
      phase -= 1.0;
      x[i] = 1.0;
    }
  }
  for (double f : formants) {
    const double r = std::exp(-3.14159265358979 * 100.0 / 44100.0);  // 100 Hz bandwidth
    const double c = 2 * r * std::cos(2 * 3.14159265358979 * f / 44100.0);
    double y1 = 0, y2 = 0;
    for (int32_t i = 0; i < n; ++i) {
      double y = x[i] + c * y1 - r * r * y2;
      y2 = y1;
      y1 = y;
      x[i] = y;
    }
  }
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  std::vector<int16_t> samples;
  for (double v : x) samples.push_back(static_cast<int16_t>(std::lround(v / peak * 16000)));
  return testsupport::Wav16(samples, 1);
}

struct Song : ::testing::Test {
  testsupport::TempDir dir;
  SorLibProject project = nullptr;
  static constexpr int32_t kFrames = 4 * 44100;

  void SetUp() override {
    const std::string bank = dir.file("voices/vowels");
    testsupport::MakeDirs(bank);
    const double a[3] = {800, 1200, 2600}, i[3] = {300, 2300, 3000};
    testsupport::WriteBytes(bank + "/a.wav", vowelWave(200, a));
    testsupport::WriteBytes(bank + "/i.wav", vowelWave(250, i));
    testsupport::WriteBytes(bank + "/oto.ini", "a.wav=a,50,100,-800,40,15\r\ni.wav=i,50,100,-800,40,15\r\n");
    std::string ust = "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nTracks=1\r\n"
                      "VoiceDir=%VOICE%vowels\r\n";
    // Rest, a (0.5-1.0 s), rest, i (1.5-2.0 s), then a joined to it and held 1.5 s:
    // longer than the sample's usable 0.8 s, so it is stretched.
    const char *notes[][3] = {{"R", "480", "60"}, {"a", "480", "57"}, {"R", "480", "60"},
                              {"i", "480", "64"}, {"a", "1440", "62"}};
    for (int k = 0; k < 5; ++k)
      ust += "[#000" + std::to_string(k) + "]\r\nLength=" + notes[k][1] + "\r\nLyric=" + notes[k][0] +
             "\r\nNoteNum=" + notes[k][2] + "\r\nIntensity=100\r\n";
    ust += "[#TRACKEND]\r\n";
    testsupport::WriteBytes(dir.file("song.ust"), ust);

    ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
    const std::u16string song = sorane::PathFromNative(dir.file("song.ust"));
    const std::u16string root = sorane::PathFromNative(dir.file("voices"));
    ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
    ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, 0), SORLIB_OK);
    ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
    ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
    ASSERT_TRUE(testsupport::FileExists(bank + "/a.wav.orv"));
    ASSERT_TRUE(testsupport::FileExists(bank + "/i.wav.orv"));
  }
  void TearDown() override { SorLibDeleteProject(project); }

  // The left channel of frames [0, kFrames) rendered in requests of the given sizes.
  std::vector<double> render(const std::vector<int32_t> &sizes) {
    std::vector<double> stereo(2 * kFrames);
    for (int32_t at = 0, k = 0; at < kFrames; ++k) {
      int32_t n = std::min(sizes[k % sizes.size()], kFrames - at);
      EXPECT_EQ(SorLibSynthesize(project, at, n, &stereo[2 * at]), SORLIB_OK);
      at += n;
    }
    std::vector<double> left(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
      left[i] = stereo[2 * i];
      EXPECT_EQ(stereo[2 * i + 1], left[i]);
    }
    return left;
  }
};

double peakOf(const std::vector<double> &x, double from, double to) {
  double m = 0;
  for (size_t i = static_cast<size_t>(from * 44100); i < static_cast<size_t>(to * 44100); ++i)
    m = std::max(m, std::fabs(x[i]));
  return m;
}

TEST_F(Song, SingsTheNotesAtTheirPitchesWithSilenceBetween) {
  std::vector<double> out = render({kFrames});
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
  const double loud = peakOf(out, 0.6, 0.9);
  EXPECT_GT(loud, 0.05);
  EXPECT_LT(loud, 1.0);
  EXPECT_LT(peakOf(out, 0.0, 0.4), loud * 1e-3);  // before the first note's preutterance
  EXPECT_LT(peakOf(out, 1.1, 1.4), loud * 1e-3);  // the rest
  EXPECT_LT(peakOf(out, 3.6, 4.0), loud * 1e-3);  // after the end
  EXPECT_GT(peakOf(out, 2.9, 3.4), loud * 0.3);   // the stretched note still sings at its end
  struct Check {
    double at, hz;
  };
  for (const Check &c : {Check{0.7, 220.0}, Check{1.7, 329.63}, Check{2.5, 293.66}, Check{3.2, 293.66}})
    EXPECT_NEAR(testsupport::EstimateF0(&out[static_cast<size_t>(c.at * 44100)], 4096), c.hz, c.hz * 0.01) << c.at;
}

TEST_F(Song, SplittingTheRangeDifferentlyGivesTheSameSamples) {
  std::vector<double> whole = render({kFrames});
  std::vector<double> pieces = render({1000, 8820, 12345, 77, 64, 1});
  for (int32_t i = 0; i < kFrames; ++i) ASSERT_EQ(pieces[i], whole[i]) << i;
}

// A render that starts anywhere gives what the whole render gives from there, also for a
// track that starts later in the project; a seek prepared ahead of time costs the next
// render nothing, and a bound on the pre-roll is kept.
TEST_F(Song, SeeksGiveTheWholeRendersSamples) {
  ASSERT_EQ(SorLibSetVoiceTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 1234), SORLIB_OK);
  std::vector<double> whole = render({8820});
  std::vector<double> out(2 * 20000);
  auto sameAsWhole = [&](int32_t at, int32_t n) {
    double d = 0;
    for (int32_t k = 0; k < n && at + k < kFrames; ++k) d = std::max(d, std::fabs(out[2 * k] - whole[at + k]));
    return d;
  };
  int32_t preRoll = -2;
  for (int32_t at : {30000, 100000, 52000, 150000, 7}) {
    ASSERT_EQ(SorLibGetSeekPreRoll(project, at, 10 * 44100, &preRoll), SORLIB_OK);
    EXPECT_GE(preRoll, 0) << at;
    ASSERT_EQ(SorLibSynthesize(project, at, 20000, out.data()), SORLIB_OK);
    EXPECT_LE(sameAsWhole(at, 20000), 1.0 / 32768) << at;
  }
  // Prepared: the render that follows continues the stream.
  ASSERT_EQ(SorLibPrepareSeek(project, 120000, 10 * 44100), SORLIB_OK);
  ASSERT_EQ(SorLibGetSeekPreRoll(project, 120000, 0, &preRoll), SORLIB_OK);
  EXPECT_EQ(preRoll, 0);
  ASSERT_EQ(SorLibSynthesize(project, 120000, 20000, out.data()), SORLIB_OK);
  EXPECT_LE(sameAsWhole(120000, 20000), 1.0 / 32768);
  // Inside the held note, 1.5 s after the last rest: too far for a bound of 0.1 s.
  ASSERT_EQ(SorLibGetSeekPreRoll(project, 3 * 44100, 4410, &preRoll), SORLIB_OK);
  EXPECT_EQ(preRoll, -1);
  ASSERT_EQ(SorLibSetSeekPreRoll(project, 4410), SORLIB_OK);
  ASSERT_EQ(SorLibSynthesize(project, 3 * 44100, 2000, out.data()), SORLIB_OK);
  EXPECT_GT(sameAsWhole(3 * 44100, 2000), 1e-3);
  // Past the end: silence.
  ASSERT_EQ(SorLibGetSeekPreRoll(project, kFrames + 44100, 0, &preRoll), SORLIB_OK);
  EXPECT_EQ(preRoll, 0);
  ASSERT_EQ(SorLibSynthesize(project, kFrames + 44100, 20000, out.data()), SORLIB_OK);
  for (double v : out) ASSERT_EQ(v, 0.0);

  EXPECT_EQ(SorLibSetSeekPreRoll(nullptr, 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSetSeekPreRoll(project, -1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetSeekPreRoll(project, 0, 0, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetSeekPreRoll(project, 0, -1, &preRoll), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibPrepareSeek(nullptr, 0, 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibPrepareSeek(project, 0, -1), SORLIB_ERR_INVALID_ARG);
}

int32_t g_frames = 0;
void countFrame(double, const double *, const double *, int32_t) { ++g_frames; }

// A real-time host's jump, block after block with a bound on the catching up per block:
// the voice is silent until its stream has reached the host's position, then sings the
// whole render's samples; no block runs more of the stream than the bound allows.
TEST_F(Song, BoundedSeeksCatchUpWithinAFewBlocks) {
  std::vector<double> whole = render({8820});
  constexpr int32_t kBlock = 512, kWork = 8192;
  std::vector<double> out(2 * kBlock);
  struct Case {
    double at;          // seconds
    int readyFrom[2];  // the block that first sings, at the least and at the most
  };
  // In the i note, 0.44 s after the rest before it; in that rest; in the first note.
  for (const Case &c : {Case{1.9, {2, 3}}, Case{1.2, {0, 0}}, Case{0.7, {1, 2}}}) {
    int32_t at = static_cast<int32_t>(c.at * 44100);
    ASSERT_EQ(SorLibSynthesize(project, 150000, 10, out.data()), SORLIB_OK);  // elsewhere
    int firstReady = -1;
    g_synthFrameObserver = countFrame;
    for (int i = 0; i < 12; ++i, at += kBlock) {
      int32_t ready = -1;
      g_frames = 0;
      ASSERT_EQ(SorLibSynthesizeWithin(project, at, kBlock, out.data(), kWork, &ready), SORLIB_OK);
      EXPECT_LE(g_frames, (kWork + kBlock) / 220.5 + 8) << c.at << " " << i;
      double d = 0;
      for (int32_t k = 0; k < kBlock; ++k) d = std::max(d, std::fabs(out[2 * k] - (ready ? whole[at + k] : 0.0)));
      EXPECT_LE(d, 1.0 / 32768) << c.at << " " << i;
      if (ready && firstReady < 0) firstReady = i;
      if (firstReady >= 0) {
        EXPECT_EQ(ready, 1) << c.at << " " << i;
      }
    }
    g_synthFrameObserver = nullptr;
    EXPECT_GE(firstReady, c.readyFrom[0]) << c.at;
    EXPECT_LE(firstReady, c.readyFrom[1]) << c.at;
  }
  int32_t ready = 0;
  EXPECT_EQ(SorLibSynthesizeWithin(project, 0, 1, out.data(), -1, &ready), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSynthesizeWithin(project, 0, 1, nullptr, 0, &ready), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSynthesizeWithin(nullptr, 0, 1, out.data(), 0, &ready), SORLIB_ERR_INVALID_ARG);
}

// A host that renders with SorLibSynthesize learns which notes stayed silent because
// their analysis file went missing or bad after the analysis.
TEST_F(Song, NotesWhoseAnalysisIsGoneAreReportedAfterTheRender) {
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
  ASSERT_EQ(SorLibGetNoteMax(track), 3);
  for (int32_t note = 0; note < 3; ++note) EXPECT_EQ(SorLibGetFrqFileResult(track, note, 0), SORLIB_OK) << note;
  EXPECT_EQ(SorLibGetFrqFileResult(track, 0, 1), SORLIB_ERR_INVALID_ARG);  // no alias in slot 1

  const std::string bank = dir.file("voices/vowels");
  ASSERT_TRUE(sorane::RemoveFile(sorane::PathFromNative(bank + "/a.wav.orv").c_str()));
  std::string damaged = testsupport::ReadBytes(bank + "/i.wav.orv");
  damaged[12] = damaged[13] = damaged[14] = damaged[15] = 0;  // sample rate 0
  testsupport::WriteBytes(bank + "/i.wav.orv", damaged);
  std::vector<double> out = render({kFrames});
  EXPECT_LT(peakOf(out, 0.0, 4.0), 1e-4);  // silent but for the synthesizer's floor
  EXPECT_EQ(SorLibGetFrqFileResult(track, 0, 0), SORLIB_ERR_ANALYSIS_OPEN);
  EXPECT_EQ(SorLibGetFrqFileResult(track, 1, 0), SORLIB_ERR_ANALYSIS_FORMAT);
  EXPECT_EQ(SorLibGetFrqFileResult(track, 2, 0), SORLIB_ERR_ANALYSIS_OPEN);

  // The next run makes both again, and the notes sing.
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  for (int32_t note = 0; note < 3; ++note) EXPECT_EQ(SorLibGetFrqFileResult(track, note, 0), SORLIB_OK) << note;
  EXPECT_GT(peakOf(render({kFrames}), 0.6, 0.9), 0.05);
}

// Two voice slots blended half and half, slot 1 from a bank whose aliases stand in the
// other order, so that a note's alias index differs between the slots. Requests of
// other sizes hand each slot's analysis data on through the cache; they must give the
// same samples as one request.
TEST_F(Song, TwoSlotMorphSplitIntoRequestsGivesTheSameSamples) {
  const std::string bank1 = dir.file("voices/other");
  testsupport::MakeDirs(bank1);
  const double a[3] = {700, 1100, 2500}, i[3] = {350, 2000, 2800};
  testsupport::WriteBytes(bank1 + "/a.wav", vowelWave(180, a));
  testsupport::WriteBytes(bank1 + "/i.wav", vowelWave(300, i));
  testsupport::WriteBytes(bank1 + "/oto.ini", "i.wav=i,30,120,-700,60,20\r\na.wav=a,70,90,-750,30,10\r\n");
  ASSERT_EQ(SorLibSetVoiceW(project, 0, 1, testsupport::Lib(sorane::PathFromNative(bank1).c_str())), SORLIB_OK);
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &track), SORLIB_OK);
  ASSERT_EQ(SorLibConvertVoiceTrack(track, 0), SORLIB_OK);
  for (int32_t note = 0; note < 3; ++note)
    ASSERT_EQ(SorLibGetAliasNum(track, note, 1), 1 - SorLibGetAliasNum(track, note, 0)) << note;
  for (int32_t frame = 0; frame < kFrames / 220; ++frame) SorLibSetControlPrm(track, frame, SORLIB_CTRLPRM_MORPH, 0.5);
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);

  std::vector<double> whole = render({kFrames});
  EXPECT_GT(peakOf(whole, 0.6, 0.9), 0.05);
  for (const std::vector<int32_t> &sizes : {std::vector<int32_t>{1000, 8820, 12345, 77, 64, 1}, {441}, {8820}}) {
    std::vector<double> pieces = render(sizes);
    for (int32_t k = 0; k < kFrames; ++k) ASSERT_EQ(pieces[k], whole[k]) << k << " in requests of " << sizes[0];
  }
}

}  // namespace
