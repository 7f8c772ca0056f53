// What a host's audio thread relies on: once a project is converted and analysed, the
// first SorLibSynthesize call reads every analysis file and makes every buffer, and no
// later call allocates or opens a file. The test binary counts both from the rendering
// thread by standing in for the C library's allocator and file opening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "test_support.h"
#include "test_call_counter.h"
#include "test_wave.h"

namespace {

using testsupport::CallCounts;
using testsupport::CountCalls;

TEST(RealTime, RenderingAfterTheFirstCallAllocatesNothingAndOpensNoFile) {
  if (!SORANE_COUNTS_CALLS) GTEST_SKIP() << "the allocator cannot be watched in this build";
  testsupport::TempDir dir;
  const std::string bank = dir.file("voices/takes");
  testsupport::MakeDirs(bank);
  testsupport::MakeTakeBank(6, 0.05, [&](const std::string &name, const std::string &bytes) {
    testsupport::WriteBytes(bank + "/" + name, bytes);
  });
  std::string ust = "[#SETTING]\r\nTempo=120.00\r\nVoiceDir=%VOICE%takes\r\n";
  for (int k = 0; k < 12; ++k)
    ust += "[#" + std::string(k < 10 ? "000" : "00") + std::to_string(k) + "]\r\nLength=240\r\nLyric=" +
           (k % 4 == 3 ? std::string("R") : "a" + std::to_string(k % 6)) + "\r\nNoteNum=" + std::to_string(57 + k) +
           "\r\n";
  ust += "[#TRACKEND]\r\n";
  testsupport::WriteBytes(dir.file("song.ust"), ust);

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  const std::u16string song = sorane::PathFromNative(dir.file("song.ust"));
  const std::u16string root = sorane::PathFromNative(dir.file("voices"));
  // Track 0 sings with both slots; track 1 the same song, muted until halfway.
  for (int32_t track = 0; track < 2; ++track) {
    ASSERT_EQ(SorLibLoadUstFileW(project, track, testsupport::Lib(song.c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
    ASSERT_EQ(SorLibSetVoiceW(project, track, 1, testsupport::Lib(sorane::PathFromNative(bank).c_str())), SORLIB_OK);
    ASSERT_EQ(_SorLibConvertVoiceTrack(project, track, 0), SORLIB_OK);
  }
  SorLibVoiceTrack handle = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &handle), SORLIB_OK);
  for (int32_t frame = 0; frame < 800; ++frame) ASSERT_EQ(SorLibSetControlPrm(handle, frame, SORLIB_CTRLPRM_MORPH, 0.5), SORLIB_OK);
  ASSERT_EQ(SorLibSetVoiceTrackPrm(project, 1, SORLIB_TRACKPRM_MUTE, 1), SORLIB_OK);
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);

  // The first call, with nothing to render, does the reading and the making.
  std::vector<double> block(2 * 1024);
  const CallCounts first = CountCalls([&] { SorLibSynthesize(project, 0, 0, block.data()); });
  EXPECT_GT(first.opens, 0);
  EXPECT_GT(first.allocations, 0);

  // Then four seconds in the block sizes hosts use, with a seek and an unmuted track.
  double loudest = 0;
  const CallCounts later = CountCalls([&] {
    int32_t at = 0;
    for (int32_t i = 0; at < 4 * 44100; ++i) {
      const int32_t n = (i % 3 == 0) ? 64 : (i % 3 == 1 ? 1024 : 333);
      if (i == 200) at = 3000;  // the host seeks back
      if (i == 300) SorLibSetVoiceTrackPrm(project, 1, SORLIB_TRACKPRM_MUTE, 0);
      if (i % 2)
        SorLibSynthesize(project, at, n, block.data());
      else
        SorLibSynthesizeWithin(project, at, n, block.data(), 4096, nullptr);  // catches up over blocks
      for (int32_t k = 0; k < 2 * n; ++k) loudest = std::max(loudest, std::abs(block[k]));
      at += n;
    }
  });
  EXPECT_EQ(later.allocations, 0);
  EXPECT_EQ(later.opens, 0);
  EXPECT_GT(loudest, 0.01);  // it sang

  // A new voice makes the next call read again, and only that one.
  ASSERT_EQ(SorLibSetVoiceW(project, 0, 1, testsupport::Lib(sorane::PathFromNative(bank).c_str())), SORLIB_OK);
  ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, 0), SORLIB_OK);
  EXPECT_GT(CountCalls([&] { SorLibSynthesize(project, 0, 64, block.data()); }).opens, 0);
  const CallCounts after = CountCalls([&] { SorLibSynthesize(project, 64, 64, block.data()); });
  EXPECT_EQ(after.allocations, 0);
  EXPECT_EQ(after.opens, 0);
  SorLibDeleteProject(project);
}

}  // namespace
