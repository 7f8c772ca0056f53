/*
 * Forwards each call on a stream to the backend that opened it, kept in the handle beside that
 * backend's own stream state. A buffer goes through prepare, queue and unprepare, with `prepared`
 * gating the last two. Only opening reads the shared backend pointer.
 */
#include "platform/audio_device.h"

#include <new>

#include "platform/system_audio.h"

namespace sorane {

struct AudioDevice {
  const AudioBackend *backend;
  void *stream;
};

namespace {

std::atomic<const AudioBackend *> g_backend{nullptr};

}  // namespace

void SetAudioBackend(const AudioBackend *backend) { g_backend.store(backend); }

AudioDevice *OpenAudioDevice(uint32_t device) {
  const AudioBackend *backend = g_backend.load();
  if (!backend) backend = &SystemAudioBackend();
  // Allocated before the stream is opened, so running out of memory leaves no stream to close.
  AudioDevice *handle = new (std::nothrow) AudioDevice{backend, nullptr};
  if (!handle) return nullptr;
  handle->stream = backend->open(device);
  if (!handle->stream) {
    delete handle;
    return nullptr;
  }
  return handle;
}

bool PrepareAudioBuffer(AudioDevice *device, AudioBuffer *buffer) {
  if (!device || !buffer || !buffer->samples || buffer->frames == 0) return false;
  if (!device->backend->prepare(device->stream, buffer)) return false;
  buffer->prepared = 1;
  return true;
}

void UnprepareAudioBuffer(AudioDevice *device, AudioBuffer *buffer) {
  // A second call finds `prepared` at 0 and does nothing.
  if (!device || !buffer || !buffer->prepared) return;
  device->backend->unprepare(device->stream, buffer);
  buffer->prepared = 0;
}

bool QueueAudioBuffer(AudioDevice *device, AudioBuffer *buffer) {
  if (!device || !buffer || !buffer->prepared) return false;
  return device->backend->queue(device->stream, buffer);
}

void ResetAudioDevice(AudioDevice *device) {
  if (device) device->backend->reset(device->stream);
}

uint32_t AudioDevicePosition(AudioDevice *device) {
  return device ? device->backend->position(device->stream) : 0;
}

void CloseAudioDevice(AudioDevice *device) {
  if (!device) return;
  // Must come before the delete, as the handle holds the stream pointer.
  device->backend->close(device->stream);
  delete device;
}

}  // namespace sorane
