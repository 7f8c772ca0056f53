// The plug-in's audio thread as a real-time host needs it: once a channel is ready,
// `process` neither allocates nor opens a file, over half a minute of song with a loop,
// parameter changes and blocks of several sizes. The test binary stands in for the C
// library's allocator and file opening (the module, loaded into this process, calls
// ours) and counts the calls made while the audio thread is inside `process`.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "plugin/core/engine_state.h"
#include "plugin_vst3_host.h"
#include "test_timecode.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define SORANE_COUNTS_CALLS 1  // the sanitizers own the allocator; elsewhere there are no such hooks
#include <fcntl.h>
#else
#define SORANE_COUNTS_CALLS 0
#endif

namespace {

thread_local bool t_inProcess = false;  // set around process on the audio thread
std::atomic<long> g_allocations{0};
std::atomic<long> g_opens{0};

void NoteAllocation() {
  if (t_inProcess) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
void NoteOpen() {
  if (t_inProcess) g_opens.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if SORANE_COUNTS_CALLS
namespace {

template <class Function>
Function Real(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *pointer);

void *malloc(size_t size) {
  NoteAllocation();
  return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
  NoteAllocation();
  return __libc_calloc(count, size);
}
void *realloc(void *pointer, size_t size) {
  NoteAllocation();
  return __libc_realloc(pointer, size);
}
void *memalign(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
  NoteAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  NoteAllocation();
  void *p = __libc_memalign(alignment, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void *pointer) { __libc_free(pointer); }


// The opening calls, passed on to the C library's own.
FILE *fopen(const char *path, const char *mode) {
  NoteOpen();
  static auto real = Real<FILE *(*)(const char *, const char *)>("fopen");
  return real(path, mode);
}
FILE *fopen64(const char *path, const char *mode) {
  NoteOpen();
  static auto real = Real<FILE *(*)(const char *, const char *)>("fopen64");
  return real(path, mode);
}
int open(const char *path, int flags, ...) {
  NoteOpen();
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  static auto real = Real<int (*)(const char *, int, ...)>("open");
  return real(path, flags, mode);
}
int open64(const char *path, int flags, ...) {
  NoteOpen();
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  static auto real = Real<int (*)(const char *, int, ...)>("open64");
  return real(path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...) {
  NoteOpen();
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  static auto real = Real<int (*)(int, const char *, int, ...)>("openat");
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

namespace {

namespace fs = std::filesystem;
using namespace vst3host;

// Stereo buffers made once, and one process call on them with the counting switched on
// for exactly its span.
class AudioThread {
 public:
  explicit AudioThread(int32_t maxFrames)
      : in_(2, std::vector<float>(static_cast<size_t>(maxFrames))),
        out_(2, std::vector<float>(static_cast<size_t>(maxFrames))) {
    for (int c = 0; c < 2; ++c) {
      inPtrs_[c] = in_[c].data();
      outPtrs_[c] = out_[c].data();
    }
  }

  // The code for project frames position .. position + n - 1 on the left input.
  void Code(uint32_t position, int32_t n) {
    std::vector<float> &left = in_[0];
    for (int32_t k = 0; k < n; ++k) left[k] = 0.0f;
    uint32_t first = (10 - position % 10) % 10;  // syncs on frames divisible by 10
    float frame[10];
    for (int32_t k = static_cast<int32_t>(first); k < n; k += 10) {
      testsupport::WriteCodeFrame(frame, position + static_cast<uint32_t>(k), 0.5f);
      for (int32_t j = 0; j < 10 && k + j < n; ++j) left[k + j] = frame[j];
    }
  }

  void Process(IAudioProcessor *processor, int32_t n, IParameterChanges *changes = nullptr) {
    AudioBusBuffers inBus{};
    inBus.numChannels = 2;
    inBus.channelBuffers32 = inPtrs_;
    AudioBusBuffers outBus{};
    outBus.numChannels = 2;
    outBus.channelBuffers32 = outPtrs_;
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = n;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = changes;
    t_inProcess = true;
    processor->process(data);
    t_inProcess = false;
  }

  const std::vector<float> &left() const { return out_[0]; }

 private:
  std::vector<std::vector<float>> in_, out_;
  float *inPtrs_[2];
  float *outPtrs_[2];
};

TEST(Vst3RealtimeTest, ProcessNeitherAllocatesNorOpensFilesOnceTheChannelIsReady) {
#if !SORANE_COUNTS_CALLS
  GTEST_SKIP() << "the allocator cannot be stood in for in this build";
#endif
  Module module;
  // The demo bank and song where the analysis files may land, and the settings that name them.
  testsupport::TempDir data;
  fs::path bank = fs::path(data.path()) / "voice" / "sorane_demo";
  fs::create_directories(bank);
  for (const auto &e : fs::directory_iterator(fs::path(SORANE_SOURCE_DIR) / "demo" / "voice" / "sorane_demo"))
    if (e.path().extension() != ".orv") fs::copy(e.path(), bank / e.path().filename());
  fs::copy(fs::path(SORANE_SOURCE_DIR) / "demo" / "song" / "demo.ust", data.file("demo.ust"));
  fs::path settings = fs::path(std::getenv("XDG_CONFIG_HOME")) / "mizutone" / "Sorane";
  fs::create_directories(settings);
  testsupport::WriteBytes((settings / "SoraneEx.ini").string(),
                          "VoiceRoot=" + data.file("voice/") + "\nUstPath1=" + data.file("demo.ust") + "\n");

  IPluginFactory *factory = nullptr;
  ASSERT_TRUE(module.Enter(&factory));
  void *obj = nullptr;
  ASSERT_EQ(factory->createInstance(Cid(kProcessorCid), IComponent::kIid.data(), &obj), kResultOk);
  auto *component = static_cast<IComponent *>(obj);
  HostApplication host;
  ASSERT_EQ(component->initialize(&host), kResultOk);
  ASSERT_EQ(component->queryInterface(IAudioProcessor::kIid.data(), &obj), kResultOk);
  auto *processor = static_cast<IAudioProcessor *>(obj);
  SpeakerArrangement stereo = kSpeakerStereo;
  ASSERT_EQ(processor->setBusArrangements(&stereo, 1, &stereo, 1), kResultOk);
  ProcessSetup setup{kRealtime, kSample32, 1024, 44100.0};
  ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
  ASSERT_EQ(component->setActive(1), kResultOk);
  ASSERT_EQ(processor->setProcessing(1), kResultOk);

  // Until the watcher has loaded, converted, analysed and first rendered the channel,
  // it beeps once a second; then it sings.
  const int32_t n = 512;
  AudioThread audio(1024);
  std::vector<float> loading(n);
  sorane::plugin::RenderStatusBeeps(loading.data(), n, 0, 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // Counted from the first block that sings: the first render must be the watcher's.
    g_allocations = 0;
    g_opens = 0;
    audio.Code(0, n);
    audio.Process(processor, n);
    ready = !std::equal(loading.begin(), loading.end(), audio.left().begin());
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready) << "channel 1 never became ready";

  // Then half a minute of blocks: the song from its start, a loop back from 6 s to 2 s, blocks
  // of 64 and 1024 frames among those of 512, the channel parameter in some of them.
  ParamQueue queue(0, {0.0});
  ParamChanges changes({&queue});
  int64_t rendered = 0;
  uint32_t position = 0;
  float peak = 0.0f;
  for (int32_t block = 0; rendered < 30 * 44100; ++block) {
    int32_t size = block % 7 == 3 ? 64 : block % 11 == 5 ? 1024 : n;
    if (position >= 6 * 44100) position = 2 * 44100;
    audio.Code(position, size);
    audio.Process(processor, size, block % 13 == 0 ? &changes : nullptr);
    for (int32_t k = 0; k < size; ++k) peak = std::max(peak, std::fabs(audio.left()[k]));
    position += static_cast<uint32_t>(size);
    rendered += size;
  }
  EXPECT_EQ(g_allocations.load(), 0) << "allocations made inside process";
  EXPECT_EQ(g_opens.load(), 0) << "files opened inside process";
  EXPECT_GT(peak, 0.01f) << "the song was sung";

  EXPECT_EQ(processor->setProcessing(0), kResultOk);
  EXPECT_EQ(component->setActive(0), kResultOk);
  processor->release();
  EXPECT_EQ(component->terminate(), kResultOk);
  component->release();
  factory->release();
  EXPECT_TRUE(module.moduleExit());
}

}  // namespace
