// The processor driven through the host's call sequence: buses and arrangements,
// processing set-up, blocks with and without buffers, the "ust Channel" parameter as it
// arrives in blocks, and the 4-byte saved state.
#include <cmath>
#include <cstring>
#include <chrono>
#include <limits>
#include <thread>

#include "plugin/channel_state.h"
#include "plugin_vst3_host.h"
#include "test_timecode.h"

// A host's own declarations of two interfaces: the same methods in the same order, but
// classes of another name, unrelated to ours, as every real host has them.
namespace otherhost {

using sorane::vst3::int32;
using sorane::vst3::ParamID;
using sorane::vst3::ParamValue;
using sorane::vst3::tresult;
using sorane::vst3::TUID;
using sorane::vst3::uint32;

class IParamValueQueue {
 public:
  virtual tresult queryInterface(const TUID iid, void **obj) = 0;
  virtual uint32 addRef() = 0;
  virtual uint32 release() = 0;
  virtual ParamID getParameterId() = 0;
  virtual int32 getPointCount() = 0;
  virtual tresult getPoint(int32 index, int32 &sampleOffset, ParamValue &value) = 0;
  virtual tresult addPoint(int32 sampleOffset, ParamValue value, int32 &index) = 0;
};

class IParameterChanges {
 public:
  virtual tresult queryInterface(const TUID iid, void **obj) = 0;
  virtual uint32 addRef() = 0;
  virtual uint32 release() = 0;
  virtual int32 getParameterCount() = 0;
  virtual IParamValueQueue *getParameterData(int32 index) = 0;
  virtual IParamValueQueue *addParameterData(const ParamID &id, int32 &index) = 0;
};

class Queue final : public IParamValueQueue {
 public:
  explicit Queue(ParamValue v) : value(v) {}
  tresult queryInterface(const TUID, void **obj) override {
    *obj = nullptr;
    return sorane::vst3::kNoInterface;
  }
  uint32 addRef() override { return 2; }
  uint32 release() override { return 1; }
  ParamID getParameterId() override { return 0; }
  int32 getPointCount() override { return 1; }
  tresult getPoint(int32, int32 &offset, ParamValue &v) override {
    offset = 0;
    v = value;
    return sorane::vst3::kResultOk;
  }
  tresult addPoint(int32, ParamValue, int32 &) override { return sorane::vst3::kResultFalse; }
  ParamValue value;
};

class Changes final : public IParameterChanges {
 public:
  explicit Changes(IParamValueQueue *q) : queue(q) {}
  tresult queryInterface(const TUID, void **obj) override {
    *obj = nullptr;
    return sorane::vst3::kNoInterface;
  }
  uint32 addRef() override { return 2; }
  uint32 release() override { return 1; }
  int32 getParameterCount() override { return 1; }
  IParamValueQueue *getParameterData(int32 index) override { return index == 0 ? queue : nullptr; }
  IParamValueQueue *addParameterData(const ParamID &, int32 &) override { return nullptr; }
  IParamValueQueue *queue;
};

}  // namespace otherhost

namespace {

using namespace vst3host;
using sorane::plugin::kBypassParamId;
using sorane::plugin::kChannelParamId;
using sorane::plugin::kFollowTransportParamId;
using sorane::plugin::kTransportOffsetParamId;

class Vst3ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Enter(&factory));
    void *obj = nullptr;
    ASSERT_EQ(factory->createInstance(Cid(kProcessorCid), IComponent::kIid.data(), &obj), kResultOk);
    component = static_cast<IComponent *>(obj);
    ASSERT_EQ(component->initialize(&host), kResultOk);
    ASSERT_EQ(component->queryInterface(IAudioProcessor::kIid.data(), &obj), kResultOk);
    processor = static_cast<IAudioProcessor *>(obj);
  }
  void TearDown() override {
    if (processor) {
      EXPECT_EQ(processor->release(), 1u);
    }
    if (component) {
      EXPECT_EQ(component->terminate(), kResultOk);
      EXPECT_EQ(component->release(), 0u);
    }
    EXPECT_EQ(host.refs.load(), 1u) << "the host context was not given back";
    if (factory) {
      EXPECT_EQ(factory->release(), 0u);
    }
    EXPECT_TRUE(module.moduleExit());
  }

  void SelectChannel(int32_t channel) {
    MemoryStream state(Int32Bytes(channel));
    ASSERT_EQ(component->setState(&state), kResultOk);
  }

  Module module;
  HostApplication host;
  IPluginFactory *factory = nullptr;
  IComponent *component = nullptr;
  IAudioProcessor *processor = nullptr;
};

TEST_F(Vst3ProcessorTest, HostCallSequence) {
  // The controller the host pairs with this processor.
  TUID controllerId;
  ASSERT_EQ(component->getControllerClassId(controllerId), kResultOk);
  EXPECT_EQ(std::memcmp(controllerId, kControllerCid, 16), 0);
  void *obj = nullptr;
  ASSERT_EQ(factory->createInstance(controllerId, IEditController::kIid.data(), &obj), kResultOk);
  auto *controller = static_cast<IEditController *>(obj);
  ASSERT_EQ(controller->initialize(&host), kResultOk);
  SelectChannel(5);
  MemoryStream state;
  ASSERT_EQ(component->getState(&state), kResultOk);
  state.pos = 0;
  ASSERT_EQ(controller->setComponentState(&state), kResultOk);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(0), 5.0 / 7.0);

  // One stereo main bus each way, active by default; no event buses.
  EXPECT_EQ(component->getBusCount(kAudio, kInput), 1);
  EXPECT_EQ(component->getBusCount(kAudio, kOutput), 1);
  EXPECT_EQ(component->getBusCount(kEvent, kInput), 0);
  EXPECT_EQ(component->getBusCount(kEvent, kOutput), 0);
  const char16_t *names[2] = {u"AudioInput", u"AudioOutput"};
  for (BusDirection dir : {kInput, kOutput}) {
    BusInfo bus;
    std::memset(&bus, 0x55, sizeof bus);
    ASSERT_EQ(component->getBusInfo(kAudio, dir, 0, bus), kResultOk);
    EXPECT_EQ(bus.mediaType, kAudio);
    EXPECT_EQ(bus.direction, dir);
    EXPECT_EQ(bus.channelCount, 2);
    EXPECT_EQ(Text(bus.name), names[dir]);
    EXPECT_EQ(bus.busType, kMain);
    EXPECT_EQ(bus.flags, kDefaultActive);
    EXPECT_NE(component->getBusInfo(kAudio, dir, 1, bus), kResultOk);
    EXPECT_NE(component->getBusInfo(kEvent, dir, 0, bus), kResultOk);
    SpeakerArrangement arrangement = 0;
    ASSERT_EQ(processor->getBusArrangement(dir, 0, arrangement), kResultOk);
    EXPECT_EQ(arrangement, kSpeakerStereo);
    EXPECT_NE(processor->getBusArrangement(dir, 1, arrangement), kResultOk);
  }

  // Mono and stereo pairs are taken; anything else is refused and changes nothing.
  struct Arrangement {
    std::vector<SpeakerArrangement> ins, outs;
    bool accepted;
    int32 channels;
  } arrangements[] = {
      {{kSpeakerMono}, {kSpeakerMono}, true, 1},
      {{kSpeakerStereo}, {kSpeakerMono}, false, 1},
      {{kSpeakerMono}, {kSpeakerStereo}, false, 1},
      {{0x3F}, {0x3F}, false, 1},
      {{kSpeakerStereo, kSpeakerStereo}, {kSpeakerStereo}, false, 1},
      {{}, {kSpeakerStereo}, false, 1},
      {{kSpeakerStereo}, {kSpeakerStereo}, true, 2},
  };
  for (Arrangement &a : arrangements) {
    tresult r = processor->setBusArrangements(a.ins.data(), static_cast<int32>(a.ins.size()), a.outs.data(),
                                              static_cast<int32>(a.outs.size()));
    EXPECT_EQ(r == kResultOk, a.accepted);
    for (BusDirection dir : {kInput, kOutput}) {
      BusInfo bus;
      ASSERT_EQ(component->getBusInfo(kAudio, dir, 0, bus), kResultOk);
      EXPECT_EQ(bus.channelCount, a.channels);
    }
  }

  EXPECT_EQ(processor->canProcessSampleSize(kSample32), kResultTrue);
  EXPECT_NE(processor->canProcessSampleSize(kSample64), kResultTrue);
  ProcessSetup setup{kRealtime, kSample64, 512, 44100.0};
  EXPECT_NE(processor->setupProcessing(setup), kResultOk);
  setup.symbolicSampleSize = kSample32;
  ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
  EXPECT_EQ(processor->getLatencySamples(), 0u);
  EXPECT_EQ(processor->getTailSamples(), 0u);
  EXPECT_EQ(component->activateBus(kAudio, kInput, 0, 1), kResultOk);
  EXPECT_EQ(component->activateBus(kAudio, kOutput, 0, 1), kResultOk);
  EXPECT_NE(component->activateBus(kAudio, kOutput, 1, 1), kResultOk);
  ASSERT_EQ(component->setActive(1), kResultOk);
  ASSERT_EQ(processor->setProcessing(1), kResultOk);

  // A block without samples or buffers still delivers its parameter changes.
  ParamQueue queue(0, {2.0 / 7.0});
  ParamChanges changes({&queue});
  EXPECT_EQ(Flush(processor, &changes), kResultOk);
  EXPECT_EQ(Flush(processor, nullptr), kResultOk);
  EXPECT_EQ(SavedChannel(component), 2);

  // Without a time code the input comes through; the right side is the left one.
  Block block(2, 256);
  for (size_t k = 0; k < 256; ++k) {
    block.in[0][k] = 0.25f * std::sin(0.05f * static_cast<float>(k));
    block.in[1][k] = 0.5f;
  }
  ASSERT_EQ(block.run(processor), kResultOk);
  EXPECT_EQ(block.out[0], block.in[0]);
  EXPECT_EQ(block.out[1], block.in[0]);
  EXPECT_EQ(block.outSilenceFlags, 0u);

  EXPECT_EQ(processor->setProcessing(0), kResultOk);
  EXPECT_EQ(component->setActive(0), kResultOk);
  EXPECT_EQ(controller->terminate(), kResultOk);
  EXPECT_EQ(controller->release(), 0u);
}

TEST_F(Vst3ProcessorTest, MonoPassesThroughAndOddLayoutsAreLeftAlone) {
  SpeakerArrangement mono = kSpeakerMono;
  ASSERT_EQ(processor->setBusArrangements(&mono, 1, &mono, 1), kResultOk);
  Block block(1, 64);
  for (size_t k = 0; k < 64; ++k) block.in[0][k] = static_cast<float>(k) / 64.0f;
  ASSERT_EQ(block.run(processor), kResultOk);
  EXPECT_EQ(block.out[0], block.in[0]);

  // Channel counts that do not pair up, or two buses on one side: the buffers stay as they
  // were (the host has agreed to neither).
  Block uneven(1, 64);
  uneven.out.push_back(std::vector<float>(64, 7.0f));
  for (size_t k = 0; k < 64; ++k) uneven.in[0][k] = 0.5f;
  ASSERT_EQ(uneven.run(processor), kResultOk);
  EXPECT_EQ(uneven.out[0], std::vector<float>(64, 7.0f));

  std::vector<float> in(32, 0.5f), out(32, 7.0f);
  float *inPtr[1] = {in.data()}, *outPtr[1] = {out.data()};
  AudioBusBuffers buses[2] = {};
  for (AudioBusBuffers &b : buses) b.numChannels = 1;
  buses[0].channelBuffers32 = inPtr;
  buses[1].channelBuffers32 = outPtr;
  ProcessData data{};
  data.symbolicSampleSize = kSample32;
  data.numSamples = 32;
  data.numInputs = 2;
  data.numOutputs = 1;
  data.inputs = buses;
  data.outputs = &buses[1];
  EXPECT_EQ(processor->process(data), kResultOk);
  EXPECT_EQ(out, std::vector<float>(32, 7.0f));
  // Samples announced but no buffers given.
  data.numInputs = 1;
  data.inputs = nullptr;
  EXPECT_EQ(processor->process(data), kResultOk);
  buses[0].channelBuffers32 = nullptr;
  data.inputs = buses;
  EXPECT_EQ(processor->process(data), kResultOk);
  EXPECT_EQ(out, std::vector<float>(32, 7.0f));
}

// The last point of the parameter's queue decides; values map as the list's entries do
// (entry k at k / 7), out-of-range values are held to the ends, and points that cannot
// be read or are not numbers change nothing.
TEST_F(Vst3ProcessorTest, ChannelParameterInBlocks) {
  struct Case {
    std::vector<ParamValue> points;
    int32_t channel;
  } cases[] = {
      {{0.0}, 0},          {{3.0 / 7.0}, 3},   {{6.0 / 7.0}, 6},        {{1.0}, 7},     {{0.999}, 7},
      {{0.124}, 0},        {{0.126}, 1},       {{-0.5}, 0},             {{1.5}, 7},     {{1.0, 0.0}, 0},
      {{0.0, 4.0 / 7.0}, 4}, {{}, 4},          {{std::nan("")}, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.channel);
    ParamQueue queue(0, c.points);
    ParamChanges changes({&queue});
    ASSERT_EQ(Flush(processor, &changes), kResultOk);
    EXPECT_EQ(SavedChannel(component), c.channel);
    EXPECT_EQ(queue.refs.load(), 1u);
  }

  // Unknown parameters, unreadable points and missing queues are skipped; the channel
  // parameter's queue still counts when it comes after them.
  SelectChannel(1);
  ParamQueue other(9, {1.0});
  ParamQueue unreadable(0, {1.0});
  unreadable.failGetPoint = true;
  ParamChanges skipped({&other, &unreadable, nullptr});
  ASSERT_EQ(Flush(processor, &skipped), kResultOk);
  EXPECT_EQ(SavedChannel(component), 1);
  ParamQueue wanted(0, {5.0 / 7.0});
  ParamChanges mixed({&other, nullptr, &wanted});
  ASSERT_EQ(Flush(processor, &mixed), kResultOk);
  EXPECT_EQ(SavedChannel(component), 5);

  // Changes in a block with audio take effect for it as well.
  ParamQueue inBlock(0, {0.0});
  ParamChanges blockChanges({&inBlock});
  Block block(2, 16);
  ASSERT_EQ(block.run(processor, &blockChanges), kResultOk);
  EXPECT_EQ(SavedChannel(component), 0);
}

// A host hands over objects of its own classes, which only share our declarations'
// layout: the plug-in calls them through the vtable alone (and a sanitizer build of the
// plug-in must not check their dynamic types against ours).
TEST_F(Vst3ProcessorTest, HostObjectsOfTheHostsOwnClasses) {
  otherhost::Queue queue(4.0 / 7.0);
  otherhost::Changes changes(&queue);
  ASSERT_EQ(Flush(processor, reinterpret_cast<IParameterChanges *>(&changes)), kResultOk);
  EXPECT_EQ(SavedChannel(component), 4);
}

// Bypass, as hosts switch it: every input channel comes out as it went in, code or not.
TEST_F(Vst3ProcessorTest, BypassPassesEveryChannelThrough) {
  SelectChannel(2);
  Block block(2, 512);
  for (int32_t i = 0; i + 10 <= 512; i += 10) testsupport::WriteCodeFrame(&block.in[0][i], 44100 + i, 0.5f);
  block.in[1].assign(512, 0.25f);
  ParamQueue on(kBypassParamId, {1.0});
  ParamChanges bypass({&on});
  ASSERT_EQ(block.run(processor, &bypass), kResultOk);
  EXPECT_EQ(block.out[0], block.in[0]);
  EXPECT_EQ(block.out[1], block.in[1]);
  EXPECT_EQ(block.outSilenceFlags, 0u);
  // Off again: the coded block is the channel's (beeps while it has no score), not the input.
  ParamQueue off(kBypassParamId, {0.0});
  ParamChanges unbypass({&off});
  ASSERT_EQ(block.run(processor, &unbypass), kResultOk);
  EXPECT_NE(block.out[0], block.in[0]);
  EXPECT_EQ(block.out[1], block.out[0]);

  SpeakerArrangement mono = kSpeakerMono;
  ASSERT_EQ(processor->setBusArrangements(&mono, 1, &mono, 1), kResultOk);
  Block one(1, 64);
  one.in[0].assign(64, -0.5f);
  ASSERT_EQ(one.run(processor, &bypass), kResultOk);
  EXPECT_EQ(one.out[0], one.in[0]);
}

// Each output channel that carries only zeros is reported silent, so hosts can skip it.
TEST_F(Vst3ProcessorTest, SilentOutputChannelsAreReported) {
  Block quiet(2, 256);
  ASSERT_EQ(quiet.run(processor), kResultOk);
  EXPECT_EQ(quiet.outSilenceFlags, 0x3u);
  Block music(2, 256);
  music.in[0][100] = 0.5f;
  ASSERT_EQ(music.run(processor), kResultOk);
  EXPECT_EQ(music.outSilenceFlags, 0u);
  // Bypassed, the sides differ: only the right one is silent here.
  ParamQueue on(kBypassParamId, {1.0});
  ParamChanges bypass({&on});
  ASSERT_EQ(music.run(processor, &bypass), kResultOk);
  EXPECT_EQ(music.outSilenceFlags, 0x2u);
  SpeakerArrangement mono = kSpeakerMono;
  ASSERT_EQ(processor->setBusArrangements(&mono, 1, &mono, 1), kResultOk);
  Block one(1, 32);
  ASSERT_EQ(one.run(processor), kResultOk);
  EXPECT_EQ(one.outSilenceFlags, 0x1u);
}

// The settings beyond the channel travel in the state only when they differ from their
// defaults, so a project that uses none of them keeps the 4-byte state every version reads.
TEST_F(Vst3ProcessorTest, StateCarriesBypassAndTransportSettings) {
  SelectChannel(5);
  ParamQueue bypass(kBypassParamId, {1.0}), follow(kFollowTransportParamId, {1.0}),
      offset(kTransportOffsetParamId, {0.25});
  ParamChanges changes({&bypass, &follow, &offset});
  ASSERT_EQ(Flush(processor, &changes), kResultOk);
  MemoryStream saved;
  ASSERT_EQ(component->getState(&saved), kResultOk);
  ASSERT_EQ(saved.data.size(), 20u);
  EXPECT_EQ(saved.data.substr(0, 8), Int32Bytes(5) + "Srn2");
  EXPECT_EQ(saved.data.substr(8, 4), Int32Bytes(3));
  double seconds = 0;
  std::memcpy(&seconds, saved.data.data() + 12, 8);
  EXPECT_EQ(seconds, -1800.0);

  // The controller shows what the state holds.
  void *obj = nullptr;
  ASSERT_EQ(factory->createInstance(Cid(kControllerCid), IEditController::kIid.data(), &obj), kResultOk);
  auto *controller = static_cast<IEditController *>(obj);
  ASSERT_EQ(controller->initialize(&host), kResultOk);
  saved.pos = 0;
  ASSERT_EQ(controller->setComponentState(&saved), kResultOk);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kChannelParamId), 5.0 / 7.0);
  EXPECT_EQ(controller->getParamNormalized(kBypassParamId), 1.0);
  EXPECT_EQ(controller->getParamNormalized(kFollowTransportParamId), 1.0);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kTransportOffsetParamId), 0.25);

  // Back through setState, and from an older 4-byte state to the defaults.
  saved.pos = 0;
  ASSERT_EQ(component->setState(&saved), kResultOk);
  MemoryStream again;
  ASSERT_EQ(component->getState(&again), kResultOk);
  EXPECT_EQ(again.data, saved.data);
  MemoryStream old(Int32Bytes(1));
  ASSERT_EQ(component->setState(&old), kResultOk);
  EXPECT_EQ(SavedChannel(component), 1);
  old.pos = 0;
  ASSERT_EQ(controller->setComponentState(&old), kResultOk);
  EXPECT_EQ(controller->getParamNormalized(kBypassParamId), 0.0);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(kTransportOffsetParamId), 0.5);

  // After the 4 bytes, what is not whole and ours is left unread, and the defaults hold.
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::string nanBytes(8, '\0');
  std::memcpy(nanBytes.data(), &nan, 8);
  for (const std::string &tail : {std::string("Srn2\1\0\0"), std::string("Xrn2") + Int32Bytes(1) + std::string(8, '\0'),
                                  std::string("Srn2") + Int32Bytes(1) + nanBytes}) {
    MemoryStream stream(Int32Bytes(6) + tail);
    ASSERT_EQ(component->setState(&stream), kResultOk);
    EXPECT_EQ(stream.pos, 4);
    EXPECT_EQ(SavedChannel(component), 6);
  }
  EXPECT_EQ(controller->terminate(), kResultOk);
  EXPECT_EQ(controller->release(), 0u);
}

TEST_F(Vst3ProcessorTest, StateIsFourBytesLittleEndian) {
  MemoryStream fresh;
  ASSERT_EQ(component->getState(&fresh), kResultOk);
  EXPECT_EQ(fresh.data, std::string(4, '\0'));

  for (int32_t channel = 0; channel < 8; ++channel) {
    MemoryStream in(Int32Bytes(channel));
    ASSERT_EQ(component->setState(&in), kResultOk);
    MemoryStream out;
    ASSERT_EQ(component->getState(&out), kResultOk);
    EXPECT_EQ(out.data, Int32Bytes(channel));
  }

  // A stream that hands over one byte per call still gives the whole value.
  MemoryStream trickle(Int32Bytes(6));
  trickle.maxChunk = 1;
  ASSERT_EQ(component->setState(&trickle), kResultOk);
  EXPECT_EQ(SavedChannel(component), 6);
  MemoryStream trickleOut;
  trickleOut.maxChunk = 1;
  ASSERT_EQ(component->getState(&trickleOut), kResultOk);
  EXPECT_EQ(trickleOut.data, Int32Bytes(6));
  // Our 4 bytes come first; whatever follows is not ours to read.
  MemoryStream longer(Int32Bytes(2) + "tail");
  ASSERT_EQ(component->setState(&longer), kResultOk);
  EXPECT_EQ(longer.pos, 4);
  EXPECT_EQ(SavedChannel(component), 2);
}

// A state that cannot be read whole, or names no channel, is refused and the channel
// stays; a state that cannot be written whole is reported.
TEST_F(Vst3ProcessorTest, BadStateIsRefused) {
  SelectChannel(3);
  struct Case {
    const char *what;
    std::string bytes;
    bool failRead;
  } cases[] = {
      {"empty", "", false},
      {"short", std::string("\x01\x00\x00", 3), false},
      {"read fails", Int32Bytes(1), true},
      {"channel 8", Int32Bytes(8), false},
      {"channel -1", Int32Bytes(-1), false},
      {"huge", Int32Bytes(0x01000002), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream stream(c.bytes);
    stream.failRead = c.failRead;
    EXPECT_EQ(component->setState(&stream), kResultFalse);
    EXPECT_EQ(SavedChannel(component), 3);
  }
  EXPECT_EQ(component->setState(nullptr), kInvalidArgument);
  EXPECT_EQ(SavedChannel(component), 3);

  MemoryStream failing;
  failing.failWrite = true;
  EXPECT_NE(component->getState(&failing), kResultOk);
  MemoryStream full;
  full.writeLimit = 2;
  EXPECT_NE(component->getState(&full), kResultOk);
  EXPECT_NE(component->getState(nullptr), kResultOk);
  EXPECT_EQ(SavedChannel(component), 3);
}

// A block that carries a time code is the channel's sound, not the input. Without a
// settings file every channel fails to load its (empty) score path, and then beeps
// twice a second; that sound reaches both sides.
TEST_F(Vst3ProcessorTest, CodedBlockPlaysTheChannelOnBothSides) {
  SelectChannel(6);
  const float amplitude = 0.5f;
  const uint32_t position = 100;  // digits 4, 6, then zeros; check digit 10
  Block block(2, 4410);
  block.in[0][0] = -amplitude;
  for (int j = 0; j < 8; ++j)
    block.in[0][1 + j] = static_cast<float>((position >> (4 * j)) & 0xF) * amplitude / 16.0f;
  block.in[0][9] = 10.0f * amplitude / 16.0f;
  for (size_t k = 10; k < block.in[0].size(); ++k) block.in[0][k] = 0.01f;
  block.in[1].assign(block.in[1].size(), 0.3f);

  // The watcher needs a moment to try the channels after start.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool beeping = false;
  while (!beeping && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(block.run(processor), kResultOk);
    beeping = std::fabs(block.out[0][10]) == 0.1f;
    if (!beeping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(beeping) << "channel 7 never reported its failed load";
  // Frames 100.. of the timeline: the first beep, then its pause from 1/16 s on.
  for (size_t k = 0; k < 2000; ++k) ASSERT_EQ(std::fabs(block.out[0][k]), 0.1f) << k;
  for (size_t k = 2800; k < 4410; ++k) ASSERT_EQ(block.out[0][k], 0.0f) << k;
  EXPECT_EQ(block.out[1], block.out[0]);
}

TEST_F(Vst3ProcessorTest, LifecycleIsCountedOncePerInstance) {
  // A second initialize of the same instance is refused and needs no second terminate.
  EXPECT_EQ(component->initialize(&host), kResultFalse);

  // A second instance beside the first, and one released without terminate.
  for (bool terminate : {true, false}) {
    void *obj = nullptr;
    ASSERT_EQ(factory->createInstance(Cid(kProcessorCid), IAudioProcessor::kIid.data(), &obj), kResultOk);
    auto *second = static_cast<IAudioProcessor *>(obj);
    ASSERT_EQ(second->queryInterface(IComponent::kIid.data(), &obj), kResultOk);
    auto *secondComponent = static_cast<IComponent *>(obj);
    EXPECT_EQ(secondComponent->getBusCount(kAudio, kInput), 0) << "buses before initialize";
    ASSERT_EQ(secondComponent->initialize(&host), kResultOk);
    Block block(2, 32);
    block.in[0].assign(32, 0.125f);
    ASSERT_EQ(block.run(second), kResultOk);
    EXPECT_EQ(block.out[1], block.in[0]);
    if (terminate) {
      EXPECT_EQ(secondComponent->terminate(), kResultOk);
      EXPECT_EQ(secondComponent->terminate(), kResultOk);
    }
    EXPECT_EQ(secondComponent->release(), 1u);
    EXPECT_EQ(second->release(), 0u);
  }

  // The first instance still works after the others are gone.
  Block block(2, 32);
  block.in[0].assign(32, -0.0005f);
  ASSERT_EQ(block.run(processor), kResultOk);
  EXPECT_EQ(block.out[0], block.in[0]);
}

}  // namespace
