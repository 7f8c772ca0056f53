// The editing side of the binary interface: the edit controller with its parameter
// descriptions, the handler through which it reports edits to the host, and the
// connection point two objects may link through.
#pragma once

#include <cstddef>

#include "plugin/vst3/component.h"

namespace sorane::vst3 {

// ParameterInfo::flags
inline constexpr int32 kCanAutomate = 1;
inline constexpr int32 kIsReadOnly = 2;
inline constexpr int32 kIsWrapAround = 4;
inline constexpr int32 kIsList = 8;
inline constexpr int32 kIsBypass = 1 << 16;  // the parameter hosts show as the plug-in's bypass

// The identifier and three 256-byte texts put stepCount at 4 + 768 = 772. The double then falls on
// 776, a multiple of 8, so no padding is needed.
struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // The number of steps, not of values: 0 means continuous, and 7 means 8 distinct values.
  int32 stepCount;
  // On the 0 to 1 scale, even for a parameter with steps.
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  int32 flags;
};

// An edit is reported in order: beginEdit, any number of performEdit calls, endEdit. The host uses
// the outer two to group one gesture.
class IComponentHandler : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32 flags) = 0;

 protected:
  ~IComponentHandler() = default;
};

// Only named here: the plug-in has no editor and sends no messages.
class IPlugView;
class IMessage;

class IEditController : public IPluginBase {
 public:
  static constexpr Uid kIid = MakeUid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
  // Takes the state that the component's getState wrote, so the controller can show the same
  // values; setState and getState below carry the controller's own.
  virtual tresult setComponentState(IBStream *state) = 0;
  virtual tresult setState(IBStream *state) = 0;
  virtual tresult getState(IBStream *state) = 0;
  virtual int32 getParameterCount() = 0;
  virtual tresult getParameterInfo(int32 paramIndex, ParameterInfo &info) = 0;
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar *string, ParamValue &valueNormalized) = 0;
  // Parameters cross the interface on the 0 to 1 scale; this method and the next convert to and
  // from the plain values a user reads.
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler *handler) = 0;
  virtual IPlugView *createView(FIDString name) = 0;

 protected:
  ~IEditController() = default;
};

// The host links component and controller here, possibly with an object of its own in between, so
// neither side may cast the other to its concrete class.
class IConnectionPoint : public FUnknown {
 public:
  static constexpr Uid kIid = MakeUid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
  virtual tresult connect(IConnectionPoint *other) = 0;
  virtual tresult disconnect(IConnectionPoint *other) = 0;
  virtual tresult notify(IMessage *message) = 0;

 protected:
  ~IConnectionPoint() = default;
};

static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, stepCount) == 772 &&
              offsetof(ParameterInfo, defaultNormalizedValue) == 776 && offsetof(ParameterInfo, flags) == 788);

}  // namespace sorane::vst3
