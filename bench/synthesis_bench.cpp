// Speed of the voice track renderer, as a multiple of real time, against the vocoder's
// synthesizer alone fed the same number of frames in the same run: the difference is
// what building the frames (note timing, analysis reads, blending, shaping) costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_song.h"
#include "synthesis/synth_context.h"
#include "vocoder/synthesis_realtime.h"

namespace {

using benchsong::kBins;
using benchsong::kSongSamples;
using benchsong::kSongSeconds;
using benchsong::Song;
using benchsong::vowelPower;

Song &TheSong() {
  static Song song;
  return song;
}

std::map<std::string, double> g_bestSeconds;  // per iteration, for the summary

void record(const std::string &name, double seconds) {
  auto it = g_bestSeconds.find(name);
  if (it == g_bestSeconds.end() || seconds < it->second) g_bestSeconds[name] = seconds;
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
    auto t0 = std::chrono::steady_clock::now();
    RefreshSynthesizer(&synth);
    for (int32_t i = 0; i < frames; ++i) {
      double f0 = 220.0 * std::pow(2.0, 40 * std::sin(2 * M_PI * 5.5 * i / 200.0) / 1200);
      AddParameters(&f0, 1, &envRow, &apRow, &synth);
      while (Synthesis2(&synth) == 1) sink += synth.buffer[0];
    }
    record("synthesizer alone", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(sink);
  DestroySynthesizer(&synth);
  state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void renderSong(benchmark::State &state, const char *name, double morph, int32_t gender, double breathiness) {
  Song &song = TheSong();
  song.setControls(morph, gender, breathiness);
  SynthContext *context = createSynthContext();
  std::vector<double> out(8820);
  VoiceBank *const voices[2] = {song.bank, nullptr};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Each pass starts at 0 again: a restart, then blocks of 8820 as the project renders.
    context->nextStart = -1;
    for (int32_t at = 0; at < kSongSamples; at += 8820)
      renderVoiceTrack(context, voices, song.score, at, std::min(8820, kSongSamples - at), out.data());
    benchmark::DoNotOptimize(out.data());
    record(name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  destroySynthContext(context);
  state.counters["x_realtime"] = benchmark::Counter(kSongSeconds * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RenderSlot0(benchmark::State &state) { renderSong(state, "renderer, slot 0", 0, 0, 0); }
void BM_RenderMorphGenderBreath(benchmark::State &state) {
  renderSong(state, "renderer, morph + gender + breathiness", 0.5, -150, 0.3);
}

BENCHMARK(BM_SynthesizerAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderSlot0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderMorphGenderBreath)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto base = g_bestSeconds.find("synthesizer alone");
  if (base == g_bestSeconds.end()) return 0;
  std::printf("\nBest pass over %.0f s of song (multiples of real time; time relative to the synthesizer alone):\n",
              kSongSeconds);
  for (const auto &[name, seconds] : g_bestSeconds)
    std::printf("  %-40s %7.1f x real time   %5.2f x the synthesizer's time\n", name.c_str(), kSongSeconds / seconds,
                seconds / base->second);
  return 0;
}
