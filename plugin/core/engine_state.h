// The engine state that every processor instance of the process shares, and the pieces
// of per-block work that the processor and the tests use directly.
//
// The audio thread never waits: what the score watcher loads for a channel it publishes
// whole behind an atomic pointer (a LoadedChannel), and takes back only once no block
// uses it (every instance names the one it is using in a slot of its own). Each instance
// sings its own stream of the channel: a project of its own, loaded from the same score,
// so that instances at different positions never disturb each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "include/sorlib.h"
#include "plugin/core/plugin_engine.h"

namespace sorane::plugin {

// Frames one render call covers; longer requests are rendered in pieces of this size.
constexpr int32_t kRenderFrames = 8192;

// One instance's renderer of a loaded channel. Only its owner's audio thread touches the
// project and the buffers once it is published; the watcher makes it and frees it.
struct ChannelStream {
  SorLibProject project;
  double *buffer;   // kRenderFrames interleaved stereo frames
  // The stream's most recent frames (left side), up to kRenderFrames of them, ending
  // where it stands: a host that processes a block twice gets the same samples again,
  // where rendering them again would restart the stream.
  float *recent;    // kRenderFrames, frame f at f % kRenderFrames
  int64_t recentEnd;
  int32_t recentLength;
  bool preRollSet;  // the seek pre-roll is the plug-in's
  // The instance singing it (its tag, see InstanceTag), or -1 while free.
  std::atomic<int64_t> owner;
};

// What the watcher made of a channel's score file: a failure (error != 0), or streams
// to sing from. Published whole; afterwards only streams are added (into empty places)
// and owners change.
struct LoadedChannel {
  uint32_t error;
  std::atomic<ChannelStream *> streams[kMaxInstances];
};

// One score channel.
struct ChannelSlot {
  // Null while the watcher loads (or is yet to load) the channel: it beeps "loading".
  std::atomic<LoadedChannel *> current;
  std::atomic<int64_t> lastWriteTime;  // of the score file when it was last seen to change
  std::atomic<uint32_t> loaded;        // 1: loaded and not changed since
  std::atomic<uint32_t> lastError;     // result code of the last failed load, else 0
};

// One instance's place: who it is, what it plays, which loaded channel it is using.
struct InstanceSlot {
  std::atomic<uint32_t> attached;      // guarded by the attach/detach mutex for writing
  std::atomic<int64_t> tag;            // changes at every attach, so that stale claims never match
  std::atomic<int32_t> channel;        // the channel its last block played, -1 none
  std::atomic<LoadedChannel *> inUse;  // while a block uses it
  std::atomic<uint32_t> offline;       // 1 while the host bounces (processes offline)
};

struct EngineState {
  uint32_t instanceCount;                   // guarded by the attach/detach mutex
  std::atomic<uint32_t> ready;              // 1 from the end of set-up to the start of tear-down
  ChannelSlot channels[kChannelCount];
  InstanceSlot instances[kMaxInstances];
  std::thread *watcherThread;
  std::atomic<uint32_t> watcherStop;
  // What the watcher is to log: a host rate (the bits of the double; pending while
  // rateNoticed is 1) and a bit per channel whose code ran at the wrong speed.
  std::atomic<uint64_t> rateNoticeBits;
  std::atomic<uint32_t> rateNoticed;
  std::atomic<uint32_t> wrongSpeedChannels;
};

EngineState &Engine();

// Frees a loaded channel and its streams (null is accepted); the watcher's, once no
// block uses it, and the tear-down's.
void FreeLoadedChannel(LoadedChannel *channel);

// The project frame of the block's first sample, from the first code frame in the block.
// False when the block holds no complete, valid code frame, or the block begins before
// the song's frame 0.
bool DecodeTimecode(const float *in, int32_t n, int32_t &position);
// The same with the block's start before frame 0 allowed (a code that begins inside
// the block), and syncAt the index of the sync of the frame read.
bool DecodeBlockStart(const float *in, int32_t n, int64_t &position, int32_t &syncAt);
// Where the code begins, given that sync: back from it frame by frame while the frame
// before is whole (a sync of the same height, digits), and to the block's start where
// the block begins inside a frame. What lies before is the track's own sound.
int32_t CodeBeginsAt(const float *in, int32_t syncAt);

// Looks, block after block, at the blocks whose code does not read at 44,100 Hz for a
// regular code at another speed: a code file of another rate, played as it is. Its syncs
// (narrow troughs, one a frame) come evenly, but not ten samples apart. It keeps only
// its last two samples, where the last sync fell and the sums of the run of syncs
// since, so that blocks of any size add up; it allocates nothing.
class CodeSpeedWatch {
 public:
  // The next block that gave no code: true while the syncs have come evenly, at another
  // spacing than a 44,100 Hz frame's, for eight frames or more up to this block.
  bool Look(const float *in, int32_t n);
  // A block that read, or was not looked at: what comes next does not follow on.
  void Reset() {
    if (clock_ != 0) *this = CodeSpeedWatch();
  }

 private:
  void Trough(double time);

  double depth_ = 0.0;          // of the troughs lately, decaying
  double before_ = 0.0, last_ = 0.0;  // the last two samples looked at
  int64_t clock_ = 0;           // samples looked at since the reset
  double lastSync_ = -1.0;      // when the last trough fell; negative: none yet
  double runSpan_ = 0.0;        // samples the run's evenly spaced gaps cover
  int32_t runGaps_ = 0;
  int32_t runDeep_ = 0;         // samples of the run deeper than half the troughs' depth
  int32_t deepSince_ = 0;       // the same since the last trough
};

// Writes the status pattern for project frames position .. position + n - 1: in every
// second, `beeps` beeps of 1/16 s of an 880 Hz square wave (amplitude 0.1), each
// followed by 1/16 s of silence.
void RenderStatusBeeps(float *out, int32_t n, int32_t position, int32_t beeps);

// The score watcher's thread body; ends when watcherStop is set.
void ScoreWatcher();

}  // namespace sorane::plugin
