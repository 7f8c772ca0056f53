// The audio side of the binary interface: the component with its buses and state, the
// audio processor with its processing structures, and the parameter changes a host
// delivers with each block.
#pragma once

#include <cstddef>

#include "plugin/vst3/base.h"

namespace sorane::vst3 {

using ParamID = uint32;
using ParamValue = double;
using SampleRate = double;
using SpeakerArrangement = uint64;
using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using UnitID = int32;

inline constexpr MediaType kAudio = 0;
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;
inline constexpr BusType kMain = 0;
inline constexpr BusType kAux = 1;
inline constexpr uint32 kDefaultActive = 1;

// An arrangement is a bit mask with one bit per speaker, so mono is one set bit and stereo (0x3)
// is two. ChannelsOf in the processor relies on these being the sole two values setBusArrangements
// accepts: it counts anything but mono as two channels.
inline constexpr SpeakerArrangement kSpeakerMono = SpeakerArrangement{1} << 19;
inline constexpr SpeakerArrangement kSpeakerStereo = 0x3;

inline constexpr int32 kRealtime = 0;
inline constexpr int32 kPrefetch = 1;
inline constexpr int32 kOffline = 2;
inline constexpr int32 kSample32 = 0;
inline constexpr int32 kSample64 = 1;

// With no padding the fields add up to 276 bytes: three int32 make 12, the 128 UTF-16 units of
// name take 256, so busType lands at 268 and flags at 272.
struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32 channelCount;
  String128 name;
  BusType busType;
  uint32 flags;
};

struct RoutingInfo {
  MediaType mediaType;
  int32 busIndex;
  int32 channel;
};

// The three int32 fields end at byte 12; the double needs 8-byte alignment, so four bytes of
// padding put sampleRate at 16.
struct ProcessSetup {
  int32 processMode;
  int32 symbolicSampleSize;
  int32 maxSamplesPerBlock;
  SampleRate sampleRate;
};

struct AudioBusBuffers {
  int32 numChannels;
  // Bit c stands for channel c and is written by the plug-in on output: a silent stereo block
  // gives 3, one with only the right side silent gives 2.
  uint64 silenceFlags;
  // Both members share one pointer, and only symbolicSampleSize tells which is valid, so it has to
  // be checked before either is read.
  union {
    float **channelBuffers32;
    double **channelBuffers64;
  };
};

class IParamValueQueue : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
  virtual ParamID getParameterId() = 0;
  virtual int32 getPointCount() = 0;
  // Points are indexed from 0 and returned through the references. The processor asks just for the
  // last one, at getPointCount() - 1, and ignores its offset, so that value holds for the whole
  // block.
  virtual tresult getPoint(int32 index, int32 &sampleOffset, ParamValue &value) = 0;
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32 &index) = 0;

 protected:
  ~IParamValueQueue() = default;
};

class IParameterChanges : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
  virtual int32 getParameterCount() = 0;
  virtual IParamValueQueue *getParameterData(int32 index) = 0;
  virtual IParamValueQueue *addParameterData(const ParamID &id, int32 &index) = 0;

 protected:
  ~IParameterChanges() = default;
};

// Only passed through: the plug-in reads no events.
class IEventList;

// The host's transport for the block: the leading fields only, which is all the plug-in
// reads (it never makes or copies one; more fields follow in the host's).
struct ProcessContext {
  uint32 state;               // kPlaying and other flags
  SampleRate sampleRate;
  int64 projectTimeSamples;   // the project position of the block's first sample
};
// One bit among several in state, so it is tested with & and not by equality: a state of 3 also
// counts as playing.
inline constexpr uint32 kPlaying = 1u << 1;

// Five int32 fields end at byte 20 and padding moves inputs to 24; seven 8-byte pointers from
// there bring the size to 80.
struct ProcessData {
  int32 processMode;
  int32 symbolicSampleSize;
  // May be zero: process applies the parameter changes first and then returns without touching the
  // buffers.
  int32 numSamples;
  int32 numInputs;
  int32 numOutputs;
  AudioBusBuffers *inputs;
  AudioBusBuffers *outputs;
  IParameterChanges *inputParameterChanges;
  IParameterChanges *outputParameterChanges;
  IEventList *inputEvents;
  IEventList *outputEvents;
  // May be null, in which case the processor takes its position from the time code in the input.
  ProcessContext *processContext;
};

class IComponent : public IPluginBase {
 public:
  static constexpr Uid kIid = MakeUid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(IoMode mode) = 0;
  virtual int32 getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo &bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo &inInfo, RoutingInfo &outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream *state) = 0;
  virtual tresult getState(IBStream *state) = 0;

 protected:
  ~IComponent() = default;
};

// Derives from FUnknown separately from IComponent, so an object implementing both holds two
// FUnknown bases, and a cast to FUnknown must name the side it goes through.
class IAudioProcessor : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
  virtual tresult setBusArrangements(SpeakerArrangement *inputs, int32 numIns, SpeakerArrangement *outputs,
                                     int32 numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement &arr) = 0;
  virtual tresult canProcessSampleSize(int32 symbolicSampleSize) = 0;
  virtual uint32 getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup &setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData &data) = 0;
  virtual uint32 getTailSamples() = 0;

 protected:
  ~IAudioProcessor() = default;
};

// The layouts hosts expect on 64-bit Linux (natural alignment).
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, busType) == 268);
static_assert(sizeof(RoutingInfo) == 12);
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(offsetof(ProcessContext, sampleRate) == 8 && offsetof(ProcessContext, projectTimeSamples) == 16);
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, processContext) == 72);

}  // namespace sorane::vst3
