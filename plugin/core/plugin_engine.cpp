// The shared engine: set up by the first processor instance of the process, torn down
// by the last, and the per-block work of one channel.
#include "plugin/core/plugin_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "plugin/core/engine_state.h"

namespace sorane::plugin {
namespace {

EngineState g_engine{};
// Hosts are meant to initialize and terminate from one thread; a lock costs nothing
// here and keeps a host that does not from setting the engine up twice.
std::mutex g_attachMutex;


// Frees what a set-up made, in the reverse order; safe on a partial set-up.
void ReleaseEngine(EngineState &e) {
  for (int32_t c = 0; c < kChannelCount; ++c) {
    if (e.channels[c].project) SorLibDeleteProject(e.channels[c].project);
    e.channels[c].project = nullptr;
  }
  for (int32_t c = 0; c < kChannelCount; ++c) {
    delete[] e.renderBuffers[c];
    e.renderBuffers[c] = nullptr;
    delete[] e.channels[c].recent.samples;
    e.channels[c].recent = RecentRender{};
  }
  for (int32_t c = 0; c < kChannelCount; ++c) {
    CloseSemaphore(e.channelLocks[c]);
    e.channelLocks[c] = nullptr;
  }
}

bool SetUpEngine(EngineState &e) {
  for (int32_t c = 0; c < kChannelCount; ++c) {
    try {
      e.channelLocks[c] = OpenSemaphoreHandle(nullptr, 1, 1);  // unnamed: each channel its own
    } catch (...) {
      e.channelLocks[c] = nullptr;
    }
    if (!e.channelLocks[c]) return false;
  }
  for (int32_t c = 0; c < kChannelCount; ++c) {
    e.renderBuffers[c] = new (std::nothrow) double[2 * static_cast<size_t>(kRenderFrames)]();
    e.channels[c].recent = RecentRender{new (std::nothrow) float[kRenderFrames](), 0, 0};
    if (!e.renderBuffers[c] || !e.channels[c].recent.samples) return false;
  }
  for (int32_t c = 0; c < kChannelCount; ++c)
    if (SorLibCreateProject(&e.channels[c].project) != SORLIB_OK) return false;
  // New projects are empty: every channel loads again, whatever it held before.
  for (ChannelSlot &slot : e.channels) {
    slot.lastWriteTime.store(0);
    slot.loaded.store(0);
    slot.lastError.store(0);
    slot.loading.store(0);
  }
  e.watcherStop.store(0);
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

// Renders the channel into out; the caller holds the channel's lock. What the channel
// rendered last is given again from its recent frames; only what lies past them is
// rendered, continuing the stream where it stands.
void RenderChannel(ChannelSlot &slot, double *buffer, float *out, int32_t n, int32_t position) {
  RecentRender &recent = slot.recent;
  const int64_t start = position, stop = start + n;
  if (recent.length == 0 || start < recent.end - recent.length || start > recent.end) {
    recent.end = start;  // elsewhere in the song: the stream starts again here
    recent.length = 0;
  }
  for (int64_t f = start, at = start % kRenderFrames; f < std::min(stop, recent.end); ++f) {
    out[f - start] = recent.samples[at];
    if (++at == kRenderFrames) at = 0;
  }
  for (int64_t from = std::max(start, recent.end); from < stop;) {
    int32_t count = static_cast<int32_t>(std::min<int64_t>(kRenderFrames, stop - from));
    // Frames beyond the 32-bit range lie past the end of any project: silence.
    bool beyond = from + count > INT32_MAX;
    if (!beyond && SorLibSynthesize(slot.project, static_cast<int32_t>(from), count, buffer) != SORLIB_OK) {
      // Nothing to continue from: the next request renders afresh.
      std::fill(out + (from - start), out + n, 0.0f);
      recent.length = 0;
      return;
    }
    for (int32_t k = 0, at = static_cast<int32_t>(from % kRenderFrames); k < count; ++k) {
      float v = beyond ? 0.0f : static_cast<float>(buffer[2 * k]);
      out[from - start + k] = v;
      recent.samples[at] = v;
      if (++at == kRenderFrames) at = 0;
    }
    from += count;
    recent.end = from;
    recent.length = static_cast<int32_t>(std::min<int64_t>(kRenderFrames, recent.length + count));
  }
}

// Takes the channel's lock for one block. The watcher may hold it for minutes, so then
// the answer is no at once; another audio thread rendering the same channel holds it
// for a fraction of a block, and is waited for no longer than the block lasts.
bool TakeChannelForBlock(Semaphore *lock, const ChannelSlot &slot, int32_t n) {
  if (WaitSemaphore(lock, 0)) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(int64_t{n} * 1000000 / 44100);
  while (slot.loading.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    if (WaitSemaphore(lock, 0)) return true;
  }
  return false;
}

// One block of a channel from project frame `position` on: its song, or the beeps of
// its state. Without an engine set up the input passes.
void PlayChannel(const float *input, float *output, int32_t n, int32_t channelIndex, int32_t position) {
  EngineState &e = g_engine;
  if (e.ready.load(std::memory_order_acquire) == 0) {
    PassThrough(input, output, n);
    return;
  }
  Semaphore *lock = e.channelLocks[channelIndex];
  ChannelSlot &slot = e.channels[channelIndex];
  if (!TakeChannelForBlock(lock, slot, n)) {
    if (slot.loading.load(std::memory_order_acquire) != 0) {
      RenderStatusBeeps(output, n, position, 1);  // the watcher is loading this channel
    } else {
      std::fill(output, output + n, 0.0f);  // another instance overran its block: a gap, no false beep
    }
    return;
  }
  uint32_t error = slot.lastError.load();
  if (error != 0) {
    RenderStatusBeeps(output, n, position, BeepsFor(error));
  } else if (slot.loaded.load() == 0) {
    // Not loaded yet (or saved anew and waiting for the watcher): "loading". The engine
    // is not asked, since only a channel the watcher has made ready renders without
    // reading files or allocating.
    RenderStatusBeeps(output, n, position, 1);
  } else {
    RenderChannel(slot, e.renderBuffers[channelIndex], output, n, position);
  }
  ReleaseSemaphore(lock);
}

}  // namespace

EngineState &Engine() { return g_engine; }

bool AttachInstance() {
  std::lock_guard<std::mutex> lock(g_attachMutex);
  EngineState &e = g_engine;
  if (e.instanceCount == 0) {
    if (!SetUpEngine(e)) {
      TearDownEngine(e);
      return false;
    }
    e.ready.store(1, std::memory_order_release);
  }
  ++e.instanceCount;
  return true;
}

void DetachInstance() {
  std::lock_guard<std::mutex> lock(g_attachMutex);
  EngineState &e = g_engine;
  if (e.instanceCount == 0) return;  // not attached: nothing to undo
  if (--e.instanceCount == 0) TearDownEngine(e);
}

void ProcessChannel(const float *input, float *output, int32_t n, int32_t channelIndex) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return;
  if (!input || !output || n <= 0) return;
  int64_t position = 0;
  int32_t syncAt = 0;
  if (!DecodeBlockStart(input, n, position, syncAt)) {
    PassThrough(input, output, n);
    return;
  }
  // A code that begins inside the block sings from its first frame; the track's own
  // sound before it passes.
  const int32_t from = CodeBeginsAt(input, syncAt);
  PassThrough(input, output, from);
  ProcessChannelAt(input + from, output + from, n - from, channelIndex, position + from);
}

bool RenderSongFrames(int32_t channelIndex, int64_t start, int32_t n, float *out) {
  if (static_cast<uint32_t>(channelIndex) >= static_cast<uint32_t>(kChannelCount)) return false;
  if (!out || n <= 0 || g_engine.ready.load(std::memory_order_acquire) == 0) return false;
  ProcessChannelAt(nullptr, out, n, channelIndex, start);
  return true;
}

void ProcessChannelAt(const float *input, float *output, int32_t n, int32_t channelIndex, int64_t position) {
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
  PlayChannel(rest, output + before, n - before, channelIndex, static_cast<int32_t>(start));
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

}  // namespace sorane::plugin
