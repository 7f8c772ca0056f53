#include "plugin/processor.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "plugin/channel_state.h"
#include "plugin/class_ids.h"
#include "plugin/core/engine_state.h"
#include "plugin/core/host_rate.h"
#include "plugin/core/plugin_engine.h"

namespace sorane::plugin {

using namespace vst3;

// What the host's rate makes of an instance's blocks.
struct HostRateState {
  enum Mode {
    kEngineRate,  // 44,100 Hz: the engine's frames as they are
    kResampled,   // above it: read the code and sing at the host's rate
    kBeeps,       // below it, or no rate the plug-in can serve: the rate's own pattern
    kPass,        // no rate at all (0, negative, NaN): the input passes
  };
  Mode mode = kEngineRate;
  double rate = 44100.0;
  HostRateCode code;
  HostRateVoice voice;
  int64_t beepClock = 0;  // host samples beeped so far
  CodeSpeedWatch speed;   // at 44,100 Hz: the blocks whose code did not read
};

namespace {

// Everything but mono counts as two channels, which holds because setBusArrangements admits no
// third arrangement.
int32 ChannelsOf(SpeakerArrangement arrangement) { return arrangement == kSpeakerMono ? 1 : 2; }

// The beeps of a rate the plug-in cannot sing at.
constexpr int32_t kRateBeeps = 4;

// A block at 44,100 Hz whose code read or did not (its input then passed): a code file
// of another rate, played as it is, runs at the wrong speed, which the log is to say.
// Only the blocks that gave no code are looked at, and only until the log has it.
void WatchCodeSpeed(HostRateState *rate, bool coded, const float *in, int32_t n, int32_t channel) {
  if (!rate) return;
  if (coded)
    rate->speed.Reset();
  else if (!WrongSpeedNoted(channel) && rate->speed.Look(in, n))
    NoteWrongSpeed(channel);
}

}  // namespace

MyVSTProcessor::MyVSTProcessor() = default;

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
  if (initialized_) return kResultFalse;
  int32_t instance = -1;
  try {
    instance = AttachInstance();
  } catch (...) {
    instance = -1;
  }
  if (instance < 0) return kInternalError;
  instance_ = instance;
  initialized_ = true;
  input_ = Bus{};
  output_ = Bus{};
  return kResultOk;
}

tresult MyVSTProcessor::terminate() noexcept {
  if (!initialized_) return kResultOk;
  initialized_ = false;
  try {
    DetachInstance(instance_);
  } catch (...) {
  }
  instance_ = -1;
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
  if (canProcessSampleSize(setup.symbolicSampleSize) != kResultTrue) return kResultFalse;
  std::unique_ptr<HostRateState> state(new (std::nothrow) HostRateState());
  if (!state) return kOutOfMemory;
  double rate = setup.sampleRate;
  // A rate a float's width away from whole Hz is that whole rate.
  if (std::isfinite(rate) && std::fabs(rate - std::round(rate)) < 1e-6 * rate) rate = std::round(rate);
  state->rate = rate;
  bool usable = true;
  try {
    if (!std::isfinite(rate) || rate <= 0.0) {
      state->mode = HostRateState::kPass;
      usable = false;
    } else if (rate == static_cast<double>(kEngineRate)) {
      state->mode = HostRateState::kEngineRate;
    } else if (HostRateServable(rate) && state->code.Setup(static_cast<int32_t>(rate)) &&
               state->voice.Setup(static_cast<int32_t>(rate))) {
      state->mode = HostRateState::kResampled;
    } else {
      state->mode = HostRateState::kBeeps;
    }
  } catch (...) {
    state->mode = HostRateState::kBeeps;
  }
  NoteHostRate(rate);
  rate_ = std::move(state);
  return usable ? kResultOk : kResultFalse;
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
  // Seconds to frames truncate toward zero, as everywhere in the engine; both in the
  // host's samples.
  const double rate = rate_ && rate_->mode == HostRateState::kResampled ? rate_->rate : 44100.0;
  position = context.projectTimeSamples + static_cast<int64_t>(std::trunc(offsetSeconds_.load() * rate));
  return true;
}

// A block at a host rate above the engine's, in pieces the buffers were made for: the
// position from the host's transport or the code, the engine's frames resampled from
// there; the input passes where there is no code, and nothing sounds where the code
// cannot be read yet (never the raw code).
void MyVSTProcessor::processAtHostRate(HostRateState &rate, const ProcessData &data, const float *in, float *out,
                                       int32_t n) {
  int64_t hostPosition = 0;
  const bool transport = transportPosition(data, hostPosition);
  const int32_t channel = channelIndex_.load();
  const int64_t down = rate.code.Down();
  for (int32_t at = 0; at < n; at += kHostChunk) {
    const int32_t count = std::min(kHostChunk, n - at);
    const float *piece = in + at;
    float *dest = out + at;
    int64_t units = 0;
    int32_t codeFrom = 0;
    HostCode heard = HostCode::kFound;
    if (transport) {
      units = (hostPosition + at) * down;
    } else {
      heard = rate.code.Read(piece, count, units, codeFrom);
    }
    if (heard == HostCode::kUnsure) {
      std::fill(dest, dest + count, 0.0f);
      continue;
    }
    if (heard != HostCode::kFound) {
      if (heard == HostCode::kWrongSpeed) NoteWrongSpeed(channel);
      rate.voice.Reset();
      if (piece != dest) std::copy(piece, piece + count, dest);
      continue;
    }
    // Before the code's first frame read: silence. The frames of a fade-in before it are
    // too faint to read, and the rest of the piece is a few milliseconds at most.
    std::fill(dest, dest + codeFrom, 0.0f);
    // Before the song's frame 0 the track's own sound goes on.
    const int64_t beforeSong = units < 0 ? (-units + down - 1) / down : 0;
    const int32_t from = static_cast<int32_t>(std::clamp<int64_t>(beforeSong, codeFrom, count));
    if (piece != dest) std::copy(piece + codeFrom, piece + from, dest + codeFrom);
    const bool sung = from == count || rate.voice.Render(instance_, channel, units + from * down, count - from, dest + from);
    if (!sung && piece != dest) std::copy(piece + from, piece + count, dest + from);
  }
}

tresult MyVSTProcessor::process(ProcessData &data) noexcept {
  try {
    applyParameterChanges(data.inputParameterChanges);
    SetInstanceOffline(instance_, data.processMode == kOffline);
    SetInstanceChannel(instance_, channelIndex_.load());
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
    } else if (rate_ && rate_->mode == HostRateState::kResampled) {
      processAtHostRate(*rate_, data, inBuffers[0], outBuffers[0], n);
      if (channels == 2 && outBuffers[1] != outBuffers[0]) std::copy(outBuffers[0], outBuffers[0] + n, outBuffers[1]);
    } else if (rate_ && rate_->mode == HostRateState::kBeeps) {
      for (int32_t c = 0; c < channels; ++c)
        RenderStatusBeeps(outBuffers[c], n, static_cast<int32_t>(rate_->beepClock % (44100 * 3600)), kRateBeeps);
      rate_->beepClock += n;
    } else if (rate_ && rate_->mode == HostRateState::kPass) {
      for (int32_t c = 0; c < channels; ++c)
        if (inBuffers[c] != outBuffers[c]) std::copy(inBuffers[c], inBuffers[c] + n, outBuffers[c]);
    } else {
      int64_t position = 0;
      if (transportPosition(data, position)) {
        ProcessChannelAt(instance_, inBuffers[0], outBuffers[0], n, channelIndex_.load(), position);
      } else {
        const int32_t channel = channelIndex_.load();
        WatchCodeSpeed(rate_.get(), ProcessChannel(instance_, inBuffers[0], outBuffers[0], n, channel), inBuffers[0], n,
                       channel);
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
