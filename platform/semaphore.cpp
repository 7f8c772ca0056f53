#include "platform/semaphore.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <string>

namespace sorane {
namespace {

struct SemaphoreObject {
  std::mutex mutex;
  std::condition_variable freed;
  int32_t count = 0;
  int32_t maximum = 1;
  int32_t handles = 0;  // open handles; guarded by g_registryMutex
  std::string name;     // empty for an unnamed semaphore, which is never registered
};

// An object lives while any handle to it is open: a waiter always holds a handle of its
// own, so closing another handle never pulls the object away from it. When the last
// handle closes, the object goes, and a later opener of the name starts afresh.
std::mutex g_registryMutex;
std::map<std::string, SemaphoreObject *> &Registry() {
  static auto *registry = new std::map<std::string, SemaphoreObject *>();
  return *registry;
}

}  // namespace

struct Semaphore {
  SemaphoreObject *object;
};

Semaphore *OpenSemaphoreHandle(const char *name, int32_t initialCount, int32_t maximumCount) {
  if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) return nullptr;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  try {
    const bool named = name && *name;
    SemaphoreObject *object = nullptr;
    if (named) {
      auto found = Registry().find(name);
      if (found != Registry().end()) object = found->second;
    }
    auto *handle = new Semaphore{object};
    if (!object) {
      object = new (std::nothrow) SemaphoreObject();
      if (!object) {
        delete handle;
        return nullptr;
      }
      object->count = initialCount;
      object->maximum = maximumCount;
      if (named) {
        object->name = name;
        try {
          Registry().emplace(object->name, object);
        } catch (const std::bad_alloc &) {
          delete object;
          delete handle;
          return nullptr;
        }
      }
      handle->object = object;
    }
    ++object->handles;
    return handle;
  } catch (const std::bad_alloc &) {
    return nullptr;  // out of memory: no handle, which the caller reports
  }
}

bool WaitSemaphore(Semaphore *semaphore, uint32_t timeoutMs) {
  if (!semaphore) return false;
  SemaphoreObject &object = *semaphore->object;
  std::unique_lock<std::mutex> lock(object.mutex, std::defer_lock);
  if (timeoutMs == 0) {
    // A try (the plug-in's audio thread) waits for nothing: not even for the object's
    // own mutex, which a thread of lower priority might hold when it is preempted.
    if (!lock.try_lock() || object.count <= 0) return false;
  } else {
    lock.lock();
    if (!object.freed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return object.count > 0; }))
      return false;
  }
  --object.count;
  return true;
}

bool ReleaseSemaphore(Semaphore *semaphore) {
  if (!semaphore) return false;
  SemaphoreObject &object = *semaphore->object;
  {
    std::lock_guard<std::mutex> lock(object.mutex);
    if (object.count >= object.maximum) return false;
    ++object.count;
  }
  object.freed.notify_one();
  return true;
}

void CloseSemaphore(Semaphore *semaphore) {
  if (!semaphore) return;
  SemaphoreObject *object = semaphore->object;
  delete semaphore;
  std::lock_guard<std::mutex> lock(g_registryMutex);
  if (--object->handles > 0) return;
  if (!object->name.empty()) Registry().erase(object->name);
  delete object;
}

bool SameSemaphore(const Semaphore *a, const Semaphore *b) {
  return a && b && a->object == b->object;
}

}  // namespace sorane
