// The engine state that every processor instance of the process shares, and the pieces
// of per-block work that the processor and the tests use directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "include/sorlib.h"
#include "platform/semaphore.h"
#include "plugin/core/plugin_engine.h"

namespace sorane::plugin {

// Frames one render call covers; longer host blocks are rendered in pieces of this size.
constexpr int32_t kRenderFrames = 44100;

// The channel's most recent rendered frames (left side), up to kRenderFrames of them,
// ending where the channel's stream stands. A request inside them is answered from here:
// rendering a stretch again would restart the stream (a click at every block edge when
// two instances play one channel, or a host processes a block twice). Guarded by the
// channel's lock.
struct RecentRender {
  float *samples;  // kRenderFrames, frame f at f % kRenderFrames
  int64_t end;     // the project frame after the last one rendered
  int32_t length;  // frames held, those before `end`; 0 after a load or a failure
};

// One score channel. The project pointer is set at engine set-up and cleared at
// tear-down; the other fields are written by the watcher and read by the audio thread.
struct ChannelSlot {
  SorLibProject project;
  std::atomic<int64_t> lastWriteTime;  // of the score file when it was last seen to change
  std::atomic<uint32_t> loaded;        // 1: loaded and not changed since
  std::atomic<uint32_t> lastError;     // result code of the last failed load, else 0
  // 1 while the watcher holds the channel's lock: the audio thread then beeps at once,
  // where it waits a moment for another audio thread that renders the same channel.
  std::atomic<uint32_t> loading;
  RecentRender recent;
};

struct EngineState {
  uint32_t instanceCount;                   // guarded by the attach/detach mutex
  std::atomic<uint32_t> ready;              // 1 from the end of set-up to the start of tear-down
  Semaphore *channelLocks[kChannelCount];   // count 1, maximum 1: who holds it owns the channel's project
  ChannelSlot channels[kChannelCount];
  // One buffer per channel, used under that channel's lock, so that instances that
  // render different channels on different threads at once never share one.
  double *renderBuffers[kChannelCount];     // kRenderFrames interleaved stereo frames each
  std::thread *watcherThread;
  std::atomic<uint32_t> watcherStop;
  // What the watcher is to log: a host rate (the bits of the double; pending while
  // rateNoticed is 1) and a bit per channel whose code ran at the wrong speed.
  std::atomic<uint64_t> rateNoticeBits;
  std::atomic<uint32_t> rateNoticed;
  std::atomic<uint32_t> wrongSpeedChannels;
};

EngineState &Engine();

// The project frame of the block's first sample, from the first code frame in the block.
// False when the block holds no complete, valid code frame, or the block begins before
// the song's frame 0.
bool DecodeTimecode(const float *in, int32_t n, int32_t &position);
// The same with the block's start before frame 0 allowed (a code that begins inside
// the block), and syncAt the index of the sync of the frame read.
bool DecodeBlockStart(const float *in, int32_t n, int64_t &position, int32_t &syncAt);
// Where the code begins, given that sync: back from it as far as the samples can be
// code of its height (digits, and syncs ten apart). What lies before is the track's
// own sound.
int32_t CodeBeginsAt(const float *in, int32_t syncAt);

// Writes the status pattern for project frames position .. position + n - 1: in every
// second, `beeps` beeps of 1/16 s of an 880 Hz square wave (amplitude 0.1), each
// followed by 1/16 s of silence.
void RenderStatusBeeps(float *out, int32_t n, int32_t position, int32_t beeps);

// The score watcher's thread body; ends when watcherStop is set.
void ScoreWatcher();

}  // namespace sorane::plugin
