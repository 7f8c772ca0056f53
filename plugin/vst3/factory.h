// The module's front door in the binary interface: the factory that describes and
// creates the plug-in's classes, with its information records.
#pragma once

#include <cstddef>

#include "plugin/vst3/base.h"

namespace sorane::vst3 {

// PFactoryInfo::flags
inline constexpr int32 kFactoryUnicode = 16;
// PClassInfo::cardinality
inline constexpr int32 kManyInstances = 0x7FFFFFFF;
// PClassInfo2::classFlags
inline constexpr uint32 kDistributable = 1;

// Hosts compare these category texts exactly, so they must not be reworded.
inline constexpr const char *kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char *kVstComponentControllerClass = "Component Controller Class";

// The texts take 64 + 256 + 128 = 448 bytes, a multiple of 4, so flags follows without padding.
struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  int32 flags;
};

// The name starts at 16 + 4 + 32 = 52.
struct PClassInfo {
  TUID cid;
  int32 cardinality;
  char category[32];
  char name[64];
};

// Begins with the fields of PClassInfo at the same offsets, and classFlags follows at 116. The
// shared names let one template fill the start of either record.
struct PClassInfo2 {
  TUID cid;
  int32 cardinality;
  char category[32];
  char name[64];
  uint32 classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};

class IPluginFactory : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
  virtual tresult getFactoryInfo(PFactoryInfo *info) = 0;
  virtual int32 countClasses() = 0;
  virtual tresult getClassInfo(int32 index, PClassInfo *info) = 0;
  // Both identifiers are 16 raw bytes despite their string type; they may contain zeros and have
  // no terminator, so string functions must not be used on them.
  virtual tresult createInstance(FIDString cid, FIDString iid, void **obj) = 0;

 protected:
  ~IPluginFactory() = default;
};

// Adds its method after the inherited ones, so an IPluginFactory2 pointer also serves a host that
// knows only IPluginFactory.
class IPluginFactory2 : public IPluginFactory {
 public:
  static constexpr Uid kIid = MakeUid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
  virtual tresult getClassInfo2(int32 index, PClassInfo2 *info) = 0;

 protected:
  ~IPluginFactory2() = default;
};

static_assert(sizeof(PFactoryInfo) == 452 && offsetof(PFactoryInfo, flags) == 448);
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, sdkVersion) == 376);

}  // namespace sorane::vst3
