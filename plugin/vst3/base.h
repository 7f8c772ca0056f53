// The foundation of the VST 3 binary interface as a host on x86-64 sees it: basic
// types, result codes, 16-byte identifiers, and the interfaces every object and stream
// offers. Interfaces are classes of pure virtual methods only, in a fixed order; a host
// calls through the vtable, so nothing here may gain a data member, a virtual destructor
// or a reordered method.
#pragma once

#include <cstdint>
#include <cstring>

namespace sorane::vst3 {

using int8 = int8_t;
using uint8 = uint8_t;
using int16 = int16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;

using tresult = int32;
using TBool = uint8;
using TChar = char16_t;
using String128 = TChar[128];
using TUID = char[16];
using FIDString = const char *;

// Fills a String128 from ASCII text, cut to 127 characters and always terminated.
inline void CopyAscii(String128 out, const char *text) {
  int i = 0;
  for (; text[i] && i < 127; ++i) out[i] = static_cast<TChar>(static_cast<unsigned char>(text[i]));
  out[i] = 0;
}

// On Windows the interface is COM's: failures are HRESULTs (E_NOINTERFACE, E_INVALIDARG,
// E_NOTIMPL, E_FAIL, E_UNEXPECTED, E_OUTOFMEMORY) and IDs are GUIDs.
#if defined(_WIN32)
inline constexpr tresult kNoInterface = static_cast<tresult>(0x80004002u);
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057u);
inline constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001u);
inline constexpr tresult kInternalError = static_cast<tresult>(0x80004005u);
inline constexpr tresult kNotInitialized = static_cast<tresult>(0x8000FFFFu);
inline constexpr tresult kOutOfMemory = static_cast<tresult>(0x8007000Eu);
#else
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
#endif

// An interface or class identifier: four 32-bit words l1..l4. Linux stores them
// big-endian, first word first; Windows in GUID order (l1 little-endian, the two halves
// of l2 each little-endian, l3 and l4 big-endian). The string form is the same on both.
struct Uid {
  char bytes[16];

  const char *data() const { return bytes; }
  bool matches(const char *other) const { return other && std::memcmp(bytes, other, 16) == 0; }
  void copyTo(char *out) const { std::memcpy(out, bytes, 16); }
};

constexpr Uid MakeUid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
  Uid uid{};
  const uint32 words[4] = {l1, l2, l3, l4};
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) uid.bytes[w * 4 + b] = static_cast<char>((words[w] >> (24 - 8 * b)) & 0xFFu);
#if defined(_WIN32)
  auto swap = [&uid](int a, int b) {
    char t = uid.bytes[a];
    uid.bytes[a] = uid.bytes[b];
    uid.bytes[b] = t;
  };
  swap(0, 3), swap(1, 2), swap(4, 5), swap(6, 7);
#endif
  return uid;
}

class FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
  virtual tresult queryInterface(const TUID iid, void **obj) = 0;
  virtual uint32 addRef() = 0;
  virtual uint32 release() = 0;

 protected:
  ~FUnknown() = default;
};

class IPluginBase : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
  virtual tresult initialize(FUnknown *context) = 0;
  virtual tresult terminate() = 0;

 protected:
  ~IPluginBase() = default;
};

// Seek modes of IBStream::seek.
inline constexpr int32 kIBSeekSet = 0;
inline constexpr int32 kIBSeekCur = 1;
inline constexpr int32 kIBSeekEnd = 2;

class IBStream : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
  virtual tresult read(void *buffer, int32 numBytes, int32 *numBytesRead) = 0;
  virtual tresult write(void *buffer, int32 numBytes, int32 *numBytesWritten) = 0;
  virtual tresult seek(int64 pos, int32 mode, int64 *result) = 0;
  virtual tresult tell(int64 *pos) = 0;

 protected:
  ~IBStream() = default;
};

// The interfaces a host offers back: its name and object creation, and the channel by
// which a controller reports edits.
class IHostApplication : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
  virtual tresult getName(String128 name) = 0;
  virtual tresult createInstance(TUID cid, TUID iid, void **obj) = 0;

 protected:
  ~IHostApplication() = default;
};

}  // namespace sorane::vst3
