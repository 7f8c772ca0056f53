// The export's progress, read from another thread while the export runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/wave_writer.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// Holds the export at its first block of samples (the header is written before the
// export says it runs) until the reader has seen it running, or a few seconds pass, so
// that a loaded machine cannot finish the export unseen.
std::atomic<bool> gSeenRunning{false};
std::atomic<int> gWrites{0};
size_t WriteOnceSeen(const void *data, size_t bytes, std::FILE *file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (gWrites++ > 0)
    while (!gSeenRunning && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return std::fwrite(data, 1, bytes, file);
}

TEST(ExportProgress, CountsUpToTheLengthWhileRunning) {
  testsupport::TempDir dir;
  // A minute of accompaniment: long enough for the export to be seen running.
  testsupport::WriteBytes(dir.file("long.wav"), testsupport::Wav16(std::vector<int16_t>(2 * 60 * 44100, 1000), 2));
  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  uint32_t done = 7, total = 7;
  EXPECT_EQ(SorLibGetExportProgress(project, &done, &total), SORLIB_EXPORT_IDLE);  // none has run
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(SorLibGetExportProgress(nullptr, &done, &total), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetExportProgress(project, nullptr, &total), SORLIB_ERR_INVALID_ARG);
  ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(sorane::PathFromNative(dir.file("long.wav")).c_str())), SORLIB_OK);

  std::atomic<bool> finished{false};
  gSeenRunning = false;
  gWrites = 0;
  g_waveWriteHook = WriteOnceSeen;
  std::thread exporter([&] {
    EXPECT_EQ(SorLibExportWaveFileW(project, testsupport::Lib(sorane::PathFromNative(dir.file("out.wav")).c_str()), 16, 2), SORLIB_OK);
    finished = true;
  });
  uint32_t last = 0;
  bool sawRunning = false;
  while (!finished) {
    if (SorLibGetExportProgress(project, &done, &total) == SORLIB_EXPORT_RUNNING) {
      sawRunning = true;
      gSeenRunning = true;
      EXPECT_EQ(total, 60u * 44100u);  // a running export always tells its length
      EXPECT_GE(done, last);  // never goes back
      EXPECT_LE(done, total);
      last = done;
    }
    std::this_thread::yield();
  }
  exporter.join();
  g_waveWriteHook = nullptr;
  EXPECT_TRUE(sawRunning);
  EXPECT_EQ(SorLibGetExportProgress(project, &done, &total), SORLIB_EXPORT_IDLE);
  EXPECT_EQ(done, 60u * 44100u);
  EXPECT_EQ(total, 60u * 44100u);
  SorLibDeleteProject(project);
}

}  // namespace
