// Playback on the system's own sound output (ALSA), with ALSA's configuration pointed
// at a file of the test's: a card that does not exist, or the device that discards
// what it is given. Neither needs a sound card.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "include/sorlib.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

// One second of a quiet 16-bit stereo tone.
std::string OneSecondWav() {
  std::vector<int16_t> samples;
  for (int k = 0; k < 44100; ++k) samples.insert(samples.end(), 2, static_cast<int16_t>((k % 100) * 10 - 500));
  return testsupport::Wav16(samples, 2);
}

class SystemOutput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK); }
  void TearDown() override {
    EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
    unsetenv("ALSA_CONFIG_PATH");
  }
  // ALSA reads its configuration from this file alone from now on.
  void Configure(const std::string &text) {
    testsupport::WriteBytes(dir.file("alsa.conf"), text);
    setenv("ALSA_CONFIG_PATH", dir.file("alsa.conf").c_str(), 1);
  }
  testsupport::TempDir dir;
  SorLibProject project = nullptr;
};

TEST_F(SystemOutput, NoSuchCardGivesTheDeviceErrorAndLeavesPlaybackClosed) {
  Configure("pcm.default { type hw card \"SoraneNoSuchCard\" }\nctl.default { type hw card \"SoraneNoSuchCard\" }\n");
  // The default output, and an output number far past any card. Wine's wave output
  // falls back to a device of its own where ALSA's default names no card.
#if defined(_WIN32)
  for (uint32_t device : {1000u}) {
#else
  for (uint32_t device : {0u, 1000u}) {
#endif
    SCOPED_TRACE(device);
    EXPECT_EQ(SorLibOpenWaveOut(project, device), SORLIB_ERR_WAVEOUT_DEVICE);
    EXPECT_EQ(SorLibCloseWaveOut(project), SORLIB_ERR_WAVEOUT_CLOSED);
    EXPECT_EQ(SorLibWoPlay(project), SORLIB_OK);
    uint32_t status = 9, position = 9;
    EXPECT_EQ(SorLibWoGetStatus(project, &status), SORLIB_OK);
    EXPECT_EQ(status, static_cast<uint32_t>(SORLIB_WO_STOPPED));
    EXPECT_EQ(SorLibWoGetPosition(project, SORLIB_UNIT_SAMPLES, &position), SORLIB_OK);
    EXPECT_EQ(position, 0u);
  }
}

TEST_F(SystemOutput, AProjectPlaysToItsEndOnADeviceThatDiscardsItsInput) {
  Configure("pcm.default { type null }\n");
  testsupport::WriteBytes(dir.file("tone.wav"), OneSecondWav());
  ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(sorane::Utf8ToU16(dir.file("tone.wav")).c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);

  // The device takes the blocks as they come; the position moves up to the end, where
  // playback stops by itself and returns to the start.
  uint32_t status = SORLIB_WO_PLAYING, position = 0, highest = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (status == SORLIB_WO_PLAYING && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(SorLibWoGetPosition(project, SORLIB_UNIT_SAMPLES, &position), SORLIB_OK);
    if (position > highest) highest = position;
    ASSERT_EQ(SorLibWoGetStatus(project, &status), SORLIB_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(status, static_cast<uint32_t>(SORLIB_WO_STOPPED));
  EXPECT_GT(highest, 0u);
  ASSERT_EQ(SorLibWoGetPosition(project, SORLIB_UNIT_SAMPLES, &position), SORLIB_OK);
  EXPECT_EQ(position, 0u);

  // Playing again, stopping and seeking on the open device, then closing.
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ASSERT_EQ(SorLibWoStop(project), SORLIB_OK);
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_MS, 500), SORLIB_OK);
  ASSERT_EQ(SorLibWoGetPosition(project, SORLIB_UNIT_SAMPLES, &position), SORLIB_OK);
  EXPECT_EQ(position, 22050u);
  EXPECT_EQ(SorLibCloseWaveOut(project), SORLIB_OK);
}

TEST_F(SystemOutput, DeletingAProjectThatPlaysOnTheDevice) {
  Configure("pcm.default { type null }\n");
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, -441000), SORLIB_OK);  // ten seconds of lead-in
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t status = 0;
  ASSERT_EQ(SorLibWoGetStatus(project, &status), SORLIB_OK);
  EXPECT_EQ(status, static_cast<uint32_t>(SORLIB_WO_PLAYING));
}

}  // namespace
