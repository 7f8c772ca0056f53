// The editing half of the plug-in: no editor; the parameters "ust Channel" (entries
// CH1..CH8), "Bypass", "Follow Host Transport" and "Transport Offset", which follow the
// processor's saved state.
#pragma once

#include <atomic>

#include "plugin/channel_state.h"
#include "plugin/vst3/controller.h"

namespace sorane::plugin {

class MyVSTController final : public vst3::IEditController {
 public:
  MyVSTController() = default;
  // A copy would share handler_ without holding a reference of its own.
  MyVSTController(const MyVSTController &) = delete;
  MyVSTController &operator=(const MyVSTController &) = delete;

  // FUnknown
  vst3::tresult queryInterface(const vst3::TUID iid, void **obj) noexcept override;
  vst3::uint32 addRef() noexcept override;
  vst3::uint32 release() noexcept override;

  // IPluginBase
  vst3::tresult initialize(vst3::FUnknown *context) noexcept override;
  vst3::tresult terminate() noexcept override;

  // IEditController
  vst3::tresult setComponentState(vst3::IBStream *state) noexcept override;
  vst3::tresult setState(vst3::IBStream *state) noexcept override;
  vst3::tresult getState(vst3::IBStream *state) noexcept override;
  vst3::int32 getParameterCount() noexcept override;
  vst3::tresult getParameterInfo(vst3::int32 paramIndex, vst3::ParameterInfo &info) noexcept override;
  vst3::tresult getParamStringByValue(vst3::ParamID id, vst3::ParamValue valueNormalized,
                                      vst3::String128 string) noexcept override;
  vst3::tresult getParamValueByString(vst3::ParamID id, vst3::TChar *string,
                                      vst3::ParamValue &valueNormalized) noexcept override;
  // For an unknown id, both conversions hand the number back unchanged.
  vst3::ParamValue normalizedParamToPlain(vst3::ParamID id, vst3::ParamValue valueNormalized) noexcept override;
  vst3::ParamValue plainParamToNormalized(vst3::ParamID id, vst3::ParamValue plainValue) noexcept override;
  vst3::ParamValue getParamNormalized(vst3::ParamID id) noexcept override;
  vst3::tresult setParamNormalized(vst3::ParamID id, vst3::ParamValue value) noexcept override;
  vst3::tresult setComponentHandler(vst3::IComponentHandler *handler) noexcept override;
  vst3::IPlugView *createView(vst3::FIDString name) noexcept override;

 private:
  // Private, so that outside code can end the object only through release.
  ~MyVSTController();

  // True only for the channel parameter, and only while initialized.
  bool hasParameter(vst3::ParamID id) const;

  std::atomic<vst3::uint32> refCount_{1};
  // The parameter exists between a successful initialize and terminate.
  bool initialized_ = false;
  vst3::ParamValue values_[kParameterCount] = {};  // normalised, by parameter id
  // Holds one reference while not null, given back by setComponentHandler or terminate.
  vst3::IComponentHandler *handler_ = nullptr;
};

}  // namespace sorane::plugin
