// The voice track renderer on hand-made voice banks whose analysis files are written
// from known parameters: streaming, restarts, silence, missing data, the two slots and
// the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_file.h"
#include "platform/path.h"
#include "platform/text.h"
#include "score/score.h"
#include "synthesis/frame_shaping.h"
#include "synthesis/note_timing.h"
#include "synthesis/synth_context.h"
#include "test_support.h"
#include "voicebank/voice_bank.h"

namespace {

// Builds a voice bank and a score in memory, renders them through renderVoiceTrack and judges the
// samples by exact equality between runs, by the peak of a chosen stretch or by estimated pitch. A
// test adds aliases first, since notes refer to them by index, then notes, and then renders
// through one or more contexts. A context carries the stream and its cache from one request to the
// next: a request that starts at its nextStart continues the stream, one elsewhere restarts it,
// and a fresh context gives the reference to compare with. Rows of kBins values belong to an FFT
// of 2048: 2048 / 2 + 1 = 1025.
constexpr int32_t kBins = 1025;

// Sums three resonance curves of {centre, half width} in Hz over a floor. With level 1e-3 the
// first curve gives 1e-3 at 800 Hz and half of that at 880 Hz, where d is 1. The floor of 1e-7
// keeps the power above zero in every bin, however far it lies from a formant.
double vowelPower(double hz, double level) {
  const double formants[][2] = {{800, 80}, {1200, 90}, {2500, 120}};
  double p = 1e-7;
  for (const auto &f : formants) {
    double d = (hz - f[0]) / f[1];
    p += level / (1 + d * d);
  }
  return p;
}

// The end is clipped to the vector, and an empty stretch gives 0. A "less than" check on a stretch
// beyond the samples would therefore pass without measuring anything, so the bounds have to lie
// inside what was rendered.
double peak(const std::vector<double> &x, size_t from, size_t to) {
  double m = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) m = std::max(m, std::fabs(x[i]));
  return m;
}

// Owns the bank, the score and every context made by newContext, and releases them in TearDown
// whether the test passed or stopped at an assertion. The score and the bank are shared by all
// contexts of a test; what differs between two contexts is only their own stream state and cache.
struct RenderFixture : ::testing::Test {
  testsupport::TempDir dir;
  VoiceBank *bank = nullptr;
  Score *score = CreateScore();
  std::vector<SynthContext *> contexts;

  void SetUp() override {
    bank = static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)));
    // Room for 16 entries, while aliasCount starts at 0 through calloc. addAlias does not check
    // the limit, so a test may add at most 16.
    bank->aliases = static_cast<AliasEntry *>(std::calloc(16, sizeof(AliasEntry)));
    // The root needs its closing slash, because addAlias puts the file name directly behind it.
    sorane::U16Copy(bank->rootPath, sorane::PathFromNative(dir.path() + "/").c_str());
    // Control frames are 5 ms apart, so 400 of them cover 2 s, the 88200 samples of the longest
    // render here.
    setControlTrack(400);
  }
  void TearDown() override {
    for (SynthContext *c : contexts) destroySynthContext(c);
    FreeVoiceBank(bank);
    DestroyScore(score);
  }
  // The context is put on the list at once so that TearDown destroys it. The list has no lock:
  // contexts used by threads must be made before the threads start.
  SynthContext *newContext() {
    SynthContext *c = createSynthContext();
    contexts.push_back(c);
    return c;
  }
  // Replaces the whole track, so it also wipes values a test has set before. Every field is zero
  // except the gain, which must be 1 for anything to be heard; a pitch of 0 cents leaves each note
  // at the pitch of its noteNum.
  void setControlTrack(int32_t frames) {
    std::free(score->frames);
    score->frames = static_cast<ControlFrame *>(std::calloc(frames, sizeof(ControlFrame)));
    score->frameCount = frames;
    for (int32_t i = 0; i < frames; ++i) score->frames[i].gain = 1.0;
  }
  // An alias of the bank; with `analysed`, its analysis file: `frames` frames of a vowel
  // with F0 `f0` (never used for pitch, only for voicing) and the given power level.
  int32_t addAlias(const char *file, bool analysed, double level = 1e-3, int32_t frames = 201) {
    // Times are in ms. The negative cutoff counts from the offset, so the usable part runs from 50
    // to 650 ms, well inside the 201 frames of 5 ms that the analysis file holds by default.
    AliasEntry &e = bank->aliases[bank->aliasCount];
    sorane::U16Copy(e.fileName, sorane::Utf8ToU16(file).c_str());
    e.offset = 50;
    e.consonant = 30;
    e.cutoff = -600;
    e.preutterance = 20;
    e.overlap = 10;
    if (analysed) {
      // The level swings from frame to frame, so that every frame differs.
      std::vector<double> f0(frames, 150.0), ap(kBins);
      std::vector<std::vector<double>> env(frames, std::vector<double>(kBins));
      // All frames point to the same aperiodicity row; only the envelope rows are separate.
      std::vector<const double *> envRows(frames), apRows(frames, ap.data());
      // Bins are 44100 / 2048 = 21.5 Hz apart, so bins 0 to 185 (3984 Hz) are almost purely
      // periodic and those from 186 (4005 Hz) on are noisier.
      for (int k = 0; k < kBins; ++k) ap[k] = k * 44100.0 / 2048 < 4000 ? 0.001 : 0.3;
      for (int32_t i = 0; i < frames; ++i) {
        // The factor stays between 0.5 and 1.5, so no frame becomes silent.
        for (int k = 0; k < kBins; ++k) env[i][k] = vowelPower(k * 44100.0 / 2048, level * (1 + 0.5 * std::sin(i)));
        envRows[i] = env[i].data();
      }
      std::u16string path = std::u16string(bank->rootPath) + sorane::Utf8ToU16(std::string(file) + ".orv");
      // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
      // returning the index cannot do.
      EXPECT_EQ(WriteAnalysisFile(path.c_str(), 44100, 5.0, frames, 2048, f0.data(), envRows.data(), apRows.data()),
                0);
    }
    // Returns the index of the new entry and only then counts it, so the first alias is 0.
    return bank->aliasCount++;
  }
  // The entry is cleared first because a test may set noteCount back to 0 and reuse it. An alias
  // of -1 means that the slot has none. Note 57 is 220 Hz and 69 is 440 Hz.
  void addNote(double start, double length, int32_t noteNum, int32_t alias0, int32_t alias1 = -1) {
    ScoreNote &n = score->notes[score->noteCount++];
    n = ScoreNote{};
    n.startSec = start;
    n.lengthSec = length;
    n.noteNum = noteNum;
    n.tempo = 120;
    n.aliasIndex[0] = alias0;
    n.aliasIndex[1] = alias1;
  }
  std::vector<double> render(SynthContext *c, int32_t first, int32_t count, VoiceBank *slot1 = nullptr) {
    // Filled with 7.0, far above any level expected here, so that a sample the renderer leaves
    // unwritten stands out instead of passing for silence.
    std::vector<double> out(static_cast<size_t>(count), 7.0);
    VoiceBank *const voices[2] = {bank, slot1};
    renderVoiceTrack(c, voices, score, first, count, out.data());
    return out;
  }
};

// The counters are taken after a real request, when the stream has something to lose. Each idle
// request starts at 5000, just where the stream would continue, and must still not move it on.
TEST_F(RenderFixture, NothingToSingGivesExactZerosAndLeavesTheStreamAlone) {
  int32_t a = addAlias("a.wav", true);
  addNote(0.1, 0.3, 57, a);
  SynthContext *c = newContext();
  render(c, 0, 5000);
  const int32_t next = c->nextStart, queued = c->framesQueued, carried = c->carryCount;

  std::vector<double> out(300, 7.0);
  // A bank in slot 1 does not help when slot 0 has none: this counts as nothing to sing.
  VoiceBank *const noBank[2] = {nullptr, bank};
  VoiceBank *const voices[2] = {bank, nullptr};
  Score *empty = CreateScore();
  struct Case {
    Score *score;
    VoiceBank *const *voices;
  };
  for (const Case &k : {Case{nullptr, voices}, Case{empty, voices}, Case{score, noBank}}) {
    // Refilled for each case, so the zeros of the case before cannot satisfy the check.
    std::fill(out.begin(), out.end(), 7.0);
    renderVoiceTrack(c, k.voices, k.score, 5000, 300, out.data());
    for (double v : out) ASSERT_EQ(v, 0.0);
    EXPECT_EQ(c->nextStart, next);
    EXPECT_EQ(c->framesQueued, queued);
    EXPECT_EQ(c->carryCount, carried);
  }
  DestroyScore(empty);
}

TEST_F(RenderFixture, StreamIsTheSameWhateverTheRequestSizes) {
  int32_t a = addAlias("a.wav", true);
  addNote(0.05, 0.25, 57, a);
  addNote(0.3, 0.3, 60, a);
  const int32_t total = 30000;
  std::vector<double> whole = render(newContext(), 0, total);

  SynthContext *pieces = newContext();
  std::vector<double> joined;
  // Sizes of one sample, around 64 and 128, and one long run, so that cuts fall at many offsets.
  // One round makes 9247 samples; after three rounds and six more requests, the 8820 is cut to the
  // 1963 that remain.
  const int32_t sizes[] = {1, 63, 64, 65, 100, 3, 8820, 129, 2};
  for (int32_t at = 0, i = 0; at < total; ++i) {
    int32_t n = std::min(sizes[i % 9], total - at);
    std::vector<double> part = render(pieces, at, n);
    joined.insert(joined.end(), part.begin(), part.end());
    at += n;
    ASSERT_EQ(pieces->nextStart, at);
  }
  ASSERT_EQ(joined.size(), whole.size());
  // Exact equality, not closeness: the cuts must not change even the rounding.
  for (int32_t i = 0; i < total; ++i) ASSERT_EQ(joined[i], whole[i]) << i;
  // Two silent streams would be equal as well, so the sound itself is checked too.
  EXPECT_GT(peak(whole, 0, total), 1e-3);

  // Rendering the range again restarts the stream and gives the same samples.
  std::vector<double> again = render(pieces, 0, total);
  for (int32_t i = 0; i < total; ++i) ASSERT_EQ(again[i], whole[i]) << i;
}

TEST_F(RenderFixture, EarlierNoteFadesOutAfterAShortSuccessorHasFinished) {
  int32_t a = addAlias("a.wav", true);
  int32_t shortOne = addAlias("b.wav", true);
  bank->aliases[shortOne].preutterance = 10;
  bank->aliases[shortOne].overlap = 100;  // longer than the 20 ms note and its preutterance
  addNote(0.05, 0.3, 57, a);
  addNote(0.35, 0.02, 57, shortOne);
  // The first note sounds until the second note's head plus its overlap, 0.34 .. 0.44 s;
  // the second has finished at 0.37 s.
  const int32_t total = 22050, split = static_cast<int32_t>(0.38 * 44100);
  std::vector<double> whole = render(newContext(), 0, total);
  // The cut at 0.38 s falls after the second note's end and inside the first note's fade. The
  // second request must therefore still find the earlier note, although a later one is already
  // over.
  SynthContext *c = newContext();
  std::vector<double> joined = render(c, 0, split);
  std::vector<double> rest = render(c, split, total - split);
  joined.insert(joined.end(), rest.begin(), rest.end());
  for (int32_t i = 0; i < total; ++i) ASSERT_EQ(joined[i], whole[i]) << i;
  // Without this, the test would also pass if both renders dropped the fading note.
  EXPECT_GT(peak(whole, static_cast<size_t>(0.385 * 44100), static_cast<size_t>(0.40 * 44100)), 1e-3);
}

// Three phrases: two notes, a rest too short to empty the synthesizer, a note; a long
// rest; a note whose gain drops to 0 for 150 ms in its middle, and one more note.
int32_t singPhrases(RenderFixture &f) {
  int32_t a = f.addAlias("a.wav", true);
  int32_t b = f.addAlias("b.wav", true, 3e-3);
  f.setControlTrack(620);
  f.addNote(0.0, 0.3, 57, a);
  f.addNote(0.3, 0.25, 60, b);
  f.addNote(0.62, 0.38, 59, a);
  f.addNote(1.5, 0.6, 62, b);
  f.addNote(2.2, 0.4, 57, a);
  for (int32_t i = 340; i < 370; ++i) f.score->frames[i].gain = 0;  // 1.70 .. 1.85 s
  return static_cast<int32_t>(2.9 * 44100);
}

double largestDifference(const double *x, const double *y, size_t n) {
  double d = 0;
  for (size_t i = 0; i < n; ++i) d = std::max(d, std::fabs(x[i] - y[i]));
  return d;
}

// Silent frames are those where no note sounds (between a note's head and tail) or the
// gain is 0, checked frame by frame against the notes' own timing: also where a note's
// head comes before an earlier note's (a long preutterance after a short note), where
// notes overlap and join, and where a note has no length.
TEST_F(RenderFixture, SilentFramesAreExactlyThoseWhereNothingSounds) {
  int32_t a = addAlias("a.wav", true);
  int32_t longPre = addAlias("b.wav", true);
  bank->aliases[longPre].preutterance = 300;
  bank->aliases[longPre].overlap = 150;
  setControlTrack(700);
  addNote(0.5, 0.1, 57, a);
  addNote(0.7, 0.3, 57, longPre);  // its head, 0.4 s, lies before the first note's
  addNote(1.5, 0.2, 57, a);
  addNote(1.7, 0.0, 57, a);  // no length, joined
  addNote(1.7, 0.4, 57, longPre);
  addNote(3.0, 0.2, 57, a);
  for (int32_t i = 200; i < 230; ++i) score->frames[i].gain = 0;  // inside the fourth note
  SynthContext *c = newContext();
  ASSERT_TRUE(updateSoundSpans(c, *score, bank));
  for (int64_t k = -20; k < 800; ++k) {
    const int64_t t = streamGridTime(k);
    bool sounds = false;
    for (int32_t i = 0; i < score->noteCount; ++i)
      sounds = sounds || noteStateAt(computeNoteTiming(*score, i, bank), t) == NoteState::kActive;
    sounds = sounds && controlFrameAt(*score, t).gain != 0;
    ASSERT_EQ(gridFrameSilent(c, *score, k), !sounds) << k;
    if (sounds) continue;
    const int64_t next = nextSoundingFrame(c, *score, k);
    for (int64_t j = k; j < std::min<int64_t>(next, 800); ++j) ASSERT_TRUE(gridFrameSilent(c, *score, j)) << k << " " << j;
    if (next != INT64_MAX) {
      ASSERT_FALSE(gridFrameSilent(c, *score, next)) << k;
    }
  }
}

TEST_F(RenderFixture, RenderFromAnyStartGivesTheWholeRendersSamples) {
  const int32_t total = singPhrases(*this);
  std::vector<double> whole = render(newContext(), 0, total);
  EXPECT_GT(peak(whole, 0, total), 1e-2);
  std::mt19937 random(19);
  SynthContext *jumping = newContext();
  for (int i = 0; i < 20; ++i) {
    const int32_t at = static_cast<int32_t>(random() % total);
    std::vector<double> fresh = render(newContext(), at, total - at);
    EXPECT_LE(largestDifference(fresh.data(), &whole[at], fresh.size()), 1.0 / 32768) << at;
    // The same from a context that was elsewhere in the song, in pieces.
    const int32_t n = std::min(total - at, 9000);
    std::vector<double> jumped = render(jumping, at, n / 2);
    std::vector<double> rest = render(jumping, at + n / 2, n - n / 2);
    jumped.insert(jumped.end(), rest.begin(), rest.end());
    EXPECT_LE(largestDifference(jumped.data(), &whole[at], jumped.size()), 1.0 / 32768) << at;
  }
}

TEST_F(RenderFixture, StartPastTheEndOrInARestIsSilentAtOnce) {
  const int32_t total = singPhrases(*this);
  for (int32_t at : {total, total + 44100 * 60, static_cast<int32_t>(1.2 * 44100)}) {
    SynthContext *c = newContext();
    std::vector<double> out = render(c, at, 4000);
    for (double v : out) ASSERT_EQ(v, 0.0) << at;
    EXPECT_EQ(c->synthesizer.cumulative_frame, 0) << at;  // no frame was made
    VoiceBank *const voices[2] = {bank, nullptr};
    EXPECT_EQ(seekPreRollOf(c, voices, score, at + 7, 0), 0) << at;
  }
}

TEST_F(RenderFixture, StartBeyondThePreRollBoundJoinsTheWholeRenderAtTheNextRest) {
  const int32_t total = singPhrases(*this);
  std::vector<double> whole = render(newContext(), 0, total);
  VoiceBank *const voices[2] = {bank, nullptr};
  const int32_t at = static_cast<int32_t>(1.62 * 44100);  // in the fourth note, before its gain drops
  SynthContext *c = newContext();
  // From the long rest before the note: about 0.14 s to 0.17 s of pre-roll.
  const int64_t need = seekPreRollOf(c, voices, score, at, kDefaultSeekPreRoll);
  EXPECT_GT(need, 0.12 * 44100);
  EXPECT_LT(need, 0.2 * 44100);
  EXPECT_EQ(seekPreRollOf(c, voices, score, at, static_cast<int32_t>(need) - 1), -1);
  c->seekPreRollLimit = 0;
  std::vector<double> out = render(c, at, total - at);
  const size_t silentGain = static_cast<size_t>(1.75 * 44100) - at;
  EXPECT_GT(largestDifference(out.data(), &whole[at], silentGain), 1e-3);  // another pulse phase
  EXPECT_GT(peak(out, 0, silentGain), 0.5 * peak(whole, at, at + silentGain));
  const size_t rejoined = static_cast<size_t>(1.85 * 44100) - at;
  EXPECT_EQ(largestDifference(&out[rejoined], &whole[at + rejoined], out.size() - rejoined), 0.0);
}

// Where nothing sounds the stream gives exact zeros and builds no frame; everything
// else is what a stream run through the rests (and started at the rest's end) gives.
int32_t g_framesBuilt = 0;
void countFrame(double, const double *, const double *, int32_t) { ++g_framesBuilt; }

TEST_F(RenderFixture, RestsAreSkippedWithoutChangingTheSound) {
  const int32_t total = singPhrases(*this);
  g_synthFrameObserver = countFrame;
  g_framesBuilt = 0;
  std::vector<double> skipped = render(newContext(), 0, total);
  const int32_t builtSkipping = g_framesBuilt;
  g_synthFrameObserver = nullptr;
  // No frame is built where the stream is quiet.
  int64_t quiet = 0;
  for (double v : skipped) quiet += v == 0.0;
  EXPECT_GT(quiet, 0.5 * 44100);
  EXPECT_LE(builtSkipping, (total - quiet) / 220.5 + 40);
  VoiceBank *const voices[2] = {bank, nullptr};
  // Where the stream starts afresh: the start of every seek, looked up every 10 ms.
  SynthContext *planner = newContext();
  prepareVoiceTrack(planner, voices, score);
  std::vector<int64_t> restarts;
  for (int64_t at = 0; at < total; at += 441) {
    const StreamStart plan = planStreamStart(planner, *score, bank, at, kDefaultSeekPreRoll);
    ASSERT_TRUE(plan.whole);
    if (plan.start < total && (restarts.empty() || restarts.back() != plan.start)) restarts.push_back(plan.start);
  }
  ASSERT_GE(restarts.size(), 3u);  // the song's start, the long rest, the gain's gap
  restarts.push_back(total);
  for (size_t i = 0; i + 1 < restarts.size(); ++i) {
    const int64_t from = restarts[i], to = restarts[i + 1];
    SynthContext *through = newContext();
    through->skipSilence = 0;
    std::vector<double> reference = render(through, static_cast<int32_t>(from), static_cast<int32_t>(to - from));
    // The same bits up to where the rest goes quiet, then exact zeros where the stream
    // run through the rest is below one step of 16 bits.
    const int64_t begin = std::max<int64_t>(from, 0);
    int64_t s = begin;
    while (s < to && skipped[s] == reference[s - from]) ++s;
    EXPECT_GT(s - begin, 2048) << from;
    for (; s < to; ++s) {
      ASSERT_EQ(skipped[s], 0.0) << from << " " << s;
      ASSERT_LT(std::fabs(reference[s - from]), 1.0 / 32768) << from << " " << s;
    }
  }
}

TEST_F(RenderFixture, NotesSoundAtTheirPitchAndRestsAreNearlySilent) {
  int32_t a = addAlias("a.wav", true);
  addNote(0.5, 0.4, 57, a);   // 220 Hz
  addNote(1.2, 0.4, 64, a);   // 329.6 Hz, after a rest
  std::vector<double> out = render(newContext(), 0, 88200);
  for (double v : out) ASSERT_TRUE(std::isfinite(v));
  const size_t head = 22050 - 882;  // 20 ms of preutterance
  // The margin of 2048 samples, about 46 ms, keeps the edges of the notes out of the measurement.
  // The head is 22050 - 882 = 21168, so silence is checked up to 19120.
  EXPECT_LT(peak(out, 0, head - 2048), 1e-4);           // before the first head
  // 39690 is the first note's end at 0.9 s and 52920 the second's start at 1.2 s, moved forward by
  // the same 882 samples of preutterance.
  EXPECT_LT(peak(out, 39690 + 2048, 52920 - 882 - 2048), 1e-4);  // in the rest
  EXPECT_LT(peak(out, 70560 + 2048, 88200), 1e-4);      // after the last tail
  EXPECT_GT(peak(out, 26000, 36000), 1e-2);
  // Both windows lie inside their notes, at 0.63 and 1.32 s. The analysis files say 150 Hz, so
  // these values can only come from the note numbers; 1 % is well below a semitone, which is about
  // 6 %.
  EXPECT_NEAR(testsupport::EstimateF0(&out[28000], 4096), 220.0, 220.0 * 0.01);
  EXPECT_NEAR(testsupport::EstimateF0(&out[58000], 4096), 329.63, 329.63 * 0.01);
}

TEST_F(RenderFixture, MissingAnalysisSilencesOnlyItsNote) {
  int32_t a = addAlias("a.wav", true);
  int32_t missing = addAlias("missing.wav", false);
  // Past aliasCount, which is 2 here, but still within the 16 entries allocated.
  int32_t outside = 12;  // beyond the alias table
  addNote(0.2, 0.3, 57, a);
  addNote(0.7, 0.3, 57, missing);
  addNote(1.2, 0.3, 57, outside);
  std::vector<double> out = render(newContext(), 0, 70000);
  // The stretches lie inside the three notes, about 0.23 to 0.45, 0.75 to 0.98 and 1.25 to 1.47 s.
  // The first must sound, so a silent track does not pass.
  EXPECT_GT(peak(out, 10000, 20000), 1e-2);
  EXPECT_LT(peak(out, 33000, 43000), 1e-4);
  EXPECT_LT(peak(out, 55000, 65000), 1e-4);
}

TEST_F(RenderFixture, SampleWhoseAnalysisPathPassesTwoHundredSixtyUnitsSings) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows paths end at 259 units; longer ones are refused, not reached through \\\\?\\";
#endif
  // A root near the longest a bank holds and a long file name: the analysis run writes
  // the file beside the sample, so the renderer must find it there.
  std::string root = dir.path();
  while (root.size() < 230) {
    root += "/" + std::string(std::min<size_t>(60, 236 - root.size()), 'd');
    ASSERT_TRUE(std::filesystem::create_directory(root));
  }
  sorane::U16Copy(bank->rootPath, sorane::PathFromNative(root + "/").c_str());
  const std::string file = std::string(60, 'f') + ".wav";
  ASSERT_GT(sorane::U16Length(bank->rootPath) + file.size() + 4, 260u);
  int32_t a = addAlias(file.c_str(), true);
  addNote(0.2, 0.3, 57, a);
  std::vector<double> out = render(newContext(), 0, 30000);
  EXPECT_GT(peak(out, 12000, 20000), 1e-2);
}

TEST_F(RenderFixture, SlotOneWithoutItsOwnBankSingsFromSlotZerosBank) {
  int32_t a = addAlias("a.wav", true, 1e-3);
  int32_t b = addAlias("b.wav", true, 1e-3);
  int32_t none = addAlias("none.wav", false);
  for (int32_t i = 0; i < score->frameCount; ++i) score->frames[i].morph = 1.0;  // slot 1 alone
  struct Case {
    int32_t slot1Alias;
    bool sounds;
  };
  // With no bank in slot 1, its alias index is looked up in slot 0's bank. An alias without data
  // stays silent and does not fall back to slot 0's sound, while -1 means no second alias, so
  // morph has no effect and alias a sings.
  for (const Case &k : {Case{b, true}, Case{none, false}, Case{-1, true}}) {
    // Lets addNote write the first entry again, so each case has a single note.
    score->noteCount = 0;
    addNote(0.1, 0.4, 57, a, k.slot1Alias);
    std::vector<double> out = render(newContext(), 0, 20000);
    if (k.sounds)
      EXPECT_GT(peak(out, 8000, 18000), 1e-2) << k.slot1Alias;
    else
      EXPECT_LT(peak(out, 8000, 18000), 1e-4) << k.slot1Alias;
  }
}

TEST_F(RenderFixture, FirstRequestReadsEveryAliasOfTheScore) {
  // Seven notes one after another, each of its own sample; slot 1 sings another alias.
  for (int i = 0; i < 7; ++i) addAlias(("s" + std::to_string(i) + ".wav").c_str(), true);
  for (int i = 0; i < 7; ++i) addNote(0.1 + i * 0.3, 0.25, 60, i, (i + 1) % 7);
  setControlTrack(600);
  SynthContext *c = newContext();
  render(c, 0, 100);
  for (int slot = 0; slot < 2; ++slot)
    for (int i = 0; i < 7; ++i) EXPECT_NE(c->track->store[slot].entries[i], nullptr) << slot << " " << i;
  // Every file is gone, yet every note of the rest of the song sings: nothing is read now.
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(sorane::RemoveFile(sorane::PathFromNative(dir.file("s" + std::to_string(i) + ".wav.orv")).c_str()));
  std::vector<double> out = render(c, 100, static_cast<int32_t>(2.3 * 44100) - 100);
  for (int i = 0; i < 7; ++i) {
    const size_t middle = static_cast<size_t>((0.2 + i * 0.3) * 44100) - 100;
    EXPECT_GT(peak(out, middle - 2000, middle + 2000), 1e-2) << "note " << i;
  }
  // A conversion that keeps alias 0 alone lets the others go and reads nothing again.
  score->noteCount = 1;
  score->notes[0].aliasIndex[1] = -1;
  markSynthContextChanged(c, kSynthNotesChanged);
  out = render(c, 0, 20000);
  EXPECT_GT(peak(out, 4000, 15000), 1e-2);
  EXPECT_NE(c->track->store[0].entries[0], nullptr);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(c->track->store[0].entries[i], nullptr) << i;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(c->track->store[1].entries[i], nullptr) << i;
  // A new voice (or an analysis run) reads every file again: this one is gone now.
  markSynthContextChanged(c, kSynthVoicesChanged);
  out = render(c, 0, 20000);
  EXPECT_LT(peak(out, 4000, 15000), 1e-4);
}

// The store keeps rows as the file's codes, whose logarithms come from tables and a step
// per bin, so that a frame takes none; blending them must give the very bits that
// blending the rows as read gives.
TEST_F(RenderFixture, StoredRowsBlendToTheSameBitsAsRowsAsRead) {
  int32_t a = addAlias("a.wav", true, 3e-4);
  int32_t b = addAlias("b.wav", true, 2e-3);
  addNote(0.1, 0.5, 57, a, b);
  AnalysisStore store[2] = {};
  loadAnalysisStore(&store[0], bank, *score, 0, 2048, 44100, false);
  loadAnalysisStore(&store[1], bank, *score, 1, 2048, 44100, false);
  // The rows are held as codes (not kept as read), and every kind of step occurs in them.
  int stepsSeen[3] = {};
  for (const StoredAnalysis *s : {store[0].entries[a], store[1].entries[b]}) {
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->codes, nullptr);
    ASSERT_EQ(s->asRead, nullptr);
    for (int32_t row = s->firstFrame; row < s->endFrame; ++row)
      for (int32_t k = 0; k < s->bins; ++k) ++stepsSeen[powerStepOf(storedPowerSteps(*s, row), k) + 1];
  }
  for (int seen : stepsSeen) EXPECT_GT(seen, 0);
  AnalysisData *read[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    std::u16string path = std::u16string(bank->rootPath) + bank->aliases[i].fileName + u".orv";
    ASSERT_EQ(ReadAnalysisFile(path.c_str(), &read[i], 0, 0), 0);
  }
  SynthContext *stored = newContext(), *plain = newContext();
  ControlFrame control{};
  control.gain = 0.8;
  control.morph = 0.3;
  control.gender = -120;
  control.breathiness = 0.4;
  for (int32_t j : {12, 20, 47, 60}) {  // rows the store read (from the offset on)
    FrameState s1, s2;
    beginFrame(stored, &s1);
    beginFrame(plain, &s2);
    contributeNote(stored, &s1, score->notes[0], control, 0.7, store[0].entries[a], j, store[1].entries[b], j + 3);
    contributeNote(plain, &s2, score->notes[0], control, 0.7, read[0], j, read[1], j + 3);
    finishFrame(stored, &s1, control);
    finishFrame(plain, &s2, control);
    EXPECT_EQ(s1.f0, s2.f0);
    EXPECT_EQ(s1.weightSum, s2.weightSum);
    for (int k = 0; k < kBins; ++k) {
      ASSERT_EQ(stored->frameEnvelope[k], plain->frameEnvelope[k]) << j << " " << k;
      ASSERT_EQ(stored->frameAperiodicity[k], plain->frameAperiodicity[k]) << j << " " << k;
    }
  }
  for (AnalysisData *data : read) ReleaseAnalysisData(data);
  for (AnalysisStore &s : store) releaseAnalysisStore(&s);
}

TEST_F(RenderFixture, AnalysisWrittenLaterSingsAfterTheContextIsTold) {
  int32_t a = addAlias("a.wav", false);
  addNote(0.1, 1.0, 57, a);
  SynthContext *c = newContext();
  EXPECT_LT(peak(render(c, 0, 20000), 4000, 20000), 1e-4);
  EXPECT_EQ(c->track->store[0].unreadable, 1);
  // The file appears; an unreadable file is not looked for at every request.
  bank->aliasCount = 0;
  addAlias("a.wav", true);
  EXPECT_LT(peak(render(c, 20000, 5000), 0, 5000), 1e-4);
  markSynthContextChanged(c, kSynthVoicesChanged);
  EXPECT_GT(peak(render(c, 25000, 5000), 0, 5000), 1e-2);
  EXPECT_EQ(c->track->store[0].unreadable, 0);
}

TEST_F(RenderFixture, NoteAddedWithoutTellingTheContextStillSings) {
  int32_t a = addAlias("a.wav", true);
  int32_t b = addAlias("b.wav", true);
  addNote(0.1, 0.2, 57, a);
  SynthContext *c = newContext();
  render(c, 0, 1000);
  addNote(0.3, 0.3, 57, b);
  std::vector<double> out = render(c, 1000, 30000);
  EXPECT_GT(peak(out, static_cast<size_t>(0.45 * 44100) - 1000, static_cast<size_t>(0.55 * 44100) - 1000), 1e-2);
}

TEST_F(RenderFixture, ExtremeControlValuesGiveFiniteSound) {
  int32_t a = addAlias("a.wav", true);
  // The alias is given to both slots, since morph is ignored for a note without a slot 1 alias.
  addNote(0.05, 0.2, 57, a, a);
  struct Case {
    const char *what;
    void (*apply)(ControlFrame &);
  };
  // The lambdas capture nothing, so they convert to plain function pointers. The growl case also
  // sets a pitch, because growl acts only when the control track gives one above 2400 cents.
  const Case cases[] = {
      {"gain 1e300", [](ControlFrame &f) { f.gain = 1e300; }},
      {"gain inf", [](ControlFrame &f) { f.gain = INFINITY; }},
      {"gain nan", [](ControlFrame &f) { f.gain = NAN; }},
      {"gain -1", [](ControlFrame &f) { f.gain = -1; }},
      {"breathiness 400", [](ControlFrame &f) { f.breathiness = 400; }},
      {"breathiness -1", [](ControlFrame &f) { f.breathiness = -1; }},
      {"devoicing -100", [](ControlFrame &f) { f.devoicing = -100; }},
      {"gender min", [](ControlFrame &f) { f.gender = INT32_MIN; }},
      {"gender max", [](ControlFrame &f) { f.gender = INT32_MAX; }},
      {"pitch max", [](ControlFrame &f) { f.pitchCents = INT32_MAX; }},
      {"growl", [](ControlFrame &f) { f.pitchCents = 6000; f.growl = 1e10; }},
      {"morph nan", [](ControlFrame &f) { f.morph = NAN; }},
      {"morph 5", [](ControlFrame &f) { f.morph = 5; }},
  };
  for (const Case &k : cases) {
    // A new track for each case, so that one extreme value does not remain for the next.
    setControlTrack(400);
    for (int32_t i = 0; i < score->frameCount; ++i) k.apply(score->frames[i]);
    std::vector<double> out = render(newContext(), 0, 13000);
    for (double v : out) ASSERT_TRUE(std::isfinite(v)) << k.what;
  }
}

TEST_F(RenderFixture, TracksRenderedAtOnceSoundAsTheyDoAlone) {
  int32_t a = addAlias("a.wav", true);
  addNote(0.05, 0.4, 57, a);
  for (int32_t i = 0; i < score->frameCount; ++i) {
    // 5700 cents is the pitch of note 57 itself, but given by the control track, which growl
    // needs.
    score->frames[i].pitchCents = 5700;
    score->frames[i].growl = 0.5;  // random drops, drawn per context
  }
  std::vector<double> alone = render(newContext(), 0, 20000);
  // Both threads read the same bank and score, and each has its own context. Equality with the
  // lone render requires that the random draws of one track do not depend on the other.
  SynthContext *one = newContext(), *two = newContext();
  std::vector<double> first, second;
  std::thread a1([&] {
    for (int i = 0; i < 20; ++i) {
      std::vector<double> part = render(one, i * 1000, 1000);
      first.insert(first.end(), part.begin(), part.end());
    }
  });
  std::thread a2([&] {
    // 10 requests of 2000 against 20 of 1000: the same 20000 samples in different steps, so the
    // two threads do not run in a fixed pattern.
    for (int i = 0; i < 10; ++i) {
      std::vector<double> part = render(two, i * 2000, 2000);
      second.insert(second.end(), part.begin(), part.end());
    }
  });
  // The vectors are read only after both threads have ended.
  a1.join();
  a2.join();
  ASSERT_EQ(first.size(), alone.size());
  ASSERT_EQ(second.size(), alone.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    ASSERT_EQ(first[i], alone[i]) << i;
    ASSERT_EQ(second[i], alone[i]) << i;
  }
}

TEST_F(RenderFixture, PositionsAtTheEndsOfTheRangeDoNotOverflow) {
  int32_t a = addAlias("a.wav", true);
  addNote(0.0, 0.1, 57, a);
  // 1e9 s is 4.41e13 samples, far more than 32 bits hold.
  addNote(1e9, 1e9, 57, a);  // far beyond what a track position can reach
  SynthContext *c = newContext();
  // The first request ends 2900 samples beyond INT32_MAX, the second starts at the lowest
  // position, and the third, -5000 to -2000, lies wholly before the track. All use one context, so
  // each is also a restart.
  for (int32_t first : {INT32_MAX - 100, INT32_MIN, -5000}) {
    std::vector<double> out = render(c, first, 3000);
    for (double v : out) ASSERT_TRUE(std::isfinite(v)) << first;
  }
}

}  // namespace

// Stores that read the same rows share one copy (the same bank in both slots, or in
// another track, project or plug-in channel), and let go of it one by one; rows that
// differ in any bit are never shared.
TEST_F(RenderFixture, StoresThatReadTheSameRowsShareOneCopy) {
  const int32_t a = addAlias("a.wav", true, 3e-4);
  const int32_t b = addAlias("b.wav", true, 2e-3);
  addNote(0.1, 0.5, 57, a, a);
  addNote(0.7, 0.5, 57, b, b);
  const SharedAnalysisFigures before = sharedAnalysisFigures();
  AnalysisStore slot0 = {}, slot1 = {}, other = {};
  loadAnalysisStore(&slot0, bank, *score, 0, 2048, 44100, false);
  loadAnalysisStore(&slot1, bank, *score, 1, 2048, 44100, false);
  loadAnalysisStore(&other, bank, *score, 0, 2048, 44100, false);
  ASSERT_NE(slot0.entries[a], nullptr);
  EXPECT_EQ(slot1.entries[a], slot0.entries[a]);
  EXPECT_EQ(other.entries[b], slot0.entries[b]);
  EXPECT_NE(slot0.entries[a], slot0.entries[b]);
  EXPECT_EQ(sharedAnalysisFigures().entries - before.entries, 2);
  EXPECT_EQ(sharedAnalysisFigures().bytes - before.bytes, analysisStoreBytes(slot0));

  // A copy of b's rows taken before the others let go: what is left stays as it was.
  const StoredAnalysis &kept = *other.entries[b];
  const std::vector<uint16_t> codes(kept.codes, kept.codes + (kept.endFrame - kept.firstFrame) * 2 * kept.bins);
  releaseAnalysisStore(&slot0);
  releaseAnalysisStore(&slot1);
  EXPECT_EQ(std::vector<uint16_t>(kept.codes, kept.codes + codes.size()), codes);
  EXPECT_EQ(sharedAnalysisFigures().entries - before.entries, 2);  // `other` holds both

  // b's file made again with other values: read anew, it is an entry of its own.
  bank->aliasCount = b;
  addAlias("b.wav", true, 2.5e-3);
  AnalysisStore changed = {};
  loadAnalysisStore(&changed, bank, *score, 0, 2048, 44100, false);
  ASSERT_NE(changed.entries[b], nullptr);
  EXPECT_NE(changed.entries[b], other.entries[b]);
  EXPECT_EQ(changed.entries[a], other.entries[a]);
  EXPECT_EQ(sharedAnalysisFigures().entries - before.entries, 3);
  releaseAnalysisStore(&changed);
  releaseAnalysisStore(&other);
  EXPECT_EQ(sharedAnalysisFigures().entries, before.entries);
}
