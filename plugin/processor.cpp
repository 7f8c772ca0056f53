/*
 * Passes a host's audio blocks to the shared engine, along with the channel number this instance
 * has selected. initialize attaches the instance to the engine and terminate detaches it; between
 * the two the bus queries report one audio bus each way, and outside them none. The channel number
 * is what the state calls and the audio call share: setState and parameter changes store it,
 * getState and process load it, so it is atomic. process applies parameter changes before it
 * touches audio, so a new channel already holds for the block that brings it.
 */
#include "plugin/processor.h"

#include "plugin/channel_state.h"
#include "plugin/class_ids.h"
#include "plugin/core/plugin_engine.h"

namespace sorane::plugin {

using namespace vst3;

namespace {

// Everything but mono counts as two channels, which holds because setBusArrangements admits no
// third arrangement.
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
  // FUnknown is inherited twice, once through each interface, so a cast has to pick one. FUnknown
  // queries take the IComponent side whichever interface they come through, since a host may
  // compare these pointers to tell whether two interfaces belong to one object.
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
  // The count is kept in a local because no member may be read once delete has run. It starts at 1
  // for the creator, so the object lives until that reference is released too.
  uint32 left = --refCount_;
  if (left == 0) delete this;
  return left;
}

tresult MyVSTProcessor::initialize(FUnknown * /*context*/) noexcept {
  // A repeated call must not attach again: terminate detaches once, and the engine would stay
  // counted.
  if (initialized_) return kResultFalse;
  bool attached = false;
  // The method is noexcept, so an exception that left it would end the host's process; it becomes
  // an error code instead.
  try {
    attached = AttachInstance();
  } catch (...) {
    attached = false;
  }
  if (!attached) return kInternalError;
  initialized_ = true;
  // Both buses go back to stereo, so an arrangement set before an earlier terminate does not carry
  // over.
  input_ = Bus{};
  output_ = Bus{};
  return kResultOk;
}

tresult MyVSTProcessor::terminate() noexcept {
  if (!initialized_) return kResultOk;
  // Cleared before detaching, so that a second terminate or the destructor cannot detach twice,
  // even if DetachInstance throws.
  initialized_ = false;
  try {
    DetachInstance();
  } catch (...) {
  }
  return kResultOk;
}

tresult MyVSTProcessor::getControllerClassId(TUID classId) noexcept {
  if (!classId) return kInvalidArgument;
  // The host hands this identifier to the factory's createInstance to get the matching controller.
  kControllerClassId.copyTo(classId);
  return kResultOk;
}

tresult MyVSTProcessor::setIoMode(IoMode /*mode*/) noexcept { return kNotImplemented; }

int32 MyVSTProcessor::getBusCount(MediaType type, BusDirection dir) noexcept {
  // The other bus methods use this count as their range check, so before initialize, for event
  // buses and for unknown directions they refuse every index.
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
  int32_t channel = 0;
  // The channel is stored only after a successful read; a failed one leaves the current selection
  // alone.
  if (!ReadChannelState(state, &channel)) return kResultFalse;
  channelIndex_.store(channel);
  return kResultOk;
}

tresult MyVSTProcessor::getState(IBStream *state) noexcept {
  if (!state) return kInvalidArgument;
  return WriteChannelState(state, channelIndex_.load()) ? kResultOk : kResultFalse;
}

tresult MyVSTProcessor::setBusArrangements(SpeakerArrangement *inputs, int32 numIns, SpeakerArrangement *outputs,
                                           int32 numOuts) noexcept {
  // One bus each way, both mono or both stereo: the output is the input's channel count.
  if (!initialized_ || numIns != 1 || numOuts != 1 || !inputs || !outputs) return kResultFalse;
  // A refusal comes before either bus is written, so the previous arrangement stays in force.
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
  // Only the sample size decides; the sample rate and block size are not kept.
  return canProcessSampleSize(setup.symbolicSampleSize) == kResultTrue ? kResultOk : kResultFalse;
}

tresult MyVSTProcessor::setProcessing(TBool /*state*/) noexcept { return kResultOk; }

void MyVSTProcessor::applyParameterChanges(IParameterChanges *changes) {
  if (!changes) return;
  int32 count = changes->getParameterCount();
  for (int32 i = 0; i < count; ++i) {
    IParamValueQueue *queue = changes->getParameterData(i);
    if (!queue || queue->getParameterId() != kChannelParamId) continue;
    int32 points = queue->getPointCount();
    if (points <= 0) continue;
    int32 offset = 0;
    ParamValue value = 0.0;
    // Only the last point counts, and its offset is ignored: with points at samples 0, 64 and 200,
    // index 2 is read and its value holds for the whole block.
    if (queue->getPoint(points - 1, offset, value) != kResultOk) continue;
    int32_t channel = ChannelFromNormalized(value);
    // A negative result means no channel, and the previous one stays.
    if (channel >= 0) channelIndex_.store(channel);
  }
}

tresult MyVSTProcessor::process(ProcessData &data) noexcept {
  try {
    applyParameterChanges(data.inputParameterChanges);
    int32 n = data.numSamples;
    // This test follows the parameter changes because a host may send a block of zero samples just
    // to deliver them.
    if (n <= 0 || data.symbolicSampleSize != kSample32) return kResultOk;
    if (data.numInputs != 1 || data.numOutputs != 1 || !data.inputs || !data.outputs) return kResultOk;
    AudioBusBuffers &in = data.inputs[0];
    AudioBusBuffers &out = data.outputs[0];
    int32 channels = in.numChannels;
    // The counts come from the block itself, not from the stored arrangements, as these decide how
    // many buffer pointers may be read.
    if (channels != out.numChannels || (channels != 1 && channels != 2)) return kResultOk;
    float **inBuffers = in.channelBuffers32;
    float **outBuffers = out.channelBuffers32;
    if (!inBuffers || !outBuffers || !inBuffers[0] || !outBuffers[0]) return kResultOk;
    // The right input is not checked because it is never read.
    if (channels == 2 && !outBuffers[1]) return kResultOk;
    ProcessChannel(inBuffers[0], outBuffers[0], n, channelIndex_.load());
    // The voice is mono: the right side hears the left.
    if (channels == 2 && outBuffers[1] != outBuffers[0])
      for (int32 k = 0; k < n; ++k) outBuffers[1][k] = outBuffers[0][k];
    // Clears the silent mark of every output channel, so the host does not skip the samples just
    // written.
    out.silenceFlags = 0;
  } catch (...) {
  }
  return kResultOk;
}

uint32 MyVSTProcessor::getTailSamples() noexcept { return 0; }

}  // namespace sorane::plugin
