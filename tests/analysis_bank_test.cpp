// A real-size analysis run: a voice bank of forty samples of about a second each, loaded
// the way a host loads it and analysed on every processor of the machine.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/analysis_run.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "score/score.h"
#include "test_support.h"
#include "test_wave.h"
#include "voicebank/voice_bank.h"

namespace {

int32_t g_jobs = 0;
void CountJobs(const AnalysisJob *, int32_t count) { g_jobs += count; }

TEST(AnalysisBankTest, FortySamplesAreAnalysedOnceOnEveryProcessor) {
  constexpr int kSamples = 40;
  testsupport::TempDir dir;
  auto write = [&](const std::string &name, const std::string &bytes) { testsupport::WriteBytes(dir.file(name), bytes); };
  std::vector<int32_t> lengths;
  for (double seconds : testsupport::MakeTakeBank(kSamples, 0.05, write))  // faded in and out over 50 ms
    lengths.push_back(static_cast<int32_t>(44100 * seconds));

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  std::u16string folder = sorane::Utf8ToU16(dir.path());
  ASSERT_EQ(SorLibSetVoiceW(project, 3, 1, testsupport::Lib(folder.c_str())), SORLIB_OK);
  const VoiceBank *bank = project->voiceTracks[3].voice[1];
  ASSERT_NE(bank, nullptr);
  ASSERT_EQ(bank->aliasCount, kSamples);
  // The last slot of the last track, so that the progress left at the end is its own.
  // Every sample sung twice, in reverse order.
  Score *score = project->voiceTracks[3].score;
  score->noteCount = 2 * kSamples;
  for (int i = 0; i < 2 * kSamples; ++i) {
    score->notes[i].aliasIndex[0] = -1;
    score->notes[i].aliasIndex[1] = kSamples - 1 - i % kSamples;
  }

  EXPECT_EQ(SorLibWaitCreatingFrqFileFor(project, 0), 1);  // no run yet: nothing to make
  EXPECT_EQ(SorLibWaitCreatingFrqFileFor(nullptr, 0), SORLIB_ERR_INVALID_ARG);
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  // Waits in short steps, as a host drawing progress does; the step that sees the end
  // sees the run's progress finished too.
  uint32_t track, slot, total, done;
  int32_t waited = 0;
  while ((waited = SorLibWaitCreatingFrqFileFor(project, 50)) == 0) {
  }
  EXPECT_EQ(waited, 1);
  EXPECT_EQ(SorLibGetCreatingFrqFileProgress(project, &track, &slot, &total, &done), 1);
  EXPECT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  EXPECT_EQ(SorLibGetCreatingFrqFileProgress(project, &track, &slot, &total, &done), 1);
  EXPECT_EQ(total, 40u);  // the last slot the run visits
  EXPECT_EQ(done, 40u);

  for (int i = 0; i < kSamples; ++i) {
    SCOPED_TRACE(i);
    std::u16string path = sorane::Utf8ToU16(dir.path()) + u"/" + bank->aliases[i].fileName + u".orv";
    AnalysisData *data = nullptr;
    ASSERT_EQ(ReadAnalysisFile(path.c_str(), &data, 0, 0), SORLIB_OK);
    EXPECT_EQ(data->frameTotal, static_cast<int32_t>(1000.0 * lengths[i] / 44100 / 5.0) + 1);
    EXPECT_EQ(data->fftSize, 2048);
    // The middle of a steady tone is voiced at its pitch.
    double want = 130.0 * std::pow(2.0, i / 24.0);
    EXPECT_NEAR(data->f0[data->frameTotal / 2], want, want * 0.03);
    ReleaseAnalysisData(data);
  }

  // Everything is in place: a second run finds nothing to do.
  g_analysisBatchObserver = CountJobs;
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  EXPECT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  g_analysisBatchObserver = nullptr;
  EXPECT_EQ(g_jobs, 0);
  EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
}

// The whole path a host takes: a score loaded with the voice bank it names, converted,
// and the run analysing exactly the samples its notes sing.
TEST(AnalysisBankTest, DemoSongAnalysesTheSamplesItsNotesSing) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  const fs::path bank = fs::path(dir.path()) / "voice" / "sorane_demo";
  fs::create_directories(bank);
  for (const auto &e : fs::directory_iterator(fs::path(SORANE_SOURCE_DIR) / "demo" / "voice" / "sorane_demo"))
    if (e.path().extension() != ".orv") fs::copy(e.path(), bank / e.path().filename(), fs::copy_options::recursive);
  fs::copy(fs::path(SORANE_SOURCE_DIR) / "demo" / "song" / "demo.ust", fs::path(dir.path()) / "demo.ust");

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  std::u16string ust = sorane::Utf8ToU16(dir.file("demo.ust"));
  std::u16string root = sorane::Utf8ToU16(dir.path() + "/voice/");
  ASSERT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(ust.c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
  ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, 0), SORLIB_OK);
  const VoiceBank *voice = project->voiceTracks[0].voice[0];
  ASSERT_NE(voice, nullptr);
  std::set<std::u16string> sung;
  const Score *score = project->voiceTracks[0].score;
  for (int32_t i = 0; i < score->noteCount; ++i) {
    int32_t index = score->notes[i].aliasIndex[0];
    if (index >= 0 && index < voice->aliasCount) sung.insert(voice->aliases[index].fileName);
  }
  ASSERT_FALSE(sung.empty());

  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  EXPECT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  std::set<std::u16string> analysed;
  for (const auto &e : fs::directory_iterator(bank))
    if (e.path().extension() == ".orv") {
      std::u16string name = sorane::Utf8ToU16(e.path().stem().string());
      analysed.insert(name);
      EXPECT_EQ(CheckAnalysisFile(sorane::Utf8ToU16(e.path().string()).c_str()), SORLIB_OK);
    }
  EXPECT_EQ(analysed, sung);
  EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
}

}  // namespace
