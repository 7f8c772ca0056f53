// The shared engine: set up by the first processor instance of the process, torn down
// by the last, and the per-block work of one channel.
#include "plugin/core/plugin_engine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "plugin/core/engine_state.h"

namespace sorane::plugin {
namespace {

EngineState g_engine{};
// Hosts are meant to initialize and terminate from one thread; a lock costs nothing
// here (never on the audio thread) and keeps a host that does not from setting the
// engine up twice.
std::mutex g_attachMutex;

// Frees what a set-up made and the channels loaded since; safe on a partial set-up.
void ReleaseEngine(EngineState &e) {
  for (ChannelSlot &slot : e.channels) FreeLoadedChannel(slot.current.exchange(nullptr));
  for (InstanceSlot &instance : e.instances) {
    instance.channel.store(-1);
    instance.inUse.store(nullptr);
  }
}

bool SetUpEngine(EngineState &e) {
  // Every channel loads again, whatever it held before.
  for (ChannelSlot &slot : e.channels) {
    slot.current.store(nullptr);
    slot.lastWriteTime.store(0);
    slot.loaded.store(0);
    slot.lastError.store(0);
  }
  e.watcherStop.store(0);
  e.wrongSpeedChannels.store(0);
  try {
    e.watcherThread = new std::thread(ScoreWatcher);
  } catch (...) {
    e.watcherThread = nullptr;
    return false;
  }
  return true;
}

void TearDownEngine(EngineState &e) {
  e.ready.store(0, std::memory_order_release);
  e.watcherStop.store(1);
  // The watcher notices the request within one step of its work (it also stops a running
  // analysis), so it is waited for to its end: the projects it uses must outlive it.
  if (e.watcherThread) {
    if (e.watcherThread->joinable()) e.watcherThread->join();
    delete e.watcherThread;
    e.watcherThread = nullptr;
  }
  ReleaseEngine(e);
}

// No input (the engine-rate frames of another host rate): silence.
void PassThrough(const float *in, float *out, int32_t n) {
  if (!in)
    std::fill(out, out + n, 0.0f);
  else if (in != out)
    std::copy(in, in + n, out);
}

int32_t BeepsFor(uint32_t error) {
  return (error == SORLIB_ERR_UST_OPEN || error == SORLIB_ERR_UST_FORMAT) ? 2 : 3;
}

// How far before a position a jump runs the stream (the engine's own bound), so that it
// gives the whole song's samples from there; in real time that catching up is spread
// over the blocks, sixteen blocks' worth a block at most, and the voice is silent until
// it has caught up.
constexpr int32_t kSeekPreRoll = 10 * 44100;
constexpr int32_t kRealtimeCatchUp = 16;

// Renders the stream into out. What it rendered last is given again from its recent
// frames; only what lies past them is rendered, continuing the stream where it stands.
void RenderStream(ChannelStream &stream, float *out, int32_t n, int32_t position, bool offline) {
  if (!stream.preRollSet) {
    SorLibSetStreamSeekPreRoll(stream.stream, kSeekPreRoll);
    stream.preRollSet = true;
  }
  const int64_t start = position, stop = start + n;
  if (stream.recentLength == 0 || start < stream.recentEnd - stream.recentLength || start > stream.recentEnd) {
    stream.recentEnd = start;  // elsewhere in the song: the stream starts again here
    stream.recentLength = 0;
  }
  for (int64_t f = start, at = start % kRenderFrames; f < std::min(stop, stream.recentEnd); ++f) {
    out[f - start] = stream.recent[at];
    if (++at == kRenderFrames) at = 0;
  }
  for (int64_t from = std::max(start, stream.recentEnd); from < stop;) {
    int32_t count = static_cast<int32_t>(std::min<int64_t>(kRenderFrames, stop - from));
    // Frames beyond the 32-bit range lie past the end of any project: silence.
    bool beyond = from + count > INT32_MAX;
    const int32_t r = beyond    ? SORLIB_OK
                      : offline ? SorLibStreamSynthesize(stream.stream, static_cast<int32_t>(from), count, stream.buffer)
                                : SorLibStreamSynthesizeWithin(stream.stream, static_cast<int32_t>(from), count,
                                                               stream.buffer, kRealtimeCatchUp * count, nullptr);
    if (r != SORLIB_OK) {
      // Nothing to continue from: the next request renders afresh.
      std::fill(out + (from - start), out + n, 0.0f);
      stream.recentLength = 0;
      return;
    }
    for (int32_t k = 0, at = static_cast<int32_t>(from % kRenderFrames); k < count; ++k) {
      float v = beyond ? 0.0f : static_cast<float>(stream.buffer[2 * k]);
      out[from - start + k] = v;
      stream.recent[at] = v;
      if (++at == kRenderFrames) at = 0;
    }
    from += count;
    stream.recentEnd = from;
    stream.recentLength = static_cast<int32_t>(std::min<int64_t>(kRenderFrames, stream.recentLength + count));
  }
}

// The channel's loaded state for one block, named in the instance's slot so that the
// watcher keeps it until the block is done; null while it loads. Tried twice, never
// waited for: a channel published anew between the two reads counts as loading.
LoadedChannel *EnterChannel(InstanceSlot &me, const ChannelSlot &slot) {
  LoadedChannel *channel = slot.current.load();
  for (int32_t tries = 0; tries < 2; ++tries) {
    me.inUse.store(channel);
    LoadedChannel *again = slot.current.load();
    if (again == channel) return channel;
    channel = again;
  }
  me.inUse.store(nullptr);
  return nullptr;
}

void LeaveChannel(InstanceSlot &me) { me.inUse.store(nullptr, std::memory_order_release); }

// The instance's stream of the channel: the one it holds, or a free one it takes.
ChannelStream *StreamFor(LoadedChannel &channel, int64_t tag) {
  for (auto &place : channel.streams) {
    ChannelStream *s = place.load(std::memory_order_acquire);
    if (s && s->owner.load() == tag) return s;
  }
  for (auto &place : channel.streams) {
    ChannelStream *s = place.load(std::memory_order_acquire);
    int64_t free = -1;
    if (s && s->owner.compare_exchange_strong(free, tag)) {
      s->recentLength = 0;  // its frames were another instance's
      return s;
    }
  }
  return nullptr;
}

// An instance that moves to another channel gives its stream of the last one back.
void LeaveLastChannel(InstanceSlot &me, int32_t channelIndex) {
  const int32_t last = me.channel.exchange(channelIndex);
  if (last < 0 || last >= kChannelCount || last == channelIndex) return;
  LoadedChannel *channel = EnterChannel(me, g_engine.channels[last]);
  if (channel) {
    const int64_t tag = me.tag.load();
    for (auto &place : channel->streams) {
      ChannelStream *s = place.load(std::memory_order_acquire);
      int64_t mine = tag;
      if (s) s->owner.compare_exchange_strong(mine, -1);
    }
  }
  LeaveChannel(me);
}

// One block of a channel from project frame `position` on: the instance's stream of
// it, or the beeps of its state. Without an engine set up (or for an instance that is
// not attached) the input passes.
void PlayChannel(int32_t instance, const float *input, float *output, int32_t n, int32_t channelIndex,
                 int32_t position) {
  EngineState &e = g_engine;
  if (e.ready.load(std::memory_order_acquire) == 0 || instance < 0 || instance >= kMaxInstances ||
      e.instances[instance].attached.load(std::memory_order_acquire) == 0) {
    PassThrough(input, output, n);
    return;
  }
  InstanceSlot &me = e.instances[instance];
  LeaveLastChannel(me, channelIndex);
  LoadedChannel *channel = EnterChannel(me, e.channels[channelIndex]);
  if (!channel) {
    RenderStatusBeeps(output, n, position, 1);  // the watcher is loading this channel
  } else if (channel->error != 0) {
    RenderStatusBeeps(output, n, position, BeepsFor(channel->error));
  } else if (ChannelStream *stream = StreamFor(*channel, me.tag.load())) {
    RenderStream(*stream, output, n, position, me.offline.load(std::memory_order_relaxed) != 0);
  } else {
    // A further instance on this channel: the watcher is making its stream.
    RenderStatusBeeps(output, n, position, 1);
  }
  LeaveChannel(me);
}

}  // namespace

EngineState &Engine() { return g_engine; }

int32_t AttachInstance() {
  std::lock_guard<std::mutex> lock(g_attachMutex);
  EngineState &e = g_engine;
  int32_t id = 0;
  while (id < kMaxInstances && e.instances[id].attached.load() != 0) ++id;
  if (id == kMaxInstances) return -1;
  if (e.instanceCount == 0) {
    if (!SetUpEngine(e)) {
      TearDownEngine(e);
      return -1;
    }
    e.ready.store(1, std::memory_order_release);
  }
  InstanceSlot &slot = e.instances[id];
  // A new tag (its number, and how often the number was given): what an earlier
  // instance of this number claimed is no longer its.
  slot.tag.store((slot.tag.load() / kMaxInstances + 1) * kMaxInstances + id);
  slot.channel.store(-1);
  slot.inUse.store(nullptr);
  slot.offline.store(0);
  slot.attached.store(1, std::memory_order_release);
  ++e.instanceCount;
  return id;
}

void DetachInstance(int32_t instance) {
  std::lock_guard<std::mutex> lock(g_attachMutex);
  EngineState &e = g_engine;
  if (instance < 0 || instance >= kMaxInstances || e.instances[instance].attached.load() == 0) return;
  e.instances[instance].attached.store(0);
  e.instances[instance].channel.store(-1);
  if (--e.instanceCount == 0) TearDownEngine(e);
}

void FreeLoadedChannel(LoadedChannel *channel) {
  if (!channel) return;
  for (auto &place : channel->streams) {
    ChannelStream *s = place.exchange(nullptr);
    if (!s) continue;
    if (s->stream) SorLibDeleteRenderStream(s->stream);
    delete[] s->buffer;
    delete[] s->recent;
    delete s;
  }
  // Its streams are gone: the project may go.
  if (channel->project) SorLibDeleteProject(channel->project);
  delete channel;
}

bool ProcessChannel(int32_t instance, const float *input, float *output, int32_t n, int32_t channelIndex) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return false;
  if (!input || !output || n <= 0) return false;
  int64_t position = 0;
  int32_t syncAt = 0;
  if (!DecodeBlockStart(input, n, position, syncAt)) {
    PassThrough(input, output, n);
    return false;
  }
  // A code that begins inside the block sings from its first frame; the track's own
  // sound before it passes.
  const int32_t from = CodeBeginsAt(input, syncAt);
  PassThrough(input, output, from);
  ProcessChannelAt(instance, input + from, output + from, n - from, channelIndex, position + from);
  return true;
}

bool RenderSongFrames(int32_t instance, int32_t channelIndex, int64_t start, int32_t n, float *out) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return false;
  if (!out || n <= 0 || g_engine.ready.load(std::memory_order_acquire) == 0) return false;
  ProcessChannelAt(instance, nullptr, out, n, channelIndex, start);
  return true;
}

void ProcessChannelAt(int32_t instance, const float *input, float *output, int32_t n, int32_t channelIndex,
                      int64_t position) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return;
  if (!output || n <= 0) return;
  // Before the song's start the track's own sound goes on.
  int32_t before = static_cast<int32_t>(std::clamp<int64_t>(-position, 0, n));
  PassThrough(input, output, before);
  if (before == n) return;
  int64_t start = position + before;
  const float *rest = input ? input + before : nullptr;
  if (start > INT32_MAX) {
    PassThrough(rest, output + before, n - before);
    return;
  }
  PlayChannel(instance, rest, output + before, n - before, channelIndex, static_cast<int32_t>(start));
}

void SetInstanceChannel(int32_t instance, int32_t channelIndex) {
  EngineState &e = g_engine;
  if (e.ready.load(std::memory_order_acquire) == 0 || instance < 0 || instance >= kMaxInstances ||
      channelIndex < 0 || channelIndex >= kChannelCount || e.instances[instance].attached.load() == 0)
    return;
  LeaveLastChannel(e.instances[instance], channelIndex);
}

void SetInstanceOffline(int32_t instance, bool offline) {
  if (instance >= 0 && instance < kMaxInstances)
    g_engine.instances[instance].offline.store(offline ? 1u : 0u, std::memory_order_relaxed);
}

void NoteHostRate(double rate) {
  uint64_t bits = 0;
  std::memcpy(&bits, &rate, sizeof bits);
  g_engine.rateNoticeBits.store(bits, std::memory_order_relaxed);
  g_engine.rateNoticed.store(1, std::memory_order_release);
}

void NoteWrongSpeed(int32_t channelIndex) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return;
  g_engine.wrongSpeedChannels.fetch_or(1u << channelIndex, std::memory_order_relaxed);
}

bool WrongSpeedNoted(int32_t channelIndex) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return false;
  return (g_engine.wrongSpeedChannels.load(std::memory_order_relaxed) & (1u << channelIndex)) != 0;
}

}  // namespace sorane::plugin
