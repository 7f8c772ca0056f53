// Counting the allocations and file opens one thread makes, for the tests of what a
// host's audio thread relies on. The test program stands in for the C library's
// allocator and file opening (a module it loads calls ours as well) and counts the
// calls made inside CountCalls. Include this in one file of a test program only: it
// defines those functions.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SORANE_COUNTS_CALLS 1
#include <dlfcn.h>
#include <fcntl.h>
#else
#define SORANE_COUNTS_CALLS 0  // the sanitizers own the allocator; other systems have no such hooks
#endif

namespace testsupport {

inline thread_local bool t_countingCalls = false;  // set around the calls whose thread is watched
inline std::atomic<long> g_allocationCalls{0};
inline std::atomic<long> g_openCalls{0};

inline void NoteAllocationCall() {
  if (t_countingCalls) g_allocationCalls.fetch_add(1, std::memory_order_relaxed);
}
inline void NoteOpenCall() {
  if (t_countingCalls) g_openCalls.fetch_add(1, std::memory_order_relaxed);
}

struct CallCounts {
  long allocations = 0;
  long opens = 0;
};

// Runs `work` on this thread with counting on; the calls it made.
template <class Work>
CallCounts CountCalls(Work &&work) {
  const long a = g_allocationCalls.load(), o = g_openCalls.load();
  t_countingCalls = true;
  work();
  t_countingCalls = false;
  return {g_allocationCalls.load() - a, g_openCalls.load() - o};
}

}  // namespace testsupport

#if SORANE_COUNTS_CALLS
namespace testsupport {

template <class Function>
Function RealFunction(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

inline mode_t OpenMode(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace testsupport

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size) {
  testsupport::NoteAllocationCall();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  testsupport::NoteAllocationCall();
  return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) {
  testsupport::NoteAllocationCall();
  return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size) {
  testsupport::NoteAllocationCall();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
  testsupport::NoteAllocationCall();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  testsupport::NoteAllocationCall();
  void *p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void *pointer) { __libc_free(pointer); }

FILE *fopen(const char *path, const char *mode) {
  testsupport::NoteOpenCall();
  static auto real = testsupport::RealFunction<FILE *(*)(const char *, const char *)>("fopen");
  return real(path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
  testsupport::NoteOpenCall();
  static auto real = testsupport::RealFunction<FILE *(*)(const char *, const char *)>("fopen64");
  return real(path, mode);
}
int open(const char *path, int flags, ...) {
  testsupport::NoteOpenCall();
  va_list args;
  va_start(args, flags);
  mode_t mode = testsupport::OpenMode(flags, args);
  va_end(args);
  static auto real = testsupport::RealFunction<int (*)(const char *, int, ...)>("open");
  return real(path, flags, mode);
}
int open64(const char *path, int flags, ...) {
  testsupport::NoteOpenCall();
  va_list args;
  va_start(args, flags);
  mode_t mode = testsupport::OpenMode(flags, args);
  va_end(args);
  static auto real = testsupport::RealFunction<int (*)(const char *, int, ...)>("open64");
  return real(path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...) {
  testsupport::NoteOpenCall();
  va_list args;
  va_start(args, flags);
  mode_t mode = testsupport::OpenMode(flags, args);
  va_end(args);
  static auto real = testsupport::RealFunction<int (*)(int, const char *, int, ...)>("openat");
  return real(dir, path, flags, mode);
}
}  // extern "C"

// The C++ allocation functions go through malloc and are counted there.
void *operator new(size_t size) {
  void *p = malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#endif
