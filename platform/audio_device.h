// The sound output: one 44,100 Hz, 16-bit stereo stream on an output device, fed with
// buffers that the device plays in the order they were queued. The device tells when it
// has finished with a buffer, counts the frames it has played, and can drop everything
// queued at once. The system's backend is ALSA on Linux and wave-out on Windows; a test
// without a sound card installs a backend of its own with the same operations.
#pragma once
#include <atomic>
#include <cstdint>

namespace sorane {

constexpr uint32_t kAudioDeviceRate = 44100;
constexpr uint32_t kAudioDeviceChannels = 2;
constexpr uint32_t kAudioDeviceBits = 16;

// The device number of the system's default output. Other numbers count the output
// devices from 0.
constexpr uint32_t kDefaultAudioDevice = 0xFFFFFFFFu;

// One buffer of interleaved left/right samples handed to a device. The owner fills
// `samples` and `frames`; from queueing until `done` reads 1 the samples belong to the
// device and must stay as they are.
struct AudioBuffer {
  const int16_t *samples;
  uint32_t frames;
  std::atomic<uint32_t> done;  // 1 once the device no longer needs the samples
  uint32_t prepared;           // 1 between PrepareAudioBuffer and UnprepareAudioBuffer
  // The system's own record of the buffer (on Windows its WAVEHDR), which must stay at
  // one address while the buffer is prepared; only the backend touches it.
  alignas(8) unsigned char backendHeader[64];
};

struct AudioDevice;  // an open stream

// The operations behind the functions below. `open` returns the backend's own state
// for the stream (null on failure), which the other operations receive back. A backend
// must set a queued buffer's `done` once it has played it, and on `reset` at once for
// every buffer still queued.
struct AudioBackend {
  void *(*open)(uint32_t device);
  bool (*prepare)(void *stream, AudioBuffer *buffer);
  void (*unprepare)(void *stream, AudioBuffer *buffer);
  bool (*queue)(void *stream, AudioBuffer *buffer);
  void (*reset)(void *stream);
  uint32_t (*position)(void *stream);
  void (*close)(void *stream);
};

// Makes `backend` the one that later opens use; null gives back the system's own. A
// stream already open stays with the backend that opened it. The backend must outlive
// every stream it opens.
void SetAudioBackend(const AudioBackend *backend);

// Opens device `device` (kDefaultAudioDevice or an output device number) for the fixed
// format. Null when there is no such device, it cannot take the format or it is busy.
AudioDevice *OpenAudioDevice(uint32_t device);

// Makes a buffer usable on the device: false for a null buffer, null samples or no
// frames. A prepared buffer is not done until it has been queued and played.
bool PrepareAudioBuffer(AudioDevice *device, AudioBuffer *buffer);
void UnprepareAudioBuffer(AudioDevice *device, AudioBuffer *buffer);

// Hands a prepared buffer to the device behind those already queued; `done` is cleared
// here. False, with `done` left as it was, when the buffer is not prepared or the
// device cannot take it.
bool QueueAudioBuffer(AudioDevice *device, AudioBuffer *buffer);

// Stops output at once, marks every queued buffer done and sets the position back to 0.
void ResetAudioDevice(AudioDevice *device);

// Frames played since the device was opened or last reset (0 for a null device). It
// stands still while nothing is queued and wraps around after 2^32 frames.
uint32_t AudioDevicePosition(AudioDevice *device);

// Stops output, marks every queued buffer done and closes the device (null is accepted).
void CloseAudioDevice(AudioDevice *device);

}  // namespace sorane
