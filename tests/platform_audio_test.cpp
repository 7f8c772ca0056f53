// The system's own sound output through the platform layer (ALSA on Linux, wave-out
// on Windows), on an output that discards what it is given: buffers come back done
// in order, the position counts played frames, and a reset or close gives every
// queued buffer back at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "test_support.h"

namespace {

using sorane::AudioBuffer;

bool WaitDone(const AudioBuffer &buffer) {
  // A bound, not a measurement: a buffer that never comes back fails the test.
  for (int k = 0; k < 2000 && !buffer.done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return buffer.done.load() != 0;
}

class SystemDevice : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // ALSA's configuration from the test's own file: the device that discards.
    testsupport::WriteBytes(dir.file("alsa.conf"), "pcm.!default { type null }\n");
    setenv("ALSA_CONFIG_PATH", dir.file("alsa.conf").c_str(), 1);
#endif
    device = sorane::OpenAudioDevice(sorane::kDefaultAudioDevice);
    if (!device) GTEST_SKIP() << "no output device on this machine";
    for (int b = 0; b < 2; ++b) {
      buffers[b].samples = samples.data();
      buffers[b].frames = kFrames;
      ASSERT_TRUE(sorane::PrepareAudioBuffer(device, &buffers[b]));
      EXPECT_EQ(buffers[b].done.load(), 0u);
    }
  }
  void TearDown() override {
    if (device) {
      for (AudioBuffer &b : buffers) sorane::UnprepareAudioBuffer(device, &b);
      sorane::CloseAudioDevice(device);
    }
#ifndef _WIN32
    unsetenv("ALSA_CONFIG_PATH");
#endif
  }

  static constexpr uint32_t kFrames = 4410;  // 0.1 s
  testsupport::TempDir dir;
  std::vector<int16_t> samples = std::vector<int16_t>(2 * kFrames, 100);
  sorane::AudioDevice *device = nullptr;
  AudioBuffer buffers[2] = {};
};

TEST_F(SystemDevice, QueuedBuffersComeBackDoneAndThePositionCountsThem) {
  ASSERT_TRUE(sorane::QueueAudioBuffer(device, &buffers[0]));
  ASSERT_TRUE(sorane::QueueAudioBuffer(device, &buffers[1]));
  ASSERT_TRUE(WaitDone(buffers[0]));
  ASSERT_TRUE(WaitDone(buffers[1]));
  const uint32_t played = sorane::AudioDevicePosition(device);
  EXPECT_GT(played, 0u);
  EXPECT_LE(played, 2 * kFrames);
  // A buffer that is done can be queued again.
  ASSERT_TRUE(sorane::QueueAudioBuffer(device, &buffers[0]));
  EXPECT_TRUE(WaitDone(buffers[0]));
}

TEST_F(SystemDevice, ResetAndCloseGiveQueuedBuffersBackAtOnce) {
  ASSERT_TRUE(sorane::QueueAudioBuffer(device, &buffers[0]));
  ASSERT_TRUE(sorane::QueueAudioBuffer(device, &buffers[1]));
  sorane::ResetAudioDevice(device);
  EXPECT_EQ(buffers[0].done.load(), 1u);
  EXPECT_EQ(buffers[1].done.load(), 1u);
  EXPECT_EQ(sorane::AudioDevicePosition(device), 0u);
  ASSERT_TRUE(sorane::QueueAudioBuffer(device, &buffers[0]));
  for (AudioBuffer &b : buffers) sorane::UnprepareAudioBuffer(device, &b);
  sorane::CloseAudioDevice(device);
  device = nullptr;
  EXPECT_EQ(buffers[0].done.load(), 1u);
}

TEST(SystemDeviceErrors, BadBuffersAndDevicesAreRefused) {
  EXPECT_EQ(sorane::OpenAudioDevice(100000), nullptr);  // no such output number
  AudioBuffer empty = {};
  EXPECT_FALSE(sorane::PrepareAudioBuffer(nullptr, &empty));
  EXPECT_FALSE(sorane::QueueAudioBuffer(nullptr, &empty));
  EXPECT_EQ(sorane::AudioDevicePosition(nullptr), 0u);
  sorane::CloseAudioDevice(nullptr);
}

}  // namespace
