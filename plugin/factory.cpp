// The module's entry points and its factory: two classes, processor and controller.
#include <atomic>
#include <cstring>
#include <new>

#include "plugin/class_ids.h"
#include "plugin/controller.h"
#include "plugin/processor.h"
#include "plugin/vst3/factory.h"

namespace sorane::plugin {

using namespace vst3;

namespace {

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void CopyField(char (&field)[N], const char *text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

struct ClassEntry {
  const Uid *cid;
  const char *category;
  const char *name;
  uint32 classFlags;
  const char *subCategories;
};

constexpr ClassEntry kClasses[] = {
    {&kProcessorClassId, kVstAudioEffectClass, kProcessorName, kDistributable, "Fx"},
    {&kControllerClassId, kVstComponentControllerClass, kControllerName, 0, ""},
};
constexpr int32 kClassCount = static_cast<int32>(sizeof kClasses / sizeof kClasses[0]);

// One factory per process, in static storage: the host's references count it, but it
// never needs freeing, so a last release and a new GetPluginFactory cannot race.
// The fields that both class descriptions begin with.
template <typename Info>
void FillClassInfo(const ClassEntry &entry, Info *info) {
  entry.cid->copyTo(info->cid);
  info->cardinality = kManyInstances;
  CopyField(info->category, entry.category);
  CopyField(info->name, entry.name);
}

class PluginFactory final : public IPluginFactory2 {
 public:
  tresult queryInterface(const TUID iid, void **obj) noexcept override {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    if (!iid) return kInvalidArgument;
    if (!FUnknown::kIid.matches(iid) && !IPluginFactory::kIid.matches(iid) && !IPluginFactory2::kIid.matches(iid))
      return kNoInterface;
    *obj = static_cast<IPluginFactory2 *>(this);
    addRef();
    return kResultOk;
  }

  uint32 addRef() noexcept override { return ++refCount_; }

  uint32 release() noexcept override {
    uint32 count = refCount_.load();
    // A release beyond the last reference is the host's error; the count stays at zero.
    while (count > 0 && !refCount_.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
  }

  tresult getFactoryInfo(PFactoryInfo *info) noexcept override {
    if (!info) return kInvalidArgument;
    CopyField(info->vendor, kPluginVendor);
    CopyField(info->url, kPluginUrl);
    CopyField(info->email, kPluginEmail);
    info->flags = kFactoryUnicode;
    return kResultOk;
  }

  int32 countClasses() noexcept override { return kClassCount; }

  tresult getClassInfo(int32 index, PClassInfo *info) noexcept override {
    if (!info || index < 0 || index >= kClassCount) return kInvalidArgument;
    FillClassInfo(kClasses[index], info);
    return kResultOk;
  }

  tresult getClassInfo2(int32 index, PClassInfo2 *info) noexcept override {
    if (!info || index < 0 || index >= kClassCount) return kInvalidArgument;
    const ClassEntry &entry = kClasses[index];
    FillClassInfo(entry, info);
    info->classFlags = entry.classFlags;
    CopyField(info->subCategories, entry.subCategories);
    CopyField(info->vendor, "");
    CopyField(info->version, kPluginVersion);
    CopyField(info->sdkVersion, kSdkVersionText);
    return kResultOk;
  }

  tresult createInstance(FIDString cid, FIDString iid, void **obj) noexcept override {
    if (!obj) return kInvalidArgument;
    *obj = nullptr;
    if (!cid || !iid) return kInvalidArgument;
    FUnknown *instance = nullptr;
    if (kProcessorClassId.matches(cid)) {
      MyVSTProcessor *processor = new (std::nothrow) MyVSTProcessor();
      if (!processor) return kOutOfMemory;
      instance = static_cast<IAudioProcessor *>(processor);
    } else if (kControllerClassId.matches(cid)) {
      MyVSTController *controller = new (std::nothrow) MyVSTController();
      if (!controller) return kOutOfMemory;
      instance = controller;
    } else {
      return kNoInterface;
    }
    // The creation reference is handed over to the interface the host asked for; an
    // interface the class lacks frees the instance again.
    tresult result = instance->queryInterface(iid, obj);
    instance->release();
    return result;
  }

 private:
  std::atomic<uint32> refCount_{0};
};

PluginFactory gFactory;

}  // namespace

}  // namespace sorane::plugin

// The module's entry points, with C linkage. On Windows a PE file exports only what is
// marked, and hosts call InitDll and ExitDll instead of ModuleEntry and ModuleExit.
#if defined(_WIN32)
#define SORANE_MODULE_EXPORT __declspec(dllexport)
#else
#define SORANE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

SORANE_MODULE_EXPORT sorane::vst3::IPluginFactory *GetPluginFactory() {
  sorane::plugin::gFactory.addRef();
  return &sorane::plugin::gFactory;
}

// Loading and unloading need no work of the module's own: the engine is set up by the
// first processor and torn down by the last.
#if !defined(_WIN32)
SORANE_MODULE_EXPORT bool ModuleEntry(void * /*handle*/) { return true; }
SORANE_MODULE_EXPORT bool ModuleExit() { return true; }
#endif
SORANE_MODULE_EXPORT bool InitDll() { return true; }
SORANE_MODULE_EXPORT bool ExitDll() { return true; }

}
