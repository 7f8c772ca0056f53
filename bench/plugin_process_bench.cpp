// Speed of the plug-in as a host drives it, as a multiple of real time: one processor
// instance on a stereo track, its blocks through IAudioProcessor::process (the host's
// transport given, an empty list of parameter changes, the time code on both input
// sides) at block sizes of 64, 256 and 1024 frames, at 44.1 kHz and at 48 kHz (the code
// converted to that rate as a host's import converts it). In the same run, what the
// engine alone takes for the same frames of the same song: asked in the same blocks, and
// as one render pass (the export's requests). The rest is what the plug-in adds: the
// code's reading, the hand-over, the VST 3 wrapper and, at 48 kHz, the resampler (both
// also timed alone, and the code reader's slowest piece). Last, the memory one more
// instance on the channel takes (its own stream, against a project of its own as before).
// The channel is the demo song, loaded by the plug-in's own watcher from a settings file
// in a temporary folder.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/resampler.h"
#include "include/sorlib.h"
#include "plugin/core/engine_state.h"
#include "plugin/core/host_rate.h"
#include "plugin/core/plugin_engine.h"
#include "plugin/processor.h"
#include "tests/test_timecode.h"

namespace {

namespace fs = std::filesystem;
using namespace sorane::vst3;
using sorane::plugin::Engine;

constexpr int32_t kLoopFrames = 8 * 44100;  // the part of the song the blocks walk through

// The list of parameter changes a host hands over when nothing changed.
class NoChanges final : public IParameterChanges {
 public:
  tresult queryInterface(const TUID, void **obj) override {
    if (obj) *obj = nullptr;
    return kNoInterface;
  }
  uint32 addRef() override { return 1; }
  uint32 release() override { return 1; }
  int32 getParameterCount() override { return 0; }
  IParamValueQueue *getParameterData(int32) override { return nullptr; }
  IParamValueQueue *addParameterData(const ParamID &, int32 &index) override {
    index = -1;
    return nullptr;
  }
};

// The demo bank and song copied to a folder of their own (their analysis files land
// there), a settings file naming them for channel 1, and one processor instance playing
// it, as a host sets one up.
struct Fixture {
  fs::path root;
  SorLibProject reference = nullptr;
  sorane::plugin::MyVSTProcessor *processor = nullptr;
  double rate = 0.0;
  bool ok = false;

  Fixture() {
    char pattern[] = "/tmp/sorane-bench-XXXXXX";
    if (!mkdtemp(pattern)) return;
    root = pattern;
    fs::path bank = root / "voice" / "sorane_demo";
    fs::create_directories(bank);
    for (const auto &e : fs::directory_iterator(fs::path(SORANE_SOURCE_DIR) / "demo" / "voice" / "sorane_demo"))
      if (e.path().extension() != ".orv") fs::copy(e.path(), bank / e.path().filename());
    fs::path song = root / "demo.ust";
    fs::copy(fs::path(SORANE_SOURCE_DIR) / "demo" / "song" / "demo.ust", song);
    fs::path folder = root / "config" / "mizutone" / "Sorane";
    fs::create_directories(folder);
    std::ofstream(folder / "SoraneEx.ini") << "VoiceRoot=" << (root / "voice").string() << "/\nUstPath1=" << song.string()
                                           << "\n";
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    processor = new sorane::plugin::MyVSTProcessor();
    SpeakerArrangement stereo = kSpeakerStereo, stereoOut = kSpeakerStereo;
    if (processor->initialize(nullptr) != kResultOk ||
        processor->setBusArrangements(&stereo, 1, &stereoOut, 1) != kResultOk || !SetRate(44100.0))
      return;
    ProcessData flush{};
    flush.symbolicSampleSize = kSample32;
    processor->process(flush);  // names the channel to the engine: the watcher loads it
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (Engine().channels[0].loaded.load() == 0 && Engine().channels[0].lastError.load() == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Engine().channels[0].loaded.load() == 0) return;

    // The same song as a project of our own, loaded as the watcher loads a channel.
    std::u16string ust = Utf16(song.string()), voice = Utf16((root / "voice").string() + "/");
    ok = SorLibCreateProject(&reference) == SORLIB_OK &&
         SorLibLoadUstFileW(reference, 0, reinterpret_cast<const SorLibChar *>(ust.c_str()),
                            reinterpret_cast<const SorLibChar *>(voice.c_str())) == SORLIB_OK &&
         _SorLibConvertVoiceTrack(reference, 0, 1) == SORLIB_OK && SorLibStartCreatingFrqFile(reference) == SORLIB_OK &&
         SorLibWaitCreatingFrqFile(reference) == SORLIB_OK;
  }
  ~Fixture() {
    if (reference) SorLibDeleteProject(reference);
    if (processor) {
      processor->setProcessing(0);
      processor->setActive(0);
      processor->terminate();
      processor->release();
    }
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // What a host does to change the session's rate: stop, set up again, start.
  bool SetRate(double hostRate) {
    if (hostRate == rate) return true;
    processor->setProcessing(0);
    processor->setActive(0);
    ProcessSetup setup{kRealtime, kSample32, 8192, hostRate};
    if (processor->setupProcessing(setup) != kResultOk || processor->setActive(1) != kResultOk ||
        processor->setProcessing(1) != kResultOk)
      return false;
    rate = hostRate;
    return true;
  }

  // ASCII paths only: the temporary folder and the source tree.
  static std::u16string Utf16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }
};

Fixture &TheFixture() {
  static Fixture fixture;
  return fixture;
}

// The time code for project frames position .. position + n - 1, whole frames only.
void WriteCode(float *block, int32_t n, uint32_t position) {
  for (int32_t k = 0; k < n; ++k) block[k] = 0.0f;
  for (int32_t k = static_cast<int32_t>((10 - position % 10) % 10); k + 10 <= n; k += 10)
    testsupport::WriteCodeFrame(block + k, position + static_cast<uint32_t>(k), 0.5f);
}

uint64_t Fnv1a(uint64_t hash, const float *values, int32_t n) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(values);
  for (size_t i = 0; i < sizeof(float) * static_cast<size_t>(n); ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

// The code of the loop's frames as a track at the host's rate holds it: as written at
// 44.1 kHz, or converted to the rate by a quality converter (what a host's import does).
std::vector<float> CodeAt(int32_t rate) {
  std::vector<float> code(static_cast<size_t>(kLoopFrames));
  WriteCode(code.data(), kLoopFrames, 0);
  if (rate == 44100) return code;
  auto converter = audio::Resampler::Create(44100, rate);
  std::vector<float> converted(converter->OutputFor(code.size()));
  converter->Process(code.data(), code.size(), converted.data());
  return converted;
}

// Args: block size, host rate.
void BM_PluginProcess(benchmark::State &state) {
  Fixture &fixture = TheFixture();
  const int32_t n = static_cast<int32_t>(state.range(0)), rate = static_cast<int32_t>(state.range(1));
  if (!fixture.ok || !fixture.SetRate(rate)) {
    state.SkipWithError("the demo channel did not load");
    return;
  }
  // The coded input made beforehand, so that the loop measures the plug-in alone.
  const std::vector<float> code = CodeAt(rate);
  const int32_t blocks = static_cast<int32_t>(code.size()) / n;
  std::vector<float> left(static_cast<size_t>(n)), right(static_cast<size_t>(n)), outLeft(static_cast<size_t>(n)),
      outRight(static_cast<size_t>(n));
  float *ins[2] = {left.data(), right.data()}, *outs[2] = {outLeft.data(), outRight.data()};
  AudioBusBuffers in{}, out{};
  in.numChannels = out.numChannels = 2;
  in.channelBuffers32 = ins;
  out.channelBuffers32 = outs;
  ProcessContext context{kPlaying, static_cast<double>(rate), 0};
  NoChanges changes;
  ProcessData data{};
  data.processMode = kRealtime;
  data.symbolicSampleSize = kSample32;
  data.numSamples = n;
  data.numInputs = data.numOutputs = 1;
  data.inputs = &in;
  data.outputs = &out;
  data.inputParameterChanges = &changes;
  data.processContext = &context;
  // One pass through the loop's blocks; with a checksum, that of the output's bits.
  auto pass = [&](uint64_t *checksum) {
    for (int32_t b = 0; b < blocks; ++b) {
      // The host's copy of the track's samples into the plug-in's input.
      const float *piece = &code[static_cast<size_t>(b) * n];
      std::copy(piece, piece + n, left.data());
      std::copy(piece, piece + n, right.data());
      context.projectTimeSamples = static_cast<int64_t>(b) * n;
      fixture.processor->process(data);
      if (checksum)
        for (const float *side : {outLeft.data(), outRight.data()}) *checksum = Fnv1a(*checksum, side, n);
    }
  };
  // Untimed first: what the plug-in sings, so that runs of two builds show the same bits.
  uint64_t checksum = 0xcbf29ce484222325ull;
  pass(&checksum);
  int64_t frames = 0;
  for (auto _ : state) {
    pass(nullptr);
    benchmark::DoNotOptimize(outRight.data());
    frames += static_cast<int64_t>(blocks) * n;
  }
  char label[32];
  std::snprintf(label, sizeof label, "output %016llx", static_cast<unsigned long long>(checksum));
  state.SetLabel(label);
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsRate);
}

// The engine alone, asked for the same frames in the host's blocks. Arg: block size.
void BM_EngineInHostBlocks(benchmark::State &state) {
  Fixture &fixture = TheFixture();
  if (!fixture.ok) {
    state.SkipWithError("the demo channel did not load");
    return;
  }
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::vector<double> buffer(2 * static_cast<size_t>(n));
  const int32_t blocks = kLoopFrames / n;
  SorLibSynthesize(fixture.reference, 0, n, buffer.data());  // the first call prepares the project
  int64_t frames = 0;
  for (auto _ : state) {
    for (int32_t b = 0; b < blocks; ++b) SorLibSynthesize(fixture.reference, b * n, n, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    frames += static_cast<int64_t>(blocks) * n;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
}

// The engine's render pass over the same frames: one request, as the export asks.
void BM_EngineRenderPass(benchmark::State &state) {
  Fixture &fixture = TheFixture();
  if (!fixture.ok) {
    state.SkipWithError("the demo channel did not load");
    return;
  }
  std::vector<double> buffer(2 * static_cast<size_t>(kLoopFrames));
  SorLibSynthesize(fixture.reference, 0, 0, buffer.data());
  int64_t frames = 0;
  for (auto _ : state) {
    SorLibSynthesize(fixture.reference, 0, kLoopFrames, buffer.data());
    benchmark::DoNotOptimize(buffer.data());
    frames += kLoopFrames;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
}

bool SetUpReader(benchmark::State &state, sorane::plugin::HostRateCode &reader, int32_t rate) {
  if (reader.Setup(rate)) return true;
  state.SkipWithError("no reader");
  return false;
}

// The 48 kHz work on its own, in 64-sample pieces: the code's reading (arg 0) and the
// voice's resampling (arg 1), as a multiple of real time at 48 kHz.
void BM_HostRatePart(benchmark::State &state) {
  constexpr int32_t kRate = 48000, kPiece = 64;
  const std::vector<float> code = CodeAt(kRate);
  const int32_t pieces = static_cast<int32_t>(code.size()) / kPiece;
  int64_t frames = 0;
  if (state.range(0) == 0) {
    sorane::plugin::HostRateCode reader;
    if (!SetUpReader(state, reader, kRate)) return;
    int64_t sink = 0;
    for (auto _ : state) {
      reader.Reset();
      for (int32_t p = 0; p < pieces; ++p) {
        int64_t units = 0;
        int32_t from = 0;
        const float *piece = &code[static_cast<size_t>(p) * kPiece];
        if (reader.Read(piece, kPiece, units, from) == sorane::plugin::HostCode::kFound) sink += units;
      }
      frames += static_cast<int64_t>(pieces) * kPiece;
    }
    benchmark::DoNotOptimize(sink);
  } else {
    auto resampler = audio::Resampler::Create(44100, kRate);
    std::vector<float> voice(static_cast<size_t>(kLoopFrames)), out(kPiece);
    for (size_t k = 0; k < voice.size(); ++k)
      voice[k] = static_cast<float>(0.3 * std::sin(0.05 * static_cast<double>(k)));
    for (auto _ : state) {
      resampler->Reset();
      size_t at = 0;
      for (int32_t p = 0; p < pieces; ++p) {
        const size_t need = resampler->InputFor(kPiece);
        if (at + need > voice.size()) break;
        resampler->ProcessExactly(&voice[at], need, out.data(), kPiece);
        at += need;
        frames += kPiece;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetLabel(state.range(0) == 0 ? "code reader" : "resampler");
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}

// The code reader's slowest piece of 64 samples at 48, 96 and 192 kHz (the piece that
// locks on to the code, at its start and after the loop's jump back), as a share of the
// time the piece lasts: what one block of the audio thread spends on it at worst.
void BM_HostRateCodeSlowestPiece(benchmark::State &state) {
  constexpr int32_t kPiece = 64;
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const std::vector<float> code = CodeAt(rate);
  sorane::plugin::HostRateCode reader;
  if (!SetUpReader(state, reader, rate)) return;
  double slowest = 0.0;
  for (auto _ : state) {
    reader.Reset();
    for (size_t at = 0; at + kPiece <= code.size(); at += kPiece) {
      int64_t units = 0;
      int32_t from = 0;
      const auto start = std::chrono::steady_clock::now();
      reader.Read(&code[at], kPiece, units, from);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      slowest = std::max(slowest, took.count());
      benchmark::DoNotOptimize(units);
    }
  }
  state.counters["slowest_share"] = slowest / (static_cast<double>(kPiece) / rate);
}

// The heap one more instance on the channel takes: its stream, made by the watcher; and,
// in the same run, what it took when each instance had a project of its own (the same
// score loaded, converted, analysed and rendered once, as the watcher did): that
// project in place of the library's stream.
void BM_MemoryOfAnotherInstance(benchmark::State &state) {
  Fixture &fixture = TheFixture();
  if (!fixture.ok) {
    state.SkipWithError("the demo channel did not load");
    return;
  }
  double bytes = 0, stream = 0, project = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    const int32_t other = sorane::plugin::AttachInstance();
    sorane::plugin::SetInstanceChannel(other, 0);
    auto streams = [] {
      int32_t count = 0;
      for (auto &place : Engine().channels[0].current.load()->streams) count += place.load() != nullptr;
      return count;
    };
    while (streams() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
    sorane::plugin::DetachInstance(other);

    // The library's stream alone, over the reference project (made ready first: the
    // analysis data it reads is the project's, not the stream's).
    double none[2] = {};
    SorLibSynthesize(fixture.reference, 0, 0, none);
    before = mallinfo2().uordblks;
    SorLibRenderStream alone = nullptr;
    if (SorLibCreateRenderStream(fixture.reference, &alone) != SORLIB_OK) {
      state.SkipWithError("no stream");
      return;
    }
    stream = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
    SorLibDeleteRenderStream(alone);

    // A project of its own, as an instance had before.
    before = mallinfo2().uordblks;
    SorLibProject own = nullptr;
    std::u16string ust = Fixture::Utf16((fixture.root / "demo.ust").string());
    std::u16string voice = Fixture::Utf16((fixture.root / "voice").string() + "/");
    std::vector<double> block(2 * 64);
    if (SorLibCreateProject(&own) != SORLIB_OK ||
        SorLibLoadUstFileW(own, 0, reinterpret_cast<const SorLibChar *>(ust.c_str()),
                           reinterpret_cast<const SorLibChar *>(voice.c_str())) != SORLIB_OK ||
        _SorLibConvertVoiceTrack(own, 0, 1) != SORLIB_OK || SorLibStartCreatingFrqFile(own) != SORLIB_OK ||
        SorLibWaitCreatingFrqFile(own) != SORLIB_OK || SorLibSynthesize(own, 0, 64, block.data()) != SORLIB_OK) {
      state.SkipWithError("the project of its own did not load");
      return;
    }
    project = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
    SorLibDeleteProject(own);
  }
  state.counters["bytes"] = bytes;
  state.counters["stream_bytes"] = stream;
  state.counters["own_project_bytes"] = project;
  // The instance as it was: the same, with the project in place of the stream.
  state.counters["bytes_before"] = bytes - stream + project;
}

// Each block size at both rates, one after the other.
void ProcessArgs(benchmark::internal::Benchmark *b) {
  for (int64_t n : {64, 256, 1024})
    for (int64_t rate : {44100, 48000}) b->Args({n, rate});
}

BENCHMARK(BM_PluginProcess)->Apply(ProcessArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineInHostBlocks)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineRenderPass)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostRatePart)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostRateCodeSlowestPiece)->Arg(48000)->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOfAnotherInstance)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
