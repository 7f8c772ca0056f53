// Accompaniment tracks through the library interface: loading, naming, and what the
// mix and the project length make of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

using testsupport::Wav16;

// Stereo frames whose left sample k is 100 + k % 20000 and right is the negation.
std::vector<int16_t> Ramp(int32_t frames) {
  // Samples are interleaved, left then right, so frame 0 is 100, -100. The modulo keeps the
  // magnitude at or below 20099, inside 16 bits, and the base of 100 means no frame is silent, so
  // a missing or shifted frame shows up.
  std::vector<int16_t> v;
  for (int32_t k = 0; k < frames; ++k) {
    v.push_back(static_cast<int16_t>(100 + k % 20000));
    v.push_back(static_cast<int16_t>(-(100 + k % 20000)));
  }
  return v;
}
// The value expected in the mix for left sample k: 16-bit samples are scaled by 1/32768, so frame
// 4000 reads as 4100 / 32768.
double RampLeft(int64_t k) { return (100 + k % 20000) / 32768.0; }

std::u16string U16(const std::string &s) { return sorane::Utf8ToU16(s); }

// Each test runs on a fresh project and its own temporary directory, so track settings made by one
// test can't reach another.
class WaveTrack : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK); }
  void TearDown() override { SorLibDeleteProject(project); }
  int32_t Load(int32_t track, const std::string &path) {
    return SorLibLoadWaveFileW(project, track, testsupport::Lib(U16(path).c_str()));
  }
  std::u16string Name(int32_t track) {
    // The '?' tells a name that was set to empty from a buffer that was not written at all.
    char16_t buffer[300] = {u'?'};
    EXPECT_EQ(SorLibGetWaveFileNameW(project, track, testsupport::Lib(buffer), 300), SORLIB_OK);
    return buffer;
  }
  std::vector<double> Render(int32_t start, int32_t count) {
    // Two values per frame. The -9.0 fill makes samples the library failed to write stand out in
    // the comparisons.
    std::vector<double> out(2 * static_cast<size_t>(count), -9.0);
    EXPECT_EQ(SorLibSynthesize(project, start, count, out.data()), SORLIB_OK);
    return out;
  }
  uint32_t Length(int32_t unit) {
    // A nonzero start value, so that a reported length of 0 must have been written by the call.
    uint32_t length = 12345;
    EXPECT_EQ(SorLibGetProjectLength(project, unit, &length), SORLIB_OK);
    return length;
  }
  SorLibProject project = nullptr;
  testsupport::TempDir dir;
};

TEST_F(WaveTrack, LoadUnloadAndName) {
  std::string good = dir.file("good.wav");
  std::string bad = dir.file("bad.wav");
  testsupport::WriteBytes(good, Wav16(Ramp(100), 2));
  // This file exists and starts with RIFF, but its form type is not WAVE, so it yields the format
  // error and not the open error.
  testsupport::WriteBytes(bad, "RIFF....AVI ");

  EXPECT_EQ(Load(7, good), SORLIB_OK);
  EXPECT_EQ(Name(7), U16(good));
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 100u);

  // A failed load empties the track but keeps the name it was given.
  EXPECT_EQ(Load(7, dir.file("missing.wav")), SORLIB_ERR_WAVE_OPEN);
  EXPECT_EQ(Name(7), U16(dir.file("missing.wav")));
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 0u);
  EXPECT_EQ(Load(7, bad), SORLIB_ERR_WAVE_FORMAT);
  EXPECT_EQ(Name(7), U16(bad));

  EXPECT_EQ(Load(3, good), SORLIB_OK);
  // An empty path succeeds and acts as an unload: the name and the length contribution both go.
  EXPECT_EQ(Load(3, ""), SORLIB_OK);
  EXPECT_EQ(Name(3), u"");
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 0u);

  // The 8-bit forms.
  EXPECT_EQ(SorLibLoadWaveFileA(project, 2, good.c_str()), SORLIB_OK);
  char name[300] = {};
  EXPECT_EQ(SorLibGetWaveFileNameA(project, 2, name, sizeof name), SORLIB_OK);
  EXPECT_EQ(std::string(name), good);
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 100u);
  EXPECT_EQ(SorLibUnloadWaveFile(project, 2), SORLIB_OK);
  EXPECT_EQ(Name(2), u"");
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 0u);

  // A name too long to keep is cut in the track and not opened in its cut form.
  std::string longPath = dir.path() + "/" + std::string(300, 'a');
  EXPECT_EQ(Load(1, longPath), SORLIB_ERR_WAVE_OPEN);
  // The path is over 300 units long and Name() has room for 300, so the cut to 259 comes from the
  // track and not from the reading buffer.
  EXPECT_EQ(Name(1).size(), 259u);
}

TEST_F(WaveTrack, NullEightBitPathIsRefusedAndKeepsTheLoadedFile) {
  std::string good = dir.file("good.wav");
  testsupport::WriteBytes(good, Wav16(Ramp(100), 2));
  ASSERT_EQ(Load(4, good), SORLIB_OK);
  // Unlike the empty path, which clears the track, a null path is rejected before the track is
  // touched.
  EXPECT_EQ(SorLibLoadWaveFileA(project, 4, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(Name(4), U16(good));
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 100u);
}

TEST_F(WaveTrack, BadArgumentsChangeNothing) {
  char16_t buffer[8] = {u'x', 0};
  char narrow[8] = "keep";
  EXPECT_EQ(SorLibLoadWaveFileW(nullptr, 0, testsupport::Lib(u"a.wav")), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadWaveFileW(project, 0, nullptr), SORLIB_ERR_INVALID_ARG);
  // Valid tracks are 0 to 7; 8 and -1 are the nearest values outside on either side.
  EXPECT_EQ(SorLibLoadWaveFileW(project, 8, testsupport::Lib(u"a.wav")), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadWaveFileW(project, -1, testsupport::Lib(u"a.wav")), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibLoadWaveFileA(project, 8, "a.wav"), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibUnloadWaveFile(project, 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetWaveFileNameW(project, 8, testsupport::Lib(buffer), 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetWaveFileNameW(project, 0, nullptr, 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetWaveFileNameW(nullptr, 0, testsupport::Lib(buffer), 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetWaveFileNameA(project, 8, narrow, 8), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_STREQ(narrow, "keep");
  for (int32_t t = 0; t < 8; ++t) EXPECT_EQ(Name(t), u"");
}

TEST_F(WaveTrack, HeardInTheMixWithVolumePanOffsetMuteAndSolo) {
  std::string path = dir.file("ramp.wav");
  testsupport::WriteBytes(path, Wav16(Ramp(20000), 2));
  ASSERT_EQ(Load(5, path), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 5, SORLIB_TRACKPRM_VOLUME, 0.5), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 5, SORLIB_TRACKPRM_PAN, 0.5), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 5, SORLIB_TRACKPRM_OFFSET, 1000), SORLIB_OK);
  // 20000 frames starting at sample 1000 end at 21000; volume and pan have no part in the length.
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 21000u);

  // Several blocks, so that the window is crossed by the blocks of one call.
  std::vector<double> out = Render(0, 21500);
  for (int32_t k = 0; k < 21500; ++k) {
    // Output frame 1000 is file frame 0 and output frame 20999 is the last one, so the render
    // checks silence before the file and for 500 frames after it.
    int64_t f = k - 1000;
    double left = f >= 0 && f < 20000 ? RampLeft(f) : 0.0;
    // A pan of 0.5 halves the left channel and leaves the right alone. With volume 0.5 the gains
    // are 0.25 and 0.5; the minus sign on the right comes from the ramp.
    ASSERT_DOUBLE_EQ(out[2 * k], 0.25 * left) << k;
    ASSERT_DOUBLE_EQ(out[2 * k + 1], -0.5 * left) << k;
  }

  // A solo on an empty track silences it; a solo on itself brings it back; mute wins.
  struct Case {
    int32_t track, index;
    double value;
    bool heard;
  };
  // The cases build on each other, so their order matters: the solo on track 0 is still set when
  // track 5 gets its own, and both solos are on while mute is tried.
  for (Case c : {Case{0, SORLIB_TRACKPRM_SOLO, 1, false}, Case{5, SORLIB_TRACKPRM_SOLO, 1, true},
                 Case{5, SORLIB_TRACKPRM_MUTE, 1, false}, Case{5, SORLIB_TRACKPRM_MUTE, 0, true}}) {
    ASSERT_EQ(SorLibSetAudioTrackPrm(project, c.track, c.index, c.value), SORLIB_OK);
    // With the offset of 1000, output frame 5000 is file frame 4000.
    std::vector<double> block = Render(5000, 10);
    EXPECT_DOUBLE_EQ(block[0], c.heard ? 0.25 * RampLeft(4000) : 0.0) << c.track << " " << c.index;
  }
}

TEST_F(WaveTrack, LengthCountsTheFileAndItsOffset) {
  std::string path = dir.file("mono.wav");
  testsupport::WriteBytes(path, Wav16(std::vector<int16_t>(44100, 7), 1));
  ASSERT_EQ(Load(0, path), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 1000), SORLIB_OK);
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 45100u);
  // 45100 samples at 44.1 per millisecond are 1022.68 ms; the fraction is dropped.
  EXPECT_EQ(Length(SORLIB_UNIT_MS), 1022u);
  // Mono on both channels.
  std::vector<double> out = Render(1000, 2);
  // Exact comparison works because 7 / 32768 is representable in binary and the default volume and
  // pan leave it unscaled.
  EXPECT_EQ(out[0], 7 / 32768.0);
  EXPECT_EQ(out[1], 7 / 32768.0);
}

// A backing track at 48 kHz plays at its own pitch and for its own length in the mix.
TEST_F(WaveTrack, OtherRatesKeepTheirPitchAndLength) {
  std::vector<int16_t> tone;
  for (int32_t k = 0; k < 2 * 48000; ++k) {
    // Two seconds of 480 Hz, 100 samples to a period. Played without rate conversion it would
    // sound at 441 Hz, far outside the tolerance below.
    const auto x = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 480.0 * k / 48000)));
    tone.push_back(x);
    tone.push_back(x);
  }
  const std::string path = dir.file("48k.wav");
  testsupport::WriteBytes(path, Wav16(tone, 2, 48000));
  ASSERT_EQ(Load(0, path), SORLIB_OK);
  // 96000 frames * 44100 / 48000 = 88200, the same two seconds at the project's rate.
  EXPECT_EQ(Length(SORLIB_UNIT_SAMPLES), 88200u);
  EXPECT_EQ(Length(SORLIB_UNIT_MS), 2000u);

  const std::vector<double> mix = Render(0, 100000);
  std::vector<double> left(mix.size() / 2);
  for (size_t k = 0; k < left.size(); ++k) left[k] = mix[2 * k];
  // The last window starts at 79380 and ends before 83500, so all three lie within the tone.
  for (double at : {0.2, 1.0, 1.8}) EXPECT_NEAR(testsupport::EstimateF0(&left[static_cast<size_t>(at * 44100)], 4096), 480.0, 2.0) << at;
  double early = 0, late = 0;
  for (size_t k = 87000; k < 88000; ++k) early = std::max(early, std::fabs(left[k]));
  // Starting 100 samples past the end at 88200 leaves room for the resampling to die away.
  for (size_t k = 88300; k < 100000; ++k) late = std::max(late, std::fabs(left[k]));
  EXPECT_GT(early, 0.2);
  EXPECT_LT(late, 1e-3);

  // Rendered in other pieces, the same samples.
  std::vector<double> pieces;
  // 7777 does not divide 100000, so the last piece is shorter, 6676 frames.
  for (int32_t at = 0; at < 100000;) {
    const int32_t n = std::min(7777, 100000 - at);
    const std::vector<double> part = Render(at, n);
    pieces.insert(pieces.end(), part.begin(), part.end());
    at += n;
  }
  // The comparison is exact, with no tolerance: where a call starts must not affect the resampled
  // values.
  EXPECT_EQ(pieces, mix);
}

}  // namespace
