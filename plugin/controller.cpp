/*
 * Presents the plug-in's parameters to the host and converts them between normalised values, plain
 * values and text. The kParameters table describes them, while values_ holds the current
 * normalised value of each, indexed by id. initialize must come first: it loads the defaults, and
 * until then no parameter is reported or accepted. setComponentState then brings values_ in line
 * with the processor's saved state, using the same conversions as the processor side. Lifetime is
 * by reference count, and terminate lets go of the host's handler.
 */
#include "plugin/controller.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "plugin/channel_state.h"

namespace sorane::plugin {

using namespace vst3;

namespace {

struct ParameterSpec {
  ParamID id;
  const char *title;
  const char *units;
  // One less than the number of discrete values: 7 for eight channels, 1 for a switch, 0 for a
  // continuous range.
  int32 stepCount;
  // Normalised, so the offset's 0.5 stands for 0 s.
  ParamValue defaultValue;
  int32 flags;
};

// In the order hosts list them; the position is the id.
constexpr ParameterSpec kParameters[kParameterCount] = {
    {kChannelParamId, "ust Channel", "", kChannelCount - 1, 0.0, kCanAutomate | kIsList},
    {kBypassParamId, "Bypass", "", 1, 0.0, kCanAutomate | kIsBypass},
    {kFollowTransportParamId, "Follow Host Transport", "", 1, 0.0, kCanAutomate | kIsList},
    {kTransportOffsetParamId, "Transport Offset", "s", 0, 0.5, kCanAutomate},
};

// Entry k of the channel list is "CH" followed by k + 1.
void EntryName(int32_t channel, String128 out) {
  out[0] = u'C';
  out[1] = u'H';
  // Room for a single digit only: channel must be 0 to 8, and a NaN's -1 has to be stopped by the
  // caller.
  out[2] = static_cast<TChar>(u'1' + channel);
  out[3] = 0;
}

// Exact match, case included; both texts must end at the same place.
bool SameText(const TChar *a, const char *b) {
  int i = 0;
  while (b[i] && a[i] == static_cast<TChar>(b[i])) ++i;
  return b[i] == 0 && a[i] == 0;
}

// A number of seconds typed by the user, with or without " s" after it.
bool ParseSeconds(const TChar *text, double &seconds) {
  char ascii[64];
  int i = 0;
  for (; text[i] && i < 63; ++i) {
    if (text[i] > 0x7F) return false;
    ascii[i] = static_cast<char>(text[i]);
  }
  // Text left over after 63 characters is refused rather than cut, which could change the number.
  if (text[i]) return false;
  ascii[i] = 0;
  char *end = nullptr;
  double value = std::strtod(ascii, &end);
  // `end` still at the start means no number was found; "inf" and "nan" do parse, and are refused
  // here.
  if (end == ascii || !std::isfinite(value)) return false;
  while (*end == ' ') ++end;
  // For "12.5 s", strtod stops at the space, the loop skips it, and the "s" is taken; anything
  // further fails the parse.
  if (*end == 's') ++end;
  while (*end == ' ') ++end;
  if (*end) return false;
  seconds = value;
  return true;
}

}  // namespace

// Releases the handler even if the host never called terminate.
MyVSTController::~MyVSTController() { terminate(); }

tresult MyVSTController::queryInterface(const TUID iid, void **obj) noexcept {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  if (!iid) return kInvalidArgument;
  // All three interfaces lie on one inheritance line, so the same pointer answers for each.
  if (!FUnknown::kIid.matches(iid) && !IPluginBase::kIid.matches(iid) && !IEditController::kIid.matches(iid))
    return kNoInterface;
  *obj = static_cast<IEditController *>(this);
  // The caller receives its own reference and must release it.
  addRef();
  return kResultOk;
}

uint32 MyVSTController::addRef() noexcept { return ++refCount_; }

// The count starts at 1 for the creator. The new count is kept in a local because the member is
// gone after the delete.
uint32 MyVSTController::release() noexcept {
  uint32 left = --refCount_;
  if (left == 0) delete this;
  return left;
}

tresult MyVSTController::initialize(FUnknown * /*context*/) noexcept {
  // A repeated call leaves the current values alone instead of resetting them.
  if (initialized_) return kResultFalse;
  initialized_ = true;
  for (int32_t i = 0; i < kParameterCount; ++i) values_[i] = kParameters[i].defaultValue;
  return kResultOk;
}

// May be called more than once, as the destructor does after a host's own call; initialize can
// follow it again.
tresult MyVSTController::terminate() noexcept {
  initialized_ = false;
  setComponentHandler(nullptr);
  return kResultOk;
}

tresult MyVSTController::setComponentState(IBStream *state) noexcept {
  if (!state) return kInvalidArgument;
  if (!initialized_) return kNotInitialized;
  InstanceState read;
  // A state that cannot be read changes no value, since assignment starts only after success.
  if (!ReadInstanceState(state, &read)) return kResultFalse;
  values_[kChannelParamId] = NormalizedFromChannel(read.channel);
  values_[kBypassParamId] = read.bypass ? 1.0 : 0.0;
  values_[kFollowTransportParamId] = read.followTransport ? 1.0 : 0.0;
  values_[kTransportOffsetParamId] = NormalizedFromOffset(read.offsetSeconds);
  return kResultOk;
}

// The controller keeps nothing of its own: the settings are the processor's state.
tresult MyVSTController::setState(IBStream * /*state*/) noexcept { return kResultOk; }

tresult MyVSTController::getState(IBStream * /*state*/) noexcept { return kResultOk; }

bool MyVSTController::hasParameter(ParamID id) const {
  // The id is unsigned, so one comparison bounds it; this check guards each index into values_
  // that comes from the host.
  return initialized_ && id < static_cast<ParamID>(kParameterCount);
}

int32 MyVSTController::getParameterCount() noexcept { return initialized_ ? kParameterCount : 0; }

tresult MyVSTController::getParameterInfo(int32 paramIndex, ParameterInfo &info) noexcept {
  // The count is 0 before initialize, so every index is refused then.
  if (paramIndex < 0 || paramIndex >= getParameterCount()) return kInvalidArgument;
  const ParameterSpec &parameter = kParameters[paramIndex];
  info.id = parameter.id;
  CopyAscii(info.title, parameter.title);
  CopyAscii(info.shortTitle, "");
  CopyAscii(info.units, parameter.units);
  info.stepCount = parameter.stepCount;
  info.defaultNormalizedValue = parameter.defaultValue;
  info.unitId = 0;
  info.flags = parameter.flags;
  return kResultOk;
}

tresult MyVSTController::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) noexcept {
  // NaN is stopped here because ChannelFromNormalized would answer -1, which EntryName would print
  // as "CH0".
  if (!hasParameter(id) || !string || std::isnan(valueNormalized)) return kInvalidArgument;
  if (id == kChannelParamId) {
    EntryName(ChannelFromNormalized(valueNormalized), string);
  } else if (id == kTransportOffsetParamId) {
    char text[32];
    // 0.25 is shown as "-1800.000"; the unit is left to the parameter's info.
    std::snprintf(text, sizeof text, "%.3f", OffsetFromNormalized(valueNormalized));
    CopyAscii(string, text);
  } else {
    CopyAscii(string, SwitchFromNormalized(valueNormalized) ? "On" : "Off");
  }
  return kResultOk;
}

tresult MyVSTController::getParamValueByString(ParamID id, TChar *string, ParamValue &valueNormalized) noexcept {
  if (!hasParameter(id) || !string) return kInvalidArgument;
  if (id == kChannelParamId) {
    for (int32_t channel = 0; channel < kChannelCount; ++channel) {
      const char name[4] = {'C', 'H', static_cast<char>('1' + channel), 0};
      if (SameText(string, name)) {
        valueNormalized = NormalizedFromChannel(channel);
        return kResultOk;
      }
    }
    return kResultFalse;
  }
  if (id == kTransportOffsetParamId) {
    double seconds = 0.0;
    // Seconds beyond the range are not refused: NormalizedFromOffset pulls them to the nearest
    // end, so "5000" becomes 1.0.
    if (!ParseSeconds(string, seconds)) return kResultFalse;
    valueNormalized = NormalizedFromOffset(seconds);
    return kResultOk;
  }
  if (SameText(string, "On") || SameText(string, "Off")) {
    valueNormalized = SameText(string, "On") ? 1.0 : 0.0;
    return kResultOk;
  }
  return kResultFalse;
}

// An unknown id gets its value back unchanged, as in plainParamToNormalized.
ParamValue MyVSTController::normalizedParamToPlain(ParamID id, ParamValue valueNormalized) noexcept {
  if (!hasParameter(id)) return valueNormalized;
  if (id == kChannelParamId) {
    int32_t channel = ChannelFromNormalized(valueNormalized);
    // NaN has no channel and is shown as the first one.
    return channel < 0 ? 0.0 : static_cast<ParamValue>(channel);
  }
  if (id == kTransportOffsetParamId) return OffsetFromNormalized(valueNormalized);
  return SwitchFromNormalized(valueNormalized) ? 1.0 : 0.0;
}

ParamValue MyVSTController::plainParamToNormalized(ParamID id, ParamValue plainValue) noexcept {
  if (!hasParameter(id)) return plainValue;
  if (id == kTransportOffsetParamId) return NormalizedFromOffset(plainValue);
  if (id != kChannelParamId) return plainValue >= 0.5 ? 1.0 : 0.0;
  if (std::isnan(plainValue) || plainValue <= 0.0) return 0.0;
  if (plainValue >= kChannelCount - 1) return 1.0;
  // Fractions are kept, not rounded: 2.5 gives about 0.357, which reads back as channel 2.
  return plainValue / (kChannelCount - 1);
}

ParamValue MyVSTController::getParamNormalized(ParamID id) noexcept {
  return hasParameter(id) ? values_[id] : 0.0;
}

tresult MyVSTController::setParamNormalized(ParamID id, ParamValue value) noexcept {
  if (!hasParameter(id) || std::isnan(value)) return kInvalidArgument;
  // Values outside 0 to 1 are held at the ends, so values_ stays within the normalised range.
  values_[id] = value < 0.0 ? 0.0 : value > 1.0 ? 1.0 : value;
  return kResultOk;
}

tresult MyVSTController::setComponentHandler(IComponentHandler *handler) noexcept {
  // Setting the same handler again must not touch its count.
  if (handler == handler_) return kResultOk;
  // The new handler is retained before the old one is released, in case that release would drop
  // the last reference keeping the new one alive.
  if (handler) handler->addRef();
  if (handler_) handler_->release();
  handler_ = handler;
  return kResultOk;
}

// Null tells the host there is no custom editor.
IPlugView *MyVSTController::createView(FIDString /*name*/) noexcept { return nullptr; }

}  // namespace sorane::plugin
