// What a host's audio thread relies on: once a project is converted and analysed, the
// first SorLibSynthesize call reads every analysis file and makes every buffer, and no
// later call allocates or opens a file. The test binary counts both from the rendering
// thread by standing in for the C library's allocator and file opening.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "include/sorlib.h"
#include "platform/path.h"
#include "test_support.h"
#include "test_wave.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SORANE_COUNTS_ALLOCATIONS 1
#include <dlfcn.h>
#include <fcntl.h>
#else
#define SORANE_COUNTS_ALLOCATIONS 0  // the sanitizers own the allocator; Windows has no such hooks
#endif

namespace {

thread_local bool t_counting = false;  // set around the calls whose thread is watched
std::atomic<long> g_allocations{0};
std::atomic<long> g_opens{0};

void noteAllocation() {
  if (t_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void noteOpen() {
  if (t_counting) g_opens.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if SORANE_COUNTS_ALLOCATIONS
template <class Function>
Function realFunction(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size) {
  noteAllocation();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  noteAllocation();
  return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) {
  noteAllocation();
  return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size) {
  noteAllocation();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
  noteAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  noteAllocation();
  void *p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void *pointer) { __libc_free(pointer); }

FILE *fopen(const char *path, const char *mode) {
  noteOpen();
  static auto real = realFunction<FILE *(*)(const char *, const char *)>("fopen");
  return real(path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
  noteOpen();
  static auto real = realFunction<FILE *(*)(const char *, const char *)>("fopen64");
  return real(path, mode);
}
int open(const char *path, int flags, ...) {
  noteOpen();
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  static auto real = realFunction<int (*)(const char *, int, ...)>("open");
  return real(path, flags, mode);
}
}  // extern "C"

// The C++ allocation functions go through malloc, and are counted there.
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

namespace {

struct Counts {
  long allocations;
  long opens;
};

// Runs `work` on this thread with counting on.
template <class Work>
Counts counted(Work &&work) {
  const long a = g_allocations.load(), o = g_opens.load();
  t_counting = true;
  work();
  t_counting = false;
  return {g_allocations.load() - a, g_opens.load() - o};
}

TEST(RealTime, RenderingAfterTheFirstCallAllocatesNothingAndOpensNoFile) {
  if (!SORANE_COUNTS_ALLOCATIONS) GTEST_SKIP() << "the allocator cannot be watched in this build";
  testsupport::TempDir dir;
  const std::string bank = dir.file("voices/takes");
  testsupport::MakeDirs(bank);
  testsupport::MakeTakeBank(6, 0.05, [&](const std::string &name, const std::string &bytes) {
    testsupport::WriteBytes(bank + "/" + name, bytes);
  });
  std::string ust = "[#SETTING]\r\nTempo=120.00\r\nVoiceDir=%VOICE%takes\r\n";
  for (int k = 0; k < 12; ++k)
    ust += "[#" + std::string(k < 10 ? "000" : "00") + std::to_string(k) + "]\r\nLength=240\r\nLyric=" +
           (k % 4 == 3 ? std::string("R") : "a" + std::to_string(k % 6)) + "\r\nNoteNum=" + std::to_string(57 + k) +
           "\r\n";
  ust += "[#TRACKEND]\r\n";
  testsupport::WriteBytes(dir.file("song.ust"), ust);

  SorLibProject project = nullptr;
  ASSERT_EQ(SorLibCreateProject(&project), SORLIB_OK);
  const std::u16string song = sorane::PathFromNative(dir.file("song.ust"));
  const std::u16string root = sorane::PathFromNative(dir.file("voices"));
  // Track 0 sings with both slots; track 1 the same song, muted until halfway.
  for (int32_t track = 0; track < 2; ++track) {
    ASSERT_EQ(SorLibLoadUstFileW(project, track, song.c_str(), root.c_str()), SORLIB_OK);
    ASSERT_EQ(SorLibSetVoiceW(project, track, 1, sorane::PathFromNative(bank).c_str()), SORLIB_OK);
    ASSERT_EQ(_SorLibConvertVoiceTrack(project, track, 0), SORLIB_OK);
  }
  SorLibVoiceTrack handle = nullptr;
  ASSERT_EQ(SorLibGetVoiceTrackHandle(project, 0, &handle), SORLIB_OK);
  for (int32_t frame = 0; frame < 800; ++frame) ASSERT_EQ(SorLibSetControlPrm(handle, frame, SORLIB_CTRLPRM_MORPH, 0.5), SORLIB_OK);
  ASSERT_EQ(SorLibSetVoiceTrackPrm(project, 1, SORLIB_TRACKPRM_MUTE, 1), SORLIB_OK);
  ASSERT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
  ASSERT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);

  // The first call, with nothing to render, does the reading and the making.
  std::vector<double> block(2 * 1024);
  const Counts first = counted([&] { SorLibSynthesize(project, 0, 0, block.data()); });
  EXPECT_GT(first.opens, 0);
  EXPECT_GT(first.allocations, 0);

  // Then four seconds in the block sizes hosts use, with a seek and an unmuted track.
  double loudest = 0;
  const Counts later = counted([&] {
    int32_t at = 0;
    for (int32_t i = 0; at < 4 * 44100; ++i) {
      const int32_t n = (i % 3 == 0) ? 64 : (i % 3 == 1 ? 1024 : 333);
      if (i == 200) at = 3000;  // the host seeks back
      if (i == 300) SorLibSetVoiceTrackPrm(project, 1, SORLIB_TRACKPRM_MUTE, 0);
      SorLibSynthesize(project, at, n, block.data());
      for (int32_t k = 0; k < 2 * n; ++k) loudest = std::max(loudest, std::abs(block[k]));
      at += n;
    }
  });
  EXPECT_EQ(later.allocations, 0);
  EXPECT_EQ(later.opens, 0);
  EXPECT_GT(loudest, 0.01);  // it sang

  // A new voice makes the next call read again, and only that one.
  ASSERT_EQ(SorLibSetVoiceW(project, 0, 1, sorane::PathFromNative(bank).c_str()), SORLIB_OK);
  ASSERT_EQ(_SorLibConvertVoiceTrack(project, 0, 0), SORLIB_OK);
  EXPECT_GT(counted([&] { SorLibSynthesize(project, 0, 64, block.data()); }).opens, 0);
  const Counts after = counted([&] { SorLibSynthesize(project, 64, 64, block.data()); });
  EXPECT_EQ(after.allocations, 0);
  EXPECT_EQ(after.opens, 0);
  SorLibDeleteProject(project);
}

}  // namespace
