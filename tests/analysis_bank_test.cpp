// A real-size analysis run: a voice bank of forty samples of about a second each, loaded
// the way a host loads it and analysed on every processor of the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
#include "voicebank/voice_bank.h"

namespace {

void Put(std::string &s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A 16-bit mono take: a vowel-like tone with a little vibrato, faded in and out.
void WriteTake(const std::string &path, double seconds, double f0) {
  const int32_t rate = 44100;
  const int32_t n = static_cast<int32_t>(rate * seconds);
  std::string data;
  double phase = 0;
  for (int32_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * f0 * (1 + 0.01 * std::sin(2 * M_PI * 5.5 * t)) / rate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / (h * h);
    double fade = std::min(1.0, std::min(t, seconds - t) / 0.05);
    Put(data, static_cast<uint32_t>(static_cast<int16_t>(std::lround(12000 * fade * v))), 2);
  }
  std::string s = "RIFF";
  Put(s, static_cast<uint32_t>(36 + data.size()), 4);
  s += "WAVEfmt ";
  Put(s, 16, 4);
  Put(s, 1, 2);
  Put(s, 1, 2);
  Put(s, rate, 4);
  Put(s, rate * 2, 4);
  Put(s, 2, 2);
  Put(s, 16, 2);
  s += "data";
  Put(s, static_cast<uint32_t>(data.size()), 4);
  testsupport::WriteBytes(path, s + data);
}

int32_t g_jobs = 0;
void CountJobs(const AnalysisJob *, int32_t count) { g_jobs += count; }

TEST(AnalysisBankTest, FortySamplesAreAnalysedOnceOnEveryProcessor) {
  constexpr int kSamples = 40;
  testsupport::TempDir dir;
  std::string oto;
  std::vector<int32_t> lengths;
  for (int i = 0; i < kSamples; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "s%02d.wav", i);
    double seconds = 0.8 + 0.01 * i;
    WriteTake(dir.file(name), seconds, 130.0 * std::pow(2.0, i / 24.0));
    lengths.push_back(static_cast<int32_t>(44100 * seconds));
    oto += std::string(name) + "=a" + std::to_string(i) + ",20,100,-200,60,30\r\n";
  }
  testsupport::WriteBytes(dir.file("oto.ini"), oto);

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  std::u16string folder = sorane::Utf8ToU16(dir.path());
  ASSERT_EQ(SorLibSetVoiceW(project, 3, 1, folder.c_str()), SORLIB_OK);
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

  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  EXPECT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
  uint32_t track, slot, total, done;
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
  ASSERT_EQ(SorLibLoadUstFileW(project, 0, ust.c_str(), root.c_str()), SORLIB_OK);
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
