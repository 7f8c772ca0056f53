// Playback through the library interface, on a fake sound device that records what it
// is given and plays only when the test says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/wave_writer.h"
#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/audio_device.h"
#include "platform/text.h"
#include "test_support.h"
#include "test_wave.h"

namespace {

using sorane::AudioBuffer;

// Runs the library's playback calls against an in-memory sound device whose clock moves when a
// test calls Advance. The backend functions reach the device through g_fake, and its mutex keeps
// the feeder thread and the test thread apart. A queued buffer is copied into blocks and stays in
// queue, done at 0, until Advance has played it whole or DropAll gives it back with done at 1.
// Tests then compare the copies, the positions and the log of RecordRender with a ramp file whose
// samples encode their own frame number. The fixture installs the fake before it creates the
// project and removes it after the deletion.
struct FakeDevice {
  std::mutex lock;
  bool open = false;
  uint32_t openedAs = 0;
  // opens counts successful opens, while prepares counts attempts, the refused one included. After
  // a clean open and close, prepares and unprepares are equal.
  int opens = 0, closes = 0, resets = 0, prepares = 0, unprepares = 0;
  bool refuseOpen = false;
  int refusePrepareAt = -1;  // the n-th prepare (from 0) fails
  int refuseQueues = 0;      // so many queues fail from now on
  // Borrowed pointers in playing order: the buffers belong to the library, and the front one is
  // being played.
  std::deque<AudioBuffer *> queue;
  // Frames of the front buffer already played. It must return to 0 whenever the front buffer
  // changes.
  uint32_t headPlayed = 0;
  // Frames played since the open or the last reset, not a place in the project.
  uint32_t position = 0;
  std::vector<std::vector<int16_t>> blocks;  // every buffer taken, as it was then
  std::vector<int> blockResets;              // the resets made before each was taken
};
// Set for the length of one test. The backend functions use it unchecked, so no playback may still
// run when TearDown clears it.
FakeDevice *g_fake = nullptr;

// Null is the failure result, given on request or when the device is already open. The position
// restarts here because FakeClose leaves it as it was.
void *FakeOpen(uint32_t device) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  if (g_fake->refuseOpen || g_fake->open) return nullptr;
  g_fake->open = true;
  g_fake->openedAs = device;
  ++g_fake->opens;
  g_fake->position = 0;
  return g_fake;
}
bool FakePrepare(void *, AudioBuffer *) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  // The count goes up even when the call fails. With refusePrepareAt at 1, the first call compares
  // 0 and succeeds, the second compares 1 and fails; -1 matches no call.
  return g_fake->prepares++ != g_fake->refusePrepareAt;
}
void FakeUnprepare(void *, AudioBuffer *) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  ++g_fake->unprepares;
}
bool FakeQueue(void *, AudioBuffer *buffer) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  // A refused buffer leaves no record and its done flag is not touched.
  if (g_fake->refuseQueues > 0) {
    --g_fake->refuseQueues;
    return false;
  }
  // Cleared before the buffer is queued and under the lock, so Advance cannot mark it done first
  // and have that mark overwritten.
  buffer->done.store(0);
  g_fake->queue.push_back(buffer);
  // The samples are copied because the library fills the same buffer again later. Two interleaved
  // channels make 2 * frames values.
  g_fake->blocks.emplace_back(buffer->samples, buffer->samples + 2 * buffer->frames);
  g_fake->blockResets.push_back(g_fake->resets);
  return true;
}
// The caller must already hold the lock, which is not recursive. Setting done hands the buffers
// back; left at 0 they would still look held by the device.
void DropAll(FakeDevice *f) {
  for (AudioBuffer *b : f->queue) b->done.store(1);
  f->queue.clear();
  f->headPlayed = 0;
}
void FakeReset(void *) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  // Counted under the same lock that FakeQueue takes, so each block carries the exact number of
  // resets made before it.
  ++g_fake->resets;
  DropAll(g_fake);
  g_fake->position = 0;
}
uint32_t FakePosition(void *) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  return g_fake->position;
}
void FakeClose(void *) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  DropAll(g_fake);
  g_fake->open = false;
  ++g_fake->closes;
}
// The entries are matched by position to the fields of AudioBackend, so their order matters.
const sorane::AudioBackend kFakeBackend = {FakeOpen, FakePrepare, FakeUnprepare, FakeQueue,
                                           FakeReset, FakePosition, FakeClose};

// Plays up to `frames` of what is queued, as a sound card would; gives the frames played.
uint32_t Advance(uint32_t frames) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  uint32_t played = 0;
  while (played < frames && !g_fake->queue.empty()) {
    AudioBuffer *head = g_fake->queue.front();
    // Stops at whichever comes first, the request or the end of the front buffer. With two full
    // blocks queued, Advance(10000) plays 8820 frames of the first and 1180 of the second.
    uint32_t step = std::min(frames - played, head->frames - g_fake->headPlayed);
    played += step;
    g_fake->headPlayed += step;
    if (g_fake->headPlayed == head->frames) {
      head->done.store(1);
      g_fake->queue.pop_front();
      g_fake->headPlayed = 0;
    }
  }
  // Counts what was really played: with an empty queue the position stands still.
  g_fake->position += played;
  return played;
}

size_t BlocksTaken() {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  return g_fake->blocks.size();
}
// Returns a copy, since the feeder may append to blocks as soon as the lock is released. An index
// not yet taken makes at() throw.
std::vector<int16_t> Block(size_t i) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  return g_fake->blocks.at(i);
}

// Every block the render driver is asked for: position and length.
std::mutex g_renderLock;
// Global, so it outlives a test; SetUp empties it.
std::vector<std::pair<int32_t, int32_t>> g_renders;
std::atomic<int> g_renderMs{0};  // a render this slow leaves the caller time to act meanwhile
void RecordRender(Project *, int32_t position, int32_t n) {
  {
    std::lock_guard<std::mutex> guard(g_renderLock);
    g_renders.emplace_back(position, n);
  }
  // Sleeps after the lock is released, so a slow render does not hold up Renders().
  std::this_thread::sleep_for(std::chrono::milliseconds(g_renderMs.load()));
}
std::vector<std::pair<int32_t, int32_t>> Renders() {
  std::lock_guard<std::mutex> guard(g_renderLock);
  return g_renders;
}

int BlockResets(size_t i) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  return g_fake->blockResets.at(i);
}

// Tests the condition before the first sleep and gives up after ten seconds. Once the condition
// has returned true it is not called again, so a condition with an effect, such as Advance(1) ==
// 1, plays just one frame.
template <class Condition>
bool WaitFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
// Plays exactly `frames`, waiting for the feeder to queue more where needed.
bool Play(uint32_t frames) {
  for (uint32_t played = 0; played < frames;) {
    // Counted before Advance. If it were read after an empty step, a block queued in between would
    // already be included and the wait would run on for yet another block.
    size_t before = BlocksTaken();
    uint32_t step = Advance(frames - played);
    played += step;
    if (step == 0 && !WaitFor([&] { return BlocksTaken() > before; })) return false;
  }
  return true;
}
// Long enough for the feeder to have looked several times.
void LetFeederRun() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

// Frame k of the test file: its index, spread over the two channels.
int16_t RampLeft(int32_t k) { return static_cast<int16_t>(100 + k % 20000); }
int16_t RampRight(int32_t k) { return static_cast<int16_t>(k / 20000); }
// Undoes the ramp from the first frame of a block. Frame 50000 is stored as left 10100 and right
// 2, and 2 * 20000 + 10100 - 100 gives 50000. The block must start inside the file, as silence
// would give -100.
int32_t RampFrame(const std::vector<int16_t> &block) { return block[1] * 20000 + block[0] - 100; }

std::string RampWav(int32_t frames) {
  std::vector<int16_t> samples;
  for (int32_t k = 0; k < frames; ++k) {
    samples.push_back(RampLeft(k));
    samples.push_back(RampRight(k));
  }
  return testsupport::Wav16(samples, 2);
}

// The 8820 frames from `start` as the device should get them: the file's samples
// (exact in 16 bits, so the rounding never moves them), silence outside the file.
std::vector<int16_t> Expected(int32_t start, int32_t fileFrames) {
  std::vector<int16_t> v;
  for (int32_t k = start; k < start + 8820; ++k) {
    bool inside = k >= 0 && k < fileFrames;
    v.push_back(inside ? RampLeft(k) : 0);
    v.push_back(inside ? RampRight(k) : 0);
  }
  return v;
}

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    sorane::SetAudioBackend(&kFakeBackend);
    {
      std::lock_guard<std::mutex> guard(g_renderLock);
      g_renders.clear();
    }
    g_renderBlockObserver = RecordRender;
    ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  }
  void TearDown() override {
    if (project) {
      EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
    }
    g_renderBlockObserver = nullptr;
    g_renderMs.store(0);
    sorane::SetAudioBackend(nullptr);
    g_fake = nullptr;
  }
  // An accompaniment of `frames` ramp frames in audio track 0: the project's length.
  void LoadRamp(int32_t frames) {
    testsupport::WriteBytes(dir.file("ramp.wav"), RampWav(frames));
    ASSERT_EQ(SorLibLoadWaveFileW(project, 0, testsupport::Lib(sorane::Utf8ToU16(dir.file("ramp.wav")).c_str())), SORLIB_OK);
    fileFrames = frames;
  }
  uint32_t Position(int32_t unit) {
    uint32_t p = 12345;
    EXPECT_EQ(SorLibWoGetPosition(project, unit, &p), SORLIB_OK);
    return p;
  }
  uint32_t Status() {
    uint32_t s = 12345;
    EXPECT_EQ(SorLibWoGetStatus(project, &s), SORLIB_OK);
    return s;
  }
  int Resets() {
    std::lock_guard<std::mutex> guard(fake.lock);
    return fake.resets;
  }

  testsupport::TempDir dir;
  FakeDevice fake;
  SorLibProject project = nullptr;
  int32_t fileFrames = 0;
};

TEST_F(Playback, OpenAndCloseWithTheirErrors) {
  EXPECT_EQ(SorLibOpenWaveOut(nullptr, 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibCloseWaveOut(nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibCloseWaveOut(project), SORLIB_ERR_WAVEOUT_CLOSED);

  // Device 0 is the default output; device n is output n - 1.
  for (uint32_t device : {0u, 3u}) {
    SCOPED_TRACE(device);
    ASSERT_EQ(SorLibOpenWaveOut(project, device), SORLIB_OK);
    // Device 3 of the interface reaches the backend as output 2, while 0 is mapped to the default
    // constant.
    EXPECT_EQ(fake.openedAs, device == 0 ? sorane::kDefaultAudioDevice : device - 1);
    EXPECT_EQ(SorLibOpenWaveOut(project, device), SORLIB_ERR_WAVEOUT_OPEN);
    EXPECT_EQ(Status(), static_cast<uint32_t>(SORLIB_WO_STOPPED));
    EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 0u);
    EXPECT_EQ(Position(SORLIB_UNIT_MS), 0u);
    LetFeederRun();
    EXPECT_EQ(BlocksTaken(), 0u) << "a stopped project queues nothing";
    ASSERT_EQ(SorLibCloseWaveOut(project), SORLIB_OK);
    EXPECT_EQ(SorLibCloseWaveOut(project), SORLIB_ERR_WAVEOUT_CLOSED);
    EXPECT_EQ(project->playback, nullptr);
    EXPECT_EQ(project->feederThread, nullptr);
    EXPECT_FALSE(fake.open);
  }
  // Two rounds of opening, each with two buffers, make four; the refused second opens prepared
  // nothing.
  EXPECT_EQ(fake.prepares, 4);
  EXPECT_EQ(fake.unprepares, 4);
}

TEST_F(Playback, AFailedOpenLeavesPlaybackClosedAndReleasesWhatItTook) {
  struct Case {
    const char *what;
    bool refuseOpen;
    int refusePrepareAt;
  } cases[] = {{"device", true, -1}, {"first buffer", false, 0}, {"second buffer", false, 1}};
  // The same project goes through each failure in turn, so what one failed open left behind would
  // upset the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake.refuseOpen = c.refuseOpen;
    fake.refusePrepareAt = c.refusePrepareAt;
    // refusePrepareAt counts from 0, so the counters restart for each case.
    fake.prepares = fake.unprepares = 0;
    EXPECT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_ERR_WAVEOUT_DEVICE);
    EXPECT_EQ(project->playbackOpen.load(), 0u);
    EXPECT_EQ(project->playback, nullptr);
    EXPECT_EQ(project->feederThread, nullptr);
    EXPECT_FALSE(fake.open);
    // A refused device adds to neither count; a failed buffer adds one to both, because the opened
    // device has to be closed again.
    EXPECT_EQ(fake.opens, fake.closes);
    // Buffers prepared before the refused one are released, the refused one is not: refusing
    // number 1 leaves one to release, refusing number 0 leaves none.
    EXPECT_EQ(fake.unprepares, c.refusePrepareAt < 0 ? 0 : c.refusePrepareAt);
    EXPECT_EQ(SorLibCloseWaveOut(project), SORLIB_ERR_WAVEOUT_CLOSED);
  }
  fake.refuseOpen = false;
  fake.refusePrepareAt = -1;
  EXPECT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
}

TEST_F(Playback, ArgumentsAndAClosedProject) {
  uint32_t value = 77;
  EXPECT_EQ(SorLibWoPlay(nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoStop(nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoSeek(nullptr, 0, 0), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoGetStatus(nullptr, &value), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoGetStatus(project, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoGetPosition(nullptr, 0, &value), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoGetPosition(project, 0, nullptr), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoGetPosition(project, 2, &value), SORLIB_ERR_INVALID_ARG);
  // None of the failed calls wrote to the output.
  EXPECT_EQ(value, 77u);

  // Closed: play, stop and seek (any unit) succeed and change nothing.
  EXPECT_EQ(SorLibWoPlay(project), SORLIB_OK);
  // Unit 2 names no unit, yet a closed project accepts it; the same call fails below once the
  // output is open.
  EXPECT_EQ(SorLibWoSeek(project, 2, 5), SORLIB_OK);
  EXPECT_EQ(SorLibWoSeek(project, 0, 5000), SORLIB_OK);
  EXPECT_EQ(SorLibWoStop(project), SORLIB_OK);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 0u);
  // Still 0, so the seek to 5000 was dropped rather than kept for the next open.
  EXPECT_EQ(project->playStart.load(), 0);

  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  EXPECT_EQ(SorLibWoSeek(project, 2, 5), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(SorLibWoSeek(project, -1, 5), SORLIB_ERR_INVALID_ARG);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 0u);
}

TEST_F(Playback, PlayQueuesTwoBlocksAheadFromTheStartAndRefillsWhatWasPlayed) {
  LoadRamp(3 * 44100);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, 1000), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  EXPECT_EQ(Status(), static_cast<uint32_t>(SORLIB_WO_PLAYING));
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 2; }));
  // Time in which a third block would turn up if the feeder queued too far ahead.
  LetFeederRun();
  ASSERT_EQ(BlocksTaken(), 2u) << "both buffers are on the device until one has played";
  EXPECT_EQ(Block(0), Expected(1000, fileFrames));
  // The second block follows on without a gap: 1000 + 8820 = 9820.
  EXPECT_EQ(Block(1), Expected(9820, fileFrames));

  // Half a buffer played frees nothing; the whole first one frees it for the next block.
  Advance(4410);
  LetFeederRun();
  EXPECT_EQ(BlocksTaken(), 2u);
  Advance(4410);
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 3; }));
  EXPECT_EQ(Block(2), Expected(18640, fileFrames));

  std::vector<std::pair<int32_t, int32_t>> renders = Renders();
  // At least three, as the feeder may render more than has been compared. The first three requests
  // must match the three blocks above.
  ASSERT_GE(renders.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(renders[i].first, 1000 + 8820 * static_cast<int32_t>(i));
    EXPECT_EQ(renders[i].second, 8820);
  }
}

TEST_F(Playback, PositionFollowsTheDeviceAndSurvivesStopAndPlay) {
  LoadRamp(3 * 44100);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(Play(4410));
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 4410u);
  // At 44100 frames a second, 4410 frames are 100 ms.
  EXPECT_EQ(Position(SORLIB_UNIT_MS), 100u);
  // One and a half blocks, so the feeder has to refill on the way: 4410 + 13230 = 17640 frames, or
  // 400 ms.
  ASSERT_TRUE(Play(13230));
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 17640u);
  EXPECT_EQ(Position(SORLIB_UNIT_MS), 400u);

  // A second play while playing neither resets the device nor moves the position.
  int resets = Resets();
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  EXPECT_EQ(Resets(), resets);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 17640u);

  ASSERT_TRUE(Play(1234));
  ASSERT_EQ(SorLibWoStop(project), SORLIB_OK);
  EXPECT_EQ(Status(), static_cast<uint32_t>(SORLIB_WO_STOPPED));
  // 17640 + 1234 = 18874, a place inside a block, so stopping keeps the exact frame and not the
  // block's start.
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 18874u);
  size_t taken = BlocksTaken();
  LetFeederRun();
  EXPECT_EQ(BlocksTaken(), taken) << "nothing is queued while stopped";
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 18874u);
  EXPECT_EQ(SorLibWoStop(project), SORLIB_OK);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 18874u);

  // Playing again continues from the reached position.
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(WaitFor([&] { return BlocksTaken() >= taken + 2; }));
  // The blocks dropped by the stop are rendered again from 18874, not from where the feeder had
  // got to.
  EXPECT_EQ(Block(taken), Expected(18874, fileFrames));
  EXPECT_EQ(Block(taken + 1), Expected(18874 + 8820, fileFrames));
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 18874u);
  Advance(100);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 18974u);
}

TEST_F(Playback, SeekWhileStoppedAndWhilePlaying) {
  LoadRamp(3 * 44100);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_MS, 1000), SORLIB_OK);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 44100u);
  EXPECT_EQ(Position(SORLIB_UNIT_MS), 1000u);
  EXPECT_EQ(Status(), 0u);
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_MS, 1), SORLIB_OK);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 44u);  // 44.1 frames, truncated

  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 2; }));
  Advance(3000);
  // The blocks queued for the old place are dropped; playing goes on from the new one.
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, 50000), SORLIB_OK);
  EXPECT_EQ(Status(), static_cast<uint32_t>(SORLIB_WO_PLAYING));
  // Exactly the target: the 3000 frames played before the seek no longer count.
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 50000u);
  // Two blocks of the old run and two of the new one. The fake keeps its record of dropped blocks,
  // so the new run starts at index 2.
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 4; }));
  EXPECT_EQ(Block(2), Expected(50000, fileFrames));
  EXPECT_EQ(Block(3), Expected(58820, fileFrames));
  Advance(500);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 50500u);

  // A seek in milliseconds beyond the frame range stops at its end.
  ASSERT_EQ(SorLibWoStop(project), SORLIB_OK);
  // INT32_MAX milliseconds would be about 44 times as many frames, more than an int32_t holds.
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_MS, INT32_MAX), SORLIB_OK);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), static_cast<uint32_t>(INT32_MAX));
}

TEST_F(Playback, SeeksWhileTheDevicePlaysNeverQueueABlockOfTheRunBefore) {
  LoadRamp(3 * 44100);
  // Renders of 4 ms make it likely that a seek arrives while a block is being rendered for the old
  // place.
  g_renderMs.store(4);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  // Every reset starts a run; each block must continue the run it was queued in.
  std::vector<int32_t> runStart = {0, 0};  // by reset count: none yet, the play
  for (int i = 0; i < 40; ++i) {
    // Scatters the targets forwards and backwards: i = 12 gives 95028 and i = 13 gives 2947. They
    // stay below 100000, so one block played after a seek cannot reach the file's end at 132300
    // and end the run.
    int32_t target = (i * 7919) % 100000;
    ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, target), SORLIB_OK);
    runStart.push_back(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + i % 13));
    Advance(8820);
    // The subtraction is unsigned, so a position before the target wraps to a huge number and
    // fails too.
    EXPECT_LE(Position(SORLIB_UNIT_SAMPLES) - static_cast<uint32_t>(target), 8820u);
  }
  ASSERT_EQ(SorLibWoStop(project), SORLIB_OK);
  // The play makes reset 1, the forty seeks 2 to 41 and the stop 42, which matches the 42 entries
  // of runStart.
  ASSERT_EQ(Resets(), static_cast<int>(runStart.size()));
  int lastRun = -1;
  int32_t expected = 0;
  for (size_t i = 0; i < BlocksTaken(); ++i) {
    int run = BlockResets(i);
    // Looked up by reset count and not by stepping on, since a run may be cut short before it
    // queued a block. A block taken after the stop would carry 42, and at() would throw.
    if (run != lastRun) expected = runStart.at(run);
    lastRun = run;
    EXPECT_EQ(RampFrame(Block(i)), expected) << "block " << i << " in run " << run;
    expected += 8820;
  }
}

TEST_F(Playback, PlaybackEndsAfterTheProjectLengthAndStandsAtTheStart) {
  LoadRamp(44100);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  // Play exactly up to the length: that is not past it.
  ASSERT_TRUE(Play(44100));
  // 44100 frames are five whole blocks, so the feeder must queue a sixth, silent one before
  // playback can pass the end.
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 44100u);
  LetFeederRun();
  EXPECT_EQ(Status(), static_cast<uint32_t>(SORLIB_WO_PLAYING));

  // Plays the one frame that passes the length, waiting for a block if none is queued yet.
  ASSERT_TRUE(WaitFor([] { return Advance(1) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Status() == SORLIB_WO_STOPPED; }));
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 0u);
  EXPECT_EQ(project->playStart.load(), 0);

  // The next run starts at frame 0.
  size_t taken = BlocksTaken();
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(WaitFor([&] { return BlocksTaken() >= taken + 1; }));
  EXPECT_EQ(Block(taken), Expected(0, fileFrames));

  // A seek far past the end while playing ends the run at the next look, even at the
  // last frames a position can name.
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, INT32_MAX - 100), SORLIB_OK);
  // From that target fewer frames are left in the int32_t range than the 8820 of one block, so
  // this also covers an end of block beyond the range.
  ASSERT_TRUE(WaitFor([&] { return Status() == SORLIB_WO_STOPPED; }));
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 0u);
}

TEST_F(Playback, ABlockTheDeviceRefusesIsSkippedAndTheBufferUsedAgain) {
  LoadRamp(3 * 44100);
  // Set without the lock, which is fine before the open because no feeder runs yet.
  fake.refuseQueues = 1;
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 2; }));
  // The refused block covered frames 0 to 8819. The run does not go back for it, so the first
  // block taken starts at 8820.
  EXPECT_EQ(Block(0), Expected(8820, fileFrames));
  EXPECT_EQ(Block(1), Expected(17640, fileFrames));
}

TEST_F(Playback, ClosingWhilePlayingKeepsTheStatusAndAnOpenPlaysOnFromTheRunStart) {
  LoadRamp(3 * 44100);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoSeek(project, SORLIB_UNIT_SAMPLES, 2000), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 2; }));
  Advance(5000);
  ASSERT_EQ(SorLibCloseWaveOut(project), SORLIB_OK);
  EXPECT_EQ(Status(), static_cast<uint32_t>(SORLIB_WO_PLAYING));
  // A closed output reports 0, although the project still counts as playing.
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 0u);

  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  // Back at the start of the run, 2000, and not at 7000: the 5000 frames played before the close
  // are not kept.
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 2000u);
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 4; }));
  EXPECT_EQ(Block(2), Expected(2000, fileFrames));
  Advance(10);
  EXPECT_EQ(Position(SORLIB_UNIT_SAMPLES), 2010u);
}

TEST_F(Playback, DeletingAPlayingProjectEndsPlayback) {
  LoadRamp(3 * 44100);
  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  ASSERT_TRUE(WaitFor([] { return BlocksTaken() >= 2; }));
  Advance(8820);
  ASSERT_EQ(SorLibDeleteProject(project), SORLIB_OK);
  // Keeps TearDown from deleting the project a second time.
  project = nullptr;
  EXPECT_FALSE(fake.open);
  EXPECT_EQ(fake.closes, 1);
  // The buffers are released on deletion, without a separate close call. The fake belongs to the
  // fixture, so it can still be read here.
  EXPECT_EQ(fake.prepares, fake.unprepares);
  size_t renders = Renders().size();
  LetFeederRun();
  EXPECT_EQ(Renders().size(), renders) << "nothing renders after deletion";
}

TEST_F(Playback, DeletingAProjectWhoseOpenFailedOrThatNeverOpened) {
  fake.refuseOpen = true;
  EXPECT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_ERR_WAVEOUT_DEVICE);
  EXPECT_EQ(SorLibDeleteProject(project), SORLIB_OK);
  project = nullptr;
  // The refused attempt is not counted as an open, so deletion had no device to close.
  EXPECT_EQ(fake.opens, 0);
}

}  // namespace

namespace {

// Holds an export at its first block of samples (the header goes first) until the
// playback has taken a few blocks, or a few seconds pass, so that the two overlap however
// fast the export runs on its own.
std::atomic<int> gExportWrites{0};
size_t WriteOncePlaying(const void *data, size_t bytes, std::FILE *file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (gExportWrites++ > 0)
    while (BlocksTaken() <= 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return std::fwrite(data, 1, bytes, file);
}

// The playback's random rounding draws from its own project's generator: a project
// exported while another one plays gives the bytes it gives alone.
TEST_F(Playback, AnotherProjectsExportIsTheSameWhileThisOnePlays) {
  LoadRamp(60 * 44100);  // plays on through the whole export
  testsupport::WriteBytes(dir.file("other.wav"), RampWav(20 * 44100));
  SorLibProject other = nullptr;
  ASSERT_EQ(SorLibCreateProject(&other), SORLIB_OK);
  ASSERT_EQ(SorLibLoadWaveFileW(other, 0, testsupport::Lib(sorane::Utf8ToU16(dir.file("other.wav")).c_str())), SORLIB_OK);
  ASSERT_EQ(SorLibSetAudioTrackPrm(other, 0, SORLIB_TRACKPRM_VOLUME, 0.37), SORLIB_OK);  // fractions to round
  const std::u16string alone = sorane::Utf8ToU16(dir.file("alone.wav"));
  const std::u16string busy = sorane::Utf8ToU16(dir.file("busy.wav"));
  ASSERT_EQ(SorLibExportWaveFileW(other, testsupport::Lib(alone.c_str()), 16, 2), SORLIB_OK);

  ASSERT_EQ(SorLibOpenWaveOut(project, 0), SORLIB_OK);
  ASSERT_EQ(SorLibWoPlay(project), SORLIB_OK);
  std::atomic<bool> exporting{true};
  int32_t result = -1;
  gExportWrites = 0;
  g_waveWriteHook = WriteOncePlaying;
  std::thread exporter([&] {
    result = SorLibExportWaveFileW(other, testsupport::Lib(busy.c_str()), 16, 2);
    exporting.store(false);
  });
  bool played = true;
  while (exporting.load() && played) played = Play(8820);
  exporter.join();
  g_waveWriteHook = nullptr;
  EXPECT_TRUE(played);
  EXPECT_EQ(SorLibWoStop(project), SORLIB_OK);
  EXPECT_EQ(SorLibCloseWaveOut(project), SORLIB_OK);
  ASSERT_EQ(result, SORLIB_OK);
  EXPECT_TRUE(testsupport::ReadBytes(dir.file("alone.wav")) == testsupport::ReadBytes(dir.file("busy.wav")));
  EXPECT_GT(BlocksTaken(), 2u);  // the playback did draw while the export ran
  SorLibDeleteProject(other);
}

}  // namespace
