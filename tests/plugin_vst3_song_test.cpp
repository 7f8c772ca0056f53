// The plug-in singing the demo song in the test host. Its audio thread as a real-time
// host needs it: once a channel is ready, `process` neither allocates nor opens a file,
// over half a minute of song with a loop, parameter changes and blocks of several sizes
// (the test binary stands in for the C library's allocator and file opening, which the
// module loaded into this process calls, and counts the calls made while the audio
// thread is inside `process`). And following the host's transport instead of the code.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/resampler.h"
#include "include/sorlib.h"
#include "platform/text.h"
#include "platform/utf16_file.h"
#include "plugin/channel_state.h"
#include "plugin/core/engine_state.h"
#include "plugin/core/host_rate.h"
#include "plugin/core/settings.h"
#include "plugin_vst3_host.h"
#include "test_call_counter.h"
#include "test_timecode.h"

namespace {

namespace fs = std::filesystem;
using namespace vst3host;

// Stereo buffers made once, and process calls on them, counting what each makes.
class AudioThread {
 public:
  explicit AudioThread(int32_t maxFrames)
      : in_(2, std::vector<float>(static_cast<size_t>(maxFrames))),
        out_(2, std::vector<float>(static_cast<size_t>(maxFrames))) {
    for (int c = 0; c < 2; ++c) {
      inPtrs_[c] = in_[c].data();
      outPtrs_[c] = out_[c].data();
    }
  }

  // The code for project frames position .. position + n - 1 on the left input.
  void Code(uint32_t position, int32_t n) {
    std::vector<float> &left = in_[0];
    std::fill(left.begin(), left.begin() + n, 0.0f);
    uint32_t first = (10 - position % 10) % 10;  // syncs on frames divisible by 10
    float frame[10];
    for (int32_t k = static_cast<int32_t>(first); k < n; k += 10) {
      testsupport::WriteCodeFrame(frame, position + static_cast<uint32_t>(k), 0.5f);
      for (int32_t j = 0; j < 10 && k + j < n; ++j) left[k + j] = frame[j];
    }
  }
  // Any signal on the left input.
  void Left(const float *samples, int32_t n) { std::copy(samples, samples + n, in_[0].begin()); }
  // Uncoded input: a quiet tone on both sides.
  void Tone(int32_t n) {
    for (int32_t k = 0; k < n; ++k) in_[0][k] = in_[1][k] = 0.05f * static_cast<float>(std::sin(0.03 * k));
  }

  void Process(IAudioProcessor *processor, int32_t n, IParameterChanges *changes = nullptr,
               ProcessContext *context = nullptr) {
    AudioBusBuffers inBus{};
    inBus.numChannels = 2;
    inBus.channelBuffers32 = inPtrs_;
    AudioBusBuffers outBus{};
    outBus.numChannels = 2;
    outBus.channelBuffers32 = outPtrs_;
    ProcessData data{};
    data.processMode = mode;
    data.symbolicSampleSize = kSample32;
    data.numSamples = n;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &inBus;
    data.outputs = &outBus;
    data.inputParameterChanges = changes;
    data.processContext = context;
    counts += testsupport::CountCalls([&] { processor->process(data); });
  }

  std::vector<float> left(int32_t n) const { return {out_[0].begin(), out_[0].begin() + n}; }
  std::vector<float> input(int32_t n) const { return {in_[0].begin(), in_[0].begin() + n}; }
  const float *leftData() const { return out_[0].data(); }

  testsupport::CallCounts counts;  // made inside process, since the last reset
  // Offline (a bounce) where a test compares with the whole song's samples after a jump;
  // in real time a jump catches up over a few blocks.
  int32_t mode = kRealtime;

 private:
  std::vector<std::vector<float>> in_, out_;
  float *inPtrs_[2];
  float *outPtrs_[2];
};

// What blocks of the audio thread made: nothing a real-time thread may not.
void ExpectNoWaiting(const testsupport::CallCounts &counts) {
  EXPECT_EQ(counts.allocations, 0);
  EXPECT_EQ(counts.opens, 0);
  EXPECT_EQ(counts.locks, 0);
  EXPECT_EQ(counts.yields, 0);
}

// The module with one processor on channel 1, which names the demo song.
class Vst3SongTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path bank = fs::path(data_.path()) / "voice" / "sorane_demo";
    fs::create_directories(bank);
    for (const auto &e : fs::directory_iterator(fs::path(SORANE_SOURCE_DIR) / "demo" / "voice" / "sorane_demo"))
      if (e.path().extension() != ".orv") fs::copy(e.path(), bank / e.path().filename());
    fs::copy(fs::path(SORANE_SOURCE_DIR) / "demo" / "song" / "demo.ust", data_.file("demo.ust"));
#if defined(_WIN32)
    // The shell names the user's folder, the same for every process: the plug-in tests
    // take turns at it (a resource lock of the build) and this one leaves it empty.
    settings_ = sorane::U16ToUtf8(sorane::plugin::PluginFolder());
    std::string why;
    if (!testsupport::ClaimUserFolder(settings_, &why)) GTEST_SKIP() << why;
#else
    settings_ = std::string(std::getenv("XDG_CONFIG_HOME")) + "/mizutone/Sorane";
#endif
    testsupport::MakeDirs(settings_);
    testsupport::WriteBytes(settings_ + "/SoraneEx.ini",
                            "VoiceRoot=" + data_.file("voice/") + "\nUstPath1=" + data_.file("demo.ust") + "\n");

    ASSERT_TRUE(module_.Enter(&factory_));
#if defined(_WIN32) && SORANE_COUNTS_CALLS
    testsupport::WatchModule(static_cast<HMODULE>(module_.handle()));
#endif
    void *obj = nullptr;
    ASSERT_EQ(factory_->createInstance(Cid(kProcessorCid), IComponent::kIid.data(), &obj), kResultOk);
    component_ = static_cast<IComponent *>(obj);
    ASSERT_EQ(component_->initialize(&host_), kResultOk);
    ASSERT_EQ(component_->queryInterface(IAudioProcessor::kIid.data(), &obj), kResultOk);
    processor_ = static_cast<IAudioProcessor *>(obj);
    SpeakerArrangement stereo = kSpeakerStereo;
    ASSERT_EQ(processor_->setBusArrangements(&stereo, 1, &stereo, 1), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 1024, 44100.0};
    ASSERT_EQ(processor_->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component_->setActive(1), kResultOk);
    ASSERT_EQ(processor_->setProcessing(1), kResultOk);
  }
  void TearDown() override {
    if (IsSkipped() && !factory_) return;  // set-up left the user's folder alone
    if (processor_) {
      EXPECT_EQ(processor_->setProcessing(0), kResultOk);
      processor_->release();
    }
    if (component_) {
      EXPECT_EQ(component_->setActive(0), kResultOk);
      EXPECT_EQ(component_->terminate(), kResultOk);
      component_->release();
    }
    if (factory_) factory_->release();
    EXPECT_TRUE(module_.moduleExit());
#if defined(_WIN32)
    testsupport::ReleaseUserFolder(settings_);
#endif
  }

  // Until the watcher has loaded, converted, analysed and first rendered the channel, it
  // beeps once a second; then it sings. The allocation counts start with each block, so
  // they hold those of the first block that sings.
  ::testing::AssertionResult WaitUntilReady(AudioThread &audio, int32_t n) {
    std::vector<float> loading(n);
    sorane::plugin::RenderStatusBeeps(loading.data(), n, 0, 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline) {
      audio.counts = {};
      audio.Code(0, n);
      audio.Process(processor_, n);
      if (audio.left(n) != loading) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "channel 1 never became ready";
  }

  // The demo song loaded as the watcher loads it, in this program's own engine.
  SorLibProject ReferenceProject() {
    SorLibProject project = nullptr;
    EXPECT_EQ(SorLibCreateProject(&project), SORLIB_OK);
    std::u16string ust = sorane::Utf8ToU16(data_.file("demo.ust")), root = sorane::Utf8ToU16(data_.file("voice/"));
    EXPECT_EQ(SorLibLoadUstFileW(project, 0, testsupport::Lib(ust.c_str()), testsupport::Lib(root.c_str())), SORLIB_OK);
    EXPECT_EQ(_SorLibConvertVoiceTrack(project, 0, 1), SORLIB_OK);
    EXPECT_EQ(SorLibStartCreatingFrqFile(project), SORLIB_OK);
    EXPECT_EQ(SorLibWaitCreatingFrqFile(project), SORLIB_OK);
    return project;
  }

  static std::vector<float> RenderLeft(SorLibProject project, int32_t start, int32_t n) {
    std::vector<double> frames(2 * static_cast<size_t>(n));
    EXPECT_EQ(SorLibSynthesize(project, start, n, frames.data()), SORLIB_OK);
    std::vector<float> left(static_cast<size_t>(n));
    for (int32_t k = 0; k < n; ++k) left[k] = static_cast<float>(frames[2 * static_cast<size_t>(k)]);
    return left;
  }

  // The song from engine time `units` (1/up of a frame, up/down = rate / 44100) on,
  // resampled to `rate`: the render from there, its filter's window full of the frames
  // before.
  static std::vector<float> ResampledRender(SorLibProject project, int64_t units, int32_t n, int32_t rate) {
    auto r = audio::Resampler::Create(44100, rate);
    const int32_t latency = r->LatencyInput();
    r->Reset(sorane::plugin::FloorMod(units, r->Up()), 2 * latency - 1);
    const int64_t first = sorane::plugin::FloorDiv(units, r->Up()) - latency + 1;
    const size_t need = r->InputFor(static_cast<size_t>(n));
    std::vector<float> frames = RenderLeft(project, static_cast<int32_t>(first), static_cast<int32_t>(need));
    std::vector<float> out(static_cast<size_t>(n));
    r->ProcessExactly(frames.data(), need, out.data(), out.size());
    return out;
  }

  void SetRate(double rate, tresult expected = kResultOk) {
    ASSERT_EQ(processor_->setProcessing(0), kResultOk);
    ProcessSetup setup{kRealtime, kSample32, 1024, rate};
    ASSERT_EQ(processor_->setupProcessing(setup), expected);
    ASSERT_EQ(processor_->setProcessing(1), kResultOk);
  }

  testsupport::TempDir data_;
  std::string settings_;  // the plug-in's settings folder
  Module module_;
  HostApplication host_;
  IPluginFactory *factory_ = nullptr;
  IComponent *component_ = nullptr;
  IAudioProcessor *processor_ = nullptr;
};

TEST_F(Vst3SongTest, ProcessNeitherAllocatesNorOpensFilesOnceTheChannelIsReady) {
#if !SORANE_COUNTS_CALLS
  GTEST_SKIP() << "the allocator cannot be stood in for in this build";
#endif
  // The counting sees the module's own calls: making an instance allocates, a
  // thread's start and end lock and wait.
  const testsupport::CallCounts making = testsupport::CountCalls([&] {
    void *obj = nullptr;
    if (factory_->createInstance(Cid(kControllerCid), IEditController::kIid.data(), &obj) == kResultOk)
      static_cast<IEditController *>(obj)->release();
  });
  ASSERT_GT(making.allocations, 0);
  const testsupport::CallCounts waiting = testsupport::CountCalls([] {
    std::mutex m;
    std::condition_variable c;
    std::unique_lock<std::mutex> hold(m);
    c.wait_for(hold, std::chrono::milliseconds(1));
    std::this_thread::yield();
  });
  ASSERT_GT(waiting.locks, 0);
  ASSERT_GT(waiting.yields, 0);

  const int32_t n = 512;
  AudioThread audio(1024);
  ASSERT_TRUE(WaitUntilReady(audio, n));

  // Then half a minute of blocks: the song from its start, a loop back from 6 s to 2 s,
  // blocks of 64 and 1024 frames among those of 512, the channel parameter in some.
  ParamQueue queue(0, {0.0});
  ParamChanges changes({&queue});
  int64_t rendered = 0;
  uint32_t position = 0;
  float peak = 0.0f;
  for (int32_t block = 0; rendered < 30 * 44100; ++block) {
    int32_t size = block % 7 == 3 ? 64 : block % 11 == 5 ? 1024 : n;
    if (position >= 6 * 44100) position = 2 * 44100;
    audio.Code(position, size);
    audio.Process(processor_, size, block % 13 == 0 ? &changes : nullptr);
    for (int32_t k = 0; k < size; ++k) peak = std::max(peak, std::fabs(audio.leftData()[k]));
    position += static_cast<uint32_t>(size);
    rendered += size;
  }
  EXPECT_EQ(audio.counts.allocations, 0) << "allocations made inside process";
  EXPECT_EQ(audio.counts.opens, 0) << "files opened inside process";
  EXPECT_EQ(audio.counts.locks, 0) << "locks taken inside process";
  EXPECT_EQ(audio.counts.yields, 0) << "yields and sleeps inside process";
  EXPECT_GT(peak, 0.01f) << "the song was sung";
}

// Following the host's transport: with the switch on and the host playing, a block sings
// the song from the host's position plus the offset, with no code on the track; a loop
// back comes from the frames just rendered, a seek starts the stream afresh; stopped, or
// without a context, the time code decides again, and uncoded input passes through.
TEST_F(Vst3SongTest, FollowsTheHostTransport) {
  const int32_t n = 512;
  AudioThread audio(n);
  audio.mode = kOffline;
  ASSERT_TRUE(WaitUntilReady(audio, n));
  SorLibProject reference = ReferenceProject();
  ParamQueue follow(sorane::plugin::kFollowTransportParamId, {1.0});
  // The host's project starts here 1 s before the song: an offset of -1 s, on a range
  // of an hour either way.
  ParamQueue offset(sorane::plugin::kTransportOffsetParamId, {(3600.0 - 1.0) / 7200.0});
  ParamChanges on({&follow, &offset});
  ProcessContext playing{kPlaying, 44100.0, 0};

  auto hostBlock = [&](int64_t hostFrame, IParameterChanges *changes = nullptr) {
    audio.Tone(n);
    playing.projectTimeSamples = hostFrame;
    audio.Process(processor_, n, changes, &playing);
    return audio.left(n);
  };

  // Before the song (host 0.5 s is song -0.5 s): the track's own sound; across the
  // song's start, that sound and then the song.
  std::vector<float> before = hostBlock(22050, &on);
  EXPECT_EQ(before, audio.input(n));
  std::vector<float> across = hostBlock(44100 - 100);
  EXPECT_TRUE(std::equal(across.begin(), across.begin() + 100, audio.input(n).begin()));
  std::vector<float> start = RenderLeft(reference, 0, n - 100);
  EXPECT_TRUE(std::equal(across.begin() + 100, across.end(), start.begin()));

  // Ten blocks on from host 2 s (song 1 s): one continuous render.
  const int32_t from = 2 * 44100;
  std::vector<float> whole = RenderLeft(reference, from - 44100, 10 * n);
  std::vector<std::vector<float>> first;
  for (int32_t b = 0; b < 10; ++b) {
    first.push_back(hostBlock(from + b * n));
    ASSERT_EQ(first.back(), std::vector<float>(whole.begin() + b * n, whole.begin() + (b + 1) * n)) << "block " << b;
  }
  // A loop back to the first of them: the same samples again, and on from there.
  for (int32_t b = 0; b < 10; ++b) ASSERT_EQ(hostBlock(from + b * n), first[b]) << "looped block " << b;
  // A seek far ahead: sung from there as a render that starts there.
  const int32_t far = 7 * 44100;
  std::vector<float> seek = hostBlock(far);
  EXPECT_EQ(seek, RenderLeft(reference, far - 44100, n));
  EXPECT_EQ(hostBlock(far + n), RenderLeft(reference, far - 44100 + n, n));

  // Stopped, or no context: the code decides; the tone without code passes through.
  playing.state = 0;
  std::vector<float> stopped = hostBlock(far + 2 * n);
  EXPECT_EQ(stopped, audio.input(n));
  audio.Tone(n);
  audio.Process(processor_, n);
  EXPECT_EQ(audio.left(n), audio.input(n));
  // And with the code on the track, the code's position counts, not the host's.
  audio.Code(from, n);
  audio.Process(processor_, n, nullptr, &playing);
  EXPECT_EQ(audio.left(n), RenderLeft(reference, from, n));
  // Switched off, the host's position is no longer followed even while playing.
  playing.state = kPlaying;
  ParamQueue stop(sorane::plugin::kFollowTransportParamId, {0.0});
  ParamChanges off({&stop});
  std::vector<float> unfollowed = hostBlock(from, &off);
  EXPECT_EQ(unfollowed, audio.input(n));
  SorLibDeleteProject(reference);
}

// At 48 kHz the engine sings at 44.1 kHz and the plug-in resamples: following the host's
// transport, a block sings the render from the host's position (in the host's samples)
// resampled; with the code converted as a host's import converts it, the same from the
// code's position, nothing before the code is read (never the raw code) and nothing
// allocated or opened on the way. Rates the plug-in cannot sing at beep or pass.
TEST_F(Vst3SongTest, SingsAtTheHostsRate) {
  const int32_t n = 512;
  AudioThread audio(1024);
  audio.mode = kOffline;
  ASSERT_TRUE(WaitUntilReady(audio, n));
  SorLibProject reference = ReferenceProject();
  for (const int32_t rate : {48000, 96000}) {
    SCOPED_TRACE(rate);
    SetRate(rate);
    const int64_t g = std::gcd(rate, 44100), up = rate / g, down = 44100 / g;

    ParamQueue follow(sorane::plugin::kFollowTransportParamId, {1.0});
    ParamChanges on({&follow});
    ProcessContext playing{kPlaying, static_cast<double>(rate), 0};
    const int64_t from = 2 * rate;
    std::vector<float> whole = ResampledRender(reference, from * down, 10 * n, rate);
    for (int32_t b = 0; b < 10; ++b) {
      audio.Tone(n);
      playing.projectTimeSamples = from + b * n;
      audio.Process(processor_, n, b == 0 ? &on : nullptr, &playing);
      ASSERT_EQ(audio.left(n), std::vector<float>(whole.begin() + b * n, whole.begin() + (b + 1) * n)) << "block " << b;
    }
    ParamQueue unfollow(sorane::plugin::kFollowTransportParamId, {0.0});
    ParamChanges off({&unfollow});

    // The code for song frames from 3 s on, converted to 48 kHz by a quality converter.
    const uint32_t songFrame = 44100;
    std::vector<float> code(44100);
    for (size_t k = 0; k + 10 <= code.size(); k += 10)
      testsupport::WriteCodeFrame(&code[k], songFrame + static_cast<uint32_t>(k), 0.5f);
    auto converter = audio::Resampler::Create(44100, rate);
    std::vector<float> converted(converter->OutputFor(code.size()));
    converter->Process(code.data(), code.size(), converted.data());
    // Host sample s of it is song frame songFrame - latency + s * 147 / 160.
    const int64_t origin = (int64_t{songFrame} - converter->LatencyInput()) * up;
    // Where the plug-in takes up the code, by a reader of its own fed the same blocks.
    sorane::plugin::HostRateCode reader;
    ASSERT_TRUE(reader.Setup(rate));
    const int32_t blocks = static_cast<int32_t>(converted.size()) / n;
    int64_t sungFrom = -1;
    for (int32_t b = 0; b < blocks && sungFrom < 0; ++b)
      for (int32_t at = 0; at < n; at += sorane::plugin::kHostChunk) {
        int64_t units = 0;
        int32_t codeFrom = 0;
        if (reader.Read(converted.data() + b * n + at, sorane::plugin::kHostChunk, units, codeFrom) ==
            sorane::plugin::HostCode::kFound) {
          EXPECT_EQ(units, origin + (int64_t{b} * n + at) * down) << "the code's position";
          sungFrom = int64_t{b} * n + at + codeFrom;
          break;
        }
      }
    ASSERT_GE(sungFrom, 0) << "the code was never read";
    EXPECT_LT(sungFrom, rate / 100) << "read within 10 ms of its start";
    std::vector<float> expected =
        ResampledRender(reference, origin + sungFrom * down, static_cast<int32_t>(blocks * n - sungFrom), rate);
    audio.counts = {};
    std::vector<float> sung;
    for (int32_t b = 0; b < blocks; ++b) {
      audio.Left(converted.data() + b * n, n);
      audio.Process(processor_, n, b == 0 ? &off : nullptr);
      std::vector<float> out = audio.left(n);
      sung.insert(sung.end(), out.begin(), out.end());
    }
    // Before: silence or the input where it is no code yet; never anything else.
    for (int64_t k = 0; k < sungFrom; ++k)
      ASSERT_TRUE(sung[k] == 0.0f || sung[k] == converted[k]) << "sample " << k;
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), sung.begin() + sungFrom));
    EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 0.01f) << "the song was sung";
  #if SORANE_COUNTS_CALLS
    ExpectNoWaiting(audio.counts);
  #endif

    // The 44.1 kHz file as it is, played at 48 kHz: its own speed is wrong; it passes.
    for (int32_t b = 0; b < 20; ++b) {
      audio.Code(songFrame + static_cast<uint32_t>(b * n), n);
      std::vector<float> in = audio.input(n);
      audio.Process(processor_, n);
      if (b >= 2) {
        ASSERT_EQ(audio.left(n), in) << "block " << b;
      }
    }
  }

  // Below 44.1 kHz: four beeps a second; no rate at all: the input passes.
  SetRate(32000.0);
  audio.Code(0, n);
  audio.Process(processor_, n);
  std::vector<float> beeps(n);
  sorane::plugin::RenderStatusBeeps(beeps.data(), n, 0, 4);
  EXPECT_EQ(audio.left(n), beeps);
  for (double none : {0.0, std::nan(""), -48000.0}) {
    SetRate(none, kResultFalse);
    audio.Tone(n);
    audio.Process(processor_, n);
    EXPECT_EQ(audio.left(n), audio.input(n)) << none;
  }
  SorLibDeleteProject(reference);
}

// A code region that begins inside a host block (placed at a bar, or trimmed): the block
// sings from the code's first frame, as a render started there, and what comes before
// passes, also where that makes the block begin before the song's frame 0.
TEST_F(Vst3SongTest, ACodeThatBeginsInsideABlockSingsFromItsFirstFrame) {
  const int32_t n = 512;
  AudioThread audio(n);
  audio.mode = kOffline;
  ASSERT_TRUE(WaitUntilReady(audio, n));
  SorLibProject reference = ReferenceProject();
  struct Case {
    const char *what;
    uint32_t songFrame;  // the code's first frame names this
    int32_t at;          // where in the block it begins
    bool toneBefore;
  } cases[] = {{"the song's start, after silence", 0, 300, false},
               {"a later frame, after the track's own sound", 44100, 123, true},
               {"the last frame that fits a block", 88200, n - 20, false}};
  for (const Case &c : cases) {
    std::vector<float> block(n, 0.0f);
    if (c.toneBefore)
      for (int32_t k = 0; k < c.at; ++k) block[k] = 0.05f * static_cast<float>(std::sin(0.03 * k) - 1.2);
    for (int32_t k = c.at; k + 10 <= n; k += 10)
      testsupport::WriteCodeFrame(&block[k], c.songFrame + static_cast<uint32_t>(k - c.at), 0.5f);
    audio.Left(block.data(), n);
    audio.Process(processor_, n);
    std::vector<float> out = audio.left(n);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + c.at, out.begin())) << c.what;
    std::vector<float> sung = RenderLeft(reference, static_cast<int32_t>(c.songFrame), n - c.at);
    EXPECT_TRUE(std::equal(sung.begin(), sung.end(), out.begin() + c.at)) << c.what;
  }
  SorLibDeleteProject(reference);
}

// In a 44.1 kHz session, a code file written for another rate and played as it is (not
// converted on import): its blocks pass as they are, and the log says the code runs at
// the wrong speed. A code at the right speed then sings as before.
TEST_F(Vst3SongTest, ACodeOfAnotherRatePassesAndIsLoggedAsTheWrongSpeed) {
  const int32_t n = 256;
  AudioThread audio(n);
  audio.mode = kOffline;
  ASSERT_TRUE(WaitUntilReady(audio, n));
  std::vector<float> code(44100 / 2);
  for (size_t k = 0; k + 10 <= code.size(); k += 10)
    testsupport::WriteCodeFrame(&code[k], 44100 + static_cast<uint32_t>(k), 0.5f);
  auto converter = audio::Resampler::Create(44100, 48000);
  std::vector<float> converted(converter->OutputFor(code.size()));
  converter->Process(code.data(), code.size(), converted.data());
  audio.counts = {};
  for (size_t at = 0; at + n <= converted.size(); at += n) {
    audio.Left(converted.data() + at, n);
    audio.Process(processor_, n);
    ASSERT_EQ(audio.left(n), audio.input(n)) << "block at " << at;
  }
#if SORANE_COUNTS_CALLS
  ExpectNoWaiting(audio.counts);
#endif
  // The watcher writes the log in its own time.
  const std::string log = settings_ + "/Log.txt";
  auto logged = [&] {
#if defined(_WIN32)
    std::u16string text;
    sorane::ReadUtf16TextFile(sorane::Utf8ToU16(log).c_str(), text);
    return sorane::U16ToUtf8(text);
#else
    return testsupport::ReadBytes(log);
#endif
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (logged().find("Ch = 1 runs at the wrong speed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(logged().find("Ch = 1 runs at the wrong speed"), std::string::npos) << logged();

  SorLibProject reference = ReferenceProject();
  audio.Code(88200, n);
  audio.Process(processor_, n);
  EXPECT_EQ(audio.left(n), RenderLeft(reference, 88200, n)) << "the code at its own speed sings";
  SorLibDeleteProject(reference);
}

// The audio thread in every state of a channel: loading, singing, a score saved again
// while it plays (loading anew), and a second instance on the same channel (whose stream
// the watcher makes meanwhile). No block allocates, opens a file, takes a lock or yields.
TEST_F(Vst3SongTest, TheAudioThreadNeverWaits) {
#if !SORANE_COUNTS_CALLS
  GTEST_SKIP() << "the allocator and locks cannot be stood in for in this build";
#endif
  const int32_t n = 256;
  AudioThread audio(n), second(n);
  std::vector<float> loading(n);
  sorane::plugin::RenderStatusBeeps(loading.data(), n, 0, 1);
  // Loading: from the start, until it sings.
  audio.counts = {};
  bool sang = false;
  for (int32_t i = 0; i < 30000 && !sang; ++i) {
    audio.Code(0, n);
    audio.Process(processor_, n);
    sang = audio.left(n) != loading;
    if (!sang) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sang);
  // Saved again while it plays: loads anew, beeping, then sings again.
  const std::string song = data_.file("demo.ust");
  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(10));
  bool reloaded = false;
  uint32_t position = 0;
  for (int32_t i = 0; i < 30000; ++i, position += n) {
    audio.Code(position % (4 * 44100), n);
    audio.Process(processor_, n);
    std::vector<float> beep(n);
    sorane::plugin::RenderStatusBeeps(beep.data(), n, static_cast<int32_t>(position % (4 * 44100)), 1);
    if (audio.left(n) == beep) reloaded = true;
    if (reloaded && audio.left(n) != beep && i > 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(reloaded) << "the saved score was loaded again";

  // A second instance on the same channel, played in turn with the first.
  void *obj = nullptr;
  ASSERT_EQ(factory_->createInstance(Cid(kProcessorCid), IComponent::kIid.data(), &obj), kResultOk);
  IComponent *other = static_cast<IComponent *>(obj);
  ASSERT_EQ(other->initialize(&host_), kResultOk);
  ASSERT_EQ(other->queryInterface(IAudioProcessor::kIid.data(), &obj), kResultOk);
  IAudioProcessor *otherProcessor = static_cast<IAudioProcessor *>(obj);
  SpeakerArrangement stereo = kSpeakerStereo;
  ASSERT_EQ(otherProcessor->setBusArrangements(&stereo, 1, &stereo, 1), kResultOk);
  ProcessSetup setup{kRealtime, kSample32, 1024, 44100.0};
  ASSERT_EQ(otherProcessor->setupProcessing(setup), kResultOk);
  ASSERT_EQ(otherProcessor->setProcessing(1), kResultOk);
  second.counts = {};
  bool bothSing = false;
  for (int32_t i = 0; i < 30000 && !bothSing; ++i, position += n) {
    const uint32_t at = 44100 + position % 44100;
    audio.Code(at, n);
    audio.Process(processor_, n);
    second.Code(at + 2 * 44100, n);
    second.Process(otherProcessor, n);
    std::vector<float> beep(n);
    sorane::plugin::RenderStatusBeeps(beep.data(), n, static_cast<int32_t>(at + 2 * 44100), 1);
    bothSing = second.left(n) != beep && i > 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(bothSing);
  otherProcessor->setProcessing(0);
  otherProcessor->release();
  other->terminate();
  other->release();
  audio.counts += second.counts;
  ExpectNoWaiting(audio.counts);
}

// In real time a jump costs no block more than a few blocks' worth of synthesis: the
// voice is silent while it catches up, then sings the whole song's samples; a section
// bounced offline equals the same stretch of the whole bounce within 1 LSB at once.
TEST_F(Vst3SongTest, AJumpCatchesUpInRealTimeAndIsExactOffline) {
  const int32_t n = 512;
  AudioThread audio(n);
  ASSERT_TRUE(WaitUntilReady(audio, n));
  SorLibProject reference = ReferenceProject();
  const int32_t jump = 44100 * 3 / 2;  // inside the long note
  const std::vector<float> song = RenderLeft(reference, 0, jump + 80 * n);
  int32_t sungFrom = -1;
  for (int32_t b = 0; b < 80; ++b) {
    audio.Code(static_cast<uint32_t>(jump + b * n), n);
    audio.Process(processor_, n);
    std::vector<float> out = audio.left(n);
    const bool silent = std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; });
    if (sungFrom < 0 && silent) continue;
    if (sungFrom < 0) sungFrom = b;
    for (int32_t k = 0; k < n; ++k)
      if (b > sungFrom || out[k] != 0.0f) {
        ASSERT_NEAR(out[k], song[jump + b * n + k], 1.0 / 32768) << "block " << b << " sample " << k;
      }
  }
  ASSERT_GE(sungFrom, 0);
  EXPECT_LE(sungFrom, 60) << "caught up within the blocks a jump's pre-roll takes";
  // Offline: the section from a later jump on is the whole bounce's stretch.
  audio.mode = kOffline;
  const int32_t later = 44100 * 5 / 2;
  const std::vector<float> whole = RenderLeft(reference, 0, later + 4 * n);
  for (int32_t b = 0; b < 4; ++b) {
    audio.Code(static_cast<uint32_t>(later + b * n), n);
    audio.Process(processor_, n);
    std::vector<float> out = audio.left(n);
    for (int32_t k = 0; k < n; ++k)
      ASSERT_NEAR(out[k], whole[later + b * n + k], 1.0 / 32768) << "block " << b << " sample " << k;
  }
  SorLibDeleteProject(reference);
}

}  // namespace
