// Speed of the voice track renderer, as a multiple of real time, against the vocoder's
// synthesizer alone fed the same number of frames in the same run: the difference is
// what building the frames (note timing, analysis reads, blending, shaping) costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <algorithm>
#include <vector>

#include "bench/bench_song.h"
#include "synthesis/synth_context.h"
#include "vocoder/portable_math.h"
#include "vocoder/synthesis_realtime.h"

namespace {

using benchsong::kBins;
using benchsong::kSongSamples;
using benchsong::kSongSeconds;
using benchsong::Song;
using benchsong::vowelPower;

// Built on the first call, which renderSong makes before its timed loop, so writing the bank is
// not measured. Both renderer benchmarks share this song, and each sets the controls anew.
Song &TheSong() {
  static Song song;
  return song;
}

// The CPU time of the timing thread: on a machine others share, a pass's wall time
// also counts the time it waited for the core.
double cpuSeconds() {
#if defined(__linux__)
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
#else
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
}

std::map<std::string, std::vector<double>> g_passSeconds;  // every pass, for the summary's medians

void record(const std::string &name, double seconds) { g_passSeconds[name].push_back(seconds); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The baseline: the same 2000 frames of one fixed envelope queued and drained directly.
void BM_SynthesizerAlone(benchmark::State &state) {
  WorldSynthesizer synth;
  InitializeSynthesizer(44100, 5.0, 2048, 64, 100, &synth);
  std::vector<double> env(kBins), ap(kBins, 0.001);
  for (int k = 0; k < kBins; ++k) env[k] = vowelPower(k * 44100.0 / 2048, 700, 1200);
  double *envRow = env.data(), *apRow = ap.data();
  const int32_t frames = static_cast<int32_t>(kSongSeconds * 200);
  double sink = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    RefreshSynthesizer(&synth);
    for (int32_t i = 0; i < frames; ++i) {
      double f0 = 220.0 * std::pow(2.0, 40 * std::sin(2 * M_PI * 5.5 * i / 200.0) / 1200);
      AddParameters(&f0, 1, &envRow, &apRow, &synth);
      while (Synthesis2(&synth) == 1) sink += synth.buffer[0];
    }
    record("synthesizer alone", cpuSeconds() - t0);
  }
  benchmark::DoNotOptimize(sink);
  DestroySynthesizer(&synth);
  state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

// The frames one pass of the renderer hands to the synthesizer, and a checksum of the
// samples it delivers (the same checksum before and after a change proves that the change
// moved no sample).
struct Recording {
  std::vector<double> f0;
  std::vector<double> envelope, aperiodicity;  // frames x kBins
  uint64_t checksum = 0;
};
Recording *g_recording = nullptr;

void recordFrame(double f0, const double *envelope, const double *aperiodicity, int32_t bins) {
  g_recording->f0.push_back(f0);
  g_recording->envelope.insert(g_recording->envelope.end(), envelope, envelope + bins);
  g_recording->aperiodicity.insert(g_recording->aperiodicity.end(), aperiodicity, aperiodicity + bins);
}

uint64_t fnv1a(uint64_t hash, const void *data, size_t bytes) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 0x100000001b3ull;
  return hash;
}

struct Variant {
  const char *name;
  double morph;
  int32_t gender;
  double breathiness;
};
const Variant kVariants[] = {{"slot 0", 0, 0, 0}, {"morph + gender + breathiness", 0.5, -150, 0.3}};

// One pass over the song from 0 in blocks of 8820, as a project renders.
// With `dump`, the samples are also written there as raw doubles, for comparing two
// builds beyond the checksum (SORANE_SYNTH_BENCH_DUMP names the folder).
void renderPass(SynthContext *context, VoiceBank *const voices[2], Score *score, std::vector<double> &out,
                uint64_t *checksum, std::FILE *dump = nullptr) {
  for (int32_t at = 0; at < kSongSamples; at += 8820) {
    const int32_t n = std::min(8820, kSongSamples - at);
    renderVoiceTrack(context, voices, score, at, n, out.data());
    if (checksum) *checksum = fnv1a(*checksum, out.data(), sizeof(double) * static_cast<size_t>(n));
    if (dump) std::fwrite(out.data(), sizeof(double), static_cast<size_t>(n), dump);
  }
}

Recording &recordingOf(const Variant &v) {
  static std::map<std::string, Recording> recordings;
  auto found = recordings.find(v.name);
  if (found != recordings.end()) return found->second;
  Recording &r = recordings[v.name];
  Song &song = TheSong();
  song.setControls(v.morph, v.gender, v.breathiness);
  SynthContext *context = createSynthContext();
  std::vector<double> out(8820);
  VoiceBank *const voices[2] = {song.bank, nullptr};
  g_recording = &r;
  g_synthFrameObserver = recordFrame;
  r.checksum = 0xcbf29ce484222325ull;
  std::FILE *dump = nullptr;
  if (const char *folder = std::getenv("SORANE_SYNTH_BENCH_DUMP"))
    dump = std::fopen((std::string(folder) + "/" + std::to_string(&v - kVariants) + ".f64").c_str(), "wb");
  renderPass(context, voices, song.score, out, &r.checksum, dump);
  if (dump) std::fclose(dump);
  g_synthFrameObserver = nullptr;
  destroySynthContext(context);
  return r;
}

// The synthesizer alone fed the very frames the renderer made: what is left of the
// renderer's time beyond this is its own cost.
void BM_SynthesizerOnTheSameFrames(benchmark::State &state) {
  const Variant &v = kVariants[state.range(0)];
  const Recording &r = recordingOf(v);
  WorldSynthesizer synth;
  InitializeSynthesizer(44100, 5.0, 2048, 64, 100, &synth);
  std::vector<double> env(kBins), ap(kBins);
  double *envRow = env.data(), *apRow = ap.data();
  double sink = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    RefreshSynthesizer(&synth);
    for (size_t i = 0; i < r.f0.size(); ++i) {
      std::copy_n(r.envelope.begin() + static_cast<std::ptrdiff_t>(i * kBins), kBins, env.begin());
      std::copy_n(r.aperiodicity.begin() + static_cast<std::ptrdiff_t>(i * kBins), kBins, ap.begin());
      double f0 = r.f0[i];
      AddParameters(&f0, 1, &envRow, &apRow, &synth);
      while (Synthesis2(&synth) == 1) sink += synth.buffer[0];
    }
    record(std::string("synthesizer on the frames of ") + v.name,
           cpuSeconds() - t0);
  }
  benchmark::DoNotOptimize(sink);
  DestroySynthesizer(&synth);
  state.SetLabel(v.name);
  state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

// The same frames handed as the renderer hands them, as the logarithms of their periodic
// and aperiodic power (made before timing): what is left of the renderer's time beyond
// this is the building of the frames alone.
void BM_SynthesizerOnTheSameLogFrames(benchmark::State &state) {
  const Variant &v = kVariants[state.range(0)];
  const Recording &r = recordingOf(v);
  std::vector<double> periodic(r.envelope.size()), aperiodic(r.envelope.size());
  for (size_t i = 0; i < r.envelope.size(); ++i) {
    const double a = r.aperiodicity[i], share = a > 1.0 || !(a >= 0.0) ? 1.0 : a * a;
    periodic[i] = vocoder::Log(r.envelope[i] * (1.0 - share));
    aperiodic[i] = vocoder::Log(r.envelope[i] * share);
  }
  WorldSynthesizer synth;
  InitializeSynthesizer(44100, 5.0, 2048, 64, 100, &synth);
  double sink = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    RefreshSynthesizer(&synth);
    for (size_t i = 0; i < r.f0.size(); ++i) {
      AddLogPowerFrame(r.f0[i], periodic.data() + i * kBins, aperiodic.data() + i * kBins, &synth);
      while (Synthesis2(&synth) == 1) sink += synth.buffer[0];
    }
    record(std::string("synthesizer on the log frames of ") + v.name, cpuSeconds() - t0);
  }
  benchmark::DoNotOptimize(sink);
  DestroySynthesizer(&synth);
  state.SetLabel(v.name);
  state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Render(benchmark::State &state) {
  const Variant &v = kVariants[state.range(0)];
  recordingOf(v);
  Song &song = TheSong();
  song.setControls(v.morph, v.gender, v.breathiness);
  SynthContext *context = createSynthContext();
  std::vector<double> out(8820);
  VoiceBank *const voices[2] = {song.bank, nullptr};
  // The first pass reads the analysis files; the passes timed are those of a project
  // rendered again (playback after playback, an export after playing).
  renderPass(context, voices, song.score, out, nullptr);
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    // Each pass starts at 0 again: a restart, then blocks of 8820 as the project renders.
    context->nextStart = -1;
    renderPass(context, voices, song.score, out, nullptr);
    benchmark::DoNotOptimize(out.data());
    record(std::string("renderer, ") + v.name, cpuSeconds() - t0);
  }
  destroySynthContext(context);
  state.SetLabel(v.name);
  state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SynthesizerAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SynthesizerOnTheSameFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SynthesizerOnTheSameLogFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::map<std::string, double> medians;
  for (const auto &[name, seconds] : g_passSeconds) medians[name] = median(seconds);
  auto base = medians.find("synthesizer alone");
  if (base == medians.end()) return 0;
  std::printf("\nMedian pass over %.0f s of song (CPU time), in multiples of real time:\n", kSongSeconds);
  for (const auto &[name, seconds] : medians)
    std::printf("  %-55s %7.1f x real time   (%zu passes)\n", name.c_str(), kSongSeconds / seconds,
                g_passSeconds[name].size());
  std::printf("\nThe renderer's time against the synthesizer's on the same frames as rows, as logarithms (and on\n"
              "one fixed frame):\n");
  for (const Variant &v : kVariants) {
    auto render = medians.find(std::string("renderer, ") + v.name);
    auto same = medians.find(std::string("synthesizer on the frames of ") + v.name);
    auto logs = medians.find(std::string("synthesizer on the log frames of ") + v.name);
    if (render == medians.end() || same == medians.end()) continue;
    std::printf("  %-30s %5.3f x   %5.3f x   (%5.3f x)   samples' checksum %016llx\n", v.name,
                render->second / same->second, logs == medians.end() ? 0.0 : render->second / logs->second,
                render->second / base->second, static_cast<unsigned long long>(recordingOf(v).checksum));
  }
  return 0;
}
