/*
 * Presents the score channel to the host as a single list parameter and translates between its
 * normalised value, its channel number and its entry text. The host calls initialize first; until
 * then, and again after terminate, the parameter does not exist and calls that need it are refused
 * or fall back to a neutral result. A saved processor state arrives through setComponentState,
 * becomes a normalised value and is stored by the same setter the host uses. Lifetime follows the
 * reference count, and the last release deletes the object.
 */
#include "plugin/controller.h"

#include <cmath>

#include "plugin/channel_state.h"

namespace sorane::plugin {

using namespace vst3;

namespace {

// Entry k of the list is "CH" followed by k + 1.
void EntryName(int32_t channel, String128 out) {
  // Holds for channels 0..7 only, since the number is a single character: 7 gives '8'. Both
  // callers keep to that range.
  out[0] = u'C';
  out[1] = u'H';
  out[2] = static_cast<TChar>(u'1' + channel);
  out[3] = 0;
}

}  // namespace

// Lets go of a handler still held when the host drops its last reference without calling
// terminate.
MyVSTController::~MyVSTController() { terminate(); }

tresult MyVSTController::queryInterface(const TUID iid, void **obj) noexcept {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  if (!iid) return kInvalidArgument;
  if (!FUnknown::kIid.matches(iid) && !IPluginBase::kIid.matches(iid) && !IEditController::kIid.matches(iid))
    return kNoInterface;
  *obj = static_cast<IEditController *>(this);
  // This reference belongs to the caller, who gives it back with release.
  addRef();
  return kResultOk;
}

uint32 MyVSTController::addRef() noexcept { return ++refCount_; }

uint32 MyVSTController::release() noexcept {
  // The decremented result is kept in a local because refCount_ must not be read again: after the
  // decrement another thread's release may delete the object.
  uint32 left = --refCount_;
  if (left == 0) delete this;
  return left;
}

tresult MyVSTController::initialize(FUnknown * /*context*/) noexcept {
  // A repeated initialize without a terminate between is refused and leaves the current value
  // alone.
  if (initialized_) return kResultFalse;
  initialized_ = true;
  channelValue_ = 0.0;
  return kResultOk;
}

tresult MyVSTController::terminate() noexcept {
  initialized_ = false;
  setComponentHandler(nullptr);
  return kResultOk;
}

tresult MyVSTController::setComponentState(IBStream *state) noexcept {
  if (!state) return kInvalidArgument;
  if (!initialized_) return kNotInitialized;
  int32_t channel = 0;
  if (!ReadChannelState(state, &channel)) return kResultFalse;
  // Channel 3 is stored as 3 / 7, about 0.4286, which ChannelFromNormalized turns back into 3.
  return setParamNormalized(kChannelParamId, plainParamToNormalized(kChannelParamId, channel));
}

// The controller keeps nothing of its own: the channel is the processor's state.
tresult MyVSTController::setState(IBStream * /*state*/) noexcept { return kResultOk; }

tresult MyVSTController::getState(IBStream * /*state*/) noexcept { return kResultOk; }

bool MyVSTController::hasParameter(ParamID id) const { return initialized_ && id == kChannelParamId; }

int32 MyVSTController::getParameterCount() noexcept { return initialized_ ? 1 : 0; }

tresult MyVSTController::getParameterInfo(int32 paramIndex, ParameterInfo &info) noexcept {
  if (paramIndex != 0 || !initialized_) return kInvalidArgument;
  info.id = kChannelParamId;
  CopyAscii(info.title, "ust Channel");
  CopyAscii(info.shortTitle, "");
  CopyAscii(info.units, "");
  // Counts the steps between entries, not the entries: eight channels make seven steps.
  info.stepCount = kChannelCount - 1;
  info.defaultNormalizedValue = 0.0;
  info.unitId = 0;
  info.flags = kCanAutomate | kIsList;
  return kResultOk;
}

tresult MyVSTController::getParamStringByValue(ParamID id, ParamValue valueNormalized, String128 string) noexcept {
  if (!hasParameter(id) || !string) return kInvalidArgument;
  int32_t channel = ChannelFromNormalized(valueNormalized);
  // Only a NaN gets here; out-of-range numbers were already brought to the first or last channel.
  if (channel < 0) return kInvalidArgument;
  EntryName(channel, string);
  return kResultOk;
}

tresult MyVSTController::getParamValueByString(ParamID id, TChar *string, ParamValue &valueNormalized) noexcept {
  if (!hasParameter(id) || !string) return kInvalidArgument;
  for (int32_t channel = 0; channel < kChannelCount; ++channel) {
    String128 name;
    EntryName(channel, name);
    int i = 0;
    while (name[i] && string[i] == name[i]) ++i;
    // Both texts must end together, so "CH3" gives 2 / 7 while "CH" and "CH12" match nothing. The
    // comparison is case-sensitive, and without a match valueNormalized stays as it was.
    if (name[i] == 0 && string[i] == 0) {
      valueNormalized = NormalizedFromChannel(channel);
      return kResultOk;
    }
  }
  return kResultFalse;
}

ParamValue MyVSTController::normalizedParamToPlain(ParamID id, ParamValue valueNormalized) noexcept {
  if (!hasParameter(id)) return valueNormalized;
  int32_t channel = ChannelFromNormalized(valueNormalized);
  return channel < 0 ? 0.0 : static_cast<ParamValue>(channel);
}

ParamValue MyVSTController::plainParamToNormalized(ParamID id, ParamValue plainValue) noexcept {
  if (!hasParameter(id)) return plainValue;
  if (std::isnan(plainValue) || plainValue <= 0.0) return 0.0;
  if (plainValue >= kChannelCount - 1) return 1.0;
  // Not rounded to a whole channel: 2.5 gives about 0.357.
  return plainValue / (kChannelCount - 1);
}

ParamValue MyVSTController::getParamNormalized(ParamID id) noexcept {
  return hasParameter(id) ? channelValue_ : 0.0;
}

tresult MyVSTController::setParamNormalized(ParamID id, ParamValue value) noexcept {
  if (!hasParameter(id) || std::isnan(value)) return kInvalidArgument;
  // Clamped but not snapped to an entry: 0.5 is kept and read back as 0.5, though its text is CH5.
  channelValue_ = value < 0.0 ? 0.0 : value > 1.0 ? 1.0 : value;
  return kResultOk;
}

tresult MyVSTController::setComponentHandler(IComponentHandler *handler) noexcept {
  if (handler == handler_) return kResultOk;
  // The new handler is referenced before the old one is released, in case the old one was what
  // kept it alive. Null is accepted and just drops the current handler.
  if (handler) handler->addRef();
  if (handler_) handler_->release();
  handler_ = handler;
  return kResultOk;
}

IPlugView *MyVSTController::createView(FIDString /*name*/) noexcept { return nullptr; }

}  // namespace sorane::plugin
