// Wave-out, the system backend on Windows. The device plays the prepared headers in
// the order they were written and reports each finished one to a callback, which
// only marks the buffer done: the callback runs on the system's thread, where
// calling back into wave-out may deadlock.
#include "platform/win32/windows_api.h"

#include <mmsystem.h>

#include <mutex>
#include <new>

#include "platform/system_audio.h"

namespace sorane {

namespace {

static_assert(sizeof(WAVEHDR) <= sizeof(AudioBuffer::backendHeader), "a WAVEHDR fits the buffer record");
static_assert(alignof(WAVEHDR) <= 8, "the buffer record aligns a WAVEHDR");
static_assert(kDefaultAudioDevice == WAVE_MAPPER, "the default device is the wave mapper");

constexpr int kMaxPrepared = 16;

struct WaveOutStream {
  HWAVEOUT device = nullptr;
  std::mutex lock;  // guards `prepared`; never taken by the callback
  AudioBuffer *prepared[kMaxPrepared] = {};
};

WAVEHDR *HeaderOf(AudioBuffer *buffer) { return reinterpret_cast<WAVEHDR *>(buffer->backendHeader); }

void CALLBACK WaveOutDone(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
  if (message != WOM_DONE) return;
  const WAVEHDR *header = reinterpret_cast<const WAVEHDR *>(param1);
  reinterpret_cast<AudioBuffer *>(header->dwUser)->done.store(1);
}

void *WaveOutOpenStream(uint32_t device) {
  WaveOutStream *s = new (std::nothrow) WaveOutStream();
  if (!s) return nullptr;
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = kAudioDeviceChannels;
  format.nSamplesPerSec = kAudioDeviceRate;
  format.wBitsPerSample = kAudioDeviceBits;
  format.nBlockAlign = static_cast<WORD>(kAudioDeviceChannels * kAudioDeviceBits / 8);
  format.nAvgBytesPerSec = kAudioDeviceRate * format.nBlockAlign;
  if (waveOutOpen(&s->device, device, &format, reinterpret_cast<DWORD_PTR>(&WaveOutDone), 0, CALLBACK_FUNCTION) !=
      MMSYSERR_NOERROR) {
    delete s;
    return nullptr;
  }
  return s;
}

bool WaveOutPrepare(void *stream, AudioBuffer *buffer) {
  WaveOutStream *s = static_cast<WaveOutStream *>(stream);
  if (buffer->frames > 0xFFFFFFFFu / (kAudioDeviceChannels * sizeof(int16_t))) return false;
  std::lock_guard<std::mutex> guard(s->lock);
  int slot = -1;
  for (int i = 0; i < kMaxPrepared; ++i) {
    if (s->prepared[i] == buffer) return true;
    if (!s->prepared[i] && slot < 0) slot = i;
  }
  if (slot < 0) return false;
  WAVEHDR *header = new (buffer->backendHeader) WAVEHDR();
  header->lpData = reinterpret_cast<LPSTR>(const_cast<int16_t *>(buffer->samples));
  header->dwBufferLength = buffer->frames * kAudioDeviceChannels * sizeof(int16_t);
  header->dwUser = reinterpret_cast<DWORD_PTR>(buffer);
  if (waveOutPrepareHeader(s->device, header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) return false;
  s->prepared[slot] = buffer;
  return true;
}

void WaveOutUnprepare(void *stream, AudioBuffer *buffer) {
  WaveOutStream *s = static_cast<WaveOutStream *>(stream);
  std::lock_guard<std::mutex> guard(s->lock);
  for (AudioBuffer *&entry : s->prepared) {
    if (entry != buffer) continue;
    waveOutUnprepareHeader(s->device, HeaderOf(buffer), sizeof(WAVEHDR));
    entry = nullptr;
  }
}

bool WaveOutQueue(void *stream, AudioBuffer *buffer) {
  WaveOutStream *s = static_cast<WaveOutStream *>(stream);
  // Cleared before the write: the callback may mark it done before waveOutWrite returns.
  const uint32_t was = buffer->done.exchange(0);
  if (waveOutWrite(s->device, HeaderOf(buffer), sizeof(WAVEHDR)) == MMSYSERR_NOERROR) return true;
  buffer->done.store(was);
  return false;
}

// After waveOutReset every header that was queued is marked WHDR_DONE; the buffers are
// marked done here too, so that the promise holds whenever the callbacks arrive.
void MarkReturnedDone(WaveOutStream *s) {
  std::lock_guard<std::mutex> guard(s->lock);
  for (AudioBuffer *buffer : s->prepared)
    if (buffer && (HeaderOf(buffer)->dwFlags & WHDR_DONE)) buffer->done.store(1);
}

void WaveOutResetStream(void *stream) {
  WaveOutStream *s = static_cast<WaveOutStream *>(stream);
  waveOutReset(s->device);
  MarkReturnedDone(s);
}

uint32_t WaveOutPosition(void *stream) {
  WaveOutStream *s = static_cast<WaveOutStream *>(stream);
  MMTIME time = {};
  time.wType = TIME_SAMPLES;
  if (waveOutGetPosition(s->device, &time, sizeof(time)) != MMSYSERR_NOERROR) return 0;
  // A driver that cannot count samples answers in another unit.
  if (time.wType == TIME_SAMPLES) return time.u.sample;
  if (time.wType == TIME_BYTES) return time.u.cb / (kAudioDeviceChannels * sizeof(int16_t));
  return 0;
}

void WaveOutCloseStream(void *stream) {
  WaveOutStream *s = static_cast<WaveOutStream *>(stream);
  waveOutReset(s->device);
  MarkReturnedDone(s);
  {
    // The device cannot close while it holds prepared headers.
    std::lock_guard<std::mutex> guard(s->lock);
    for (AudioBuffer *&buffer : s->prepared) {
      if (!buffer) continue;
      waveOutUnprepareHeader(s->device, HeaderOf(buffer), sizeof(WAVEHDR));
      buffer = nullptr;
    }
  }
  waveOutClose(s->device);
  delete s;
}

const AudioBackend kWaveOutBackend = {WaveOutOpenStream, WaveOutPrepare,  WaveOutUnprepare, WaveOutQueue,
                                      WaveOutResetStream, WaveOutPosition, WaveOutCloseStream};

}  // namespace

const AudioBackend &SystemAudioBackend() { return kWaveOutBackend; }

}  // namespace sorane
