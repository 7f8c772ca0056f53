// Semaphores inside one process (the name OpenSemaphoreHandle keeps clear of a macro
// of the Windows headers). Opening a name that is already open gives a new handle
// to the same object, so that unrelated owners (every synthesizer context of every
// project) can share one lock without knowing of each other; a null or empty name makes
// an unnamed semaphore of its own.
#pragma once
#include <cstdint>

namespace sorane {

struct Semaphore;  // one handle; the object behind it lives while any handle is open

// Opens the semaphore called `name`, creating it with `initialCount` free counts (at
// most `maximumCount`) when no handle has opened it yet. Null when out of memory or
// when the counts make no sense (maximumCount < 1, initialCount outside 0..maximum).
Semaphore *OpenSemaphoreHandle(const char *name, int32_t initialCount, int32_t maximumCount);

// Takes one count, waiting at most timeoutMs milliseconds (0: do not wait). True when a
// count was taken; false after the time-out or for a null handle. A try (0) waits for
// nothing at all, so it also fails while another thread is inside a call on the same
// semaphore (for a moment); callers that must not miss a free count try again.
bool WaitSemaphore(Semaphore *semaphore, uint32_t timeoutMs);

// Gives one count back. False, and nothing changes, when the semaphore already holds its
// maximum count or the handle is null.
bool ReleaseSemaphore(Semaphore *semaphore);

// Closes the handle (null is accepted). The last handle of an object frees it; a name
// opened again afterwards gets a new object with the counts it is opened with.
void CloseSemaphore(Semaphore *semaphore);

// True when both handles refer to the same object.
bool SameSemaphore(const Semaphore *a, const Semaphore *b);

}  // namespace sorane
