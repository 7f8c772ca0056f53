// The controller as a host sees it: the parameters "ust Channel", "Bypass", "Follow Host
// Transport" and "Transport Offset", their texts and conversions, the processor's state
// taken over, and no editor or state of its own.
#include <cmath>
#include <cstring>

#include "plugin/channel_state.h"
#include "plugin_vst3_host.h"

namespace {

using namespace vst3host;
using sorane::plugin::kBypassParamId;
using sorane::plugin::kFollowTransportParamId;
using sorane::plugin::kTransportOffsetParamId;

// Each test gets its own controller, made through the module's factory and already initialized,
// with a host object the test can count references on. SetUp takes references in the order module,
// factory, controller, and TearDown gives them back in reverse, so a test that keeps one extra
// reference fails there, even if its own checks passed.
class Vst3ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.Enter(&factory));
    // A fatal failure in SetUp skips the test body but still runs TearDown, which is why both
    // pointers start null and are checked there before use.
    void *obj = nullptr;
    ASSERT_EQ(factory->createInstance(Cid(kControllerCid), IEditController::kIid.data(), &obj), kResultOk);
    controller = static_cast<IEditController *>(obj);
    EXPECT_EQ(controller->getParameterCount(), 0) << "parameters before initialize";
    ASSERT_EQ(controller->initialize(&host), kResultOk);
  }
  void TearDown() override {
    if (controller) {
      // A test that calls terminate itself has to initialize the controller again before it ends,
      // or this second terminate meets a controller that is not set up.
      EXPECT_EQ(controller->terminate(), kResultOk);
      EXPECT_EQ(controller->release(), 0u);
    }
    // Checked after the controller is gone: the count is back at 1 only if what was taken on the
    // host in initialize has been released.
    EXPECT_EQ(host.refs.load(), 1u);
    if (factory) {
      EXPECT_EQ(factory->release(), 0u);
    }
    EXPECT_TRUE(module.moduleExit());
  }

  // Asks the controller for the text of a normalized value; id 0, the default, is the channel
  // parameter.
  std::u16string StringOf(ParamValue value, ParamID id = 0) {
    String128 text;
    // The buffer starts as "?", so a call that reports success without writing shows up as a wrong
    // text.
    text[0] = u'?';
    text[1] = 0;
    EXPECT_EQ(controller->getParamStringByValue(id, value, text), kResultOk);
    return Text(text);
  }

  Module module;
  HostApplication host;
  IPluginFactory *factory = nullptr;
  IEditController *controller = nullptr;
};

TEST_F(Vst3ControllerTest, TheParametersHostsShow) {
  struct Want {
    const char16_t *title, *units;
    int32 stepCount;
    ParamValue defaultValue;
    int32 flags;
  } want[] = {
      {u"ust Channel", u"", 7, 0.0, kCanAutomate | kIsList},
      {u"Bypass", u"", 1, 0.0, kCanAutomate | kIsBypass},  // the one hosts show as the plug-in's bypass
      {u"Follow Host Transport", u"", 1, 0.0, kCanAutomate | kIsList},
      {u"Transport Offset", u"s", 0, 0.5, kCanAutomate},
  };
  ASSERT_EQ(controller->getParameterCount(), 4);
  for (int32 i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ParameterInfo info;
    // Filled with a nonzero pattern so that a field the controller forgets to set cannot pass as 0
    // or as an empty string; the empty shortTitle has to be written too.
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
    EXPECT_EQ(info.id, static_cast<ParamID>(i));
    EXPECT_EQ(Text(info.title), want[i].title);
    EXPECT_EQ(Text(info.shortTitle), u"");
    EXPECT_EQ(Text(info.units), want[i].units);
    EXPECT_EQ(info.stepCount, want[i].stepCount);
    EXPECT_EQ(info.defaultNormalizedValue, want[i].defaultValue);
    EXPECT_EQ(info.unitId, 0);
    EXPECT_EQ(info.flags, want[i].flags);
    // A fresh controller stands at its defaults; for the offset that is 0.5, the middle of its
    // range, which means 0 seconds.
    EXPECT_EQ(controller->getParamNormalized(i), want[i].defaultValue);
  }
  ParameterInfo info;
  // Four parameters have the indexes 0 to 3, so 4 and -1 are the nearest ones outside at either
  // end.
  EXPECT_NE(controller->getParameterInfo(4, info), kResultOk);
  EXPECT_NE(controller->getParameterInfo(-1, info), kResultOk);
}

// The switches read "Off" and "On"; the offset is seconds over an hour either way, typed
// with or without its unit.
TEST_F(Vst3ControllerTest, SwitchesAndTheOffsetInText) {
  for (ParamID id : {kBypassParamId, kFollowTransportParamId}) {
    EXPECT_EQ(StringOf(0.0, id), u"Off");
    EXPECT_EQ(StringOf(0.49, id), u"Off");
    EXPECT_EQ(StringOf(0.5, id), u"On");
    EXPECT_EQ(StringOf(1.0, id), u"On");
    // The plain value of a switch snaps to 0 or 1 with the same threshold of 0.5 as its text, so
    // 0.7 gives 1.0.
    EXPECT_EQ(controller->normalizedParamToPlain(id, 0.7), 1.0);
    EXPECT_EQ(controller->plainParamToNormalized(id, 1.0), 1.0);
    EXPECT_EQ(controller->plainParamToNormalized(id, 0.0), 0.0);
    for (auto [text, value] : {std::pair{u"On", 1.0}, std::pair{u"Off", 0.0}}) {
      std::u16string t = text;
      // 0.3 is neither switch value, so a parse that succeeds without storing its result is
      // caught.
      ParamValue parsed = 0.3;
      ASSERT_EQ(controller->getParamValueByString(id, t.data(), parsed), kResultOk);
      EXPECT_EQ(parsed, value);
    }
    std::u16string bad = u"maybe";
    ParamValue parsed = 0.3;
    EXPECT_NE(controller->getParamValueByString(id, bad.data(), parsed), kResultOk);
  }
  const ParamID offset = kTransportOffsetParamId;
  EXPECT_EQ(StringOf(0.5, offset), u"0.000");
  EXPECT_EQ(StringOf(1.0, offset), u"3600.000");
  EXPECT_EQ(StringOf(0.0, offset), u"-3600.000");
  // The range of 7200 s starts at -3600, so 0.75 gives 0.75 * 7200 - 3600 = 1800, and back, -1800
  // gives 1800 / 7200 = 0.25.
  EXPECT_DOUBLE_EQ(controller->normalizedParamToPlain(offset, 0.75), 1800.0);
  EXPECT_DOUBLE_EQ(controller->plainParamToNormalized(offset, -1800.0), 0.25);
  EXPECT_EQ(controller->plainParamToNormalized(offset, 1e9), 1.0);
  // Numbers beyond the range are accepted and clamped, so "1e9" ends at 3600 s, while "nan", text
  // without a number and units other than "s" are refused.
  struct Case {
    const char16_t *text;
    bool ok;
    double seconds;
  } cases[] = {{u"12.5", true, 12.5},  {u"-3 s", true, -3.0}, {u"7s", true, 7.0},     {u"1e9", true, 3600.0},
               {u"", false, 0},        {u"abc", false, 0},   {u"5 min", false, 0},  {u"nan", false, 0},
               {u"五", false, 0}};
  for (const Case &c : cases) {
    std::u16string t = c.text;
    ParamValue parsed = -1.0;
    tresult r = controller->getParamValueByString(offset, t.data(), parsed);
    EXPECT_EQ(r == kResultOk, c.ok) << std::string(t.begin(), t.end());
    if (c.ok) {
      // Compared in seconds after the way back through the normalized value, hence the small
      // tolerance.
      EXPECT_NEAR(controller->normalizedParamToPlain(offset, parsed), c.seconds, 1e-9);
    }
  }
}

TEST_F(Vst3ControllerTest, EntriesAndConversions) {
  const char16_t *entries[8] = {u"CH1", u"CH2", u"CH3", u"CH4", u"CH5", u"CH6", u"CH7", u"CH8"};
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    // Eight entries lie seven steps apart, so entry k sits at k / 7: CH3 is k = 2, at about 0.286.
    ParamValue normalized = k / 7.0;
    EXPECT_EQ(StringOf(normalized), entries[k]);
    std::u16string text = entries[k];
    ParamValue parsed = -1.0;
    ASSERT_EQ(controller->getParamValueByString(0, text.data(), parsed), kResultOk);
    EXPECT_DOUBLE_EQ(parsed, normalized);
    EXPECT_EQ(controller->normalizedParamToPlain(0, normalized), k);
    EXPECT_DOUBLE_EQ(controller->plainParamToNormalized(0, k), normalized);
  }
  // Values outside 0 to 1 are clamped to the first or last entry rather than refused, for texts
  // and for plain values alike.
  EXPECT_EQ(StringOf(-1.0), u"CH1");
  EXPECT_EQ(StringOf(2.0), u"CH8");
  EXPECT_EQ(controller->plainParamToNormalized(0, 12.0), 1.0);
  EXPECT_EQ(controller->plainParamToNormalized(0, -3.0), 0.0);
  // Parsing is exact: one digit from 1 to 8 after a capital "CH", with no space before it and
  // nothing after it.
  for (std::u16string bad : {u"CH9", u"CH0", u"ch1", u"CH", u"", u"CH11", u" CH1"}) {
    ParamValue parsed = 0.5;
    EXPECT_NE(controller->getParamValueByString(0, bad.data(), parsed), kResultOk);
    // A refused text leaves the caller's value as it was.
    EXPECT_EQ(parsed, 0.5);
  }
  String128 text;
  EXPECT_NE(controller->getParamStringByValue(9, 0.0, text), kResultOk);
  EXPECT_NE(controller->getParamStringByValue(0, std::nan(""), text), kResultOk);
  std::u16string ch1 = u"CH1";
  ParamValue parsed = 0.5;
  EXPECT_NE(controller->getParamValueByString(9, ch1.data(), parsed), kResultOk);
  EXPECT_NE(controller->getParamValueByString(kBypassParamId, ch1.data(), parsed), kResultOk);
}

// What the host shows for a value is the channel the processor plays for it.
TEST_F(Vst3ControllerTest, ShownEntryIsThePlayedChannel) {
  void *obj = nullptr;
  ASSERT_EQ(factory->createInstance(Cid(kProcessorCid), IComponent::kIid.data(), &obj), kResultOk);
  auto *component = static_cast<IComponent *>(obj);
  ASSERT_EQ(component->initialize(&host), kResultOk);
  // This adds a second reference to the same object, so releasing the processor interface below
  // leaves 1 and releasing the component leaves 0.
  ASSERT_EQ(component->queryInterface(IAudioProcessor::kIid.data(), &obj), kResultOk);
  auto *processor = static_cast<IAudioProcessor *>(obj);
  // Steps of 0.005 also land between the entries, where the controller and the processor could
  // round to different channels.
  for (int i = 0; i <= 200; ++i) {
    ParamValue value = i / 200.0;
    ParamQueue queue(0, {value});
    ParamChanges changes({&queue});
    ASSERT_EQ(Flush(processor, &changes), kResultOk);
    int32_t played = SavedChannel(component);
    EXPECT_EQ(controller->normalizedParamToPlain(0, value), played) << value;
    std::u16string expected = u"CH";
    // Channels count from 0 and their names from 1: played 3 gives "CH4".
    expected += static_cast<char16_t>(u'1' + played);
    EXPECT_EQ(StringOf(value), expected) << value;
  }
  EXPECT_EQ(processor->release(), 1u);
  EXPECT_EQ(component->terminate(), kResultOk);
  EXPECT_EQ(component->release(), 0u);
}

TEST_F(Vst3ControllerTest, FollowsTheProcessorState) {
  MemoryStream three(Int32Bytes(3));
  ASSERT_EQ(controller->setComponentState(&three), kResultOk);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(0), 3.0 / 7.0);
  EXPECT_EQ(StringOf(controller->getParamNormalized(0)), u"CH4");

  // None of the refused states holds channel 3, the one set above, so a controller that took over
  // part of one would move away from 3 / 7.
  struct Case {
    const char *what;
    std::string bytes;
    bool failRead;
  } refused[] = {
      {"empty", "", false},
      {"short", std::string("\x05\x00", 2), false},
      {"read fails", Int32Bytes(5), true},
      {"channel 8", Int32Bytes(8), false},
      {"channel -2", Int32Bytes(-2), false},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    MemoryStream stream(c.bytes);
    stream.failRead = c.failRead;
    EXPECT_EQ(controller->setComponentState(&stream), kResultFalse);
    EXPECT_DOUBLE_EQ(controller->getParamNormalized(0), 3.0 / 7.0);
  }
  EXPECT_NE(controller->setComponentState(nullptr), kResultOk);

  MemoryStream trickle(Int32Bytes(7));
  // With the stream limited to one byte at a time, the controller has to go on reading until it
  // has the whole integer.
  trickle.maxChunk = 1;
  ASSERT_EQ(controller->setComponentState(&trickle), kResultOk);
  EXPECT_EQ(StringOf(controller->getParamNormalized(0)), u"CH8");
}

TEST_F(Vst3ControllerTest, ValueHandlerAndNoStateOrEditorOfItsOwn) {
  EXPECT_EQ(controller->setParamNormalized(0, 2.0 / 7.0), kResultOk);
  EXPECT_DOUBLE_EQ(controller->getParamNormalized(0), 2.0 / 7.0);
  EXPECT_EQ(controller->setParamNormalized(0, 4.0), kResultOk);
  EXPECT_EQ(controller->getParamNormalized(0), 1.0);
  // NaN cannot be clamped as 4.0 was, so it is refused, and the value stays at 1.0.
  EXPECT_NE(controller->setParamNormalized(0, std::nan("")), kResultOk);
  EXPECT_NE(controller->setParamNormalized(9, 0.5), kResultOk);
  EXPECT_EQ(controller->getParamNormalized(0), 1.0);

  // Its own state is empty both ways: nothing written, nothing read.
  MemoryStream stream(Int32Bytes(1));
  EXPECT_EQ(controller->setState(&stream), kResultOk);
  EXPECT_EQ(stream.pos, 0);
  MemoryStream out;
  EXPECT_EQ(controller->getState(&out), kResultOk);
  EXPECT_TRUE(out.data.empty());
  // The stream held channel 1, which would have moved the value to 1 / 7 had it been read.
  EXPECT_EQ(controller->getParamNormalized(0), 1.0);
  EXPECT_EQ(controller->createView("editor"), nullptr);

  // The handler is held while set and given back when replaced or at terminate.
  ComponentHandler first, second;
  ASSERT_EQ(controller->setComponentHandler(&first), kResultOk);
  EXPECT_EQ(first.refs.load(), 2u);
  ASSERT_EQ(controller->setComponentHandler(&first), kResultOk);
  // Setting the same handler again leaves a single reference held, not two.
  EXPECT_EQ(first.refs.load(), 2u);
  ASSERT_EQ(controller->setComponentHandler(&second), kResultOk);
  EXPECT_EQ(first.refs.load(), 1u);
  EXPECT_EQ(second.refs.load(), 2u);
  // The handlers are locals that die before TearDown runs, so the controller has to let go of the
  // second one here.
  EXPECT_EQ(controller->terminate(), kResultOk);
  EXPECT_EQ(second.refs.load(), 1u);
  EXPECT_EQ(controller->getParameterCount(), 0);
  // It can be set up again after terminate.
  ASSERT_EQ(controller->initialize(&host), kResultOk);
  EXPECT_EQ(controller->getParameterCount(), 4);
  // A second initialize without a terminate in between is refused.
  EXPECT_EQ(controller->initialize(&host), kResultFalse);
}

}  // namespace
