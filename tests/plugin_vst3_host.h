// A small VST 3 host of our own for the plug-in tests: it loads the built module the way
// a host does, and offers the host-side objects a plug-in is handed (host context,
// streams, parameter changes, component handler), each counting its references so
// tests can see that the plug-in gives back every one it took.
#pragma once

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#undef far  // old segment words of windows.h, which tests use as names
#undef near
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <filesystem>

#include "platform/text.h"
#include "plugin/core/settings.h"
#endif
#include "plugin/vst3/component.h"
#include "plugin/vst3/controller.h"
#include "plugin/vst3/factory.h"
#include "test_support.h"

namespace vst3host {

using namespace sorane::vst3;

// The plug-in's fixed class IDs, written out byte by byte: hosts store these in their
// projects, so they must never change. Windows keeps the same IDs in COM's GUID order.
#if defined(_WIN32)
inline const unsigned char kProcessorCid[16] = {0x11, 0x6A, 0x3E, 0x88, 0x1C, 0x29, 0x8E, 0xC6,
                                                0x6F, 0x05, 0xE2, 0xCD, 0xBE, 0xE3, 0x3C, 0xD1};
inline const unsigned char kControllerCid[16] = {0xAD, 0xA7, 0xBA, 0xF8, 0x62, 0x60, 0x43, 0xEF,
                                                 0x32, 0x81, 0xC5, 0x13, 0xC1, 0x1F, 0x18, 0xC8};
#else
inline const unsigned char kProcessorCid[16] = {0x88, 0x3E, 0x6A, 0x11, 0x29, 0x1C, 0xC6, 0x8E,
                                                0x6F, 0x05, 0xE2, 0xCD, 0xBE, 0xE3, 0x3C, 0xD1};
inline const unsigned char kControllerCid[16] = {0xF8, 0xBA, 0xA7, 0xAD, 0x60, 0x62, 0xEF, 0x43,
                                                 0x32, 0x81, 0xC5, 0x13, 0xC1, 0x1F, 0x18, 0xC8};
#endif
inline const char *Cid(const unsigned char *bytes) { return reinterpret_cast<const char *>(bytes); }

// The module the tests load: the one built here, or the one SORANE_TEST_VST3_MODULE
// names (the Windows stage points it into the unpacked release zip).
inline std::string ModulePath() {
  const char *other = std::getenv("SORANE_TEST_VST3_MODULE");
  return other && *other ? other : SORANE_VST3_MODULE;
}

// The loaded module with its entry points. The engine's watcher reads the settings of the
// user's folders, so HOME and XDG_CONFIG_HOME point into an empty temporary folder while
// the module is loaded. On Windows the entry and exit are InitDll and ExitDll, and the
// module stays loaded for the same reason as below.
class Module {
 public:
#if defined(_WIN32)
  Module() {
    // The module's watcher makes the user's plug-in folder for its log. When there is none
    // yet, the folder is the tests' while the module is loaded; a user's own is kept.
    folder_ = sorane::U16ToUtf8(sorane::plugin::PluginFolder());
    std::error_code ec;
    std::string why;
    if (!std::filesystem::exists(testsupport::NativePath(folder_), ec))
      ownsFolder_ = testsupport::ClaimUserFolder(folder_, &why);
    handle_ = LoadLibraryW(testsupport::NativePath(ModulePath()).c_str());
    if (!handle_) return;
    getFactory = Entry<IPluginFactory *(*)()>("GetPluginFactory");
    initDll = Entry<bool (*)()>("InitDll");
    exitDll = Entry<bool (*)()>("ExitDll");
    moduleExit = exitDll;
  }
  ~Module() {
    if (ownsFolder_) testsupport::ReleaseUserFolder(folder_);
  }
  void *handle() const { return handle_; }
  bool complete() const { return handle_ && getFactory && initDll && exitDll; }
  const char *LoadError() const { return "LoadLibraryW or GetProcAddress failed"; }
  bool EnterModule() { return initDll(); }
  // Through void (*)(), the type meant for converting between function pointers.
  template <class F>
  F Entry(const char *name) const {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(handle_, name)));
  }
#else
  Module() {
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_.path() + "/.config").c_str(), 1);
    // Kept mapped after dlclose: the engine keeps a few process-wide objects (the lock
    // registry, the FFT plan cache), and an unmapped module would strand them (the leak
    // checker reports them then).
    handle_ = dlopen(ModulePath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_) return;
    getFactory = reinterpret_cast<IPluginFactory *(*)()>(dlsym(handle_, "GetPluginFactory"));
    moduleEntry = reinterpret_cast<bool (*)(void *)>(dlsym(handle_, "ModuleEntry"));
    moduleExit = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"));
    initDll = reinterpret_cast<bool (*)()>(dlsym(handle_, "InitDll"));
    exitDll = reinterpret_cast<bool (*)()>(dlsym(handle_, "ExitDll"));
  }
  ~Module() {
    if (handle_) dlclose(handle_);
  }
  void *handle() const { return handle_; }
  bool complete() const { return handle_ && getFactory && moduleEntry && moduleExit && initDll && exitDll; }
  const char *LoadError() const { return dlerror(); }
  bool EnterModule() { return moduleEntry(handle_); }
#endif
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  // What a host does first: load checks, ModuleEntry, GetPluginFactory.
  ::testing::AssertionResult Enter(IPluginFactory **factory) {
    if (!complete()) return ::testing::AssertionFailure() << "module incomplete: " << LoadError();
    if (!EnterModule()) return ::testing::AssertionFailure() << "the module's entry failed";
    *factory = getFactory();
    if (!*factory) return ::testing::AssertionFailure() << "GetPluginFactory gave null";
    return ::testing::AssertionSuccess();
  }

  IPluginFactory *(*getFactory)() = nullptr;
  bool (*moduleEntry)(void *) = nullptr;
  bool (*moduleExit)() = nullptr;
  bool (*initDll)() = nullptr;
  bool (*exitDll)() = nullptr;

 private:
  testsupport::TempDir home_;
#if defined(_WIN32)
  HMODULE handle_ = nullptr;
  std::string folder_;
  bool ownsFolder_ = false;
#else
  void *handle_ = nullptr;
#endif
};

// A host-side object of one interface. It lives on the test's stack; the count only shows
// what the plug-in holds (1 means nobody but the test).
template <class Interface>
class Counted : public Interface {
 public:
  tresult queryInterface(const TUID iid, void **obj) override {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    if (!FUnknown::kIid.matches(iid) && !Interface::kIid.matches(iid)) return kNoInterface;
    *obj = static_cast<Interface *>(this);
    addRef();
    return kResultOk;
  }
  uint32 addRef() override { return ++refs; }
  uint32 release() override { return --refs; }

  std::atomic<uint32> refs{1};
};

class HostApplication : public Counted<IHostApplication> {
 public:
  tresult getName(String128 name) override {
    const char *text = "Sorane test host";
    int i = 0;
    for (; text[i]; ++i) name[i] = static_cast<TChar>(text[i]);
    name[i] = 0;
    return kResultOk;
  }
  tresult createInstance(TUID, TUID, void **obj) override {
    if (obj) *obj = nullptr;
    return kNotImplemented;
  }
};

class ComponentHandler : public Counted<IComponentHandler> {
 public:
  tresult beginEdit(ParamID) override { return kResultOk; }
  tresult performEdit(ParamID, ParamValue) override { return kResultOk; }
  tresult endEdit(ParamID) override { return kResultOk; }
  tresult restartComponent(int32) override { return kResultOk; }
};

// A stream over a byte string. maxChunk limits the bytes moved per call (streams may
// deliver less than asked), writeLimit the bytes it will ever take; the fail flags make
// every call of that kind report failure.
class MemoryStream : public Counted<IBStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string bytes) : data(std::move(bytes)) {}

  tresult read(void *buffer, int32 numBytes, int32 *numBytesRead) override {
    if (numBytesRead) *numBytesRead = 0;
    if (failRead || numBytes < 0 || !buffer) return kResultFalse;
    int64 n = std::min<int64>({numBytes, static_cast<int64>(data.size()) - pos, maxChunk});
    if (n < 0) n = 0;
    std::copy_n(data.data() + pos, n, static_cast<char *>(buffer));
    pos += n;
    if (numBytesRead) *numBytesRead = static_cast<int32>(n);
    return kResultOk;
  }
  tresult write(void *buffer, int32 numBytes, int32 *numBytesWritten) override {
    if (numBytesWritten) *numBytesWritten = 0;
    if (failWrite || numBytes < 0 || !buffer) return kResultFalse;
    int64 n = std::min<int64>({numBytes, maxChunk, writeLimit - pos});
    if (n < 0) n = 0;
    if (static_cast<int64>(data.size()) < pos + n) data.resize(static_cast<size_t>(pos + n));
    std::copy_n(static_cast<const char *>(buffer), n, data.data() + pos);
    pos += n;
    if (numBytesWritten) *numBytesWritten = static_cast<int32>(n);
    return kResultOk;
  }
  tresult seek(int64 offset, int32 mode, int64 *result) override {
    int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos : static_cast<int64>(data.size());
    if (base + offset < 0) return kResultFalse;
    pos = base + offset;
    if (result) *result = pos;
    return kResultOk;
  }
  tresult tell(int64 *result) override {
    if (!result) return kInvalidArgument;
    *result = pos;
    return kResultOk;
  }

  std::string data;
  int64 pos = 0;
  int64 maxChunk = 1 << 30;
  int64 writeLimit = 1 << 30;
  bool failRead = false;
  bool failWrite = false;
};

inline std::string Int32Bytes(int32_t value) {
  uint32_t raw = static_cast<uint32_t>(value);
  return std::string{static_cast<char>(raw & 0xFF), static_cast<char>((raw >> 8) & 0xFF),
                     static_cast<char>((raw >> 16) & 0xFF), static_cast<char>((raw >> 24) & 0xFF)};
}

class ParamQueue : public Counted<IParamValueQueue> {
 public:
  ParamQueue(ParamID id, std::vector<ParamValue> values) : id_(id) {
    for (size_t i = 0; i < values.size(); ++i) points_.push_back({static_cast<int32>(i), values[i]});
  }
  ParamID getParameterId() override { return id_; }
  int32 getPointCount() override { return static_cast<int32>(points_.size()); }
  tresult getPoint(int32 index, int32 &sampleOffset, ParamValue &value) override {
    if (failGetPoint || index < 0 || index >= getPointCount()) return kResultFalse;
    sampleOffset = points_[static_cast<size_t>(index)].first;
    value = points_[static_cast<size_t>(index)].second;
    return kResultOk;
  }
  tresult addPoint(int32 sampleOffset, ParamValue value, int32 &index) override {
    index = getPointCount();
    points_.push_back({sampleOffset, value});
    return kResultOk;
  }

  bool failGetPoint = false;

 private:
  ParamID id_;
  std::vector<std::pair<int32, ParamValue>> points_;
};

class ParamChanges : public Counted<IParameterChanges> {
 public:
  explicit ParamChanges(std::vector<IParamValueQueue *> queues) : queues_(std::move(queues)) {}
  int32 getParameterCount() override { return static_cast<int32>(queues_.size()); }
  IParamValueQueue *getParameterData(int32 index) override {
    return index >= 0 && index < getParameterCount() ? queues_[static_cast<size_t>(index)] : nullptr;
  }
  IParamValueQueue *addParameterData(const ParamID &, int32 &index) override {
    index = -1;
    return nullptr;
  }

 private:
  std::vector<IParamValueQueue *> queues_;
};

// One block through IAudioProcessor::process with 32-bit buffers, one bus each way.
struct Block {
  Block(int32 channels, int32 frames)
      : in(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames))),
        out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), 7.0f)) {}

  tresult run(IAudioProcessor *processor, IParameterChanges *changes = nullptr) {
    std::vector<float *> inPtrs, outPtrs;
    for (auto &c : in) inPtrs.push_back(c.data());
    for (auto &c : out) outPtrs.push_back(c.data());
    AudioBusBuffers inBus{};
    inBus.numChannels = static_cast<int32>(in.size());
    inBus.channelBuffers32 = inPtrs.data();
    AudioBusBuffers outBus{};
    outBus.numChannels = static_cast<int32>(out.size());
    outBus.silenceFlags = ~uint64{0};
    outBus.channelBuffers32 = outPtrs.data();
    ProcessData data{};
    data.processMode = kRealtime;
    data.symbolicSampleSize = kSample32;
    data.numSamples = in.empty() ? 0 : static_cast<int32>(in[0].size());
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = changes;
    tresult r = processor->process(data);
    outSilenceFlags = outBus.silenceFlags;
    return r;
  }

  std::vector<std::vector<float>> in;
  std::vector<std::vector<float>> out;
  uint64 outSilenceFlags = 0;
};

// A block of no samples and no buffers, as hosts send to hand over parameter changes.
inline tresult Flush(IAudioProcessor *processor, IParameterChanges *changes) {
  ProcessData data{};
  data.symbolicSampleSize = kSample32;
  data.inputParameterChanges = changes;
  return processor->process(data);
}

// The channel a processor plays, read back through its saved state.
inline int32_t SavedChannel(IComponent *component) {
  MemoryStream stream;
  if (component->getState(&stream) != kResultOk || stream.data.size() != 4) return -100;
  uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = raw << 8 | static_cast<unsigned char>(stream.data[static_cast<size_t>(i)]);
  return static_cast<int32_t>(raw);
}

inline std::u16string Text(const TChar *text) { return std::u16string(text); }

}  // namespace vst3host
