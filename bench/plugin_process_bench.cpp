// Speed of the plug-in's per-block work (time code, hand-over, render) as a multiple of
// real time at host block sizes of 64, 256 and 1024 frames, against SorLibSynthesize
// alone asked for the same frames in the same blocks in the same run: the difference is
// what the plug-in adds to the engine. At a host rate of 48 kHz the same with the code
// converted to it and the voice resampled (what a 48 kHz session costs over 44.1 kHz);
// and the memory one more instance on the channel takes (its own render stream, against
// a project of its own as before). The channel is
// the demo song, loaded by the plug-in's own watcher from a settings file in a
// temporary folder.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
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
#include "tests/test_timecode.h"

namespace {

namespace fs = std::filesystem;
using sorane::plugin::Engine;

constexpr int32_t kLoopFrames = 8 * 44100;  // the part of the song the blocks walk through

// The demo bank and song copied to a folder of their own (their analysis files land
// there), a settings file naming them for channel 1, and the engine of one instance.
struct Fixture {
  fs::path root;
  SorLibProject reference = nullptr;
  int32_t instance = -1;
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
    instance = sorane::plugin::AttachInstance();
    if (instance < 0) return;
    sorane::plugin::SetInstanceChannel(instance, 0);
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
    sorane::plugin::DetachInstance(instance);
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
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

void BM_PluginProcess(benchmark::State &state) {
  Fixture &fixture = TheFixture();
  if (!fixture.ok) {
    state.SkipWithError("the demo channel did not load");
    return;
  }
  const int32_t n = static_cast<int32_t>(state.range(0));
  // The coded inputs made beforehand, so that the loop measures the plug-in alone.
  std::vector<float> codes(static_cast<size_t>(kLoopFrames)), out(static_cast<size_t>(n)), right(static_cast<size_t>(n));
  const int32_t blocks = kLoopFrames / n;
  for (int32_t b = 0; b < blocks; ++b) WriteCode(&codes[static_cast<size_t>(b) * n], n, static_cast<uint32_t>(b * n));
  int64_t frames = 0;
  for (auto _ : state) {
    for (int32_t b = 0; b < blocks; ++b) {
      sorane::plugin::ProcessChannel(fixture.instance, &codes[static_cast<size_t>(b) * n], out.data(), n, 0);
      for (int32_t k = 0; k < n; ++k) right[k] = out[k];  // what process does for the right side
    }
    benchmark::DoNotOptimize(right.data());
    frames += static_cast<int64_t>(blocks) * n;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / 44100.0, benchmark::Counter::kIsRate);
}

void BM_SynthesizeAlone(benchmark::State &state) {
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

// At 48 kHz: the code converted as a host's import converts it, read at the host's
// rate, and the voice resampled to it, in the plug-in's pieces of a block.
void BM_PluginProcessAt48k(benchmark::State &state) {
  Fixture &fixture = TheFixture();
  if (!fixture.ok) {
    state.SkipWithError("the demo channel did not load");
    return;
  }
  const int32_t rate = 48000, n = static_cast<int32_t>(state.range(0));
  std::vector<float> code(static_cast<size_t>(kLoopFrames));
  WriteCode(code.data(), kLoopFrames, 0);
  auto converter = audio::Resampler::Create(44100, rate);
  std::vector<float> codes(converter->OutputFor(code.size()));
  converter->Process(code.data(), code.size(), codes.data());
  sorane::plugin::HostRateCode reader;
  sorane::plugin::HostRateVoice voice;
  if (!reader.Setup(rate) || !voice.Setup(rate)) {
    state.SkipWithError("no reader");
    return;
  }
  std::vector<float> out(static_cast<size_t>(n)), right(static_cast<size_t>(n));
  const int32_t blocks = static_cast<int32_t>(codes.size()) / n;
  int64_t frames = 0;
  for (auto _ : state) {
    reader.Reset();
    voice.Reset();
    for (int32_t b = 0; b < blocks; ++b) {
      for (int32_t at = 0; at < n; at += sorane::plugin::kHostChunk) {
        const int32_t count = std::min(sorane::plugin::kHostChunk, n - at);
        int64_t units = 0;
        int32_t from = 0;
        if (reader.Read(&codes[static_cast<size_t>(b) * n + at], count, units, from) == sorane::plugin::HostCode::kFound)
          voice.Render(fixture.instance, 0, units + from * reader.Down(), count - from, out.data() + at + from);
      }
      for (int32_t k = 0; k < n; ++k) right[k] = out[k];
    }
    benchmark::DoNotOptimize(right.data());
    frames += static_cast<int64_t>(blocks) * n;
  }
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsRate);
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

BENCHMARK(BM_PluginProcess)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginProcessAt48k)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemoryOfAnotherInstance)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SynthesizeAlone)->Arg(64)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
