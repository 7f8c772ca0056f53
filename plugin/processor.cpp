#include "plugin/processor.h"

#include <algorithm>
#include <cmath>

#include "plugin/channel_state.h"
#include "plugin/class_ids.h"
#include "plugin/core/plugin_engine.h"

namespace sorane::plugin {

using namespace vst3;

namespace {

int32 ChannelsOf(SpeakerArrangement arrangement) { return arrangement == kSpeakerMono ? 1 : 2; }

}  // namespace

MyVSTProcessor::~MyVSTProcessor() {
  // A host that drops the instance without terminate must not leave the engine counted.
  if (initialized_) terminate();
}

tresult MyVSTProcessor::queryInterface(const TUID iid, void **obj) noexcept {
  if (!obj) return kInvalidArgument;
  *obj = nullptr;
  if (!iid) return kInvalidArgument;
  if (FUnknown::kIid.matches(iid) || IPluginBase::kIid.matches(iid) || IComponent::kIid.matches(iid))
    *obj = static_cast<IComponent *>(this);
  else if (IAudioProcessor::kIid.matches(iid))
    *obj = static_cast<IAudioProcessor *>(this);
  else
    return kNoInterface;
  addRef();
  return kResultOk;
}

uint32 MyVSTProcessor::addRef() noexcept { return ++refCount_; }

uint32 MyVSTProcessor::release() noexcept {
  uint32 left = --refCount_;
  if (left == 0) delete this;
  return left;
}

tresult MyVSTProcessor::initialize(FUnknown * /*context*/) noexcept {
  if (initialized_) return kResultFalse;
  bool attached = false;
  try {
    attached = AttachInstance();
  } catch (...) {
    attached = false;
  }
  if (!attached) return kInternalError;
  initialized_ = true;
  input_ = Bus{};
  output_ = Bus{};
  return kResultOk;
}

tresult MyVSTProcessor::terminate() noexcept {
  if (!initialized_) return kResultOk;
  initialized_ = false;
  try {
    DetachInstance();
  } catch (...) {
  }
  return kResultOk;
}

tresult MyVSTProcessor::getControllerClassId(TUID classId) noexcept {
  if (!classId) return kInvalidArgument;
  kControllerClassId.copyTo(classId);
  return kResultOk;
}

tresult MyVSTProcessor::setIoMode(IoMode /*mode*/) noexcept { return kNotImplemented; }

int32 MyVSTProcessor::getBusCount(MediaType type, BusDirection dir) noexcept {
  if (!initialized_ || type != kAudio || (dir != kInput && dir != kOutput)) return 0;
  return 1;
}

tresult MyVSTProcessor::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo &bus) noexcept {
  if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
  const Bus &b = dir == kInput ? input_ : output_;
  bus.mediaType = kAudio;
  bus.direction = dir;
  bus.channelCount = ChannelsOf(b.arrangement);
  CopyAscii(bus.name, dir == kInput ? "AudioInput" : "AudioOutput");
  bus.busType = kMain;
  bus.flags = kDefaultActive;
  return kResultOk;
}

tresult MyVSTProcessor::getRoutingInfo(RoutingInfo & /*inInfo*/, RoutingInfo & /*outInfo*/) noexcept {
  return kNotImplemented;
}

// Both buses are always in use; switching them, activating and starting processing
// need nothing of the engine, which runs from initialize to terminate.
tresult MyVSTProcessor::activateBus(MediaType type, BusDirection dir, int32 index, TBool /*state*/) noexcept {
  if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
  return kResultOk;
}

tresult MyVSTProcessor::setActive(TBool /*state*/) noexcept { return kResultOk; }

tresult MyVSTProcessor::setState(IBStream *state) noexcept {
  if (!state) return kInvalidArgument;
  InstanceState read;
  if (!ReadInstanceState(state, &read)) return kResultFalse;
  channelIndex_.store(read.channel);
  bypass_.store(read.bypass);
  followTransport_.store(read.followTransport);
  offsetSeconds_.store(read.offsetSeconds);
  return kResultOk;
}

tresult MyVSTProcessor::getState(IBStream *state) noexcept {
  if (!state) return kInvalidArgument;
  InstanceState now;
  now.channel = channelIndex_.load();
  now.bypass = bypass_.load();
  now.followTransport = followTransport_.load();
  now.offsetSeconds = offsetSeconds_.load();
  return WriteInstanceState(state, now) ? kResultOk : kResultFalse;
}

tresult MyVSTProcessor::setBusArrangements(SpeakerArrangement *inputs, int32 numIns, SpeakerArrangement *outputs,
                                           int32 numOuts) noexcept {
  // One bus each way, both mono or both stereo: the output is the input's channel count.
  if (!initialized_ || numIns != 1 || numOuts != 1 || !inputs || !outputs) return kResultFalse;
  if (inputs[0] != outputs[0] || (inputs[0] != kSpeakerMono && inputs[0] != kSpeakerStereo)) return kResultFalse;
  input_.arrangement = inputs[0];
  output_.arrangement = outputs[0];
  return kResultOk;
}

tresult MyVSTProcessor::getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement &arr) noexcept {
  if (index < 0 || index >= getBusCount(kAudio, dir)) return kInvalidArgument;
  arr = (dir == kInput ? input_ : output_).arrangement;
  return kResultOk;
}

tresult MyVSTProcessor::canProcessSampleSize(int32 symbolicSampleSize) noexcept {
  return symbolicSampleSize == kSample32 ? kResultTrue : kResultFalse;
}

uint32 MyVSTProcessor::getLatencySamples() noexcept { return 0; }

tresult MyVSTProcessor::setupProcessing(ProcessSetup &setup) noexcept {
  return canProcessSampleSize(setup.symbolicSampleSize) == kResultTrue ? kResultOk : kResultFalse;
}

tresult MyVSTProcessor::setProcessing(TBool /*state*/) noexcept { return kResultOk; }

void MyVSTProcessor::applyParameterChanges(IParameterChanges *changes) {
  if (!changes) return;
  int32 count = changes->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue *queue = changes->getParameterData(i);
    if (!queue) continue;
    ParamID id = queue->getParameterId();
    if (id >= static_cast<ParamID>(kParameterCount)) continue;
    int32 points = queue->getPointCount();
    if (points <= 0) continue;
    int32 offset = 0;
    ParamValue value = 0.0;
    if (queue->getPoint(points - 1, offset, value) != kResultOk || std::isnan(value)) continue;
    switch (id) {
      case kChannelParamId:
        channelIndex_.store(ChannelFromNormalized(value));
        break;
      case kBypassParamId:
        bypass_.store(SwitchFromNormalized(value));
        break;
      case kFollowTransportParamId:
        followTransport_.store(SwitchFromNormalized(value));
        break;
      case kTransportOffsetParamId:
        offsetSeconds_.store(OffsetFromNormalized(value));
        break;
    }
  }
}

// The song's frame for the block from the host's transport, when the instance follows
// it and the host says it is playing; false otherwise (the time code decides).
bool MyVSTProcessor::transportPosition(const ProcessData &data, int64_t &position) const {
  if (!followTransport_.load() || !data.processContext) return false;
  const ProcessContext &context = *data.processContext;
  if ((context.state & kPlaying) == 0) return false;
  // Seconds to frames truncate toward zero, as everywhere in the engine.
  position = context.projectTimeSamples + static_cast<int64_t>(std::trunc(offsetSeconds_.load() * 44100.0));
  return true;
}

tresult MyVSTProcessor::process(ProcessData &data) noexcept {
  try {
    applyParameterChanges(data.inputParameterChanges);
    int32 n = data.numSamples;
    if (n <= 0 || data.symbolicSampleSize != kSample32) return kResultOk;
    if (data.numInputs != 1 || data.numOutputs != 1 || !data.inputs || !data.outputs) return kResultOk;
    AudioBusBuffers &in = data.inputs[0];
    AudioBusBuffers &out = data.outputs[0];
    int32 channels = in.numChannels;
    if (channels != out.numChannels || (channels != 1 && channels != 2)) return kResultOk;
    float **inBuffers = in.channelBuffers32;
    float **outBuffers = out.channelBuffers32;
    if (!inBuffers || !outBuffers) return kResultOk;
    for (int32 c = 0; c < channels; ++c)
      if (!inBuffers[c] || !outBuffers[c]) return kResultOk;
    if (bypass_.load()) {
      for (int32 c = 0; c < channels; ++c)
        if (inBuffers[c] != outBuffers[c]) std::copy(inBuffers[c], inBuffers[c] + n, outBuffers[c]);
    } else {
      int64_t position = 0;
      if (transportPosition(data, position)) {
        ProcessChannelAt(inBuffers[0], outBuffers[0], n, channelIndex_.load(), position);
      } else {
        ProcessChannel(inBuffers[0], outBuffers[0], n, channelIndex_.load());
      }
      // The voice is mono: the right side hears the left.
      if (channels == 2 && outBuffers[1] != outBuffers[0]) std::copy(outBuffers[0], outBuffers[0] + n, outBuffers[1]);
    }
    // Hosts may skip what follows a silent channel.
    uint64 silent = 0;
    for (int32 c = 0; c < channels; ++c)
      if (std::all_of(outBuffers[c], outBuffers[c] + n, [](float v) { return v == 0.0f; })) silent |= uint64{1} << c;
    out.silenceFlags = silent;
  } catch (...) {
  }
  return kResultOk;
}

uint32 MyVSTProcessor::getTailSamples() noexcept { return 0; }

}  // namespace sorane::plugin
