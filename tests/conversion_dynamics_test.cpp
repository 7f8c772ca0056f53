// UTAU's note dynamics (Intensity, Envelope, Velocity, Modulation) as sung through the
// whole library, and the envelope's shape and its clamping on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "conversion/note_dynamics.h"
#include "score/score.h"
#include "voicebank/voice_bank.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

constexpr double kPi = 3.14159265358979;

// A take of `seconds`: eight harmonics of f0 at `level` of full scale, after `quiet`
// seconds of the same at a tenth of that (the consonant of the tests) and `lead`
// seconds of silence. A vibrato of `vibrato` cents at 5.5 Hz.
std::string Take(double seconds, double f0, double lead, double quiet, double vibrato = 0) {
  const int32_t n = static_cast<int32_t>(44100 * seconds);
  std::vector<int16_t> samples(static_cast<size_t>(n), 0);
  double phase = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double t = i / 44100.0;
    const double f = f0 * std::pow(2.0, vibrato / 1200.0 * std::sin(2 * kPi * 5.5 * t));
    phase += 2 * kPi * f / 44100.0;
    if (t < lead) continue;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    const double level = t < lead + quiet ? 0.03 : 0.3;
    samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(v * level * 16000));
  }
  return testsupport::Wav16(samples, 1);
}

// One note's text: its length in ticks at 120 bpm, and extra lines.
struct NoteText {
  int length;
  std::string lyric;
  std::string extra;
};

class Dynamics : public ::testing::Test {
 protected:
  void SetUp() override {
    bank_ = dir_.file("voices/bank");
    testsupport::MakeDirs(bank_);
    // "a": 50 ms silence, a 100 ms consonant at -20 dB, then the vowel. "v": a steady
    // vowel with a vibrato of its own.
    testsupport::WriteBytes(bank_ + "/a.wav", Take(1.2, 220, 0.05, 0.1));
    testsupport::WriteBytes(bank_ + "/v.wav", Take(1.2, 220, 0.05, 0.0, 60));
    testsupport::WriteBytes(bank_ + "/oto.ini", "a.wav=a,50,100,-1100,80,20\r\nv.wav=v,50,60,-1100,30,20\r\n");
    ASSERT_EQ(SorLibCreateProject(&project_), SORLIB_OK);
  }
  void TearDown() override { SorLibDeleteProject(project_); }

  // Renders the notes (after a rest of 480 ticks) with the given options; mono.
  std::vector<double> Sing(const std::vector<NoteText> &notes, uint32_t options, double seconds = 3.0) {
    std::string ust = "[#VERSION]\r\nUST Version1.2\r\n[#SETTING]\r\nTempo=120.00\r\nTracks=1\r\n"
                      "VoiceDir=%VOICE%bank\r\n[#0000]\r\nLength=480\r\nLyric=R\r\nNoteNum=60\r\n";
    int k = 1;
    for (const NoteText &n : notes)
      ust += "[#000" + std::to_string(k++) + "]\r\nLength=" + std::to_string(n.length) + "\r\nLyric=" + n.lyric +
             "\r\nNoteNum=57\r\n" + n.extra;
    ust += "[#TRACKEND]\r\n";
    testsupport::WriteBytes(dir_.file("song.ust"), ust);
    const std::u16string song = sorane::PathFromNative(dir_.file("song.ust"));
    const std::u16string root = sorane::PathFromNative(dir_.file("voices"));
    EXPECT_EQ(SorLibLoadUstFileW(project_, 0, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str())),
              SORLIB_OK);
    EXPECT_EQ(_SorLibConvertVoiceTrack(project_, 0, SORLIB_CONVERT_PITCH_POINTS | options), SORLIB_OK);
    EXPECT_EQ(SorLibStartCreatingFrqFile(project_), SORLIB_OK);
    EXPECT_EQ(SorLibWaitCreatingFrqFile(project_), SORLIB_OK);
    const int32_t frames = static_cast<int32_t>(seconds * 44100);
    std::vector<double> stereo(2 * static_cast<size_t>(frames));
    EXPECT_EQ(SorLibSynthesize(project_, 0, frames, stereo.data()), SORLIB_OK);
    std::vector<double> mono(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) mono[static_cast<size_t>(i)] = stereo[2 * static_cast<size_t>(i)];
    return mono;
  }

  testsupport::TempDir dir_;
  std::string bank_;
  SorLibProject project_ = nullptr;
};

double Rms(const std::vector<double> &x, double from, double to) {
  double sum = 0;
  size_t a = static_cast<size_t>(from * 44100), b = static_cast<size_t>(to * 44100);
  for (size_t i = a; i < b; ++i) sum += x[i] * x[i];
  return std::sqrt(sum / static_cast<double>(b - a));
}

double Db(double ratio) { return 20 * std::log10(ratio); }

constexpr uint32_t kOn = SORLIB_CONVERT_NOTE_DYNAMICS;

TEST_F(Dynamics, IntensityIsTheNotesVolume) {
  const std::vector<double> plain = Sing({{960, "a", ""}}, kOn);
  const std::vector<double> half = Sing({{960, "a", "Intensity=50\r\n"}}, kOn);
  EXPECT_NEAR(Db(Rms(half, 0.7, 1.3) / Rms(plain, 0.7, 1.3)), -6.02, 0.5);
  const std::vector<double> loud = Sing({{960, "a", "Intensity=150\r\n"}}, kOn);
  EXPECT_NEAR(Db(Rms(loud, 0.7, 1.3) / Rms(plain, 0.7, 1.3)), 3.52, 0.5);
  // Off, the library sings as it always has.
  EXPECT_EQ(Sing({{960, "a", "Intensity=50\r\nVelocity=200\r\nEnvelope=0,5,35,0,100,0,0\r\nModulation=100\r\n"}}, 0),
            Sing({{960, "a", ""}}, 0));
}

TEST_F(Dynamics, EnvelopeShapesTheNoteButNotItsJoins) {
  // Two joined notes: 0.5-1.0 s and 1.0-1.5 s.
  const std::vector<double> plain = Sing({{480, "a", ""}, {480, "a", ""}}, kOn);
  // The default envelope, and rises and falls inside the overlaps, sing as without.
  for (const char *envelope : {"0,5,35,0,100,100,0", "0,15,35,0,100,100,0", "10,5,20,50,100,100,0,%,0"}) {
    SCOPED_TRACE(envelope);
    const std::string line = std::string("Envelope=") + envelope + "\r\n";
    const std::vector<double> shaped = Sing({{480, "a", line}, {480, "a", line}}, kOn);
    for (double t = 0.9; t < 1.1; t += 0.01)
      ASSERT_NEAR(Db(Rms(shaped, t, t + 0.01) / Rms(plain, t, t + 0.01)), 0.0, 1.0) << t;
  }
  // Closing to 0 across the note: quiet at its end, whole at its start.
  const std::vector<double> closing = Sing({{960, "a", "Envelope=0,5,35,0,100,0,0\r\n"}}, kOn);
  const std::vector<double> single = Sing({{960, "a", ""}}, kOn);
  EXPECT_LE(Db(Rms(closing, 1.4, 1.45) / Rms(single, 1.4, 1.45)), -20.0);
  // (The line falls across the whole note: just after its start it has barely begun.)
  EXPECT_NEAR(Db(Rms(closing, 0.51, 0.53) / Rms(single, 0.51, 0.53)), 0.0, 1.0);
}

// The first time from `from` on at which the 5 ms level reaches `fraction` of `level`.
double Onset(const std::vector<double> &x, double from, double level, double fraction) {
  for (double t = from; t < 2.0; t += 0.0025)
    if (Rms(x, t, t + 0.005) >= level * fraction) return t;
  return 2.0;
}

TEST_F(Dynamics, VelocityChangesTheConsonantsLength) {
  // The consonant sounds from the preutterance before the note (0.5 s) at a tenth of
  // the vowel's level until the vowel comes.
  auto consonant = [&](const char *extra) {
    const std::vector<double> x = Sing({{960, "a", extra}}, kOn);
    const double vowel = Rms(x, 0.8, 1.2);
    return Onset(x, 0.3, vowel, 0.5) - Onset(x, 0.3, vowel, 0.03);
  };
  const double plain = consonant("");
  EXPECT_NEAR(plain, 0.1, 0.02);
  EXPECT_NEAR(consonant("Velocity=200\r\n") / plain, 0.5, 0.1);
  EXPECT_NEAR(consonant("Velocity=0\r\n") / plain, 2.0, 0.3);
}

// The spread of the sung pitch in cents over [from, to), from the F0 of 2048-sample
// windows.
double PitchSpread(const std::vector<double> &x, double from, double to) {
  double lo = 1e9, hi = -1e9;
  for (double t = from; t < to; t += 0.01) {
    const double f0 = testsupport::EstimateF0(&x[static_cast<size_t>(t * 44100)], 2048);
    const double cents = 1200 * std::log2(f0 / 220.0);
    lo = std::min(lo, cents);
    hi = std::max(hi, cents);
  }
  return hi - lo;
}

TEST_F(Dynamics, ModulationKeepsTheSamplesPitchMovement) {
  const std::vector<double> flat = Sing({{960, "v", ""}}, kOn);
  const std::vector<double> kept = Sing({{960, "v", "Modulation=100\r\n"}}, kOn);
  EXPECT_LT(PitchSpread(flat, 0.7, 1.3), 15.0);
  EXPECT_GT(PitchSpread(kept, 0.7, 1.3), 80.0);  // the take's 60 cents either way
}

// Where two notes join, a frame's gain is their squared levels weighed by the renderer's
// crossfade: the first falls over the second's overlap, whatever its own, and the second
// rises over it (or falls already, in a note shorter than its two fades: the lower
// counts). Within that fall the first note's envelope is held at the value it reaches
// where the fall begins.
TEST(NoteDynamicsGain, AJoinWeighsTheLevelsByTheCrossfade) {
  struct Note {
    double preutterMs, overlapMs;
    int32_t intensity;
    std::vector<double> envelope;
  };
  struct Case {
    const char *what;
    Note first, second;  // from 0 to 1 s and from 1 s on
    std::vector<std::pair<int32_t, double>> gains;  // frame (5 ms), gain
    double secondLength = 1.0;
  } cases[] = {
      // The fall from 0.94 to 0.96 s.
      {"the first note's own overlap longer than the second's",
       {60, 50, 100, {}},
       {60, 20, 50, {}},
       {{100, 1.0}, {188, 1.0}, {189, 0.75 + 0.25 * 0.25}, {190, 0.5 + 0.5 * 0.25}, {192, 0.25}, {300, 0.25}}},
      // From 0.94 to 0.99 s.
      {"the first note's own overlap shorter",
       {60, 20, 50, {}},
       {60, 50, 100, {}},
       {{188, 0.25}, {190, 0.8 * 0.25 + 0.2}, {196, 0.2 * 0.25 + 0.8}, {198, 1.0}}},
      // The first note's envelope falls over its last 200 ms (from 0.78 s) to nothing;
      // the second note's overlap of 100 ms begins at 0.88 s, where it is at half.
      {"the envelope held over the fall",
       {60, 20, 100, {0, 5, 200, 100, 100, 100, 0}},
       {120, 100, 100, {}},
       {{160, 0.9 * 0.9}, {186, 0.5 * 0.5 * 0.5 + 0.5}}},
      // The second note rises from 0.75 s over 300 ms and falls from 0.975 s to 1.01 s:
      // at 0.98 s its rise is the lower.
      {"a note shorter than its two fades",
       {60, 20, 100, {}},
       {250, 300, 50, {}},
       {{196, 0.07 / 0.3 + 0.23 / 0.3 * 0.25}},
       0.01},
  };
  for (const Case &c : cases) {
    Score *score = CreateScore();
    ASSERT_NE(score, nullptr);
    const Note notes[2] = {c.first, c.second};
    AliasEntry entries[2] = {};
    VoiceBank bank{};
    bank.aliases = entries;
    bank.aliasCount = 2;
    for (int32_t i = 0; i < 2; ++i) {
      entries[i] = AliasEntry{{}, {}, 100, 50, -300, notes[i].preutterMs, notes[i].overlapMs, -1, 0, false};
      ScoreNote &note = score->notes[score->noteCount++];
      note = ScoreNote{};
      note.startSec = i;
      note.lengthSec = i == 0 ? 1.0 : c.secondLength;
      note.aliasIndex[0] = i;
      note.aliasIndex[1] = -1;
      note.intensity = notes[i].intensity;
      note.velocity = 100;
      note.envelopeCount = static_cast<int32_t>(notes[i].envelope.size());
      std::copy(notes[i].envelope.begin(), notes[i].envelope.end(), note.envelope);
    }
    std::vector<ControlFrame> frames(400, ControlFrame{});
    for (ControlFrame &f : frames) f.gain = 1.0;
    ASSERT_TRUE(ApplyNoteDynamics(*score, &bank, frames.data(), 400)) << c.what;
    for (const auto &[frame, gain] : c.gains) EXPECT_NEAR(frames[frame].gain, gain, 1e-9) << c.what << ", frame " << frame;
    DestroyScore(score);
  }
}

TEST(EnvelopeFactor, ShapeAndClamping) {
  struct Case {
    const char *name;
    std::vector<double> values;
    double t, expected;
  };
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"the default, in its middle", {0, 5, 35, 0, 100, 100, 0}, 500, 1.0},
      {"the default, fading in", {0, 5, 35, 0, 100, 100, 0}, 2.5, 0.5},
      {"the default, fading out", {0, 5, 35, 0, 100, 100, 0}, 1000 - 17.5, 0.5},
      {"fewer than seven values: the default", {0, 5, 35}, 0.0, 1.0},
      {"a line from v2 to v3", {0, 0, 0, 0, 100, 0, 0}, 250, 0.75},
      {"levels held to 200", {0, 10, 10, 0, 500, 500, 0}, 500, 2.0},
      {"negative levels are 0", {0, 10, 10, 0, -50, -50, 0}, 500, 0.0},
      {"p4 moves the end points", {0, 5, 100, 0, 100, 0, 100, 0, 500}, 450, 0.5},
      {"the fifth point", {0, 100, 35, 0, 100, 100, 0, 0, 0, 100, 20}, 200, 0.2},
      {"negative times count as 0", {-50, -5, 35, 100, 100, 100, 0}, 0.0, 1.0},
      {"a point before the one it follows comes at it", {300, 0, 900, 0, 100, 50, 0}, 300, 0.5},
      {"not a number", {kNan, 5, 35, 0, kNan, 100, 0}, 500, 1.0},
  };
  for (const Case &c : cases) {
    EXPECT_NEAR(EnvelopeFactor(c.values.data(), static_cast<int32_t>(c.values.size()), c.t, 1000.0), c.expected,
                1e-9)
        << c.name;
  }
  EXPECT_EQ(EnvelopeFactor(nullptr, 0, 10, 1000), 1.0);
}

}  // namespace
