// The synthesizer context: what it is made with, the one lock all contexts share, the
// restart, and the release of what it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis_file.h"
#include "platform/path.h"
#include "platform/semaphore.h"
#include "platform/text.h"
#include "score/score.h"
#include "synthesis/synth_context.h"
#include "voicebank/voice_bank.h"
#include "test_support.h"

namespace {

// The values are read straight after creation, before any render could change them, so they are
// the state that every new stream starts from.
TEST(SynthContextTest, CreationSetsTheFormatAndEmptyStream) {
  SynthContext *context = createSynthContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->framePeriodMs, 5.0);
  EXPECT_EQ(context->sampleRate, 44100);
  EXPECT_EQ(context->fftSize, 2048);
  EXPECT_EQ(context->synthBlockSize, 64);
  EXPECT_EQ(context->synthesizer.number_of_pointers, 100);
  EXPECT_EQ(context->synthesizer.buffer_size, 64);
  EXPECT_EQ(context->nextStart, 0);
  EXPECT_EQ(context->carryCount, 0);
  EXPECT_EQ(streamFrameTime(context), 0);
  // Each buffer holds one value per bin from 0 Hz to half the sample rate: fftSize / 2 + 1 = 2048
  // / 2 + 1 = 1025.
  for (double *buffer : {context->frameEnvelope, context->frameAperiodicity, context->warpedAxis})
    for (int k = 0; k < 1025; ++k) ASSERT_EQ(buffer[k], 0.0);
  destroySynthContext(context);
  // A null context must be accepted: the render fixture destroys whatever createSynthContext
  // returned, without checking it.
  destroySynthContext(nullptr);
}

TEST(SemaphoreTest, NamesKeepObjectsApartAndWaitsAreBounded) {
  sorane::Semaphore *one = sorane::OpenSemaphoreHandle("test-one", 1, 1);
  sorane::Semaphore *again = sorane::OpenSemaphoreHandle("test-one", 0, 1);  // counts of an open name are ignored
  sorane::Semaphore *other = sorane::OpenSemaphoreHandle("test-other", 0, 2);
  ASSERT_TRUE(one && again && other);
  EXPECT_TRUE(sorane::SameSemaphore(one, again));
  EXPECT_FALSE(sorane::SameSemaphore(one, other));
  EXPECT_FALSE(sorane::WaitSemaphore(other, 20));  // no count: returns after the time-out
  // The count goes from 0 to 1 to 2, the maximum given at opening, so a third release has no room
  // and returns false.
  EXPECT_TRUE(sorane::ReleaseSemaphore(other));
  EXPECT_TRUE(sorane::ReleaseSemaphore(other));
  EXPECT_FALSE(sorane::ReleaseSemaphore(other));
  // A starting count above the maximum, or a maximum of 0, yields no handle.
  EXPECT_EQ(sorane::OpenSemaphoreHandle("bad", 2, 1), nullptr);
  EXPECT_EQ(sorane::OpenSemaphoreHandle("bad", 0, 0), nullptr);
  EXPECT_FALSE(sorane::WaitSemaphore(nullptr, 0));
  EXPECT_FALSE(sorane::ReleaseSemaphore(nullptr));

  // A waiter is let in when the holder gives its count back.
  ASSERT_TRUE(sorane::WaitSemaphore(one, 0));
  std::atomic<bool> entered{false};
  // The waiter uses the second handle of the same object. Both orders pass: if the release below
  // comes first, the wait finds the count at once, otherwise it blocks until then. The time-out
  // keeps join from hanging when the count never arrives.
  std::thread waiter([&] {
    entered = sorane::WaitSemaphore(again, 10000);
    if (entered) sorane::ReleaseSemaphore(again);
  });
  sorane::ReleaseSemaphore(one);
  waiter.join();
  EXPECT_TRUE(entered);
  for (sorane::Semaphore *s : {one, again, other}) sorane::CloseSemaphore(s);
}

TEST(SemaphoreTest, UnnamedAreSeparateAndALastCloseStartsAfresh) {
  sorane::Semaphore *a = sorane::OpenSemaphoreHandle(nullptr, 1, 1);
  sorane::Semaphore *b = sorane::OpenSemaphoreHandle("", 1, 1);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sorane::SameSemaphore(a, b));
  EXPECT_TRUE(sorane::WaitSemaphore(a, 0));
  EXPECT_TRUE(sorane::WaitSemaphore(b, 0));  // a's count is not b's
  sorane::CloseSemaphore(a);
  sorane::CloseSemaphore(b);

  // A count left taken when the last handle closes does not outlive the object.
  sorane::Semaphore *held = sorane::OpenSemaphoreHandle("test-fresh", 1, 1);
  // The only count is taken and deliberately not given back. If the object outlived its last
  // handle, the next open would ignore its starting count of 1, and the wait with time-out 0 would
  // fail.
  ASSERT_TRUE(sorane::WaitSemaphore(held, 0));
  sorane::CloseSemaphore(held);
  sorane::Semaphore *fresh = sorane::OpenSemaphoreHandle("test-fresh", 1, 1);
  EXPECT_TRUE(sorane::WaitSemaphore(fresh, 0));
  sorane::ReleaseSemaphore(fresh);
  sorane::CloseSemaphore(fresh);
}

TEST(SynthContextTest, RestartEmptiesTheCarryButKeepsTheStoreAndPosition) {
  SynthContext *context = createSynthContext();
  ASSERT_NE(context, nullptr);
  // Set by hand to distinct nonzero values, so that a field that was reset, kept or overwritten
  // with the restart position can be told apart.
  context->nextStart = 777;
  context->carryCount = 12;
  context->framesQueued = 40;
  context->track->storeState = 0;
  context->track->store[1].unreadable = 9;
  restartSynthContext(context, 1000);
  EXPECT_EQ(context->carryCount, 0);
  EXPECT_EQ(context->framesQueued, 0);
  EXPECT_EQ(context->restartPosition, 1000);
  EXPECT_EQ(context->nextStart, 777);
  EXPECT_EQ(context->track->storeState, 0);
  EXPECT_EQ(context->track->store[1].unreadable, 9);
  // The frames after a restart stand for first, first + 220, + 441, + 661, ...
  const int64_t expected[] = {1000, 1220, 1441, 1661, 1882, 2102};
  // A frame lasts 5 ms, 220.5 samples at 44100 Hz. The time is worked out from the frame count and
  // cut to a whole sample, so the halves do not add up to drift: n = 3 gives 1000 + 661.5, cut to
  // 1661, and n = 4 gives exactly 1882.
  for (int32_t n = 0; n < 6; ++n) {
    context->framesQueued = n;
    EXPECT_EQ(streamFrameTime(context), expected[n]) << n;
  }
  destroySynthContext(context);
}

TEST(SynthContextTest, DestructionReleasesStoredAnalysisOfBothSlots) {
  testsupport::TempDir dir;
  std::vector<double> f0(3, 100.0), row(1025, 0.5);
  // All three frames point to this one row, which serves as both envelope and aperiodicity; only
  // the loading matters here, not the sound.
  std::vector<const double *> rows(3, row.data());
  VoiceBank *bank = static_cast<VoiceBank *>(std::calloc(1, sizeof(VoiceBank)));
  bank->aliases = static_cast<AliasEntry *>(std::calloc(2, sizeof(AliasEntry)));
  bank->aliasCount = 2;
  // The root needs its trailing slash, since file names are appended to it directly.
  sorane::U16Copy(bank->rootPath, sorane::PathFromNative(dir.path() + "/").c_str());
  Score *score = CreateScore();
  for (int a = 0; a < 2; ++a) {
    const std::string name = "s" + std::to_string(a) + ".wav";
    sorane::U16Copy(bank->aliases[a].fileName, sorane::Utf8ToU16(name).c_str());
    bank->aliases[a].cutoff = -10;
    ASSERT_EQ(WriteAnalysisFile(sorane::PathFromNative(dir.file(name + ".orv")).c_str(), 44100, 5.0, 3, 2048,
                                f0.data(), rows.data(), rows.data()),
              0);
    // The slots use the aliases crosswise, note 0 taking 0 and 1, note 1 taking 1 and 0, so each
    // slot's store must load both files.
    score->notes[a].aliasIndex[0] = a;
    score->notes[a].aliasIndex[1] = 1 - a;
  }
  score->noteCount = 2;
  SynthContext *context = createSynthContext();
  ASSERT_NE(context, nullptr);
  // Slot 1 has no bank of its own and falls back to that of slot 0, so its store is filled too.
  VoiceBank *const voices[2] = {bank, nullptr};
  prepareVoiceTrack(context, voices, score);
  for (const AnalysisStore &store : context->track->store) {
    // This must stop the test on failure, because the lines below index entries 0 and 1.
    ASSERT_EQ(store.places, 2);
    EXPECT_NE(store.entries[0], nullptr);
    EXPECT_NE(store.entries[1], nullptr);
  }
  destroySynthContext(context);  // the leak checker of the sanitizer build sees the rest
  DestroyScore(score);
  FreeVoiceBank(bank);
}

}  // namespace
