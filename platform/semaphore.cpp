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
};

// Objects are never freed: there are a handful per process, and a handle closed on one
// thread must never pull the object away from a waiter on another.
std::mutex g_registryMutex;
std::map<std::string, SemaphoreObject *> &Registry() {
  static auto *registry = new std::map<std::string, SemaphoreObject *>();
  return *registry;
}

}  // namespace

struct Semaphore {
  SemaphoreObject *object;
};

Semaphore *OpenSemaphore(const char *name, int32_t initialCount, int32_t maximumCount) {
  if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) return nullptr;
  std::string key = name ? name : "";
  std::lock_guard<std::mutex> lock(g_registryMutex);
  SemaphoreObject *object = nullptr;
  try {
    auto &registry = Registry();
    auto found = registry.find(key);
    if (found != registry.end()) {
      object = found->second;
    } else {
      object = new SemaphoreObject();
      object->count = initialCount;
      object->maximum = maximumCount;
      registry.emplace(key, object);
    }
  } catch (...) {
    return nullptr;
  }
  return new (std::nothrow) Semaphore{object};
}

bool WaitSemaphore(Semaphore *semaphore, uint32_t timeoutMs) {
  if (!semaphore) return false;
  SemaphoreObject &object = *semaphore->object;
  std::unique_lock<std::mutex> lock(object.mutex);
  if (!object.freed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return object.count > 0; }))
    return false;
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

void CloseSemaphore(Semaphore *semaphore) { delete semaphore; }

bool SameSemaphore(const Semaphore *a, const Semaphore *b) {
  return a && b && a->object == b->object;
}

}  // namespace sorane
