// The audio half of the plug-in: one stereo (or mono) effect bus pair, the selected
// score channel, bypass and transport following as its saved state, and the per-block
// hand-over to the shared engine.
#pragma once

#include <atomic>
#include <memory>

#include "plugin/vst3/component.h"

namespace sorane::plugin {

struct HostRateState;

class MyVSTProcessor final : public vst3::IComponent, public vst3::IAudioProcessor {
 public:
  MyVSTProcessor();
  MyVSTProcessor(const MyVSTProcessor &) = delete;
  MyVSTProcessor &operator=(const MyVSTProcessor &) = delete;

  // FUnknown
  vst3::tresult queryInterface(const vst3::TUID iid, void **obj) noexcept override;
  vst3::uint32 addRef() noexcept override;
  vst3::uint32 release() noexcept override;

  // IPluginBase
  vst3::tresult initialize(vst3::FUnknown *context) noexcept override;
  vst3::tresult terminate() noexcept override;

  // IComponent
  vst3::tresult getControllerClassId(vst3::TUID classId) noexcept override;
  vst3::tresult setIoMode(vst3::IoMode mode) noexcept override;
  vst3::int32 getBusCount(vst3::MediaType type, vst3::BusDirection dir) noexcept override;
  vst3::tresult getBusInfo(vst3::MediaType type, vst3::BusDirection dir, vst3::int32 index,
                           vst3::BusInfo &bus) noexcept override;
  vst3::tresult getRoutingInfo(vst3::RoutingInfo &inInfo, vst3::RoutingInfo &outInfo) noexcept override;
  vst3::tresult activateBus(vst3::MediaType type, vst3::BusDirection dir, vst3::int32 index,
                            vst3::TBool state) noexcept override;
  vst3::tresult setActive(vst3::TBool state) noexcept override;
  vst3::tresult setState(vst3::IBStream *state) noexcept override;
  vst3::tresult getState(vst3::IBStream *state) noexcept override;

  // IAudioProcessor
  vst3::tresult setBusArrangements(vst3::SpeakerArrangement *inputs, vst3::int32 numIns,
                                   vst3::SpeakerArrangement *outputs, vst3::int32 numOuts) noexcept override;
  vst3::tresult getBusArrangement(vst3::BusDirection dir, vst3::int32 index,
                                  vst3::SpeakerArrangement &arr) noexcept override;
  vst3::tresult canProcessSampleSize(vst3::int32 symbolicSampleSize) noexcept override;
  vst3::uint32 getLatencySamples() noexcept override;
  vst3::tresult setupProcessing(vst3::ProcessSetup &setup) noexcept override;
  vst3::tresult setProcessing(vst3::TBool state) noexcept override;
  vst3::tresult process(vst3::ProcessData &data) noexcept override;
  vst3::uint32 getTailSamples() noexcept override;

 private:
  ~MyVSTProcessor();

  struct Bus {
    vst3::SpeakerArrangement arrangement = vst3::kSpeakerStereo;
  };

  void applyParameterChanges(vst3::IParameterChanges *changes);
  bool transportPosition(const vst3::ProcessData &data, int64_t &position) const;
  void processAtHostRate(HostRateState &rate, const vst3::ProcessData &data, const float *in, float *out, int32_t n);

  std::atomic<vst3::uint32> refCount_{1};
  // Between a successful initialize and terminate; the engine is attached for exactly
  // that stretch.
  bool initialized_ = false;
  int32_t instance_ = -1;  // the engine's number for this instance while initialized
  Bus input_;
  Bus output_;
  // Written by the host's main thread (state) and its audio thread (parameter changes).
  std::atomic<int32_t> channelIndex_{0};
  std::atomic<bool> bypass_{false};
  std::atomic<bool> followTransport_{false};
  std::atomic<double> offsetSeconds_{0.0};
  // Made by setupProcessing, which a host calls only while the instance does not
  // process; null until then (the engine's own rate).
  std::unique_ptr<HostRateState> rate_;
};

}  // namespace sorane::plugin
