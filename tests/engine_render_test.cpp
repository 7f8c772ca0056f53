// The render driver, the mixer, the 16-bit conversion and the project length.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/wave_reader.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "score/score.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// A 16-bit stereo WAV holding `frames` frames of one constant value.
std::string ConstantWav(int16_t value, int frames) {
  return testsupport::Wav16(std::vector<int16_t>(static_cast<size_t>(2 * frames), value), 2);
}

struct RenderFixture : ::testing::Test {
  SorLibProject project = nullptr;
  void SetUp() override { ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK); }
  void TearDown() override {
    g_renderBlockObserver = nullptr;
    SorLibDeleteProject(project);
  }
  // Accompaniment track t: a WAV of `frames` frames at one level, in dir.
  ::testing::AssertionResult LoadConstant(const testsupport::TempDir &dir, int t, int16_t level, int32_t frames) {
    std::string path = dir.file("t" + std::to_string(t) + ".wav");
    testsupport::WriteBytes(path, ConstantWav(level, frames));
    std::u16string wide(path.begin(), path.end());
    if (SorLibLoadWaveFileW(project, t, testsupport::Lib(wide.c_str())) != SORLIB_OK)
      return ::testing::AssertionFailure() << path << " did not load";
    return ::testing::AssertionSuccess();
  }
};

// The observer gets no context argument of the test's own, so it collects into a global. A test
// has to clear this before it renders.
std::vector<std::pair<int32_t, int32_t>> g_blocks;
void RecordBlock(Project *, int32_t position, int32_t n) { g_blocks.emplace_back(position, n); }

// Blocks are counted from the requested start and not from multiples of 8820: 500, then 9320, then
// 18140 with the remaining 20000 - 17640 = 2360 frames.
TEST_F(RenderFixture, EmptyProjectRendersExactSilenceInBlocksOf8820) {
  g_blocks.clear();
  g_renderBlockObserver = RecordBlock;
  // Two values per frame make 40000, and two more act as a guard behind them. The 123.0 also shows
  // that silence is written and not merely assumed.
  std::vector<double> out(40000 + 2, 123.0);
  ASSERT_EQ(SorLibSynthesize(project, 500, 20000, out.data()), SORLIB_OK);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{500, 8820}, {9320, 8820}, {18140, 2360}};
  EXPECT_EQ(g_blocks, expected);
  for (size_t i = 0; i < 40000; ++i) ASSERT_EQ(out[i], 0.0) << i;
  EXPECT_EQ(out[40000], 123.0);  // nothing written past 2 * count
}

TEST_F(RenderFixture, SynthesizeArguments) {
  double buffer[4] = {7, 7, 7, 7};
  EXPECT_EQ(SorLibSynthesize(nullptr, 0, 1, buffer), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSynthesize(project, 0, 1, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSynthesize(project, 0, -1, buffer), SORLIB_ERR_INVALID_ARG);
  g_blocks.clear();
  g_renderBlockObserver = RecordBlock;
  // A count of 0 is valid, unlike -1: it succeeds without rendering a block or touching the
  // buffer.
  EXPECT_EQ(SorLibSynthesize(project, 0, 0, buffer), SORLIB_OK);
  EXPECT_TRUE(g_blocks.empty());
  EXPECT_EQ(buffer[0], 7);
  // A range that reaches past the largest position must not wrap around.
  EXPECT_EQ(SorLibSynthesize(project, INT32_MAX - 1, 2, buffer), SORLIB_OK);
}

TEST(MixTrackTest, LinearBalanceLaw) {
  struct Case {
    double volume, pan, left, right;
  };
  const Case cases[] = {
      {1.0, 0.0, 1.0, 1.0},  {1.0, 1.0, 0.0, 1.0},  {1.0, -1.0, 1.0, 0.0}, {1.0, -0.5, 1.0, 0.5},
      {1.0, 0.5, 0.5, 1.0},  {1.0, 1.5, 0.0, 1.0},  {1.0, -7.0, 1.0, 0.0}, {2.0, 0.0, 2.0, 2.0},
      {0.5, 0.25, 0.375, 0.5},
  };
  for (const Case &c : cases) {
    const double source[4] = {0.75, 0.75, -0.75, -0.75};
    // The destination starts with four different values because MixTrack adds to what is there;
    // one that overwrote would fail.
    double dest[4] = {0.1, 0.2, 0.3, 0.4};
    MixTrack(source, dest, c.volume, c.pan, 2);
    EXPECT_DOUBLE_EQ(dest[0], 0.1 + 0.75 * c.left) << c.volume << " " << c.pan;
    EXPECT_DOUBLE_EQ(dest[1], 0.2 + 0.75 * c.right) << c.volume << " " << c.pan;
    EXPECT_DOUBLE_EQ(dest[2], 0.3 - 0.75 * c.left);
    EXPECT_DOUBLE_EQ(dest[3], 0.4 - 0.75 * c.right);
  }
  // Volume 2 on a full-scale source goes past 1.0: the mix never clips.
  const double loud[2] = {1.0, -1.0};
  double dest[2] = {0, 0};
  MixTrack(loud, dest, 2.0, 0.0, 1);
  EXPECT_EQ(dest[0], 2.0);
  EXPECT_EQ(dest[1], -2.0);
  // Null pointers and empty counts do nothing.
  MixTrack(nullptr, dest, 1, 0, 1);
  MixTrack(loud, nullptr, 1, 0, 1);
  MixTrack(loud, dest, 1, 0, 0);
  EXPECT_EQ(dest[0], 2.0);
}

TEST(ConvertToPcm16Test, FixedValues) {
  const double source[] = {1.0, -1.0, 0.0, 0.25, -0.25, 8192.0 / 32768, 1.5, -1.5, 100.0 / 32768, -3.0 / 32768};
  const int16_t expected[] = {32767, -32768, 0, 8192, -8192, 8192, 32767, -32768, 100, -3};
  int16_t out[10];
  DitherRandom random{};
  for (int round = 0; round < 50; ++round) {  // whole values never move, whatever the draw
    ConvertToPcm16(source, out, 5, &random);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(out[i], expected[i]) << i;
  }
}

TEST(ConvertToPcm16Test, FractionsRoundAwayFromZeroInProportion) {
  DitherRandom random;
  SeedDither(&random, 12345);
  struct Case {
    double x;
    int16_t low, high;
    double probability;
  };
  const Case cases[] = {
      {0.5 / 32768, 0, 1, 0.5},
      {-0.5 / 32768, 0, -1, 0.5},
      {10.25 / 32768, 10, 11, 0.25},
      {-20.75 / 32768, -20, -21, 0.75},
  };
  const int frames = 20000;
  std::vector<double> source(2 * frames);
  std::vector<int16_t> out(2 * frames);
  for (const Case &c : cases) {
    std::fill(source.begin(), source.end(), c.x);
    ConvertToPcm16(source.data(), out.data(), frames, &random);
    int high = 0;
    for (int16_t v : out) {
      ASSERT_TRUE(v == c.low || v == c.high) << v;
      high += v == c.high;
    }
    const double n = 2.0 * frames;
    const double sigma = std::sqrt(n * c.probability * (1 - c.probability));
    EXPECT_NEAR(high, n * c.probability, 5 * sigma) << c.x;
  }
  int16_t untouched = 77;
  ConvertToPcm16(nullptr, &untouched, 1, &random);
  ConvertToPcm16(source.data(), &untouched, 0, &random);
  ConvertToPcm16(source.data(), &untouched, 1, nullptr);
  EXPECT_EQ(untouched, 77);
}

// A reader that only states its length: enough for the length computation.
WaveReader *FakeReader(int32_t frames) {
  // calloc leaves the other fields zero, so there are no samples behind this reader and a test
  // that uses it must not render.
  auto *reader = static_cast<WaveReader *>(std::calloc(1, sizeof(WaveReader)));
  reader->dataFrames = frames;
  reader->sampleRate = 44100;
  return reader;
}

void AddNote(Score *score, double startSec, double lengthSec, double tempo) {
  // Nothing here checks the capacity. A new score has room for 256 notes, far more than these
  // tests add.
  ScoreNote &note = score->notes[score->noteCount++];
  note.startSec = startSec;
  note.lengthSec = lengthSec;
  note.tempo = tempo;
}

TEST_F(RenderFixture, ProjectLength) {
  uint32_t length = 99;
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), SORLIB_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(SorLibGetProjectLength(project, 2, &length), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectLength(project, -1, &length), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(SorLibGetProjectLength(nullptr, 0, &length), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetProjectLength(project, 0, nullptr), SORLIB_ERR_INVALID_ARG);

  project->audioTracks[3].reader = FakeReader(44100);
  // The offset counts towards the length: 1000 + 44100 = 45100 samples. In milliseconds that is
  // 1022.67, and the fraction is dropped.
  project->audioTracks[3].offset = 1000;
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), SORLIB_OK);
  EXPECT_EQ(length, 45100u);
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_MS, &length), SORLIB_OK);
  EXPECT_EQ(length, 1022u);

  // The last note ends at 2.0 s at 120 bpm: one beat more is 2.5 s.
  Score *score = project->voiceTracks[1].score;
  AddNote(score, 0.0, 1.0, 120);
  AddNote(score, 1.5, 0.5, 120);
  // 2.5 s are 110250 samples, and the offset adds 300. This is more than the 45100 of the audio
  // track, and the track that ends last sets the length.
  project->voiceTracks[1].offset = 300;
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), SORLIB_OK);
  EXPECT_EQ(length, 110250u + 300u);

  // A track that starts before project time 0 can end before it; the length stays 0 or more.
  project->voiceTracks[1].offset = -10000000;
  // Both tracks have to move, since either one alone would still give a length above 0.
  project->audioTracks[3].offset = -10000000;
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), SORLIB_OK);
  EXPECT_EQ(length, 0u);
}

// Tempo 0 has no finite beat length and the start lies far outside the integer range. The result
// stops at the largest signed 32-bit value, although the length itself is unsigned.
TEST_F(RenderFixture, DegenerateLastNoteGivesAFiniteLength) {
  Score *score = project->voiceTracks[0].score;
  AddNote(score, 1e300, 1.0, 0.0);  // tempo 0 and a time beyond any frame count
  uint32_t length = 0;
  ASSERT_EQ(SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length), SORLIB_OK);
  EXPECT_EQ(length, 2147483647u);
}

}  // namespace

TEST_F(RenderFixture, MuteAndSoloDecideWhatIsHeard) {
  testsupport::TempDir dir;
  const int16_t levels[2] = {8192, 16384};  // 0.25 and 0.5
  for (int t = 0; t < 2; ++t) ASSERT_TRUE(LoadConstant(dir, t, levels[t], 100));
  struct Case {
    int mute0, solo0, mute1, solo1, voiceSolo;
    double expected;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, 0.75},  // both heard
      {0, 0, 0, 1, 0, 0.5},   // the second soloed: only it
      {1, 0, 0, 0, 0, 0.5},   // the first muted
      {0, 1, 0, 1, 0, 0.75},  // both soloed
      {1, 1, 0, 0, 0, 0.0},   // muted and soloed: silent, and its solo silences the other
      {0, 0, 0, 0, 1, 0.0},   // a soloed empty voice track silences every other track
      {0, 1, 0, 0, 1, 0.25},  // ... but not another soloed one
  };
  for (const Case &c : cases) {
    SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_MUTE, c.mute0);
    SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_SOLO, c.solo0);
    SorLibSetAudioTrackPrm(project, 1, SORLIB_TRACKPRM_MUTE, c.mute1);
    SorLibSetAudioTrackPrm(project, 1, SORLIB_TRACKPRM_SOLO, c.solo1);
    SorLibSetVoiceTrackPrm(project, 2, SORLIB_TRACKPRM_SOLO, c.voiceSolo);
    double out[8];
    ASSERT_EQ(SorLibSynthesize(project, 10, 4, out), SORLIB_OK);
    for (double v : out) EXPECT_DOUBLE_EQ(v, c.expected) << c.mute0 << c.solo0 << c.mute1 << c.solo1 << c.voiceSolo;
  }
}

TEST_F(RenderFixture, OffsetsAtTheEndsOfTheRangeNeitherOverflowNorWrap) {
  testsupport::TempDir dir;
  ASSERT_TRUE(LoadConstant(dir, 0, 16384, 100));
  // The file starts at the last position, so nothing of it is heard before that.
  ASSERT_EQ(SorLibSetAudioTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, 1e20), SORLIB_OK);
  ASSERT_EQ(SorLibSetVoiceTrackPrm(project, 0, SORLIB_TRACKPRM_OFFSET, -1e20), SORLIB_OK);
  for (int32_t start : {INT32_MIN, -5, 0, INT32_MAX - 4}) {
    double out[8];
    ASSERT_EQ(SorLibSynthesize(project, start, 4, out), SORLIB_OK);
    for (double v : out) EXPECT_EQ(v, 0.0) << start;
  }
}

TEST_F(RenderFixture, EveryBlockMixesFromSilenceWhateverCameBefore) {
  testsupport::TempDir dir;
  ASSERT_TRUE(LoadConstant(dir, 0, 16384, 9000));
  // Smaller blocks after larger ones and the other way round, as a host's small requests
  // follow an export's.
  for (int32_t n : {8820, 64, 1000, 1, 0, 8820, 8820}) {
    RenderBlock(project, 0, n);
    for (int32_t k = 0; k < 2 * n; ++k) ASSERT_EQ(project->mixBuffer[k], 0.5) << "block of " << n << ", value " << k;
  }
}
