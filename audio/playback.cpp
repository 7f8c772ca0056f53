// Playback through the sound device: a feeder thread renders block after block ahead of
// what is heard, converts it to 16 bits and keeps two buffers queued on the device.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "engine/project.h"
#include "include/sorlib.h"
#include "platform/audio_device.h"
#include "platform/numbers.h"

struct PlaybackState {
  uint32_t deviceNumber;
  uint32_t sampleRate;
  uint32_t bitsPerSample;
  uint32_t channels;
  uint32_t bufferFrames;
  sorane::AudioDevice *device;
  int16_t *buffers[2];               // owned, bufferFrames stereo frames each
  sorane::AudioBuffer headers[2];    // header i describes buffer i
  uint32_t deviceOpen;
  uint32_t nextBuffer;  // the buffer the feeder fills next; the feeder's own
  uint32_t queued[2];   // 1 once buffer i has been handed to the device; the feeder's own
  // Held by every change of the run (play, stop, seek, the end of the project) and by
  // the feeder while it hands a block over, so that a block rendered for the run before
  // a reset is never queued after it, and its frames never counted in the new run.
  std::mutex lock;
  uint32_t resets;  // counts the device resets; under `lock`
};

namespace {

constexpr auto kFeederPoll = std::chrono::milliseconds(10);

// Positions are 32-bit and the device counter wraps; the sums wrap the same way
// instead of overflowing.
int32_t AddFrames(int32_t a, uint32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + b); }

uint32_t DevicePosition(PlaybackState *state) {
  return state && state->deviceOpen ? sorane::AudioDevicePosition(state->device) : 0;
}

// The calls below hold the state's lock.

void ResetDevice(PlaybackState *state) {
  if (state->deviceOpen) sorane::ResetAudioDevice(state->device);
  ++state->resets;
}

int32_t AudiblePosition(Project *project) {
  if (!project->playbackOpen.load()) return 0;
  if (project->playing.load())
    return AddFrames(project->playStart.load(), DevicePosition(project->playback) - project->deviceBase.load());
  return project->playStart.load();
}

// The run starts over at playStart, with nothing queued, from the device's present count.
void RestartRun(Project *project) {
  ResetDevice(project->playback);
  project->deviceBase.store(DevicePosition(project->playback));
  project->queuedSamples.store(0);
}

void StopRun(Project *project) {
  if (!project->playbackOpen.load() || !project->playing.load()) return;
  PlaybackState *state = project->playback;
  project->playStart.store(AddFrames(project->playStart.load(), DevicePosition(state) - project->deviceBase.load()));
  RestartRun(project);
  project->playing.store(0);
}

bool BufferFree(PlaybackState *state, uint32_t i) { return !state->queued[i] || state->headers[i].done.load(); }

void FeedOnce(Project *project) {
  PlaybackState *state = project->playback;
  const uint32_t b = state->nextBuffer;
  if (state->deviceOpen && BufferFree(state, b) && project->playing.load() == 1) {
    const int32_t n = static_cast<int32_t>(project->blockSize);
    int32_t from;
    uint32_t resets;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      from = AddFrames(project->playStart.load(), static_cast<uint32_t>(project->queuedSamples.load()));
      resets = state->resets;
    }
    RenderBlock(project, from, n);
    std::lock_guard<std::mutex> guard(state->lock);
    // Dropped when playback stopped or moved while it was rendered.
    if (project->playing.load() == 1 && resets == state->resets) {
      ConvertToPcm16(project->mixBuffer, state->buffers[b], n, &project->dither);
      // A buffer the device refused stays free and is filled again next time; its
      // frames are skipped.
      if (state->deviceOpen && sorane::QueueAudioBuffer(state->device, &state->headers[b])) {
        state->queued[b] = 1;
        state->nextBuffer = 1 - b;
      }
      project->queuedSamples.store(AddFrames(project->queuedSamples.load(), static_cast<uint32_t>(n)));
    }
  }
}

// Past the end of the project, playback stops and stands at the start again.
void EndAtLength(Project *project) {
  if (project->playing.load() != 1) return;
  std::lock_guard<std::mutex> guard(project->playback->lock);
  uint32_t length = 0;
  SorLibGetProjectLength(project, SORLIB_UNIT_SAMPLES, &length);
  if (project->playing.load() != 1 || AudiblePosition(project) <= static_cast<int32_t>(length)) return;
  StopRun(project);
  if (project->playbackOpen.load()) {
    project->playStart.store(0);
    RestartRun(project);
  }
}

void PlaybackFeeder(Project *project) {
  try {
    while (!project->feederStop.load()) {
      FeedOnce(project);
      std::this_thread::sleep_for(kFeederPoll);
      EndAtLength(project);
    }
  } catch (...) {
    // Only the lock throws here. The feeder ends and close still joins it; the status
    // says playback stopped, rather than playing on in silence.
    project->playing.store(0);
  }
}

void ReleasePlaybackState(PlaybackState *state) {
  if (!state) return;
  if (state->device) {
    sorane::ResetAudioDevice(state->device);
    for (sorane::AudioBuffer &header : state->headers) sorane::UnprepareAudioBuffer(state->device, &header);
    sorane::CloseAudioDevice(state->device);
    state->device = nullptr;
  }
  state->deviceOpen = 0;
  for (int16_t *&buffer : state->buffers) {
    std::free(buffer);
    buffer = nullptr;
  }
  delete state;
}

}  // namespace

extern "C" {

SORLIB_API int32_t SorLibOpenWaveOut(SorLibProject project, uint32_t device) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  if (project->playbackOpen.load()) return SORLIB_ERR_WAVEOUT_OPEN;
  PlaybackState *state = new (std::nothrow) PlaybackState();
  if (!state) return SORLIB_ERR_NO_MEMORY;
  state->deviceNumber = device;
  state->sampleRate = sorane::kAudioDeviceRate;
  state->bitsPerSample = sorane::kAudioDeviceBits;
  state->channels = sorane::kAudioDeviceChannels;
  state->bufferFrames = project->blockSize;
  // Device 0 is the system's default output, n the output device n - 1.
  state->device = sorane::OpenAudioDevice(device - 1);
  if (!state->device) {
    ReleasePlaybackState(state);
    return SORLIB_ERR_WAVEOUT_DEVICE;
  }
  for (int i = 0; i < 2; ++i) {
    state->buffers[i] = static_cast<int16_t *>(std::calloc(2 * static_cast<size_t>(state->bufferFrames), sizeof(int16_t)));
    state->headers[i].samples = state->buffers[i];
    state->headers[i].frames = state->bufferFrames;
    if (!state->buffers[i] || !sorane::PrepareAudioBuffer(state->device, &state->headers[i])) {
      ReleasePlaybackState(state);
      return SORLIB_ERR_WAVEOUT_DEVICE;
    }
  }
  state->nextBuffer = 0;
  state->queued[0] = state->queued[1] = 0;
  state->deviceOpen = 1;
  // A project closed while it played plays on from the start of that run.
  if (project->playing.load()) {
    project->deviceBase.store(DevicePosition(state));
    project->queuedSamples.store(0);
  }
  project->playback = state;
  project->feederStop.store(0);
  try {
    project->feederThread = new std::thread(PlaybackFeeder, project);
  } catch (const std::exception &) {  // no memory or no thread left (bad_alloc, system_error)
    project->feederThread = nullptr;
    project->playback = nullptr;
    ReleasePlaybackState(state);
    return SORLIB_ERR_NO_MEMORY;
  }
  project->playbackOpen.store(1);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibCloseWaveOut(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  if (project->playbackOpen.load() != 1) return SORLIB_ERR_WAVEOUT_CLOSED;
  project->feederStop.store(1);
  if (std::thread *feeder = project->feederThread) {
    if (feeder->joinable()) feeder->join();
    delete feeder;
    project->feederThread = nullptr;
  }
  ReleasePlaybackState(project->playback);
  project->playback = nullptr;
  project->playbackOpen.store(0);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWoPlay(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  if (!project->playbackOpen.load()) return SORLIB_OK;
  std::lock_guard<std::mutex> guard(project->playback->lock);
  if (project->playing.load()) return SORLIB_OK;
  RestartRun(project);
  project->playing.store(1);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWoStop(SorLibProject project) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  if (!project->playbackOpen.load()) return SORLIB_OK;
  std::lock_guard<std::mutex> guard(project->playback->lock);
  StopRun(project);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWoSeek(SorLibProject project, int32_t unit, int32_t position) {
  if (!project) return SORLIB_ERR_INVALID_ARG;
  if (!project->playbackOpen.load()) return SORLIB_OK;
  int32_t target;
  if (unit == SORLIB_UNIT_SAMPLES)
    target = position;
  else if (unit == SORLIB_UNIT_MS)
    target = sorane::SaturateInt32(position / 1000.0 * 44100.0);
  else
    return SORLIB_ERR_INVALID_ARG;
  std::lock_guard<std::mutex> guard(project->playback->lock);
  project->playStart.store(target);
  RestartRun(project);
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWoGetStatus(SorLibProject project, uint32_t *status) {
  if (!project || !status) return SORLIB_ERR_INVALID_ARG;
  *status = project->playing.load();
  return SORLIB_OK;
}

SORLIB_API int32_t SorLibWoGetPosition(SorLibProject project, int32_t unit, uint32_t *position) {
  if (!project || !position || (unit != SORLIB_UNIT_SAMPLES && unit != SORLIB_UNIT_MS))
    return SORLIB_ERR_INVALID_ARG;
  int32_t p = 0;
  if (project->playbackOpen.load()) {
    std::lock_guard<std::mutex> guard(project->playback->lock);
    p = AudiblePosition(project);
  }
  if (unit == SORLIB_UNIT_MS) p = sorane::SaturateInt32(p * 1000.0 / 44100.0);
  *position = static_cast<uint32_t>(p);
  return SORLIB_OK;
}

}  // extern "C"
