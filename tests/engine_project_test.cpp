// Project creation and deletion, handles and the version.
#include <gtest/gtest.h>

#include "engine/project.h"
#include "include/sorlib.h"
#include "score/score.h"

namespace {

// Checks what a project looks like when just created, how handles to its tracks and voices are
// obtained, and which arguments are refused. The fixture creates one project per test and deletes
// it afterwards, so each fixture test also checks that deletion succeeds. Tests of refused calls
// put a marker in the output first, to show that an error writes nothing there.
struct ProjectFixture : ::testing::Test {
  SorLibProject project = nullptr;
  void SetUp() override { ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK); }
  void TearDown() override {
    // TearDown runs even after SetUp has failed, and deleting null is an error, so the check
    // avoids a second, misleading failure.
    if (project) {
      EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
    }
  }
};

TEST(ProjectTest, VersionIsThree) {
  // The header's number is checked at compile time and the linked library's at run time, so a new
  // version has to change this line too.
  static_assert(SORLIB_VERSION == 3);
  EXPECT_EQ(SorLibGetVersion(), SORLIB_VERSION);
}

TEST(ProjectTest, NullArgumentsAreRefused) {
  EXPECT_EQ(SorLibCreateProject(nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibDeleteProject(nullptr), SORLIB_ERR_INVALID_ARG);
  SorLibVoiceTrack track = nullptr;
  SorLibVoice voice = nullptr;
  EXPECT_EQ(SorLibGetVoiceTrackHandle(nullptr, 0, &track), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetVoiceHandle(nullptr, 0, 0, &voice), SORLIB_ERR_INVALID_ARG);
}

TEST_F(ProjectFixture, NewProjectHasItsDefaults) {
  for (const VoiceTrack &track : project->voiceTracks) {
    EXPECT_EQ(track.volume, 1.0);
    EXPECT_EQ(track.pan, 0.0);
    EXPECT_EQ(track.mute, 0);
    EXPECT_EQ(track.solo, 0);
    // Asserted, not just expected, because the next lines read through the pointer.
    ASSERT_NE(track.score, nullptr);
    EXPECT_EQ(track.score->noteCount, 0);
    EXPECT_EQ(track.score->noteCapacity, 256);
    EXPECT_NE(track.synth, nullptr);
    EXPECT_EQ(track.voice[0], nullptr);
    EXPECT_EQ(track.voice[1], nullptr);
  }
  for (const AudioTrack &track : project->audioTracks) {
    EXPECT_EQ(track.volume, 1.0);
    EXPECT_EQ(track.reader, nullptr);
    EXPECT_EQ(track.fileName[0], 0);
  }
  EXPECT_EQ(project->blockSize, 8820u);
  EXPECT_EQ(project->projectParameter, 1.0);
  EXPECT_EQ(project->playbackOpen, 0u);
  EXPECT_EQ(project->analysis.done.load(), 0u);
}

TEST_F(ProjectFixture, VoiceTrackHandlesAreDistinctAndStable) {
  SorLibVoiceTrack handles[4] = {};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(SorLibGetVoiceTrackHandle(project, i, &handles[i]), SORLIB_OK);
    // A handle is the address of the track inside the project, so it is valid only while the
    // project exists, and asking again gives the same one.
    EXPECT_EQ(handles[i], &project->voiceTracks[i]);
    for (int j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
  }
  SorLibVoiceTrack again = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 2, &again), SORLIB_OK);
  EXPECT_EQ(again, handles[2]);
}

TEST_F(ProjectFixture, OutOfRangeIndicesAreRefusedAndChangeNothing) {
  struct Case {
    int32_t track, slot;
  };
  // Tracks run 0 to 3 and slots 0 to 1; each row breaks just one of the two.
  const Case badVoice[] = {{4, 0}, {-1, 0}, {0, 2}, {0, -1}, {INT32_MIN, 0}};
  for (const Case &c : badVoice) {
    // The address 0x1 is only compared, never followed. It differs from null, so a getter that
    // cleared its output would be noticed.
    SorLibVoice voice = reinterpret_cast<SorLibVoice>(0x1);
    EXPECT_EQ(SorLibGetVoiceHandle(project, c.track, c.slot, &voice), SORLIB_ERR_INVALID_ARG)
        << c.track << "/" << c.slot;
    EXPECT_EQ(voice, reinterpret_cast<SorLibVoice>(0x1));
  }
  for (int32_t track : {4, -1, 100}) {
    SorLibVoiceTrack handle = reinterpret_cast<SorLibVoiceTrack>(0x1);
    EXPECT_EQ(SorLibGetVoiceTrackHandle(project, track, &handle), SORLIB_ERR_INVALID_ARG);
    EXPECT_EQ(handle, reinterpret_cast<SorLibVoiceTrack>(0x1));
  }
}

TEST_F(ProjectFixture, NullOutPointersOfHandleGettersAreRefused) {
  EXPECT_EQ(SorLibGetVoiceTrackHandle(project, 0, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibGetVoiceHandle(project, 0, 0, nullptr), SORLIB_ERR_INVALID_ARG);
}

// An empty slot is a valid answer: the call succeeds and overwrites the marker with null, whereas
// a bad index leaves it.
TEST_F(ProjectFixture, EmptySlotGivesNullVoice) {
  SorLibVoice voice = reinterpret_cast<SorLibVoice>(0x1);
  EXPECT_EQ(SorLibGetVoiceHandle(project, 3, 1, &voice), SORLIB_OK);
  EXPECT_EQ(voice, nullptr);
}

}  // namespace
