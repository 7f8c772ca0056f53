// The export's progress, read from another thread while the export runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "include/sorlib.h"
#include "platform/path.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

TEST(ExportProgress, CountsUpToTheLengthWhileRunning) {
  testsupport::TempDir dir;
  // A minute of accompaniment: long enough for the export to be seen running.
  testsupport::WriteBytes(dir.file("long.wav"), testsupport::Wav16(std::vector<int16_t>(2 * 60 * 44100, 1000), 2));
  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  uint32_t done = 7, total = 7;
  EXPECT_EQ(SorLibGetExportProgress(project, &done, &total), 1);  // none has run
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(SorLibGetExportProgress(nullptr, &done, &total), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetExportProgress(project, nullptr, &total), SORLIB_ERR_INVALID_ARG);
  ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(sorane::PathFromNative(dir.file("long.wav")).c_str())), SORLIB_OK);

  std::atomic<bool> finished{false};
  std::thread exporter([&] {
    EXPECT_EQ(SorLibExportWaveFileW(project, testsupport::Lib(sorane::PathFromNative(dir.file("out.wav")).c_str()), 16, 2), SORLIB_OK);
    finished = true;
  });
  uint32_t last = 0;
  bool sawRunning = false;
  while (!finished) {
    if (SorLibGetExportProgress(project, &done, &total) == 0) {
      sawRunning = true;
      EXPECT_EQ(total, 60u * 44100u);
      EXPECT_GE(done, last);  // never goes back
      EXPECT_LE(done, total);
      last = done;
    }
    std::this_thread::yield();
  }
  exporter.join();
  EXPECT_TRUE(sawRunning);
  EXPECT_EQ(SorLibGetExportProgress(project, &done, &total), 1);
  EXPECT_EQ(done, 60u * 44100u);
  EXPECT_EQ(total, 60u * 44100u);
  SorLibDeleteProject(project);
}

}  // namespace
