// Render streams: renders of one loaded project at positions of their own. A stream
// gives the doubles the project's own render gives for the same calls, streams at
// different places never disturb each other (on one thread or several at once), and
// the project stays as it is while they read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "test_call_counter.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// One render call: frames start .. start+count-1, with a bound on the pre-roll
// (SynthesizeWithin) when work >= 0.
struct Call {
  int32_t start;
  int32_t count;
  int32_t work;
};
using Calls = std::vector<Call>;

// A song of takes with rests, on three tracks: plain; at another volume and balance
// with a blend of both slots; muted. Converted and analysed once for every test.
class RenderStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string bank = dir_->file("voices/takes");
    testsupport::MakeDirs(bank);
    testsupport::MakeTakeBank(6, 0.05, [&](const std::string &name, const std::string &bytes) {
      testsupport::WriteBytes(bank + "/" + name, bytes);
    });
    // Rests of a beat now and then; between them runs of notes longer than a small
    // seek pre-roll.
    std::string ust = "[#SETTING]\r\nTempo=120.00\r\nVoiceDir=%VOICE%takes\r\n";
    for (int k = 0; k < 24; ++k) {
      char section[16];
      std::snprintf(section, sizeof section, "[#%04d]\r\n", k);
      ust += std::string(section) + "Length=" + (k % 6 == 5 ? "480" : "240") +
             "\r\nLyric=" + (k % 6 == 5 ? std::string("R") : "a" + std::to_string(k % 6)) +
             "\r\nNoteNum=" + std::to_string(57 + k % 9) + "\r\n";
    }
    ust += "[#TRACKEND]\r\n";
    testsupport::WriteBytes(dir_->file("song.ust"), ust);
    ASSERT_EQ(SorLibCreateProject(&project_), SORLIB_OK);
    const std::u16string song = sorane::PathFromNative(dir_->file("song.ust"));
    const std::u16string root = sorane::PathFromNative(dir_->file("voices"));
    for (int32_t track = 0; track < 3; ++track) {
      ASSERT_EQ(SorLibLoadUstFileW(project_, track, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str())),
                SORLIB_OK);
      ASSERT_EQ(_SorLibConvertVoiceTrack(project_, track, SORLIB_CONVERT_PITCH_POINTS), SORLIB_OK);
    }
    ASSERT_EQ(SorLibSetVoiceW(project_, 1, 1, testsupport::Lib(sorane::PathFromNative(bank).c_str())), SORLIB_OK);
    ASSERT_EQ(_SorLibConvertVoiceTrack(project_, 1, 0), SORLIB_OK);
    SorLibVoiceTrack second = nullptr;
    ASSERT_EQ(SorLibGetVoiceTrackHandle(project_, 1, &second), SORLIB_OK);
    for (int32_t frame = 0; frame < 1200; ++frame)
      ASSERT_EQ(SorLibSetControlPrm(second, frame, SORLIB_CTRLPRM_MORPH, 0.4), SORLIB_OK);
    ASSERT_EQ(SorLibSetVoiceTrackPrm(project_, 1, SORLIB_TRACKPRM_VOLUME, 0.6), SORLIB_OK);
    ASSERT_EQ(SorLibSetVoiceTrackPrm(project_, 1, SORLIB_TRACKPRM_PAN, -0.35), SORLIB_OK);
    ASSERT_EQ(SorLibSetVoiceTrackPrm(project_, 1, SORLIB_TRACKPRM_OFFSET, 777), SORLIB_OK);
    ASSERT_EQ(SorLibSetVoiceTrackPrm(project_, 2, SORLIB_TRACKPRM_MUTE, 1), SORLIB_OK);
    ASSERT_EQ(SorLibStartCreatingFrqFile(project_), SORLIB_OK);
    ASSERT_EQ(SorLibWaitCreatingFrqFile(project_), SORLIB_OK);
  }
  static void TearDownTestSuite() {
    if (project_) SorLibDeleteProject(project_);
    project_ = nullptr;
    delete dir_;
  }

  // One call on a project (null stream) or on a stream, its frames added to `all`.
  static void Render(SorLibRenderStream stream, const Call &c, std::vector<double> &all) {
    std::vector<double> out(2 * static_cast<size_t>(c.count));
    int32_t r = 0;
    if (stream)
      r = c.work < 0 ? SorLibStreamSynthesize(stream, c.start, c.count, out.data())
                     : SorLibStreamSynthesizeWithin(stream, c.start, c.count, out.data(), c.work, nullptr);
    else
      r = c.work < 0 ? SorLibSynthesize(project_, c.start, c.count, out.data())
                     : SorLibSynthesizeWithin(project_, c.start, c.count, out.data(), c.work, nullptr);
    EXPECT_EQ(r, SORLIB_OK);
    all.insert(all.end(), out.begin(), out.end());
  }

  // The calls on the project itself, their frames one after another.
  static std::vector<double> RenderProject(const Calls &calls) {
    std::vector<double> all;
    for (const Call &c : calls) Render(nullptr, c, all);
    return all;
  }

  // The calls on a stream, from call `from` on for `count` of them.
  static void RenderStream(SorLibRenderStream stream, const Calls &calls, size_t from, size_t count,
                           std::vector<double> &all) {
    for (size_t i = from; i < from + count && i < calls.size(); ++i) Render(stream, calls[i], all);
  }

  static bool SameBits(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
  }

  static double Loudest(const std::vector<double> &x) {
    double m = 0;
    for (double v : x) m = std::max(m, std::abs(v));
    return m;
  }

  static testsupport::TempDir *dir_;
  static SorLibProject project_;
};

testsupport::TempDir *RenderStreamTest::dir_ = nullptr;
SorLibProject RenderStreamTest::project_ = nullptr;

// Every sequence begins with a seek of its own (no call ends where it starts), so the
// project and a new stream start from the same state.
const Calls kRunOn = {{100, 64, -1}, {164, 64, -1}, {228, 1024, -1}, {1252, 333, -1}, {1585, 8820, -1}, {10405, 9000, -1}};
const Calls kSeeks = {{44100, 512, -1}, {20000, 256, -1}, {20256, 256, -1}, {88200, 2048, -1}, {5, 7, -1},
                      {70000, 1, -1},   {70001, 4096, -1}};
// Catching up over the calls after a seek, then singing; and a seek into a rest.
const Calls kWithin = [] {
  Calls calls = {{60000, 256, -1}};
  for (int32_t i = 0, at = 30000; i < 14; ++i, at += 1024) calls.push_back({at, 1024, 4096});
  calls.push_back({90000, 64, 64});
  calls.push_back({90064, 64, 64});
  calls.push_back({55200, 2048, 16});
  return calls;
}();
const Calls kPastTheEnd = {{-4000, 5000, -1}, {2000000, 1024, -1}, {INT32_MAX - 100, 100, -1}};

TEST_F(RenderStreamTest, AStreamGivesTheProjectsOwnDoublesForTheSameCalls) {
  struct Case {
    const char *name;
    const Calls *calls;
    int32_t preRoll;  // seek pre-roll of the project and the stream; -1 the default
  } cases[] = {{"run on in host blocks", &kRunOn, -1},
               {"seeks back and forward", &kSeeks, -1},
               {"seeks under a work bound", &kWithin, -1},
               {"a pre-roll shorter than the runs between rests", &kSeeks, 2000},
               {"before the start and past the end", &kPastTheEnd, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.preRoll >= 0) {
      ASSERT_EQ(SorLibSetSeekPreRoll(project_, c.preRoll), SORLIB_OK);
    }
    SorLibRenderStream stream = nullptr;
    ASSERT_EQ(SorLibCreateRenderStream(project_, &stream), SORLIB_OK);
    ASSERT_NE(stream, nullptr);
    std::vector<double> streamed;
    RenderStream(stream, *c.calls, 0, c.calls->size(), streamed);
    ASSERT_EQ(SorLibDeleteRenderStream(stream), SORLIB_OK);
    const std::vector<double> own = RenderProject(*c.calls);
    EXPECT_TRUE(SameBits(streamed, own));
    if (c.calls != &kPastTheEnd) {
      EXPECT_GT(Loudest(own), 0.01);  // it sang
    }
    if (c.preRoll >= 0) {
      ASSERT_EQ(SorLibSetSeekPreRoll(project_, 10 * 44100), SORLIB_OK);
    }
  }
}

TEST_F(RenderStreamTest, StreamsAtDifferentPlacesInterleavedEachGiveTheirOwnRender) {
  // Two instances of a canon, 2 s apart, and a third that seeks about, their calls
  // taken in turns.
  Calls first, second;
  for (int32_t at = 3000, i = 0; i < 60; ++i, at += 1024) first.push_back({at, 1024, -1});
  for (int32_t at = 3000 + 88200, i = 0; i < 60; ++i, at += 1024) second.push_back({at, 1024, i > 0 && i < 30 ? 4096 : -1});
  const std::vector<Calls> parts = {first, second, kSeeks};
  std::vector<SorLibRenderStream> streams(parts.size());
  for (auto &s : streams) ASSERT_EQ(SorLibCreateRenderStream(project_, &s), SORLIB_OK);
  std::vector<std::vector<double>> streamed(parts.size());
  for (size_t step = 0; step < 60; ++step)
    for (size_t k = 0; k < parts.size(); ++k) RenderStream(streams[k], parts[k], step, 1, streamed[k]);
  for (SorLibRenderStream s : streams) ASSERT_EQ(SorLibDeleteRenderStream(s), SORLIB_OK);
  for (size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(SameBits(streamed[k], RenderProject(parts[k])));
  }
  EXPECT_FALSE(SameBits(streamed[0], streamed[1]));
}

// What the tests of the threaded parts run under the thread sanitizer: streams of one
// project on threads of their own, a stream made while the others render, and the
// project's own render alongside.
TEST_F(RenderStreamTest, StreamsOnThreadsAtOnceShareNothingTheyWrite) {
  std::vector<Calls> parts;
  for (int32_t k = 0; k < 3; ++k) {
    Calls calls;
    for (int32_t at = 1000 + 37000 * k, i = 0; i < 40; ++i, at += 512) calls.push_back({at, 512, k == 1 && i > 0 ? 2048 : -1});
    parts.push_back(calls);
  }
  std::vector<std::vector<double>> expected;
  for (const Calls &calls : parts) expected.push_back(RenderProject(calls));

  SorLibRenderStream first = nullptr;
  ASSERT_EQ(SorLibCreateRenderStream(project_, &first), SORLIB_OK);
  std::vector<std::vector<double>> streamed(parts.size());
  std::thread early([&] { RenderStream(first, parts[0], 0, parts[0].size(), streamed[0]); });
  // Made while the first renders, as the plug-in's watcher makes one for a new instance.
  std::vector<SorLibRenderStream> later(parts.size() - 1);
  for (auto &s : later) ASSERT_EQ(SorLibCreateRenderStream(project_, &s), SORLIB_OK);
  std::vector<std::thread> threads;
  for (size_t k = 1; k < parts.size(); ++k)
    threads.emplace_back([&, k] { RenderStream(later[k - 1], parts[k], 0, parts[k].size(), streamed[k]); });
  const std::vector<double> own = RenderProject(parts[2]);
  early.join();
  for (std::thread &t : threads) t.join();
  for (SorLibRenderStream s : later) ASSERT_EQ(SorLibDeleteRenderStream(s), SORLIB_OK);
  ASSERT_EQ(SorLibDeleteRenderStream(first), SORLIB_OK);
  for (size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(SameBits(streamed[k], expected[k]));
  }
  EXPECT_TRUE(SameBits(own, expected[2]));
}

TEST_F(RenderStreamTest, ASeekPreparedAheadIsTheProjectsSeek) {
  // Positions in the middle of a run of notes, just after a rest, and in a rest; bounds
  // that reach the rest before and that do not.
  const int32_t positions[] = {52000, 80000, 66150};
  const int32_t bounds[] = {10 * 44100, 3000};
  for (int32_t position : positions) {
    for (int32_t bound : bounds) {
      SCOPED_TRACE(std::to_string(position) + " within " + std::to_string(bound));
      SorLibRenderStream stream = nullptr;
      ASSERT_EQ(SorLibCreateRenderStream(project_, &stream), SORLIB_OK);
      int32_t own = -2, streamed = -2;
      ASSERT_EQ(SorLibGetSeekPreRoll(project_, position, bound, &own), SORLIB_OK);
      ASSERT_EQ(SorLibGetStreamSeekPreRoll(stream, position, bound, &streamed), SORLIB_OK);
      EXPECT_EQ(streamed, own);
      ASSERT_EQ(SorLibPrepareSeek(project_, position, bound), SORLIB_OK);
      ASSERT_EQ(SorLibPrepareStreamSeek(stream, position, bound), SORLIB_OK);
      // Prepared, the next call continues at once: none of its frames is silent for
      // catching up under a work bound of 0.
      const Calls calls = {{position, 4096, 0}, {position + 4096, 4096, 0}};
      std::vector<double> fromStream;
      RenderStream(stream, calls, 0, calls.size(), fromStream);
      EXPECT_TRUE(SameBits(fromStream, RenderProject(calls)));
      ASSERT_EQ(SorLibDeleteRenderStream(stream), SORLIB_OK);
    }
  }
}

TEST_F(RenderStreamTest, AccompanimentsAndSolosAreMixedAsTheProjectMixesThem) {
  // An accompaniment at another rate (resampled as it is read), placed later, to one side.
  std::vector<int16_t> samples;
  for (int32_t k = 0; k < 3 * 22050; ++k) {
    samples.push_back(static_cast<int16_t>(8000 * std::sin(0.05 * k)));
    samples.push_back(static_cast<int16_t>(6000 * std::sin(0.031 * k + 1)));
  }
  testsupport::WriteBytes(dir_->file("backing.wav"), testsupport::Wav16(samples, 2, 22050));
  const std::u16string backing = sorane::PathFromNative(dir_->file("backing.wav"));
  ASSERT_EQ(SorLibLoadWaveFileW(project_, 2, testsupport::Lib(backing.c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project_, 2, SORLIB_TRACKPRM_OFFSET, 30000), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project_, 2, SORLIB_TRACKPRM_PAN, 0.5), SORLIB_OK);
  struct Case {
    const char *name;
    int32_t voiceSolo;  // voice track soloed, -1 none
    int32_t audioSolo;  // audio track soloed, -1 none
  } cases[] = {{"an accompaniment with the voices", -1, -1},
               {"the second voice alone", 1, -1},
               {"the muted voice soloed, with the accompaniment", 2, 2}};
  const Calls calls = {{20000, 4096, -1}, {24096, 4096, -1}, {50000, 9000, -1}, {31000, 2048, -1}};
  auto solo = [](const Case &c, double on) {
    if (c.voiceSolo >= 0) {
      EXPECT_EQ(SorLibSetVoiceTrackPrm(project_, c.voiceSolo, SORLIB_TRACKPRM_SOLO, on), SORLIB_OK);
    }
    if (c.audioSolo >= 0) {
      EXPECT_EQ(SorLibSetAudioTrackPrm(project_, c.audioSolo, SORLIB_TRACKPRM_SOLO, on), SORLIB_OK);
    }
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    solo(c, 1);
    SorLibRenderStream stream = nullptr;
    ASSERT_EQ(SorLibCreateRenderStream(project_, &stream), SORLIB_OK);
    std::vector<double> streamed;
    RenderStream(stream, calls, 0, calls.size(), streamed);
    ASSERT_EQ(SorLibDeleteRenderStream(stream), SORLIB_OK);
    const std::vector<double> own = RenderProject(calls);
    EXPECT_TRUE(SameBits(streamed, own));
    EXPECT_GT(Loudest(own), 0.01);
    solo(c, 0);
  }
  // A stream reads the file itself: one that cannot be read again gives no stream.
  testsupport::WriteBytes(dir_->file("backing.wav"), "not a wave");
  SorLibRenderStream stream = reinterpret_cast<SorLibRenderStream>(1);
  EXPECT_EQ(SorLibCreateRenderStream(project_, &stream), SORLIB_ERR_WAVE_FORMAT);
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(SorLibUnloadWaveFile(project_, 2), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project_, 2, SORLIB_TRACKPRM_OFFSET, 0), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(project_, 2, SORLIB_TRACKPRM_PAN, 0), SORLIB_OK);
}

TEST_F(RenderStreamTest, AStreamRendersWithoutAllocatingOrOpeningAFile) {
  if (!SORANE_COUNTS_CALLS) GTEST_SKIP() << "the allocator cannot be watched in this build";
  SorLibRenderStream stream = nullptr;
  ASSERT_EQ(SorLibCreateRenderStream(project_, &stream), SORLIB_OK);
  std::vector<double> out(2 * 9000);
  const testsupport::CallCounts counts = testsupport::CountCalls([&] {
    for (int32_t i = 0, at = 0; i < 300; ++i) {
      const int32_t n = i % 3 == 0 ? 64 : (i % 3 == 1 ? 9000 : 333);
      if (i == 150) at = 3000;  // the host seeks back
      if (i % 2)
        SorLibStreamSynthesize(stream, at, n, out.data());
      else
        SorLibStreamSynthesizeWithin(stream, at, n, out.data(), 4096, nullptr);
      at += n;
    }
  });
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.opens, 0);
  EXPECT_EQ(counts.locks, 0);
  ASSERT_EQ(SorLibDeleteRenderStream(stream), SORLIB_OK);
}

TEST_F(RenderStreamTest, WhileStreamsReadTheProjectItRefusesEveryChange) {
  const Calls probe = {{30000, 2048, -1}};
  const std::vector<double> before = RenderProject(probe);
  SorLibRenderStream one = nullptr, two = nullptr;
  ASSERT_EQ(SorLibCreateRenderStream(project_, &one), SORLIB_OK);
  ASSERT_EQ(SorLibCreateRenderStream(project_, &two), SORLIB_OK);
  SorLibVoiceTrack track = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project_, 0, &track), SORLIB_OK);
  const std::u16string song = sorane::PathFromNative(dir_->file("song.ust"));
  const std::u16string root = sorane::PathFromNative(dir_->file("voices"));
  const std::u16string wave = sorane::PathFromNative(dir_->file("voices/takes/s00.wav"));
  const SorLibChar *none = testsupport::Lib(u"");
  struct Change {
    const char *name;
    int32_t result;
  } changes[] = {
      {"load", SorLibLoadUstFileW(project_, 0, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str()))},
      {"load ustx", SorLibLoadUstxTrackW(project_, 3, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str()), 0)},
      {"unload", SorLibUnloadUstFile(project_, 0)},
      {"voice", SorLibSetVoiceW(project_, 0, 0, none)},
      {"convert", SorLibConvertVoiceTrack(track, 0)},
      {"convert by index", _SorLibConvertVoiceTrack(project_, 0, 0)},
      {"control", SorLibSetControlPrm(track, 100, SORLIB_CTRLPRM_GAIN, 0.0)},
      {"volume", SorLibSetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, 0.1)},
      {"mute", SorLibSetVoiceTrackPrm(project_, 2, SORLIB_TRACKPRM_MUTE, 0)},
      {"audio track", SorLibSetAudioTrackPrm(project_, 0, SORLIB_TRACKPRM_SOLO, 1)},
      {"accompaniment", SorLibLoadWaveFileW(project_, 0, testsupport::Lib(wave.c_str()))},
      {"unload accompaniment", SorLibUnloadWaveFile(project_, 0)},
      {"analysis", SorLibStartCreatingFrqFile(project_)},
      {"delete", SorLibDeleteProject(project_)},
  };
  for (const Change &c : changes) EXPECT_EQ(c.result, SORLIB_ERR_PROJECT_IN_USE) << c.name;
  // Reading, and the project's own render, go on.
  double volume = 0;
  EXPECT_EQ(SorLibGetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, &volume), SORLIB_OK);
  EXPECT_EQ(volume, 1.0);
  EXPECT_TRUE(SameBits(RenderProject(probe), before));
  ASSERT_EQ(SorLibDeleteRenderStream(one), SORLIB_OK);
  EXPECT_EQ(SorLibSetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, 0.5), SORLIB_ERR_PROJECT_IN_USE);
  ASSERT_EQ(SorLibDeleteRenderStream(two), SORLIB_OK);
  // The last one gone, the project is the caller's again.
  EXPECT_EQ(SorLibSetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, 0.5), SORLIB_OK);
  EXPECT_EQ(SorLibSetVoiceTrackPrm(project_, 0, SORLIB_TRACKPRM_VOLUME, 1.0), SORLIB_OK);
  EXPECT_TRUE(SameBits(RenderProject(probe), before));
}

TEST(RenderStreamArguments, BadHandlesAndArgumentsGiveResultCodes) {
  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  SorLibRenderStream stream = reinterpret_cast<SorLibRenderStream>(1);
  EXPECT_EQ(SorLibCreateRenderStream(nullptr, &stream), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(SorLibCreateRenderStream(project, nullptr), SORLIB_ERR_INVALID_ARG);
  double out[2 * 64] = {};
  int32_t ready = -1;
  EXPECT_EQ(SorLibDeleteRenderStream(nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibStreamSynthesize(nullptr, 0, 64, out), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibStreamSynthesizeWithin(nullptr, 0, 64, out, 100, &ready), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSetStreamSeekPreRoll(nullptr, 0), SORLIB_ERR_INVALID_ARG);
  int32_t frames = 0;
  EXPECT_EQ(SorLibGetStreamSeekPreRoll(nullptr, 0, 100, &frames), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibPrepareStreamSeek(nullptr, 0, 100), SORLIB_ERR_INVALID_ARG);
  // An empty project has a stream too: it renders exact silence.
  ASSERT_EQ(SorLibCreateRenderStream(project, &stream), SORLIB_OK);
  EXPECT_EQ(SorLibStreamSynthesize(stream, 0, -1, out), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibStreamSynthesize(stream, 0, 64, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibStreamSynthesizeWithin(stream, 0, 64, out, -1, &ready), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibSetStreamSeekPreRoll(stream, -1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetStreamSeekPreRoll(stream, 0, 100, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetStreamSeekPreRoll(stream, 0, -1, &frames), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibPrepareStreamSeek(stream, 0, -1), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetStreamSeekPreRoll(stream, 5000, 100, &frames), SORLIB_OK);
  EXPECT_EQ(frames, 0);  // nothing to sing
  out[0] = 1.0;
  EXPECT_EQ(SorLibStreamSynthesizeWithin(stream, 0, 64, out, 0, &ready), SORLIB_OK);
  EXPECT_EQ(ready, 1);
  for (double v : out) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(SorLibStreamSynthesize(stream, 0, 0, out), SORLIB_OK);
  EXPECT_EQ(SorLibDeleteProject(project), SORLIB_ERR_PROJECT_IN_USE);
  ASSERT_EQ(SorLibDeleteRenderStream(stream), SORLIB_OK);
  EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
}

}  // namespace
