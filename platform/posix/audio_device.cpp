#include "platform/audio_device.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "platform/system_audio.h"

namespace sorane {

namespace {

// ALSA: the PCM is opened non-blocking (a blocking open of a busy card would wait for
// it), and a writer thread of our own copies the queued buffers into the PCM's ring, so
// that queueing returns at once. Every call on the PCM is made under `lock`.
constexpr int kMaxQueued = 8;
constexpr unsigned kLatencyUs = 100000;  // the ring ALSA keeps ahead of the speaker
constexpr auto kRingFullWait = std::chrono::milliseconds(5);

struct AlsaStream {
  snd_pcm_t *pcm = nullptr;
  std::mutex lock;
  std::condition_variable wake;
  AudioBuffer *queue[kMaxQueued] = {};
  int head = 0;
  int count = 0;
  uint32_t headWritten = 0;  // frames of the oldest buffer already in the ring
  uint64_t written = 0;      // frames put into the ring since open or reset
  bool closing = false;
  std::thread writer;
};

// The name of output device `device`: the default PCM, or the plug layer over the
// device-th sound card, counted in the order ALSA lists them.
bool AlsaDeviceName(uint32_t device, char *name, size_t size) {
  if (device == kDefaultAudioDevice) {
    std::snprintf(name, size, "default");
    return true;
  }
  int card = -1;
  uint32_t seen = 0;
  while (snd_card_next(&card) == 0 && card >= 0) {
    if (seen++ == device) {
      std::snprintf(name, size, "plughw:%d,0", card);
      return true;
    }
  }
  return false;
}

// Output starts once one period is in the ring instead of the whole ring, so that a
// short last buffer is played too.
bool StartEarly(snd_pcm_t *pcm) {
  snd_pcm_uframes_t ring = 0, period = 0;
  if (snd_pcm_get_params(pcm, &ring, &period) < 0) return false;
  snd_pcm_sw_params_t *params = nullptr;
  if (snd_pcm_sw_params_malloc(&params) < 0) return false;
  bool ok = snd_pcm_sw_params_current(pcm, params) == 0 &&
            snd_pcm_sw_params_set_start_threshold(pcm, params, period > 0 ? period : 1) == 0 &&
            snd_pcm_sw_params(pcm, params) == 0;
  snd_pcm_sw_params_free(params);
  return ok;
}

void DropQueued(AlsaStream *s) {
  for (; s->count > 0; --s->count) {
    s->queue[s->head]->done.store(1);
    s->head = (s->head + 1) % kMaxQueued;
  }
  s->head = 0;
  s->headWritten = 0;
}

void AlsaWriter(AlsaStream *s) {
  std::unique_lock<std::mutex> guard(s->lock);
  while (!s->closing) {
    if (s->count == 0) {
      s->wake.wait(guard);
      continue;
    }
    AudioBuffer *buffer = s->queue[s->head];
    snd_pcm_sframes_t room = snd_pcm_avail_update(s->pcm);
    if (room < 0) {
      // A stream that cannot be recovered gives its buffers back rather than keep them.
      if (snd_pcm_recover(s->pcm, static_cast<int>(room), 1) < 0) DropQueued(s);
      s->wake.wait_for(guard, kRingFullWait);
      continue;
    }
    if (room == 0) {
      s->wake.wait_for(guard, kRingFullWait);
      continue;
    }
    snd_pcm_uframes_t frames = buffer->frames - s->headWritten;
    if (static_cast<snd_pcm_uframes_t>(room) < frames) frames = static_cast<snd_pcm_uframes_t>(room);
    snd_pcm_sframes_t done = snd_pcm_writei(s->pcm, buffer->samples + 2 * s->headWritten, frames);
    if (done == -EAGAIN) {
      s->wake.wait_for(guard, kRingFullWait);
      continue;
    }
    if (done < 0) {
      if (snd_pcm_recover(s->pcm, static_cast<int>(done), 1) < 0) DropQueued(s);
      s->wake.wait_for(guard, kRingFullWait);
      continue;
    }
    s->headWritten += static_cast<uint32_t>(done);
    s->written += static_cast<uint64_t>(done);
    if (s->headWritten >= buffer->frames) {
      buffer->done.store(1);
      s->head = (s->head + 1) % kMaxQueued;
      --s->count;
      s->headWritten = 0;
    }
  }
}

void *AlsaOpen(uint32_t device) {
  char name[64];
  if (!AlsaDeviceName(device, name, sizeof name)) return nullptr;
  snd_pcm_t *pcm = nullptr;
  if (snd_pcm_open(&pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, kAudioDeviceChannels,
                         kAudioDeviceRate, 1, kLatencyUs) < 0 ||
      !StartEarly(pcm)) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  AlsaStream *s = new (std::nothrow) AlsaStream();
  if (!s) {
    snd_pcm_close(pcm);
    return nullptr;
  }
  s->pcm = pcm;
  try {
    s->writer = std::thread(AlsaWriter, s);
  } catch (const std::exception &) {  // no memory or no thread left (bad_alloc, system_error): no device
    snd_pcm_close(pcm);
    delete s;
    return nullptr;
  }
  return s;
}

bool AlsaPrepare(void *, AudioBuffer *) { return true; }
void AlsaUnprepare(void *, AudioBuffer *) {}

bool AlsaQueue(void *stream, AudioBuffer *buffer) {
  AlsaStream *s = static_cast<AlsaStream *>(stream);
  std::lock_guard<std::mutex> guard(s->lock);
  if (s->count == kMaxQueued) return false;
  buffer->done.store(0);
  s->queue[(s->head + s->count) % kMaxQueued] = buffer;
  ++s->count;
  s->wake.notify_all();
  return true;
}

void AlsaReset(void *stream) {
  AlsaStream *s = static_cast<AlsaStream *>(stream);
  std::lock_guard<std::mutex> guard(s->lock);
  snd_pcm_drop(s->pcm);
  snd_pcm_prepare(s->pcm);
  DropQueued(s);
  s->written = 0;
  s->wake.notify_all();
}

uint32_t AlsaPosition(void *stream) {
  AlsaStream *s = static_cast<AlsaStream *>(stream);
  std::lock_guard<std::mutex> guard(s->lock);
  // What is in the ring but not yet heard is the delay; after an underrun all is heard.
  snd_pcm_sframes_t delay = 0;
  snd_pcm_state_t state = snd_pcm_state(s->pcm);
  if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED) delay = 0;
  else if (snd_pcm_delay(s->pcm, &delay) < 0 || delay < 0) delay = 0;
  uint64_t unheard = static_cast<uint64_t>(delay) < s->written ? static_cast<uint64_t>(delay) : s->written;
  return static_cast<uint32_t>(s->written - unheard);
}

void AlsaClose(void *stream) {
  AlsaStream *s = static_cast<AlsaStream *>(stream);
  {
    std::lock_guard<std::mutex> guard(s->lock);
    s->closing = true;
    s->wake.notify_all();
  }
  if (s->writer.joinable()) s->writer.join();
  snd_pcm_drop(s->pcm);
  snd_pcm_close(s->pcm);
  DropQueued(s);
  delete s;
}

const AudioBackend kAlsaBackend = {AlsaOpen, AlsaPrepare, AlsaUnprepare, AlsaQueue, AlsaReset, AlsaPosition, AlsaClose};

}  // namespace

const AudioBackend &SystemAudioBackend() { return kAlsaBackend; }

}  // namespace sorane
