// Counting the allocations, file opens, locks and yields one thread makes, for the tests
// of what a host's audio thread relies on. The test program stands in for the C
// library's allocator, file opening, mutexes, condition variables, semaphores, yields
// and sleeps (a module it loads calls ours as well) and counts the calls made inside
// CountCalls. Include this in one file of a test program only: it
// defines those functions.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SORANE_COUNTS_CALLS 1
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>
#elif defined(_WIN32)
#define SORANE_COUNTS_CALLS 1  // through the import tables of the program and of modules it loads
#include <windows.h>
#else
#define SORANE_COUNTS_CALLS 0  // the sanitizers own the allocator; other systems have no such hooks
#endif

namespace testsupport {

inline std::atomic<long> g_allocationCalls{0};
inline std::atomic<long> g_openCalls{0};
inline std::atomic<long> g_lockCalls{0};   // mutexes, condition variables, semaphores
inline std::atomic<long> g_yieldCalls{0};  // yields and sleeps

// Whether this thread's calls are counted: set around the calls whose thread is watched.
#if defined(_WIN32)
// In a slot of the system's thread storage: the compiler's thread_local allocates on a
// thread's first use, from inside the allocator that asks. Reading the slot resets the
// thread's last error, which the counted call's caller may be about to read.
inline const DWORD g_countingSlot = TlsAlloc();
inline bool CountingCalls() {
  const DWORD error = GetLastError();
  const bool on = TlsGetValue(g_countingSlot) != nullptr;
  SetLastError(error);
  return on;
}
inline void SetCountingCalls(bool on) { TlsSetValue(g_countingSlot, reinterpret_cast<void *>(static_cast<uintptr_t>(on))); }
#else
inline thread_local bool t_countingCalls = false;
inline bool CountingCalls() { return t_countingCalls; }
inline void SetCountingCalls(bool on) { t_countingCalls = on; }
#endif

inline void NoteAllocationCall() {
  if (CountingCalls()) g_allocationCalls.fetch_add(1, std::memory_order_relaxed);
}
inline void NoteOpenCall() {
  if (CountingCalls()) g_openCalls.fetch_add(1, std::memory_order_relaxed);
}
inline void NoteLockCall() {
  if (CountingCalls()) g_lockCalls.fetch_add(1, std::memory_order_relaxed);
}
inline void NoteYieldCall() {
  if (CountingCalls()) g_yieldCalls.fetch_add(1, std::memory_order_relaxed);
}

struct CallCounts {
  long allocations = 0;
  long opens = 0;
  long locks = 0;
  long yields = 0;
  CallCounts &operator+=(const CallCounts &o) {
    allocations += o.allocations;
    opens += o.opens;
    locks += o.locks;
    yields += o.yields;
    return *this;
  }
};

// Runs `work` on this thread with counting on; the calls it made.
template <class Work>
CallCounts CountCalls(Work &&work) {
  const long a = g_allocationCalls.load(), o = g_openCalls.load(), l = g_lockCalls.load(), y = g_yieldCalls.load();
  SetCountingCalls(true);
  work();
  SetCountingCalls(false);
  return {g_allocationCalls.load() - a, g_openCalls.load() - o, g_lockCalls.load() - l, g_yieldCalls.load() - y};
}

}  // namespace testsupport

#if SORANE_COUNTS_CALLS && defined(_WIN32)
// Windows binds a module's calls into other DLLs through its import table, filled in at
// load time: the counting functions take the place of the C runtime's allocation and
// opening functions (and the system's file creation and heap) there, in this program at
// start and in a module it loads once WatchModule is called on it. The C++ allocation
// functions are linked in and call malloc through the table.
namespace testsupport {

// Notes the call, then makes it.
template <void (&Note)(), auto &Real, class Result, class... Arguments>
Result Counted(Arguments... arguments) {
  Note();
  return Real(arguments...);
}

// One watched import: its name, the system's function, and ours in its place.
struct WatchedImport {
  const char *name;
  void **real;
  void *counted;
};

#define SORANE_WATCHED(kind, name, result, ...)                                              \
  inline result (*g_real_##name)(__VA_ARGS__) = nullptr;                                   \
  inline const WatchedImport g_watched_##name{#name, reinterpret_cast<void **>(&g_real_##name), \
                                              reinterpret_cast<void *>(&Counted<Note##kind##Call, g_real_##name, result __VA_OPT__(, ) __VA_ARGS__>)};
SORANE_WATCHED(Allocation, malloc, void *, size_t)
SORANE_WATCHED(Allocation, calloc, void *, size_t, size_t)
SORANE_WATCHED(Allocation, realloc, void *, void *, size_t)
SORANE_WATCHED(Allocation, _recalloc, void *, void *, size_t, size_t)
SORANE_WATCHED(Allocation, _aligned_malloc, void *, size_t, size_t)
SORANE_WATCHED(Allocation, _aligned_realloc, void *, void *, size_t, size_t)
SORANE_WATCHED(Allocation, _strdup, char *, const char *)
SORANE_WATCHED(Allocation, _wcsdup, wchar_t *, const wchar_t *)
SORANE_WATCHED(Allocation, HeapAlloc, void *, HANDLE, DWORD, SIZE_T)
SORANE_WATCHED(Allocation, HeapReAlloc, void *, HANDLE, DWORD, void *, SIZE_T)
SORANE_WATCHED(Open, fopen, FILE *, const char *, const char *)
SORANE_WATCHED(Open, _wfopen, FILE *, const wchar_t *, const wchar_t *)
SORANE_WATCHED(Open, _fsopen, FILE *, const char *, const char *, int)
SORANE_WATCHED(Open, _wfsopen, FILE *, const wchar_t *, const wchar_t *, int)
SORANE_WATCHED(Open, _open, int, const char *, int, int)
SORANE_WATCHED(Open, _wopen, int, const wchar_t *, int, int)
SORANE_WATCHED(Open, _sopen, int, const char *, int, int, int)
SORANE_WATCHED(Open, _wsopen, int, const wchar_t *, int, int, int)
SORANE_WATCHED(Open, CreateFileA, HANDLE, const char *, DWORD, DWORD, SECURITY_ATTRIBUTES *, DWORD, DWORD, HANDLE)
SORANE_WATCHED(Open, CreateFileW, HANDLE, const wchar_t *, DWORD, DWORD, SECURITY_ATTRIBUTES *, DWORD, DWORD, HANDLE)
SORANE_WATCHED(Lock, AcquireSRWLockExclusive, void, SRWLOCK *)
SORANE_WATCHED(Lock, AcquireSRWLockShared, void, SRWLOCK *)
SORANE_WATCHED(Lock, EnterCriticalSection, void, CRITICAL_SECTION *)
SORANE_WATCHED(Lock, WaitForSingleObject, DWORD, HANDLE, DWORD)
SORANE_WATCHED(Lock, WaitForSingleObjectEx, DWORD, HANDLE, DWORD, BOOL)
SORANE_WATCHED(Lock, ReleaseSemaphore, BOOL, HANDLE, LONG, LONG *)
SORANE_WATCHED(Lock, SleepConditionVariableSRW, BOOL, CONDITION_VARIABLE *, SRWLOCK *, DWORD, ULONG)
SORANE_WATCHED(Lock, SleepConditionVariableCS, BOOL, CONDITION_VARIABLE *, CRITICAL_SECTION *, DWORD)
SORANE_WATCHED(Lock, WakeConditionVariable, void, CONDITION_VARIABLE *)
SORANE_WATCHED(Lock, WakeAllConditionVariable, void, CONDITION_VARIABLE *)
SORANE_WATCHED(Lock, pthread_mutex_lock, int, void *)
SORANE_WATCHED(Lock, pthread_cond_wait, int, void *, void *)
SORANE_WATCHED(Yield, SwitchToThread, BOOL)
SORANE_WATCHED(Yield, Sleep, void, DWORD)
SORANE_WATCHED(Yield, SleepEx, DWORD, DWORD, BOOL)
SORANE_WATCHED(Yield, sched_yield, int)
#undef SORANE_WATCHED

inline const WatchedImport *const kWatchedImports[] = {
    &g_watched_malloc,  &g_watched_calloc,  &g_watched_realloc, &g_watched__recalloc, &g_watched__aligned_malloc,
    &g_watched__aligned_realloc, &g_watched__strdup, &g_watched__wcsdup, &g_watched_HeapAlloc,
    &g_watched_HeapReAlloc, &g_watched_fopen, &g_watched__wfopen, &g_watched__fsopen, &g_watched__wfsopen,
    &g_watched__open, &g_watched__wopen, &g_watched__sopen, &g_watched__wsopen, &g_watched_CreateFileA,
    &g_watched_CreateFileW, &g_watched_AcquireSRWLockExclusive, &g_watched_AcquireSRWLockShared,
    &g_watched_EnterCriticalSection, &g_watched_WaitForSingleObject, &g_watched_WaitForSingleObjectEx,
    &g_watched_ReleaseSemaphore, &g_watched_SleepConditionVariableSRW, &g_watched_SleepConditionVariableCS,
    &g_watched_WakeConditionVariable, &g_watched_WakeAllConditionVariable, &g_watched_pthread_mutex_lock,
    &g_watched_pthread_cond_wait, &g_watched_SwitchToThread, &g_watched_Sleep, &g_watched_SleepEx,
    &g_watched_sched_yield};

// Puts the counting functions into the module's import table; a second call changes nothing.
inline void WatchModule(HMODULE module) {
  auto *base = reinterpret_cast<unsigned char *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto *dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); dll->Name; ++dll) {
    if (!dll->OriginalFirstThunk) continue;  // no names to go by
    const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + dll->OriginalFirstThunk);
    auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char *name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData)->Name;
      for (const WatchedImport *watched : kWatchedImports) {
        void *bound = reinterpret_cast<void *>(slots->u1.Function);
        if (std::strcmp(name, watched->name) != 0 || bound == watched->counted) continue;
        if (!*watched->real) *watched->real = bound;
        DWORD was = 0;
        if (!VirtualProtect(&slots->u1.Function, sizeof(void *), PAGE_READWRITE, &was)) break;
        slots->u1.Function = reinterpret_cast<ULONG_PTR>(watched->counted);
        VirtualProtect(&slots->u1.Function, sizeof(void *), was, &was);
        break;
      }
    }
  }
}

// This program's own calls, from its start.
inline const bool g_programWatched = (WatchModule(GetModuleHandleW(nullptr)), true);

}  // namespace testsupport
#endif

#if SORANE_COUNTS_CALLS && !defined(_WIN32)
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
// Locks and yields: counted, then passed to the C library's own.
#define SORANE_COUNTED(kind, result, name, params, args)                                     \
  result name params {                                                                    \
    testsupport::Note##kind##Call();                                                      \
    static auto real = testsupport::RealFunction<result(*) params>(#name);                \
    return real args;                                                                     \
  }
SORANE_COUNTED(Lock, int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
SORANE_COUNTED(Lock, int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
SORANE_COUNTED(Lock, int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec *t), (m, t))
SORANE_COUNTED(Lock, int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
SORANE_COUNTED(Lock, int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
SORANE_COUNTED(Lock, int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t *m), (c, m))
SORANE_COUNTED(Lock, int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t *m, const struct timespec *t),
               (c, m, t))
SORANE_COUNTED(Lock, int, pthread_cond_signal, (pthread_cond_t * c), (c))
SORANE_COUNTED(Lock, int, pthread_cond_broadcast, (pthread_cond_t * c), (c))
SORANE_COUNTED(Lock, int, sem_wait, (sem_t * s), (s))
SORANE_COUNTED(Lock, int, sem_trywait, (sem_t * s), (s))
SORANE_COUNTED(Lock, int, sem_timedwait, (sem_t * s, const struct timespec *t), (s, t))
SORANE_COUNTED(Lock, int, sem_post, (sem_t * s), (s))
SORANE_COUNTED(Yield, int, sched_yield, (void), ())
SORANE_COUNTED(Yield, int, nanosleep, (const struct timespec *t, struct timespec *rest), (t, rest))
SORANE_COUNTED(Yield, int, clock_nanosleep, (clockid_t c, int f, const struct timespec *t, struct timespec *rest),
               (c, f, t, rest))
SORANE_COUNTED(Yield, int, usleep, (useconds_t u), (u))
#undef SORANE_COUNTED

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
